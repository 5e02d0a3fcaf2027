// The model's description: the models loaded with why each file was taken, the namespace tables
// that NodeIds are written with, and the nodes no view reaches.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { drawModels } from '../../../sim/host/explorer/page/about.js';
import { FakeDocument } from './fixtures.mjs';

function draw(info, tag = '') {
  const doc = new FakeDocument();
  const els = { box: doc.createElement('details'), summary: doc.createElement('summary'), body: doc.createElement('div') };
  drawModels(els, info, { doc, tag });
  return els;
}

const rows = (table) => table.querySelector('tbody').children.map((tr) => tr.children.map((c) => c.textContent));

test('each model with its version, date, file and why, the unreached nodes and the namespace tables', () => {
  const els = draw({
    unreached: 12345,
    models: [
      { uri: 'http://opcfoundation.org/UA/', version: '1.05.03', publicationDate: '2023-12-15', file: '/m/Opc.Ua.NodeSet2.xml',
        why: 'required by Opc.Ua.Di.NodeSet2.xml' },
      { uri: 'http://opcfoundation.org/UA/DI/', version: '1.04', publicationDate: '', file: '/m/Opc.Ua.Di.NodeSet2.xml', why: 'given' },
    ],
    namespaces: [['http://opcfoundation.org/UA/', 'http://opcfoundation.org/UA/DI/']],
  }, 'de');
  assert.equal(els.box.hidden, false);
  assert.equal(els.summary.textContent, '2 models');
  assert.equal(els.body.querySelector('p').textContent, '12.345 nodes of the model that no view reaches', 'the page language\'s grouping');
  const table = els.body.querySelector('table');
  assert.equal(table.querySelector('caption').textContent, 'Models loaded');
  assert.deepEqual(table.querySelector('thead').all().filter((e) => e.tagName === 'TH').map((th) => [th.textContent, th.getAttribute('scope')]),
    [['Model', 'col'], ['Version', 'col'], ['Published', 'col'], ['File', 'col'], ['Why', 'col']]);
  assert.deepEqual(rows(table), [
    ['http://opcfoundation.org/UA/', '1.05.03', '2023-12-15', 'Opc.Ua.NodeSet2.xml', 'required by Opc.Ua.Di.NodeSet2.xml'],
    ['http://opcfoundation.org/UA/DI/', '1.04', '', 'Opc.Ua.Di.NodeSet2.xml', 'given'],
  ]);
  assert.equal(table.querySelector('tbody').children[0].children[0].getAttribute('scope'), 'row');
  assert.equal(table.querySelector('tbody').children[0].children[3].title, '/m/Opc.Ua.NodeSet2.xml', 'the whole path on hover');
  const list = els.body.querySelector('ol');
  assert.equal(list.getAttribute('start'), '0', 'numbered as the set\'s index, 0 the core\'s');
  assert.deepEqual(list.children.map((li) => li.textContent), ['http://opcfoundation.org/UA/', 'http://opcfoundation.org/UA/DI/']);
  assert.equal(els.body.all().find((e) => e.tagName === 'H2').textContent, 'Namespaces (ns=K in NodeIds)');
});

test('several sets, one model, every node reached, and a model built by code', () => {
  const sets = draw({ unreached: 0, models: [{ uri: 'urn:a', file: 'a.xml', why: 'given' }], namespaces: [['u0', 'urn:a'], ['u0', 'urn:b'], []] });
  assert.equal(sets.summary.textContent, '1 model');
  assert.equal(sets.body.querySelector('p').textContent, 'A view reaches every node of the model');
  assert.deepEqual(sets.body.all().filter((e) => e.tagName === 'H2').map((h) => h.textContent),
    ['Namespaces of set 1 (ns=K in NodeIds)', 'Namespaces of set 2 (ns=K in NodeIds)']);

  const built = draw({ unreached: 0, models: [], namespaces: [] });
  assert.equal(built.box.hidden, true, 'nothing to tell of a model without files');
  assert.deepEqual(built.body.children, []);
  assert.equal(draw(null).box.hidden, true);
});
