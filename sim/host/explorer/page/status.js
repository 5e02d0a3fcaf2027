// The status line under the header (a message about what was just done, and how many nodes are
// loaded or match the filter) and the banner that says the server cannot be reached.
import { count } from './text.js';

export class Status {
  // els: {status, banner, bannerText, retryAll}.
  // facts(): {loaded, filtering, hits}: what the line counts.
  // down(): the ApiError of a request that got no answer, or null.
  // retry(): the promises of everything asked again by "Retry all".
  constructor(els, { facts, down, retry }) {
    this.els = els;
    this.facts = facts;
    this.down = down;
    this.retry = retry;
    this.message = { text: '', error: false };
    els.retryAll.addEventListener('click', () => this.retryAll());
  }

  set(text, error = false) {
    this.message = { text, error };
    this.show();
  }

  // A message is about what was just done; the next thing done takes it away.
  clear() {
    if (this.message.text) this.set('');
  }

  show() {
    const { loaded, filtering, hits } = this.facts();
    const parts = [];
    if (this.message.text) parts.push(this.message.text);
    if (filtering) {
      parts.push('Filter: ' + hits + ' of ' + count(loaded, 'loaded node') + (hits === 1 ? ' matches' : ' match'));
    } else {
      parts.push(count(loaded, 'node') + ' loaded');
    }
    this.els.status.textContent = parts.join(' · ');
    this.els.status.classList.toggle('error', this.message.error);
  }

  showBanner() {
    const down = this.down();
    this.els.banner.hidden = !down;
    if (down) this.els.bannerText.textContent = 'The server cannot be reached: ' + down.detail + '.';
  }

  retryAll() {
    this.clear();
    return Promise.all(this.retry());
  }
}
