// The Logs box as a window over the shown list. Rows have the height they were drawn
// with (estimated until then), and only the rows in view, plus a few either side, are in
// the document; the space of the others is padding. A batch costs its own rows and the
// rows it brings into view, never the whole list.

// Rows drawn past either edge of the view, so a short scroll needs no drawing.
export const OVERSCAN_ROWS = 8;

// The shown list with the top and height of each row. Entries fall off the front and
// come at the end, so the arrays only grow at the end; `head` is the first live index
// and tops are kept in absolute terms so a drop from the front costs nothing.
export class LogLayout {
  constructor(estimate = () => 20) {
    this.estimate = estimate;
    this.clear();
  }

  clear() {
    this.items = [];
    this.heights = [];
    this.measured = [];
    this.tops = [0];
    this.clean = 1; // tops[0..clean) are up to date
    this.head = 0;
  }

  get length() {
    return this.items.length - this.head;
  }

  entry(i) {
    return this.items[this.head + i];
  }

  push(entry) {
    this.items.push(entry);
    this.heights.push(this.estimate(entry));
    this.measured.push(false);
  }

  // Drops the first n rows; returns the height they took.
  dropFront(n) {
    const gone = this.top(n);
    this.head += n;
    // Compact once the dead front outweighs the live rows.
    if (this.head > 256 && this.head * 2 > this.items.length) {
      this.settle(this.items.length);
      this.items = this.items.slice(this.head);
      this.heights = this.heights.slice(this.head);
      this.measured = this.measured.slice(this.head);
      this.tops = this.tops.slice(this.head);
      this.clean = this.tops.length;
      this.head = 0;
    }
    return gone;
  }

  settle(k) {
    for (; this.clean <= k; this.clean++) this.tops[this.clean] = this.tops[this.clean - 1] + this.heights[this.clean - 1];
  }

  // The top of row i (i === length: the bottom of the list), from the top of the list.
  top(i) {
    this.settle(this.head + i);
    return this.tops[this.head + i] - this.tops[this.head];
  }

  get height() {
    return this.top(this.length);
  }

  isMeasured(i) {
    return this.measured[this.head + i];
  }

  setHeight(i, h) {
    const at = this.head + i;
    this.measured[at] = true;
    if (this.heights[at] === h) return false;
    this.heights[at] = h;
    this.clean = Math.min(this.clean, at + 1);
    return true;
  }

  // Every row estimated again (the box changed its width).
  forgetHeights() {
    for (let at = this.head; at < this.items.length; at++) {
      this.heights[at] = this.estimate(this.items[at]);
      this.measured[at] = false;
    }
    this.clean = Math.min(this.clean, this.head + 1);
  }

  // The row under y (clamped to the list), by bisection over the tops.
  indexAt(y) {
    let lo = 0;
    let hi = this.length - 1;
    if (hi < 0) return 0;
    this.settle(this.items.length);
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.top(mid) <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  // The first row whose seq is at least `seq`.
  lowerBound(seq) {
    let lo = 0;
    let hi = this.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.entry(mid).seq < seq) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // The rows [from, to) to draw for a view of `view` px whose top is at y.
  range(y, view, overscan = OVERSCAN_ROWS) {
    if (this.length === 0) return { from: 0, to: 0 };
    const first = this.indexAt(y);
    const last = Math.max(first, this.indexAt(y + view - 0.5));
    return { from: Math.max(0, first - overscan), to: Math.min(this.length, last + 1 + overscan) };
  }

  // What is at the top of a view whose top is at y: the entry and how far into it.
  anchorAt(y) {
    if (this.length === 0) return null;
    const i = this.indexAt(y);
    return { seq: this.entry(i).seq, offset: y - this.top(i) };
  }

  // Where that anchor is now: the top of its row plus the offset; an entry that went
  // (dropped, or filtered out) gives way to the next one after it.
  placeOf(anchor) {
    const i = this.lowerBound(anchor.seq);
    if (i >= this.length) return this.height;
    return this.top(i) + (this.entry(i).seq === anchor.seq ? anchor.offset : 0);
  }
}

// The box's scrollTop for the layout as it is now. `to` is "bottom", an anchor from
// anchorAt, or null (stay where the box is, `current`). m: { rowsTop, view, padBottom },
// the rows' offset in the box, the box's height and its bottom padding.
export function scrollTarget(layout, to, current, m) {
  const max = Math.max(0, m.rowsTop + layout.height + m.padBottom - m.view);
  let s = current;
  if (to === 'bottom') s = max;
  else if (to) s = m.rowsTop + layout.placeOf(to);
  return Math.min(max, Math.max(0, s));
}

// Brings the layout in step with the store's list. `memory` holds what the last call
// saw. The store extends its list by slicing the old one, so the entry last seen is the
// same object in the new list: then only the new entries are filtered and laid out.
// Anything else (a reload, Clear, a new level or filter) lays the list out anew.
export function syncLayout(layout, memory, entries, matches, key) {
  const last = memory.last;
  let at = -1;
  if (last && memory.key === key) {
    let lo = 0;
    let hi = entries.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (entries[mid].seq < last.seq) lo = mid + 1;
      else hi = mid - 1;
    }
    if (entries[lo] === last) at = lo;
  }
  memory.key = key;
  memory.last = entries.length ? entries[entries.length - 1] : null;
  if (at < 0) {
    layout.clear();
    for (const e of entries) if (matches(e)) layout.push(e);
    return { rebuilt: true };
  }
  const firstSeq = entries.length ? entries[0].seq : Infinity;
  let drop = 0;
  while (drop < layout.length && layout.entry(drop).seq < firstSeq) drop++;
  if (drop) layout.dropFront(drop);
  for (let i = at + 1; i < entries.length; i++) if (matches(entries[i])) layout.push(entries[i]);
  return { rebuilt: false };
}

// The box in the document: `box` scrolls, `rows` holds the drawn rows between its top and
// bottom padding, `empty` is the paragraph shown for an empty list; build(entry) makes a
// row. The rows are the box's own, outside of the page's render.
export class LogBox {
  constructor({ box, rows, empty, build }) {
    Object.assign(this, { box, rows, empty, build });
    this.layout = new LogLayout((e) => this.estimate(e));
    this.memory = { key: null, last: null };
    this.drawn = []; // { entry, node } of the rows in the document, in order
    this.font = null; // { lineHeight, cols } of the box's current width
    this.width = -1;
    this.padBottom = parseFloat(getComputedStyle(box).paddingBottom) || 0;
    this.onScroll = () => this.draw(this.anchor());
    box.addEventListener('scroll', this.onScroll, { passive: true });
    this.resizer = new ResizeObserver(() => this.resized());
    this.resizer.observe(box);
  }

  dispose() {
    this.box.removeEventListener('scroll', this.onScroll);
    this.resizer.disconnect();
  }

  // The list, the level and filter, and whether to follow its end, as the page has them.
  update(entries, matches, key, follow) {
    const to = follow ? 'bottom' : this.anchor();
    syncLayout(this.layout, this.memory, entries, matches, key);
    this.empty.hidden = this.layout.length > 0;
    this.draw(to);
  }

  anchor() {
    return this.layout.anchorAt(this.box.scrollTop - this.rows.offsetTop);
  }

  // Rows wrap with the width: measured again, and the view kept on what it showed.
  resized() {
    const width = this.rows.clientWidth;
    if (width === this.width || width === 0) return;
    const m = this.metrics();
    const atBottom = this.box.scrollTop >= scrollTarget(this.layout, 'bottom', 0, m) - 1;
    const to = atBottom ? 'bottom' : this.anchor();
    this.width = width;
    this.font = this.measureFont(width);
    this.layout.forgetHeights();
    this.draw(to);
  }

  measureFont(width) {
    const probe = this.build({ seq: -1, time: 0, level: 'info', target: '', message: '' });
    const span = probe.lastChild;
    span.textContent = 'x'.repeat(32);
    span.style.whiteSpace = 'pre';
    this.rows.append(probe);
    // The line's own height, not the span's: an inline box is as tall as its font.
    const lineHeight = probe.getBoundingClientRect().height || 20;
    const charWidth = span.getBoundingClientRect().width / 32 || 8;
    probe.remove();
    return { lineHeight, cols: Math.max(8, Math.floor(width / charWidth)) };
  }

  // Screen rows of a line: its prefix (time, level box, target) and message wrap together.
  estimate(entry) {
    if (!this.font) return 20;
    const { lineHeight, cols } = this.font;
    let rows = 0;
    let carried = 16 + String(entry.target).length;
    for (const part of String(entry.message).split('\n')) {
      rows += Math.max(1, Math.ceil((carried + part.length) / cols));
      carried = 0;
    }
    return rows * lineHeight;
  }

  metrics() {
    return { rowsTop: this.rows.offsetTop, view: this.box.clientHeight, padBottom: this.padBottom };
  }

  // Draws the rows for where the box is to be, scrolls it there, measures what was new;
  // rows taller or shorter than estimated move what follows, so it goes round again.
  draw(to) {
    const m = this.metrics();
    for (let pass = 0; pass < 4; pass++) {
      const s = scrollTarget(this.layout, to, this.box.scrollTop, m);
      const { from, to: end } = this.layout.range(s - m.rowsTop, m.view);
      this.place(from, end);
      if (Math.abs(this.box.scrollTop - s) >= 1) this.box.scrollTop = s;
      if (!this.measure(from)) break;
    }
  }

  place(from, to) {
    const layout = this.layout;
    const want = [];
    for (let i = from; i < to; i++) want.push(layout.entry(i));
    const wanted = new Set(want);
    const kept = [];
    for (const d of this.drawn) {
      if (wanted.has(d.entry)) kept.push(d);
      else d.node.remove();
    }
    // Both lists run in seq order, so a kept row is met exactly where it stands.
    const next = [];
    let k = 0;
    for (const entry of want) {
      if (k < kept.length && kept[k].entry === entry) {
        next.push(kept[k++]);
        continue;
      }
      const node = this.build(entry);
      this.rows.insertBefore(node, k < kept.length ? kept[k].node : null);
      next.push({ entry, node });
    }
    this.drawn = next;
    const above = `${layout.top(from)}px`;
    const below = `${layout.height - layout.top(to)}px`;
    if (this.rows.style.paddingTop !== above) this.rows.style.paddingTop = above;
    if (this.rows.style.paddingBottom !== below) this.rows.style.paddingBottom = below;
  }

  // Takes the height of each drawn row not measured yet; true when one differed.
  measure(from) {
    let changed = false;
    this.drawn.forEach((d, j) => {
      if (this.layout.isMeasured(from + j)) return;
      // A box not laid out (hidden) has rows of no height; they are taken once it is.
      const h = d.node.getBoundingClientRect().height;
      if (h > 0) changed = this.layout.setHeight(from + j, h) || changed;
    });
    return changed;
  }
}
