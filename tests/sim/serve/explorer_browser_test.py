"""The explorer page in a headless Chromium, driven through WebDriver (Debian's chromium,
chromium-driver and python3-selenium). A screenshot of each state goes to TALVIK_ARTIFACTS.

Chromium and its driver are found on the PATH, or where TALVIK_CHROMIUM and TALVIK_CHROMEDRIVER
point. When they cannot run, the test fails and says why; it never skips.
"""

import os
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
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as e:
    sys.exit(f"cannot import selenium ({e}) into {sys.executable}: scripts/setup installs python3-selenium "
             "for Debian's own /usr/bin/python3, which must run this test")

WAIT = 30  # seconds for anything the page does
ARTIFACTS = serving.need("TALVIK_ARTIFACTS")
WIDE_CHILDREN = 100000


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


# What the tree shows: one entry per drawn treeitem.
ROWS_SCRIPT = """
return [...document.querySelectorAll('[role=treeitem]')].map(e => ({
  name: e.dataset.name, id: e.dataset.id, level: Number(e.getAttribute('aria-level')),
  expanded: e.getAttribute('aria-expanded'), busy: e.getAttribute('aria-busy') === 'true',
  selected: e.getAttribute('aria-selected') === 'true', active: e.classList.contains('active'),
  size: Number(e.getAttribute('aria-setsize')), label: e.querySelector('.label').textContent}));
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
            p.toggle("Wide")
            started = time.monotonic()
            p.opened_to("Wide", 2)
            children = [r for r in p.rows() if r["level"] == 2]
            self.assertEqual(children[0]["size"], WIDE_CHILDREN)
            self.assertLess(len(p.rows()), 200, "only the rows in view are drawn")
            # The page answers while it holds them all: to the end and back by the keyboard.
            p.click('[role=treeitem][data-name="Item000000"] .label')
            p.keys(Keys.END)
            p.wait(lambda: (p.row("Item099999") or {}).get("active"), "the last of the wide level")
            self.assertLess(time.monotonic() - started, WAIT)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
