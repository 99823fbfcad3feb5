#!/usr/bin/python3
"""End-to-end test of what an operator meets, black box: the command line, a settings file or a
project file that cannot be used, listeners that cannot open, and the example projects, each
against the built QuorvaneServer in a temporary folder of its own on high loopback ports.

    /usr/bin/python3 operator_e2e_test.py path/to/QuorvaneServer [unittest arguments]
"""

import json
import os
import shutil
import signal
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


class Service:
    """The executable in a folder of its own with the example TCP device as its project, run with
    standard output and standard error apart."""

    def __init__(self, test, ip_address="127.0.0.1"):
        self.folder = Folder(test)
        self.server = self.folder.server
        self.modbus_port, = peers.free_ports(1)
        with open(self.server.path("Config", "project.qvprj"), "w") as f:
            f.write(example("tcp-device-with-tags.qvprj").replace(": 1502", f": {self.modbus_port}"))
        if ip_address != "127.0.0.1":
            path = self.server.path("Config", "global.qvglb")
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace("\"127.0.0.1\"", json.dumps(ip_address)))
        self.process = None

    def start(self, command=None):
        self.out = open(self.server.path("stdout.txt"), "wb")
        self.err = open(self.server.path("stderr.txt"), "wb")
        environment = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        self.process = subprocess.Popen(command or [self.server.path("QuorvaneServer")], cwd=self.server.folder,
                                        env=environment, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err)
        # Folder.end kills what is left.
        self.server.process = self.process

    def text(self, name):
        with open(self.server.path(name), "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for_line(self, name, start, what):
        def line():
            found = [l for l in self.text(name).splitlines() if l.startswith(start)]
            return found[0] if found else None
        return wait_for(line, what=what)

    def modbus_answers(self):
        client = ModbusTcpClient("127.0.0.1", port=self.modbus_port)
        try:
            return client.connect() and client.read_holding_registers(0, 1, slave=1).registers == [1450]
        finally:
            client.close()

    def redirect(self, host="127.0.0.1"):
        run = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                              f"http://{host}:{self.server.http_port}/"], stdout=subprocess.PIPE, timeout=LONG)
        return run.stdout.decode()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(LONG)
        self.out.close()
        self.err.close()
        return code


class Listeners(unittest.TestCase):
    """A listener that cannot open is said in one line on standard error and in the service log,
    the Modbus network runs on, and the HTTPS listener opens once its trouble is gone."""

    def https_failure(self, service, reason):
        return (f"QuorvaneServer: The HTTPS listener on 127.0.0.1:{service.server.https_port} (certificate "
                f"\"./TLS/cert.pem\", key \"./TLS/key.pem\") could not be opened: {reason}. It is tried again every 3 s.")

    def api_line(self, service, now=""):
        folder = os.path.realpath(service.server.folder)
        return (f"QuorvaneServer: {now}The REST API listens on https://127.0.0.1:{service.server.https_port}/api/; "
                f"the service works in \"{folder}\".")

    def test_the_start_says_where_the_api_listens(self):
        service = Service(self)
        service.start()
        service.server.wait_ready()
        self.assertEqual(service.stop(), 0)
        self.assertEqual(service.text("stdout.txt"), self.api_line(service) + "\n")
        self.assertEqual(service.text("stderr.txt"), "")

    def test_certificate_and_key_that_cannot_be_used(self):
        other = tempfile.TemporaryDirectory(prefix="qv-e2e-other-")
        self.addCleanup(other.cleanup)
        peers.make_certificate(other.name)
        cases = [
            ("cert.pem", None, "certificate \"./TLS/cert.pem\": No such file or directory"),
            ("key.pem", None, "key \"./TLS/key.pem\": No such file or directory"),
            ("cert.pem", b"no certificate\n", "certificate \"./TLS/cert.pem\" is no usable PEM certificate: "),
            ("key.pem", os.path.join(other.name, "key.pem"),
             "key \"./TLS/key.pem\" is no PEM private key of the certificate \"./TLS/cert.pem\""),
        ]
        for name, replacement, reason in cases:
            with self.subTest(file=name, reason=reason):
                service = Service(self)
                path = service.server.path("TLS", name)
                with open(path, "rb") as f:
                    good = f.read()
                if replacement is None:
                    os.remove(path)
                elif isinstance(replacement, bytes):
                    with open(path, "wb") as f:
                        f.write(replacement)
                else:
                    with open(replacement, "rb") as source, open(path, "wb") as f:
                        f.write(source.read())
                service.start()
                line = service.wait_for_line("stderr.txt", "QuorvaneServer: The HTTPS listener", "the report")
                expected = self.https_failure(service, reason)
                self.assertTrue(line.startswith(expected[:expected.index(reason) + len(reason)]), line)
                self.assertTrue(line.endswith(". It is tried again every 3 s."), line)
                self.assertIn(line[len("QuorvaneServer: "):], service.server.service_log().splitlines())
                # The Modbus network and the redirect run on.
                self.assertTrue(wait_for(service.modbus_answers, what="the Modbus device"))
                self.assertTrue(service.redirect().startswith("307 https://127.0.0.1:"))

                # Mended, the listener opens at its next try and says so.
                with open(path + ".new", "wb") as f:
                    f.write(good)
                os.replace(path + ".new", path)
                service.server.wait_ready()
                self.assertEqual(service.wait_for_line("stdout.txt", "QuorvaneServer: The HTTPS", "the opening"),
                                 self.api_line(service, f"The HTTPS listener on 127.0.0.1:{service.server.https_port} "
                                                        "is open now. "))
                self.assertEqual(service.stop(), 0)
                self.assertEqual(len(service.text("stderr.txt").splitlines()), 1, service.text("stderr.txt"))

    def test_ports_that_are_taken(self):
        service = Service(self)
        holders = []
        for port in (service.server.https_port, service.server.http_port):
            holder = peers.socket.socket()
            holder.bind(("127.0.0.1", port))
            holder.listen(1)
            holders.append(holder)
        service.start()
        https = service.wait_for_line("stderr.txt", "QuorvaneServer: The HTTPS listener", "the HTTPS report")
        self.assertEqual(https, self.https_failure(
            service, f"cannot bind 127.0.0.1 port {service.server.https_port}: Address already in use"))
        http = service.wait_for_line("stderr.txt", "QuorvaneServer: The HTTP listener", "the HTTP report")
        self.assertEqual(http, f"QuorvaneServer: The HTTP listener on 127.0.0.1:{service.server.http_port}, which "
                               f"redirects to HTTPS, could not be opened: cannot bind 127.0.0.1 port "
                               f"{service.server.http_port}: Address already in use. It is tried again every 3 s.")
        log = service.server.service_log().splitlines()
        self.assertIn(https[len("QuorvaneServer: "):], log)
        self.assertIn(http[len("QuorvaneServer: "):], log)
        self.assertTrue(wait_for(service.modbus_answers, what="the Modbus device"))
        # Given back, both ports are taken up at the next try.
        for holder in holders:
            holder.close()
        service.server.wait_ready()
        wait_for(lambda: service.redirect().startswith("307 "), what="the redirect")
        self.assertEqual(service.stop(), 0)
        # Each failure was told once, however many tries failed.
        self.assertEqual(service.text("stderr.txt").splitlines(), [https, http])
        self.assertIn(f"QuorvaneServer: The HTTP listener on 127.0.0.1:{service.server.http_port} is open now.",
                      service.text("stdout.txt").splitlines())

    def test_an_address_that_is_no_address(self):
        service = Service(self, ip_address="localhost:x")
        service.start()
        line = service.wait_for_line("stderr.txt", "QuorvaneServer: The HTTPS listener", "the report")
        self.assertIn("could not be opened: the address \"localhost:x\" is no IP address.", line)
        self.assertTrue(wait_for(service.modbus_answers, what="the Modbus device"))
        self.assertEqual(service.stop(), 0)
        self.assertIn(line[len("QuorvaneServer: "):], service.server.service_log().splitlines())

    def test_without_the_capability_to_bind_low_ports(self):
        # As a unit without CAP_NET_BIND_SERVICE: the capability is dropped from the bounding set.
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            if int(f.read()) <= 443 or not shutil.which("setpriv"):
                self.skipTest("low ports need no capability here, or setpriv is missing")
        service = Service(self)
        path = service.server.path("Config", "global.qvglb")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace(f": {service.server.https_port},", ": 443,").replace(f": {service.server.http_port},", ": 80,"))
        service.start(["setpriv", "--bounding-set=-net_bind_service", "--inh-caps=-net_bind_service",
                       service.server.path("QuorvaneServer")])
        line = service.wait_for_line("stderr.txt", "QuorvaneServer: The HTTPS listener", "the report")
        self.assertIn("could not be opened: cannot bind 127.0.0.1 port 443: Permission denied.", line)
        service.wait_for_line("stderr.txt", "QuorvaneServer: The HTTP listener on 127.0.0.1:80,", "the HTTP report")
        self.assertTrue(wait_for(service.modbus_answers, what="the Modbus device"))
        self.assertEqual(service.stop(), 0)

    def test_the_redirect_names_the_address_the_client_reached(self):
        # Every interface, in a network namespace of the test's own, where only loopback exists.
        probe = subprocess.run(["unshare", "-n", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            self.skipTest("no network namespace can be made here")
        service = Service(self, ip_address="0.0.0.0")
        service.start(["unshare", "-n", "sh", "-c", "ip link set lo up && exec ./QuorvaneServer"])
        line = service.wait_for_line("stdout.txt", "QuorvaneServer: The REST API", "the start line")
        self.assertIn(f"https://0.0.0.0:{service.server.https_port}/api/ (every interface);", line)
        for host in ("127.0.0.1", "127.0.0.2"):
            run = subprocess.run(["nsenter", "-t", str(service.process.pid), "-n", "curl", "-s", "-o", "/dev/null",
                                  "-w", "%{http_code} %{redirect_url}", f"http://{host}:{service.server.http_port}/"],
                                 stdout=subprocess.PIPE, timeout=LONG)
            self.assertEqual(run.stdout.decode(), f"307 https://{host}:{service.server.https_port}/")
        self.assertEqual(service.stop(), 0)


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
