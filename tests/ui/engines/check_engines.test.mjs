// The lock-file engine check: npm's range grammar read against one Node.js
// version, and the command's verdict on lock files that fit and that do not.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { satisfies, checkLock } from '../../../scripts/check_engines.mjs';

const SCRIPT = fileURLToPath(new URL('../../../scripts/check_engines.mjs', import.meta.url));

function lock(packages) {
  return {
    name: 'sample',
    lockfileVersion: 3,
    requires: true,
    packages: { '': { name: 'sample', devDependencies: {} }, ...packages },
  };
}
const needsNode20 = () => lock({
  'node_modules/playwright-core': { version: '1.66.0', dev: true, engines: { node: '>=20' } },
  'node_modules/flag-icons': { version: '7.6.0', dev: true },
});
const fine = () => lock({
  'node_modules/playwright-core': { version: '1.61.1', dev: true, engines: { node: '>=18' } },
  'node_modules/a': { version: '1.0.0', engines: { node: '^14.17.0 || ^16.13.0 || >=18.0.0', npm: '>=99' } },
  'node_modules/b': { version: '2.0.0', engines: ['node >= 0.8.0'] },
  'node_modules/c': { version: '3.0.0', engines: {} },
});

describe('node range check', () => {
  it('reads every range form of lock files against 18.20.0', () => {
    const cases = [
      // comparators, alone and joined by blanks, with or without a blank after the operator
      ['>=18', true], ['>=20', false], ['>=18.20.1', false], ['>18', false], ['>18.19.9', true],
      ['<=18.20', true], ['<18.20', false], ['<19', true], ['=18.20.0', true], ['v18.20.0', true],
      ['18.20.0', true], ['18.20.1', false], ['>= 14.17 < 19', true], ['>=14.17 <18.20.0', false],
      ['>=18.0.0-rc.1', true], ['<18.20.0-0', false],
      // caret and tilde
      ['^18.20.0', true], ['^18.21', false], ['^18', true], ['^16', false], ['^0.x', false],
      ['~18.20.0', true], ['~18.19', false], ['~18', true], ['~>18.20', true],
      // x-ranges and partial versions
      ['18.x', true], ['18.20.*', true], ['18.19.x', false], ['19.x', false], ['18', true],
      ['*', true], ['', true], ['x', true], ['>=*', true], ['<*', false],
      // alternatives
      ['^16 || ^18 || >=20', true], ['^16 || >=20', false], ['>=20 ||', true], ['^14.18.0 || >=16.0.0', true],
      // hyphen ranges, partial ends included
      ['16 - 18', true], ['16 - 18.19', false], ['18.20.0 - 20', true], ['18.20.1 - 20', false],
      ['16.0.0 - 18.20.0', true], ['* - 18.20', true],
    ];
    const wrong = cases.filter(([range, want]) => satisfies('18.20.0', range) !== want);
    assert.deepEqual(wrong, []);
  });

  it('refuses texts that are no range rather than passing them', () => {
    for (const range of ['>=eighteen', '>>18', '18.20.0.1', '>=18 <', '1 - 2 - 3', 42, 'x'.repeat(2000)]) {
      assert.throws(() => satisfies('18.20.0', range), Error, String(range));
    }
    assert.throws(() => satisfies('18.20', '*'), /not a release version/);
  });
});

describe('lock-file check', () => {
  it('names the package that needs Node.js 20 and passes a lock that fits', () => {
    assert.deepEqual(checkLock(needsNode20()),
      ['node_modules/playwright-core@1.66.0 needs Node.js ">=20", which excludes 18.20.0']);
    assert.deepEqual(checkLock(fine()), []);
    assert.deepEqual(checkLock(fine(), '16.0.0'), [
      'node_modules/playwright-core@1.61.1 needs Node.js ">=18", which excludes 16.0.0',
      'node_modules/a@1.0.0 needs Node.js "^14.17.0 || ^16.13.0 || >=18.0.0", which excludes 16.0.0',
    ]);
    const odd = lock({ 'node_modules/d': { version: '1.0.0', engines: { node: 'lts' } } });
    assert.match(checkLock(odd)[0], /^node_modules\/d@1\.0\.0: cannot read its Node\.js range "lts"/);
    assert.throws(() => checkLock({ lockfileVersion: 1, dependencies: {} }), /no "packages" table/);
  });

  it('the command exits 1 on a package that needs Node.js 20, 0 on a lock that fits, 2 on a broken file', () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'engines-'));
    try {
      const run = (name, content) => {
        const file = path.join(dir, name);
        fs.writeFileSync(file, content);
        try {
          return { code: 0, out: execFileSync(process.execPath, [SCRIPT, file], { encoding: 'utf8', stdio: 'pipe' }) };
        } catch (e) {
          return { code: e.status, out: e.stderr };
        }
      };
      const bad = run('bad.json', JSON.stringify(needsNode20()));
      assert.equal(bad.code, 1);
      assert.match(bad.out, /playwright-core@1\.66\.0 needs Node\.js ">=20"/);
      assert.equal(run('fine.json', JSON.stringify(fine())).code, 0);
      assert.equal(run('broken.json', '{"packages": ').code, 2);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
