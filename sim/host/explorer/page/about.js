// What the server says of the model it serves (/api/about): asked once at the start, and again by
// "Retry all" while it has not answered.
import { count } from './text.js';

export class About {
  // onLoaded(info): the answer came; onFailed(err): it did not; onDone(): after either.
  constructor(client, { onLoaded = () => {}, onFailed = () => {}, onDone = () => {} } = {}) {
    this.client = client;
    this.info = null;
    this.error = null;
    this.onLoaded = onLoaded;
    this.onFailed = onFailed;
    this.onDone = onDone;
  }

  async load() {
    try {
      this.info = await this.client.about();
      this.error = null;
      this.onLoaded(this.info);
    } catch (err) {
      this.error = err;
      this.onFailed(err);
    }
    this.onDone();
  }

  // Asks again when there is no answer yet, or when `always` (it tells whether the server answers).
  retry(always = false) {
    return this.info && !always ? null : this.load();
  }

  // The error when the server could not be reached at all.
  get unreachable() {
    return this.error && this.error.unreachable ? this.error : null;
  }
}

// The models the server loaded, each with the file taken for it and why, the namespace tables
// its NodeIds are written with, and how many nodes no view reaches: drawn into a disclosure of
// the header (els: {box, summary, body}), hidden for a model without files.
export function drawModels(els, info, { doc = globalThis.document, tag = '' } = {}) {
  const models = info && Array.isArray(info.models) ? info.models : [];
  const tables = info && Array.isArray(info.namespaces) ? info.namespaces.filter((t) => Array.isArray(t) && t.length) : [];
  els.body.replaceChildren();
  els.box.hidden = models.length === 0 && tables.length === 0;
  if (els.box.hidden) return;
  const make = (name, text, className) => {
    const el = doc.createElement(name);
    if (text !== undefined) el.textContent = text;
    if (className) el.className = className;
    return el;
  };
  els.summary.textContent = models.length ? count(models.length, 'model', undefined, tag) : 'Namespaces';
  const reach = make('p', info.unreached
    ? count(info.unreached, 'node', undefined, tag) + ' of the model that no view reaches'
    : 'A view reaches every node of the model', 'reach');
  els.body.append(reach);
  if (models.length) {
    const table = make('table', undefined, 'models-table');
    table.append(make('caption', 'Models loaded'));
    const head = make('thead');
    const row = make('tr');
    for (const name of ['Model', 'Version', 'Published', 'File', 'Why']) {
      const th = make('th', name);
      th.setAttribute('scope', 'col');
      row.append(th);
    }
    head.append(row);
    const body = make('tbody');
    for (const m of models) {
      const tr = make('tr');
      const uri = make('th', m.uri || '');
      uri.setAttribute('scope', 'row');
      const file = make('td', String(m.file || '').split('/').pop());
      if (m.file) file.title = m.file;
      tr.append(uri, make('td', m.version || ''), make('td', m.publicationDate || ''), file, make('td', m.why || ''));
      body.append(tr);
    }
    table.append(head, body);
    els.body.append(table);
  }
  tables.forEach((uris, i) => {
    els.body.append(make('h2', tables.length === 1 ? 'Namespaces (ns=K in NodeIds)'
      : 'Namespaces of set ' + (i + 1) + ' (ns=K in NodeIds)', 'namespaces-title'));
    const list = make('ol', undefined, 'namespaces');
    list.setAttribute('start', '0');
    for (const uri of uris) list.append(make('li', uri));
    els.body.append(list);
  });
}
