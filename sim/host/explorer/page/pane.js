// The tree pane: the rows made from the loaded tree and drawn, the active and selected rows, the
// filter over the loaded nodes, and the mouse and keys on the tree (draw.js draws the rows).
import { buildRows, matches, needleOf, NODE, ERROR } from './rows.js';
import { Painter, labelOf } from './draw.js';
import { moveTarget, TypeAhead, isTyping } from './keys.js';
import { languageTag } from './text.js';

export class TreePane {
  // els: {tree, spacer, filter}; metrics: the style sheet's sizes; onSelect(): the selected node
  // changed; onRefresh(): the rows were made again; clearMessage(): the status line's message goes.
  constructor(els, { tree, metrics, onSelect, onRefresh, clearMessage }) {
    this.els = els;
    this.tree = tree;
    this.metrics = metrics;
    this.onSelect = onSelect;
    this.onRefresh = onRefresh;
    this.clearMessage = clearMessage;
    this.painter = new Painter(els.tree, els.spacer);
    this.view = { active: null, selected: null, needle: '' };
    this.typeAhead = new TypeAhead();
    this.filter = '';
    this.model = null;
    this.dirty = false;
    this.painting = false;
    this.lastHeight = 0;
    this.filterTimer = 0;
    this.listen();
  }

  get selected() { return this.view.selected; }
  get filtering() { return !!this.filter.trim(); }
  get hits() { return this.model ? this.model.hits : 0; }

  // The tree's state changed: the rows are made again once the current task is done.
  changed() {
    if (this.dirty) return;
    this.dirty = true;
    queueMicrotask(() => {
      if (this.dirty) this.refresh();
    });
  }

  rowsNow() {
    if (this.dirty || !this.model) this.refresh();
    return this.model;
  }

  refresh() {
    const view = this.view;
    this.dirty = false;
    this.model = buildRows(this.tree, this.filter, this.metrics);
    view.needle = needleOf(this.filter);
    if (view.active && this.model.indexOf(view.active) < 0) view.active = this.model.nearest(view.active);
    if (!view.active) {
      const first = this.model.first();
      if (first >= 0) view.active = this.model.rows[first].node;
    }
    this.painter.paint(this.model, view);
    // The roots still arriving: the tree itself is busy (a place that loads says so on its row).
    if (this.tree.rootsPartial) this.els.tree.setAttribute('aria-busy', 'true');
    else this.els.tree.removeAttribute('aria-busy');
    this.onRefresh();
    this.els.tree.lang = languageTag(this.tree.rootsLcid === null ? this.tree.lcid : this.tree.rootsLcid);
  }

  schedulePaint() {
    if (this.painting) return;
    this.painting = true;
    requestAnimationFrame(() => {
      this.painting = false;
      this.painter.paint(this.rowsNow(), this.view);
    });
  }

  // Brings a place's row into view, also sideways for a deep row, and marks it.
  scrollTo(node) {
    const treeEl = this.els.tree;
    const metrics = this.metrics;
    const rows = this.rowsNow();
    const i = rows.indexOf(node);
    if (i < 0) {
      this.painter.paint(rows, this.view);
      return;
    }
    const top = rows.tops[i];
    const bottom = rows.tops[i + 1];
    if (top < treeEl.scrollTop) treeEl.scrollTop = top;
    else if (bottom > treeEl.scrollTop + treeEl.clientHeight) treeEl.scrollTop = bottom - treeEl.clientHeight;
    // The rows now in view are drawn first: only drawn rows widen the tree, and a sideways scroll
    // past its width would stop short of a deep row.
    this.painter.paint(rows, this.view);
    const indent = (node.level - 1) * metrics.indent;
    const room = Math.min(treeEl.clientWidth / 2, 240);
    if (indent < treeEl.scrollLeft) treeEl.scrollLeft = Math.max(0, indent - metrics.indent);
    else if (indent + room > treeEl.scrollLeft + treeEl.clientWidth) treeEl.scrollLeft = indent + room - treeEl.clientWidth;
  }

  setActive(node) {
    if (!node) return;
    this.view.active = node;
    this.scrollTo(node);
  }

  select(node) {
    if (!node) return;
    this.view.selected = node;
    this.view.active = node;
    this.onSelect();
    // After the details: in a narrow window they take room from the tree.
    this.scrollTo(node);
  }

  // Neither an active nor a selected row (another view comes).
  clearPlace() {
    this.view.active = null;
    this.view.selected = null;
  }

  focus() {
    this.els.tree.focus({ preventScroll: true });
  }

  // Selects a place reached by a link, a search or the path's buttons, with the focus on the
  // tree; a filter that would hide it goes.
  showPlace(node) {
    if (this.filtering && !matches(node.rec, needleOf(this.filter))) {
      this.filter = '';
      this.els.filter.value = '';
    }
    this.refresh();
    this.select(node);
    this.focus();
  }

  // Opens the places above a loaded place and selects it.
  reveal(node) {
    this.clearMessage();
    for (const n of node.above) n.open = true;
    this.showPlace(node);
  }

  // A class of a node came: its row shows it in place (the rows stay as they are).
  showClass(node) {
    this.painter.showClass(node);
  }

  openSiblings(node) {
    const siblings = node.parent ? node.parent.children : this.tree.roots;
    for (const n of siblings || []) {
      if (n.openable && !n.open) this.tree.open(n);
    }
  }

  rowOfEvent(event, selector) {
    const rowEl = event.target.closest(selector);
    if (!rowEl || !this.painter.model) return null;
    return this.painter.model.rows[Number(rowEl.dataset.index)] || null;
  }

  listen() {
    const treeEl = this.els.tree;
    const tree = this.tree;
    // Keeps the active row in view when the tree's size changes under it.
    new ResizeObserver(() => {
      const rows = this.rowsNow();
      const i = rows.indexOf(this.view.active);
      const wasInView = i >= 0 && rows.tops[i] >= treeEl.scrollTop && rows.tops[i + 1] <= treeEl.scrollTop + this.lastHeight;
      this.lastHeight = treeEl.clientHeight;
      if (wasInView) this.scrollTo(this.view.active);
      else this.schedulePaint();
    }).observe(treeEl);

    treeEl.addEventListener('scroll', () => this.schedulePaint());
    window.addEventListener('resize', () => this.schedulePaint());

    treeEl.addEventListener('click', (event) => {
      const row = this.rowOfEvent(event, '.row');
      if (!row) return;
      const action = event.target.closest('[data-action]');
      this.focus();
      if (row.kind === ERROR) {
        if (action) {
          this.clearMessage();
          if (row.node) tree.reload(row.node);
          else tree.loadRoots();
        }
        return;
      }
      if (row.kind !== NODE) return;
      this.clearMessage();
      if (action && action.dataset.action === 'toggle') {
        this.view.active = row.node;
        tree.toggle(row.node);
      } else if (action && action.dataset.action === 'reload') {
        this.view.active = row.node;
        tree.reload(row.node);
      } else {
        this.select(row.node);
      }
    });

    treeEl.addEventListener('dblclick', (event) => {
      if (event.target.closest('[data-action]')) return;
      const row = this.rowOfEvent(event, '.row.node');
      if (row) tree.toggle(row.node);
    });

    treeEl.addEventListener('keydown', (event) => this.key(event));

    const filterBox = this.els.filter;
    filterBox.addEventListener('input', () => {
      clearTimeout(this.filterTimer);
      this.filterTimer = setTimeout(() => {
        this.filter = filterBox.value;
        treeEl.scrollTop = 0;
        this.clearMessage();
        this.refresh();
      }, 120);
    });
  }

  key(event) {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const tree = this.tree;
    const rows = this.rowsNow();
    const node = this.view.active;
    const i = rows.indexOf(node);
    const row = i >= 0 ? rows.rows[i] : null;
    let handled = true;
    if (!isTyping(event) && event.key !== 'Shift') this.typeAhead.reset();
    switch (event.key) {
      case 'ArrowDown':
      case 'ArrowUp':
      case 'Home':
      case 'End':
      case 'PageDown':
      case 'PageUp': {
        const j = moveTarget(rows, i, event.key, Math.floor(this.els.tree.clientHeight / this.metrics.row) - 1);
        if (j >= 0) this.setActive(rows.rows[j].node);
        break;
      }
      case 'ArrowRight': {
        if (!row) break;
        if (row.expanded) {
          const j = rows.nodeFrom(i + 1, 1);
          if (j >= 0 && rows.rows[j].node.parent === node) this.setActive(rows.rows[j].node);
        } else if (node.openable) {
          this.clearMessage();
          tree.open(node);
        }
        break;
      }
      case 'ArrowLeft': {
        if (!row) break;
        if (row.expanded && node.open && (!this.filtering || row.hit)) {
          this.clearMessage();
          tree.close(node);
        } else if (node.parent) {
          this.setActive(node.parent);
        }
        break;
      }
      case 'Enter':
      case ' ':
        if (node) {
          this.clearMessage();
          this.select(node);
        }
        break;
      case '*':
        if (node) this.openSiblings(node);
        break;
      case 'F5':
        if (node) tree.reload(node);
        else if (tree.rootsError) tree.loadRoots();
        break;
      default:
        if (isTyping(event)) {
          this.typeAhead.add(event.key, performance.now());
          const j = this.typeAhead.find(rows, i, labelOf);
          if (j >= 0) this.setActive(rows.rows[j].node);
        } else {
          handled = false;
        }
    }
    if (handled) event.preventDefault();
  }
}
