#!/usr/bin/python3
"""The web front end of the service executable against clients that misbehave, black box: raw
HTTP and WebSocket bytes over TLS, piles of connections that hold what they can, slow senders, and
the TLS suites on offer. A legitimate client is served beside every pile.

    /usr/bin/python3 abuse_e2e_test.py path/to/QuorvaneServer [unittest arguments]

Each class starts a server of its own, so ctest runs the classes side by side.
"""

import base64
import hashlib
import json
import os
import resource
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient

import peers
from peers import LONG, Server, result, wait_for

EXECUTABLE = None

# Keep-alive idleness and slow bodies are closed by the server after about a minute; a connection
# that is still open this long after it went quiet has not been closed at all.
CLOSED_WITHIN = 180.0

VERSION = {"major": 1, "minor": 0, "patch": 1}

WIRE_ORDER = {"bitOrder": 0, "byteOrder": 1, "wordOrder": 0, "doubleWordOrder": 0}


def tcp_device(name, port):
    return {"name": name, "type": 0, "channel": {"type": 1, "ipAddress": "127.0.0.1", "port": port},
            "protocol": 2, "integerByteOrder": WIRE_ORDER, "floatByteOrder": WIRE_ORDER,
            "registerAddressOffset": 1}


def request(method, path, body=b"", headers=(), version="HTTP/1.1"):
    """One request's bytes; Content-Length is added for a body."""
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {path} {version}", "Host: 127.0.0.1"]
    lines += list(headers)
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class Raw:
    """One TLS connection that sends bytes as given and reads replies as they come."""

    def __init__(self, port, timeout=LONG):
        plain = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock = peers.tls_context().wrap_socket(plain)
        self.buffer = b""
        self.eof = False

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
            chunk = b""
        if not chunk:
            self.eof = True
        self.buffer += chunk
        return bool(chunk)

    def _take_line(self):
        while b"\r\n" not in self.buffer:
            if not self._fill():
                return None
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def _take(self, n):
        while len(self.buffer) < n:
            if not self._fill():
                raise AssertionError("the connection ended inside a reply")
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def reply(self):
        """(status, headers with lower-case names, body) of the next reply; None at the end of the
        connection."""
        status_line = self._take_line()
        if status_line is None:
            return None
        status = int(status_line.split(" ")[1])
        headers = {}
        while True:
            line = self._take_line()
            if line is None:
                raise AssertionError("the connection ended inside a header")
            if line == "":
                break
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        body = self._take(int(headers.get("content-length", "0"))) if status != 101 else b""
        return status, headers, body

    def json_reply(self):
        got = self.reply()
        if got is None:
            return None
        status, _, body = got
        try:
            return status, json.loads(body)
        except ValueError:
            return status, body.decode(errors="replace")

    def ends(self):
        """True when the server ends the connection with nothing more to say."""
        while not self.eof:
            if self._fill():
                if self.buffer:
                    return False
        return not self.buffer

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def ws_key(raw=None):
    return base64.b64encode(raw if raw is not None else os.urandom(16)).decode()


def ws_accept(key):
    return base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()


def handshake(key=None, version="13", upgrade="websocket", connection="Upgrade", path="/api/configSession"):
    headers = []
    if upgrade is not None:
        headers.append(f"Upgrade: {upgrade}")
    if connection is not None:
        headers.append(f"Connection: {connection}")
    if key is not None:
        headers.append(f"Sec-WebSocket-Key: {key}")
    if version is not None:
        headers.append(f"Sec-WebSocket-Version: {version}")
    return request("GET", path, headers=headers)


def frame(opcode, payload=b"", fin=True, rsv=0, masked=True):
    """A client frame, masked unless told otherwise."""
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    n = len(payload)
    mask_bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 65536:
        head += bytes([mask_bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack("!Q", n)
    if not masked:
        return head + payload
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def close_frame(code=None, reason=b""):
    return frame(8, b"" if code is None else struct.pack("!H", code) + reason)


class WebSocket(Raw):
    """A raw WebSocket on the configuration session: the server's pings are answered and its
    notifications and heartbeats passed over, so that a case sees only what it asked for."""

    def open(self):
        key = ws_key()
        self.send(handshake(key))
        status, headers, _ = self.reply()
        assert status == 101, status
        assert headers["sec-websocket-accept"] == ws_accept(key)
        return self

    def next_frame(self):
        """(opcode, payload) of the next frame that is not a text or a ping of the server's own;
        None at the end of the connection."""
        while True:
            while len(self.buffer) < 2:
                if not self._fill():
                    return None
            b0, b1 = self.buffer[0], self.buffer[1]
            if b1 & 0x80:
                raise AssertionError("the server masked a frame")
            n, at = b1 & 0x7F, 2
            if n == 126:
                n, at = struct.unpack("!H", self._peek(4)[2:4])[0], 4
            elif n == 127:
                n, at = struct.unpack("!Q", self._peek(10)[2:10])[0], 10
            data = self._take(at + n)[at:]
            opcode = b0 & 0x0F
            if opcode == 9:
                if not self.pinged_back_off:
                    self.send(frame(10, data))
                continue
            if opcode in (1, 0) and not self.keep_texts:
                continue
            return opcode, data

    pinged_back_off = False
    keep_texts = False

    def _peek(self, n):
        while len(self.buffer) < n:
            if not self._fill():
                raise AssertionError("the connection ended inside a frame header")
        return self.buffer[:n]

    def close_code(self):
        """The code of the server's close frame (None for an empty one), once the connection has
        ended after it; AssertionError when something else came, or nothing."""
        got = self.next_frame()
        if got is None:
            raise AssertionError("the connection ended without a close frame")
        opcode, data = got
        if opcode != 8:
            raise AssertionError(f"frame {opcode} {data!r} instead of a close")
        rest = self.next_frame()
        if rest is not None:
            raise AssertionError(f"frame {rest} after the close")
        return struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None

    def alive(self):
        """True when a ping is answered with a pong carrying its payload."""
        self.send(frame(9, b"alive?"))
        got = self.next_frame()
        return got == (10, b"alive?")


def process_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


class ServerCase(unittest.TestCase):
    """One server for the whole class."""

    descriptor_limit = None  # (soft, hard) for the server process, or None to inherit
    environment = None  # added to the server's environment

    @classmethod
    def setUpClass(cls):
        cls.workspace = tempfile.TemporaryDirectory(prefix="qv-abuse-")
        cls.server = Server(EXECUTABLE, cls.workspace.name)
        limit = cls.descriptor_limit
        cls.server.start(env=cls.environment,
                         preexec=(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limit)) if limit else None)
        cls.api = cls.server.api
        cls.port = cls.server.https_port

    @classmethod
    def tearDownClass(cls):
        if cls.server.process.poll() is None:
            code = cls.server.stop()
            if code != 0:
                raise AssertionError(f"the server stopped with {code}: {cls.server.stderr_text()}")
        cls.workspace.cleanup()

    def raw(self):
        c = Raw(self.port)
        self.addCleanup(c.close)
        return c

    def websocket(self):
        c = WebSocket(self.port)
        self.addCleanup(c.close)
        return c.open()

    def assert_served(self):
        """A legitimate client gets its answer."""
        self.assertEqual(self.api.get("/api/version"), (200, VERSION))


class HttpProtocol(ServerCase):
    """Raw HTTP requests and what must come back, in order, on the same connection."""

    def test_pipelined_replies_leave_in_request_order(self):
        # The service thread answers the version and the network; the router answers the rest at
        # once. A pipelining client pairs replies with requests by their order alone.
        cases = [
            (request("GET", "/api/version"), (200, VERSION)),
            (request("GET", "/api/unknown"), (404, result(5))),
            (request("POST", "/api/version"), (405, result(4))),
            (request("GET", "/api/network/abc"), (400, result(3))),
            (request("GET", "/api/network/99"), (200, result(10))),
            (request("PUT", "/api/commServer", json.dumps({"running": True})), (200, result(0))),
            (request("GET", "/api/network/7"), (200, result(10))),
            (request("POST", "/api/network", "{"), (400, result(1))),
            (request("GET", "/api/version"), (200, VERSION)),
        ]
        c = self.raw()
        c.send(b"".join(data for data, _ in cases) * 3)
        for _ in range(3):
            for data, expected in cases:
                self.assertEqual(c.json_reply(), expected, data[:40])
        # Still open: another request is served.
        c.send(request("GET", "/api/version"))
        self.assertEqual(c.json_reply(), (200, VERSION))

    def test_a_valid_request_before_malformed_bytes_is_answered_then_the_rest_refused(self):
        port, = peers.free_ports(1)
        body = json.dumps({"networkItemList": [tcp_device("Tail", port)]})
        for tail in (b"this is not http\r\n\r\n", b"\x00\x01\x02\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n",
                     b"GET /api/version HTTP/1.1\r\nContent-Length: x\r\n\r\n"):
            with self.subTest(tail=tail):
                c = self.raw()
                c.send(request("GET", "/api/version") + tail)
                self.assertEqual(c.json_reply(), (200, VERSION))
                self.assert_refused_and_closed(c)
        # A request the service thread carries out is answered as well.
        c = self.raw()
        c.send(request("POST", "/api/network", body) + b"garbage\r\n\r\n")
        self.assertEqual(c.json_reply(), (200, result(0)))
        self.assert_refused_and_closed(c)
        status, network = self.api.get("/api/network")
        self.assertIn("Tail", [item["name"] for item in network["list"]])

    def assert_refused_and_closed(self, c):
        refusal = c.reply()
        if refusal is not None:
            self.assertEqual(refusal[0], 400)
        self.assertTrue(c.ends())

    def test_close_after_the_reply_when_the_client_asks_or_speaks_http_1_0(self):
        cases = [
            (request("GET", "/api/version", headers=["Connection: close"]), (200, VERSION)),
            (request("GET", "/api/version", headers=["Connection: Close"]), (200, VERSION)),
            (request("GET", "/api/unknown", headers=["Connection: keep-alive, close"]), (404, result(5))),
            (request("GET", "/api/version", version="HTTP/1.0"), (200, VERSION)),
            (request("POST", "/api/version", version="HTTP/1.0"), (405, result(4))),
        ]
        for data, expected in cases:
            with self.subTest(request=data):
                c = self.raw()
                # What follows is never read: the server ends the connection after the reply.
                c.send(data + request("GET", "/api/version"))
                self.assertEqual(c.json_reply(), expected)
                self.assertTrue(c.ends())
        # Without either, the connection stays open for the next request.
        for data in (request("GET", "/api/version"),
                     request("GET", "/api/version", version="HTTP/1.0", headers=["Connection: keep-alive"])):
            with self.subTest(request=data):
                c = self.raw()
                c.send(data)
                self.assertEqual(c.json_reply(), (200, VERSION))
                c.send(request("GET", "/api/version"))
                self.assertEqual(c.json_reply(), (200, VERSION))

    def test_oversized_lines_and_headers_are_refused_before_they_are_held(self):
        # Each sender offers far more than any line may hold; the server answers and closes instead
        # of buffering everything and waiting for the end of the line.
        flood = 4 * 1024 * 1024
        cases = [
            ("request line", b"GET /" + b"a" * flood),
            ("header", b"GET /api/version HTTP/1.1\r\nX-Big: " + b"a" * flood),
            ("chunk-size line", b"POST /api/network HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" + b"a" * flood),
            ("trailer", b"POST /api/network HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n0\r\nX-T: "
             + b"a" * flood),
        ]
        for name, data in cases:
            with self.subTest(case=name):
                c = self.raw()
                self._send_until_answered(c, data)
                got = c.reply()
                self.assertIsNotNone(got, "closed without an answer")
                self.assertIn(got[0], (400, 431))
                self.assertTrue(c.ends())
        self.assert_served()

    @staticmethod
    def _send_until_answered(c, data):
        """Sends everything, or until the server stops taking it. One thread: a TLS socket is not to
        be read and written at once; the server reads on (and drops) what follows its refusal."""
        try:
            for at in range(0, len(data), 65536):
                c.sock.sendall(data[at:at + 65536])
        except (OSError, ssl.SSLError):
            pass

    def test_a_body_over_the_limit_is_refused_before_it_is_read(self):
        c = self.raw()
        c.send(b"POST /api/network HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n")
        self.assertEqual(c.json_reply(), (400, result(1)))
        self.assertTrue(c.ends())


class WebSocketProtocol(ServerCase):
    """The configuration session's WebSocket, from the handshake to the closing handshake."""

    def test_the_handshake_is_refused_with_400_unless_it_is_complete(self):
        cases = [
            ("version 8", handshake(ws_key(), version="8")),
            ("no version", handshake(ws_key(), version=None)),
            ("empty key", handshake("")),
            ("key of 15 bytes", handshake(ws_key(b"k" * 15))),
            ("key of 17 bytes", handshake(ws_key(b"k" * 17))),
            ("key not base64", handshake("!!!!!!!!!!!!!!!!!!!!!!==")),
            ("no Upgrade", handshake(ws_key(), upgrade=None)),
            ("no Connection", handshake(ws_key(), connection=None)),
            ("neither", handshake(ws_key(), upgrade=None, connection=None)),
            ("Upgrade to another protocol", handshake(ws_key(), upgrade="h2c")),
            ("Connection without upgrade", handshake(ws_key(), connection="keep-alive")),
        ]
        for name, data in cases:
            with self.subTest(case=name):
                c = self.raw()
                c.send(data)
                status, headers, _ = c.reply()
                self.assertEqual(status, 400)
                if name.startswith("version") or name == "no version":
                    self.assertEqual(headers.get("sec-websocket-version"), "13")
                # The connection stays plain HTTP.
                c.send(request("GET", "/api/version"))
                self.assertEqual(c.json_reply(), (200, VERSION))

    def test_good_handshakes_and_the_request_without_websocket_headers(self):
        for name, data in [("plain", None),
                           ("Firefox's Connection", dict(connection="keep-alive, Upgrade")),
                           ("letter case", dict(upgrade="WebSocket", connection="upgrade"))]:
            with self.subTest(case=name):
                key = ws_key()
                c = WebSocket(self.port)
                self.addCleanup(c.close)
                c.send(handshake(key, **(data or {})))
                status, headers, _ = c.reply()
                self.assertEqual(status, 101)
                self.assertEqual(headers["sec-websocket-accept"], ws_accept(key))
                self.assertTrue(c.alive())
        # Without a key the request is no upgrade at all: the reply that has always been given.
        c = self.raw()
        c.send(request("GET", "/api/configSession"))
        status, _, body = c.reply()
        self.assertEqual((status, body), (426, b"WS upgrade expected\n"))

    def test_close_codes(self):
        # Codes a peer may send are echoed; the others, and a payload too short for a code, fail
        # the connection with 1002 (protocol error).
        for code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999):
            with self.subTest(code=code):
                c = self.websocket()
                c.send(close_frame(code, b"bye"))
                self.assertEqual(c.close_code(), code)
        for code in (0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535):
            with self.subTest(code=code):
                c = self.websocket()
                c.send(close_frame(code))
                self.assertEqual(c.close_code(), 1002)
        with self.subTest(case="empty close"):
            c = self.websocket()
            c.send(close_frame())
            self.assertIn(c.close_code(), (None, 1000))
        with self.subTest(case="1-byte close"):
            c = self.websocket()
            c.send(frame(8, b"\x03"))
            self.assertEqual(c.close_code(), 1002)

    def test_invalid_utf8_fails_the_connection_with_1007(self):
        cases = [
            ("surrogate in a text", [frame(1, "κόσμε".encode() + b"\xed\xa0\x80edited")]),
            ("overlong", [frame(1, b"\xc0\xaf")]),
            ("beyond U+10FFFF", [frame(1, b"\xf4\x90\x80\x80")]),
            ("truncated at the end", [frame(1, b"ab\xce")]),
            ("across fragments", [frame(1, b"ab\xce", fin=False), frame(0, b"\xffcd")]),
            ("close reason", [close_frame(1000, b"\xff\xfe")]),
        ]
        for name, frames in cases:
            with self.subTest(case=name):
                c = self.websocket()
                c.send(b"".join(frames))
                self.assertEqual(c.close_code(), 1007)
        # Valid text split inside a character, and a valid close reason, are accepted.
        c = self.websocket()
        c.send(frame(1, "x".encode() + "κ".encode()[:1], fin=False) + frame(0, "κ".encode()[1:] + "ό".encode()))
        self.assertTrue(c.alive())
        c.send(close_frame(1000, "αντίο".encode()))
        self.assertEqual(c.close_code(), 1000)

    def test_framing_faults_fail_the_connection_with_1002(self):
        cases = [
            ("unmasked", frame(1, b"hi", masked=False)),
            ("reserved bit", frame(1, b"hi", rsv=4)),
            ("reserved opcode 3", frame(3, b"hi")),
            ("reserved control opcode 11", frame(11, b"")),
            ("fragmented ping", frame(9, b"p", fin=False)),
            ("ping of 126 bytes", frame(9, b"p" * 126)),
            ("continuation without a start", frame(0, b"x")),
            ("a new text inside a fragmented one", frame(1, b"a", fin=False) + frame(1, b"b")),
        ]
        for name, data in cases:
            with self.subTest(case=name):
                c = self.websocket()
                c.send(data)
                self.assertEqual(c.close_code(), 1002)

    def test_nothing_follows_a_close(self):
        c = self.websocket()
        # A ping sent right behind the close is never answered: the server's close is its last frame.
        c.send(close_frame(1000) + frame(9, b"late") + frame(1, b"late"))
        self.assertEqual(c.close_code(), 1000)
        # Control frames between fragments are answered and the message goes on.
        c = self.websocket()
        c.send(frame(1, b"a", fin=False) + frame(9, b"mid"))
        self.assertEqual(c.next_frame(), (10, b"mid"))
        c.send(frame(0, b"b"))
        self.assertTrue(c.alive())


class Tls(ServerCase):
    """The suites on offer, seen by openssl's client."""

    def s_client(self, *options):
        run = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.port}", "-brief", *options],
                             input=b"", stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=LONG)
        return run.returncode, run.stdout.decode(errors="replace")

    def test_tls_1_2_offers_only_forward_secret_aead_suites_in_the_servers_order(self):
        for suite in ("AES128-GCM-SHA256", "AES256-GCM-SHA384", "AES128-SHA", "AES256-SHA256",
                      "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA384", "DHE-RSA-AES128-GCM-SHA256"):
            with self.subTest(suite=suite):
                code, output = self.s_client("-tls1_2", "-cipher", suite)
                self.assertNotEqual(code, 0, output)
        for suite in ("ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"):
            with self.subTest(suite=suite):
                code, output = self.s_client("-tls1_2", "-cipher", suite)
                self.assertEqual(code, 0, output)
                self.assertIn(suite, output)
        # The client's order is not the one that decides.
        chosen = set()
        for offer in ("ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256",
                      "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305"):
            code, output = self.s_client("-tls1_2", "-cipher", offer)
            self.assertEqual(code, 0, output)
            chosen |= {s for s in offer.split(":") if s in output}
        self.assertEqual(len(chosen), 1, chosen)

    def test_tls_1_3_and_the_refusals_that_always_held(self):
        code, output = self.s_client("-tls1_3")
        self.assertEqual(code, 0, output)
        self.assertIn("TLSv1.3", output)
        # At security level 0 openssl's client would itself speak TLS 1.1; the server refuses it.
        code, output = self.s_client("-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0")
        self.assertNotEqual(code, 0, output)


class Piles(ServerCase):
    """Connections that hold what they can, under a descriptor limit low enough for them to reach
    it, with a legitimate HTTPS client and a Modbus master served beside them."""

    descriptor_limit = (256, 256)
    pile = 300  # beyond the limit

    def test_piles_are_closed_and_others_are_served_meanwhile(self):
        modbus_port, = peers.free_ports(1)
        self.assertEqual(self.api.post("/api/network", {"networkItemList": [tcp_device("Pump", modbus_port)]}),
                         (200, result(0)))
        wait_for(lambda: self.api.get("/api/network")[1]["list"][0]["channelStatus"] == 0, what="the channel")

        kinds = {"idle after a request": self.idle_after_request, "slow body": self.slow_body,
                 "silent": self.silent}
        held = {name: [] for name in kinds}
        stop = threading.Event()
        feeders = []
        for i in range(self.pile):
            name = list(kinds)[i % len(kinds)]
            try:
                c = kinds[name]()
            except (OSError, ssl.SSLError, AssertionError):
                continue  # the server may refuse part of the pile; it must serve the rest below
            held[name].append(c)
            if name == "slow body":
                feeders.append(c)
        started = time.monotonic()
        self.addCleanup(lambda: [c.close() for cs in held.values() for c in cs])
        # The slow bodies trickle: one byte every few seconds, never the whole body.
        feeder = threading.Thread(target=self.trickle, args=(feeders, stop), daemon=True)
        feeder.start()
        self.addCleanup(stop.set)

        # While the pile stands, a new HTTPS client and a new Modbus master are served.
        self.assert_served()
        master = ModbusTcpClient("127.0.0.1", port=modbus_port, timeout=LONG)
        self.assertTrue(master.connect())
        self.assertFalse(master.read_holding_registers(0, 1, slave=1).isError())
        master.close()

        # And every connection of the pile is closed in the end.
        for name, connections in held.items():
            with self.subTest(kind=name):
                self.assertGreater(len(connections), 0)
                for c in connections:
                    c.sock.settimeout(max(1.0, started + CLOSED_WITHIN - time.monotonic()))
                    try:
                        self.assertTrue(self.ended(c), "more bytes instead of the end")
                    except (socket.timeout, TimeoutError):
                        self.fail(f"a {name} connection was still open after {CLOSED_WITHIN} s")
        stop.set()
        feeder.join(LONG)
        self.assert_served()

    @staticmethod
    def ended(c):
        """The server ended the connection, perhaps telling a slow client why (408) first."""
        if isinstance(c, Raw):
            got = c.reply()
            return (got is None or got[0] == 408) and c.ends()
        return c.ends()

    # Part of the pile may wait in the listener's backlog for good; it is given up on early.
    joining = 10.0

    def idle_after_request(self):
        c = Raw(self.port, timeout=self.joining)
        c.send(request("GET", "/api/version"))
        assert c.json_reply() == (200, VERSION)
        return c

    def slow_body(self):
        c = Raw(self.port, timeout=self.joining)
        c.send(b"POST /api/network HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{")
        return c

    def silent(self):
        # Connected, the handshake never started.
        s = socket.create_connection(("127.0.0.1", self.port), timeout=self.joining)

        class Plain:
            sock = s

            def ends(self):
                try:
                    return s.recv(1) == b""
                except ConnectionResetError:
                    return True

            def close(self):
                s.close()
        return Plain()

    @staticmethod
    def trickle(connections, stop):
        while not stop.wait(5.0):
            for c in connections:
                try:
                    c.sock.send(b" ")
                except (OSError, ssl.SSLError, ValueError):
                    pass


class DescriptorLimit(unittest.TestCase):
    """The service takes the open-file limit up to what it is allowed."""

    def test_the_soft_limit_is_raised_to_the_hard_one(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY or hard <= 512:
            self.skipTest(f"the hard limit {hard} leaves no room to show a raise")
        with tempfile.TemporaryDirectory(prefix="qv-abuse-fd-") as folder:
            server = Server(EXECUTABLE, folder)
            server.start(preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard)))
            self.assertEqual(resource.prlimit(server.process.pid, resource.RLIMIT_NOFILE), (hard, hard))
            self.assertEqual(server.stop(), 0)


class BodiesInFlight(ServerCase):
    """Unfinished bodies on many connections hold a bounded amount of the server's memory."""

    senders = 8
    declared = 60 * 1024 * 1024
    # An AddressSanitizer build keeps freed memory resident in its quarantine (256 MB unless told):
    # that is the sanitizer's holding, not the server's. Other builds ignore the variable.
    environment = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))}

    def test_memory_of_bodies_in_flight_is_bounded(self):
        before = process_status(self.server.process.pid, "VmRSS") * 1024
        connections = []
        threads = []
        for _ in range(self.senders):
            c = Raw(self.port, timeout=LONG)
            connections.append(c)
            self.addCleanup(c.close)
            c.send(f"POST /api/network HTTP/1.1\r\nHost: x\r\nContent-Length: {self.declared}\r\n\r\n".encode())
            t = threading.Thread(target=self.send_all_but_one, args=(c,), daemon=True)
            t.start()
            threads.append(t)
        # Long enough for every sender to give what the server takes.
        deadline = time.monotonic() + 20
        peak = before
        while time.monotonic() < deadline:
            peak = max(peak, process_status(self.server.process.pid, "VmRSS") * 1024)
            time.sleep(0.2)
        # A small request goes through beside them.
        self.assert_served()
        self.assertEqual(self.api.post("/api/network", raw="{"), (400, result(1)))
        held = peak - before
        # Everything the senders offered is 480 MB; the server holds well under half of it.
        self.assertLess(held, self.senders * self.declared // 2, f"{held >> 20} MB held")
        for c in connections:
            c.close()

    def send_all_but_one(self, c):
        block = b"a" * (1024 * 1024)
        try:
            for _ in range(self.declared // len(block) - 1):
                c.sock.sendall(block)
            c.sock.sendall(block[:-1])
        except (OSError, ssl.SSLError, ValueError):
            pass


if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
