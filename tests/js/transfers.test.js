'use strict';
// Transfers driven from JavaScript against the fake service: task objects, reports on the
// JavaScript thread, task control.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { loadModule, readLog, tempDir, startFakeService, waitFor } = require('./helpers');

const TASK_KEYS = [
  'id', 'parentId', 'displayName', 'status', 'finishTime', 'childrenTaskTotal', 'childrenTaskSuccessNum',
  'error', 'size', 'transferSize', 'additionalInfo',
];
const UPLOAD_FILE_KEYS = [
  'id', 'localPath', 'enterpriseId', 'serverId', 'serverParentId', 'sha1', 'remark', 'collectionId', 'groupId',
];

let service;
let dir;
let manager;
const reports = { status: [], progress: [], folders: [] };

function writeFile(name, size) {
  const file = path.join(dir, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, crypto.randomBytes(size));
  return file;
}

const sha1 = (file) => crypto.createHash('sha1').update(fs.readFileSync(file)).digest('hex');

// The id of the newest top-level task whose file or folder is `localPath`.
async function taskIdFor(localPath) {
  return waitFor(
    () => {
      const all = [...manager.getUnfinishedTask(0, 1000), ...manager.getFinishedTask(0, 1000)];
      const found = all.find((t) => Object.values(t).some((v) => v && typeof v === 'object' && v.localPath === localPath));
      return found && found.id;
    },
    { what: `a task for ${localPath}` },
  );
}

async function finished(id, timeout = 45000) {
  return waitFor(
    () => {
      const [task] = manager.getTask([id]);
      return task && task.finishTime > 0 && task;
    },
    { timeout, what: `task ${id} to finish` },
  );
}

test.before(async () => {
  service = await startFakeService();
  dir = tempDir();
  const { addon } = loadModule();
  manager = new addon.TransferManager(service.host, '', path.join(dir, 'tasks.db'));
  manager.registerTaskStatusUpdatedCallback(function (ids) {
    reports.status.push({ ids, self: this });
  });
  manager.registerTaskProgressUpdatedCallback((rows) => reports.progress.push(rows));
  manager.registerFoldersCreateProgressUpdatedCallback((rows) => reports.folders.push(rows));
});

test.after(async () => {
  await service.stop();
});

test('a file upload ends on the service and its task object tells it', async () => {
  const file = writeFile('up/a.bin', 300 * 1024);
  manager.uploadNewFile(file, 1, 0, 'the remark', 'info-1', 9);
  const id = await taskIdFor(file);
  const task = await finished(id);
  assert.equal(task.error, '');
  assert.deepEqual(Object.keys(task), [...TASK_KEYS, 'uploadFile']);
  assert.deepEqual(Object.keys(task.uploadFile), UPLOAD_FILE_KEYS);
  assert.equal(task.displayName, 'a.bin');
  assert.equal(task.parentId, 0);
  assert.equal(task.size, 300 * 1024);
  assert.equal(task.transferSize, 300 * 1024);
  assert.equal(task.additionalInfo, 'info-1');
  assert.equal(task.uploadFile.localPath, file);
  assert.equal(task.uploadFile.remark, 'the remark');
  assert.equal(task.uploadFile.groupId, 9);
  assert.equal(task.uploadFile.sha1, sha1(file));
  assert.ok(task.uploadFile.serverId > 0);
  const stored = (await service.files()).find((f) => f.id === task.uploadFile.serverId);
  assert.equal(stored.name, 'a.bin');
  assert.equal(stored.sha1, sha1(file));

  // Reports: the id as changed, the final progress with speed 0, on the JavaScript thread.
  await waitFor(() => reports.status.some((r) => r.ids.includes(id)), { what: 'status report' });
  await waitFor(
    () => reports.progress.some((rows) => rows.some((r) => r[0] === id && r[1] === 300 * 1024 && r[3] === 0)),
    { what: 'final progress' },
  );
  const report = reports.status.find((r) => r.ids.includes(id));
  assert.equal(report.self, undefined);
  assert.ok(report.ids.every((v) => typeof v === 'number'));
  for (const rows of reports.progress) {
    for (const row of rows) assert.equal(row.length, 4);
    assert.equal(new Set(rows.map((r) => r[0])).size, rows.length, 'one progress entry per task');
  }
  assert.deepEqual(reports.folders, []);

  // Queries: by id (unknown ids give null), finished pages, by scenario.
  assert.deepEqual(manager.getTask([id, 987654]).map((t) => t && t.id), [id, null]);
  assert.deepEqual(manager.getTask([]), []);
  assert.equal(manager.getTask([String(id)])[0].id, id);
  assert.ok(manager.getFinishedTask(0, 10).some((t) => t.id === id));
  assert.ok(manager.getTaskByScenario(0, 1, 0, 0).some((t) => t.id === id));
  assert.ok(!manager.getTaskByScenario(1, 1, 0, 100).some((t) => t.id === id));
  assert.ok(!manager.getUnfinishedTask(0, 100).some((t) => t.id === id));
});

test('a large file goes up in blocks', async () => {
  await service.config({ multi_threshold: 1024 * 1024, block_size: 512 * 1024 });
  try {
    const file = writeFile('up/large.bin', 2600 * 1024);
    manager.uploadNewFile(file, 1, 0, '');
    const task = await finished(await taskIdFor(file));
    assert.equal(task.error, '');
    const stored = (await service.files()).find((f) => f.id === task.uploadFile.serverId);
    assert.equal(stored.sha1, sha1(file));
    assert.ok((await service.requests('/upload_server/multi_upload')).length >= 6);
  } finally {
    await service.config({ multi_threshold: 8 * 1024 * 1024, block_size: 4 * 1024 * 1024 });
  }
});

test('reports are coalesced while the JavaScript thread is busy', async () => {
  const file = writeFile('up/busy.bin', 64 * 1024);
  const statusBefore = reports.status.length;
  const progressBefore = reports.progress.length;
  manager.uploadNewFile(file, 1, 0, '');
  // Keep the JavaScript thread busy for three report ticks of the engine.
  const end = Date.now() + 3700;
  while (Date.now() < end) {
    /* busy */
  }
  await new Promise((resolve) => setImmediate(resolve));
  const id = await taskIdFor(file);
  await finished(id);
  await waitFor(() => reports.status.length > statusBefore, { what: 'a status report' });
  // The ticks of the busy time arrive as one call of each callback.
  const firstStatus = reports.status[statusBefore];
  assert.equal(firstStatus.ids.filter((v) => v === id).length, 1);
  const firstProgress = reports.progress[progressBefore];
  assert.ok(firstProgress.filter((r) => r[0] === id).length <= 1);
  assert.ok(reports.status.length - statusBefore <= 3, `${reports.status.length - statusBefore} status calls`);
});

test('a callback that throws is logged and the others still run', async () => {
  let statusCalls = 0;
  const progressBefore = reports.progress.length;
  manager.registerTaskStatusUpdatedCallback(() => {
    statusCalls++;
    throw new Error('status callback broke');
  });
  const file = writeFile('up/throw.bin', 10 * 1024);
  manager.uploadNewFile(file, 1, 0, '');
  await waitFor(() => statusCalls > 0 && reports.progress.length > progressBefore, { what: 'callbacks' });
  assert.match(readLog(), / - ERROR - .* - call task_status_updated_callback get error: status callback broke/);
  // A refused registration keeps the callback registered before.
  assert.throws(() => manager.registerTaskStatusUpdatedCallback({}), TypeError);
  const before = statusCalls;
  const id = await taskIdFor(file);
  await finished(id);
  manager.startTask([id]);  // reported as changed again
  await waitFor(() => statusCalls > before, { what: 'the kept callback' });
  // A new registration replaces it.
  const seen = [];
  manager.registerTaskStatusUpdatedCallback((ids) => seen.push(...ids));
  const again = writeFile('up/after.bin', 1024);
  manager.uploadNewFile(again, 1, 0, '');
  const second = await taskIdFor(again);
  await waitFor(() => seen.includes(second), { what: 'the new callback' });
  const callsNow = statusCalls;
  await finished(second);
  assert.equal(statusCalls, callsNow, 'the replaced callback still ran');
  manager.registerTaskStatusUpdatedCallback(function (ids) {
    reports.status.push({ ids, self: this });
  });
});

test('pause, start, cancel and remove', async () => {
  // Uploads hang at their direct upload until the fault is cleared: the service reads them and its
  // answers stall (a paused upload that went out whole waits for its answer until then).
  await service.fault({ kind: 'stall', path: '/direct_upload/.*', times: -1 });
  try {
    const a = writeFile('ctl/a.bin', 20 * 1024);
    const b = writeFile('ctl/b.bin', 20 * 1024);
    manager.uploadNewFile(a, 1, 0, '');
    manager.uploadNewFile(b, 1, 0, '');
    const idA = await taskIdFor(a);
    const idB = await taskIdFor(b);
    await waitFor(() => manager.getTask([idA, idB]).every((t) => t.status === 'running'), { what: 'running' });

    manager.pauseTask([idA]);
    await waitFor(() => manager.getTask([idA])[0].status === 'stopped', { what: 'paused' });
    assert.equal(manager.getTask([idA])[0].finishTime, 0);
    assert.ok(manager.getUnfinishedTask(0, 100).some((t) => t.id === idA));

    manager.cancelTask([idB]);
    const cancelled = await finished(idB);
    assert.match(cancelled.error, /user_canceled/);
    assert.ok(manager.getTaskByScenario(0, 2, 0, 0).some((t) => t.id === idB));

    manager.removeTask([idB]);
    assert.deepEqual(manager.getTask([idB]), [null]);
  } finally {
    await service.fault({ kind: 'clear' });
  }
  const a = path.join(dir, 'ctl/a.bin');
  const idA = await taskIdFor(a);
  manager.startTask([idA]);
  const done = await finished(idA);
  assert.equal(done.error, '');
  const stored = (await service.files()).find((f) => f.id === done.uploadFile.serverId);
  assert.equal(stored.sha1, sha1(a));
  manager.removeAllFinishedTaskForUpload();
  assert.deepEqual(manager.getTask([idA]), [null]);
});

test('a C++ failure behind a method is a JavaScript Error and the process lives', async () => {
  const { addon } = loadModule();
  const broken = path.join(dir, 'broken.db');
  const other = new addon.TransferManager(service.host, '', broken);
  other.getUnfinishedTask(0, 1);
  // Empty the database under the open manager.
  fs.truncateSync(broken, 0);
  fs.truncateSync(`${broken}-wal`, 0);
  fs.writeFileSync(`${broken}-shm`, Buffer.alloc(32768, 0x41));
  other.uploadNewFile('/nowhere', 1, 0, '');  // its background write fails and is only logged
  await waitFor(() => /get unexcept error: .*task_record/.test(readLog()), { what: 'the failed creation' });
  for (const call of [() => other.getUnfinishedTask(0, 10), () => other.startTask([1])]) {
    assert.throws(call, (error) => error instanceof Error && !(error instanceof TypeError) && /task_record/.test(error.message));
  }
  // The healthy manager goes on.
  assert.ok(Array.isArray(manager.getUnfinishedTask(0, 1)));
});

test('unusable database paths and hosts', async () => {
  const { addon } = loadModule();
  const file = writeFile('not-a-folder', 10);
  for (const db of [path.join(dir, 'missing', 'x', 'tasks.db'), path.join(file, 'tasks.db'), dir]) {
    assert.throws(
      () => new addon.TransferManager(service.host, '', db),
      (error) => error instanceof Error && /cannot open task database/.test(error.message),
      db,
    );
  }
  const odd = new addon.TransferManager('not a url', '', path.join(dir, 'odd.db'));
  const upload = writeFile('odd/a.bin', 1000);
  odd.uploadNewFile(upload, 1, 0, '');
  const id = await waitFor(() => {
    const [task] = odd.getUnfinishedTask(0, 10).concat(odd.getTaskByScenario(0, 2, 0, 0));
    return task && task.id;
  });
  const task = await waitFor(() => {
    const [t] = odd.getTask([id]);
    return t.finishTime > 0 && t;
  });
  assert.notEqual(task.error, '');
});

const DOWNLOAD_FILE_KEYS = [
  'id', 'localPath', 'localParentPath', 'localTempPath', 'enterpriseId', 'serverId', 'version', 'shareToken',
  'reviewId', 'reviewItemId',
];

test('file downloads: plain, shared and workflow', async () => {
  const bytes = crypto.randomBytes(200 * 1024);
  const serverId = await service.addFile(0, 'down.bin', bytes);
  const target = path.join(dir, 'down');
  fs.mkdirSync(target);
  const downloadsBefore = new Set(manager.getTaskByScenario(1, 1, 0, 0).map((t) => t.id));
  const newDownloads = () => manager.getTaskByScenario(1, 1, 0, 0).filter((t) => !downloadsBefore.has(t.id));

  manager.downloadFile(1, serverId, 1, target, 'down.bin', 'dl-info');
  const [plain] = await waitFor(() => {
    const list = newDownloads();
    return list.length === 1 && list;
  }, { what: 'the download' });
  assert.equal(plain.error, '');
  assert.deepEqual(Object.keys(plain), [...TASK_KEYS, 'downloadFile']);
  assert.deepEqual(Object.keys(plain.downloadFile), DOWNLOAD_FILE_KEYS);
  assert.equal(plain.additionalInfo, 'dl-info');
  assert.equal(plain.downloadFile.serverId, serverId);
  assert.equal(plain.downloadFile.localParentPath, target);
  assert.equal(plain.downloadFile.shareToken, '');
  assert.ok(Buffer.compare(fs.readFileSync(path.join(target, 'down.bin')), bytes) === 0);

  const sharedInfo = '{"share_link_pw":"pw-in-clear-9876","note":"kept"}';
  manager.downloadShareFile(1, serverId, 'share-tok', target, 'down.bin', sharedInfo);
  manager.downloadWorkflowFile(1, serverId, 77, target, 'down.bin', '');
  const all = await waitFor(() => {
    const list = newDownloads();
    return list.length === 3 && list;
  }, { what: 'two more downloads' });
  const shared = all.find((t) => t.downloadFile.shareToken === 'share-tok');
  assert.ok(shared, 'the shared download keeps its share token');
  for (const task of all) {
    assert.equal(task.error, '');
    assert.deepEqual(Object.keys(task.downloadFile), DOWNLOAD_FILE_KEYS);
  }
  // The same name three times: the later ones are numbered, and all hold the bytes.
  const names = fs.readdirSync(target).sort();
  assert.deepEqual(names, ['down(1).bin', 'down(2).bin', 'down.bin']);
  for (const name of names) assert.ok(Buffer.compare(fs.readFileSync(path.join(target, name)), bytes) === 0);
  assert.equal(shared.additionalInfo, sharedInfo);
  const log = readLog();
  assert.ok(!log.includes('share-tok'), 'the share token is in the log');
  assert.ok(!log.includes('pw-in-clear-9876'), 'the share-link password is in the log');
  assert.match(log, /share_link_pw\W+p\*\*6/, 'the password is logged masked');
});

test('a value of any size is bounded in a log line', () => {
  const huge = 'p'.repeat(100 * 1024 * 1024);
  assert.throws(() => manager.downloadFile(huge), TypeError);
  const lines = readLog().split('\n');
  assert.ok(lines.some((line) => line.includes(`String:${'p'.repeat(2048)}...(104857600 bytes)`)), 'no bounded entry line');
  assert.ok(lines.every((line) => line.length < 64 * 1024), 'a log line is unbounded');
});

test('folder upload and download, children pages and folder-creation reports', async () => {
  const tree = path.join(dir, 'tree');
  const names = [];
  for (let i = 0; i < 25; i++) {
    const rel = i < 10 ? `f${i}.bin` : i < 20 ? `sub1/f${i}.bin` : `sub1/sub2/f${i}.bin`;
    writeFile(path.join('tree', rel), 1000 + i * 100);
    names.push(rel);
  }
  manager.uploadFolder(tree, 1, 0, 0, 'folder-info');
  const id = await taskIdFor(tree);
  const up = await finished(id);
  assert.equal(up.error, '');
  assert.deepEqual(Object.keys(up), [...TASK_KEYS, 'uploadFolder']);
  assert.deepEqual(Object.keys(up.uploadFolder), [
    'id', 'localPath', 'enterpriseId', 'serverId', 'serverParentId', 'groupId', 'departmentId',
  ]);
  assert.equal(up.childrenTaskTotal, 25);
  assert.equal(up.childrenTaskSuccessNum, 25);
  assert.equal(up.additionalInfo, 'folder-info');
  await waitFor(() => reports.folders.some((rows) => rows.some((r) => r[0] === id)), { what: 'folder progress' });
  for (const rows of reports.folders) for (const row of rows) assert.equal(row.length, 3);

  const page1 = manager.getChildrenTask(id, 1, 20);
  const page2 = manager.getChildrenTask(id, 2, 20);
  assert.equal(page1.length, 20);
  assert.equal(page2.length, 5);
  const children = [...page1, ...page2];
  assert.equal(new Set(children.map((c) => c.id)).size, 25);
  for (const child of children) {
    assert.equal(child.parentId, id);
    assert.ok(child.uploadFile && child.finishTime > 0 && child.error === '');
  }
  // Children are not top-level tasks.
  assert.ok(!manager.getTaskByScenario(0, 1, 0, 0).some((t) => t.parentId !== 0));

  const target = path.join(dir, 'tree-copy');
  fs.mkdirSync(target);
  manager.downloadFolder(1, up.uploadFolder.serverId, target, 'tree');
  const downId = await waitFor(() => {
    const found = manager.getTaskByScenario(1, 0, 0, 0)
      .concat(manager.getTaskByScenario(1, 1, 0, 0), manager.getTaskByScenario(1, 2, 0, 0))
      .find((t) => t.downloadFolder && t.downloadFolder.localParentPath === target);
    return found && found.id;
  }, { what: 'the folder download' });
  const down = await finished(downId);
  assert.equal(down.error, '');
  assert.deepEqual(Object.keys(down.downloadFolder), [
    'id', 'localPath', 'localParentPath', 'enterpriseId', 'serverId', 'shareToken',
  ]);
  for (const rel of names) {
    assert.equal(sha1(path.join(down.downloadFolder.localPath, rel)), sha1(path.join(tree, rel)), rel);
  }
});
