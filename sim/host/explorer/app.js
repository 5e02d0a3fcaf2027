// The explorer page: walks the plant's hierarchy one node at a time through the host's JSON API.
//
// The tree keeps every node loaded so far and draws only the rows in view, so that a parent with
// a hundred thousand children opens at once and the page stays responsive. Each drawn row is an
// ARIA treeitem with its level, position and size; the tree itself holds the focus and names the
// active row through aria-activedescendant.
'use strict';

(function () {
  const ROW = 28;            // px; the --row of style.css
  const ERROR_ROW = 2 * ROW; // an error row has room for two lines
  const OVERSCAN = 10;       // rows drawn beyond the visible ones

  const tree = document.getElementById('tree');
  const spacer = document.getElementById('spacer');
  const statusLine = document.getElementById('status');
  const languageMenu = document.getElementById('language');
  const filterBox = document.getElementById('filter');
  const modelLine = document.getElementById('model');

  let nextKey = 1;

  // One place in the tree (a node listed under two parents has two places).
  class TreeNode {
    constructor(record, parent) {
      this.key = nextKey++;
      this.rec = record;
      this.parent = parent;
      this.level = parent ? parent.level + 1 : 1;
      this.children = null; // null until loaded
      this.open = false;
      this.loading = false;
      this.error = null;    // {status, error, message} of the last failed load
      this.stale = false;   // loaded in another language
      this.request = 0;     // the latest load; answers of older ones are dropped
    }
    get openable() { return !!this.rec.id; }
  }

  const state = {
    lcid: 1033,
    about: null,
    roots: null,
    rootsLoading: false,
    rootsError: null,
    rootsRequest: 0,
    rows: [],
    tops: [0],
    active: null,
    selected: null,
    filter: '',
  };

  // ---- the API ----

  async function api(path) {
    let response;
    try {
      response = await fetch(path, { headers: { Accept: 'application/json' }, cache: 'no-store' });
    } catch (e) {
      throw { status: 0, error: 'No answer', message: 'the server did not answer (' + e.message + ')' };
    }
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      body = null;
    }
    if (!response.ok) {
      throw {
        status: response.status,
        error: (body && body.error) || response.statusText,
        message: (body && body.message) || '',
      };
    }
    return body;
  }

  function describeError(err) {
    return (err.status ? err.status + ' ' : '') + err.error + (err.message ? ': ' + err.message : '');
  }

  // Keeps the places already known (and what is open below them) when a level comes again,
  // matching by id in order.
  function merge(old, records, parent) {
    if (!old) return records.map((r) => new TreeNode(r, parent));
    const byId = new Map();
    for (const n of old) {
      const list = byId.get(n.rec.id);
      if (list) list.push(n);
      else byId.set(n.rec.id, [n]);
    }
    return records.map((r) => {
      const same = byId.get(r.id);
      const n = same && same.length ? same.shift() : new TreeNode(r, parent);
      n.rec = r;
      return n;
    });
  }

  function loadRoots() {
    const token = ++state.rootsRequest;
    state.rootsLoading = true;
    state.rootsError = null;
    refresh();
    return api('/api/hierarchy?lcid=' + state.lcid).then(
      (records) => {
        if (token !== state.rootsRequest) return;
        state.roots = merge(state.roots, records, null);
        state.rootsLoading = false;
        refresh();
      },
      (err) => {
        if (token !== state.rootsRequest) return;
        state.rootsLoading = false;
        state.rootsError = err;
        refresh();
      });
  }

  function loadChildren(node) {
    const token = ++node.request;
    node.loading = true;
    node.error = null;
    refresh();
    return api('/api/children?id=' + encodeURIComponent(node.rec.id) + '&lcid=' + state.lcid).then(
      (records) => {
        if (token !== node.request) return;
        node.children = merge(node.children, records, node);
        node.loading = false;
        node.stale = false;
        refresh();
      },
      (err) => {
        if (token !== node.request) return;
        node.loading = false;
        node.error = err;
        refresh();
      });
  }

  // Opening asks once; closing and reopening uses what is there, unless it is in another language.
  function openNode(node) {
    if (!node.openable) return Promise.resolve();
    node.open = true;
    if (node.loading) return Promise.resolve();
    if (!node.children || node.stale || node.error) return loadChildren(node);
    refresh();
    return Promise.resolve();
  }

  function closeNode(node) {
    node.open = false;
    refresh();
  }

  function toggleNode(node) {
    if (node.open) closeNode(node);
    else openNode(node);
  }

  function reloadNode(node) {
    if (!node.openable) return;
    node.open = true;
    loadChildren(node);
  }

  // ---- rows ----

  function matches(node, needle) {
    const r = node.rec;
    return (r.displayName || '').toLowerCase().includes(needle) || (r.name || '').toLowerCase().includes(needle) ||
      (r.id || '').toLowerCase().includes(needle);
  }

  function buildRows() {
    const rows = [];
    const needle = state.filter.trim().toLowerCase();
    if (!state.roots) {
      if (state.rootsError) rows.push({ kind: 'error', node: null, error: state.rootsError, level: 1 });
      else rows.push({ kind: 'note', node: null, text: 'Loading…', level: 1 });
    } else if (!needle) {
      const walk = (list) => {
        for (let i = 0; i < list.length; i++) {
          const n = list[i];
          rows.push({ kind: 'node', node: n, pos: i + 1, size: list.length, expanded: n.open });
          if (!n.open) continue;
          if (n.error) rows.push({ kind: 'error', node: n, error: n.error, level: n.level + 1 });
          if (n.children) {
            if (n.children.length === 0 && !n.error) {
              rows.push({ kind: 'note', node: n, text: 'no children', level: n.level + 1 });
            }
            walk(n.children);
          }
        }
      };
      walk(state.roots);
      if (state.roots.length === 0) rows.push({ kind: 'note', node: null, text: 'no nodes', level: 1 });
    } else {
      // Every loaded node that matches, with the places above it for context.
      const keep = new Map();
      const mark = (n) => {
        let kept = matches(n, needle);
        if (n.children) {
          for (const c of n.children) kept = mark(c) || kept;
        }
        keep.set(n, kept);
        return kept;
      };
      for (const r of state.roots) mark(r);
      const walk = (list) => {
        const shown = list.filter((n) => keep.get(n));
        for (let i = 0; i < shown.length; i++) {
          const n = shown[i];
          const below = !!(n.children && n.children.some((c) => keep.get(c)));
          rows.push({ kind: 'node', node: n, pos: i + 1, size: shown.length, expanded: below, hit: matches(n, needle) });
          if (below) walk(n.children);
        }
      };
      walk(state.roots);
      if (rows.length === 0) rows.push({ kind: 'note', node: null, text: 'no loaded node matches', level: 1 });
    }
    state.rows = rows;
    const tops = new Float64Array(rows.length + 1);
    for (let i = 0; i < rows.length; i++) tops[i + 1] = tops[i] + (rows[i].kind === 'error' ? ERROR_ROW : ROW);
    state.tops = tops;
    if (state.active && indexOf(state.active) < 0) state.active = firstVisibleAncestor(state.active);
  }

  function indexOf(node) {
    if (!node) return -1;
    const rows = state.rows;
    for (let i = 0; i < rows.length; i++) {
      if (rows[i].node === node && rows[i].kind === 'node') return i;
    }
    return -1;
  }

  function firstVisibleAncestor(node) {
    for (let n = node; n; n = n.parent) {
      if (indexOf(n) >= 0) return n;
    }
    const first = state.rows.find((r) => r.kind === 'node');
    return first ? first.node : null;
  }

  // The first row whose bottom is below y.
  function rowAt(y) {
    const tops = state.tops;
    let lo = 0;
    let hi = state.rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (tops[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  function highlight(span, text, needle) {
    if (!needle) {
      span.textContent = text;
      return;
    }
    const at = text.toLowerCase().indexOf(needle);
    if (at < 0) {
      span.textContent = text;
      return;
    }
    span.append(text.slice(0, at));
    const mark = document.createElement('mark');
    mark.textContent = text.slice(at, at + needle.length);
    span.append(mark, text.slice(at + needle.length));
  }

  function drawRow(row, index) {
    const el = document.createElement('div');
    el.style.top = state.tops[index] + 'px';
    el.dataset.index = String(index);
    const level = row.kind === 'node' ? row.node.level : row.level;
    el.style.paddingLeft = (8 + (level - 1) * 18) + 'px';
    if (row.kind === 'node') {
      const n = row.node;
      el.className = 'row node' + (n === state.active ? ' active' : '');
      el.id = 'ti-' + n.key;
      el.setAttribute('role', 'treeitem');
      el.setAttribute('aria-level', String(n.level));
      el.setAttribute('aria-setsize', String(row.size));
      el.setAttribute('aria-posinset', String(row.pos));
      el.setAttribute('aria-selected', n === state.selected ? 'true' : 'false');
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
      const needle = state.filter.trim().toLowerCase();
      highlight(label, n.rec.displayName || n.rec.name || '(no name)', needle);
      el.append(toggle, label);
      if (n.rec.name && n.rec.name !== n.rec.displayName) {
        const name = document.createElement('span');
        name.className = 'name';
        name.textContent = n.rec.name;
        el.append(name);
      }
      if (n.openable) {
        const reload = document.createElement('button');
        reload.type = 'button';
        reload.className = 'reload';
        reload.tabIndex = -1;
        reload.dataset.action = 'reload';
        reload.textContent = 'reload';
        reload.title = 'Ask for the children again';
        el.append(reload);
      }
    } else if (row.kind === 'error') {
      el.className = 'row error';
      el.setAttribute('role', 'none');
      const text = document.createElement('span');
      text.className = 'message';
      text.textContent = describeError(row.error);
      text.title = text.textContent;
      const retry = document.createElement('button');
      retry.type = 'button';
      retry.className = 'retry';
      retry.dataset.action = 'retry';
      retry.tabIndex = -1;
      retry.textContent = 'Retry';
      el.append(text, retry);
      if (row.node) el.dataset.for = String(row.node.key);
    } else {
      el.className = 'row note';
      el.setAttribute('role', 'none');
      el.textContent = row.text;
    }
    return el;
  }

  function paint() {
    const rows = state.rows;
    spacer.style.height = state.tops[rows.length] + 'px';
    for (const old of tree.querySelectorAll('.row')) old.remove();
    const top = tree.scrollTop;
    const first = Math.max(0, rowAt(top) - OVERSCAN);
    const last = Math.min(rows.length, rowAt(top + tree.clientHeight) + 1 + OVERSCAN);
    const fragment = document.createDocumentFragment();
    for (let i = first; i < last; i++) fragment.append(drawRow(rows[i], i));
    tree.append(fragment);
    if (state.active && indexOf(state.active) >= first) tree.setAttribute('aria-activedescendant', 'ti-' + state.active.key);
    else tree.removeAttribute('aria-activedescendant');
  }

  let painting = false;
  function schedulePaint() {
    if (painting) return;
    painting = true;
    requestAnimationFrame(() => {
      painting = false;
      paint();
    });
  }

  function refresh() {
    buildRows();
    if (!state.active) {
      const first = state.rows.find((r) => r.kind === 'node');
      if (first) state.active = first.node;
    }
    paint();
    showDetails();
    showStatus();
  }

  function scrollToNode(node) {
    const i = indexOf(node);
    if (i < 0) return;
    const top = state.tops[i];
    const bottom = state.tops[i + 1];
    if (top < tree.scrollTop) tree.scrollTop = top;
    else if (bottom > tree.scrollTop + tree.clientHeight) tree.scrollTop = bottom - tree.clientHeight;
    paint();
  }

  function setActive(node) {
    if (!node) return;
    state.active = node;
    scrollToNode(node);
  }

  function select(node) {
    if (!node) return;
    state.selected = node;
    state.active = node;
    scrollToNode(node);
    showDetails();
  }

  // ---- mouse and keys ----

  tree.addEventListener('scroll', schedulePaint);
  window.addEventListener('resize', schedulePaint);

  tree.addEventListener('click', (event) => {
    const rowEl = event.target.closest('.row');
    if (!rowEl) return;
    const row = state.rows[Number(rowEl.dataset.index)];
    if (!row) return;
    const action = event.target.closest('[data-action]');
    tree.focus({ preventScroll: true });
    if (row.kind === 'error') {
      if (action) {
        if (row.node) reloadNode(row.node);
        else loadRoots();
      }
      return;
    }
    if (row.kind !== 'node') return;
    if (action && action.dataset.action === 'toggle') {
      state.active = row.node;
      toggleNode(row.node);
    } else if (action && action.dataset.action === 'reload') {
      state.active = row.node;
      reloadNode(row.node);
    } else {
      select(row.node);
    }
  });

  tree.addEventListener('dblclick', (event) => {
    const rowEl = event.target.closest('.row.node');
    if (!rowEl || event.target.closest('[data-action]')) return;
    const row = state.rows[Number(rowEl.dataset.index)];
    if (row) toggleNode(row.node);
  });

  function nodeRowIndices() {
    const out = [];
    state.rows.forEach((r, i) => {
      if (r.kind === 'node') out.push(i);
    });
    return out;
  }

  function step(delta) {
    const rows = state.rows;
    let i = indexOf(state.active);
    for (let j = i + delta; j >= 0 && j < rows.length; j += delta) {
      if (rows[j].kind === 'node') return setActive(rows[j].node);
    }
  }

  tree.addEventListener('keydown', (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const node = state.active;
    let handled = true;
    switch (event.key) {
      case 'ArrowDown':
        step(1);
        break;
      case 'ArrowUp':
        step(-1);
        break;
      case 'ArrowRight': {
        if (!node) break;
        const i = indexOf(node);
        const row = state.rows[i];
        if (node.openable && !row.expanded) {
          if (state.filter) break;
          openNode(node);
        } else if (row.expanded) {
          const next = state.rows[i + 1];
          if (next && next.kind === 'node' && next.node.parent === node) setActive(next.node);
        }
        break;
      }
      case 'ArrowLeft': {
        if (!node) break;
        const row = state.rows[indexOf(node)];
        if (row && row.expanded && !state.filter) closeNode(node);
        else if (node.parent) setActive(node.parent);
        break;
      }
      case 'Home': {
        const all = nodeRowIndices();
        if (all.length) setActive(state.rows[all[0]].node);
        break;
      }
      case 'End': {
        const all = nodeRowIndices();
        if (all.length) setActive(state.rows[all[all.length - 1]].node);
        break;
      }
      case 'Enter':
      case ' ':
        if (node) select(node);
        break;
      case 'r':
      case 'R':
        if (node) reloadNode(node);
        else if (state.rootsError) loadRoots();
        break;
      default:
        handled = false;
    }
    if (handled) event.preventDefault();
  });

  // ---- the details pane ----

  const FIELDS = ['name', 'displayName', 'id', 'path', 'displayPath', 'hasChildren'];

  function linkFor(node) {
    const via = [];
    for (let n = node.parent; n; n = n.parent) via.unshift(n.rec.id);
    const params = new URLSearchParams();
    params.set('id', node.rec.id || '');
    if (via.length) params.set('via', via.join(','));
    params.set('lcid', String(state.lcid));
    return '#' + params.toString();
  }

  function showDetails() {
    const node = state.selected;
    const body = document.getElementById('details-body');
    document.getElementById('details-empty').hidden = !!node;
    body.hidden = !node;
    if (!node) return;
    const crumbs = document.getElementById('crumbs');
    crumbs.replaceChildren();
    const chain = [];
    for (let n = node; n; n = n.parent) chain.unshift(n);
    for (const n of chain) {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = n.rec.displayName || n.rec.name;
      b.title = n.rec.path || '';
      if (n === node) b.setAttribute('aria-current', 'location');
      b.addEventListener('click', () => revealPlace(n));
      li.append(b);
      crumbs.append(li);
    }
    const fields = document.getElementById('fields');
    fields.replaceChildren();
    for (const key of FIELDS) {
      const dt = document.createElement('dt');
      dt.textContent = key;
      const dd = document.createElement('dd');
      dd.dataset.field = key;
      const value = node.rec[key];
      dd.textContent = value === null || value === undefined ? '—' : String(value);
      fields.append(dt, dd);
    }
    const link = document.getElementById('node-link');
    link.href = linkFor(node);
    const error = document.getElementById('details-error');
    error.hidden = !node.error;
    error.textContent = node.error ? 'Its children could not be read: ' + describeError(node.error) : '';
  }

  // Opens the places above a known place and selects it.
  function revealPlace(node) {
    for (let n = node.parent; n; n = n.parent) n.open = true;
    if (state.filter && !matches(node, state.filter.trim().toLowerCase())) {
      state.filter = '';
      filterBox.value = '';
    }
    refresh();
    select(node);
    tree.focus({ preventScroll: true });
  }

  document.getElementById('copy-id').addEventListener('click', async () => {
    const node = state.selected;
    if (!node) return;
    const text = node.rec.id || '';
    const note = document.getElementById('copied');
    try {
      await navigator.clipboard.writeText(text);
      note.textContent = 'Copied ' + text;
    } catch (e) {
      // Without clipboard access: leave the id selected, for a copy by hand.
      const dd = document.querySelector('#fields dd[data-field="id"]');
      const range = document.createRange();
      range.selectNodeContents(dd);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      note.textContent = 'Selected; press Ctrl+C to copy';
    }
  });

  // ---- language, filter, status ----

  function showStatus(message, isError) {
    if (message !== undefined) {
      state.message = message;
      state.messageIsError = !!isError;
    }
    let loaded = 0;
    const count = (list) => {
      for (const n of list) {
        loaded++;
        if (n.children) count(n.children);
      }
    };
    if (state.roots) count(state.roots);
    const parts = [];
    if (state.message) parts.push(state.message);
    if (state.filter.trim()) {
      const hits = state.rows.filter((r) => r.kind === 'node' && r.hit).length;
      parts.push(hits + ' of ' + loaded + ' loaded nodes match');
    } else {
      parts.push(loaded + ' nodes loaded');
    }
    statusLine.textContent = parts.join(' · ');
    statusLine.classList.toggle('error', !!state.messageIsError);
  }

  // Asks again for every open level in the new language; closed levels are asked when opened.
  function changeLanguage(lcid) {
    state.lcid = lcid;
    const open = [];
    const walk = (list) => {
      for (const n of list) {
        if (!n.children) continue;
        if (n.open) open.push(n);
        else n.stale = true;
        walk(n.children);
      }
    };
    if (state.roots) walk(state.roots);
    const pending = [loadRoots()];
    for (const n of open) pending.push(loadChildren(n));
    return Promise.all(pending);
  }

  languageMenu.addEventListener('change', () => changeLanguage(Number(languageMenu.value)));

  let filterTimer = 0;
  filterBox.addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(() => {
      state.filter = filterBox.value;
      tree.scrollTop = 0;
      refresh();
    }, 120);
  });

  function fillLanguages(about) {
    languageMenu.replaceChildren();
    // The model's languages, and the one asked for when the model has no texts in it (they fall
    // back to the invariant text).
    const languages = (about.languages || []).slice();
    const named = (lcid) => (lcid === about.lcid && about.lcidName ? about.lcidName : 'LCID ' + lcid);
    if (!languages.some((l) => l.lcid === state.lcid)) languages.push({ lcid: state.lcid, name: named(state.lcid) });
    for (const l of languages) {
      const option = document.createElement('option');
      option.value = String(l.lcid);
      option.textContent = l.name + ' (' + l.lcid + ')';
      languageMenu.append(option);
    }
    languageMenu.value = String(state.lcid);
  }

  // ---- #id= links ----

  function readLink() {
    const hash = location.hash.replace(/^#/, '');
    if (!hash) return null;
    const params = new URLSearchParams(hash);
    const id = params.get('id');
    if (!id) return null;
    const via = (params.get('via') || '').split(',').filter((s) => s);
    const lcid = params.has('lcid') ? Number(params.get('lcid')) : null;
    return { id, via, lcid: Number.isInteger(lcid) ? lcid : null };
  }

  // A link names the node and the ids of the places above it, from a root down: the page opens
  // each of them in turn, so that it lands on the same place the link was made from, even for a
  // node listed under several parents or one whose path runs through another view.
  async function followLink(link) {
    if (!state.roots) await loadRoots();
    if (!state.roots) return;
    let list = state.roots;
    let parent = null;
    for (let i = 0; i < link.via.length; i++) {
      const step = list.find((n) => n.rec.id === link.via[i]);
      if (!step) {
        showStatus('The link leads through ' + link.via[i] + ', which is not ' +
          (parent ? 'among the children of ' + (parent.rec.displayName || parent.rec.name) : 'a root') + ' any more', true);
        if (parent) select(parent);
        return;
      }
      if (!step.children || step.stale || step.error) await openNode(step);
      else step.open = true;
      if (step.error) {
        refresh();
        select(step);
        return;
      }
      parent = step;
      list = step.children || [];
    }
    const target = list.find((n) => n.rec.id === link.id);
    if (!target) {
      showStatus('The node ' + link.id + ' of the link was not found' +
        (parent ? ' among the children of ' + (parent.rec.displayName || parent.rec.name) : ' among the roots'), true);
      if (parent) select(parent);
      return;
    }
    state.filter = '';
    filterBox.value = '';
    refresh();
    select(target);
    tree.focus({ preventScroll: true });
  }

  window.addEventListener('hashchange', () => {
    const link = readLink();
    if (!link) return;
    if (link.lcid !== null && link.lcid !== state.lcid) {
      languageMenu.value = String(link.lcid);
      changeLanguage(link.lcid).then(() => followLink(link));
    } else {
      followLink(link);
    }
  });

  // ---- start ----

  async function start() {
    refresh();
    try {
      state.about = await api('/api/about');
      state.lcid = state.about.lcid;
      const where = state.about.files && state.about.files.length
        ? state.about.files.map((f) => f.split('/').pop()).join(', ')
        : state.about.model;
      modelLine.textContent = state.about.hierarchy + ' — ' + where + ' — ' + state.about.nodes + ' nodes';
      modelLine.title = 'Add-on: ' + state.about.addon;
    } catch (err) {
      showStatus('The model could not be described: ' + describeError(err), true);
    }
    const link = readLink();
    if (link && link.lcid !== null) state.lcid = link.lcid;
    fillLanguages(state.about || {});
    await loadRoots();
    if (link) await followLink(link);
    else tree.focus({ preventScroll: true });
  }

  start();
})();
