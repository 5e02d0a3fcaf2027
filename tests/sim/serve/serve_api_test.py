"""The explorer's JSON API end to end: the real host serving the add-on over HTTP."""

import gzip
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serving  # noqa: E402
from serving import Server  # noqa: E402

KEYS = ["name", "displayName", "id", "path", "displayPath", "hasChildren"]
ROOT_ID = "54564b31.31.0.0.0.0"  # the built-in plant's one root, RiversideWaterWorks


def by_name(records, name):
    for r in records:
        if r["name"] == name:
            return r
    raise AssertionError(f"no {name} among {[r['name'] for r in records]}")


class OnTheBuiltInPlant(unittest.TestCase):
    """One server on the built-in plant for the whole class; it must end cleanly."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        stderr = cls.server.stderr()
        cls.server.__exit__()
        assert status == 0, f"exit {status}\n{stderr}"


class BuiltInPlant(OnTheBuiltInPlant):
    def test_about_names_the_model_the_add_on_and_the_languages(self):
        about = self.server.json("/api/about")
        self.assertEqual(about["hierarchy"], "Plant")
        self.assertEqual(about["nodes"], 66)
        self.assertEqual(about["files"], [])
        self.assertEqual(os.path.realpath(serving.host_path(about["addon"])), os.path.realpath(serving.COUNTED))
        self.assertEqual(about["languages"], [{"lcid": 127, "name": "Invariant"}, {"lcid": 1031, "name": "German"},
                                              {"lcid": 1033, "name": "English"}])
        self.assertEqual(about["lcid"], 1033)
        self.assertEqual(about["lcidName"], "English")

    def test_hierarchy_and_children_carry_the_records_unchanged(self):
        for lcid, works, storage in [(1033, "Riverside water works", "Storage"),
                                     (1031, "Wasserwerk Flussaue", "Speicherung")]:
            with self.subTest(lcid=lcid):
                roots = self.server.json(f"/api/hierarchy?lcid={lcid}")
                self.assertEqual(len(roots), 1)
                self.assertEqual(list(roots[0].keys()), KEYS)
                self.assertEqual(roots[0]["displayName"], works)
                self.assertEqual(roots[0]["id"], ROOT_ID)
                self.assertIs(roots[0]["hasChildren"], True)
                children = self.server.json(f"/api/children?id={ROOT_ID}&lcid={lcid}")
                self.assertEqual([c["name"] for c in children], ["Intake", "Treatment", "Storage", "Distribution"])
                s = by_name(children, "Storage")
                self.assertEqual(s["displayName"], storage)
                self.assertEqual(s["path"], "RiversideWaterWorks/Storage")
                self.assertEqual(s["displayPath"], works + "/" + storage)

    def test_the_default_language_is_the_servers_and_texts_are_utf8(self):
        storage = by_name(self.server.json(f"/api/children?id={ROOT_ID}&lcid=1031"), "Storage")
        tank = self.server.json(f"/api/children?id={storage['id']}&lcid=1031")[0]
        values = self.server.json(f"/api/children?id={tank['id']}&lcid=1031")
        self.assertEqual([v["displayName"] for v in values], ["Speicherinhalt (m³)", "Wassertemperatur (°C)"])
        # Without an lcid the server's own (--lcid, 1033 here) is used.
        self.assertEqual(self.server.json(f"/api/children?id={tank['id']}")[0]["displayName"], "Stored volume (m³)")
        # A leaf: an empty array, not an error.
        self.assertEqual(self.server.json(f"/api/children?id={values[0]['id']}"), [])
        # The empty REF lists the roots, as method 1 does.
        self.assertEqual([r["id"] for r in self.server.json("/api/children?id=0.0.0.0.0.0")], [ROOT_ID])

    def test_errors_have_a_status_and_the_command_lines_text(self):
        _, id_text = serving.host_message("children", "54564b31.zz.0.0.0.0")
        _, lcid_text = serving.host_message("--lcid", "12x", "hierarchy")
        cases = [
            ("/api/children?id=54564b31.zz.0.0.0.0", 400, id_text),
            ("/api/children?id=1.2.3.4.5", 400, "does not parse"),
            ("/api/children", 400, "names no id"),
            (f"/api/children?id={ROOT_ID}&lcid=12x", 400, "'12x'"),
            (f"/api/children?id={ROOT_ID}&lcid=-1", 400, "not in range"),
            ("/api/hierarchy?lcid=99999999999", 400, "not in range"),
            ("/api/children?id=54564b31.999.0.0.0.0", 404, "the platform does not know the id 54564b31.999.0.0.0.0"),
            ("/api/children?id=1.2.3.4.5.6", 404, "does not know"),
            ("/api/nothing", 404, "nothing at this path"),
            ("/index.html/..", 404, ""),
            ("/../../etc/passwd", 404, ""),
            ("/%2e%2e/CMakeLists.txt", 404, ""),
        ]
        self.assertIn("does not parse", id_text)
        for path, status, text in cases:
            with self.subTest(path=path):
                r = self.server.get(path)
                self.assertEqual(r.status, status, r)
                self.assertTrue(r.headers["content-type"].startswith("application/json"), r.headers)
                body = r.json()
                self.assertEqual(body["status"], status)
                self.assertIn(text, body["message"])
        # The same text as the command line gives for the same value.
        self.assertEqual(self.server.get("/api/children?id=54564b31.zz.0.0.0.0").json()["message"], id_text)
        self.assertEqual("--lcid: " + self.server.get("/api/hierarchy?lcid=12x").json()["message"], lcid_text)
        # A locale name works as on the command line.
        self.assertEqual(self.server.json("/api/hierarchy?lcid=de")[0]["displayName"], "Wasserwerk Flussaue")
        unknown = self.server.get("/api/children?id=54564b31.999.0.0.0.0").json()
        self.assertEqual((unknown["code"], unknown["codeName"]), ("0x80000004", "KO_R_INVALID_ARGUMENTS"))

    def test_head_is_answered_like_get_without_the_body(self):
        for path in [f"/api/children?id={ROOT_ID}", "/api/hierarchy?lcid=1031", "/api/about", "/", "/app.js",
                     "/api/children?id=54564b31.999.0.0.0.0"]:
            with self.subTest(path=path):
                got = self.server.get(path)
                head = self.server.request(path, method="HEAD")
                self.assertEqual(head.status, got.status)
                self.assertEqual(head.body, b"")
                self.assertEqual(head.headers["content-type"], got.headers["content-type"])
                if path != "/api/about":  # the about answer counts what is in flight
                    self.assertEqual(int(head.headers["content-length"]), len(got.body))

    def test_other_methods_are_refused(self):
        for method, path, status in [("POST", "/api/children", 405), ("PUT", "/api/about", 405),
                                     ("DELETE", "/", 405), ("OPTIONS", "/api/hierarchy", 405),
                                     ("POST", "/elsewhere", 404)]:
            with self.subTest(method=method, path=path):
                r = self.server.request(path, method=method, headers={"Content-Length": "0"})
                self.assertEqual(r.status, status, r)
                if status == 405:
                    self.assertEqual(r.headers.get("allow"), "GET, HEAD")

    def test_the_page_comes_from_the_binary_without_cors(self):
        for path, kind, marker in [("/", "text/html", b'role="tree"'), ("/index.html", "text/html", b"<title>"),
                                   ("/app.js", "text/javascript", b"aria-activedescendant"),
                                   ("/style.css", "text/css", b"prefers-color-scheme")]:
            with self.subTest(path=path):
                r = self.server.get(path, headers={"Origin": "http://elsewhere.example"})
                self.assertEqual(r.status, 200)
                self.assertTrue(r.headers["content-type"].startswith(kind), r.headers)
                self.assertIn(marker, r.body)
                self.assertIn("default-src 'self'", r.headers["content-security-policy"])
                self.assertEqual(r.headers["x-content-type-options"], "nosniff")
                self.assertFalse([h for h in r.headers if h.startswith("access-control-")], r.headers)
        r = self.server.get("/api/about", headers={"Origin": "http://elsewhere.example"})
        self.assertFalse([h for h in r.headers if h.startswith("access-control-")], r.headers)

    def test_the_host_header_must_name_this_server(self):
        port = self.server.port
        for host, status in [(f"127.0.0.1:{port}", 200), (f"localhost:{port}", 200), ("localhost", 200),
                             (f"LOCALHOST:{port}", 200), ("127.0.0.1", 200),
                             (f"attacker.example:{port}", 403), ("attacker.example", 403),
                             # Names that only begin with the bound address or localhost.
                             (f"127.0.0.1.evil.com:{port}", 403), ("127.0.0.1.evil.com", 403),
                             ("localhost.evil", 403), (f"localhost.evil:{port}", 403),
                             (f"localhost.attacker.example:{port}", 403), (f"127.0.0.1:{port + 1}", 403),
                             (f"127.0.0.2:{port}", 403), (f"[::1]:{port}", 403),
                             # HTTP/1.1 requires a Host.
                             (False, 400)]:
            with self.subTest(host=host):
                r = self.server.get("/api/about", host=host)
                self.assertEqual(r.status, status, r)
                if status == 403:
                    self.assertIn("does not name this server", r.json()["message"])
        # What HTTP/1.1 requires of the Host, sent as it is: one field, and an absolute target's
        # authority naming this server (it then stands for the Host).
        here = f"127.0.0.1:{port}"
        for what, head, status, text in [
            ("two Host fields", f"GET /api/about HTTP/1.1\r\nHost: {here}\r\nHost: {here}\r\n", 400,
             "2 Host headers"),
            ("two, the first foreign", f"GET /api/about HTTP/1.1\r\nHost: evil.example\r\nHost: {here}\r\n", 400,
             "2 Host headers"),
            ("no Host on HTTP/1.1", "GET /api/about HTTP/1.1\r\n", 400, "must have a Host header"),
            ("no Host on HTTP/1.0", "GET /api/about HTTP/1.0\r\n", 403, "does not name this server"),
            ("an absolute target naming another server", f"GET http://evil.example/api/about HTTP/1.1\r\nHost: {here}\r\n",
             400, "names another server"),
            ("an absolute target naming this one", f"GET http://{here}/api/about HTTP/1.1\r\nHost: evil.example\r\n",
             200, None),
            ("a Transfer-Encoding on a GET", f"GET /api/about HTTP/1.1\r\nHost: {here}\r\n"
             "Transfer-Encoding: chunked\r\n", 400, "Transfer-Encoding"),
        ]:
            with self.subTest(what=what):
                answer = self.server.exchange((head + "Connection: close\r\n\r\n").encode(), 1)[0]
                self.assertEqual(answer.status, status, answer)
                if text:
                    self.assertIn(text, answer.json()["message"])
                else:
                    self.assertEqual(answer.json()["nodes"], 66)

    def test_oversized_requests_are_refused(self):
        host = f"Host: 127.0.0.1:{self.server.port}\r\n"
        cases = [
            ("request line", f"GET /api/about?{'a' * 3000} HTTP/1.1\r\n{host}\r\n", 414),
            ("query", f"GET /api/children?id={ROOT_ID}&x={'b' * 600} HTTP/1.1\r\n{host}\r\n", 414),
            ("header block", f"GET /api/about HTTP/1.1\r\n{host}" + "".join(
                f"X-Filler-{i}: {'c' * 1000}\r\n" for i in range(20)) + "\r\n", 431),
            ("header count", f"GET /api/about HTTP/1.1\r\n{host}" + "".join(
                f"X-{i}: 1\r\n" for i in range(100)) + "\r\n", 431),
            ("body", f"GET /api/about HTTP/1.1\r\n{host}Content-Length: 5000\r\n\r\n{'d' * 5000}", 413),
            # A query of exactly the limit is served; one byte more is not.
            ("query at the limit", f"GET /api/children?id={ROOT_ID}&x={'q' * (512 - len(ROOT_ID) - 6)} HTTP/1.1\r\n"
                                   f"{host}Connection: close\r\n\r\n", 200),
            ("query one beyond", f"GET /api/children?id={ROOT_ID}&x={'q' * (513 - len(ROOT_ID) - 6)} HTTP/1.1\r\n"
                                 f"{host}Connection: close\r\n\r\n", 414),
            # Just under every limit: served.
            ("at the limits", f"GET /api/children?id={ROOT_ID}&x={'e' * 450} HTTP/1.1\r\n{host}" + "".join(
                f"X-Filler-{i}: {'f' * 1000}\r\n" for i in range(12)) + "Connection: close\r\n\r\n", 200),
        ]
        for what, request, status in cases:
            with self.subTest(what=what):
                self.assertEqual(self.server.raw(request.encode()), status)
        # A header line longer than the library reads is refused too, with some 4xx.
        long_line = f"GET /api/about HTTP/1.1\r\n{host}X-Long: {'g' * 20000}\r\n\r\n"
        got = self.server.raw(long_line.encode())
        self.assertTrue(got == 0 or 400 <= got < 500, got)
        # And the server still answers.
        self.assertEqual(self.server.get("/api/about").status, 200)

    def test_64_requests_at_once_each_get_their_own_complete_answer(self):
        places = serving.walk(self.server)
        self.assertGreater(len(places), 40)
        jobs = []
        for i in range(64):
            record, _ = places[i % len(places)]
            jobs.append((record["id"], [1033, 1031, 127][i % 3]))
        expected = {job: self.server.get(f"/api/children?id={job[0]}&lcid={job[1]}").body for job in set(jobs)}
        start = threading.Barrier(64)
        answers = [None] * 64

        def ask(i):
            # Connected after the barrier: a connection that waits for the others before it sends
            # its request would meet the idle limit on a slow enough machine.
            start.wait(serving.WAIT_LIMIT)
            conn = self.server.connection()
            try:
                conn.request("GET", f"/api/children?id={jobs[i][0]}&lcid={jobs[i][1]}")
                r = conn.getresponse()
                answers[i] = (r.status, r.read())
            except Exception as e:  # noqa: BLE001 - reported below
                answers[i] = (0, repr(e).encode())
            finally:
                conn.close()

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(serving.WAIT_LIMIT)
        for i, job in enumerate(jobs):
            with self.subTest(request=i):
                self.assertEqual(answers[i], (200, expected[job]))
                json.loads(answers[i][1])


class WholePlant(OnTheBuiltInPlant):
    """Every view, search, go to and what the model knows of a node; whatever opens a node still
    goes through method 2."""

    def children(self, ref, lcid=1033):
        return self.server.json(f"/api/children?id={ref}&lcid={lcid}")

    def assert_reachable(self, view, above, node):
        """Opening the view, then each place above in turn, lists the next and finally the node."""
        level = self.children(view)
        for ref in above + [node]:
            self.assertIn(ref, [r["id"] for r in level])
            if ref != node:
                level = self.children(ref)

    def test_views_list_every_hierarchy_and_view_and_each_lists_its_roots(self):
        views = self.server.json("/api/views?lcid=1031")
        self.assertEqual([h["name"] for h in views], ["Plant", "Maintenance"])
        self.assertEqual([[v["name"] for v in h["views"]] for h in views], [["Equipment", "Functions"], ["WorkCentres"]])
        self.assertEqual(views[0]["displayName"], "Anlage")
        for h in views:
            for v in h["views"]:
                self.assertEqual(list(v.keys()), ["name", "displayName", "id", "nodes"])
                self.assertGreater(v["nodes"], 0)
                self.assertTrue(self.children(v["id"]), v)
        # The first view's REF answers what method 1 lists.
        self.assertEqual(self.children(views[0]["views"][0]["id"]), self.server.json("/api/hierarchy"))
        about = self.server.json("/api/about")
        self.assertEqual((about["nodes"], about["unreached"]), (66, 0))

    def test_search_finds_nodes_not_loaded_with_the_places_above_them(self):
        answer = self.server.json("/api/search?q=t301&lcid=1033")
        self.assertGreaterEqual(answer["total"], 1)
        best = answer["results"][0]
        self.assertEqual(list(best["record"].keys()), ["name", "displayName", "id", "path", "displayPath",
                                                       "hasChildren"])
        self.assertEqual(best["record"]["name"], "T301")
        self.assertEqual(best["displayPath"], best["record"]["displayPath"])
        self.assert_reachable(best["view"], best["above"], best["record"]["id"])
        # The limit bounds the results, not the total.
        limited = self.server.json("/api/search?q=a&limit=2")
        self.assertEqual(len(limited["results"]), 2)
        self.assertGreater(limited["total"], 2)
        self.assertEqual(self.server.json("/api/search?q=no-such-name-anywhere"),
                         {"total": 0, "results": [], "more": False})
        # The limit is read by the command line's rule: decimal digits only, 1 to 10,000.
        for path, status in [("/api/search", 400), ("/api/search?q=a&limit=0", 400), ("/api/search?q=a&limit=x", 400),
                             ("/api/search?q=a&limit=-1", 400), ("/api/search?q=a&lcid=zz", 400),
                             ("/api/search?q=a&limit=+10", 400), ("/api/search?q=a&limit=%2B10", 400),
                             ("/api/search?q=a&limit=%2010", 400), ("/api/search?q=a&limit=10%20", 400),
                             ("/api/search?q=a&limit=10001", 400), ("/api/search?q=a&limit=10000", 200)]:
            with self.subTest(path=path):
                self.assertEqual(self.server.get(path).status, status)
        code, message = serving.host_message("search", "--limit", " 10", "a")
        self.assertEqual((code, message), (2, "--limit: ' 10' is not a number (decimal digits)"))
        self.assertIn("' 10' is not a number (decimal digits)", self.server.get("/api/search?q=a&limit=%2010").json()["message"])

    def test_search_finds_every_language_and_answers_in_parts(self):
        # A German display name is found on an English page, after the English matches of its kind,
        # and the hit says which language matched.
        answer = self.server.json("/api/search?q=rohwasserpumpe&lcid=1033")
        self.assertEqual([(r["record"]["name"], r["record"]["displayName"], r["matched"]) for r in answer["results"]],
                         [("P101", "Raw water pump 1", {"lcid": 1031, "displayName": "Rohwasserpumpe 1"}),
                          ("P102", "Raw water pump 2", {"lcid": 1031, "displayName": "Rohwasserpumpe 2"})])
        self.assertEqual([r["matched"] for r in self.server.json("/api/search?q=rohwasserpumpe&lcid=1031")["results"]],
                         [None, None])
        # Nodes of a model built by code have no NodeId.
        self.assertEqual({r["nodeId"] for r in answer["results"]}, {None})
        # The parts asked with `from` make up the whole answer, in its order.
        whole = self.server.json("/api/search?q=e&limit=100")
        parts, start = [], 0
        while start < whole["total"]:
            part = self.server.json(f"/api/search?q=e&limit=7&from={start}")
            self.assertEqual(part["total"], whole["total"])
            self.assertTrue(part["results"])
            parts += part["results"]
            start += len(part["results"])
        self.assertEqual(parts, whole["results"][:len(parts)])
        self.assertEqual(self.server.json(f"/api/search?q=e&from={whole['total']}")["results"], [])
        for path in ["/api/search?q=e&from=x", "/api/search?q=e&from=-1", "/api/search?q=e&from=%2B1"]:
            with self.subTest(path=path):
                self.assertEqual(self.server.get(path).status, 400)

    def test_search_answers_are_the_command_lines_json(self):
        for text, lcid in [("t301", 1033), ("e", 1031), ("storage/t", 1033), ("ä", 1031), ("no such", 1033)]:
            with self.subTest(text=text):
                run = serving.subprocess.run([*serving.HOST_COMMAND, "--json", "--lcid", str(lcid), "search", "--limit",
                                              "30", text], capture_output=True, timeout=serving.WAIT_LIMIT)
                self.assertEqual(run.returncode, 0, run.stderr)
                answer = self.server.get(f"/api/search?q={urllib.parse.quote(text)}&lcid={lcid}&limit=30")
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.json(), json.loads(run.stdout))

    def test_a_node_has_its_record_as_its_parent_lists_it_and_what_the_model_knows(self):
        hit = self.server.json("/api/search?q=T301")["results"][0]
        node_id = hit["record"]["id"]
        for lcid in [1033, 1031]:
            with self.subTest(lcid=lcid):
                node = self.server.json(f"/api/node?id={node_id}&lcid={lcid}")
                parent = hit["above"][-1]
                listed = [r for r in self.children(parent, lcid) if r["id"] == node_id]
                self.assertEqual(node["record"], listed[0])
                self.assertEqual((node["view"], node["above"]), (hit["view"], hit["above"]))
                model = node["model"]
                self.assertEqual(model["children"], len(self.children(node_id)))
                targets = [r["target"] for r in model["references"]]
                self.assertIn(parent, targets)
        # A root's record comes from its view.
        root = self.server.json(f"/api/node?id={ROOT_ID}")
        self.assertEqual(root["record"], self.server.json("/api/hierarchy")[0])
        self.assertEqual(root["above"], [])
        for path, status in [("/api/node?id=54564b31.999.0.0.0.0", 404), ("/api/node?id=zz", 400), ("/api/node", 400)]:
            with self.subTest(path=path):
                self.assertEqual(self.server.get(path).status, status)

    def test_the_command_line_writes_a_node_as_the_api_does(self):
        # One writer for both faces: the same JSON, key for key and in the same order.
        hit = self.server.json("/api/search?q=T301")["results"][0]
        for node_id in [hit["record"]["id"], ROOT_ID]:
            for lcid in [1033, 1031]:
                with self.subTest(id=node_id, lcid=lcid):
                    api = self.server.json(f"/api/node?id={node_id}&lcid={lcid}")
                    run = subprocess.run([*serving.HOST_COMMAND, "--json", "--addon", serving.COUNTED, "--lcid", str(lcid),
                                          "node", node_id], capture_output=True, text=True, timeout=120)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertEqual(json.dumps(json.loads(run.stdout)), json.dumps(api))

    def test_locate_takes_a_path_or_an_id(self):
        by_path = self.server.json("/api/locate?path=RiversideWaterWorks/Storage/T301")
        self.assertEqual(list(by_path.keys()), ["view", "above", "id"])
        self.assert_reachable(by_path["view"], by_path["above"], by_path["id"])
        self.assertEqual(self.server.json(f"/api/locate?id={by_path['id']}"), by_path)
        for path, status in [("/api/locate?path=RiversideWaterWorks/Nowhere", 404),
                             ("/api/locate?id=54564b31.999.0.0.0.0", 404), ("/api/locate?id=zz", 400),
                             ("/api/locate", 400)]:
            with self.subTest(path=path):
                self.assertEqual(self.server.get(path).status, status)

    def test_records_are_the_command_lines_bytes(self):
        run = serving.subprocess.run([*serving.HOST_COMMAND, "--json", "hierarchy"], capture_output=True,
                                     timeout=serving.WAIT_LIMIT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.server.get("/api/hierarchy").body + b"\n", run.stdout)


class PublishedModel(unittest.TestCase):
    def test_the_core_model_through_the_api(self):
        core = serving.model("Opc.Ua.NodeSet2.xml")
        with Server(host_args=["--model", core, "--timeout", "30"]) as server:
            about = server.json("/api/about")
            self.assertEqual(about["hierarchy"], "http://opcfoundation.org/UA/")
            self.assertEqual([os.path.realpath(serving.host_path(f)) for f in about["files"]], [os.path.realpath(core)])
            self.assertGreater(about["nodes"], 3000)
            self.assertIn({"lcid": 127, "name": "Invariant"}, about["languages"])
            roots = server.json("/api/hierarchy")
            server_node = by_name(roots, "Server")
            self.assertEqual(list(server_node.keys()), KEYS)
            children = server.json(f"/api/children?id={server_node['id']}")
            names = [c["name"] for c in children]
            for expected in ["ServerStatus", "ServerCapabilities", "Namespaces"]:
                self.assertIn(expected, names)
            status = by_name(children, "ServerStatus")
            self.assertEqual(status["path"], "Server/ServerStatus")
            self.assertIn("CurrentTime", [c["name"] for c in server.json(f"/api/children?id={status['id']}")])
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_nodeids_in_the_sets_form_name_nodes_and_children_carry_their_class(self):
        di = serving.model("Opc.Ua.Di.NodeSet2.xml")
        with Server(host_args=["--model", di, "--timeout", "30"]) as server:
            about = server.json("/api/about")
            table = about["namespaces"][0]
            self.assertEqual(table[0], "http://opcfoundation.org/UA/")
            self.assertIn("http://opcfoundation.org/UA/DI/", table)
            self.assertEqual({m["uri"]: m["why"] for m in about["models"]}["http://opcfoundation.org/UA/DI/"], "given")
            self.assertTrue(about["models"][0]["why"].startswith("required by "))
            server_id = by_name(server.json("/api/hierarchy"), "Server")["id"]
            by_ref = server.json(f"/api/children?id={server_id}")
            # The add-on's six keys as they are, the model's class after them.
            self.assertEqual(list(by_ref[0].keys()), KEYS + ["nodeClass"])
            self.assertEqual(by_name(by_ref, "ServerStatus")["nodeClass"], "Variable")
            self.assertEqual(by_name(by_ref, "ServerCapabilities")["nodeClass"], "Object")
            for nodeid in ["i=2253", "ns=0;i=2253", "nsu=http://opcfoundation.org/UA/;i=2253"]:
                with self.subTest(nodeid=nodeid):
                    quoted = urllib.parse.quote(nodeid)
                    self.assertEqual(server.json(f"/api/children?id={quoted}"), by_ref)
                    self.assertEqual(server.json(f"/api/locate?id={quoted}")["id"], server_id)
                    node = server.json(f"/api/node?id={quoted}")
                    self.assertEqual(node["record"]["id"], server_id)
                    self.assertEqual(node["model"]["nodeId"], "i=2253")
            di_index = table.index("http://opcfoundation.org/UA/DI/")
            device_set = server.json(f"/api/node?id=ns={di_index};i=5001")["model"]
            self.assertEqual(device_set["browseName"], f"{di_index}:DeviceSet")
            # BaseObjectType, which the Types view stands for: named from its file, but no node of the model.
            self.assertEqual(device_set["typeDefinitionNode"]["nodeId"], "i=58")
            self.assertIsNone(device_set["typeDefinitionNode"]["id"])
            self.assertEqual(device_set["typeDefinitionNode"]["browseName"], "BaseObjectType")
            self.assertEqual(device_set["typeDefinitionNode"]["nodeClass"], "ObjectType")
            status = server.json(f"/api/node?id={urllib.parse.quote('i=2256')}")["model"]
            self.assertEqual(status["typeDefinitionNode"]["browseName"], "ServerStatusType")
            self.assertEqual(status["typeDefinitionNode"]["nodeClass"], "VariableType")
            self.assertEqual(status["dataTypeNode"]["browseName"], "ServerStatusDataType")
            self.assertEqual(status["attributes"]["ValueRank"], {"value": "-1", "meaning": "Scalar", "written": False})
            organizes = [r for r in device_set["references"] if not r["forward"]][0]
            self.assertEqual(organizes["inverseName"], "OrganizedBy")
            self.assertEqual(server.get("/api/children?id=ns=99;i=1").status, 404)
            self.assertEqual(server.stop(), 0, server.stderr())


class DeepChain(unittest.TestCase):
    def test_a_search_of_a_deep_chain_is_bounded_by_its_bytes(self):
        # Every hit of a chain 10,000 places deep carries the places above it: asked for 10,000
        # hits, the answer ends at its byte ceiling and says there is more, and the server goes
        # on answering.
        depth = 10000
        with tempfile.TemporaryDirectory() as folder:
            chain = os.path.join(folder, "chain.xml")
            with open(chain, "w", encoding="utf-8") as f:
                f.write('<?xml version="1.0" encoding="utf-8"?>\n'
                        '<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">\n'
                        "<NamespaceUris><Uri>urn:talvik:test:chain</Uri></NamespaceUris>\n")
                for i in range(depth):
                    parent = "i=85" if i == 0 else f"ns=1;i={i}"
                    kind = "i=35" if i == 0 else "i=47"
                    f.write(f'<UAObject NodeId="ns=1;i={i + 1}" BrowseName="1:Place{i}"><References>'
                            f'<Reference ReferenceType="{kind}" IsForward="false">{parent}</Reference>'
                            "</References></UAObject>\n")
                f.write("</UANodeSet>\n")
            with Server(host_args=["--model", chain, "--timeout", "60"]) as server:
                r = server.get("/api/search?q=a&limit=10000")
                self.assertEqual(r.status, 200, r)
                self.assertLessEqual(len(r.body), 8 << 20)
                answer = r.json()
                self.assertEqual(answer["total"], depth)
                self.assertTrue(answer["more"])
                self.assertGreater(len(answer["results"]), 10)
                self.assertLess(len(answer["results"]), depth)
                deepest = server.json(f"/api/search?q=place{depth - 1}&limit=1")
                self.assertEqual(len(deepest["results"][0]["above"]), depth - 1)
                self.assertFalse(deepest["more"])
                self.assertEqual(server.get("/api/about").status, 200)
                self.assertEqual(server.stop(), 0, server.stderr())


class Failures(unittest.TestCase):
    def test_a_failed_read_a_refusal_and_a_timeout(self):
        cases = [
            # The read completes with an error code: 502 with the code.
            (["--fault", "readnodes=KO_R_FAIL"], "/api/hierarchy", 502, "completed with an error: KO_R_FAIL",
             "KO_R_FAIL"),
            (["--fault", "callback=readviews:KO_R_INVALID_OBJECT_STATE"], "/api/hierarchy", 502,
             "KO_R_INVALID_OBJECT_STATE", "KO_R_INVALID_OBJECT_STATE"),
            # The add-on refuses the invocation: 503.
            (["--fault", "getchildren=KO_R_FAIL"], f"/api/children?id={ROOT_ID}", 503, "method 2 failed: KO_R_FAIL",
             "KO_R_FAIL"),
            # The all-zero id lists the roots: the platform knows it, so its refusal is no 404.
            (["--fault", "getchildren=KO_R_FAIL"], "/api/children?id=0.0.0.0.0.0", 503, "method 2 failed: KO_R_FAIL",
             "KO_R_FAIL"),
            (["--fault", "gethierarchies=KO_R_INVALID_OBJECT_STATE"], "/api/hierarchy", 503, "method 1 failed",
             "KO_R_INVALID_OBJECT_STATE"),
            # No answer in time: 504.
            (["--fault", "never=getchildren", "--timeout", "0.3"], f"/api/children?id={ROOT_ID}", 504,
             "gave no answer within 0.3 s", None),
            (["--fault", "never=readnodes", "--timeout", "0.3"], "/api/hierarchy", 504, "timed out", None),
        ]
        for host_args, path, status, text, code in cases:
            with self.subTest(fault=host_args[1]):
                with Server(host_args=host_args) as server:
                    for _ in range(2):  # the server stays usable after the failure
                        r = server.get(path)
                        self.assertEqual(r.status, status, r)
                        body = r.json()
                        self.assertEqual(body["status"], status)
                        self.assertIn(text, body["message"])
                        if code:
                            self.assertEqual(body["codeName"], code)
                            self.assertRegex(body["code"], "^0x8[0-9A-F]{7}$")
                    self.assertEqual(server.get("/api/about").status, 200)
                    self.assertEqual(server.stop(), 0, server.stderr())

    def test_a_late_answer_after_a_timeout_is_dropped(self):
        # A level of 20,000 children takes far longer than a millisecond: every answer comes
        # after its 504, into a promise nobody waits for. The counted add-on must still end with
        # nothing alive, and the server must go on answering.
        with tempfile.TemporaryDirectory() as folder:
            wide = os.path.join(folder, "wide.xml")
            serving.write_wide_model(wide, 20000)
            with Server(host_args=["--model", wide, "--timeout", "0.001"]) as server:
                for _ in range(3):
                    r = server.get("/api/children?id=54564b31.1.0.0.0.0")
                    self.assertEqual(r.status, 504, r)
                self.assertEqual(server.json("/api/about")["nodes"], 20001)
                self.assertEqual(server.stop(), 0, server.stderr())

    def test_faults_that_hold_for_some_requests_let_a_retry_succeed(self):
        with Server("--faulted-requests", "1", host_args=["--fault", "getchildren=KO_R_FAIL"]) as server:
            self.assertEqual(server.get(f"/api/children?id={ROOT_ID}").status, 503)
            self.assertEqual(server.get(f"/api/children?id={ROOT_ID}").status, 200)
            self.assertEqual(server.stop(), 0, server.stderr())


class WideLevels(unittest.TestCase):
    def test_a_wide_level_asked_again_gives_the_same_answer_plain_and_gzipped(self):
        # A level of 12,000 children is kept once the add-on has answered it: asked again, plain
        # and gzipped in turn, the answer is the first one's bytes with the same headers, another
        # language is answered on its own, and the counted add-on still ends with nothing alive.
        with tempfile.TemporaryDirectory() as folder:
            wide = os.path.join(folder, "wide.xml")
            serving.write_wide_model(wide, 12000)
            with Server(host_args=["--model", wide]) as server:
                path = "/api/children?id=54564b31.1.0.0.0.0"
                first = server.get(path)
                self.assertEqual(first.status, 200, first)
                self.assertEqual(len(first.json()), 12000)
                for packed in [True, False, True, False]:
                    r = server.get(path, headers={"Accept-Encoding": "gzip"} if packed else {})
                    self.assertEqual(r.status, 200, r)
                    self.assertEqual(r.headers.get("vary"), "Accept-Encoding")
                    self.assertEqual(r.headers.get("cache-control"), "no-store")
                    self.assertEqual(r.headers.get("content-encoding"), "gzip" if packed else None)
                    self.assertEqual(gzip.decompress(r.body) if packed else r.body, first.body)
                german = server.get(path + "&lcid=1031")
                self.assertEqual(german.status, 200, german)
                self.assertEqual(len(german.json()), 12000)
                self.assertEqual(server.stop(), 0, server.stderr())


class Lifecycle(unittest.TestCase):
    def test_sigterm_with_requests_in_flight_finishes_them_and_exits_cleanly(self):
        # The timeout leaves a slow machine time to have all eight waiting before the first ends.
        with Server(host_args=["--fault", "never=getchildren", "--timeout", "8"]) as server:
            answers = []
            lock = threading.Lock()

            def ask():
                r = server.get(f"/api/children?id={ROOT_ID}")
                with lock:
                    answers.append(r.status)

            threads = [threading.Thread(target=ask) for _ in range(8)]
            for t in threads:
                t.start()
            server.wait_for(lambda: server.json("/api/about")["invocationsWaiting"] == 8, "8 waiting invocations")
            server.proc.send_signal(serving.STOP_SIGNAL)

            def refused():
                try:
                    socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
                    return False
                except OSError:
                    return True

            server.wait_for(refused, "the server to stop taking connections")
            for t in threads:
                t.join(serving.WAIT_LIMIT)
            self.assertEqual(answers, [504] * 8)
            self.assertEqual(server.proc.wait(serving.WAIT_LIMIT), 0, server.stderr())
            self.assertNotIn("alive", server.stderr())

    def test_sigint_stops_an_idle_server(self):
        with Server() as server:
            self.assertEqual(server.json("/api/about")["nodes"], 66)
            self.assertEqual(server.stop(signal.SIGINT), 0, server.stderr())

    def test_a_port_in_use_and_a_wider_bind(self):
        with Server() as first:
            code, message = serving.host_message("serve", "--port", str(first.port))
            self.assertEqual(code, 10)
            self.assertIn(f"cannot listen on 127.0.0.1 port {first.port}", message)
            first.stop()
        with Server("--bind", "0.0.0.0") as wide:
            self.assertIn("anyone who can reach this address can read the plant", wide.stderr())
            self.assertEqual(wide.get("/api/about", host=f"127.0.0.1:{wide.port}").status, 200)
            self.assertEqual(wide.get("/api/about", host=f"192.0.2.7:{wide.port}").status, 200)
            self.assertEqual(wide.get("/api/about", host=f"rebound.example:{wide.port}").status, 403)
            self.assertEqual(wide.stop(), 0, wide.stderr())
        # IPv4 loopback written as an IPv6 address is loopback: no warning.
        with Server("--bind", "::ffff:127.0.0.1") as mapped:
            self.assertEqual(mapped.get("/api/about", host=f"[::ffff:127.0.0.1]:{mapped.port}").status, 200)
            self.assertEqual(mapped.stop(), 0, mapped.stderr())
            self.assertNotIn("not on loopback", mapped.stderr())

    # Windows has no per-process limit on handles to raise or to bound the connections by, and
    # under Wine the limits /proc shows are those of Wine's loader.
    @unittest.skipIf(serving.RUNNER, "a limit of POSIX systems only")
    def test_max_connections_against_the_limit_on_open_files(self):
        # Raised where the hard limit allows it, else the connections bounded by it, with a warning.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard == resource.RLIM_INFINITY or hard >= 4096:
            with Server(open_files=(256, 4096)) as raised:
                with open(f"/proc/{raised.proc.pid}/limits", encoding="utf-8") as f:
                    soft = int(re.search(r"Max open files\s+(\d+)", f.read()).group(1))
                self.assertEqual(soft, 512 + 64)
                self.assertEqual(raised.stop(), 0, raised.stderr())
                self.assertNotIn("--max-connections", raised.stderr())
        with Server(open_files=(256, 256)) as bounded:
            self.assertEqual(bounded.get("/api/about").status, 200)
            self.assertEqual(bounded.stop(), 0, bounded.stderr())
            self.assertIn("--max-connections 512 needs 576 open files and this process may open 256 (ulimit -n): "
                          "serving at most 192 connections", bounded.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
