"""The fleet page in a real browser: headless chromium, driven through chromedriver, loads the page
from `hostctl serve --http` holding two real agents and a couple of hundred simulated ones, and
is checked as an operator would use it: the live fleet table (a stopped agent turns stale without
a reload), a who-listens search for a socket this test holds, a host's processes with their
sockets, a hostile host name shown as text, and the token that guards the API; its tables sort by
any column, and at 600, 900 and 1280 px no port or state is cut (screenshots of each view at each
width are kept in hostctl_web_screenshots/ under the working directory, the test's build
directory under ctest, or in $HOSTCTL_SCREENSHOTS).

    HOSTCTL_BIN=build/bin/hostctl HOSTAGENT_BIN=build/bin/hostagent \
        python3 tests/tools/hostctl/test_web_browser.py

Exits 77 (a skip for ctest) only when chromium, chromedriver or selenium is missing, and not in CI
(CI=true), where scripts/deps.sh has installed them and their absence is a failure.
"""

import json
import os
import re
import signal
import socket
import sys
import tempfile
import unittest

from web_fleet import (HOSTILE_NAME, SimAgent, WebHub, browser_missing, remove_tree,
                       simulated_process, simulated_socket, start_browser)

TOKEN = "fleet-page-test-token"
# A host name that a right-to-left override makes read "evil" where it is shown as it came.
BIDI_NAME = "\u202elive.bidi"
SIMS = 200
# Seconds: a wait for the page to show what the hub already has.
SHORT = 10
# --stale-after must outlast the real agent's 5 s heartbeat.
STALE_AFTER = 8
# A host holding a socket on a long IPv6 address: the address must wrap before its port is lost.
# Its name sorts before every other host's, and it is the last to be dialled, so its rows come
# last and only an order by host puts them first.
V6_NAME = "0-v6-host"
V6_IP = "2001:db8:ffff:1234:5678:9abc:def0:1"
V6_PORT = 9443
WIDTHS = (600, 900, 1280)

# Each fleet row as the page shows it.
FLEET_ROWS_JS = """
return [...document.querySelectorAll('#fleet-body tr.agent')].map((tr) => ({
  id: tr.querySelector('.col-id').textContent,
  name: tr.querySelector('.col-name').textContent,
  href: tr.querySelector('.col-name a').getAttribute('href'),
  address: tr.querySelector('.col-address').textContent,
  trust: tr.querySelector('.col-trust').textContent,
  state: tr.querySelector('.col-state').textContent,
  heartbeat: tr.querySelector('.col-heartbeat').textContent,
  link: tr.querySelector('.col-link').textContent,
}));
"""

LISTEN_ROWS_JS = """
return [...document.querySelectorAll('#listen-body tr.socket, #listen-body tr.problem')].map(
  (tr) => [...tr.children].map((td) => td.textContent));
"""


def comm():
    with open("/proc/self/comm") as f:
        return f.read().strip()


class FleetPageInABrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from selenium.common.exceptions import StaleElementReferenceException
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support.ui import WebDriverWait

        cls.By = By
        cls.Keys = Keys
        cls.WebDriverWait = WebDriverWait
        cls.Stale = StaleElementReferenceException
        cls.dir = tempfile.mkdtemp(prefix="hostctl_web_")
        cls.addClassCleanup(remove_tree, cls.dir)
        cls.hub = WebHub(cls.dir, token=TOKEN, stale_after="%ds" % STALE_AFTER)
        cls.addClassCleanup(cls.hub.stop)
        cls.host = socket.gethostname()
        _, cls.kept = cls.hub.start_real_agent()
        cls.stopped_proc, cls.stopped = cls.hub.start_real_agent()
        hostile = SimAgent(HOSTILE_NAME,
                           processes=[simulated_process(31337, "<script>alert(2)</script>",
                                                        "<b>bold</b> --x")],
                           sockets=[simulated_socket(8443, 31337, "<i>held</i>")])
        sims = [SimAgent("sim-%03d" % i) for i in range(SIMS)]
        v6 = SimAgent(V6_NAME, processes=[simulated_process(4242, "envoy", "envoy -c /etc/e.yaml")],
                      sockets=[simulated_socket(V6_PORT, 4242, "envoy", state="ESTABLISHED",
                                                ip=V6_IP)])
        sims += [SimAgent("sim-mute", mute=True), SimAgent("sim-old", old=True), hostile,
                 SimAgent(BIDI_NAME), v6]
        cls.hub.start_sims(sims)
        cls.total = 2 + len(sims)
        cls.driver = start_browser(cls.dir)
        cls.addClassCleanup(cls.driver.quit)
        cls.driver.get(cls.hub.url + "/#fleet")
        cls.give_token(TOKEN)

    @classmethod
    def wait(cls, predicate, what, seconds=SHORT):
        return cls.WebDriverWait(cls.driver, seconds, poll_frequency=0.1,
                                 ignored_exceptions=[cls.Stale]).until(
            lambda d: predicate(), "waited %ss for %s" % (seconds, what))

    @classmethod
    def js(cls, script, *args):
        return cls.driver.execute_script(script, *args)

    @classmethod
    def give_token(cls, token):
        d = cls.driver
        cls.wait(lambda: d.find_element(cls.By.ID, "token-form").is_displayed(),
                 "the page to ask for the token")
        field = d.find_element(cls.By.ID, "token-input")
        field.send_keys(cls.Keys.CONTROL, "a")
        field.send_keys(cls.Keys.BACKSPACE)
        field.send_keys(token)
        d.find_element(cls.By.CSS_SELECTOR, "#token-form button[type=submit]").click()

    def tearDown(self):
        # Whatever the test did, the page broke no rule of its policy and ran no agent text.
        self.assertEqual(self.js("return window.__csp"), [])
        self.assertEqual(self.js("return window.__alerts"), [])
        self.assertEqual(self.js("return document.querySelectorAll('img').length"), 0)

    def go(self, hash_):
        self.js("location.hash = arguments[0]", hash_)

    def type_into(self, element_id, text):
        """Replaces the field's text by keys, as a user does, so that the page hears it."""
        field = self.driver.find_element(self.By.ID, element_id)
        field.send_keys(self.Keys.CONTROL, "a")
        field.send_keys(self.Keys.BACKSPACE)
        if text:
            field.send_keys(text)

    def click(self, selector, what):
        """Clicks the element, again if the page redrew it under the pointer meanwhile."""
        def once():
            self.driver.find_element(self.By.CSS_SELECTOR, selector).click()
            return True
        self.wait(once, what)

    def filter_fleet(self, text):
        self.go("#fleet")
        self.type_into("fleet-filter", text)

    def fleet_rows(self):
        return self.js(FLEET_ROWS_JS)

    def only_row(self, address):
        """The one fleet row of the agent at `address`, found through the filter box."""
        self.filter_fleet(address)
        rows = self.wait(lambda: [r for r in self.fleet_rows() if r["address"] == address],
                         "the row of " + address)
        self.assertEqual(len(self.fleet_rows()), 1, self.fleet_rows())
        return rows[0]

    def one_row_filtered(self, text):
        """The one fleet row left by `text` in the filter box, once every key typed is applied
        (after the first key alone, many rows match)."""
        self.filter_fleet(text)
        return self.wait(lambda: len(self.fleet_rows()) == 1 and self.fleet_rows()[0],
                         "one row for %r" % text)

    def search(self, port, listening=True):
        self.go("#listen")
        self.type_into("listen-port", str(port))
        check = self.driver.find_element(self.By.ID, "listen-listening")
        if check.is_selected() != listening:
            check.click()
        self.driver.find_element(self.By.ID, "listen-go").click()
        summary = self.driver.find_element(self.By.ID, "listen-summary")

        def ended():
            # While hosts answer the line reads "searching…" or counts them so far, with "…".
            text = summary.text
            return text if text and not text.endswith("…") else None

        # Every agent answers or times out within the serve's --timeout (5 s).
        return self.wait(ended, "the search to end", seconds=SHORT + 5)

    def test_fleet_table_lists_every_agent_live_and_a_stopped_one_turns_stale(self):
        self.filter_fleet("")
        count = self.wait(lambda: re.match(r"(\d+) agents: (\d+) up, 0 stale, 0 lost",
                                           self.driver.find_element(self.By.ID,
                                                                    "fleet-count").text),
                          "every agent up")
        self.assertEqual(int(count.group(1)), self.total)
        # A long list is rendered in part: only the rows in sight are in the page.
        shown = self.fleet_rows()
        self.assertLess(len(shown), 100)
        self.assertEqual(self.js("return document.getElementById('fleet-table')"
                                 ".getAttribute('aria-rowcount')"), str(self.total + 1))

        # Each row says what the hub's own list says of the agent.
        for held in (self.kept, self.stopped):
            row = self.only_row(held["address"])
            self.assertEqual((row["id"], row["name"], row["state"]),
                             (held["id"], self.host, "up"))
            self.assertIn(row["trust"], ("verified", "unverified", "conflict"))
            self.assertRegex(row["link"], r"^\d+s$")
            self.assertRegex(row["href"], r"^#host/")

        # Sorted by a click on a column's head, both ways; the far end is reached by scrolling.
        names = sorted(["sim-%03d" % i for i in range(SIMS)] + ["sim-mute", "sim-old"])
        self.filter_fleet("sim-")
        head = "#fleet-head .col-name button"
        self.click(head, "the name column's head")
        self.wait(lambda: self.fleet_rows() and self.fleet_rows()[0]["name"] == names[0],
                  "the simulated agents by name")
        self.assertEqual(self.js("return document.querySelector('#fleet-head .col-name')"
                                 ".getAttribute('aria-sort')"), "ascending")
        self.click(head, "the name column's head")
        self.wait(lambda: self.fleet_rows()[0]["name"] == names[-1], "the names backwards")
        self.js("const b = document.getElementById('fleet-box'); b.scrollTop = b.scrollHeight")
        self.wait(lambda: self.fleet_rows()[-1]["name"] == names[0], "the last row in sight")
        self.assertEqual(self.driver.find_element(self.By.ID, "fleet-count").text,
                         "%d agents: %d up, 0 stale, 0 lost (%d shown)"
                         % (self.total, self.total, len(names)))

        # A stopped agent turns stale on the open page, and up again when it goes on.
        self.js("window.__sameDocument = true")
        row = self.only_row(self.stopped["address"])
        self.assertEqual(row["state"], "up")
        self.stopped_proc.send_signal(signal.SIGSTOP)
        try:
            stale = self.wait(lambda: [r for r in self.fleet_rows() if r["state"] == "stale"],
                              "the stopped agent to turn stale", seconds=STALE_AFTER + SHORT)
            self.assertRegex(stale[0]["heartbeat"], r"^\d+s ago$")
            age = int(stale[0]["heartbeat"].split("s")[0])
            self.assertGreaterEqual(age, STALE_AFTER - 1)
            # With nothing heard, the page ages the heartbeat itself.
            self.wait(lambda: int(self.fleet_rows()[0]["heartbeat"].split("s")[0]) > age,
                      "the heartbeat's age to tick")
        finally:
            self.stopped_proc.send_signal(signal.SIGCONT)
        self.wait(lambda: self.fleet_rows()[0]["state"] == "up", "the agent to be up again")
        self.assertTrue(self.js("return window.__sameDocument === true"), "the page reloaded")
        self.filter_fleet("")

    def test_who_listens_finds_the_listener_this_test_holds(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            port = listener.getsockname()[1]
            summary = self.search(port)
            rows = self.js(LISTEN_ROWS_JS)
            self.assertRegex(summary, r"^\d+ rows from ", rows)
            mine = [r for r in rows if len(r) == 7 and r[4] == "127.0.0.1:%d" % port]
            # Both real agents run here and see it: host, PID, name, proto, local, remote, state.
            self.assertEqual(len(mine), 2, rows)
            for r in mine:
                self.assertEqual(r, [self.host, str(os.getpid()), comm(), "tcp",
                                     "127.0.0.1:%d" % port, "0.0.0.0:*", "LISTEN"])
            # The agent that never answers and the one without the method are shown as such.
            problems = {r[0]: r[1] for r in rows if len(r) == 2}
            self.assertRegex(problems.get("sim-mute", ""), r"^timed out: ")
            self.assertRegex(problems.get("sim-old", ""), r"^failed: .*method not found")
            self.assertRegex(summary, r"from %d agents: %d answered, 1 error, 1 timeout$"
                             % (self.total, self.total - 2))
            # The search is in the address: the same view comes back from it.
            self.assertIn("port=%d" % port, self.driver.current_url)

        # A port the console would refuse is refused here too, with the hub's reason.
        summary = self.search(70000)
        self.assertIn("70000", summary)
        self.assertEqual(self.js(LISTEN_ROWS_JS), [])

    def test_host_view_shows_a_known_process_and_its_socket(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            port = listener.getsockname()[1]
            self.only_row(self.kept["address"])
            self.click("#fleet-body .col-name a", "the agent's name")
            self.wait(lambda: self.driver.find_element(self.By.ID, "view-host").is_displayed(),
                      "the host view")
            pid = os.getpid()
            proc = self.wait(lambda: self.js("""
                const tr = document.querySelector('#host-body tr[data-pid="' + arguments[0] + '"]');
                return tr && [...tr.children].map((td) => td.textContent);""", pid),
                "this process in the host view", seconds=SHORT + 5)
            # PID, name, command line, CPU%, MEM%, state, started, sockets.
            self.assertEqual(proc[:2], [str(pid), comm()])
            self.assertIn(os.path.basename(__file__), proc[2])
            self.assertRegex(proc[3], r"^\d+\.\d$")  # CPU%
            self.assertRegex(proc[6], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")  # started
            sockets = self.js("""return [...document.querySelectorAll(
                '#host-body tr[data-pid="' + arguments[0] + '"] .sockets li')]
                .map((li) => li.textContent);""", pid)
            self.assertIn("tcp 127.0.0.1:%d → 0.0.0.0:* LISTEN" % port, sockets)
            facts = self.js("""return Object.fromEntries([...document.querySelectorAll(
                '#host-facts dt')].map((dt) => [dt.textContent, dt.nextSibling.textContent]));""")
            self.assertEqual((facts["Host name"], facts["Address"], facts["ID"], facts["OS"]),
                             (self.host, self.kept["address"], self.kept["id"], "linux"))

    def test_a_hostile_host_name_is_shown_as_text(self):
        row = self.one_row_filtered("img")
        self.assertEqual(row["name"], HOSTILE_NAME)
        # Its host view: its processes' names and command lines are text too.
        self.click("#fleet-body .col-name a", "the agent's name")
        proc = self.wait(lambda: self.js("""const tr = document.querySelector(
                '#host-body tr[data-pid="31337"]');
                return tr && [tr.querySelector('.col-pname').textContent,
                              tr.querySelector('.col-cmd').textContent,
                              tr.querySelector('.sockets li').textContent];"""),
                         "the hostile agent's process")
        self.assertEqual(proc, ["<script>alert(2)</script>", "<b>bold</b> --x",
                                "tcp 0.0.0.0:8443 → 0.0.0.0:* LISTEN"])
        self.assertEqual(self.driver.find_element(self.By.ID, "host-title").text,
                         "Host " + HOSTILE_NAME)
        self.assertEqual(self.js("return document.scripts.length"), 1)
        self.assertEqual(self.js("return document.querySelectorAll('main b, main i').length"), 0)
        # And as a host in a search.
        self.search(8443)
        rows = [r for r in self.js(LISTEN_ROWS_JS) if len(r) == 7 and r[4] == "0.0.0.0:8443"]
        self.assertEqual([r[:3] for r in rows], [[HOSTILE_NAME, "31337", "<i>held</i>"]])
        self.assertEqual(self.js("return document.querySelectorAll('main b, main i').length"), 0)

    def listen_rows(self):
        """The socket rows in sight: [host, pid, name, proto, local, remote, state]."""
        return [r for r in self.js(LISTEN_ROWS_JS) if len(r) == 7]

    def head_sort(self, table_head, col):
        return self.js("return document.querySelector(arguments[0]).getAttribute('aria-sort')",
                       "%s .%s" % (table_head, col))

    def test_who_listens_rows_come_by_host_and_port_and_sort_by_any_column(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            port = listener.getsockname()[1]
            self.search("443 8443 %d %d" % (V6_PORT, port), listening=False)
            # As the console prints them: by host (plain string order), then by port.
            rows = self.listen_rows()
            keys = [(r[0], int(r[4].rsplit(":", 1)[1])) for r in rows]
            self.assertEqual(keys, sorted(keys), rows)
            self.assertEqual(rows[0][0], V6_NAME)
            self.assertEqual(self.head_sort("#listen-head", "col-host"), "ascending")

            # PIDs as numbers both ways: 700 (the simulated nginx) before 4242 and 31337, as
            # text "31337" < "4242" < "700". Sockets that no process holds ("-") stay last.
            def pids():
                return [int(r[1]) for r in self.listen_rows() if r[1] != "-"]

            head = "#listen-head .col-pid button"
            self.click(head, "the PID column's head")
            self.wait(lambda: self.head_sort("#listen-head", "col-pid") == "ascending", "PIDs")
            self.assertEqual(pids(), sorted(pids()))
            self.assertLessEqual(pids()[0], 700)
            self.click(head, "the PID column's head")
            self.wait(lambda: self.head_sort("#listen-head", "col-pid") == "descending", "PIDs")
            self.assertEqual(pids(), sorted(pids(), reverse=True))
            self.assertGreaterEqual(pids()[0], max(31337, os.getpid()))
            # A text column: by state, ties in the console's order.
            self.click("#listen-head .col-sstate button", "the state column's head")
            self.wait(lambda: self.listen_rows()[0][6] == "ESTABLISHED", "ESTABLISHED first")
            shown = self.listen_rows()
            self.assertEqual([r[6] for r in shown], sorted(r[6] for r in shown))
            established = [(r[0], int(r[4].rsplit(":", 1)[1])) for r in shown
                           if r[6] == "ESTABLISHED"]
            self.assertEqual(established, sorted(established))
            self.assertIn((V6_NAME, V6_PORT), established)
            # Back to the console's order.
            self.click("#listen-head .col-host button", "the host column's head")
            self.wait(lambda: self.listen_rows() == rows[:len(self.listen_rows())],
                      "the console's order again")

    def open_host(self, address):
        self.only_row(address)
        self.click("#fleet-body .col-name a", "the agent's name")
        return self.wait(lambda: self.js("""return [...document.querySelectorAll(
            '#host-body tr.process')].map((tr) => [...tr.children].map((td) => td.textContent));
            """), "the host's processes", seconds=SHORT + 5)

    def test_processes_come_busiest_first_and_sort_by_any_column(self):
        rows = self.open_host(self.kept["address"])
        self.assertEqual(self.head_sort("#host-head", "col-cpu"), "descending")
        cpu = [float(r[3]) for r in rows if r[3] != "-"]
        self.assertEqual(cpu, sorted(cpu, reverse=True))

        def column(index):
            return self.js("""return [...document.querySelectorAll('#host-body tr.process')]
                .map((tr) => tr.children[arguments[0]].textContent);""", index)

        # PIDs as numbers, not as text (where "1000" comes before "99").
        self.click("#host-head .col-pid button", "the PID column's head")
        self.wait(lambda: self.head_sort("#host-head", "col-pid") == "ascending", "PID order")
        pids = [int(p) for p in column(0)]
        self.assertEqual(pids, sorted(pids))
        self.click("#host-head .col-pid button", "the PID column's head")
        pids = [int(p) for p in column(0)]
        self.assertEqual(pids, sorted(pids, reverse=True))
        # Whoever holds a socket, the most first.
        self.click("#host-head .col-sockets button", "the sockets column's head")
        counts = self.js("""return [...document.querySelectorAll('#host-body tr.process')]
            .map((tr) => tr.querySelectorAll('.sockets li').length);""")
        self.assertEqual(counts, sorted(counts, reverse=True))
        self.assertGreater(counts[0], 0)

    def test_the_page_has_an_icon_the_hub_serves(self):
        self.go("#fleet")
        href = self.js("const l = document.querySelector('link[rel~=icon]'); "
                       "return l && l.getAttribute('href')")
        self.assertIsNotNone(href, "no icon: the browser asks for /favicon.ico and gets a 404")
        status, headers, body = self.hub.api(href)
        self.assertEqual((status, headers.get("Content-Type")),
                         (200, "image/svg+xml; charset=utf-8"))
        self.assertIn(b"<svg", body)
        # The browser loads it under the page's policy (img-src 'self').
        loaded = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const img = new Image();
            img.onload = () => done(img.naturalWidth > 0);
            img.onerror = () => done(false);
            img.src = arguments[0];""", href)
        self.assertTrue(loaded)

    def cut(self, selector):
        """Texts of the elements matching `selector` that their cell does not show in full."""
        return self.js("""
            const out = [];
            for (const e of document.querySelectorAll(arguments[0])) {
              const td = e.closest('td');
              const r = e.getBoundingClientRect();
              const c = td.getBoundingClientRect();
              const clipped = e === td ? td.scrollWidth > td.clientWidth :
                  r.left < c.left - 0.5 || r.right > c.right + 0.5 || r.bottom > c.bottom + 0.5;
              if (clipped) out.push(e.textContent);
            }
            return out;""", selector)

    def test_nothing_identifying_is_cut_at_600_900_and_1280_px(self):
        shots = os.environ.get("HOSTCTL_SCREENSHOTS") or os.path.join(
            os.getcwd(), "hostctl_web_screenshots")
        os.makedirs(shots, exist_ok=True)
        print("\nscreenshots in " + shots, file=sys.stderr)
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            port = listener.getsockname()[1]
            self.search("8443 %d %d" % (V6_PORT, port), listening=False)
            try:
                for width in WIDTHS:
                    with self.subTest(width=width):
                        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                            "width": width, "height": 800, "deviceScaleFactor": 1,
                            "mobile": False})
                        self.check_width(width, shots, port)
            finally:
                self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def check_width(self, width, shots, port):
        # Few rows, all in sight: the hostile host's, the long IPv6 one, this test's listener.
        self.go("#listen?port=8443&port=%d&port=%d" % (V6_PORT, port))
        self.wait(lambda: self.listen_rows(), "the search's rows")
        # Ports, PIDs, protocols and states are whole; an address may wrap, within its cell.
        for sel in ("#listen-body .port", "#listen-body td.col-pid", "#listen-body td.col-proto",
                    "#listen-body td.col-sstate"):
            self.wait(lambda: self.cut(sel) == [], "%s in full at %d px: %s"
                      % (sel, width, self.cut(sel)))
        v6 = [r for r in self.listen_rows() if r[0] == V6_NAME]
        self.assertEqual(v6[0][4], "[%s]:%d" % (V6_IP, V6_PORT))
        self.driver.save_screenshot(os.path.join(shots, "listen-%d.png" % width))

        self.filter_fleet("")
        self.wait(lambda: self.fleet_rows(), "the fleet's rows")
        for sel in ("#fleet-body .state", "#fleet-body td.col-trust",
                    "#fleet-body .col-address .port"):
            self.wait(lambda: self.cut(sel) == [], "%s in full at %d px: %s"
                      % (sel, width, self.cut(sel)))
        self.driver.save_screenshot(os.path.join(shots, "fleet-%d.png" % width))

        self.go(self.fleet_rows()[0]["href"])
        self.wait(lambda: self.js("return document.querySelectorAll('#host-body tr').length"),
                  "the host view", seconds=SHORT + 5)
        self.driver.save_screenshot(os.path.join(shots, "host-%d.png" % width))

    def test_bidirectional_controls_are_replaced_as_the_terminal_replaces_them(self):
        row = self.one_row_filtered("bidi")
        self.assertEqual(row["name"], "?live.bidi")
        self.assertEqual(row["href"].count("%E2%80%AE"), 0)

    def test_a_request_without_the_token_is_refused(self):
        hub = self.hub
        for token in (None, "", TOKEN + "x", TOKEN[:-1]):
            for path in ("/api/agents", "/api/events", "/api/sockets?port=22",
                         "/api/host?id=sim-000"):
                with self.subTest(token=token, path=path):
                    status, headers, _ = hub.api(path, token)
                    self.assertEqual(status, 401)
                    self.assertTrue(headers.get("WWW-Authenticate", "").startswith("Bearer"))
        status, _, body = hub.api("/api/agents", TOKEN)
        self.assertEqual(status, 200)
        self.assertEqual(len(json.loads(body)["agents"]), self.total)
        # The page itself comes without the token, under a policy that forbids inline script.
        status, headers, _ = hub.api("/")
        self.assertEqual(status, 200)
        self.assertIn("script-src 'self'", headers.get("Content-Security-Policy", ""))

        # A browser without the token is asked for it, refused a wrong one, and let in with it.
        try:
            self.js("sessionStorage.clear()")
            self.driver.get(hub.url + "/#fleet")
            self.driver.refresh()
            self.give_token("wrong")
            self.wait(lambda: "refused" in self.driver.find_element(self.By.ID, "token-why").text,
                      "the wrong token to be refused")
            self.assertEqual(self.fleet_rows(), [])
            self.give_token(TOKEN)
            self.wait(lambda: self.driver.find_element(self.By.ID, "live").text == "live",
                      "the live stream")
            self.assertFalse(self.driver.find_element(self.By.ID, "token-form").is_displayed())
            self.wait(lambda: self.fleet_rows(), "the fleet behind the token")
        finally:
            # The other tests find the page as they left it: holding the token.
            self.js("sessionStorage.setItem('hostctl.token', arguments[0])", TOKEN)
            if self.driver.find_element(self.By.ID, "token-form").is_displayed():
                self.driver.refresh()


class PageAcrossAHubRestart(unittest.TestCase):
    def setUp(self):
        from selenium.webdriver.support.ui import WebDriverWait

        self.WebDriverWait = WebDriverWait
        self.dir = tempfile.mkdtemp(prefix="hostctl_web_")
        self.addCleanup(remove_tree, self.dir)

    def wait(self, driver, predicate, what, seconds=SHORT):
        return self.WebDriverWait(driver, seconds, poll_frequency=0.1).until(
            lambda d: predicate(), "waited %ss for %s" % (seconds, what))

    def test_the_open_page_follows_a_restarted_hub_without_a_reload(self):
        def start(name, sim_name, port=None):
            os.mkdir(os.path.join(self.dir, name))
            hub = WebHub(os.path.join(self.dir, name), http_port=port)
            self.addCleanup(hub.stop)
            hub.start_sims([SimAgent(sim_name)])
            return hub

        first = start("first", "before-restart")
        driver = start_browser(self.dir)
        self.addCleanup(driver.quit)
        driver.get(first.url + "/#fleet")

        def seen():
            live = driver.execute_script("return document.getElementById('live').textContent")
            names = [r["name"] for r in driver.execute_script(FLEET_ROWS_JS)]
            dim = driver.execute_script(
                "return document.getElementById('fleet-box').classList.contains('offline')")
            return live, names, dim

        self.wait(driver, lambda: seen() == ("live", ["before-restart"], False), "the first hub")
        driver.execute_script("window.__sameDocument = true")
        first.stop()
        # The last rows heard stay, dimmed, while the page dials again.
        self.wait(driver, lambda: seen()[0].startswith("reconnecting") and seen()[2],
                  "the page to notice the hub is gone")
        self.assertEqual(seen()[1], ["before-restart"])
        start("second", "after-restart", port=first.http_port)
        # Its retries back off to a few seconds at most.
        self.wait(driver, lambda: seen() == ("live", ["after-restart"], False), "the new hub",
                  seconds=SHORT + 10)
        self.assertTrue(driver.execute_script("return window.__sameDocument === true"))
        self.assertEqual(driver.execute_script("return window.__csp"), [])


if __name__ == "__main__":
    why = browser_missing()
    if why:
        if os.environ.get("CI") == "true":
            print("failed: " + why + " (scripts/deps.sh installs them)")
            sys.exit(1)
        print("skipped: " + why)
        sys.exit(77)
    unittest.main()
