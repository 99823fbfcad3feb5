#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/frontend_requirements.hpp>

#include "commlog/LogRow.h"
#include "commlog/SQLiteException.h"
#include "commlog/SQLite_Backend_Prealloc_Exception.h"

// Logging sink backend that stores every record as one row of a SQLite file of fixed size, used
// as a ring buffer: the file is grown once to its page count and the oldest rows make room.
//
// Not thread-safe by itself: one thread at a time stores, commits and flushes (the log's writer
// thread, or a synchronous sink frontend).
class SQLite_Backend_Prealloc
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::combine_requirements<
          boost::log::sinks::synchronized_feeding, boost::log::sinks::flushing>::type> {
public:
    // Opens, sizes and prepares the database, or throws SQLiteException or
    // SQLite_Backend_Prealloc_Exception; a failed construction leaves no connection open.
    SQLite_Backend_Prealloc(const boost::filesystem::path& dbPath, std::int32_t maxPageCount);
    // Commits the open transaction and closes the connection.
    ~SQLite_Backend_Prealloc();

    SQLite_Backend_Prealloc(const SQLite_Backend_Prealloc&) = delete;
    SQLite_Backend_Prealloc& operator=(const SQLite_Backend_Prealloc&) = delete;

    // Stores the record as one row; the row is committed with the first row stored at least one
    // second after its transaction began, or by flush.
    void consume(const boost::log::record_view& record);
    // The same for a row given by its column values. While another connection holds the file
    // locked it throws SQLiteException with SQLITE_BUSY and the row may be stored again later; a
    // transaction that holds no row yet is rolled back first, so that its read lock does not keep
    // the other connection from finishing.
    void store(const CommunicationsLog::LogRow& row);
    // Stores `batchRows` rows with one statement, making the room they need first as one large
    // row would; returns false, having stored nothing, when one at a time must be used (a row
    // cannot fit, the room made is too small for them together, or the statement failed).
    bool storeBatch(const CommunicationsLog::LogRow* rows);
    // Commits the open transaction once it is a second old, without waiting for another row.
    void commitIfDue();
    // Commits the open transaction, if any.
    void flush();

    bool hasOpenTransaction() const { return inTransaction; }
    // The file has been deleted, renamed or moved since it was opened: what is stored goes
    // nowhere anyone looks.
    bool hasMoved();

    // How long a statement waits for another connection's lock (readers of the log) before it
    // reports SQLITE_BUSY.
    static constexpr int busyTimeoutMs = 200;
    // Rows are committed at most this often.
    static constexpr std::chrono::seconds commitInterval{1};
    // Rows that storeBatch stores with one statement.
    static constexpr std::size_t batchRows = 64;

protected:
    struct StatementFinalizer {
        void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
    };
    struct ValueRelease {
        void operator()(sqlite3_value* value) const noexcept { sqlite3_value_free(value); }
    };
    struct ConnectionClose {
        void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
    };

    using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;
    using Value = std::unique_ptr<sqlite3_value, ValueRelease>;
    using Row = std::vector<Value>;
    using Rows = std::vector<Row>;

    // The statement layer. Integer parameters, when given, are bound to ?1, ?2, ... in order.
    Statement prepare(const std::string& sql);
    Rows query(sqlite3_stmt* statement);
    void execute(const std::string& sql, std::initializer_list<std::int64_t> parameters = {});
    std::int64_t queryInteger(const std::string& sql,
                              std::initializer_list<std::int64_t> parameters = {});

    sqlite3* connection() const { return db.get(); }

private:
    // A statement that runs with every turn of the ring: compiled on first use and kept, so that
    // a turn costs no parsing.
    struct KeptStatement {
        explicit KeptStatement(const char* sql) : sql(sql) {}
        const char* const sql;
        Statement statement;
    };
    // The kept statement, compiled if need be, reset and bound to `parameters`.
    sqlite3_stmt* bindKept(KeptStatement& kept, std::initializer_list<std::int64_t> parameters);
    // Runs the kept statement and resets it, also when it fails.
    Rows queryKept(KeptStatement& kept, std::initializer_list<std::int64_t> parameters = {});
    // The first column of the first row, as a page count or byte sum; throws when there is none.
    static std::int64_t firstInteger(const Rows& rows);

    Statement prepareBound(const std::string& sql, std::initializer_list<std::int64_t> parameters);
    void setMaxPageCount();
    void preallocate();
    // The free bytes of the file, or a lower bound of them that is at least `enough`. The unused
    // bytes inside pages come from a walk of every page, done afresh every unusedWalkInterval
    // measurements (and after a failure) and otherwise taken from the last walk: in a ring that
    // appends at one end and deletes at the other they change by a page or two between walks,
    // far less than the margin the ring keeps free.
    std::uint64_t measureFreeBytes(std::uint64_t enough = UINT64_MAX);
    static constexpr int unusedWalkInterval = 8;
    std::uint64_t measureTotalBytes();
    // Makes room as before a row, for rows whose estimates add up to `incoming`: measures once the
    // estimate would fall below a quarter of the file with them.
    void makeRoom(std::uint64_t incoming = 0);
    // The running estimate's cost of one row.
    static std::uint64_t estimate(const CommunicationsLog::LogRow& row);
    void refuseOversized(std::uint64_t rowEstimate) const;
    void beginIfNeeded();
    void bindRow(sqlite3_stmt* statement, int firstColumn, const CommunicationsLog::LogRow& row);
    // Runs a bound INSERT of `rows` rows.
    void insert(sqlite3_stmt* statement, std::size_t rows);
    void commit();

    boost::filesystem::path dbPath;
    std::uint64_t maxPageCount;
    std::uint64_t totalBytes = 0;
    static constexpr std::uint64_t minPageCount = 100;
    std::unique_ptr<sqlite3, ConnectionClose> db;
    std::uint64_t pageSize = 0;  // fixed for the life of the file
    std::uint64_t freeBytes = 0;
    bool inTransaction = false;
    // A steady clock: a change of the system clock must neither hold back nor hurry a commit.
    std::chrono::steady_clock::time_point transactionStart{};
    // Rows stored in the open transaction.
    std::uint64_t transactionRows = 0;
    // Rows in the table, or -1 when they must be counted (at first, and after a failure).
    std::int64_t knownRowCount = -1;
    // The unused bytes inside pages at the last walk, or -1 when a walk is due.
    std::int64_t walkedUnusedBytes = -1;
    int measuresSinceWalk = 0;
    Statement insertStmt;
    Statement batchInsertStmt;  // batchRows rows at once
    KeptStatement freePagesStmt{"PRAGMA freelist_count;"};
    KeptStatement unusedBytesStmt{"SELECT sum(unused) FROM dbstat WHERE aggregate = TRUE;"};
    KeptStatement rowCountStmt{"SELECT COUNT(rowid) FROM LOG;"};
    // The oldest rows as one range of rowids, below the first row that stays: the same rows as a
    // list of the smallest rowids, without building the list.
    KeptStatement deleteOldestStmt{
        "DELETE FROM Log WHERE rowid < (SELECT rowid FROM Log ORDER BY rowid LIMIT 1 OFFSET ?1);"};
};
