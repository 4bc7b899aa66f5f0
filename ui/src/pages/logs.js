// The application's log as the page holds it: level threshold, text filter,
// follow mode, copy and clear.
import { Component } from 'preact';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { uiStore } from '../store.js';
import { api, copyText } from '../transport.js';

export const LEVEL_RANK = { error: 0, warn: 1, info: 2, debug: 3, trace: 4 };

export function filterLogs(entries, threshold, filterText) {
  const limit = LEVEL_RANK[threshold];
  const needle = filterText.trim().toLowerCase();
  return entries.filter((e) => {
    const rank = LEVEL_RANK[e.level];
    if (rank === undefined || rank > limit) return false;
    if (!needle) return true;
    return String(e.message).toLowerCase().includes(needle) || String(e.target).toLowerCase().includes(needle);
  });
}

export function logsAsText(entries) {
  return entries
    .map((e) => `${new Date(e.time).toISOString()} ${String(e.level).toUpperCase()} ${e.target}: ${e.message}`)
    .join('\n');
}

// h23, not hour12: false, which some engines render as "24:05:00" after midnight.
const timeOfDay = (ms) =>
  new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });

// Lines are keyed by seq and never change, so an added entry builds one line.
class LogLine extends Component {
  shouldComponentUpdate(next) {
    return next.entry !== this.props.entry;
  }

  render({ entry }) {
    return html`<div class=${'line ' + entry.level}><span class="time">${timeOfDay(entry.time)}</span> <span class="lvl">${entry.level.toUpperCase()}</span> <span class="target">${entry.target}</span> <span class="msg">${entry.message}</span></div>`;
  }
}

export function LogsPage() {
  const [level, setLevel] = useState('info');
  const [filter, setFilter] = useState('');
  const [follow, setFollow] = useState(true);
  const box = useRef(null);

  const logs = uiStore.logs;
  const shown = useMemo(() => filterLogs(logs, level, filter), [logs, level, filter]);

  // Runs after the new lines are in the document.
  useLayoutEffect(() => {
    if (follow && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [shown, follow]);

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
        <button class="small" onClick=${() => uiStore.run(() => copyText(logsAsText(shown)), 'Copied')}>Copy</button>
        <button class="small" onClick=${clear}>Clear</button>
      </div>
    </div>
    <div class="logbox mono selectable" ref=${box}>
      ${shown.length
        ? shown.map((entry) => html`<${LogLine} key=${entry.seq} entry=${entry} />`)
        : html`<p class="muted">No log lines.</p>`}
    </div>
  </div>`;
}
