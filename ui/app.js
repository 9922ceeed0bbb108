'use strict';
// The page script of the client window. It keeps the program's last state in `S`,
// draws the screens from it and sends every user action to the program as a named
// command of window.bridge; the program answers with new state through events.
// Everything runs on the web view's one thread.

// ---------------------------------------------------------------- state

let S = null; // the state object as last received, plus rules_updated_at
let tab = 'home';
let stack = [];
let bannerClosed = '';
let listTab = 'proxy';
let processes = [];
let diag = null; // null, "run" or the last diagnostics result
let hotkeyRec = false;
let share = null;
let remoteReady = {};
let U = null; // update information
let upd = null; // null, {pct}, {installing: true} or {err}
let sentTheme = '';
let reportState = 'idle'; // problem report: idle, sending or sent (for the last result)

const DEVICE_LIMIT = 'Достигнут лимит устройств';
const FLAGS = [
  'nl', 'ro', 'de', 'fi', 'se', 'no', 'dk', 'ee', 'lv', 'lt', 'pl', 'cz', 'sk', 'at', 'ch', 'fr',
  'gb', 'ie', 'be', 'lu', 'pt', 'it', 'gr', 'bg', 'hu', 'ua', 'by', 'ru', 'kz', 'uz', 'kg', 'am',
  'ge', 'az', 'tr', 'il', 'ae', 'us', 'ca', 'jp', 'kr', 'sg', 'hk', 'in', 'cy', 'is',
];
const MONTHS = ['янв', 'фев', 'мар', 'апр', 'мая', 'июн', 'июл', 'авг', 'сен', 'окт', 'ноя', 'дек'];
// Used while the state carries no usable `api`; the same origin the program is built with.
const FALLBACK_ORIGIN = 'https://rorevoru.example';
const REMOTE_TABS = ['sub', 'friends', 'profile'];
const REMOTE_TITLES = {sub: 'Подписка', friends: 'Друзья', profile: 'Ещё'};
const SCREENS = ['servers', 'share', 'settings', 'apps', 'sites', 'diagnose'];
const TABS = ['home', 'sub', 'friends', 'profile'];
const SHARE_TEXT =
  'Подписка RorevORU: откройте ссылку на телефоне или добавьте её в Happ, INCY или v2RayTun';
const REMOTE_TIMEOUT_MS = 12000;
const TOAST_MS = 4500;

// ---------------------------------------------------------------- icons

const ICONS = {
  globe:
    '<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9s1.3-6.3 3.8-9z"/>',
  bolt: '<path d="M13 2L4 14h7l-1 8 9-12h-7l1-8z"/>',
  cross: '<path d="M6 6l12 12M18 6L6 18"/>',
};

function icon(name, size) {
  return '<svg class="i" width="' + size + '" height="' + size +
    '" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"' +
    ' stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + ICONS[name] + '</svg>';
}

// ---------------------------------------------------------------- helpers

const $ = (id) => document.getElementById(id);

function esc(v) {
  return str(v).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', '\'': '&#39;',
  })[c]);
}

// Values from the program are read defensively: a missing or mistyped key draws as empty.
function str(v) {
  return typeof v === 'string' ? v : (typeof v === 'number' && isFinite(v) ? String(v) : '');
}
function num(v) {
  return typeof v === 'number' && isFinite(v) ? v : 0;
}
function obj(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
}
function list(v) {
  return Array.isArray(v) ? v : [];
}
function strList(v) {
  return list(v).filter((x) => typeof x === 'string');
}

function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function show(el, on) {
  el.hidden = !on;
}

function invoke(name, args) {
  try {
    return Promise.resolve(window.bridge.invoke(name, args || {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

function call(name, args) {
  return invoke(name, args).catch((e) => {
    toast(errText(e));
    throw e;
  });
}

function quiet(p) {
  p.catch(() => {});
}

let toastTimer = 0;
function toast(text) {
  const el = $('toast');
  el.textContent = str(text).split('\n')[0];
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
  }, TOAST_MS);
}

function plural(n, one, few, many) {
  const r = Math.abs(n) % 100;
  const d = r % 10;
  if (r >= 11 && r <= 19) return many;
  if (d >= 2 && d <= 4) return few;
  if (d === 1) return one;
  return many;
}

function comma(v, digits) {
  return v.toFixed(digits).replace('.', ',');
}

function bytes(n) {
  n = num(n);
  if (n < 1048576) return Math.round(n / 1024) + ' КБ';
  if (n < 1073741824) return Math.round(n / 1048576) + ' МБ';
  return comma(n / 1073741824, 1) + ' ГБ';
}

function speed(n) {
  const v = num(n) * 8 / 1000000;
  return v >= 10 ? String(Math.round(v)) : comma(v, 1);
}

function fmtDate(t) {
  const d = new Date(num(t) * 1000);
  if (isNaN(d.getTime())) return '';
  return d.getDate() + ' ' + MONTHS[d.getMonth()];
}

function two(n) {
  return String(n).padStart(2, '0');
}

function clock(since) {
  const s = Math.max(0, Math.floor((Date.now() - num(since) * 1000) / 1000));
  return two(Math.floor(s / 3600)) + ':' + two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
}

function verLabel(v) {
  const parts = str(v).split('-');
  const first = parts[0].replace(/\.0$/, '');
  return parts.length > 1 ? first + ' ' + parts[1] + ' (тестовая)' : first;
}

function origin() {
  const api = S ? str(S.api) : '';
  if (api) {
    try {
      const u = new URL(api);
      if (u.protocol === 'https:' || u.protocol === 'http:') return u.origin;
    } catch (e) {
      // not an address: use the built-in origin
    }
  }
  return FALLBACK_ORIGIN;
}

function set(patch) {
  return call('set_settings', {patch}).then((st) => {
    if (S && st !== null && typeof st === 'object') {
      S.settings = st;
      render();
    }
  }, () => {});
}

// Short accessors of the state; each gives an empty record when the key is missing.
const acc = () => obj(S && S.account);
const cfg = () => obj(S && S.settings);
const conn = () => obj(S && S.conn);
const signedIn = () => acc().logged_in === true;
const servers = () => list(S && S.servers).filter((s) => s !== null && typeof s === 'object');
const filterCfg = () => obj(cfg().app_filter);
const pingOf = (s) => (typeof s.ping === 'number' && isFinite(s.ping) ? s.ping : null);

// ---------------------------------------------------------------- rendering

function topScreen() {
  return stack.length ? stack[stack.length - 1] : tab;
}

function showScreen(name) {
  for (const sec of document.querySelectorAll('.screen')) {
    const on = sec.id === 's-' + name;
    if (sec.hidden === on) sec.hidden = !on;
  }
}

function render() {
  if (!S) return;
  // Capture belongs to the settings screen: leaving it in any way (back, a tab,
  // another screen, sign-out) ends it, so no later key press becomes a hotkey.
  if (hotkeyRec && !(signedIn() && topScreen() === 'settings')) hotkeyRec = false;
  applyTheme();
  for (const a of document.querySelectorAll('a[data-ext]')) {
    a.href = origin() + new URL(a.href).pathname;
  }
  if (!signedIn()) {
    $('tabbar').hidden = true;
    showScreen('login');
    return;
  }
  $('tabbar').hidden = false;
  const top = topScreen();
  showScreen(top);
  for (const b of document.querySelectorAll('#tabbar .tab')) {
    b.classList.toggle('sel', b.dataset.tab === tab);
  }
  drawUpdate();
  if (!stack.length) {
    if (tab === 'home') drawHome();
    else drawRemote(tab);
    return;
  }
  const draw = {
    servers: drawServers, share: drawShare, settings: drawSettings,
    apps: drawApps, sites: drawSites, diagnose: drawDiagnose,
  }[top];
  if (draw) draw();
}

function openTab(name) {
  if (!TABS.includes(name)) return;
  tab = name;
  stack = [];
  quiet(invoke('track', {tab: name}));
  render();
}

function go(name) {
  if (!SCREENS.includes(name)) return;
  stack.push(name);
  quiet(invoke('track', {tab: name}));
  if (name === 'apps') loadProcesses();
  if (name === 'share') share = null;
  render();
}

function back() {
  stack.pop();
  render();
}

// ---------------------------------------------------------------- theme

const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

function applyTheme() {
  const setting = str(cfg().theme);
  let theme = setting;
  if (theme !== 'light' && theme !== 'dark') theme = darkQuery.matches ? 'dark' : 'light';
  const root = document.documentElement;
  if (root.dataset.theme !== theme) {
    root.dataset.theme = theme;
    try {
      quiet(Promise.resolve(
        window.bridge.window.setBackgroundColor(theme === 'dark' ? '#16110e' : '#f6f1ec')));
    } catch (e) {
      // the window keeps its colour
    }
  }
  if (setting !== sentTheme) {
    sentTheme = setting;
    for (const t of REMOTE_TABS) {
      const f = frameOf(t);
      if (f && f.contentWindow) f.contentWindow.postMessage({velto: 'theme', theme: setting}, origin());
    }
  }
}

// ---------------------------------------------------------------- home

const STATUS_TITLES = {
  off: 'Не подключено', connecting: 'Подключаемся…', on: 'Подключено',
  reconnecting: 'Переподключаемся…', error: 'Не удалось подключиться',
};

function statusLine() {
  const c = conn();
  const status = str(c.status);
  if (status === 'connecting') return 'Выбираем сервер с лучшим пингом';
  if (status === 'reconnecting') return 'Связь пропала, подключаемся снова';
  if (status === 'error') return str(c.error);
  if (status === 'on') {
    const mode = str(c.mode) || str(cfg().mode);
    return clock(c.since) + ' · ' + (mode === 'tun' ? 'режим TUN' : 'режим прокси');
  }
  return 'Нажмите, чтобы включить VPN';
}

function drawHome() {
  const status = str(conn().status);
  const power = $('power');
  const cls = status === 'reconnecting' ? 'connecting' : status;
  power.className = /^[a-z]+$/.test(cls) ? 'power ' + cls : 'power';
  power.setAttribute('aria-label',
    status === 'off' || status === 'error' ? 'Подключить' : 'Отключить');
  $('status-title').textContent = STATUS_TITLES[status] || '';
  $('status-sub').textContent = statusLine();
  show($('speed'), status === 'on');
  drawServerRow();
  drawFiltersCard();
  const days = drawSubCard();
  drawBanner(days, status);
}

function currentServer() {
  const c = conn();
  if (str(c.status) !== 'on') return null;
  const now = str(c.now);
  return servers().find((s) => str(s.key) === now) || null;
}

function flagIcon(s) {
  const country = str(s.country);
  const code = country.toLowerCase();
  if (FLAGS.includes(code)) {
    return '<span class="ico flag img"><img src="flags/' + code + '.svg" alt="' + esc(country) +
      '" draggable="false"></span>';
  }
  const text = country || Array.from(str(s.name)).slice(0, 2).join('').toUpperCase();
  return '<span class="ico flag">' + esc(text) + '</span>';
}

function globeIcon() {
  return '<span class="ico">' + icon('globe', 20) + '</span>';
}

function drawServerRow() {
  const chosen = str(cfg().server);
  let shown = null;
  let name;
  let sub;
  if (chosen === 'auto') {
    shown = currentServer();
    name = shown ? 'Авто · ' + str(shown.name) : 'Авто';
    sub = 'Сам выбирает лучший пинг';
  } else {
    shown = servers().find((s) => str(s.key) === chosen) || null;
    name = shown ? str(shown.name) : 'Авто';
    const p = shown ? pingOf(shown) : null;
    sub = p !== null && p !== 0 ? 'Пинг ' + Math.round(p) + ' мс' : 'Нажмите, чтобы выбрать другой';
  }
  $('server-name').textContent = name;
  $('server-sub').textContent = sub;
  // The slot is rebuilt only when the shown server changes, so a flag image is not reloaded.
  const slot = $('server-ico');
  const key = shown ? str(shown.key) : '';
  if (slot.dataset.key !== key) {
    slot.dataset.key = key;
    slot.innerHTML = shown ? flagIcon(shown) : globeIcon();
  }
}

function filtersSummary() {
  const st = cfg();
  if (st.filters !== true) return 'Выключены: весь трафик через VPN';
  const parts = [];
  if (st.ru_direct === true) parts.push('РФ-сайты напрямую');
  const af = filterCfg();
  const n = strList(af.apps).length;
  if (str(st.mode) === 'tun' && n > 0) {
    const word = plural(n, 'программа', 'программы', 'программ');
    if (af.mode === 'except') parts.push(n + ' ' + word + ' напрямую');
    else if (af.mode === 'only') parts.push('через VPN только ' + n + ' ' + word);
  }
  const own = strList(st.always_proxy).length + strList(st.always_direct).length;
  if (own) parts.push('свои сайты: ' + own);
  return parts.length ? parts.join(' · ') : 'Правил нет, весь трафик через VPN';
}

function drawFiltersCard() {
  const on = cfg().filters === true;
  const t = $('filters-toggle');
  t.classList.toggle('on', on);
  t.setAttribute('aria-pressed', String(on));
  $('filters-sub').textContent = filtersSummary();
}

// Days left of the subscription, or null when it has no end date.
function daysLeft() {
  const expire = num(obj(S.sub).expire);
  if (!expire) return null;
  return Math.ceil((expire * 1000 - Date.now()) / 86400000);
}

function drawSubCard() {
  const sub = obj(S.sub);
  const d = daysLeft();
  if (d === null) {
    $('days').textContent = '∞';
    $('days-label').textContent = 'без срока';
    $('sub-until').textContent = '';
  } else {
    $('days').textContent = String(Math.max(d, 0));
    $('days-label').textContent = d > 0 ?
      plural(d, 'день', 'дня', 'дней') + ' ' + plural(d, 'остался', 'осталось', 'осталось') :
      'подписка закончилась';
    $('sub-until').textContent = 'до ' + fmtDate(sub.expire);
  }
  const active = d === null || d > 0;
  const title = str(sub.title);
  $('sub-pill').classList.toggle('bad', !active);
  $('sub-pill-text').textContent = active ? (title ? 'Активна · ' + title : 'Активна') : 'Закончилась';
  const tr = obj(S.traffic);
  $('traffic').textContent =
    'через VPN ' + bytes(tr.proxy) + ' · напрямую ' + bytes(tr.direct);
  return d;
}

function bannerContent(d, status) {
  let b = null;
  if (d !== null && d >= 1 && d <= 3) {
    b = {
      key: 'exp' + d,
      html: '<b>Подписка закончится через ' + d + ' ' + plural(d, 'день', 'дня', 'дней') +
        '.</b> <a href="#" data-tabgo="sub">Продлить</a>',
    };
  }
  if (d !== null && d <= 0) {
    b = {key: 'expired', html: '<b>Подписка закончилась.</b> <a href="#" data-tabgo="sub">Продлить</a>'};
  }
  if (status === 'error' && str(conn().error).startsWith('Не удалось запустить VPN.')) {
    b = {
      key: 'err',
      html: '<b>VPN не запустился.</b> <a href="#" data-go="diagnose">Проверить, в чём дело</a>',
    };
  }
  const problem = str(obj(S.sub).problem);
  if (problem === DEVICE_LIMIT) {
    b = {
      key: 'limit',
      html: '<b>' + esc(DEVICE_LIMIT) + '.</b> Этот компьютер не поместился в подписку. ' +
        'Отключите ненужное устройство и подключитесь снова. ' +
        (acc().has_token === true ? '<a href="#" data-tabgo="sub">Мои устройства</a>' :
          'Устройства — в боте, раздел «Подписка».'),
    };
  } else if (problem) {
    b = {key: 'problem', html: '<b>' + esc(problem) + '</b> <a href="#" data-tabgo="sub">Подписка</a>'};
  }
  return b;
}

function drawBanner(d, status) {
  const b = bannerContent(d, status);
  const el = $('banner');
  if (!b || b.key === bannerClosed) {
    el.hidden = true;
    return;
  }
  $('banner-text').innerHTML = b.html;
  el.dataset.key = b.key;
  el.hidden = false;
}

// The clock on the status line ticks between state events.
function tick() {
  if (!S || !signedIn() || stack.length || tab !== 'home') return;
  if (str(conn().status) === 'on') $('status-sub').textContent = statusLine();
}

function onSpeed(p) {
  const v = obj(p);
  $('down').innerHTML = esc(speed(v.down)) + ' <span class="hint small">Мбит/с</span>';
  $('up').innerHTML = esc(speed(v.up)) + ' <span class="hint small">Мбит/с</span>';
}

// The speed figures belong to one connection: they return to zero when the status
// leaves "on", and while nothing is polled (off, connecting, error), so a late
// figure of the last connection never shows at the start of the next one. While
// reconnecting the program still polls, and its figures stay.
let speedStatus = '';
function followSpeedStatus() {
  const status = str(conn().status);
  if (status !== 'on' && (status !== 'reconnecting' || speedStatus === 'on')) onSpeed({down: 0, up: 0});
  speedStatus = status;
}

// ---------------------------------------------------------------- servers

function bestServer() {
  const all = servers();
  let pool = all.filter((s) => s.lte !== true);
  if (!pool.length) pool = all;
  let best = null;
  for (const s of pool) {
    const p = pingOf(s);
    if (p !== null && (best === null || p < pingOf(best))) best = s;
  }
  return best;
}

function autoNote() {
  const cur = currentServer();
  if (cur) return 'сейчас ' + str(cur.name);
  const best = bestServer();
  if (best) return 'сейчас ' + str(best.name) + ', ' + Math.round(pingOf(best)) + ' мс';
  return 'нажмите «Проверить пинг»';
}

function pingClass(p) {
  return p === null ? 'bad' : p < 120 ? 'good' : p < 250 ? 'mid' : 'bad';
}

function pingText(p) {
  return p === null ? '—' : Math.round(p) + ' мс';
}

// What the server screen shows, so that a state event (one every few seconds while
// connected, with lists of thousands of servers) changes only what differs: the
// automatic row's selection and note, and per server row its selection and ping
// label. The rows are rebuilt only when the servers themselves (keys, names,
// countries, LTE marks, order) change. Null until the screen is first drawn.
let srvView = null;

// A long list is built in parts: the first rows (more than a window holds) at
// once, the rest in batches, each its own task, so the screen shows without
// waiting for thousands of rows. A row's record holds what it shows and, once
// built, its element; state events keep the records of rows not built yet
// current, so every batch shows the latest pings and selection.
const ROWS_AT_ONCE = 40;
const ROWS_PER_TASK = 250;

// The parts of a server that its row is built from; pings and selection are updated in place.
function rowLook(s) {
  return {key: str(s.key), name: str(s.name), country: str(s.country), lte: s.lte === true};
}

function sameLook(a, s) {
  return a.key === str(s.key) && a.name === str(s.name) && a.country === str(s.country) &&
    a.lte === (s.lte === true);
}

function rowRecord(s, chosen) {
  const p = pingOf(s);
  return {
    el: null, label: null, look: rowLook(s), sel: str(s.key) === chosen,
    pingCls: pingClass(p), pingText: pingText(p),
  };
}

function serverRowHtml(r) {
  const l = r.look;
  return '<button class="row' + (r.sel ? ' sel' : '') + '" type="button" data-server="' +
    esc(l.key) + '">' + flagIcon(l) + '<span class="grow"><b>' + esc(l.name) + '</b>' +
    (l.lte ? '<span class="hint block">Для мобильного интернета, «Авто» его не выбирает</span>' : '') +
    '</span><span class="ping ' + r.pingCls + '">' + esc(r.pingText) + '</span>' +
    '<span class="radio"></span></button>';
}

function buildAutoRow() {
  $('auto-list').innerHTML = '<button class="row" type="button" data-server="auto"><span class="ico">' +
    icon('bolt', 20) + '</span><span class="grow"><b>Авто</b><span class="hint block"></span></span>' +
    '<span class="radio"></span></button>';
  const el = $('auto-list').firstElementChild;
  return {el, hint: el.querySelector('.hint'), sel: false, note: null};
}

function appendServerRows(rows, from, count) {
  if (!srvView || srvView.rows !== rows) return; // rebuilt since: the new rows build themselves
  const box = $('server-list');
  const end = Math.min(rows.length, from + count);
  box.insertAdjacentHTML('beforeend', rows.slice(from, end).map(serverRowHtml).join(''));
  let el = box.children[from];
  for (let i = from; i < end; i++, el = el.nextElementSibling) {
    rows[i].el = el;
    rows[i].label = el.querySelector(':scope > .ping');
  }
  if (end < rows.length) setTimeout(() => appendServerRows(rows, end, ROWS_PER_TASK), 0);
}

function buildServerRows(list, chosen) {
  const box = $('server-list');
  srvView.rows = list.map((s) => rowRecord(s, chosen));
  if (!list.length) {
    box.innerHTML =
      '<div class="row static"><span class="hint">Серверы появятся после загрузки подписки</span></div>';
    return;
  }
  box.textContent = '';
  appendServerRows(srvView.rows, 0, ROWS_AT_ONCE);
}

function sameServers(rows, list) {
  if (rows.length !== list.length) return false;
  for (let i = 0; i < rows.length; i++) {
    if (!sameLook(rows[i].look, list[i])) return false;
  }
  return true;
}

function updateServerRows(rows, list, chosen) {
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    const sel = str(list[i].key) === chosen;
    if (sel !== r.sel) {
      r.sel = sel;
      if (r.el) r.el.classList.toggle('sel', sel);
    }
    const p = pingOf(list[i]);
    const cls = pingClass(p);
    if (cls !== r.pingCls) {
      r.pingCls = cls;
      if (r.label) r.label.className = 'ping ' + cls;
    }
    const text = pingText(p);
    if (text !== r.pingText) {
      r.pingText = text;
      if (r.label) r.label.textContent = text;
    }
  }
}

function drawServers() {
  const chosen = str(cfg().server);
  if (!srvView || !$('auto-list').contains(srvView.auto.el)) srvView = {auto: buildAutoRow(), rows: null};
  const auto = srvView.auto;
  if (auto.sel !== (chosen === 'auto')) {
    auto.sel = chosen === 'auto';
    auto.el.classList.toggle('sel', auto.sel);
  }
  const note = autoNote();
  if (auto.note !== note) {
    auto.note = note;
    auto.hint.textContent = 'Сам выбирает лучший пинг · ' + note;
  }
  const list = servers();
  if (srvView.rows && sameServers(srvView.rows, list)) updateServerRows(srvView.rows, list, chosen);
  else buildServerRows(list, chosen);
}

function pingClick(btn) {
  btn.disabled = true;
  call('ping_servers').catch(() => {}).then(() => {
    btn.disabled = false;
  });
}

// ---------------------------------------------------------------- share

function fillShare(r) {
  const box = $('share-qr');
  box.textContent = '';
  // The QR drawing is shown as an image, never inserted as markup.
  const img = document.createElement('img');
  img.alt = 'QR-код';
  img.draggable = false;
  img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(r.qr);
  box.appendChild(img);
  $('share-url').textContent = r.url;
}

function drawShare() {
  if (share) return;
  $('share-qr').innerHTML = '<p class="hint">Загружаем…</p>';
  $('share-url').textContent = '';
  invoke('share_link').then((r) => {
    const v = obj(r);
    if (typeof v.url !== 'string' || typeof v.qr !== 'string') throw new Error('Не удалось получить ссылку');
    share = {url: v.url, qr: v.qr};
    fillShare(share);
  }).catch((e) => {
    $('share-qr').innerHTML = '<p class="hint center">' + esc(errText(e)) + '</p>';
  });
}

// The document's copy command, for web views without a working clipboard interface.
function copyFallback(text) {
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  document.body.appendChild(ta);
  ta.select();
  try {
    document.execCommand('copy');
  } catch (e) {
    // nothing more to try
  }
  ta.remove();
}

function copyShare() {
  if (!share) return;
  const url = share.url;
  const clip = navigator.clipboard;
  let done = null;
  try {
    if (clip && typeof clip.writeText === 'function') {
      done = Promise.resolve(clip.writeText(url)).catch(() => copyFallback(url));
    }
  } catch (e) {
    done = null;
  }
  if (!done) {
    // Copied at once, while the click still counts as the user's gesture.
    copyFallback(url);
    done = Promise.resolve();
  }
  done.then(() => toast('Ссылка скопирована'));
}

function shareTo(kind) {
  if (!share) return;
  const enc = encodeURIComponent;
  const url = kind === 'tg' ?
    'https://t.me/share/url?url=' + enc(share.url) + '&text=' + enc(SHARE_TEXT) :
    'https://wa.me/?text=' + enc(SHARE_TEXT + '\n' + share.url);
  quiet(call('open_url', {url}));
}

// ---------------------------------------------------------------- sign-in

function tgLogin() {
  $('login-err').hidden = true;
  invoke('login_telegram').then(() => {
    $('login-wait').hidden = false;
    $('btn-tg-label').textContent = 'Открыть Telegram ещё раз';
    if (signedIn()) toast('Подтвердите вход в Telegram');
  }, (e) => {
    if (signedIn()) {
      toast(errText(e));
      return;
    }
    $('login-err').textContent = errText(e);
    $('login-err').hidden = false;
  });
}

function onLoginFailed(text) {
  $('login-wait').hidden = true;
  $('btn-tg-label').textContent = 'Войти через Telegram';
  $('login-err').textContent = str(text);
  $('login-err').hidden = false;
}

function showLinkForm() {
  $('link-form').hidden = false;
  $('link-input').focus();
}

function submitLink(e) {
  e.preventDefault();
  const btn = $('link-submit');
  btn.disabled = true;
  $('login-err').hidden = true;
  invoke('login_link', {url: $('link-input').value}).catch((err) => {
    $('login-err').textContent = errText(err);
    $('login-err').hidden = false;
  }).then(() => {
    btn.disabled = false;
  });
}

// ---------------------------------------------------------------- mini-app frames

function remoteSection(t) {
  return $('s-' + t);
}

function frameOf(t) {
  return remoteSection(t).querySelector(':scope > iframe');
}

function appRowsCard() {
  return '<div class="card list mt">' + $('profile-native').innerHTML + '</div>';
}

function placeholderHtml(kind) {
  if (kind === 'link') {
    const cab = str(acc().cabinet);
    return '<h3>Войдите через Telegram</h3><p class="hint">Продление, друзья и поддержка доступны ' +
      'после входа через Telegram. VPN уже работает по вашей ссылке.</p>' +
      '<button class="btn primary" type="button" data-act="tg-login">Войти через Telegram</button>' +
      (cab ? '<button class="btn soft" type="button" data-ext-url="' + esc(cab) +
        '">Открыть кабинет на сайте</button>' : '');
  }
  if (kind === 'expired') {
    return '<h3>Войдите заново</h3><p class="hint">Вход на этом компьютере больше не действует. ' +
      'VPN при этом работает.</p>' +
      '<button class="btn primary" type="button" data-act="tg-login">Войти через Telegram</button>';
  }
  return '<h3>Нет связи с сервером</h3><p class="hint">Вкладка загружается с сайта RorevORU. ' +
    'VPN при этом работает.</p>' +
    '<button class="btn soft" type="button" data-act="retry-remote">Попробовать ещё раз</button>';
}

function fillPlaceholder(t, el, kind) {
  el.innerHTML = placeholderHtml(kind) + (t === 'profile' ? appRowsCard() : '');
}

function removeFrame(t) {
  const f = frameOf(t);
  if (f) f.remove();
}

function removePlaceholder(t) {
  const p = remoteSection(t).querySelector(':scope > .placeholder');
  if (p) p.remove();
}

function drawRemote(t) {
  const sec = remoteSection(t);
  if (acc().has_token !== true) {
    if (t === 'profile') $('profile-native').hidden = true;
    removeFrame(t);
    let p = sec.querySelector(':scope > .placeholder');
    if (!p) {
      p = document.createElement('div');
      p.className = 'placeholder';
      sec.appendChild(p);
    }
    fillPlaceholder(t, p, 'link');
    return;
  }
  removePlaceholder(t);
  if (!frameOf(t)) createFrame(t);
}

function createFrame(t) {
  const f = document.createElement('iframe');
  f.title = REMOTE_TITLES[t];
  remoteSection(t).appendChild(f);
  remoteReady[t] = false;
  invoke('miniapp_url', {tab: t, theme: str(cfg().theme)}).then((url) => {
    if (!f.isConnected) return;
    if (typeof url !== 'string' || !url) throw new Error('no address');
    f.src = url;
    // The time-out belongs to this frame: a frame made later has its own.
    setTimeout(() => {
      if (!remoteReady[t] && f.isConnected) goOffline(t, false);
    }, REMOTE_TIMEOUT_MS);
  }).catch(() => {
    if (f.isConnected) goOffline(t, false);
  });
}

function goOffline(t, expired) {
  if (t === 'profile') $('profile-native').hidden = true;
  removeFrame(t);
  removePlaceholder(t);
  const p = document.createElement('div');
  p.className = 'placeholder';
  fillPlaceholder(t, p, expired ? 'expired' : 'offline');
  remoteSection(t).appendChild(p);
}

function retryRemote(btn) {
  const p = btn.closest('.placeholder');
  if (p) p.remove();
  render();
}

function senderTab(source) {
  for (const t of REMOTE_TABS) {
    const f = frameOf(t);
    if (f && source && f.contentWindow === source) return t;
  }
  return null;
}

function onMessage(e) {
  if (e.origin !== origin()) return;
  const t = senderTab(e.source);
  if (!t) return;
  const m = e.data;
  if (m === null || typeof m !== 'object' || typeof m.velto !== 'string' || !m.velto) return;
  switch (m.velto) {
    case 'ready':
      remoteReady[t] = true;
      if (t === 'profile') $('profile-native').hidden = !!m.rows;
      break;
    case 'open':
      if (typeof m.url === 'string') quiet(call('open_url', {url: m.url}));
      break;
    case 'settings':
      go('settings');
      break;
    case 'diagnose':
      go('diagnose');
      break;
    case 'track':
      quiet(invoke('track', {tab: t + ':' + Array.from(str(m.tab)).slice(0, 20).join('')}));
      break;
    case 'paid':
      quiet(invoke('refresh_subscription'));
      break;
    case 'theme':
      if (['auto', 'light', 'dark'].includes(m.theme)) set({theme: m.theme});
      break;
    case 'unauthorized':
      invoke('refresh_subscription').catch(() => {}).then(() => goOffline(t, true));
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- settings

function switchRow(key, title, hint, disabled) {
  const on = cfg()[key] === true;
  return '<button class="row' + (on ? ' on' : '') + '" type="button" data-toggle="' + esc(key) +
    '" aria-pressed="' + on + '"' + (disabled ? ' disabled' : '') + '><span class="grow"><b>' +
    esc(title) + '</b><span class="hint block">' + esc(hint) +
    '</span></span><span class="toggle"></span></button>';
}

function segButtons(group, current, items) {
  return items.map(([val, label, disabled]) => '<button class="' + (val === current ? 'sel' : '') +
    '" type="button" data-seg="' + group + '" data-val="' + esc(val) + '"' +
    (disabled ? ' disabled' : '') + '>' + esc(label) + '</button>').join('');
}

function linkRow(go, title, hint, disabled) {
  return '<button class="row" type="button" data-go="' + go + '"' + (disabled ? ' disabled' : '') +
    '><span class="grow"><b>' + title + '</b><span class="hint block">' + esc(hint) +
    '</span></span><span class="chev">›</span></button>';
}

function appsLinkHint() {
  const st = cfg();
  if (str(st.mode) !== 'tun') return 'Только в режиме TUN';
  const af = filterCfg();
  const n = strList(af.apps).length;
  if (af.mode === 'all' || n === 0) return 'Все через VPN';
  return (af.mode === 'except' ? 'Все, кроме выбранных' : 'Только выбранные') + ' · ' + n + ' ' +
    plural(n, 'программа', 'программы', 'программ');
}

function drawSettings() {
  const st = cfg();
  const tun = str(st.mode) === 'tun';
  $('seg-mode').innerHTML = segButtons('mode', str(st.mode), [
    ['tun', 'TUN · весь компьютер', S.tun_available === false],
    ['proxy', 'Прокси'],
  ]);
  $('mode-hint').textContent = tun ?
    'Через VPN идут все программы и игры. Фильтр по приложениям работает.' :
    'Через VPN идут браузеры и программы, которые используют системный прокси. Фильтр по приложениям недоступен.';
  $('tg-conn').innerHTML =
    switchRow('kill_switch', 'Защита от утечек',
      'Пропала связь с сервером: интернет ждёт, пока VPN вернётся', !tun) +
    switchRow('auto_reconnect', 'Автопереподключение', 'После сна, смены Wi‑Fi или пропажи сети') +
    switchRow('notifications', 'Системные уведомления', 'Конец подписки, сбои подключения');
  const filters = st.filters === true;
  $('filters-list').innerHTML =
    switchRow('filters', 'Фильтры включены',
      filters ? 'Работают правила ниже' : 'Весь трафик через VPN, правила сохранены') +
    linkRow('apps', 'По приложениям', appsLinkHint(), !filters) +
    linkRow('sites', 'По сайтам',
      st.ru_direct === true ? 'Российские сайты напрямую' : 'Все сайты через VPN', !filters);
  $('tg-start').innerHTML =
    switchRow('autostart', 'Запускать при входе в систему', 'Окно не открывается, только значок в трее') +
    switchRow('auto_connect', 'Сразу подключаться', 'VPN включается сам после запуска');
  $('seg-theme').innerHTML = segButtons('theme', str(st.theme), [
    ['auto', 'Как в системе'], ['light', 'Светлая'], ['dark', 'Тёмная'],
  ]);
  const cap = $('hotkey');
  cap.classList.toggle('rec', hotkeyRec);
  cap.textContent = hotkeyRec ? 'Нажмите сочетание…' : (str(st.hotkey) || 'нет');
  $('version').textContent = 'Версия ' + verLabel(S.version);
  const a = acc();
  $('account-hint').textContent = a.via === 'telegram' ?
    'Вход через Telegram' + (str(a.name) ? ' · ' + str(a.name) : '') : 'Вход по ссылке подписки';
}

function toggleSetting(key) {
  set({[key]: cfg()[key] !== true});
}

function logout() {
  if (window.confirm('Выйти из аккаунта на этом компьютере? VPN выключится.')) {
    quiet(call('logout'));
  }
}

const MODIFIERS = ['Control', 'Alt', 'AltGraph', 'Shift', 'Meta', 'OS'];

function keyName(code) {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  return code;
}

function isTextField(el) {
  if (!(el instanceof Element)) return false;
  if (el.isContentEditable || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  return el.tagName === 'INPUT' &&
    !['button', 'checkbox', 'radio', 'submit', 'reset', 'image', 'range', 'color'].includes(el.type);
}

// While a hotkey is captured on the settings screen, every key press is taken by
// the page; keys typed into a text field always stay with the field.
function onKey(e) {
  if (!hotkeyRec || isTextField(e.target)) return;
  if (!signedIn() || topScreen() !== 'settings') {
    hotkeyRec = false;
    return;
  }
  e.preventDefault();
  e.stopPropagation();
  if (e.key === 'Escape') {
    hotkeyRec = false;
    render();
    return;
  }
  if (MODIFIERS.includes(e.key)) return;
  if (!e.ctrlKey && !e.altKey) {
    toast('Нужно сочетание с Ctrl или Alt');
    return;
  }
  const name = keyName(e.code);
  if (!name) return;
  const combo = [];
  if (e.ctrlKey) combo.push('Ctrl');
  if (e.altKey) combo.push('Alt');
  if (e.shiftKey) combo.push('Shift');
  combo.push(name);
  hotkeyRec = false;
  render();
  set({hotkey: combo.join('+')});
}

// ---------------------------------------------------------------- sites

function shownListKey() {
  return listTab === 'direct' ? 'always_direct' : 'always_proxy';
}

function drawSites() {
  $('tg-ru').innerHTML = switchRow('ru_direct', 'Российские сайты напрямую',
    'Список RorevORU: .ru, .рф, .su, российские сервисы и локальная сеть');
  const t = num(S.rules_updated_at);
  if (t) {
    const d = new Date(t * 1000);
    $('rules-updated').textContent = 'Список обновлён ' + fmtDate(t) + ' в ' + two(d.getHours()) +
      ':' + two(d.getMinutes()) + ', проверяется раз в сутки';
  } else {
    $('rules-updated').textContent = 'Список из установки, обновится при подключении к интернету';
  }
  $('seg-lists').innerHTML = segButtons('lists', listTab, [
    ['proxy', 'Всегда через VPN'], ['direct', 'Всегда напрямую'],
  ]);
  const items = strList(cfg()[shownListKey()]);
  $('domain-list').innerHTML = items.length ? items.map((d) => '<div class="domain"><span>' +
    esc(d) + '</span><button class="wbtn" type="button" data-deldomain="' + esc(d) +
    '" aria-label="Удалить ' + esc(d) + '">' + icon('cross', 16) + '</button></div>').join('') :
    '<p class="hint empty">Пока пусто</p>';
}

function deleteDomain(d) {
  const key = shownListKey();
  set({[key]: strList(cfg()[key]).filter((x) => x !== d)});
}

function submitDomain(e) {
  e.preventDefault();
  const input = $('domain-input');
  const key = shownListKey();
  call('normalize', {kind: 'domain', value: input.value}).then((d) => {
    if (typeof d !== 'string') return;
    const items = strList(cfg()[key]);
    if (!items.includes(d)) set({[key]: items.concat([d])});
    input.value = '';
  }, () => {});
}

// ---------------------------------------------------------------- programs

function exeBase(name) {
  return name.replace(/\.exe$/i, '');
}

function loadProcesses() {
  invoke('list_processes').then((r) => {
    processes = list(r).filter((p) => p !== null && typeof p === 'object' &&
      typeof p.exe === 'string' && p.exe !== '');
  }, () => {
    processes = [];
  }).then(() => {
    if (topScreen() === 'apps' && signedIn()) render();
  });
}

function programRow(name, chosen, running) {
  const base = exeBase(name);
  return '<button class="row' + (chosen ? ' sel' : '') + '" type="button" data-app="' + esc(name) +
    '"><span class="ico flag">' + esc(Array.from(base).slice(0, 1).join('').toUpperCase()) +
    '</span><span class="grow"><b>' + esc(base) + '</b><span class="hint block">' + esc(name) +
    (running ? ' · запущена' : '') + '</span></span><span class="check"></span></button>';
}

function drawApps() {
  const st = cfg();
  const af = filterCfg();
  const mode = str(af.mode);
  const active = mode !== 'all';
  show($('apps-proxy-note'), str(st.mode) !== 'tun');
  $('app-switch').innerHTML = '<button class="row' + (active ? ' on' : '') +
    '" type="button" data-act="apps-switch" aria-pressed="' + active +
    '"><span class="grow"><b>Фильтр по приложениям</b><span class="hint block">' +
    (active ? 'Выбранные программы идут по своим правилам' : 'Все программы через VPN') +
    '</span></span><span class="toggle"></span></button>';
  $('app-modes').innerHTML =
    modeRow('except', 'Все, кроме выбранных', 'Выбранные программы идут напрямую', mode) +
    modeRow('only', 'Только выбранные', 'Через VPN идут только отмеченные программы', mode);
  show($('app-modes'), active);
  show($('apps-block'), active);
  $('apps-title').textContent = mode === 'except' ? 'Напрямую, без VPN' : 'Только через VPN';
  const chosen = strList(af.apps);
  const running = new Set(processes.map((p) => p.exe.toLowerCase()));
  const chosenLow = new Set(chosen.map((n) => n.toLowerCase()));
  const rows = chosen.map((n) => programRow(n, true, running.has(n.toLowerCase())));
  const seen = new Set();
  for (const p of processes) {
    const low = p.exe.toLowerCase();
    if (chosenLow.has(low) || seen.has(low)) continue;
    seen.add(low);
    rows.push(programRow(p.exe, false, true));
  }
  $('app-list').innerHTML = rows.length ? rows.join('') :
    '<div class="row static"><span class="hint">Загружаем список программ…</span></div>';
}

function modeRow(val, title, hint, mode) {
  return '<button class="row' + (mode === val ? ' sel' : '') + '" type="button" data-appmode="' +
    val + '"><span class="grow"><b>' + title + '</b><span class="hint block">' + hint +
    '</span></span><span class="radio"></span></button>';
}

function setFilter(patch) {
  const af = filterCfg();
  set({app_filter: Object.assign({mode: str(af.mode) || 'all', apps: strList(af.apps)}, patch)});
}

function rememberedMode() {
  try {
    const m = window.localStorage.getItem('appmode');
    if (m === 'except' || m === 'only') return m;
  } catch (e) {
    // storage unavailable: the default applies
  }
  return 'except';
}

function appsSwitch() {
  const mode = str(filterCfg().mode);
  if (mode !== 'all') {
    try {
      window.localStorage.setItem('appmode', mode);
    } catch (e) {
      // storage unavailable: the mode is not remembered
    }
  }
  setFilter({mode: mode === 'all' ? rememberedMode() : 'all'});
}

function toggleApp(name) {
  const apps = strList(filterCfg().apps);
  const low = name.toLowerCase();
  const has = apps.some((a) => a.toLowerCase() === low);
  setFilter({apps: has ? apps.filter((a) => a.toLowerCase() !== low) : apps.concat([name])});
}

function pickExe() {
  call('pick_exe').then((name) => {
    if (typeof name !== 'string' || !name) return;
    const apps = strList(filterCfg().apps);
    if (!apps.includes(name)) setFilter({apps: apps.concat([name])});
  }, () => {});
}

// ---------------------------------------------------------------- diagnostics

const WAITING_STEPS = [
  ['internet', 'Интернет'], ['sub', 'Подписка'], ['server', 'Серверы'], ['sites', 'Сайты через VPN'],
];

function stepHtml(title, note, ok, running) {
  let cls = '';
  let mark = '';
  if (ok === true) {
    cls = ' ok';
    mark = '✓';
  } else if (ok === false) {
    cls = ' bad';
    mark = '!';
  } else if (running) {
    cls = ' run';
  }
  return '<div class="step"><span class="badge' + cls + '">' + mark +
    '</span><span class="grow"><b>' + esc(title) + '</b><span class="hint block">' + esc(note) +
    '</span></span></div>';
}

function drawDiagnose() {
  const running = diag === 'run';
  const result = diag !== null && typeof diag === 'object' ? diag : null;
  $('diag-steps').innerHTML = result ?
    list(result.steps).map((s) => obj(s)).map((s) => stepHtml(s.title, s.note, s.ok, false)).join('') :
    WAITING_STEPS.map(([, title]) =>
      stepHtml(title, running ? 'Проверяем…' : 'Ждёт проверки', null, running)).join('');
  const hint = result ? str(result.hint) : '';
  $('diag-hint').textContent = hint;
  show($('diag-hint'), hint !== '');
  const b = $('btn-diag');
  b.textContent = running ? 'Проверяем…' : result ? 'Проверить ещё раз' : 'Проверить';
  b.disabled = running;
  $('btn-report').disabled = !result || running || reportState !== 'idle';
}

function runDiagnostics() {
  diag = 'run';
  reportState = 'idle';
  $('btn-report').textContent = 'Отправить журнал в поддержку';
  render();
  invoke('run_diagnostics').then((r) => {
    diag = r !== null && typeof r === 'object' ? r : {steps: [], hint: ''};
  }, (e) => {
    diag = null;
    toast(errText(e));
  }).then(render);
}

function sendReport() {
  if (diag === null || typeof diag !== 'object') return;
  const b = $('btn-report');
  reportState = 'sending';
  b.disabled = true;
  b.textContent = 'Отправляем…';
  invoke('send_report', {diag}).then(() => {
    reportState = 'sent';
    b.textContent = 'Отправлено: ответ придёт в бот и во вкладку «Поддержка»';
    b.disabled = true;
  }, (e) => {
    reportState = 'idle';
    b.textContent = 'Отправить журнал в поддержку';
    b.disabled = false;
    const text = errText(e);
    toast(text === 'unauthorized' ? 'Войдите заново' : text);
  });
}

// ---------------------------------------------------------------- update

const updRunning = () => upd !== null && !upd.err;

function updateLabel() {
  return verLabel(obj(U).latest).replace(/ \(тестовая\)$/, '');
}

function updateLine() {
  if (upd && upd.err) return upd.err;
  if (upd && upd.installing) return 'Устанавливаем. Система спросит разрешение, потом RorevORU откроется сам';
  if (upd) return upd.pct > 0 ? 'Скачиваем… ' + upd.pct + '%' : 'Скачиваем…';
  const line = str(obj(U).notes).split('\n').find((l) => l.trim() !== '');
  return line || 'Обновление займёт меньше минуты, настройки сохранятся';
}

function drawUpdate() {
  const available = U !== null && obj(U).available === true;
  show($('update-card'), available);
  if (!available) return;
  const label = updateLabel();
  const line = updateLine();
  $('update-title').textContent = 'Вышла версия ' + label;
  $('update-sub').textContent = line;
  const btn = $('update-btn');
  btn.disabled = updRunning();
  btn.textContent = upd && upd.err ? 'Ещё раз' : 'Обновить';
  show($('update-bar'), updRunning());
  $('update-fill').style.width = (upd && upd.installing ? 100 : upd && upd.pct ? upd.pct : 0) + '%';
  $('update-hint').textContent = updRunning() ? line : 'Есть версия ' + label + '. Нажмите, чтобы обновить';
}

function startUpdate() {
  if (updRunning()) return;
  upd = {pct: 0};
  drawUpdate();
  invoke('install_update').catch((e) => {
    upd = {err: errText(e)};
    drawUpdate();
  });
}

function versionRow() {
  if (U && U.available === true) {
    startUpdate();
    return;
  }
  const hint = $('update-hint');
  hint.textContent = 'Проверяем…';
  invoke('check_update').then((r) => {
    U = r !== null && typeof r === 'object' ? r : null;
    if (U && U.available === true) drawUpdate();
    else hint.textContent = 'У вас последняя версия';
  }, () => {
    hint.textContent = 'Не удалось проверить, нет связи с сервером';
  });
}

function onUpdateProgress(p) {
  const v = obj(p);
  if (v.installing === true) {
    upd = {installing: true};
  } else {
    const total = num(v.total);
    const pct = total > 0 ? Math.floor(num(v.done) * 100 / total) : 0;
    upd = {pct: Math.min(100, Math.max(0, pct))};
  }
  drawUpdate();
}

// ---------------------------------------------------------------- clicks

function scrollToSection(id) {
  requestAnimationFrame(() => {
    const el = $(id);
    const area = el && el.closest('.scroll');
    if (area) area.scrollTop = el.offsetTop;
  });
}

// Attribute rules in order of precedence; each returns true when it handled the click.
function navClick(el, e) {
  const d = el.dataset;
  if (el.tagName === 'A' && 'ext' in d) {
    e.preventDefault();
    quiet(invoke('open_url', {url: el.href}));
  } else if ('extUrl' in d) {
    quiet(invoke('open_url', {url: d.extUrl}));
  } else if ('tabgo' in d) {
    e.preventDefault();
    openTab(d.tabgo);
  } else if ('tab' in d) {
    openTab(d.tab);
  } else if ('go' in d) {
    e.preventDefault();
    go(d.go);
    if (d.scroll) scrollToSection(d.scroll);
  } else if ('back' in d) {
    back();
  } else {
    return false;
  }
  return true;
}

function actionClick(el) {
  const d = el.dataset;
  if ('server' in d) set({server: d.server});
  else if ('toggle' in d) toggleSetting(d.toggle);
  else if (d.seg === 'lists') {
    listTab = d.val === 'direct' ? 'direct' : 'proxy';
    render();
  } else if ('seg' in d) set({[d.seg]: d.val});
  else if ('appmode' in d) setFilter({mode: d.appmode});
  else if ('app' in d) toggleApp(d.app);
  else if ('deldomain' in d) deleteDomain(d.deldomain);
  else if (d.act === 'tg-login') tgLogin();
  else if (d.act === 'apps-switch') appsSwitch();
  else if ('share' in d) shareTo(d.share);
  else if (d.act === 'retry-remote') retryRemote(el);
  else return false;
  return true;
}

const ID_ACTIONS = {
  'btn-min': () => quiet(Promise.resolve().then(() => window.bridge.window.minimize())),
  'btn-hide': () => quiet(Promise.resolve().then(() => window.bridge.window.hide())),
  'power': () => quiet(call('toggle')),
  'server-row': () => go('servers'),
  'btn-renew': () => openTab('sub'),
  'share-copy': copyShare,
  'banner-close': () => {
    bannerClosed = $('banner').dataset.key || '';
    render();
  },
  'btn-ping': pingClick,
  'btn-tg': tgLogin,
  'btn-link': showLinkForm,
  'btn-exe': pickExe,
  'hotkey-row': () => {
    hotkeyRec = !hotkeyRec;
    render();
  },
  'update-row': versionRow,
  'update-btn': startUpdate,
  'logout-row': logout,
  'quit-row': () => quiet(invoke('quit_app')),
  'btn-diag': runDiagnostics,
  'btn-report': sendReport,
};

function onClick(e) {
  const el = e.target instanceof Element ? e.target.closest('button, a') : null;
  if (!el || el.disabled) return;
  if (navClick(el, e) || actionClick(el)) return;
  const action = ID_ACTIONS[el.id];
  if (action) action(el);
}

// ---------------------------------------------------------------- events and start-up

function onState(p) {
  if (p === null || typeof p !== 'object' || Array.isArray(p)) return;
  if (!('rules_updated_at' in p) && S) p.rules_updated_at = S.rules_updated_at;
  S = p;
  followSpeedStatus();
  render();
}

function onOpenTab(name) {
  if (name === 'servers') {
    openTab('home');
    go('servers');
  } else if (TABS.includes(name)) {
    openTab(name);
  }
}

function listen(name, fn) {
  try {
    window.bridge.listen(name, fn);
  } catch (e) {
    // without the bridge the page stays as loaded
  }
}

function start() {
  document.addEventListener('click', onClick);
  $('link-form').addEventListener('submit', submitLink);
  $('domain-form').addEventListener('submit', submitDomain);
  document.addEventListener('keydown', onKey, true);
  window.addEventListener('message', onMessage);
  listen('state', onState);
  listen('speed', onSpeed);
  listen('update', (p) => {
    U = p !== null && typeof p === 'object' ? p : null;
    drawUpdate();
  });
  listen('update-progress', onUpdateProgress);
  listen('open-tab', onOpenTab);
  listen('login-failed', onLoginFailed);
  darkQuery.addEventListener('change', () => {
    if (S) applyTheme();
  });
  setInterval(tick, 1000);

  invoke('get_state').then((st) => {
    if (st === null || typeof st !== 'object' || Array.isArray(st)) return;
    S = st;
    followSpeedStatus();
    render();
    if (signedIn() && !servers().some((s) => pingOf(s) !== null)) quiet(invoke('ping_servers'));
    invoke('update_info').then((u) => {
      if (u !== null && typeof u === 'object') {
        U = u;
        drawUpdate();
      }
    }, () => {});
  }, () => {});
}

start();
