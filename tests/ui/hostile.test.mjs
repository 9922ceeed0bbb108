// Texts from data that look like markup show literally on every screen and in
// every attribute; nothing of them runs or loads.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, until } from './harness.mjs';
import * as fx from './fixtures.mjs';

useBrowser();
const H = fx.HOSTILE;

const injected = (ui) =>
  ui.page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    imgs: document.querySelectorAll('img[src="x"], [onerror], .ico b, script:not([src])').length,
  }));

async function shows(ui, screen, ...texts) {
  await ui.expectScreen(screen);
  for (const t of texts) {
    const ok = await until(() => ui.page.evaluate(([s, x]) => document.getElementById(s).innerText.includes(x), [screen, t]));
    assert.ok(ok, `${screen} shows ${JSON.stringify(t)} literally`);
  }
  assert.deepEqual(await injected(ui), { pwned: null, imgs: 0 }, screen);
}

describe('hostile texts', () => {
  it('show literally on every screen and keep their exact value in attributes', async () => {
    const servers = [...fx.servers(), { country: '<b>X</b>', key: `k${H}`, lte: false, name: `S ${H}`, ping: 80 }];
    const state = fx.snapshot({
      account: { name: H },
      servers,
      settings: { server: `k${H}`, always_proxy: [`d${H}`], app_filter: { mode: 'except', apps: [`${H}.exe`] } },
      conn: { status: 'on', since: fx.NOW - 5, mode: 'tun', now: `k${H}` },
      sub: { title: H, problem: H },
    });
    const ui = await openPage({
      state,
      answers: {
        list_processes: { value: [{ exe: `p${H}.exe`, path: 'C:\\p.exe' }] },
        run_diagnostics: { value: { hint: `h${H}`, steps: [{ id: 'internet', note: `n${H}`, ok: false, title: `t${H}` }] } },
        share_link: { value: { qr: fx.shareResult().qr, url: `https://s.example/${H}` } },
        update_info: { value: fx.updateInfo({ notes: `notes ${H}` }) },
        set_settings: { error: `e${H}` },
      },
    });
    await shows(ui, 's-home', `S ${H}`, `Активна · ${H}`, `${H} Подписка`, `notes ${H}`);
    assert.equal(await ui.text('#server-ico .ico'), '<b>X</b>');
    await ui.go('servers');
    await shows(ui, 's-servers', `S ${H}`, `сейчас S ${H}`);
    await ui.click('#server-list .row:last-child');
    assert.deepEqual(await ui.waitCall('set_settings'), { patch: { server: `k${H}` } });
    await ui.expectToast(`e${H}`);
    assert.deepEqual(await injected(ui), { pwned: null, imgs: 0 }, 'toast');
    await ui.click('#s-servers [data-back]');
    await ui.go('share');
    await shows(ui, 's-share', `https://s.example/${H}`);
    await ui.click('#s-share [data-back]');
    await ui.go('settings');
    await shows(ui, 's-settings', `Вход через Telegram · ${H}`);
    await ui.click('#s-settings [data-back]');
    await ui.go('sites');
    await shows(ui, 's-sites', `d${H}`);
    assert.equal(await ui.attr('#domain-list [data-deldomain]', 'data-deldomain'), `d${H}`);
    await ui.click('#s-sites [data-back]');
    await ui.click('#filters-list [data-go="apps"]');
    await shows(ui, 's-apps', `${H}.exe`, `p${H}.exe`);
    const apps = await ui.page.evaluate(() => [...document.querySelectorAll('#app-list [data-app]')].map((r) => r.dataset.app));
    assert.deepEqual(apps, [`${H}.exe`, `p${H}.exe`]);
    await ui.click('#s-apps [data-back]');
    await ui.click('#s-settings [data-go="diagnose"]');
    await ui.click('#btn-diag');
    await shows(ui, 's-diagnose', `t${H}`, `n${H}`, `h${H}`);
    await ui.answer('share_link', { error: `q${H}` });
    await ui.click('#s-diagnose [data-back]');
    await ui.click('#s-settings [data-back]');
    await ui.go('share');
    await shows(ui, 's-share', `q${H}`);
  });

  it('show literally on the sign-in screen and in the mini-app placeholders', async () => {
    const ui = await openPage({ state: fx.signedOut(), answers: { login_link: { error: `l${H}` } } });
    await ui.click('#btn-link');
    await ui.page.fill('#link-input', 'x');
    await ui.page.press('#link-input', 'Enter');
    await shows(ui, 's-login', `l${H}`);
    await ui.emit('login-failed', `f${H}`);
    await shows(ui, 's-login', `f${H}`);
    const cabinet = `https://rorevoru.example/s/"><img src=x onerror="window.__pwned=2">`;
    await ui.emit('state', fx.stateEvent(fx.snapshot({ account: { has_token: false, cabinet } })));
    await ui.tab('sub');
    await ui.click('#s-sub [data-ext-url]');
    assert.deepEqual(await ui.waitCall('open_url'), { url: cabinet });
    assert.deepEqual(await injected(ui), { pwned: null, imgs: 0 });
  });
});
