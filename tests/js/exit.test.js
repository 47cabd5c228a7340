'use strict';
// process.exit() ends the process promptly and cleanly whatever the module is doing: a token
// refresh in flight, a download stalled mid-body, an upload waiting to be retried, an upload
// that lost its answer waiting for the service to tell whether the file arrived.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { fork } = require('node:child_process');
const { buildDir, startFakeService, tempDir, waitFor } = require('./helpers');

// Well below the exit handler's own 10 s limit (after which it ends the process with status 1).
const EXIT_LIMIT_MS = 5000;

const cases = [
  {
    state: 'refresh',
    arrange: (service) => service.fault({ kind: 'delay', path: '/api/v1/user/refresh_auth_token', ms: 60000, times: -1 }),
    reached: '/api/v1/user/refresh_auth_token',
  },
  {
    state: 'download',
    arrange: (service) => service.fault({ kind: 'stall', path: '/api/v1/file/download/.*', times: -1 }),
    reached: '/api/v1/file/download/.*',
  },
  {
    state: 'upload',
    arrange: (service) => service.fault({ kind: 'fail', path: '/direct_upload/.*', status: 503, body: '{}', times: -1 }),
    reached: '/direct_upload/.*',
  },
  {
    // A failure without an answer body sends the upload into its recovery, whose existence
    // check the service holds back.
    state: 'recovery',
    arrange: async (service) => {
      await service.fault({ kind: 'fail', path: '/direct_upload/.*', status: 500, body: '', times: -1 });
      await service.fault({ kind: 'delay', path: '/api/v1/file/is_file_exist', ms: 60000, times: -1 });
    },
    reached: '/api/v1/file/is_file_exist',
  },
];

for (const c of cases) {
  test(`process.exit() with ${c.state} work in flight ends the process at once`, async (t) => {
    const service = await startFakeService();
    try {
      await c.arrange(service);
      const serverId = await service.addFile(0, 'down.bin', Buffer.alloc(200000, 3));
      const child = fork(
        path.join(__dirname, 'helpers', 'exit_child.js'),
        [JSON.stringify({ buildDir, host: service.host, dir: tempDir(), state: c.state, serverId })],
        { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] },
      );
      const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
      await waitFor(async () => (await service.requests(c.reached)).length > 0, { what: `${c.state} at the service` });
      const asked = Date.now();
      child.send('exit');
      // A child that hangs in its exit is killed, so that the test fails instead of hanging.
      let timer;
      const hung = new Promise((resolve) => {
        timer = setTimeout(() => {
          child.kill('SIGKILL');
          resolve({ code: null, signal: 'still running after 30 s' });
        }, 30000);
      });
      const { code, signal } = await Promise.race([ended, hung]);
      clearTimeout(timer);
      const took = Date.now() - asked;
      t.diagnostic(`exit took ${took} ms`);
      assert.equal(signal, null);
      assert.equal(code, 0);
      assert.ok(took < EXIT_LIMIT_MS, `exit took ${took} ms`);
    } finally {
      await service.stop();
    }
  });
}
