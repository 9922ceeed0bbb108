// The three mini-app frames: creation and keeping, the 12-second time-out,
// the window messages both ways, and the placeholders.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage } from './harness.mjs';
import * as fx from './fixtures.mjs';

useBrowser();
const url = (tab, theme = 'light') => `${fx.ORIGIN}/app/?desktop=1&tab=${tab}&theme=${theme}&v=0.1.1-alpha#token=tok`;
const frames = (ui, tab) => ui.page.locator(`#s-${tab} iframe`).count();
const send = (frame, msg) => frame.evaluate((m) => window.send(m), msg);

describe('frames', () => {
  it('one titled frame per tab from miniapp_url, kept while the user changes tabs', async () => {
    const ui = await openPage();
    for (const [tab, title] of [['sub', 'Подписка'], ['friends', 'Друзья'], ['profile', 'Ещё']]) {
      await ui.tab(tab);
      await ui.miniapp(tab);
      assert.deepEqual((await ui.calls('miniapp_url')).at(-1), { tab, theme: 'light' });
      assert.equal(await ui.attr(`#s-${tab} iframe`, 'title'), title);
      assert.equal(await ui.attr(`#s-${tab} iframe`, 'src'), url(tab));
    }
    await ui.page.evaluate(() => (document.querySelector('#s-sub iframe').dataset.mark = 'kept'));
    await ui.tab('home');
    await ui.tab('sub');
    await ui.emit('state', fx.stateEvent(fx.snapshot({ traffic: { proxy: 9 } })));
    await ui.tick(100);
    assert.equal(await ui.attr('#s-sub iframe', 'data-mark'), 'kept');
    assert.equal(await frames(ui, 'sub'), 1);
    assert.equal((await ui.calls('miniapp_url')).length, 3);
  });

  it('a ready frame stays; a silent one is replaced after 12 s by "no connection"; retry makes a new frame', async () => {
    const ui = await openPage();
    await ui.tab('sub');
    await send(await ui.miniapp('sub'), { velto: 'ready' });
    await ui.tab('friends');
    await ui.miniapp('friends');
    await ui.tick(11900);
    assert.equal(await frames(ui, 'friends'), 1);
    await ui.tick(200);
    await ui.expectText('#s-friends .placeholder h3', 'Нет связи с сервером');
    assert.equal(await ui.text('#s-friends .placeholder .hint'), 'Вкладка загружается с сайта RorevORU. VPN при этом работает.');
    assert.equal(await frames(ui, 'friends'), 0);
    assert.equal(await frames(ui, 'sub'), 1, 'the ready frame stays');
    await ui.click('#s-friends [data-act="retry-remote"]');
    await ui.miniapp('friends');
    assert.equal(await ui.page.locator('#s-friends .placeholder').count(), 0);
    assert.equal((await ui.calls('miniapp_url')).filter((a) => a.tab === 'friends').length, 2);
  });

  it('the time-out belongs to the frame it was set for, not to a later one', async () => {
    const ui = await openPage({ answers: { refresh_subscription: { error: 'unauthorized' } } });
    await ui.tab('sub');
    const first = await ui.miniapp('sub');
    await ui.tick(5000);
    await send(first, { velto: 'unauthorized' });
    await ui.expectText('#s-sub .placeholder h3', 'Войдите заново');
    await ui.emit('state', fx.stateEvent(fx.snapshot())); // a state event brings a new frame
    await ui.miniapp('sub');
    await ui.tick(7100); // the first frame's 12 s are over
    assert.equal(await frames(ui, 'sub'), 1, 'the new frame has its own 12 s');
    await ui.tick(4700);
    assert.equal(await frames(ui, 'sub'), 1);
    await ui.tick(400);
    await ui.expectText('#s-sub .placeholder h3', 'Нет связи с сервером');
  });

  it('a failing miniapp_url shows the no-connection placeholder', async () => {
    const ui = await openPage({ answers: { miniapp_url: { error: 'нет' } } });
    await ui.tab('friends');
    await ui.expectText('#s-friends .placeholder h3', 'Нет связи с сервером');
    assert.equal(await frames(ui, 'friends'), 0);
  });
});

describe('messages from the frames', () => {
  it('open, settings, diagnose, track, paid and theme', async () => {
    const ui = await openPage();
    await ui.tab('friends');
    const f = await ui.miniapp('friends');
    await send(f, { velto: 'open', url: `${fx.ORIGIN}/pay?x=1` });
    assert.deepEqual(await ui.waitCall('open_url'), { url: `${fx.ORIGIN}/pay?x=1` });
    await ui.answer('open_url', { error: 'Недопустимая ссылка' });
    await send(f, { velto: 'open', url: 'mailto:a@b' });
    await ui.expectToast('Недопустимая ссылка');
    await send(f, { velto: 'open', url: 7 });
    await send(f, { velto: 'track', tab: 'abcdefghijklmnopqrstuvwxyz0123' });
    assert.deepEqual(await ui.waitCall('track', 2), { tab: 'friends:abcdefghijklmnopqrst' });
    await send(f, { velto: 'track' });
    assert.deepEqual(await ui.waitCall('track', 3), { tab: 'friends:' });
    assert.equal((await ui.calls('open_url')).length, 2, 'a url that is not text opens nothing');
    await send(f, { velto: 'paid' });
    await ui.waitCall('refresh_subscription');
    await send(f, { velto: 'theme', theme: 'blue' });
    await send(f, { velto: 'theme', theme: 'dark' });
    assert.deepEqual(await ui.waitCall('set_settings'), { patch: { theme: 'dark' } });
    assert.equal((await ui.calls('set_settings')).length, 1);
    await send(f, { velto: 'settings' });
    await ui.expectScreen('s-settings');
    await ui.click('#s-settings [data-back]');
    await ui.expectScreen('s-friends');
    await send(f, { velto: 'diagnose' });
    await ui.expectScreen('s-diagnose');
  });

  it('ignores the page itself, a foreign frame of the same origin, and data without a velto text', async () => {
    const ui = await openPage();
    await ui.tab('profile');
    const f = await ui.miniapp('profile');
    await ui.page.evaluate(() => window.postMessage({ velto: 'settings' }, '*'));
    await f.evaluate(() => window.nestedSend({ velto: 'settings' }));
    for (const msg of [{ velto: '' }, { velto: 0 }, { other: 'settings' }, 'settings', null]) await send(f, msg);
    await ui.tick(100);
    await ui.expectScreen('s-profile');
    await send(f, { velto: 'diagnose' }); // the channel itself works
    await ui.expectScreen('s-diagnose');
  });

  it('profile: ready with rows hides the program rows, ready without rows shows them', async () => {
    const ui = await openPage();
    await ui.tab('profile');
    const f = await ui.miniapp('profile');
    await send(f, { velto: 'ready', rows: true });
    await ui.expectVisible('#profile-native', false);
    await send(f, { velto: 'ready' });
    await ui.expectVisible('#profile-native');
    await ui.click('#profile-native [data-go="diagnose"]');
    await ui.expectScreen('s-diagnose');
  });

  it('unauthorized refreshes the subscription first, then asks to sign in again', async () => {
    const ui = await openPage({ answers: { refresh_subscription: { defer: true } } });
    await ui.tab('profile');
    const f = await ui.miniapp('profile');
    await send(f, { velto: 'unauthorized' });
    await ui.waitCall('refresh_subscription');
    assert.equal(await frames(ui, 'profile'), 1, 'the frame stays until the refresh settles');
    await ui.resolve('refresh_subscription', null);
    await ui.expectText('#s-profile .placeholder h3', 'Войдите заново');
    assert.equal(await ui.text('#s-profile .placeholder .hint'), 'Вход на этом компьютере больше не действует. VPN при этом работает.');
    assert.equal(await frames(ui, 'profile'), 0);
    assert.equal(await ui.page.locator('#s-profile .placeholder .card.list [data-go="settings"]').count(), 1);
    assert.equal(await ui.visible('#profile-native'), false);
    await ui.click('#s-profile .placeholder [data-act="tg-login"]');
    await ui.waitCall('login_telegram');
    await ui.expectToast('Подтвердите вход в Telegram');
  });
});

describe('outgoing theme', () => {
  it('posts the theme setting, as chosen, to every frame once per change', async () => {
    const ui = await openPage({ colorScheme: 'dark' });
    const list = [];
    for (const tab of ['sub', 'friends', 'profile']) {
      await ui.tab(tab);
      list.push(await ui.miniapp(tab));
    }
    await ui.emit('state', fx.stateEvent(fx.snapshot({ settings: { theme: 'auto' } })));
    await ui.emit('state', fx.stateEvent(fx.snapshot({ settings: { theme: 'auto' }, traffic: { proxy: 5 } })));
    for (const f of list) {
      let got = [];
      for (let i = 0; i < 80 && got.length === 0; i++) {
        got = await f.evaluate(() => window.received);
        if (!got.length) await new Promise((r) => setTimeout(r, 25));
      }
      assert.deepEqual(got, [{ origin: 'https://page.test', data: { velto: 'theme', theme: 'auto' } }]);
    }
  });

  it('targets the back-end origin: frames elsewhere neither receive the theme nor are heard', async () => {
    // The state names another back end than the one the frames were loaded from.
    const ui = await openPage({ state: fx.snapshot({ api: 'https://other.example' }) });
    await ui.tab('sub');
    const f = await ui.miniapp('sub');
    await ui.emit('state', fx.stateEvent(fx.snapshot({ api: 'https://other.example', settings: { theme: 'dark' } })));
    await ui.expectAttr('html', 'data-theme', 'dark');
    await send(f, { velto: 'settings' });
    await ui.tick(100);
    await ui.expectScreen('s-sub');
    assert.deepEqual(await f.evaluate(() => window.received), []);
  });
});

describe('without an account token', () => {
  it('shows the sign-in placeholder with the cabinet button, and the program rows on "profile"', async () => {
    const ui = await openPage({ state: fx.signedInByLink() });
    await ui.tab('sub');
    await ui.expectText('#s-sub .placeholder h3', 'Войдите через Telegram');
    assert.equal(await ui.text('#s-sub .placeholder .hint'),
      'Продление, друзья и поддержка доступны после входа через Telegram. VPN уже работает по вашей ссылке.');
    await ui.click('#s-sub .placeholder [data-ext-url]');
    assert.deepEqual(await ui.waitCall('open_url'), { url: `${fx.ORIGIN}/s/abcDEF123` });
    await ui.tab('profile');
    await ui.expectText('#s-profile .placeholder h3', 'Войдите через Telegram');
    assert.equal(await ui.page.locator('#s-profile .placeholder .card.list [data-go="diagnose"]').count(), 1);
    assert.equal(await ui.visible('#profile-native'), false);
    assert.deepEqual(await ui.calls('miniapp_url'), []);

    await ui.answer('login_telegram', { error: 'Бот недоступен' });
    await ui.click('#s-profile .placeholder [data-act="tg-login"]');
    await ui.expectToast('Бот недоступен');
    await ui.emit('state', fx.stateEvent(fx.snapshot({ account: { has_token: true } })));
    await ui.miniapp('profile');
    assert.equal(await ui.page.locator('#s-profile .placeholder').count(), 0);

    await ui.emit('state', fx.stateEvent(fx.snapshot({ account: { has_token: false, cabinet: '' } })));
    await ui.tab('friends');
    await ui.expectText('#s-friends .placeholder h3', 'Войдите через Telegram');
    assert.equal(await ui.page.locator('#s-friends .placeholder [data-ext-url]').count(), 0);
  });
});
