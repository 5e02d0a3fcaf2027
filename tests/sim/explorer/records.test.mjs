// Reading a JSON array as its bytes arrive: the same records as JSON.parse of the whole body, for
// the body cut at every byte, each record as soon as it is whole, and a clear failure for a body
// that is not a well-formed array.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ArrayReader, Malformed, NotAnArray } from '../../../sim/host/explorer/page/records.js';

const bytes = (text) => new TextEncoder().encode(text);

// Reads a body given as chunks of bytes; the records in order.
function readChunks(chunks) {
  const reader = new ArrayReader();
  const out = [];
  for (const chunk of chunks) out.push(...reader.push(chunk));
  out.push(...reader.end());
  return out;
}

// The body in two chunks cut at each byte, and in chunks of one byte.
function* cuts(body) {
  const all = bytes(body);
  for (let at = 0; at <= all.length; at++) yield { what: 'cut at byte ' + at, chunks: [all.subarray(0, at), all.subarray(at)] };
  yield { what: 'one byte a chunk', chunks: [...all].map((b) => new Uint8Array([b])) };
}

// Records as the server writes them (strings, a boolean, null), with what is hard to read:
// escapes (of the quote, the backslash, control characters and \u forms, a surrogate pair among
// them), text with the array's own punctuation, and characters of two, three and four bytes.
const BODY = ' [{"id":"ns=1;s=Tank \\"A\\"","name":"C:\\\\plant\\\\","displayName":"Füllstand ≥ 90 % 𝄞",' +
  '"path":"a/b,c]d}e","displayPath":"\\u00e4\\ud834\\udd1e\\n\\t\\/","hasChildren":true,"nodeClass":null},\n' +
  ' {"id":"x","name":"[{\\\\\\"}]","displayName":"","path":"","displayPath":"Ωμέγα","hasChildren":false} ,' +
  '{"id":"2","name":"日本語","displayName":"\\\\","path":"","displayPath":"","hasChildren":false,"nodeClass":"Variable"}] \n';

test('every cut of a body gives the records JSON.parse gives', () => {
  const expected = JSON.parse(BODY);
  assert.equal(expected.length, 3);
  for (const { what, chunks } of cuts(BODY)) assert.deepEqual(readChunks(chunks), expected, what);
});

test('empty arrays and white space around the elements', () => {
  for (const body of ['[]', ' [ ] ', '\r\n\t[\n]\n', '[ {} ]', '[1, "a" ,[2,{"b":[]}], null,true]']) {
    for (const { what, chunks } of cuts(body)) assert.deepEqual(readChunks(chunks), JSON.parse(body), body + ', ' + what);
  }
});

test('a record comes out as soon as it is whole, before the rest of the body', () => {
  const reader = new ArrayReader();
  assert.deepEqual(reader.push(bytes('[{"id":"1","name":"a,')), [], 'nothing whole yet');
  assert.deepEqual(reader.push(bytes('b"},')), [{ id: '1', name: 'a,b' }]);
  assert.deepEqual(reader.push(bytes('{"id":"2"},{"id":"3"},{"id"')), [{ id: '2' }, { id: '3' }]);
  assert.deepEqual(reader.push(bytes(':"4"}')), [{ id: '4' }], 'a record is whole at its closing brace');
  assert.deepEqual(reader.push(bytes(',5')), [], 'a number may still go on');
  assert.deepEqual(reader.push(bytes('6,{"id":"}')), [56]);
  assert.deepEqual(reader.push(bytes('"}]')), [{ id: '}' }], 'a brace in a string closes nothing');
  assert.deepEqual(reader.end(), []);
  assert.equal(reader.count, 6);
});

test('a body that begins as no array does is not read as one', () => {
  for (const body of ['{"id":"1"}', 'not json', '"[1]"', '<html>[</html>', '\ufeff\ufeff[]']) {
    for (const { what, chunks } of cuts(body)) {
      assert.throws(() => readChunks(chunks), NotAnArray, body + ', ' + what);
    }
  }
  assert.throws(() => readChunks([]), Malformed, 'an empty body is no array either');
});

test('a body that is not a well-formed array fails, however it is cut', () => {
  const bad = [
    '[', '[{"id":"1"}', '[{"id":"1"},', '[{"id":"1"', '[{"id":"1}]', // ends inside it
    '[,]', '[\u00a0]', '[\v]', '[,{"id":"1"}]', '[{"id":"1"},]', '[{"id":"1"},,{"id":"2"}]', // a missing element
    '[{"id":"1"}{"id":"2"}]', '[{"id":"1"} {"id":"2"}]', '[{"id":"1"} x]', '[{"id":"1"} ,, {"id":"2"}]', '[{"id":"1"}}, {"id":"2"}]', '[{"id" "1"}]', '[{"id":"1",}]', '[{"id":tru}]', '[{"id":"\\x"}]', // not JSON inside
    '[{"id":"1"]', '[{"id":"1"}}]', '[}]', '[[]]]', // brackets that do not match
    '[{"id":"1"}] x', '[][]', '[{"id":"1"}],', // more after its end
  ];
  for (const body of bad) {
    assert.throws(() => JSON.parse(body), SyntaxError, 'not JSON: ' + body);
    for (const { what, chunks } of cuts(body)) assert.throws(() => readChunks(chunks), Malformed, body + ', ' + what);
  }
});

test('bytes that are not UTF-8 read as JSON.parse of the decoded text reads them', () => {
  const body = new Uint8Array([...bytes('[{"id":"'), 0xff, 0xc3, ...bytes('"}]')]);
  const expected = JSON.parse(new TextDecoder().decode(body));
  for (let at = 0; at <= body.length; at++) assert.deepEqual(readChunks([body.subarray(0, at), body.subarray(at)]), expected);
});

test('long bodies of records with every kind of text, cut at random, read as JSON.parse reads them', () => {
  let seed = 1;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const pieces = ['a', 'Z', ' ', ',', ':', '{', '}', '[', ']', '"', '\\', '/', '\n', '\u0001', 'ä', '€', '𝄞', '日'];
  const text = () => Array.from({ length: random(12) }, () => pieces[random(pieces.length)]).join('');
  for (let round = 0; round < 40; round++) {
    const records = Array.from({ length: random(30) }, () => ({
      id: text(), name: text(), displayName: text(), path: text(), displayPath: text(), hasChildren: random(2) === 1,
      ...(random(2) ? { nodeClass: random(2) ? null : text() } : {}),
    }));
    const body = bytes(JSON.stringify(records, null, random(2) ? 1 : undefined));
    const chunks = [];
    for (let at = 0; at < body.length;) {
      const size = 1 + random(40);
      chunks.push(body.subarray(at, at + size));
      at += size;
    }
    assert.deepEqual(readChunks(chunks), records, 'round ' + round);
  }
});
