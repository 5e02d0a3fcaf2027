// The explorer page: walks the plant's hierarchy one node at a time through the host's JSON API.
//
// The tree keeps every node loaded so far and draws only the rows in view, so that a parent with
// a hundred thousand children opens at once and the page stays responsive. Each drawn row is an
// ARIA treeitem with its level, position and size; the tree itself holds the focus and names the
// active row through aria-activedescendant.
//
// This file only finds the page's elements, makes each part and wires them to one another; what
// each part does is in its own module (pane.js the tree pane, details.js, search.js, goto.js,
// views.js, language.js, status.js, about.js).
import { ApiClient } from './api.js';
import { Tree } from './tree.js';
import { parseLink } from './links.js';
import { readMetrics } from './metrics.js';
import { numbersTag } from './text.js';
import { TreePane } from './pane.js';
import { Details } from './details.js';
import { Status } from './status.js';
import { About, drawModels } from './about.js';
import { ViewPicker } from './views.js';
import { LanguageMenu } from './language.js';
import { Search } from './search.js';
import { GoTo } from './goto.js';

const $ = (id) => document.getElementById(id);

const metrics = readMetrics((name) => getComputedStyle(document.documentElement).getPropertyValue(name));
const client = new ApiClient();
const tree = new Tree(client, () => pane.changed());

const tag = () => numbersTag(tree.lcid, document.documentElement.lang);
const setMessage = (text, error) => status.set(text, error);
const clearMessage = () => status.clear();

const status = new Status({ status: $('status'), banner: $('banner'), bannerText: $('banner-text'), retryAll: $('retry-all') }, {
  facts: () => ({ loaded: tree.loadedCount(), filtering: pane.filtering, hits: pane.hits }),
  down: () => tree.unreachable || about.unreachable || client.unreachable,
  // The model's description is asked again while the server was not reached: its answer says
  // whether it is back, also when nothing of the tree failed.
  retry: () => [tree.retryAll(), about.retry(client.unreachable !== null), views.retry(), search.retry()],
  refocus: () => pane.focus(),
  tag,
});

const about = new About(client, {
  onLoaded: () => {
    views.showModelLine();
    showModels();
    language.fill();
  },
  onFailed: (err) => setMessage('The model could not be described: ' + err.describe(), true),
  onDone: () => status.showBanner(),
});

// The models loaded, in the header, with counts grouped as the page's language groups them.
const showModels = () =>
  drawModels({ box: $('models'), summary: $('models-summary'), body: $('models-body') }, about.info, { tag: tag() });

const pane = new TreePane({ tree: $('tree'), spacer: $('spacer'), filter: $('filter') }, {
  tree,
  metrics,
  clearMessage,
  onSelect: () => details.show(),
  onRefresh: () => {
    details.show();
    status.show();
    status.showBanner();
  },
});

const details = new Details({
  empty: $('details-empty'), body: $('details-body'), crumbs: $('crumbs'), fields: $('fields'), link: $('node-link'),
  error: $('details-error'), copied: $('copied'), copyId: $('copy-id'), note: $('model-note'), facts: $('model-fields'),
  references: $('references'),
}, {
  client,
  tree,
  selected: () => pane.selected,
  reveal: (node) => pane.reveal(node),
  factsCame: (node) => pane.showClass(node),
});

const views = new ViewPicker({ picker: $('view-picker'), menu: $('view'), modelLine: $('model') }, {
  client,
  tree,
  about: () => about.info,
  clearMessage,
  clearPlace: () => pane.clearPlace(),
  tag,
});

const search = new Search({ box: $('search'), results: $('results'), note: $('results-note') }, {
  client,
  lcid: () => tree.lcid,
  open: (place, what) => goTo.openPlace(place, what),
  setMessage,
  clearMessage,
  failed: () => status.showBanner(),
  tag,
});

const language = new LanguageMenu({ menu: $('language') }, {
  tree,
  about: () => about.info,
  clearMessage,
  alsoAsk: () => [views.reload(), search.redo(), showModels()],
});

const goTo = new GoTo({ box: $('goto') }, {
  client,
  tree,
  pane,
  setMessage,
  clearMessage,
  firstViewId: () => views.firstViewId(),
  chooseView: (id) => views.choose(id),
  changeLanguage: (lcid) => language.change(lcid),
});

// The start: the model described, the language of the link or the model, the roots and the
// views, then the place the link names.
async function start() {
  pane.refresh();
  const link = parseLink(location.hash);
  await about.load();
  if (about.info) tree.lcid = about.info.lcid;
  if (link && link.lcid !== null) tree.lcid = link.lcid;
  language.fill();
  showModels();
  await Promise.all([tree.loadRoots(), views.load()]);
  if (link && (link.id || link.path)) await goTo.followLink(link);
  else pane.focus();
}

start();
