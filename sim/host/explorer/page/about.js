// What the server says of the model it serves (/api/about): asked once at the start, and again by
// "Retry all" while it has not answered.

export class About {
  // onLoaded(info): the answer came; onFailed(err): it did not; onDone(): after either.
  constructor(client, { onLoaded = () => {}, onFailed = () => {}, onDone = () => {} } = {}) {
    this.client = client;
    this.info = null;
    this.error = null;
    this.onLoaded = onLoaded;
    this.onFailed = onFailed;
    this.onDone = onDone;
  }

  async load() {
    try {
      this.info = await this.client.about();
      this.error = null;
      this.onLoaded(this.info);
    } catch (err) {
      this.error = err;
      this.onFailed(err);
    }
    this.onDone();
  }

  // Asks again when there is no answer yet, or when `always` (it tells whether the server answers).
  retry(always = false) {
    return this.info && !always ? null : this.load();
  }

  // The error when the server could not be reached at all.
  get unreachable() {
    return this.error && this.error.unreachable ? this.error : null;
  }
}
