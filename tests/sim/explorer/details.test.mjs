// The details pane: the record as its parent lists it, the path's buttons, and what the
// platform's model says of the node: asked once per language, its late answers and its failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Details } from '../../../sim/host/explorer/page/details.js';
import { TreeNode } from '../../../sim/host/explorer/page/tree.js';
import { ApiError } from '../../../sim/host/explorer/page/api.js';
import { FakeDocument, FakeElement, HeldClient } from './fixtures.mjs';

const rec = (id, name) => ({ id, name, displayName: name + ' (de)', path: 'Works/' + name, displayPath: 'Works/' + name,
  hasChildren: true });

function page({ env = {} } = {}) {
  const doc = new FakeDocument();
  const els = doc.els('empty', 'body', 'crumbs', 'fields', 'link', 'error', 'copied', 'copyId', 'note', 'facts');
  els.references = doc.createElement('table');
  els.references.append(doc.createElement('tbody'));
  const client = new HeldClient();
  const tree = { lcid: 1031, rootsLcid: 1031 };
  const state = { selected: null, revealed: [], came: [] };
  const details = new Details(els, {
    client, tree, doc, env, selected: () => state.selected, reveal: (n) => state.revealed.push(n),
    factsCame: (n) => state.came.push(n),
  });
  const select = (node) => {
    state.selected = node;
    details.show();
  };
  const field = (key) => els.fields.children.find((dd) => dd.dataset.field === key).textContent;
  const fact = (key) => els.facts.children.find((dd) => dd.dataset.fact === key);
  return { doc, els, client, tree, state, details, select, field, fact };
}

function plant() {
  const works = new TreeNode(rec('w', 'Works'), null);
  const pump = new TreeNode(rec('p', 'Pump'), works);
  const valve = new TreeNode(rec('v', 'Valve'), works);
  return { works, pump, valve };
}

test('nothing selected, then a node: its record, its path as buttons and its link', () => {
  const p = page();
  const { works, pump } = plant();
  p.details.show();
  assert.equal(p.els.empty.hidden, false);
  assert.equal(p.els.body.hidden, true);
  p.select(pump);
  assert.equal(p.els.empty.hidden, true);
  assert.equal(p.els.body.lang, 'de');
  assert.equal(p.field('name'), 'Pump');
  assert.equal(p.field('id'), 'p');
  pump.rec.path = null;
  p.select(pump);
  assert.equal(p.field('path'), '—', 'a missing value shows as a dash');
  const crumbs = p.els.crumbs.children.map((li) => li.children[0]);
  assert.deepEqual(crumbs.map((b) => b.textContent), ['Works (de)', 'Pump (de)']);
  assert.equal(crumbs[1].getAttribute('aria-current'), 'location');
  crumbs[0].dispatch('click');
  assert.deepEqual(p.state.revealed, [works]);
  assert.equal(p.els.link.href, '#id=p&via=w&lcid=1031');
  assert.equal(p.els.error.hidden, true);
  pump.error = new ApiError(503, 'Service Unavailable', 'KO_R_FAIL');
  p.select(pump);
  assert.equal(p.els.error.textContent, 'Its children could not be read: 503 Service Unavailable: KO_R_FAIL');
});

test('the model is asked once per node and language; a late answer for another node waits unseen', async () => {
  const p = page();
  const { pump, valve } = plant();
  p.select(pump);
  assert.equal(p.els.note.textContent, 'Asking the platform…');
  p.select(pump);
  assert.deepEqual(p.client.asked(), ['node p 1031'], 'asked once');
  p.select(valve);
  await p.client.take('node p 1031').answer({ model: { nodeClass: 'Object' } });
  assert.equal(p.els.note.textContent, 'Asking the platform…', 'the valve is still being asked');
  assert.equal(p.els.facts.children.length, 0);
  assert.deepEqual(p.state.came, [], 'a stale answer changes no row');
  assert.deepEqual(pump.facts, { model: { nodeClass: 'Object' } }, 'but it is kept');
  await p.client.take('node v 1031').answer({ model: { nodeClass: 'Variable', browseName: '1:Valve' } });
  assert.deepEqual(p.els.facts.children.filter((e) => e.tagName === 'DT').map((e) => e.textContent),
    ['browseName', 'nodeClass'], 'in the model\'s order');
  assert.deepEqual(p.state.came, [valve]);
  p.select(pump);
  assert.equal(p.fact('nodeClass').textContent, 'Object', 'the kept answer shows at once');
  p.tree.lcid = 1033;
  p.select(pump);
  assert.deepEqual(p.client.asked(), ['node p 1033'], 'another language asks again');
});

test('a failed question says why: the platform has no details, or could not be read', async () => {
  const cases = [
    [new ApiError(404, 'Not Found', 'no such node'), 'The platform has no details of this node (404 Not Found: no such node).'],
    [new ApiError(0, 'No answer', 'down'), 'The platform\'s details could not be read: No answer: down'],
  ];
  for (const [error, note] of cases) {
    const p = page();
    const { pump } = plant();
    p.select(pump);
    await p.client.take('node p 1031').fail(error);
    assert.equal(p.els.note.textContent, note);
    p.select(pump);
    assert.deepEqual(p.client.asked(), [], 'a failure is not asked again by showing the node');
  }
  const p = page();
  p.select(new TreeNode({ name: 'loose' }, null));
  assert.equal(p.els.note.textContent, 'A node without an id has nothing to ask.');
  assert.deepEqual(p.client.asked(), []);
});

test('the model\'s values: node ids as links, tables line by line, references in a table', async () => {
  const p = page();
  const { pump } = plant();
  p.select(pump);
  await p.client.take('node p 1031').answer({ model: {
    typeDefinition: { id: '54.a.0.0.0.0', text: 'PumpType' },
    dataType: '54.b.0.0.0.0', dataTypeText: 'Double',
    displayNames: { 1031: 'Pumpe', 1033: 'Pump' },
    value: [1, 2], description: '',
    references: [{ type: 'HasComponent', target: '54.c.0.0.0.0', targetText: 'Motor' },
      { type: 'Organizes', forward: false, target: { text: 'elsewhere' } }],
  } });
  const link = p.fact('typeDefinition').children[0];
  assert.deepEqual([link.tagName, link.textContent, link.href], ['A', 'PumpType', '#id=54.a.0.0.0.0&lcid=1031']);
  assert.equal(p.fact('dataType').children[0].textContent, 'Double');
  assert.equal(p.fact('dataTypeText'), undefined, 'a text beside its value is not a field of its own');
  assert.deepEqual(p.fact('displayNames').children.map((d) => d.textContent), ['1031: Pumpe', '1033: Pump']);
  assert.equal(p.fact('value').textContent, '[1,2]');
  assert.equal(p.fact('description').textContent, '—');
  const rows = p.els.references.querySelector('tbody').children.map((tr) => tr.children.map((td) => td.textContent));
  assert.deepEqual(rows, [['→ forward', 'HasComponent', 'Motor'], ['← inverse', 'Organizes', 'elsewhere']]);
  assert.equal(p.els.references.hidden, false);
});

test('a NodeSet2 node: its value decoded, its attributes, links by BrowseName and references named both ways', async () => {
  const p = page();
  const { pump } = plant();
  p.select(pump);
  await p.client.take('node p 1031').answer({ model: {
    nodeId: 'ns=1;i=5', typeDefinitionNode: { nodeId: 'ns=1;i=2', id: '54.a.0.0.0.0', text: '1:PumpType  ns=1;i=2' },
    decodedValue: { type: 'ListOfDouble', text: '[1.5, 2]', value: [1.5, 2] },
    attributes: { ValueRank: { value: '1', meaning: 'OneDimension', written: true },
      Historizing: { value: 'false', meaning: '', written: false } },
    pathAmbiguous: false, samePath: [],
    references: [{ type: 'HasComponent', forward: false, inverseName: 'ComponentOf', target: '54.c.0.0.0.0',
      targetText: 'ns=2;i=1', targetBrowseName: '2:Valve', targetClass: 'Object' }],
  } });
  const link = p.fact('typeDefinitionNode').children[0];
  assert.deepEqual([link.tagName, link.textContent], ['A', '1:PumpType  ns=1;i=2']);
  assert.equal(p.fact('decodedValue').textContent, '[1.5, 2] (ListOfDouble)');
  assert.deepEqual(p.fact('attributes').children.map((d) => d.textContent),
    ['ValueRank: 1 OneDimension', 'Historizing: false (default)']);
  assert.equal(p.fact('pathAmbiguous'), undefined, 'a path of one node says nothing of it');
  const rows = p.els.references.querySelector('tbody').children.map((tr) => tr.children.map((td) => td.textContent));
  assert.deepEqual(rows, [['← inverse', 'ComponentOf (HasComponent)', '2:Valve  ns=2;i=1  Object']]);
});

test('copy id: on the clipboard, or left selected for a copy by hand', async () => {
  const copied = [];
  const ok = page({ env: { navigator: { clipboard: { writeText: async (t) => copied.push(t) } } } });
  const { pump } = plant();
  ok.select(pump);
  await ok.details.copyId();
  assert.deepEqual(copied, ['p']);
  assert.equal(ok.els.copied.textContent, 'Copied p');
  ok.select(plant().valve);
  assert.equal(ok.els.copied.textContent, '', 'the note goes with the node');

  const ranges = [];
  const refused = page({ env: {
    navigator: { clipboard: { writeText: async () => { throw new Error('denied'); } } },
    getSelection: () => ({ removeAllRanges() {}, addRange: (r) => ranges.push(r) }),
  } });
  refused.doc.createRange = () => ({ selectNodeContents(el) { this.el = el; } });
  refused.select(pump);
  await refused.details.copyId();
  assert.ok(ranges[0].el instanceof FakeElement && ranges[0].el.dataset.field === 'id');
  assert.equal(refused.els.copied.textContent, 'Selected; press Ctrl+C to copy');
});
