// Test harness for the embedded page: one headless Chromium per test file, a
// fresh context per opened page. The page is served from `ui/` under a test
// origin with the program's content-security policy; a mock `window.bridge`
// records every command and answers from per-test tables; a fake mini-app is
// served on the back-end origin; every other request is refused and reported.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import * as fx from './fixtures.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// RVPN_UI_DIR lets the suite run against another copy of the page (a build's, a patched one).
export const UI_DIR = path.resolve(process.env.RVPN_UI_DIR || path.join(here, '../../ui'));
export const ARTIFACTS = path.join(here, 'artifacts');
export const PAGE_ORIGIN = 'https://page.test';
export const CSP =
  "default-src 'self'; img-src 'self' data: https://rorevoru.example; style-src 'self' 'unsafe-inline'; " +
  "font-src 'self'; frame-src https://rorevoru.example; connect-src 'none'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// The stand-in for the service's web mini-app: records the messages it gets
// and lets the test post messages to the page (`send`) or from a nested frame
// of the same origin that is none of the page's own frames (`nestedSend`).
const MINIAPP_HTML = `<!doctype html><meta charset="utf-8"><title>mini-app</title>
<body style="margin:0;font:14px sans-serif;padding:16px;background:#fff;color:#222;min-height:100vh">Мини-приложение <b id="where"></b>
<script>
window.received = [];
addEventListener('message', (e) => received.push({ origin: e.origin, data: e.data }));
window.send = (msg) => parent.postMessage(msg, '*');
document.getElementById('where').textContent = new URLSearchParams(location.search).get('tab');
window.nestedSend = (msg) => new Promise((done) => {
  const f = document.createElement('iframe');
  f.src = '/app/nested';
  f.onload = () => { f.contentWindow.postMessage(msg, '*'); done(); };
  document.body.append(f);
});
</script>`;
const NESTED_HTML = `<!doctype html><script>
addEventListener('message', (e) => top.postMessage(e.data, '*'));
</script>`;

// Runs in every frame before any of its scripts. In the top frame of our page
// it installs the mock bridge; in every frame it records policy violations.
function installBridge(cfg) {
  const t = (window.__t = { csp: [] });
  document.addEventListener('securitypolicyviolation', (e) => {
    t.csp.push(`${e.violatedDirective} blocked ${e.blockedURI} at ${e.sourceFile}:${e.lineNumber}`);
  });
  if (window.top !== window || location.origin !== cfg.pageOrigin) return;
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  Object.assign(t, { calls: [], listeners: {}, pending: {}, answers: cfg.answers, settings: clone(cfg.state.settings) });
  const defaults = {
    get_state: () => clone(cfg.state),
    set_settings: (a) => {
      t.settings = { ...t.settings, ...clone(a.patch) };
      return clone(t.settings);
    },
    normalize: (a) => String(a.value).trim().toLowerCase(),
    miniapp_url: (a) => `${cfg.origin}/app/?desktop=1&tab=${a.tab}&theme=${a.theme}&v=0.1.1-alpha#token=tok`,
    share_link: () => clone(cfg.share),
    list_processes: () => [],
    run_diagnostics: () => clone(cfg.diag),
    send_report: () => ({ ok: true }),
    check_update: () => clone(cfg.noUpdate),
    update_info: () => null,
  };
  const nulls = ['toggle', 'ping_servers', 'refresh_subscription', 'track', 'open_url', 'pick_exe',
    'login_telegram', 'login_link', 'logout', 'quit_app', 'install_update'];
  const answer = (name, args) => {
    let plan = t.answers[name];
    if (Array.isArray(plan)) plan = plan.length > 1 ? plan.shift() : plan[0];
    if (plan && 'error' in plan) return Promise.reject(plan.error);
    if (plan && plan.defer) return new Promise((res, rej) => (t.pending[name] ??= []).push({ res, rej }));
    if (plan) return Promise.resolve(clone(plan.value));
    if (name in defaults) return Promise.resolve().then(() => defaults[name](args));
    if (nulls.includes(name)) return Promise.resolve(null);
    return Promise.reject(`command ${name} not found`);
  };
  t.emit = (name, payload) => (t.listeners[name] || []).slice().forEach((fn) => fn(clone(payload)));
  t.settle = (name, ok, value) => {
    const p = (t.pending[name] || []).shift();
    if (!p) throw new Error(`no pending ${name}`);
    ok ? p.res(clone(value)) : p.rej(value);
  };
  const op = (name) => (...args) => {
    t.calls.push({ name: `window.${name}`, args: clone(args) });
    return Promise.resolve();
  };
  window.bridge = {
    invoke(name, args) {
      t.calls.push({ name, args: clone(args) });
      return answer(name, args);
    },
    listen(name, fn) {
      (t.listeners[name] ??= []).push(fn);
      return () => {
        t.listeners[name] = t.listeners[name].filter((f) => f !== fn);
      };
    },
    window: { show: op('show'), hide: op('hide'), minimize: op('minimize'),
      setBackgroundColor: op('setBackgroundColor'), startDragging: op('startDragging') },
  };
}

const norm = (s) => (s == null ? s : s.replace(/\s+/g, ' ').trim());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long any wait of the suite may take: a loaded two-core machine, building beside the tests, can
// take a minute for what takes a second when idle. Every wait returns as soon as its condition holds,
// so only a failing check waits this long.
export const LONG_WAIT_MS = 120000;

// Polls `fn` (real time) until it returns a truthy value; returns it or null.
export async function until(fn, timeout = LONG_WAIT_MS) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) return null;
    await sleep(25);
  }
}

export class Ui {
  constructor(ctx, page) {
    this.ctx = ctx;
    this.page = page;
    this.outside = []; // requests refused: anything but our page and the mini-app
    this.missing = []; // requests for files that ui/ does not hold
    this.errors = []; // uncaught page errors
  }

  // --- commands and events -------------------------------------------------
  async calls(name) {
    const all = await this.page.evaluate(() => window.__t.calls);
    return name ? all.filter((c) => c.name === name).map((c) => c.args) : all;
  }
  async clearCalls() {
    await this.page.evaluate(() => (window.__t.calls.length = 0));
  }
  // Waits until `name` was invoked at least `count` times; returns the last args.
  async waitCall(name, count = 1) {
    let got = [];
    await until(async () => (got = await this.calls(name)).length >= count);
    assert.ok(got.length >= count, `expected ${count} call(s) of ${name}, got ${got.length}`);
    return got[got.length - 1];
  }
  async answer(name, plan) {
    await this.page.evaluate(([n, s]) => (window.__t.answers[n] = s), [name, plan]);
  }
  async resolve(name, value = null) {
    await this.waitPending(name);
    await this.page.evaluate(([n, v]) => window.__t.settle(n, true, v), [name, value]);
  }
  async reject(name, text) {
    await this.waitPending(name);
    await this.page.evaluate(([n, v]) => window.__t.settle(n, false, v), [name, text]);
  }
  async waitPending(name) {
    const ok = await until(() => this.page.evaluate((n) => (window.__t.pending[n] || []).length > 0, name));
    assert.ok(ok, `no pending call of ${name}`);
  }
  async emit(name, payload) {
    await this.page.evaluate(([n, p]) => window.__t.emit(n, p), [name, payload]);
  }
  async tick(ms) {
    await this.page.clock.runFor(ms);
  }

  // --- reading the page ----------------------------------------------------
  $(sel) {
    return this.page.locator(sel);
  }
  async text(sel) {
    return norm(await this.page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel));
  }
  async visible(sel) {
    return this.page.locator(sel).first().isVisible();
  }
  async attr(sel, name) {
    return this.page.evaluate(([s, n]) => document.querySelector(s)?.getAttribute(n) ?? null, [sel, name]);
  }
  async classes(sel) {
    return this.page.evaluate((s) => [...(document.querySelector(s)?.classList ?? [])], sel);
  }
  async shownScreens() {
    return this.page.evaluate(() =>
      [...document.querySelectorAll('section.screen')].filter((e) => e.checkVisibility()).map((e) => e.id));
  }
  async toast() {
    return (await this.visible('#toast')) ? this.text('#toast') : null;
  }

  // --- polling assertions --------------------------------------------------
  async expectText(sel, expected) {
    let last;
    const match = (v) => (expected instanceof RegExp ? expected.test(v ?? '') : v === expected);
    await until(async () => match((last = await this.text(sel))));
    if (expected instanceof RegExp) assert.match(last ?? '(no element)', expected, sel);
    else assert.equal(last, expected, sel);
  }
  async expectAttr(sel, name, expected) {
    let last;
    await until(async () => (last = await this.attr(sel, name)) === expected);
    assert.equal(last, expected, `${sel} [${name}]`);
  }
  async expectVisible(sel, want = true) {
    const ok = await until(async () => (await this.visible(sel)) === want);
    assert.ok(ok, `${sel} should be ${want ? 'visible' : 'hidden'}`);
  }
  async expectScreen(id) {
    let last;
    await until(async () => (last = await this.shownScreens()).length === 1 && last[0] === id);
    assert.deepEqual(last, [id], 'shown screens');
  }
  async expectToast(expected) {
    let last;
    await until(async () => (last = await this.toast()) === expected);
    assert.equal(last, expected, 'toast');
  }
  async expectClass(sel, cls, want = true) {
    let last;
    await until(async () => (last = await this.classes(sel)).includes(cls) === want);
    assert.equal(last.includes(cls), want, `${sel} class ${cls} in [${last}]`);
  }
  async expectDisabled(sel, want = true) {
    const ok = await until(() => this.page.evaluate(([s, w]) => document.querySelector(s)?.disabled === w, [sel, want]));
    assert.ok(ok, `${sel} should be ${want ? 'disabled' : 'enabled'}`);
  }

  // --- acting ---------------------------------------------------------------
  async click(sel) {
    await this.page.locator(sel).first().click();
  }
  async tab(name) {
    await this.click(`#tabbar [data-tab="${name}"]`);
  }
  // Reaches a pushed screen the way a user does, starting from the home tab.
  async go(screen) {
    const viaSettings = { apps: '#filters-list [data-go="apps"]', sites: '#filters-list [data-go="sites"]',
      diagnose: '#s-settings [data-go="diagnose"]' };
    if (screen === 'servers') await this.click('#server-row');
    else if (screen === 'share') await this.click('#s-home [data-go="share"]');
    else {
      await this.click('#filters-card .split-main');
      await this.expectScreen('s-settings');
      if (viaSettings[screen]) await this.click(viaSettings[screen]);
    }
    await this.expectScreen(`s-${screen}`);
  }
  async miniapp(tab) {
    let frame;
    await until(async () => {
      frame = this.page.frames().find((f) => f.url().startsWith(`${fx.ORIGIN}/app/?`) && f.url().includes(`tab=${tab}`));
      return frame && (await frame.evaluate(() => typeof window.send === 'function').catch(() => false));
    });
    assert.ok(frame, `mini-app frame for ${tab}`);
    return frame;
  }
  async shot(name) {
    await fs.mkdir(ARTIFACTS, { recursive: true });
    await this.page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), animations: 'disabled' });
  }

  // Nothing outside was asked for, no policy violation, no page error.
  async checkClean() {
    const csp = [];
    for (const f of this.page.frames()) {
      csp.push(...((await f.evaluate(() => window.__t?.csp ?? []).catch(() => [])) || []));
    }
    assert.deepEqual(this.outside, [], 'requests outside the page and the mini-app');
    assert.deepEqual(this.missing, [], 'requests for files missing from ui/');
    assert.deepEqual(csp, [], 'content-security policy violations');
    assert.deepEqual(this.errors, [], 'page errors');
  }
}

async function serveUi(route, url) {
  const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
  const file = path.resolve(UI_DIR, rel);
  if (!file.startsWith(UI_DIR + path.sep)) return route.fulfill({ status: 404, body: '' });
  try {
    const body = await fs.readFile(file);
    const headers = { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' };
    if (file.endsWith('.html')) headers['content-security-policy'] = CSP;
    return route.fulfill({ status: 200, headers, body });
  } catch {
    return null;
  }
}

let browser;
let opened = [];

// Debian's headless Chromium, as the tests and the page benchmark use it.
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}

// Registers the per-file browser and the per-test checks; call once per file.
export function useBrowser() {
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    const list = opened;
    opened = [];
    try {
      for (const ui of list) await ui.checkClean();
    } finally {
      for (const ui of list) await ui.ctx.close().catch(() => {});
    }
  });
}

// Opens the page with the given state and answer table. Options:
//   state       the `get_state` answer (default: signed in, off)
//   answers     { command: {value} | {error} | {defer: true} | [specs in order] }
//   colorScheme 'light' | 'dark' (the system preference)
//   storage     web-storage entries present before the page loads
//   render      wait for the first rendering (default true)
//   browser     a browser of the caller's own (default: the file's browser)
//   clock       false leaves the page's real clock (and timers) alone, for measuring
export async function openPage(opts = {}) {
  const state = opts.state ?? fx.snapshot();
  const ctx = await (opts.browser ?? browser).newContext({
    viewport: { width: 400, height: 760 },
    timezoneId: fx.TZ,
    locale: 'ru-RU',
    colorScheme: opts.colorScheme ?? 'light',
    reducedMotion: opts.reducedMotion ?? 'no-preference',
    permissions: opts.permissions ?? [],
  });
  // Actions (clicks, fills) and navigations wait as long as the suite's other waits.
  ctx.setDefaultTimeout(LONG_WAIT_MS);
  ctx.setDefaultNavigationTimeout(LONG_WAIT_MS);
  const page = await ctx.newPage();
  const ui = new Ui(ctx, page);
  if (!opts.browser) opened.push(ui);
  page.on('pageerror', (e) => ui.errors.push(String(e.message ?? e)));
  page.on('dialog', (d) => (ui.onDialog ? ui.onDialog(d) : d.dismiss()));
  await ctx.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin === PAGE_ORIGIN) {
      if ((await serveUi(route, url)) !== null) return;
      if (url.pathname !== '/favicon.ico') ui.missing.push(url.pathname);
      return route.fulfill({ status: 404, body: '' });
    }
    if (url.origin === fx.ORIGIN && url.pathname === '/app/') {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: MINIAPP_HTML });
    }
    if (url.origin === fx.ORIGIN && url.pathname === '/app/nested') {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: NESTED_HTML });
    }
    ui.outside.push(url.href);
    return route.abort();
  });
  if (opts.clock !== false) {
    // The clock starts early enough that a slow machine cannot pass NOW before the pause.
    await page.clock.install({ time: fx.NOW_MS - 60000 });
    await page.clock.pauseAt(fx.NOW_MS);
  }
  await page.addInitScript(installBridge, {
    pageOrigin: PAGE_ORIGIN,
    origin: fx.ORIGIN,
    state,
    answers: opts.answers ?? {},
    share: fx.shareResult(),
    diag: fx.diagResult(),
    noUpdate: fx.updateInfo({ available: false, latest: fx.VERSION, notes: null }),
  });
  if (opts.storage) {
    await page.addInitScript((entries) => {
      if (location.origin === 'https://page.test') for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  await page.goto(`${PAGE_ORIGIN}/index.html`);
  if (opts.render !== false) {
    const ok = await until(async () => (await ui.shownScreens()).length > 0);
    assert.ok(ok, 'the page shows a screen after start');
  }
  return ui;
}
