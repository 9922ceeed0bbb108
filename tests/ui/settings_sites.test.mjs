// The settings screen (every switch and segment, the hotkey capture, sign-out
// and quit) and the site rules screen with its own lists.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, until } from './harness.mjs';
import * as fx from './fixtures.mjs';

useBrowser();

const switches = (ui, list) =>
  ui.page.evaluate((l) =>
    [...document.querySelectorAll(`#${l} .row`)].map((r) => ({
      key: r.dataset.toggle ?? r.dataset.go,
      on: r.classList.contains('on'),
      pressed: r.getAttribute('aria-pressed'),
      disabled: r.disabled,
      text: [...(r.querySelector('.grow') ?? r).children]
        .filter((e) => !e.matches('.chev, .toggle, .ico, .radio, .check, svg'))
        .map((e) => e.textContent.trim()).filter(Boolean).join(' | '),
    })), list);

const segs = (ui, id) =>
  ui.page.evaluate((i) =>
    [...document.querySelectorAll(`#${i} button`)].map((b) => `${b.dataset.seg}:${b.dataset.val}:${b.textContent.trim()}` +
      `${b.classList.contains('sel') ? ':sel' : ''}${b.disabled ? ':disabled' : ''}`), id);

describe('settings screen', () => {
  it('draws every switch, segment and row from the settings', async () => {
    const state = fx.snapshot({
      settings: { kill_switch: true, auto_connect: true, notifications: false, app_filter: { mode: 'except', apps: ['a.exe', 'b.exe'] } },
    });
    const ui = await openPage({ state });
    await ui.go('settings');
    assert.deepEqual(await segs(ui, 'seg-mode'), ['mode:tun:TUN · весь компьютер:sel', 'mode:proxy:Прокси']);
    assert.equal(await ui.text('#mode-hint'), 'Через VPN идут все программы и игры. Фильтр по приложениям работает.');
    assert.deepEqual(await switches(ui, 'tg-conn'), [
      { key: 'kill_switch', on: true, pressed: 'true', disabled: false, text: 'Защита от утечек | Пропала связь с сервером: интернет ждёт, пока VPN вернётся' },
      { key: 'auto_reconnect', on: true, pressed: 'true', disabled: false, text: 'Автопереподключение | После сна, смены Wi‑Fi или пропажи сети' },
      { key: 'notifications', on: false, pressed: 'false', disabled: false, text: 'Системные уведомления | Конец подписки, сбои подключения' },
    ]);
    assert.deepEqual(await switches(ui, 'filters-list'), [
      { key: 'filters', on: true, pressed: 'true', disabled: false, text: 'Фильтры включены | Работают правила ниже' },
      { key: 'apps', on: false, pressed: null, disabled: false, text: 'По приложениям | Все, кроме выбранных · 2 программы' },
      { key: 'sites', on: false, pressed: null, disabled: false, text: 'По сайтам | Российские сайты напрямую' },
    ]);
    assert.deepEqual(await switches(ui, 'tg-start'), [
      { key: 'autostart', on: true, pressed: 'true', disabled: false, text: 'Запускать при входе в систему | Окно не открывается, только значок в трее' },
      { key: 'auto_connect', on: true, pressed: 'true', disabled: false, text: 'Сразу подключаться | VPN включается сам после запуска' },
    ]);
    assert.deepEqual(await segs(ui, 'seg-theme'), ['theme:auto:Как в системе', 'theme:light:Светлая:sel', 'theme:dark:Тёмная']);
    assert.equal(await ui.text('#hotkey'), 'Ctrl+Alt+P');
    assert.equal(await ui.text('#version'), 'Версия 0.1.1 alpha (тестовая)');
    assert.equal(await ui.text('#account-hint'), 'Вход через Telegram · Анна');
  });

  it('follows the mode, the filters and the account in its hints and disabled rows', async () => {
    const ui = await openPage();
    await ui.go('settings');
    const row = async (list, key) => (await switches(ui, list)).find((r) => r.key === key);
    const cases = [
      [{ settings: { mode: 'proxy', ru_direct: false } }, async () => {
        assert.equal(await ui.text('#mode-hint'), 'Через VPN идут браузеры и программы, которые используют системный прокси. Фильтр по приложениям недоступен.');
        assert.equal((await row('tg-conn', 'kill_switch')).disabled, true);
        assert.equal((await row('filters-list', 'apps')).text, 'По приложениям | Только в режиме TUN');
        assert.equal((await row('filters-list', 'sites')).text, 'По сайтам | Все сайты через VPN');
      }],
      [{ settings: { filters: false } }, async () => {
        const r = await switches(ui, 'filters-list');
        assert.equal(r[0].text, 'Фильтры включены | Весь трафик через VPN, правила сохранены');
        assert.deepEqual(r.map((x) => x.disabled), [false, true, true]);
      }],
      [{ settings: { app_filter: { mode: 'only', apps: ['a.exe'] } } }, async () => {
        assert.equal((await row('filters-list', 'apps')).text, 'По приложениям | Только выбранные · 1 программа');
      }],
      [{ settings: { app_filter: { mode: 'only', apps: [] } } }, async () => {
        assert.equal((await row('filters-list', 'apps')).text, 'По приложениям | Все через VPN');
      }],
      [{ tun_available: false, settings: { mode: 'proxy' } }, async () => {
        assert.deepEqual(await segs(ui, 'seg-mode'), ['mode:tun:TUN · весь компьютер:disabled', 'mode:proxy:Прокси:sel']);
      }],
      [{ account: { via: 'telegram', name: '' } }, async () => assert.equal(await ui.text('#account-hint'), 'Вход через Telegram')],
      [{ account: { via: 'link', name: 'Анна' } }, async () => assert.equal(await ui.text('#account-hint'), 'Вход по ссылке подписки')],
      [{ settings: { hotkey: '' }, version: '1.0.0' }, async () => {
        assert.equal(await ui.text('#hotkey'), 'нет');
        assert.equal(await ui.text('#version'), 'Версия 1.0');
      }],
    ];
    for (const [over, check] of cases) {
      await ui.emit('state', fx.stateEvent(fx.snapshot(over)));
      await ui.tick(50);
      await until(async () => { try { await check(); return true; } catch { return false; } });
      await check();
    }
  });

  it('a switch sets the opposite value, a segment its value; a failure is toasted and changes nothing', async () => {
    const ui = await openPage();
    await ui.go('settings');
    const clicks = [
      ['#tg-conn [data-toggle="kill_switch"]', { kill_switch: true }],
      ['#tg-conn [data-toggle="auto_reconnect"]', { auto_reconnect: false }],
      ['#tg-conn [data-toggle="notifications"]', { notifications: false }],
      ['#tg-start [data-toggle="autostart"]', { autostart: false }],
      ['#tg-start [data-toggle="auto_connect"]', { auto_connect: true }],
      ['#filters-list [data-toggle="filters"]', { filters: false }],
      ['#seg-theme [data-val="dark"]', { theme: 'dark' }],
      ['#seg-mode [data-val="proxy"]', { mode: 'proxy' }],
    ];
    for (const [i, [sel, patch]] of clicks.entries()) {
      await ui.click(sel);
      assert.deepEqual(await ui.waitCall('set_settings', i + 1), { patch }, sel);
    }
    await ui.expectClass('#tg-conn [data-toggle="kill_switch"]', 'on');
    await ui.expectDisabled('#tg-conn [data-toggle="kill_switch"]'); // proxy mode now
    const killSwitch = ui.page.locator('#tg-conn [data-toggle="kill_switch"]');
    assert.equal(await killSwitch.evaluate((e) => getComputedStyle(e).opacity), '0.5');
    await killSwitch.click({ force: true });
    await ui.tick(50);
    assert.equal((await ui.calls('set_settings')).length, clicks.length, 'a disabled row ignores clicks');
    await ui.expectAttr('html', 'data-theme', 'dark');
    await ui.answer('set_settings', { error: 'настройки: диск полон' });
    await ui.click('#seg-theme [data-val="light"]');
    await ui.expectToast('настройки: диск полон');
    assert.equal(await ui.attr('html', 'data-theme'), 'dark');
    assert.ok((await segs(ui, 'seg-theme')).includes('theme:dark:Тёмная:sel'));
  });

  it('captures a hotkey: Ctrl or Alt needed, modifiers alone wait, Escape cancels, the Windows key is left out', async () => {
    const ui = await openPage();
    await ui.go('settings');
    const capture = async () => {
      await ui.click('#hotkey-row');
      await ui.expectText('#hotkey', 'Нажмите сочетание…');
      await ui.expectClass('#hotkey', 'rec');
    };
    await capture();
    await ui.page.keyboard.press('Shift+KeyP');
    await ui.expectToast('Нужно сочетание с Ctrl или Alt');
    await ui.page.keyboard.press('Control');
    await ui.page.keyboard.press('Alt');
    assert.equal(await ui.text('#hotkey'), 'Нажмите сочетание…', 'still capturing');
    const cases = [
      ['Control+Alt+KeyP', 'Ctrl+Alt+P'],
      ['Control+Digit1', 'Ctrl+1'],
      ['Alt+Shift+Control+F5', 'Ctrl+Alt+Shift+F5'],
      ['Meta+Control+Space', 'Ctrl+Space'],
      ['Alt+Numpad1', 'Alt+Numpad1'],
    ];
    for (const [i, [keys, combo]] of cases.entries()) {
      if (i > 0) await capture();
      await ui.page.keyboard.press(keys);
      assert.deepEqual(await ui.waitCall('set_settings', i + 1), { patch: { hotkey: combo } }, keys);
      await ui.expectText('#hotkey', combo);
      await ui.expectClass('#hotkey', 'rec', false);
    }
    await capture();
    await ui.page.keyboard.press('Escape');
    await ui.expectText('#hotkey', 'Alt+Numpad1');
    await ui.page.keyboard.press('Control+KeyK'); // capture has ended
    await ui.tick(50);
    assert.equal((await ui.calls('set_settings')).length, cases.length);
    await capture();
    await ui.click('#hotkey-row'); // a second click ends capture too
    await ui.expectText('#hotkey', 'Alt+Numpad1');
  });

  it('leaving the settings screen in any way ends the capture, and every text field gets its keys afterwards', async () => {
    const ui = await openPage();
    const signIn = () => ui.emit('state', fx.stateEvent(fx.snapshot()));
    // Types into the field, then selects all with Ctrl+A and types over it:
    // the text arrives and the field's own shortcut still works.
    const typeInto = async (sel) => {
      await ui.click(sel);
      await ui.page.keyboard.type('abc');
      assert.equal(await ui.page.inputValue(sel), 'abc', sel);
      await ui.page.keyboard.press('Control+KeyA');
      await ui.page.keyboard.type('xy');
      assert.equal(await ui.page.inputValue(sel), 'xy', `${sel} after Ctrl+A`);
      await ui.page.fill(sel, '');
    };
    const ways = [
      ['back', () => ui.click('#s-settings [data-back]')],
      ['a tab', () => ui.tab('home')],
      ['another screen', () => ui.click('#s-settings [data-go="diagnose"]')],
      ['the program opening a screen', () => ui.emit('open-tab', 'servers')],
      ['sign-out', () => ui.emit('state', fx.stateEvent(fx.signedOut()))],
    ];
    for (const [way, leave] of ways) {
      await ui.tab('home');
      await ui.go('settings');
      await ui.click('#hotkey-row');
      await ui.expectClass('#hotkey', 'rec');
      await leave();
      await until(async () => !(await ui.shownScreens()).includes('s-settings'));
      await ui.page.keyboard.press('Control+KeyV');
      if (way !== 'sign-out') await ui.emit('state', fx.stateEvent(fx.signedOut()));
      await ui.expectScreen('s-login');
      await ui.click('#btn-link');
      await ui.expectVisible('#link-input');
      await typeInto('#link-input');
      await signIn();
      await ui.tab('home');
      await ui.go('sites');
      await typeInto('#domain-input');
      assert.deepEqual(await ui.calls('set_settings'), [], `no hotkey stored after leaving by ${way}`);
      assert.equal(await ui.toast(), null, `no capture toast after leaving by ${way}`);
    }
    await ui.tab('home');
    await ui.go('settings');
    await ui.expectText('#hotkey', 'Ctrl+Alt+P');
    await ui.expectClass('#hotkey', 'rec', false);

    // Even while capturing, a key press aimed at a text field is left to the field.
    await ui.click('#hotkey-row');
    await ui.expectClass('#hotkey', 'rec');
    const taken = await ui.page.evaluate(() => ['domain-input', 'link-input'].map((id) => {
      const e = new KeyboardEvent('keydown', { key: 'v', code: 'KeyV', ctrlKey: true, bubbles: true, cancelable: true });
      document.getElementById(id).dispatchEvent(e);
      return e.defaultPrevented;
    }));
    assert.deepEqual(taken, [false, false]);
    assert.deepEqual(await ui.calls('set_settings'), []);
    await ui.page.keyboard.press('Control+KeyK');
    assert.deepEqual(await ui.waitCall('set_settings'), { patch: { hotkey: 'Ctrl+K' } }, 'capture went on');
  });

  it('signs out only after confirmation; quit calls quit_app at once', async () => {
    const ui = await openPage();
    await ui.go('settings');
    const dialogs = [];
    ui.onDialog = (d) => {
      dialogs.push(d.message());
      return dialogs.length === 1 ? d.dismiss() : d.accept();
    };
    // The question may be the web view's own dialog or one of the page.
    const answer = async (yes) => {
      await ui.tick(50);
      const own = ui.page.locator('dialog[open], [role="dialog"]:visible, [role="alertdialog"]:visible');
      if ((await own.count()) === 0) return;
      assert.match(await own.first().textContent(), /Выйти из аккаунта на этом компьютере\? VPN выключится\./);
      await own.first().locator('button').filter({ hasText: yes ? /Выйти|Да|OK/i : /Отмена|Нет|Cancel/i }).first().click();
      dialogs.push('page');
    };
    await ui.click('#logout-row');
    await answer(false);
    await ui.tick(100);
    assert.deepEqual(await ui.calls('logout'), []);
    ui.onDialog = (d) => (dialogs.push(d.message()), d.accept());
    await ui.click('#logout-row');
    await answer(true);
    await ui.waitCall('logout');
    assert.equal((await ui.calls('logout')).length, 1);
    assert.ok(dialogs.length === 2, `asked twice (${dialogs})`);
    if (dialogs[0] !== 'page') assert.equal(dialogs[0], 'Выйти из аккаунта на этом компьютере? VPN выключится.');
    await ui.click('#quit-row');
    await ui.waitCall('quit_app');
  });
});

describe('sites screen', () => {
  const domains = (ui) =>
    ui.page.evaluate(() => [...document.querySelectorAll('#domain-list .domain')].map((d) => {
      const b = d.querySelector('[data-deldomain]');
      return `${d.textContent.trim()}|${b?.dataset.deldomain}|${b?.getAttribute('aria-label')}`;
    }));

  it('shows the switch, the list date in local time, and keeps it when a state event lacks it', async () => {
    const at = Date.UTC(2025, 2, 9, 21, 5) / 1000; // 10 March 00:05 in Moscow
    const ui = await openPage({ state: fx.snapshot({ rules_updated_at: at }) });
    await ui.go('sites');
    assert.deepEqual((await switches(ui, 'tg-ru')).map((r) => `${r.key}|${r.on}|${r.text}`),
      ['ru_direct|true|Российские сайты напрямую | Список RorevORU: .ru, .рф, .su, российские сервисы и локальная сеть']);
    await ui.expectText('#rules-updated', 'Список обновлён 10 мар в 00:05, проверяется раз в сутки');
    await ui.emit('state', fx.stateEvent(fx.snapshot({ settings: { ru_direct: false } })));
    await ui.expectClass('#tg-ru [data-toggle="ru_direct"]', 'on', false);
    assert.equal(await ui.text('#rules-updated'), 'Список обновлён 10 мар в 00:05, проверяется раз в сутки');
    await ui.click('#tg-ru [data-toggle="ru_direct"]');
    assert.deepEqual(await ui.waitCall('set_settings'), { patch: { ru_direct: true } });
    const fresh = await openPage({ state: fx.snapshot({ rules_updated_at: 0 }) });
    await fresh.go('sites');
    await fresh.expectText('#rules-updated', 'Список из установки, обновится при подключении к интернету');
  });

  it('switches between the two lists without storing anything and deletes exact entries', async () => {
    const state = fx.snapshot({ settings: { always_proxy: ['a.example', fx.HOSTILE, 'A.example'], always_direct: [] } });
    const ui = await openPage({ state });
    await ui.go('sites');
    assert.deepEqual(await segs(ui, 'seg-lists'), ['lists:proxy:Всегда через VPN:sel', 'lists:direct:Всегда напрямую']);
    assert.deepEqual(await domains(ui), [
      'a.example|a.example|Удалить a.example',
      `${fx.HOSTILE}|${fx.HOSTILE}|Удалить ${fx.HOSTILE}`,
      'A.example|A.example|Удалить A.example',
    ]);
    await ui.click('#seg-lists [data-val="direct"]');
    await ui.expectText('#domain-list', 'Пока пусто');
    assert.deepEqual(await segs(ui, 'seg-lists'), ['lists:proxy:Всегда через VPN', 'lists:direct:Всегда напрямую:sel']);
    await ui.click('#seg-lists [data-val="proxy"]');
    assert.deepEqual(await ui.calls('set_settings'), []);
    await ui.click(`#domain-list [data-deldomain="a.example"]`);
    assert.deepEqual(await ui.waitCall('set_settings'), { patch: { always_proxy: [fx.HOSTILE, 'A.example'] } });
    await until(async () => (await domains(ui)).length === 2);
    await ui.click('#domain-list .domain:nth-child(1) [data-deldomain]');
    assert.deepEqual(await ui.waitCall('set_settings', 2), { patch: { always_proxy: ['A.example'] } });
    const cut = await ui.page.evaluate(() => {
      const d = document.querySelector('#domain-list .domain');
      const t = [...d.querySelectorAll('*')].find((e) => e.textContent.trim() === 'A.example' && !e.matches('button')) ?? d;
      return getComputedStyle(t).textOverflow;
    });
    assert.equal(cut, 'ellipsis', 'long entries are cut with an ellipsis');
  });

  it('adds a normalised domain to the shown list once; an error keeps the input', async () => {
    const ui = await openPage({ state: fx.snapshot({ settings: { always_proxy: ['a.example'] } }) });
    await ui.go('sites');
    const input = await ui.page.evaluate(() => {
      const i = document.getElementById('domain-input');
      return [i.getAttribute('autocomplete'), i.spellcheck, /^например, \S+\.\S+$/.test(i.placeholder)];
    });
    assert.deepEqual(input, ['off', false, true]);
    await ui.click('#seg-lists [data-val="direct"]');
    await ui.page.fill('#domain-input', '  Shop.EXAMPLE ');
    await ui.page.press('#domain-input', 'Enter');
    assert.deepEqual(await ui.waitCall('normalize'), { kind: 'domain', value: '  Shop.EXAMPLE ' });
    assert.deepEqual(await ui.waitCall('set_settings'), { patch: { always_direct: ['shop.example'] } });
    await ui.expectText('#domain-list', 'shop.example');
    assert.equal(await ui.page.inputValue('#domain-input'), '');

    await ui.page.fill('#domain-input', 'SHOP.example');
    await ui.page.press('#domain-input', 'Enter');
    await ui.waitCall('normalize', 2);
    await until(async () => (await ui.page.inputValue('#domain-input')) === '');
    assert.equal(await ui.page.inputValue('#domain-input'), '', 'cleared for a duplicate too');
    assert.equal((await ui.calls('set_settings')).length, 1, 'a duplicate is not stored');

    // A state event while typing keeps the input, its text and the focus.
    await ui.page.fill('#domain-input', 'half.typ');
    await ui.page.evaluate(() => (document.getElementById('domain-input').dataset.mark = 'same'));
    await ui.emit('state', fx.stateEvent(fx.snapshot({ settings: { always_proxy: ['a.example'], always_direct: ['shop.example'] } })));
    await ui.tick(50);
    assert.deepEqual(await ui.page.evaluate(() => {
      const i = document.getElementById('domain-input');
      return [i.dataset.mark, i.value, document.activeElement === i];
    }), ['same', 'half.typ', true]);

    await ui.answer('normalize', { error: 'Это не похоже на домен\nподробности' });
    await ui.page.fill('#domain-input', 'не домен');
    await ui.page.press('#domain-input', 'Enter');
    await ui.expectToast('Это не похоже на домен');
    assert.equal(await ui.page.inputValue('#domain-input'), 'не домен');
  });
});
