#include <gtest/gtest.h>
#include <modbus.h>

#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>

#include "CommLogTestSupport.h"
#include "modbus/engine/MbusSlaveServer.h"
#include "modbus/engine/MbusTcpSlaveProtocol.h"
#include "tests/modbus/engine/RecordingDataTable.h"

namespace {

using commlogtest::AttachedBackend;
using commlogtest::Reader;
using commlogtest::TempDir;

static_assert(std::is_same_v<decltype(&CommunicationsLog::writeEntry), MbusSlaveServer::LogHook>,
              "the writer must fit the engine's log hook");

// A log whose every store fails: its table is gone from under the prepared INSERT.
class FailingBackend : public SQLite_Backend_Prealloc {
public:
    FailingBackend(const boost::filesystem::path& path, std::int32_t pages)
        : SQLite_Backend_Prealloc(path, pages) {
        execute("DROP TABLE log;");
    }
};

struct ModbusDeleter {
    void operator()(modbus_t* context) const {
        modbus_close(context);
        modbus_free(context);
    }
};

TEST(EngineLog, ModbusTcpTrafficLandsInTheLog) {
    TempDir dir;
    const auto file = dir.file("CommunicationsLog.db");
    AttachedBackend<> log(file, 256);

    MbusTcpSlaveProtocol engine;
    RecordingDataTable table;
    engine.setLogHook(&CommunicationsLog::writeEntry);
    engine.registerDataTable(1, &table);
    engine.setPort(0);
    ASSERT_EQ(engine.open("127.0.0.1"), 0);
    const std::uint16_t port = engine.getBoundPort();
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop) {
            engine.serveOnce();
        }
    });

    {
        std::unique_ptr<modbus_t, ModbusDeleter> master(modbus_new_tcp("127.0.0.1", port));
        modbus_set_slave(master.get(), 1);
        modbus_set_response_timeout(master.get(), 2, 0);
        ASSERT_EQ(modbus_connect(master.get()), 0);
        std::uint16_t values[2] = {};
        EXPECT_EQ(modbus_read_registers(master.get(), 4, 2, values), 2);
        EXPECT_EQ(modbus_read_registers(master.get(), 60000, 1, values), -1);  // exception 2
    }
    stop = true;
    server.join();
    engine.close();
    log.detach();

    Reader reader(file);
    const auto rows = reader.rows(
        "SELECT direction, protocol, master, unitId, length, functionCode, hex(rawMessage), "
        "errorMessage FROM log WHERE errorMessage NOT LIKE 'read failed%' ORDER BY rowid;");
    ASSERT_EQ(rows.size(), 4u);
    using Row = std::vector<std::string>;
    EXPECT_EQ(rows[0], (Row{"Request", "TCP/IP", "127.0.0.1", "1", "12", "3", rows[0][6], ""}));
    // After the transaction identifier: protocol 0, length 6, unit 1, function 3, address 4,
    // quantity 2.
    EXPECT_EQ(rows[0][6].substr(4), "00000006010300040002");
    EXPECT_EQ(rows[1], (Row{"Response", "TCP/IP", "127.0.0.1", "1", "13", "3", rows[1][6], ""}));
    EXPECT_EQ(rows[2][0], "Request");
    EXPECT_EQ(rows[3], (Row{"Response", "TCP/IP", "127.0.0.1", "1", "9", "-125", rows[3][6],
                            "Exception code 0x02: Illegal data address"}));
    EXPECT_EQ(rows[3][6].substr(14), "8302");
}

TEST(EngineLog, FailingLogNeitherStopsTheServiceNorDropsTheMaster) {
    TempDir dir;
    AttachedBackend<FailingBackend> log(dir.file("CommunicationsLog.db"), 256);

    MbusTcpSlaveProtocol engine;
    RecordingDataTable table;
    engine.setLogHook(&CommunicationsLog::writeEntry);
    engine.registerDataTable(1, &table);
    engine.setPort(0);
    ASSERT_EQ(engine.open("127.0.0.1"), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> connections{0};  // published by the server thread after every pass
    std::thread server([&] {
        while (!stop) {
            if (engine.serveOnce() != 0) {
                ++failures;
            }
            connections = engine.getConnectionCount();
        }
    });
    std::unique_ptr<modbus_t, ModbusDeleter> master(
        modbus_new_tcp("127.0.0.1", engine.getBoundPort()));
    modbus_set_slave(master.get(), 1);
    modbus_set_response_timeout(master.get(), 2, 0);
    ASSERT_EQ(modbus_connect(master.get()), 0);
    std::uint16_t values[3] = {};
    for (int i = 0; i < 3; ++i) {
        // One connection throughout: a failure to log must not close it.
        ASSERT_EQ(modbus_read_registers(master.get(), 10, 3, values), 3) << "request " << i;
        EXPECT_EQ(values[2], 13);  // register r holds r, wire address + 1
    }
    EXPECT_EQ(connections, 1);
    master.reset();
    stop = true;
    server.join();
    engine.close();
    EXPECT_EQ(failures, 0);
}

}  // namespace
