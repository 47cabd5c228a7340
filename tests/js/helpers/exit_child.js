'use strict';
// A process that sets up one kind of background work against the fake service, then calls
// process.exit(0) when its parent sends a message (once the parent saw the work reach the
// service). argv: JSON { buildDir, host, dir, state, serverId }.
//   refresh:  a TokenManager whose token is due for a refresh at once;
//   download: a TransferManager downloading file `serverId`;
//   upload, recovery: a TransferManager uploading a new file.
const fs = require('node:fs');
const path = require('node:path');

const { buildDir, host, dir, state, serverId } = JSON.parse(process.argv[2]);
process.env.XDG_DATA_HOME = dir;
const addon = require(path.join(buildDir, 'tidewell.node'));

const keep = [];
if (state === 'refresh') {
  const manager = new addon.TokenManager(host, '');
  manager.checkAndSet({
    auth_token: 'exit-auth-5e1d',
    refresh_token: 'exit-refresh-9c2a',
    expires_at: Math.floor(Date.now() / 1000) + 10,
  });
  keep.push(manager);
} else {
  const manager = new addon.TransferManager(host, '', path.join(dir, 'tasks.db'));
  if (state === 'download') {
    manager.downloadFile(1, serverId, 1, dir, 'down.bin');
  } else {
    const file = path.join(dir, 'up.bin');
    fs.writeFileSync(file, Buffer.alloc(300000, 7));
    manager.uploadNewFile(file, 1, 0, '');
  }
  keep.push(manager);
}
process.on('message', () => process.exit(0));
