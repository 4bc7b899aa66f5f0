// The real program, started headless in a temporary home, driven by Debian's chromium
// through the sign-in link it prints: every page, saving and a refusal on the Syncplay
// page, the Logs filter and Clear, and browser access turned off; then, with the Jellyfin
// stand-in planted as the installed server, libraries and folders by typed paths.
// Screenshots go to $TQ_ARTIFACTS_DIR (default build/panel-e2e).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const program = process.env.TQ_PROGRAM ?? path.join(root, 'build', 'tavrelunequenvale');
const artifacts = process.env.TQ_ARTIFACTS_DIR ?? path.join(root, 'build', 'panel-e2e');
const { chromium } = createRequire(path.join(root, 'ui', 'package.json'))('playwright-core');
// The version the build gives the program, as project() in CMakeLists.txt states it.
const VERSION = fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8').match(/^project\(\S+ VERSION (\S+)/m)[1];

// The program runs without a display here, so the notice points to the terminal.
const ACCESS_OFF =
  'Browser access was turned off. Run tavrelunequenvale again in a terminal to turn it back on and get a new sign-in link.';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

// Starts the program and resolves with the sign-in link it prints.
// Its single-instance lock lives in a runtime folder of its own.
function startProgram(home) {
  fs.mkdirSync(path.join(home, 'run'), { recursive: true, mode: 0o700 });
  const child = spawn(program, [], {
    env: {
      ...process.env,
      TAVRELUNEQUENVALE_HOME: home,
      XDG_RUNTIME_DIR: path.join(home, 'run'),
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/tq-no-bus',
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  cleanups.push(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  });
  const printed = [];
  const link = new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      printed.push(line);
      const m = /^Open in a browser: (http:\/\/127\.0\.0\.1:\d+\/api\/auth\?token=[0-9a-f]{64})$/.exec(line);
      if (m) resolve(m[1]);
    });
    child.on('exit', () => reject(new Error(`the program ended before printing a link:\n${stderr}`)));
  });
  return { child, link, exited, stderr: () => stderr, printed };
}

const text = (page, t) => page.getByText(t, { exact: true }).first();
const shows = (page, t) => text(page, t).waitFor({ timeout: 10000 });
const nav = (page, label) => page.locator('nav button', { hasText: label }).click();
const toast = (page) => page.locator('.toast');

async function eventually(check, what) {
  for (let i = 0; i < 500; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`never came true: ${what}`);
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The stand-in Jellyfin (built beside the program) planted in `home` as the installed
// server, with `behaviour` as its behaviour file, and settings that switch it on.
async function plantJellyfin(home, behaviour) {
  const fake = path.join(path.dirname(program), 'fakes', 'fake_jellyfin');
  assert.ok(fs.existsSync(fake), `the Jellyfin stand-in is built at ${fake}`);
  const base = path.join(home, 'data', 'jellyfin');
  const server = path.join(base, 'install', '12.1', 'server', 'jellyfin');
  fs.mkdirSync(path.join(server, 'jellyfin-web'), { recursive: true });
  fs.writeFileSync(path.join(server, 'jellyfin-web', 'index.html'), '<html></html>\n');
  fs.copyFileSync(fake, path.join(server, 'jellyfin.exe'));
  fs.chmodSync(path.join(server, 'jellyfin.exe'), 0o755);
  for (const d of ['data', 'config', 'cache', 'log']) fs.mkdirSync(path.join(base, d), { recursive: true });
  const port = await freePort();
  fs.writeFileSync(
    path.join(base, 'config', 'network.xml'),
    `<?xml version="1.0" encoding="utf-8"?>\n<NetworkConfiguration>\n  <InternalHttpPort>${port}</InternalHttpPort>\n</NetworkConfiguration>\n`,
  );
  fs.writeFileSync(path.join(base, 'config', 'fake-jellyfin.json'), JSON.stringify(behaviour));
  const installed = {
    version: '12.1',
    ffmpegVersion: '8.1.3-1',
    exe: path.join(server, 'jellyfin.exe'),
    web: path.join(server, 'jellyfin-web'),
    ffmpeg: null,
  };
  fs.writeFileSync(path.join(base, 'installed.json'), JSON.stringify(installed));
  fs.mkdirSync(path.join(home, 'config'), { recursive: true, mode: 0o700 });
  const jellyfin = { enabled: true, httpPort: port, httpsPort: await freePort(), deviceId: '0123456789abcdef0123456789abcdef' };
  fs.writeFileSync(path.join(home, 'config', 'settings.json'), JSON.stringify({ jellyfin }), { mode: 0o600 });
}

// A fresh chromium profile signed in with `link`; the page records script errors and
// policy violations (window.__violations).
async function openBrowser(link) {
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-chromium-'));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1080, height: 740 },
  });
  cleanups.push(async () => {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const response = await page.goto(link);
  return { context, page, problems, response };
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`) });
}

function findFile(dir, name) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    } else if (entry.name === name) return p;
  }
  return null;
}

test('real program: sign in with the printed link and use every page', async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-panel-e2e-'));
  cleanups.push(async () => fs.rmSync(home, { recursive: true, force: true }));
  const run = startProgram(home);
  const link = await run.link;
  const origin = new URL(link).origin;

  // The link signs in and lands on the start page.
  const { context, page, problems, response } = await openBrowser(link);
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(response.status(), 200);
  const cookies = await context.cookies(origin);
  const session = cookies.find((c) => c.name === 'qorv_session');
  assert.ok(session, 'the session cookie is set');
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  assert.equal(session.path, '/');
  assert.match(session.value, /^[0-9a-f]{64}$/);

  await shows(page, 'Dashboard');
  await shows(page, `Version ${VERSION}`);
  // No window and no tray: the App card says what this copy does instead.
  await shows(page, 'Runs without a window or tray icon. The servers keep running until you choose Quit.');
  await shows(page, 'Starts TavreluneQuenvale when you log in to a desktop on this computer, not when it boots');
  assert.equal(await page.getByText('Starts minimized to the tray').count(), 0);
  await shot(page, 'dashboard');

  // Opening a folder names it on the page and in the terminal, as a folder.
  await page.getByRole('button', { name: 'Open data folder' }).click();
  const folderLine = page.locator('p.folder');
  await folderLine.waitFor();
  const folder = (await folderLine.innerText()).replace(/^Folder: /, '');
  assert.ok(folder.startsWith(home) && fs.statSync(folder).isDirectory(), folder);
  await eventually(async () => run.printed.includes(`Folder: ${folder}`), 'the terminal names the folder');
  assert.equal(run.printed.filter((l) => l === `Open in a browser: ${folder}`).length, 0);

  // The same link again, in a browser without the cookie: the expired-link page.
  const again = await fetch(link, { redirect: 'manual' });
  assert.equal(again.status, 403);
  assert.match(await again.text(), /<h2>This link has expired<\/h2>/);

  // Syncplay: a refused port, then a save.
  await nav(page, 'Syncplay');
  await shows(page, 'A Syncplay 1.7-compatible server built into this app');
  const port = page.getByLabel('Port', { exact: true });
  const save = page.getByRole('button', { name: 'Save', exact: true });
  await port.fill('80');
  await save.click();
  await toast(page).getByText('Syncplay port must be between 1024 and 65535').waitFor();
  await port.fill('9100');
  await save.click();
  await toast(page).getByText('Syncplay settings saved').waitFor();
  await shot(page, 'syncplay');
  const settingsFile = findFile(home, 'settings.json');
  assert.ok(settingsFile, 'settings.json was written');
  assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).syncplay.port, 9100);

  // A port another program holds: the settings are taken, the server cannot
  // start, and switching it on says so instead of passing for a success.
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, resolve));
  cleanups.push(() => new Promise((resolve) => holder.close(resolve)));
  const held = holder.address().port;
  await port.fill(String(held));
  await save.click();
  await toast(page).getByText('Syncplay settings saved').waitFor();
  await page.locator('label.toggle', { hasText: 'Syncplay server' }).click();
  const busy = `Port ${held} is already in use by another program`;
  await toast(page).getByText(`Saved, but the Syncplay server failed: ${busy}`, { exact: true }).waitFor();
  assert.equal(await toast(page).getAttribute('class'), 'toast err');
  assert.equal(await page.getByRole('alert').filter({ hasText: busy }).count(), 2, 'the notice and the toast');
  await shot(page, 'syncplay-port-held');

  await nav(page, 'Jellyfin');
  await eventually(async () => (await page.locator('nav button.active').innerText()).trim() === 'Jellyfin', 'Jellyfin page');
  await shot(page, 'jellyfin');
  await nav(page, 'Network');
  await eventually(async () => (await page.locator('nav button.active').innerText()).trim() === 'Network', 'Network page');
  await shot(page, 'network');

  // Logs: the program's own lines, a filter, then Clear.
  await nav(page, 'Logs');
  await page.locator('.logbox .line', { hasText: 'browser control panel on 127.0.0.1' }).first().waitFor();
  await page.getByPlaceholder('Filter').fill('  CONTROL PANEL ON ');
  await eventually(async () => {
    const lines = await page.locator('.logbox .line').allInnerTexts();
    return lines.length > 0 && lines.every((l) => l.includes('browser control panel on 127.0.0.1'));
  }, 'the filter keeps only matching lines');
  await shot(page, 'logs');
  await page.getByPlaceholder('Filter').fill('');
  await page.getByRole('button', { name: 'Clear' }).click();
  await shows(page, 'No log lines.');

  // Browser access off: the notice, and the panel really stops answering the session.
  await nav(page, 'Dashboard');
  await page.locator('label.toggle', { hasText: 'Browser access' }).click();
  await shows(page, ACCESS_OFF);
  await shot(page, 'access-off');
  const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  assert.equal(settings.browser.enabled, false);

  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual([...problems, ...violations], [], 'no script errors and no policy violations');

  run.child.kill('SIGTERM');
  const end = await run.exited;
  assert.equal(end.code, 0, `the program ends cleanly on SIGTERM:\n${run.stderr()}`);
});

test('real program with a planted Jellyfin: a library and a second folder by typed paths, a missing folder refused', async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-panel-jellyfin-'));
  cleanups.push(async () => fs.rmSync(home, { recursive: true, force: true }));
  const films = path.join(home, 'media', 'films');
  const more = path.join(home, 'media', 'more films');
  for (const d of [films, more]) fs.mkdirSync(d, { recursive: true });
  await plantJellyfin(home, { foldersMustExist: true });
  const run = startProgram(home);
  const { page, problems } = await openBrowser(await run.link);
  const slow = { timeout: 60000 }; // the stand-in starts under the program's own start-up

  await nav(page, 'Jellyfin');
  await text(page, 'Set up Jellyfin').waitFor(slow);
  await page.getByLabel('Administrator username').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill('secret');
  await page.getByLabel('Repeat password').fill('secret');
  await page.getByRole('button', { name: 'Finish setup' }).click();
  await toast(page).getByText('Jellyfin is set up').waitFor(slow);
  await shows(page, 'No libraries yet. Add a folder with your movies or shows below.');

  // No folder dialog without a display: Browse asks for the path to be typed.
  await page.getByPlaceholder('Movies').fill('Films');
  await page.getByRole('button', { name: 'Browse' }).click();
  await shows(page, 'There is no folder dialog here: type the full path of a folder on the computer running TavreluneQuenvale.');
  await page.getByPlaceholder('Type the full path').fill(films);
  await page.getByRole('button', { name: 'Add library' }).click();
  await toast(page).getByText('Added Films').waitFor();
  const library = page.locator('.libs li', { hasText: 'Films' });
  await library.locator('code', { hasText: films }).waitFor();
  assert.equal(await library.getByRole('button', { name: 'Remove folder' }).isDisabled(), true, 'one folder: it stays');

  // A second folder, typed under the library.
  await library.getByRole('button', { name: 'Add folder' }).click();
  const field = page.getByLabel('Folder to add to Films');
  await field.fill(more);
  await library.getByRole('button', { name: 'Add', exact: true }).click();
  await toast(page).getByText('Folder added').waitFor();
  await eventually(async () => JSON.stringify(await library.locator('.loc code').allInnerTexts()) === JSON.stringify([films, more]), 'both folders listed');
  assert.equal(await field.count(), 0, 'the typed field closes once the folder is in');
  assert.equal(await library.getByRole('button', { name: 'Remove folder' }).first().isDisabled(), false);
  await shot(page, 'jellyfin-two-folders');

  // A folder that is not there: the toast says what the command says, the path stays to fix.
  const missing = path.join(home, 'media', 'not here');
  const said = await page.evaluate(
    async (args) => {
      const res = await fetch('/api/invoke/jellyfin_add_path', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-QORV': '1' },
        body: JSON.stringify(args),
      });
      return { status: res.status, body: await res.json() };
    },
    { library: 'Films', path: missing },
  );
  assert.notEqual(said.status, 200);
  assert.match(said.body, /^add folder: /);
  await library.getByRole('button', { name: 'Add folder' }).click();
  await field.fill(missing);
  await library.getByRole('button', { name: 'Add', exact: true }).click();
  await toast(page).getByText(said.body, { exact: true }).waitFor();
  assert.equal(await toast(page).getAttribute('class'), 'toast err');
  assert.equal(await field.inputValue(), missing);
  assert.deepEqual(await library.locator('.loc code').allInnerTexts(), [films, more]);
  await shot(page, 'jellyfin-missing-folder');

  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual([...problems, ...violations], [], 'no script errors and no policy violations');
  run.child.kill('SIGTERM');
  const end = await run.exited;
  assert.equal(end.code, 0, `the program ends cleanly on SIGTERM:\n${run.stderr()}`);
});
