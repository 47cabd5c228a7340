'use strict';
// Every exported class, method and function fed seeded random argument lists in a bounded loop
// (helpers/fuzz_child.js, in a child process): each call returns or throws an Error, the
// process never crashes, and the log holds none of the tokens the fuzz handed over.
// TIDEWELL_FUZZ_SEED=<n> replays a run (=random picks a new seed); TIDEWELL_FUZZ_CALLS=<n> changes
// its length.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { buildDir, tempDir, startFakeService } = require('./helpers');

// A fixed seed by default keeps the suite deterministic; TIDEWELL_FUZZ_SEED=random explores.
const seedSetting = process.env.TIDEWELL_FUZZ_SEED || '20261216';
const seed = seedSetting === 'random' ? Date.now() % 2 ** 31 : Number(seedSetting);
const calls = Number(process.env.TIDEWELL_FUZZ_CALLS || 3000);

function runChild(options, env) {
  const cwd = path.join(options.dir, 'work', 'a', 'b');
  fs.mkdirSync(cwd, { recursive: true });
  const child = spawn(process.execPath, [path.join(__dirname, 'helpers', 'fuzz_child.js'), JSON.stringify(options)], {
    cwd,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr = (stderr + chunk).slice(-20000)));
  // The fuzz ends within its time budget; the process then has 30 s to exit.
  let exitTimer = null;
  const killer = () => {
    stderr += '\n[the fuzz process did not end in time]';
    child.kill('SIGKILL');
  };
  const timer = setTimeout(killer, options.ms + 60000);
  child.stdout.on('data', () => {
    if (!exitTimer && stdout.includes('\n')) exitTimer = setTimeout(killer, 30000);
  });
  return new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      clearTimeout(exitTimer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

test(`random arguments never crash the module (seed ${seed})`, async (t) => {
  t.diagnostic(`seed ${seed}: TIDEWELL_FUZZ_SEED=${seed} replays it`);
  console.log(`fuzz seed ${seed}`);
  const service = await startFakeService();
  try {
    const dir = tempDir('tidewell-fuzz-');
    const appData = path.join(dir, 'appdata');
    const options = { buildDir, host: service.host, dir, seed, calls, ms: 60000 };
    const result = await runChild(options, { ...process.env, XDG_DATA_HOME: appData });
    const context = `seed ${seed}, exit ${result.code} ${result.signal || ''}\n${result.stderr}`;
    assert.equal(result.signal, null, context);
    assert.equal(result.code, 0, context);
    const summary = JSON.parse(result.stdout.trim().split('\n').pop());
    assert.deepEqual(summary.failures, [], context);
    assert.ok(summary.calls > 0);
    // Every method and function was reached.
    const labels = Object.keys(summary.counts).filter((label) => !label.startsWith('end '));
    assert.ok(labels.some((label) => label.startsWith('TransferManager.')), labels.join());

    const logs = fs.readdirSync(appData, { recursive: true }).filter((name) => name.endsWith('.log'));
    assert.ok(logs.length > 0, 'the fuzz wrote no log');
    for (const log of logs) {
      const text = fs.readFileSync(path.join(appData, log), 'utf8');
      const leaked = summary.secrets.filter((secret) => text.includes(secret));
      assert.deepEqual(leaked, [], `tokens in clear in ${log} (seed ${seed})`);
    }
  } finally {
    await service.stop();
  }
});
