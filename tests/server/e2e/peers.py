"""The server process and the real clients the end-to-end tests drive it with.

Everything talks to 127.0.0.1 only. Waits are bounded generously and poll for the event they wait
for, so that a loaded machine makes the tests slower, not red.
"""

import ctypes
import ctypes.util
import http.client
import json
import os
import queue
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import websocket

LONG = 30.0  # seconds: the bound of every wait for something that should happen


def wait_for(predicate, timeout=LONG, step=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def free_ports(count):
    """Ports that were free a moment ago (bound to port 0, read back, released)."""
    sockets, ports = [], []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
        ports.append(s.getsockname()[1])
    for s in sockets:
        s.close()
    return ports


def make_certificate(folder):
    os.makedirs(folder, exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
         "-keyout", os.path.join(folder, "key.pem"), "-out", os.path.join(folder, "cert.pem")],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def global_file(https_port, http_port):
    """The global file in the layout the server writes itself."""
    return (
        "{\n"
        "    \"children\" : {\n"
        "        \"webServerThread\" : {\n"
        "            \"self\" : {\n"
        "                \"ipAddress\" : \"127.0.0.1\",\n"
        f"                \"portHTTPS\" : {https_port},\n"
        f"                \"portHTTP\" : {http_port},\n"
        "                \"tlsCertPath\" : \"./TLS/cert.pem\",\n"
        "                \"tlsKeyPath\" : \"./TLS/key.pem\"\n"
        "            }\n"
        "        }\n"
        "    }\n"
        "}\n")


class Server:
    """The executable copied into a folder of its own, with a certificate and a global file."""

    def __init__(self, executable, folder):
        self.folder = folder
        self.https_port, self.http_port = free_ports(2)
        os.makedirs(os.path.join(folder, "Config"), exist_ok=True)
        shutil.copy2(executable, os.path.join(folder, "QuorvaneServer"))
        make_certificate(os.path.join(folder, "TLS"))
        with open(self.path("Config", "global.qvglb"), "w") as f:
            f.write(global_file(self.https_port, self.http_port))
        self.process = None
        self.api = Api(self.https_port)
        self.runs = 0

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def start(self, env=None, wait=True, preexec=None):
        """`preexec` runs in the child before the executable, for limits of the process's own."""
        self.runs += 1
        self.stderr = open(self.path(f"stderr-{self.runs}.txt"), "wb")
        environment = dict(os.environ)
        environment.pop("NOTIFY_SOCKET", None)
        environment.update(env or {})
        # Started from elsewhere: the service makes its own folder the working directory.
        self.process = subprocess.Popen(self.command(), cwd="/", env=environment,
                                        stdin=subprocess.DEVNULL, stdout=self.stderr, stderr=self.stderr,
                                        preexec_fn=preexec)
        if wait:
            self.wait_ready()
        return self

    def command(self):
        """What starts the server; a test may wrap it."""
        return [self.path("QuorvaneServer")]

    def wait_ready(self):
        def answers():
            if self.process.poll() is not None:
                raise AssertionError(f"the server ended with {self.process.returncode}: {self.stderr_text()}")
            try:
                return self.api.get("/api/version")[0] == 200
            except (OSError, http.client.HTTPException):
                return False
        wait_for(answers, what="the API")

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        code = self.process.wait(timeout=LONG)
        self.stderr.close()
        return code

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=LONG)
        self.stderr.close()

    def stderr_text(self):
        with open(self.path(f"stderr-{self.runs}.txt"), "rb") as f:
            return f.read().decode(errors="replace")

    def service_log(self):
        with open(self.path("Logs", "ServiceLog.txt")) as f:
            return f.read()

    def read(self, *parts):
        with open(self.path(*parts)) as f:
            return f.read()


class ServerTestCase(unittest.TestCase):
    """A test with a server of its own in a temporary folder; the sessions it opens are closed and
    a server still running is killed after it."""

    executable = None  # the script sets it from its command line
    server_class = Server
    folder_prefix = "qv-e2e-"

    def setUp(self):
        self.workspace = tempfile.TemporaryDirectory(prefix=self.folder_prefix)
        self.server = self.server_class(ServerTestCase.executable, self.workspace.name)
        self.api = self.server.api
        self.sessions = []

    def tearDown(self):
        for session in self.sessions:
            session.close()
        if self.server.process and self.server.process.poll() is None:
            self.server.kill()
        self.workspace.cleanup()

    def session(self, path):
        s = Session(self.server.https_port, path)
        self.sessions.append(s)
        return s


def tls_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class Api:
    """The REST API over HTTPS, one connection per request."""

    def __init__(self, port):
        self.port = port

    def request(self, method, path, body=None, raw=None):
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=LONG, context=tls_context())
        try:
            data = raw if raw is not None else (None if body is None else json.dumps(body))
            connection.request(method, path, body=data)
            response = connection.getresponse()
            text = response.read().decode()
            self.last_headers = dict(response.getheaders())
            try:
                return response.status, json.loads(text)
            except ValueError:
                return response.status, text
        finally:
            connection.close()

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, body=None, raw=None):
        return self.request("POST", path, body, raw)

    def put(self, path, body=None, raw=None):
        return self.request("PUT", path, body, raw)

    def delete(self, path, body=None):
        return self.request("DELETE", path, body)


def result(code):
    return {"code": code, "message": API_MESSAGES[code]}


API_MESSAGES = {
    0: "OK",
    1: "Request body was not valid.",
    3: "Given value for device ID parameter could not be converted to integer.",
    4: "Method for endpoint not allowed.",
    5: "Endpoint not found.",
    6: "Device ID was not found.",
    8: "Given parent gateway ID does not exist.",
    10: "Given network item ID did not exist.",
    11: "Current network item type associated with given ID does not match requested network item type.",
    12: "Current network item channel type associated with given ID does not match requested network item channel type.",
    13: "Server side error has occurred.",
    14: "Attempted to add slave device to a single (non-gateway) device.",
    15: "Requested modbus block list configuration is invalid.",
    16: "Given tag ID does not exist.",
    17: "The given tag value data type does not match the configured tag value data type.",
    18: "No devices were included in post request.",
    19: "The given tag name is used by another tag.",
    20: "Tag start address invalid. Tag would be affiliated with modbus registers which aren't configured in the device.",
    23: "Given name is in use by another network item under the root node.",
    24: "Given IP address and port is in use by another network item.",
    25: "Given comm port in use by another network item.",
    26: "Given slave address in use by another device with same gateway.",
    27: "Given name is in use by another device with same gateway.",
}


class Session:
    """A WebSocket session; a thread of its own reads it (answering the server's pings at once) and
    queues every text message, parsed."""

    def __init__(self, port, path):
        self.socket = websocket.create_connection(f"wss://127.0.0.1:{port}{path}", timeout=LONG,
                                                  sslopt={"cert_reqs": ssl.CERT_NONE, "check_hostname": False})
        self.messages = queue.Queue()
        self.closed = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                # The library answers pings itself while it reads.
                text = self.socket.recv()
                if text is None or text == "":
                    if not self.socket.connected:
                        break
                    continue
                self.messages.put(json.loads(text))
        except (websocket.WebSocketException, OSError, ValueError):
            pass
        finally:
            self.closed.set()

    def next(self, timeout=LONG):
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no message arrived")

    def next_where(self, predicate, timeout=LONG):
        """The first message that satisfies predicate; the ones before it are returned too."""
        skipped = []
        deadline = time.monotonic() + timeout
        while True:
            message = self.next(max(0.01, deadline - time.monotonic()))
            if predicate(message):
                return message, skipped
            skipped.append(message)

    def drain(self, quiet=0.3):
        """Every message that arrives until none has for `quiet` seconds."""
        messages = []
        while True:
            try:
                messages.append(self.messages.get(timeout=quiet))
            except queue.Empty:
                return messages

    def close(self):
        try:
            self.socket.close()
        except (websocket.WebSocketException, OSError):
            pass
        self.thread.join(LONG)


class LibModbus:
    """A Modbus TCP master on libmodbus, through its C interface."""

    _lib = None

    def __init__(self, port, unit=1):
        if LibModbus._lib is None:
            name = ctypes.util.find_library("modbus") or "libmodbus.so.5"
            lib = ctypes.CDLL(name, use_errno=True)
            lib.modbus_new_tcp.restype = ctypes.c_void_p
            lib.modbus_new_tcp.argtypes = [ctypes.c_char_p, ctypes.c_int]
            for f in ("modbus_connect", "modbus_close", "modbus_free"):
                getattr(lib, f).argtypes = [ctypes.c_void_p]
            lib.modbus_set_slave.argtypes = [ctypes.c_void_p, ctypes.c_int]
            lib.modbus_read_registers.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                  ctypes.POINTER(ctypes.c_uint16)]
            lib.modbus_write_registers.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.POINTER(ctypes.c_uint16)]
            lib.modbus_read_bits.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                             ctypes.POINTER(ctypes.c_uint8)]
            lib.modbus_write_bit.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
            lib.modbus_strerror.restype = ctypes.c_char_p
            lib.modbus_strerror.argtypes = [ctypes.c_int]
            LibModbus._lib = lib
        self.lib = LibModbus._lib
        self.ctx = self.lib.modbus_new_tcp(b"127.0.0.1", port)
        self.lib.modbus_set_slave(self.ctx, unit)
        if self.lib.modbus_connect(self.ctx) != 0:
            raise AssertionError("libmodbus could not connect: " + self._error())

    def _error(self):
        return self.lib.modbus_strerror(ctypes.get_errno()).decode()

    def read_registers(self, address, count):
        values = (ctypes.c_uint16 * count)()
        if self.lib.modbus_read_registers(self.ctx, address, count, values) != count:
            raise AssertionError("libmodbus read failed: " + self._error())
        return list(values)

    def write_registers(self, address, values):
        data = (ctypes.c_uint16 * len(values))(*values)
        if self.lib.modbus_write_registers(self.ctx, address, len(values), data) != len(values):
            raise AssertionError("libmodbus write failed: " + self._error())

    def read_coils(self, address, count):
        values = (ctypes.c_uint8 * count)()
        if self.lib.modbus_read_bits(self.ctx, address, count, values) != count:
            raise AssertionError("libmodbus read of coils failed: " + self._error())
        return list(values)

    def write_coil(self, address, on):
        if self.lib.modbus_write_bit(self.ctx, address, 1 if on else 0) != 1:
            raise AssertionError("libmodbus write of a coil failed: " + self._error())

    def close(self):
        self.lib.modbus_close(self.ctx)
        self.lib.modbus_free(self.ctx)


def mbpoll(port, options, values=(), unit=1):
    """mbpoll against a Modbus TCP channel, once; its output."""
    arguments = [*options, "127.0.0.1", *values]
    command = ["mbpoll", "-m", "tcp", "-p", str(port), "-a", str(unit), "-1", "-o", "10", *map(str, arguments)]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=LONG)
    if run.returncode != 0:
        raise AssertionError(f"mbpoll {arguments} failed: {run.stdout.decode()}")
    return run.stdout.decode()


def mbpoll_values(output):
    """The values mbpoll printed, by reference: "[1]: 	11" lines."""
    values = {}
    for line in output.splitlines():
        line = line.strip()
        if line.startswith("[") and "]:" in line:
            reference, value = line[1:].split("]:", 1)
            values[int(reference)] = int(value.split()[0])
    return values


def sqlite(db, query):
    # The server writes on meanwhile: a read waits for its lock rather than failing at once.
    run = subprocess.run(["sqlite3", "-readonly", "-batch", "-cmd", ".timeout 10000", db, query], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=LONG)
    if run.returncode != 0:
        raise AssertionError(f"sqlite3 {query!r}: {run.stderr.decode()}")
    return run.stdout.decode().strip()
