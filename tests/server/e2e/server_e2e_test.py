#!/usr/bin/python3
"""End-to-end test of the service executable, black box: the built QuorvaneServer runs in a
temporary folder of its own on high loopback ports, and real clients drive it: HTTPS requests for
every API route, WebSocket sessions, libmodbus, pymodbus and mbpoll masters, the sqlite3 command
line for the frame log.

    /usr/bin/python3 server_e2e_test.py path/to/QuorvaneServer [unittest arguments]
"""

import http.client
import json
import os
import signal
import socket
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

ORDINARY_RUN = [
    "Service control handle registration succeeded.",
    "Set service status to \"Start Pending\" succeeded.",
    "Service stop event for monitoring service stop commands creation succeeded.",
    "Set service status to \"Start Running\" succeeded.",
    "Logging successfully initialized.",
    "QuorvaneServer has been created.",
    "QuorvaneServer has been started.",
    "Service stop event was triggered.",
    "QuorvaneServer has been stopped.",
    "Set service status to \"Service Stopped\" succeeded.",
]

EMPTY_PROJECT = (
    "{\n"
    "    \"children\" : {\n"
    "        \"mbusSlaveThreadList\" : {\n"
    "            \"children\" : {\n"
    "                \"mbusSlaveThreadList\" : [\n"
    "\n"
    "                ]\n"
    "            }\n"
    "        }\n"
    "    }\n"
    "}\n")

# Register values in the API equal the wire values with byteOrder 1; with registerAddressOffset 1
# wire address 0 is register 1.
WIRE_ORDER = {"bitOrder": 0, "byteOrder": 1, "wordOrder": 0, "doubleWordOrder": 0}

HOLDING = 3
COIL = 1
HEARTBEAT = 1
NOTIFICATION = 0


def tcp_device(name, port, address="127.0.0.1"):
    return {"name": name, "type": 0, "channel": {"type": 1, "ipAddress": address, "port": port},
            "protocol": 2, "integerByteOrder": WIRE_ORDER, "floatByteOrder": WIRE_ORDER,
            "registerAddressOffset": 1}


def tcp_gateway(name, port):
    return {"name": name, "type": 1, "channel": {"type": 1, "ipAddress": "127.0.0.1", "port": port},
            "protocol": 1}


def gateway_device(name, gateway_id, slave):
    return {"name": name, "type": 0, "channel": {"type": 0, "parentGatewayId": gateway_id}, "protocol": 1,
            "integerByteOrder": WIRE_ORDER, "floatByteOrder": WIRE_ORDER, "registerAddressOffset": 1,
            "slaveAddress": slave}


def network_items(items):
    return {"networkItemList": items}


def nodes_by_name(api):
    status, body = api.get("/api/network")
    assert status == 200, body
    named = {}
    for node in body["list"]:
        named[node["name"]] = node
        for child in node["childrenComponents"]:
            named[child["name"]] = child
    return named


def project_items(text):
    """The names of the channels' items in a project file's text, which must be complete JSON."""
    tree = json.loads(text)
    return tree["children"]["mbusSlaveThreadList"]["children"]["mbusSlaveThreadList"]


def is_notification(kind, parameters=None):
    def check(message):
        return (message.get("type") == NOTIFICATION and message.get("endpointOperationID") == kind
                and (parameters is None or message.get("endpointParameters") == parameters))
    return check


def register_put(start, values, register_type=HOLDING):
    def check(message):
        registers = message.get("registerList", {})
        return (message.get("verb") == "put" and registers.get("registerType") == register_type
                and registers.get("startingAddress") == start and registers.get("values") == values)
    return check


def refuses(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except OSError:
        return True


def sequence_numbers(messages):
    return [m["messageSequence"] for m in messages]


class Scenario(peers.ServerTestCase):
    """One server through its life: first start, a network built and served, sessions, changes,
    deletion, a clean stop, a restart that reloads the project, and the frame log."""

    def test_scenario(self):
        self.ports = dict(zip(("pump", "gateway", "spare"), peers.free_ports(3)))
        self.server.start()
        for step in (self.first_start_writes_the_default_files, self.every_route_answers,
                     self.devices_and_a_gateway_are_created, self.conflicts_are_refused,
                     self.modbus_reads_and_writes_are_seen_in_sessions_and_rest,
                     self.the_gateway_serves_its_devices_by_unit, self.block_lists_and_tags,
                     self.heartbeats_and_message_sequences, self.project_round_trip,
                     self.delete_and_reaping, self.sigterm_stops_cleanly_and_a_restart_reloads,
                     self.the_log_holds_the_frames_within_256_pages):
            with self.subTest(step=step.__name__):
                step()

    def first_start_writes_the_default_files(self):
        self.assertEqual(self.server.read("Config", "project.qvprj"), EMPTY_PROJECT)
        # A usable global file is left as it was.
        self.assertEqual(self.server.read("Config", "global.qvglb"),
                         peers.global_file(self.server.https_port, self.server.http_port))
        self.assertEqual(self.server.service_log().splitlines(), ORDINARY_RUN[:7])
        self.assertTrue(os.path.getsize(self.server.path("Logs", "CommunicationsLog.db")) > 0)
        self.assertEqual(self.api.get("/api/network"), (200, {"list": []}))

    def every_route_answers(self):
        api = self.api
        self.assertEqual(api.get("/api/version"), (200, {"major": 1, "minor": 0, "patch": 1}))
        self.assertNotIn("Content-Type", api.last_headers)
        self.assertEqual(api.request("Get", "/api/version"), (200, {"major": 1, "minor": 0, "patch": 1}))
        self.assertEqual(api.post("/api/version"), (405, result(4)))
        self.assertEqual(api.delete("/api/unknown"), (404, result(5)))
        self.assertEqual(api.get("/api/network/abc"), (400, result(3)))
        self.assertEqual(api.get("/api/network/7"), (200, result(10)))
        self.assertEqual(api.put("/api/network/7", tcp_device("x", self.ports["spare"])), (200, result(10)))
        self.assertEqual(api.delete("/api/network/7"), (200, result(10)))
        self.assertEqual(api.post("/api/network", raw="{"), (400, result(1)))
        for path in ("modbusBlockList", "tagConfigList"):
            self.assertEqual(api.get(f"/api/devices/7/{path}"), (200, result(10)))
        self.assertEqual(api.put("/api/devices/7/registerList", []), (200, result(10)))
        self.assertEqual(api.put("/api/devices/7/registerList", {}), (400, result(1)))
        self.assertEqual(api.put("/api/devices/7/modbusBlockList", {"modbusBlockList": [], "prefixCoil": 0,
                                                                     "prefixDiscreteInput": 1, "prefixAnalogInput": 3,
                                                                     "prefixHolding": 4}), (200, result(10)))
        self.assertEqual(api.post("/api/devices/7/tagConfigList", {"tagConfigList": []}), (200, result(10)))
        self.assertEqual(api.put("/api/devices/7/tagConfigList", {"tagConfigWithIDList": []}), (200, result(10)))
        self.assertEqual(api.delete("/api/devices/7/tagConfigList", {"idList": []}), (200, result(10)))
        self.assertEqual(api.put("/api/devices/7/tagValueList", {"tagValueList": []}), (200, result(10)))
        # A session on a device that does not exist is closed at once.
        for kind in ("registerListSession", "tagListSession"):
            self.assertTrue(self.session(f"/api/devices/7/{kind}").closed.wait(LONG), kind)
        self.assertEqual(api.put("/api/commServer", {"running": False}), (200, result(0)))
        self.assertEqual(api.put("/api/commServer", {"running": 1}), (400, result(1)))
        status, project = api.get("/api/quorvaneServerConfigProject")
        self.assertEqual(status, 200)
        self.assertEqual(project, json.loads(EMPTY_PROJECT))
        # The static web application: no file in WebApp, the library's own 404.
        self.assertEqual(api.get("/index.html")[0], 404)
        # The plain-HTTP listener only redirects.
        run = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                              f"http://127.0.0.1:{self.server.http_port}/api/version"],
                             stdout=subprocess.PIPE, timeout=LONG)
        code, location = run.stdout.decode().split(" ", 1)
        self.assertEqual(code, "307")
        self.assertTrue(location.startswith("https://"), location)

    def devices_and_a_gateway_are_created(self):
        self.config = self.session("/api/configSession")
        # With curl, as the README does it.
        body = json.dumps(network_items([tcp_device("Pump A", self.ports["pump"]),
                                         tcp_gateway("Gateway G", self.ports["gateway"])]))
        run = subprocess.run(["curl", "-sk", "-X", "POST", f"https://127.0.0.1:{self.server.https_port}/api/network",
                              "-d", body], stdout=subprocess.PIPE, timeout=LONG)
        self.assertEqual(json.loads(run.stdout), result(0))
        message, _ = self.config.next_where(is_notification(4, []))
        self.assertEqual(message["messageSequence"], 0)

        named = nodes_by_name(self.api)
        self.pump = named["Pump A"]["id"]
        self.gateway = named["Gateway G"]["id"]
        self.assertEqual((self.pump, self.gateway), (1, 2))
        self.assertEqual(named["Pump A"]["typeProtocol"], {"type": 0, "protocol": 2})
        self.assertEqual(named["Gateway G"]["typeProtocol"], {"type": 1, "protocol": 1})

        self.assertEqual(self.api.post("/api/network", network_items(
            [gateway_device("Meter 5", self.gateway, 5), gateway_device("Meter 6", self.gateway, 6)])), (200, result(0)))
        named = nodes_by_name(self.api)
        self.meter5, self.meter6 = named["Meter 5"]["id"], named["Meter 6"]["id"]
        self.assertEqual([c["name"] for c in named["Gateway G"]["childrenComponents"]], ["Meter 5", "Meter 6"])
        wait_for(lambda: all(n["channelStatus"] == 0 for n in nodes_by_name(self.api).values()),
                 what="every channel running")

        status, item = self.api.get(f"/api/network/{self.pump}")
        self.assertEqual(status, 200)
        self.assertEqual(item["name"], "Pump A")
        self.assertEqual(item["channel"], {"type": 1, "ipAddress": "127.0.0.1", "port": self.ports["pump"]})
        saved = [json.dumps(i) for i in project_items(self.server.read("Config", "project.qvprj"))]
        self.assertEqual(len(saved), 2)
        self.assertIn("Meter 6", saved[1])

    def conflicts_are_refused(self):
        api, pump_port = self.api, self.ports["pump"]
        cases = [
            (network_items([tcp_device("pump a", self.ports["spare"])]), 23),
            (network_items([tcp_device("Pump B", pump_port)]), 24),
            (network_items([tcp_gateway("Gateway H", self.ports["gateway"])]), 24),
            (network_items([]), 18),
            (network_items([gateway_device("Meter X", self.pump, 9)]), 14),
            (network_items([gateway_device("Meter X", 99, 9)]), 8),
            (network_items([gateway_device("Meter X", self.gateway, 5)]), 26),
            (network_items([gateway_device("meter 5", self.gateway, 9)]), 27),
        ]
        before = self.server.read("Config", "project.qvprj")
        for body, code in cases:
            self.assertEqual(api.post("/api/network", body), (200, result(code)), body)
        # A changed item keeps its type and its channel type.
        self.assertEqual(api.put(f"/api/network/{self.pump}", tcp_gateway("Pump A", pump_port)), (200, result(11)))
        serial = dict(tcp_device("Pump A", pump_port), channel={"type": 2, "commPort": "/dev/null-qv", "baudRate": 9600,
                                                                  "dataBits": 8, "stopBits": 1, "parity": 0})
        self.assertEqual(api.put(f"/api/network/{self.pump}", serial), (200, result(12)))
        self.assertEqual(api.put(f"/api/network/{self.pump}", tcp_device("Gateway G", pump_port)), (200, result(23)))
        self.assertEqual(self.server.read("Config", "project.qvprj"), before)
        self.assertEqual(len(nodes_by_name(api)), 4)

    def modbus_reads_and_writes_are_seen_in_sessions_and_rest(self):
        port = self.ports["pump"]
        live = self.session(f"/api/devices/{self.pump}/registerListSession")
        snapshot = [live.next() for _ in range(4)]
        self.assertEqual([m["verb"] for m in snapshot], ["post"] * 4)
        self.assertEqual(sequence_numbers(snapshot), [0, 1, 2, 3])
        self.assertEqual([m["registerList"]["registerType"] for m in snapshot], [1, 0, 2, 3])
        self.assertEqual(len(snapshot[3]["registerList"]["values"]), 65536)

        # REST writes, masters read.
        self.assertEqual(self.api.put(f"/api/devices/{self.pump}/registerList",
                                      [{"startingAddress": 400001, "registerType": HOLDING, "values": [11, 22, 33]}]),
                         (200, result(0)))
        live.next_where(register_put(400001, [11, 22, 33]))
        self.assertEqual(peers.mbpoll_values(peers.mbpoll(port, ["-t", "4", "-r", "1", "-c", "3"])), {1: 11, 2: 22, 3: 33})

        # Masters write, the session sees it.
        peers.mbpoll(port, ["-t", "4", "-r", "2"], [4711])
        live.next_where(register_put(400002, [4711]))
        client = ModbusTcpClient("127.0.0.1", port=port)
        self.assertTrue(client.connect())
        self.assertEqual(client.read_holding_registers(0, 3, slave=1).registers, [11, 4711, 33])
        client.write_registers(9, [7, 8, 9], slave=1)
        live.next_where(register_put(400010, [7, 8, 9]))
        client.write_coil(4, True, slave=1)
        live.next_where(register_put(5, [1], COIL))
        client.close()

        libmodbus = peers.LibModbus(port)
        self.assertEqual(libmodbus.read_registers(9, 3), [7, 8, 9])
        self.assertEqual(libmodbus.read_coils(3, 3), [0, 1, 0])
        libmodbus.write_registers(100, [0xFFFF, 0])
        libmodbus.close()
        live.next_where(register_put(400101, [0xFFFF, 0]))
        self.pump_session = live

    def the_gateway_serves_its_devices_by_unit(self):
        port = self.ports["gateway"]
        self.assertEqual(self.api.put(f"/api/devices/{self.meter6}/registerList",
                                      [{"startingAddress": 400001, "registerType": HOLDING, "values": [66]}]),
                         (200, result(0)))
        client = ModbusTcpClient("127.0.0.1", port=port)
        self.assertTrue(client.connect())
        self.assertEqual(client.read_holding_registers(0, 1, slave=6).registers, [66])
        client.write_register(0, 55, slave=5)
        self.assertEqual(client.read_holding_registers(0, 1, slave=5).registers, [55])
        self.assertEqual(client.read_holding_registers(0, 1, slave=6).registers, [66])
        client.close()
        # The gateway's own identifier is no device.
        self.assertEqual(self.api.get(f"/api/devices/{self.gateway}/modbusBlockList"), (200, result(6)))

    def block_lists_and_tags(self):
        api, pump = self.api, self.pump
        status, blocks = api.get(f"/api/devices/{pump}/modbusBlockList")
        self.assertEqual(status, 200)
        self.assertEqual((blocks["prefixCoil"], blocks["prefixDiscreteInput"], blocks["prefixAnalogInput"],
                          blocks["prefixHolding"]), (0, 1, 3, 4))
        self.assertEqual(len(blocks["modbusBlockList"]), 4)

        overlapping = dict(blocks, modbusBlockList=[
            {"startAddress": 1, "numberOfRegisters": 100, "registerType": HOLDING, "overlap": 0},
            {"startAddress": 50, "numberOfRegisters": 100, "registerType": HOLDING, "overlap": 0}])
        self.assertEqual(api.put(f"/api/devices/{pump}/modbusBlockList", overlapping), (200, result(15)))

        tags = self.session(f"/api/devices/{pump}/tagListSession")
        self.assertEqual(tags.next()["verb"], 0)
        temperature = {"name": "Temp", "dataType": 9, "startingAddress": 400201,
                       "initialValue": {"type": 9, "value": 21.5}}
        self.assertEqual(api.post(f"/api/devices/{pump}/tagConfigList", {"tagConfigList": [temperature]}), (200, result(0)))
        added, _ = tags.next_where(lambda m: m.get("verb") == 0 and m["tagList"])
        self.assertEqual(added["tagList"][0]["config"]["name"], "Temp")
        # Reported with the value its registers hold, not its initial value.
        self.assertEqual(added["tagList"][0]["value"], {"type": 9, "value": 0.0})
        self.assertEqual(api.post(f"/api/devices/{pump}/tagConfigList", {"tagConfigList": [temperature]}), (200, result(19)))

        status, configured = api.get(f"/api/devices/{pump}/tagConfigList")
        self.assertEqual(status, 200)
        [tag] = configured["tagConfigWithIDList"]
        self.assertEqual((tag["name"], tag["startingAddress"], tag["endingAddress"], tag["isAddressInvalid"]),
                         ("Temp", 400201, 400202, False))
        self.assertIn("Temp", self.server.read("Config", "project.qvprj"))

        # Tag values: the masters see the registers, the session the value.
        self.assertEqual(api.put(f"/api/devices/{pump}/tagValueList",
                                 {"tagValueList": [{"id": tag["id"], "value": {"type": 9, "value": -2.0}}]}),
                         (200, result(0)))
        changed, _ = tags.next_where(lambda m: m.get("verb") == 1 and m["tagList"])
        self.assertEqual(changed["tagList"][0]["value"], {"type": 9, "value": -2.0})
        client = ModbusTcpClient("127.0.0.1", port=self.ports["pump"])
        self.assertTrue(client.connect())
        # -2.0 is 0xC0000000; word order 0 puts the less significant word first.
        self.assertEqual(client.read_holding_registers(200, 2, slave=1).registers, [0x0000, 0xC000])
        client.close()
        self.assertEqual(api.put(f"/api/devices/{pump}/tagValueList",
                                 {"tagValueList": [{"id": tag["id"], "value": {"type": 3, "value": 1}}]}),
                         (200, result(17)))
        self.assertEqual(api.put(f"/api/devices/{pump}/tagValueList",
                                 {"tagValueList": [{"id": 999, "value": {"type": 9, "value": 1}}]}),
                         (200, result(16)))
        renamed = {k: tag[k] for k in ("id", "dataType", "startingAddress", "initialValue")}
        renamed["name"] = "Temperature"
        self.assertEqual(api.put(f"/api/devices/{pump}/tagConfigList", {"tagConfigWithIDList": [renamed]}),
                         (200, result(0)))

        # A smaller block list: a tag outside it is refused, and the sessions get a new snapshot.
        small = dict(blocks, modbusBlockList=[
            {"startAddress": 1, "numberOfRegisters": 300, "registerType": HOLDING, "overlap": 0},
            {"startAddress": 1, "numberOfRegisters": 16, "registerType": COIL, "overlap": 0}])
        self.assertEqual(api.put(f"/api/devices/{pump}/modbusBlockList", small), (200, result(0)))
        self.config.next_where(is_notification(9, [str(pump)]))
        first, _ = self.pump_session.next_where(lambda m: m.get("verb") == "post" and m.get("clearRegisterList"))
        self.assertEqual(first["registerList"]["registerType"], HOLDING)
        self.assertEqual(len(first["registerList"]["values"]), 300)
        outside = dict(temperature, name="Far", startingAddress=400400)
        self.assertEqual(api.post(f"/api/devices/{pump}/tagConfigList", {"tagConfigList": [outside]}), (200, result(20)))
        client = ModbusTcpClient("127.0.0.1", port=self.ports["pump"])
        self.assertTrue(client.connect())
        self.assertTrue(client.read_holding_registers(300, 1, slave=1).isError())
        self.assertFalse(client.read_holding_registers(299, 1, slave=1).isError())
        client.close()

        self.assertEqual(api.delete(f"/api/devices/{pump}/tagConfigList", {"idList": [999]}), (200, result(16)))
        self.assertEqual(api.delete(f"/api/devices/{pump}/tagConfigList", {"idList": [tag["id"]]}), (200, result(0)))
        removed, _ = tags.next_where(lambda m: m.get("verb") == 2)
        self.assertEqual(removed["tagList"][0]["config"]["name"], "Temperature")
        self.assertEqual(api.get(f"/api/devices/{pump}/tagConfigList"), (200, {"tagConfigWithIDList": []}))
        self.tag_session = tags

    def heartbeats_and_message_sequences(self):
        # The server sends one heartbeat every 5 s, and a keep-alive to every live session.
        heartbeat, before = self.config.next_where(lambda m: m.get("type") == HEARTBEAT, timeout=LONG)
        self.assertEqual(set(heartbeat), {"messageSequence", "type"})
        numbers = sequence_numbers(before + [heartbeat])
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))))
        keep_alive, _ = self.pump_session.next_where(
            lambda m: m.get("verb") == "put" and m["registerList"] == {"startingAddress": 0, "registerType": 1, "values": []})
        tag_keep_alive, _ = self.tag_session.next_where(lambda m: m.get("verb") == 1 and m["tagList"] == [])
        second, between = self.config.next_where(lambda m: m.get("type") == HEARTBEAT, timeout=LONG)
        self.assertEqual(sequence_numbers(between + [second]),
                         list(range(heartbeat["messageSequence"] + 1, second["messageSequence"] + 1)))
        self.last_config_sequence = second["messageSequence"]

    def project_round_trip(self):
        status, project = self.api.get("/api/quorvaneServerConfigProject")
        self.assertEqual(status, 200)
        self.assertEqual(project, json.loads(self.server.read("Config", "project.qvprj")))
        self.assertEqual(self.api.put("/api/quorvaneServerConfigProject", {}), (400, result(1)))
        self.assertEqual(len(nodes_by_name(self.api)), 4)

        before = nodes_by_name(self.api)
        self.assertEqual(self.api.put("/api/quorvaneServerConfigProject", project), (200, result(0)))
        self.config.next_where(is_notification(19, []))
        after = nodes_by_name(self.api)
        self.assertEqual({n: v["id"] for n, v in after.items()}, {n: v["id"] for n, v in before.items()})
        self.assertEqual(self.api.get("/api/quorvaneServerConfigProject"), (200, project))
        # The live sessions were closed before the project was replaced.
        self.assertTrue(self.pump_session.closed.wait(LONG))
        self.assertTrue(self.tag_session.closed.wait(LONG))
        wait_for(lambda: all(n["channelStatus"] == 0 for n in nodes_by_name(self.api).values()),
                 what="every channel running again")

    def delete_and_reaping(self):
        live = self.session(f"/api/devices/{self.meter5}/registerListSession")
        live.next()
        self.assertEqual(self.api.delete(f"/api/network/{self.gateway}"), (200, result(0)))
        self.assertTrue(live.closed.wait(LONG))
        self.config.next_where(is_notification(7, []))
        wait_for(lambda: "Gateway G" not in nodes_by_name(self.api), what="the gateway to leave the network")
        items = project_items(self.server.read("Config", "project.qvprj"))
        self.assertEqual(len(items), 1)
        self.assertNotIn("Gateway G", json.dumps(items))
        self.assertEqual(self.api.get(f"/api/network/{self.meter5}"), (200, result(10)))
        # The channel stops after it has left the network; its listener closes soon after.
        wait_for(lambda: refuses(self.ports["gateway"]), what="the gateway's listener to close")

    def sigterm_stops_cleanly_and_a_restart_reloads(self):
        self.config.close()
        self.assertEqual(self.server.stop(signal.SIGTERM), 0)
        self.assertEqual(self.server.service_log().splitlines(), ORDINARY_RUN)
        saved = self.server.read("Config", "project.qvprj")

        self.server.start()
        named = nodes_by_name(self.api)
        self.assertEqual(set(named), {"Pump A"})
        self.assertEqual(named["Pump A"]["id"], 1)
        self.assertEqual(self.server.read("Config", "project.qvprj"), saved)
        wait_for(lambda: nodes_by_name(self.api)["Pump A"]["channelStatus"] == 0, what="the pump's channel")
        self.assertEqual(peers.LibModbus(self.ports["pump"]).read_registers(0, 1), [0])

    def the_log_holds_the_frames_within_256_pages(self):
        db = self.server.path("Logs", "CommunicationsLog.db")
        # Enough traffic for the ring to drop its oldest rows more than once.
        master = peers.LibModbus(self.ports["pump"])
        for _ in range(6000):
            master.read_registers(0, 10)
        # The last frames: FC 16 to holding register 51 (address 0x0032), one value 0x1234.
        master.write_registers(50, [0x1234])
        last = ("SELECT direction, unitId, functionCode, hex(rawMessage) FROM log "
                "WHERE functionCode = 16 AND hex(rawMessage) LIKE '%01100032%' ORDER BY rowid;")
        # Committed within about a second, also without a further frame.
        wait_for(lambda: len(peers.sqlite(db, last).splitlines()) == 2, step=0.2, what="the last frames in the log")
        master.close()
        self.assertEqual(peers.sqlite(db, "PRAGMA page_count;"), "256")
        # The oldest rows have made room for the newer ones.
        self.assertGreater(int(peers.sqlite(db, "SELECT min(rowid) FROM log;")), 1)
        request, response = peers.sqlite(db, last).splitlines()
        self.assertTrue(request.startswith("Request|1|16|") and request.endswith("011000320001021234"), request)
        self.assertTrue(response.startswith("Response|1|16|") and response.endswith("011000320001"), response)
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(peers.sqlite(db, "PRAGMA page_count;"), "256")
        self.assertEqual(peers.sqlite(db, "PRAGMA integrity_check;"), "ok")


class Crashes(unittest.TestCase):
    """kill -9 while the project is being saved, again and again: the file is always a complete
    project, and the next start loads it."""

    def test_the_project_file_survives_kill_during_saves(self):
        with tempfile.TemporaryDirectory(prefix="qv-e2e-kill-") as folder:
            server = Server(EXECUTABLE, folder)
            pump_port, = peers.free_ports(1)
            server.start()
            self.assertEqual(server.api.post("/api/network", network_items([tcp_device("Pump", pump_port)])),
                             (200, result(0)))
            tag = {"name": "T", "dataType": 4, "startingAddress": 400001, "initialValue": {"type": 4, "value": 1}}
            for round in range(6):
                stop = threading.Event()
                saves = [0]

                def save_again_and_again():
                    # Each tag post and delete rewrites the whole project.
                    while not stop.is_set():
                        try:
                            server.api.post("/api/devices/1/tagConfigList", {"tagConfigList": [tag]})
                            _, tags = server.api.get("/api/devices/1/tagConfigList")
                            ids = [t["id"] for t in tags["tagConfigWithIDList"]]
                            server.api.delete("/api/devices/1/tagConfigList", {"idList": ids})
                            saves[0] += 2
                        except (OSError, http.client.HTTPException, KeyError, TypeError):
                            return

                writer = threading.Thread(target=save_again_and_again)
                writer.start()
                wait_for(lambda: saves[0] >= 4 + 2 * round, what="saves")
                server.kill()
                stop.set()
                writer.join(LONG)

                items = project_items(server.read("Config", "project.qvprj"))
                self.assertEqual(len(items), 1, f"round {round}")
                self.assertIn("\"Pump\"", json.dumps(items))
                server.start()
                self.assertEqual(set(nodes_by_name(server.api)), {"Pump"})
            self.assertEqual(server.stop(), 0)


class SystemdProtocol(unittest.TestCase):
    """Under systemd's notify protocol (NOTIFY_SOCKET), without systemd."""

    def notify_socket(self, folder):
        path = os.path.join(folder, "notify")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(path)
        s.settimeout(LONG)
        return s, path

    def test_ready_and_stopping_reach_the_notify_socket(self):
        with tempfile.TemporaryDirectory(prefix="qv-e2e-sd-") as folder:
            server = Server(EXECUTABLE, folder)
            notify, path = self.notify_socket(folder)
            server.start(env={"NOTIFY_SOCKET": path}, wait=False)
            self.assertEqual(notify.recv(256), b"READY=1")
            server.wait_ready()
            server.process.send_signal(signal.SIGTERM)
            self.assertEqual(notify.recv(256), b"STOPPING=1")
            self.assertEqual(server.process.wait(LONG), 0)
            self.assertEqual(server.service_log().splitlines(), ORDINARY_RUN)
            notify.close()

    def test_a_service_that_cannot_report_running_does_not_run(self):
        with tempfile.TemporaryDirectory(prefix="qv-e2e-sd-") as folder:
            server = Server(EXECUTABLE, folder)
            server.start(env={"NOTIFY_SOCKET": os.path.join(folder, "nobody-listens")}, wait=False)
            self.assertNotEqual(server.process.wait(LONG), 0)
            self.assertEqual(server.service_log().splitlines(), [
                "Service control handle registration succeeded.",
                "Set service status to \"Start Pending\" succeeded.",
                "Service stop event for monitoring service stop commands creation succeeded.",
                "Set service status to \"Start Running\" failed.",
            ])
            server.stderr.close()


if __name__ == "__main__":
    EXECUTABLE = peers.ServerTestCase.executable = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
