import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createTransport,
  errorText,
  TEXT_NOT_SIGNED_IN,
  TEXT_NOT_SIGNED_IN_HEADLESS,
  TEXT_ACCESS_OFF,
  TEXT_ACCESS_OFF_HEADLESS,
  TEXT_UNREACHABLE,
  TEXT_RECONNECTING,
} from '../src/transport.js';

// fetch double: answers each request from `reply(url, init)` and records it.
function fakeFetch(reply) {
  const requests = [];
  const fetch = async (url, init) => {
    requests.push({ url, init });
    const r = await reply(url, init);
    const headers = r.headers ?? {};
    return { status: r.status, headers: { get: (name) => headers[name] ?? null }, text: async () => r.body ?? '' };
  };
  return { fetch, requests };
}

class FakeEventSource {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 2;
  static last = null;
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.listeners = {};
    FakeEventSource.last = this;
  }
  addEventListener(type, fn) {
    (this.listeners[type] ??= []).push(fn);
  }
  emit(type, ev = {}) {
    for (const fn of this.listeners[type] ?? []) fn(ev);
  }
  close() {
    throw new Error('the transport never closes the stream');
  }
}

function browser(reply, extra = {}) {
  const f = fakeFetch(reply);
  const t = createTransport({ global: {}, fetch: f.fetch, EventSource: FakeEventSource, ...extra });
  return { t, requests: f.requests };
}

test('browser call: request shape', async () => {
  const { t, requests } = browser(() => ({ status: 200, body: '{"version":"1.1.1"}' }));
  assert.equal(t.inAppWindow, false);
  assert.deepEqual(await t.api.getState(), { version: '1.1.1' });
  await t.api.jellyfinAddLibrary('Films', 'movies', '/srv/films');
  await t.api.setDuckdnsToken(null);
  await t.call('get_logs', null);

  const [get, add, token, logs] = requests;
  assert.equal(get.url, '/api/invoke/get_state');
  assert.equal(get.init.method, 'POST');
  assert.equal(get.init.headers['Content-Type'], 'application/json');
  assert.equal(get.init.headers['X-QORV'], '1');
  assert.equal(get.init.body, '{}');
  assert.equal(add.url, '/api/invoke/jellyfin_add_library');
  assert.deepEqual(JSON.parse(add.init.body), { name: 'Films', collectionType: 'movies', path: '/srv/films' });
  assert.equal(token.init.body, '{"token":null}');
  assert.equal(logs.init.body, '{}');
});

test('browser call: answers become results or texts', async (t) => {
  const cases = [
    // [name, status, body, expected result or {reject}]
    ['200 JSON', 200, '[1,2]', [1, 2]],
    ['200 null', 200, 'null', null],
    ['200 empty', 200, '', null],
    ['200 not JSON', 200, '<html>', null],
    ['401 with a JSON string', 401, '"whatever"', { reject: TEXT_NOT_SIGNED_IN }],
    ['422 text', 422, '"Choose an administrator username"', { reject: 'Choose an administrator username' }],
    ['422 unknown command', 422, '"unknown command `nope`"', { reject: 'unknown command `nope`' }],
    ['500 empty', 500, '', { reject: 'Request failed (HTTP 500)' }],
    ['403 empty', 403, '', { reject: 'Request failed (HTTP 403)' }],
    ['400 object body', 400, '{"error":"x"}', { reject: 'Request failed (HTTP 400)' }],
  ];
  for (const [name, status, body, expected] of cases) {
    await t.test(name, async () => {
      const { t: tr } = browser(() => ({ status, body }));
      const p = tr.call('get_state');
      if (expected && expected.reject !== undefined) await assert.rejects(p, (e) => e === expected.reject);
      else assert.deepEqual(await p, expected);
    });
  }
});

test('browser call: a failed request is unreachable', async () => {
  const { t } = browser(() => {
    throw new TypeError('Failed to fetch');
  });
  await assert.rejects(t.api.getLogs(), (e) => e === TEXT_UNREACHABLE);
});

test('browser openUrl opens a new tab and sends nothing', async () => {
  const opened = [];
  const { t, requests } = browser(() => ({ status: 200 }), { open: (...a) => opened.push(a) });
  assert.equal(await t.api.openUrl('https://example.org/'), null);
  assert.deepEqual(opened, [['https://example.org/', '_blank', 'noopener,noreferrer']]);
  assert.equal(requests.length, 0);
});

test('browser events: one stream, notices and reloads after reconnection', async () => {
  const { t } = browser(() => ({ status: 200 }));
  const seen = [];
  await t.subscribe({
    status: (s) => seen.push(['status', s]),
    log: (e) => seen.push(['log', e]),
    resync: () => seen.push(['resync']),
    connection: (n) => seen.push(['connection', n]),
  });
  const es = FakeEventSource.last;
  assert.equal(es.url, '/api/events');

  es.emit('open');
  es.emit('status', { data: '{"version":"1.1.1"}' });
  es.emit('log', { data: '{"seq":7}' });
  es.readyState = FakeEventSource.CONNECTING;
  es.emit('error');
  es.emit('error');
  es.emit('open');
  es.emit('resync', { data: '' });
  es.readyState = FakeEventSource.CLOSED;
  es.emit('error');

  assert.deepEqual(seen, [
    ['connection', null],
    ['status', { version: '1.1.1' }],
    ['log', { seq: 7 }],
    ['connection', TEXT_RECONNECTING],
    ['connection', TEXT_RECONNECTING],
    ['connection', null],
    ['resync'],
    ['resync'],
    ['connection', TEXT_NOT_SIGNED_IN],
  ]);
});

// The shell's bridge as the page sees it.
function fakeBridge(handler) {
  const calls = [];
  const listeners = [];
  const order = [];
  const global = {
    __TQ_HOSTED__: true,
    __TQ_BRIDGE__: {
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return handler(cmd, args);
      },
      listen: async (event, fn) => {
        order.push(`listen ${event}`);
        await Promise.resolve();
        listeners.push([event, fn]);
        order.push(`listening ${event}`);
      },
      writeText: async (text) => calls.push(['clipboard', text]),
    },
    fetch: () => {
      throw new Error('no HTTP in the window');
    },
  };
  return { global, calls, listeners, order };
}

test('window bridge: commands, errors, events and clipboard', async () => {
  const b = fakeBridge((cmd) => {
    if (cmd === 'jellyfin_setup') throw 'Use a password of at least 4 characters';
    return { cmd };
  });
  const t = createTransport({ global: b.global });
  assert.equal(t.inAppWindow, true);

  assert.deepEqual(await t.api.getState(), { cmd: 'get_state' });
  await t.api.openUrl('https://example.org/');
  await t.api.setAutostart(true);
  await assert.rejects(t.api.jellyfinSetup('', 'a', 'b'), (e) => e === 'Use a password of at least 4 characters');
  await t.copyText('line');
  assert.deepEqual(b.calls, [
    ['get_state', {}],
    ['open_url', { url: 'https://example.org/' }],
    ['set_autostart', { enabled: true }],
    ['jellyfin_setup', { serverName: '', username: 'a', password: 'b' }],
    ['clipboard', 'line'],
  ]);

  const got = [];
  const never = () => assert.fail('not called in the window');
  await t.subscribe({ status: (s) => got.push(['status', s]), log: (e) => got.push(['log', e]), resync: never, connection: never });
  assert.deepEqual(b.order, ['listen status', 'listening status', 'listen log', 'listening log']);
  for (const [event, fn] of b.listeners) fn({ event });
  assert.deepEqual(got, [
    ['status', { event: 'status' }],
    ['log', { event: 'log' }],
  ]);
});

test('the marker must be exactly true', () => {
  for (const v of [undefined, false, 'true', 1]) {
    assert.equal(createTransport({ global: { __TQ_HOSTED__: v } }).inAppWindow, false, String(v));
  }
});

test('errorText', () => {
  assert.equal(errorText('plain'), 'plain');
  assert.equal(errorText(new Error('msg')), 'msg');
  assert.equal(errorText({ code: 5 }), '{"code":5}');
  assert.equal(errorText(null), 'null');
  assert.equal(errorText(undefined), 'undefined');
});

test('without a display the notices point to the terminal', async (t) => {
  const headless = { 'X-QORV-Headless': '1' };
  const cases = [
    // [why, answer headers, expected 401 text, expected access-off text]
    ['a panel with a window', {}, TEXT_NOT_SIGNED_IN, TEXT_ACCESS_OFF],
    ['a panel without a display', headless, TEXT_NOT_SIGNED_IN_HEADLESS, TEXT_ACCESS_OFF_HEADLESS],
  ];
  for (const [why, headers, notSignedIn, accessOff] of cases) {
    await t.test(why, async () => {
      const { t: tr } = browser(() => ({ status: 401, headers }));
      assert.equal(tr.accessOffText(), TEXT_ACCESS_OFF, 'nothing learnt before the first answer');
      await assert.rejects(tr.call('get_state'), (e) => e === notSignedIn);
      assert.equal(tr.accessOffText(), accessOff);
    });
  }
});

test('a stream refused before the first answer is worded again once the panel says it is headless', async () => {
  const { t } = browser(() => ({ status: 401, headers: { 'X-QORV-Headless': '1' } }));
  const seen = [];
  await t.subscribe({ status() {}, log() {}, resync() {}, connection: (n) => seen.push(n) });
  FakeEventSource.last.readyState = FakeEventSource.CLOSED;
  FakeEventSource.last.emit('error');
  await assert.rejects(t.api.getState(), (e) => e === TEXT_NOT_SIGNED_IN_HEADLESS);
  FakeEventSource.last.emit('error');
  assert.deepEqual(seen, [TEXT_NOT_SIGNED_IN, TEXT_NOT_SIGNED_IN_HEADLESS, TEXT_NOT_SIGNED_IN_HEADLESS]);
});
