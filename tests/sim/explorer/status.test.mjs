// The status line, the banner and "Retry all", and the model's description they depend on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Status } from '../../../sim/host/explorer/page/status.js';
import { About } from '../../../sim/host/explorer/page/about.js';
import { ApiError } from '../../../sim/host/explorer/page/api.js';
import { FakeDocument, HeldClient } from './fixtures.mjs';

const down = () => new ApiError(0, 'No answer', 'the server did not answer (Failed to fetch)');

function page() {
  const doc = new FakeDocument();
  const els = doc.els('status', 'banner', 'bannerText', 'retryAll');
  const state = { loaded: 3, filtering: false, hits: 0, down: null, retried: 0 };
  const status = new Status(els, {
    facts: () => state, down: () => state.down,
    retry: () => { state.retried++; return [Promise.resolve('roots'), null]; },
    refocus: () => p.refocused++,
  });
  const p = { els, state, status, refocused: 0 };
  return p;
}

test('the line: a message and the count of loaded nodes or of the filter\'s matches', () => {
  const p = page();
  const cases = [
    // [message, error, loaded, filtering, hits, line]
    [null, false, 3, false, 0, '3 nodes loaded'],
    [null, false, 1, false, 0, '1 node loaded'],
    ['Go to x: no node has the path x', true, 3, false, 0, 'Go to x: no node has the path x · 3 nodes loaded'],
    [null, false, 5, true, 1, 'Filter: 1 of 5 loaded nodes matches'],
    ['Done', false, 1, true, 0, 'Done · Filter: 0 of 1 loaded node match'],
  ];
  for (const [message, error, loaded, filtering, hits, line] of cases) {
    Object.assign(p.state, { loaded, filtering, hits });
    if (message === null) p.status.clear();
    else p.status.set(message, error);
    p.status.show();
    assert.equal(p.els.status.textContent, line);
    assert.equal(p.els.status.classList.contains('error'), error, line);
  }
});

test('the banner shows while the server cannot be reached; Retry all asks again and clears the message', async () => {
  const p = page();
  p.status.showBanner();
  assert.equal(p.els.banner.hidden, true);
  p.state.down = down();
  p.status.showBanner();
  assert.equal(p.els.banner.hidden, false);
  assert.equal(p.els.bannerText.textContent, 'The server cannot be reached: the server did not answer (Failed to fetch).');
  p.status.set('The link leads nowhere', true);
  p.els.retryAll.dispatch('click');
  assert.equal(p.state.retried, 1);
  assert.equal(p.els.status.textContent, '3 nodes loaded');
  assert.deepEqual(await p.status.retryAll(), ['roots', null]);
  p.state.down = null;
  p.status.showBanner();
  assert.equal(p.els.banner.hidden, true, 'the banner goes once the server answers');
  assert.equal(p.refocused, 0, 'the focus was not in it');

  // The focus on Retry all when the banner goes: it goes where the page says.
  p.state.down = down();
  p.status.showBanner();
  p.els.banner.append(p.els.retryAll);
  p.els.retryAll.focus();
  p.status.showBanner();
  assert.equal(p.refocused, 0, 'the banner stays: the focus too');
  p.state.down = null;
  p.status.showBanner();
  assert.equal(p.refocused, 1);
});

test('the model\'s description: loaded once, a failure said and asked again, and whether it was unreachable', async () => {
  const client = new HeldClient();
  const seen = [];
  const about = new About(client, { onLoaded: (info) => seen.push('loaded ' + info.model),
    onFailed: (err) => seen.push('failed ' + err.status), onDone: () => seen.push('done') });
  let loading = about.load();
  await client.take('about').fail(down());
  await loading;
  assert.deepEqual(seen, ['failed 0', 'done']);
  assert.ok(about.unreachable);
  loading = about.retry();
  await client.take('about').fail(new ApiError(500, 'Internal Server Error', ''));
  await loading;
  assert.equal(about.unreachable, null, 'an error answer is not an unreachable server');
  loading = about.retry();
  await client.take('about').answer({ model: 'built-in' });
  await loading;
  assert.deepEqual(seen.slice(-2), ['loaded built-in', 'done']);
  assert.equal(about.error, null);
  assert.equal(about.retry(), null, 'a described model is not asked again');
  loading = about.retry(true);
  assert.deepEqual(client.asked(), ['about'], 'unless asked to: whether the server answers again');
  await client.take('about').answer({ model: 'built-in' });
  await loading;
});
