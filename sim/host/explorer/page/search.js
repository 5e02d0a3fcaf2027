// Search over the whole model: the box (a combobox), the list of results under it and its note.
// Typing asks the server after a pause; ↑ ↓ mark a result, Enter opens it, Escape closes the list.
// Tab takes the focus into the open list, where the same keys work. Where the server found more
// than it sent, the list ends in an option that asks for the next results, which are added below
// the others while the focus stays where it is.
import { count, grouped } from './text.js';

// How many results one search (and each "more") asks for.
const LIMIT = 50;
// The pause after a key press before the server is asked, in ms.
const PAUSE = 200;

export class Search {
  // els: {box, results, note}; lcid(): the language asked in; open(place, what): opens a place
  // ({view, above, id}); setMessage(text, error), clearMessage(): the status line; failed(err): a
  // search failed (the banner may have to show); tag(): the language whose digit grouping the
  // counts take. timers: setTimeout and clearTimeout (a test's own).
  constructor(els, { client, lcid, open, setMessage, clearMessage, failed = () => {}, tag = () => '',
    doc = globalThis.document, timers = globalThis }) {
    this.els = els;
    this.client = client;
    this.lcid = lcid;
    this.open = open;
    this.setMessage = setMessage;
    this.clearMessage = clearMessage;
    this.failed = failed;
    this.tag = tag;
    this.doc = doc;
    this.timers = timers;
    this.failedText = null; // the text whose search failed last
    this.timer = 0;
    this.request = 0;
    this.found = [];
    this.total = 0;       // how many nodes the server found for the text shown
    this.searched = null; // the text the results shown were found for
    this.index = -1;      // the marked result (found.length: the option that asks for more)
    this.loading = false; // more results are being asked for
    this.listen();
  }

  listen() {
    const { box, results } = this.els;
    // Results never stay beside a text they were not found for: typing takes them away until the
    // answer for the new text comes.
    box.addEventListener('input', () => {
      this.timers.clearTimeout(this.timer);
      ++this.request;
      this.found = [];
      this.searched = null;
      results.replaceChildren();
      this.close();
      this.mark(-1);
      this.els.note.textContent = box.value.trim() ? 'Searching…' : '';
      this.timer = this.timers.setTimeout(() => this.run(box.value), PAUSE);
    });
    box.addEventListener('keydown', (event) => this.key(event));
    results.addEventListener('mousedown', (event) => event.preventDefault()); // keeps the focus in the box
    results.addEventListener('click', (event) => {
      const li = event.target.closest('li[data-index]');
      if (li) this.choose(Number(li.dataset.index));
    });
    results.addEventListener('keydown', (event) => this.listKey(event));
    // The list stays open while the focus moves between the box and the list.
    box.addEventListener('blur', (event) => {
      if (!results.contains(event.relatedTarget)) this.close();
    });
    results.addEventListener('blur', (event) => {
      if (event.relatedTarget !== box && !results.contains(event.relatedTarget)) this.close();
    });
    box.addEventListener('focus', () => {
      if (this.found.length) {
        results.hidden = false;
        box.setAttribute('aria-expanded', 'true');
      }
    });
  }

  key(event) {
    const box = this.els.box;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      if (!this.found.length) return;
      event.preventDefault();
      this.els.results.hidden = false;
      const step = event.key === 'ArrowDown' ? 1 : -1;
      this.mark(Math.max(0, Math.min(this.items() - 1, this.index + step)));
    } else if (event.key === 'Enter') {
      event.preventDefault();
      this.timers.clearTimeout(this.timer);
      const text = box.value;
      if (this.searched === text && this.index >= 0) this.choose(this.index);
      else if (this.searched === text && this.found.length) this.choose(0);
      else this.run(text).then(() => {
        if (this.searched === text && this.found.length === 1) this.choose(0);
      });
    } else if (event.key === 'Escape') {
      this.close();
    }
  }

  // The keys in the list itself: its marks move, Enter opens the marked result (or the first),
  // Escape closes the list and the focus goes back to the box.
  listKey(event) {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      this.key(event);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      this.choose(this.index >= 0 ? this.index : 0);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      this.els.box.focus(); // first: the box opens the list when it takes the focus
      this.close();
    }
  }

  close() {
    this.els.results.hidden = true;
    this.els.box.setAttribute('aria-expanded', 'false');
  }

  async run(text) {
    const { results, note } = this.els;
    const token = ++this.request;
    this.searched = null;
    this.failedText = null;
    if (!text.trim()) {
      this.found = [];
      results.replaceChildren();
      note.textContent = '';
      this.close();
      return;
    }
    note.textContent = 'Searching…';
    try {
      const answer = await this.client.search(text.trim(), this.lcid(), LIMIT);
      if (token !== this.request) return;
      this.found = Array.isArray(answer.results) ? answer.results : [];
      this.searched = text;
      this.loading = false;
      this.show(answer.total === undefined ? this.found.length : answer.total);
    } catch (err) {
      if (token !== this.request) return;
      this.found = [];
      results.replaceChildren();
      this.close();
      note.textContent = 'The search failed: ' + err.describe();
      this.failedText = text;
      this.failed(err);
    }
  }

  // Searches again for the text whose search failed, if it is still in the box; null otherwise.
  retry() {
    const text = this.failedText;
    return text !== null && text === this.els.box.value ? this.run(text) : null;
  }

  // Searches the box's text again (in another language); null when the box is empty.
  redo() {
    return this.els.box.value.trim() ? this.run(this.els.box.value) : null;
  }

  // Whether the server found more than the list holds.
  hasMore() { return this.found.length > 0 && this.found.length < this.total; }

  // The options of the list: the results, and the one that asks for more.
  items() { return this.found.length + (this.hasMore() ? 1 : 0); }

  show(total) {
    const { box, results } = this.els;
    this.total = total;
    results.replaceChildren();
    this.found.forEach((hit, i) => results.append(this.option(hit, i)));
    this.showMore();
    this.tell();
    results.hidden = this.found.length === 0;
    box.setAttribute('aria-expanded', String(!results.hidden));
    this.mark(-1);
  }

  // One result: its name, where it is, its NodeId, and the text of another language it was
  // found by (the page's own text may not hold what was typed).
  option(hit, i) {
    const li = this.doc.createElement('li');
    li.id = 'result-' + i;
    li.setAttribute('role', 'option');
    li.dataset.index = String(i);
    li.dataset.id = hit.record.id || '';
    li.dataset.name = hit.record.name || '';
    const title = this.doc.createElement('span');
    title.className = 'label';
    title.textContent = hit.record.displayName || hit.record.name || '(no name)';
    const where = this.doc.createElement('span');
    where.className = 'where muted';
    where.textContent = hit.displayPath || hit.record.displayPath || '';
    li.append(title, where);
    if (hit.matched && hit.matched.displayName) {
      const matched = this.doc.createElement('span');
      matched.className = 'matched muted';
      matched.textContent = 'found as ' + hit.matched.displayName;
      li.append(matched);
    }
    if (hit.nodeId) {
      const id = this.doc.createElement('span');
      id.className = 'node-id muted';
      id.textContent = hit.nodeId;
      li.append(id);
    }
    return li;
  }

  // The last option, while the server has more: what choosing it asks for.
  showMore() {
    const results = this.els.results;
    const old = results.querySelector('li[data-more]');
    if (old) old.remove();
    if (!this.hasMore()) return;
    const li = this.doc.createElement('li');
    li.id = 'result-more';
    li.className = 'more';
    li.setAttribute('role', 'option');
    li.dataset.index = String(this.found.length);
    li.dataset.more = '';
    const tag = this.tag();
    const next = Math.min(LIMIT, this.total - this.found.length);
    li.textContent = this.loading ? 'Loading more results…'
      : 'Show ' + grouped(next, tag) + ' more (' + grouped(this.found.length, tag) + ' of ' +
        grouped(this.total, tag) + ' shown)';
    results.append(li);
  }

  tell() {
    const found = this.found.length;
    const total = this.total;
    const tag = this.tag();
    this.els.note.textContent = total === 0 ? 'nothing found'
      : found < total ? grouped(found, tag) + ' of ' + count(total, 'node', undefined, tag) + ' found'
        : count(total, 'node', undefined, tag) + ' found';
  }

  // Asks for the results after those shown and adds them below; the focus stays where it is and
  // the mark goes to the first new result.
  async more() {
    if (!this.hasMore() || this.loading || this.searched === null) return;
    const text = this.searched;
    const token = this.request;
    const from = this.found.length;
    this.loading = true;
    this.showMore();
    if (this.index === from) this.mark(from);
    try {
      const answer = await this.client.search(text.trim(), this.lcid(), LIMIT, from);
      if (token !== this.request || this.searched !== text) return;
      this.loading = false;
      const added = Array.isArray(answer.results) ? answer.results : [];
      if (answer.total !== undefined) this.total = answer.total;
      // Nothing new (the model changed under the search): nothing more to ask for.
      if (!added.length) this.total = this.found.length;
      const results = this.els.results;
      const old = results.querySelector('li[data-more]');
      if (old) old.remove();
      added.forEach((hit, i) => results.append(this.option(hit, from + i)));
      this.found = this.found.concat(added);
      this.showMore();
      this.tell();
      this.mark(Math.min(from, this.items() - 1));
    } catch (err) {
      if (token !== this.request || this.searched !== text) return;
      this.loading = false;
      this.showMore();
      this.els.note.textContent = 'More results could not be loaded: ' + err.describe();
      this.failed(err);
    }
  }

  mark(i) {
    const { box, results } = this.els;
    this.index = i;
    for (const li of results.children) li.setAttribute('aria-selected', li.dataset.index === String(i) ? 'true' : 'false');
    if (i >= 0 && results.children[i]) {
      box.setAttribute('aria-activedescendant', results.children[i].id);
      results.setAttribute('aria-activedescendant', results.children[i].id);
      results.children[i].scrollIntoView({ block: 'nearest' });
    } else {
      box.removeAttribute('aria-activedescendant');
      results.removeAttribute('aria-activedescendant');
    }
  }

  choose(i) {
    if (i === this.found.length && this.hasMore()) {
      this.more();
      return;
    }
    const hit = this.found[i];
    if (!hit) return;
    this.close();
    this.clearMessage();
    if (!hit.view) {
      this.setMessage((hit.record.displayName || hit.record.name) + ' is in no view of the model', true);
      return;
    }
    this.open({ view: hit.view, above: hit.above || [], id: hit.record.id }, 'The search result');
  }
}
