// Going to a place: the "Go to" box (an id or a path), a link in the address (at the start and on
// every change of its hash), and the places a search result or the model's links name. Each
// opens the places above the node one after another, as a user opening them would, and says
// with a message when a step is not where it should be.
import { parseLink, placeOf, splitPath } from './links.js';

const nameOf = (n) => n.rec.displayName || n.rec.name;

export class GoTo {
  // els: {box}; tree: the loaded tree; pane: the tree pane (select, refresh, showPlace);
  // setMessage(text, error), clearMessage(): the status line;
  // firstViewId(), chooseView(id): the view picker; changeLanguage(lcid): the language menu.
  // win: where the hash changes (the window; null: none listened to).
  constructor(els, { client, tree, pane, setMessage, clearMessage, firstViewId, chooseView, changeLanguage,
    win = globalThis.window }) {
    this.els = els;
    this.client = client;
    this.tree = tree;
    this.pane = pane;
    this.setMessage = setMessage;
    this.clearMessage = clearMessage;
    this.firstViewId = firstViewId;
    this.chooseView = chooseView;
    this.changeLanguage = changeLanguage;
    if (win) {
      win.addEventListener('hashchange', () => {
        const link = parseLink(win.location.hash);
        if (!link) return;
        // A message is about what was done before the link was followed.
        this.clearMessage();
        this.followLink(link);
      });
    }
    els.box.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      const place = placeOf(event.target.value);
      if (!place) return;
      this.clearMessage();
      this.goTo(place, 'Go to ' + (place.id || place.path));
    });
  }

  // Whether the platform knows a node: it answers a children read of an id it does not know with 404.
  async isKnown(id) {
    try {
      await this.client.children(id, this.tree.lcid);
      return true;
    } catch (err) {
      return err.status !== 404;
    }
  }

  // Why a place is not where it was looked for: gone from there, or never in the model.
  async missing(id, where) {
    return (await this.isKnown(id)) ? id + ', which is not ' + where + ' any more' : id + ', which is not a node of this model';
  }

  // Opens the places `via` (ids, from a root down) one after another, then selects `id` below the
  // last of them: through method 2, as a user opening them would. False (with a message) when a
  // step is not where it should be.
  async walkTo(via, id, what) {
    const tree = this.tree;
    const pane = this.pane;
    if (!tree.roots) await tree.loadRoots();
    if (!tree.roots) return false;
    let list = tree.roots;
    let parent = null;
    for (const step of via) {
      const place = list.find((n) => n.rec.id === step);
      if (!place) {
        const why = await this.missing(step, parent ? 'among the children of ' + nameOf(parent) : 'a root');
        if (parent) pane.select(parent);
        this.setMessage(what + ' leads through ' + why, true);
        return false;
      }
      await tree.open(place);
      if (place.error) {
        pane.refresh();
        pane.select(place);
        return false;
      }
      parent = place;
      list = place.children || [];
    }
    const target = list.find((n) => n.rec.id === id);
    if (!target) {
      const why = await this.missing(id, parent ? 'among the children of ' + nameOf(parent) : 'a root');
      if (parent) pane.select(parent);
      this.setMessage('The node of ' + what.toLowerCase() + ' is ' + why, true);
      return false;
    }
    pane.showPlace(target);
    return true;
  }

  // Opens a place as the server gives it ({view, above, id}), in its view.
  async openPlace(place, what) {
    const wanted = place.view && place.view !== this.firstViewId() ? place.view : null;
    if (wanted !== this.tree.view) await this.chooseView(wanted);
    return this.walkTo(place.above || [], place.id, what);
  }

  // A path by names from the roots of the view shown, for a server that cannot locate one.
  async walkPath(path, what) {
    const tree = this.tree;
    if (!tree.roots) await tree.loadRoots();
    const names = splitPath(path);
    let list = tree.roots || [];
    let found = null;
    for (let i = 0; i < names.length; i++) {
      found = list.find((n) => n.rec.name === names[i]);
      if (!found) break;
      if (i < names.length - 1) {
        await tree.open(found);
        list = found.children || [];
      }
    }
    if (!found) {
      this.setMessage(what + ': no node has the path ' + path, true);
      return false;
    }
    return this.walkTo(found.above.map((n) => n.rec.id), found.rec.id, what);
  }

  // A link names the node and the ids of the places above it, from a root down: the page opens
  // each of them in turn, so that it lands on the same place the link was made from, even for a
  // node listed under several parents or one whose path runs through another view. Without them
  // the server says where the node is.
  async followLink(link) {
    if (link.lcid !== null && link.lcid !== this.tree.lcid) await this.changeLanguage(link.lcid);
    if (link.id && link.via.length) return this.walkTo(link.via, link.id, 'The link');
    if (link.id || link.path) return this.goTo(link.id ? { id: link.id } : { path: link.path }, 'The link');
    return false;
  }

  // Asks the server where a node is (by id or path) and opens it there.
  async goTo(place, what) {
    const tree = this.tree;
    let at;
    try {
      at = await this.client.locate(place);
    } catch (err) {
      if (err.status === 404 && place.path) return this.walkPath(place.path, what);
      if (err.status === 404 && place.id) {
        if (!(await this.isKnown(place.id))) {
          this.setMessage(what + ': ' + place.id + ' is not a node of this model', true);
          return false;
        }
        if (!tree.roots) await tree.loadRoots();
        if ((tree.roots || []).some((n) => n.rec.id === place.id)) return this.walkTo([], place.id, what);
      }
      this.setMessage(what + ': the server cannot say where ' + (place.id || place.path) + ' is (' + err.describe() + ')', true);
      return false;
    }
    if (!at.view) {
      this.setMessage(what + ': ' + (place.id || place.path) + ' is in no view of the model', true);
      return false;
    }
    return this.openPlace(at, what);
  }
}
