// The tree's state: every place loaded so far, which are open, and the loads in flight.
//
// Each load carries a token; an answer to an older load of the same place (a reload, a change of
// language) is dropped, so a slow first answer never overwrites a newer one. An answer also
// remembers the language it was asked in: a load that was on its way while the language changed
// comes back stale and is asked again when its place is opened.
//
// A level asked for the first time (the roots, or a place's children) is shown as it arrives: its
// first places as soon as they are read, the rest as they come (the level is then `partial`, and
// still loading). A level that is closed or asked again while it comes stops its reading.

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

  // Its children as a level: what a load fills.
  get childLevel() {
    const node = this;
    return {
      parent: node,
      get list() { return node.children; },
      set list(v) { node.children = v; },
      get partial() { return node.partial; },
      set partial(v) { node.partial = v; },
    };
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

// A level's first records, which came of an answer that will not be whole, go.
function dropPartial(level) {
  if (!level.partial) return;
  level.list = null;
  level.partial = false;
}

// While a level arrives, the rows are made again at most this often (in ms): each time costs as
// much as all the rows there are.
const ARRIVING_MS = 200;

export class Tree {
  // client: an ApiClient (or anything with hierarchy(lcid, options) and children(id, lcid, options)).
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
    this.rootsPartial = false;  // the roots are the first of an answer still arriving
    this.unreachable = null;    // the ApiError when the latest request got no answer at all
  }

  changed() { this.onChange(); }

  note(error) {
    this.unreachable = error && error.unreachable ? error : null;
  }

  // The roots as a level: what a load fills.
  get rootLevel() {
    const tree = this;
    return {
      parent: null,
      get list() { return tree.roots; },
      set list(v) { tree.roots = v; },
      get partial() { return tree.rootsPartial; },
      set partial(v) { tree.rootsPartial = v; },
    };
  }

  // How a load fills a level (the roots, or a place's children). A level with nothing on show
  // shows its records as they come (onRecords); one on show stays as it is until the answer is
  // whole, so that what is open below it is kept (done merges the answer into it).
  // current(): whether the load is still the latest.
  filling(level, current) {
    dropPartial(level);
    const growing = !level.list || level.list.length === 0;
    let lastChange = -Infinity;
    const onRecords = (records) => {
      if (!growing || !current()) return;
      const first = !level.partial;
      if (first) {
        level.list = [];
        level.partial = true;
      }
      const list = level.list;
      for (const r of records) list.push(new TreeNode(r, level.parent));
      const now = this.now();
      if (first || now - lastChange >= ARRIVING_MS) {
        lastChange = now;
        this.changed();
      }
    };
    const done = (records) => {
      if (level.partial) {
        const list = level.list;
        for (let i = list.length; i < records.length; i++) list.push(new TreeNode(records[i], level.parent));
        level.partial = false;
      } else {
        level.list = merge(level.list, records, level.parent);
      }
    };
    return { onRecords, done };
  }

  loadRoots() {
    const token = ++this.rootsRequest;
    const lcid = this.lcid;
    const view = this.view;
    if (this.rootsAbort) this.rootsAbort.abort();
    const control = new AbortController();
    this.rootsAbort = control;
    const level = this.rootLevel;
    const fill = this.filling(level, () => token === this.rootsRequest);
    this.rootsLoading = true;
    this.rootsError = null;
    this.changed();
    const options = { onRecords: fill.onRecords, signal: control.signal };
    const asked = view ? this.client.children(view, lcid, options) : this.client.hierarchy(lcid, options);
    return asked.then(
      (records) => {
        if (token !== this.rootsRequest) return;
        this.rootsAbort = null;
        fill.done(records);
        this.rootsLoading = false;
        this.rootsLcid = lcid;
        this.rootsStale = lcid !== this.lcid;
        this.note(null);
        this.changed();
      },
      (error) => {
        if (token !== this.rootsRequest) return;
        this.rootsAbort = null;
        // An answer that failed part of the way is not shown in part.
        dropPartial(level);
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
    const level = node.childLevel;
    const fill = this.filling(level, () => token === node.request);
    node.loading = true;
    node.error = null;
    this.changed();
    const done = this.client.children(node.rec.id, lcid, { onRecords: fill.onRecords, signal: control.signal }).then(
      (records) => {
        if (token !== node.request) return;
        fill.done(records);
        this.settle(node);
        node.stale = lcid !== this.lcid;
        this.note(null);
        this.changed();
      },
      (error) => {
        if (token !== node.request) return;
        // An answer that failed part of the way is not shown in part.
        dropPartial(level);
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
    dropPartial(node.childLevel);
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
