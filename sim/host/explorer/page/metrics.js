// The tree's sizes come from the style sheet alone (--row, --error-lines, --indent on :root); the
// script reads them there instead of keeping copies.

// read(name): the custom property's value as the style sheet gives it (getPropertyValue).
export function readMetrics(read) {
  const px = (name) => {
    const text = String(read(name) || '').trim();
    const m = /^(\d+(?:\.\d+)?)(px)?$/.exec(text);
    if (!m || !(Number(m[1]) > 0)) throw new Error('the style sheet gives no ' + name + ' (' + JSON.stringify(text) + ')');
    return Number(m[1]);
  };
  const row = px('--row');
  return { row, errorRow: row * px('--error-lines'), indent: px('--indent') };
}
