"""The explorer's server as HTTP clients see it: slow and idle clients, pipelining, ranges,
compression, Date, entity tags, answers made of several callbacks, limits and the stop."""

import email.utils
import gzip
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serving  # noqa: E402
from serving import Server  # noqa: E402

ROOT_ID = "54564b31.31.0.0.0.0"  # the built-in plant's one root
WIDE_ID = "54564b31.1.0.0.0.0"  # the folder of a wide model written by serving.write_wide_model
# A bound on what must happen promptly, far below the test's own limit; the time taken is printed.
PROMPT = 10.0


def open_idle(port, count):
    return [socket.create_connection(("127.0.0.1", port), timeout=serving.WAIT_LIMIT) for _ in range(count)]


def closed_by_server(sock, limit):
    """Whether the server closes the connection within limit seconds (the client sends nothing)."""
    sock.settimeout(limit)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


class Trickler(threading.Thread):
    """A client that sends a request head one byte at a time, a byte every `interval` seconds,
    until told to stop or the server closes it."""

    def __init__(self, port, interval=0.5):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=serving.WAIT_LIMIT)
        self.interval = interval
        self.stopped = threading.Event()
        self.closed_after = None

    def run(self):
        head = b"GET /api/about HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"s" * 10000
        started = time.monotonic()
        for byte in head:
            if self.stopped.wait(self.interval):
                break
            try:
                self.sock.send(bytes([byte]))
            except OSError:
                self.closed_after = time.monotonic() - started
                break
        self.sock.close()

    def stop(self):
        self.stopped.set()


class Clients(unittest.TestCase):
    """Clients that hold connections must not hold the server."""

    def timed_get(self, server, path="/api/about"):
        started = time.monotonic()
        conn = server.connection()
        conn.timeout = PROMPT
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            r.read()
            return r.status, time.monotonic() - started
        finally:
            conn.close()

    def test_slow_clients_neither_block_others_nor_stay_past_the_head_limit(self):
        with Server() as server:
            slow = [Trickler(server.port) for _ in range(32)]
            for t in slow:
                t.start()
            try:
                time.sleep(1)  # every slow client has begun its head
                for _ in range(5):
                    status, took = self.timed_get(server)
                    self.assertEqual(status, 200)
                print(f"with 32 slow clients a request took {took * 1000:.1f} ms", file=sys.stderr)
                # A head that takes longer than 10 s is cut off.
                probe = Trickler(server.port, interval=0.2)
                probe.start()
                probe.join(30)
                self.assertIsNotNone(probe.closed_after, "the slow head was never cut off")
                self.assertGreater(probe.closed_after, 9)
                print(f"a slow head was closed after {probe.closed_after:.1f} s", file=sys.stderr)
            finally:
                for t in slow:
                    t.stop()
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_idle_connections_neither_block_others_nor_stay_past_the_idle_limit(self):
        with Server() as server:
            idle = open_idle(server.port, 100)
            try:
                status, took = self.timed_get(server)
                self.assertEqual(status, 200)
                print(f"with 100 idle connections a request took {took * 1000:.1f} ms", file=sys.stderr)
                # After an answer, a keep-alive connection that sends nothing more is closed.
                conn = server.connection()
                conn.request("GET", "/api/about")
                conn.getresponse().read()
                started = time.monotonic()
                self.assertTrue(closed_by_server(conn.sock, 30), "the idle keep-alive connection stayed open")
                took = time.monotonic() - started
                self.assertGreater(took, 4)
                print(f"an idle keep-alive connection was closed after {took:.1f} s", file=sys.stderr)
                conn.close()
            finally:
                for s in idle:
                    s.close()
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_a_kept_alive_connection_has_the_idle_limit_not_the_heads(self):
        # Told apart by order, not by the clock: a head begun before the keep-alive connection
        # fell idle (10 s for the head) outlasts the idle one (5 s after its answer).
        with Server() as server:
            head = socket.create_connection(("127.0.0.1", server.port), timeout=serving.WAIT_LIMIT)
            try:
                head.sendall(b"GET /api/about HTTP/1.1\r\n")  # and nothing more
                time.sleep(0.5)  # a head clearly older than the idle connection's answer
                conn = server.connection()
                conn.request("GET", "/api/about")
                conn.getresponse().read()
                self.assertTrue(closed_by_server(conn.sock, 30), "the idle keep-alive connection stayed open")
                conn.close()
                head.setblocking(False)
                try:
                    early = head.recv(1)
                except BlockingIOError:
                    early = None  # still open, as it should be
                self.assertIsNone(early, "the unfinished head was cut off before the idle connection")
            finally:
                head.close()
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_clients_that_never_read_leave_no_answers_behind(self):
        # 200 clients each take the status line of a 3 MB answer and nothing more, and stay. What
        # the kernel did not take is held within the bound on unsent answers; what it took is
        # gone from the server, however long the clients stay.
        with tempfile.TemporaryDirectory() as folder:
            wide = os.path.join(folder, "wide.xml")
            serving.write_wide_model(wide, 20000)
            with Server(host_args=["--model", wide, "--timeout", "60"]) as server:
                request = f"GET /api/children?id={WIDE_ID} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
                clients = []
                try:
                    for _ in range(200):
                        s = socket.create_connection(("127.0.0.1", server.port), timeout=serving.WAIT_LIMIT)
                        s.sendall(request)
                        clients.append(s)
                    # Each status line once its answer came: held, refused beyond the bound, or
                    # (on a slow machine, a sanitizer's build) past the timeout.
                    statuses = [s.recv(12) for s in clients]
                    self.assertEqual(set(statuses) - {b"HTTP/1.1 200", b"HTTP/1.1 503", b"HTTP/1.1 504"}, set(),
                                     statuses)
                    with open(f"/proc/{server.proc.pid}/status", encoding="utf-8") as f:
                        resident = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) << 10
                    print(f"200 clients that never read: {resident >> 20} MB resident", file=sys.stderr)
                    # 200 answers of 3 MB would be 600 MB; the held ones are bounded by 256 MiB.
                    # Under a sanitizer the resident memory is the sanitizer's as much as ours.
                    if not ({"ASAN_OPTIONS", "TSAN_OPTIONS"} & set(os.environ)):
                        self.assertLess(resident, 400 << 20)
                finally:
                    for s in clients:
                        s.close()
                self.assertEqual(server.get("/api/about").status, 200)
                self.assertEqual(server.stop(), 0, server.stderr())

    def test_beyond_the_connection_limit_the_oldest_idle_go_then_new_ones_are_refused(self):
        with Server("--max-connections", "8", host_args=["--fault", "never=getchildren", "--timeout", "30"]) as server:
            idle = open_idle(server.port, 8)
            busy = []
            try:
                # A ninth connection makes room: the one idle longest goes, the new one is served
                # (once the idle ones have had their moment to send a request: until then the ninth
                # is refused).
                server.wait_for(lambda: server.get("/api/about").status == 200, "room for a ninth connection")
                self.assertTrue(closed_by_server(idle[0], PROMPT), "the oldest idle connection stayed open")
                # With every connection busy, a new one is refused at once with 503. The busy ones
                # take the places of the idle ones, oldest first (the idle ones stay open, so that
                # no busy one is chosen before its request is read).
                request = f"GET /api/children?id={ROOT_ID} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()

                def ask():
                    s = socket.create_connection(("127.0.0.1", server.port), timeout=serving.WAIT_LIMIT)
                    s.sendall(request)
                    busy.append(s)

                for _ in range(7):
                    ask()
                server.wait_for(lambda: self.waiting(server) == 7, "seven waiting")
                refused = None
                for _ in range(20):
                    ask()  # the eighth
                    r = server.exchange(b"GET /api/about HTTP/1.1\r\nHost: localhost\r\n\r\n", 1)[0]
                    if r.status == 503:
                        refused = r
                        break
                    # Served: it took the place of the eighth before that one's request was read.
                self.assertIsNotNone(refused, "a connection beyond the limit was never refused")
                self.assertEqual(refused.headers.get("retry-after"), "1")
                self.assertIn("too many connections", refused.json()["message"])
            finally:
                for s in idle + busy:
                    s.close()
            server.kill()

    @staticmethod
    def waiting(server):
        r = server.get("/api/about")
        return r.json()["invocationsWaiting"] if r.status == 200 else -1  # 503 while the closed ones go

    def test_invocations_beyond_the_limit_are_refused_at_once(self):
        with Server("--max-invocations", "2", host_args=["--fault", "never=getchildren", "--timeout", "20"]) as server:
            held = []
            try:
                for _ in range(2):
                    s = socket.create_connection(("127.0.0.1", server.port), timeout=serving.WAIT_LIMIT)
                    s.sendall(f"GET /api/children?id={ROOT_ID} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                    held.append(s)
                server.wait_for(lambda: server.json("/api/about")["invocationsWaiting"] == 2, "two waiting")
                started = time.monotonic()
                r = server.get(f"/api/children?id={ROOT_ID}")
                self.assertEqual(r.status, 503, r)
                self.assertEqual(r.headers.get("retry-after"), "1")
                self.assertIn("invocations in flight", r.json()["message"])
                self.assertLess(time.monotonic() - started, PROMPT)
                # The page's files and the about answer need no invocation.
                self.assertEqual(server.get("/api/about").status, 200)
            finally:
                for s in held:
                    s.close()
            server.kill()


class Protocol(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        wide = os.path.join(cls.folder.name, "wide.xml")
        serving.write_wide_model(wide, 100)
        cls.server = Server(host_args=["--model", wide])

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        stderr = cls.server.stderr()
        cls.server.__exit__()
        cls.folder.cleanup()
        assert status == 0, f"exit {status}\n{stderr}"

    def head(self, path):
        return f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()

    def test_pipelined_requests_are_answered_in_order(self):
        paths = ["/api/about", f"/api/children?id={WIDE_ID}", "/api/nothing", "/api/hierarchy", "/style.css"]
        expected = [self.server.get(p) for p in paths]
        answers = self.server.exchange(b"".join(self.head(p) for p in paths), len(paths))
        for path, want, got in zip(paths, expected, answers):
            with self.subTest(path=path):
                self.assertEqual(got.status, want.status)
                if path != "/api/about":  # the about answer counts what is in flight
                    self.assertEqual(got.body, want.body)
        # A HEAD among them has no body, and the answer after it is intact.
        mixed = (f"HEAD /api/children?id={WIDE_ID} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode() +
                 self.head("/api/hierarchy"))
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=serving.WAIT_LIMIT) as s:
            s.sendall(mixed)
            reader = s.makefile("rb")
            first = serving.read_response(reader, with_body=False)
            second = serving.read_response(reader)
        self.assertEqual(first.status, 200)
        self.assertEqual(int(first.headers["content-length"]), len(expected[1].body))
        self.assertEqual(second.body, expected[3].body)

    def test_an_api_answer_is_whole_whatever_range_is_asked(self):
        whole = self.server.get(f"/api/children?id={WIDE_ID}")
        self.assertGreater(len(whole.body), 1000)
        for path, status in [(f"/api/children?id={WIDE_ID}", 200), ("/api/children?id=54564b31.999.0.0.0.0", 404),
                             ("/api/about", 200)]:
            for value in ["bytes=0-99", "bytes=0-9,20-29", "bytes=999999-", "bytes=-5"]:
                with self.subTest(path=path, range=value):
                    r = self.server.get(path, headers={"Range": value})
                    self.assertEqual(r.status, status, r)
                    self.assertNotIn("content-range", r.headers)
                    self.assertEqual(r.headers.get("accept-ranges"), "none")
                    self.assertEqual(r.headers["content-type"], "application/json")
                    json.loads(r.body)
                    if path.startswith("/api/children?id=54564b31.1."):
                        self.assertEqual(r.body, whole.body)

    def test_json_is_compressed_when_the_client_takes_gzip(self):
        path = f"/api/children?id={WIDE_ID}"
        plain = self.server.get(path)
        self.assertEqual(plain.headers["content-type"], "application/json")
        self.assertEqual(plain.headers.get("vary"), "Accept-Encoding")
        self.assertNotIn("content-encoding", plain.headers)
        for accept, packed in [("gzip", True), ("gzip, deflate, br", True), ("br;q=1.0, gzip;q=0.8", True),
                               ("*", True), ("gzip;q=0", False), ("identity", False), ("deflate", False)]:
            with self.subTest(accept=accept):
                r = self.server.get(path, headers={"Accept-Encoding": accept})
                self.assertEqual(r.status, 200)
                self.assertEqual(r.headers["content-type"], "application/json")
                self.assertEqual(r.headers.get("vary"), "Accept-Encoding")
                self.assertEqual(r.headers.get("content-encoding"), "gzip" if packed else None)
                self.assertEqual(gzip.decompress(r.body) if packed else r.body, plain.body)
                self.assertEqual(int(r.headers["content-length"]), len(r.body))
        # The page's files too.
        page = self.server.get("/app.js", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(page.headers.get("content-encoding"), "gzip")
        self.assertEqual(page.headers.get("vary"), "Accept-Encoding")
        self.assertEqual(gzip.decompress(page.body), self.server.get("/app.js").body)

    def test_every_answer_has_a_date(self):
        tag = self.server.get("/").headers["etag"]
        cases = [("GET", "/api/about", {}, 200), ("GET", "/", {}, 200), ("GET", "/", {"If-None-Match": tag}, 304),
                 ("GET", "/api/nothing", {}, 404), ("POST", "/api/about", {"Content-Length": "0"}, 405),
                 ("GET", "/api/children?id=zz", {}, 400), ("HEAD", "/api/about", {}, 200)]
        for method, path, headers, status in cases:
            with self.subTest(method=method, path=path, status=status):
                r = self.server.request(path, method=method, headers=headers)
                self.assertEqual(r.status, status, r)
                when = email.utils.parsedate_to_datetime(r.headers["date"])
                self.assertLess(abs(when.timestamp() - time.time()), 120)
                self.assertTrue(r.headers["date"].endswith(" GMT"))
        r = self.server.get("/api/about", host="elsewhere.example")
        self.assertEqual(r.status, 403)
        self.assertIn("date", r.headers)

    def test_page_files_carry_an_entity_tag_and_answer_304_to_it(self):
        for path in ["/", "/index.html", "/app.js", "/style.css"]:
            with self.subTest(path=path):
                first = self.server.get(path)
                tag = first.headers["etag"]
                self.assertRegex(tag, r'^"[0-9a-f]{16,}"$')
                self.assertEqual(first.headers["cache-control"], "no-cache")
                for value in [tag, "W/" + tag, f'"other", {tag}', "*"]:
                    again = self.server.get(path, headers={"If-None-Match": value})
                    self.assertEqual(again.status, 304, value)
                    self.assertEqual(again.body, b"")
                    self.assertEqual(again.headers["etag"], tag)
                changed = self.server.get(path, headers={"If-None-Match": '"not-this-build"'})
                self.assertEqual((changed.status, changed.body), (200, first.body))
                packed = self.server.get(path, headers={"Accept-Encoding": "gzip"})
                self.assertNotEqual(packed.headers["etag"], tag)  # another representation
                self.assertEqual(self.server.get(path, headers={"Accept-Encoding": "gzip",
                                                                "If-None-Match": packed.headers["etag"]}).status, 304)
        # API answers are never cached.
        about = self.server.get("/api/about")
        self.assertEqual(about.headers["cache-control"], "no-store")
        self.assertNotIn("etag", about.headers)


class Answers(unittest.TestCase):
    def test_an_answer_in_several_callbacks_is_the_whole_list(self):
        with tempfile.TemporaryDirectory() as folder:
            wide = os.path.join(folder, "wide.xml")
            serving.write_wide_model(wide, 1000)
            with Server(host_args=["--model", wide, "--fault", "batches=getchildren:10"]) as server:
                counts = []
                lock = threading.Lock()

                def ask():
                    conn = server.connection()
                    for _ in range(25):
                        conn.request("GET", f"/api/children?id={WIDE_ID}")
                        r = conn.getresponse()
                        body = r.read()
                        with lock:
                            counts.append(len(json.loads(body)) if r.status == 200 else -r.status)
                    conn.close()

                threads = [threading.Thread(target=ask) for _ in range(8)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(serving.WAIT_LIMIT)
                self.assertEqual(counts, [1000] * 200)
                self.assertEqual(server.stop(), 0, server.stderr())


class Stopping(unittest.TestCase):
    def test_sigterm_does_not_wait_for_idle_or_slow_clients(self):
        with Server() as server:
            conn = server.connection()
            conn.request("GET", "/api/about")
            conn.getresponse().read()  # a keep-alive connection, now idle
            idle = open_idle(server.port, 4)  # connections that never sent a byte
            slow = Trickler(server.port, interval=0.2)
            slow.start()
            time.sleep(0.5)
            started = time.monotonic()
            server.proc.send_signal(serving.STOP_SIGNAL)
            status = server.proc.wait(serving.WAIT_LIMIT)
            took = time.monotonic() - started
            slow.stop()
            conn.close()
            for s in idle:
                s.close()
            print(f"stopped in {took * 1000:.0f} ms with idle and slow clients", file=sys.stderr)
            self.assertEqual(status, 0, server.stderr())
            self.assertLess(took, PROMPT / 2)


class Logging(unittest.TestCase):
    def test_the_access_log_has_a_line_per_request(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "access.log")
            with Server("--access-log", log) as server:
                server.get("/api/about")
                server.get(f"/api/children?id={ROOT_ID}&lcid=1031")
                server.get("/nothing")
                server.request("/api/about", method="HEAD")
                # Quotes, backslashes and control bytes of a request are written escaped, so
                # that no field of the line can end early.
                server.exchange(b'GET /nothing"\\x HTTP/1.1\r\nHost: localhost\r\n\r\n', 1)
                self.assertEqual(server.stop(), 0, server.stderr())
            with open(log, encoding="utf-8") as f:
                lines = f.read().splitlines()
        pattern = (r'^127\.0\.0\.1 - - \[\d{2}/\w{3}/\d{4}:\d{2}:\d{2}:\d{2} \+0000\] '
                   r'"(\S+) (\S+) HTTP/1\.1" (\d{3}) (\d+) (\d+\.\d+)$')
        parsed = [re.match(pattern, line) for line in lines]
        self.assertTrue(all(parsed), lines)
        # A line is written once its answer is, and answers on different connections may finish
        # in either order: the lines are compared as a set of requests.
        requests = {(m.group(1), m.group(2), m.group(3)): m for m in parsed}
        self.assertEqual(len(requests), len(parsed), lines)
        self.assertEqual(set(requests),
                         {("GET", "/api/about", "200"), ("GET", f"/api/children?id={ROOT_ID}&lcid=1031", "200"),
                          ("GET", "/nothing", "404"), ("HEAD", "/api/about", "200"),
                          ("GET", r"/nothing\x22\x5cx", "404")})
        self.assertEqual(requests[("HEAD", "/api/about", "200")].group(4), "0")
        self.assertGreater(int(requests[("GET", f"/api/children?id={ROOT_ID}&lcid=1031", "200")].group(4)), 100)

    def test_a_log_that_nobody_reads_holds_neither_the_answers_nor_the_stop(self):
        # A FIFO held open and never read takes 64 KiB, and the log's queue 256 KiB more; the
        # lines after that are dropped and counted, in /api/about and at the exit, and the
        # requests are answered all the same.
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "access.fifo")
            os.mkfifo(fifo)
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            try:
                with Server("--access-log", fifo) as server:
                    conn = server.connection()
                    for i in range(5000):  # some 450 KB of lines
                        conn.request("GET", f"/api/about?request={i}")
                        r = conn.getresponse()
                        r.read()
                        self.assertEqual(r.status, 200)
                    conn.close()
                    self.assertGreater(server.json("/api/about")["accessLogDropped"], 0)
                    self.assertEqual(server.stop(), 0, server.stderr())
                    self.assertRegex(server.stderr(), r"\d+ access log lines were dropped")
            finally:
                os.close(reader)


class CommandLine(unittest.TestCase):
    def test_serve_options_go_before_the_command_and_show_in_the_help(self):
        for before in [["--port", "0"], ["--port=0", "--threads", "2", "--max-connections", "64"]]:
            with self.subTest(options=before):
                proc = subprocess.Popen(serving.HOST_COMMAND + before + ["serve"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                try:
                    line = proc.stdout.readline().decode()
                    self.assertRegex(line, r"http://127\.0\.0\.1:\d+/")
                finally:
                    proc.send_signal(serving.STOP_SIGNAL)
                    self.assertEqual(proc.wait(serving.WAIT_LIMIT), 0)
                    proc.stdout.close()
                    proc.stderr.close()
        help_text = subprocess.run([*serving.HOST_COMMAND, "--help"], capture_output=True, text=True,
                                   timeout=serving.WAIT_LIMIT).stdout
        for option in ["--port", "--bind", "--threads", "--max-connections", "--max-invocations", "--access-log"]:
            self.assertIn(option, help_text)
        code, message = serving.host_message("--port", "1", "hierarchy")
        self.assertEqual(code, 2)
        self.assertIn("an option of serve", message)


if __name__ == "__main__":
    unittest.main(verbosity=2)
