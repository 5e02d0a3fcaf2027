// Links to a place: #id=ID&via=ID,ID...&lcid=N. `via` names the places above the node from its
// root down, so the page can open each in turn and land where the link was made; without it the
// server says where the node is. `lcid` alone sets the language.

export function parseLink(hash) {
  const text = (hash || '').replace(/^#/, '');
  if (!text) return null;
  const params = new URLSearchParams(text);
  const id = params.get('id') || null;
  const path = params.get('path') || null;
  let lcid = null;
  if (params.has('lcid')) {
    const value = params.get('lcid');
    lcid = /^\d+$/.test(value) ? Number(value) : null;
  }
  if (!id && !path && lcid === null) return null;
  const via = (params.get('via') || '').split(',').filter((s) => s);
  return { id, path, via, lcid };
}

// node: a TreeNode (rec.id, and the places above it).
export function linkFor(node, lcid) {
  const via = node.above.map((n) => n.rec.id);
  const params = new URLSearchParams();
  params.set('id', node.rec.id || '');
  if (via.length) params.set('via', via.join(','));
  params.set('lcid', String(lcid));
  return '#' + params.toString();
}
