#!/usr/bin/env node
// Checks that every package of an npm lock file can run on a given Node.js
// version (default 18.20.0, the one Debian 12 ships): a package whose
// `engines.node` range excludes that version fails the check, and so does a
// range this script cannot read, so nothing slips through unchecked.
//
//   node scripts/check_engines.mjs [package-lock.json] [--node 18.20.0]
//
// Exit status: 0 when every range allows the version, 1 when one does not,
// 2 when the lock file or the arguments cannot be read.
//
// The range grammar is npm's: comparators (<, <=, >, >=, =) joined by blanks,
// alternatives joined by "||", hyphen ranges "a - b", tilde and caret ranges
// and x-ranges ("1.x", "1.2.*", "*", partial versions such as "18" or "18.2").
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const MAX_LOCK_BYTES = 64 * 1024 * 1024;
const MAX_RANGE_CHARS = 1024;
export const DEFAULT_NODE = '18.20.0';

const WILD = /^[xX*]$/;
const PARTIAL = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$/;

// A version, possibly partial: missing or wildcard parts are null, and every
// part after a missing one is missing too ("1.x.3" reads as "1.x").
function parsePartial(text) {
  const m = PARTIAL.exec(text);
  if (!m) return null;
  const nums = [m[1], m[2], m[3]].map((p) => (p === undefined || WILD.test(p) ? null : Number(p)));
  if (nums.some((n) => n !== null && !Number.isSafeInteger(n))) return null;
  for (let i = 1; i < 3; i++) if (nums[i - 1] === null) nums[i] = null;
  const pre = m[4] !== undefined && nums[2] !== null ? m[4].split('.') : [];
  return { major: nums[0], minor: nums[1], patch: nums[2], pre };
}

const ver = (major, minor, patch, pre = []) => ({ major, minor, patch, pre });
// The lowest version above every release of a line: "<2.0.0-0" keeps 2.0.0's prereleases out too.
const floorOf = (major, minor = 0, patch = 0) => ver(major, minor, patch, ['0']);

function comparePre(a, b) {
  if (!a.length || !b.length) return (b.length ? 1 : 0) - (a.length ? 1 : 0);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if (i >= a.length) return -1;
    if (i >= b.length) return 1;
    const an = /^\d+$/.test(a[i]);
    const bn = /^\d+$/.test(b[i]);
    if (an && bn && Number(a[i]) !== Number(b[i])) return Number(a[i]) < Number(b[i]) ? -1 : 1;
    if (an !== bn) return an ? -1 : 1;
    if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

export function compare(a, b) {
  for (const k of ['major', 'minor', 'patch']) {
    if (a[k] !== b[k]) return a[k] < b[k] ? -1 : 1;
  }
  return comparePre(a.pre, b.pre);
}

// The exclusive upper bound of a partial version read as an x-range: "1" -> 2.0.0-0, "1.2" -> 1.3.0-0.
function upperOf(p) {
  return p.minor === null ? floorOf(p.major + 1) : floorOf(p.major, p.minor + 1);
}
const lowerOf = (p) => ver(p.major, p.minor ?? 0, p.patch ?? 0, p.pre);

// One comparator ("^1.2", ">=18", "1.x", "~0.3.1") as primitive {op, v} bounds;
// an empty list matches everything, null means the text is not a comparator.
function desugar(token) {
  const m = /^(<=|>=|<|>|=|\^|~>?)?(.*)$/.exec(token);
  const op = m[1] ?? '';
  const p = parsePartial(m[2]);
  if (!p) return null;
  const exact = p.patch !== null;
  if (p.major === null) {
    // "*", ">=*", "<=*" and "=*" allow anything; "<*" and ">*" allow nothing.
    return op === '<' || op === '>' ? [{ op: '<', v: ver(0, 0, 0, ['0']) }] : [];
  }
  switch (op) {
    case '':
    case '=':
      return exact ? [{ op: '=', v: lowerOf(p) }] : [{ op: '>=', v: lowerOf(p) }, { op: '<', v: upperOf(p) }];
    case '>=':
      return [{ op: '>=', v: lowerOf(p) }];
    case '<':
      return [{ op: '<', v: exact ? lowerOf(p) : floorOf(p.major, p.minor ?? 0) }];
    case '>':
      return exact ? [{ op: '>', v: lowerOf(p) }] : [{ op: '>=', v: upperOf(p) }];
    case '<=':
      return exact ? [{ op: '<=', v: lowerOf(p) }] : [{ op: '<', v: upperOf(p) }];
    case '~':
    case '~>':
      return [{ op: '>=', v: lowerOf(p) },
        { op: '<', v: p.minor === null ? floorOf(p.major + 1) : floorOf(p.major, p.minor + 1) }];
    case '^': {
      let hi;
      if (p.major > 0 || p.minor === null) hi = floorOf(p.major + 1);
      else if (p.minor > 0 || p.patch === null) hi = floorOf(0, p.minor + 1);
      else hi = floorOf(0, 0, p.patch + 1);
      return [{ op: '>=', v: lowerOf(p) }, { op: '<', v: hi }];
    }
    default:
      return null;
  }
}

function hyphen(lo, hi) {
  const a = parsePartial(lo);
  const b = parsePartial(hi);
  if (!a || !b) return null;
  const out = a.major === null ? [] : [{ op: '>=', v: lowerOf(a) }];
  if (b.major !== null) out.push(b.patch !== null ? { op: '<=', v: lowerOf(b) } : { op: '<', v: upperOf(b) });
  return out;
}

// Parses a range into alternatives, each a list of primitive bounds; throws on text it cannot read.
export function parseRange(range) {
  if (typeof range !== 'string') throw new Error('the range is not a text');
  if (range.length > MAX_RANGE_CHARS) throw new Error('the range is too long');
  return range.split('||').map((alt) => {
    const set = alt.trim().replace(/(<=|>=|<|>|=|\^|~>?)\s+/g, '$1');
    const h = /^(\S+)\s+-\s+(\S+)$/.exec(set);
    if (h) {
      const bounds = hyphen(h[1], h[2]);
      if (!bounds) throw new Error(`cannot read the hyphen range "${alt.trim()}"`);
      return bounds;
    }
    if (set === '') return [];
    return set.split(/\s+/).flatMap((token) => {
      const bounds = desugar(token);
      if (!bounds) throw new Error(`cannot read "${token}"`);
      return bounds;
    });
  });
}

function holds(v, { op, v: b }) {
  const c = compare(v, b);
  return { '=': c === 0, '<': c < 0, '<=': c <= 0, '>': c > 0, '>=': c >= 0 }[op];
}

// Whether a release version ("18.20.0") lies in an npm range.
export function satisfies(version, range) {
  const v = parsePartial(version);
  if (!v || v.patch === null || v.pre.length) throw new Error(`"${version}" is not a release version`);
  return parseRange(range).some((bounds) => bounds.every((b) => holds(v, b)));
}

// The Node.js range a package declares: `engines` is normally an object; very
// old packages wrote a list of texts such as "node >= 0.8".
function nodeRange(engines) {
  if (engines === null || typeof engines !== 'object') return null;
  if (!Array.isArray(engines)) return 'node' in engines ? engines.node : null;
  const entry = engines.find((e) => typeof e === 'string' && /^node(\s|$)/.test(e.trim()));
  return entry === undefined ? null : entry.trim().slice(4).trim();
}

// Every package of a lock file (lockfileVersion 2 or 3) whose Node.js range
// excludes `version` or cannot be read, as readable lines; empty when all fit.
export function checkLock(lock, version = DEFAULT_NODE) {
  if (lock === null || typeof lock !== 'object' || lock.packages === null || typeof lock.packages !== 'object') {
    throw new Error('the lock file has no "packages" table (npm 7 or later writes one)');
  }
  const problems = [];
  for (const [where, pkg] of Object.entries(lock.packages)) {
    const range = nodeRange(pkg && pkg.engines);
    if (range === null) continue;
    const name = where || '(the project itself)';
    const at = pkg.version ? `${name}@${pkg.version}` : name;
    try {
      if (!satisfies(version, range)) problems.push(`${at} needs Node.js "${range}", which excludes ${version}`);
    } catch (e) {
      problems.push(`${at}: cannot read its Node.js range ${JSON.stringify(range)}: ${e.message}`);
    }
  }
  return problems;
}

function readLock(file) {
  const st = fs.statSync(file);
  if (!st.isFile()) throw new Error(`${file} is not a regular file`);
  if (st.size > MAX_LOCK_BYTES) throw new Error(`${file} is larger than ${MAX_LOCK_BYTES} bytes`);
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function main(argv) {
  let file = null;
  let version = DEFAULT_NODE;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--node' && i + 1 < argv.length) version = argv[++i];
    else if (!argv[i].startsWith('--') && file === null) file = argv[i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  file ??= path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'package-lock.json');
  satisfies(version, '*'); // refuses a version argument that is no release version
  const problems = checkLock(readLock(file), version);
  for (const p of problems) console.error(p);
  if (problems.length) return 1;
  console.log(`${path.basename(file)}: every package runs on Node.js ${version}`);
  return 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (e) {
    console.error(`check_engines: ${e.message}`);
    process.exitCode = 2;
  }
}
