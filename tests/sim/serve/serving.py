"""Runs `talvik-host serve` for the API and browser tests and talks HTTP to it.

The tests are given the programs and folders through the environment (tests/sim/serve/CMakeLists.txt
sets them): TALVIK_HOST (the host), TALVIK_COUNTED (the counting test build of the add-on),
TALVIK_MODELS_DIR (the published models) and TALVIK_ARTIFACTS (where screenshots go).
"""

import http.client
import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

# Every wait on the server is bounded by this; nothing waits by sleeping alone.
WAIT_LIMIT = 60.0


def need(variable):
    value = os.environ.get(variable, "")
    if not value:
        sys.exit(f"{variable} is not set: run this test through ctest (tests/sim/serve)")
    return value


HOST = need("TALVIK_HOST")
COUNTED = need("TALVIK_COUNTED")
# How the host is started: as it is, or through TALVIK_HOST_RUNNER (a Windows build's host under
# Wine, cmake/windows.cmake).
RUNNER = os.environ.get("TALVIK_HOST_RUNNER", "")
HOST_COMMAND = ([RUNNER] if RUNNER else []) + [HOST]
# The request to stop: SIGTERM, as a service manager sends it; under Wine SIGINT, which Wine hands
# to the program as the console's Ctrl+C (a SIGTERM ends the Windows program at once).
STOP_SIGNAL = signal.SIGINT if RUNNER else signal.SIGTERM


def host_path(path):
    """A path the host printed, as this system names it: under Wine, Z:\\x\\y is /x/y."""
    if RUNNER and len(path) > 2 and path[0] in "Zz" and path[1] == ":":
        return path[2:].replace("\\", "/")
    return path


def models_dir():
    folder = need("TALVIK_MODELS_DIR")
    if not os.path.isfile(os.path.join(folder, "Opc.Ua.NodeSet2.xml")):
        raise AssertionError(f"the published models are not in {folder} (TALVIK_MODELS_DIR); "
                             "scripts/setup fetches them")
    return folder


def model(name):
    return os.path.join(models_dir(), name)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"<{self.status} {self.body[:300]!r}>"


class Server:
    """One `talvik-host serve --port 0`, by default on the counting add-on with the check that it
    leaves nothing alive. Use as a context manager; stop() says how it ended."""

    def __init__(self, *serve_args, host_args=(), counted=True, open_files=None):
        self.stderr_file = tempfile.TemporaryFile()
        command = list(HOST_COMMAND)
        if counted:
            command += ["--addon", COUNTED, "--check-live-objects"]
        command += list(host_args) + ["serve", "--port", "0"] + list(serve_args)
        self.command = command
        def limit():  # (soft, hard) on open files for the server alone
            resource.setrlimit(resource.RLIMIT_NOFILE, open_files)

        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.stderr_file,
                                     preexec_fn=limit if open_files else None)
        self.returncode = None
        line = self._first_line()
        match = re.search(r"http://([^/ ]+):(\d+)/", line)
        if not match:
            self.kill()
            raise AssertionError(f"the server printed no address: {line!r}\n{self.stderr()}")
        self.address = match.group(1)
        self.port = int(match.group(2))
        self.url = f"http://{self.address}:{self.port}/"

    def _first_line(self):
        deadline = time.monotonic() + WAIT_LIMIT
        data = b""
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                break
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                data += chunk
        if b"\n" not in data:
            self.kill()
            raise AssertionError(f"the server did not start: {data!r}\n{self.stderr()}")
        return data.decode("utf-8", "replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.kill()
        self.proc.stdout.close()
        self.stderr_file.close()

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(WAIT_LIMIT)

    def stop(self, sig=None):
        """Sends the signal (by default the request to stop) and waits for the exit; the exit status."""
        self.proc.send_signal(sig or STOP_SIGNAL)
        try:
            self.returncode = self.proc.wait(WAIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the server did not stop within the wait limit\n" + self.stderr())
        return self.returncode

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_LIMIT)

    def request(self, path, method="GET", headers=None, host=None):
        """One request on its own connection. host=None sends the bound address; False sends none."""
        conn = self.connection()
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            if host is None:
                host = f"{self.address}:{self.port}"
            if host is not False:
                conn.putheader("Host", host)
            for name, value in (headers or {}).items():
                conn.putheader(name, value)
            conn.endheaders()
            r = conn.getresponse()
            return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request(path, **kw)

    def json(self, path):
        r = self.get(path)
        if r.status != 200:
            raise AssertionError(f"GET {path}: {r}")
        return r.json()

    def raw(self, data):
        """Sends bytes as they are; the status of the answer (0 when the connection closed
        without one)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_LIMIT) as s:
            try:
                s.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            answer = b""
            try:
                while b"\r\n" not in answer:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            except ConnectionResetError:
                pass
        match = re.match(rb"HTTP/1\.[01] (\d{3})", answer)
        return int(match.group(1)) if match else 0

    def exchange(self, data, answers, sock=None):
        """Sends bytes as they are on one connection and reads that many answers (each with its
        Content-Length body); a list of Response."""
        own = sock is None
        if own:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_LIMIT)
        try:
            sock.sendall(data)
            reader = sock.makefile("rb")
            out = []
            for _ in range(answers):
                out.append(read_response(reader))
            return out
        finally:
            if own:
                sock.close()

    def wait_for(self, condition, what):
        """Polls condition() until it is true, bounded by the wait limit."""
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.02)
        raise AssertionError(f"gave up waiting for {what}")


def read_response(reader, with_body=True):
    """One HTTP answer from a file-like reader: status line, fields, Content-Length body (none
    for an answer to HEAD)."""
    line = reader.readline()
    match = re.match(rb"HTTP/1\.[01] (\d{3})", line)
    if not match:
        raise AssertionError(f"not an HTTP answer: {line!r}")
    headers = {}
    while True:
        field = reader.readline()
        if field in (b"\r\n", b"\n", b""):
            break
        name, _, value = field.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    body = reader.read(length) if length and with_body else b""
    return Response(int(match.group(1)), headers, body)


def write_wide_model(path, children):
    """A model with one folder, "Wide", holding that many objects ("Item000000", ...); below the
    core model's Objects when that is loaded with it, else a root of its own."""
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n'
                '<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">\n'
                "<NamespaceUris><Uri>urn:talvik:test:wide</Uri></NamespaceUris>\n"
                '<UAObject NodeId="ns=1;i=1" BrowseName="1:Wide"><DisplayName>Wide level</DisplayName>'
                '<References><Reference ReferenceType="i=35" IsForward="false">i=85</Reference></References>'
                "</UAObject>\n")
        for i in range(children):
            f.write(f'<UAObject NodeId="ns=1;i={i + 2}" BrowseName="1:Item{i:06d}"><DisplayName>Item {i:06d}'
                    '</DisplayName><References><Reference ReferenceType="i=47" IsForward="false">ns=1;i=1'
                    "</Reference></References></UAObject>\n")
        f.write("</UANodeSet>\n")


def walk(server, lcid=1033):
    """Every place of the first view's tree: (record, children records), breadth first."""
    out = []
    level = server.json(f"/api/hierarchy?lcid={lcid}")
    queue = list(level)
    while queue:
        record = queue.pop(0)
        children = server.json(f"/api/children?id={record['id']}&lcid={lcid}")
        out.append((record, children))
        queue.extend(children)
    return out


def host_message(*args):
    """The exit status and the first line the host's command line writes to standard error for
    these arguments, without the program's name."""
    run = subprocess.run(HOST_COMMAND + list(args), capture_output=True, timeout=WAIT_LIMIT)
    text = run.stderr.decode("utf-8", "replace").strip().splitlines()
    return run.returncode, (text[0].split("talvik-host: ", 1)[-1] if text else "")
