'use strict';
// The module in a worker thread: reports reach the worker's callbacks on the worker's thread.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { loadModule, tempDir, startFakeService, buildDir } = require('./helpers');

const workerCode = `
const { parentPort, workerData, threadId } = require('node:worker_threads');
const fs = require('node:fs');
const path = require('node:path');
const { TransferManager } = require(path.join(workerData.buildDir, 'tidewell.node'));
const manager = new TransferManager(workerData.host, '', path.join(workerData.dir, 'worker.db'));
const file = path.join(workerData.dir, 'w.bin');
fs.writeFileSync(file, Buffer.alloc(5000, 7));
manager.registerTaskStatusUpdatedCallback((ids) => {
  const [task] = manager.getTask([ids[0]]);
  if (task && task.finishTime > 0) parentPort.postMessage({ threadId, error: task.error, name: task.displayName });
});
manager.uploadNewFile(file, 1, 0, '');
`;

test('a TransferManager in a worker thread reports to that thread', async () => {
  loadModule();
  const service = await startFakeService();
  const worker = new Worker(workerCode, {
    eval: true,
    workerData: { buildDir, host: service.host, dir: tempDir() },
  });
  try {
    const message = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no report from the worker')), 30000);
      worker.once('message', (m) => {
        clearTimeout(timer);
        resolve(m);
      });
      worker.once('error', reject);
    });
    assert.equal(message.threadId, worker.threadId);
    assert.equal(message.error, '');
    assert.equal(message.name, 'w.bin');
  } finally {
    await worker.terminate();
    await service.stop();
  }
});
