'use strict';
// The Utils object: machine and application facts, the process helpers and getDriveList.
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it } = require('node:test');

const { buildDir, loadModule, tempDir } = require('./helpers');

const RECORD_KEYS = [
  'enumerator', 'busType', 'busVersion', 'device', 'devicePath', 'raw', 'description', 'error', 'size',
  'blockSize', 'logicalBlockSize', 'mountpoints', 'isReadOnly', 'isSystem', 'isVirtual', 'isRemovable',
  'isCard', 'isSCSI', 'isUSB', 'isUAS',
];

// A /sys, /proc and /dev tree with a USB stick (one labelled partition mounted) and a loop
// device without mount points.
function driveFixture() {
  const root = tempDir('tidewell-drives-');
  const write = (file, text) => {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), text);
  };
  const link = (from, to) => {
    fs.mkdirSync(path.dirname(path.join(root, from)), { recursive: true });
    fs.mkdirSync(path.join(root, to), { recursive: true });
    fs.symlinkSync(path.relative(path.dirname(path.join(root, from)), path.join(root, to)), path.join(root, from));
  };
  const disk = (folder, dev, sectors, removable) => {
    write(`${folder}/dev`, `${dev}\n`);
    write(`${folder}/size`, `${sectors}\n`);
    write(`${folder}/ro`, '0\n');
    write(`${folder}/removable`, `${removable}\n`);
    write(`${folder}/queue/physical_block_size`, '4096\n');
    write(`${folder}/queue/logical_block_size`, '512\n');
    link(`sys/block/${path.basename(folder)}`, folder);
  };
  const usb = 'sys/devices/pci0000:00/0000:00:14.0/usb1/1-2';
  write(`${usb}/idVendor`, '0951\n');
  write(`${usb}/version`, ' 2.00\n');
  const scsi = `${usb}/1-2:1.0/host3/target3:0:0/3:0:0:0`;
  link(`${scsi}/subsystem`, 'sys/bus/scsi');
  write(`${scsi}/vendor`, 'Kingston\n');
  write(`${scsi}/model`, 'DataTraveler\n');
  disk(`${scsi}/block/sdb`, '8:16', '30720000', '1');
  link(`${scsi}/block/sdb/device`, scsi);
  write(`${scsi}/block/sdb/sdb1/partition`, '1\n');
  write(`${scsi}/block/sdb/sdb1/dev`, '8:17\n');
  disk('sys/devices/virtual/block/loop3', '7:3', '2048', '0');
  write('proc/self/mountinfo', '40 1 8:17 / /media/KINGSTON rw - vfat /dev/sdb1 rw\n');
  fs.mkdirSync(path.join(root, 'dev/disk/by-label'), { recursive: true });
  fs.symlinkSync('../../sdb1', path.join(root, 'dev/disk/by-label/KINGSTON'));
  return root;
}

// getDriveList's callback arguments, and whether the call had returned before the callback.
function driveList(utils) {
  return new Promise((resolve) => {
    let returned = false;
    const result = utils.getDriveList((...args) => resolve({ args, returnedFirst: returned }));
    returned = true;
    assert.equal(result, undefined);
  });
}

describe('Utils', () => {
  const { addon, appDataDir } = loadModule();
  const utils = addon.Utils;

  it('holds the seven functions in order', () => {
    assert.deepEqual(Object.keys(utils), [
      'getAppdataPath', 'getAppName', 'getDeviceSerialNumber', 'runAsAdmin', 'createProcess', 'checkAfterAppExec',
      'getDriveList',
    ]);
    for (const name of Object.keys(utils)) assert.equal(typeof utils[name], 'function');
  });

  it('gives the application data folder, the executable name and the serial number', () => {
    assert.equal(utils.getAppdataPath(), appDataDir);
    assert.equal(utils.getAppdataPath('ignored'), appDataDir);
    assert.equal(utils.getAppName(), path.basename(process.execPath));
    let expected = '';
    for (const file of ['/sys/class/dmi/id/product_serial', '/sys/class/dmi/id/product_uuid', '/etc/machine-id']) {
      try {
        expected = fs.readFileSync(file, 'utf8').split('\n')[0].trim();
      } catch {
        expected = '';
      }
      if (expected) break;
    }
    assert.equal(utils.getDeviceSerialNumber(), expected);
  });

  it('checks the process helpers arguments and answers with fixed results', () => {
    const usage = '(string exe_path, string cwd, array[string] args) expected';
    for (const fn of [utils.runAsAdmin, utils.createProcess]) {
      assert.equal(fn('/bin/true', '/', []), 0);
      assert.equal(fn('/bin/true', '/', ['-x', 5, {}], 'extra'), 0);
      for (const bad of [[], ['/bin/true', '/'], ['/bin/true', '/', 'x'], [1, '/', []], ['/bin/true', null, []]]) {
        assert.throws(() => fn(...bad), (e) => e instanceof TypeError && e.message === usage, JSON.stringify(bad));
      }
    }
    assert.equal(utils.checkAfterAppExec('/bin/true'), false);
    assert.equal(utils.checkAfterAppExec('/bin/true', true), false);
    for (const bad of [[], [5], [null, true]]) {
      assert.throws(
        () => utils.checkAfterAppExec(...bad),
        (e) => e instanceof TypeError && e.message === '(string path, [boolean flag]) expected',
      );
    }
  });

  it('calls getDriveList back later with the records of the fixture tree', async () => {
    for (const bad of [[], ['x'], [{}]]) {
      assert.throws(() => utils.getDriveList(...bad), (e) => e instanceof TypeError && e.message === '(function) expected');
    }
    const fixture = driveFixture();
    process.env.TIDEWELL_DRIVE_LIST_ROOT = fixture;
    let answer;
    try {
      answer = await driveList(utils);
    } finally {
      delete process.env.TIDEWELL_DRIVE_LIST_ROOT;
      fs.rmSync(fixture, { recursive: true, force: true });
    }
    assert.equal(answer.returnedFirst, true, 'the callback runs after getDriveList returned');
    const [error, drives] = answer.args;
    assert.equal(error, null);
    assert.equal(drives.length, 2);
    for (const drive of drives) assert.deepEqual(Object.keys(drive), RECORD_KEYS);
    assert.deepEqual(drives[0], {
      enumerator: 'virtual', busType: 'VIRTUAL', busVersion: null, device: '/dev/loop3', devicePath: null,
      raw: '/dev/loop3', description: 'loop3', error: null, size: 2048 * 512, blockSize: 4096, logicalBlockSize: 512,
      mountpoints: [], isReadOnly: false, isSystem: false, isVirtual: true, isRemovable: false, isCard: false,
      isSCSI: false, isUSB: false, isUAS: false,
    });
    assert.deepEqual(drives[1], {
      enumerator: 'scsi', busType: 'USB', busVersion: '2.00', device: '/dev/sdb',
      devicePath: '/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host3/target3:0:0/3:0:0:0/block/sdb',
      raw: '/dev/sdb', description: 'Kingston DataTraveler', error: null, size: 30720000 * 512, blockSize: 4096,
      logicalBlockSize: 512, mountpoints: [{ path: '/media/KINGSTON', label: 'KINGSTON', filesystemName: 'vfat' }],
      isReadOnly: false, isSystem: false, isVirtual: false, isRemovable: true, isCard: false, isSCSI: true,
      isUSB: true, isUAS: false,
    });

    // This machine's own list: records of the same shape.
    const [realError, real] = (await driveList(utils)).args;
    assert.equal(realError, null);
    for (const drive of real) assert.deepEqual(Object.keys(drive), RECORD_KEYS);
  });

  it('exports get_appdata_path_native under its plain name', (t) => {
    let symbols;
    try {
      symbols = execFileSync('nm', ['-D', '--defined-only', path.join(buildDir, 'tidewell.node')], { encoding: 'utf8' });
    } catch {
      t.skip('nm is not available');
      return;
    }
    assert.match(symbols, /\bT get_appdata_path_native$/m);
  });

  it('works without HOME', () => {
    const env = { ...process.env };
    delete env.HOME;
    env.XDG_DATA_HOME = tempDir('tidewell-nohome-');
    const script = `
      const addon = require(${JSON.stringify(path.join(buildDir, 'tidewell.node'))});
      delete process.env.XDG_DATA_HOME;
      const u = addon.Utils;
      const manager = new addon.TokenManager('http://127.0.0.1:9', '');
      manager.checkAndSet({});
      console.log(JSON.stringify({ appdata: u.getAppdataPath(), name: u.getAppName(), serial: u.getDeviceSerialNumber() }));
      process.exit(0);
    `;
    const child = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8', timeout: 30000 });
    fs.rmSync(env.XDG_DATA_HOME, { recursive: true, force: true });
    assert.equal(child.status, 0, child.stderr);
    const facts = JSON.parse(child.stdout.trim().split('\n').pop());
    assert.equal(facts.appdata, `${os.userInfo().homedir}/.local/share`);
    assert.equal(facts.name, path.basename(process.execPath));
    assert.equal(typeof facts.serial, 'string');
  });
});
