// The host's JSON API, as the page uses it. Every failure is an ApiError: a request that got no
// answer (status 0, the server cannot be reached), an error status with the server's JSON body,
// or an answer that is not the JSON it should be.
import { ArrayReader, Malformed, NotAnArray } from './records.js';

export class ApiError extends Error {
  constructor(status, error, detail, extra = {}) {
    super(detail ? error + ': ' + detail : error);
    this.name = 'ApiError';
    this.status = status;    // 0 when no answer came
    this.error = error;      // a short title ("Not Found", "No answer")
    this.detail = detail;    // the server's message, or what went wrong
    this.code = extra.code;  // for a result code: its hex and name
    this.codeName = extra.codeName;
  }

  // The server could not be reached at all (down, or the network is gone).
  get unreachable() { return this.status === 0; }

  // One line for the user: "503 Service Unavailable: method 2 failed: KO_R_FAIL".
  describe() {
    return (this.status ? this.status + ' ' : '') + this.error + (this.detail ? ': ' + this.detail : '');
  }
}

// Builds "path?a=1&b=2" from the parameters that are given (null and undefined are left out).
export function query(path, params = {}) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== null && value !== undefined) search.set(key, String(value));
  }
  const text = search.toString();
  return text ? path + '?' + text : path;
}

const notJson = (response, url) => new ApiError(response.status, 'Malformed answer', 'the answer to ' + url + ' is not JSON');
const notAList = (response, path) => new ApiError(response.status, 'Malformed answer', 'the answer to ' + path + ' is not a list');

// An answer this short is read whole: one JSON.parse costs less than reading it piece by piece.
const SHORT_BYTES = 16384;
const short = (response) => {
  const length = response.headers && response.headers.get ? response.headers.get('Content-Length') : null;
  return length !== null && length !== '' && Number(length) < SHORT_BYTES;
};

// How long a long answer is read before the page gets its thread back, in ms.
const SLICE_MS = 8;

// Gives the thread back until the page has done what waits (a frame to draw, a key to answer).
const yieldToPage = () => {
  if (globalThis.scheduler && typeof globalThis.scheduler.yield === 'function') return globalThis.scheduler.yield();
  return new Promise((resolve) => setTimeout(resolve, 0));
};

export class ApiClient {
  // pause(): gives the thread back while a long answer is read; now(): a clock in ms.
  constructor(fetchFunction = (...args) => globalThis.fetch(...args), { pause = yieldToPage, now = () => performance.now() } = {}) {
    this.fetch = fetchFunction;
    this.pause = pause;
    this.now = now;
    this.unreachable = null; // the ApiError when the latest request got no answer at all
  }

  // The answer to a request: the response, or an ApiError when none came. A request called off
  // through its signal rejects with the signal's reason and says nothing of the server.
  async answer(url, signal) {
    try {
      const response = await this.fetch(url, { headers: { Accept: 'application/json' }, cache: 'no-store', signal });
      this.unreachable = null;
      return response;
    } catch (e) {
      if (signal && signal.aborted) throw e;
      this.unreachable = new ApiError(0, 'No answer', 'the server did not answer (' + (e && e.message ? e.message : e) + ')');
      throw this.unreachable;
    }
  }

  // The JSON of an answer read whole, or the ApiError of an error status or a body that is not JSON.
  async whole(response, url) {
    let body = null;
    let parsed = true;
    try {
      body = await response.json();
    } catch (e) {
      parsed = false;
    }
    if (!response.ok) {
      const json = parsed && body && typeof body === 'object' ? body : {};
      throw new ApiError(response.status, json.error || response.statusText || 'Error', json.message || '',
        { code: json.code, codeName: json.codeName });
    }
    if (!parsed) throw notJson(response, url);
    return body;
  }

  async get(path, params) {
    const url = query(path, params);
    return this.whole(await this.answer(url), url);
  }

  // An array of records, or an ApiError that says the answer was something else.
  //
  // With onRecords, a long answer is read as it arrives: onRecords(batch) is called with its
  // records in order, the first as soon as they are whole, before the promise gives them all (a
  // short one is read whole and only the promise gives it). The reading gives the page back its
  // thread every few milliseconds. signal (an AbortSignal) calls the request and its reading off:
  // the promise then rejects with the signal's reason.
  async records(path, params, { onRecords, signal } = {}) {
    const url = query(path, params);
    const response = await this.answer(url, signal);
    if (onRecords && response.ok && response.body && !short(response)) {
      return this.stream(response, url, path, onRecords, signal);
    }
    const body = await this.whole(response, url);
    if (!Array.isArray(body)) throw notAList(response, path);
    return body;
  }

  async stream(response, url, path, onRecords, signal) {
    const reader = response.body.getReader();
    const array = new ArrayReader();
    const all = [];
    const next = async () => {
      let chunk;
      try {
        chunk = await reader.read();
      } catch (e) {
        if (signal && signal.aborted) throw signal.reason;
        throw new ApiError(response.status, 'Malformed answer',
          'the answer to ' + url + ' broke off (' + (e && e.message ? e.message : e) + ')');
      }
      if (signal && signal.aborted) throw signal.reason;
      return chunk;
    };
    try {
      let slice = this.now();
      for (;;) {
        const chunk = await next();
        if (chunk.done) break;
        const batch = array.push(chunk.value);
        if (!batch.length) continue;
        const first = all.length === 0;
        for (const r of batch) all.push(r);
        onRecords(batch);
        // The first rows are drawn before the reading goes on; after them, a pause every few
        // milliseconds keeps the page answering while a long answer is read.
        if (first || this.now() - slice > SLICE_MS) {
          await this.pause();
          if (signal && signal.aborted) throw signal.reason;
          slice = this.now();
        }
      }
      const last = array.end();
      for (const r of last) all.push(r);
      if (last.length) onRecords(last);
      return all;
    } catch (e) {
      if (e instanceof NotAnArray) {
        // Read whole, to say whether it is JSON at all, as an answer read whole says it.
        let text = array.text;
        for (let chunk = await next(); !chunk.done; chunk = await next()) text += array.decoder.decode(chunk.value, { stream: true });
        text += array.decoder.decode();
        try {
          JSON.parse(text);
        } catch (_) {
          throw notJson(response, url);
        }
        throw notAList(response, path);
      }
      reader.cancel().catch(() => {});
      if (e instanceof Malformed) throw notJson(response, url);
      throw e;
    }
  }

  about() { return this.get('/api/about'); }
  // options: {onRecords, signal}, as records() takes them.
  hierarchy(lcid, options) { return this.records('/api/hierarchy', { lcid }, options); }
  children(id, lcid, options) { return this.records('/api/children', { id, lcid }, options); }
  views(lcid) { return this.get('/api/views', { lcid }); }
  // from: the results after the first so many (the next part of a longer answer).
  search(q, lcid, limit, from) { return this.get('/api/search', { q, lcid, limit, from }); }
  node(id, lcid) { return this.get('/api/node', { id, lcid }); }
  locate(place) { return this.get('/api/locate', place.path ? { path: place.path } : { id: place.id }); }
}
