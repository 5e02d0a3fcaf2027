// The tree's state: every place loaded so far, which are open, and the loads in flight.
//
// Each load carries a token; an answer to an older load of the same place (a reload, a change of
// language) is dropped, so a slow first answer never overwrites a newer one. An answer also
// remembers the language it was asked in: a load that was on its way while the language changed
// comes back stale and is asked again when its place is opened.
//
// A level asked for the first time is shown as it arrives: its first children as soon as they
// are read, the rest as they come (its children are then `partial`, and the place still loading).
// A level that is closed or asked again while it comes stops its reading.

let nextKey = 1;

// One place in the tree (a node listed under two parents has two places).
export class TreeNode {
  constructor(record, parent) {
    this.key = nextKey++;
    this.rec = record;
    this.parent = parent;
    this.level = parent ? parent.level + 1 : 1;
    this.children = null; // null until loaded
    this.open = false;
    this.loading = false;
    this.error = null;    // the ApiError of the last failed load
    this.stale = false;   // its children were loaded in another language
    this.request = 0;     // the latest load; answers of older ones are dropped
    this.partial = false; // its children are the first of an answer still arriving
    this.pending = null;  // the promise of the load on its way
    this.abort = null;    // the AbortController of the load on its way
    this.facts = null;    // what the platform's model says of the node, once asked
  }

  // The node's class, as the platform gives it (in its facts, or beside the record).
  get nodeClass() {
    return (this.facts && this.facts.model && this.facts.model.nodeClass) || this.rec.nodeClass || '';
  }

  // It can be asked for children; once it has answered with none, it shows as a leaf.
  get openable() { return !!this.rec.id && !this.empty; }

  // It answered its latest load with no children.
  get empty() { return !!this.children && this.children.length === 0 && !this.error; }

  // The places above it, from its root down.
  get above() {
    const chain = [];
    for (let n = this.parent; n; n = n.parent) chain.unshift(n);
    return chain;
  }
}

// Keeps the places already known (and what is open below them) when a level comes again,
// matching by id in order.
export function merge(old, records, parent) {
  if (!old) return records.map((r) => new TreeNode(r, parent));
  const byId = new Map();
  for (const n of old) {
    const list = byId.get(n.rec.id);
    if (list) list.push(n);
    else byId.set(n.rec.id, [n]);
  }
  return records.map((r) => {
    const same = byId.get(r.id);
    const n = same && same.length ? same.shift() : new TreeNode(r, parent);
    n.rec = r;
    return n;
  });
}

// While a level arrives, the rows are made again at most this often (in ms): each time costs as
// much as all the rows there are.
const ARRIVING_MS = 200;

export class Tree {
  // client: an ApiClient (or anything with hierarchy(lcid) and children(id, lcid, options)).
  // now(): a clock in ms.
  constructor(client, onChange = () => {}, { now = () => performance.now() } = {}) {
    this.client = client;
    this.onChange = onChange;
    this.now = now;
    this.lcid = 1033;
    this.view = null;           // the id of the view whose roots are shown; null: method 1's
    this.roots = null;
    this.rootsLoading = false;
    this.rootsError = null;
    this.rootsStale = false;    // the roots are in another language or view than asked
    this.rootsLcid = null;      // the language the roots were answered in
    this.rootsRequest = 0;
    this.rootsAbort = null;     // the AbortController of the roots' load on its way
    this.unreachable = null;    // the ApiError when the latest request got no answer at all
  }

  changed() { this.onChange(); }

  note(error) {
    this.unreachable = error && error.unreachable ? error : null;
  }

  loadRoots() {
    const token = ++this.rootsRequest;
    const lcid = this.lcid;
    const view = this.view;
    if (this.rootsAbort) this.rootsAbort.abort();
    const control = new AbortController();
    this.rootsAbort = control;
    this.rootsLoading = true;
    this.rootsError = null;
    this.changed();
    const asked = view ? this.client.children(view, lcid, { signal: control.signal }) : this.client.hierarchy(lcid);
    return asked.then(
      (records) => {
        if (token !== this.rootsRequest) return;
        this.rootsAbort = null;
        this.roots = merge(this.roots, records, null);
        this.rootsLoading = false;
        this.rootsLcid = lcid;
        this.rootsStale = lcid !== this.lcid;
        this.note(null);
        this.changed();
      },
      (error) => {
        if (token !== this.rootsRequest) return;
        this.rootsAbort = null;
        this.rootsLoading = false;
        this.rootsError = error;
        this.note(error);
        this.changed();
      });
  }

  loadChildren(node) {
    const token = ++node.request;
    const lcid = this.lcid;
    if (node.abort) node.abort.abort();
    const control = new AbortController();
    node.abort = control;
    // The first children of a level that came only in part are not kept for another answer.
    if (node.partial) {
      node.children = null;
      node.partial = false;
    }
    // A level with nothing on show shows its children as they come; one on show stays as it is
    // until the new answer is whole, so that what is open below it is kept.
    const growing = !node.children || node.children.length === 0;
    let shown = 0;
    let lastChange = 0;
    const onRecords = (records) => {
      if (token !== node.request || !growing) return;
      if (!node.partial) {
        node.children = [];
        node.partial = true;
      }
      for (const r of records) node.children.push(new TreeNode(r, node));
      const now = this.now();
      if (shown === 0 || now - lastChange >= ARRIVING_MS) {
        lastChange = now;
        this.changed();
      }
      shown = node.children.length;
    };
    node.loading = true;
    node.error = null;
    this.changed();
    const done = this.client.children(node.rec.id, lcid, { onRecords, signal: control.signal }).then(
      (records) => {
        if (token !== node.request) return;
        if (node.partial) {
          for (let i = node.children.length; i < records.length; i++) node.children.push(new TreeNode(records[i], node));
          node.partial = false;
        } else {
          node.children = merge(node.children, records, node);
        }
        this.settle(node);
        node.stale = lcid !== this.lcid;
        this.note(null);
        this.changed();
      },
      (error) => {
        if (token !== node.request) return;
        // An answer that failed part of the way is not shown in part.
        if (node.partial) {
          node.children = null;
          node.partial = false;
        }
        this.settle(node);
        node.error = error;
        this.note(error);
        this.changed();
      });
    node.pending = done;
    return done;
  }

  // The load on its way is over.
  settle(node) {
    node.loading = false;
    node.pending = null;
    node.abort = null;
  }

  // Stops the load on its way: its answer is dropped and its reading stops. Children that came
  // in part go; those of an earlier answer stay.
  stop(node) {
    if (!node.loading) return;
    node.request++;
    if (node.abort) node.abort.abort();
    if (node.partial) {
      node.children = null;
      node.partial = false;
    }
    this.settle(node);
  }

  // Opening asks once; closing and reopening uses what is there, unless it is stale or failed.
  // While it loads, opening waits for that load.
  open(node) {
    if (!node.rec.id) return Promise.resolve();
    node.open = true;
    if (node.loading) return node.pending || Promise.resolve();
    if (!node.children || node.stale || node.error) return this.loadChildren(node);
    this.changed();
    return Promise.resolve();
  }

  // Closing a level that is loading stops its load.
  close(node) {
    node.open = false;
    this.stop(node);
    this.changed();
  }

  toggle(node) {
    if (node.open && !node.empty) this.close(node);
    else return this.open(node);
    return Promise.resolve();
  }

  reload(node) {
    if (!node.rec.id) return Promise.resolve();
    node.open = true;
    return this.loadChildren(node);
  }

  // How many places are loaded.
  loadedCount() {
    let n = 0;
    this.forEach(() => n++);
    return n;
  }

  // Every loaded place, depth first.
  forEach(fn) {
    const walk = (list) => {
      for (const n of list) {
        fn(n);
        if (n.children) walk(n.children);
      }
    };
    if (this.roots) walk(this.roots);
  }

  // Asks again for the roots and every open level in the new language; closed levels are asked
  // when they are opened. What cannot be asked again now stays marked stale.
  changeLanguage(lcid) {
    this.lcid = lcid;
    const open = [];
    this.forEach((n) => {
      if (n.children) n.stale = true;
      if (n.open && (n.children || n.loading)) open.push(n);
    });
    this.rootsStale = true;
    const pending = [this.loadRoots()];
    for (const n of open) pending.push(this.loadChildren(n));
    return Promise.all(pending);
  }

  // Shows the roots of another view (null: method 1's), forgetting what was loaded.
  changeView(view) {
    this.view = view;
    this.roots = null;
    this.rootsStale = false;
    return this.loadRoots();
  }

  // What failed, or is open in another language: the roots, and the places in order.
  failed() {
    const out = [];
    this.forEach((n) => {
      if (n.error || (n.open && n.stale && !n.loading)) out.push(n);
    });
    return out;
  }

  // Asks again for everything that failed (and what is open in another language).
  retryAll() {
    const pending = [];
    if (this.rootsError || this.rootsStale || !this.roots) pending.push(this.loadRoots());
    for (const n of this.failed()) pending.push(this.loadChildren(n));
    return Promise.all(pending);
  }
}
