// Reading a JSON array as it arrives: the bytes go in chunk by chunk, as the network gives them,
// and every element that is whole comes out at once, so that the first rows of a long answer are
// drawn while the rest is still on its way.
//
// The reader only finds where the elements end (outside strings, at depth 0: a comma or the
// closing bracket); each run of whole elements is then read by JSON.parse, which checks it. The
// bytes are decoded in stream mode, so a character whose bytes fall into two chunks comes whole.
//
// Most chunks are read without looking at each character: what has come, up to its last closing
// brace, is given to JSON.parse as it is. When that parses, the brace closed an element at depth
// 0 (JSON.parse would have found a string or an element left open otherwise), and only the rest
// is scanned. When it does not, the characters are scanned as above until the next element ends.

// The answer does not begin as an array does: the caller reads it whole to say what it is.
export class NotAnArray extends Error {
  constructor() {
    super('not an array');
    this.name = 'NotAnArray';
  }
}

// The answer began as an array but is not a well-formed one (or ends before its end).
export class Malformed extends Error {
  constructor(what) {
    super(what);
    this.name = 'Malformed';
  }
}

const BEFORE = 0; // before the opening bracket
const INSIDE = 1; // among the elements
const AFTER = 2;  // after the closing bracket: only white space may follow

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COMMA = 0x2c;
const OPEN_BRACKET = 0x5b;
const CLOSE_BRACKET = 0x5d;
const OPEN_BRACE = 0x7b;
const CLOSE_BRACE = 0x7d;

const isSpace = (c) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

export class ArrayReader {
  constructor() {
    this.decoder = new TextDecoder('utf-8');
    this.text = '';       // what came and is not read yet, from the first element not read
    this.at = 0;          // how far this.text is scanned
    this.state = BEFORE;
    this.depth = 0;       // nesting within the element being scanned
    this.inString = false;
    this.led = false;     // this.text follows an element already read: a comma or the end comes first
    this.quick = true;    // the next chunk is first tried as a whole (see above)
    this.count = 0;       // elements read so far
  }

  // One chunk of the body's bytes; the elements it completed, in order (often none).
  push(bytes) {
    return this.take(this.decoder.decode(bytes, { stream: true }));
  }

  // The body has ended: the last elements, or a Malformed when the array is not closed.
  end() {
    const last = this.take(this.decoder.decode());
    if (this.state !== AFTER) throw new Malformed('the answer ends inside its array');
    return last;
  }

  take(more) {
    let text = this.text + more;
    let quick = null;
    if (this.state === INSIDE && this.quick && !this.led) {
      const brace = text.lastIndexOf('}');
      if (brace >= 0) {
        try {
          quick = JSON.parse('[' + text.slice(0, brace + 1) + ']');
        } catch (e) {
          // Not whole there (a brace in a string, or something else): scanned until the next
          // element ends.
          this.quick = false;
        }
        if (quick) {
          this.count += quick.length;
          text = text.slice(brace + 1);
          this.at = 0;
          this.depth = 0;
          this.inString = false;
          this.led = true;
        }
      }
    }
    const scanned = this.scan(text);
    if (!quick) return scanned;
    for (const e of scanned) quick.push(e);
    return quick;
  }

  // Scans text from this.at on, carrying on where the chunk before stopped; the elements of the
  // runs it completed.
  scan(text) {
    let i = this.at;
    let cut = -1; // the end of the last whole element scanned (its comma or the closing bracket)
    let closed = false;
    let n = text.length;
    while (i < n) {
      if (this.inString) {
        // To the closing quote: one that an odd number of backslashes precedes is escaped.
        let q = text.indexOf('"', i);
        for (;;) {
          if (q < 0) break;
          let slashes = 0;
          for (let k = q - 1; text.charCodeAt(k) === BACKSLASH; k--) slashes++;
          if (slashes % 2 === 0) break;
          q = text.indexOf('"', q + 1);
        }
        if (q < 0) {
          i = n;
          break;
        }
        this.inString = false;
        i = q + 1;
        continue;
      }
      const c = text.charCodeAt(i);
      if (this.led && this.state === INSIDE) {
        // After an element read as a whole: white space, then its comma or the end.
        if (c === COMMA) {
          this.led = false;
          text = text.slice(i + 1);
          n = text.length;
          i = 0;
          continue;
        }
        if (c === CLOSE_BRACKET) {
          this.led = false;
          this.state = AFTER;
        } else if (!isSpace(c)) {
          throw new Malformed('a comma is missing');
        }
      } else if (this.state === INSIDE) {
        if (c === QUOTE) this.inString = true;
        else if (c === OPEN_BRACE || c === OPEN_BRACKET) this.depth++;
        else if (c === CLOSE_BRACE || c === CLOSE_BRACKET) {
          if (this.depth > 0) this.depth--;
          else if (c === CLOSE_BRACKET) {
            cut = i;
            closed = true;
            this.state = AFTER;
          } else {
            throw new Malformed('a closing brace that closes nothing');
          }
        } else if (c === COMMA && this.depth === 0) cut = i;
      } else if (!isSpace(c)) {
        if (this.state === AFTER) throw new Malformed('more after the end of the array');
        if (c !== OPEN_BRACKET) {
          this.text = text; // all that came: the caller reads the rest to say what it is
          throw new NotAnArray();
        }
        this.state = INSIDE;
        text = text.slice(i + 1);
        n = text.length;
        i = 0;
        continue;
      }
      i++;
    }
    if (cut < 0) {
      this.text = text;
      this.at = i;
      return [];
    }
    const run = text.slice(0, cut);
    this.text = text.slice(cut + 1);
    this.at = i - cut - 1;
    this.quick = true;
    return this.read(run, closed);
  }

  // A run of whole elements, separated by commas; the last run ends at the closing bracket.
  read(run, closed) {
    if (/^[ \t\n\r]*$/.test(run)) {
      // Only "[]" may have nothing between its brackets; "[,", ",," and ",]" are not arrays.
      if (closed && this.count === 0) return [];
      throw new Malformed('an element is missing');
    }
    let elements;
    try {
      elements = JSON.parse('[' + run + ']');
    } catch (e) {
      throw new Malformed(e.message);
    }
    this.count += elements.length;
    return elements;
  }
}
