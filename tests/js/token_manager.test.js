'use strict';
// The JavaScript TokenManager against the fake service's refresh endpoint on 127.0.0.1.
const assert = require('node:assert/strict');
const { after, before, describe, it } = require('node:test');

const { collectGarbage, loadModule, readLog, sleep, startFakeService, waitFor } = require('./helpers');

const REFRESH_PATH = '/api/v1/user/refresh_auth_token';
const now = () => Math.floor(Date.now() / 1000);

describe('TokenManager', () => {
  const { addon } = loadModule();
  const { TokenManager } = addon;
  let service;
  let created = 0;
  const tokensUsed = new Set();

  // A triple whose tokens are remembered for the log check at the end.
  const triple = (name, expiresIn) => {
    const info = { auth_token: `auth-${name}-7f3a9c`, refresh_token: `refresh-${name}-2b8e41`, expires_at: now() + expiresIn };
    tokensUsed.add(info.auth_token);
    tokensUsed.add(info.refresh_token);
    return info;
  };

  // A manager whose notifications are collected in `calls` (as [kind, info]).
  const makeManager = () => {
    const manager = new TokenManager(service.host, '');
    created += 1;
    const calls = [];
    manager.registerNotifyCallback((kind, info) => {
      calls.push([kind, info]);
      if (info.auth_token) tokensUsed.add(info.auth_token);
      if (info.refresh_token) tokensUsed.add(info.refresh_token);
    });
    return { manager, calls };
  };

  const destructorLines = () => (readLog().match(/~TokenManagerWrapper/g) || []).length;
  const refreshCount = async () => (await service.requests(REFRESH_PATH)).length;

  before(async () => {
    service = await startFakeService();
  });

  after(async () => {
    // Every manager keeps the event loop alive until it is collected.
    await waitFor(
      () => {
        collectGarbage();
        return destructorLines() >= created;
      },
      { what: 'every TokenManager to be collected' },
    );
    await service.stop();
  });

  it('checks every argument with its exact text and does nothing else', async () => {
    const cases = [
      [() => new TokenManager(), '(string host, string proxy)expected'],
      [() => new TokenManager(service.host), '(string host, string proxy)expected'],
      [() => new TokenManager(service.host, 5), '(string host, string proxy)expected'],
      [() => new TokenManager(1, ''), '(string host, string proxy)expected'],
    ];
    const { manager, calls } = makeManager();
    for (const bad of [undefined, null, 'text', 5, () => {}]) {
      cases.push([() => manager.checkAndSet(bad), 'token info object expected']);
    }
    for (const bad of [undefined, {}, 'fn', []]) {
      cases.push([() => manager.registerNotifyCallback(bad), 'function expected']);
    }
    for (const bad of [undefined, null, 'Auth-Token', 7]) {
      cases.push([() => manager.setCustomHeaders(bad), 'header should be object']);
    }
    cases.push([() => manager.setCustomHeaders({ 'X-Trace': 'a', 'X-Count': 1 }), 'header should be string']);
    cases.push([() => manager.setCustomHeaders({ 'X-Trace': 'a', 'X-Missing': undefined }), 'header should be string']);
    for (const [call, text] of cases) {
      assert.throws(call, (error) => error instanceof TypeError && error.message === text, text);
    }

    // The callback registered before the refused registrations still receives notifications.
    manager.checkAndSet(triple('args', 3600));
    await waitFor(() => calls.length === 1, { what: 'the notification' });
    assert.equal(calls[0][0], 0);

    // Methods without arguments take none; extra arguments are ignored.
    assert.equal(manager.getAuthToken('extra'), 'auth-args-7f3a9c');
    assert.deepEqual(Object.keys(manager.getTokenInfo()), ['auth_token', 'refresh_token', 'expires_at']);
  });

  it('notifies once per stored token, after checkAndSet has returned', async () => {
    const { manager, calls } = makeManager();
    const info = triple('once', 3600);
    manager.checkAndSet(info);
    assert.equal(calls.length, 0, 'no callback during checkAndSet');
    await waitFor(() => calls.length === 1, { what: 'the first notification' });
    assert.deepEqual(calls[0], [0, info]);
    assert.equal(manager.getAuthToken(), info.auth_token);
    assert.deepEqual(manager.getTokenInfo(), info);

    // A non-string auth token counts as empty: the triple is cleared, and the missing expiry is 0.
    manager.checkAndSet({ auth_token: 42, refresh_token: 'refresh-kept-out' });
    await waitFor(() => calls.length === 2, { what: 'the clearing notification' });
    assert.deepEqual(calls[1], [0, { auth_token: '', refresh_token: '', expires_at: 0 }]);
    assert.deepEqual(manager.getTokenInfo(), { auth_token: '', refresh_token: '', expires_at: 0 });
  });

  it('delivers only the last of two quick notifications', async () => {
    const { manager, calls } = makeManager();
    manager.checkAndSet(triple('first', 3600));
    manager.checkAndSet({ auth_token: '' });
    await waitFor(() => calls.length >= 1, { what: 'a notification' });
    const second = triple('second', 7200);
    manager.checkAndSet(second);
    await waitFor(() => calls.length >= 2, { what: 'the marker notification' });
    assert.deepEqual(calls, [
      [0, { auth_token: '', refresh_token: '', expires_at: 0 }],
      [0, second],
    ]);
  });

  it('reads the expiry as whole seconds; a negative or non-numeric one is 0', async () => {
    const { manager } = makeManager();
    const cases = [
      [1234.9, 1234],
      ['99', 99],
      [-5, 0],
      [NaN, 0],
      [Infinity, 0],
      [{}, 0],
      [null, 0],
    ];
    for (const [given, stored] of cases) {
      manager.checkAndSet({ auth_token: 'auth-expiry-5e1d', refresh_token: '', expires_at: given });
      assert.equal(manager.getTokenInfo().expires_at, stored, String(given));
    }
    tokensUsed.add('auth-expiry-5e1d');
    manager.checkAndSet({});
  });

  it('refreshes a token that expires in 100 s through the refresh endpoint', async () => {
    const before = await refreshCount();
    const { manager, calls } = makeManager();
    manager.setCustomHeaders({ 'X-Client-Trace': 'trace-1' });
    // Refused: the header list stays as it was.
    assert.throws(() => manager.setCustomHeaders({ 'X-Client-Trace': 'trace-2', Bad: 1 }), TypeError);
    const info = triple('soon', 100);
    manager.checkAndSet(info);
    await waitFor(() => calls.length === 1, { timeout: 15000, what: 'the refreshed token' });
    const [kind, fresh] = calls[0];
    assert.equal(kind, 0);
    assert.match(fresh.auth_token, /^fresh-auth-\d+$/);
    assert.match(fresh.refresh_token, /^fresh-refresh-\d+$/);
    assert.ok(fresh.expires_at >= now() + 7000, `expires_at ${fresh.expires_at}`);
    assert.deepEqual(manager.getTokenInfo(), fresh);

    const requests = (await service.requests(REFRESH_PATH)).slice(before);
    assert.equal(requests.length, 1);
    assert.equal(requests[0].method, 'POST');
    const headers = Object.fromEntries(Object.entries(requests[0].headers).map(([k, v]) => [k.toLowerCase(), v]));
    assert.equal(headers['x-client-trace'], 'trace-1');
    manager.checkAndSet({});
  });

  it('notifies 1 when a refresh fails, and clears the token on an invalid refresh token', async () => {
    await service.fault({ kind: 'fail', path: REFRESH_PATH, status: 500, body: '{"error":"internal"}', times: 1 });
    const failing = makeManager();
    const info = triple('failing', 100);
    failing.manager.checkAndSet(info);
    await waitFor(() => failing.calls.length === 1, { timeout: 15000, what: 'the failure notification' });
    assert.deepEqual(failing.calls[0], [1, info]);
    assert.deepEqual(failing.manager.getTokenInfo(), info);

    // The fake refuses an empty refresh token with "invalid_refresh_token".
    const invalid = makeManager();
    invalid.manager.checkAndSet({ auth_token: 'auth-invalid-4c2f', refresh_token: '', expires_at: now() + 100 });
    tokensUsed.add('auth-invalid-4c2f');
    await waitFor(() => invalid.calls.length === 1, { timeout: 15000, what: 'the clearing notification' });
    assert.deepEqual(invalid.calls[0], [0, { auth_token: '', refresh_token: '', expires_at: 0 }]);
    assert.deepEqual(invalid.manager.getTokenInfo(), { auth_token: '', refresh_token: '', expires_at: 0 });
  });

  it('logs a callback that throws and still delivers the next notification', async () => {
    const uncaught = [];
    const onUncaught = (error) => uncaught.push(error);
    process.on('uncaughtException', onUncaught);
    try {
      const manager = new TokenManager(service.host, '');
      created += 1;
      const calls = [];
      manager.registerNotifyCallback((kind) => {
        calls.push(kind);
        if (calls.length === 1) throw new Error('callback-failure-9d7b');
      });
      manager.checkAndSet(triple('throwing', 3600));
      await waitFor(() => calls.length === 1, { what: 'the throwing call' });
      await waitFor(() => readLog().includes('call notify_callback get error: callback-failure-9d7b'), {
        what: 'the error line',
      });
      manager.checkAndSet({});
      await waitFor(() => calls.length === 2, { what: 'the next notification' });
      assert.deepEqual(uncaught, []);
    } finally {
      process.off('uncaughtException', onUncaught);
    }
  });

  it('neither crashes nor calls back when collected during a refresh', async () => {
    await service.fault({ kind: 'delay', path: REFRESH_PATH, ms: 1500, times: 1 });
    const before = await refreshCount();
    const destroyedBefore = destructorLines();
    const calls = [];
    // The only reference, dropped once the refresh request is in flight.
    const holder = { manager: new TokenManager(service.host, '') };
    created += 1;
    holder.manager.registerNotifyCallback((kind) => calls.push(kind));
    holder.manager.checkAndSet(triple('collected', 100));
    await waitFor(async () => (await refreshCount()) > before, { timeout: 15000, what: 'the refresh request' });
    holder.manager = null;
    await waitFor(
      () => {
        collectGarbage();
        return destructorLines() > destroyedBefore;
      },
      { what: 'the manager to be collected' },
    );
    // Any hand-over still queued would run within a few turns of the loop.
    for (let i = 0; i < 5; i += 1) await sleep(20);
    assert.deepEqual(calls, []);
  });

  it('writes no token to the log in the clear', async () => {
    const log = readLog();
    assert.ok(log.includes('check_and_set'), 'the log holds the entry lines');
    assert.ok(tokensUsed.size >= 10);
    for (const token of tokensUsed) assert.ok(!log.includes(token), `token ${token} in the log`);
  });
});
