// The rows made from a tree: what shows, the prefix sums of the heights, finding a row by its
// place and by a y position, and the filter.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildRows, RowModel, NODE, ERROR, NOTE } from '../../../sim/host/explorer/page/rows.js';
import { TreeNode } from '../../../sim/host/explorer/page/tree.js';
import { ApiError } from '../../../sim/host/explorer/page/api.js';

const H = { row: 10, errorRow: 25 };
const rec = (id, name = id) => ({ id, name, displayName: name });

// A small tree: Works > (Intake, Storage > (T301 > (Volume, Temp)), Empty (answered none)), Other.
function plant() {
  const works = new TreeNode(rec('w', 'Works'), null);
  const other = new TreeNode(rec('o', 'Other'), null);
  const kids = (parent, list) => (parent.children = list.map((r) => new TreeNode(r, parent)));
  const [, storage, empty] = kids(works, [rec('i', 'Intake'), rec('s', 'Storage'), rec('e', 'Empty')]);
  const [t301] = kids(storage, [rec('t', 'T301')]);
  kids(t301, [rec('v', 'Volume'), rec('te', 'Temp')]);
  kids(empty, []);
  works.open = storage.open = t301.open = empty.open = true;
  return { roots: [works, other], rootsError: null, works, storage, t301, empty, other };
}

const shown = (m) => m.rows.map((r) => (r.kind === NODE ? r.node.rec.name : r.kind + (r.text ? ':' + r.text : '')));

test('the open levels show depth first with their positions; an empty level shows as a leaf', () => {
  const t = plant();
  const m = buildRows(t, '', H);
  assert.deepEqual(shown(m), ['Works', 'Intake', 'Storage', 'T301', 'Volume', 'Temp', 'Empty', 'Other']);
  const storage = m.rows[2];
  assert.deepEqual([storage.pos, storage.size, storage.expanded], [2, 3, true]);
  assert.equal(m.rows[6].expanded, false, 'Empty is open but has nothing to show');
  t.storage.open = false;
  assert.deepEqual(shown(buildRows(t, '', H)), ['Works', 'Intake', 'Storage', 'Empty', 'Other']);
});

test('the heights are summed, and every place maps to its row', () => {
  const t = plant();
  t.storage.error = new ApiError(503, 'Service Unavailable', 'x');
  const m = buildRows(t, '', H);
  assert.deepEqual(shown(m), ['Works', 'Intake', 'Storage', 'error', 'T301', 'Volume', 'Temp', 'Empty', 'Other']);
  assert.deepEqual([...m.tops], [0, 10, 20, 30, 55, 65, 75, 85, 95, 105]);
  assert.equal(m.height, 105);
  for (let i = 0; i < m.rows.length; i++) {
    if (m.rows[i].kind === NODE) assert.equal(m.indexOf(m.rows[i].node), i);
  }
  assert.equal(m.indexOf(new TreeNode(rec('x'), null)), -1);
  assert.equal(m.indexOf(null), -1);
});

test('rowAt finds the row under a y position, at every edge', () => {
  const t = plant();
  t.storage.error = new ApiError(503, 'Service Unavailable', 'x');
  const m = buildRows(t, '', H);
  const cases = [[0, 0], [9.9, 0], [10, 1], [29, 2], [30, 3], [54, 3], [55, 4], [104, 8], [105, 9], [1e9, 9]];
  for (const [y, row] of cases) assert.equal(m.rowAt(y), row, 'y = ' + y);
});

test('stepping between place rows skips the other rows, in both directions and to both ends', () => {
  const t = plant();
  t.storage.error = new ApiError(503, 'Service Unavailable', 'x');
  const m = buildRows(t, '', H);
  assert.equal(m.nodeFrom(3, 1), 4, 'down over the error row');
  assert.equal(m.nodeFrom(3, -1), 2, 'up over it');
  assert.equal(m.first(), 0);
  assert.equal(m.last(), 8);
  assert.equal(m.nodeFrom(9, 1), -1);
  const withTopError = buildRows({ ...t, rootsError: new ApiError(0, 'No answer', '') }, '', H);
  assert.equal(withTopError.rows[0].kind, ERROR, 'a failed reload of the roots shows above them');
  assert.equal(withTopError.first(), 1);
});

test('the nearest place on show is the place, else the nearest above it, else the first', () => {
  const t = plant();
  const m = buildRows({ ...t, roots: t.roots }, '', H);
  assert.equal(m.nearest(t.t301), t.t301);
  t.storage.open = false;
  const closed = buildRows(t, '', H);
  assert.equal(closed.nearest(t.t301.children[0]), t.storage);
  assert.equal(closed.nearest(new TreeNode(rec('x'), null)), t.works);
});

test('without roots: loading, or the error; no roots: a note', () => {
  assert.deepEqual(shown(buildRows({ roots: null, rootsError: null }, '', H)), ['note:Loading…']);
  const failed = buildRows({ roots: null, rootsError: new ApiError(0, 'No answer', '') }, '', H);
  assert.deepEqual(shown(failed), ['error']);
  assert.deepEqual(shown(buildRows({ roots: [], rootsError: null }, '', H)), ['note:no nodes']);
});

test('the filter shows the matches with the places above them, and an open match with its level', () => {
  const t = plant();
  t.t301.open = false;
  const m = buildRows(t, '  VOL ', H);
  assert.deepEqual(shown(m), ['Works', 'Storage', 'T301', 'Volume'], 'matches loaded nodes, closed or not');
  assert.equal(m.hits, 1);
  assert.deepEqual(m.rows.map((r) => r.hit), [false, false, false, true]);
  assert.deepEqual(m.rows.map((r) => r.expanded), [true, true, true, false]);
  const open = buildRows(t, 'storage', H);
  assert.deepEqual(shown(open), ['Works', 'Storage', 'T301'], 'an open match shows its children');
  t.storage.open = false;
  assert.deepEqual(shown(buildRows(t, 'storage', H)), ['Works', 'Storage']);
  assert.deepEqual(shown(buildRows(t, 'w', H)), ['Works', 'Intake', 'Storage', 'Empty'], 'by id too');
  assert.deepEqual(shown(buildRows(t, 'nothing', H)), ['note:no loaded node matches']);
});

test('a row model of a hundred thousand rows finds by place and by position', () => {
  const parent = new TreeNode(rec('p'), null);
  parent.children = Array.from({ length: 100000 }, (_, i) => new TreeNode(rec('n' + i), parent));
  parent.open = true;
  const m = buildRows({ roots: [parent], rootsError: null }, '', H);
  assert.equal(m.length, 100001);
  assert.equal(m.indexOf(parent.children[99999]), 100000);
  assert.equal(m.rowAt(999995), 99999);
  assert.ok(m instanceof RowModel);
  assert.equal(NOTE, 'note');
});
