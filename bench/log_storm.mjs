// Run by bench_log_storm with the program and a planted home: starts the program headless
// there, signs chromium in with the printed link and measures a 100 ms page timer for 20 s
// on the Logs page and then on the Dashboard, while the Jellyfin stand-in logs 1,000 lines
// a second. Prints the figures and a PASS or MISS line for each page.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(path.join(root, 'ui', 'package.json'))('playwright-core');
const [program, home] = process.argv.slice(2);
const WINDOW_MS = 20000;
const TARGET_P95_MS = 250;

fs.mkdirSync(path.join(home, 'run'), { recursive: true, mode: 0o700 });
const child = spawn(program, [], {
  env: {
    ...process.env,
    TAVRELUNEQUENVALE_HOME: home,
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    TAVRELUNEQUENVALE_LOG: 'info',
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/tq-no-bus',
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
  },
  stdio: ['ignore', 'pipe', 'pipe'],
});
let consoleLines = 0;
child.stderr.on('data', (d) => {
  for (const b of d) if (b === 10) consoleLines++;
});
const link = await new Promise((resolve, reject) => {
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const m = /^Open in a browser: (http:\/\/127\.0\.0\.1:\d+\/api\/auth\?token=[0-9a-f]{64})$/.exec(line);
    if (m) resolve(m[1]);
  });
  child.on('exit', () => reject(new Error('the program ended before printing a link')));
});

const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-chromium-'));
const context = await chromium.launchPersistentContext(userDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  viewport: { width: 1080, height: 740 },
});
const page = context.pages()[0] ?? (await context.newPage());
await page.goto(link);
await page.getByText('Dashboard', { exact: true }).first().waitFor();

// The stand-in is printing once its lines reach the page's log.
const newestItem = (entries) => {
  for (let i = entries.length - 1; i >= 0; i--) {
    const m = /scanned item (\d+)/.exec(entries[i].message);
    if (m) return Number(m[1]);
  }
  return 0;
};
const programLogs = () =>
  page.evaluate(async () => (await fetch('/api/invoke/get_logs', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-QORV': '1' }, body: '{}' })).json());
for (let i = 0; newestItem(await programLogs()) === 0; i++) {
  if (i > 600) throw new Error('the stand-in never logged');
  await new Promise((r) => setTimeout(r, 100));
}

// Each lag notice of the event stream costs a reload of the state and the log.
let reloads = 0;
page.on('request', (r) => {
  if (r.url().endsWith('/api/invoke/get_logs')) reloads++;
});

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
let allPass = true;
for (const name of ['Logs', 'Dashboard']) {
  await page.locator('nav button', { hasText: name }).click();
  const linesBefore = consoleLines;
  const reloadsBefore = reloads;
  await page.evaluate(() => {
    window.__ticks = [];
    window.__timer = setInterval(() => window.__ticks.push(performance.now()), 100);
  });
  await new Promise((r) => setTimeout(r, WINDOW_MS));
  const ticks = await page.evaluate(() => {
    clearInterval(window.__timer);
    return window.__ticks;
  });
  const rate = Math.round(((consoleLines - linesBefore) * 1000) / WINDOW_MS);
  const gaps = ticks.slice(1).map((t, i) => t - ticks[i]).sort((a, b) => a - b);
  const p95 = gaps.length ? percentile(gaps, 95) : Infinity;
  const max = gaps.length ? gaps[gaps.length - 1] : Infinity;
  let behind = '';
  let fresh = true;
  if (name === 'Logs') {
    const shown = await page.locator('.logbox .line .msg').last().innerText();
    const shownItem = Number(/scanned item (\d+)/.exec(shown)?.[1] ?? 0);
    const lag = newestItem(await programLogs()) - shownItem;
    fresh = shownItem > 0 && lag <= 1000;
    behind = `, newest line shown ${lag} lines behind the program's log`;
  }
  const pass = p95 <= TARGET_P95_MS && fresh;
  allPass &&= pass;
  console.log(
    `${name} page, ${rate} console lines/s: ${ticks.length} timer ticks in ${WINDOW_MS / 1000} s, ` +
      `gap p95 ${p95.toFixed(0)} ms, max ${max.toFixed(0)} ms${behind}, ${reloads - reloadsBefore} log reloads`,
  );
  console.log(`target: ${name} page timer gap p95 <= ${TARGET_P95_MS} ms${name === 'Logs' ? ' and newest lines shown' : ''}: ${pass ? 'PASS' : 'MISS'}`);
}

await context.close();
fs.rmSync(userDir, { recursive: true, force: true });
child.kill('SIGTERM');
await new Promise((r) => child.on('exit', r));
process.exit(allPass ? 0 : 2);
