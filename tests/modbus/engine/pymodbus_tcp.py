"""pymodbus master for the Modbus TCP engine test: prints one line per request kind."""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.diag_message import ReturnQueryDataRequest
from pymodbus.file_message import FileRecord, ReadFileRecordRequest, WriteFileRecordRequest
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.other_message import ReadExceptionStatusRequest, ReportSlaveIdRequest

client = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=3, retries=0)
assert client.connect()
print("fc7", client.execute(ReadExceptionStatusRequest(unit=1)).status)
print("fc8", client.execute(ReturnQueryDataRequest(0x1234, unit=1)).message[0])
print("fc17", client.execute(ReportSlaveIdRequest(unit=1)).identifier)
records = client.execute(ReadFileRecordRequest([FileRecord(file_number=1, record_number=2, record_length=2)], unit=1))
print("fc20", records.records[0].record_data)
written = client.execute(
    WriteFileRecordRequest([FileRecord(file_number=1, record_number=2, record_data=b"\xab\xcd")], unit=1))
print("fc21", "ok" if not written.isError() else "error")
print("fc43", client.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, unit=1)).information)
try:
    result = client.read_holding_registers(0, 1, slave=9)
    print("fc3 unit 9", "closed" if result.isError() else "answered")
except Exception:
    print("fc3 unit 9 closed")
client.close()
