// Going to a place: through the ids above it, by the server's locate, by a path's names when the
// server cannot locate; what each says when a step is not there, the box's Enter and the hash.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { GoTo } from '../../../sim/host/explorer/page/goto.js';
import { Tree } from '../../../sim/host/explorer/page/tree.js';
import { ApiError } from '../../../sim/host/explorer/page/api.js';
import { FakeDocument, FakeElement, settle } from './fixtures.mjs';

const rec = (id, name) => ({ id, name, displayName: name, path: name, hasChildren: true });
const notFound = () => new ApiError(404, 'Not Found', 'no such node');

// Works (w) > Pump (p) > Motor (m); Works > Tank (t); Gone (g) is a node listed under no parent.
// The view v2 has Works as its root too.
const CHILDREN = { w: [rec('p', 'Pump'), rec('t', 'Tank')], p: [rec('m', 'Motor')], m: [], t: [], g: [],
  v2: [rec('w', 'Works')] };

// Answers at once from the plant above; locate(place) answers from `located` or fails with `locateError`.
class PlantClient {
  constructor({ located = {}, locateError = notFound() } = {}) {
    this.located = located;
    this.locateError = locateError;
    this.asked = [];
  }
  async hierarchy() { return [rec('w', 'Works')]; }
  async children(id) {
    this.asked.push('children ' + id);
    if (id in CHILDREN) return CHILDREN[id];
    throw notFound();
  }
  async locate(place) {
    const key = place.id || place.path;
    this.asked.push('locate ' + key);
    if (key in this.located) return this.located[key];
    throw this.locateError;
  }
}

function page(clientOptions) {
  const client = new PlantClient(clientOptions);
  const tree = new Tree(client);
  const box = new FakeElement('input', new FakeDocument());
  const win = new FakeElement('window', null);
  win.location = { hash: '' };
  const log = [];
  const pane = {
    select: (n) => log.push('select ' + n.rec.id),
    refresh: () => {},
    showPlace: (n) => log.push('show ' + n.rec.id),
  };
  const goTo = new GoTo({ box }, {
    client, tree, pane, win,
    setMessage: (text, error) => log.push([text, error]), clearMessage: () => log.push('cleared'),
    firstViewId: () => 'v1', chooseView: (id) => { log.push('view ' + id); return tree.changeView(id); },
    changeLanguage: async (lcid) => { log.push('language ' + lcid); tree.lcid = lcid; },
  });
  return { client, tree, box, win, log, goTo };
}

test('a walk through the ids above a node opens each and shows the node', async () => {
  const p = page();
  assert.equal(await p.goTo.walkTo(['w', 'p'], 'm', 'The link'), true);
  assert.deepEqual(p.log, ['show m']);
  const works = p.tree.roots[0];
  assert.equal(works.open && works.children[0].open, true, 'the places above are open');
});

test('a step that is not there: gone from there, or never in the model', async () => {
  const cases = [
    // [via, id, message, selected]
    [['w', 'x'], 'm', 'The link leads through x, which is not a node of this model', 'select w'],
    [['w', 'g'], 'm', 'The link leads through g, which is not among the children of Works any more', 'select w'],
    [['g'], 'm', 'The link leads through g, which is not a root any more', null],
    [['w'], 'm', 'The node of the link is m, which is not among the children of Works any more', 'select w'],
    [['w'], 'zz', 'The node of the link is zz, which is not a node of this model', 'select w'],
  ];
  for (const [via, id, message, selected] of cases) {
    const p = page();
    assert.equal(await p.goTo.walkTo(via, id, 'The link'), false, message);
    assert.deepEqual(p.log, [...(selected ? [selected] : []), [message, true]]);
  }
});

test('a place whose children fail to load is selected, with no message over its error', async () => {
  const p = page();
  p.client.children = async (id) => {
    if (id === 'w') throw new ApiError(503, 'Service Unavailable', 'KO_R_FAIL');
    return [];
  };
  assert.equal(await p.goTo.walkTo(['w'], 'p', 'The link'), false);
  assert.deepEqual(p.log, ['select w']);
});

test('go to asks the server where the node is, and opens it in its view', async () => {
  const p = page({ located: { m: { view: 'v2', above: ['w', 'p'], id: 'm' }, 'Works/Tank': { view: 'v1', above: ['w'], id: 't' },
    g: { view: null, above: [], id: 'g' } } });
  assert.equal(await p.goTo.goTo({ id: 'm' }, 'Go to m'), true);
  assert.deepEqual(p.log, ['view v2', 'show m']);
  p.log.length = 0;
  assert.equal(await p.goTo.goTo({ path: 'Works/Tank' }, 'Go to Works/Tank'), true);
  assert.deepEqual(p.log, ['view null', 'show t'], 'the first view is method 1\'s');
  p.log.length = 0;
  assert.equal(await p.goTo.goTo({ id: 'g' }, 'Go to g'), false);
  assert.deepEqual(p.log, [['Go to g: g is in no view of the model', true]]);
});

test('a server that cannot locate: a path by its names, a root by its id, or why not', async () => {
  const cases = [
    // [place, message or the shown node]
    [{ path: 'Works/Pump/Motor' }, 'show m'],
    [{ path: 'Works/Valve' }, ['Go to: no node has the path Works/Valve', true]],
    [{ id: 'w' }, 'show w'],
    [{ id: 'zz' }, ['Go to: zz is not a node of this model', true]],
    [{ id: 'm' }, ['Go to: the server cannot say where m is (404 Not Found: no such node)', true]],
  ];
  for (const [place, last] of cases) {
    const p = page();
    await p.goTo.goTo(place, 'Go to');
    assert.deepEqual(p.log.at(-1), last, JSON.stringify(place));
  }
  const p = page({ locateError: new ApiError(0, 'No answer', 'down') });
  assert.equal(await p.goTo.goTo({ path: 'Works' }, 'Go to Works'), false);
  assert.deepEqual(p.log, [['Go to Works: the server cannot say where Works is (No answer: down)', true]],
    'only a 404 falls back to walking the path');
});

test('Enter in the box goes to its id or path; a link in the hash is followed in its language', async () => {
  const p = page({ located: { '54.1.0.0.0.0': { view: 'v1', above: [], id: 'w' } } });
  const enter = () => p.box.dispatch('keydown', { key: 'Enter' });
  p.box.value = '   ';
  assert.equal(enter().defaultPrevented, true);
  assert.deepEqual(p.client.asked, [], 'a blank box asks nothing');
  p.box.value = ' 54.1.0.0.0.0 ';
  enter();
  await settle();
  assert.deepEqual(p.client.asked, ['locate 54.1.0.0.0.0']);
  assert.deepEqual(p.log, ['cleared', 'show w']);
  assert.equal(p.box.dispatch('keydown', { key: 'a' }).defaultPrevented, false, 'other keys are the box\'s');

  p.log.length = 0;
  p.win.location.hash = '#id=t&via=w&lcid=1031';
  p.win.dispatch('hashchange');
  await settle();
  assert.deepEqual(p.log, ['cleared', 'language 1031', 'show t'], 'the message before the link goes');
  p.log.length = 0;
  p.win.location.hash = '#nothing';
  p.win.dispatch('hashchange');
  await settle();
  assert.deepEqual(p.log, [], 'a hash that is no link is left alone');
});
