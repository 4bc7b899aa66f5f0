// The application's log as the page holds it: level threshold, text filter,
// follow mode, copy and clear.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { uiStore } from '../store.js';
import { api, copyText } from '../transport.js';
import { LogBox } from './loglist.js';

export const LEVEL_RANK = { error: 0, warn: 1, info: 2, debug: 3, trace: 4 };

// Whether an entry is in the shown list for a level threshold and a filter text.
export function logMatcher(threshold, filterText) {
  const limit = LEVEL_RANK[threshold];
  const needle = filterText.trim().toLowerCase();
  return (e) => {
    const rank = LEVEL_RANK[e.level];
    if (rank === undefined || rank > limit) return false;
    if (!needle) return true;
    return String(e.message).toLowerCase().includes(needle) || String(e.target).toLowerCase().includes(needle);
  };
}

export function filterLogs(entries, threshold, filterText) {
  return entries.filter(logMatcher(threshold, filterText));
}

export function logsAsText(entries) {
  return entries
    .map((e) => `${new Date(e.time).toISOString()} ${String(e.level).toUpperCase()} ${e.target}: ${e.message}`)
    .join('\n');
}

// h23, not hour12: false, which some engines render as "24:05:00" after midnight.
// One formatter for every line: building one per call costs more than the rest of a row.
let clock = null;
let lastSecond = null;
let lastText = '';
const timeOfDay = (ms) => {
  const second = Math.floor(ms / 1000);
  if (second !== lastSecond) {
    clock ??= new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
    lastSecond = second;
    lastText = clock.format(new Date(ms));
  }
  return lastText;
};

// Characters that would format the line instead of showing: controls (but the line
// feed, which a message may hold and the line shows as a break), bidi embeddings and
// isolates, line and paragraph separators.
const INVISIBLE = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/g;

export function visibleEscape(ch) {
  return '\\u{' + ch.codePointAt(0).toString(16).padStart(2, '0') + '}';
}

// Appends `text` to `parent`, any invisible character as its escape in a span of its own.
function appendVisible(doc, parent, text) {
  let at = 0;
  for (const m of text.matchAll(INVISIBLE)) {
    if (m.index > at) parent.append(text.slice(at, m.index));
    const esc = doc.createElement('span');
    esc.className = 'esc';
    esc.textContent = visibleEscape(m[0]);
    parent.append(esc);
    at = m.index + m[0].length;
  }
  if (at < text.length) parent.append(text.slice(at));
}

export function lineNode(doc, entry) {
  const line = doc.createElement('div');
  line.className = 'line ' + entry.level;
  const part = (cls, text) => {
    const span = doc.createElement('span');
    span.className = cls;
    appendVisible(doc, span, String(text));
    line.append(span);
  };
  part('time', timeOfDay(entry.time));
  line.append(' ');
  part('lvl', String(entry.level).toUpperCase());
  line.append(' ');
  part('target', entry.target);
  line.append(' ');
  part('msg', entry.message);
  return line;
}

export function LogsPage() {
  const [level, setLevel] = useState('info');
  const [filter, setFilter] = useState('');
  const [follow, setFollow] = useState(true);
  const box = useRef(null);
  const rows = useRef(null);
  const empty = useRef(null);
  const list = useRef(null);

  useLayoutEffect(() => {
    const doc = box.current.ownerDocument;
    list.current = new LogBox({ box: box.current, rows: rows.current, empty: empty.current, build: (e) => lineNode(doc, e) });
    return () => list.current.dispose();
  }, []);
  const logs = uiStore.logs;
  useLayoutEffect(() => {
    list.current.update(logs, logMatcher(level, filter), `${level}\n${filter}`, follow);
  }, [logs, level, filter, follow]);

  const clear = () =>
    api.clearLogs().then(
      () => {
        uiStore.logs = [];
      },
      () => {},
    );

  return html`<div class="logs">
    <div class="spread">
      <h1>Logs</h1>
      <div class="row">
        <select aria-label="Level" value=${level} onChange=${(e) => setLevel(e.currentTarget.value)}>
          <option value="error">Errors</option>
          <option value="warn">Warnings</option>
          <option value="info">Info</option>
          <option value="debug">Debug</option>
        </select>
        <input type="text" placeholder="Filter" value=${filter} onInput=${(e) => setFilter(e.currentTarget.value)} />
        <label class="follow"><input type="checkbox" checked=${follow} onChange=${(e) => setFollow(e.currentTarget.checked)} />Follow</label>
        <button class="small" onClick=${() => uiStore.run(() => copyText(logsAsText(filterLogs(uiStore.logs, level, filter))), 'Copied')}>Copy</button>
        <button class="small" onClick=${clear}>Clear</button>
      </div>
    </div>
    <div class="logbox mono selectable" ref=${box}>
      <p class="muted" ref=${empty}>No log lines.</p>
      <div class="rows" ref=${rows}></div>
    </div>
  </div>`;
}
