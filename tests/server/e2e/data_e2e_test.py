#!/usr/bin/python3
"""End-to-end test of what the service keeps, black box: an answered change is on disk when it is
answered, a change whose save fails changes nothing (the folder "Config" made read-only in a mount
namespace of the server's own, which stops root too), a project that cannot be built whole is
refused, the codes of a changed item, and project replacements that leave no noise behind.

    /usr/bin/python3 data_e2e_test.py path/to/QuorvaneServer [unittest arguments]
"""

import copy
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import peers
from peers import LONG, Server, result, wait_for
from server_e2e_test import HOLDING, WIRE_ORDER, gateway_device, network_items, nodes_by_name, tcp_device, tcp_gateway

def serial_device(name, port, slave, channel_type=2, protocol=1):
    return {"name": name, "type": 0,
            "channel": {"type": channel_type, "commPort": port, "baudRate": 9600, "dataBits": 8, "stopBits": 1,
                        "parity": 0},
            "protocol": protocol, "integerByteOrder": WIRE_ORDER, "floatByteOrder": WIRE_ORDER,
            "registerAddressOffset": 1, "slaveAddress": slave}


def tag(name, address, value=1):
    return {"name": name, "dataType": 4, "startingAddress": address, "initialValue": {"type": 4, "value": value}}


# The project tree: thread nodes hold an item node, a gateway node its device nodes.
def threads_of(tree):
    return tree["children"]["mbusSlaveThreadList"]["children"]["mbusSlaveThreadList"]


def item_of(thread):
    return thread["children"]["networkItem"]


def devices_of(gateway):
    return gateway["children"]["mbusSlaveDeviceList"]


def names_in(tree):
    """The names of every item of a project tree, devices behind gateways included."""
    names = []
    for thread in threads_of(tree):
        item = item_of(thread)
        names.append(item["self"]["name"])
        if item["type"] == 1:
            names.extend(device["self"]["name"] for device in devices_of(item))
    return names


def thread_named(tree, name):
    [thread] = [t for t in threads_of(tree) if item_of(t)["self"]["name"] == name]
    return thread


def serves(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


class DataServer(Server):
    """The server in a mount namespace of its own, where "Config" is a bind mount of itself: the
    test makes it read-only and writable again while the server runs, and sees the same files."""

    def command(self):
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", 'mount --bind "$1" "$1" && exec "$2"',
                "sh", self.path("Config"), self.path("QuorvaneServer")]

    def config_writable(self, writable):
        mode = "rw" if writable else "ro"
        subprocess.run(["nsenter", "-t", str(self.process.pid), "-m", "mount", "-o", f"remount,bind,{mode}",
                        self.path("Config")], check=True, timeout=LONG)


def mount_namespaces_work():
    try:
        return subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "none", "/mnt"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=LONG).returncode == 0
    except OSError:
        return False


class ServerCase(peers.ServerTestCase):
    folder_prefix = "qv-e2e-data-"

    def project_file(self):
        return self.server.read("Config", "project.qvprj")

    def project(self):
        status, body = self.api.get("/api/quorvaneServerConfigProject")
        self.assertEqual(status, 200, body)
        return body

    def ids(self):
        return {name: node["id"] for name, node in nodes_by_name(self.api).items()}

    def post(self, *items):
        self.assertEqual(self.api.post("/api/network", network_items(list(items))), (200, result(0)))


class DeletesAreKept(ServerCase):
    def test_kill_right_after_an_answered_delete_keeps_it_deleted(self):
        pump_port, gateway_port, spare_port = peers.free_ports(3)
        self.server.start()
        self.post(tcp_device("Pump", pump_port), tcp_gateway("Gate", gateway_port))
        for round in range(12):
            with self.subTest(round=round):
                # By turns a device behind the gateway and a device of its own.
                behind = round % 2 == 0
                name = f"Meter {round}" if behind else f"Spare {round}"
                self.post(gateway_device(name, self.ids()["Gate"], 10 + round) if behind
                          else tcp_device(name, spare_port))
                ident = self.ids()[name]
                # A live session keeps the item in memory until it has drained.
                self.session(f"/api/devices/{ident}/registerListSession").next()
                self.assertEqual(self.api.delete(f"/api/network/{ident}"), (200, result(0)))
                self.server.kill()
                saved = names_in(json.loads(self.project_file()))
                self.assertNotIn(name, saved)
                self.assertEqual(set(saved), {"Pump", "Gate"})
                self.server.start()
                self.assertEqual(set(self.ids()), {"Pump", "Gate"})
        self.assertEqual(self.server.stop(), 0)

    def test_a_deleted_item_is_not_in_the_project_a_client_reads(self):
        pump_port, valve_port, gateway_port = peers.free_ports(3)
        self.server.start()
        self.post(tcp_device("Pump", pump_port), tcp_device("Valve", valve_port), tcp_gateway("Gate", gateway_port))
        self.post(gateway_device("Meter 5", self.ids()["Gate"], 5), gateway_device("Meter 6", self.ids()["Gate"], 6))
        for round in range(6):
            with self.subTest(round=round):
                # By turns a device of its own and a device behind the gateway.
                name = "Valve" if round % 2 == 0 else "Meter 5"
                self.assertEqual(self.api.delete(f"/api/network/{self.ids()[name]}"), (200, result(0)))
                project = self.project()
                self.assertNotIn(name, names_in(project))
                self.assertEqual(self.api.put("/api/quorvaneServerConfigProject", project), (200, result(0)))
                self.assertNotIn(name, names_in(json.loads(self.project_file())))
                wait_for(lambda: name not in self.ids(), what=f"{name} to stay deleted")
                self.assertNotIn(name, names_in(self.project()))
                # Back for the next round.
                self.post(tcp_device("Valve", valve_port) if name == "Valve"
                          else gateway_device("Meter 5", self.ids()["Gate"], 5))


@unittest.skipUnless(mount_namespaces_work(), "mount namespaces are not available here")
class FailedSavesChangeNothing(ServerCase):
    server_class = DataServer

    def state(self):
        """Everything a client reads of the network's configuration."""
        named = nodes_by_name(self.api)
        devices = [node["id"] for node in named.values() if node["typeProtocol"]["type"] == 0]
        return {
            "network": named,
            "items": {name: self.api.get(f"/api/network/{node['id']}") for name, node in named.items()},
            "tags": {d: self.api.get(f"/api/devices/{d}/tagConfigList") for d in devices},
            "blocks": {d: self.api.get(f"/api/devices/{d}/modbusBlockList") for d in devices},
            "project": self.project(),
        }

    def settled(self):
        named = nodes_by_name(self.api)
        return set(named) == set(names_in(self.project())) and all(n["channelStatus"] == 0 for n in named.values())

    def test_each_change_whose_save_fails_changes_nothing_and_succeeds_when_tried_again(self):
        pump_port, gateway_port, new_port = peers.free_ports(3)
        self.server.start()
        self.post(tcp_device("Pump", pump_port), tcp_gateway("Gate", gateway_port))
        self.post(gateway_device("Meter", self.ids()["Gate"], 5))
        pump, meter = self.ids()["Pump"], self.ids()["Meter"]
        self.assertEqual(self.api.post(f"/api/devices/{pump}/tagConfigList", {"tagConfigList": [tag("Level", 400001)]}),
                         (200, result(0)))
        level = self.api.get(f"/api/devices/{pump}/tagConfigList")[1]["tagConfigWithIDList"][0]["id"]
        small = {"modbusBlockList": [{"startAddress": 1, "numberOfRegisters": 50, "registerType": HOLDING,
                                      "overlap": 0}],
                 "prefixCoil": 0, "prefixDiscreteInput": 1, "prefixAnalogInput": 3, "prefixHolding": 4}
        wait_for(lambda: serves(pump_port) and serves(gateway_port), what="both channels")

        def moved_project():
            # The pump back on its first port.
            tree = self.project()
            thread_named(tree, "Pump 2")["self"]["channel"]["port"] = pump_port
            return tree

        # Each change, in an order in which each has something to change: method, path, body, and
        # the port that the failed change must not open.
        changes = [
            ("post of a device and a device behind the gateway", "POST", "/api/network",
             lambda: network_items([tcp_device("New", new_port), gateway_device("Meter 9", self.ids()["Gate"], 9)]),
             new_port),
            ("put of a device", "PUT", f"/api/network/{pump}", lambda: tcp_device("Pump 2", new_port), new_port),
            ("put of a device behind the gateway", "PUT", f"/api/network/{meter}",
             lambda: gateway_device("Meter 2", self.ids()["Gate"], 7), None),
            ("post of a tag", "POST", f"/api/devices/{pump}/tagConfigList",
             lambda: {"tagConfigList": [tag("Flow", 400010, 5)]}, None),
            ("put of a tag", "PUT", f"/api/devices/{pump}/tagConfigList",
             lambda: {"tagConfigWithIDList": [dict(tag("Height", 400003, 2), id=level)]}, None),
            ("delete of a tag", "DELETE", f"/api/devices/{pump}/tagConfigList", lambda: {"idList": [level]}, None),
            ("put of a block list", "PUT", f"/api/devices/{meter}/modbusBlockList", lambda: small, None),
            ("put of the project", "PUT", "/api/quorvaneServerConfigProject", moved_project, pump_port),
            ("delete of a device behind the gateway", "DELETE", lambda: f"/api/network/{self.ids()['Meter 2']}",
             lambda: None, None),
            ("delete of a device", "DELETE", lambda: f"/api/network/{self.ids()['Pump 2']}", lambda: None, None),
        ]
        for name, method, path, body, unopened in changes:
            with self.subTest(change=name):
                # Deleted items gone for good, every channel running.
                wait_for(self.settled, what="the network to settle")
                path = path() if callable(path) else path
                payload = body()
                before, file_before = self.state(), self.project_file()
                serving = [p for p in (pump_port, gateway_port, new_port) if serves(p)]

                self.server.config_writable(False)
                try:
                    self.assertEqual(self.api.request(method, path, payload), (400, result(13)))
                    self.assertEqual(self.state(), before)
                    self.assertEqual(self.project_file(), file_before)
                    self.assertEqual([p for p in serving if serves(p)], serving)
                    if unopened is not None:
                        self.assertFalse(serves(unopened))
                finally:
                    self.server.config_writable(True)

                self.assertEqual(self.api.request(method, path, payload), (200, result(0)))
                self.assertNotEqual(self.state(), before)
                self.assertEqual(self.project(), json.loads(self.project_file()))
                if name.startswith("post of a device"):
                    # Out of the way of the changes that follow.
                    for added in ("New", "Meter 9"):
                        self.assertEqual(self.api.delete(f"/api/network/{self.ids()[added]}"), (200, result(0)))
                    wait_for(lambda: self.settled() and not serves(new_port), what="the new device to go")
        self.assertEqual(names_in(json.loads(self.project_file())), ["Gate"])
        self.assertEqual(self.server.stop(), 0)
        self.assertIn("Could not open config file.", self.server.stderr_text())


class UnbuildableProjects(ServerCase):
    def test_a_project_whose_gateway_device_cannot_be_built_is_refused_and_the_old_network_runs(self):
        pump_port, gateway_port, new_gateway_port = peers.free_ports(3)
        self.server.start()
        self.post(tcp_device("Pump", pump_port), tcp_gateway("Gate", gateway_port))
        self.post(gateway_device("Meter", self.ids()["Gate"], 5))
        project, file_before, network_before = self.project(), self.project_file(), nodes_by_name(self.api)
        wait_for(lambda: serves(gateway_port), what="the gateway")

        overlapping = [{"self": {"startAddress": 1, "numberOfRegisters": 100, "registerType": HOLDING, "overlap": 0}},
                       {"self": {"startAddress": 50, "numberOfRegisters": 100, "registerType": HOLDING, "overlap": 0}}]
        for fault in ("a duplicate slave address", "overlapping blocks"):
            with self.subTest(fault=fault):
                tree = copy.deepcopy(project)
                gateway = thread_named(tree, "Gate")
                gateway["self"]["channel"]["port"] = new_gateway_port
                twin = copy.deepcopy(devices_of(item_of(gateway))[0])
                twin["self"]["name"] = "Twin"
                if fault == "overlapping blocks":
                    twin["self"]["slaveAddress"] = 6
                    twin["children"]["mapping"]["children"]["blockList"] = overlapping
                devices_of(item_of(gateway)).append(twin)

                self.assertEqual(self.api.put("/api/quorvaneServerConfigProject", tree), (400, result(13)))
                self.assertEqual(self.project_file(), file_before)
                self.assertEqual(self.project(), project)
                self.assertEqual(nodes_by_name(self.api), network_before)
                self.assertTrue(serves(gateway_port))
                self.assertFalse(serves(new_gateway_port))
        self.assertIn("\"Twin\" of the gateway \"Gate\" cannot be built", self.server.stderr_text())


class Codes(ServerCase):
    def test_a_change_of_channel_answers_12_and_the_serial_types_change_freely(self):
        pump_port, gateway_port, spare_port = peers.free_ports(3)
        self.server.start()
        self.post(tcp_device("Pump", pump_port), tcp_gateway("Gate", gateway_port),
                  serial_device("Line", "/dev/null-qv-line", 4))
        self.post(gateway_device("Meter", self.ids()["Gate"], 5))
        ids = self.ids()
        file_before = self.project_file()
        cases = [
            ("Pump", serial_device("Pump", "/dev/null-qv", 1), 12),
            ("Pump", serial_device("Pump", "/dev/null-qv", 1, channel_type=4, protocol=0), 12),
            ("Gate", serial_device("Gate", "/dev/null-qv", 1), 12),
            ("Line", tcp_device("Line", spare_port), 12),
            ("Line", tcp_gateway("Line", spare_port), 12),
            ("Meter", tcp_device("Meter", spare_port), 12),
            ("Pump", tcp_gateway("Pump", pump_port), 11),
            ("Gate", tcp_device("Gate", gateway_port), 11),
            ("Line", serial_device("Line", "/dev/null-qv-line", 4, protocol=0), 11),
        ]
        for name, item, code in cases:
            with self.subTest(item=name, channel=item["channel"]["type"], protocol=item["protocol"]):
                self.assertEqual(self.api.put(f"/api/network/{ids[name]}", item), (200, result(code)))
        self.assertEqual(self.project_file(), file_before)

        for channel_type in (3, 4, 2, 3):
            with self.subTest(channel_type=channel_type):
                item = serial_device("Line", "/dev/null-qv-line", 4, channel_type=channel_type)
                self.assertEqual(self.api.put(f"/api/network/{ids['Line']}", item), (200, result(0)))
                self.assertEqual(self.api.get(f"/api/network/{ids['Line']}"), (200, item))
                saved = thread_named(json.loads(self.project_file()), "Line")
                self.assertEqual(saved["self"]["channel"]["type"], channel_type)


class Noise(ServerCase):
    def test_project_replacements_under_live_sessions_leave_no_failed_updates_behind(self):
        pump_port, = peers.free_ports(1)
        self.server.start()
        self.post(tcp_device("Pump", pump_port))
        wait_for(lambda: serves(pump_port), what="the pump")
        stop = threading.Event()

        def write_again_and_again():
            # Every write queues an update in each live session.
            while not stop.is_set():
                try:
                    master = peers.LibModbus(pump_port)
                except AssertionError:
                    time.sleep(0.05)  # the channel restarts with the new project
                    continue
                try:
                    for value in range(100000):
                        if stop.is_set():
                            break
                        master.write_registers(0, [value % 65536] * 20)
                except AssertionError:
                    pass
                master.close()

        writer = threading.Thread(target=write_again_and_again)
        writer.start()
        try:
            for _ in range(5):
                live = [self.session("/api/devices/1/registerListSession") for _ in range(3)]
                for s in live:
                    s.next()
                self.assertEqual(self.api.put("/api/quorvaneServerConfigProject", self.project()), (200, result(0)))
                for s in live:
                    self.assertTrue(s.closed.wait(LONG))
        finally:
            stop.set()
            writer.join(LONG)
        self.assertEqual(self.server.stop(), 0)
        errors = self.server.stderr_text()
        self.assertNotIn("sendSessionUpdate failed", errors)
        self.assertLess(errors.count("\n"), 10, errors)


if __name__ == "__main__":
    peers.ServerTestCase.executable = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
