'use strict';
// Shared by the JavaScript suites: where the build is, loading the module with its
// application folder in a temp folder, the fake service program, and waits with deadlines.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

const root = path.resolve(__dirname, '..', '..', '..');
const buildDir = path.resolve(root, process.env.TIDEWELL_BUILD_DIR || 'build');

// Every temp folder of one `node --test` run (each test file runs in a child process of the
// runner) lies in one run folder, so that the last check of the run finds every log it wrote.
// scripts/test.sh names it (TIDEWELL_JS_RUN_DIR) and removes it when the run ends.
const runDir =
  process.env.TIDEWELL_JS_RUN_DIR ||
  path.join(os.tmpdir(), `tidewell-js-run-${process.env.NODE_TEST_CONTEXT ? process.ppid : process.pid}`);

function tempDir(prefix = 'tidewell-js-') {
  fs.mkdirSync(runDir, { recursive: true });
  return fs.mkdtempSync(path.join(runDir, prefix));
}

let loaded = null;
// The module, loaded once per process with XDG_DATA_HOME in a fresh temp folder, so its log
// file lands in `appDataDir`/node/tidewell.log.
function loadModule() {
  if (!loaded) {
    const appDataDir = tempDir('tidewell-appdata-');
    process.env.XDG_DATA_HOME = appDataDir;
    const addon = require(path.join(buildDir, 'tidewell.node'));
    const logFile = path.join(appDataDir, path.basename(process.execPath), 'tidewell.log');
    loaded = { addon, appDataDir, logFile };
  }
  return loaded;
}

function readLog() {
  const { logFile } = loadModule();
  try {
    return fs.readFileSync(logFile, 'utf8');
  } catch {
    return '';
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `condition` (sync or async) every `step` ms until it is truthy; throws after `timeout` ms.
async function waitFor(condition, { timeout = 45000, step = 20, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(step);
  }
}

let gcFunction = null;
// A full garbage collection (also without --expose-gc).
function collectGarbage() {
  if (!gcFunction) {
    v8.setFlagsFromString('--expose-gc');
    gcFunction = vm.runInNewContext('gc');
  }
  gcFunction();
}

// The fake service program on 127.0.0.1; `stop()` ends it.
async function startFakeService(args = []) {
  const exe = path.join(buildDir, 'fake_service');
  const child = spawn(exe, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('fake service did not start')), 15000);
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`fake service ended with ${code}`));
    });
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const newline = text.indexOf('\n');
      if (newline >= 0) {
        clearTimeout(timer);
        resolve(Number(text.slice(0, newline)));
      }
    });
  });
  child.removeAllListeners('exit');
  const host = `http://127.0.0.1:${port}`;
  const call = async (method, route, body) => {
    const response = await fetch(host + route, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${text}`);
    return JSON.parse(text);
  };
  return {
    host,
    port,
    addFolder: async (parentId, name) => (await call('POST', '/_fake/folders', { parent_id: parentId, name })).id,
    addFile: async (parentId, name, bytes) =>
      (await call('POST', '/_fake/files', {
        parent_id: parentId,
        name,
        content_base64: Buffer.from(bytes).toString('base64'),
      })).id,
    files: () => call('GET', '/_fake/files'),
    folders: () => call('GET', '/_fake/folders'),
    requests: (pattern = '.*') => call('GET', `/_fake/requests?path=${encodeURIComponent(pattern)}`),
    config: (settings) => call('POST', '/_fake/config', settings),
    fault: (fault) => call('POST', '/_fake/faults', fault),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once('exit', () => resolve());
        child.kill('SIGTERM');
      }),
  };
}

module.exports = {
  root,
  buildDir,
  runDir,
  tempDir,
  loadModule,
  readLog,
  sleep,
  waitFor,
  collectGarbage,
  startFakeService,
};
