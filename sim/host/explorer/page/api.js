// The host's JSON API, as the page uses it. Every failure is an ApiError: a request that got no
// answer (status 0, the server cannot be reached), an error status with the server's JSON body,
// or an answer that is not the JSON it should be.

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

export class ApiClient {
  constructor(fetchFunction = (...args) => globalThis.fetch(...args)) {
    this.fetch = fetchFunction;
    this.unreachable = null; // the ApiError when the latest request got no answer at all
  }

  async get(path, params) {
    const url = query(path, params);
    let response;
    try {
      response = await this.fetch(url, { headers: { Accept: 'application/json' }, cache: 'no-store' });
    } catch (e) {
      this.unreachable = new ApiError(0, 'No answer', 'the server did not answer (' + (e && e.message ? e.message : e) + ')');
      throw this.unreachable;
    }
    this.unreachable = null;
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
    if (!parsed) throw new ApiError(response.status, 'Malformed answer', 'the answer to ' + url + ' is not JSON');
    return body;
  }

  // An array of records, or an ApiError that says the answer was something else.
  async records(path, params) {
    const body = await this.get(path, params);
    if (!Array.isArray(body)) throw new ApiError(200, 'Malformed answer', 'the answer to ' + path + ' is not a list');
    return body;
  }

  about() { return this.get('/api/about'); }
  hierarchy(lcid) { return this.records('/api/hierarchy', { lcid }); }
  children(id, lcid) { return this.records('/api/children', { id, lcid }); }
  views(lcid) { return this.get('/api/views', { lcid }); }
  // from: the results after the first so many (the next part of a longer answer).
  search(q, lcid, limit, from) { return this.get('/api/search', { q, lcid, limit, from }); }
  node(id, lcid) { return this.get('/api/node', { id, lcid }); }
  locate(place) { return this.get('/api/locate', place.path ? { path: place.path } : { id: place.id }); }
}
