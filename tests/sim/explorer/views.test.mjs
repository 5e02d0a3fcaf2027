// The view picker and the model line: what the menu lists, a server without views, choosing a
// view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ViewPicker } from '../../../sim/host/explorer/page/views.js';
import { ApiError } from '../../../sim/host/explorer/page/api.js';
import { FakeDocument, HeldClient } from './fixtures.mjs';

const VIEWS = [
  { name: 'Plant', displayName: 'Anlage', views: [{ id: 'v1', name: 'Areas', nodes: 12 }, { id: 'v2', name: 'Units', nodes: 1 }] },
  { name: 'Energy', views: [{ id: 'v3', name: 'Meters', displayName: 'Zähler', nodes: 4 }] },
];
const ABOUT = { lcid: 1033, lcidName: 'English', hierarchy: 'Plant', model: 'built-in', files: ['/m/a.xml', '/m/b.xml'],
  nodes: 40, addon: 'libtalvik.so', languages: [{ lcid: 1033, name: 'English' }, { lcid: 1031, name: 'Deutsch' }] };

function page() {
  const doc = new FakeDocument();
  const els = doc.els('picker', 'menu', 'modelLine');
  const client = new HeldClient();
  const changed = [];
  const tree = { lcid: 1031, view: null, changeView: async (id) => { changed.push(id); tree.view = id; } };
  const log = [];
  const state = { about: ABOUT };
  const picker = new ViewPicker(els, { client, tree, doc, about: () => state.about, clearMessage: () => log.push('message'),
    clearPlace: () => log.push('place') });
  return { els, client, tree, changed, log, picker, state, doc };
}

test('the menu lists each hierarchy\'s views with their sizes and shows the first', async () => {
  const p = page();
  const loaded = p.picker.load();
  await p.client.take('views 1031').answer(VIEWS);
  await loaded;
  assert.equal(p.els.picker.hidden, false);
  const groups = p.els.menu.children;
  assert.deepEqual(groups.map((g) => g.label), ['Anlage', 'Energy']);
  assert.deepEqual(p.els.menu.options.map((o) => [o.value, o.textContent]),
    [['v1', 'Areas (12 nodes)'], ['v2', 'Units (1 node)'], ['v3', 'Zähler (4 nodes)']]);
  assert.equal(p.els.menu.value, 'v1');
  assert.equal(p.els.modelLine.textContent, 'Anlage — a.xml, b.xml — this view reaches 12 of the model\'s 40 nodes');
  assert.equal(p.els.modelLine.title, 'Add-on: libtalvik.so');
  assert.equal(p.picker.retry(), null, 'listed views are not asked again by a retry');
});

test('a server without views, or whose views fail, shows no picker and the model alone', async () => {
  for (const answer of [(r) => r.fail(new ApiError(404, 'Not Found', '')), (r) => r.answer({ not: 'a list' })]) {
    const p = page();
    const loaded = p.picker.load();
    await answer(p.client.take('views 1031'));
    await loaded;
    assert.equal(p.els.picker.hidden, true);
    assert.equal(p.els.menu.children.length, 0);
    assert.equal(p.els.modelLine.textContent, 'Plant — a.xml, b.xml — 40 nodes');
    assert.equal(p.picker.reload(), null, 'no views to ask again in another language');
    assert.ok(p.picker.retry() instanceof Promise, 'a retry asks again');
  }
  const p = page();
  p.state.about = null;
  p.picker.showModelLine();
  assert.equal(p.els.modelLine.textContent, '', 'nothing said before the model is described');
});

test('choosing a view: the first is method 1\'s roots, another by its id', async () => {
  const p = page();
  const loaded = p.picker.load();
  await p.client.take('views 1031').answer(VIEWS);
  await loaded;
  p.els.menu.value = 'v3';
  p.els.menu.dispatch('change');
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(p.changed, ['v3']);
  assert.deepEqual(p.log, ['message', 'place'], 'the message and the selected place go');
  assert.equal(p.els.modelLine.textContent, 'Energy — a.xml, b.xml — this view reaches 4 of the model\'s 40 nodes');
  p.els.menu.value = 'v1';
  p.els.menu.dispatch('change');
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(p.changed, ['v3', null]);
  assert.equal(p.els.menu.value, 'v1');
});

test('the model line says how many nodes no view reaches, and its title which file each model came from and why', async () => {
  const p = page();
  p.state.about = { ...ABOUT, unreached: 3, models: [
    { uri: 'urn:core', version: '1.05', file: '/m/core.xml', why: 'required by /m/a.xml' },
    { uri: 'urn:a', version: '', file: '/m/a.xml', why: 'given' }] };
  const loaded = p.picker.load();
  await p.client.take('views 1031').fail(new ApiError(404, 'Not Found', ''));
  await loaded;
  assert.equal(p.els.modelLine.textContent, 'Plant — a.xml, b.xml — 40 nodes — 3 nodes that no view reaches');
  assert.equal(p.els.modelLine.title,
    'Add-on: libtalvik.so\nurn:core 1.05: core.xml (required by /m/a.xml)\nurn:a : a.xml (given)');
});

test('the answer of an older question (another language) is dropped, whenever it comes', async () => {
  const p = page();
  const first = p.picker.load();
  p.tree.lcid = 1033;
  const second = p.picker.load();
  await p.client.take('views 1033').answer([{ name: 'Plant', views: [{ id: 'v1', name: 'Areas', nodes: 12 }] }]);
  await p.client.take('views 1031').answer(VIEWS);
  await Promise.all([first, second]);
  assert.deepEqual(p.els.menu.options.map((o) => o.textContent), ['Areas (12 nodes)']);
  const third = p.picker.reload();
  p.picker.load();
  await p.client.take('views 1033').fail(new ApiError(0, 'No answer', 'down'));
  await third;
  assert.equal(p.els.menu.options.length, 1, 'nor does an older failure take the views away');
});
