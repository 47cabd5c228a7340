'use strict';
// Whole transfers through the Node module's TransferManager on loopback, beside the curl
// command-line tool against the same server in the same run (the JavaScript twin of
// build/bench/transfer/bench_transfer):
//
//   download   a file of the given size through downloadFile, beside `curl -o` of the same route;
//   upload     the same bytes as a direct (single request) upload through uploadNewFile, beside
//              `curl -F file=@...` to the same upload route;
//   multipart  the same bytes as a multipart upload (4 MiB blocks) through uploadNewFile, beside
//              its bound: SHA-1 of the file (`bench_transfer --sha1`, the same bound as the C++
//              program's) plus a plain sending of the same bytes (`curl -T`, one request: a
//              looser bound than the C++ program's five block requests at once).
//
// Ratios are the module's time over its peer's, as in the C++ program: below 1 the module is
// faster.
//
//   node bench/js/transfer.js [size_mib] [rounds]      (1024 MiB and 3 rounds unless given;
//                                                        BENCH_MIB and BENCH_ROUNDS work too)
//
// The server is `bench_transfer --serve` (the fake service with lean transfer routes). Every
// side runs as a child process started through bench_measure, which times it from spawn to exit
// and reads its peak resident memory from wait4 (the header shows the floor: the peak of `true`); the module's side is a node child
// that loads the module, creates one task, polls until it has ended (finished, or failed: then
// it reports the error at once) and exits. The upload file
// is written to a temp folder (two names, hard links) and read once before the rounds; downloads
// land in the temp folder and are removed after each round; the folder is removed at the end.
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(root, process.env.TIDEWELL_BUILD_DIR || 'build');
const benchExe = path.join(buildDir, 'bench', 'transfer', 'bench_transfer');
const measureExe = path.join(buildDir, 'bench', 'transfer', 'bench_measure');
const FILE_ID = 7;
const MiB = 1 << 20;

// ---- child: one task through the module
async function engineChild(what, host, dir, target) {
  const addon = require(path.join(buildDir, 'tidewell.node'));
  const manager = new addon.TransferManager(host, '', path.join(dir, `tasks-${process.pid}.db`));
  if (what === 'download') {
    manager.downloadFile(1, FILE_ID, 0, target, 'bench.bin', '{}');
  } else {
    manager.uploadNewFile(target, 1, 0, '', '{}');
  }
  const deadline = Date.now() + 10 * 60 * 1000;
  for (;;) {
    // Ended: in the finished list, or in the unfinished one with a finish time (it failed).
    const [task] = manager.getFinishedTask(0, 10).concat(
      manager.getUnfinishedTask(0, 10).filter((t) => Number(t.finishTime) !== 0));
    if (task) {
      if (task.error) {
        process.stderr.write(`module: ${task.error}\n`);
        process.exit(1);
      }
      process.exit(0);
    }
    if (Date.now() > deadline) {
      process.stderr.write('module: no finished task\n');
      process.exit(1);
    }
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// ---- parent
function measure(args) {
  const out = execFileSync(measureExe, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  return JSON.parse(out.trim().split('\n').pop());
}

function startServer(mib) {
  const child = spawn(benchExe, ['--serve', String(mib)], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('bench server did not start')), 60000);
    child.once('exit', (code) => reject(new Error(`bench server ended with ${code}`)));
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const newline = text.indexOf('\n');
      if (newline >= 0) {
        clearTimeout(timer);
        child.removeAllListeners('exit');
        const host = `http://127.0.0.1:${Number(text.slice(0, newline))}`;
        // Closing its standard input ends the server.
        resolve({ host, stop: () => new Promise((done) => { child.once('exit', done); child.stdin.end(); }) });
      }
    });
  });
}

function stat(values) {
  const v = [...values].sort((a, b) => a - b);
  const n = v.length;
  return { median: n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, min: v[0], max: v[n - 1] };
}

const fmt = (x, width, digits) => x.toFixed(digits).padStart(width);

async function main() {
  const mib = Number(process.argv[2] || process.env.BENCH_MIB || 1024);
  const rounds = Number(process.argv[3] || process.env.BENCH_ROUNDS || 3);
  if (!(mib > 0) || !(rounds > 0)) {
    process.stderr.write('usage: node bench/js/transfer.js [size_mib] [rounds]\n');
    process.exit(2);
  }
  const size = mib * MiB;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tidewell-bench-js-'));
  // The module writes its log under the application data folder: keep it in the temp folder.
  process.env.XDG_DATA_HOME = path.join(dir, 'appdata');
  const server = await startServer(mib);
  const post = (route) => fetch(server.host + route, { method: 'POST' }).then((r) => r.json());
  const received = async () => (await (await fetch(`${server.host}/bench/received`)).json()).received;
  let failed = false;
  try {
    const direct = path.join(dir, 'direct.bin');
    const multi = path.join(dir, 'multi.bin');
    const block = crypto.randomBytes(MiB);
    const fd = fs.openSync(direct, 'w');
    for (let i = 0; i < mib; i += 1) fs.writeSync(fd, block);
    fs.closeSync(fd);
    fs.linkSync(direct, multi);
    // Read once, so that no side pays for bringing it into the page cache.
    const warm = fs.openSync(direct, 'r');
    const buffer = Buffer.alloc(MiB);
    while (fs.readSync(warm, buffer, 0, MiB, null) > 0);
    fs.closeSync(warm);
    const down = path.join(dir, 'down');
    fs.mkdirSync(down);

    const engine = (what, target) => [process.execPath, __filename, '--engine', what, server.host, dir, target];
    const checkFile = (run, file) => {
      let bytes = -1;
      try {
        bytes = fs.statSync(file).size;
        fs.rmSync(file);
      } catch {}
      if (bytes !== size) run.ok = false;
      return run;
    };
    const checkReceived = async (run) => {
      const n = await received();
      if (run.ok && n !== size) {
        process.stderr.write(`server counted ${n} bytes\n`);
        run.ok = false;
      }
      return run;
    };
    const upload = async (args) => {
      await post('/bench/reset');
      return checkReceived(measure(args));
    };
    const rows = {
      downEngine: ['download', 'module (downloadFile)'], downCurl: ['download', 'curl -o'],
      upEngine: ['upload', 'module (uploadNewFile)'], upCurl: ['upload', 'curl -F'],
      multiEngine: ['multipart', 'module (4 MiB blocks)'], multiHash: ['multipart', 'bound: sha1 child'],
      multiSend: ['multipart', 'bound: curl -T'],
    };
    const runs = Object.fromEntries(Object.keys(rows).map((k) => [k, []]));
    const ratios = { download: [], upload: [], multipart: [] };

    const load = fs.readFileSync('/proc/loadavg', 'utf8').trim();
    const floor = measure(['true']).peak_mib.toFixed(1);
    console.log(`${mib} MiB per transfer, ${rounds} rounds, order alternating; loopback, ${os.cpus().length} hardware threads; ` +
      `peak RSS floor (peak of \`true\`) ${floor} MiB; load ${load}`);
    for (let round = 0; round < rounds; round += 1) {
      const engineFirst = round % 2 === 0;
      const ordered = async (first, second) => {
        if (engineFirst) {
          const x = await first();
          const y = await second();
          return [x, y];
        }
        const y = await second();
        const x = await first();
        return [x, y];
      };
      const [de, dc] = await ordered(
        async () => checkFile(measure(engine('download', down)), path.join(down, 'bench.bin')),
        async () => checkFile(
          measure(['curl', '-sS', '--fail', '-o', path.join(down, 'curl.bin'), `${server.host}/api/v1/file/download/${FILE_ID}`]),
          path.join(down, 'curl.bin'),
        ),
      );
      const [ue, uc] = await ordered(
        () => upload(engine('upload', direct)),
        () => upload(['curl', '-sS', '--fail', '-o', '/dev/null', '-F', `file=@${direct};type=application/octet-stream`,
          `${server.host}/direct_upload/bench?signature=t`]),
      );
      const [me, [mh, ms]] = await ordered(
        () => upload(engine('upload', multi)),
        async () => {
          const h = measure([benchExe, '--sha1', multi]);
          const s = await upload(['curl', '-sS', '--fail', '-o', '/dev/null', '-X', 'POST', '-H',
            'Content-Type: application/octet-stream', '-T', multi, `${server.host}/bench/sink`]);
          return [h, s];
        },
      );
      const got = { downEngine: de, downCurl: dc, upEngine: ue, upCurl: uc, multiEngine: me, multiHash: mh, multiSend: ms };
      for (const [k, r] of Object.entries(got)) {
        runs[k].push(r);
        if (!r.ok) failed = true;
      }
      ratios.download.push(de.seconds / dc.seconds);
      ratios.upload.push(ue.seconds / uc.seconds);
      ratios.multipart.push(me.seconds / (mh.seconds + ms.seconds));
      const show = (r) => `${fmt(r.seconds, 6, 2)} s ${fmt(r.peak_mib, 7, 1)} MiB${r.ok ? '' : ' FAILED'}`;
      console.log(`  round ${round + 1} download  module ${show(de)} | curl ${show(dc)}`);
      console.log(`  round ${round + 1} upload    module ${show(ue)} | curl ${show(uc)}`);
      console.log(`  round ${round + 1} multipart module ${show(me)} | sha1 ${fmt(mh.seconds, 6, 2)} s + curl ${show(ms)}`);
    }

    console.log(`\n${'transfer'.padEnd(10)} ${'side'.padEnd(26)} ${'time median (min..max)'.padEnd(26)} ${'rate'.padEnd(13)} peak RSS median (min..max)`);
    const printRow = (key) => {
      const [what, side] = rows[key];
      const s = stat(runs[key].map((r) => r.seconds));
      const p = stat(runs[key].map((r) => r.peak_mib));
      const ok = runs[key].every((r) => r.ok);
      console.log(`${what.padEnd(10)} ${side.padEnd(26)} ${fmt(s.median, 7, 2)} s (${fmt(s.min, 6, 2)}..${fmt(s.max, 6, 2)}) ` +
        `${fmt(size / 1e6 / s.median, 8, 1)} MB/s ${fmt(p.median, 8, 1)} MiB (${fmt(p.min, 6, 1)}..${fmt(p.max, 6, 1)})${ok ? '' : '  FAILED'}`);
    };
    const printRatio = (what, meaning) => {
      const r = stat(ratios[what]);
      console.log(`${what.padEnd(10)} ${'ratio'.padEnd(26)} ${fmt(r.median, 7, 2)}   (${fmt(r.min, 6, 2)}..${fmt(r.max, 6, 2)})  ${meaning}`);
    };
    printRow('downEngine');
    printRow('downCurl');
    printRatio('download', 'module time / curl time (below 1: module faster)');
    printRow('upEngine');
    printRow('upCurl');
    printRatio('upload', 'module time / curl time (the module also hashes the file)');
    printRow('multiEngine');
    printRow('multiHash');
    printRow('multiSend');
    printRatio('multipart', 'module time / (sha1 + curl) time (below 1: module beats the bound)');
  } finally {
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

if (process.argv[2] === '--engine') {
  engineChild(process.argv[3], process.argv[4], process.argv[5], process.argv[6]);
} else {
  main().catch((error) => {
    process.stderr.write(`${error.stack || error}\n`);
    process.exit(1);
  });
}
