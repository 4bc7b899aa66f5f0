// A stand-in for the program's browser panel, enough to drive the front end in
// a real browser: serves dist/ with the panel's security headers, answers
// /api/invoke/<command> from an in-memory snapshot and streams /api/events.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

export const BROWSER_CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'; frame-ancestors 'none'";

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

function portError(label, port) {
  if (!Number.isInteger(port) || port < 0 || port > 65535) return `invalid \`settings\`: bad port ${port}`;
  if (port < 1024) return `${label} port must be between 1024 and 65535`;
  return null;
}

// The settings check as far as the tests need it.
function checkSettings(s) {
  return (
    portError('Syncplay', s.syncplay.port) ??
    portError('Jellyfin HTTP', s.jellyfin.httpPort) ??
    portError('Jellyfin HTTPS', s.jellyfin.httpsPort) ??
    (s.syncplay.port === s.jellyfin.httpPort || s.syncplay.port === s.jellyfin.httpsPort
      ? 'Syncplay and Jellyfin need different ports'
      : null) ??
    (s.jellyfin.httpPort === s.jellyfin.httpsPort ? 'Jellyfin HTTP and HTTPS ports must differ' : null) ??
    (s.syncplay.maxChatMessageLength === 0 || s.syncplay.maxUsernameLength === 0 ? 'length limits must be at least 1' : null)
  );
}

// headless: answers as the panel of a program without a display (no dialogs, folders named).
export async function startFakeBackend({ distDir, snapshot, logs = [], libraries = [], csp = BROWSER_CSP, headless = false }) {
  const state = {
    snapshot,
    logs,
    libraries,
    autostart: false,
    signedIn: true, // false: every command and the stream answer 401
    streamMode: 'open', // 'drop': connections are cut (the browser retries); 'refuse': 503 (it gives up)
    afterSave: null, // (snapshot) => snapshot: what applying taken settings did (a server that failed to start)
    refuse: {}, // command name -> the error text it answers with
    calls: [],
  };
  const streams = new Set();
  let nextSeq = logs.reduce((m, e) => Math.max(m, e.seq), 0) + 1;

  const send = (res, event, data) => res.write(`event: ${event}\ndata: ${data}\n\n`);
  const broadcast = (event, value) => {
    for (const res of streams) send(res, event, JSON.stringify(value));
  };
  const endStreams = () => {
    for (const res of streams) res.end();
    streams.clear();
  };

  const commands = {
    get_state: () => state.snapshot,
    get_logs: () => state.logs,
    clear_logs: () => {
      state.logs = [];
      return null;
    },
    update_settings: ({ settings }) => {
      const err = checkSettings(settings);
      if (err) throw err;
      state.snapshot = { ...state.snapshot, settings };
      if (state.afterSave) state.snapshot = state.afterSave(structuredClone(state.snapshot));
      if (!settings.browser.enabled) {
        // The panel pushes the new snapshot, then stops: streams end and stay refused.
        broadcast('status', state.snapshot);
        setImmediate(() => {
          state.streamMode = 'refuse';
          endStreams();
        });
      }
      return state.snapshot;
    },
    set_duckdns_token: ({ token }) => {
      state.snapshot = { ...state.snapshot, duckdnsTokenSet: typeof token === 'string' && token.trim() !== '' };
      return state.snapshot;
    },
    get_autostart: () => state.autostart,
    set_autostart: ({ enabled }) => (state.autostart = enabled),
    jellyfin_libraries: () => state.libraries,
    jellyfin_add_library: ({ name, collectionType, path: folder }) => {
      if (!name.trim() || !folder.trim()) throw 'A library needs a name and a folder';
      state.libraries = [...state.libraries, { name: name.trim(), collectionType, locations: [folder.trim()], itemId: null }];
      return null;
    },
    jellyfin_remove_library: ({ name }) => {
      state.libraries = state.libraries.filter((l) => l.name !== name);
      return null;
    },
    jellyfin_logout: () => {
      state.snapshot = { ...state.snapshot, jellyfinSignedIn: false };
      return state.snapshot;
    },
    jellyfin_login: ({ username, password }) => {
      if (password !== 'secret') throw 'Wrong Jellyfin username or password';
      const settings = { ...state.snapshot.settings, jellyfin: { ...state.snapshot.settings.jellyfin, adminUser: username.trim() } };
      state.snapshot = { ...state.snapshot, settings, jellyfinSignedIn: true };
      return state.snapshot;
    },
    pick_folder: () => (headless ? null : '/srv/media/new'),
    open_folder: ({ which }) => (which === 'data' ? '/home/u/.local/share/tavrelunequenvale' : `/home/u/.local/share/tavrelunequenvale/jellyfin/${which}`),
  };

  async function invoke(name, args, viaWindow = false) {
    state.calls.push([name, args]);
    if (name in state.refuse) return { status: 422, body: state.refuse[name] };
    if (name === 'open_url' || name === 'open_in_browser') {
      return viaWindow ? { status: 200, body: null } : { status: 422, body: `unknown command \`${name}\`` };
    }
    const fn = commands[name];
    if (!fn) {
      if (name in NULL_COMMANDS) return { status: 200, body: null };
      return { status: 422, body: `unknown command \`${name}\`` };
    }
    try {
      return { status: 200, body: await fn(args) };
    } catch (e) {
      return { status: 422, body: String(e) };
    }
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'POST' && url.pathname.startsWith('/api/invoke/')) {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      if (req.headers['x-qorv'] === undefined) return res.writeHead(403).end();
      if (!state.signedIn) return res.writeHead(401).end();
      let args;
      try {
        args = JSON.parse(Buffer.concat(chunks).toString('utf8') || 'null');
      } catch {
        return res.writeHead(400, { 'Content-Type': 'application/json' }).end('"bad JSON"');
      }
      const r = await invoke(url.pathname.slice('/api/invoke/'.length), args);
      res.writeHead(r.status, { 'Content-Type': 'application/json', ...(headless ? { 'X-QORV-Headless': '1' } : {}) });
      return res.end(JSON.stringify(r.body));
    }
    if (req.method === 'GET' && url.pathname === '/api/events') {
      if (!state.signedIn) return res.writeHead(401).end();
      if (state.streamMode === 'refuse') return res.writeHead(503).end();
      if (state.streamMode === 'drop') return req.socket.destroy();
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.write('retry: 100\n\n'); // reconnect quickly after the tests end a stream
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    if (req.method === 'GET') {
      let file = url.pathname === '/' ? '/index.html' : url.pathname;
      let full = path.join(distDir, path.normalize(file));
      if (!full.startsWith(distDir) || !fs.existsSync(full) || fs.statSync(full).isDirectory()) {
        full = path.join(distDir, 'index.html');
        file = '/index.html';
      }
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': csp,
        'X-Content-Type-Options': 'nosniff',
        'Cache-Control': 'no-cache',
      });
      return res.end(fs.readFileSync(full));
    }
    res.writeHead(405).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}/`,
    state,
    // Runs a command as the program would for the window bridge: value or thrown text.
    async invoke(name, args) {
      const r = await invoke(name, args, true);
      if (r.status !== 200) throw r.body;
      return r.body;
    },
    pushStatus(snapshot) {
      state.snapshot = snapshot;
      broadcast('status', snapshot);
    },
    pushLog(level, target, message) {
      const entry = { seq: nextSeq++, time: Date.now(), level, target, message };
      state.logs = [...state.logs, entry];
      broadcast('log', entry);
      return entry;
    },
    streamCount: () => streams.size,
    endStreams,
    close: () =>
      new Promise((resolve) => {
        endStreams();
        server.closeAllConnections?.();
        server.close(resolve);
      }),
  };
}

const NULL_COMMANDS = {
  renew_certificate: 1,
  jellyfin_retry: 1,
  jellyfin_add_path: 1,
  jellyfin_remove_path: 1,
  jellyfin_rescan: 1,
  check_for_update: 1,
  install_update: 1,
  quit_app: 1,
};
