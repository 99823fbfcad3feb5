#!/usr/bin/python3
"""The service executable against faults from outside, black box: masters that vanish without
closing their connections, and a communications log that cannot be used.

The script runs itself again in network and mount namespaces of its own (as root, or wherever
unshare may make them), so that it can drop the packets of chosen loopback addresses and mount a
small filesystem; where that is refused, the tests that need it are skipped.

    /usr/bin/python3 faults_e2e_test.py path/to/QuorvaneServer [unittest arguments]
"""

import contextlib
import fcntl
import os
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import peers
from peers import LONG, Server, result, wait_for

EXECUTABLE = None
NAMESPACED = os.environ.get("QV_FAULTS_NAMESPACED") == "1"

WIRE_ORDER = {"bitOrder": 0, "byteOrder": 1, "wordOrder": 0, "doubleWordOrder": 0}


def tcp_device(name, port):
    return {"name": name, "type": 0, "channel": {"type": 1, "ipAddress": "127.0.0.1", "port": port},
            "protocol": 2, "integerByteOrder": WIRE_ORDER, "floatByteOrder": WIRE_ORDER,
            "registerAddressOffset": 1}


def read_request(transaction):
    """Read holding register 0 of unit 1."""
    return struct.pack(">HHHBBHH", transaction, 0, 6, 1, 3, 0, 1)


def unacknowledged(sock):
    return struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, struct.pack("i", 0)))[0]


def receive_exactly(sock, count, timeout):
    sock.settimeout(timeout)
    data = b""
    while len(data) < count:
        try:
            chunk = sock.recv(count - len(data))
        except TimeoutError:
            break
        if not chunk:
            break
        data += chunk
    return data


def serving_server(test, folder):
    """A server with one Modbus TCP device, its channel serving; the server and the device's port."""
    server = Server(EXECUTABLE, folder)
    server.start()
    test.addCleanup(lambda: server.process.poll() is None and server.kill())
    modbus_port, = peers.free_ports(1)
    test.assertEqual(server.api.post("/api/network", {"networkItemList": [tcp_device("Pump", modbus_port)]}),
                     (200, result(0)))

    def serving():
        status, body = server.api.get("/api/network")
        return status == 200 and body["list"] and body["list"][0]["channelStatus"] == 0
    wait_for(serving, what="the channel to serve")
    return server, modbus_port


class VanishedMasters(unittest.TestCase):
    """Masters that sent a complete request and vanished without a FIN, queued ahead of a live one."""

    VANISHED = 200
    # The live master is answered within 15 s on an ordinary machine; the bound is generous for a
    # loaded one, and still far below the minute the vanished masters used to hold it up.
    BOUND = 30.0

    def setUp(self):
        if not NAMESPACED:
            self.skipTest("no network namespace of our own (unshare refused)")
        if shutil.which("nft") is None:
            self.skipTest("nft is not installed")
        self.workspace = tempfile.TemporaryDirectory(prefix="qv-faults-")
        self.addCleanup(self.workspace.cleanup)
        self.sockets = []
        self.addCleanup(lambda: [s.close() for s in self.sockets])

    def drop_address(self, address):
        rules = ("table inet qv_vanish {\n"
                 "  chain input {\n"
                 "    type filter hook input priority 0; policy accept;\n"
                 f"    ip saddr {address} drop\n"
                 f"    ip daddr {address} drop\n"
                 "  }\n"
                 "}\n")
        subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True, timeout=LONG)
        self.addCleanup(lambda: subprocess.run(["nft", "delete", "table", "inet", "qv_vanish"], timeout=LONG))

    def master(self, source):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sockets.append(sock)
        sock.bind((source, 0))
        sock.settimeout(LONG)
        sock.connect(("127.0.0.1", self.modbus_port))
        return sock

    def test_a_live_master_is_answered_soon_behind_two_hundred_vanished_ones(self):
        server, self.modbus_port = serving_server(self, self.workspace.name)
        # The service is held while the masters queue up, so that none of them gets its reply
        # before it vanishes; the kernel completes their connects and takes their requests.
        server.process.send_signal(signal.SIGSTOP)
        try:
            vanished = []
            for i in range(self.VANISHED):
                sock = self.master("127.0.0.2")
                sock.sendall(read_request(i))
                vanished.append(sock)
            wait_for(lambda: all(unacknowledged(s) == 0 for s in vanished), what="the requests to arrive")
            self.drop_address("127.0.0.2")
            live = self.master("127.0.0.1")
            live.sendall(read_request(0x4242))
        finally:
            server.process.send_signal(signal.SIGCONT)
        begun = time.monotonic()
        reply = receive_exactly(live, 11, self.BOUND + 5)
        waited = time.monotonic() - begun
        self.assertEqual(len(reply), 11, "the live master got no reply")
        self.assertEqual(reply[:2], b"\x42\x42")
        self.assertLess(waited, self.BOUND)
        print(f"live master answered after {waited:.1f} s behind {self.VANISHED} vanished masters",
              file=sys.stderr)
        # The service is still whole: REST answers, and the live master is served again at once.
        self.assertEqual(server.api.get("/api/version")[0], 200)
        live.sendall(read_request(0x4343))
        self.assertEqual(receive_exactly(live, 11, LONG)[:2], b"\x43\x43")
        self.assertEqual(server.stop(), 0)


def ask(port, count, first=0):
    """`count` requests, one after the other, on one connection; each must be answered."""
    with socket.create_connection(("127.0.0.1", port), timeout=LONG) as sock:
        for transaction in range(first, first + count):
            sock.sendall(read_request(transaction))
            reply = receive_exactly(sock, 11, LONG)
            assert reply[:2] == struct.pack(">H", transaction), reply


def logged_rows(path, where="errorMessage = ''"):
    """Rows of the log that match; read-only, waiting for the service's own commits."""
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=LONG)) as db:
        return db.execute(f"SELECT count(*) FROM log WHERE {where};").fetchone()[0]


class UnusableCommunicationsLog(unittest.TestCase):
    """A communications log that cannot be used never takes Modbus or REST down."""

    def setUp(self):
        self.workspace = tempfile.TemporaryDirectory(prefix="qv-faults-")
        self.addCleanup(self.workspace.cleanup)
        self.folder = self.workspace.name
        self.log = os.path.join(self.folder, "Logs", "CommunicationsLog.db")
        os.makedirs(os.path.dirname(self.log))

    def told(self, server, text):
        """The lines of standard error and of the service log that hold `text`."""
        return ([line for line in server.stderr_text().splitlines() if text in line],
                [line for line in server.service_log().splitlines() if text in line])

    def assert_told_once(self, server, text):
        errors, service_log = self.told(server, text)
        self.assertEqual(len(errors), 1, server.stderr_text())
        self.assertEqual(len(service_log), 1, server.service_log())
        self.assertIn(self.log, errors[0])
        return errors[0]

    def test_a_garbage_file_is_set_aside_and_a_new_one_made(self):
        garbage = b"this is no database\n" * 500
        with open(self.log, "wb") as f:
            f.write(garbage)
        server, modbus_port = serving_server(self, self.folder)
        line = self.assert_told_once(server, "cannot be used")
        self.assertIn("file is not a database", line)
        with open(self.log + ".bad", "rb") as f:
            self.assertEqual(f.read(), garbage)
        ask(modbus_port, 10)
        self.assertEqual(server.stop(), 0)
        self.assertEqual(logged_rows(self.log), 20)

    def test_a_file_deleted_while_running_is_made_anew(self):
        server, modbus_port = serving_server(self, self.folder)
        ask(modbus_port, 5)
        os.remove(self.log)

        def logged_again():
            ask(modbus_port, 1, first=100)
            try:
                return logged_rows(self.log, "transactionId >= 100") > 0
            except sqlite3.Error:  # not there yet, or still being made
                return False
        wait_for(logged_again, step=0.2, what="a new log file with the new frames")
        self.assert_told_once(server, "was deleted or moved while in use")
        self.assertEqual(server.stop(), 0)

    def test_on_a_full_filesystem_the_service_runs_without_frame_logging_until_there_is_room(self):
        if not NAMESPACED:
            self.skipTest("no mount namespace of our own (unshare refused)")
        logs = os.path.dirname(self.log)
        # The service log stays outside the full filesystem, so that what it is told can be read.
        outside = os.path.join(self.folder, "ServiceLog.txt")
        open(outside, "w").close()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "qv-full", logs], check=True, timeout=LONG)
        self.addCleanup(lambda: subprocess.run(["umount", "-l", logs], timeout=LONG))
        inside = os.path.join(logs, "ServiceLog.txt")
        open(inside, "w").close()
        subprocess.run(["mount", "--bind", outside, inside], check=True, timeout=LONG)
        self.addCleanup(lambda: subprocess.run(["umount", "-l", inside], timeout=LONG))
        filler = os.path.join(logs, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass

        server, modbus_port = serving_server(self, self.folder)
        line = self.assert_told_once(server, "cannot be made")
        self.assertIn("runs without frame logging", line)
        ask(modbus_port, 10)
        self.assertEqual(server.api.get("/api/version")[0], 200)

        os.remove(filler)

        def written_again():
            ask(modbus_port, 1, first=100)
            return self.told(server, "is written again")[0]
        line, = wait_for(written_again, step=0.2, what="the log to be written again")
        lost = int(line.split("is written again; ")[1].split(" ")[0])
        self.assertGreaterEqual(lost, 20)
        ask(modbus_port, 5, first=200)
        self.assertEqual(server.stop(), 0)
        self.assertEqual(logged_rows(self.log, "transactionId >= 200 AND errorMessage = ''"), 10)


def main():
    global EXECUTABLE, NAMESPACED
    EXECUTABLE = os.path.abspath(sys.argv[1])
    if not NAMESPACED:
        probe = subprocess.run(["unshare", "--net", "--mount", "true"], stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            environment = dict(os.environ, QV_FAULTS_NAMESPACED="1")
            os.execvpe("unshare", ["unshare", "--net", "--mount", sys.executable, *sys.argv], environment)
    else:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=LONG)
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
