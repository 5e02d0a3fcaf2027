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
