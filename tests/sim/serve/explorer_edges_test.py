"""The explorer page's edges in a headless Chromium: narrow windows, stale errors, contrast, the
search box's roles, focus after a retry, a wrapping header, the reference table, a server that is
down for a search or a go-to, digit grouping, and axe-core's check of the main states.

It uses the browser and the page helpers of explorer_browser_test.py. axe-core comes from
tests/sim/serve/axe (scripts/setup test installs it there), or where TALVIK_AXE points.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import explorer_browser_test as browser  # noqa: E402
from serving import Server  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

AXE = os.environ.get("TALVIK_AXE") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "axe", "node_modules",
                                                   "axe-core", "axe.min.js")


def axe_source():
    try:
        with open(AXE, encoding="utf-8") as f:
            return f.read()
    except OSError as e:
        raise AssertionError(f"cannot read axe-core at {AXE} ({e.strerror}): scripts/setup test installs it") from e


# The contrast of each element's text against the first opaque background behind it, as WCAG
# reckons it: [(what, ratio)]. arguments[0]: a CSS selector.
CONTRAST_SCRIPT = """
const rgb = (text) => (text.match(/[\\d.]+/g) || []).map(Number);
const luminance = ([r, g, b]) => {
  const f = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
};
const background = (el) => {
  for (; el; el = el.parentElement) {
    const c = rgb(getComputedStyle(el).backgroundColor);
    if (c.length === 3 || (c.length === 4 && c[3] === 1)) return c.slice(0, 3);
  }
  return [255, 255, 255];
};
return [...document.querySelectorAll(arguments[0])].map((el) => {
  const a = luminance(rgb(getComputedStyle(el).color));
  const b = luminance(background(el));
  const row = el.closest('.row');
  const state = row ? (row.getAttribute('aria-selected') === 'true' ? 'selected' : row.classList.contains('active') ?
    'active' : 'plain') : '';
  return [el.className + (el.dataset.class ? ' ' + el.dataset.class : '') + ' ' + state,
          (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)];
});
"""


class Edges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.profile = browser.tempfile.mkdtemp(prefix="talvik-chromium-")
        cls.driver = browser.start_browser(cls.profile)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        browser.shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.driver.set_window_size(1280, 800)
        self.dark(False)

    def page(self, server):
        return browser.Page(self, self.driver, server)

    def dark(self, on):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark" if on else "light"}]})

    def axe(self):
        """axe-core's violations on the page as it is: [(rule, impact, [targets])]."""
        self.driver.set_script_timeout(browser.WAIT)
        if not self.driver.execute_script("return !!window.axe"):
            self.driver.execute_script(axe_source() + "\n;window.axe = axe;")
        found = self.driver.execute_async_script("""
          const done = arguments[arguments.length - 1];
          axe.run(document, {resultTypes: ['violations']}).then(
            (r) => done(r.violations.map((v) => [v.id, v.impact, v.nodes.map((n) => n.target.join(' '))])),
            (e) => done([['axe failed', String(e), []]]));""")
        return [tuple(v) for v in found]

    def many_model(self, many=3000):
        """A model of one root, Many, with `many` children Item0000...: its path."""
        path = os.path.join(browser.ARTIFACTS, "edges-many.NodeSet2.xml")
        os.makedirs(browser.ARTIFACTS, exist_ok=True)
        browser.write_model(path, "urn:talvik:test:many", [(1, "Many", "Many", None)] +
                            [(i + 2, f"Item{i:04d}", f"Item {i}", 1) for i in range(many)])
        self.addCleanup(os.remove, path)
        return path

    def test_the_tree_is_its_own_scroller_at_every_width(self):
        with Server(host_args=["--model", self.many_model()]) as server:
            p = self.page(server)
            for width, height in [(1280, 800), (760, 700), (420, 640)]:
                with self.subTest(width=width):
                    self.driver.set_window_size(width, height)
                    p.open()
                    p.wait(lambda: self.driver.execute_script("return document.documentElement.clientWidth") <= width,
                           f"a window {width} px wide")
                    p.toggle("Many")
                    p.opened_to("Many", 2)
                    box = self.driver.execute_script("""
                      const t = document.getElementById('tree');
                      return {client: t.clientHeight, scroll: t.scrollHeight, window: window.innerHeight,
                              drawn: t.querySelectorAll('[role=treeitem]').length};""")
                    self.assertLess(box["drawn"], 200, f"only the rows in view are drawn: {box}")
                    self.assertLess(box["client"], box["window"], f"the tree fits in the window: {box}")
                    self.assertGreater(box["scroll"], box["client"], f"the tree scrolls itself: {box}")
                    # Its keys move through the level within the tree's own view.
                    p.click('[role=treeitem][data-name="Item0000"] .label')
                    p.keys(Keys.PAGE_DOWN, Keys.PAGE_DOWN)
                    self.assertTrue(p.in_view(p.active()), p.active())
                    p.shot(f"edges-many-{width}")
            self.assertEqual(server.stop(), 0, server.stderr())

    def details_model(self):
        path = os.path.join(browser.ARTIFACTS, "edges-facts.NodeSet2.xml")
        os.makedirs(browser.ARTIFACTS, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(browser.DETAILS_MODEL)
        self.addCleanup(os.remove, path)
        return path

    def test_an_error_goes_when_a_link_is_followed(self):
        with Server(host_args=["--model", self.details_model()]) as server:
            p = self.page(server)
            p.open()
            p.toggle("Line")
            p.opened_to("Line", 2)
            cell = p.row("Cell")["id"]
            status = self.driver.find_element(By.ID, "status")

            def fail_a_link():
                self.driver.execute_script("location.hash = '#id=ffff.99.0.0.0.0&lcid=1033'")
                p.wait(lambda: "is not a node of this model" in p.status(), "the link's error")

            # Another link in the address.
            fail_a_link()
            self.driver.execute_script("location.hash = arguments[0]", f"#id={cell}&lcid=1033")
            p.wait(lambda: (p.row("Cell") or {}).get("selected"), "Cell, from the link")
            self.assertNotIn("is not a node", p.status())
            self.assertNotIn("error", status.get_attribute("class"))
            # A link of the details: a reference's target.
            goto = self.driver.find_element(By.ID, "goto")
            goto.send_keys("Line/Cell/Station/Speed", Keys.ENTER)
            p.wait(lambda: (p.row("Speed") or {}).get("selected") and
                   self.driver.find_elements(By.XPATH, "//table[@id='references']//tr[contains(., 'inverse')]//a"),
                   "the references of Speed")
            fail_a_link()
            self.driver.find_element(By.XPATH, "//table[@id='references']//tr[contains(., 'inverse')]//a").click()
            p.wait(lambda: (p.row("Station") or {}).get("selected"), "the reference's target")
            self.assertNotIn("is not a node", p.status())
            self.assertEqual(server.stop(), 0, server.stderr())
    def test_tags_and_names_in_the_tree_have_enough_contrast(self):
        with Server(host_args=["--model", self.details_model()]) as server:
            p = self.page(server)
            p.open()
            goto = self.driver.find_element(By.ID, "goto")
            for name in ["Start", "Speed"]:  # each selected once: the platform gives its class
                goto.clear()
                goto.send_keys(f"Line/Cell/Station/{name}", Keys.ENTER)
                p.wait(lambda: (p.row(name) or {}).get("selected") and (p.row(name) or {}).get("tag"), f"{name}'s tag")
            low = []
            for dark in (False, True):
                self.dark(dark)
                for selected in ["Speed", "Station", "Start"]:
                    p.click(f'[role=treeitem][data-name="{selected}"] .label')
                    p.wait(lambda: p.row(selected)["selected"], f"{selected} selected")
                    for what, ratio in self.driver.execute_script(CONTRAST_SCRIPT, "#tree .row .tag, #tree .row .name"):
                        if ratio < 4.5:
                            low.append((("dark " if dark else "light ") + what, round(ratio, 2)))
            self.assertEqual(sorted(set(low)), [], "texts in the tree below 4.5:1")
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_the_search_box_is_a_combobox_and_its_results_take_the_focus(self):
        with Server() as server:
            p = self.page(server)
            p.open()
            box = self.driver.find_element(By.ID, "search")
            results = self.driver.find_element(By.ID, "results")
            self.assertEqual((box.get_attribute("role"), box.get_attribute("aria-expanded"),
                              box.get_attribute("aria-controls")), ("combobox", "false", "results"))
            box.send_keys("T30")
            p.wait(lambda: results.is_displayed() and len(results.find_elements(By.CSS_SELECTOR, "li")) > 1,
                   "two results or more")
            self.assertEqual(box.get_attribute("aria-expanded"), "true")
            # Tab goes from the box into the list, which stays open; its keys are the box's.
            box.send_keys(Keys.TAB)
            active = lambda: self.driver.execute_script("return document.activeElement.id")  # noqa: E731
            self.assertEqual(active(), "results")
            self.assertTrue(results.is_displayed())
            first = results.find_elements(By.CSS_SELECTOR, "li")[0].get_attribute("data-name")
            second = results.find_elements(By.CSS_SELECTOR, "li")[1].get_attribute("data-name")
            self.driver.switch_to.active_element.send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN, Keys.ARROW_UP)
            marked = results.find_elements(By.CSS_SELECTOR, 'li[aria-selected="true"]')
            self.assertEqual([li.get_attribute("data-name") for li in marked], [first])
            self.assertEqual(results.get_attribute("aria-activedescendant"), "result-0")
            self.driver.switch_to.active_element.send_keys(Keys.ARROW_DOWN, Keys.ENTER)
            p.wait(lambda: (p.row(second) or {}).get("selected"), f"{second}, chosen in the list")
            self.assertFalse(results.is_displayed())
            # Escape in the list closes it and gives the focus back to the box.
            box.click()
            p.wait(lambda: results.is_displayed(), "the results again")
            box.send_keys(Keys.TAB)
            self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
            self.assertFalse(results.is_displayed())
            self.assertEqual(active(), "search")
            # Leaving the list for elsewhere closes it.
            box.send_keys(Keys.ARROW_DOWN)
            box.send_keys(Keys.TAB)
            self.assertTrue(results.is_displayed())
            self.driver.switch_to.active_element.send_keys(Keys.TAB)
            self.assertFalse(results.is_displayed())
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_the_focus_goes_to_the_tree_after_retry_all(self):
        with Server() as server:
            p = self.page(server)
            p.open()
            banner = self.driver.find_element(By.ID, "banner")
            for press in ("click", "Enter"):
                with self.subTest(press=press):
                    p.offline(True)
                    try:
                        p.key_event("F5")  # the root asked again, while the server cannot be reached
                        p.wait(lambda: banner.is_displayed() and p.idle(), "the banner")
                    finally:
                        p.offline(False)
                    retry = self.driver.find_element(By.ID, "retry-all")
                    if press == "click":
                        retry.click()
                    else:
                        self.driver.execute_script("arguments[0].focus()", retry)
                        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
                    p.wait(lambda: not banner.is_displayed() and p.idle(), "the banner gone")
                    self.assertEqual(self.driver.execute_script("return document.activeElement.id"), "tree")
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_the_status_line_shows_whole_when_the_header_wraps(self):
        with Server() as server:
            p = self.page(server)
            for width, height in [(1280, 800), (900, 400), (600, 500), (420, 420)]:
                with self.subTest(width=width, height=height):
                    self.driver.set_window_size(width, height)
                    p.open()
                    goto = self.driver.find_element(By.ID, "goto")
                    goto.send_keys("Riverside/" + "/".join(f"no-such-place-{i}" for i in range(8)), Keys.ENTER)
                    p.wait(lambda: "no node has the path" in p.status(), "the go-to's error")
                    box = self.driver.execute_script("""
                      const s = document.getElementById('status');
                      const r = s.getBoundingClientRect();
                      return {scroll: s.scrollHeight, client: s.clientHeight, top: r.top, bottom: r.bottom,
                              header: document.querySelector('header').getBoundingClientRect().bottom,
                              panes: document.querySelector('main').getBoundingClientRect().top};""")
                    self.assertLessEqual(box["scroll"], box["client"] + 1, f"the status line is clipped: {box}")
                    self.assertLessEqual(box["header"], box["top"] + 1, f"the header covers the status line: {box}")
                    self.assertLessEqual(box["bottom"], box["panes"] + 1, f"the panes cover the status line: {box}")
                    p.shot(f"edges-status-{width}x{height}")
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_the_reference_table_keeps_its_words_whole(self):
        # Long string ids for targets: the table is narrower than its text wants.
        path = os.path.join(browser.ARTIFACTS, "edges-long.NodeSet2.xml")
        parts = "".join(
            f'<UAObject NodeId="ns=1;s=Plant.CleanWaterTank.TemperatureSensors.EasternSide.Sensor{i}" '
            f'BrowseName="1:Sensor{i}"><DisplayName>Sensor {i}</DisplayName><References>'
            '<Reference ReferenceType="i=47" IsForward="false">ns=1;s=Plant</Reference>'
            '<Reference ReferenceType="i=40">i=58</Reference></References></UAObject>\n' for i in range(4))
        with open(path, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?>\n'
                    '<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">\n'
                    "<NamespaceUris><Uri>urn:talvik:test:long</Uri></NamespaceUris>\n"
                    '<UAObject NodeId="ns=1;s=Plant" BrowseName="1:Plant"><DisplayName>Plant</DisplayName>'
                    '<References><Reference ReferenceType="i=35" IsForward="false">i=85</Reference>'
                    '<Reference ReferenceType="i=40">i=58</Reference></References></UAObject>\n'
                    + parts + "</UANodeSet>\n")
        self.addCleanup(os.remove, path)
        with Server(host_args=["--model", browser.serving.model("Opc.Ua.NodeSet2.xml"), path]) as server:
            p = self.page(server)
            for width in (1280, 900, 780, 420):
                with self.subTest(width=width):
                    self.driver.set_window_size(width, 700)
                    p.open()
                    goto = self.driver.find_element(By.ID, "goto")
                    goto.send_keys("Plant", Keys.ENTER)
                    p.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#references tbody tr")) >= 5,
                           "the references")
                    # A word on two lines has two boxes.
                    broken = self.driver.execute_script("""
                      const out = [];
                      const cells = '#references th, #references td:nth-child(1), #references td:nth-child(2)';
                      for (const cell of document.querySelectorAll(cells)) {
                        const text = cell.firstChild && cell.firstChild.nodeType === 3 ? cell.firstChild
                          : cell.querySelector('a') && cell.querySelector('a').firstChild;
                        if (!text) continue;
                        for (const m of text.textContent.matchAll(/\\S+/g)) {
                          const r = document.createRange();
                          r.setStart(text, m.index);
                          r.setEnd(text, m.index + m[0].length);
                          const tops = new Set([...r.getClientRects()].map((b) => Math.round(b.top)));
                          if (tops.size > 1) out.push(m[0]);
                        }
                      }
                      return out;""")
                    self.assertEqual(broken, [], f"words broken at {width} px")
                    self.driver.execute_script("document.getElementById('references').scrollIntoView()")
                    p.shot(f"edges-references-{width}")
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_a_search_or_go_to_without_the_server_shows_the_banner(self):
        with Server() as server:
            p = self.page(server)
            p.open()
            banner = self.driver.find_element(By.ID, "banner")
            search = self.driver.find_element(By.ID, "search")
            goto = self.driver.find_element(By.ID, "goto")
            note = lambda: self.driver.find_element(By.ID, "results-note").text  # noqa: E731
            p.offline(True)
            try:
                search.send_keys("T30")
                p.wait(lambda: note().startswith("The search failed: No answer"), "the search's failure")
                p.wait(lambda: banner.is_displayed(), "the banner after a failed search")
            finally:
                p.offline(False)
            # Retry all asks the search again too.
            self.driver.find_element(By.ID, "retry-all").click()
            p.wait(lambda: not banner.is_displayed() and "found" in note(), "the search's answer, and no banner")
            p.offline(True)
            try:
                goto.send_keys("RiversideWaterWorks/Storage", Keys.ENTER)
                p.wait(lambda: "the server cannot say where" in p.status(), "the go-to's failure")
                p.wait(lambda: banner.is_displayed(), "the banner after a failed go-to")
            finally:
                p.offline(False)
            self.driver.find_element(By.ID, "retry-all").click()
            p.wait(lambda: not banner.is_displayed(), "the banner gone once the server answers")
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_counts_are_grouped_as_the_language_of_the_page_groups_digits(self):
        with Server(host_args=["--model", self.many_model()]) as server:
            p = self.page(server)
            note = lambda: self.driver.find_element(By.ID, "results-note").text  # noqa: E731
            for lcid, group in [(1033, ","), (1031, ".")]:
                with self.subTest(lcid=lcid):
                    self.driver.get(server.url + f"#lcid={lcid}")
                    self.driver.refresh()
                    p.wait(lambda: p.row("Many"), "the root")
                    p.toggle("Many")
                    p.opened_to("Many", 2)
                    n = lambda k: f"3{group}{k:03d}"  # noqa: E731
                    p.wait(lambda: p.status() == f"{n(1)} nodes loaded", f"{n(1)} nodes loaded")
                    views = [o.text for o in self.driver.find_elements(By.CSS_SELECTOR, "#view option")]
                    self.assertEqual(views[0], f"Objects ({n(1)} nodes)")
                    model = self.driver.find_element(By.ID, "model").text
                    self.assertIn(f"this view reaches {n(1)} of the model's {n(1)} nodes", model)
                    self.driver.find_element(By.ID, "filter").send_keys("Item")
                    p.wait(lambda: p.status() == f"Filter: {n(0)} of {n(1)} loaded nodes match", "the filter's count")
                    self.driver.find_element(By.ID, "search").send_keys("Item")
                    p.wait(lambda: note() == f"50 of {n(0)} nodes found", f"50 of {n(0)} nodes found")
                    self.driver.find_element(By.ID, "filter").clear()
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_a_name_in_another_language_is_found_and_says_so(self):
        with Server() as server:
            p = self.page(server)
            self.driver.get(server.url + "#lcid=1033")
            self.driver.refresh()
            p.wait(lambda: p.rows(), "the roots")
            self.driver.find_element(By.ID, "search").send_keys("Rohwasserpumpe")
            items = lambda: [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#results li")]  # noqa: E731
            p.wait(lambda: len(items()) == 2, "the German names' nodes on an English page")
            self.assertEqual(items()[0].split("\n"), ["Raw water pump 1", "Riverside water works/Raw water intake/"
                                                        "Intake pump station/Raw water pump 1",
                                                        "found as Rohwasserpumpe 1"])
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_more_search_results_come_by_keyboard_with_the_focus_kept(self):
        with Server(host_args=["--model", self.many_model()]) as server:
            p = self.page(server)
            p.open()
            box = self.driver.find_element(By.ID, "search")
            results = self.driver.find_element(By.ID, "results")
            items = lambda: results.find_elements(By.CSS_SELECTOR, "li")  # noqa: E731
            note = lambda: self.driver.find_element(By.ID, "results-note").text  # noqa: E731
            active = lambda: self.driver.execute_script("return document.activeElement.id")  # noqa: E731
            box.send_keys("Item")
            p.wait(lambda: len(items()) == 51, "50 results and the option that asks for more")
            self.assertEqual(items()[-1].text, "Show 50 more (50 of 3,000 shown)")
            self.assertEqual(items()[-1].get_attribute("role"), "option")
            # In the list: ↓ down to the last option, Enter adds the next 50 below; the focus stays
            # in the list, the mark on the first new result, shown in the list's view.
            box.send_keys(Keys.TAB)
            self.assertEqual(active(), "results")
            self.driver.switch_to.active_element.send_keys(*([Keys.ARROW_DOWN] * 51))
            self.assertEqual(results.get_attribute("aria-activedescendant"), "result-more")
            self.driver.switch_to.active_element.send_keys(Keys.ENTER)
            p.wait(lambda: len(items()) == 101, "the next 50 results")
            self.assertEqual(active(), "results")
            self.assertTrue(results.is_displayed())
            self.assertEqual(results.get_attribute("aria-activedescendant"), "result-50")
            marked = results.find_elements(By.CSS_SELECTOR, 'li[aria-selected="true"]')
            self.assertEqual([li.get_attribute("data-name") for li in marked], ["Item0050"])
            self.assertTrue(self.driver.execute_script("""
              const li = document.getElementById('result-50'), list = li.parentElement;
              const a = li.getBoundingClientRect(), b = list.getBoundingClientRect();
              return a.top >= b.top - 1 && a.bottom <= b.bottom + 1;"""), "the marked result is in the list's view")
            self.assertEqual(note(), "100 of 3,000 nodes found")
            # From the box too: the option is reached by ↓ and the focus stays in the box.
            box.click()
            p.wait(lambda: results.is_displayed(), "the list again")
            box.send_keys(*([Keys.ARROW_DOWN] * 101), Keys.ENTER)
            p.wait(lambda: len(items()) == 151, "50 more again")
            self.assertEqual(active(), "search")
            self.assertEqual(box.get_attribute("aria-activedescendant"), "result-100")
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_axe_finds_nothing_on_the_main_states(self):
        with Server(host_args=["--model", self.details_model()]) as server:
            p = self.page(server)
            found = {}
            for dark in (False, True):
                scheme = "dark" if dark else "light"
                self.dark(dark)
                p.open()
                found[f"{scheme}: the first page"] = self.axe()
                # A node's details: a variable, its class tag and its name beside it in the tree.
                self.driver.find_element(By.ID, "goto").send_keys("Line/Cell/Station/Speed", Keys.ENTER)
                p.wait(lambda: (p.row("Speed") or {}).get("tag") and
                       self.driver.find_elements(By.CSS_SELECTOR, "#references tbody tr"), "the details of Speed")
                found[f"{scheme}: a node's details"] = self.axe()
                search = self.driver.find_element(By.ID, "search")
                search.send_keys("S")
                results = self.driver.find_element(By.ID, "results")
                p.wait(lambda: results.is_displayed() and results.find_elements(By.CSS_SELECTOR, "li"), "the results")
                search.send_keys(Keys.ARROW_DOWN)
                found[f"{scheme}: search results open"] = self.axe()
                search.send_keys(Keys.ESCAPE)
                # The models loaded, opened from the header.
                self.driver.find_element(By.ID, "models-summary").click()
                p.wait(lambda: self.driver.find_element(By.ID, "models-body").is_displayed() and
                       self.driver.find_elements(By.CSS_SELECTOR, "#models-body tbody tr"), "the models loaded")
                found[f"{scheme}: the models loaded"] = self.axe()
                p.shot(f"edges-models-{scheme}")
                self.driver.find_element(By.ID, "models-summary").click()
                p.shot(f"edges-axe-{scheme}")
            for state, violations in found.items():
                print(f"\naxe, {state}: {len(violations)} violations {violations}", file=sys.stderr)
            self.assertEqual({k: v for k, v in found.items() if v}, {})
            self.assertEqual(server.stop(), 0, server.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
