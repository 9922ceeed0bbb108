// State fixtures for the page tests: realistic state objects as the program
// sends them with `get_state` and the `state` event, plus the answers of the
// other commands. Every builder returns a fresh object, so tests may change it.

export const ORIGIN = 'https://rorevoru.example';
export const VERSION = '0.1.1-alpha';
export const TZ = 'Europe/Moscow';
// 10 March 2025, 12:00:00 in Moscow (UTC+3, no daylight saving).
export const NOW_MS = Date.UTC(2025, 2, 10, 9, 0, 0);
export const NOW = NOW_MS / 1000;
export const DAY = 86400;

// Text that would run script or load an image if inserted as markup.
export const HOSTILE = '<img src=x onerror="window.__pwned=1">&amp;\'"';

export function settings(over = {}) {
  return {
    mode: 'tun',
    server: 'auto',
    kill_switch: false,
    auto_reconnect: true,
    notifications: true,
    autostart: true,
    auto_connect: false,
    theme: 'light',
    filters: true,
    app_filter: { mode: 'all', apps: [] },
    ru_direct: true,
    always_proxy: [],
    always_direct: [],
    hotkey: 'Ctrl+Alt+P',
    ...over,
  };
}

// Servers as the subscription import names them: a flag at the start of the
// name gives the country code. Pings cover the label boundaries 120 and 250.
export function servers() {
  return [
    { country: 'NL', key: 'nl-ams', lte: false, name: '🇳🇱 Нидерланды', ping: 119 },
    { country: 'DE', key: 'de-fra', lte: false, name: '🇩🇪 Германия', ping: 120 },
    { country: 'FI', key: 'fi-hel', lte: false, name: '🇫🇮 Финляндия', ping: 249 },
    { country: 'ZZ', key: 'zz-1', lte: false, name: 'Занзибар', ping: 250 },
    { country: 'RU', key: 'ru-lte', lte: true, name: '🇷🇺 Москва LTE', ping: 30 },
    { country: '', key: 'nf-1', lte: false, name: 'noflag', ping: null },
  ];
}

export function conn(over = {}) {
  return {
    detail: '',
    down_speed: 0,
    error: '',
    mode: null,
    now: '',
    since: 0,
    status: 'off',
    up_speed: 0,
    ...over,
  };
}

export function account(over = {}) {
  return {
    cabinet: `${ORIGIN}/s/abcDEF123`,
    has_token: true,
    logged_in: true,
    name: 'Анна',
    via: 'telegram',
    ...over,
  };
}

// A signed-in user with a token, off, a subscription 20 days from its end.
export function snapshot(over = {}) {
  const s = {
    account: account(over.account),
    api: over.api ?? ORIGIN,
    conn: conn(over.conn),
    servers: over.servers ?? servers(),
    settings: settings(over.settings),
    sub: { expire: NOW + 20 * DAY - 3600, fetched_at: NOW - 600, problem: '', title: '', ...over.sub },
    traffic: { direct: 5 * 1048576, month_direct: 0, month_proxy: 0, proxy: 3 * 1073741824, ...over.traffic },
    tun_available: over.tun_available ?? true,
    version: over.version ?? VERSION,
  };
  s.rules_updated_at = 'rules_updated_at' in over ? over.rules_updated_at : NOW - DAY;
  return s;
}

// The `state` event carries the snapshot without `rules_updated_at`.
export function stateEvent(s) {
  const copy = structuredClone(s);
  delete copy.rules_updated_at;
  return copy;
}

export function signedOut() {
  return snapshot({
    account: { cabinet: '', has_token: false, logged_in: false, name: '', via: '' },
    servers: [],
    sub: { expire: 0 },
  });
}

export function signedInByLink() {
  return snapshot({ account: { has_token: false, via: 'link', name: '' } });
}

// Connected in TUN mode through the German server for 1 h 2 min 3 s.
export function connected(over = {}) {
  return snapshot({
    ...over,
    conn: { status: 'on', since: NOW - 3723, mode: 'tun', now: 'de-fra', ...over.conn },
  });
}

// A QR-shaped SVG in the program's form: 21 modules of 8 px and a quiet zone
// of 4 modules on a 232 px square; finder squares and a fixed data pattern.
function qrSvg() {
  const finder = (r, c) =>
    [[0, 0], [0, 14], [14, 0]].some(([fr, fc]) => {
      const y = r - fr;
      const x = c - fc;
      if (y < 0 || y > 6 || x < 0 || x > 6) return false;
      return y === 0 || y === 6 || x === 0 || x === 6 || (y >= 2 && y <= 4 && x >= 2 && x <= 4);
    });
  const inFinderZone = (r, c) => (r < 8 && (c < 8 || c > 12)) || (r > 12 && c < 8);
  let d = '';
  for (let r = 0; r < 21; r++) {
    for (let c = 0; c < 21; c++) {
      const dark = inFinderZone(r, c) ? finder(r, c) : (r * 7 + c * 13 + ((r * c) % 5)) % 3 === 0;
      if (!dark) continue;
      const x = (c + 4) * 8;
      const y = (r + 4) * 8;
      d += `M${x} ${y}h8v8H${x}V${y}`;
    }
  }
  return (
    '<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" ' +
    'width="232" height="232" viewBox="0 0 232 232" shape-rendering="crispEdges">' +
    `<rect x="0" y="0" width="232" height="232" fill="#ffffff"/><path fill="#000000" d="${d}"/></svg>`
  );
}

export function shareResult(url = 'https://sub.rorevoru.example/s/abcDEF123?fmt=raw#main') {
  return { qr: qrSvg(), url };
}

export function diagResult(over = {}) {
  return {
    hint: 'Проверьте интернет-соединение',
    steps: [
      { id: 'internet', note: '34 мс', ok: true, title: 'Интернет' },
      { id: 'sub', note: 'до 30.03.2025', ok: true, title: 'Подписка' },
      { id: 'server', note: 'нет ответа', ok: false, title: 'Серверы' },
      { id: 'sites', note: 'VPN не подключён', ok: null, title: 'Сайты через VPN' },
    ],
    ...over,
  };
}

export function updateInfo(over = {}) {
  return {
    available: true,
    checked_at: NOW - 60,
    current: VERSION,
    latest: '0.2.0-beta',
    notes: '\n  \nИсправлены ошибки подключения\nЕщё строка',
    ...over,
  };
}

export function processes() {
  return [
    { exe: 'firefox.exe', path: 'C:\\Program Files\\Mozilla Firefox\\firefox.exe' },
    { exe: 'Steam.exe', path: 'C:\\Program Files (x86)\\Steam\\Steam.exe' },
    { exe: 'telegram.exe', path: 'C:\\Users\\u\\AppData\\Roaming\\Telegram Desktop\\telegram.exe' },
  ];
}

// A large subscription of `n` servers: flags and text badges, every tenth one
// LTE, every seventh without a ping; `seed` varies only the pings, so two seeds
// give the same list with new pings (as after a ping run).
export function manyServers(n, seed = 1) {
  const countries = [['NL', 'Нидерланды'], ['DE', 'Германия'], ['FI', 'Финляндия'], ['US', 'США'], ['JP', 'Япония'],
    ['TR', 'Турция'], ['ZZ', 'Занзибар'], ['', 'Без страны'], ['KZ', 'Казахстан'], ['GB', 'Британия']];
  const out = [];
  for (let i = 0; i < n; i++) {
    const [country, name] = countries[i % countries.length];
    const ping = i % 7 === 3 ? null : 20 + ((i * 7919 + seed * 104729) % 400);
    out.push({ country, key: `srv-${i}`, lte: i % 10 === 9, name: `${name} ${i}`, ping });
  }
  return out;
}
