'use strict';
// The fuzz loop of fuzz.test.js, run in a child process so that a crash of the module ends this
// process and not the test runner. Every exported class is constructed against the fake service
// on loopback and every method and function is called with seeded random argument lists; a call
// must return or throw an Error. Prints one JSON summary line on stdout at the end.
//
// argv: JSON { buildDir, host, dir, seed, calls, ms }. The working folder is inside `dir`, so
// relative paths the fuzz hands out land there too.
const fs = require('node:fs');
const path = require('node:path');

const options = JSON.parse(process.argv[2]);
const { host, dir } = options;

// mulberry32: small, seedable, good enough to pick values.
let state = options.seed >>> 0;
function random() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const int = (n) => Math.floor(random() * n);
const pick = (list) => list[int(list.length)];

// Values thrown by the fuzz's own functions, getters and traps: a call may pass them on.
class FuzzThrow extends Error {}
const thrower = (what) => () => {
  throw new FuzzThrow(what);
};

// Secrets handed to the module only where it takes a token (a token argument, a header or
// property whose name names a secret): the log must never hold them in clear.
const secrets = [];
function secret() {
  const value = `fzsecret-${int(2 ** 32).toString(16)}${int(2 ** 32).toString(16)}`;
  secrets.push(value);
  return value;
}

// Strings that may end up as paths: never absolute outside `dir`, never climbing out of it.
const alphabet = ['a', 'Z', '0', '9', ' ', '-', '_', '.', '%', '\\', '"', "'", '\0', '\n', '\u00e9', '\u4e2d',
  '\ud83d\ude00', '\ud800', '\u202e', '*', '?', ':'];
function randomString() {
  for (;;) {
    let text = '';
    const length = int(12);
    for (let i = 0; i < length; i++) text += pick(alphabet);
    if (!text.includes('..')) return text;
  }
}
const existingFile = path.join(dir, 'files', 'one.bin');
const existingFolder = path.join(dir, 'files');
fs.mkdirSync(path.join(existingFolder, 'inner'), { recursive: true });
fs.writeFileSync(existingFile, Buffer.alloc(3000, 1));
fs.writeFileSync(path.join(existingFolder, 'inner', 'two.bin'), Buffer.alloc(100, 2));
const huge = 'h'.repeat(1 << 20);
const strings = () =>
  pick([
    '', 'a', '12', '-0', '0x10', '1e3', 'a\0b', '\0', '\ud800', '\u00e9\u4e2d\ud83d\ude00', huge,
    existingFile, existingFolder, path.join(dir, 'missing', 'x'), path.join(dir, 'down'),
    'relative/name', 'Auth-Token', 'x'.repeat(5000), randomString(), randomString(),
  ]);

const numbers = () =>
  pick([0, -0, 1, 2, 3, 5, -1, 0.5, 3.7, -2.5, 2 ** 31, 2 ** 32, 2 ** 53, 2 ** 63, -(2 ** 63), 1e308, -1e308,
    Number.MIN_VALUE, Number.EPSILON, NaN, Infinity, -Infinity, int(50)]);

function cyclic() {
  const object = { a: 1 };
  object.self = object;
  object.list = [object];
  return object;
}
function throwingGetter() {
  return Object.defineProperty({ a: 'x' }, 'b', { enumerable: true, get: thrower('getter') });
}
function throwingArray() {
  const array = [1, 2];
  Object.defineProperty(array, 1, { enumerable: true, get: thrower('array getter') });
  return array;
}
const hostileProxy = () =>
  new Proxy({}, {
    get: thrower('proxy get'), has: thrower('proxy has'), ownKeys: thrower('proxy ownKeys'),
    getOwnPropertyDescriptor: thrower('proxy descriptor'), getPrototypeOf: thrower('proxy prototype'),
  });
const hostileArrayProxy = () => new Proxy([1, 2, 3], { get: thrower('array proxy get') });
const primitiveTraps = () =>
  pick([
    { valueOf: thrower('valueOf') },
    { toString: thrower('toString') },
    { [Symbol.toPrimitive]: thrower('toPrimitive') },
    { valueOf: () => 7 },
    { [Symbol.toPrimitive]: () => Symbol('prim') },
  ]);
const objects = () =>
  pick([
    {}, { a: 'x' }, { 'Auth-Token': secret() }, { password: secret(), nested: { token: secret() } },
    { a: 1, b: null }, Object.create(null), cyclic(), throwingGetter(), hostileProxy(), new Proxy({ a: 'x' }, {}),
    new Number(1), new String('s'), new Boolean(false), new Date(NaN), /re/g, new Map([[1, 2]]),
    Promise.resolve(1), Buffer.from('abc'), new Uint8Array(4), new ArrayBuffer(8), new Error('e'), primitiveTraps(),
    { length: 2, 0: 1, 1: 2 },
  ]);
const arrays = () =>
  pick([
    [], [1, 2, 3], [NaN, '1', null, undefined, -0], [1n], [Symbol('s')], new Array(5), [[1], { a: 1 }],
    Array.from({ length: 2000 }, (_, i) => i), throwingArray(), hostileArrayProxy(), [primitiveTraps()],
    [existingFile, 'b'],
  ]);
const functions = () => pick([() => undefined, thrower('callback'), function named() { return this; }, class K {}]);

function value(depth = 0) {
  switch (int(depth > 0 ? 8 : 10)) {
    case 0: return pick([undefined, null, true, false]);
    case 1: case 2: return numbers();
    case 3: case 4: return strings();
    case 5: return pick([0n, 1n, -1n, 2n ** 64n]);
    case 6: return objects();
    case 7: return pick([Symbol('s'), Symbol.iterator, Symbol()]);
    case 8: return arrays();
    default: return functions();
  }
}

// Known good argument lists of the TransferManager methods; half the calls mutate one of them.
const paths = () => pick([existingFile, existingFolder, path.join(dir, 'missing', 'y'), 'rel', '']);
const ids = () => pick([0, 1, 2, 3, int(100), 999999]);
const str = () => pick(['', 'n', randomString()]);
const shapes = {
  uploadNewFile: () => [paths(), ids(), ids(), str(), str(), ids()],
  uploadFileForNewVersion: () => [paths(), ids(), ids(), str()],
  uploadFileForCollection: () => [paths(), ids(), ids(), str(), str()],
  downloadFile: () => [ids(), ids(), ids(), paths(), str(), str()],
  downloadHistoryFile: () => [ids(), ids(), ids(), ids(), paths(), str(), str()],
  downloadReviewFile: () => [ids(), ids(), ids(), ids(), paths(), str(), str()],
  downloadShareFile: () => [ids(), ids(), secret(), paths(), str(), str()],
  downloadWorkflowFile: () => [ids(), ids(), pick([ids(), str()]), paths(), str(), str()],
  downloadWorkflowFolder: () => [ids(), ids(), pick([ids(), str()]), paths(), str(), str()],
  uploadFolder: () => [paths(), ids(), ids(), ids(), str(), ids(), ids()],
  downloadFolder: () => [ids(), ids(), paths(), str(), str()],
  downloadShareFolder: () => [ids(), ids(), secret(), paths(), str(), str()],
  startTask: () => [[ids(), ids()]],
  pauseTask: () => [[ids()]],
  cancelTask: () => [[ids()]],
  removeTask: () => [[ids()]],
  getTask: () => [[ids(), ids()]],
  getChildrenTask: () => [ids(), ids(), ids()],
  getUnfinishedTask: () => [ids(), ids()],
  getFinishedTask: () => [ids(), ids()],
  getTaskByScenario: () => [int(3), int(3), ids(), ids()],
  setMaxTaskCount: () => [int(8)],
  setCustomHeaders: () => [{ 'Auth-Token': secret(), Accept: str() }],
  setAuthToken: () => [secret()],
  checkAndSet: () => [{ auth_token: secret(), refresh_token: secret(), expires_at: pick([0, 2 ** 40]) }],
};
function argumentsFor(name) {
  if (shapes[name] && random() < 0.5) {
    const args = shapes[name]();
    if (random() < 0.8) args[int(args.length + 1)] = value();
    if (random() < 0.2) args.length = int(args.length + 1);
    return args;
  }
  return Array.from({ length: int(8) }, () => value());
}

// Constructor arguments: the host is always the fake service or not a string at all, so that
// nothing is ever resolved or contacted beyond loopback.
function constructorArguments() {
  const args = [host, pick(['', 'http://127.0.0.1:1']), path.join(dir, 'db', `m${int(4)}.db`), 'normal'];
  const at = int(6);
  if (at < args.length) args[at] = at < 2 ? pick([undefined, null, 1, {}, Symbol('h'), 1n]) : value();
  args.length = int(5);
  return args;
}
fs.mkdirSync(path.join(dir, 'db'), { recursive: true });

const failures = [];
const counts = {};
const uncaught = [];
process.on('uncaughtException', (error) => {
  // A callback of the fuzz that throws reaches the host as an uncaught exception, as any throwing
  // callback does; anything else is a fault.
  // Calling the fuzz's class K as a callback throws a TypeError of its own; a callback whose
  // exceptions the module leaves to the host (getDriveList's) passes that on as well.
  const classCalled = error instanceof TypeError && error.message === "Class constructor K cannot be invoked without 'new'";
  if (error instanceof FuzzThrow || classCalled) uncaught.push(error.message);
  else failures.push(`uncaught: ${error && error.stack}`);
});

function describe(args) {
  return args.map((a) => {
    try {
      if (typeof a === 'string') return JSON.stringify(a.length > 40 ? `${a.slice(0, 40)}...(${a.length})` : a);
      if (typeof a === 'symbol' || typeof a === 'bigint') return `${a.toString()}${typeof a === 'bigint' ? 'n' : ''}`;
      if (typeof a === 'function') return 'function';
      if (a && typeof a === 'object') return Array.isArray(a) ? `array(${a.length})` : 'object';
      return String(a);
    } catch {
      return '<hostile>';
    }
  }).join(', ');
}

function attempt(label, call, args) {
  counts[label] = (counts[label] || 0) + 1;
  try {
    return { value: call() };
  } catch (error) {
    if (!(error instanceof Error)) failures.push(`${label}(${describe(args)}) threw a non-Error: ${String(error)}`);
    else if (!(error instanceof TypeError) && !(error instanceof FuzzThrow) && error.constructor !== Error) {
      failures.push(`${label}(${describe(args)}) threw ${error.constructor.name}: ${error.message}`);
    }
    return { error };
  }
}

const addon = require(path.join(options.buildDir, 'tidewell.node'));
const instances = [];
const targets = [];
for (const [exportName, exported] of Object.entries(addon)) {
  if (typeof exported === 'function' && exported.prototype) {
    const methods = Object.getOwnPropertyNames(exported.prototype).filter((m) => m !== 'constructor');
    const instance = new exported(host, '', path.join(dir, 'db', `${exportName}.db`));
    instances.push(instance);
    for (const method of methods) targets.push({ label: `${exportName}.${method}`, name: method, self: instance });
    targets.push({ label: `new ${exportName}`, construct: exported });
  } else if (exported && typeof exported === 'object') {
    for (const name of Object.keys(exported)) {
      if (typeof exported[name] === 'function') targets.push({ label: `${exportName}.${name}`, name, self: exported });
    }
  }
}

const deadline = Date.now() + options.ms;
const keep = [];
// The summary line, then the exit once it has reached the pipe (a pipe write is asynchronous).
function report(calls) {
  const line = `${JSON.stringify({ calls, counts, failures, uncaught: uncaught.length, secrets })}\n`;
  process.stdout.write(line, () => process.exit(0));
}

async function main() {
  let calls = 0;
  while (calls < options.calls && Date.now() < deadline) {
    for (let batch = 0; batch < 25 && calls < options.calls; batch++, calls++) {
      const target = pick(targets);
      if (target.construct) {
        const args = constructorArguments();
        const made = attempt(target.label, () => new target.construct(...args), args);
        if (made.value && keep.length < 4) keep.push(made.value);
      } else {
        const args = argumentsFor(target.name);
        const method = target.self[target.name];
        attempt(target.label, () => method.apply(target.self, args), args);
        // Methods of a class called on other receivers.
        if (random() < 0.02) attempt(`${target.label} (receiver)`, () => method.apply(pick([{}, null, 1]), args), args);
      }
    }
    // Let reports, worker results and callbacks run between batches.
    await new Promise((resolve) => setImmediate(resolve));
  }
  // Everything the fuzz started stops here.
  for (const instance of [...instances, ...keep]) {
    for (const name of ['pauseAllRunningTaskForUpload', 'pauseAllRunningTaskForDownload',
      'cancelAllUnfinishedTaskForUpload', 'cancelAllUnfinishedTaskForDownload']) {
      if (typeof instance[name] === 'function') attempt(`end ${name}`, () => instance[name](), []);
    }
  }
  await new Promise((resolve) => setTimeout(resolve, 200));
  report(calls);
}
main().catch((error) => {
  failures.push(`main: ${error && error.stack}`);
  report(0);
});
