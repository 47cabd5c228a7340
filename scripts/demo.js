'use strict';
// The demo's JavaScript side: node scripts/demo.js HOST [FOLDER]
// Uploads FOLDER (or a generated tree) as a folder task, downloads it back into a new folder,
// shows a progress bar while it runs and checks that the copy is identical.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [host, given] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tidewell-demo-'));
// The module's log goes to the work folder, not to the user's data folder.
process.env.XDG_DATA_HOME = path.join(work, 'appdata');
fs.mkdirSync(process.env.XDG_DATA_HOME);
const { TransferManager } = require(path.join(__dirname, '..'));

const MiB = 1024 * 1024;

function generateTree(root) {
  // A fixed seed keeps the tree the same from run to run.
  let seed = 20260101;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const folders = [root];
  for (let i = 0; i < 24; i++) {
    const parent = folders[Math.floor(random() * folders.length)];
    const folder = path.join(parent, `folder-${i}`);
    fs.mkdirSync(folder, { recursive: true });
    folders.push(folder);
  }
  const sizes = [];
  for (let i = 0; i < 320; i++) {
    const r = random();
    if (i < 4) sizes.push(Math.floor((9 + 4 * random()) * MiB));  // several MiB: multipart
    else if (r < 0.7) sizes.push(Math.floor(random() * 64 * 1024));  // small, empty ones included
    else if (r < 0.95) sizes.push(Math.floor((64 + random() * 960) * 1024));
    else sizes.push(Math.floor((1 + random() * 3) * MiB));
  }
  sizes.forEach((size, i) => {
    const folder = folders[Math.floor(random() * folders.length)];
    fs.writeFileSync(path.join(folder, `file-${i}.bin`), crypto.randomBytes(size));
  });
  return root;
}

// Relative path -> SHA-1 of every file, and the set of folders, below `root`.
function snapshot(root) {
  const files = new Map();
  const folders = new Set();
  const walk = (folder, relative) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      const rel = relative ? `${relative}/${entry.name}` : entry.name;
      if (entry.isDirectory()) {
        folders.add(rel);
        walk(full, rel);
      } else if (entry.isFile()) {
        files.set(rel, crypto.createHash('sha1').update(fs.readFileSync(full)).digest('hex'));
      }
    }
  };
  walk(root, '');
  return { files, folders };
}

function format(bytes) {
  return bytes >= MiB ? `${(bytes / MiB).toFixed(1)} MiB` : `${(bytes / 1024).toFixed(0)} KiB`;
}

// A line a second at most (on a terminal, one line kept current). Nothing is shown before the first
// progress report, so the first line already carries the bytes done; the last line shows the
// average speed of the whole task.
class ProgressBar {
  constructor(label, totalFiles, totalBytes) {
    Object.assign(this, { label, totalFiles, totalBytes, files: 0, bytes: 0, speed: 0, reported: false, lastLine: 0 });
    this.tty = process.stdout.isTTY;
    this.started = Date.now();
  }
  // Files done, from the task's record.
  setFiles(files) {
    this.files = files;
    this.show(false);
  }
  // Bytes done and the current speed, from a progress report.
  report(bytes, speed) {
    Object.assign(this, { bytes, speed, reported: true });
    this.show(false);
  }
  done(files, bytes) {
    if (this.ended) return;
    const seconds = (Date.now() - this.started) / 1000;
    Object.assign(this, { files, bytes, speed: seconds > 0 ? bytes / seconds : 0 });
    this.show(true);
    this.ended = true;
    if (this.tty) process.stdout.write('\n');
  }
  show(last) {
    if (this.ended || (!this.reported && !last)) return;
    const now = Date.now();
    const changed = this.files !== this.shownFiles || this.bytes !== this.shownBytes;
    if (!last && !this.tty && (now - this.lastLine < 1000 || (!changed && now - this.lastLine < 10000))) return;
    this.lastLine = now;
    this.shownFiles = this.files;
    this.shownBytes = this.bytes;
    const width = 30;
    const share = this.totalBytes > 0 ? Math.min(1, this.bytes / this.totalBytes) : 1;
    const filled = Math.round(share * width);
    const line =
      `${this.label} [${'#'.repeat(filled)}${'.'.repeat(width - filled)}] ` +
      `${this.files}/${this.totalFiles} files  ${format(this.bytes)}/${format(this.totalBytes)}  ` +
      `${format(this.speed)}/s${last ? ' on average' : ''}`;
    process.stdout.write(this.tty ? `\r${line}\x1b[K` : `${line}\n`);
  }
}

// Runs one folder task to its end: `start` creates it; the task is found as the one new
// top-level task of `direction` (0 upload, 1 download).
function runFolderTask(manager, direction, label, totalFiles, totalBytes, start) {
  return new Promise((resolve, reject) => {
    const before = new Set(
      [...manager.getUnfinishedTask(0, 100000), ...manager.getFinishedTask(0, 100000)].map((t) => t.id),
    );
    const bar = new ProgressBar(label, totalFiles, totalBytes);
    let taskId = 0;
    let lastChange = Date.now();
    // The latest report of every task, kept until the task's id is known: the first reports may
    // arrive before the task is found.
    const early = new Map();
    const find = () => {
      if (taskId) return manager.getTask([taskId])[0];
      const found = manager.getTaskByScenario(direction, 0, 0, 0)
        .concat(manager.getTaskByScenario(direction, 1, 0, 0), manager.getTaskByScenario(direction, 2, 0, 0))
        .find((t) => t.parentId === 0 && !before.has(t.id));
      if (found) {
        taskId = found.id;
        const row = early.get(taskId);
        early.clear();
        if (row) bar.report(row[1], row[3]);
      }
      return found;
    };
    const check = () => {
      const task = find();
      if (!task) return;
      if (task.finishTime > 0) {
        clearInterval(watchdog);
        bar.done(task.childrenTaskSuccessNum, task.error ? bar.bytes : totalBytes);
        if (task.error) reject(new Error(`${label} failed: ${task.error}`));
        else resolve(task);
      } else {
        bar.setFiles(task.childrenTaskSuccessNum);
      }
    };
    manager.registerTaskStatusUpdatedCallback(() => {
      lastChange = Date.now();
      check();
    });
    manager.registerTaskProgressUpdatedCallback((rows) => {
      if (!taskId) {
        for (const row of rows) early.set(row[0], row);
        check();  // takes this report over when it finds the task
        return;
      }
      const row = rows.find((r) => r[0] === taskId);
      if (row) {
        if (row[1] !== bar.bytes) lastChange = Date.now();
        bar.report(row[1], row[3]);
      }
    });
    const watchdog = setInterval(() => {
      check();
      if (Date.now() - lastChange > 120000) {
        clearInterval(watchdog);
        reject(new Error(`${label} made no progress for two minutes`));
      }
    }, 500);
    start();
  });
}

async function main() {
  const source = given ? path.resolve(given) : generateTree(path.join(work, 'demo-tree'));
  const original = snapshot(source);
  const totalBytes = [...original.files.keys()].reduce((sum, rel) => sum + fs.statSync(path.join(source, rel)).size, 0);
  console.log(`source: ${source} (${original.files.size} files in ${original.folders.size} folders, ${format(totalBytes)})`);

  const manager = new TransferManager(host, '', path.join(work, 'tasks.db'));
  manager.setCustomHeaders({ 'Auth-Token': 'demo-token' });

  const uploaded = await runFolderTask(manager, 0, 'upload  ', original.files.size, totalBytes, () =>
    manager.uploadFolder(source, 1, 0, 0),
  );
  const serverId = uploaded.uploadFolder.serverId;

  const target = path.join(work, 'copy');
  fs.mkdirSync(target);
  const downloaded = await runFolderTask(manager, 1, 'download', original.files.size, totalBytes, () =>
    manager.downloadFolder(1, serverId, target, path.basename(source)),
  );
  const copyRoot = downloaded.downloadFolder.localPath || path.join(target, path.basename(source));

  const copy = snapshot(copyRoot);
  const problems = [];
  for (const [rel, hash] of original.files) {
    if (!copy.files.has(rel)) problems.push(`missing: ${rel}`);
    else if (copy.files.get(rel) !== hash) problems.push(`different: ${rel}`);
  }
  for (const rel of copy.files.keys()) if (!original.files.has(rel)) problems.push(`unexpected: ${rel}`);
  for (const rel of original.folders) if (!copy.folders.has(rel)) problems.push(`missing folder: ${rel}`);
  if (problems.length) {
    console.error(`FAILED: the copy in ${copyRoot} differs from ${source} (${problems.length} differences):`);
    for (const line of problems.slice(0, 20)) console.error(`  ${line}`);
    return 1;
  }
  console.log(`OK: ${original.files.size} files and ${original.folders.size} folders came back identical (${copyRoot})`);
  fs.rmSync(work, { recursive: true, force: true });
  return 0;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    console.error(`FAILED: ${error.message}`);
    console.error(`work folder kept for inspection: ${work}`);
    process.exit(1);
  },
);
