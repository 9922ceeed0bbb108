// Measures the server screen of the page with a large subscription in Debian's
// headless Chromium: the first opening of the screen and the handling of `state`
// events while it is shown (unchanged state, new pings, another choice, another
// server in use, another status). Each figure is the page's own work until its
// style and layout are up to date (script, style, layout; the paint that follows
// is not included), median and maximum in milliseconds. The page builds a long
// list in parts after the first rows; "whole list" is the time from the click
// until its last row is in the document.
//
//   node bench/page_servers.mjs [--servers 2000] [--events 40] [--opens 7]
import { launchBrowser, openPage } from '../tests/ui/harness.mjs';
import * as fx from '../tests/ui/fixtures.mjs';

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  const v = at > 0 ? Number(process.argv[at + 1]) : fallback;
  if (!Number.isInteger(v) || v <= 0) throw new Error(`--${name} needs a positive whole number`);
  return v;
}
const SERVERS = option('servers', 2000);
const EVENTS = option('events', 40);
const OPENS = option('opens', 7);

function stats(list) {
  const s = [...list].sort((a, b) => a - b);
  const mid = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  return `median ${mid.toFixed(2)} ms, max ${s[s.length - 1].toFixed(2)} ms (${s.length} runs)`;
}

const connectedTo = (key, over = {}) =>
  fx.connected({ servers: fx.manyServers(SERVERS), conn: { now: key }, ...over });

// Runs `act` in the page and returns the milliseconds until style and layout are done.
const measure = (ui, act) =>
  ui.page.evaluate((code) => {
    const list = document.getElementById('server-list');
    list.getBoundingClientRect();
    const t0 = performance.now();
    (0, eval)(code)();
    document.body.offsetHeight; // forces style and layout now
    list.getBoundingClientRect();
    return performance.now() - t0;
  }, act);

// Lets the page draw a frame, so every measurement starts from a painted page.
const settle = (ui) => ui.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

async function firstOpenings(browser) {
  const times = { first: [], whole: [] };
  for (let i = 0; i < OPENS; i++) {
    const ui = await openPage({ browser, clock: false, state: connectedTo('srv-10') });
    await ui.expectScreen('s-home');
    await settle(ui);
    // Notes the moment the list holds every row (the observer runs right after each part).
    await ui.page.evaluate((n) => {
      const box = document.getElementById('server-list');
      window.__whole = new Promise((done) => {
        new MutationObserver((_, obs) => {
          if (box.children.length === n) {
            obs.disconnect();
            done(performance.now());
          }
        }).observe(box, { childList: true });
      });
    }, SERVERS);
    const start = await ui.page.evaluate(() => (window.__start = performance.now()));
    times.first.push(await measure(ui, "() => document.getElementById('server-row').click()"));
    const end = await ui.page.evaluate(() => window.__whole);
    times.whole.push(end - start);
    await ui.expectScreen('s-servers');
    const rows = await ui.page.locator('#server-list [data-server]').count();
    if (rows !== SERVERS) throw new Error(`the list shows ${rows} rows, not ${SERVERS}`);
    await ui.ctx.close();
  }
  return times;
}

async function stateEvents(browser) {
  const ui = await openPage({ browser, clock: false, state: connectedTo('srv-10') });
  await ui.go('servers');
  // Every event is built in node beforehand; the page only parses and handles it.
  const variants = {
    unchanged: () => fx.stateEvent(connectedTo('srv-10')),
    'new pings': (i) => fx.stateEvent(connectedTo('srv-10', { servers: fx.manyServers(SERVERS, i + 2) })),
    'other choice': (i) => fx.stateEvent(connectedTo('srv-10', { settings: { server: `srv-${(i * 37) % SERVERS}` } })),
    'other server in use': (i) => fx.stateEvent(connectedTo(`srv-${(i * 53) % SERVERS}`)),
    'other status': (i) => fx.stateEvent(fx.snapshot({ servers: fx.manyServers(SERVERS),
      conn: { status: i % 2 ? 'reconnecting' : 'connecting' } })),
  };
  const times = {};
  for (const [name, make] of Object.entries(variants)) {
    times[name] = [];
    for (let i = 0; i < EVENTS; i++) {
      await ui.page.evaluate((p) => (window.__next = JSON.stringify(p)), make(i));
      await settle(ui);
      times[name].push(await measure(ui, "() => window.__t.emit('state', JSON.parse(window.__next))"));
      // Back to the base state between events, so each one is a real change.
      if (name !== 'unchanged') {
        await ui.page.evaluate((p) => window.__t.emit('state', p), fx.stateEvent(connectedTo('srv-10')));
      }
    }
  }
  const sel = await ui.page.locator('#server-list .sel').count();
  if (sel !== 0) throw new Error('the base state chooses "auto"; a server row is still selected');
  await ui.ctx.close();
  return times;
}

const browser = await launchBrowser();
try {
  console.log(`server screen with ${SERVERS} servers, headless Chromium`);
  const open = await firstOpenings(browser);
  console.log(`first opening: ${stats(open.first)}`);
  console.log(`first opening, whole list: ${stats(open.whole)}`);
  const events = await stateEvents(browser);
  for (const [name, list] of Object.entries(events)) console.log(`state event, ${name}: ${stats(list)}`);
  console.log(`state event, all: ${stats(Object.values(events).flat())}`);
} finally {
  await browser.close();
}
