// The status line under the header (a message about what was just done, and how many nodes are
// loaded or match the filter) and the banner that says the server cannot be reached.
import { count, grouped } from './text.js';

export class Status {
  // els: {status, banner, bannerText, retryAll}.
  // facts(): {loaded, filtering, hits}: what the line counts.
  // down(): the ApiError of a request that got no answer, or null.
  // retry(): the promises of everything asked again by "Retry all".
  // refocus(): where the focus goes when the banner that held it goes; tag(): the language whose
  // digit grouping the counts take.
  constructor(els, { facts, down, retry, refocus = () => {}, tag = () => '' }) {
    this.els = els;
    this.tag = tag;
    this.facts = facts;
    this.down = down;
    this.retry = retry;
    this.refocus = refocus;
    this.message = { text: '', error: false };
    els.retryAll.addEventListener('click', () => this.retryAll());
  }

  set(text, error = false) {
    this.message = { text, error };
    this.show();
    this.showBanner(); // a request that failed for want of the server says so at the top too
  }

  // A message is about what was just done; the next thing done takes it away.
  clear() {
    if (this.message.text) this.set('');
  }

  show() {
    const { loaded, filtering, hits } = this.facts();
    const tag = this.tag();
    const parts = [];
    if (this.message.text) parts.push(this.message.text);
    if (filtering) {
      parts.push('Filter: ' + grouped(hits, tag) + ' of ' + count(loaded, 'loaded node', undefined, tag) +
        (hits === 1 ? ' matches' : ' match'));
    } else {
      parts.push(count(loaded, 'node', undefined, tag) + ' loaded');
    }
    this.els.status.textContent = parts.join(' · ');
    this.els.status.classList.toggle('error', this.message.error);
  }

  showBanner() {
    const down = this.down();
    const banner = this.els.banner;
    // A hidden button loses the focus to the page's body: it goes somewhere useful instead.
    const focused = !down && !banner.hidden && banner.contains(banner.ownerDocument.activeElement);
    banner.hidden = !down;
    if (down) this.els.bannerText.textContent = 'The server cannot be reached: ' + down.detail + '.';
    if (focused) this.refocus();
  }

  retryAll() {
    this.clear();
    return Promise.all(this.retry());
  }
}
