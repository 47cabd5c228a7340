'use strict';
// The JavaScript object can be collected while its transfers run: the tasks are paused, no
// callback runs afterwards, and a new object on the same database finishes them.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { loadModule, readLog, tempDir, startFakeService, waitFor, sleep, collectGarbage } = require('./helpers');

test('collecting a TransferManager pauses its tasks; a new one completes them', async () => {
  const service = await startFakeService();
  try {
    const { addon } = loadModule();
    const dir = tempDir();
    const db = path.join(dir, 'tasks.db');
    const files = [0, 1, 2].map((i) => {
      const file = path.join(dir, `f${i}.bin`);
      fs.writeFileSync(file, crypto.randomBytes(30000 + i));
      return file;
    });
    // The uploads hang at their direct upload until the fault is cleared.
    await service.fault({ kind: 'delay', path: '/direct_upload/.*', ms: 60000, times: -1 });
    let calls = 0;
    await (async () => {
      let manager = new addon.TransferManager(service.host, '', db);
      manager.registerTaskStatusUpdatedCallback(() => calls++);
      manager.registerTaskProgressUpdatedCallback(() => calls++);
      for (const file of files) manager.uploadNewFile(file, 1, 0, '');
      await waitFor(
        () => manager.getUnfinishedTask(0, 10).filter((t) => t.status === 'running').length === files.length,
        { what: 'three running uploads' },
      );
      await waitFor(() => calls > 0, { what: 'a first report' });
      manager = null;
    })();

    await waitFor(
      () => {
        collectGarbage();
        return /~TransferManagerWrapper 0x[0-9a-f]+/.test(readLog());
      },
      { step: 100, what: 'the wrapper to be collected' },
    );
    const callsAtCollection = calls;
    // Reports of the engine that still winds down are dropped: nothing runs for two report periods.
    await sleep(2500);
    assert.equal(calls, callsAtCollection);

    await service.fault({ kind: 'clear' });
    const next = new addon.TransferManager(service.host, '', db);
    const unfinished = next.getUnfinishedTask(0, 10);
    assert.equal(unfinished.length, files.length);
    for (const task of unfinished) {
      assert.equal(task.status, 'stopped');
      assert.equal(task.finishTime, 0);
    }
    next.startAllUnfinishedTaskForUpload();
    const done = await waitFor(
      () => {
        const list = next.getTaskByScenario(0, 1, 0, 0);
        return list.length === files.length && list;
      },
      { what: 'the uploads to finish' },
    );
    const stored = await service.files();
    for (const task of done) {
      const local = fs.readFileSync(task.uploadFile.localPath);
      const sha1 = crypto.createHash('sha1').update(local).digest('hex');
      assert.ok(stored.some((f) => f.id === task.uploadFile.serverId && f.sha1 === sha1));
    }
  } finally {
    await service.stop();
  }
});
