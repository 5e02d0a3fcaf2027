// Links to a place: made and read back, and every shape a pasted link may have.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseLink, linkFor, linkToId, placeOf, splitPath } from '../../../sim/host/explorer/page/links.js';
import { TreeNode } from '../../../sim/host/explorer/page/tree.js';

test('a link reads back as it was made', () => {
  const a = new TreeNode({ id: '54.1.0.0.0.0' }, null);
  const b = new TreeNode({ id: '54.2.0.0.0.0' }, a);
  const c = new TreeNode({ id: '54.3.0.0.0.0' }, b);
  const link = linkFor(c, 1031);
  assert.equal(link, '#id=54.3.0.0.0.0&via=54.1.0.0.0.0%2C54.2.0.0.0.0&lcid=1031');
  assert.deepEqual(parseLink(link), { id: '54.3.0.0.0.0', path: null, via: ['54.1.0.0.0.0', '54.2.0.0.0.0'], lcid: 1031 });
  assert.deepEqual(parseLink(linkFor(a, 1033)).via, [], 'a root has no via');
});

test('links of every shape, and what is not a link', () => {
  const cases = [
    ['', null],
    ['#', null],
    ['#other=1', null],
    ['#lcid=1031', { id: null, path: null, via: [], lcid: 1031 }],
    ['#id=x', { id: 'x', path: null, via: [], lcid: null }],
    ['#id=x&lcid=abc', { id: 'x', path: null, via: [], lcid: null }],
    ['#id=x&lcid=10.5', { id: 'x', path: null, via: [], lcid: null }],
    ['#path=A%2FB', { id: null, path: 'A/B', via: [], lcid: null }],
    ['#id=x&via=a,,b', { id: 'x', path: null, via: ['a', 'b'], lcid: null }],
  ];
  for (const [hash, want] of cases) assert.deepEqual(parseLink(hash), want, hash);
});

test('a go-to text is an id in the host\'s REF form, a NodeId, or else a path', () => {
  const cases = [
    ['54564b31.26.0.0.0.0', { id: '54564b31.26.0.0.0.0' }],
    ['  54564B31.26.0.0.0.0 ', { id: '54564B31.26.0.0.0.0' }],
    ['RiversideWaterWorks/Storage/T301', { path: 'RiversideWaterWorks/Storage/T301' }],
    ['/RiversideWaterWorks', { path: 'RiversideWaterWorks' }],
    ['54564b31.26.0.0.0', { path: '54564b31.26.0.0.0' }],
    ['54564b31.26.0.0.0.0.0', { path: '54564b31.26.0.0.0.0.0' }],
    ['ns=1;i=5', { id: 'ns=1;i=5', nodeId: true }],
    [' i=2253 ', { id: 'i=2253', nodeId: true }],
    ['nsu=urn:x;s=A/B', { id: 'nsu=urn:x;s=A/B', nodeId: true }],
    ['Pumps/i=5', { path: 'Pumps/i=5' }],
    ['   ', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(placeOf(text), want, text);
});

test('a path splits into names, with its escapes', () => {
  assert.deepEqual(splitPath('A/B/C'), ['A', 'B', 'C']);
  assert.deepEqual(splitPath('A/B\\/C'), ['A', 'B/C']);
  assert.deepEqual(splitPath('A\\\\/B'), ['A\\', 'B']);
  assert.deepEqual(splitPath('/A//B/'), ['A', 'B']);
});

test('a link by id alone', () => {
  assert.equal(linkToId('54.1.0.0.0.0', 1031), '#id=54.1.0.0.0.0&lcid=1031');
  assert.deepEqual(parseLink(linkToId('54.1.0.0.0.0', null)), { id: '54.1.0.0.0.0', path: null, via: [], lcid: null });
});
