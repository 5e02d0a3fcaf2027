// Where the tree's move keys land, and the type-ahead.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { moveTarget, TypeAhead, isTyping } from '../../../sim/host/explorer/page/keys.js';
import { RowModel } from '../../../sim/host/explorer/page/rows.js';

// Rows from a compact text: a name is a place row, "!" an error row, "~" a note.
function rows(names) {
  return new RowModel(names.map((n) => (n === '!' ? { kind: 'error' } : n === '~' ? { kind: 'note' }
    : { kind: 'node', node: { name: n } })), { row: 10, errorRow: 20 });
}
const label = (row) => row.node.name;

test('move keys land on place rows, never past the ends', () => {
  const m = rows(['A', 'B', '!', 'C', 'D', '~', 'E', 'F']);
  const cases = [
    // [from, key, page, to]
    [0, 'ArrowUp', 5, -1],
    [1, 'ArrowUp', 5, 0],
    [3, 'ArrowUp', 5, 1],
    [1, 'ArrowDown', 5, 3],
    [7, 'ArrowDown', 5, -1],
    [-1, 'ArrowDown', 5, 0],
    [4, 'Home', 5, 0],
    [0, 'End', 5, 7],
    [0, 'PageDown', 3, 3],
    [0, 'PageDown', 5, 4],
    [4, 'PageDown', 30, 7],
    [7, 'PageDown', 3, -1],
    [7, 'PageUp', 2, 6],
    [7, 'PageUp', 3, 4],
    [3, 'PageUp', 30, 0],
    [0, 'PageUp', 3, -1],
    [1, 'x', 3, -1],
  ];
  for (const [from, key, page, to] of cases) {
    const got = moveTarget(m, from, key, page);
    assert.equal(got === from ? -1 : got, to, `${key} from ${from} (page ${page})`);
  }
  assert.equal(moveTarget(rows([]), -1, 'ArrowDown', 5), -1);
});

test('the type-ahead goes to the next label with the typed start, and a repeated letter cycles', () => {
  const m = rows(['Alpha', 'beta', '!', 'Bravo', 'Charlie', 'Bolt']);
  const ahead = new TypeAhead(500);
  let t = 0;
  const type = (text, from, gap = 10) => {
    let at = from;
    for (const c of text) {
      t += gap;
      ahead.add(c, t);
      const j = ahead.find(m, at, label);
      if (j >= 0) at = j;
    }
    return at;
  };
  assert.equal(type('b', 0), 1);
  assert.equal(type('b', 1), 3, 'the same letter goes on');
  assert.equal(type('b', 3), 5);
  assert.equal(type('b', 5), 1, 'and comes round');
  t += 1000;
  assert.equal(type('br', 0), 3, 'a longer text finds its start');
  t += 1000;
  const bricks = rows(['Alpha', 'Brick', 'Bravo']);
  ahead.add('b', (t += 10));
  assert.equal(ahead.find(bricks, 0, label), 1);
  ahead.add('r', (t += 10));
  assert.equal(ahead.find(bricks, 1, label), 1, 'the active row stays while it still matches');
  t += 1000;
  assert.equal(type('c', 5), 4, 'after a pause the text starts again');
  t += 1000;
  assert.equal(type('zz', 2), 2, 'no match: it stays');
  assert.equal(ahead.text, 'zz');
  t += 1000;
  ahead.add('C', t);
  assert.equal(ahead.text, 'c', 'in lower case');
  ahead.reset();
  ahead.add('d', (t += 10));
  assert.equal(ahead.text, 'd', 'another key ends the text');
});

test('typing is one printable character without Ctrl, Alt or Meta; space and * are keys of their own', () => {
  const e = (key, mods = {}) => ({ key, altKey: false, ctrlKey: false, metaKey: false, ...mods });
  assert.ok(isTyping(e('a')));
  assert.ok(isTyping(e('R')));
  assert.ok(isTyping(e('ä')));
  assert.ok(!isTyping(e(' ')));
  assert.ok(!isTyping(e('*')));
  assert.ok(!isTyping(e('ArrowDown')));
  assert.ok(!isTyping(e('a', { ctrlKey: true })));
  assert.ok(!isTyping(e('a', { altKey: true })));
});
