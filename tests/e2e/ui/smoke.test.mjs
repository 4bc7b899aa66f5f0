// The built front end (dist/) in Debian's chromium, against a stand-in for the
// program's panel: every page with its texts, saving and refusals, live
// events, the notices, and the window bridge under the window's policy.
// Screenshots go to $TQ_ARTIFACTS_DIR (default build/ui-e2e).
import { test, before, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBackend } from './fake-backend.mjs';
import { makeSnapshot, makeLog } from '../../../ui/tests/fixtures.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const distDir = path.join(root, 'dist');
const artifacts = process.env.TQ_ARTIFACTS_DIR ?? path.join(root, 'build', 'ui-e2e');
const { chromium } = createRequire(path.join(root, 'ui', 'package.json'))('playwright-core');

const NOT_SIGNED_IN =
  'This browser isn\'t signed in to TavreluneQuenvale. Use "Open in Browser" in the tray icon menu to open the control panel.';
const ACCESS_OFF =
  'Browser access was turned off. To use the control panel here again, turn it back on from the Dashboard in the TavreluneQuenvale window, then choose "Open in Browser" in the tray icon menu.';
const RECONNECTING = 'Lost the connection to TavreluneQuenvale. Reconnecting\u2026';

const LIBRARIES = [
  { name: 'Films', collectionType: 'movies', locations: ['/srv/films'], itemId: 'x1' },
  { name: 'Books', collectionType: 'books', locations: ['/srv/books', '/srv/more-books'], itemId: null },
];

function startLogs() {
  return [
    makeLog(1, 'info', 'web', 'browser control panel listening'),
    makeLog(2, 'warn', 'net::upnp', 'no gateway answered'),
    makeLog(3, 'debug', 'syncplay::server', 'client hello'),
    makeLog(4, 'trace', 'syncplay::room', 'never shown'),
    makeLog(5, 'error', 'jellyfin::process', 'Jellyfin exited\nwith code 1'),
  ];
}

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

before(() => fs.mkdirSync(artifacts, { recursive: true }));

// Browsers of a test that failed half-way.
const openBrowsers = new Set();
afterEach(async () => {
  for (const close of [...openBrowsers]) await close();
});

// A fresh browser profile per page; the page records script errors and
// policy violations, and finish() fails the test on any.
async function openPage(backend, { init, viewport = { width: 1080, height: 740 } } = {}) {
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-chromium-'));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
  });
  const closeAll = async () => {
    if (!openBrowsers.delete(closeAll)) return;
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  };
  openBrowsers.add(closeAll);
  try {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.url.replace(/\/$/, '') });
    const page = context.pages()[0] ?? (await context.newPage());
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    if (init) await init(page);
    await page.goto(backend.url);
    page.finish = async () => {
      const violations = await page.evaluate(() => window.__violations);
      await closeAll();
      assert.deepEqual([...problems, ...violations], [], 'no script errors and no policy violations');
    };
    return page;
  } catch (e) {
    await closeAll();
    throw e;
  }
}

const text = (page, t) => page.getByText(t, { exact: true }).first();
const shows = (page, t) => text(page, t).waitFor({ timeout: 5000 });
const nav = (page, label) => page.locator('nav button', { hasText: label }).click();
const toast = (page) => page.locator('.toast');

// Views redraw after the event that changed them; wait (bounded) for it.
async function eventually(check, what) {
  for (let i = 0; i < 250; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`never came true: ${what}`);
}

async function showsAll(page, texts) {
  for (const t of texts) await shows(page, t);
}

// The main area scrolls by itself: one picture of its top, one of its end.
async function shot(page, name) {
  const scroll = (to) => page.evaluate((y) => document.querySelector('main').scrollTo(0, y === 'end' ? 1e9 : 0), to);
  await scroll('top');
  await page.screenshot({ path: path.join(artifacts, `${name}.png`) });
  await scroll('end');
  await page.screenshot({ path: path.join(artifacts, `${name}-end.png`) });
}

test('browser: the five pages, saving, refusals, live events and the log', async () => {
  const backend = await startFakeBackend({ distDir, snapshot: makeSnapshot(), logs: startLogs(), libraries: LIBRARIES });
  try {
    const page = await openPage(backend);

    // Dashboard
    await showsAll(page, [
      'Dashboard',
      'Host a Syncplay server and a Jellyfin server for Calverine and other Syncplay clients.',
      "Keeps everyone's playback in sync.",
      'Port 8999',
      '2 users',
      '192.168.1.20:8999',
      'Your media library, streamed to Calverine.',
      'Version 10.10.7',
      'http://localhost:8096',
      'Let friends outside your home network connect.',
      'Encryption (DuckDNS)',
      'Port forwarding (UPnP)',
      'Closing the window keeps the servers running in the tray.',
      'Starts minimized to the tray',
      'Turning this off disconnects this browser tab',
      'Version 1.1.1',
      'Up to date',
      'Checks GitHub every few hours and installs new versions when nobody is using Syncplay',
      'v1.1.1',
    ]);
    assert.equal(await page.getByRole('button', { name: 'Open in browser' }).count(), 0, 'never in a browser');
    assert.equal((await page.locator('nav button.active').innerText()).trim(), 'Dashboard');
    // One dot per service with a coloured state; the Network one is neutral ("Off").
    assert.deepEqual(await page.locator('nav .dot').evaluateAll((d) => d.map((e) => [e.className, e.title])), [
      ['dot ok', '2 users'],
      ['dot ok', 'Running'],
    ]);
    // The "This PC" address has Open, the Syncplay ones never.
    assert.equal(await page.locator('.addr', { hasText: 'This PC' }).getByRole('button', { name: 'Open' }).count(), 1);
    assert.equal(await page.locator('.addr', { hasText: 'On your network' }).getByRole('button', { name: 'Open' }).count(), 0);
    // A null address shows the en dash.
    assert.equal(await page.locator('.addr', { hasText: 'Over the internet' }).first().locator('.muted').innerText(), '–');
    await shot(page, 'dashboard');

    // A switch saves the whole settings at once, without a toast.
    await page.locator('label.toggle', { hasText: 'Automatic updates' }).click();
    await page.waitForFunction(() => document.querySelector('label.toggle input:checked') !== null);
    const [, sent] = backend.state.calls.findLast(([c]) => c === 'update_settings');
    const expected = makeSnapshot().settings;
    expected.updates.auto = true;
    assert.deepEqual(sent.settings, expected);
    assert.equal(await toast(page).count(), 0);

    // "Syncplay settings" leads to the same page as the navigation.
    await page.getByRole('button', { name: 'Syncplay settings' }).click();
    await showsAll(page, [
      'A Syncplay 1.7-compatible server built into this app',
      'Connections are unencrypted. Set up DuckDNS on the Network page to enable TLS.',
      'Changing the port restarts the server and disconnects everyone.',
      'movie night',
      'Paused',
      'ana, ben',
      'Asks your router to forward TCP 8999 to this PC',
    ]);
    assert.equal((await page.locator('nav button.active').innerText()).trim(), 'Syncplay');
    await shot(page, 'syncplay');

    const save = page.getByRole('button', { name: 'Save', exact: true });
    const revert = page.getByRole('button', { name: 'Revert' });
    const port = page.getByLabel('Port', { exact: true });
    assert.ok(await save.isDisabled());
    await port.fill('9100');
    await eventually(() => save.isEnabled(), 'an edit enables Save');
    assert.ok(await revert.isEnabled());
    await port.fill('08999'); // the same value as stored
    await eventually(() => save.isDisabled(), 'a value equal to the stored one is not a change');

    // A refused port: the exact text in an error toast, the edit stays.
    await port.fill('80');
    await save.click();
    await toast(page).getByText('Syncplay port must be between 1024 and 65535').waitFor();
    assert.match(await toast(page).getAttribute('class'), /\berr\b/);
    assert.equal(await port.inputValue(), '80');
    assert.ok(await save.isEnabled(), 'the refused edit stays');

    // Revert, then a real save.
    await revert.click();
    await eventually(async () => (await port.inputValue()) === '8999', 'Revert shows the stored port');
    await port.fill('9100');
    await page.getByPlaceholder('Shown to everyone who joins').fill('Welcome!');
    await save.click();
    await toast(page).getByText('Syncplay settings saved').waitFor();
    await eventually(() => save.isDisabled(), 'clean again after the save');
    assert.equal(backend.state.snapshot.settings.syncplay.port, 9100);
    assert.equal(backend.state.snapshot.settings.syncplay.motd, 'Welcome!');
    await shows(page, 'Asks your router to forward TCP 9100 to this PC');

    // Live status: a new snapshot redraws rooms and the badge.
    const live = structuredClone(backend.state.snapshot);
    live.syncplay = { ...live.syncplay, users: 1, rooms: [{ name: 'quiz', users: ['cleo'], paused: false }] };
    backend.pushStatus(live);
    await showsAll(page, ['quiz', 'Playing', 'cleo', '1 user']);

    // Jellyfin
    await nav(page, 'Jellyfin');
    await showsAll(page, [
      'Jellyfin 10.10.7',
      'http://192.168.1.20:8096',
      'Set up DuckDNS on the Network page to serve Jellyfin over HTTPS.',
      'Libraries',
      'Films',
      'Movies',
      'Books',
      'Mixed',
      '/srv/more-books',
      'Changing a port restarts Jellyfin.',
      'Asks your router to forward TCP 8096 to this PC',
    ]);
    assert.equal(await page.locator('.sub', { hasText: 'Signed in as' }).innerText(), 'Signed in as admin on Living room.');
    const filmsFolder = page.locator('.loc', { hasText: '/srv/films' }).getByRole('button', { name: 'Remove folder' });
    assert.ok(await filmsFolder.isDisabled());
    assert.equal(await filmsFolder.getAttribute('title'), 'A library needs at least one folder');
    const addButton = page.getByRole('button', { name: 'Add library' });
    await page.getByPlaceholder('Movies').fill('   ');
    await page.getByRole('button', { name: 'Browse' }).click();
    await page.waitForFunction(() => document.querySelector('input[placeholder="Choose a folder"]').value === '/srv/media/new');
    assert.ok(await addButton.isDisabled(), 'a name of spaces only is not enough');
    await shot(page, 'jellyfin');
    await page.getByPlaceholder('Movies').fill('Home');
    await page.getByLabel('Content').selectOption('homevideos');
    await addButton.click();
    await toast(page).getByText('Added Home').waitFor();
    await showsAll(page, ['Home', 'Home videos & photos']);
    assert.deepEqual(backend.state.calls.findLast(([c]) => c === 'jellyfin_add_library')[1], {
      name: 'Home',
      collectionType: 'homevideos',
      path: '/srv/media/new',
    });
    // Removal asks once.
    const films = page.locator('.libs li', { hasText: 'Films' });
    await films.getByRole('button', { name: 'Remove', exact: true }).click();
    await films.getByRole('button', { name: 'Really remove?' }).click();
    await toast(page).getByText('Removed Films').waitFor();
    await page.locator('.libs li', { hasText: 'Films' }).waitFor({ state: 'detached' });

    // Network
    await nav(page, 'Network');
    await showsAll(page, [
      'Everything here is optional. On your own network, friends can always connect with the LAN address.',
      'DuckDNS and HTTPS',
      'Stored in your system\'s credential store, never shown again.',
      'Mappings are only made for servers that are switched on.',
      'This PC on your network',
      '192.168.1.20',
      'unknown',
      'TCP 9100',
    ]);
    const saveToken = page.getByRole('button', { name: 'Save token' });
    const tokenField = page.getByLabel('DuckDNS token');
    await tokenField.fill('   ');
    assert.ok(await saveToken.isDisabled());
    await tokenField.fill('abc-123');
    await saveToken.click();
    await toast(page).getByText('DuckDNS token saved').waitFor();
    await eventually(async () => (await tokenField.inputValue()) === '', 'the token field empties');
    assert.equal(await tokenField.getAttribute('placeholder'), 'Saved. Enter a new token to replace it');
    await page.getByRole('button', { name: 'Remove' }).waitFor();
    // Mappings and certificate facts from a live snapshot.
    const net = structuredClone(backend.state.snapshot);
    net.tls = { phase: 'ready', host: 'myhome.duckdns.org', notAfter: 1780000000, renewAt: null, staging: false, error: 'DNS timed out', duckdnsIp: '203.0.113.9' };
    net.upnp = {
      active: true, gateway: 'http://gw/desc.xml', localIp: '192.168.1.20', externalIp: '203.0.113.9', doubleNat: false, error: null,
      mappings: [
        { port: 8999, label: 'Syncplay', state: 'manual', error: null },
        { port: 9100, label: 'Jellyfin HTTP', state: 'error', error: 'ConflictInMappingEntry' },
      ],
    };
    backend.pushStatus(net);
    await showsAll(page, ['Already forwarded', 'Failed', 'Not forwarded', 'Renewal failed', 'Renew now', 'DuckDNS points to', 'ConflictInMappingEntry']);
    assert.equal(await page.locator('.notice.warn', { hasText: 'DNS timed out' }).count(), 1);
    assert.equal(await page.locator('.kv', { hasText: 'Renews' }).locator('span').nth(5).innerText(), '–');
    await shot(page, 'network');

    // Logs
    await nav(page, 'Logs');
    await showsAll(page, ['browser control panel listening', 'no gateway answered']);
    const lines = () => page.locator('.logbox .line').evaluateAll((l) => l.map((e) => e.className));
    const linesAre = (want, what) => eventually(async () => JSON.stringify(await lines()) === JSON.stringify(want), what);
    await linesAre(['line info', 'line warn', 'line error'], 'Info shows error, warn and info');
    await page.getByLabel('Level').selectOption('error');
    await linesAre(['line error'], 'Errors shows only errors');
    await page.getByLabel('Level').selectOption('debug');
    await linesAre(['line info', 'line warn', 'line debug', 'line error'], 'trace is never shown');
    await page.getByPlaceholder('Filter').fill('  UPNP ');
    await linesAre(['line warn'], 'the filter is trimmed and ignores case');
    await page.getByPlaceholder('Filter').fill('debug');
    await linesAre([], 'the level word is not searched');
    await page.getByPlaceholder('Filter').fill('');
    backend.pushLog('info', 'web', 'a brand new line');
    await shows(page, 'a brand new line');
    await shot(page, 'logs');

    // A burst: the box follows to the newest line, and holds only the rows in view.
    for (let i = 0; i < 300; i++) backend.pushLog('info', 'syncplay::server', `burst ${i}`);
    // Formatting characters the program let through still show as text, never as formatting.
    backend.pushLog('info', 'syncplay::server', 'bob \u202e!dekcah\u202c joined\u2028\u0085\u009b2J');
    const spoof = page.locator('.logbox .line').last().locator('.msg');
    await eventually(async () => (await spoof.innerText()) === 'bob \\u{202e}!dekcah\\u{202c} joined\\u{2028}\\u{85}\\u{9b}2J', 'escapes shown');
    assert.equal(await spoof.locator('.esc').count(), 5);
    await text(page, 'burst 299').waitFor();
    assert.ok((await page.locator('.logbox .line').count()) < 100, 'far fewer rows than the 306 lines');
    // A message's line feed is a break inside its line, not an escape.
    await page.getByLabel('Level').selectOption('error');
    await linesAre(['line error'], 'only the error line');
    assert.equal(await page.locator('.logbox .line .msg').innerText(), 'Jellyfin exited\nwith code 1');
    await page.getByLabel('Level').selectOption('info');

    await page.getByRole('button', { name: 'Copy' }).click();
    await toast(page).getByText('Copied').waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied.split('\n')[0], '2026-01-01T00:00:01.000Z INFO web: browser control panel listening');
    assert.ok(copied.includes('ERROR jellyfin::process: Jellyfin exited\nwith code 1'));

    await page.getByRole('button', { name: 'Clear' }).click();
    await shows(page, 'No log lines.');
    assert.deepEqual(backend.state.logs, []);
    await page.finish();
  } finally {
    await backend.close();
  }
});

// What the Logs box shows: rows in the document, the messages of the rows in view, the
// row at its top edge, and its scroll position.
const logView = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('.logbox');
    const b = box.getBoundingClientRect();
    const lines = [...box.querySelectorAll('.line')];
    const inView = lines.filter((l) => {
      const r = l.getBoundingClientRect();
      return r.bottom > b.top + 2 && r.top < b.bottom - 2;
    });
    // Just under the top edge, past the box's border and the part of its padding in view.
    const edge = b.top + 1 + Math.max(0, 12 - box.scrollTop) + 3;
    const atTop = document.elementFromPoint(b.left + 40, edge)?.closest('.line');
    return {
      drawn: lines.length,
      inView: inView.map((l) => l.querySelector('.msg').textContent),
      atTop: atTop?.querySelector('.msg').textContent ?? null,
      rowHeight: lines[0]?.getBoundingClientRect().height ?? 0,
      top: box.scrollTop,
      room: box.scrollHeight - box.clientHeight,
      height: box.clientHeight,
    };
  });
const scrollLogs = (page, y) => page.evaluate((to) => (document.querySelector('.logbox').scrollTop = to), y);
const numbers = (msgs) => msgs.map((m) => Number(/^entry (\d+)/.exec(m)?.[1]));

test('browser: with 2,000 log lines the box holds only the rows in view, and each scroll shows the right ones', async () => {
  const many = Array.from({ length: 2000 }, (_, i) => makeLog(i + 1, 'info', 'web', `entry ${i + 1}`));
  many[999] = makeLog(1000, 'info', 'web', 'entry 1000\nits second row');
  for (const viewport of [undefined, SMALLEST]) {
    const backend = await startFakeBackend({ distDir, snapshot: makeSnapshot(), logs: many.map((e) => ({ ...e })) });
    try {
      const page = await openPage(backend, viewport && { viewport });
      const size = viewport ? 'smallest' : 'default';
      await nav(page, 'Logs');
      await text(page, 'entry 2000').waitFor();
      const start = await logView(page);
      assert.ok(start.drawn < 100, `${size}: ${start.drawn} rows in the document`);
      assert.ok(start.inView.length >= 10, `${size}: ${start.inView.length} lines in view`);
      assert.equal(start.inView.at(-1), 'entry 2000', `${size}: Follow starts at the newest line`);
      assert.ok(start.room - start.top < 1, `${size}: at the bottom`);
      const h = start.rowHeight;

      // Every line but entry 1000 is one row high, that one two: a scroll offset names its line.
      const cases = [
        { why: 'the top', y: 0, first: 1 },
        { why: 'line 500', y: 12 + 499 * h, first: 500 },
        { why: 'the two-row line', y: 12 + 999 * h, first: 1000 },
        { why: 'past it', y: 12 + 1500 * h, first: 1500 },
      ];
      for (const c of cases) {
        await scrollLogs(page, c.y);
        await eventually(async () => (await logView(page)).atTop?.startsWith(`entry ${c.first}`), `${size}: ${c.why} at the top`);
        const v = await logView(page);
        const seen = numbers(v.inView);
        assert.deepEqual(seen, seen.map((_, i) => c.first + i), `${size}: ${c.why}: consecutive lines`);
        assert.ok(v.drawn < 100, `${size}: ${c.why}: ${v.drawn} rows in the document`);
      }

      // Follow off and scrolled up: a batch of two-row lines drops lines off the front,
      // yet the same lines stay in view, the same rows, still selected.
      await page.getByLabel('Follow').uncheck();
      const before = await logView(page);
      const selected = await page.evaluate(() => {
        const lines = [...document.querySelectorAll('.logbox .line')];
        for (const l of lines) l.dataset.mark = 'kept';
        const first = lines.find((l) => l.textContent.includes('entry 1500'));
        const range = document.createRange();
        range.setStartBefore(first);
        range.setEndAfter(first.nextSibling.nextSibling);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        return getSelection().toString();
      });
      assert.match(selected, /entry 1500[^]*entry 1501[^]*entry 1502/);
      for (let i = 0; i < 100; i++) backend.pushLog('info', 'web', `late ${i}\nsecond row`);
      await eventually(async () => (await logView(page)).room > before.room + 50 * h, `${size}: the batch arrived`);
      const after = await logView(page);
      assert.deepEqual(after.inView, before.inView, `${size}: the view stays on its lines`);
      assert.equal(await page.evaluate(() => getSelection().toString()), selected, `${size}: the selection survives`);
      const marks = await page.locator('.logbox .line', { hasText: 'entry 1501' }).getAttribute('data-mark');
      assert.equal(marks, 'kept', `${size}: a row in view is the same node after the batch`);

      // Follow back on goes to the newest line; a filter shows its own lines from the top.
      await page.getByLabel('Follow').check();
      await eventually(async () => (await logView(page)).atTop !== null && (await logView(page)).inView.at(-1) === 'late 99\nsecond row', `${size}: following again`);
      // The batch dropped entries 1 to 100.
      await page.getByPlaceholder('Filter').fill('entry 19');
      await eventually(async () => (await logView(page)).inView.at(-1) === 'entry 1999', `${size}: the filtered list, followed`);
      await scrollLogs(page, 0);
      await eventually(async () => (await logView(page)).atTop === 'entry 190', `${size}: the filtered list from its top`);
      assert.deepEqual(numbers((await logView(page)).inView).slice(0, 3), [190, 191, 192]);
      await shot(page, `logs-2000-${size}`);
      await page.finish();
    } finally {
      await backend.close();
    }
  }
});

test('browser: work in progress, certificates and a ready update', async () => {
  const snapshot = makeSnapshot();
  snapshot.settings.tls = { enabled: true, duckdnsDomain: 'myhome', email: '', staging: false };
  snapshot.settings.syncplay.password = '   ';
  snapshot.syncplay.tls = true;
  snapshot.jellyfin = {
    ...snapshot.jellyfin,
    phase: 'downloading',
    installedVersion: null,
    progress: { downloaded: 512000000, total: 1024000000, stage: 'download' },
    pid: null,
    wizardCompleted: null,
    serverName: null,
  };
  snapshot.tls = { phase: 'ready', host: 'myhome.duckdns.org', notAfter: 0, renewAt: null, staging: true, error: null, duckdnsIp: null };
  snapshot.update = { ...snapshot.update, phase: 'ready', version: '1.2.0', unattended: false };
  const backend = await startFakeBackend({ distDir, snapshot });
  try {
    const page = await openPage(backend);
    await showsAll(page, [
      'Downloading 50% of 1.02 GB',
      'Downloads Jellyfin 10.10.7 when switched on',
      'Test certificate',
      'myhome.duckdns.org',
      'Update 1.2.0 ready',
      'Install 1.2.0 and restart',
      'Checks GitHub every few hours and downloads new versions. This copy was installed with an .msi or .deb package, which asks for administrator permission, so installing waits for you',
    ]);
    // No notAfter: the expiry is an en dash.
    assert.equal(await page.locator('.facts span:text-is("Certificate expires") + span').innerText(), '–');
    assert.equal(await page.getByRole('button', { name: 'Check for updates' }).count(), 0);
    // The Network dot follows the certificate while HTTPS is on.
    assert.deepEqual(await page.locator('nav .dot').evaluateAll((d) => d.map((e) => e.title)), ['2 users', 'Downloading 50% of 1.02 GB', 'Test certificate']);
    await shot(page, 'dashboard-busy');

    await nav(page, 'Syncplay');
    const note = await page.locator('p.note').innerText();
    assert.equal(
      note,
      'Encrypted connections are available with the certificate for myhome.duckdns.org. Connect with that name so clients can verify it. Clients need the server password.',
    );

    await nav(page, 'Jellyfin');
    await showsAll(page, ['Switching on downloads Jellyfin 10.10.7 (about 150–250 MB) from repo.jellyfin.org', '512 MB of 1.02 GB']);
    const width = await page.locator('.progress .fill').evaluate((e) => e.style.width);
    assert.equal(width, '50%');
    assert.equal(await page.locator('.card h2', { hasText: /Set up|Sign in|Libraries/ }).count(), 0, 'no account card unless running');
    await shot(page, 'jellyfin-busy');
    await page.finish();
  } finally {
    await backend.close();
  }
});

test('browser: turning browser access off shows the access-off notice, the frame stays put', async () => {
  const backend = await startFakeBackend({ distDir, snapshot: makeSnapshot() });
  try {
    const page = await openPage(backend);
    await shows(page, 'Turning this off disconnects this browser tab');
    // From the bottom of the page, and with the focus moving on afterwards.
    await page.locator('main').evaluate((m) => (m.scrollTop = m.scrollHeight));
    await page.locator('label.toggle', { hasText: 'Browser access' }).click();
    await shows(page, ACCESS_OFF);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.locator('.notice.warn').first().innerText(), ACCESS_OFF);
    const frame = await page.evaluate(() => ({
      top: document.querySelector('.shell').getBoundingClientRect().top,
      scroll: document.scrollingElement.scrollTop,
      room: document.scrollingElement.scrollHeight - document.scrollingElement.clientHeight,
    }));
    assert.deepEqual(frame, { top: 0, scroll: 0, room: 0 }, 'the window itself never scrolls');
    await shot(page, 'access-off');
    await page.finish();
  } finally {
    await backend.close();
  }
});

test('browser: a lost stream shows the reconnecting notice, then reloads everything', async () => {
  const backend = await startFakeBackend({ distDir, snapshot: makeSnapshot(), logs: startLogs() });
  try {
    const page = await openPage(backend);
    await shows(page, 'Dashboard');
    const loads = () => backend.state.calls.filter(([c]) => c === 'get_state' || c === 'get_logs').length;
    await eventually(() => loads() === 2, 'first load: state, then log');
    backend.state.streamMode = 'drop';
    backend.endStreams();
    await shows(page, RECONNECTING);
    await shot(page, 'reconnecting');
    const changed = makeSnapshot();
    changed.syncplay.users = 7;
    backend.state.snapshot = changed; // only a reload can bring this
    backend.state.streamMode = 'open';
    await page.locator('.notice.warn').waitFor({ state: 'detached', timeout: 5000 });
    await shows(page, '7 users');
    await eventually(() => loads() === 4, 'one reload: state, then log');
    assert.equal(backend.state.calls.filter(([c]) => c === 'get_state').length, 2);
    await page.finish();
  } finally {
    await backend.close();
  }
});

test('browser, headless: typed folders, folders named, the App card without window or tray, and Quit', async () => {
  const backend = await startFakeBackend({ distDir, snapshot: makeSnapshot(), logs: startLogs(), libraries: LIBRARIES, headless: true });
  try {
    const page = await openPage(backend);
    await showsAll(page, [
      'Runs without a window or tray icon. The servers keep running until you choose Quit.',
      'Starts TavreluneQuenvale when you log in to a desktop on this computer, not when it boots',
    ]);
    assert.equal(await page.getByText('Closing the window keeps the servers running in the tray.').count(), 0);
    assert.equal(await page.getByText('Starts minimized to the tray').count(), 0);
    await page.getByRole('button', { name: 'Open data folder' }).click();
    await shows(page, 'Folder: /home/u/.local/share/tavrelunequenvale');

    await nav(page, 'Jellyfin');
    await page.getByRole('button', { name: 'Jellyfin log folder' }).click();
    await shows(page, 'Folder: /home/u/.local/share/tavrelunequenvale/jellyfin/jellyfin-logs');

    // Add folder: typed, refused with the command's own text and kept, then taken.
    await page.locator('.libs li', { hasText: 'Films' }).getByRole('button', { name: 'Add folder' }).click();
    const typed = page.getByLabel('Folder to add to Films');
    const add = page.locator('.libs form.typed').getByRole('button', { name: 'Add', exact: true });
    assert.equal(await add.isDisabled(), true, 'nothing typed yet');
    await typed.fill('/srv/missing');
    backend.state.refuse.jellyfin_add_path = 'Jellyfin refused: the folder does not exist';
    await add.click();
    await toast(page).getByText('Jellyfin refused: the folder does not exist').waitFor();
    assert.equal(await typed.inputValue(), '/srv/missing');
    delete backend.state.refuse.jellyfin_add_path;
    await typed.fill('/srv/more-films');
    await typed.press('Enter');
    await toast(page).getByText('Folder added').waitFor();
    await eventually(async () => (await page.locator('.libs form.typed').count()) === 0, 'the field closes');
    const adds = backend.state.calls.filter((c) => c[0] === 'jellyfin_add_path').map((c) => c[1]);
    assert.deepEqual(adds.at(-1), { library: 'Films', path: '/srv/more-films' });
    assert.equal(backend.state.calls.filter((c) => c[0] === 'pick_folder').length, 0, 'no dialog asked for');

    // Browse points at the field instead of a dialog.
    await page.getByRole('button', { name: 'Browse' }).click();
    await shows(page, 'There is no folder dialog here: type the full path of a folder on the computer running TavreluneQuenvale.');
    assert.equal(await page.getByPlaceholder('Type the full path').evaluate((e) => e === document.activeElement), true);
    await shot(page, 'headless-jellyfin');

    // Quit: the page says so and stops reconnecting when the streams end.
    await page.locator('aside').getByRole('button', { name: 'Quit' }).click();
    await shows(page, 'TavreluneQuenvale has quit. You can close this tab.');
    // The page let go of its stream itself: nothing is left to reconnect.
    await eventually(async () => backend.streamCount() === 0, 'the page closed its event stream');
    assert.equal(await page.getByText(RECONNECTING).count(), 0);
    assert.equal(await page.locator('nav .dot').count(), 0, 'no badge left claiming a running server');
    await shot(page, 'headless-quit');
    await page.finish();
  } finally {
    await backend.close();
  }
});

test('browser: without a sign-in the page says how to sign in', async () => {
  const backend = await startFakeBackend({ distDir, snapshot: makeSnapshot() });
  backend.state.signedIn = false;
  try {
    const page = await openPage(backend);
    await shows(page, `Could not load the app state: ${NOT_SIGNED_IN}`);
    // The load error wins over the connection notice.
    assert.equal(await page.locator('.notice').count(), 1);
    assert.equal(await page.locator('nav .dot').count(), 0);
    assert.equal(await page.locator('.foot').innerText(), 'Quit');
    await shot(page, 'not-signed-in');
    await page.finish();
  } finally {
    await backend.close();
  }
});

test('window: the page runs on the shell bridge under the window policy', async () => {
  const script = fs.readFileSync(path.join(distDir, 'assets', 'index-DUG_isIC.js'));
  const hash = createHash('sha256').update(script).digest('base64');
  const windowCsp = `default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost; script-src 'self' 'sha256-${hash}'`;
  const snapshot = makeSnapshot();
  snapshot.jellyfin = { ...snapshot.jellyfin, wizardCompleted: false };
  const backend = await startFakeBackend({ distDir, snapshot, csp: windowCsp });
  try {
    const page = await openPage(backend, {
      init: async (p) => {
        await p.exposeFunction('__tqInvoke', async (cmd, argsText) => {
          try {
            return { ok: true, value: await backend.invoke(cmd, JSON.parse(argsText)) };
          } catch (e) {
            return { ok: false, error: String(e) };
          }
        });
        await p.addInitScript(() => {
          const listeners = {};
          window.__tqListeners = listeners;
          window.__TQ_HOSTED__ = true;
          window.__TQ_BRIDGE__ = {
            invoke: (cmd, args) =>
              window.__tqInvoke(cmd, JSON.stringify(args)).then((r) => (r.ok ? r.value : Promise.reject(r.error))),
            listen: async (event, fn) => {
              (listeners[event] ??= []).push(fn);
            },
            writeText: async (t) => {
              window.__tqClipboard = t;
            },
          };
        });
      },
    });
    await showsAll(page, ['Open this control panel in a web browser on this PC', 'Jellyfin is running but not set up yet.']);
    assert.equal(await page.getByRole('button', { name: 'Set up Jellyfin' }).getAttribute('class'), 'primary');
    await page.getByRole('button', { name: 'Open in browser' }).click();
    await page.getByRole('button', { name: 'Project page' }).click();
    const called = (name) => backend.state.calls.some(([c]) => c === name);
    await eventually(() => called('open_in_browser') && called('open_url'), 'both window commands sent');
    await shot(page, 'window-dashboard');

    // Events arrive through the bridge's listeners.
    const next = structuredClone(backend.state.snapshot);
    next.syncplay.users = 5;
    await page.evaluate((s) => window.__tqListeners.status.forEach((f) => f(s)), next);
    await shows(page, '5 users');

    // Address copy goes to the shell's clipboard.
    await page.locator('.addr', { hasText: 'This PC' }).getByRole('button', { name: 'Copy' }).click();
    await toast(page).getByText('Copied').waitFor();
    assert.equal(await page.evaluate(() => window.__tqClipboard), 'http://localhost:8096');

    // The setup form checks the repeated password itself and sends nothing.
    await page.getByRole('button', { name: 'Set up Jellyfin' }).click();
    await page.getByLabel('Administrator username').fill('admin');
    await page.getByLabel('Password', { exact: true }).fill('abcd');
    await page.getByLabel('Repeat password').fill('abce');
    await page.getByRole('button', { name: 'Finish setup' }).click();
    await shows(page, "The passwords don't match");
    assert.equal(backend.state.calls.filter(([c]) => c === 'jellyfin_setup').length, 0);
    await shot(page, 'window-jellyfin-setup');

    assert.deepEqual(backend.state.calls.find(([c]) => c === 'open_url')[1], { url: 'https://github.com/tavrelune/quenvale' });
    await page.finish();
  } finally {
    await backend.close();
  }
});

// The window's smallest size, and the longest texts the program produces:
// URLs in download, update and certificate errors, the UPnP adapters list.
const SMALLEST = { width: 820, height: 560 };
const PORT_BUSY = 'Port 18999 is already in use by another program';
const JELLYFIN_URL = 'https://repo.jellyfin.org/files/server/linux/stable/v10.10.7/amd64/jellyfin_10.10.7-amd64.tar.xz?mirror=0123456789abcdef';
const UPDATE_URL = 'https://github.com/tavrelune/quenvale/releases/download/v1.2.0/TavreluneQuenvale_1.2.0_amd64.tar.gz.minisig';
const LONG = {
  syncplay: `${PORT_BUSY}; TLS certificate /home/someone/.local/share/tavrelunequenvale/certificates/myhome.duckdns.org/fullchain.pem could not be read`,
  jellyfin: `Jellyfin download failed: error sending request for url (${JELLYFIN_URL}): operation timed out`,
  update: `Update check failed: error sending request for url (${UPDATE_URL})`,
  tls: 'DNS-01 challenge failed: https://acme-v02.api.letsencrypt.org/acme/chall-v3/123456789012/AbCdEfGhIjKlMnOpQrStUv: urn:ietf:params:acme:error:unauthorized',
  upnp: 'no usable UPnP gateway (last: http://192.168.1.1:49152/rootDesc-InternetGatewayDevice-2-wanipconnection.xml: SOAP fault 501 ActionFailed); adapters tried: enp0s31f6 (192.168.1.20), wlp0s20f3 (192.168.1.21), docker0 (172.17.0.1), br-5f3c2a1b9e8d (172.18.0.1), virbr0 (192.168.122.1)',
  mapping: 'AddPortMapping on http://192.168.1.1:49152/ctl/IPConn answered 718 ConflictInMappingEntry',
};

function snapshotWithLongErrors() {
  const s = makeSnapshot();
  s.syncplay = { ...s.syncplay, running: false, users: 0, rooms: [], error: LONG.syncplay };
  s.jellyfin = { ...s.jellyfin, phase: 'error', error: LONG.jellyfin, pid: null };
  s.update = { ...s.update, phase: 'error', error: LONG.update };
  s.tls = { ...s.tls, phase: 'error', host: 'a-rather-long-home-name-for-testing.duckdns.org', error: LONG.tls };
  s.upnp = {
    active: true, gateway: null, localIp: '192.168.1.20', externalIp: null, doubleNat: true, error: LONG.upnp,
    mappings: [{ port: 8999, label: 'Syncplay', state: 'error', error: LONG.mapping }],
  };
  return s;
}

// What sticks out sideways: the page or the main area scrolling, or any control
// or notice ending right of what the main area shows.
const sideways = (page) =>
  page.evaluate(() => {
    const main = document.querySelector('main');
    const edge = main.getBoundingClientRect().left + main.clientWidth;
    const out = [];
    for (const [name, el] of [['page', document.scrollingElement], ['main', main]]) {
      if (el.scrollWidth > el.clientWidth) out.push(`${name} scrolls: ${el.scrollWidth} > ${el.clientWidth}`);
    }
    for (const el of main.querySelectorAll('button, input, select, .notice, .card, li, code')) {
      const right = el.getBoundingClientRect().right;
      if (right > edge + 0.5) out.push(`"${el.textContent.slice(0, 40)}" ends at ${Math.round(right)} > ${Math.round(edge)}`);
    }
    return out;
  });

const mainScroll = (page, y) =>
  page.evaluate((to) => {
    const main = document.querySelector('main');
    if (to !== undefined) main.scrollTop = to;
    return { top: main.scrollTop, room: main.scrollHeight - main.clientHeight };
  }, y);

test('smallest window: long texts wrap on every page, pages start at the top, names for screen readers', async () => {
  const backend = await startFakeBackend({ distDir, snapshot: snapshotWithLongErrors(), logs: startLogs() });
  backend.state.refuse.check_for_update = LONG.update;
  backend.pushLog('error', 'updates', LONG.update);
  try {
    const page = await openPage(backend, { viewport: SMALLEST });
    await shows(page, LONG.jellyfin);
    const navigation = page.getByRole('navigation');
    for (const name of ['Dashboard', 'Syncplay, error', 'Jellyfin, error', 'Network, not forwarded', 'Logs']) {
      assert.equal(await navigation.getByRole('button', { name, exact: true }).count(), 1, `nav button "${name}"`);
    }
    // Each switch is named by its label alone; the hint describes it.
    const switches = ['Syncplay server', 'Jellyfin server', 'Start with system', 'Browser access', 'Automatic updates'];
    assert.equal(await page.getByRole('switch').count(), switches.length);
    for (const name of switches) assert.equal(await page.getByRole('switch', { name, exact: true }).count(), 1, `switch "${name}"`);
    const hint = await page
      .getByRole('switch', { name: 'Syncplay server' })
      .evaluate((e) => document.getElementById(e.getAttribute('aria-describedby'))?.textContent);
    assert.equal(hint, 'Port 8999');
    // Badges say what they are about; error notices are alerts.
    for (const t of ['Syncplay, Error', 'Jellyfin, Error', 'Updates, Update failed']) await shows(page, t);
    assert.deepEqual(await page.getByRole('alert').allInnerTexts(), [LONG.syncplay, LONG.jellyfin, LONG.update]);

    // A long error toast stays in its box and on screen.
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await toast(page).getByText(LONG.update).waitFor();
    const box = await toast(page).evaluate((t) => ({ ...t.getBoundingClientRect().toJSON(), sw: t.scrollWidth, cw: t.clientWidth }));
    assert.ok(box.width <= 460 && box.right <= SMALLEST.width && box.sw <= box.cw, JSON.stringify(box));
    assert.equal(await toast(page).getAttribute('role'), 'alert');

    const pages = [
      ['Dashboard', LONG.update],
      ['Syncplay', LONG.syncplay],
      ['Jellyfin', LONG.jellyfin],
      ['Network', LONG.mapping],
      ['Logs', LONG.update],
    ];
    let scrolled = null;
    const sticksOut = [];
    for (const [label, longest] of pages) {
      if (label !== 'Dashboard') await nav(page, label);
      await page.getByText(longest).first().waitFor();
      assert.equal(await page.locator('nav [aria-current="page"]').innerText(), label);
      const at = await mainScroll(page);
      // Tall enough to keep the previous page's position, were it kept.
      if (label !== 'Logs') assert.ok(at.room >= 200, `${label} scrolls by ${at.room}`);
      if (scrolled !== null) assert.equal(at.top, 0, `${label} opens at its top, not at ${scrolled}`);
      sticksOut.push(...(await sideways(page)).map((p) => `${label}: ${p}`));
      await shot(page, `smallest-${label.toLowerCase()}`);
      scrolled = (await mainScroll(page, 200)).top;
    }
    assert.deepEqual(sticksOut, [], 'nothing sideways at 820 px');
    await page.finish();
  } finally {
    await backend.close();
  }
});

// Every toast text in the order shown, however briefly.
function recordToasts(page) {
  return page.addInitScript(() => {
    window.__toasts = [];
    let last = null;
    new MutationObserver(() => {
      const now = document.querySelector('.toast')?.textContent ?? null;
      if (now !== null && now !== last) window.__toasts.push(now);
      last = now;
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

// Where the first notice or list line holding `text` sits against the main area.
const placeOf = (page, text) =>
  page.evaluate((t) => {
    const main = document.querySelector('main').getBoundingClientRect();
    const hit = [...document.querySelectorAll('main .notice, main .err-line')].find((e) => e.textContent.includes(t));
    if (!hit) return 'missing';
    const r = hit.getBoundingClientRect();
    return r.top >= main.top && r.bottom <= main.bottom ? 'in view' : `at ${Math.round(r.top)} in ${Math.round(main.top)}..${Math.round(main.bottom)}`;
  }, text);

test('smallest window: a save that was taken but did not take effect shows its failure, never success', async () => {
  const JELLYFIN_BUSY = 'Port 18096 is already in use by another program';
  const cases = [
    {
      why: 'Syncplay moved to a port another program holds',
      page: 'Syncplay',
      act: async (p) => {
        await p.getByLabel('Port', { exact: true }).fill('18999');
        await p.getByRole('button', { name: 'Save', exact: true }).click();
      },
      applied: (s) => Object.assign(s.syncplay, { running: false, users: 0, rooms: [], error: PORT_BUSY }),
      toasts: [`Saved, but the Syncplay server failed: ${PORT_BUSY}`],
      notice: PORT_BUSY,
    },
    {
      why: 'Jellyfin moved to a port another program holds',
      page: 'Jellyfin',
      act: async (p) => {
        await p.getByLabel('HTTP port', { exact: true }).fill('18096');
        await p.getByRole('button', { name: 'Save', exact: true }).click();
      },
      applied: (s) => Object.assign(s.jellyfin, { phase: 'error', error: JELLYFIN_BUSY, pid: null }),
      toasts: [`Saved, but Jellyfin failed: ${JELLYFIN_BUSY}`],
      notice: JELLYFIN_BUSY,
    },
    {
      why: 'the router refused the new forward',
      page: 'Network',
      act: (p) => p.locator('label.toggle', { hasText: 'TCP 8999' }).click(),
      applied: (s) => {
        s.upnp = { ...s.upnp, active: true, mappings: [{ port: 8999, label: 'Syncplay', state: 'error', error: LONG.mapping }] };
      },
      toasts: [`Saved, but forwarding Syncplay (TCP 8999) failed: ${LONG.mapping}`],
      notice: LONG.mapping,
    },
    {
      why: "a failure of another section is not this save's",
      page: 'Network',
      start: (s) => Object.assign(s.syncplay, { running: false, error: PORT_BUSY }),
      act: async (p) => {
        await p.getByPlaceholder('myhome.duckdns.org').fill('myhome');
        await p.getByRole('button', { name: 'Save', exact: true }).click();
      },
      applied: () => {},
      toasts: ['Saved'],
      notice: null,
    },
  ];
  const backend = await startFakeBackend({ distDir, snapshot: makeSnapshot() });
  try {
    const page = await openPage(backend, { viewport: SMALLEST, init: recordToasts });
    await shows(page, 'Dashboard');
    for (const c of cases) {
      const start = makeSnapshot();
      c.start?.(start);
      backend.pushStatus(start);
      backend.state.afterSave = (s) => (c.applied(s), s);
      await nav(page, 'Logs');
      await nav(page, c.page);
      await page.evaluate(() => (window.__toasts = []));
      await c.act(page);
      await toast(page).getByText(c.toasts[0], { exact: true }).waitFor();
      assert.deepEqual(await page.evaluate(() => window.__toasts), c.toasts, c.why);
      assert.equal(await toast(page).getAttribute('class'), c.notice ? 'toast err' : 'toast ok', c.why);
      if (c.notice) await eventually(async () => (await placeOf(page, c.notice)) === 'in view', `${c.why}: its notice in view`);
    }
    await page.finish();
  } finally {
    await backend.close();
  }
});
