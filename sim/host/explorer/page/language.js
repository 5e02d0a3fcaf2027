// The language menu: the model's languages, and what changes with the language.

export class LanguageMenu {
  // els: {menu}; tree: the loaded tree (its lcid); about(): what the server says of its model, or
  // null; alsoAsk(): the promises of the other answers asked again in the new language (null for
  // none).
  constructor(els, { tree, about, clearMessage, alsoAsk = () => [], doc = globalThis.document }) {
    this.els = els;
    this.tree = tree;
    this.about = about;
    this.clearMessage = clearMessage;
    this.alsoAsk = alsoAsk;
    this.doc = doc;
    els.menu.addEventListener('change', () => this.change(Number(els.menu.value)));
  }

  change(lcid) {
    this.clearMessage();
    this.els.menu.value = String(lcid);
    return Promise.all([this.tree.changeLanguage(lcid), ...this.alsoAsk()]);
  }

  fill() {
    const menu = this.els.menu;
    const tree = this.tree;
    menu.replaceChildren();
    // The model's languages, and the one asked for when the model has no texts in it (they fall
    // back to the invariant text).
    const known = this.about() || {};
    const languages = (known.languages || []).slice();
    const named = (lcid) => (lcid === known.lcid && known.lcidName ? known.lcidName : 'LCID ' + lcid);
    if (!languages.some((l) => l.lcid === tree.lcid)) languages.push({ lcid: tree.lcid, name: named(tree.lcid) });
    for (const l of languages) {
      const option = this.doc.createElement('option');
      option.value = String(l.lcid);
      option.textContent = l.name + ' (' + l.lcid + ')';
      menu.append(option);
    }
    menu.value = String(tree.lcid);
  }
}
