// The page's counts and language tags, and the tree's sizes as the style sheet gives them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { count, grouped, numbersTag, languageTag, classTag } from '../../../sim/host/explorer/page/text.js';
import { readMetrics } from '../../../sim/host/explorer/page/metrics.js';

test('counts say one or many', () => {
  assert.equal(count(0, 'node'), '0 nodes');
  assert.equal(count(1, 'node'), '1 node');
  assert.equal(count(2, 'loaded node'), '2 loaded nodes');
  assert.equal(count(100000, 'node'), '100000 nodes');
});

test('language tags of the LCIDs', () => {
  assert.equal(languageTag(1031), 'de');
  assert.equal(languageTag(1033), 'en');
  assert.equal(languageTag(3079), 'de-AT');
  assert.equal(languageTag(127), '', 'the invariant text has no language');
  assert.equal(languageTag(4242), '');
});

test('the sizes come from the style sheet, which must give them', () => {
  const sheet = { '--row': ' 28px', '--error-lines': '2', '--indent': '18px' };
  assert.deepEqual(readMetrics((n) => sheet[n]), { row: 28, errorRow: 56, indent: 18 });
  for (const [name, value] of [['--row', ''], ['--row', '0px'], ['--indent', 'wide'], ['--error-lines', undefined]]) {
    assert.throws(() => readMetrics((n) => (n === name ? value : sheet[n])), new RegExp(name), name + ' = ' + value);
  }
});

test('class tags', () => {
  assert.equal(classTag('Variable'), 'Var');
  assert.equal(classTag('Method'), 'Meth');
  assert.equal(classTag('ObjectType'), 'ObjT');
  assert.equal(classTag('Gadget'), 'Gadg', 'an unknown class by its start');
  assert.equal(classTag(''), '');
});

test('counts take the digit grouping of a language', () => {
  const cases = [
    // [n, tag, text]
    [100000, 'en', '100,000 nodes'],
    [100000, 'de', '100.000 nodes'],
    [1234567, 'fr', '1\u202f234\u202f567 nodes'],
    [999, 'de', '999 nodes'],
    [1, 'de', '1 node'],
    [100000, '', '100000 nodes'],
    [100000, 'not a tag!', '100000 nodes'],
  ];
  for (const [n, tag, text] of cases) assert.equal(count(n, 'node', undefined, tag), text, tag);
  assert.equal(grouped(12345, 'en'), '12,345');
  assert.equal(grouped('?', 'en'), '?', 'what is not a number stays as it is');
  assert.equal(numbersTag(1031), 'de');
  assert.equal(numbersTag(127, 'en'), 'en', 'the invariant text: the page\'s own language');
});
