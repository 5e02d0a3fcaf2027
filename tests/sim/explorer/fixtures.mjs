// What the page's part tests share: a small stand-in for the document (only what the parts use)
// and a client whose answers the test releases one at a time, in any order.
import assert from 'node:assert/strict';

export class FakeElement {
  constructor(tag, doc) {
    this.tagName = tag.toUpperCase();
    this.ownerDocument = doc;
    this.parent = null;
    this.kids = [];
    this.attributes = new Map();
    this.dataset = {};
    this.listeners = {};
    this.hidden = false;
    this.value = '';
    this.ownText = '';
    this.classes = new Set();
    this.style = { setProperty(k, v) { this[k] = v; } };
    this.scrollTop = 0;
    this.scrollLeft = 0;
    this.clientHeight = 0;
    this.clientWidth = 0;
    const classes = this.classes;
    this.classList = {
      toggle: (c, on = !classes.has(c)) => (on ? classes.add(c) : classes.delete(c), on),
      contains: (c) => classes.has(c),
      add: (c) => classes.add(c),
      remove: (c) => classes.delete(c),
    };
  }

  get className() { return [...this.classes].join(' '); }
  set className(v) { this.classes.clear(); for (const c of String(v).split(/\s+/).filter(Boolean)) this.classes.add(c); }
  get children() { return this.kids.filter((k) => k instanceof FakeElement); }
  get textContent() { return this.ownText + this.kids.map((k) => (typeof k === 'string' ? k : k.textContent)).join(''); }
  set textContent(v) { this.kids = []; this.ownText = String(v); }
  get options() { return this.all().filter((e) => e.tagName === 'OPTION'); }

  append(...nodes) {
    for (const n of nodes) {
      if (n instanceof FakeElement && n.tagName === '#FRAGMENT') {
        this.append(...n.kids.splice(0));
        continue;
      }
      if (n instanceof FakeElement) {
        if (n.parent) n.remove();
        n.parent = this;
      }
      this.kids.push(n);
    }
  }
  remove() {
    if (!this.parent) return;
    this.parent.kids = this.parent.kids.filter((k) => k !== this);
    this.parent = null;
  }
  before(...nodes) {
    const kids = this.parent.kids;
    const flat = nodes.flatMap((n) => (n instanceof FakeElement && n.tagName === '#FRAGMENT' ? n.kids.splice(0) : [n]));
    for (const n of flat) {
      if (n instanceof FakeElement) {
        if (n.parent) n.remove();
        n.parent = this.parent;
      }
    }
    kids.splice(kids.indexOf(this), 0, ...flat);
  }
  after(node) {
    const kids = this.parent.kids;
    node.parent = this.parent;
    kids.splice(kids.indexOf(this) + 1, 0, node);
  }
  replaceChildren(...nodes) { this.kids = []; this.ownText = ''; this.append(...nodes); }
  setAttribute(k, v) { this.attributes.set(k, String(v)); }
  getAttribute(k) { return this.attributes.has(k) ? this.attributes.get(k) : null; }
  hasAttribute(k) { return this.attributes.has(k); }
  removeAttribute(k) { this.attributes.delete(k); }
  scrollIntoView() { this.scrolledIntoView = true; }
  // Moves the focus here: blur where it was, focus here (each with the other as relatedTarget).
  focus() {
    const doc = this.ownerDocument;
    const was = doc ? doc.activeElement : null;
    if (was === this) return;
    if (doc) doc.activeElement = this;
    if (was) was.dispatch('blur', { relatedTarget: this });
    this.dispatch('focus', { relatedTarget: was });
  }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }

  // Dispatches an event; returns it (defaultPrevented tells whether it was taken).
  dispatch(type, init = {}) {
    const event = { type, target: this, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; }, ...init };
    for (let el = event.target; el; el = el.parent) for (const fn of el.listeners[type] || []) fn(event);
    return event;
  }

  all() { return this.children.flatMap((c) => [c, ...c.all()]); }
  contains(other) {
    for (let el = other; el; el = el.parent) if (el === this) return true;
    return false;
  }
  // Only the selectors the parts use: "tag", "tag[data-x]", "[data-x]", ".a.b".
  matches(selector) {
    if (selector.startsWith('.')) return selector.slice(1).split('.').every((c) => this.classes.has(c));
    const m = /^([a-z]*)(?:\[data-([a-z-]+)\])?$/.exec(selector);
    assert.ok(m, 'a selector the stand-in knows: ' + selector);
    const key = m[2] ? m[2].replace(/-([a-z])/g, (_, c) => c.toUpperCase()) : null;
    return (!m[1] || this.tagName === m[1].toUpperCase()) && (!key || key in this.dataset);
  }
  closest(selector) {
    for (let el = this; el; el = el.parent) if (el.matches(selector)) return el;
    return null;
  }
  querySelector(selector) { return this.all().find((e) => e.matches(selector)) || null; }
}

export class FakeDocument {
  constructor() { this.activeElement = null; }
  createElement(tag) { return new FakeElement(tag, this); }
  createDocumentFragment() { return new FakeElement('#fragment', this); }
  // Elements by name: fake.els('box', 'results') → {box, results}.
  els(...names) { return Object.fromEntries(names.map((n) => [n, this.createElement(n === 'results' ? 'ul' : 'div')])); }
}

export const settle = () => new Promise((resolve) => setImmediate(resolve));

// Every request waits until the test answers it: take(what).answer(value) or .fail(error).
export class HeldClient {
  constructor() { this.pending = []; this.log = []; }
  ask(what) {
    let answer;
    let fail;
    const promise = new Promise((resolve, reject) => { answer = resolve; fail = reject; });
    this.pending.push({ what, answer: (r) => { answer(r); return settle(); }, fail: (e) => { fail(e); return settle(); } });
    this.log.push(what);
    return promise;
  }
  about() { return this.ask('about'); }
  hierarchy(lcid) { return this.ask('hierarchy ' + lcid); }
  children(id, lcid) { return this.ask('children ' + id + ' ' + lcid); }
  views(lcid) { return this.ask('views ' + lcid); }
  search(q, lcid, limit, from) { return this.ask('search ' + q + ' ' + lcid + ' ' + limit + (from === undefined ? '' : ' from ' + from)); }
  node(id, lcid) { return this.ask('node ' + id + ' ' + lcid); }
  locate(place) { return this.ask('locate ' + (place.path ? 'path ' + place.path : 'id ' + place.id)); }
  take(what) {
    const i = this.pending.findIndex((p) => p.what === what);
    assert.ok(i >= 0, 'a request for ' + what + ' among: ' + this.pending.map((p) => p.what).join(', '));
    return this.pending.splice(i, 1)[0];
  }
  asked() { return this.pending.map((p) => p.what); }
}

// Timers the test runs by hand: run() fires what is due.
export class HandTimers {
  constructor() { this.next = 1; this.due = new Map(); }
  setTimeout(fn) { const id = this.next++; this.due.set(id, fn); return id; }
  clearTimeout(id) { this.due.delete(id); }
  run() { const fns = [...this.due.values()]; this.due.clear(); for (const fn of fns) fn(); }
}
