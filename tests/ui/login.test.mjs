// Start-up and sign-in: the document at load, sign-in by messenger and by
// subscription link, and the turn to the tabs on the state event.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { useBrowser, openPage, until, UI_DIR } from './harness.mjs';
import * as fx from './fixtures.mjs';

useBrowser();

describe('start-up', () => {
  it('shows only the title bar until get_state answers, and nothing at all when it fails', async () => {
    const ui = await openPage({ answers: { get_state: { defer: true } }, render: false });
    assert.equal(await ui.attr('html', 'lang'), 'ru');
    assert.equal(await ui.page.title(), 'RorevORU alpha');
    assert.deepEqual(await ui.shownScreens(), []);
    assert.equal(await ui.visible('#tabbar'), false);
    assert.equal(await ui.visible('.titlebar'), true);
    await ui.reject('get_state', 'boom');
    await ui.tick(2000);
    assert.deepEqual(await ui.shownScreens(), []);
    // Start-up stopped: neither the ping nor the update question followed.
    assert.deepEqual(await ui.calls('update_info'), []);
    assert.deepEqual(await ui.calls('ping_servers'), []);
  });

  it('title bar: drag region, window buttons, and the page never shows the window itself', async () => {
    const ui = await openPage();
    const bar = await ui.page.evaluate(() => {
      const h = document.querySelector('header.titlebar');
      return {
        drag: h.hasAttribute('data-drag-region'),
        undragged: [...h.children].filter((c) => c.tagName !== 'BUTTON' && !c.hasAttribute('data-drag-region')).length,
        buttons: [...h.querySelectorAll('button')].map((b) => `${b.id}|${b.getAttribute('aria-label')}`),
        alpha: h.querySelector('.alpha')?.getAttribute('title'),
      };
    });
    assert.deepEqual(bar, {
      drag: true,
      undragged: 0,
      buttons: ['btn-min|Свернуть', 'btn-hide|Скрыть в трей'],
      alpha: 'Тестовая версия: возможны ошибки',
    });
    await ui.click('#btn-min');
    await ui.click('#btn-hide');
    await ui.waitCall('window.hide');
    assert.equal((await ui.calls('window.minimize')).length, 1);
    assert.deepEqual(await ui.calls('window.show'), []);
  });

  it('signed in without pings asks for a ping once, then the cached update information', async () => {
    const noPings = fx.snapshot({ servers: fx.servers().map((s) => ({ ...s, ping: null })) });
    const ui = await openPage({ state: noPings, answers: { ping_servers: { error: 'нет сети' } } });
    await ui.waitCall('ping_servers');
    await ui.waitCall('update_info');
    assert.equal(await ui.toast(), null, 'a failed start-up ping is not shown');
    const withPings = await openPage();
    await withPings.waitCall('update_info');
    assert.deepEqual(await withPings.calls('ping_servers'), []);
  });
});

describe('sign-in', () => {
  it('signed out: the sign-in screen alone, no tab bar, the static texts', async () => {
    const ui = await openPage({ state: fx.signedOut() });
    await ui.expectScreen('s-login');
    assert.equal(await ui.visible('#tabbar'), false);
    for (const id of ['#login-wait', '#link-form', '#login-err']) assert.equal(await ui.visible(id), false, id);
    assert.equal(await ui.text('#s-login h1'), 'RorevORU');
    await ui.expectText('#btn-tg-label', 'Войти через Telegram');
    await ui.expectText('#btn-link', 'У меня ссылка подписки');
    assert.match(await ui.text('#s-login .login-hero'), /Работает с Wi\u2011Fi и мобильной сетью\./);
    const links = await ui.page.evaluate(() =>
      [...document.querySelectorAll('#s-login a[data-ext]')].map((a) => [a.textContent, a.getAttribute('href')]));
    assert.deepEqual(links, [
      ['соглашение', `${fx.ORIGIN}/terms`],
      ['политику', `${fx.ORIGIN}/privacy`],
    ]);
    await ui.click('#s-login a[data-ext]');
    assert.deepEqual(await ui.waitCall('open_url'), { url: `${fx.ORIGIN}/terms` });
    assert.equal(ui.page.url(), 'https://page.test/index.html', 'the link did not navigate');
  });

  it('by messenger: waiting card, second label, then login-failed shows the text literally', async () => {
    const ui = await openPage({ state: fx.signedOut() });
    await ui.click('#btn-tg');
    await ui.waitCall('login_telegram');
    await ui.expectVisible('#login-wait');
    await ui.expectText('#btn-tg-label', 'Открыть Telegram ещё раз');
    assert.equal(await ui.visible('#login-err'), false);
    await ui.emit('login-failed', fx.HOSTILE);
    await ui.expectVisible('#login-wait', false);
    await ui.expectText('#btn-tg-label', 'Войти через Telegram');
    await ui.expectVisible('#login-err');
    await ui.expectText('#login-err', fx.HOSTILE);
    assert.equal(await ui.page.locator('#login-err img').count(), 0);
  });

  it('by messenger, failing: the whole error in login-err, no toast, no waiting card', async () => {
    const ui = await openPage({ state: fx.signedOut(), answers: { login_telegram: { error: 'Бот не ответил.\nПопробуйте позже' } } });
    await ui.click('#btn-tg');
    await ui.expectVisible('#login-err');
    await ui.expectText('#login-err', 'Бот не ответил. Попробуйте позже');
    assert.equal(await ui.visible('#login-wait'), false);
    assert.equal(await ui.toast(), null);
    // A second try hides the old error first.
    await ui.answer('login_telegram', { defer: true });
    await ui.click('#btn-tg');
    await ui.expectVisible('#login-err', false);
  });

  it('by link: the form, the input as typed, errors in full, the button back; state turns to the tabs', async () => {
    const ui = await openPage({ state: fx.signedOut(), answers: { login_link: { defer: true } } });
    await ui.click('#btn-link');
    await ui.expectVisible('#link-form');
    assert.equal(await ui.page.evaluate(() => document.activeElement?.id), 'link-input');
    const input = await ui.page.evaluate(() => {
      const i = document.getElementById('link-input');
      return [i.placeholder, i.getAttribute('autocomplete'), i.spellcheck];
    });
    assert.deepEqual(input, ['https://…', 'off', false]);
    const typed = '  https://sub.example/s/a b?x=<1>  ';
    await ui.page.fill('#link-input', typed);
    await ui.click('#link-submit');
    assert.deepEqual(await ui.waitCall('login_link'), { url: typed });
    await ui.expectDisabled('#link-submit');
    await ui.reject('login_link', `Ссылка не подошла: ${fx.HOSTILE}\nСервер ответил 404 Not Found.`);
    await ui.expectVisible('#login-err');
    await ui.expectText('#login-err', `Ссылка не подошла: ${fx.HOSTILE} Сервер ответил 404 Not Found.`);
    await ui.expectDisabled('#link-submit', false);
    assert.equal(ui.page.url(), 'https://page.test/index.html', 'the form did not navigate');

    await ui.emit('state', fx.stateEvent(fx.signedOut())); // a redraw keeps what was typed
    await ui.tick(50);
    assert.equal(await ui.page.inputValue('#link-input'), typed);
    await ui.expectVisible('#login-err');
    await ui.page.press('#link-input', 'Enter'); // submitting again hides the old error
    await ui.expectVisible('#login-err', false);
    await ui.resolve('login_link', null);
    await ui.emit('state', fx.stateEvent(fx.signedInByLink()));
    await ui.expectScreen('s-home');
    await ui.expectVisible('#tabbar');
    await ui.expectClass('#tabbar [data-tab="home"]', 'sel');
  });

  it('signing out by state keeps the tab and shows the sign-in screen again', async () => {
    const ui = await openPage();
    await ui.tab('friends');
    await ui.expectScreen('s-friends');
    await ui.emit('state', fx.stateEvent(fx.signedOut()));
    await ui.expectScreen('s-login');
    await ui.expectVisible('#tabbar', false);
    await ui.emit('state', fx.stateEvent(fx.snapshot()));
    await ui.expectScreen('s-friends');
  });
});

describe('document', () => {
  it('every element that starts hidden stays invisible whatever its class', async () => {
    const ui = await openPage({ state: fx.signedOut(), render: false });
    const shown = await ui.page.evaluate(() =>
      [...document.querySelectorAll('[hidden]')].filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.id || e.className));
    assert.deepEqual(shown, []);
    const ids = await ui.page.evaluate(() =>
      ['s-login', 's-home', 's-servers', 's-share', 's-sub', 's-friends', 's-profile', 's-settings', 's-apps', 's-sites',
        's-diagnose', 'tabbar', 'toast'].filter((id) => !document.getElementById(id)));
    assert.deepEqual(ids, [], 'missing elements');
    assert.ok(await until(() => ui.page.evaluate(() => document.fonts.status === 'loaded')));
    const doc = await ui.page.evaluate(() => ({
      scripts: [...document.scripts].map((e) => e.getAttribute('src')),
      last: document.body.lastElementChild?.tagName,
      css: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => `${l.parentElement.tagName}:${l.getAttribute('href')}`),
      viewport: document.querySelector('meta[name="viewport"]')?.content,
      charset: document.characterSet,
      manrope: [...document.fonts].some((f) => /Manrope/.test(f.family) && f.status === 'loaded'),
      logos: [...document.querySelectorAll('img[src$="logo.svg"]')].map((i) => `${i.alt}|${i.draggable}`),
    }));
    assert.deepEqual(doc, {
      scripts: ['app.js'],
      last: 'SCRIPT',
      css: ['HEAD:app.css'],
      viewport: 'width=device-width, initial-scale=1',
      charset: 'UTF-8',
      manrope: true,
      logos: ['|false', '|false', '|false'],
    });
  });

  it('after rendering, hidden elements stay invisible too', async () => {
    const ui = await openPage();
    await ui.expectScreen('s-home');
    const shown = await ui.page.evaluate(() =>
      [...document.querySelectorAll('[hidden]')].filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.id || e.className));
    assert.deepEqual(shown, []);
    assert.equal(await ui.visible('#speed'), false);
  });

  it('ui/ holds exactly the files the page is built from', async () => {
    const list = [];
    const walk = async (dir, rel) => {
      for (const e of await fs.readdir(dir, { withFileTypes: true })) {
        if (e.isDirectory()) await walk(path.join(dir, e.name), `${rel}${e.name}/`);
        else list.push(`${rel}${e.name}`);
      }
    };
    await walk(UI_DIR, '');
    const flags = 'nl ro de fi se no dk ee lv lt pl cz sk at ch fr gb ie be lu pt it gr bg hu ua by ru kz uz kg am ge az tr il ae us ca jp kr sg hk in cy is'.split(' ');
    const want = ['index.html', 'app.js', 'app.css', 'logo.svg', 'fonts/manrope-cyrillic.woff2', 'fonts/manrope-latin.woff2',
      'fonts/OFL.txt', 'flags/LICENSE-flag-icons.txt', ...flags.map((f) => `flags/${f}.svg`)];
    assert.equal(want.length, 54);
    assert.deepEqual(list.sort(), want.sort());
    const js = await fs.readFile(path.join(UI_DIR, 'app.js'), 'utf8');
    assert.match(js, /^(\s|\/\/[^\n]*\n|\/\*[\s\S]*?\*\/)*['"]use strict['"]/, 'app.js runs in strict mode');
    const svg = await fs.readFile(path.join(UI_DIR, 'flags/nl.svg'), 'utf8');
    assert.match(svg, /viewBox="0 0 640 480"/);
  });
});
