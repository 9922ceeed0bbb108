// The server list with its ping labels and the automatic choice, and the share
// screen with the QR code, the copy button and the messenger links.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage } from './harness.mjs';
import * as fx from './fixtures.mjs';

useBrowser();
const { NOW } = fx;

const rows = (ui) =>
  ui.page.evaluate(() =>
    [...document.querySelectorAll('#server-list [data-server]')].map((r) => {
      const ping = r.querySelector('.ping');
      const ico = r.querySelector('.ico');
      const img = ico?.querySelector('img');
      return {
        key: r.dataset.server,
        sel: r.classList.contains('sel'),
        ping: `${ping?.className}|${ping?.textContent.trim()}`,
        ico: img ? `img:${img.getAttribute('src')}:${img.alt}` : `text:${ico?.textContent.trim()}`,
        lte: r.textContent.includes('Для мобильного интернета, «Авто» его не выбирает'),
      };
    }));

describe('server list', () => {
  it('one row per server in order: flag or badge, LTE hint, ping labels at the 120 and 250 ms bounds', async () => {
    const ui = await openPage({ state: fx.snapshot({ settings: { server: 'fi-hel' } }) });
    await ui.go('servers');
    assert.deepEqual(await ui.page.evaluate(() => [...document.querySelectorAll('#server-list img')].every((i) => !i.draggable)), true);
    assert.deepEqual(await rows(ui), [
      { key: 'nl-ams', sel: false, ping: 'ping good|119 мс', ico: 'img:flags/nl.svg:NL', lte: false },
      { key: 'de-fra', sel: false, ping: 'ping mid|120 мс', ico: 'img:flags/de.svg:DE', lte: false },
      { key: 'fi-hel', sel: true, ping: 'ping mid|249 мс', ico: 'img:flags/fi.svg:FI', lte: false },
      { key: 'zz-1', sel: false, ping: 'ping bad|250 мс', ico: 'text:ZZ', lte: false },
      { key: 'ru-lte', sel: false, ping: 'ping good|30 мс', ico: 'img:flags/ru.svg:RU', lte: true },
      { key: 'nf-1', sel: false, ping: 'ping bad|—', ico: 'text:NO', lte: false },
    ]);
    assert.equal(await ui.text('#s-servers h2'), 'Серверы');
    assert.equal(await ui.page.locator('#auto-list [data-server="auto"].sel').count(), 0);
    await ui.emit('state', fx.stateEvent(fx.snapshot({ servers: [] })));
    await ui.expectText('#server-list', 'Серверы появятся после загрузки подписки');
  });

  it('the automatic row prefers the server in use, then the best non-LTE ping, then asks for a ping', async () => {
    const ui = await openPage();
    await ui.go('servers');
    const lte = fx.servers().map((s) => ({ ...s, lte: true }));
    const tie = fx.servers().map((s) => (s.key === 'de-fra' ? { ...s, ping: 119 } : s));
    const cases = [
      [{}, 'сейчас 🇳🇱 Нидерланды, 119 мс'],
      [{ conn: { status: 'on', since: NOW, mode: 'tun', now: 'fi-hel' } }, 'сейчас 🇫🇮 Финляндия'],
      [{ conn: { status: 'connecting', now: 'fi-hel' } }, 'сейчас 🇳🇱 Нидерланды, 119 мс'],
      [{ servers: tie.reverse() }, 'сейчас 🇩🇪 Германия, 119 мс'],
      [{ servers: lte }, 'сейчас 🇷🇺 Москва LTE, 30 мс'],
      [{ servers: fx.servers().map((s) => ({ ...s, ping: null })) }, 'нажмите «Проверить пинг»'],
    ];
    for (const [over, note] of cases) {
      await ui.emit('state', fx.stateEvent(fx.snapshot(over)));
      await ui.expectText('#auto-list [data-server="auto"] .hint', `Сам выбирает лучший пинг · ${note}`);
    }
    await ui.expectClass('#auto-list [data-server="auto"]', 'sel');
  });

  it('state events update pings, selection and the automatic row in place; new servers rebuild the rows', async () => {
    const ui = await openPage();
    await ui.go('servers');
    // Each row element gets a mark, so a step can tell rows updated in place from rebuilt ones.
    const mark = () => ui.page.evaluate(() => document.querySelectorAll('#server-list [data-server]').forEach((r, i) => (r.__mark = i + 1)));
    const marks = () => ui.page.evaluate(() => [...document.querySelectorAll('#server-list [data-server]')].map((r) => r.__mark ?? 0));
    const view = async () => ({
      rows: (await rows(ui)).map((r) => `${r.key}${r.sel ? '*' : ''} ${r.ping}`),
      auto: `${(await ui.classes('#auto-list [data-server="auto"]')).includes('sel') ? '*' : ''}${await ui.text('#auto-list .hint')}`,
    });
    const pinged = (pings) => fx.servers().map((s) => (s.key in pings ? { ...s, ping: pings[s.key] } : s));
    const base = { servers: pinged({ 'nl-ams': 300, 'de-fra': null, 'fi-hel': 100 }) };
    const rowsOf = (sel, pings) => ['nl-ams', 'de-fra', 'fi-hel', 'zz-1', 'ru-lte', 'nf-1'].map((k, i) => `${k}${k === sel ? '*' : ''} ${pings[i]}`);
    const basePings = ['ping bad|300 мс', 'ping bad|—', 'ping good|100 мс', 'ping bad|250 мс', 'ping good|30 мс', 'ping bad|—'];
    const steps = [
      // [state, rows, automatic row, rows kept in place]
      [base, rowsOf(null, basePings), '*Сам выбирает лучший пинг · сейчас 🇫🇮 Финляндия, 100 мс', true],
      [{ ...base, settings: { server: 'de-fra' } }, rowsOf('de-fra', basePings),
        'Сам выбирает лучший пинг · сейчас 🇫🇮 Финляндия, 100 мс', true],
      [{ ...base, settings: { server: 'de-fra' }, conn: { status: 'on', since: NOW, mode: 'tun', now: 'zz-1' } },
        rowsOf('de-fra', basePings), 'Сам выбирает лучший пинг · сейчас Занзибар', true],
      [{ servers: pinged({ 'de-fra': 119.6, 'nf-1': 249 }), settings: { server: 'nf-1' } },
        rowsOf('nf-1', ['ping good|119 мс', 'ping good|120 мс', 'ping mid|249 мс', 'ping bad|250 мс', 'ping good|30 мс', 'ping mid|249 мс']),
        'Сам выбирает лучший пинг · сейчас 🇳🇱 Нидерланды, 119 мс', true],
      [{ servers: fx.servers().map((s) => ({ ...s, ping: null })) },
        rowsOf(null, Array(6).fill('ping bad|—')), '*Сам выбирает лучший пинг · нажмите «Проверить пинг»', true],
      [{ servers: fx.servers().reverse().slice(1) },
        ['ru-lte ping good|30 мс', 'zz-1 ping bad|250 мс', 'fi-hel ping mid|249 мс', 'de-fra ping mid|120 мс', 'nl-ams ping good|119 мс'],
        '*Сам выбирает лучший пинг · сейчас 🇳🇱 Нидерланды, 119 мс', false],
      [{ servers: fx.servers().map((s) => (s.key === 'zz-1' ? { ...s, name: 'Зимбабве', lte: true } : s)) },
        rowsOf(null, ['ping good|119 мс', 'ping mid|120 мс', 'ping mid|249 мс', 'ping bad|250 мс', 'ping good|30 мс', 'ping bad|—']),
        '*Сам выбирает лучший пинг · сейчас 🇳🇱 Нидерланды, 119 мс', false],
    ];
    for (const [i, [over, want, auto, kept]] of steps.entries()) {
      await mark();
      const before = await marks();
      await ui.emit('state', fx.stateEvent(fx.snapshot(over)));
      await ui.tick(50);
      assert.deepEqual(await view(), { rows: want, auto }, `step ${i}`);
      assert.deepEqual(await marks(), kept ? before : want.map(() => 0), `step ${i}: rows kept`);
    }
    assert.match(await ui.text('#server-list [data-server="zz-1"]'), /Зимбабве.*Для мобильного интернета/);

    // Changes while the screen is hidden show when it is opened again.
    await ui.click('#s-servers [data-back]');
    await ui.emit('state', fx.stateEvent(fx.snapshot({ ...base, settings: { server: 'fi-hel' } })));
    await ui.go('servers');
    assert.deepEqual(await view(), { rows: rowsOf('fi-hel', basePings),
      auto: 'Сам выбирает лучший пинг · сейчас 🇫🇮 Финляндия, 100 мс' });
    await ui.emit('state', fx.stateEvent(fx.snapshot({ servers: [] })));
    await ui.expectText('#server-list', 'Серверы появятся после загрузки подписки');
    await ui.emit('state', fx.stateEvent(fx.snapshot(base)));
    await ui.tick(50);
    assert.deepEqual((await view()).rows, rowsOf(null, basePings));

    // The same state again, as every few seconds while connected, touches nothing.
    await ui.page.evaluate(() => {
      window.__mutations = [];
      const seen = new MutationObserver((list) => window.__mutations.push(...list.map((m) => `${m.type} ${m.target.nodeName}`)));
      for (const id of ['auto-list', 'server-list']) {
        seen.observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
      }
      window.__seen = seen;
    });
    await ui.emit('state', fx.stateEvent(fx.snapshot(base)));
    await ui.emit('state', fx.stateEvent(fx.snapshot(base)));
    const mutations = await ui.page.evaluate(() => window.__mutations.concat(window.__seen.takeRecords().map((m) => m.type)));
    assert.deepEqual(mutations, []);
  });

  it('a long list is built in parts that show the latest pings and choice; a new list drops the old parts', async () => {
    const ui = await openPage({ state: fx.snapshot({ servers: fx.manyServers(300) }) });
    await ui.go('servers');
    const count = () => ui.page.locator('#server-list [data-server]').count();
    assert.ok((await count()) < 300, 'the rest of the list waits for later tasks');
    const fresh = fx.manyServers(300, 7);
    await ui.emit('state', fx.stateEvent(fx.snapshot({ servers: fresh, settings: { server: 'srv-250' } })));
    await ui.tick(200);
    const shown = await ui.page.evaluate(() => [...document.querySelectorAll('#server-list [data-server]')].map((r) =>
      [r.dataset.server, r.classList.contains('sel'), r.querySelector('.ping').textContent, !!r.querySelector('img')]));
    assert.deepEqual(shown, fresh.map((s) => [s.key, s.key === 'srv-250', s.ping === null ? '—' : `${s.ping} мс`,
      ['nl', 'de', 'fi', 'us', 'jp', 'tr', 'kz', 'gb'].includes(s.country.toLowerCase())]));

    await ui.click('#s-servers [data-back]');
    await ui.emit('state', fx.stateEvent(fx.snapshot({ servers: fx.manyServers(250) })));
    await ui.go('servers');
    await ui.emit('state', fx.stateEvent(fx.snapshot()));
    await ui.tick(200);
    assert.deepEqual((await rows(ui)).map((r) => r.key), fx.servers().map((s) => s.key));
  });

  it('a row click chooses the server, the automatic row chooses "auto"', async () => {
    const ui = await openPage();
    await ui.go('servers');
    await ui.click('#server-list [data-server="de-fra"]');
    assert.deepEqual(await ui.waitCall('set_settings'), { patch: { server: 'de-fra' } });
    await ui.expectClass('#server-list [data-server="de-fra"]', 'sel');
    await ui.expectClass('#auto-list [data-server="auto"]', 'sel', false);
    await ui.click('#auto-list [data-server="auto"]');
    assert.deepEqual(await ui.waitCall('set_settings', 2), { patch: { server: 'auto' } });
    await ui.expectClass('#auto-list [data-server="auto"]', 'sel');
  });

  it('the ping chip is disabled while the ping runs, and a failure is toasted', async () => {
    const ui = await openPage({ answers: { ping_servers: { defer: true } } });
    await ui.go('servers');
    await ui.click('#btn-ping');
    await ui.expectDisabled('#btn-ping');
    await ui.resolve('ping_servers', null);
    await ui.expectDisabled('#btn-ping', false);
    await ui.click('#btn-ping');
    await ui.expectDisabled('#btn-ping');
    await ui.reject('ping_servers', 'Служба не отвечает');
    await ui.expectToast('Служба не отвечает');
    await ui.expectDisabled('#btn-ping', false);
  });
});

describe('share', () => {
  const result = fx.shareResult();
  const message = 'Подписка RorevORU: откройте ссылку на телефоне или добавьте её в Happ, INCY или v2RayTun';

  it('asks on every visit, shows the code as an image and the link as text', async () => {
    const ui = await openPage({ answers: { share_link: { defer: true } } });
    await ui.go('share');
    await ui.expectText('#share-qr', 'Загружаем…');
    assert.equal(await ui.text('#share-url'), '');
    await ui.resolve('share_link', result);
    await ui.expectText('#share-url', result.url);
    const img = await ui.page.evaluate(() => {
      const box = document.getElementById('share-qr');
      const i = box.querySelector('img');
      return { img: !!i, src: /^data:image\/svg\+xml[;,]/.test(i?.getAttribute('src') ?? ''), svgMarkup: !!box.querySelector('svg') };
    });
    assert.deepEqual(img, { img: true, src: true, svgMarkup: false });
    await ui.expectText('#share-qr', '');
    const qr = await ui.page.evaluate(async () => {
      const i = document.querySelector('#share-qr img');
      await i.decode();
      return i.naturalWidth;
    });
    assert.equal(qr, 232, 'the SVG decodes as an image');

    await ui.click('#s-share [data-back]');
    await ui.go('share');
    await ui.waitCall('share_link', 2);
    await ui.reject('share_link', 'Ссылка подписки ещё не загрузилась. Попробуйте через минуту.');
    await ui.expectText('#share-qr', 'Ссылка подписки ещё не загрузилась. Попробуйте через минуту.');
    assert.equal(await ui.page.locator('#share-qr img').count(), 0);
    await ui.click('#s-share [data-share="tg"]');
    await ui.click('#share-copy');
    await ui.tick(100);
    assert.deepEqual(await ui.calls('open_url'), [], 'nothing to send without a link');
    assert.equal(await ui.toast(), null);
  });

  it('a long link breaks anywhere instead of widening the card', async () => {
    const long = `https://sub.rorevoru.example/s/${'a1B2c3D4'.repeat(30)}`;
    const ui = await openPage({ answers: { share_link: { value: fx.shareResult(long) } } });
    await ui.go('share');
    await ui.expectText('#share-url', long);
    const box = await ui.page.evaluate(() => {
      const e = document.getElementById('share-url');
      return { fits: e.scrollWidth <= e.clientWidth, right: e.getBoundingClientRect().right <= window.innerWidth };
    });
    assert.deepEqual(box, { fits: true, right: true });
  });

  it('copies the link and reports it', async () => {
    const ui = await openPage({ permissions: ['clipboard-read', 'clipboard-write'] });
    await ui.go('share');
    await ui.expectText('#share-url', result.url);
    await ui.click('#share-copy');
    await ui.expectToast('Ссылка скопирована');
    assert.equal(await ui.page.evaluate(() => navigator.clipboard.readText()), result.url);
  });

  it('falls back to the copy command when the clipboard interface fails', async () => {
    const ui = await openPage();
    await ui.page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
      document.addEventListener('copy', () => window.__copied.push(String(window.getSelection()) || document.activeElement?.value));
    });
    await ui.go('share');
    await ui.expectText('#share-url', result.url);
    await ui.click('#share-copy');
    await ui.expectToast('Ссылка скопирована');
    assert.deepEqual(await ui.page.evaluate(() => window.__copied), [result.url]);
    assert.equal(await ui.page.locator('textarea').count(), 0, 'the temporary text area is gone');
  });

  it('messenger buttons open share addresses with the link and the message', async () => {
    const ui = await openPage();
    await ui.go('share');
    await ui.expectText('#share-url', result.url);
    await ui.click('#s-share [data-share="tg"]');
    const tg = new URL((await ui.waitCall('open_url')).url);
    assert.equal(tg.protocol, 'https:');
    assert.match(tg.hostname, /^(t\.me|telegram\.me)$/);
    assert.equal(tg.pathname, '/share/url');
    assert.equal(tg.search, `?url=${encodeURIComponent(result.url)}&text=${encodeURIComponent(message)}`);
    await ui.click('#s-share [data-share="wa"]');
    const wa = new URL((await ui.waitCall('open_url', 2)).url);
    assert.equal(wa.protocol, 'https:');
    assert.match(wa.hostname, /^(wa\.me|api\.whatsapp\.com)$/);
    assert.equal(wa.pathname, '/');
    assert.equal(wa.search, `?text=${encodeURIComponent(`${message}\n${result.url}`)}`);
    await ui.answer('open_url', { error: 'Недопустимая ссылка' });
    await ui.click('#s-share [data-share="wa"]');
    await ui.expectToast('Недопустимая ссылка');
  });
});
