// The front end's only way to the back end: commands, events and the clipboard,
// either through the desktop shell's bridge (application window) or over HTTP
// to the browser control panel.
//
// What the desktop shell provides in every page it hosts, before any page
// script runs:
//   globalThis.__TQ_HOSTED__ = true
//   globalThis.__TQ_BRIDGE__ = {
//     invoke(command, args)  -> Promise: the command's value, or rejects with its error text
//     listen(event, handler) -> Promise resolved once the listener is in place;
//                               handler(payload) gets the already parsed payload
//     writeText(text)        -> Promise: plain text onto the clipboard
//   }

export const TEXT_NOT_SIGNED_IN =
  'This browser isn\'t signed in to TavreluneQuenvale. Use "Open in Browser" in the tray icon menu to open the control panel.';
export const TEXT_UNREACHABLE = 'Could not reach TavreluneQuenvale. Make sure the app is running.';
export const TEXT_ACCESS_OFF =
  'Browser access was turned off. To use the control panel here again, turn it back on from the Dashboard in the TavreluneQuenvale window, then choose "Open in Browser" in the tray icon menu.';
export const TEXT_RECONNECTING = 'Lost the connection to TavreluneQuenvale. Reconnecting\u2026';
export const TEXT_QUIT = 'TavreluneQuenvale has quit. You can close this tab.';

// Without a display there is no tray or window to point to; the panel says so with the
// X-QORV-Headless header on its answers.
export const TEXT_NOT_SIGNED_IN_HEADLESS =
  "This browser isn't signed in to TavreluneQuenvale. Run tavrelunequenvale again in a terminal to get a new sign-in link.";
export const TEXT_ACCESS_OFF_HEADLESS =
  'Browser access was turned off. Run tavrelunequenvale again in a terminal to turn it back on and get a new sign-in link.';

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    const s = JSON.stringify(e);
    return s === undefined ? String(e) : s;
  } catch {
    return String(e);
  }
}

// Each member: [command, ...argument keys], parameters taken in this order.
const API_TABLE = {
  getState: ['get_state'],
  updateSettings: ['update_settings', 'settings'],
  setDuckdnsToken: ['set_duckdns_token', 'token'],
  renewCertificate: ['renew_certificate'],
  jellyfinRetry: ['jellyfin_retry'],
  jellyfinSetup: ['jellyfin_setup', 'serverName', 'username', 'password'],
  jellyfinLogin: ['jellyfin_login', 'username', 'password'],
  jellyfinLogout: ['jellyfin_logout'],
  jellyfinLibraries: ['jellyfin_libraries'],
  jellyfinAddLibrary: ['jellyfin_add_library', 'name', 'collectionType', 'path'],
  jellyfinRemoveLibrary: ['jellyfin_remove_library', 'name'],
  jellyfinAddPath: ['jellyfin_add_path', 'library', 'path'],
  jellyfinRemovePath: ['jellyfin_remove_path', 'library', 'path'],
  jellyfinRescan: ['jellyfin_rescan'],
  getLogs: ['get_logs'],
  clearLogs: ['clear_logs'],
  openUrl: ['open_url', 'url'],
  openFolder: ['open_folder', 'which'],
  pickFolder: ['pick_folder'],
  getAutostart: ['get_autostart'],
  setAutostart: ['set_autostart', 'enabled'],
  openInBrowser: ['open_in_browser'],
  checkForUpdate: ['check_for_update'],
  installUpdate: ['install_update'],
  quit: ['quit_app'],
};

// env: { global, fetch, EventSource, clipboard, open } — everything the
// transport touches of its surroundings, so tests can hand in their own.
export function createTransport(env = {}) {
  const g = env.global ?? globalThis;
  const inAppWindow = g.__TQ_HOSTED__ === true;
  const bridge = () => g.__TQ_BRIDGE__;
  const doFetch = (...a) => (env.fetch ?? g.fetch).call(g, ...a);

  let headless = false;
  let handlers = null;
  let lastNotice = null;
  const notSignedIn = () => (headless ? TEXT_NOT_SIGNED_IN_HEADLESS : TEXT_NOT_SIGNED_IN);
  const accessOffText = () => (headless ? TEXT_ACCESS_OFF_HEADLESS : TEXT_ACCESS_OFF);
  const notice = (text) => {
    lastNotice = text;
    handlers.connection(text);
  };
  // The stream may have been refused before the first answer told us.
  function learn(res) {
    if (headless || res.headers?.get?.('X-QORV-Headless') !== '1') return;
    headless = true;
    handlers?.headless?.();
    if (handlers && lastNotice === TEXT_NOT_SIGNED_IN) notice(TEXT_NOT_SIGNED_IN_HEADLESS);
  }

  async function call(command, args) {
    if (inAppWindow) {
      return bridge().invoke(command, args ?? {});
    }
    let res;
    try {
      res = await doFetch('/api/invoke/' + command, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-QORV': '1' },
        body: JSON.stringify(args ?? {}),
        credentials: 'same-origin',
      });
    } catch {
      throw TEXT_UNREACHABLE;
    }
    learn(res);
    if (res.status === 401) throw notSignedIn();
    let body = null;
    try {
      const text = await res.text();
      body = text === '' ? null : JSON.parse(text);
    } catch {
      body = null;
    }
    if (res.status < 200 || res.status > 299) {
      if (typeof body === 'string') throw body;
      throw `Request failed (HTTP ${res.status})`;
    }
    return body;
  }

  let source = null;
  async function subscribe(h) {
    handlers = h;
    if (headless) handlers.headless?.();
    if (inAppWindow) {
      const b = bridge();
      await b.listen('status', (payload) => handlers.status(payload));
      await b.listen('log', (payload) => handlers.log(payload));
      return;
    }
    const ES = env.EventSource ?? g.EventSource;
    source = new ES('/api/events');
    let wasOpen = false;
    source.addEventListener('status', (ev) => handlers.status(JSON.parse(ev.data)));
    source.addEventListener('log', (ev) => handlers.log(JSON.parse(ev.data)));
    source.addEventListener('resync', () => handlers.resync());
    source.addEventListener('open', () => {
      notice(null);
      if (wasOpen) handlers.resync();
      wasOpen = true;
    });
    source.addEventListener('error', () => {
      // CLOSED means the browser gave up (the stream was refused, e.g. 401);
      // otherwise it retries by itself.
      notice(source.readyState === (ES.CLOSED ?? 2) ? notSignedIn() : TEXT_RECONNECTING);
    });
  }

  // Stops the event stream for good (the program quit).
  function close() {
    source?.close();
    source = null;
  }

  async function copyText(text) {
    if (inAppWindow) return bridge().writeText(text);
    const clipboard = env.clipboard ?? g.navigator?.clipboard;
    return clipboard.writeText(text);
  }

  const api = {};
  for (const [member, [command, ...keys]] of Object.entries(API_TABLE)) {
    api[member] = (...params) => {
      if (keys.length === 0) return call(command);
      const args = {};
      keys.forEach((k, i) => {
        args[k] = params[i];
      });
      return call(command, args);
    };
  }
  if (!inAppWindow) {
    api.openUrl = async (url) => {
      (env.open ?? g.open).call(g, url, '_blank', 'noopener,noreferrer');
      return null;
    };
  }

  return { inAppWindow, call, subscribe, close, copyText, errorText, api, accessOffText };
}

const transport = createTransport();

export const inAppWindow = transport.inAppWindow;
export const call = transport.call;
export const subscribe = transport.subscribe;
export const close = transport.close;
export const copyText = transport.copyText;
export const api = transport.api;
export const accessOffText = transport.accessOffText;
