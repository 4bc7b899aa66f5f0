import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LogLayout, OVERSCAN_ROWS, scrollTarget, syncLayout } from '../src/pages/loglist.js';
import { logMatcher } from '../src/pages/logs.js';
import { appendLogs, MAX_LOG_LINES } from '../src/store.js';
import { makeLog } from './fixtures.js';

const ROW = 20;
const M = { rowsTop: 12, view: 200, padBottom: 12 };
const infoOnly = logMatcher('info', '');
const logs = (from, to, level = 'info') =>
  Array.from({ length: to - from + 1 }, (_, i) => makeLog(from + i, level, 't', `m${from + i}`));

// A layout of the store's list as the page keeps it, with every row ROW px tall.
function laidOut(entries, matches = infoOnly) {
  const layout = new LogLayout(() => ROW);
  const memory = { key: null, last: null };
  const sync = (list, key = 'k', m = matches) => syncLayout(layout, memory, list, m, key);
  sync(entries);
  return { layout, sync };
}

const seqAt = (layout, y) => layout.entry(layout.indexAt(y)).seq;

test('log window: the rows drawn for a scroll offset are the ones in view and a few either side', () => {
  const { layout } = laidOut(logs(1, MAX_LOG_LINES));
  const last = MAX_LOG_LINES;
  const cases = [
    { why: 'at the top', y: 0, view: 200, from: 0, to: 10 + OVERSCAN_ROWS },
    { why: 'half a row in', y: 1010, view: 200, from: 50 - OVERSCAN_ROWS, to: 61 + OVERSCAN_ROWS },
    { why: 'on a row edge', y: 1000, view: 200, from: 50 - OVERSCAN_ROWS, to: 60 + OVERSCAN_ROWS },
    { why: 'at the bottom', y: last * ROW - 200, view: 200, from: last - 10 - OVERSCAN_ROWS, to: last },
    { why: 'past the end', y: 1e9, view: 200, from: last - 1 - OVERSCAN_ROWS, to: last },
    { why: 'above the list (the box padding)', y: -12, view: 200, from: 0, to: 10 + OVERSCAN_ROWS },
    { why: 'a box with no height', y: 400, view: 0, from: 20 - OVERSCAN_ROWS, to: 21 + OVERSCAN_ROWS },
  ];
  for (const c of cases) assert.deepEqual(layout.range(c.y, c.view), { from: c.from, to: c.to }, c.why);
  assert.deepEqual(new LogLayout().range(0, 200), { from: 0, to: 0 }, 'an empty list draws nothing');

  // A row drawn taller than estimated moves every row after it, and only those.
  layout.setHeight(3, 100);
  assert.equal(layout.top(3), 60);
  assert.equal(layout.top(4), 160);
  assert.equal(layout.height, last * ROW + 80);
  assert.equal(seqAt(layout, 159), 4, 'inside the tall row');
  assert.equal(seqAt(layout, 160), 5);
});

test('log window: at the bottom a batch keeps the newest row in view; scrolled up the view stays on its entry', () => {
  const full = logs(1, MAX_LOG_LINES);
  const { layout, sync } = laidOut(full);
  const bottom = M.rowsTop + MAX_LOG_LINES * ROW + M.padBottom - M.view;
  assert.equal(scrollTarget(layout, 'bottom', 0, M), bottom);

  // What was at the top of the view before the batch, taken as the page takes it.
  const anchors = [
    { why: 'scrolled to the middle', y: 20005, seq: 1001, offset: 5 },
    { why: 'on an entry the batch drops', y: 45, seq: 3, offset: 5 },
  ];
  const before = anchors.map((a) => layout.anchorAt(a.y));
  anchors.forEach((a, i) => assert.deepEqual(before[i], { seq: a.seq, offset: a.offset }, a.why));

  // The store adds a batch of 100: the oldest 100 fall off the front.
  assert.deepEqual(sync(appendLogs(full, logs(MAX_LOG_LINES + 1, MAX_LOG_LINES + 100))), { rebuilt: false });
  assert.equal(layout.length, MAX_LOG_LINES);
  assert.equal(layout.entry(0).seq, 101);

  const atBottom = scrollTarget(layout, 'bottom', 0, M);
  const { from, to } = layout.range(atBottom - M.rowsTop, M.view);
  assert.equal(layout.entry(to - 1).seq, MAX_LOG_LINES + 100, 'following: the newest row is drawn');
  assert.equal(seqAt(layout, atBottom - M.rowsTop + M.view - 1), MAX_LOG_LINES + 100, 'and is the last one in view');
  assert.ok(to - from <= 10 + 2 * OVERSCAN_ROWS);

  const kept = scrollTarget(layout, before[0], 0, M);
  assert.equal(kept, M.rowsTop + (1001 - 101) * ROW + 5, 'the same entry, the same 5 px into it');
  assert.equal(seqAt(layout, kept - M.rowsTop), 1001);
  assert.equal(scrollTarget(layout, before[1], 0, M), M.rowsTop, 'a dropped entry gives way to the oldest kept one');

  // Scrolled up, nothing moves when nothing came; a box taller than the list stays at 0.
  assert.equal(scrollTarget(layout, null, 777, M), 777);
  assert.equal(scrollTarget(laidOut(logs(1, 3)).layout, 'bottom', 0, M), 0);
});

test('log window: a batch lays out only its own entries; anything else lays the list out anew', () => {
  let estimated = 0;
  const layout = new LogLayout(() => (estimated++, ROW));
  const memory = { key: null, last: null };
  const sync = (list, key = 'k', m = infoOnly) => syncLayout(layout, memory, list, m, key).rebuilt;
  const shown = () => Array.from({ length: layout.length }, (_, i) => layout.entry(i).seq);

  let list = logs(1, MAX_LOG_LINES);
  assert.equal(sync(list), true, 'the first list');
  estimated = 0;
  list = appendLogs(list, [...logs(2001, 2010), ...logs(2011, 2012, 'trace')]);
  assert.equal(sync(list), false);
  assert.equal(estimated, 10, 'ten new shown rows estimated, the trace lines not shown');
  assert.deepEqual(shown().slice(0, 2), [13, 14], 'twelve fell off the front');
  assert.equal(shown().at(-1), 2010);
  estimated = 0;
  assert.equal(sync(list), false, 'the same list again');
  assert.equal(estimated, 0);

  const cases = [
    { why: 'a new filter', list: () => list, key: 'f', m: logMatcher('info', 'm201'), want: [201, 2010] },
    { why: 'a reload brings equal entries as new objects', list: () => list.map((e) => ({ ...e })), want: [13, 2010] },
    { why: 'Clear', list: () => [], want: [] },
    { why: 'a restarted numbering', list: () => logs(1, 3), want: [1, 3] },
    { why: 'a batch longer than the list', list: () => appendLogs(logs(1, 3), logs(4, 2100)), want: [101, 2100] },
  ];
  for (const c of cases) {
    assert.equal(sync(c.list(), c.key, c.m), true, c.why);
    assert.deepEqual([shown()[0], shown().at(-1)].filter((s) => s !== undefined), c.want, c.why);
    if (c.key) sync(list);
  }
});

test('log window: tops stay right while rows are measured and the front is dropped batch after batch', () => {
  const { layout, sync } = laidOut([]);
  let list = [];
  for (let batch = 0; batch < 60; batch++) {
    list = appendLogs(list, logs(batch * 100 + 1, batch * 100 + 100));
    sync(list);
    // The rows in view at the bottom are drawn, some taller than estimated.
    for (let i = layout.length - 30; i < layout.length; i++) if (layout.entry(i).seq % 7 === 0) layout.setHeight(i, 3 * ROW);
  }
  assert.equal(layout.length, MAX_LOG_LINES);
  let top = 0;
  for (let i = 0; i < layout.length; i++) {
    assert.equal(layout.top(i), top, `row ${i}`);
    top += layout.entry(i).seq % 7 === 0 && layout.isMeasured(i) ? 3 * ROW : ROW;
  }
  assert.equal(layout.height, top);
});
