// The page's small texts: counts, and the language tag of an LCID.

// A number with the digit grouping of a language (a BCP 47 tag): "100,000" in English, "100.000"
// in German; without a tag, or one the browser does not know, its digits alone.
export function grouped(n, tag = '') {
  if (!tag || typeof n !== 'number') return String(n);
  try {
    return new Intl.NumberFormat(tag).format(n);
  } catch (e) {
    return String(n);
  }
}

// "1 node", "2 nodes", "0 nodes"; tag: the language whose digit grouping the number takes.
export function count(n, noun, plural = noun + 's', tag = '') {
  return grouped(n, tag) + ' ' + (n === 1 ? noun : plural);
}

// The BCP 47 tags of the LCIDs the platform's locale table knows; the invariant text (127) has no
// language of its own.
const TAGS = new Map([
  [1028, 'zh-TW'], [1029, 'cs'], [1031, 'de'], [1033, 'en'], [1034, 'es'], [1036, 'fr'], [1040, 'it'],
  [1041, 'ja'], [1042, 'ko'], [1043, 'nl'], [1045, 'pl'], [1046, 'pt-BR'], [1049, 'ru'], [1053, 'sv'],
  [2052, 'zh-CN'], [2055, 'de-CH'], [2057, 'en-GB'], [2070, 'pt'], [3079, 'de-AT'], [3084, 'fr-CA'],
]);

// The tag for the `lang` attribute of texts in that language: '' (unknown) for the invariant
// text and an LCID without a tag.
export function languageTag(lcid) {
  return TAGS.get(lcid) || '';
}

// The language whose digit grouping the page's counts take: the one its texts are asked in, or
// the page's own for the invariant text.
export function numbersTag(lcid, pageTag = 'en') {
  return languageTag(lcid) || pageTag;
}

// The short tag the tree shows for a node's class.
const CLASS_TAGS = new Map([
  ['Object', 'Obj'], ['Variable', 'Var'], ['Method', 'Meth'], ['ObjectType', 'ObjT'], ['VariableType', 'VarT'],
  ['ReferenceType', 'RefT'], ['DataType', 'DT'], ['View', 'View'],
]);

export function classTag(nodeClass) {
  if (!nodeClass) return '';
  return CLASS_TAGS.get(nodeClass) || String(nodeClass).slice(0, 4);
}
