"""The explorer page in a headless Chromium, driven through WebDriver (Debian's chromium,
chromium-driver and python3-selenium). A screenshot of each state goes to TALVIK_ARTIFACTS.

Chromium and its driver are found on the PATH, or where TALVIK_CHROMIUM and TALVIK_CHROMEDRIVER
point. When they cannot run, the test fails and says why; it never skips.
"""

import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serving  # noqa: E402
from serving import Server  # noqa: E402

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as e:
    sys.exit(f"cannot import selenium ({e}) into {sys.executable}: scripts/setup installs python3-selenium "
             "for Debian's own /usr/bin/python3, which must run this test")

WAIT = 30  # seconds for anything the page does
ARTIFACTS = serving.need("TALVIK_ARTIFACTS")
WIDE_CHILDREN = 100000


def write_model(path, namespace, nodes):
    """A NodeSet2 file of objects: nodes is a list of (number, browse name, display name, parent
    number or None); a node without a parent lies below the core model's Objects when that is
    loaded with it, else it is a root of its own. The names are XML-escaped here."""
    from xml.sax.saxutils import escape, quoteattr
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n'
                '<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">\n'
                f"<NamespaceUris><Uri>{escape(namespace)}</Uri></NamespaceUris>\n")
        for number, browse, display, parent in nodes:
            up = f"ns=1;i={parent}" if parent else "i=85"
            kind = "i=47" if parent else "i=35"
            f.write(f'<UAObject NodeId="ns=1;i={number}" BrowseName={quoteattr("1:" + browse)}>'
                    f"<DisplayName>{escape(display)}</DisplayName><References>"
                    f'<Reference ReferenceType="{kind}" IsForward="false">{up}</Reference>'
                    "</References></UAObject>\n")
        f.write("</UANodeSet>\n")


def find_program(variable, names):
    given = os.environ.get(variable)
    if given:
        if not os.access(given, os.X_OK):
            sys.exit(f"{variable}={given} is not an executable program")
        return given
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    sys.exit(f"none of {', '.join(names)} is on the PATH and {variable} is not set: scripts/setup installs "
             "Debian's chromium and chromium-driver")


CHROMIUM = find_program("TALVIK_CHROMIUM", ["chromium", "chromium-browser"])
CHROMEDRIVER = find_program("TALVIK_CHROMEDRIVER", ["chromedriver"])


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--window-size=1280,800"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        # Chromium's sandbox refuses to run as root; an ordinary user keeps it.
        options.add_argument("--no-sandbox")
    try:
        return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    except WebDriverException as e:
        raise AssertionError(f"cannot start {CHROMIUM} through {CHROMEDRIVER}: {e.msg}") from e


# A small model of a line: a variable and a method three levels down.
DETAILS_MODEL = """<?xml version="1.0" encoding="utf-8"?>
<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">
<NamespaceUris><Uri>urn:talvik:test:details</Uri></NamespaceUris>
<UAObject NodeId="ns=1;i=1" BrowseName="1:Line"><DisplayName>Line</DisplayName>
 <References><Reference ReferenceType="i=35" IsForward="false">i=85</Reference></References></UAObject>
<UAObject NodeId="ns=1;i=2" BrowseName="1:Cell"><DisplayName>Cell</DisplayName>
 <References><Reference ReferenceType="i=47" IsForward="false">ns=1;i=1</Reference></References></UAObject>
<UAObject NodeId="ns=1;i=3" BrowseName="1:Station"><DisplayName>Station</DisplayName>
 <References><Reference ReferenceType="i=47" IsForward="false">ns=1;i=2</Reference></References></UAObject>
<UAVariable NodeId="ns=1;i=4" BrowseName="1:Speed" DataType="i=11"><DisplayName>Spindle speed</DisplayName>
 <Description>Speed of the spindle</Description>
 <References><Reference ReferenceType="i=47" IsForward="false">ns=1;i=3</Reference>
  <Reference ReferenceType="i=40">i=63</Reference></References>
 <Value><Double xmlns="http://opcfoundation.org/UA/2008/02/Types.xsd">1500</Double></Value></UAVariable>
<UAMethod NodeId="ns=1;i=5" BrowseName="1:Start"><DisplayName>Start</DisplayName>
 <References><Reference ReferenceType="i=47" IsForward="false">ns=1;i=3</Reference></References></UAMethod>
</UANodeSet>
"""

# What the tree shows: one entry per drawn treeitem.
ROWS_SCRIPT = """
return [...document.querySelectorAll('[role=treeitem]')].map(e => ({
  name: e.dataset.name, id: e.dataset.id, level: Number(e.getAttribute('aria-level')),
  expanded: e.getAttribute('aria-expanded'), busy: e.getAttribute('aria-busy') === 'true',
  selected: e.getAttribute('aria-selected') === 'true', active: e.classList.contains('active'),
  size: Number(e.getAttribute('aria-setsize')), label: e.querySelector('.label').textContent,
  tag: (e.querySelector('.tag') || {}).textContent || null}));
"""


class Page:
    def __init__(self, test, driver, server):
        self.test = test
        self.driver = driver
        self.server = server

    def open(self, fragment=""):
        self.driver.get(self.server.url + fragment)
        self.wait(lambda: self.rows(), "the first level")

    def wait(self, condition, what):
        try:
            return WebDriverWait(self.driver, WAIT, poll_frequency=0.05).until(lambda d: condition())
        except Exception as e:
            self.shot("failed")
            raise AssertionError(f"the page did not show {what} within {WAIT} s; rows: {self.rows()}") from e

    def rows(self):
        return self.driver.execute_script(ROWS_SCRIPT)

    def row(self, name):
        for r in self.rows():
            if r["name"] == name:
                return r
        return None

    def idle(self):
        return not self.driver.execute_script("return document.querySelector('[aria-busy=true]') !== null")

    def click(self, selector):
        for _ in range(10):
            try:
                self.driver.find_element(By.CSS_SELECTOR, selector).click()
                return
            except StaleElementReferenceException:
                continue  # the row was drawn again in between
        raise AssertionError(f"could not click {selector}")

    def toggle(self, name):
        self.click(f'[role=treeitem][data-name="{name}"] .toggle')

    def keys(self, *keys):
        self.driver.execute_script("document.getElementById('tree').focus()")
        for k in keys:
            self.driver.switch_to.active_element.send_keys(k)

    def field(self, key):
        return self.driver.find_element(By.CSS_SELECTOR, f'#fields dd[data-field="{key}"]').text

    def crumbs(self):
        return [b.text for b in self.driver.find_elements(By.CSS_SELECTOR, "#crumbs button")]

    def status(self):
        return self.driver.find_element(By.ID, "status").text

    def active(self):
        """The name of the active row."""
        return next((r["name"] for r in self.rows() if r["active"]), None)

    def key_event(self, key):
        """One keydown on the tree, dispatched in the page (no WebDriver round trip per key)."""
        self.driver.execute_script(
            "document.getElementById('tree').dispatchEvent(new KeyboardEvent('keydown', "
            "{key: arguments[0], bubbles: true, cancelable: true}))", key)

    def in_view(self, name):
        """Whether the named row's label is wholly inside the tree's visible box."""
        return self.driver.execute_script("""
          const tree = document.getElementById('tree').getBoundingClientRect();
          const el = document.querySelector('[role=treeitem][data-name="' + arguments[0] + '"] .label');
          if (!el) return false;
          const r = el.getBoundingClientRect();
          // A label squeezed to nothing is not in view either.
          return r.width >= Math.min(el.scrollWidth, 40) - 0.5 && r.top >= tree.top - 0.5 && r.bottom <= tree.bottom + 0.5 && r.left >= tree.left - 0.5 &&
                 Math.min(r.right, r.left + 40) <= tree.right + 0.5;""", name)

    def offline(self, offline):
        """Cuts the page off from the server (and back): every request fails as with the server down."""
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": offline, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})

    def shot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.driver.save_screenshot(os.path.join(ARTIFACTS, f"explorer-{name}.png"))

    def opened_to(self, name, level):
        """Waits until the named row is open and its children at `level` are drawn."""
        self.wait(lambda: (self.row(name) or {}).get("expanded") == "true" and self.idle() and
                  any(r["level"] == level for r in self.rows()), f"{name} open with children at level {level}")


class Explorer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.mkdtemp(prefix="talvik-chromium-")
        cls.driver = start_browser(cls.profile)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def page(self, server):
        return Page(self, self.driver, server)

    def test_the_built_in_plant_by_mouse_keyboard_language_details_and_link(self):
        with Server() as server:
            p = self.page(server)
            p.open()
            root = p.row("RiversideWaterWorks")
            self.assertEqual((root["level"], root["expanded"], root["label"]), (1, "false", "Riverside water works"))
            tree = self.driver.find_element(By.ID, "tree")
            self.assertEqual(tree.get_attribute("role"), "tree")
            p.shot("01-opened")

            # Three levels by mouse.
            p.toggle("RiversideWaterWorks")
            p.opened_to("RiversideWaterWorks", 2)
            p.toggle("Storage")
            p.opened_to("Storage", 3)
            p.toggle("T301")
            p.opened_to("T301", 4)
            level4 = [r["label"] for r in p.rows() if r["level"] == 4]
            self.assertEqual(level4, ["Stored volume (m³)", "Water temperature (°C)"])
            p.shot("02-three-levels-by-mouse")

            # Closing keeps what was loaded: reopening asks nothing and shows it at once.
            p.toggle("Storage")
            p.wait(lambda: p.row("T301") is None, "Storage closed")
            p.toggle("Storage")
            self.assertEqual((p.row("T301") or {}).get("expanded"), "true")

            # Three levels by keyboard, on a fresh page.
            p.open()
            p.keys(Keys.HOME, Keys.ARROW_RIGHT)
            p.opened_to("RiversideWaterWorks", 2)
            p.keys(Keys.ARROW_RIGHT)  # to the first child, Intake
            self.assertTrue(p.row("Intake")["active"])
            p.keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN, Keys.ARROW_RIGHT)  # Storage, opened
            p.opened_to("Storage", 3)
            p.keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)  # T301, opened
            p.opened_to("T301", 4)
            p.keys(Keys.ARROW_RIGHT, Keys.ENTER)  # its first child, selected
            self.assertEqual(p.field("name"), "Volume")
            p.keys(Keys.ARROW_LEFT)  # to the parent
            self.assertTrue(p.row("T301")["active"])
            p.keys(Keys.ARROW_LEFT)  # closes it
            p.wait(lambda: p.row("T301")["expanded"] == "false", "T301 closed by the keyboard")
            p.keys(Keys.ARROW_RIGHT)
            p.opened_to("T301", 4)
            p.keys(Keys.END)
            self.assertTrue(p.rows()[-1]["active"])
            p.keys(Keys.HOME)
            self.assertTrue(p.row("RiversideWaterWorks")["active"])
            p.shot("03-three-levels-by-keyboard")

            # German: the open levels come again in German, and stay open.
            Select(self.driver.find_element(By.ID, "language")).select_by_value("1031")
            p.wait(lambda: p.row("RiversideWaterWorks")["label"] == "Wasserwerk Flussaue" and p.idle() and
                   [r["label"] for r in p.rows() if r["level"] == 4] ==
                   ["Speicherinhalt (m³)", "Wassertemperatur (°C)"], "the German texts")
            self.assertEqual(p.row("Storage")["label"], "Speicherung")
            self.assertEqual([r["name"] for r in p.rows() if r["expanded"] == "true"],
                             ["RiversideWaterWorks", "Storage", "T301"])
            languages = [o.text for o in Select(self.driver.find_element(By.ID, "language")).options]
            self.assertEqual(languages, ["Invariant (127)", "German (1031)", "English (1033)"])
            p.shot("04-german")

            # Details and breadcrumb of a node three levels down.
            p.click('[role=treeitem][data-name="T301"] .label')
            t301 = p.row("T301")
            self.assertTrue(t301["selected"])
            self.assertEqual(p.field("name"), "T301")
            self.assertEqual(p.field("id"), t301["id"])
            self.assertEqual(p.field("path"), "RiversideWaterWorks/Storage/T301")
            self.assertEqual(p.field("displayPath"), "Wasserwerk Flussaue/Speicherung/" + t301["label"])
            self.assertEqual(p.field("hasChildren"), "true")
            self.assertEqual(p.crumbs(), ["Wasserwerk Flussaue", "Speicherung", t301["label"]])
            p.shot("05-details")
            self.driver.find_element(By.CSS_SELECTOR, "#crumbs li:nth-child(2) button").click()
            self.assertEqual(p.field("name"), "Storage")
            self.assertTrue(p.row("Storage")["selected"])

            # A link to a node four levels down reopens the page there, in its language.
            p.click('[role=treeitem][data-name="Temperature"] .label')
            self.assertEqual(p.field("name"), "Temperature")
            self.driver.find_element(By.ID, "copy-id").click()
            p.wait(lambda: self.driver.find_element(By.ID, "copied").text, "the copy's note")
            self.assertRegex(self.driver.find_element(By.ID, "copied").text, "^(Copied .+|Selected; press Ctrl\\+C to copy)$")
            # A node that answers with no children loses its expander and shows as a leaf (its
            # record still says hasChildren, as the add-on reports every node).
            self.assertEqual(p.row("Temperature")["expanded"], "false")
            p.toggle("Temperature")
            p.wait(lambda: p.row("Temperature")["expanded"] is None and p.idle(), "the leaf without its expander")
            self.assertFalse(self.driver.find_element(
                By.CSS_SELECTOR, '[role=treeitem][data-name="Temperature"] .toggle').is_displayed())
            self.assertEqual(p.field("hasChildren"), "true")
            target = p.row("Temperature")["id"]
            link = self.driver.find_element(By.ID, "node-link").get_attribute("href")
            self.assertIn("#id=" + target, link)
            self.driver.get("about:blank")
            self.driver.get(link)
            self.driver.refresh()
            p.wait(lambda: (p.row("Temperature") or {}).get("selected") and p.idle(), "the linked node selected")
            self.assertEqual(p.row("Temperature")["id"], target)
            self.assertEqual(p.row("Temperature")["level"], 4)
            self.assertEqual(p.field("name"), "Temperature")
            self.assertEqual(p.row("Temperature")["label"], "Wassertemperatur (°C)")
            self.assertEqual(p.crumbs()[0], "Wasserwerk Flussaue")
            p.shot("07-reopened-from-a-link")

            # Dark after the system setting, and readable in a narrow window: the details go
            # below the tree and nothing runs off the side.
            self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                        {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
            self.driver.set_window_size(420, 900)
            try:
                p.wait(lambda: self.driver.execute_script(
                    "return document.documentElement.clientWidth") <= 420, "the narrow window")
                background = self.driver.execute_script("return getComputedStyle(document.body).backgroundColor")
                channels = [int(c) for c in background[background.index("(") + 1:-1].split(",")[:3]]
                self.assertLess(sum(channels), 150, background)
                layout = self.driver.execute_script("""
                  const t = document.getElementById('tree').getBoundingClientRect();
                  const d = document.getElementById('details').getBoundingClientRect();
                  return {treeBottom: t.bottom, detailsTop: d.top,
                          overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth};""")
                self.assertGreaterEqual(layout["detailsTop"], layout["treeBottom"] - 1, layout)
                self.assertLessEqual(layout["overflow"], 0, layout)
                p.shot("10-narrow-dark")
            finally:
                self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
                self.driver.set_window_size(1280, 800)
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_a_failing_node_says_so_and_its_retry_succeeds(self):
        with Server("--faulted-requests", "1", host_args=["--fault", "getchildren=KO_R_FAIL"]) as server:
            p = self.page(server)
            p.open()
            p.toggle("RiversideWaterWorks")
            p.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".row.error") and p.idle(), "the error")
            message = self.driver.find_element(By.CSS_SELECTOR, ".row.error .message").text
            self.assertIn("503", message)
            self.assertIn("method 2 failed: KO_R_FAIL", message)
            self.assertEqual(p.row("RiversideWaterWorks")["level"], 1)  # the rest of the tree is still there
            p.shot("06-error")
            self.driver.find_element(By.CSS_SELECTOR, ".row.error button").click()
            p.opened_to("RiversideWaterWorks", 2)
            self.assertFalse(self.driver.find_elements(By.CSS_SELECTOR, ".row.error"))
            self.assertEqual([r["name"] for r in p.rows() if r["level"] == 2],
                             ["Intake", "Treatment", "Storage", "Distribution"])
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_the_wide_level_of_a_published_model(self):
        wide = os.path.join(ARTIFACTS, "wide.NodeSet2.xml")
        os.makedirs(ARTIFACTS, exist_ok=True)
        serving.write_wide_model(wide, WIDE_CHILDREN)
        with Server(host_args=["--model", serving.model("Opc.Ua.NodeSet2.xml"), wide, "--timeout", "60"]) as server:
            p = self.page(server)
            p.open()
            # A model with invariant texts only: its language, and the one asked for by default.
            languages = [o.text for o in Select(self.driver.find_element(By.ID, "language")).options]
            self.assertEqual(languages, ["Invariant (127)", "English (1033)"])
            p.toggle("Server")
            p.opened_to("Server", 2)
            self.assertIn("ServerStatus", [r["name"] for r in p.rows() if r["level"] == 2])
            p.toggle("Server")
            p.wait(lambda: p.row("ServerStatus") is None, "Server closed")
            few = self.key_presses(p, ["ArrowDown", "ArrowUp"])
            # A level closed while it arrives stops: closed at its first rows, it shows none of
            # them, and is asked again when it is opened again.
            def loaded():
                return int(re.sub(r"\D", "", p.status().split(" node")[0]))
            before = loaded()
            self.driver.set_script_timeout(WAIT)
            self.driver.execute_async_script("""
              const done = arguments[arguments.length - 1];
              const toggle = () => document.querySelector('[role=treeitem][data-name="Wide"] .toggle');
              new MutationObserver((changes, observer) => {
                if (!document.querySelector('[role=treeitem][data-name="Item000000"]')) return;
                observer.disconnect();
                toggle().click();
                done();
              }).observe(document.getElementById('tree'), {childList: true});
              toggle().click();""")
            p.wait(lambda: p.idle() and (p.row("Wide") or {}).get("expanded") == "false", "Wide closed on its way")
            self.assertIsNone(p.row("Item000000"), "what came of it in part")
            self.assertEqual(loaded(), before, "nor is it counted")
            # From the click on the expander to the first rows drawn: the request, the first
            # records read and the rows made, while the rest of the level still arrives.
            first = self.driver.execute_async_script("""
              const done = arguments[arguments.length - 1];
              const tree = document.getElementById('tree');
              const drawn = () => document.querySelector('[role=treeitem][data-name="Item000000"]');
              const start = performance.now();
              new MutationObserver((changes, observer) => {
                const row = drawn();
                if (!row) return;
                observer.disconnect();
                done({ms: performance.now() - start, size: row.getAttribute('aria-setsize'),
                      busy: document.querySelector('[role=treeitem][data-name="Wide"]').getAttribute('aria-busy')});
              }).observe(tree, {childList: true});
              document.querySelector('[role=treeitem][data-name="Wide"] .toggle').click();""")
            self.assertEqual((first["busy"], first["size"]), ("true", "-1"),
                             "the first rows are drawn while the level still arrives, its size not known yet")
            p.opened_to("Wide", 2)
            answer = self.driver.execute_script(
                "const e = performance.getEntriesByType('resource').filter(e => e.name.includes('/api/children')).pop();"
                "return e.responseEnd - e.startTime")
            print(f"\nthe first rows of a level of {WIDE_CHILDREN} children drawn {first['ms']:.0f} ms after the click "
                  f"(the answer read to its end: {answer:.0f} ms)", file=sys.stderr)
            children = [r for r in p.rows() if r["level"] == 2]
            self.assertEqual(children[0]["size"], WIDE_CHILDREN)
            self.assertEqual(loaded(), before + WIDE_CHILDREN, "the count holds every child")
            self.assertLess(len(p.rows()), 200, "only the rows in view are drawn")
            # A move of the active row draws nothing again: every row element stays.
            p.click('[role=treeitem][data-name="Item000000"] .label')
            self.driver.execute_script("for (const e of document.querySelectorAll('#tree .row')) e.kept = true")
            p.keys(Keys.ARROW_DOWN)
            self.assertEqual(p.active(), "Item000001")
            fresh = self.driver.execute_script("return [...document.querySelectorAll('#tree .row')].filter(e => !e.kept).length")
            self.assertEqual(fresh, 0, "rows drawn again for a key press")
            # Page Down and Page Up move by what is in view.
            p.keys(Keys.PAGE_DOWN)
            paged = p.active()
            self.assertGreater(int(paged[4:]), 5, paged)
            self.assertTrue(p.in_view(paged))
            p.keys(Keys.PAGE_UP)
            self.assertEqual(p.active(), "Item000001")
            many = self.key_presses(p, ["ArrowDown", "ArrowUp"])
            scrolling = self.key_presses(p, ["ArrowDown"])
            rows = self.driver.execute_script("return document.querySelectorAll('#tree [role=treeitem]').length")
            print(f"one key press within the view: {few} at a few rows, {many} at {WIDE_CHILDREN + 2} rows; "
                  f"one that scrolls the tree: {scrolling} ({rows} rows drawn)", file=sys.stderr)
            # The page answers while it holds them all: to the end and back by the keyboard.
            p.keys(Keys.END)
            p.wait(lambda: (p.row("Item099999") or {}).get("active"), "the last of the wide level")
            p.shot("08-wide-level")
            # The filter runs over everything loaded.
            box = self.driver.find_element(By.ID, "filter")
            box.send_keys("Item 09999")
            p.wait(lambda: "10 of" in p.status(), "the filter's count")
            self.assertEqual([r["name"] for r in p.rows() if r["level"] == 2],
                             [f"Item{i:06d}" for i in range(99990, 100000)])
            p.shot("09-filter")
            self.assertEqual(server.stop(), 0, server.stderr())
        os.remove(wide)

    def key_presses(self, p, keys, presses=300):
        """Times key presses on the tree in the page, each with the style and layout it causes:
        "median X ms, mean Y ms, slowest Z ms"."""
        times = self.driver.execute_script("""
          const [keys, presses] = arguments;
          const tree = document.getElementById('tree');
          tree.focus();
          const times = [];
          for (let i = 0; i < presses; i++) {
            const start = performance.now();
            tree.dispatchEvent(new KeyboardEvent('keydown', {key: keys[i % keys.length], bubbles: true, cancelable: true}));
            document.querySelector('#tree .row.active').getBoundingClientRect();
            times.push(performance.now() - start);
          }
          return times.sort((a, b) => a - b);""", keys, presses)
        return (f"median {times[len(times) // 2]:.3f} ms, mean {sum(times) / len(times):.3f} ms, "
                f"slowest {times[-1]:.3f} ms")

    def label(self, name):
        return self.driver.find_element(By.CSS_SELECTOR, f'[role=treeitem][data-name="{name}"] .label')

    def test_mouse_and_keys_of_a_tree_view(self):
        with Server() as server:
            p = self.page(server)
            p.open()
            p.wait(lambda: p.status() == "1 node loaded", "the count of one node")
            # A double click opens a row, and another closes it: the first click leaves the row in place.
            ActionChains(self.driver).double_click(self.label("RiversideWaterWorks")).perform()
            p.opened_to("RiversideWaterWorks", 2)
            self.assertEqual(p.status(), "5 nodes loaded")
            ActionChains(self.driver).double_click(self.label("RiversideWaterWorks")).perform()
            p.wait(lambda: p.row("RiversideWaterWorks")["expanded"] == "false", "closed by a double click")

            p.keys(Keys.HOME, Keys.ARROW_RIGHT)
            p.opened_to("RiversideWaterWorks", 2)
            # Up reaches the first row; letters go to the next row whose text starts with them
            # (a move key ends what was typed).
            cases = [
                ([Keys.ARROW_DOWN], "Intake"),
                ([Keys.ARROW_UP], "RiversideWaterWorks"),
                ([Keys.ARROW_UP], "RiversideWaterWorks"),
                (["s"], "Storage"),
                ([Keys.HOME, "d"], "Distribution"),
                ([Keys.HOME, "r"], "Intake"),  # "Raw water intake", after the active row
                ([Keys.END, "t"], "Treatment"),
                ([Keys.HOME, "tr"], "Treatment"),
            ]
            for keys, active in cases:
                p.keys(*keys)
                self.assertEqual(p.active(), active, keys)
            # * opens every sibling of the active row.
            p.keys(Keys.HOME, Keys.ARROW_DOWN, "*")
            p.wait(lambda: p.idle() and [r["expanded"] for r in p.rows() if r["level"] == 2] == ["true"] * 4,
                   "the four siblings open")
            self.assertEqual(p.active(), "Intake")
            p.shot("11-siblings-open")

            # With the filter on, right arrow opens a match, and goes on to its first child.
            p.keys(Keys.HOME, Keys.ARROW_LEFT)
            p.wait(lambda: p.row("RiversideWaterWorks")["expanded"] == "false", "the root closed")
            p.keys(Keys.ARROW_RIGHT)
            p.opened_to("RiversideWaterWorks", 2)
            p.toggle("Storage")  # loaded, and closed
            p.wait(lambda: p.row("Storage")["expanded"] == "false", "Storage closed")
            self.driver.find_element(By.ID, "filter").send_keys("stor")
            p.wait(lambda: p.status().startswith("Filter: 1 of"), "the filter's count")
            self.assertEqual([r["name"] for r in p.rows()], ["RiversideWaterWorks", "Storage"])
            p.click('[role=treeitem][data-name="Storage"] .label')
            p.keys(Keys.ARROW_RIGHT)
            p.wait(lambda: (p.row("T301") or {}).get("level") == 3, "the match opened under the filter")
            p.keys(Keys.ARROW_RIGHT)
            self.assertEqual(p.active(), "T301")
            p.keys(Keys.ARROW_LEFT, Keys.ARROW_LEFT)
            p.wait(lambda: p.row("T301") is None and p.active() == "Storage", "the match closed again")
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_language_from_a_link_and_in_the_lang_attribute(self):
        with Server() as server:
            p = self.page(server)
            p.open("#lcid=1031")
            p.wait(lambda: p.row("RiversideWaterWorks")["label"] == "Wasserwerk Flussaue", "German from #lcid= alone")
            self.assertEqual(Select(self.driver.find_element(By.ID, "language")).first_selected_option.get_attribute("value"),
                             "1031")
            tree = self.driver.find_element(By.ID, "tree")
            self.assertEqual(tree.get_attribute("lang"), "de")
            Select(self.driver.find_element(By.ID, "language")).select_by_value("1033")
            p.wait(lambda: p.row("RiversideWaterWorks")["label"] == "Riverside water works", "English")
            self.assertEqual(tree.get_attribute("lang"), "en")
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_messages_go_once_they_are_stale(self):
        with Server() as server:
            p = self.page(server)
            p.open()
            root = p.row("RiversideWaterWorks")["id"]
            p.toggle("RiversideWaterWorks")
            p.opened_to("RiversideWaterWorks", 2)
            p.toggle("Storage")
            p.opened_to("Storage", 3)
            t301 = p.row("T301")["id"]
            status = lambda: self.driver.find_element(By.ID, "status")  # noqa: E731
            # A link that leads nowhere says why, and whether the node was ever there.
            cases = [
                (f"#id={t301}&via={root}", "which is not among the children of Riverside water works any more"),
                (f"#id=54564b31.99.0.0.0.0&via={root}", "which is not a node of this model"),
            ]
            for link, why in cases:
                self.driver.get(server.url + link)
                self.driver.refresh()
                p.wait(lambda: why in p.status(), f"the link's error: {why}")
                if "any more" not in why:
                    self.assertNotIn("any more", p.status())
                self.assertIn("error", status().get_attribute("class"))
                # Opening another node takes it away.
                p.toggle("Storage")
                p.opened_to("Storage", 3)
                self.assertNotIn(why, p.status())
                self.assertNotIn("error", status().get_attribute("class"))
            # "Copied ..." belongs to the node it was said for.
            p.click('[role=treeitem][data-name="T301"] .label')
            self.driver.find_element(By.ID, "copy-id").click()
            p.wait(lambda: self.driver.find_element(By.ID, "copied").text, "the copy's note")
            p.click('[role=treeitem][data-name="Storage"] .label')
            self.assertEqual(p.field("name"), "Storage")
            self.assertEqual(self.driver.find_element(By.ID, "copied").text, "")
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_a_narrow_window_keeps_the_selected_row_in_view(self):
        with Server() as server:
            p = self.page(server)
            for width in (420, 460, 500):
                self.driver.set_window_size(width, 640)
                try:
                    p.open()
                    p.wait(lambda: self.driver.execute_script("return document.documentElement.clientWidth") <= width,
                           "the narrow window")
                    p.keys(Keys.HOME, "*")
                    p.opened_to("RiversideWaterWorks", 2)
                    p.keys(Keys.ARROW_DOWN, "*")
                    p.wait(lambda: p.idle() and [r["expanded"] for r in p.rows() if r["level"] == 2] == ["true"] * 4,
                           "the second level open")
                    # The lowest row that is wholly in view, selected: the details come below the
                    # tree and take room from it, and the row stays in view.
                    lowest = [r["name"] for r in p.rows() if p.in_view(r["name"])][-1]
                    p.click(f'[role=treeitem][data-name="{lowest}"] .label')
                    self.assertEqual(p.field("name"), lowest)
                    p.wait(lambda: p.in_view(lowest), f"{lowest} in view at {width} px")
                    layout = self.driver.execute_script("""
                      const t = document.getElementById('tree').getBoundingClientRect();
                      const d = document.getElementById('details').getBoundingClientRect();
                      return {treeBottom: t.bottom, detailsTop: d.top, treeHeight: t.height};""")
                    self.assertGreaterEqual(layout["detailsTop"], layout["treeBottom"] - 1, layout)
                    p.shot(f"12-narrow-{width}")
                finally:
                    self.driver.set_window_size(1280, 800)
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_a_server_that_cannot_be_reached(self):
        with Server() as server:
            p = self.page(server)
            p.open()
            banner = self.driver.find_element(By.ID, "banner")
            self.assertFalse(banner.is_displayed())
            p.toggle("RiversideWaterWorks")
            p.opened_to("RiversideWaterWorks", 2)
            p.toggle("Storage")
            p.opened_to("Storage", 3)
            p.toggle("T301")
            p.opened_to("T301", 4)
            p.toggle("T301")  # loaded, and closed
            p.wait(lambda: p.row("T301")["expanded"] == "false", "T301 closed")
            p.offline(True)
            try:
                # German while the server cannot be reached: the page says so, at the top and at
                # each level that could not be read again.
                Select(self.driver.find_element(By.ID, "language")).select_by_value("1031")
                p.wait(lambda: banner.is_displayed() and p.idle(), "the banner")
                self.assertIn("The server cannot be reached", banner.text)
                errors = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, ".row.error .message")]
                self.assertEqual(len(errors), 3, errors)
                self.assertTrue(errors[0].startswith("The top level could not be read: No answer"), errors)
                p.shot("13-server-down")
            finally:
                p.offline(False)
            # Retry all brings every level in German, the top level too.
            self.driver.find_element(By.ID, "retry-all").click()
            p.wait(lambda: not banner.is_displayed() and p.idle() and
                   not self.driver.find_elements(By.CSS_SELECTOR, ".row.error") and
                   p.row("RiversideWaterWorks")["label"] == "Wasserwerk Flussaue", "everything again")
            self.assertEqual([r["label"] for r in p.rows() if r["level"] == 2],
                             ["Rohwasserentnahme", "Aufbereitung", "Speicherung", "Verteilung"])
            self.assertEqual(p.row("T301")["label"], "Reinwasserbehälter")
            self.assertEqual(self.driver.find_element(By.ID, "tree").get_attribute("lang"), "de")
            # A level that was closed comes in German when it is opened.
            p.toggle("T301")
            p.opened_to("T301", 4)
            self.assertEqual([r["label"] for r in p.rows() if r["level"] == 4],
                             ["Speicherinhalt (m³)", "Wassertemperatur (°C)"])
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_deep_rows_stay_in_view(self):
        deep = os.path.join(ARTIFACTS, "deep.NodeSet2.xml")
        os.makedirs(ARTIFACTS, exist_ok=True)
        depth = 40
        write_model(deep, "urn:talvik:test:deep",
                    [(i, f"Deep{i:02d}", f"Level {i}", i - 1 if i > 1 else None) for i in range(1, depth + 1)])
        with Server(host_args=["--model", deep]) as server:
            p = self.page(server)
            self.driver.set_window_size(640, 700)
            try:
                p.open()
                p.keys(Keys.HOME)
                for level in range(1, depth):
                    p.keys(Keys.ARROW_RIGHT)
                    p.opened_to(f"Deep{level:02d}", level + 1)
                    p.keys(Keys.ARROW_RIGHT)
                    self.assertEqual(p.active(), f"Deep{level + 1:02d}")
                    self.assertTrue(p.in_view(f"Deep{level + 1:02d}"), f"level {level + 1} in view")
                p.shot("14-deep")
                p.keys(Keys.HOME)
                self.assertTrue(p.in_view("Deep01"))
                p.keys(Keys.END)
                self.assertTrue(p.in_view(f"Deep{depth}"))
            finally:
                self.driver.set_window_size(1280, 800)
            self.assertEqual(server.stop(), 0, server.stderr())
        os.remove(deep)

    def test_go_to_an_id_or_a_path(self):
        with Server() as server:
            p = self.page(server)
            p.open()
            root = p.row("RiversideWaterWorks")["id"]
            box = self.driver.find_element(By.ID, "goto")
            cases = [
                ("RiversideWaterWorks/Storage/T301", "T301", None),
                (root, "RiversideWaterWorks", None),
                ("RiversideWaterWorks/Nowhere", None, "no node has the path RiversideWaterWorks/Nowhere"),
                ("54564b31.99.0.0.0.0", None, "54564b31.99.0.0.0.0 is not a node of this model"),
            ]
            for text, selected, error in cases:
                box.clear()
                box.send_keys(text, Keys.ENTER)
                if selected:
                    p.wait(lambda: (p.row(selected) or {}).get("selected") and p.idle(), f"{selected} from {text}")
                    self.assertEqual(p.field("name"), selected)
                else:
                    p.wait(lambda: error in p.status(), f"the error for {text}")
                    self.assertIn("error", self.driver.find_element(By.ID, "status").get_attribute("class"))
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_every_view_of_the_built_in_plant(self):
        with Server() as server:
            p = self.page(server)
            p.open()
            views = server.json("/api/views")
            picker = Select(self.driver.find_element(By.ID, "view"))
            p.wait(lambda: len(picker.options) == sum(len(h["views"]) for h in views), "the view picker")
            groups = [g.get_attribute("label") for g in self.driver.find_elements(By.CSS_SELECTOR, "#view optgroup")]
            self.assertEqual(groups, [h["displayName"] for h in views])
            self.assertEqual([o.text for o in picker.options],
                             [f"{v['displayName']} ({v['nodes']} nodes)" for h in views for v in h["views"]])
            total = server.json("/api/about")["nodes"]
            model = lambda: self.driver.find_element(By.ID, "model").text  # noqa: E731
            first = views[0]["views"][0]
            self.assertIn(f"this view reaches {first['nodes']} of the model's {total} nodes", model())
            # Each view shows its own roots, asked through method 2 with the view's id.
            for h in views:
                for v in h["views"]:
                    roots = server.json(f"/api/children?id={v['id']}")
                    picker.select_by_value(v["id"])
                    p.wait(lambda: [r["id"] for r in p.rows()] == [r["id"] for r in roots] and p.idle(),
                           f"the roots of {v['name']}")
                    self.assertIn(f"this view reaches {v['nodes']} of", model())
            p.shot("15-another-view")
            # A node of another view opens in its view from a link by its id alone.
            last = views[-1]["views"][-1]
            picker.select_by_value(first["id"])
            p.wait(lambda: p.row("RiversideWaterWorks"), "the first view again")
            leaf = server.json(f"/api/children?id={last['id']}")[0]
            self.driver.get(server.url + "#id=" + leaf["id"])
            p.wait(lambda: (p.row(leaf["name"]) or {}).get("selected"), "the node of the link in its view")
            self.assertEqual(picker.first_selected_option.get_attribute("value"), last["id"])
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_search_and_go_to_open_a_node_that_is_not_loaded(self):
        from xml.etree import ElementTree
        path = os.path.join(ARTIFACTS, "details.NodeSet2.xml")
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(DETAILS_MODEL)
        with Server(host_args=["--model", path]) as server:
            p = self.page(server)
            p.open()
            self.assertEqual([r["name"] for r in p.rows()], ["Line"])
            self.assertEqual(p.status(), "1 node loaded")
            # A node three levels down, not loaded: found, and opened through the places above it.
            box = self.driver.find_element(By.ID, "search")
            box.send_keys("SPINDLE")
            p.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#results li"), "the search results")
            results = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#results li")]
            # Each result with its NodeId, as the details write it.
            self.assertEqual(results, ["Spindle speed\nLine/Cell/Station/Spindle speed\nns=1;i=4"])
            self.assertEqual(self.driver.find_element(By.ID, "results-note").text, "1 node found")
            p.shot("16-search")
            # Results never answer for another text: typing on and pressing Enter at once goes to
            # what the new text finds.
            box.send_keys(Keys.BACKSPACE * 7, "Start", Keys.ENTER)
            p.wait(lambda: (p.row("Start") or {}).get("selected") and p.idle(), "the new text's one result")
            self.assertFalse((p.row("Speed") or {}).get("selected"))
            box.clear()
            box.send_keys("spindle")
            p.wait(lambda: [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#results li")] ==
                   ["Spindle speed\nLine/Cell/Station/Spindle speed\nns=1;i=4"], "the search results again")
            box.send_keys(Keys.ARROW_DOWN, Keys.ENTER)
            p.wait(lambda: (p.row("Speed") or {}).get("selected") and p.idle(), "the result opened")
            self.assertEqual([(r["name"], r["level"]) for r in p.rows()],
                             [("Line", 1), ("Cell", 2), ("Station", 3), ("Speed", 4), ("Start", 4)])
            # The platform's details of it, against the element the file writes.
            ns = {"ua": "http://opcfoundation.org/UA/2011/03/UANodeSet.xsd"}
            element = ElementTree.fromstring(DETAILS_MODEL).find("ua:UAVariable[@BrowseName='1:Speed']", ns)

            def fact(key):
                found = self.driver.find_elements(By.CSS_SELECTOR, f'#model-fields dd[data-fact="{key}"]')
                return found[0].text if found else None

            p.wait(lambda: fact("nodeId") is not None, "the platform's details")
            self.assertEqual(fact("nodeId"), element.get("NodeId"))
            self.assertEqual(fact("browseName"), element.get("BrowseName"))
            self.assertEqual(fact("nodeClass"), "Variable")
            self.assertEqual(fact("dataType"), element.get("DataType"))
            self.assertEqual(fact("description"), element.find("ua:Description", ns).text)
            self.assertEqual(fact("namespaceUri"), "urn:talvik:test:details")
            p.shot("17-details")
            p.keys(Keys.HOME, Keys.ARROW_LEFT)  # closed again, for the go-to below
            p.wait(lambda: p.row("Cell") is None, "the line closed")
            self.assertEqual(p.field("path"), "Line/Cell/Station/Speed")
            # A method, by its path.
            goto = self.driver.find_element(By.ID, "goto")
            goto.send_keys("Line/Cell/Station/Start", Keys.ENTER)
            p.wait(lambda: (p.row("Start") or {}).get("selected"), "the method by its path")
            self.assertEqual(server.stop(), 0, server.stderr())
        os.remove(path)

    def test_the_platforms_class_tags_and_references(self):
        from xml.etree import ElementTree
        path = os.path.join(ARTIFACTS, "facts.NodeSet2.xml")
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(DETAILS_MODEL)
        ns = {"u": "http://opcfoundation.org/UA/2011/03/UANodeSet.xsd"}
        tree = ElementTree.parse(path)
        with Server(host_args=["--model", path]) as server:
            p = self.page(server)
            p.open()
            fact = lambda key: self.driver.find_element(By.CSS_SELECTOR, f'#model-fields dd[data-fact="{key}"]').text  # noqa: E731
            goto = self.driver.find_element(By.ID, "goto")
            for node_path, element, node_class, tag in [("Line/Cell/Station/Speed", "UAVariable", "Variable", "Var"),
                                                         ("Line/Cell/Station/Start", "UAMethod", "Method", "Meth")]:
                goto.clear()
                goto.send_keys(node_path, Keys.ENTER)
                name = node_path.split("/")[-1]
                p.wait(lambda: (p.row(name) or {}).get("selected") and
                       self.driver.find_elements(By.CSS_SELECTOR, '#model-fields dd[data-fact="nodeClass"]'),
                       f"the platform's details of {name}")
                node = tree.find(f".//u:{element}[@BrowseName='1:{name}']", ns)
                self.assertEqual(fact("nodeClass"), node_class)
                self.assertEqual(p.row(name)["tag"], tag, "the class tag in the tree")
                # Every reference of the file is there, with its direction.
                shown = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#references tbody tr")]
                for reference in node.find("u:References", ns):
                    forward = reference.get("IsForward", "true") != "false"
                    self.assertTrue(any(r.startswith("→ forward" if forward else "← inverse") for r in shown), shown)
                self.assertGreaterEqual(len(shown), len(node.find("u:References", ns)), shown)
            # A reference's target is a link that opens it.
            self.driver.find_element(By.XPATH, "//table[@id='references']//tr[contains(., 'inverse')]//a").click()
            p.wait(lambda: (p.row("Station") or {}).get("selected"), "the reference's target")
            self.assertEqual(server.stop(), 0, server.stderr())
        os.remove(path)

    def test_nodeids_go_to_and_link_and_rows_show_their_class_from_the_children(self):
        path = os.path.join(ARTIFACTS, "nodeids.NodeSet2.xml")
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(DETAILS_MODEL)
        with Server(host_args=["--model", path]) as server:
            p = self.page(server)
            fact = lambda key: self.driver.find_element(By.CSS_SELECTOR, f'#model-fields dd[data-fact="{key}"]').text  # noqa: E731
            # A link by NodeId: the server says where the node is.
            self.driver.get(server.url + "#id=ns=1;i=4")
            p.wait(lambda: (p.row("Speed") or {}).get("selected") and
                   self.driver.find_elements(By.CSS_SELECTOR, '#model-fields dd[data-fact="decodedValue"]'),
                   "Speed from its NodeId in the link")
            self.assertEqual(fact("nodeId"), "ns=1;i=4")
            self.assertEqual(fact("decodedValue"), "1500 (Double)")
            # Its sibling's class tag comes with the children's answer, before its details are asked.
            self.assertEqual(p.row("Start")["tag"], "Meth")
            goto = self.driver.find_element(By.ID, "goto")
            goto.clear()
            goto.send_keys("nsu=urn:talvik:test:details;i=2", Keys.ENTER)
            p.wait(lambda: (p.row("Cell") or {}).get("selected") and p.idle(), "Cell by its NodeId")
            self.assertEqual(p.field("name"), "Cell")
            self.assertEqual(server.stop(), 0, server.stderr())
        os.remove(path)

    def test_names_that_hold_html_show_as_text(self):
        path = os.path.join(ARTIFACTS, "html.NodeSet2.xml")
        os.makedirs(ARTIFACTS, exist_ok=True)
        image = '<img src=x onerror="window.ran=1">'
        script = "<script>window.ran=2</script><b>bold</b>"
        write_model(path, "urn:talvik:test:html", [(1, "Image", image, None), (2, "Script", script, 1)])
        with Server(host_args=["--model", path]) as server:
            p = self.page(server)
            p.open()
            p.toggle("Image")
            p.opened_to("Image", 2)
            p.click('[role=treeitem][data-name="Script"] .label')
            self.assertEqual([r["label"] for r in p.rows()], [image, script])
            self.assertEqual(p.field("displayName"), script)
            self.assertEqual(p.crumbs(), [image, script])
            written = self.driver.execute_script(
                "return [document.querySelectorAll('main img, main script, main b').length, window.ran === undefined]")
            self.assertEqual(written, [0, True], "markup of a name written as HTML")
            self.assertEqual(server.stop(), 0, server.stderr())
        os.remove(path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
