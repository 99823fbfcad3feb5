"""A Modbus ASCII master (pymodbus) for the serial peer test.

Usage: ascii_master.py PORT. Runs a fixed sequence of requests against slave 1 and prints the
outcomes as one JSON object; a request that fails prints its error text in place of the value.
"""
import json
import sys

from pymodbus.client import ModbusSerialClient
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.other_message import ReportSlaveIdRequest
from pymodbus.register_read_message import ReadWriteMultipleRegistersRequest
from pymodbus.register_write_message import MaskWriteRegisterRequest
from pymodbus.transaction import ModbusAsciiFramer


def outcome(response, value):
    if response is None or not hasattr(response, "isError"):
        return "error: %r" % (response,)
    if response.isError():
        return {"exception": getattr(response, "exception_code", None)}
    return value(response)


def main():
    client = ModbusSerialClient(port=sys.argv[1], framer=ModbusAsciiFramer, baudrate=9600,
                                bytesize=7, parity="E", stopbits=1, timeout=5, retries=0)
    if not client.connect():
        print(json.dumps({"connect": False}))
        return 1
    out = {"connect": True}
    r = client.read_holding_registers(0, 3, slave=1)
    out["read"] = outcome(r, lambda r: r.registers)
    r = client.write_register(5, 1234, slave=1)
    out["write"] = outcome(r, lambda r: r.value)
    r = client.write_registers(10, [1, 2, 3], slave=1)
    out["writeMany"] = outcome(r, lambda r: r.count)
    r = client.read_holding_registers(10, 3, slave=1)
    out["readBack"] = outcome(r, lambda r: r.registers)
    r = client.write_coil(4, True, slave=1)
    out["writeCoil"] = outcome(r, lambda r: r.value)
    r = client.read_coils(0, 8, slave=1)
    out["coils"] = outcome(r, lambda r: [int(b) for b in r.bits[:8]])
    r = client.read_holding_registers(200, 1, slave=1)
    out["outside"] = outcome(r, lambda r: r.registers)
    r = client.execute(ReadWriteMultipleRegistersRequest(read_address=20, read_count=2,
                                                         write_address=20,
                                                         write_registers=[7, 8], unit=1))
    out["readWrite"] = outcome(r, lambda r: r.registers)
    r = client.execute(MaskWriteRegisterRequest(address=30, and_mask=0x00F0, or_mask=0x0F00,
                                                unit=1))
    out["maskWrite"] = outcome(r, lambda r: True)
    r = client.execute(ReportSlaveIdRequest(unit=1))
    out["slaveId"] = outcome(r, lambda r: r.identifier.decode("ascii", "replace"))
    r = client.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, unit=1))
    out["deviceInfo"] = outcome(r, lambda r: True)
    client.close()
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
