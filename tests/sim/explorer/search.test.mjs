// Search over the model: what is asked and when, stale answers, a failed search, and the keys in
// the box.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Search } from '../../../sim/host/explorer/page/search.js';
import { ApiError } from '../../../sim/host/explorer/page/api.js';
import { FakeDocument, HeldClient, HandTimers, settle } from './fixtures.mjs';

const hit = (id, name, view = 'v1') => ({ record: { id, name, displayName: name + '!' }, displayPath: 'Works/' + name,
  view, above: ['a1'] });

function page() {
  const doc = new FakeDocument();
  const els = doc.els('box', 'results', 'note');
  const client = new HeldClient();
  const timers = new HandTimers();
  const opened = [];
  const messages = [];
  const failures = [];
  const search = new Search(els, {
    client, lcid: () => 1031, open: (place, what) => opened.push([place, what]), doc, timers,
    failed: (err) => failures.push(err.status),
    setMessage: (text, error) => messages.push([text, error]), clearMessage: () => messages.push(['cleared']),
  });
  const type = (text) => {
    els.box.value = text;
    els.box.dispatch('input');
  };
  const key = (k) => els.box.dispatch('keydown', { key: k });
  const shown = () => els.results.children.map((li) => li.textContent);
  const marked = () => els.results.children.filter((li) => li.getAttribute('aria-selected') === 'true').map((li) => li.dataset.id);
  return { els, client, timers, search, opened, messages, failures, type, key, shown, marked };
}

test('typing asks after the pause, and the answer is shown for its text only', async () => {
  const p = page();
  p.type('pu');
  assert.equal(p.els.note.textContent, 'Searching…');
  assert.deepEqual(p.client.asked(), [], 'nothing asked before the pause');
  p.timers.run();
  assert.deepEqual(p.client.asked(), ['search pu 1031 50']);
  await p.client.take('search pu 1031 50').answer({ results: [hit('1', 'Pump'), hit('2', 'Pulse')], total: 7 });
  assert.deepEqual(p.shown(), ['Pump!Works/Pump', 'Pulse!Works/Pulse', 'Show 5 more (2 of 7 shown)']);
  assert.equal(p.els.note.textContent, '2 of 7 nodes found');
  assert.equal(p.els.results.hidden, false);
  assert.equal(p.els.box.getAttribute('aria-expanded'), 'true');
  assert.equal(p.els.results.children[0].getAttribute('role'), 'option');
});

test('an answer for an older text is dropped, whenever it comes', async () => {
  const p = page();
  p.type('pu');
  p.timers.run();
  p.type('pump');
  // The results of "pu" go at once: they never stand beside "pump".
  assert.deepEqual(p.shown(), []);
  await p.client.take('search pu 1031 50').answer({ results: [hit('1', 'Pulse')] });
  assert.deepEqual(p.shown(), [], 'the late answer for "pu" is not shown');
  assert.equal(p.els.note.textContent, 'Searching…');
  p.timers.run();
  await p.client.take('search pump 1031 50').fail(new ApiError(0, 'No answer', 'down'));
  assert.equal(p.els.note.textContent, 'The search failed: No answer: down');

  // Two searches in flight: the older one's failure says nothing over the newer one's results.
  p.search.run('a');
  p.search.run('b');
  await p.client.take('search b 1031 50').answer({ results: [hit('3', 'B')] });
  await p.client.take('search a 1031 50').fail(new ApiError(503, 'Service Unavailable', 'busy'));
  assert.deepEqual(p.shown(), ['B!Works/B']);
  assert.equal(p.els.note.textContent, '1 node found');
});

test('a failed search, nothing found and a blank box', async () => {
  const p = page();
  p.type('x');
  p.timers.run();
  await p.client.take('search x 1031 50').fail(new ApiError(500, 'Internal Server Error', 'broken'));
  assert.equal(p.els.note.textContent, 'The search failed: 500 Internal Server Error: broken');
  assert.equal(p.els.results.hidden, true);
  assert.equal(p.els.box.getAttribute('aria-expanded'), 'false');

  p.type('y');
  p.timers.run();
  await p.client.take('search y 1031 50').answer({ results: [], total: 0 });
  assert.equal(p.els.note.textContent, 'nothing found');
  assert.equal(p.els.results.hidden, true);

  p.type('   ');
  assert.equal(p.els.note.textContent, '');
  p.timers.run();
  assert.deepEqual(p.client.asked(), [], 'a blank text asks nothing');
});

test('arrows mark a result within the list, Enter opens it, Escape closes the list', async () => {
  const p = page();
  p.type('p');
  p.timers.run();
  await p.client.take('search p 1031 50').answer({ results: [hit('1', 'A'), hit('2', 'B'), hit('3', 'C')] });
  const cases = [
    // [key, marked]
    ['ArrowDown', ['1']],
    ['ArrowDown', ['2']],
    ['ArrowDown', ['3']],
    ['ArrowDown', ['3']],
    ['ArrowUp', ['2']],
  ];
  for (const [k, want] of cases) {
    assert.equal(p.key(k).defaultPrevented, true, k + ' is taken');
    assert.deepEqual(p.marked(), want, 'after ' + k);
  }
  assert.equal(p.els.box.getAttribute('aria-activedescendant'), 'result-1');
  p.key('Escape');
  assert.equal(p.els.results.hidden, true);
  p.key('Enter');
  assert.deepEqual(p.opened, [[{ view: 'v1', above: ['a1'], id: '2' }, 'The search result']]);
  assert.deepEqual(p.client.asked(), [], 'Enter on the results shown asks nothing');
});

test('Enter before the answer searches now and opens a single result; a hit in no view says so', async () => {
  const p = page();
  p.type('only');
  assert.equal(p.key('Enter').defaultPrevented, true);
  assert.equal(p.timers.due.size, 0, 'the pending search is replaced');
  await p.client.take('search only 1031 50').answer({ results: [hit('9', 'Only')] });
  await settle();
  assert.deepEqual(p.opened.map(([place]) => place.id), ['9']);

  p.type('two');
  p.key('Enter');
  await p.client.take('search two 1031 50').answer({ results: [hit('1', 'A'), hit('2', 'B')] });
  assert.equal(p.opened.length, 1, 'two results wait for a choice');
  assert.equal(p.key('ArrowRight').defaultPrevented, false, 'other keys stay the box\'s');

  p.search.run('lost');
  await p.client.take('search lost 1031 50').answer({ results: [hit('5', 'Lost', null)] });
  p.els.results.children[0].dispatch('click');
  assert.deepEqual(p.messages.slice(-2), [['cleared'], ['Lost! is in no view of the model', true]]);
  assert.equal(p.opened.length, 1);
});

test('the list opens again on focus with its results, and a new language searches again', async () => {
  const p = page();
  assert.equal(p.search.redo(), null, 'nothing to search again in an empty box');
  p.type('p');
  p.timers.run();
  await p.client.take('search p 1031 50').answer({ results: [hit('1', 'A')] });
  p.els.box.dispatch('blur');
  assert.equal(p.els.results.hidden, true);
  p.els.box.dispatch('focus');
  assert.equal(p.els.results.hidden, false);
  assert.equal(p.els.results.dispatch('mousedown').defaultPrevented, true, 'a press on the list keeps the focus in the box');
  p.search.redo();
  assert.deepEqual(p.client.asked(), ['search p 1031 50']);
});

test('the focus in the list: its keys, and the list open while the focus stays with box or list', async () => {
  const p = page();
  p.els.box.focus();
  p.type('p');
  p.timers.run();
  await p.client.take('search p 1031 50').answer({ results: [hit('1', 'A'), hit('2', 'B')] });
  p.els.results.focus(); // Tab into the list
  assert.equal(p.els.results.hidden, false, 'the list stays open when the focus goes into it');
  const key = (k) => p.els.results.dispatch('keydown', { key: k });
  key('ArrowDown');
  key('ArrowDown');
  assert.deepEqual(p.marked(), ['2']);
  assert.equal(p.els.results.getAttribute('aria-activedescendant'), 'result-1');
  key('Escape');
  assert.equal(p.els.results.hidden, true, 'Escape closes the list');
  assert.equal(p.els.box.ownerDocument.activeElement, p.els.box, 'and the focus is back in the box');
  p.key('ArrowDown');
  p.els.results.focus();
  assert.equal(key('Enter').defaultPrevented, true);
  assert.deepEqual(p.opened.map(([place]) => place.id), ['2'], 'Enter opens the marked result');
  p.els.box.focus();
  p.els.results.focus();
  p.els.box.ownerDocument.createElement('input').focus(); // elsewhere
  assert.equal(p.els.results.hidden, true, 'leaving the list closes it');
});

test('a failed search is told, and asked again by a retry while its text is in the box', async () => {
  const p = page();
  assert.equal(p.search.retry(), null, 'nothing failed');
  p.type('x');
  p.timers.run();
  await p.client.take('search x 1031 50').fail(new ApiError(0, 'No answer', 'down'));
  assert.deepEqual(p.failures, [0]);
  p.search.retry();
  await p.client.take('search x 1031 50').answer({ results: [hit('1', 'X')] });
  assert.deepEqual(p.shown(), ['X!Works/X']);
  assert.equal(p.search.retry(), null, 'the search succeeded');
  p.search.run('y');
  await p.client.take('search y 1031 50').fail(new ApiError(0, 'No answer', 'down'));
  assert.equal(p.search.retry(), null, 'the box holds another text');
});

test('a result shows its NodeId and the text of another language it was found by', async () => {
  const p = page();
  p.type('rohwasser');
  p.timers.run();
  await p.client.take('search rohwasser 1031 50').answer({ results: [
    { ...hit('1', 'Pump'), nodeId: 'ns=2;i=5', matched: { lcid: 1033, displayName: 'Raw water pump' } },
    { ...hit('2', 'Tank'), nodeId: null, matched: null },
  ], total: 2 });
  assert.deepEqual(p.shown(), ['Pump!Works/Pumpfound as Raw water pumpns=2;i=5', 'Tank!Works/Tank']);
  assert.equal(p.els.results.children[0].children[3].className, 'node-id muted');
});

test('the last option asks for the next results, which come below the others with the mark on the first', async () => {
  const p = page();
  p.els.box.focus();
  p.type('p');
  p.timers.run();
  const first = Array.from({ length: 50 }, (_, i) => hit(String(i), 'N' + i));
  await p.client.take('search p 1031 50').answer({ results: first, total: 103, more: false });
  assert.equal(p.els.results.children.length, 51);
  const last = () => p.els.results.children.at(-1);
  assert.equal(last().textContent, 'Show 50 more (50 of 103 shown)');
  assert.equal(last().getAttribute('role'), 'option');
  assert.equal(p.els.note.textContent, '50 of 103 nodes found');

  // ↓ reaches it from the box, and Enter there asks for the results after the first 50.
  for (let i = 0; i < 51; ++i) p.key('ArrowDown');
  assert.equal(p.els.box.getAttribute('aria-activedescendant'), 'result-more');
  p.key('ArrowDown');
  assert.equal(p.els.box.getAttribute('aria-activedescendant'), 'result-more', 'it is the last option');
  p.key('Enter');
  assert.equal(last().textContent, 'Loading more results…');
  assert.equal(last().getAttribute('aria-selected'), 'true', 'the mark stays on it while it loads');
  p.key('Enter');
  assert.deepEqual(p.client.asked(), ['search p 1031 50 from 50'], 'asked once');
  // An answer bounded by its size sends fewer than asked: the next part starts after what came.
  await p.client.take('search p 1031 50 from 50').answer({ results: [hit('50', 'N50'), hit('51', 'N51')], total: 103, more: true });
  assert.equal(p.els.results.children.length, 53);
  assert.equal(p.els.box.ownerDocument.activeElement, p.els.box, 'the focus stays in the box');
  assert.deepEqual(p.marked(), ['50'], 'the mark on the first new result');
  assert.equal(p.els.box.getAttribute('aria-activedescendant'), 'result-50');
  assert.equal(p.els.results.hidden, false);
  assert.equal(last().textContent, 'Show 50 more (52 of 103 shown)');
  assert.equal(p.els.note.textContent, '52 of 103 nodes found');
  assert.deepEqual(p.opened, [], 'nothing opened');

  // From the list itself, with a click too; the last part ends the option.
  p.els.results.focus();
  last().dispatch('click');
  await p.client.take('search p 1031 50 from 52').answer({
    results: Array.from({ length: 51 }, (_, i) => hit(String(52 + i), 'N' + (52 + i))), total: 103 });
  assert.equal(p.els.results.children.length, 103);
  assert.equal(p.els.results.querySelector('li[data-more]'), null);
  assert.equal(p.els.box.ownerDocument.activeElement, p.els.results, 'the focus stays in the list');
  assert.deepEqual(p.marked(), ['52']);
  assert.equal(p.els.note.textContent, '103 nodes found');
  p.els.results.dispatch('keydown', { key: 'Enter' });
  assert.deepEqual(p.opened.map(([place]) => place.id), ['52'], 'Enter opens the marked result');
});

test('more results for a text that changed meanwhile are dropped, and a failure is told', async () => {
  const p = page();
  p.type('p');
  p.timers.run();
  await p.client.take('search p 1031 50').answer({ results: [hit('1', 'A')], total: 5 });
  p.search.choose(1);
  p.type('q');
  await p.client.take('search p 1031 50 from 1').answer({ results: [hit('2', 'B')], total: 5 });
  assert.deepEqual(p.shown(), [], 'nothing of "p" beside "q"');

  p.timers.run();
  await p.client.take('search q 1031 50').answer({ results: [hit('1', 'A')], total: 5 });
  p.search.choose(1);
  await p.client.take('search q 1031 50 from 1').fail(new ApiError(0, 'No answer', 'down'));
  assert.equal(p.els.note.textContent, 'More results could not be loaded: No answer: down');
  assert.deepEqual(p.failures, [0]);
  assert.deepEqual(p.shown(), ['A!Works/A', 'Show 4 more (1 of 5 shown)'], 'it can be asked again');
});
