import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatSize, formatDate, deepCopy } from '../src/store.js';

test('formatSize: decimal units, halves round upward', () => {
  const cases = [
    [0, '0 MB'],
    [499999, '0 MB'],
    [500000, '1 MB'],
    [1500000, '2 MB'],
    [999999999, '1000 MB'],
    [1000000000, '1.00 GB'],
    [1005000000, '1.01 GB'],
    [1004999999, '1.00 GB'],
    [1024000000, '1.02 GB'],
    [1500000000, '1.50 GB'],
    [123456789012, '123.46 GB'],
  ];
  for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, `${bytes} bytes`);
});

test('formatDate: en dash without a date, else year, short month and day', () => {
  for (const none of [0, null, undefined]) assert.equal(formatDate(none), '\u2013');
  // Noon UTC keeps the day the same in every time zone.
  assert.equal(formatDate(Date.UTC(2026, 2, 5, 12) / 1000, 'en-US'), 'Mar 5, 2026');
  assert.equal(formatDate(-86400 * 365 + 43200, 'en-US'), 'Jan 1, 1969');
});

test('deepCopy makes an independent copy', () => {
  const a = { s: { list: [1, { x: 2 }] } };
  const b = deepCopy(a);
  b.s.list[1].x = 3;
  assert.equal(a.s.list[1].x, 2);
  assert.deepEqual(deepCopy(b), b);
});
