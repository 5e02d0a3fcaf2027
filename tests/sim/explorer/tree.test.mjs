// The tree's state against a stand-in client whose answers the test releases one by one: merging,
// opening, closing, stale answers, languages and retrying what failed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Tree, TreeNode, merge } from '../../../sim/host/explorer/page/tree.js';
import { ApiError } from '../../../sim/host/explorer/page/api.js';
import { buildRows } from '../../../sim/host/explorer/page/rows.js';

const rec = (id, name = id) => ({ id, name, displayName: name, path: name, displayPath: name, hasChildren: true });

// Every request waits until the test answers it: pending[i].answer(records) or .fail(error).
class HeldClient {
  constructor() { this.pending = []; }
  // options: what the request was asked with ({onRecords, signal}); arrive(records) hands records
  // on as an answer read as it arrives does.
  ask(what, options = {}) {
    let answer;
    let fail;
    const promise = new Promise((resolve, reject) => { answer = resolve; fail = reject; });
    const request = {
      what, options, answer: (r) => { answer(r); return settle(); }, fail: (e) => { fail(e); return settle(); },
      arrive: (r) => { options.onRecords(r); return settle(); },
    };
    this.pending.push(request);
    return promise;
  }
  hierarchy(lcid, options) { return this.ask('hierarchy ' + lcid, options); }
  children(id, lcid, options) { return this.ask(id + ' ' + lcid, options); }
  take(what) {
    const i = this.pending.findIndex((p) => p.what === what);
    assert.ok(i >= 0, 'a request for ' + what + ' among ' + this.pending.map((p) => p.what).join(', '));
    return this.pending.splice(i, 1)[0];
  }
  asked() { return this.pending.map((p) => p.what); }
}
const settle = () => new Promise((resolve) => setImmediate(resolve));
const down = () => new ApiError(0, 'No answer', 'the server did not answer');

test('merge keeps the known places and what is below them, by id in order', () => {
  const parent = new TreeNode(rec('p'), null);
  const old = merge(null, [rec('a'), rec('b'), rec('a')], parent);
  old[0].open = true;
  old[0].children = [];
  const again = merge(old, [rec('a', 'A2'), rec('c'), rec('a'), rec('a')], parent);
  assert.equal(again[0], old[0], 'the first a is the first a');
  assert.equal(again[0].rec.name, 'A2', 'with its new record');
  assert.ok(again[0].open && again[0].children);
  assert.equal(again[2], old[2], 'the second a is the second a');
  assert.notEqual(again[3], old[0], 'a third a is new');
  assert.equal(again[1].parent, parent);
  assert.equal(again[1].level, 2);
  assert.ok(!again.includes(old[1]), 'b is gone');
});

test('opening asks once; closing and reopening asks nothing; a reload asks again', async () => {
  const client = new HeldClient();
  const tree = new Tree(client);
  const roots = tree.loadRoots();
  await client.take('hierarchy 1033').answer([rec('r')]);
  await roots;
  const r = tree.roots[0];
  tree.open(r);
  assert.ok(r.loading);
  tree.open(r);
  assert.deepEqual(client.asked(), ['r 1033'], 'one request while one is on its way');
  await client.take('r 1033').answer([rec('c1'), rec('c2')]);
  assert.deepEqual(r.children.map((c) => c.rec.id), ['c1', 'c2']);
  assert.ok(!r.loading && r.open);
  tree.close(r);
  assert.ok(!r.open);
  tree.open(r);
  assert.deepEqual(client.asked(), [], 'reopening asks nothing');
  tree.reload(r);
  assert.deepEqual(client.asked(), ['r 1033']);
});

test('an answer to an older load is dropped', async () => {
  const client = new HeldClient();
  const tree = new Tree(client);
  const r = new TreeNode(rec('r'), null);
  tree.roots = [r];
  tree.open(r);
  tree.reload(r);
  const [first, second] = client.pending.splice(0);
  await second.answer([rec('new')]);
  await first.answer([rec('old')]);
  assert.deepEqual(r.children.map((c) => c.rec.id), ['new']);
  await first.fail(down());
  assert.equal(r.error, null, 'nor does an old failure count');
});

test('a place that answers with no children is a leaf until it answers with some', async () => {
  const client = new HeldClient();
  const tree = new Tree(client);
  const r = new TreeNode(rec('r'), null);
  tree.roots = [r];
  assert.ok(r.openable, 'every place with an id may have children');
  tree.open(r);
  await client.take('r 1033').answer([]);
  assert.ok(r.empty && !r.openable);
  tree.reload(r);
  await client.take('r 1033').answer([rec('c')]);
  assert.ok(!r.empty && r.openable);
});

test('a failure stays at its place; retryAll asks again for what failed', async () => {
  const client = new HeldClient();
  const tree = new Tree(client);
  const a = new TreeNode(rec('a'), null);
  const b = new TreeNode(rec('b'), null);
  tree.roots = [a, b];
  tree.open(a);
  tree.open(b);
  await client.take('a 1033').fail(down());
  assert.equal(tree.unreachable.status, 0, 'the server is noted as unreachable');
  await client.take('b 1033').answer([rec('b1')]);
  assert.equal(tree.unreachable, null, 'until an answer comes');
  assert.equal(a.error.status, 0);
  assert.equal(b.error, null);
  assert.deepEqual(tree.failed(), [a]);
  tree.retryAll();
  assert.deepEqual(client.asked(), ['a 1033']);
  await client.take('a 1033').answer([rec('a1')]);
  assert.equal(a.error, null);
  assert.deepEqual(tree.failed(), []);
});

test('a change of language asks the roots and the open levels again; what fails stays stale and is retried', async () => {
  const client = new HeldClient();
  const tree = new Tree(client);
  tree.loadRoots();
  await client.take('hierarchy 1033').answer([rec('r', 'Works')]);
  const r = tree.roots[0];
  tree.open(r);
  await client.take('r 1033').answer([rec('c', 'Storage'), rec('d', 'Closed')]);
  const [c, d] = r.children;
  tree.open(d);
  await client.take('d 1033').answer([rec('d1')]);
  tree.close(d);

  tree.changeLanguage(1031);
  assert.deepEqual(client.asked().sort(), ['hierarchy 1031', 'r 1031'], 'the closed level waits until it is opened');
  await client.take('hierarchy 1031').fail(down());
  await client.take('r 1031').fail(down());
  assert.equal(tree.roots[0], r, 'the roots stay');
  assert.ok(tree.rootsStale && tree.rootsError, 'but in the old language, and the failure is kept');
  assert.ok(r.stale && r.error);
  assert.ok(d.stale);

  tree.retryAll();
  assert.deepEqual(client.asked().sort(), ['hierarchy 1031', 'r 1031']);
  await client.take('hierarchy 1031').answer([rec('r', 'Werk')]);
  await client.take('r 1031').answer([rec('c', 'Speicher'), rec('d', 'Zu')]);
  assert.equal(tree.roots[0].rec.name, 'Werk');
  assert.ok(!tree.rootsStale && tree.rootsLcid === 1031 && !tree.rootsError);
  assert.equal(c.rec.name, 'Speicher');
  assert.ok(!r.stale);
  tree.open(d);
  assert.deepEqual(client.asked(), ['d 1031'], 'a stale level is asked again when it is opened');
});

test('an answer asked in the old language comes back stale', async () => {
  const client = new HeldClient();
  const tree = new Tree(client);
  const r = new TreeNode(rec('r'), null);
  tree.roots = [r];
  tree.open(r);
  tree.close(r); // a level closed on its way stops its load: its answer is dropped
  tree.lcid = 1031;
  await client.take('r 1033').answer([rec('c')]);
  assert.ok(!r.loading && r.children === null, 'the dropped answer is not kept');
  tree.open(r);
  assert.deepEqual(client.asked(), ['r 1031'], 'reopened, it is asked in the language of now');
  await client.take('r 1031').answer([rec('c')]);

  tree.reload(r); // open, and on its way while the language changes
  tree.lcid = 1033;
  await client.take('r 1031').answer([rec('c')]);
  assert.ok(r.open && r.stale && !r.error);
  assert.deepEqual(tree.failed(), [r], 'an open level in the old language is retried with what failed');
  tree.retryAll();
  assert.ok(client.asked().includes('r 1033'));
});

test('the roots of a view are that view\'s children', async () => {
  const client = new HeldClient();
  const tree = new Tree(client);
  tree.changeView('view-2');
  await client.take('view-2 1033').answer([rec('v')]);
  assert.deepEqual(tree.roots.map((n) => n.rec.id), ['v']);
});

test('the loaded count holds every place loaded, in closed levels too', async () => {
  const client = new HeldClient();
  const tree = new Tree(client);
  assert.equal(tree.loadedCount(), 0, 'nothing before the roots');
  const roots = tree.loadRoots();
  await client.take('hierarchy 1033').answer([rec('a'), rec('b')]);
  await roots;
  tree.open(tree.roots[0]);
  await client.take('a 1033').answer([rec('a1'), rec('a2'), rec('a3')]);
  tree.close(tree.roots[0]);
  assert.equal(tree.loadedCount(), 5);
});

// A tree on a held client and a clock the test sets; changes counts the tree's changes.
function arrivingTree() {
  const client = new HeldClient();
  const clock = { now: 0 };
  const seen = { changes: 0 };
  const tree = new Tree(client, () => seen.changes++, { now: () => clock.now });
  const r = new TreeNode(rec('r'), null);
  tree.roots = [r];
  return { client, clock, seen, tree, r };
}
const ids = (list) => (list ? list.map((n) => n.rec.id) : null);
const sizes = (tree) => buildRows(tree, '', { row: 28, errorRow: 56 }).rows.filter((row) => row.node && row.node.level === 2)
  .map((row) => row.size);

test('a level asked the first time shows its children as they come, its size unknown until it is whole', async () => {
  const { client, clock, seen, tree, r } = arrivingTree();
  tree.open(r);
  const request = client.take('r 1033');
  seen.changes = 0;
  await request.arrive([rec('a'), rec('b')]);
  assert.deepEqual(ids(r.children), ['a', 'b'], 'the first children at once');
  assert.ok(r.loading && r.partial);
  assert.equal(seen.changes, 1, 'and drawn');
  assert.deepEqual(sizes(tree), [-1, -1], 'how many there will be is not known yet');
  const [a] = r.children;
  a.open = true; // opened while the rest comes
  clock.now = 50;
  await request.arrive([rec('c')]);
  assert.deepEqual(ids(r.children), ['a', 'b', 'c']);
  assert.equal(seen.changes, 1, 'the rows are not made again for every batch');
  clock.now = 250;
  await request.arrive([rec('d')]);
  assert.equal(seen.changes, 2, 'but again after a while');
  await request.answer([rec('a'), rec('b'), rec('c'), rec('d'), rec('e')]);
  assert.deepEqual(ids(r.children), ['a', 'b', 'c', 'd', 'e'], 'the rest of the answer too');
  assert.ok(!r.loading && !r.partial);
  assert.equal(r.children[0], a, 'the places shown while it came stay, with what is open below them');
  assert.ok(a.open);
  assert.deepEqual(sizes(tree), [5, 5, 5, 5, 5]);
});

test('a level on show stays as it is until the new answer is whole', async () => {
  const { client, tree, r } = arrivingTree();
  tree.open(r);
  await client.take('r 1033').answer([rec('a'), rec('b')]);
  const [a] = r.children;
  tree.reload(r);
  const request = client.take('r 1033');
  await request.arrive([rec('b')]);
  assert.deepEqual(ids(r.children), ['a', 'b'], 'the batch is not shown');
  assert.ok(!r.partial);
  await request.answer([rec('b'), rec('a')]);
  assert.deepEqual(ids(r.children), ['b', 'a']);
  assert.equal(r.children[1], a, 'merged as any answer is');
});

test('a level closed or asked again on its way stops its load; what came of it in part goes', async () => {
  const { client, tree, r } = arrivingTree();
  tree.open(r);
  let request = client.take('r 1033');
  await request.arrive([rec('a')]);
  tree.close(r);
  assert.ok(request.options.signal.aborted, 'its reading stops');
  assert.ok(!r.loading && !r.partial);
  assert.equal(r.children, null, 'the part that came is not shown as the level');
  await request.answer([rec('a'), rec('b')]);
  assert.equal(r.children, null, 'its answer, if it still comes, is dropped');
  tree.open(r);
  request = client.take('r 1033');
  await request.arrive([rec('a')]);
  tree.reload(r);
  assert.ok(request.options.signal.aborted, 'asked again, the load before stops');
  assert.equal(r.children, null, 'and its part goes');
  await request.arrive([rec('old')]);
  assert.equal(r.children, null, 'nothing more of it is shown');
  await client.take('r 1033').answer([rec('new')]);
  assert.deepEqual(ids(r.children), ['new']);

  // A view's roots asked again (another view) stop the roots' load before.
  tree.changeView('v1');
  const first = client.take('v1 1033');
  tree.changeView('v2');
  assert.ok(first.options.signal.aborted);
  await first.answer([rec('x')]);
  await client.take('v2 1033').answer([rec('y')]);
  assert.deepEqual(ids(tree.roots), ['y']);
});

test('an answer that fails part of the way shows none of it, and its failure', async () => {
  const { client, tree, r } = arrivingTree();
  tree.open(r);
  const request = client.take('r 1033');
  await request.arrive([rec('a')]);
  await request.fail(new ApiError(200, 'Malformed answer', 'the answer to /api/children is not JSON'));
  assert.equal(r.children, null);
  assert.ok(!r.partial && !r.loading);
  assert.equal(r.error.error, 'Malformed answer');
  assert.deepEqual(tree.failed(), [r]);
});

test('opening a level that is on its way waits for its answer', async () => {
  const { client, tree, r } = arrivingTree();
  tree.open(r);
  let whole = null;
  const again = tree.open(r).then(() => { whole = ids(r.children); });
  await client.take('r 1033').answer([rec('a'), rec('b')]);
  await again;
  assert.deepEqual(whole, ['a', 'b']);
});

test('the roots of a view come as they arrive too; another view asked on their way stops them', async () => {
  const { client, tree } = arrivingTree();
  tree.changeView('v1');
  let request = client.take('v1 1033');
  await request.arrive([rec('a'), rec('b')]);
  assert.deepEqual(ids(tree.roots), ['a', 'b']);
  assert.ok(tree.rootsPartial && tree.rootsLoading);
  assert.deepEqual(buildRows(tree, '', { row: 28, errorRow: 56 }).rows.map((row) => row.size), [-1, -1]);
  assert.deepEqual(buildRows(tree, 'b', { row: 28, errorRow: 56 }).rows.map((row) => row.size), [-1], 'filtered too');
  const [a] = tree.roots;
  await request.answer([rec('a'), rec('b'), rec('c')]);
  assert.deepEqual(ids(tree.roots), ['a', 'b', 'c']);
  assert.equal(tree.roots[0], a);
  assert.ok(!tree.rootsPartial && !tree.rootsLoading);

  tree.changeView('v2');
  request = client.take('v2 1033');
  await request.arrive([rec('x')]);
  tree.changeView('v3');
  assert.ok(request.options.signal.aborted);
  assert.equal(tree.roots, null, 'the part of the view before goes');
  request = client.take('v3 1033');
  await request.arrive([rec('y')]);
  await request.fail(new ApiError(0, 'No answer', 'the server did not answer'));
  assert.equal(tree.roots, null, 'a failure part of the way shows none of it');
  assert.ok(!tree.rootsPartial && tree.rootsError);
});
