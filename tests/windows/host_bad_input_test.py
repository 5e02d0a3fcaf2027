"""What the Windows host refuses, run under Wine as a user would: the exit status and the one line
on standard error that Linux gives for the same fault, and never a dialog (a run that waited for
one would time out here).

    TALVIK_HOST_RUNNER=<build>/wine-run-host TALVIK_HOST=<talvik-host.exe> TALVIK_BIN=<folder of the DLLs>
        python3 host_bad_input_test.py
"""
import os
import socket
import subprocess
import sys
import unittest

RUNNER = os.environ["TALVIK_HOST_RUNNER"]
HOST = os.environ["TALVIK_HOST"]
BIN = os.environ["TALVIK_BIN"]
WAIT_LIMIT = 120


def run(*args):
    done = subprocess.run([RUNNER, HOST, *args], capture_output=True, timeout=WAIT_LIMIT)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


class BadInput(unittest.TestCase):
    def test_an_addon_that_cannot_be_loaded_or_is_none(self):
        cases = [
            ("a missing DLL", os.path.join(BIN, "no_such_addon.dll"), "no such file"),
            ("a file that is no DLL", os.path.abspath(__file__), "cannot load the add-on"),
            ("a DLL without the module's functions", os.path.join(BIN, "KoCore.dll"),
             "is not an add-on module: it lacks KoInitModule, KoExitModule or KoCreateInstanceModule"),
        ]
        for what, addon, message in cases:
            with self.subTest(what):
                status, out, err = run("--addon", addon, "hierarchy")
                self.assertEqual(status, 5, err)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("talvik-host: "), err)
                self.assertIn(message, err)
                self.assertEqual(len(err.splitlines()), 1, err)

    def test_a_port_in_use_is_refused(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            status, _, err = run("serve", "--port", str(port))
        self.assertEqual(status, 10, err)
        # The system's reason in the words Linux uses, and the way out.
        self.assertEqual(err.strip(), f"talvik-host: cannot listen on 127.0.0.1 port {port}: Address already in use "
                                      "(--port 0 picks a free port)")

    def test_output_has_the_line_ends_of_linux(self):
        status, out, err = run("views")
        self.assertEqual(status, 0, err)
        self.assertNotIn("\r", out)
        self.assertTrue(out.endswith("\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
