// The page's API client against a stand-in fetch: what it asks, and what each kind of failure
// becomes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiClient, ApiError, query } from '../../../sim/host/explorer/page/api.js';

// A fetch that answers every request with the given status and body text, and records the URLs.
function answering(status, text, asked = []) {
  return async (url) => {
    asked.push(url);
    return {
      ok: status >= 200 && status < 300,
      status,
      statusText: status === 404 ? 'Not Found' : 'OK',
      json: async () => JSON.parse(text),
    };
  };
}

test('the query holds the given parameters, encoded, and leaves out the missing ones', () => {
  assert.equal(query('/api/children', { id: 'a b&c', lcid: 1031 }), '/api/children?id=a+b%26c&lcid=1031');
  assert.equal(query('/api/search', { q: 'T3', lcid: undefined, limit: null }), '/api/search?q=T3');
  assert.equal(query('/api/about', {}), '/api/about');
});

test('each call asks its path', async () => {
  const asked = [];
  const client = new ApiClient(answering(200, '[]', asked));
  await client.hierarchy(1033);
  await client.children('54.1.0.0.0.0', 1031);
  await client.locate({ path: 'A/B' });
  await client.locate({ id: 'x' });
  assert.deepEqual(asked, ['/api/hierarchy?lcid=1033', '/api/children?id=54.1.0.0.0.0&lcid=1031',
    '/api/locate?path=A%2FB', '/api/locate?id=x']);
});

test('an answer is its JSON', async () => {
  const client = new ApiClient(answering(200, '[{"id":"1","name":"A"}]'));
  assert.deepEqual(await client.children('0', 1033), [{ id: '1', name: 'A' }]);
});

const failures = [
  {
    what: 'no answer',
    fetch: async () => { throw new TypeError('Failed to fetch'); },
    status: 0, error: 'No answer', unreachable: true, describe: /^No answer: the server did not answer \(Failed to fetch\)$/,
  },
  {
    what: 'an error status with the server\'s JSON',
    fetch: answering(503, '{"status":503,"error":"Service Unavailable","message":"method 2 failed: KO_R_FAIL","code":"0x80004005","codeName":"KO_R_FAIL"}'),
    status: 503, error: 'Service Unavailable', unreachable: false, code: '0x80004005',
    describe: /^503 Service Unavailable: method 2 failed: KO_R_FAIL$/,
  },
  {
    what: 'an error status without JSON',
    fetch: answering(404, '<html>'),
    status: 404, error: 'Not Found', unreachable: false, describe: /^404 Not Found$/,
  },
  {
    what: 'a success that is not JSON',
    fetch: answering(200, 'not json'),
    status: 200, error: 'Malformed answer', unreachable: false, describe: /is not JSON/,
  },
  {
    what: 'records that are not a list',
    fetch: answering(200, '{"id":"1"}'),
    status: 200, error: 'Malformed answer', unreachable: false, describe: /is not a list/,
  },
];

for (const f of failures) {
  test('a failure is an ApiError: ' + f.what, async () => {
    const client = new ApiClient(f.fetch);
    await assert.rejects(client.children('1', 1033), (e) => {
      assert.ok(e instanceof ApiError && e instanceof Error, 'an ApiError');
      assert.equal(e.status, f.status);
      assert.equal(e.error, f.error);
      assert.equal(e.unreachable, f.unreachable);
      if (f.code) assert.equal(e.code, f.code);
      assert.match(e.describe(), f.describe);
      return true;
    });
  });
}

test('the client says whether its latest request reached the server', async () => {
  let down = true;
  const client = new ApiClient(async () => {
    if (down) throw new TypeError('Failed to fetch');
    return { ok: false, status: 503, statusText: 'Service Unavailable', json: async () => ({ error: 'Busy' }) };
  });
  assert.equal(client.unreachable, null);
  await assert.rejects(client.search('x', 1033, 50));
  assert.equal(client.unreachable.status, 0);
  assert.ok(client.unreachable.unreachable);
  down = false;
  await assert.rejects(client.about(), (e) => e.status === 503);
  assert.equal(client.unreachable, null, 'an error answer is an answer');
});

// A response whose body the test gives chunk by chunk (give(text), end(), fail(error)), as fetch
// gives a body as it arrives; length: its Content-Length, if any.
function arriving({ status = 200, length = null } = {}) {
  const waiting = [];
  const queue = [];
  let cancelled = false;
  const settle = () => {
    while (waiting.length && queue.length) {
      const item = queue.shift();
      const w = waiting.shift();
      if (item.error) w.reject(item.error);
      else w.resolve(item);
    }
  };
  const body = {
    getReader: () => ({
      read: () => new Promise((resolve, reject) => { waiting.push({ resolve, reject }); settle(); }),
      cancel: async () => { cancelled = true; },
    }),
  };
  return {
    response: {
      ok: status >= 200 && status < 300, status, statusText: 'OK', body,
      headers: { get: (name) => (name.toLowerCase() === 'content-length' && length !== null ? String(length) : null) },
      json: async () => { throw new Error('a long answer is read as it arrives'); },
    },
    give: (text) => { queue.push({ done: false, value: new TextEncoder().encode(text) }); settle(); return tick(); },
    end: () => { queue.push({ done: true }); settle(); return tick(); },
    fail: (error) => { queue.push({ error }); settle(); return tick(); },
    get cancelled() { return cancelled; },
  };
}
const tick = () => new Promise((resolve) => setImmediate(resolve));

// A client on one arriving answer; the batches it hands on, and how often it paused.
function streaming(answer, fetchOptions = []) {
  const seen = { batches: [], pauses: 0 };
  const client = new ApiClient(async (url, options) => { fetchOptions.push(options); return answer.response; },
    { pause: async () => { seen.pauses++; } });
  return { client, seen };
}

test('a long answer is handed on as it arrives, the first records before the rest has come', async () => {
  const answer = arriving();
  const { client, seen } = streaming(answer);
  const done = client.children('w', 1033, { onRecords: (batch) => seen.batches.push(batch.map((r) => r.id)) });
  await answer.give('[{"id":"1"},{"id":"2"},{"id":"3');
  assert.deepEqual(seen.batches, [['1', '2']], 'the whole records, at once');
  assert.equal(seen.pauses, 1, 'the page gets its thread back to draw them');
  await answer.give('"},{"id":"ä"}');
  await answer.give(']');
  await answer.end();
  assert.deepEqual(await done, [{ id: '1' }, { id: '2' }, { id: '3' }, { id: 'ä' }], 'all of them at the end');
  assert.deepEqual(seen.batches.flat(), ['1', '2', '3', 'ä'], 'each once, in order');
});

test('a short answer, or one asked without onRecords, is read whole', async () => {
  for (const [length, onRecords] of [[40, true], [null, false]]) {
    const batches = [];
    const client = new ApiClient(async () => ({
      ok: true, status: 200, headers: { get: () => (length === null ? null : String(length)) },
      body: { getReader: () => assert.fail('read whole') }, json: async () => [{ id: '1' }],
    }));
    const options = onRecords ? { onRecords: (b) => batches.push(b) } : undefined;
    assert.deepEqual(await client.children('w', 1033, options), [{ id: '1' }]);
    assert.deepEqual(batches, [], 'only the promise gives it');
  }
});

const arrivingFailures = [
  { what: 'not JSON', chunks: ['not ', 'json'], detail: /is not JSON$/ },
  { what: 'JSON but not a list', chunks: ['{"id"', ':"1"}'], detail: /is not a list$/ },
  { what: 'a list that breaks off', chunks: ['[{"id":"1"},{"id'], detail: /is not JSON$/ },
  { what: 'a list that is not JSON part of the way', chunks: ['[{"id":"1"},', '{"id":1 2}]'], detail: /is not JSON$/, cancels: true },
  { what: 'a body whose reading fails', chunks: ['[{"id":"1"},'], error: new TypeError('network error'), detail: /broke off \(network error\)$/, cancels: true },
];

for (const f of arrivingFailures) {
  test('an answer read as it arrives that is ' + f.what + ' is a Malformed answer', async () => {
    const answer = arriving();
    const { client } = streaming(answer);
    const done = client.children('w', 1033, { onRecords: () => {} });
    const failed = assert.rejects(done, (e) => {
      assert.ok(e instanceof ApiError);
      assert.equal(e.status, 200);
      assert.equal(e.error, 'Malformed answer');
      assert.match(e.detail, f.detail);
      assert.equal(e.unreachable, false);
      return true;
    });
    for (const c of f.chunks) await answer.give(c);
    if (f.error) await answer.fail(f.error);
    else await answer.end();
    await failed;
    if (f.cancels) assert.ok(answer.cancelled, 'its reading stops');
    assert.equal(client.unreachable, null, 'the server answered');
  });
}

test('a request called off stops its reading, and says nothing of the server', async () => {
  const answer = arriving();
  const fetched = [];
  const { client } = streaming(answer, fetched);
  const control = new AbortController();
  const batches = [];
  const done = client.children('w', 1033, { onRecords: (b) => batches.push(b), signal: control.signal });
  await answer.give('[{"id":"1"},');
  assert.equal(fetched[0].signal, control.signal, 'the request itself is called off too');
  const stopped = assert.rejects(done, (e) => e.name === 'AbortError');
  control.abort();
  await answer.give('{"id":"2"},');
  await stopped;
  assert.ok(answer.cancelled);
  assert.deepEqual(batches.flat().map((r) => r.id), ['1'], 'nothing is handed on after it');
  assert.equal(client.unreachable, null);

  // Called off before any answer came: fetch fails, which is no sign of a server that is down.
  const early = new ApiClient(async (url, { signal }) => { throw signal.reason; });
  const off = new AbortController();
  off.abort();
  await assert.rejects(early.children('w', 1033, { signal: off.signal }), (e) => e.name === 'AbortError');
  assert.equal(early.unreachable, null);
});
