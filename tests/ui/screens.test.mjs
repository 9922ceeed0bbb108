// Every screen in the light and dark themes: one screen shown at a time, no
// horizontal overflow, the theme's tokens applied, and a screenshot of each in
// tests/ui/artifacts/ for looking at the layout.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage } from './harness.mjs';
import * as fx from './fixtures.mjs';

useBrowser();

// Lays out a screen for a look: nothing wider than the window, nothing cut off
// to the right inside the screen.
async function checkLayout(ui, name) {
  const bad = await ui.page.evaluate(() => {
    const out = [];
    if (document.documentElement.scrollWidth > window.innerWidth) out.push(`document ${document.documentElement.scrollWidth}`);
    for (const e of document.querySelectorAll('section.screen:not([hidden]) *, #tabbar *, .titlebar *')) {
      if (!e.checkVisibility() || e.closest('svg')) continue;
      const r = e.getBoundingClientRect();
      if (r.width > 0 && (r.right > window.innerWidth + 0.5 || r.left < -0.5)) out.push(`${e.tagName}#${e.id}.${e.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return out.slice(0, 5);
  });
  assert.deepEqual(bad, [], `${name}: elements outside the window`);
}

for (const theme of ['light', 'dark']) {
  describe(`${theme} theme`, () => {
    const state = (over = {}) => fx.connected({ ...over, settings: { theme, app_filter: { mode: 'except', apps: ['steam.exe', 'game.exe'] }, always_proxy: ['a-very-long-domain-name-that-goes-on-and-on.example', 'b.example'], ...over.settings } });
    const shot = async (ui, name) => {
      await checkLayout(ui, name);
      await ui.shot(`${name}-${theme}`);
    };

    it('sign-in screen, waiting and with an error', async () => {
      const ui = await openPage({ state: { ...fx.signedOut(), settings: fx.settings({ theme }) } });
      await ui.expectAttr('html', 'data-theme', theme);
      await shot(ui, 'login');
      await ui.click('#btn-tg');
      await ui.expectVisible('#login-wait');
      await ui.click('#btn-link');
      await ui.emit('login-failed', 'Вход не подтверждён: время ожидания истекло');
      await ui.expectVisible('#login-err');
      await shot(ui, 'login-link');
    });

    it('home while connected, with banner, update card, speeds and a toast', async () => {
      const ui = await openPage({ state: state({ sub: { expire: fx.NOW + 1.5 * fx.DAY, title: 'Премиум' } }), answers: { update_info: { value: fx.updateInfo() } } });
      const bg = await ui.page.evaluate(() => getComputedStyle(document.body).backgroundColor || getComputedStyle(document.getElementById('app')).backgroundColor);
      assert.ok(bg, 'a background');
      await ui.expectVisible('#update-card');
      await ui.emit('speed', { down: 5400000, up: 800000 });
      await ui.expectText('#down', '43 Мбит/с');
      await shot(ui, 'home-on');
      await ui.emit('state', fx.stateEvent(state({ conn: { status: 'error', error: 'Не удалось запустить VPN. Служба не отвечает' } })));
      await ui.expectText('#status-title', 'Не удалось подключиться');
      await ui.answer('toggle', { error: 'Служба не отвечает' });
      await ui.click('#power');
      await ui.expectVisible('#toast');
      const toast = await ui.page.evaluate(() => {
        const st = getComputedStyle(document.getElementById('toast'));
        return [st.backgroundColor, st.color];
      });
      assert.deepEqual(toast, ['rgb(43, 33, 24)', 'rgb(255, 255, 255)'], 'the toast keeps its colours');
      await shot(ui, 'home-error');
      await ui.emit('state', fx.stateEvent(state({ conn: { status: 'off' }, settings: { server: 'nl-ams' } })));
      await ui.expectText('#status-title', 'Не подключено');
      await ui.tick(5000);
      await shot(ui, 'home-off');
      await ui.page.evaluate(() => {
        const area = document.querySelector('#s-home .scroll');
        area.scrollTop = area.scrollHeight;
      });
      await shot(ui, 'home-bottom');
    });

    it('servers and share', async () => {
      const ui = await openPage({ state: state() });
      await ui.go('servers');
      await shot(ui, 'servers');
      await ui.click('#s-servers [data-back]');
      await ui.go('share');
      await ui.expectText('#share-url', fx.shareResult().url);
      const qr = await ui.page.evaluate(() => getComputedStyle(document.getElementById('share-qr')).backgroundColor);
      assert.equal(qr, 'rgb(255, 255, 255)', 'the QR box stays white');
      await shot(ui, 'share');
    });

    it('mini-app tabs: frame, no connection, sign-in placeholder', async () => {
      const ui = await openPage({ state: state() });
      await ui.tab('sub');
      await (await ui.miniapp('sub')).evaluate(() => window.send({ velto: 'ready' }));
      await shot(ui, 'sub-frame');
      await ui.tab('friends');
      await ui.miniapp('friends');
      await ui.tick(12100);
      await ui.expectVisible('#s-friends .placeholder');
      await shot(ui, 'friends-offline');
      await ui.tab('profile');
      await (await ui.miniapp('profile')).evaluate(() => window.send({ velto: 'ready' }));
      await ui.expectVisible('#profile-native');
      await shot(ui, 'profile-frame');
      await ui.emit('state', fx.stateEvent(state({ account: { has_token: false, via: 'link' } })));
      await ui.expectVisible('#s-profile .placeholder');
      await shot(ui, 'profile-link');
    });

    it('settings, sites, programs and diagnostics', async () => {
      const ui = await openPage({ state: state(), answers: { list_processes: { value: fx.processes() } } });
      await ui.go('settings');
      await shot(ui, 'settings');
      await ui.click('#hotkey-row');
      await ui.expectClass('#hotkey', 'rec');
      await ui.page.evaluate(() => document.getElementById('hotkey-row').scrollIntoView());
      await shot(ui, 'settings-hotkey');
      await ui.page.keyboard.press('Escape');
      await ui.click('#filters-list [data-go="sites"]');
      await ui.expectScreen('s-sites');
      await shot(ui, 'sites');
      await ui.click('#s-sites [data-back]');
      await ui.click('#filters-list [data-go="apps"]');
      await ui.expectScreen('s-apps');
      await ui.expectText('#app-list', /firefox/);
      await shot(ui, 'apps');
      await ui.click('#s-apps [data-back]');
      await ui.click('#s-settings [data-go="diagnose"]');
      await ui.expectScreen('s-diagnose');
      await shot(ui, 'diagnose');
      await ui.click('#btn-diag');
      await ui.expectText('#btn-diag', 'Проверить ещё раз');
      await shot(ui, 'diagnose-result');
    });
  });
}

describe('reduced motion', () => {
  const running = (ui) => ui.page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length);

  it('the power button neither spins, pulses nor waves when the system asks for less motion', async () => {
    const moving = await openPage({ state: fx.snapshot({ conn: { status: 'connecting' } }) });
    await moving.expectText('#status-title', 'Подключаемся…');
    assert.ok((await running(moving)) > 0, 'the connecting button moves normally');
    const still = await openPage({ state: fx.snapshot({ conn: { status: 'connecting' } }), reducedMotion: 'reduce' });
    await still.expectText('#status-title', 'Подключаемся…');
    await still.emit('state', fx.stateEvent(fx.connected()));
    await still.expectText('#status-title', 'Подключено');
    assert.equal(await running(still), 0);
  });
});

describe('long texts keep their place', () => {
  // The client rectangles of the first occurrence of `word` in the element's text.
  const wordRects = (ui, sel, word) =>
    ui.page.evaluate(([s, w]) => {
      const el = document.querySelector(s);
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const at = n.data.indexOf(w);
        if (at < 0) continue;
        const r = document.createRange();
        r.setStart(n, at);
        r.setEnd(n, at + w.length);
        return [...r.getClientRects()].map((b) => ({ top: Math.round(b.top), left: b.left, right: b.right }));
      }
      return null;
    }, [sel, word]);

  it('the alpha note keeps «что-то» on one line and its text as written', async () => {
    for (const theme of ['light', 'dark']) {
      const ui = await openPage({ state: { ...fx.signedOut(), settings: fx.settings({ theme }) } });
      await ui.expectScreen('s-login');
      assert.equal(await ui.text('.alpha-note'),
        'Альфа-версия 0.1: приложение ещё тестируется, возможны ошибки. Если что-то не работает, напишите в поддержку.');
      const rects = await wordRects(ui, '.alpha-note', 'что-то');
      assert.ok(rects && rects.length > 0, 'the word is there');
      assert.equal(new Set(rects.map((r) => r.top)).size, 1, `one line: ${JSON.stringify(rects)}`);
      await ui.shot(`polish-alpha-note-${theme}`);
    }
  });

  it('a long version label wraps beside «Обновить» instead of running under it', async () => {
    const latest = '0.2.0-releasecandidatewithaverylonglabelthathasnobreaks';
    const notes = 'Исправлены_ошибки_подключения_и_ещё_очень_длинная_строка_без_пробелов_вообще';
    const ui = await openPage({ answers: { update_info: { value: fx.updateInfo({ latest, notes }) } } });
    await ui.expectVisible('#update-card');
    const boxes = await ui.page.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      const card = r('update-card');
      return { title: r('update-title').right, sub: r('update-sub').right, btn: r('update-btn').left,
        btnWidth: r('update-btn').width, card: card.right,
        scroll: document.getElementById('update-card').scrollWidth <= document.getElementById('update-card').clientWidth };
    });
    assert.ok(boxes.title <= boxes.btn && boxes.sub <= boxes.btn, `texts end before the button: ${JSON.stringify(boxes)}`);
    assert.ok(boxes.btnWidth > 60 && boxes.scroll, `the button keeps its width inside the card: ${JSON.stringify(boxes)}`);
    assert.ok(await ui.page.evaluate(() => {
      const t = document.getElementById('update-title');
      return t.getClientRects().length > 1 || t.getBoundingClientRect().height > 30;
    }), 'the title wraps');
    await ui.shot('polish-update-long-version');
  });

  it('the speed cards show the unit before the first figure', async () => {
    const ui = await openPage({ state: fx.connected() });
    await ui.expectVisible('#speed');
    await ui.expectText('#down', '0,0 Мбит/с');
    await ui.shot('polish-speed-zero');
  });
});
