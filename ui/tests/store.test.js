import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signal, effect } from '@preact/signals';
import { createStore, createDraft, saveFailure, appendLogs, MAX_LOG_LINES, BATCH_MS, FAILED } from '../src/store.js';
import { TEXT_ACCESS_OFF, TEXT_RECONNECTING, TEXT_UNREACHABLE } from '../src/transport.js';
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

// Frames run when the test says so.
function fakeFrames() {
  const pending = new Map();
  let next = 1;
  return {
    requestFrame(fn) {
      pending.set(next, fn);
      return next++;
    },
    cancelFrame(id) {
      pending.delete(id);
    },
    run() {
      const fns = [...pending.values()];
      pending.clear();
      for (const fn of fns) fn();
    },
    get count() {
      return pending.size;
    },
  };
}

function setup(answers, withFrames = false) {
  const timers = fakeTimers();
  const frames = withFrames ? fakeFrames() : null;
  const transport = fakeTransport({ getState: makeSnapshot(), getLogs: [], ...answers });
  const store = createStore({
    transport,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    requestFrame: frames?.requestFrame,
    cancelFrame: frames?.cancelFrame,
  });
  return { store, timers, transport, frames };
}

// Counts how often a signal-backed getter changes, as a page render would see it.
function watch(read) {
  const seen = [];
  const stop = effect(() => seen.push(read()));
  return { changes: () => seen.length - 1, stop };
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
  const { store, transport, timers } = setup();
  await store.init();
  const full = Array.from({ length: MAX_LOG_LINES }, (_, i) => makeLog(i + 1, 'info', 't', `m${i + 1}`));
  store.logs = full;
  transport.handlers.log(makeLog(2001, 'info', 't', 'new'));
  timers.advance(BATCH_MS);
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

test('log events are applied together every BATCH_MS, in order; frames do not flush them', async () => {
  const { store, transport, frames, timers } = setup({}, true);
  await store.init();
  const w = watch(() => store.logs);
  for (let i = 1; i <= 500; i++) transport.handlers.log(makeLog(i, 'info', 't', `m${i}`));
  frames.run();
  timers.advance(BATCH_MS - 1);
  assert.equal(store.logs.length, 0, 'nothing before BATCH_MS');
  timers.advance(1);
  assert.equal(w.changes(), 1, 'one change for 500 events');
  assert.deepEqual(store.logs.map((e) => e.seq), Array.from({ length: 500 }, (_, i) => i + 1));
  timers.advance(BATCH_MS);
  assert.equal(w.changes(), 1, 'no event, no change');

  transport.handlers.log(makeLog(501, 'warn', 't', 'late'));
  timers.advance(BATCH_MS);
  assert.equal(store.logs.at(-1).message, 'late');
  assert.equal(w.changes(), 2);
  w.stop();
});

test('a batch keeps the 2000 cap and the order across list and batch', () => {
  const run = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => makeLog(from + i, 'info', 't', 'm'));
  const seqs = (l) => [l[0]?.seq, l.at(-1)?.seq, l.length];
  const cases = [
    ['empty list, small batch', [], run(1, 3), [1, 3, 3]],
    ['full list, one more', run(1, 2000), run(2001, 2001), [2, 2001, 2000]],
    ['half full, batch overflows', run(1, 1500), run(1501, 2600), [601, 2600, 2000]],
    ['batch alone over the cap', run(1, 10), run(11, 4010), [2011, 4010, 2000]],
    ['entries the list holds already are skipped', run(1, 10), run(8, 12), [1, 12, 12]],
    ['nothing new keeps the same list', run(1, 10), run(5, 10), [1, 10, 10]],
  ];
  for (const [why, list, added, want] of cases) {
    const before = list.slice();
    const out = appendLogs(list, added);
    assert.deepEqual(seqs(out), want, why);
    assert.ok(out.every((e, i) => i === 0 || e.seq === out[i - 1].seq + 1), why + ': in order, no gaps');
    assert.deepEqual(list, before, why + ': the old list is untouched');
  }
  const same = run(1, 3);
  assert.equal(appendLogs(same, run(2, 3)), same, 'nothing new: the same array, no render');
});

test('status events are applied once per frame, the newest wins; a direct snapshot drops an older pending one', async () => {
  const { store, transport, frames } = setup({ updateSettings: { ...makeSnapshot(), version: 'saved' } }, true);
  await store.init();
  const w = watch(() => store.snap);
  for (let i = 0; i < 50; i++) transport.handlers.status({ ...makeSnapshot(), version: `s${i}` });
  assert.equal(store.snap.version, '1.1.1');
  frames.run();
  assert.equal(store.snap.version, 's49');
  assert.equal(w.changes(), 1);
  assert.equal(frames.count, 0, 'nothing left to do');

  transport.handlers.status({ ...makeSnapshot(), version: 'older' });
  await store.save((s) => (s.syncplay.enabled = false));
  frames.run();
  assert.equal(store.snap.version, 'saved');
  w.stop();
});

test('the connection notice sees the pending snapshot', async () => {
  const { store, transport } = setup({}, true);
  await store.init();
  const off = makeSnapshot();
  off.settings.browser.enabled = false;
  transport.handlers.status(off);
  transport.handlers.connection(TEXT_RECONNECTING);
  assert.equal(store.connection, TEXT_ACCESS_OFF);
});

test('lag notices: one reload at a time, the ones during it merged into one more', async () => {
  const gates = [];
  const { store, transport } = setup({
    getState: () => new Promise((resolve) => gates.push(() => resolve(makeSnapshot()))),
  });
  const reloads = () => transport.calls.filter((c) => c[0] === 'getState').length;
  const settle = () => new Promise((r) => setImmediate(r));
  const init = store.init();
  await settle();
  gates.shift()();
  await init;

  for (let i = 0; i < 68; i++) transport.handlers.resync();
  await settle();
  assert.equal(reloads(), 2, 'the first notice reloads, the rest wait');
  gates.shift()();
  await settle();
  assert.equal(reloads(), 3, 'the merged notices reload once more after it');
  gates.shift()();
  await settle();
  assert.equal(reloads(), 3, 'and then nothing');
  assert.equal(gates.length, 0);

  transport.handlers.resync(); // a later notice starts a new reload
  await settle();
  assert.equal(reloads(), 4);
  gates.shift()();
});

test('lines that come while a reload is on its way are kept after its list', async () => {
  let release;
  const { store, transport } = setup({ getLogs: () => new Promise((r) => (release = r)) });
  const init = store.init();
  await new Promise((r) => setImmediate(r));
  transport.handlers.log(makeLog(3, 'info', 't', 'in the list too'));
  transport.handlers.log(makeLog(4, 'info', 't', 'newer'));
  release([makeLog(1, 'info', 't', 'a'), makeLog(2, 'info', 't', 'b'), makeLog(3, 'info', 't', 'in the list too')]);
  await init;
  assert.deepEqual(store.logs.map((e) => e.seq), [1, 2, 3, 4]);
});

test('quit: the page stops reconnecting and ignores later notices; a failed quit keeps it going', async () => {
  const cases = [
    ['taken', null, true],
    ['the program went before its answer', TEXT_UNREACHABLE, true],
    ['refused', 'no', false],
  ];
  for (const [why, answer, quits] of cases) {
    const { store, transport } = setup({ quit: answer ?? null });
    let closed = 0;
    transport.close = () => closed++;
    await store.init();
    await store.quitApp();
    assert.equal(store.quit, quits, why);
    assert.equal(closed, quits ? 1 : 0, why + ': stream closed');
    transport.handlers.connection(TEXT_RECONNECTING);
    transport.handlers.resync();
    assert.equal(store.connection, quits ? null : TEXT_RECONNECTING, why);
    if (!quits) assert.deepEqual(store.toast, { text: 'no', kind: 'err' }, why);
  }
});

test('the transport telling headless reaches the store', async () => {
  const { store, transport } = setup();
  await store.init();
  assert.equal(store.headless, false);
  transport.handlers.headless();
  assert.equal(store.headless, true);
});
