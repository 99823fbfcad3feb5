/*
 * Runs Modbus TCP slave engines on the loopback interface with CommunicationsLog::writeEntry as
 * their log hook and drives them with libmodbus masters. An engine gets its hook, data table and
 * port before open, then a thread calls serveOnce until an atomic flag stops it. Where stored rows
 * are checked, that thread is joined first and the log then detached or flushed, so that the
 * SQLite file is complete when a Reader queries it. Besides the content of the rows, this covers a
 * log that cannot store, a locked one and one shared by several engines.
 */
#include <gtest/gtest.h>
#include <modbus.h>

#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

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

// modbus_free releases the context but leaves the socket open, so the connection is closed first.
// unique_ptr skips the deleter for a null pointer.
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
        // The enclosing block ends the master's connection before the server is told to stop,
        // which can leave a 'read failed' row in the log; the query below filters it out.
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
    // The raw bytes are compared with themselves here because the transaction identifier in front
    // is the master's choice; the next check covers the rest. Length 12 is the 7 byte header plus
    // function, address and quantity.
    EXPECT_EQ(rows[0], (Row{"Request", "TCP/IP", "127.0.0.1", "1", "12", "3", rows[0][6], ""}));
    // After the transaction identifier: protocol 0, length 6, unit 1, function 3, address 4,
    // quantity 2.
    EXPECT_EQ(rows[0][6].substr(4), "00000006010300040002");
    // 13 bytes: 7 of header, the function, a byte count and two registers of 2 bytes.
    EXPECT_EQ(rows[1], (Row{"Response", "TCP/IP", "127.0.0.1", "1", "13", "3", rows[1][6], ""}));
    EXPECT_EQ(rows[2][0], "Request");
    // An exception reply sets the top bit of the function code: 3 becomes 0x83, which is 131
    // unsigned and -125 as a signed byte. The 9 bytes are the header, this code and the exception
    // number.
    EXPECT_EQ(rows[3], (Row{"Response", "TCP/IP", "127.0.0.1", "1", "9", "-125", rows[3][6],
                            "Exception code 0x02: Illegal data address"}));
    // Skipping 14 hex digits skips the 7 header bytes.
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
    // Read while the master is still connected; once it is reset, the server may have no
    // connection left to count.
    EXPECT_EQ(connections, 1);
    master.reset();
    stop = true;
    server.join();
    engine.close();
    EXPECT_EQ(failures, 0);
}

// One engine on a thread of its own, as a TCP channel runs it, with the log as its hook.
class Channel {
public:
    // The thread starts only when open succeeded. The result is kept in opened because a gtest
    // ASSERT cannot be used in a constructor, so the test has to check it.
    explicit Channel(int unit = 1) : unit(unit) {
        engine.setLogHook(&CommunicationsLog::writeEntry);
        engine.registerDataTable(unit, &table);
        engine.setPort(0);
        opened = engine.open("127.0.0.1");
        if (opened == 0) {
            server = std::thread([this] {
                while (!stop) {
                    engine.serveOnce();
                }
            });
        }
    }
    ~Channel() { halt(); }
    // The server thread holds this pointer, so the object must stay where it is; deleting the copy
    // operations rules out moving as well.
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // A pass waits up to a second for traffic: channels are told first, then waited for.
    void requestStop() { stop = true; }
    // May be called more than once: a test halts a channel itself and the destructor does so
    // again, when the thread is no longer joinable. The engine is closed after the join because
    // the thread uses it until then.
    void halt() {
        stop = true;
        if (server.joinable()) {
            server.join();
        }
        engine.close();
    }

    std::unique_ptr<modbus_t, ModbusDeleter> connect() {
        std::unique_ptr<modbus_t, ModbusDeleter> master(
            modbus_new_tcp("127.0.0.1", engine.getBoundPort()));
        modbus_set_slave(master.get(), unit);
        modbus_set_response_timeout(master.get(), 5, 0);
        if (modbus_connect(master.get()) != 0) {
            master.reset();
        }
        return master;
    }

    const int unit;
    int opened = -1;

private:
    MbusTcpSlaveProtocol engine;
    RecordingDataTable table;
    std::atomic<bool> stop{false};
    std::thread server;
};

TEST(EngineLog, BlockedLogNeitherHoldsUpTheEngineNorLosesWhatItQueued) {
    TempDir dir;
    const auto file = dir.file("CommunicationsLog.db");
    // 30 requests make 60 frames, far more than the queue holds, so a hook that waited for room
    // would stall the engine and the reads below would time out.
    constexpr std::size_t capacity = 8;
    AttachedBackend<> log(file, 256, capacity);
    Reader holder(file);
    holder.exec("BEGIN EXCLUSIVE;");  // held for as long as the master asks

    constexpr int requests = 30;
    {
        Channel channel;
        ASSERT_EQ(channel.opened, 0);
        auto master = channel.connect();
        ASSERT_TRUE(master);
        std::uint16_t values[2] = {};
        for (int i = 0; i < requests; ++i) {
            ASSERT_EQ(modbus_read_registers(master.get(), 4, 2, values), 2) << "request " << i;
        }
        master.reset();
        channel.halt();
    }
    // The lock goes before the flush, because the writer cannot store anything while this
    // connection holds it.
    holder.exec("COMMIT;");
    log.flush();

    // What was queued is stored, in the order of the frames; what did not fit was counted.
    // (The writer thread may take its first frames only after the queue has filled, so the
    // stored frames need not be one unbroken run.)
    const auto rows = holder.rows(
        "SELECT direction, transactionId FROM log WHERE errorMessage NOT LIKE 'read failed%' "
        "ORDER BY rowid;");
    ASSERT_GE(rows.size(), capacity);
    ASSERT_LT(rows.size(), 2u * requests);
    // Numbers a frame by its position in the traffic: transaction 7 gives 14 for the request and
    // 15 for the response, so rising numbers prove the order even across gaps.
    auto place = [](const std::vector<std::string>& row) {
        return 2 * std::stoi(row[1]) + (row[0] == "Response" ? 1 : 0);
    };
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_LT(place(rows[i - 1]), place(rows[i])) << "row " << i;
    }
    const std::uint64_t dropped = log.writer->droppedFrames();
    EXPECT_GE(rows.size() + dropped, 2u * requests);
    // A close that is stored is filtered out by the query, but one that is dropped still counts in
    // droppedFrames, which allows one more than the 60 frames.
    EXPECT_LE(rows.size() + dropped, 2u * requests + 1);  // and maybe the close
}

TEST(EngineLog, SeveralChannelsLogAtOnce) {
    TempDir dir;
    const auto file = dir.file("CommunicationsLog.db");
    AttachedBackend<> log(file, 1024);  // large enough that nothing is deleted
    constexpr int channels = 4;
    constexpr int requests = 100;
    std::vector<std::unique_ptr<Channel>> running;
    for (int c = 0; c < channels; ++c) {
        running.push_back(std::make_unique<Channel>(c + 1));
        ASSERT_EQ(running.back()->opened, 0);
    }
    std::vector<std::thread> masters;
    std::atomic<int> answered{0};
    for (auto& channel : running) {
        // The vector is complete by now, so references to its elements stay valid while the
        // threads run.
        masters.emplace_back([&channel, &answered] {
            auto master = channel->connect();
            if (!master) {
                return;
            }
            std::uint16_t values[3] = {};
            for (int i = 0; i < requests; ++i) {
                if (modbus_read_registers(master.get(), 1, 3, values) == 3) {
                    ++answered;
                }
            }
        });
    }
    for (auto& master : masters) {
        master.join();
    }
    EXPECT_EQ(answered, channels * requests);
    for (auto& channel : running) {
        channel->requestStop();
    }
    for (auto& channel : running) {
        channel->halt();
    }
    log.flush();

    Reader reader(file);
    for (const auto& channel : running) {
        SCOPED_TRACE(channel->unit);
        const auto rows = reader.rows("SELECT direction, transactionId FROM log WHERE unitId = " +
                                      std::to_string(channel->unit) +
                                      " AND errorMessage NOT LIKE 'read failed%' ORDER BY rowid;");
        ASSERT_EQ(rows.size(), 2u * requests);
        for (std::size_t i = 1; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i][0], i % 2 == 0 ? "Request" : "Response") << "row " << i;
            // Request and response share an identifier, so rows 6 and 7 must both lie 3 above the
            // first; taking the difference leaves the starting number open.
            ASSERT_EQ(std::stoi(rows[i][1]) - std::stoi(rows[0][1]), static_cast<int>(i / 2))
                << "row " << i;
        }
    }
    EXPECT_EQ(log.writer->droppedFrames(), 0u);
}

}  // namespace
