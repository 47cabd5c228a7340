'use strict';
// The last check of a `node --test tests/js/` run: once every other test file of the run has
// ended, no log file the run wrote holds, in clear, any token, share token or password that the
// JavaScript tests hand to the module.
//
// The runner runs test files as concurrent child processes; this file (last by name) waits for
// its siblings to end, then reads every log below the run folder of the helpers. The secrets
// are the literals the test sources pass where the module takes a secret: setAuthToken's
// argument, the share token of downloadShareFile and downloadShareFolder, and the value of any
// property whose name names a secret (token, auth, password, cookie, verification, _pw).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runDir, waitFor } = require('./helpers');

const SECRET_KEY = String.raw`[\w-]*(?:token|auth|password|passwd|cookie|verification|_pw)[\w-]*`;
const LITERAL = String.raw`(['"\x60])((?:\\.|(?!\1)[^\\\n])*)\1`;
const patterns = [
  new RegExp(String.raw`setAuthToken\(\s*${LITERAL}`, 'g'),
  new RegExp(String.raw`downloadShareF(?:ile|older)\(\s*[^,()]+,\s*[^,()]+,\s*${LITERAL}`, 'g'),
  new RegExp(String.raw`['"]?${SECRET_KEY}['"]?\s*:\s*${LITERAL}`, 'gi'),
];

// Secrets shorter than this are not looked for: their masked form is most of them anyway, and
// they would match unrelated text.
const MIN_LENGTH = 4;

// The tokens the fake service hands out on a refresh.
const ISSUED = [/fresh-(?:auth|refresh)-\d+/];

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function sourceFiles(folder) {
  return fs
    .readdirSync(folder, { recursive: true })
    .filter((name) => name.endsWith('.js'))
    .map((name) => path.join(folder, name));
}

// Secret text (or a pattern's source) -> { source file, pattern (null for a fixed text) }.
function secretLiterals() {
  const found = new Map();
  for (const pattern of ISSUED) found.set(pattern.source, { source: 'the fake service', pattern });
  for (const file of sourceFiles(__dirname)) {
    if (file === __filename) continue;
    const text = fs.readFileSync(file, 'utf8');
    for (const pattern of patterns) {
      for (const match of text.matchAll(pattern)) {
        const literal = match[2];
        if (literal.includes('\\')) continue;
        // A template literal with substitutions matches any text in their place.
        const parts = literal.split(/\$\{[^}]*\}/);
        if (parts.join('').length < MIN_LENGTH) continue;
        const key = parts.length === 1 ? literal : parts.map(escape).join(String.raw`[^\s"',;\]}]{0,200}?`);
        found.set(key, { source: path.relative(__dirname, file), pattern: parts.length === 1 ? null : new RegExp(key) });
      }
    }
  }
  return found;
}

// The process ids of the other children of the runner.
function siblings() {
  const result = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === process.ppid && fields[0] !== 'Z') result.push(Number(entry));
    } catch {
      // Ended while it was read.
    }
  }
  return result;
}

// When the runner started (ms since the epoch): logs older than that belong to an earlier run
// whose runner had the same process id.
function runnerStart() {
  const stat = fs.readFileSync(`/proc/${process.ppid}/stat`, 'utf8');
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const bootTime = Number(fs.readFileSync('/proc/stat', 'utf8').match(/^btime (\d+)$/m)[1]);
  return (bootTime + startTicks / 100) * 1000;
}

function logFiles(folder, since) {
  if (!fs.existsSync(folder)) return [];
  return fs
    .readdirSync(folder, { recursive: true })
    .filter((name) => /\.log(\.\d+)?$/.test(name))
    .map((name) => path.join(folder, name))
    .filter((file) => fs.statSync(file).isFile() && fs.statSync(file).mtimeMs >= since - 2000);
}

test('the secret literals of the tests are found', () => {
  const literals = secretLiterals();
  // The argument checks hand a share token, an auth token and an "Auth-Token" header over.
  for (const known of ['secret', 'abcdef', 'tok-value']) assert.ok(literals.has(known), known);
  // A token built in a template: its fixed parts with anything in between.
  const templated = [...literals.values()].filter((entry) => entry.pattern && entry.source !== 'the fake service');
  assert.ok(templated.some((entry) => entry.pattern.test('auth-any-7f3a9c')), 'the templated auth token');
});

test('no log file of the run holds a secret of the tests in clear', { skip: !process.env.NODE_TEST_CONTEXT }, async (t) => {
  await waitFor(() => siblings().length === 0, { timeout: 15 * 60 * 1000, step: 200, what: 'the other test files' });
  const literals = secretLiterals();
  const logs = logFiles(runDir, runnerStart());
  t.diagnostic(`${logs.length} log files, ${literals.size} secrets`);
  const leaks = [];
  for (const log of logs) {
    const content = fs.readFileSync(log, 'latin1');
    for (const [literal, { source, pattern }] of literals) {
      const at = pattern ? content.search(pattern) : content.indexOf(literal);
      if (at >= 0) {
        const start = content.lastIndexOf('\n', at) + 1;
        const end = content.indexOf('\n', at);
        const line = content.slice(start, end < 0 ? undefined : end).slice(0, 300);
        leaks.push(`${literal} (from ${source}) in ${log}: ${line}`);
      }
    }
  }
  assert.deepEqual(leaks, []);
});
