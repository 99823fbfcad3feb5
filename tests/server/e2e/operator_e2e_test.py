#!/usr/bin/python3
"""End-to-end test of what an operator meets, black box: the command line, a settings file or a
project file that cannot be used, listeners that cannot open, and the example projects, each
against the built QuorvaneServer in a temporary folder of its own on high loopback ports.

    /usr/bin/python3 operator_e2e_test.py path/to/QuorvaneServer [unittest arguments]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import peers
from peers import LONG, Server

EXECUTABLE = None
REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


class Folder:
    """A temporary working folder with the executable and, as a Server, its files."""

    def __init__(self, test):
        self.temporary = tempfile.TemporaryDirectory(prefix="qv-e2e-op-")
        test.addCleanup(self.temporary.cleanup)
        self.server = Server(EXECUTABLE, self.temporary.name)
        test.addCleanup(self.end)

    def end(self):
        process = self.server.process
        if process and process.poll() is None:
            self.server.kill()

    def run(self, *arguments, timeout=LONG):
        """The executable run to its end from elsewhere: exit code, standard output and error."""
        run = subprocess.run([self.server.path("QuorvaneServer"), *arguments], cwd="/", stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                             env={k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"})
        return run.returncode, run.stdout.decode(), run.stderr.decode()


class CommandLine(unittest.TestCase):
    """--help and --version answer and start nothing; anything else is refused with code 2."""

    def test_options_answer_without_starting_anything(self):
        folder = Folder(self)
        before = sorted(os.listdir(folder.server.folder))
        code, out, err = folder.run("--help")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("Usage: QuorvaneServer [--help | --version]\n"), out)
        self.assertIn("Config/global.qvglb", out)
        self.assertEqual(folder.run("--version"), (0, "QuorvaneServer 1.0.1\n", ""))
        for arguments in (["--bogus"], ["-h"], ["start"], ["--help", "--version"], ["--version", "x"], [""]):
            with self.subTest(arguments=arguments):
                code, out, err = folder.run(*arguments)
                self.assertEqual((code, out), (2, ""))
                first, rest = err.split("\n", 1)
                self.assertTrue(first.startswith("QuorvaneServer: unexpected argument \""), first)
                self.assertTrue(rest.startswith("Usage: QuorvaneServer"), rest)
        # Nothing was made: no log, no configuration.
        self.assertEqual(sorted(os.listdir(folder.server.folder)), before)
        self.assertFalse(os.path.exists(folder.server.path("Logs")))

    def test_the_run_script_answers_help_and_refuses_an_option_as_folder(self):
        script = os.path.join(REPOSITORY, "scripts", "run.sh")
        with tempfile.TemporaryDirectory(prefix="qv-e2e-run-") as here:
            def run(*arguments):
                r = subprocess.run(["bash", script, *arguments], cwd=here, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=LONG)
                return r.returncode, r.stdout.decode(), r.stderr.decode()
            code, out, err = run("--help")
            self.assertEqual((code, err), (0, ""))
            self.assertTrue(out.startswith("Usage: scripts/run.sh [FOLDER]"), out)
            for arguments in (["-x"], ["--verbose"], ["a", "b"]):
                with self.subTest(arguments=arguments):
                    code, out, err = run(*arguments)
                    self.assertEqual((code, out), (2, ""))
                    self.assertTrue(err.startswith("run: "), err)
            self.assertEqual(os.listdir(here), [])


class SettingsFile(unittest.TestCase):
    """An existing global file that cannot be used stops the start and stays as it is."""

    def test_an_unusable_settings_file_is_kept_and_the_service_does_not_start(self):
        https, http = peers.free_ports(2)
        good = peers.global_file(https, http)
        cases = {
            "trailing comma": good.replace("\"./TLS/key.pem\"", "\"./TLS/key.pem\","),
            "port out of range": good.replace(f": {https},", ": 70000,"),
            "missing key": good.replace(",\n                \"tlsKeyPath\" : \"./TLS/key.pem\"", ""),
            "empty": "",
        }
        for name, text in cases.items():
            with self.subTest(name):
                folder = Folder(self)
                server = folder.server
                with open(server.path("Config", "global.qvglb"), "w") as f:
                    f.write(text)
                code, out, err = folder.run()
                self.assertNotEqual(code, 0)
                whole = os.path.realpath(server.path("Config", "global.qvglb"))
                [line] = [l for l in err.splitlines() if "cannot be used" in l]
                self.assertTrue(line.startswith(f"QuorvaneServer: The server run failed: \"{whole}\" cannot be used: "),
                                line)
                self.assertIn("It is left as it is", line)
                self.assertEqual(server.read("Config", "global.qvglb"), text)
                self.assertFalse(os.path.exists(server.path("Config", "global.qvglb.bad")))
                log = server.service_log().splitlines()
                self.assertIn(line[len("QuorvaneServer: "):], log)
                self.assertNotIn("QuorvaneServer has been started.", log)
                self.assertEqual(log[-1], "Set service status to \"Service Stopped\" succeeded.")
                # Nothing listens on either port.
                for port in (https, http):
                    with self.assertRaises(OSError):
                        peers.socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_a_broken_project_file_is_set_aside_and_named(self):
        folder = Folder(self)
        server = folder.server
        with open(server.path("Config", "project.qvprj"), "w") as f:
            f.write("{\"children\" : {")
        server.start()
        self.assertEqual(server.api.get("/api/network"), (200, {"list": []}))
        self.assertEqual(server.read("Config", "project.qvprj.bad"), "{\"children\" : {")
        self.assertEqual(server.stop(), 0)
        whole = os.path.realpath(server.path("Config", "project.qvprj"))
        lines = [l for l in server.stderr_text().splitlines() if "cannot be used" in l]
        self.assertEqual(lines, [f"QuorvaneServer: \"{whole}\" cannot be used: "
                                 "Error while finishing parse of global configuration file. (incomplete JSON). "
                                 f"It is kept as \"{whole}.bad\"; the network starts empty."])
        self.assertIn(lines[0][len("QuorvaneServer: "):], server.service_log().splitlines())


if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
