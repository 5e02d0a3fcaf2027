// The view picker (the hierarchies and their views, when the server lists them) and the model
// line above the tree, which says what the view shown reaches.
import { count, grouped } from './text.js';

export class ViewPicker {
  // els: {picker, menu, modelLine}; tree: the loaded tree (its lcid and view);
  // about(): what the server says of its model, or null; clearMessage(), clearPlace(): the status
  // line's message and the tree's active and selected rows go when another view is chosen;
  // tag(): the language whose digit grouping the counts take.
  constructor(els, { client, tree, about, clearMessage, clearPlace, tag = () => '', doc = globalThis.document }) {
    this.els = els;
    this.tag = tag;
    this.client = client;
    this.tree = tree;
    this.about = about;
    this.clearMessage = clearMessage;
    this.clearPlace = clearPlace;
    this.doc = doc;
    this.views = null; // the hierarchies and their views, when the server lists them
    this.request = 0;  // the latest load; an older one's answer (another language) is dropped
    els.menu.addEventListener('change', (event) => {
      const id = event.target.value;
      this.choose(id === this.firstViewId() ? null : id);
    });
  }

  firstViewId() {
    const views = this.views;
    return views && views[0] && views[0].views && views[0].views[0] ? views[0].views[0].id : null;
  }

  chosen() {
    const id = this.tree.view || this.firstViewId();
    for (const h of this.views || []) {
      for (const v of h.views || []) if (v.id === id) return { hierarchy: h, view: v };
    }
    return null;
  }

  async load() {
    const token = ++this.request;
    let views = null;
    try {
      const answer = await this.client.views(this.tree.lcid);
      views = Array.isArray(answer) ? answer : null;
    } catch (err) {
      // A server without views shows the first view only (method 1), as before.
      views = null;
    }
    if (token !== this.request) return;
    this.views = views;
    this.fill();
  }

  // Asks again only when the server has listed none yet.
  retry() {
    return this.views ? null : this.load();
  }

  // Asks again in another language, when the server lists views at all.
  reload() {
    return this.views ? this.load() : null;
  }

  fill() {
    const menu = this.els.menu;
    const all = (this.views || []).reduce((n, h) => n + (h.views || []).length, 0);
    this.els.picker.hidden = all === 0;
    menu.replaceChildren();
    for (const h of this.views || []) {
      const group = this.doc.createElement('optgroup');
      group.label = h.displayName || h.name;
      for (const v of h.views || []) {
        const option = this.doc.createElement('option');
        option.value = v.id;
        option.textContent = (v.displayName || v.name) + ' (' + count(v.nodes, 'node', undefined, this.tag()) + ')';
        group.append(option);
      }
      menu.append(group);
    }
    const shown = this.tree.view || this.firstViewId();
    if (shown) menu.value = shown;
    this.showModelLine();
  }

  // Shows another view (null: the first one, method 1's roots).
  async choose(id) {
    this.clearMessage();
    this.clearPlace();
    await this.tree.changeView(id);
    const menu = this.els.menu;
    if (menu.options.length) menu.value = id || this.firstViewId() || '';
    this.showModelLine();
  }

  showModelLine() {
    const about = this.about();
    if (!about) return;
    const line = this.els.modelLine;
    const where = about.files && about.files.length ? about.files.map((f) => f.split('/').pop()).join(', ') : about.model;
    const chosen = this.chosen();
    const tag = this.tag();
    const parts = [chosen ? (chosen.hierarchy.displayName || chosen.hierarchy.name) : about.hierarchy, where];
    if (chosen) {
      parts.push('this view reaches ' + grouped(chosen.view.nodes, tag) + ' of the model\'s ' +
        count(about.nodes, 'node', undefined, tag));
    } else {
      parts.push(count(about.nodes, 'node', undefined, tag));
    }
    if (about.unreached) parts.push(count(about.unreached, 'node', undefined, tag) + ' that no view reaches');
    line.textContent = parts.join(' — ');
    // The models loaded, each with why its file was taken.
    const models = Array.isArray(about.models) ? about.models : [];
    line.title = ['Add-on: ' + about.addon].concat(
      models.map((m) => m.uri + ' ' + (m.version || '') + ': ' + m.file.split('/').pop() + ' (' + m.why + ')')).join('\n');
  }
}
