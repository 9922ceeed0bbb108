// The program filter screen, the diagnostics screen with the problem report,
// and the update card with the version row.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, until } from './harness.mjs';
import * as fx from './fixtures.mjs';

useBrowser();

const appRows = (ui) =>
  ui.page.evaluate(() => [...document.querySelectorAll('#app-list [data-app]')].map((r) =>
    `${r.dataset.app}|${r.innerText.split('\n').map((l) => l.trim()).filter((l) => l && l !== '✓').join('|')}` +
    `${r.classList.contains('sel') ? '|sel' : ''}`));

describe('program filter', () => {
  it('lists the chosen programs first, then the running ones, marking those that run', async () => {
    const state = fx.snapshot({ settings: { app_filter: { mode: 'except', apps: ['STEAM.EXE', 'game.Exe'] } } });
    const ui = await openPage({ state, answers: { list_processes: { value: fx.processes() } } });
    await ui.go('apps');
    await ui.waitCall('list_processes');
    await until(async () => (await appRows(ui)).length === 4);
    assert.deepEqual(await appRows(ui), [
      'STEAM.EXE|S|STEAM|STEAM.EXE · запущена|sel',
      'game.Exe|G|game|game.Exe|sel',
      'firefox.exe|F|firefox|firefox.exe · запущена',
      'telegram.exe|T|telegram|telegram.exe · запущена',
    ]);
    assert.equal(await ui.text('#apps-title'), 'Напрямую, без VPN');
    assert.equal(await ui.visible('#apps-proxy-note'), false);
    assert.equal(await ui.visible('#app-modes'), true);
    const modes = await ui.page.evaluate(() => [...document.querySelectorAll('#app-modes [data-appmode]')].map((r) =>
      `${r.dataset.appmode}${r.classList.contains('sel') ? ':sel' : ''}`));
    assert.deepEqual(modes, ['except:sel', 'only']);
    await ui.click('#app-modes [data-appmode="only"]');
    assert.deepEqual(await ui.waitCall('set_settings'), { patch: { app_filter: { mode: 'only', apps: ['STEAM.EXE', 'game.Exe'] } } });
    await ui.expectText('#apps-title', 'Только через VPN');
  });

  it('a program row removes every entry of that name in any case, or appends it', async () => {
    const state = fx.snapshot({ settings: { app_filter: { mode: 'except', apps: ['Steam.exe', 'a.exe', 'steam.EXE'] } } });
    const ui = await openPage({ state, answers: { list_processes: { value: fx.processes() } } });
    await ui.go('apps');
    await until(async () => (await appRows(ui)).length === 5);
    await ui.click('#app-list [data-app="Steam.exe"]');
    assert.deepEqual(await ui.waitCall('set_settings'), { patch: { app_filter: { mode: 'except', apps: ['a.exe'] } } });
    await ui.click('#app-list [data-app="firefox.exe"]');
    assert.deepEqual(await ui.waitCall('set_settings', 2), { patch: { app_filter: { mode: 'except', apps: ['a.exe', 'firefox.exe'] } } });
  });

  it('the switch turns the filter off and back on in the mode used before', async () => {
    const state = fx.snapshot({ settings: { app_filter: { mode: 'only', apps: ['a.exe'] } } });
    const ui = await openPage({ state });
    await ui.go('apps');
    const sw = '#app-switch [data-act="apps-switch"]';
    await ui.expectClass(sw, 'on');
    assert.match(await ui.text(sw), /Фильтр по приложениям\s*Выбранные программы идут по своим правилам/);
    await ui.click(sw);
    assert.deepEqual(await ui.waitCall('set_settings'), { patch: { app_filter: { mode: 'all', apps: ['a.exe'] } } });
    await ui.expectClass(sw, 'on', false);
    assert.equal(await ui.attr(sw, 'aria-pressed'), 'false');
    assert.match(await ui.text(sw), /Все программы через VPN/);
    await ui.expectVisible('#app-modes', false);
    await ui.expectVisible('#apps-block', false);
    await ui.click(sw);
    assert.deepEqual(await ui.waitCall('set_settings', 2), { patch: { app_filter: { mode: 'only', apps: ['a.exe'] } } });
    await ui.expectVisible('#apps-block');

    // Without a remembered mode (or without storage) the filter comes back as "except".
    const fresh = await openPage({ state: fx.snapshot() });
    await fresh.page.evaluate(() => Object.defineProperty(window, 'localStorage', { get() { throw new Error('no storage'); } }));
    await fresh.go('apps');
    await fresh.click(sw);
    assert.deepEqual(await fresh.waitCall('set_settings'), { patch: { app_filter: { mode: 'except', apps: [] } } });
  });

  it('proxy mode note, the picker and an empty process list', async () => {
    const state = fx.snapshot({ settings: { mode: 'proxy', app_filter: { mode: 'except', apps: ['a.exe'] } } });
    const ui = await openPage({ state, answers: { list_processes: { error: 'нет доступа' }, pick_exe: [{ value: 'Game.exe' }, { value: 'Game.exe' }, { value: null }, { error: 'Выбран не .exe' }] } });
    await ui.go('apps');
    await ui.expectVisible('#apps-proxy-note');
    assert.equal(await ui.text('#apps-proxy-note'), 'Фильтр работает только в режиме TUN. Сейчас выбран режим «Прокси».');
    await ui.waitCall('list_processes');
    await until(async () => (await appRows(ui)).length === 1);
    assert.deepEqual(await appRows(ui), ['a.exe|A|a|a.exe|sel']);
    assert.equal(await ui.toast(), null, 'a failed list is not reported');
    await ui.click('#btn-exe');
    assert.deepEqual(await ui.waitCall('set_settings'), { patch: { app_filter: { mode: 'except', apps: ['a.exe', 'Game.exe'] } } });
    await until(async () => (await appRows(ui)).length === 2);
    await ui.click('#btn-exe'); // already there
    await ui.waitCall('pick_exe', 2);
    await ui.click('#btn-exe'); // cancelled
    await ui.waitCall('pick_exe', 3);
    await ui.click('#btn-exe');
    await ui.expectToast('Выбран не .exe');
    assert.equal((await ui.calls('set_settings')).length, 1);

    const empty = await openPage({ state: fx.snapshot({ settings: { app_filter: { mode: 'except', apps: [] } } }) });
    await empty.go('apps');
    await empty.expectText('#app-list', 'Загружаем список программ…');
  });
});

describe('diagnostics', () => {
  const steps = (ui) =>
    ui.page.evaluate(() => [...document.querySelectorAll('#diag-steps .step')].map((s) => {
      const b = s.querySelector('.badge');
      const cls = [...b.classList].filter((c) => c !== 'badge').join('.');
      return `${cls}|${b.textContent.trim()}|${s.querySelector('.grow')?.innerText.split('\n').map((l) => l.trim()).filter(Boolean).join(' ')}`;
    }));

  it('waits, runs, shows the result and sends the report', async () => {
    const ui = await openPage({ answers: { run_diagnostics: { defer: true }, send_report: { defer: true } } });
    await ui.go('diagnose');
    assert.deepEqual(await steps(ui), [
      '||Интернет Ждёт проверки', '||Подписка Ждёт проверки', '||Серверы Ждёт проверки', '||Сайты через VPN Ждёт проверки',
    ]);
    assert.equal(await ui.text('#btn-diag'), 'Проверить');
    await ui.expectDisabled('#btn-report');
    assert.equal(await ui.visible('#diag-hint'), false);
    await ui.click('#btn-diag');
    await ui.expectText('#btn-diag', 'Проверяем…');
    await ui.expectDisabled('#btn-diag');
    assert.deepEqual(await steps(ui), [
      'run||Интернет Проверяем…', 'run||Подписка Проверяем…', 'run||Серверы Проверяем…', 'run||Сайты через VPN Проверяем…',
    ]);
    const result = fx.diagResult();
    await ui.resolve('run_diagnostics', result);
    await ui.expectText('#btn-diag', 'Проверить ещё раз');
    assert.deepEqual(await steps(ui), [
      'ok|✓|Интернет 34 мс', 'ok|✓|Подписка до 30.03.2025', 'bad|!|Серверы нет ответа', '||Сайты через VPN VPN не подключён',
    ]);
    await ui.expectVisible('#diag-hint');
    assert.equal(await ui.text('#diag-hint'), 'Проверьте интернет-соединение');
    await ui.expectDisabled('#btn-report', false);
    assert.equal(await ui.text('#btn-report'), 'Отправить журнал в поддержку');

    await ui.click('#btn-report');
    await ui.expectText('#btn-report', 'Отправляем…');
    await ui.expectDisabled('#btn-report');
    assert.deepEqual(await ui.waitCall('send_report'), { diag: result });
    await ui.resolve('send_report', { ok: true });
    await ui.expectText('#btn-report', 'Отправлено: ответ придёт в бот и во вкладку «Поддержка»');
    await ui.expectDisabled('#btn-report');
  });

  it('report errors: "unauthorized" asks to sign in again, others are toasted; the button comes back', async () => {
    const ui = await openPage({ answers: { send_report: [{ error: 'unauthorized' }, { error: 'Сервер ответил 500 Internal Server Error.' }] } });
    await ui.go('diagnose');
    await ui.click('#btn-diag');
    await ui.expectDisabled('#btn-report', false);
    await ui.click('#btn-report');
    await ui.expectToast('Войдите заново');
    await ui.expectText('#btn-report', 'Отправить журнал в поддержку');
    await ui.expectDisabled('#btn-report', false);
    await ui.tick(4600); // the toast lies over the footer buttons until it goes
    await ui.click('#btn-report');
    await ui.expectToast('Сервер ответил 500 Internal Server Error.');
    await ui.expectDisabled('#btn-report', false);
  });

  it('a failed run is toasted and leaves the screen as before a run; a result without hint hides it', async () => {
    const ui = await openPage({ answers: { run_diagnostics: [{ error: 'Служба недоступна' }, { value: fx.diagResult({ hint: '' }) }] } });
    await ui.go('diagnose');
    await ui.click('#btn-diag');
    await ui.expectToast('Служба недоступна');
    await ui.expectText('#btn-diag', 'Проверить');
    await ui.expectDisabled('#btn-report');
    assert.match((await steps(ui))[0], /Ждёт проверки/);
    await ui.click('#btn-diag');
    await ui.expectText('#btn-diag', 'Проверить ещё раз');
    assert.equal(await ui.visible('#diag-hint'), false);
  });
});

describe('update', () => {
  it('the card from update_info at start, with download progress, installing and an error to retry', async () => {
    const ui = await openPage({ answers: { update_info: { value: fx.updateInfo() }, install_update: { defer: true } } });
    await ui.expectVisible('#update-card');
    await ui.expectText('#update-title', 'Вышла версия 0.2 beta');
    assert.equal(await ui.text('#update-sub'), 'Исправлены ошибки подключения');
    assert.equal(await ui.text('#update-btn'), 'Обновить');
    assert.equal(await ui.visible('#update-bar'), false);
    const fill = () => ui.page.evaluate(() => {
      const f = document.getElementById('update-fill');
      return Math.round((f.getBoundingClientRect().width / f.parentElement.getBoundingClientRect().width) * 100);
    });

    await ui.click('#update-btn');
    await ui.waitCall('install_update');
    await ui.expectText('#update-sub', 'Скачиваем…');
    await ui.expectDisabled('#update-btn');
    await ui.expectVisible('#update-bar');
    await ui.emit('update-progress', { done: 50, total: 200 });
    await ui.expectText('#update-sub', 'Скачиваем… 25%');
    await ui.page.waitForTimeout(400); // the fill eases its width over 0.3 s
    assert.equal(await fill(), 25);
    await ui.emit('update-progress', { done: 5, total: 0 });
    await ui.expectText('#update-sub', 'Скачиваем…');
    await ui.emit('update-progress', { done: 1, total: 1, installing: true });
    await ui.expectText('#update-sub', 'Устанавливаем. Система спросит разрешение, потом RorevORU откроется сам');
    await ui.page.waitForTimeout(400);
    assert.equal(await fill(), 100);
    await ui.reject('install_update', `Файл обновления повреждён ${fx.HOSTILE}`);
    await ui.expectText('#update-sub', `Файл обновления повреждён ${fx.HOSTILE}`);
    assert.equal(await ui.text('#update-btn'), 'Ещё раз');
    await ui.expectDisabled('#update-btn', false);
    await ui.click('#update-btn');
    await ui.waitCall('install_update', 2);
    await ui.expectText('#update-sub', 'Скачиваем…');
  });

  it('follows update events and shows the default line without notes', async () => {
    const ui = await openPage();
    assert.equal(await ui.visible('#update-card'), false);
    await ui.emit('update', fx.updateInfo({ latest: '1.0.0', notes: null }));
    await ui.expectVisible('#update-card');
    assert.equal(await ui.text('#update-title'), 'Вышла версия 1.0');
    assert.equal(await ui.text('#update-sub'), 'Обновление займёт меньше минуты, настройки сохранятся');
    await ui.emit('update', fx.updateInfo({ available: false }));
    await ui.expectVisible('#update-card', false);
  });

  it('the version row checks, reports the result, and starts an available update', async () => {
    const ui = await openPage({
      answers: { check_update: [{ defer: true }, { error: 'нет сети' }, { value: fx.updateInfo({ latest: '0.3.0' }) }] },
    });
    await ui.go('settings');
    assert.equal(await ui.text('#update-hint'), 'Проверить обновления');
    await ui.click('#update-row');
    await ui.expectText('#update-hint', 'Проверяем…');
    await ui.resolve('check_update', fx.updateInfo({ available: false, latest: fx.VERSION }));
    await ui.expectText('#update-hint', 'У вас последняя версия');
    await ui.click('#update-row');
    await ui.expectText('#update-hint', 'Не удалось проверить, нет связи с сервером');
    await ui.click('#update-row');
    await ui.expectText('#update-hint', 'Есть версия 0.3. Нажмите, чтобы обновить');
    assert.equal((await ui.calls('install_update')).length, 0);
    await ui.answer('install_update', { defer: true });
    await ui.click('#update-row');
    await ui.waitCall('install_update');
    await ui.expectText('#update-hint', 'Скачиваем…');
    await ui.emit('update-progress', { done: 3, total: 4 });
    await ui.expectText('#update-hint', 'Скачиваем… 75%');
    await ui.click('#update-row');
    await ui.tick(50);
    assert.equal((await ui.calls('install_update')).length, 1);
    assert.equal((await ui.calls('check_update')).length, 3);
    await ui.click('#s-settings [data-back]');
    await ui.expectVisible('#update-card');
    await ui.expectText('#update-title', 'Вышла версия 0.3');
  });
});
