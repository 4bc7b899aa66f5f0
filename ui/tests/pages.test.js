import { test } from 'node:test';
import assert from 'node:assert/strict';
import { filterLogs, logsAsText } from '../src/pages/logs.js';
import { contentLabel } from '../src/pages/jellyfin.js';
import { mappingPill } from '../src/pages/network.js';
import { makeLog } from './fixtures.js';

const entries = [
  makeLog(1, 'error', 'jellyfin::process', 'exited'),
  makeLog(2, 'warn', 'net::upnp', 'no gateway'),
  makeLog(3, 'info', 'web', 'listening'),
  makeLog(4, 'debug', 'syncplay::server', 'Hello from the WEB side'),
  makeLog(5, 'trace', 'web', 'frame'),
  makeLog(6, 'verbose', 'web', 'unknown level'),
];
const seqs = (list) => list.map((e) => e.seq);

test('log filter: level threshold and trimmed, case-blind text on message and target', () => {
  const cases = [
    ['error', '', [1]],
    ['warn', '', [1, 2]],
    ['info', '', [1, 2, 3]],
    ['debug', '', [1, 2, 3, 4]],
    ['debug', '  WEB ', [3, 4]],
    ['debug', 'UPNP', [2]],
    ['debug', 'info', []], // the level word is not searched
    ['debug', '1970', []], // nor the time
    ['info', 'web', [3]],
  ];
  for (const [level, text, want] of cases) {
    assert.deepEqual(seqs(filterLogs(entries, level, text)), want, `${level} "${text}"`);
  }
});

test('log copy text: ISO UTC time, capital level, target, message; no trailing newline', () => {
  const lines = [makeLog(1, 'info', 'web', 'a', Date.UTC(2026, 0, 2, 3, 4, 5, 6)), makeLog(2, 'error', 'x', 'two\nrows', 0)];
  assert.equal(logsAsText(lines), '2026-01-02T03:04:05.006Z INFO web: a\n1970-01-01T00:00:00.000Z ERROR x: two\nrows');
  assert.equal(logsAsText([]), '');
});

test('library content labels', () => {
  const cases = [
    ['movies', 'Movies'],
    ['tvshows', 'Shows'],
    ['music', 'Music'],
    ['homevideos', 'Home videos & photos'],
    ['mixed', 'Mixed movies & shows'],
    ['books', 'Mixed'],
    [null, 'Mixed'],
    [undefined, 'Mixed'],
  ];
  for (const [type, label] of cases) assert.equal(contentLabel(type), label, String(type));
});

test('mapping state badges', () => {
  assert.deepEqual(mappingPill('ok'), { kind: 'ok', text: 'Forwarded' });
  assert.deepEqual(mappingPill('manual'), { kind: 'ok', text: 'Already forwarded' });
  assert.deepEqual(mappingPill('error'), { kind: 'err', text: 'Failed' });
  assert.deepEqual(mappingPill('pending'), { kind: '', text: '' });
});
