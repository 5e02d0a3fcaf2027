// Drawing the tree: only the rows in view (and a few beyond) are elements. A change of the rows
// (a level opened or closed, the filter, an answer) draws them again; a move of the active or
// selected row only restyles the rows on show, so a click leaves its row in place (and a double
// click reaches it) and a key press costs the same however many rows there are.
import { NODE, ERROR } from './rows.js';
import { classTag } from './text.js';

// Rows drawn beyond the visible ones. The drawn rows change only once the view comes within
// MARGIN rows of their end, and then by several rows at once, so that most key presses that
// scroll draw nothing.
const OVERSCAN = 12;
const MARGIN = 2;

// The text a place row shows.
export function labelOf(row) {
  return row.node.rec.displayName || row.node.rec.name || '(no name)';
}

// Writes text into span, with the first match of needle marked.
function highlight(span, text, needle) {
  const at = needle ? text.toLowerCase().indexOf(needle) : -1;
  if (at < 0) {
    span.textContent = text;
    return;
  }
  span.append(text.slice(0, at));
  const mark = document.createElement('mark');
  mark.textContent = text.slice(at, at + needle.length);
  span.append(mark, text.slice(at + needle.length));
}

function rowElement(row, index, top) {
  const el = document.createElement('div');
  el.style.top = top + 'px';
  el.dataset.index = String(index);
  el.style.setProperty('--level', String(row.kind === NODE ? row.node.level : row.level));
  return el;
}

function drawNodeRow(row, index, top, view) {
  const n = row.node;
  const el = rowElement(row, index, top);
  el.className = 'row node';
  el.id = 'ti-' + n.key;
  el.setAttribute('role', 'treeitem');
  el.setAttribute('aria-level', String(n.level));
  el.setAttribute('aria-setsize', String(row.size));
  el.setAttribute('aria-posinset', String(row.pos));
  if (n.openable) el.setAttribute('aria-expanded', row.expanded ? 'true' : 'false');
  if (n.loading) el.setAttribute('aria-busy', 'true');
  el.dataset.id = n.rec.id || '';
  el.dataset.name = n.rec.name || '';
  const toggle = document.createElement('span');
  toggle.className = 'toggle' + (n.loading ? ' loading' : '') + (n.openable ? '' : ' none');
  toggle.dataset.action = 'toggle';
  toggle.setAttribute('aria-hidden', 'true');
  const label = document.createElement('span');
  label.className = 'label';
  highlight(label, labelOf(row), view.needle);
  el.append(toggle);
  const nodeClass = n.nodeClass;
  if (nodeClass) {
    const tag = document.createElement('span');
    tag.className = 'tag';
    tag.dataset.class = nodeClass;
    tag.title = nodeClass;
    tag.textContent = classTag(nodeClass);
    el.append(tag);
  }
  el.append(label);
  if (n.rec.name && n.rec.name !== n.rec.displayName) {
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = n.rec.name;
    el.append(name);
  }
  if (n.rec.id) {
    const reload = document.createElement('button');
    reload.type = 'button';
    reload.className = 'reload';
    reload.tabIndex = -1;
    reload.dataset.action = 'reload';
    reload.textContent = 'reload';
    reload.title = 'Ask for the children again';
    el.append(reload);
  }
  return el;
}

function drawErrorRow(row, index, top) {
  const el = rowElement(row, index, top);
  el.className = 'row error';
  el.setAttribute('role', 'none');
  const text = document.createElement('span');
  text.className = 'message';
  text.textContent = (row.node ? '' : 'The top level could not be read: ') + row.error.describe();
  text.title = text.textContent;
  const retry = document.createElement('button');
  retry.type = 'button';
  retry.className = 'retry';
  retry.dataset.action = 'retry';
  retry.tabIndex = -1;
  retry.textContent = 'Retry';
  el.append(text, retry);
  if (row.node) el.dataset.for = String(row.node.key);
  return el;
}

function drawNoteRow(row, index, top) {
  const el = rowElement(row, index, top);
  el.className = 'row note';
  el.setAttribute('role', 'none');
  el.textContent = row.text;
  return el;
}

const DRAW = { [NODE]: drawNodeRow, [ERROR]: drawErrorRow };

// All that a row's element shows: an element drawn for one set of rows serves the next when its
// row shows the same at the same place.
function signature(row, top) {
  if (row.kind === NODE) {
    const n = row.node;
    return 'n' + top + '|' + n.key + '|' + n.level + '|' + row.pos + '|' + row.size + '|' + row.expanded + '|' +
      n.loading + '|' + n.openable + '|' + n.nodeClass + '|' + n.rec.displayName + '|' + n.rec.name + '|' + n.rec.id;
  }
  if (row.kind === ERROR) return 'e' + top + '|' + (row.node ? row.node.key : '') + '|' + row.error.describe();
  return 't' + top + '|' + row.level + '|' + row.text;
}

export class Painter {
  // container: the scrolling tree element; spacer: the element that gives it its height.
  constructor(container, spacer) {
    this.container = container;
    this.spacer = spacer;
    this.model = null;
    this.needle = '';
    this.drawn = new Map(); // row index -> element
    this.first = 0;         // the drawn rows: [first, last)
    this.last = 0;
  }

  // view: {active, selected, needle}. Draws what is in view of `model`.
  paint(model, view) {
    const container = this.container;
    // The elements of the rows before, which the new rows may take over where they show the same
    // (a level that grows as it arrives leaves the rows above it, and a click on one, alone).
    let before = null;
    if (model !== this.model || view.needle !== this.needle) {
      if (view.needle === this.needle) before = this.drawn;
      else for (const el of this.drawn.values()) el.remove();
      this.drawn = new Map();
      this.model = model;
      this.needle = view.needle;
      this.spacer.style.height = model.height + 'px';
    }
    const top = container.scrollTop;
    const seenFirst = model.rowAt(top);
    const seenLast = Math.min(model.length, model.rowAt(top + container.clientHeight) + 1);
    const coveredAbove = seenFirst - MARGIN >= this.first || this.first === 0;
    const coveredBelow = seenLast + MARGIN <= this.last || this.last === model.length;
    if (this.drawn.size && coveredAbove && coveredBelow) {
      this.restyle(view);
      return;
    }
    const first = Math.max(0, seenFirst - OVERSCAN);
    const last = Math.min(model.length, seenLast + OVERSCAN);
    this.first = first;
    this.last = last;
    for (const [i, el] of this.drawn) {
      if (i < first || i >= last) {
        el.remove();
        this.drawn.delete(i);
      }
    }
    let fragment = null;
    for (let i = first; i < last; i++) {
      if (this.drawn.has(i)) continue;
      const row = model.rows[i];
      const sig = signature(row, model.tops[i]);
      const kept = before && before.get(i);
      if (kept && kept.signature === sig) {
        before.delete(i);
        this.drawn.set(i, kept);
        // The rows drawn anew go before it, so that the elements stay in the rows' order.
        if (fragment) kept.before(fragment);
        fragment = null;
        continue;
      }
      const el = (DRAW[row.kind] || drawNoteRow)(row, i, model.tops[i], view);
      el.signature = sig;
      this.drawn.set(i, el);
      (fragment ||= document.createDocumentFragment()).append(el);
    }
    if (before) for (const el of before.values()) el.remove();
    if (fragment) container.append(fragment);
    this.restyle(view);
  }

  // Marks the active and the selected row among those drawn.
  restyle(view) {
    const model = this.model;
    let activeDrawn = false;
    for (const [i, el] of this.drawn) {
      const row = model.rows[i];
      if (row.kind !== NODE) continue;
      const active = row.node === view.active;
      if (active) activeDrawn = true;
      if (el.classList.contains('active') !== active) el.classList.toggle('active', active);
      const selected = row.node === view.selected ? 'true' : 'false';
      if (el.getAttribute('aria-selected') !== selected) el.setAttribute('aria-selected', selected);
    }
    if (activeDrawn) this.container.setAttribute('aria-activedescendant', 'ti-' + view.active.key);
    else this.container.removeAttribute('aria-activedescendant');
  }

  // A node's class became known: its tag goes into its drawn row as the row stands, so that a
  // click in progress (the first of a double click) keeps its element.
  showClass(node) {
    const i = this.model ? this.model.indexOf(node) : -1;
    const el = i >= 0 ? this.drawn.get(i) : null;
    if (!el) return;
    let tag = el.querySelector('.tag');
    const nodeClass = node.nodeClass;
    if (!nodeClass) {
      if (tag) tag.remove();
      return;
    }
    if (!tag) {
      tag = document.createElement('span');
      tag.className = 'tag';
      el.querySelector('.toggle').after(tag);
    }
    tag.dataset.class = nodeClass;
    tag.title = nodeClass;
    tag.textContent = classTag(nodeClass);
  }

  // The element of a drawn row, or null.
  element(index) {
    return this.drawn.get(index) || null;
  }
}
