// The rows the tree shows, made from the tree's state: one per visible place, plus a row for a
// failed load and a note where there is nothing to show. The row heights are summed once (tops[i] is the top
// of row i, tops[n] the height of them all) and every place on show is mapped to its row, so that
// finding a row by its place or by a y position costs the same at five rows as at a million.

export const NODE = 'node';
export const ERROR = 'error';
export const NOTE = 'note';

// A filter text as it is compared: trimmed, in lower case. Empty: no filter.
export function needleOf(filter) {
  return (filter || '').trim().toLowerCase();
}

export function matches(record, needle) {
  return (record.displayName || '').toLowerCase().includes(needle) ||
    (record.name || '').toLowerCase().includes(needle) || (record.id || '').toLowerCase().includes(needle);
}

export class RowModel {
  // heights: {row, errorRow} in px.
  constructor(rows, heights) {
    this.rows = rows;
    const tops = new Float64Array(rows.length + 1);
    const rowOf = new Map();
    let hits = 0;
    for (let i = 0; i < rows.length; i++) {
      const r = rows[i];
      tops[i + 1] = tops[i] + (r.kind === ERROR ? heights.errorRow : heights.row);
      if (r.kind === NODE) {
        rowOf.set(r.node, i);
        if (r.hit) hits++;
      }
    }
    this.tops = tops;
    this.rowOf = rowOf;
    this.hits = hits;
  }

  get length() { return this.rows.length; }
  get height() { return this.tops[this.rows.length]; }

  // The row of a place, -1 when it is not on show.
  indexOf(node) {
    const i = node ? this.rowOf.get(node) : undefined;
    return i === undefined ? -1 : i;
  }

  // The first row whose bottom is below y (rows.length when y is below them all).
  rowAt(y) {
    const tops = this.tops;
    let lo = 0;
    let hi = this.rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (tops[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // The nearest place row from row `from` on in the direction `delta` (+1 or -1), from included;
  // -1 when there is none.
  nodeFrom(from, delta) {
    const rows = this.rows;
    for (let j = from; j >= 0 && j < rows.length; j += delta) {
      if (rows[j].kind === NODE) return j;
    }
    return -1;
  }

  first() { return this.nodeFrom(0, 1); }
  last() { return this.nodeFrom(this.rows.length - 1, -1); }

  // The place on show nearest to a place that is not: itself, else the nearest place above it,
  // else the first row.
  nearest(node) {
    for (let n = node; n; n = n.parent) {
      if (this.rowOf.has(n)) return n;
    }
    const i = this.first();
    return i < 0 ? null : this.rows[i].node;
  }
}

// tree: a Tree (roots, rootsPartial, rootsError); filter: the filter box's text.
export function buildRows(tree, filter, heights) {
  const rows = [];
  const needle = needleOf(filter);
  if (tree.rootsError && tree.roots) rows.push({ kind: ERROR, node: null, error: tree.rootsError, level: 1 });
  if (!tree.roots) {
    if (tree.rootsError) rows.push({ kind: ERROR, node: null, error: tree.rootsError, level: 1 });
    else rows.push({ kind: NOTE, node: null, text: 'Loading…', level: 1 });
  } else if (!needle) {
    walkAll(tree.roots, rows, tree.rootsPartial);
    if (tree.roots.length === 0) rows.push({ kind: NOTE, node: null, text: 'no nodes', level: 1 });
  } else {
    // Every loaded place that matches, with the places above it for context; below a match that
    // is open, its level as without the filter.
    const keep = new Map();
    const mark = (n) => {
      let kept = matches(n.rec, needle);
      if (n.children) {
        for (const c of n.children) kept = mark(c) || kept;
      }
      keep.set(n, kept);
      return kept;
    };
    for (const r of tree.roots) mark(r);
    const walk = (list) => {
      const shown = list.filter((n) => keep.get(n));
      for (let i = 0; i < shown.length; i++) {
        const n = shown[i];
        const hit = matches(n.rec, needle);
        // -1: how many there are is not known yet (the level is still arriving).
        const size = (n.parent ? n.parent.partial : tree.rootsPartial) ? -1 : shown.length;
        if (hit && n.open) {
          rows.push({ kind: NODE, node: n, pos: i + 1, size, expanded: true, hit });
          below(n, rows);
          continue;
        }
        const expanded = !!(n.children && n.children.some((c) => keep.get(c)));
        rows.push({ kind: NODE, node: n, pos: i + 1, size, expanded, hit });
        if (expanded) walk(n.children);
      }
    };
    walk(tree.roots);
    if (rows.length === 0) rows.push({ kind: NOTE, node: null, text: 'no loaded node matches', level: 1 });
  }
  return new RowModel(rows, heights);
}

// What an open place shows below itself: a failed load, then its children. A place that answered
// with no children shows as a leaf. A level still arriving shows what has come of it.
function below(n, rows) {
  if (n.error) rows.push({ kind: ERROR, node: n, error: n.error, level: n.level + 1 });
  if (n.children) walkAll(n.children, rows, n.partial);
}

// partial: the list is the first part of a level still arriving, whose size is not known yet (-1).
function walkAll(list, rows, partial = false) {
  const size = partial ? -1 : list.length;
  for (let i = 0; i < list.length; i++) {
    const n = list[i];
    rows.push({ kind: NODE, node: n, pos: i + 1, size, expanded: n.open && !n.empty });
    if (n.open) below(n, rows);
  }
}
