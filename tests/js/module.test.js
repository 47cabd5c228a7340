'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadModule, readLog, root } = require('./helpers');

test('exports exactly the two classes and the Utils object, in their order', () => {
  const { addon } = loadModule();
  assert.deepEqual(Object.keys(addon), ['TokenManager', 'TransferManager', 'Utils']);
  assert.equal(typeof addon.TokenManager, 'function');
  assert.equal(typeof addon.Utils, 'object');
  assert.equal(typeof addon.TransferManager, 'function');
  assert.equal(addon.TransferManager.name, 'TransferManager');
});

test('the package root loads the built module', () => {
  const { addon } = loadModule();
  assert.equal(require(root), addon);
});

test('the log file is in the application folder with the line layout', () => {
  const { logFile, appDataDir } = loadModule();
  assert.equal(path.dirname(logFile), path.join(appDataDir, path.basename(process.execPath)));
  assert.ok(fs.existsSync(logFile));
  const first = readLog().split('\n')[0];
  const layout = new RegExp(
    String.raw`^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ${process.pid} - \d+ - INFO - ` +
      String.raw`transfer_manager\.cpp \[line:\d+\] - init addon, commit_id: \S+$`,
  );
  assert.match(first, layout);
  // Debug lines stay off without a logging switch file.
  assert.doesNotMatch(readLog(), / - DEBUG - /);
});
