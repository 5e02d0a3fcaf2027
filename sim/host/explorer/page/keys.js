// What the tree's keys do, apart from the page: where a move lands, and the type-ahead.

// The row a move key lands on, or -1 when it stays. index: the active row (-1: none);
// pageRows: how many rows fit in the tree's view.
export function moveTarget(model, index, key, pageRows) {
  const n = model.length;
  if (n === 0) return -1;
  const page = Math.max(1, pageRows | 0);
  switch (key) {
    case 'ArrowDown':
      return index < 0 ? model.first() : model.nodeFrom(index + 1, 1);
    case 'ArrowUp':
      return index < 0 ? model.first() : model.nodeFrom(index - 1, -1);
    case 'Home':
      return model.first();
    case 'End':
      return model.last();
    case 'PageDown': {
      const j = Math.min(n - 1, Math.max(index, 0) + page);
      const down = model.nodeFrom(j, -1);
      return down > index ? down : model.nodeFrom(j, 1);
    }
    case 'PageUp': {
      const j = Math.max(0, index - page);
      const up = model.nodeFrom(j, 1);
      return up >= 0 && up < index ? up : model.nodeFrom(j, -1);
    }
    default:
      return -1;
  }
}

// Letters typed in quick succession pick the next row whose label starts with them; the same
// letter again goes on to the next such row.
export class TypeAhead {
  constructor(pauseMs = 800) {
    this.pause = pauseMs;
    this.text = '';
    this.last = -Infinity;
  }

  // Another key ends what was typed.
  reset() {
    this.text = '';
  }

  // The text typed so far with this character.
  add(char, now) {
    if (now - this.last > this.pause) this.text = '';
    this.last = now;
    this.text += char.toLowerCase();
    return this.text;
  }

  // The place row to go to from row `from`, or -1. labelOf(row) gives the row's shown text.
  find(model, from, labelOf) {
    const text = this.text;
    if (!text) return -1;
    const same = [...text].every((c) => c === text[0]);
    // A repeated letter cycles through the rows it starts; a longer text stays on the active row
    // while it still matches.
    const prefix = same ? text[0] : text;
    const start = same || from < 0 ? from + 1 : from;
    const rows = model.rows;
    const n = rows.length;
    for (let k = 0; k < n; k++) {
      const j = (start + k) % n;
      const row = rows[j];
      if (row.kind === 'node' && labelOf(row).toLowerCase().startsWith(prefix)) return j;
    }
    return -1;
  }
}

// A key that types into the type-ahead: one printable character, no modifier but Shift.
export function isTyping(event) {
  return event.key.length === 1 && event.key !== ' ' && event.key !== '*' && !event.altKey && !event.ctrlKey &&
    !event.metaKey;
}
