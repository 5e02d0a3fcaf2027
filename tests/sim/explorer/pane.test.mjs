// The tree pane on a stand-in document: the keys on the tree, a click on a row, and the place a
// link or the path's buttons show (with a filter that would hide it gone).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TreePane } from '../../../sim/host/explorer/page/pane.js';
import { Tree } from '../../../sim/host/explorer/page/tree.js';
import { ApiError } from '../../../sim/host/explorer/page/api.js';
import { FakeDocument, FakeElement, settle } from './fixtures.mjs';

const rec = (id, name) => ({ id, name, displayName: name, path: name, hasChildren: true });
// Works > Pump, Pipe, Tank > Level; Yard. "bad" fails.
const CHILDREN = { w: [rec('p', 'Pump'), rec('i', 'Pipe'), rec('t', 'Tank')], t: [rec('l', 'Level')], p: [], i: [],
  l: [], y: [rec('g', 'Gate')], g: [] };

class PlantClient {
  constructor() { this.asked = []; }
  async hierarchy() { return [rec('w', 'Works'), rec('y', 'Yard'), rec('bad', 'Broken')]; }
  async children(id) {
    this.asked.push(id);
    if (id in CHILDREN) return CHILDREN[id];
    throw new ApiError(503, 'Service Unavailable', 'KO_R_FAIL');
  }
}

async function page(client = new PlantClient()) {
  const doc = new FakeDocument();
  Object.assign(globalThis, {
    document: doc, window: new FakeElement('window', doc), ResizeObserver: class { observe() {} },
    requestAnimationFrame: (fn) => setImmediate(fn),
  });
  const els = { tree: doc.createElement('div'), spacer: doc.createElement('div'), filter: doc.createElement('input') };
  els.tree.clientHeight = 280;
  els.tree.clientWidth = 400;
  const log = [];
  let pane = null;
  const tree = new Tree(client, () => pane.changed());
  pane = new TreePane(els, {
    tree, metrics: { row: 28, errorRow: 56, indent: 18 }, onSelect: () => log.push('select ' + pane.selected.rec.id),
    onRefresh: () => {}, clearMessage: () => log.push('cleared'),
  });
  await tree.loadRoots();
  await settle();
  const key = async (k, extra = {}) => {
    const event = els.tree.dispatch('keydown', { key: k, ...extra });
    await settle();
    return event.defaultPrevented;
  };
  const active = () => pane.view.active && pane.view.active.rec.id;
  const drawn = (id) => els.tree.children.find((el) => el.dataset.id === id);
  return { els, client, tree, pane, log, key, active, drawn };
}

test('the move keys, opening and closing, selecting and asking again', async () => {
  const p = await page();
  assert.equal(p.active(), 'w', 'the first row is active from the start');
  const steps = [
    // [key, active after it, open ids after it]
    ['ArrowRight', 'w', ['w']],
    ['ArrowRight', 'p', ['w']],
    ['End', 'bad', ['w']],
    ['Home', 'w', ['w']],
    ['ArrowDown', 'p', ['w']],
    ['ArrowLeft', 'w', ['w']],
    ['ArrowLeft', 'w', []],
    ['ArrowDown', 'y', []],
    ['*', 'y', ['w', 'y', 'bad']],
  ];
  for (const [k, want, open] of steps) {
    assert.equal(await p.key(k), true, k + ' is the tree\'s');
    assert.equal(p.active(), want, 'after ' + k);
    assert.deepEqual(p.tree.roots.filter((n) => n.open).map((n) => n.rec.id), open, 'open after ' + k);
  }
  assert.ok(p.tree.roots[2].error, 'a failing sibling is opened by * too, and fails');
  p.client.asked.length = 0;
  await p.key('F5');
  assert.deepEqual(p.client.asked, ['y'], 'F5 asks the active place again');
  await p.key('Enter');
  assert.equal(p.pane.selected.rec.id, 'y');
  assert.deepEqual(p.log.slice(-2), ['cleared', 'select y']);
  assert.equal(p.drawn('y').getAttribute('aria-selected'), 'true');
  assert.equal(p.els.tree.getAttribute('aria-activedescendant'), p.drawn('y').id);
});

test('letters go to a name; keys with a modifier and keys it has no use for are left alone', async () => {
  const p = await page();
  await p.key('ArrowRight');
  await p.key('t');
  assert.equal(p.active(), 't', 'the next name starting with t');
  assert.equal(await p.key('ArrowDown', { ctrlKey: true }), false);
  assert.equal(p.active(), 't');
  assert.equal(await p.key('Tab'), false);
});

test('a click on a row selects it, on its toggle opens it, on a failed level\'s retry asks again', async () => {
  const p = await page();
  p.drawn('w').children.find((c) => c.classList.contains('toggle')).dispatch('click');
  await settle();
  assert.equal(p.tree.roots[0].open, true);
  p.drawn('t').children.find((c) => c.classList.contains('label')).dispatch('click');
  assert.equal(p.pane.selected.rec.id, 't');
  p.drawn('bad').children.find((c) => c.classList.contains('toggle')).dispatch('click');
  await settle();
  const error = p.els.tree.children.find((el) => el.classList.contains('error'));
  assert.ok(error, 'the failed level has its error row');
  p.client.asked.length = 0;
  error.children.find((c) => c.classList.contains('retry')).dispatch('click');
  await settle();
  assert.deepEqual(p.client.asked, ['bad']);
});

test('a place shown from a link: a filter that hides it goes; the path\'s buttons open what is above', async () => {
  const p = await page();
  await p.tree.open(p.tree.roots[0]);
  const tank = p.tree.roots[0].children[2];
  await p.tree.open(tank);
  const level = tank.children[0];
  p.pane.filter = 'pump';
  p.els.filter.value = 'pump';
  p.pane.refresh();
  assert.equal(p.pane.rowsNow().indexOf(level), -1, 'hidden by the filter');
  p.pane.showPlace(level);
  assert.equal(p.els.filter.value, '');
  assert.equal(p.pane.selected, level);
  assert.ok(p.pane.rowsNow().indexOf(level) >= 0);
  assert.equal(document.activeElement, p.els.tree, 'the focus on the tree');

  p.tree.close(p.tree.roots[0]);
  p.tree.close(tank);
  await settle();
  p.pane.filter = 'level';
  p.pane.reveal(level);
  assert.equal(p.pane.filter, 'level', 'a filter that shows it stays');
  assert.ok(p.tree.roots[0].open && tank.open, 'the places above are open');
  assert.ok(p.pane.rowsNow().indexOf(level) >= 0);
});

test('rows made again keep the elements of the rows that show the same, in the rows\' order', async () => {
  const p = await page();
  await p.tree.open(p.tree.roots[0]);
  await settle();
  const [pump, pipe, tank] = ['p', 'i', 't'].map((id) => p.drawn(id));
  const yard = p.drawn('y');
  await p.tree.open(p.tree.roots[0].children[2]); // Tank opens: Level comes below it
  await settle();
  assert.equal(p.drawn('p'), pump, 'a row above keeps its element (and a click in progress on it)');
  assert.equal(p.drawn('i'), pipe);
  assert.notEqual(p.drawn('t'), tank, 'the opened row is drawn as it is now');
  assert.equal(p.drawn('t').getAttribute('aria-expanded'), 'true');
  assert.notEqual(p.drawn('y'), yard, 'a row that moved down is drawn at its place');
  const order = p.els.tree.children.filter((el) => el.dataset.index !== undefined).map((el) => el.dataset.id);
  assert.deepEqual(order, ['w', 'p', 'i', 't', 'l', 'y', 'bad'], 'the elements in the rows\' order');
  p.pane.filter = 'pump';
  p.pane.refresh();
  assert.notEqual(p.drawn('p'), pump, 'a filter marks its matches: every row is drawn again');
});

// A plant whose Works level of 50 comes as a long answer does, in batches the test hands on.
class ArrivingClient extends PlantClient {
  children(id, lcid, options) {
    if (id !== 'w') return super.children(id);
    return new Promise((resolve) => { this.works = { options, resolve }; });
  }
}

test('while a level arrives, its rows are there to move among and the active row stays', async () => {
  const client = new ArrivingClient();
  const p = await page(client);
  const items = Array.from({ length: 50 }, (_, i) => rec('w' + i, 'Part ' + i));
  await p.key('ArrowRight');
  client.works.options.onRecords(items.slice(0, 20));
  await settle();
  const works = p.drawn('w');
  assert.equal(works.getAttribute('aria-busy'), 'true', 'the level is still on its way');
  assert.equal(p.drawn('w0').getAttribute('aria-setsize'), '-1');
  await p.key('ArrowDown');
  await p.key('ArrowDown');
  assert.equal(p.active(), 'w1', 'the keys move among the rows that came');
  assert.equal(p.els.tree.getAttribute('aria-activedescendant'), p.drawn('w1').id);
  client.works.options.onRecords(items.slice(20));
  client.works.resolve(items);
  await settle();
  assert.equal(p.active(), 'w1', 'the active row stays as the rest comes');
  assert.equal(p.drawn('w').getAttribute('aria-busy'), null);
  assert.equal(p.drawn('w1').getAttribute('aria-setsize'), '50');
  await p.key('End');
  assert.equal(p.active(), 'bad', 'the rest is there too');
});
