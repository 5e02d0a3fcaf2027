// The details pane of the selected node: the add-on's record as its parent lists it (with the
// path as buttons, a link and a copy of the id), and what the platform's model says of it, asked
// when the node is shown.
import { linkFor, linkToId, placeOf } from './links.js';
import { languageTag } from './text.js';

const FIELDS = ['name', 'displayName', 'id', 'path', 'displayPath', 'hasChildren'];

const FACT_ORDER = ['nodeId', 'namespaceUri', 'browseName', 'nodeClass', 'pathAmbiguous', 'samePath',
  'typeDefinition', 'typeDefinitionNode', 'dataType', 'dataTypeNode', 'decodedValue', 'value', 'attributes',
  'description'];

export class Details {
  // els: {empty, body, crumbs, fields, link, error, copied, copyId, note, facts, references}
  //   (references: the table, with its tbody).
  // tree: the loaded tree (its lcid); selected(): the node shown; reveal(node): a crumb was
  // clicked; factsCame(node): the model's answer for a node came (its row shows its class).
  // env: the clipboard and the window's selection, for "Copy id".
  constructor(els, { client, tree, selected, reveal, factsCame = () => {}, doc = globalThis.document,
    env = globalThis }) {
    this.els = els;
    this.client = client;
    this.tree = tree;
    this.selected = selected;
    this.reveal = reveal;
    this.factsCame = factsCame;
    this.doc = doc;
    this.env = env;
    this.shown = null;
    this.factsRequest = 0;
    els.copyId.addEventListener('click', () => this.copyId());
  }

  show() {
    const node = this.selected();
    const els = this.els;
    const tree = this.tree;
    els.body.lang = languageTag(tree.rootsLcid === null ? tree.lcid : tree.rootsLcid);
    els.empty.hidden = !!node;
    els.body.hidden = !node;
    if (node !== this.shown) els.copied.textContent = '';
    this.shown = node;
    if (!node) return;
    els.crumbs.replaceChildren();
    for (const n of [...node.above, node]) {
      const li = this.doc.createElement('li');
      const b = this.doc.createElement('button');
      b.type = 'button';
      b.textContent = n.rec.displayName || n.rec.name;
      b.title = n.rec.path || '';
      if (n === node) b.setAttribute('aria-current', 'location');
      b.addEventListener('click', () => this.reveal(n));
      li.append(b);
      els.crumbs.append(li);
    }
    els.fields.replaceChildren();
    for (const key of FIELDS) {
      const dt = this.doc.createElement('dt');
      dt.textContent = key;
      const dd = this.doc.createElement('dd');
      dd.dataset.field = key;
      const value = node.rec[key];
      dd.textContent = value === null || value === undefined ? '—' : String(value);
      els.fields.append(dt, dd);
    }
    els.link.href = linkFor(node, tree.lcid);
    els.error.hidden = !node.error;
    els.error.textContent = node.error ? 'Its children could not be read: ' + node.error.describe() : '';
    this.showFacts(node);
  }

  // Asks the platform's model of a node; only the latest question's answer is shown.
  askFacts(node) {
    const token = ++this.factsRequest;
    const lcid = this.tree.lcid;
    node.factsError = null;
    node.factsLcid = lcid;
    this.showFacts(node);
    return this.client.node(node.rec.id, lcid).then(
      (answer) => {
        node.facts = answer;
        if (token !== this.factsRequest) return;
        this.showFacts(node);
        this.factsCame(node);
      },
      (err) => {
        node.factsError = err;
        if (token === this.factsRequest) this.showFacts(node);
      });
  }

  showFacts(node) {
    const { note, facts: fields, references: table } = this.els;
    const tree = this.tree;
    const tbody = table.querySelector('tbody');
    fields.replaceChildren();
    tbody.replaceChildren();
    table.hidden = true;
    if (!node.rec.id) {
      note.textContent = 'A node without an id has nothing to ask.';
      return;
    }
    if (!node.facts || node.factsLcid !== tree.lcid) {
      if (node.factsError) {
        note.textContent = node.factsError.status === 404
          ? 'The platform has no details of this node (' + node.factsError.describe() + ').'
          : 'The platform\'s details could not be read: ' + node.factsError.describe();
        return;
      }
      note.textContent = 'Asking the platform…';
      if (node.factsRequested !== tree.lcid) {
        node.factsRequested = tree.lcid;
        this.askFacts(node);
      }
      return;
    }
    const model = { ...((node.facts && node.facts.model) || {}) };
    // The decoded value and the attributes read as text; the value's XML stays beside them.
    if (model.decodedValue && typeof model.decodedValue === 'object') {
      const v = model.decodedValue;
      model.decodedValue = v.text + (v.type ? ' (' + v.type + ')' : '');
    }
    if (model.attributes && typeof model.attributes === 'object') {
      const lines = {};
      for (const [name, a] of Object.entries(model.attributes)) {
        lines[name] = (a.value === '' ? '—' : a.value) + (a.meaning ? ' ' + a.meaning : '') + (a.written ? '' : ' (default)');
      }
      model.attributes = lines;
    }
    if (!model.pathAmbiguous) {
      delete model.pathAmbiguous;
      delete model.samePath;
    }
    const keys = Object.keys(model).filter((k) => k !== 'references' && !(k.endsWith('Text') && k.slice(0, -4) in model));
    keys.sort((a, b) => {
      const ia = FACT_ORDER.indexOf(a);
      const ib = FACT_ORDER.indexOf(b);
      return (ia < 0 ? FACT_ORDER.length : ia) - (ib < 0 ? FACT_ORDER.length : ib);
    });
    note.textContent = keys.length ? '' : 'The platform gives nothing more of this node.';
    for (const key of keys) {
      const dt = this.doc.createElement('dt');
      dt.textContent = key;
      const dd = this.factValue(model[key], model[key + 'Text']);
      dd.dataset.fact = key;
      fields.append(dt, dd);
    }
    const references = Array.isArray(model.references) ? model.references : [];
    table.hidden = references.length === 0;
    for (const r of references) {
      const tr = this.doc.createElement('tr');
      const forward = r.forward !== undefined ? r.forward : r.isForward;
      const direction = this.doc.createElement('td');
      direction.textContent = forward === false ? '← inverse' : '→ forward';
      const type = this.doc.createElement('td');
      type.textContent = forward === false && r.inverseName ? r.inverseName + ' (' + r.type + ')' : r.type || r.referenceType || '';
      const target = this.doc.createElement('td');
      const id = r.target && typeof r.target === 'object' ? r.target.id : r.target;
      const named = [r.targetBrowseName, r.targetText, r.targetClass].filter((t) => t).join('  ');
      const text = named || (r.target && r.target.text) || id || '';
      if (id) target.append(this.nodeLink(id, text));
      else target.textContent = text;
      tr.append(direction, type, target);
      tbody.append(tr);
    }
  }

  // A value of the model as text, or as a link when it names a node ({id, text}, or an id).
  factValue(value, text) {
    const dd = this.doc.createElement('dd');
    if (value && typeof value === 'object' && !Array.isArray(value) && (value.id || value.ref)) {
      dd.append(this.nodeLink(value.id || value.ref, value.text || text || value.id || value.ref));
    } else if (typeof value === 'string' && placeOf(value) && placeOf(value).id && !placeOf(value).nodeId) {
      dd.append(this.nodeLink(value, text || value));
    } else if (value === null || value === undefined || value === '') {
      dd.textContent = '—';
    } else if (typeof value === 'object' && !Array.isArray(value)) {
      // A table such as the display names by LCID: one line each.
      for (const [k, v] of Object.entries(value)) {
        const line = this.doc.createElement('div');
        line.textContent = k + ': ' + (typeof v === 'string' ? v : JSON.stringify(v));
        dd.append(line);
      }
    } else if (typeof value === 'object') {
      dd.textContent = JSON.stringify(value);
    } else {
      dd.textContent = String(value);
    }
    return dd;
  }

  nodeLink(id, text) {
    const a = this.doc.createElement('a');
    a.href = linkToId(id, this.tree.lcid);
    a.textContent = text;
    a.title = id;
    return a;
  }

  async copyId() {
    const node = this.selected();
    if (!node) return;
    const text = node.rec.id || '';
    const note = this.els.copied;
    try {
      await this.env.navigator.clipboard.writeText(text);
      if (this.selected() === node) note.textContent = 'Copied ' + text;
    } catch (e) {
      // Without clipboard access: leave the id selected, for a copy by hand.
      const dd = [...this.els.fields.children].find((el) => el.dataset.field === 'id');
      const range = this.doc.createRange();
      range.selectNodeContents(dd);
      const selection = this.env.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      note.textContent = 'Selected; press Ctrl+C to copy';
    }
  }
}
