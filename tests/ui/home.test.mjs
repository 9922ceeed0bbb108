// The home screen: power button states with the ticking clock and speeds, the
// subscription card, the banner rules, the server row, the filters card; the
// tabs, navigation, the toast and the theme.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage } from './harness.mjs';
import * as fx from './fixtures.mjs';

useBrowser();
const { NOW, DAY } = fx;

async function show(ui, over) {
  await ui.emit('state', fx.stateEvent(fx.snapshot(over)));
}

describe('power button', () => {
  it('follows the connection status: class, label, title, line and speed cards', async () => {
    const ui = await openPage();
    const cases = [
      { conn: { status: 'connecting' }, cls: 'connecting', label: 'Отключить', title: 'Подключаемся…', sub: 'Выбираем сервер с лучшим пингом' },
      { conn: { status: 'reconnecting' }, cls: 'connecting', label: 'Отключить', title: 'Переподключаемся…', sub: 'Связь пропала, подключаемся снова' },
      { conn: { status: 'error', error: fx.HOSTILE }, cls: 'error', label: 'Подключить', title: 'Не удалось подключиться', sub: fx.HOSTILE },
      { conn: { status: 'on', since: NOW - 3723, mode: 'tun', now: 'de-fra' }, cls: 'on', label: 'Отключить', title: 'Подключено', sub: '01:02:03 · режим TUN', speed: true },
      { conn: { status: 'off' }, cls: 'off', label: 'Подключить', title: 'Не подключено', sub: 'Нажмите, чтобы включить VPN' },
    ];
    for (const c of cases) {
      await show(ui, { conn: c.conn });
      await ui.expectText('#status-title', c.title);
      assert.deepEqual(await ui.classes('#power'), ['power', c.cls], c.conn.status);
      assert.equal(await ui.attr('#power', 'aria-label'), c.label, c.conn.status);
      await ui.expectText('#status-sub', c.sub);
      assert.equal(await ui.visible('#speed'), !!c.speed, `speed cards while ${c.conn.status}`);
    }
    assert.equal(await ui.page.locator('#status-sub img').count(), 0);
  });

  it('the clock ticks every second while on and shows the mode', async () => {
    const ui = await openPage({ state: fx.connected() });
    await ui.expectText('#status-sub', '01:02:03 · режим TUN');
    await ui.tick(1000);
    await ui.expectText('#status-sub', '01:02:04 · режим TUN');
    await ui.tick(3000);
    await ui.expectText('#status-sub', '01:02:07 · режим TUN');
    const cases = [
      [{ since: NOW + 50, mode: 'proxy' }, {}, /^00:00:0\d · режим прокси$/],
      [{ since: NOW + 4 - 100 * 3600, mode: 'tun' }, {}, '100:00:00 · режим TUN'],
      [{ since: NOW, mode: null }, { mode: 'proxy' }, /^00:00:0\d · режим прокси$/],
      [{ since: NOW, mode: null }, { mode: 'tun' }, /^00:00:0\d · режим TUN$/],
    ];
    for (const [c, settings, want] of cases) {
      await ui.emit('state', fx.stateEvent(fx.connected({ conn: c, settings })));
      await ui.expectText('#status-sub', want);
    }
  });

  it('a click toggles; a failure is toasted by its first line, and the toast goes 4.5 s after the last one', async () => {
    const ui = await openPage({ answers: { toggle: { error: 'Сначала войдите\nподробности' } } });
    await ui.click('#power');
    await ui.waitCall('toggle');
    await ui.expectToast('Сначала войдите');
    await ui.tick(3000);
    await ui.answer('toggle', { error: 'Служба не отвечает' });
    await ui.click('#power');
    await ui.expectToast('Служба не отвечает');
    await ui.tick(3000);
    assert.equal(await ui.toast(), 'Служба не отвечает', 'the second toast restarted the time');
    await ui.tick(1600);
    await ui.expectVisible('#toast', false);
    assert.deepEqual(await ui.calls('connect'), []);
    assert.deepEqual(await ui.calls('disconnect'), []);
  });

  it('speed events write megabits per second, also while the cards are hidden', async () => {
    const ui = await openPage();
    await ui.emit('speed', { down: 1250000, up: 1000000 });
    await show(ui, { conn: { status: 'on', since: NOW, mode: 'tun', now: 'de-fra' } });
    await ui.expectText('#down', '10 Мбит/с');
    await ui.expectText('#up', '8,0 Мбит/с');
    for (const [bytes, text] of [[0, '0,0'], [1187500, '9,5'], [12345678, '99'], [1249999, '10,0']]) {
      await ui.emit('speed', { down: bytes, up: 0 });
      await ui.expectText('#down', `${text} Мбит/с`);
    }
  });

  it('speed figures carry the unit from the start and return to zero when the status leaves "on"', async () => {
    const ui = await openPage({ state: fx.connected() });
    const zero = '0,0 Мбит/с';
    await ui.expectVisible('#speed');
    assert.deepEqual([await ui.text('#down'), await ui.text('#up')], [zero, zero], 'before the first speed event');
    const on = { status: 'on', since: NOW, mode: 'tun', now: 'de-fra' };
    // [what happens, the download figure after it]
    const steps = [
      [['speed', { down: 5400000, up: 800000 }], '43 Мбит/с'],
      [['state', { conn: { ...on, status: 'reconnecting' } }], zero],
      [['speed', { down: 5400000, up: 800000 }], '43 Мбит/с'], // polled while reconnecting
      [['state', { conn: on }], '43 Мбит/с'],
      [['state', { conn: on }], '43 Мбит/с'],
      [['state', { conn: { status: 'off' } }], zero],
      [['speed', { down: 5400000, up: 800000 }], '43 Мбит/с'], // a late figure of the last connection
      [['state', { conn: { status: 'connecting' } }], zero],
      [['state', { conn: on }], zero],
      [['speed', { down: 1250000, up: 0 }], '10 Мбит/с'],
      [['state', { conn: { status: 'error', error: 'сбой' } }], zero],
    ];
    for (const [i, [[event, payload], down]] of steps.entries()) {
      await (event === 'speed' ? ui.emit('speed', payload) : show(ui, payload));
      await ui.expectText('#down', down);
      if (down === zero) assert.equal(await ui.text('#up'), zero, `upload at step ${i}`);
    }
  });
});

describe('subscription card and banner', () => {
  it('shows days left, the end date in local time, the pill and the traffic', async () => {
    const ui = await openPage();
    const cases = [
      [{ expire: 0 }, '∞', 'без срока', '', 'Активна', false],
      [{ expire: 0, title: 'Премиум' }, '∞', 'без срока', '', 'Активна · Премиум', false],
      [{ expire: NOW + 2.2 * DAY }, '3', 'дня осталось', 'до 12 мар', 'Активна', false],
      [{ expire: NOW + 0.4 * DAY }, '1', 'день остался', 'до 10 мар', 'Активна', false],
      [{ expire: NOW + 20.5 * DAY }, '21', 'день остался', 'до 31 мар', 'Активна', false],
      // 31 March 22:30 UTC is already 1 April in Moscow.
      [{ expire: Date.UTC(2025, 2, 31, 22, 30) / 1000 }, '22', 'дня осталось', 'до 1 апр', 'Активна', false],
      [{ expire: NOW - DAY, title: 'Премиум' }, '0', 'подписка закончилась', 'до 9 мар', 'Закончилась', true],
    ];
    for (const [sub, days, label, until, pill, bad] of cases) {
      await show(ui, { sub });
      await ui.expectText('#days', days);
      assert.equal(await ui.text('#days-label'), label, JSON.stringify(sub));
      assert.equal(await ui.text('#sub-until'), until, JSON.stringify(sub));
      assert.equal(await ui.text('#sub-pill-text'), pill, JSON.stringify(sub));
      assert.equal((await ui.classes('#sub-pill')).includes('bad'), bad, JSON.stringify(sub));
    }
    for (const [traffic, text] of [
      [{ proxy: 1048575, direct: 1073741824 }, 'через VPN 1024 КБ · напрямую 1,0 ГБ'],
      [{ proxy: 0, direct: 1048576 }, 'через VPN 0 КБ · напрямую 1 МБ'],
    ]) {
      await show(ui, { traffic });
      await ui.expectText('#traffic', text);
    }
    await ui.click('#btn-renew');
    await ui.expectScreen('s-sub');
    assert.deepEqual(await ui.waitCall('track'), { tab: 'sub' });
  });

  it('picks the banner by the rules, a later rule replacing an earlier one', async () => {
    const ui = await openPage();
    const failed = { status: 'error', error: 'Не удалось запустить VPN. Ядро завершилось с кодом 1' };
    const limit = 'Достигнут лимит устройств. Этот компьютер не поместился в подписку. Отключите ненужное устройство и подключитесь снова.';
    const cases = [
      [{}, null],
      [{ sub: { expire: NOW + 1.5 * DAY } }, 'exp2', 'Подписка закончится через 2 дня. Продлить'],
      [{ sub: { expire: NOW + 0.5 * DAY } }, 'exp1', 'Подписка закончится через 1 день. Продлить'],
      [{ sub: { expire: NOW - 60 } }, 'expired', 'Подписка закончилась. Продлить'],
      [{ conn: failed }, 'err', 'VPN не запустился. Проверить, в чём дело'],
      [{ conn: failed, sub: { expire: NOW + 1.5 * DAY } }, 'err', 'VPN не запустился. Проверить, в чём дело'],
      [{ conn: { status: 'error', error: 'Другая ошибка' } }, null],
      [{ conn: failed, sub: { expire: NOW + 1.5 * DAY, problem: 'Достигнут лимит устройств' } }, 'limit', `${limit} Мои устройства`],
      [{ account: { has_token: false }, sub: { problem: 'Достигнут лимит устройств' } }, 'limit', `${limit} Устройства — в боте, раздел «Подписка».`],
      [{ sub: { expire: NOW - 60, problem: fx.HOSTILE } }, 'problem', `${fx.HOSTILE} Подписка`],
    ];
    for (const [over, key, text] of cases) {
      await show(ui, over);
      await ui.expectVisible('#banner', key !== null);
      if (key === null) continue;
      assert.equal(await ui.attr('#banner', 'data-key'), key);
      assert.equal(await ui.text('#banner-text'), text, key);
    }
    assert.equal(await ui.page.locator('#banner img').count(), 0);
  });

  it('banner links open the tab or the diagnostics screen', async () => {
    const ui = await openPage({ state: fx.snapshot({ sub: { expire: NOW + 1.5 * DAY } }) });
    await ui.click('#banner-text [data-tabgo="sub"]');
    await ui.expectScreen('s-sub');
    await ui.expectClass('#tabbar [data-tab="sub"]', 'sel');
    await ui.tab('home');
    await show(ui, { conn: { status: 'error', error: 'Не удалось запустить VPN. x' } });
    await ui.click('#banner-text [data-go="diagnose"]');
    await ui.expectScreen('s-diagnose');
  });

  it('a closed banner stays closed until another key is due', async () => {
    const ui = await openPage({ state: fx.snapshot({ sub: { problem: 'Достигнут лимит устройств' } }) });
    await ui.expectVisible('#banner');
    assert.equal(await ui.attr('#banner-close', 'aria-label'), 'Закрыть');
    await ui.click('#banner-close');
    await ui.expectVisible('#banner', false);
    await show(ui, { sub: { problem: 'Достигнут лимит устройств' }, traffic: { proxy: 1 } });
    await ui.tick(1000);
    assert.equal(await ui.visible('#banner'), false, 'closed across state events');
    await show(ui, { sub: { expire: NOW + 2.5 * DAY } });
    await ui.expectVisible('#banner');
    assert.equal(await ui.attr('#banner', 'data-key'), 'exp3');
    await ui.click('#banner-close');
    await ui.expectVisible('#banner', false);
    await show(ui, { sub: { expire: NOW + 1.5 * DAY } }); // the next day
    await ui.expectVisible('#banner');
    assert.equal(await ui.attr('#banner', 'data-key'), 'exp2');
  });
});

describe('server row', () => {
  const icon = (ui) =>
    ui.page.evaluate(() => {
      const slot = document.getElementById('server-ico');
      const img = slot.querySelector('img');
      const ico = slot.querySelector('.ico');
      return {
        key: slot.getAttribute('data-key'),
        img: img ? `${img.getAttribute('src')}|${img.alt}|${ico?.className}` : null,
        badge: ico && !img && !ico.querySelector('svg') ? ico.textContent.trim() : null,
        globe: !!(ico && !img && ico.querySelector('svg')),
      };
    });

  it('names the chosen or current server with its flag, badge or globe', async () => {
    const ui = await openPage();
    const on = { status: 'on', since: NOW, mode: 'tun', now: 'de-fra' };
    const cases = [
      [{}, {}, 'Авто', 'Сам выбирает лучший пинг', { key: '', img: null, badge: null, globe: true }],
      [{}, on, 'Авто · 🇩🇪 Германия', 'Сам выбирает лучший пинг', { key: 'de-fra', img: 'flags/de.svg|DE|ico flag img', badge: null, globe: false }],
      [{ server: 'nl-ams' }, {}, '🇳🇱 Нидерланды', 'Пинг 119 мс', { key: 'nl-ams', img: 'flags/nl.svg|NL|ico flag img', badge: null, globe: false }],
      [{ server: 'zz-1' }, {}, 'Занзибар', 'Пинг 250 мс', { key: 'zz-1', img: null, badge: 'ZZ', globe: false }],
      [{ server: 'nf-1' }, {}, 'noflag', 'Нажмите, чтобы выбрать другой', { key: 'nf-1', img: null, badge: 'NO', globe: false }],
      [{ server: 'gone' }, {}, 'Авто', 'Нажмите, чтобы выбрать другой', { key: '', img: null, badge: null, globe: true }],
    ];
    for (const [settings, conn, name, sub, ico] of cases) {
      await show(ui, { settings, conn });
      await ui.expectText('#server-name', name);
      assert.equal(await ui.text('#server-sub'), sub, name);
      assert.deepEqual(await icon(ui), ico, name);
    }
    const zero = fx.servers().map((s) => (s.key === 'nl-ams' ? { ...s, ping: 0 } : s));
    await show(ui, { settings: { server: 'nl-ams' }, servers: zero });
    await ui.expectText('#server-sub', 'Нажмите, чтобы выбрать другой');
  });

  it('rebuilds the icon only when the shown server changes', async () => {
    const ui = await openPage({ state: fx.connected() });
    await ui.page.evaluate(() => (document.querySelector('#server-ico img').dataset.mark = 'old'));
    await ui.emit('state', fx.stateEvent(fx.connected({ traffic: { proxy: 42 } })));
    await ui.tick(1000);
    assert.equal(await ui.attr('#server-ico img', 'data-mark'), 'old');
    await ui.emit('state', fx.stateEvent(fx.connected({ conn: { now: 'nl-ams' } })));
    await ui.expectText('#server-name', 'Авто · 🇳🇱 Нидерланды');
    assert.equal(await ui.attr('#server-ico img', 'data-mark'), null);
    assert.equal(await ui.attr('#server-ico img', 'src'), 'flags/nl.svg');
    await ui.click('#server-row');
    await ui.expectScreen('s-servers');
  });
});

describe('filters card', () => {
  it('sums up the rules that apply', async () => {
    const ui = await openPage();
    const apps = (mode, n) => ({ mode, apps: ['a.exe', 'b.exe', 'c.exe', 'd.exe', 'e.exe'].slice(0, n) });
    const cases = [
      [{ filters: false }, 'Выключены: весь трафик через VPN'],
      [{ app_filter: apps('except', 2), always_proxy: ['x.example'], always_direct: ['y.example', 'z.example'] },
        'РФ-сайты напрямую · 2 программы напрямую · свои сайты: 3'],
      [{ ru_direct: false, app_filter: apps('only', 1) }, 'через VPN только 1 программа'],
      [{ ru_direct: false, app_filter: apps('except', 5) }, '5 программ напрямую'],
      [{ mode: 'proxy', app_filter: apps('except', 2) }, 'РФ-сайты напрямую'],
      [{ ru_direct: false, app_filter: apps('all', 3) }, 'Правил нет, весь трафик через VPN'],
      [{ ru_direct: false, app_filter: apps('except', 0), always_direct: ['y.example'] }, 'свои сайты: 1'],
    ];
    for (const [settings, text] of cases) {
      await show(ui, { settings });
      await ui.expectText('#filters-sub', text);
    }
  });

  it('the switch flips the setting; a failure keeps it as it was', async () => {
    const ui = await openPage();
    await ui.expectClass('#filters-toggle', 'on');
    assert.equal(await ui.attr('#filters-toggle', 'aria-pressed'), 'true');
    await ui.click('#filters-toggle');
    assert.deepEqual(await ui.waitCall('set_settings'), { patch: { filters: false } });
    await ui.expectClass('#filters-toggle', 'on', false);
    assert.equal(await ui.attr('#filters-toggle', 'aria-pressed'), 'false');
    await ui.expectText('#filters-sub', 'Выключены: весь трафик через VPN');
    await ui.answer('set_settings', { error: 'настройки: не записаны' });
    await ui.click('#filters-toggle');
    await ui.expectToast('настройки: не записаны');
    assert.deepEqual((await ui.calls('set_settings'))[1], { patch: { filters: true } });
    assert.equal((await ui.classes('#filters-toggle')).includes('on'), false);
  });

  it('the main part opens the settings at the filters section', async () => {
    const ui = await openPage();
    await ui.click('#filters-card .split-main');
    await ui.expectScreen('s-settings');
    assert.deepEqual(await ui.waitCall('track'), { tab: 'settings' });
    await ui.tick(50);
    const offset = await ui.page.evaluate(() => {
      const sec = document.getElementById('sec-filters');
      const area = sec.closest('.scroll');
      const atEnd = area.scrollTop + area.clientHeight >= area.scrollHeight - 1;
      return atEnd ? 0 : sec.getBoundingClientRect().top - area.getBoundingClientRect().top;
    });
    assert.ok(offset >= -2 && offset <= 24, `the filters section is at the top of the scroll area (offset ${offset})`);
  });
});

describe('navigation', () => {
  it('tabs select, track and empty the stack; back pops one screen', async () => {
    const ui = await openPage();
    for (const [tab, screen] of [['friends', 's-friends'], ['profile', 's-profile'], ['sub', 's-sub'], ['home', 's-home']]) {
      await ui.clearCalls();
      await ui.tab(tab);
      await ui.expectScreen(screen);
      assert.deepEqual(await ui.waitCall('track'), { tab });
      const sel = await ui.page.evaluate(() => [...document.querySelectorAll('#tabbar .tab.sel')].map((b) => b.dataset.tab));
      assert.deepEqual(sel, [tab]);
    }
    const labels = await ui.page.evaluate(() => [...document.querySelectorAll('#tabbar .tab')].map((b) => `${b.dataset.tab}:${b.textContent.trim()}`));
    assert.deepEqual(labels, ['home:Главная', 'sub:Подписка', 'friends:Друзья', 'profile:Ещё']);
    await ui.go('servers');
    await ui.click('#s-servers [data-back]');
    await ui.expectScreen('s-home');
    await ui.go('servers');
    await ui.tab('home');
    await ui.expectScreen('s-home');
    await ui.go('settings');
    await ui.click('#s-settings [data-go="diagnose"]');
    await ui.expectScreen('s-diagnose');
    await ui.click('#s-diagnose [data-back]');
    await ui.expectScreen('s-settings');
    assert.equal(await ui.attr('#s-settings [data-back]', 'aria-label'), 'Назад');
  });

  it('open-tab events open the tab or the server list; unknown names change nothing', async () => {
    const ui = await openPage();
    await ui.tab('friends');
    await ui.clearCalls();
    await ui.emit('open-tab', 'servers');
    await ui.expectScreen('s-servers');
    await ui.expectClass('#tabbar [data-tab="home"]', 'sel');
    assert.deepEqual(await ui.calls('track'), [{ tab: 'home' }, { tab: 'servers' }]);
    await ui.emit('open-tab', 'profile');
    await ui.expectScreen('s-profile');
    await ui.clearCalls();
    await ui.emit('open-tab', '<b>bogus</b>');
    await ui.tick(100);
    await ui.expectScreen('s-profile');
    assert.deepEqual(await ui.calls('track'), []);
  });
});

describe('theme', () => {
  const bg = (ui) => ui.calls('window.setBackgroundColor');

  it('"auto" follows the system scheme and sets the window background on each change', async () => {
    const ui = await openPage({ state: fx.snapshot({ settings: { theme: 'auto' } }), colorScheme: 'dark' });
    assert.equal(await ui.attr('html', 'data-theme'), 'dark');
    assert.deepEqual(await bg(ui), [['#16110e']]);
    const tokens = await ui.page.evaluate(() => {
      const s = getComputedStyle(document.documentElement);
      return [s.getPropertyValue('--bg').trim().toLowerCase(), s.getPropertyValue('--accent').trim().toLowerCase()];
    });
    assert.deepEqual(tokens, ['#16110e', '#ff8a3d']);
    await ui.page.emulateMedia({ colorScheme: 'light' });
    await ui.expectAttr('html', 'data-theme', 'light');
    assert.deepEqual(await bg(ui), [['#16110e'], ['#f6f1ec']]);
    await show(ui, { settings: { theme: 'auto' }, traffic: { proxy: 7 } });
    await ui.tick(100);
    assert.equal((await bg(ui)).length, 2, 'no new background call without a change');
  });

  it('a chosen theme wins over the system scheme', async () => {
    const ui = await openPage({ state: fx.snapshot({ settings: { theme: 'dark' } }), colorScheme: 'light' });
    assert.equal(await ui.attr('html', 'data-theme'), 'dark');
    await show(ui, { settings: { theme: 'light' } });
    await ui.expectAttr('html', 'data-theme', 'light');
    assert.deepEqual(await bg(ui), [['#16110e'], ['#f6f1ec']]);
  });
});
