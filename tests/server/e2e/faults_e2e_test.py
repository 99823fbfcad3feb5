#!/usr/bin/python3
"""The service executable against faults from outside, black box: masters that vanish without
closing their connections.

The script runs itself again in network and mount namespaces of its own (as root, or wherever
unshare may make them), so that it can drop the packets of chosen loopback addresses and mount a
small filesystem; where that is refused, the tests that need it are skipped.

    /usr/bin/python3 faults_e2e_test.py path/to/QuorvaneServer [unittest arguments]
"""

import fcntl
import os
import shutil
import signal
import socket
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
