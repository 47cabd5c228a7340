'use strict';
// Argument checks of the TransferManager class: the exact TypeError texts, conversions as the
// facade logs them, and that a refused call does nothing else.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadModule, readLog, tempDir, startFakeService, waitFor } = require('./helpers');

const U = {
  ctor: '(string host, string proxy, string db_path, [string scenario]) expected',
  uploadNewFile:
    '(string local_path, int enterprise_id, int server_parent_id, string remark, [string additional_info]) expected ',
  uploadFileForNewVersion:
    '(string local_path, int enterprise_id, int server_id, string remark, [string additional_info]) expected',
  uploadFileForCollection:
    '(string local_path, int enterprise_id, int collection_id, string remark, [string additional_info]) expected ',
  downloadFile:
    '(int enterprise_id, int server_id, int version, string local_parent_path, string name, [string additional_info]) expected',
  history:
    '(int enterprise_id, int server_id, int version, int user_version, string local_parent_path, string name, [string additional_info]) expected',
  review:
    '(int enterprise_id, int server_id, int review_id, int review_item_id, string local_parent_path, string name, [string additional_info]) expected',
  shareFile:
    '(int enterprise_id, int server_id, string share_token, string local_parent_path string name, [string additional_info]) expected',
  workflow:
    '(int enterprise_id, int server_id, int workflow_id,string local_parent_path, string name, [string additional_info]) expected',
  uploadFolder:
    '(string local_path, int enterprise_id, int server_parent_id, int department_id,[string additional_info]), archive_id expected',
  downloadFolder:
    '(int enterprise_id, int server_parent_id, string local_path, string name, [string additional_info]) expected',
  shareFolder:
    '(int enterprise_id, int server_id, string share_token, string local_path, string name, [string additional_info]) expected',
  ids: '(int[] task_ids) expected',
  children: '(int task_id,int page_num,int count_per_page ) expected',
  page: '(int start_index, int count) expected',
  scenario: '(int type, int status, int start_index, int count) expected',
  max: '(int max_task_count) expected',
};

// [method, arguments, expected TypeError text]
const refused = [
  ...['uploadNewFile', 'uploadFileForNewVersion', 'uploadFileForCollection'].flatMap((m) => [
    [m, [], U[m]],
    [m, ['/p', 1, 2], U[m]],
    [m, [1, 1, 2, 'r'], U[m]],
    [m, ['/p', '1', 2, 'r'], U[m]],
    [m, ['/p', 1n, 2, 'r'], U[m]],
    [m, ['/p', new Number(1), 2, 'r'], U[m]],
    [m, ['/p', 1, null, 'r'], U[m]],
    [m, ['/p', 1, 2, 3], U[m]],
    [m, ['/p', 1, 2, 'r', null], U[m]],
    [m, ['/p', 1, 2, 'r', 5], U[m]],
  ]),
  ['downloadFile', [1, 2, 3, '/p'], U.downloadFile],
  ['downloadFile', [1, 2, '3', '/p', 'n'], U.downloadFile],
  ['downloadFile', [1, 2, 3, '/p', 'n', null], U.downloadFile],
  ['downloadFile', [1, 2, 3, '/p', 'n', {}], U.downloadFile],
  ['downloadHistoryFile', [1, 2, 3, 4, '/p'], U.history],
  ['downloadHistoryFile', [1, 2, 3, '4', '/p', 'n'], U.history],
  ['downloadHistoryFile', [1, 2, 3, 4, '/p', 'n', null], U.history],
  ['downloadReviewFile', [1, 2, 3, 4, '/p'], U.review],
  ['downloadReviewFile', [1, 2, 3, 4, '/p', 5], U.review],
  ['downloadReviewFile', [1, 2, 3, 4, '/p', 'n', null], U.review],
  ['downloadShareFile', [1, 2, 't', '/p'], U.shareFile],
  ['downloadShareFile', [1, 2, 3, '/p', 'n'], U.shareFile],
  ['downloadShareFile', [1, 2, 't', '/p', 'n', null], U.shareFile],
  ...['downloadWorkflowFile', 'downloadWorkflowFolder'].flatMap((m) => [
    [m, [1, 2, 3, '/p', 'n'], U.workflow],
    [m, [1, 2, 3, '/p', 'n', undefined], U.workflow],
    [m, [1, '2', 3, '/p', 'n', ''], U.workflow],
    [m, [1, 2, 3, 4, 'n', ''], U.workflow],
  ]),
  ['uploadFolder', ['/p', 1, 2], U.uploadFolder],
  ['uploadFolder', ['/p', 1, 2, '3'], U.uploadFolder],
  ['uploadFolder', ['/p', 1, 2, 3, null], U.uploadFolder],
  ['downloadFolder', [1, 2, '/p'], U.downloadFolder],
  ['downloadFolder', [1, 2, '/p', 3], U.downloadFolder],
  ['downloadFolder', [1, 2, '/p', 'n', null], U.downloadFolder],
  ['downloadShareFolder', [1, 2, 't', '/p'], U.shareFolder],
  ['downloadShareFolder', [1, 2, 't', '/p', 'n', 7], U.shareFolder],
  ...['startTask', 'pauseTask', 'cancelTask', 'removeTask', 'getTask'].flatMap((m) => [
    [m, [], U.ids],
    [m, [5], U.ids],
    [m, ['1'], U.ids],
    [m, [null], U.ids],
    [m, [{ length: 1, 0: 1 }], U.ids],
  ]),
  ['getChildrenTask', [1, 1], U.children],
  ['getChildrenTask', [1, '1', 20], U.children],
  ['getUnfinishedTask', [0], U.page],
  ['getUnfinishedTask', [0, '10'], U.page],
  ['getFinishedTask', [null, 10], U.page],
  ['getTaskByScenario', [1, 0, 0], U.scenario],
  ['getTaskByScenario', [1, 0, 0, '1'], U.scenario],
  ['setMaxTaskCount', [], U.max],
  ['setMaxTaskCount', ['3'], U.max],
  ['setCustomHeaders', [], 'header should be object'],
  ['setCustomHeaders', ['Auth-Token'], 'header should be object'],
  ['setCustomHeaders', [null], 'header should be object'],
  ['setCustomHeaders', [{ a: 'x', b: 1 }], 'header should be string'],
  ['setAuthToken', [], 'auth token should be string'],
  ['setAuthToken', [5], 'auth token should be string'],
  ...[
    'registerTaskProgressUpdatedCallback',
    'registerTaskStatusUpdatedCallback',
    'registerFoldersCreateProgressUpdatedCallback',
  ].flatMap((m) => [
    [m, [], 'function expected'],
    [m, [{}], 'function expected'],
    [m, ['() => 1'], 'function expected'],
  ]),
];

let service;
let manager;
let dir;

test.before(async () => {
  service = await startFakeService();
  dir = tempDir();
  const { addon } = loadModule();
  manager = new addon.TransferManager(service.host, '', path.join(dir, 'tasks.db'));
});

test.after(async () => {
  await service.stop();
});

test('the class has its 35 methods in order', () => {
  const { addon } = loadModule();
  const names = Object.getOwnPropertyNames(addon.TransferManager.prototype).filter((n) => n !== 'constructor');
  assert.equal(names.length, 35);
  assert.equal(names[0], 'uploadNewFile');
  assert.equal(names[7], 'downloadWorkflowFile');
  assert.equal(names[16], 'getTask');
  assert.equal(names[34], 'registerFoldersCreateProgressUpdatedCallback');
});

test('every refused call raises its TypeError and does nothing else', () => {
  const exitLines = () => (readLog().match(/\(\.\.\.\) -> /g) || []).length;
  const before = exitLines();
  for (const [method, args, text] of refused) {
    assert.throws(
      () => manager[method](...args),
      (error) => error instanceof TypeError && error.message === text,
      `${method}(${args.map(String).join(', ')})`,
    );
  }
  assert.equal(exitLines(), before, 'a refused call wrote an exit line');
  assert.doesNotMatch(readLog(), /upload new file\[path: \/p\]/);
});

test('constructor arguments', () => {
  const { addon } = loadModule();
  const db = path.join(dir, 'never.db');
  for (const args of [[], ['h', 'p'], ['h', 'p', db, 5], ['h', 'p', db, null], [1, 'p', db]]) {
    assert.throws(
      () => new addon.TransferManager(...args),
      (error) => error instanceof TypeError && error.message === U.ctor,
    );
  }
  assert.equal(fs.existsSync(db), false, 'a refused constructor opened the database');

  const warning = 'unknown scenario: Online_Edit, treate as normal scenario';
  assert.ok(!readLog().includes(warning));
  new addon.TransferManager(service.host, '', path.join(dir, 'a.db'), 'Online_Edit');
  assert.match(readLog(), / - WARNING - .* - unknown scenario: Online_Edit, treate as normal scenario/);
  const warnings = (readLog().match(/unknown scenario/g) || []).length;
  new addon.TransferManager(service.host, '', path.join(dir, 'b.db'), 'online_edit');
  new addon.TransferManager(service.host, '', path.join(dir, 'c.db'));
  new addon.TransferManager(service.host, '', path.join(dir, 'd.db'), undefined);
  assert.equal((readLog().match(/unknown scenario/g) || []).length, warnings);
});

test('numbers, strings and absent values reach the engine converted', () => {
  manager.uploadNewFile('/conv/a1', 3.9, NaN, 'r1');
  manager.uploadNewFile('/conv/a2', 1, 2, 'r2', undefined, 7);
  manager.uploadNewFile('/conv/a3', -1.5, Infinity, 'r3', 'info', '12');
  manager.uploadFolder('/conv/f1', 1, 2, 3, undefined, 4, 5);
  manager.uploadFolder('/conv/f2', 1, 2, 3);
  manager.downloadWorkflowFile(1, 2, 42.7, '/conv/w1', 'n', '');
  manager.downloadWorkflowFile(1, 2, 'wf-9', '/conv/w2', 'n', '');
  manager.downloadWorkflowFolder(1, 2, null, '/conv/w3', 'n', '');
  manager.startTask([1, '2', null, undefined, 3.7]);
  manager.setMaxTaskCount(3);
  manager.setMaxTaskCount(-1);
  const log = readLog();
  const expected = [
    'upload new file[path: /conv/a1] to server [enterprise_id: 3 server_parent_id: 0 group_id: 0 remark: r1]',
    'upload new file[path: /conv/a2] to server [enterprise_id: 1 server_parent_id: 2 group_id: 7 remark: r2]',
    'upload new file[path: /conv/a3] to server [enterprise_id: -1 server_parent_id: 0 group_id: 12 remark: r3]',
    'upload local folder[path: /conv/f1] to server[enterprise_id: 1 server_parent_id: 2, department_id: 3, archive_id: 4  group_id: 5]',
    'upload local folder[path: /conv/f2] to server[enterprise_id: 1 server_parent_id: 2, department_id: 3, archive_id: 0  group_id: 0]',
    'download file[enterprise_id:1 server_id:2 workflow_id:42] to local[dowload_path: /conv/w1 name: n]',
    'download file[enterprise_id:1 server_id:2 workflow_id:wf-9] to local[dowload_path: /conv/w2 name: n]',
    'download folder[enterprise_id:1 server_id:2 workflow_id:] to local[dowload_path: /conv/w3 name: n',
    'start_task 1,2,0,0,3',
    'set_max_task_count 3',
    'set_max_task_count 4294967295',
  ];
  for (const line of expected) assert.ok(log.includes(line), `missing: ${line}`);
});

test('entry and exit lines render the arguments, tokens masked', () => {
  const address = () => {
    const match = readLog().match(/(0x[0-9a-f]+)\.upload_new_file\(Callback:Args\[String:\/conv\/a1/);
    assert.ok(match);
    return match[1];
  };
  const self = address();
  manager.downloadShareFile(1, 2, 'secret', '/share/f', 'n');
  manager.downloadShareFolder(1, 2, '', '/share/d', 'n');
  manager.setAuthToken('abcdef');
  manager.setCustomHeaders({ 'AUTH-token': 'tok-value', Accept: 'json', nested: 'x' });
  manager.pauseAllRunningTaskForUpload(5, { a: 'x' });
  manager.getFinishedTask(0, 1);
  const log = readLog();
  const lines = [
    `${self}.download_share_file(Callback:Args[Number:1,Number:2,String:s**t,String:/share/f,String:n])`,
    `${self}.download_share_file(...) -> Undefined`,
    `${self}.download_share_folder(Callback:Args[Number:1,Number:2,String:empty,String:/share/d,String:n])`,
    `${self}.set_auth_token(Callback:Args[String:a**f])`,
    `${self}.set_custom_headers(Callback:Args[Object:{AUTH-token:String:t**e,Accept:String:json,nested:String:x}])`,
    `${self}.pause_all_running_task_for_upload(Callback:Args[Number:5,Object:{a:String:x}])`,
    `${self}.pause_all_running_task_for_upload(...) -> Undefined`,
    `${self}.get_finished_task(...) -> Object:{}`,
  ];
  for (const line of lines) assert.ok(log.includes(line), `missing: ${line}`);
  for (const secret of ['secret', 'abcdef', 'tok-value']) assert.ok(!log.includes(secret), `${secret} in the log`);
  // Queries other than getFinishedTask write no exit line.
  manager.getUnfinishedTask(0, 1);
  manager.getTask([]);
  assert.doesNotMatch(readLog(), /get_unfinished_task\(\.\.\.\)|get_task\(\.\.\.\)/);
});

test('rendering is bounded and survives hostile values', () => {
  const cyclic = { name: 'loop' };
  cyclic.self = cyclic;
  const deep = {};
  let cursor = deep;
  for (let i = 0; i < 50; i++) cursor = cursor.next = {};
  const hostile = {
    get boom() {
      throw new Error('getter');
    },
  };
  const proxy = new Proxy({}, { ownKeys: () => { throw new Error('trap'); } });
  const headers = { a: 'x' };
  // setCustomHeaders fails on the values after its entry line; the line itself must be written.
  for (const value of [cyclic, deep, hostile, proxy, Symbol('s'), 'y'.repeat(100000), 10n]) {
    assert.throws(() => manager.setCustomHeaders(value));
  }
  manager.setCustomHeaders(headers);
  const log = readLog();
  assert.match(log, /set_custom_headers\(Callback:Args\[Object:\{name:String:loop,self:Object:\{\.\.\.\}\}\]\)/);
  assert.match(log, /set_custom_headers\(Callback:Args\[Symbol:Symbol\(s\)\]\)/);
  assert.match(log, /set_custom_headers\(Callback:Args\[Unknown Type:9\]\)/);
  assert.match(log, /set_custom_headers\(Callback:Args\[Object:\{boom:<unreadable>\}\]\)/);
  assert.ok(!log.includes('y'.repeat(5000)));
});

test('setCustomHeaders takes any object kind: an object, an array or a function', () => {
  const { addon } = loadModule();
  const tokens = new addon.TokenManager(service.host, '');
  const fn = Object.assign(() => 1, { 'X-From-Function': 'f' });
  for (const target of [manager, tokens]) {
    for (const headers of [{ 'X-Plain': 'p' }, ['a'], fn, () => 1]) {
      assert.doesNotThrow(() => target.setCustomHeaders(headers));
    }
  }
  assert.match(readLog(), /set_custom_headers\(Callback:Args\[Function:[^\n]*\]\)/);
});

test('headers given as an object, an array or a function reach the requests of a download', async () => {
  // The same header name each time with a new value: each call replaces the whole list.
  const kinds = [
    ['object', { 'X-Header-Kind': 'object' }],
    ['array', Object.assign([], { 'X-Header-Kind': 'array' })],
    ['function', Object.assign(() => 1, { 'X-Header-Kind': 'function' })],
  ];
  try {
    for (const [kind, headers] of kinds) {
      const bytes = Buffer.from(`bytes sent while the headers came from ${kind}`);
      const serverId = await service.addFile(0, `${kind}.txt`, bytes);
      const target = path.join(dir, `headers-${kind}`);
      fs.mkdirSync(target);
      manager.setCustomHeaders(headers);
      manager.downloadFile(1, serverId, 1, target, `${kind}.txt`);
      const file = path.join(target, `${kind}.txt`);
      await waitFor(() => fs.existsSync(file) && fs.readFileSync(file).equals(bytes), { what: `the ${kind} download` });

      const requests = await service.requests(`/api/v1/file/(info|download)/${serverId}`);
      assert.ok(requests.some((r) => r.path.includes('/download/')), `${kind}: no download request`);
      for (const request of requests) {
        const seen = Object.fromEntries(Object.entries(request.headers).map(([k, v]) => [k.toLowerCase(), v]));
        assert.equal(seen['x-header-kind'], kind, `${kind}: ${request.method} ${request.path}`);
      }
    }
  } finally {
    manager.setCustomHeaders({});
  }
});
