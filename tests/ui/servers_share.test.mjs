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
