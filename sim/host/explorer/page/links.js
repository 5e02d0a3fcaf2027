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

// The REF text form the host prints: six hexadecimal fields with dots between them.
const REF_TEXT = /^[0-9a-f]{1,8}(\.[0-9a-f]{1,8}){5}$/i;

// A NodeId in the forms the server takes: ns=K;..., nsu=URI;..., or i=/s=/g=/b= of the core.
const NODEID_TEXT = /^(ns=\d+;|nsu=[^;]+;)?[isgb]=/;

// What a "go to" text names: {id} for a REF in the host's text form, {id, nodeId: true} for a
// NodeId, else {path}; null for blank.
export function placeOf(text) {
  const t = (text || '').trim();
  if (!t) return null;
  if (REF_TEXT.test(t)) return { id: t };
  if (NODEID_TEXT.test(t)) return { id: t, nodeId: true };
  return { path: t.replace(/^\/+/, '') };
}

// The names of a path from a view's root down ("A/B\/C" is "A", "B/C"; "\\" is a backslash).
export function splitPath(path) {
  const names = [];
  let name = '';
  for (let i = 0; i < path.length; i++) {
    const c = path[i];
    if (c === '\\' && i + 1 < path.length) {
      name += path[++i];
    } else if (c === '/') {
      names.push(name);
      name = '';
    } else {
      name += c;
    }
  }
  names.push(name);
  return names.filter((n) => n !== '');
}

// A link to a node by its id alone: the server says where it is.
export function linkToId(id, lcid) {
  const params = new URLSearchParams();
  params.set('id', id);
  if (lcid !== null && lcid !== undefined) params.set('lcid', String(lcid));
  return '#' + params.toString();
}
