// All state the pages share: the last snapshot, the log, the toast and the
// connection notice, plus the edit buffer the settings forms use.
import { signal, computed, effect, untracked, batch } from '@preact/signals';
import * as transport from './transport.js';

export const MAX_LOG_LINES = 2000;
export const TOAST_OK_MS = 3000;
export const TOAST_ERR_MS = 7000;

export function deepCopy(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

export function formatDate(seconds, locale) {
  if (!seconds) return '\u2013';
  return new Date(seconds * 1000).toLocaleDateString(locale, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
  });
}

// Works on whole byte counts so that exact halves round upward (1,005,000,000
// bytes is 1.01 GB), which scaling by floating point would miss.
export function formatSize(bytes) {
  const n = Math.max(0, Math.floor(Number(bytes) || 0));
  if (n >= 1e9) {
    const hundredths = Math.floor((n + 5e6) / 1e7);
    return (hundredths / 100).toFixed(2) + ' GB';
  }
  return String(Math.floor((n + 5e5) / 1e6)) + ' MB';
}

// A save can be taken and still fail to take effect: the server it restarted
// could not start, a forward was refused. Each row names the settings it
// concerns and where the returned snapshot reports its failure; the first row
// whose settings the save changed and whose failure is present wins.
const SAVE_FAILURES = [
  {
    concerns: (s) => ({ ...s.syncplay, upnp: undefined }),
    failure: (snap) => snap.syncplay?.error && ['the Syncplay server failed', snap.syncplay.error],
  },
  {
    concerns: (s) => ({ ...s.jellyfin, upnp: undefined }),
    failure: (snap) => snap.jellyfin?.phase === 'error' && snap.jellyfin.error && ['Jellyfin failed', snap.jellyfin.error],
  },
  {
    concerns: (s) => s.tls,
    failure: (snap) => snap.tls?.error && ['the certificate failed', snap.tls.error],
  },
  {
    concerns: (s) => [s.syncplay.upnp, s.syncplay.port, s.jellyfin.upnp, s.jellyfin.httpPort, s.jellyfin.httpsPort],
    failure: (snap) => {
      const u = snap.upnp;
      if (!u?.active) return null;
      const m = (u.mappings ?? []).find((x) => x.state === 'error' && x.error);
      if (m) return [`forwarding ${m.label} (TCP ${m.port}) failed`, m.error];
      return u.error && ['port forwarding failed', u.error];
    },
  },
];

// The failure of what changed from `before` to `after`, as { text, error }, or null.
export function saveFailure(before, after, snap) {
  for (const row of SAVE_FAILURES) {
    if (JSON.stringify(row.concerns(before)) === JSON.stringify(row.concerns(after))) continue;
    const found = row.failure(snap);
    if (found) return { text: `Saved, but ${found[0]}: ${found[1]}`, error: found[1] };
  }
  return null;
}

// `run` returns this when its action failed, so a command that succeeds with
// null can be told apart from one that failed.
export const FAILED = Symbol('failed');

// Events can come by the thousand a second: the newest status is applied once a
// frame, the log lines that came within BATCH_MS at once.
export const BATCH_MS = 100;

// The newest MAX_LOG_LINES of `list` followed by `added`, oldest first. Entries
// the list already holds (by seq) are skipped: a reload may have brought them.
export function appendLogs(list, added) {
  const last = list.length ? list[list.length - 1].seq : -Infinity;
  let fresh = added;
  if (fresh.length && fresh[0].seq <= last) fresh = fresh.filter((e) => e.seq > last);
  if (fresh.length === 0) return list;
  if (fresh.length >= MAX_LOG_LINES) return fresh.slice(fresh.length - MAX_LOG_LINES);
  const keep = Math.max(0, list.length + fresh.length - MAX_LOG_LINES);
  return list.slice(keep).concat(fresh);
}

// deps: { transport, setTimeout, clearTimeout, requestFrame, cancelFrame } —
// injected by tests.
export function createStore(deps = {}) {
  const t = deps.transport ?? transport;
  const setTimer = deps.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
  const clearTimer = deps.clearTimeout ?? ((id) => globalThis.clearTimeout(id));
  const requestFrame =
    deps.requestFrame ?? (globalThis.requestAnimationFrame ? (fn) => globalThis.requestAnimationFrame(fn) : null);
  const cancelFrame = deps.cancelFrame ?? ((id) => globalThis.cancelAnimationFrame?.(id));

  const snap = signal(null);
  const logs = signal([]);
  const toast = signal(null);
  const connection = signal(null);
  const headless = signal(false);
  const quit = signal(false);
  // The failure text a page should bring into view, as a fresh object each time.
  const reveal = signal(null);
  let toastTimer = null;

  // Events waiting for their flush: the status at the next frame, the log lines every
  // BATCH_MS (a list at sixty renders a second costs more than it shows).
  let pendingLogs = [];
  let pendingStatus = null;
  let frameId = null;
  let statusTimer = null;
  let logTimer = null;
  function flushStatus() {
    if (frameId !== null) cancelFrame(frameId);
    if (statusTimer !== null) clearTimer(statusTimer);
    frameId = statusTimer = null;
    if (pendingStatus !== null) snap.value = pendingStatus;
    pendingStatus = null;
  }
  function flushLogs() {
    if (logTimer !== null) clearTimer(logTimer);
    logTimer = null;
    if (pendingLogs.length) logs.value = appendLogs(logs.peek(), pendingLogs);
    pendingLogs = [];
  }
  function flush() {
    batch(() => {
      flushStatus();
      flushLogs();
    });
  }
  function scheduleStatus() {
    if (statusTimer !== null) return;
    statusTimer = setTimer(flushStatus, BATCH_MS); // a hidden page gets no frames
    if (requestFrame) frameId = requestFrame(flushStatus);
  }
  function scheduleLogs() {
    if (logTimer === null) logTimer = setTimer(flushLogs, BATCH_MS);
  }
  const setSnap = (v) => {
    pendingStatus = null; // older than what we were just handed
    snap.value = v;
  };

  // One reload at a time; notices that come while it runs ask for one more.
  let reloading = null;
  let reloadAgain = false;
  function resync() {
    if (reloading) {
      reloadAgain = true;
      return reloading;
    }
    reloading = (async () => {
      try {
        do {
          reloadAgain = false;
          await store.reload().catch(() => {});
        } while (reloadAgain && !quit.peek());
      } finally {
        reloading = null;
      }
    })();
    return reloading;
  }

  const store = {
    get snap() {
      return snap.value;
    },
    set snap(v) {
      setSnap(v);
    },
    get logs() {
      return logs.value;
    },
    set logs(v) {
      pendingLogs = [];
      logs.value = v;
    },
    get toast() {
      return toast.value;
    },
    get connection() {
      return connection.value;
    },
    get reveal() {
      return reveal.value;
    },
    // The browser panel of a program without a display: no window, tray or dialogs.
    get headless() {
      return headless.value;
    },
    // Quit was asked from this page and taken.
    get quit() {
      return quit.value;
    },
    FAILED,

    async init() {
      await t.subscribe({
        status: (s) => {
          pendingStatus = s;
          scheduleStatus();
        },
        log: (entry) => {
          pendingLogs.push(entry);
          if (pendingLogs.length > MAX_LOG_LINES) pendingLogs = pendingLogs.slice(-MAX_LOG_LINES);
          scheduleLogs();
        },
        resync: () => {
          if (!quit.peek()) resync();
        },
        connection: (text) => {
          if (quit.peek()) return;
          flush();
          const s = snap.peek();
          const off = t.accessOffText ? t.accessOffText() : transport.TEXT_ACCESS_OFF;
          connection.value = text && s && s.settings?.browser?.enabled === false ? off : text;
        },
        headless: () => {
          headless.value = true;
        },
      });
      await store.reload();
    },

    async reload() {
      setSnap(await t.api.getState());
      const list = await t.api.getLogs();
      // Lines that came while the list was on its way are newer than it.
      logs.value = appendLogs(list, pendingLogs);
      pendingLogs = [];
    },

    // Asks the program to quit; once it took the request the page stops reconnecting.
    async quitApp() {
      try {
        await t.api.quit();
      } catch (e) {
        // The program may be gone before its answer is.
        if (e !== transport.TEXT_UNREACHABLE) {
          store.notify(transport.errorText(e), 'err');
          return;
        }
      }
      flush();
      quit.value = true;
      connection.value = null;
      t.close?.();
    },

    notify(text, kind = 'ok') {
      toast.value = { text, kind };
      if (toastTimer !== null) clearTimer(toastTimer);
      toastTimer = setTimer(
        () => {
          toastTimer = null;
          toast.value = null;
        },
        kind === 'err' ? TOAST_ERR_MS : TOAST_OK_MS,
      );
    },

    async save(change, okText) {
      const s = snap.peek();
      if (s === null) return false;
      const settings = deepCopy(s.settings);
      change(settings);
      let next;
      try {
        next = await t.api.updateSettings(settings);
      } catch (e) {
        store.notify(transport.errorText(e), 'err');
        return false;
      }
      setSnap(next);
      const failed = saveFailure(s.settings, settings, next);
      if (failed) {
        store.notify(failed.text, 'err');
        reveal.value = { text: failed.error };
      } else if (okText) store.notify(okText, 'ok');
      return true;
    },

    async run(action, okText) {
      let result;
      try {
        result = await action();
      } catch (e) {
        store.notify(transport.errorText(e), 'err');
        return FAILED;
      }
      if (okText) store.notify(okText, 'ok');
      return result;
    },
  };
  return store;
}

export const uiStore = createStore();

// An edit buffer over source() (a small JSON object picked out of the
// snapshot). The draft follows the source while untouched; once edited it
// keeps the edits while `base` moves on. Call dispose() when the view goes.
export function createDraft(source) {
  const initial = source();
  const base = signal(deepCopy(initial));
  const version = signal(0);
  let current = deepCopy(initial);

  const draft = new Proxy(
    {},
    {
      get(_, key) {
        version.value;
        return current[key];
      },
      set(_, key, value) {
        current[key] = value;
        version.value++;
        return true;
      },
      has(_, key) {
        return key in current;
      },
      ownKeys() {
        version.value;
        return Reflect.ownKeys(current);
      },
      getOwnPropertyDescriptor(_, key) {
        const d = Reflect.getOwnPropertyDescriptor(current, key);
        return d && { ...d, configurable: true };
      },
    },
  );

  const dirty = computed(() => {
    version.value;
    return JSON.stringify(current) !== JSON.stringify(base.value);
  });

  const dispose = effect(() => {
    const next = source();
    const text = JSON.stringify(next);
    untracked(() => {
      if (text === JSON.stringify(base.value)) return;
      if (!dirty.value) {
        current = deepCopy(next);
        version.value++;
      }
      base.value = deepCopy(next);
    });
  });

  return {
    draft,
    get dirty() {
      return dirty.value;
    },
    reset() {
      current = deepCopy(base.peek());
      version.value++;
    },
    values() {
      return deepCopy(current);
    },
    dispose,
  };
}
