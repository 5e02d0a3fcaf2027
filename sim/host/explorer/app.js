// The explorer page: walks the plant's hierarchy one node at a time through the host's JSON API.
//
// The tree keeps every node loaded so far and draws only the rows in view, so that a parent with
// a hundred thousand children opens at once and the page stays responsive. Each drawn row is an
// ARIA treeitem with its level, position and size; the tree itself holds the focus and names the
// active row through aria-activedescendant.
import { ApiClient } from './api.js';
import { Tree } from './tree.js';
import { buildRows, matches, needleOf, NODE, ERROR } from './rows.js';
import { Painter, labelOf } from './draw.js';
import { moveTarget, TypeAhead, isTyping } from './keys.js';
import { parseLink, linkFor } from './links.js';
import { count, languageTag } from './text.js';
import { readMetrics } from './metrics.js';

const $ = (id) => document.getElementById(id);
const treeEl = $('tree');
const statusLine = $('status');
const languageMenu = $('language');
const filterBox = $('filter');
const modelLine = $('model');
const banner = $('banner');

const metrics = readMetrics((name) => getComputedStyle(document.documentElement).getPropertyValue(name));
const client = new ApiClient();
const tree = new Tree(client, changed);
const painter = new Painter(treeEl, $('spacer'));
const view = { active: null, selected: null, needle: '' };
const typeAhead = new TypeAhead();
let filter = '';
let model = null;
let dirty = false;
let about = null;
let aboutError = null;
let message = { text: '', error: false };
let shownDetails = null;

// ---- the rows, drawn ----

// The tree's state changed: the rows are made again once the current task is done.
function changed() {
  if (dirty) return;
  dirty = true;
  queueMicrotask(() => {
    if (dirty) refresh();
  });
}

function rowsNow() {
  if (dirty || !model) refresh();
  return model;
}

function refresh() {
  dirty = false;
  model = buildRows(tree, filter, metrics);
  view.needle = needleOf(filter);
  if (view.active && model.indexOf(view.active) < 0) view.active = model.nearest(view.active);
  if (!view.active) {
    const first = model.first();
    if (first >= 0) view.active = model.rows[first].node;
  }
  painter.paint(model, view);
  showDetails();
  showStatus();
  showBanner();
  const tag = languageTag(tree.rootsLcid === null ? tree.lcid : tree.rootsLcid);
  treeEl.lang = tag;
  $('details-body').lang = tag;
}

let painting = false;
function schedulePaint() {
  if (painting) return;
  painting = true;
  requestAnimationFrame(() => {
    painting = false;
    painter.paint(rowsNow(), view);
  });
}

// Brings a place's row into view, also sideways for a deep row, and marks it.
function scrollToNode(node) {
  const rows = rowsNow();
  const i = rows.indexOf(node);
  if (i >= 0) {
    const top = rows.tops[i];
    const bottom = rows.tops[i + 1];
    if (top < treeEl.scrollTop) treeEl.scrollTop = top;
    else if (bottom > treeEl.scrollTop + treeEl.clientHeight) treeEl.scrollTop = bottom - treeEl.clientHeight;
    const indent = (node.level - 1) * metrics.indent;
    const room = Math.min(treeEl.clientWidth / 2, 240);
    if (indent < treeEl.scrollLeft) treeEl.scrollLeft = Math.max(0, indent - metrics.indent);
    else if (indent + room > treeEl.scrollLeft + treeEl.clientWidth) treeEl.scrollLeft = indent + room - treeEl.clientWidth;
  }
  painter.paint(rows, view);
}

function setActive(node) {
  if (!node) return;
  view.active = node;
  scrollToNode(node);
}

function select(node) {
  if (!node) return;
  view.selected = node;
  view.active = node;
  showDetails();
  // After the details: in a narrow window they take room from the tree.
  scrollToNode(node);
}

// Keeps the active row in view when the tree's size changes under it.
let lastHeight = 0;
new ResizeObserver(() => {
  const rows = rowsNow();
  const i = rows.indexOf(view.active);
  const wasInView = i >= 0 && rows.tops[i] >= treeEl.scrollTop && rows.tops[i + 1] <= treeEl.scrollTop + lastHeight;
  lastHeight = treeEl.clientHeight;
  if (wasInView) scrollToNode(view.active);
  else schedulePaint();
}).observe(treeEl);

// ---- messages ----

function setMessage(text, error = false) {
  message = { text, error };
  showStatus();
}

// A message is about what was just done; the next thing done takes it away.
function clearMessage() {
  if (message.text) setMessage('');
}

function showStatus() {
  let loaded = 0;
  tree.forEach(() => loaded++);
  const parts = [];
  if (message.text) parts.push(message.text);
  if (filter.trim()) {
    const hits = model ? model.hits : 0;
    parts.push('Filter: ' + hits + ' of ' + count(loaded, 'loaded node') + (hits === 1 ? ' matches' : ' match'));
  } else {
    parts.push(count(loaded, 'node') + ' loaded');
  }
  statusLine.textContent = parts.join(' · ');
  statusLine.classList.toggle('error', message.error);
}

function showBanner() {
  const down = tree.unreachable || (aboutError && aboutError.unreachable ? aboutError : null);
  banner.hidden = !down;
  if (down) $('banner-text').textContent = 'The server cannot be reached: ' + down.detail + '.';
}

function retryAll() {
  clearMessage();
  const pending = [tree.retryAll()];
  if (!about) pending.push(loadAbout());
  return Promise.all(pending);
}

$('retry-all').addEventListener('click', retryAll);

// ---- mouse and keys ----

treeEl.addEventListener('scroll', schedulePaint);
window.addEventListener('resize', schedulePaint);

function rowOfEvent(event, selector) {
  const rowEl = event.target.closest(selector);
  if (!rowEl || !painter.model) return null;
  return painter.model.rows[Number(rowEl.dataset.index)] || null;
}

treeEl.addEventListener('click', (event) => {
  const row = rowOfEvent(event, '.row');
  if (!row) return;
  const action = event.target.closest('[data-action]');
  treeEl.focus({ preventScroll: true });
  if (row.kind === ERROR) {
    if (action) {
      clearMessage();
      if (row.node) tree.reload(row.node);
      else tree.loadRoots();
    }
    return;
  }
  if (row.kind !== NODE) return;
  clearMessage();
  if (action && action.dataset.action === 'toggle') {
    view.active = row.node;
    tree.toggle(row.node);
  } else if (action && action.dataset.action === 'reload') {
    view.active = row.node;
    tree.reload(row.node);
  } else {
    select(row.node);
  }
});

treeEl.addEventListener('dblclick', (event) => {
  if (event.target.closest('[data-action]')) return;
  const row = rowOfEvent(event, '.row.node');
  if (row) tree.toggle(row.node);
});

function openSiblings(node) {
  const siblings = node.parent ? node.parent.children : tree.roots;
  for (const n of siblings || []) {
    if (n.openable && !n.open) tree.open(n);
  }
}

treeEl.addEventListener('keydown', (event) => {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  const rows = rowsNow();
  const node = view.active;
  const i = rows.indexOf(node);
  const row = i >= 0 ? rows.rows[i] : null;
  let handled = true;
  if (!isTyping(event) && event.key !== 'Shift') typeAhead.reset();
  switch (event.key) {
    case 'ArrowDown':
    case 'ArrowUp':
    case 'Home':
    case 'End':
    case 'PageDown':
    case 'PageUp': {
      const j = moveTarget(rows, i, event.key, Math.floor(treeEl.clientHeight / metrics.row) - 1);
      if (j >= 0) setActive(rows.rows[j].node);
      break;
    }
    case 'ArrowRight': {
      if (!row) break;
      if (row.expanded) {
        const j = rows.nodeFrom(i + 1, 1);
        if (j >= 0 && rows.rows[j].node.parent === node) setActive(rows.rows[j].node);
      } else if (node.openable) {
        clearMessage();
        tree.open(node);
      }
      break;
    }
    case 'ArrowLeft': {
      if (!row) break;
      if (row.expanded && node.open && (!filter.trim() || row.hit)) {
        clearMessage();
        tree.close(node);
      } else if (node.parent) {
        setActive(node.parent);
      }
      break;
    }
    case 'Enter':
    case ' ':
      if (node) {
        clearMessage();
        select(node);
      }
      break;
    case '*':
      if (node) openSiblings(node);
      break;
    case 'F5':
      if (node) tree.reload(node);
      else if (tree.rootsError) tree.loadRoots();
      break;
    default:
      if (isTyping(event)) {
        typeAhead.add(event.key, performance.now());
        const j = typeAhead.find(rows, i, labelOf);
        if (j >= 0) setActive(rows.rows[j].node);
      } else {
        handled = false;
      }
  }
  if (handled) event.preventDefault();
});

// ---- the details pane ----

const FIELDS = ['name', 'displayName', 'id', 'path', 'displayPath', 'hasChildren'];

function showDetails() {
  const node = view.selected;
  const body = $('details-body');
  $('details-empty').hidden = !!node;
  body.hidden = !node;
  if (node !== shownDetails) $('copied').textContent = '';
  shownDetails = node;
  if (!node) return;
  const crumbs = $('crumbs');
  crumbs.replaceChildren();
  for (const n of [...node.above, node]) {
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
  const fields = $('fields');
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
  $('node-link').href = linkFor(node, tree.lcid);
  const error = $('details-error');
  error.hidden = !node.error;
  error.textContent = node.error ? 'Its children could not be read: ' + node.error.describe() : '';
}

// Opens the places above a known place and selects it.
function revealPlace(node) {
  clearMessage();
  for (const n of node.above) n.open = true;
  if (filter.trim() && !matches(node.rec, needleOf(filter))) {
    filter = '';
    filterBox.value = '';
  }
  refresh();
  select(node);
  treeEl.focus({ preventScroll: true });
}

$('copy-id').addEventListener('click', async () => {
  const node = view.selected;
  if (!node) return;
  const text = node.rec.id || '';
  const note = $('copied');
  try {
    await navigator.clipboard.writeText(text);
    if (view.selected === node) note.textContent = 'Copied ' + text;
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

// ---- language and filter ----

function changeLanguage(lcid) {
  clearMessage();
  languageMenu.value = String(lcid);
  return tree.changeLanguage(lcid);
}

languageMenu.addEventListener('change', () => changeLanguage(Number(languageMenu.value)));

let filterTimer = 0;
filterBox.addEventListener('input', () => {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(() => {
    filter = filterBox.value;
    treeEl.scrollTop = 0;
    clearMessage();
    refresh();
  }, 120);
});

function fillLanguages() {
  languageMenu.replaceChildren();
  // The model's languages, and the one asked for when the model has no texts in it (they fall
  // back to the invariant text).
  const known = about || {};
  const languages = (known.languages || []).slice();
  const named = (lcid) => (lcid === known.lcid && known.lcidName ? known.lcidName : 'LCID ' + lcid);
  if (!languages.some((l) => l.lcid === tree.lcid)) languages.push({ lcid: tree.lcid, name: named(tree.lcid) });
  for (const l of languages) {
    const option = document.createElement('option');
    option.value = String(l.lcid);
    option.textContent = l.name + ' (' + l.lcid + ')';
    languageMenu.append(option);
  }
  languageMenu.value = String(tree.lcid);
}

// ---- links ----

const nameOf = (n) => n.rec.displayName || n.rec.name;

// Why a place of a link is not where the link says: gone from there, or never in the model.
async function missing(id, where) {
  let never = false;
  try {
    await client.children(id, tree.lcid);
  } catch (err) {
    never = err.status === 404;
  }
  return never ? id + ', which is not a node of this model' : id + ', which is not ' + where + ' any more';
}

// A link names the node and the ids of the places above it, from a root down: the page opens
// each of them in turn, so that it lands on the same place the link was made from, even for a
// node listed under several parents or one whose path runs through another view.
async function followLink(link) {
  if (link.lcid !== null && link.lcid !== tree.lcid) await changeLanguage(link.lcid);
  if (!link.id) return;
  if (!tree.roots) await tree.loadRoots();
  if (!tree.roots) return;
  let list = tree.roots;
  let parent = null;
  for (const id of link.via) {
    const step = list.find((n) => n.rec.id === id);
    const where = parent ? 'among the children of ' + nameOf(parent) : 'a root';
    if (!step) {
      const why = await missing(id, where);
      if (parent) select(parent);
      setMessage('The link leads through ' + why, true);
      return;
    }
    await tree.open(step);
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
    const why = await missing(link.id, parent ? 'among the children of ' + nameOf(parent) : 'a root');
    if (parent) select(parent);
    setMessage('The node of the link is ' + why, true);
    return;
  }
  filter = '';
  filterBox.value = '';
  refresh();
  select(target);
  treeEl.focus({ preventScroll: true });
}

window.addEventListener('hashchange', () => {
  const link = parseLink(location.hash);
  if (link) followLink(link);
});

// ---- start ----

async function loadAbout() {
  try {
    about = await client.about();
    aboutError = null;
    const where = about.files && about.files.length ? about.files.map((f) => f.split('/').pop()).join(', ') : about.model;
    modelLine.textContent = about.hierarchy + ' — ' + where + ' — ' + count(about.nodes, 'node');
    modelLine.title = 'Add-on: ' + about.addon;
    fillLanguages();
  } catch (err) {
    aboutError = err;
    setMessage('The model could not be described: ' + err.describe(), true);
  }
  showBanner();
}

async function start() {
  refresh();
  const link = parseLink(location.hash);
  await loadAbout();
  if (about) tree.lcid = about.lcid;
  if (link && link.lcid !== null) tree.lcid = link.lcid;
  fillLanguages();
  await tree.loadRoots();
  if (link && link.id) await followLink(link);
  else treeEl.focus({ preventScroll: true });
}

start();
