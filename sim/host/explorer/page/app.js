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
import { parseLink, linkFor, linkToId, placeOf, splitPath } from './links.js';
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
let views = null; // the hierarchies and their views, when the server lists them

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
  if (!views) pending.push(loadViews());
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
  showFacts(node);
}

// ---- what the platform's model says of the selected node ----

let factsRequest = 0;

function askFacts(node) {
  const token = ++factsRequest;
  const lcid = tree.lcid;
  node.factsError = null;
  node.factsLcid = lcid;
  showFacts(node);
  client.node(node.rec.id, lcid).then(
    (answer) => {
      node.facts = answer;
      if (token !== factsRequest) return;
      showFacts(node);
      painter.showClass(node); // in place: the rows stay as they are
    },
    (err) => {
      node.factsError = err;
      if (token === factsRequest) showFacts(node);
    });
}

const FACT_ORDER = ['nodeId', 'namespaceUri', 'browseName', 'nodeClass', 'typeDefinition', 'dataType', 'value',
  'description'];

// A value of the model as text, or as a link when it names a node ({id, text}, or an id).
function factValue(value, text) {
  const dd = document.createElement('dd');
  if (value && typeof value === 'object' && !Array.isArray(value) && (value.id || value.ref)) {
    dd.append(nodeLink(value.id || value.ref, value.text || text || value.id || value.ref));
  } else if (typeof value === 'string' && placeOf(value) && placeOf(value).id) {
    dd.append(nodeLink(value, text || value));
  } else if (value === null || value === undefined || value === '') {
    dd.textContent = '—';
  } else if (typeof value === 'object' && !Array.isArray(value)) {
    // A table such as the display names by LCID: one line each.
    for (const [k, v] of Object.entries(value)) {
      const line = document.createElement('div');
      line.textContent = k + ': ' + (typeof v === 'string' ? v : JSON.stringify(v));
      dd.append(line);
    }
  } else if (typeof value === 'object') {
    dd.textContent = JSON.stringify(value);
  } else {
    dd.textContent = String(value);
  }
  return dd;
}

function nodeLink(id, text) {
  const a = document.createElement('a');
  a.href = linkToId(id, tree.lcid);
  a.textContent = text;
  a.title = id;
  return a;
}

function showFacts(node) {
  const note = $('model-note');
  const fields = $('model-fields');
  const table = $('references');
  const tbody = table.querySelector('tbody');
  fields.replaceChildren();
  tbody.replaceChildren();
  table.hidden = true;
  if (!node.rec.id) {
    note.textContent = 'A node without an id has nothing to ask.';
    return;
  }
  if (!node.facts || node.factsLcid !== tree.lcid) {
    if (node.factsError) {
      note.textContent = node.factsError.status === 404
        ? 'The platform has no details of this node (' + node.factsError.describe() + ').'
        : 'The platform\'s details could not be read: ' + node.factsError.describe();
      return;
    }
    note.textContent = 'Asking the platform…';
    if (node.factsRequested !== tree.lcid) {
      node.factsRequested = tree.lcid;
      askFacts(node);
    }
    return;
  }
  const model = (node.facts && node.facts.model) || {};
  const keys = Object.keys(model).filter((k) => k !== 'references' && !(k.endsWith('Text') && k.slice(0, -4) in model));
  keys.sort((a, b) => {
    const ia = FACT_ORDER.indexOf(a);
    const ib = FACT_ORDER.indexOf(b);
    return (ia < 0 ? FACT_ORDER.length : ia) - (ib < 0 ? FACT_ORDER.length : ib);
  });
  note.textContent = keys.length ? '' : 'The platform gives nothing more of this node.';
  for (const key of keys) {
    const dt = document.createElement('dt');
    dt.textContent = key;
    const dd = factValue(model[key], model[key + 'Text']);
    dd.dataset.fact = key;
    fields.append(dt, dd);
  }
  const references = Array.isArray(model.references) ? model.references : [];
  table.hidden = references.length === 0;
  for (const r of references) {
    const tr = document.createElement('tr');
    const forward = r.forward !== undefined ? r.forward : r.isForward;
    const direction = document.createElement('td');
    direction.textContent = forward === false ? '← inverse' : '→ forward';
    const type = document.createElement('td');
    type.textContent = r.type || r.referenceType || '';
    const target = document.createElement('td');
    const id = r.target && typeof r.target === 'object' ? r.target.id : r.target;
    const text = r.targetText || (r.target && r.target.text) || id || '';
    if (id) target.append(nodeLink(id, text));
    else target.textContent = text;
    tr.append(direction, type, target);
    tbody.append(tr);
  }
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
  const pending = [tree.changeLanguage(lcid)];
  if (views) pending.push(loadViews());
  if (searchBox.value.trim()) pending.push(runSearch(searchBox.value));
  return Promise.all(pending);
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

// ---- links, go to, search: opening a place by the ids above it ----

const nameOf = (n) => n.rec.displayName || n.rec.name;

// Whether the platform knows a node: it answers a children read of an id it does not know with 404.
async function isKnown(id) {
  try {
    await client.children(id, tree.lcid);
    return true;
  } catch (err) {
    return err.status !== 404;
  }
}

// Why a place is not where it was looked for: gone from there, or never in the model.
async function missing(id, where) {
  return (await isKnown(id)) ? id + ', which is not ' + where + ' any more' : id + ', which is not a node of this model';
}

// Opens the places `via` (ids, from a root down) one after another, then selects `id` below the
// last of them: through method 2, as a user opening them would. False (with a message) when a
// step is not where it should be.
async function walkTo(via, id, what) {
  if (!tree.roots) await tree.loadRoots();
  if (!tree.roots) return false;
  let list = tree.roots;
  let parent = null;
  for (const step of via) {
    const place = list.find((n) => n.rec.id === step);
    if (!place) {
      const why = await missing(step, parent ? 'among the children of ' + nameOf(parent) : 'a root');
      if (parent) select(parent);
      setMessage(what + ' leads through ' + why, true);
      return false;
    }
    await tree.open(place);
    if (place.error) {
      refresh();
      select(place);
      return false;
    }
    parent = place;
    list = place.children || [];
  }
  const target = list.find((n) => n.rec.id === id);
  if (!target) {
    const why = await missing(id, parent ? 'among the children of ' + nameOf(parent) : 'a root');
    if (parent) select(parent);
    setMessage('The node of ' + what.toLowerCase() + ' is ' + why, true);
    return false;
  }
  if (filter.trim() && !matches(target.rec, needleOf(filter))) {
    filter = '';
    filterBox.value = '';
  }
  refresh();
  select(target);
  treeEl.focus({ preventScroll: true });
  return true;
}

// Opens a place as the server gives it ({view, above, id}), in its view.
async function openPlace(place, what) {
  const wanted = place.view && place.view !== firstViewId() ? place.view : null;
  if (wanted !== tree.view) await chooseView(wanted);
  return walkTo(place.above || [], place.id, what);
}

// A path by names from the roots of the view shown, for a server that cannot locate one.
async function walkPath(path, what) {
  if (!tree.roots) await tree.loadRoots();
  const names = splitPath(path);
  let list = tree.roots || [];
  let found = null;
  for (let i = 0; i < names.length; i++) {
    found = list.find((n) => n.rec.name === names[i]);
    if (!found) break;
    if (i < names.length - 1) {
      await tree.open(found);
      list = found.children || [];
    }
  }
  if (!found) {
    setMessage(what + ': no node has the path ' + path, true);
    return false;
  }
  return walkTo(found.above.map((n) => n.rec.id), found.rec.id, what);
}

// A link names the node and the ids of the places above it, from a root down: the page opens
// each of them in turn, so that it lands on the same place the link was made from, even for a
// node listed under several parents or one whose path runs through another view. Without them
// the server says where the node is.
async function followLink(link) {
  if (link.lcid !== null && link.lcid !== tree.lcid) await changeLanguage(link.lcid);
  if (link.id && link.via.length) return walkTo(link.via, link.id, 'The link');
  if (link.id || link.path) return goTo(link.id ? { id: link.id } : { path: link.path }, 'The link');
  return false;
}

// Asks the server where a node is (by id or path) and opens it there.
async function goTo(place, what) {
  let at;
  try {
    at = await client.locate(place);
  } catch (err) {
    if (err.status === 404 && place.path) return walkPath(place.path, what);
    if (err.status === 404 && place.id) {
      if (!(await isKnown(place.id))) {
        setMessage(what + ': ' + place.id + ' is not a node of this model', true);
        return false;
      }
      if (!tree.roots) await tree.loadRoots();
      if ((tree.roots || []).some((n) => n.rec.id === place.id)) return walkTo([], place.id, what);
    }
    setMessage(what + ': the server cannot say where ' + (place.id || place.path) + ' is (' + err.describe() + ')', true);
    return false;
  }
  if (!at.view) {
    setMessage(what + ': ' + (place.id || place.path) + ' is in no view of the model', true);
    return false;
  }
  return openPlace(at, what);
}

window.addEventListener('hashchange', () => {
  const link = parseLink(location.hash);
  if (link) followLink(link);
});

$('goto').addEventListener('keydown', (event) => {
  if (event.key !== 'Enter') return;
  event.preventDefault();
  const place = placeOf(event.target.value);
  if (!place) return;
  clearMessage();
  goTo(place, 'Go to ' + (place.id || place.path));
});

// ---- views ----

function firstViewId() {
  return views && views[0] && views[0].views && views[0].views[0] ? views[0].views[0].id : null;
}

function chosenView() {
  const id = tree.view || firstViewId();
  for (const h of views || []) {
    for (const v of h.views || []) if (v.id === id) return { hierarchy: h, view: v };
  }
  return null;
}

async function loadViews() {
  try {
    const answer = await client.views(tree.lcid);
    views = Array.isArray(answer) ? answer : null;
  } catch (err) {
    // A server without views shows the first view only (method 1), as before.
    views = null;
  }
  fillViews();
}

function fillViews() {
  const menu = $('view');
  const all = (views || []).reduce((n, h) => n + (h.views || []).length, 0);
  $('view-picker').hidden = all === 0;
  menu.replaceChildren();
  for (const h of views || []) {
    const group = document.createElement('optgroup');
    group.label = h.displayName || h.name;
    for (const v of h.views || []) {
      const option = document.createElement('option');
      option.value = v.id;
      option.textContent = (v.displayName || v.name) + ' (' + count(v.nodes, 'node') + ')';
      group.append(option);
    }
    menu.append(group);
  }
  const shown = tree.view || firstViewId();
  if (shown) menu.value = shown;
  showModelLine();
}

async function chooseView(id) {
  clearMessage();
  view.active = null;
  view.selected = null;
  await tree.changeView(id);
  const menu = $('view');
  if (menu.options.length) menu.value = id || firstViewId() || '';
  showModelLine();
}

$('view').addEventListener('change', (event) => {
  const id = event.target.value;
  chooseView(id === firstViewId() ? null : id);
});

function showModelLine() {
  if (!about) return;
  const where = about.files && about.files.length ? about.files.map((f) => f.split('/').pop()).join(', ') : about.model;
  const chosen = chosenView();
  const parts = [chosen ? (chosen.hierarchy.displayName || chosen.hierarchy.name) : about.hierarchy, where];
  if (chosen) parts.push('this view reaches ' + chosen.view.nodes + ' of the model\'s ' + count(about.nodes, 'node'));
  else parts.push(count(about.nodes, 'node'));
  modelLine.textContent = parts.join(' — ');
  modelLine.title = 'Add-on: ' + about.addon;
}

// ---- search over the whole model ----

const searchBox = $('search');
const results = $('results');
const resultsNote = $('results-note');
let searchTimer = 0;
let searchRequest = 0;
let found = [];
let searched = null; // the text the results shown were found for

function closeResults() {
  results.hidden = true;
  searchBox.setAttribute('aria-expanded', 'false');
}

async function runSearch(text) {
  const token = ++searchRequest;
  searched = null;
  if (!text.trim()) {
    found = [];
    results.replaceChildren();
    resultsNote.textContent = '';
    closeResults();
    return;
  }
  resultsNote.textContent = 'Searching…';
  try {
    const answer = await client.search(text.trim(), tree.lcid, 50);
    if (token !== searchRequest) return;
    found = Array.isArray(answer.results) ? answer.results : [];
    searched = text;
    showResults(answer.total === undefined ? found.length : answer.total);
  } catch (err) {
    if (token !== searchRequest) return;
    found = [];
    results.replaceChildren();
    closeResults();
    resultsNote.textContent = 'The search failed: ' + err.describe();
  }
}

function showResults(total) {
  results.replaceChildren();
  found.forEach((hit, i) => {
    const li = document.createElement('li');
    li.id = 'result-' + i;
    li.setAttribute('role', 'option');
    li.dataset.index = String(i);
    li.dataset.id = hit.record.id || '';
    li.dataset.name = hit.record.name || '';
    const title = document.createElement('span');
    title.className = 'label';
    title.textContent = hit.record.displayName || hit.record.name || '(no name)';
    const where = document.createElement('span');
    where.className = 'where muted';
    where.textContent = hit.displayPath || hit.record.displayPath || '';
    li.append(title, where);
    results.append(li);
  });
  resultsNote.textContent = total === 0 ? 'nothing found'
    : found.length < total ? found.length + ' of ' + count(total, 'node') + ' found' : count(total, 'node') + ' found';
  results.hidden = found.length === 0;
  searchBox.setAttribute('aria-expanded', String(!results.hidden));
  markResult(-1);
}

let resultIndex = -1;
function markResult(i) {
  resultIndex = i;
  for (const li of results.children) li.setAttribute('aria-selected', li.dataset.index === String(i) ? 'true' : 'false');
  if (i >= 0) {
    searchBox.setAttribute('aria-activedescendant', 'result-' + i);
    results.children[i].scrollIntoView({ block: 'nearest' });
  } else {
    searchBox.removeAttribute('aria-activedescendant');
  }
}

function chooseResult(i) {
  const hit = found[i];
  if (!hit) return;
  closeResults();
  clearMessage();
  if (!hit.view) {
    setMessage((hit.record.displayName || hit.record.name) + ' is in no view of the model', true);
    return;
  }
  openPlace({ view: hit.view, above: hit.above || [], id: hit.record.id }, 'The search result');
}

// Results never stay beside a text they were not found for: typing takes them away until the
// answer for the new text comes.
searchBox.addEventListener('input', () => {
  clearTimeout(searchTimer);
  ++searchRequest;
  found = [];
  searched = null;
  results.replaceChildren();
  closeResults();
  markResult(-1);
  resultsNote.textContent = searchBox.value.trim() ? 'Searching…' : '';
  searchTimer = setTimeout(() => runSearch(searchBox.value), 200);
});

searchBox.addEventListener('keydown', (event) => {
  if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    if (!found.length) return;
    event.preventDefault();
    results.hidden = false;
    const step = event.key === 'ArrowDown' ? 1 : -1;
    markResult(Math.max(0, Math.min(found.length - 1, resultIndex + step)));
  } else if (event.key === 'Enter') {
    event.preventDefault();
    clearTimeout(searchTimer);
    const text = searchBox.value;
    if (searched === text && resultIndex >= 0) chooseResult(resultIndex);
    else if (searched === text && found.length) chooseResult(0);
    else runSearch(text).then(() => {
      if (searched === text && found.length === 1) chooseResult(0);
    });
  } else if (event.key === 'Escape') {
    closeResults();
  }
});

results.addEventListener('mousedown', (event) => event.preventDefault()); // keeps the focus in the box
results.addEventListener('click', (event) => {
  const li = event.target.closest('li[data-index]');
  if (li) chooseResult(Number(li.dataset.index));
});
searchBox.addEventListener('blur', () => closeResults());
searchBox.addEventListener('focus', () => {
  if (found.length) {
    results.hidden = false;
    searchBox.setAttribute('aria-expanded', 'true');
  }
});

// ---- start ----

async function loadAbout() {
  try {
    about = await client.about();
    aboutError = null;
    showModelLine();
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
  await Promise.all([tree.loadRoots(), loadViews()]);
  if (link && (link.id || link.path)) await followLink(link);
  else treeEl.focus({ preventScroll: true });
}

start();
