#!/usr/bin/python3
"""End-to-end test of what an operator meets, black box: the command line, a settings file or a
project file that cannot be used, listeners that cannot open, and the example projects, each
against the built QuorvaneServer in a temporary folder of its own on high loopback ports.

    /usr/bin/python3 operator_e2e_test.py path/to/QuorvaneServer [unittest arguments]
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.transaction import ModbusAsciiFramer

import peers
from peers import LONG, Server, result, wait_for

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


def serial_pair(folder, name):
    """Two linked pseudo-terminals: the server opens folder/name, the master folder/name-master."""
    server_end, master_end = os.path.join(folder, name), os.path.join(folder, name + "-master")
    process = subprocess.Popen(["socat", f"pty,raw,echo=0,link={server_end}", f"pty,raw,echo=0,link={master_end}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(server_end) and os.path.exists(master_end), what="the serial pair")
    return process, server_end, master_end


def example(name):
    with open(os.path.join(REPOSITORY, "examples", name)) as f:
        return f.read()


class Examples(unittest.TestCase):
    """Each example project, put into the running server, is read back whole and served: its
    registers hold the tags' initial values for the masters."""

    def setUp(self):
        self.folder = Folder(self)
        self.server = self.folder.server
        self.server.start()

    def load(self, text, replacements):
        for old, new in replacements.items():
            self.assertIn(old, text)
            text = text.replace(old, new)
        self.assertEqual(self.server.api.put("/api/quorvaneServerConfigProject", raw=text), (200, result(0)))
        self.assertEqual(self.server.api.get("/api/quorvaneServerConfigProject"), (200, json.loads(text)))

        def every_channel_runs():
            status, network = self.server.api.get("/api/network")
            return status == 200 and network["list"] and all(n["channelStatus"] == 0 for n in network["list"])
        wait_for(every_channel_runs, what="every channel of the example running")
        return {node["name"]: node for node in self.server.api.get("/api/network")[1]["list"]}

    def test_tcp_device_with_tags(self):
        port, = peers.free_ports(1)
        network = self.load(example("tcp-device-with-tags.qvprj"), {": 1502": f": {port}"})
        self.assertEqual(list(network), ["Pump 1"])
        status, tags = self.server.api.get("/api/devices/1/tagConfigList")
        self.assertEqual([t["name"] for t in tags["tagConfigWithIDList"]],
                         ["Speed", "Temperature", "Running hours", "Pressure", "Running"])
        client = ModbusTcpClient("127.0.0.1", port=port)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        self.assertEqual(client.read_holding_registers(0, 1, slave=1).registers, [1450])
        # 21.5 is 0x41AC0000; word order 0 puts the less significant word first.
        self.assertEqual(client.read_holding_registers(10, 2, slave=1).registers, [0x0000, 0x41AC])
        self.assertEqual(client.read_input_registers(0, 2, slave=1).registers, [0xFF06, 0xFFFF])
        self.assertEqual(client.read_coils(0, 1, slave=1).bits[0], True)

    def test_tcp_gateway_with_rtu_devices(self):
        port, = peers.free_ports(1)
        network = self.load(example("tcp-gateway-with-rtu-devices.qvprj"), {": 1503": f": {port}"})
        self.assertEqual([c["name"] for c in network["Gateway"]["childrenComponents"]], ["Meter 5", "Meter 6"])
        client = ModbusTcpClient("127.0.0.1", port=port)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        # 500000 is 0x0007A120.
        self.assertEqual(client.read_input_registers(0, 2, slave=5).registers, [0xA120, 0x0007])
        self.assertEqual(client.read_input_registers(0, 2, slave=6).registers, [0, 0])

    def test_serial_rtu_and_ascii_devices(self):
        masters = {}
        replacements = {}
        for device, name in (("/dev/ttyUSB0", "rtu"), ("/dev/ttyUSB1", "ascii")):
            process, server_end, master_end = serial_pair(self.server.folder, name)
            self.addCleanup(process.wait)
            self.addCleanup(process.terminate)
            replacements[f"\"{device}\""] = f"\"{server_end}\""
            masters[name] = master_end
        network = self.load(example("serial-rtu-and-ascii-devices.qvprj"), replacements)
        self.assertEqual(list(network), ["RTU drive", "ASCII scale"])

        def rtu_holding_register_1():
            run = subprocess.run(["mbpoll", "-m", "rtu", "-b", "19200", "-P", "even", "-a", "1", "-t", "4", "-r", "1",
                                  "-c", "1", "-1", "-o", "5", masters["rtu"]],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=LONG)
            return peers.mbpoll_values(run.stdout.decode()).get(1)
        # -40 as a 16-bit register.
        self.assertEqual(wait_for(rtu_holding_register_1, what="an RTU answer"), 0xFFD8)

        ascii = ModbusSerialClient(port=masters["ascii"], framer=ModbusAsciiFramer, baudrate=9600, bytesize=7,
                                   parity="E", stopbits=1, timeout=5)
        self.assertTrue(ascii.connect())
        self.addCleanup(ascii.close)
        # 12.25 is 0x4028800000000000, the least significant word first.
        self.assertEqual(ascii.read_input_registers(0, 4, slave=17).registers, [0, 0, 0x8000, 0x4028])


if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
