// The language menu: the model's languages and the one asked for, and what a change asks again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LanguageMenu } from '../../../sim/host/explorer/page/language.js';
import { FakeDocument } from './fixtures.mjs';

const ABOUT = { lcid: 1033, lcidName: 'English', languages: [{ lcid: 1033, name: 'English' }, { lcid: 1031, name: 'Deutsch' }] };

test('the language menu: the model\'s languages and the one asked for; a change asks the tree first', async () => {
  const doc = new FakeDocument();
  const els = doc.els('menu');
  const order = [];
  const tree = { lcid: 1036, changeLanguage: (lcid) => { order.push('tree ' + lcid); tree.lcid = lcid; return 'tree'; } };
  const about = { ...ABOUT };
  const menu = new LanguageMenu(els, { tree, doc, about: () => about, clearMessage: () => order.push('message'),
    alsoAsk: () => { order.push('others in ' + tree.lcid); return [null, 'search']; } });
  menu.fill();
  assert.deepEqual(els.menu.options.map((o) => o.textContent), ['English (1033)', 'Deutsch (1031)', 'LCID 1036 (1036)']);
  assert.equal(els.menu.value, '1036');
  tree.lcid = 1033;
  menu.fill();
  assert.equal(els.menu.options.length, 2, 'a language of the model is listed once');
  els.menu.value = '1031';
  els.menu.dispatch('change');
  assert.deepEqual(order, ['message', 'tree 1031', 'others in 1031']);
  assert.deepEqual(await menu.change(1033), ['tree', null, 'search']);
  assert.equal(els.menu.value, '1033');
});
