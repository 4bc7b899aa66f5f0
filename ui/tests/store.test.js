import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signal } from '@preact/signals';
import { createStore, createDraft, saveFailure, MAX_LOG_LINES, FAILED } from '../src/store.js';
import { TEXT_ACCESS_OFF, TEXT_RECONNECTING } from '../src/transport.js';
import { makeSnapshot, makeLog } from './fixtures.js';

// A hand-driven clock for the toast timer.
function fakeTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map();
  return {
    setTimeout(fn, ms) {
      const id = next++;
      pending.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    advance(ms) {
      now += ms;
      for (const [id, t] of [...pending]) {
        if (t.at <= now) {
          pending.delete(id);
          t.fn();
        }
      }
    },
  };
}

// A transport double: records calls, answers from a table, keeps the handlers.
function fakeTransport(answers = {}) {
  const calls = [];
  const t = { calls, handlers: null };
  t.subscribe = async (h) => {
    t.handlers = h;
  };
  t.api = new Proxy(
    {},
    {
      get: (_, member) => async (...args) => {
        calls.push([member, ...args]);
        const a = answers[member];
        if (a instanceof Error || typeof a === 'string') throw a;
        return typeof a === 'function' ? a(...args) : a;
      },
    },
  );
  return t;
}

function setup(answers) {
  const timers = fakeTimers();
  const transport = fakeTransport({ getState: makeSnapshot(), getLogs: [], ...answers });
  const store = createStore({ transport, setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout });
  return { store, timers, transport };
}

test('toasts: ok lasts 3 s, err 7 s, and a new toast restarts the timer', () => {
  const { store, timers } = setup();
  store.notify('Saved');
  assert.deepEqual(store.toast, { text: 'Saved', kind: 'ok' });
  timers.advance(2999);
  assert.ok(store.toast);
  timers.advance(1);
  assert.equal(store.toast, null);

  store.notify('first');
  timers.advance(2000);
  store.notify('boom', 'err');
  timers.advance(1000); // the first toast's 3 s have passed
  assert.deepEqual(store.toast, { text: 'boom', kind: 'err' });
  timers.advance(5999);
  assert.ok(store.toast);
  timers.advance(1);
  assert.equal(store.toast, null);
});

test('init subscribes, then loads the snapshot and then the log', async () => {
  const { store, transport } = setup({ getLogs: [makeLog(1, 'info', 'web', 'hello')] });
  await store.init();
  assert.deepEqual(transport.calls.map((c) => c[0]), ['getState', 'getLogs']);
  assert.equal(store.snap.version, '1.1.1');
  assert.equal(store.logs.length, 1);
});

test('init fails when the first reload fails; a failed getLogs keeps the new snapshot', async () => {
  const a = setup({ getState: 'Could not reach TavreluneQuenvale. Make sure the app is running.' });
  await assert.rejects(a.store.init(), (e) => e === 'Could not reach TavreluneQuenvale. Make sure the app is running.');
  assert.equal(a.store.snap, null);

  const b = setup({ getLogs: 'nope' });
  await assert.rejects(b.store.reload());
  assert.equal(b.store.snap.version, '1.1.1');
});

test('log events keep at most 2000 entries and never change the old list', async () => {
  const { store, transport } = setup();
  await store.init();
  const full = Array.from({ length: MAX_LOG_LINES }, (_, i) => makeLog(i + 1, 'info', 't', `m${i + 1}`));
  store.logs = full;
  transport.handlers.log(makeLog(2001, 'info', 't', 'new'));
  assert.equal(store.logs.length, 2000);
  assert.equal(store.logs[0].seq, 2);
  assert.equal(store.logs.at(-1).seq, 2001);
  assert.equal(full.length, 2000);
  assert.equal(full[0].seq, 1);
});

test('connection notice: access-off text only when the snapshot says browser access is off', async () => {
  const { store, transport } = setup({ getState: new Error('down') });
  await store.init().catch(() => {});
  const h = transport.handlers;

  h.connection(TEXT_RECONNECTING); // no snapshot yet: shown as it came
  assert.equal(store.connection, TEXT_RECONNECTING);

  const off = makeSnapshot();
  off.settings.browser.enabled = false;
  h.status(off);
  h.connection(TEXT_RECONNECTING);
  assert.equal(store.connection, TEXT_ACCESS_OFF);
  h.connection(null);
  assert.equal(store.connection, null);

  h.status(makeSnapshot());
  h.connection(TEXT_RECONNECTING);
  assert.equal(store.connection, TEXT_RECONNECTING);
});

test('connection notice: the access-off text is the one the transport words', async () => {
  const { store, transport } = setup();
  transport.accessOffText = () => 'turned off, headless wording';
  await store.init();
  const off = makeSnapshot();
  off.settings.browser.enabled = false;
  transport.handlers.status(off);
  transport.handlers.connection(TEXT_RECONNECTING);
  assert.equal(store.connection, 'turned off, headless wording');
});

test('resync reloads and swallows a failure', async () => {
  let n = 0;
  const { store, transport } = setup({
    getState: () => {
      n++;
      if (n === 2) throw 'gone';
      return { ...makeSnapshot(), version: `v${n}` };
    },
  });
  await store.init();
  transport.handlers.resync(); // fails: nothing changes, nothing thrown
  await new Promise((r) => setImmediate(r));
  assert.equal(store.snap.version, 'v1');
  assert.equal(store.toast, null);
  transport.handlers.resync();
  await new Promise((r) => setImmediate(r));
  assert.equal(store.snap.version, 'v3');
});

test('save sends the whole settings with one change, or nothing without a snapshot', async () => {
  const returned = { ...makeSnapshot(), version: 'after' };
  const { store, transport } = setup({ updateSettings: returned });
  assert.equal(await store.save((s) => (s.syncplay.enabled = false)), false);
  assert.equal(transport.calls.length, 0);

  store.snap = makeSnapshot();
  const before = store.snap;
  assert.equal(await store.save((s) => (s.syncplay.enabled = false)), true);
  const [member, sent] = transport.calls[0];
  assert.equal(member, 'updateSettings');
  const expected = makeSnapshot().settings;
  expected.syncplay.enabled = false;
  assert.deepEqual(sent, expected);
  assert.equal(before.settings.syncplay.enabled, true, 'the held snapshot is not changed in place');
  assert.equal(store.snap.version, 'after');
  assert.equal(store.toast, null, 'no success text, no toast');
});

test('a refused save shows the error for 7 s and keeps the snapshot', async () => {
  const { store, timers } = setup({ updateSettings: 'Syncplay port must be between 1024 and 65535' });
  store.snap = makeSnapshot();
  const before = store.snap;
  assert.equal(await store.save((s) => (s.syncplay.port = 80), 'Syncplay settings saved'), false);
  assert.equal(store.snap, before);
  assert.deepEqual(store.toast, { text: 'Syncplay port must be between 1024 and 65535', kind: 'err' });
  timers.advance(6999);
  assert.ok(store.toast);
});

// A snapshot after a save, changed by `edit`.
function after(edit) {
  const s = makeSnapshot();
  edit(s);
  return s;
}
const busy = 'Port 18999 is already in use by another program';
const conflict = (s) => {
  s.upnp = { ...s.upnp, active: true, error: 'no usable gateway' };
  s.upnp.mappings = [
    { port: 8999, label: 'Syncplay', state: 'ok', error: null },
    { port: 8096, label: 'Jellyfin HTTP', state: 'error', error: 'ConflictInMappingEntry' },
  ];
};

test('a save that was taken but failed to apply names that failure', () => {
  const cases = [
    {
      why: 'the Syncplay server could not bind its new port',
      change: (c) => (c.syncplay.port = 18999),
      snap: after((s) => Object.assign(s.syncplay, { running: false, error: busy })),
      want: `Saved, but the Syncplay server failed: ${busy}`,
    },
    {
      why: 'a Syncplay error is not about a UPnP switch',
      change: (c) => (c.syncplay.upnp = true),
      snap: after((s) => Object.assign(s.syncplay, { running: false, error: busy })),
      want: null,
    },
    {
      why: 'nor about a save of another section',
      change: (c) => (c.updates.auto = true),
      snap: after((s) => Object.assign(s.syncplay, { running: false, error: busy })),
      want: null,
    },
    {
      why: 'Jellyfin in its error phase after a port change',
      change: (c) => (c.jellyfin.httpPort = 18096),
      snap: after((s) => Object.assign(s.jellyfin, { phase: 'error', error: 'Port 18096 is taken' })),
      want: 'Saved, but Jellyfin failed: Port 18096 is taken',
    },
    {
      why: 'a Jellyfin error text outside the error phase is no failure',
      change: (c) => (c.jellyfin.httpPort = 18096),
      snap: after((s) => Object.assign(s.jellyfin, { phase: 'starting', error: 'old' })),
      want: null,
    },
    {
      why: 'the certificate after a domain change',
      change: (c) => (c.tls.duckdnsDomain = 'other'),
      snap: after((s) => Object.assign(s.tls, { phase: 'error', error: 'DuckDNS refused the token' })),
      want: 'Saved, but the certificate failed: DuckDNS refused the token',
    },
    {
      why: 'a refused mapping wins over the gateway text',
      change: (c) => (c.jellyfin.upnp = true),
      snap: after(conflict),
      want: 'Saved, but forwarding Jellyfin HTTP (TCP 8096) failed: ConflictInMappingEntry',
    },
    {
      why: 'a port change moves the mappings too',
      change: (c) => (c.syncplay.port = 9000),
      snap: after((s) => {
        conflict(s);
        s.upnp.mappings = [];
      }),
      want: 'Saved, but port forwarding failed: no usable gateway',
    },
    {
      why: 'forwarding that is not active reports nothing',
      change: (c) => (c.syncplay.upnp = true),
      snap: after((s) => {
        conflict(s);
        s.upnp.active = false;
      }),
      want: null,
    },
  ];
  for (const c of cases) {
    const before = makeSnapshot().settings;
    const changed = structuredClone(before);
    c.change(changed);
    assert.equal(saveFailure(before, changed, c.snap)?.text ?? null, c.want, c.why);
  }
});

test('save: a failure in the returned snapshot replaces the success toast', async () => {
  const returned = after((s) => Object.assign(s.syncplay, { running: false, port: 18999, error: busy }));
  const { store, timers } = setup({ updateSettings: returned });
  store.snap = makeSnapshot();
  assert.equal(await store.save((c) => (c.syncplay.port = 18999), 'Syncplay settings saved'), true, 'the settings were taken');
  assert.equal(store.snap, returned);
  assert.deepEqual(store.toast, { text: `Saved, but the Syncplay server failed: ${busy}`, kind: 'err' });
  assert.deepEqual(store.reveal, { text: busy });
  timers.advance(6999);
  assert.ok(store.toast, 'shown as long as any error');
});

test('run tells a null result from a failure', async () => {
  const { store } = setup();
  assert.equal(await store.run(async () => null, 'Done'), null);
  assert.deepEqual(store.toast, { text: 'Done', kind: 'ok' });
  assert.equal(await store.run(async () => 5), 5);
  const r = await store.run(async () => {
    throw new Error('clipboard denied');
  }, 'Copied');
  assert.equal(r, FAILED);
  assert.deepEqual(store.toast, { text: 'clipboard denied', kind: 'err' });
});

test('draft: follows the source while clean, keeps edits while dirty', () => {
  const src = signal({ port: 8999, password: '' });
  const d = createDraft(() => src.value);
  assert.equal(d.dirty, false);

  src.value = { port: 9000, password: '' };
  assert.equal(d.draft.port, 9000, 'a clean draft follows');
  assert.equal(d.dirty, false);

  d.draft.password = 'x';
  assert.equal(d.dirty, true);
  src.value = { port: 9001, password: '' };
  assert.deepEqual({ ...d.draft }, { port: 9000, password: 'x' }, 'the edit stays');
  assert.equal(d.dirty, true, 'base moved on');
  d.reset();
  assert.deepEqual({ ...d.draft }, { port: 9001, password: '' }, 'reset gives the newest stored values');
  assert.equal(d.dirty, false);
  d.dispose();
});

test('draft: typing the stored value again is clean; a save brings the draft and base together', () => {
  const src = signal({ port: 8999, motd: '' });
  const d = createDraft(() => src.value);
  d.draft.port = 9000;
  d.draft.port = Number('08999');
  assert.equal(d.dirty, false);

  d.draft.port = null;
  assert.equal(d.dirty, true, 'an emptied field is a change');
  d.draft.port = 9100;
  d.draft.motd = 'hi';
  // The save's snapshot carries exactly the draft's values.
  src.value = { port: 9100, motd: 'hi' };
  assert.equal(d.dirty, false);
  assert.deepEqual({ ...d.draft }, { port: 9100, motd: 'hi' });

  // Stored form differs from what was typed (trimmed): edit stays and dirty.
  d.draft.motd = ' hi ';
  src.value = { port: 9100, motd: 'hi' }; // same as base: nothing moves
  assert.equal(d.dirty, true);
  assert.equal(d.draft.motd, ' hi ');
  d.dispose();
});

test('draft: values() is a copy and dispose stops following', () => {
  const src = signal({ a: 1 });
  const d = createDraft(() => src.value);
  const v = d.values();
  v.a = 2;
  assert.equal(d.draft.a, 1);
  assert.equal(JSON.stringify(d.draft), '{"a":1}');
  d.dispose();
  src.value = { a: 5 };
  assert.equal(d.draft.a, 1);
});
