#include "commlog/SQLite_Backend_Prealloc.h"

#include <algorithm>
#include <iostream>
#include <limits>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>

#include "commlog/RecordAttributes.h"
#include "foundation/Messages.h"

namespace {

constexpr int openFailed = 0;
constexpr int pageCountBelowMinimum = 2;
constexpr int prepareFailed = 3;
constexpr int stepFailed = 5;
constexpr int columnOutOfBounds = 7;
constexpr int rowOutOfBounds = 8;
constexpr int databaseLargerThanRequested = 9;

constexpr std::uint64_t largestGrowthBlob = 536870912;  // 512 MiB

// Rough cost of one row in the file beyond its variable parts, for the free-space estimate.
constexpr std::uint64_t rowOverheadEstimate = 80;

// The order of the columns bound by the INSERT.
enum Column : int {
    dateTimeColumn = 1,
    directionColumn,
    protocolColumn,
    masterColumn,
    channelNameColumn,
    unitIdColumn,
    transactionIdColumn,
    protocolIdColumn,
    lengthColumn,
    functionCodeColumn,
    rawMessageColumn,
    errorMessageColumn,
};

const char* const createTable =
    "CREATE TABLE IF NOT EXISTS log (dateTime text NOT NULL,direction text NOT NULL,protocol text "
    "NOT NULL,master text NOT NULL,channelName text NOT NULL,unitId integer NOT NULL,transactionId "
    "integer NOT NULL,protocolId integer NOT NULL,length integer NOT NULL,functionCode integer NOT "
    "NULL,rawMessage blob,errorMessage text);";

const char* const insertRow =
    "INSERT INTO Log "
    "(dateTime,direction,protocol,master,channelName,unitId,transactionId,protocolId,length,"
    "functionCode,rawMessage,errorMessage) Values (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12);";

SQLiteException sqliteFailure(int code, int result, const char* sqliteText) {
    return SQLiteException(code, vlCommonMessages.at(code), result, sqliteText ? sqliteText : "");
}

SQLite_Backend_Prealloc_Exception backendFailure(int code) {
    return SQLite_Backend_Prealloc_Exception(code, vlCommonMessages.at(code));
}

// Writes `digits` decimal digits of value, most significant first.
char* putDigits(char* out, long long value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

// Extended ISO 8601 form of the date-time library, "YYYY-MM-DDTHH:MM:SS" with ".ffffff" only when
// there are microseconds. Written by hand: the library's stream-based formatter would cost more
// than the rest of the row.
const char* formatDateTime(const boost::posix_time::ptime& time, char (&buffer)[32]) {
    const auto date = time.date().year_month_day();
    const auto day = time.time_of_day();
    const long long micro = static_cast<long long>(day.fractional_seconds()) * 1000000 /
                            boost::posix_time::time_duration::ticks_per_second();
    char* out = putDigits(buffer, date.year, 4);
    *out++ = '-';
    out = putDigits(out, date.month, 2);
    *out++ = '-';
    out = putDigits(out, date.day, 2);
    *out++ = 'T';
    out = putDigits(out, day.hours(), 2);
    *out++ = ':';
    out = putDigits(out, day.minutes(), 2);
    *out++ = ':';
    out = putDigits(out, day.seconds(), 2);
    if (micro != 0) {
        *out++ = '.';
        out = putDigits(out, micro, 6);
    }
    *out = '\0';
    return buffer;
}

}  // namespace

SQLite_Backend_Prealloc::SQLite_Backend_Prealloc(const boost::filesystem::path& dbPath,
                                                 std::int32_t maxPageCount)
    : dbPath(dbPath), maxPageCount(static_cast<std::uint64_t>(std::int64_t{maxPageCount})) {
    // Tested on the signed value: a negative count widened to 64 bits would pass as huge.
    if (maxPageCount < 0 || this->maxPageCount < minPageCount) {
        throw backendFailure(pageCountBelowMinimum);
    }

    sqlite3* opened = nullptr;
    // One thread at a time uses the connection: without its mutex, the dozen bindings of a row do
    // not each take and give back a lock.
    const int result = sqlite3_open_v2(
        this->dbPath.string().c_str(), &opened,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite hands out a handle even when the open fails; it must be closed all the same.
    db.reset(opened);
    if (result != SQLITE_OK) {
        throw sqliteFailure(openFailed, result, sqlite3_errstr(result));
    }
    // Outside readers (the sqlite3 shell) may hold a lock while the service writes.
    sqlite3_busy_timeout(db.get(), busyTimeoutMs);

    setMaxPageCount();
    preallocate();
    execute(createTable);
    totalBytes = measureTotalBytes();
    freeBytes = measureFreeBytes();
    insertStmt = prepare(insertRow);
    std::string batch = insertRow;
    batch.pop_back();  // the ";"
    for (std::size_t row = 1; row < batchRows; ++row) {
        batch += ",(";
        for (int column = 1; column <= errorMessageColumn; ++column) {
            batch += (column == 1 ? "?" : ",?") +
                     std::to_string(row * errorMessageColumn + static_cast<std::size_t>(column));
        }
        batch += ")";
    }
    batch += ";";
    batchInsertStmt = prepare(batch);
}

SQLite_Backend_Prealloc::~SQLite_Backend_Prealloc() {
    try {
        // The last commit may wait longer for a reader: the rows would be lost otherwise.
        sqlite3_busy_timeout(db.get(), 10 * busyTimeoutMs);
        flush();
    } catch (const std::exception& error) {
        std::cerr << "Communications log: the last rows could not be committed: " << error.what()
                  << '\n';
    }
    batchInsertStmt.reset();
    insertStmt.reset();
    for (KeptStatement* kept : {&freePagesStmt, &unusedBytesStmt, &rowCountStmt, &deleteOldestStmt}) {
        kept->statement.reset();
    }
}

bool SQLite_Backend_Prealloc::hasMoved() {
    int moved = 0;
    return sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

// Statement layer.

SQLite_Backend_Prealloc::Statement SQLite_Backend_Prealloc::prepare(const std::string& sql) {
    sqlite3_stmt* compiled = nullptr;
    const int result =
        sqlite3_prepare_v2(db.get(), sql.c_str(), static_cast<int>(sql.size()), &compiled, nullptr);
    Statement statement(compiled);
    if (result != SQLITE_OK) {
        statement.reset();
        throw sqliteFailure(prepareFailed, result, sqlite3_errstr(result));
    }
    return statement;
}

SQLite_Backend_Prealloc::Rows SQLite_Backend_Prealloc::query(sqlite3_stmt* statement) {
    Rows rows;
    int result = sqlite3_step(statement);
    while (result == SQLITE_ROW) {
        const int columns = sqlite3_column_count(statement);
        Row row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) {
            Value value(sqlite3_value_dup(sqlite3_column_value(statement, i)));
            if (!value) {
                throw sqliteFailure(stepFailed, SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
            }
            row.push_back(std::move(value));
        }
        rows.push_back(std::move(row));
        result = sqlite3_step(statement);
    }
    if (result != SQLITE_DONE) {
        throw sqliteFailure(stepFailed, result, sqlite3_errmsg(db.get()));
    }
    return rows;
}

SQLite_Backend_Prealloc::Statement SQLite_Backend_Prealloc::prepareBound(
    const std::string& sql, std::initializer_list<std::int64_t> parameters) {
    Statement statement = prepare(sql);
    int index = 1;
    for (const std::int64_t parameter : parameters) {
        const int result = sqlite3_bind_int64(statement.get(), index++, parameter);
        if (result != SQLITE_OK) {
            throw sqliteFailure(prepareFailed, result, sqlite3_errstr(result));
        }
    }
    return statement;
}

void SQLite_Backend_Prealloc::execute(const std::string& sql,
                                      std::initializer_list<std::int64_t> parameters) {
    Statement statement = prepareBound(sql, parameters);
    query(statement.get());
}

sqlite3_stmt* SQLite_Backend_Prealloc::bindKept(KeptStatement& kept,
                                                std::initializer_list<std::int64_t> parameters) {
    if (!kept.statement) {
        kept.statement = prepare(kept.sql);
    }
    sqlite3_stmt* statement = kept.statement.get();
    sqlite3_reset(statement);
    int index = 1;
    for (const std::int64_t parameter : parameters) {
        const int result = sqlite3_bind_int64(statement, index++, parameter);
        if (result != SQLITE_OK) {
            throw sqliteFailure(prepareFailed, result, sqlite3_errstr(result));
        }
    }
    return statement;
}

SQLite_Backend_Prealloc::Rows SQLite_Backend_Prealloc::queryKept(
    KeptStatement& kept, std::initializer_list<std::int64_t> parameters) {
    sqlite3_stmt* statement = bindKept(kept, parameters);
    // Reset whatever happens: a statement left at its end would keep its read lock until the
    // next run.
    struct Reset {
        sqlite3_stmt* statement;
        ~Reset() { sqlite3_reset(statement); }
    } reset{statement};
    return query(statement);
}

std::int64_t SQLite_Backend_Prealloc::firstInteger(const Rows& rows) {
    if (rows.empty()) {
        throw backendFailure(rowOutOfBounds);
    }
    if (rows.front().empty()) {
        throw backendFailure(columnOutOfBounds);
    }
    // Read in full: page counts and byte sums of a large file do not fit 32 bits.
    return sqlite3_value_int64(rows.front().front().get());
}

std::int64_t SQLite_Backend_Prealloc::queryInteger(const std::string& sql,
                                                   std::initializer_list<std::int64_t> parameters) {
    Rows rows;
    {
        Statement statement = prepareBound(sql, parameters);
        rows = query(statement.get());
    }
    return firstInteger(rows);
}

// The ring.

void SQLite_Backend_Prealloc::setMaxPageCount() {
    const auto pageCount = static_cast<std::uint64_t>(queryInteger("PRAGMA page_count;"));
    if (maxPageCount < pageCount) {
        throw backendFailure(databaseLargerThanRequested);
    }
    // A pragma takes no bound parameters; the count is our own checked integer.
    execute("PRAGMA max_page_count = " + std::to_string(maxPageCount) + ";");
    execute("PRAGMA auto_vacuum = 0;");
}

void SQLite_Backend_Prealloc::preallocate() {
    auto pageCount = static_cast<std::uint64_t>(queryInteger("PRAGMA page_count;"));
    const auto pageSize = static_cast<std::uint64_t>(queryInteger("PRAGMA page_size;"));
    if (pageCount >= maxPageCount) {
        // A growth cut short after its last insert leaves the table behind, holding the room
        // that the ring needs.
        execute("DROP TABLE IF EXISTS large;");
        return;
    }
    execute("CREATE TABLE IF NOT EXISTS large (a);");
    std::uint64_t blobSize = maxPageCount * pageSize;
    if (blobSize > largestGrowthBlob) {
        blobSize = largestGrowthBlob;
    }
    while (pageCount < maxPageCount) {
        try {
            execute("INSERT INTO large VALUES (zeroblob(?1));",
                    {static_cast<std::int64_t>(blobSize)});
        } catch (const SQLiteException& error) {
            if (error.sqliteResult != SQLITE_FULL) {
                throw;
            }
            // Not even an empty row fits: the file is as large as rows can make it.
            if (blobSize == 0) {
                break;
            }
            blobSize /= 2;
        }
        pageCount = static_cast<std::uint64_t>(queryInteger("PRAGMA page_count;"));
    }
    execute("DROP TABLE large;");
}

std::uint64_t SQLite_Backend_Prealloc::measureFreeBytes(std::uint64_t enough) {
    const std::int64_t freePages = firstInteger(queryKept(freePagesStmt));
    const std::int64_t pageBytes = freePages * static_cast<std::int64_t>(pageSize);
    // The free pages alone, read from the file header, are a lower bound of the free room; the
    // walk of every page for its unused bytes is needed only when they do not suffice.
    if (pageBytes >= 0 && static_cast<std::uint64_t>(pageBytes) >= enough) {
        return static_cast<std::uint64_t>(pageBytes);
    }
    // A count of rows that had to be made again means something failed: whatever it undid, the
    // pages are walked again.
    if (walkedUnusedBytes < 0 || knownRowCount < 0 || ++measuresSinceWalk >= unusedWalkInterval) {
        // One row per table instead of one per page: the same sum, at a good part of the cost.
        walkedUnusedBytes = std::max<std::int64_t>(0, firstInteger(queryKept(unusedBytesStmt)));
        measuresSinceWalk = 0;
    }
    const std::int64_t bytes = pageBytes + walkedUnusedBytes;
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

std::uint64_t SQLite_Backend_Prealloc::measureTotalBytes() {
    pageSize = static_cast<std::uint64_t>(queryInteger("PRAGMA page_size;"));
    const std::int64_t pageCount = queryInteger("PRAGMA page_count;");
    return pageSize * static_cast<std::uint64_t>(pageCount);
}

void SQLite_Backend_Prealloc::makeRoom(std::uint64_t incoming) {
    const std::uint64_t quarter = totalBytes / 4;
    if (freeBytes >= quarter && freeBytes - quarter >= incoming) {
        return;
    }
    // The running estimate overcounts every row, so without a margin it would come down on the
    // quarter in ever shorter steps, each one measuring the file; a measure within 1/32 of the
    // file above the quarter makes room at once.
    const std::uint64_t enough = quarter + totalBytes / 32;
    freeBytes = measureFreeBytes(enough);
    if (freeBytes < enough) {
        // Counted once and then kept up to date: a count walks every row of the table.
        if (knownRowCount < 0) {
            knownRowCount = firstInteger(queryKept(rowCountStmt));
        }
        const std::int64_t oldest = knownRowCount / 10;
        if (oldest > 0) {
            try {
                queryKept(deleteOldestStmt, {oldest});
            } catch (...) {
                knownRowCount = -1;
                throw;
            }
            knownRowCount -= sqlite3_changes64(db.get());
        }
        // Measured again only when something changed.
        freeBytes = measureFreeBytes(enough);
    }
}

std::uint64_t SQLite_Backend_Prealloc::estimate(const CommunicationsLog::LogRow& row) {
    return (std::uint64_t{row.direction.size()} + row.protocol.size() + row.master.size() +
            row.channelName.size() + row.length) *
               2 +
           rowOverheadEstimate;
}

void SQLite_Backend_Prealloc::refuseOversized(std::uint64_t rowEstimate) const {
    // A row larger than the room the ring keeps free could fill the file, and SQLite answers a
    // full file by rolling back the whole open transaction, with every row stored before it.
    if (rowEstimate > totalBytes / 4) {
        throw sqliteFailure(stepFailed, SQLITE_FULL, sqlite3_errstr(SQLITE_FULL));
    }
}

void SQLite_Backend_Prealloc::beginIfNeeded() {
    // SQLite rolls a transaction back by itself after some failures (a full disk, an I/O
    // error); the connection is then in autocommit mode again and a new one must begin.
    if (inTransaction && sqlite3_get_autocommit(db.get()) != 0) {
        inTransaction = false;
        knownRowCount = -1;
    }
    if (!inTransaction) {
        execute("BEGIN TRANSACTION;");
        inTransaction = true;
        transactionRows = 0;
        transactionStart = std::chrono::steady_clock::now();
    }
}

void SQLite_Backend_Prealloc::bindRow(sqlite3_stmt* statement, int first,
                                      const CommunicationsLog::LogRow& row) {
    // Everything bound stays alive until the step: bound without copies. Every parameter is bound
    // again for each row, so the bindings need no clearing in between.
    int failed = SQLITE_OK;
    auto bind = [&failed](int result) {
        if (result != SQLITE_OK && failed == SQLITE_OK) {
            failed = result;
        }
    };
    auto bindText = [&](int column, std::string_view text) {
        bind(sqlite3_bind_text64(statement, first + column - 1, text.data(), text.size(),
                                 SQLITE_STATIC, SQLITE_UTF8));
    };
    bindText(dateTimeColumn, row.dateTime);
    bindText(directionColumn, row.direction);
    bindText(protocolColumn, row.protocol);
    bindText(masterColumn, row.master);
    bindText(channelNameColumn, row.channelName);
    bind(sqlite3_bind_int(statement, first + unitIdColumn - 1, row.unitId));
    bind(sqlite3_bind_int(statement, first + transactionIdColumn - 1, row.transactionId));
    bind(sqlite3_bind_int(statement, first + protocolIdColumn - 1, row.protocolId));
    bind(sqlite3_bind_int(statement, first + lengthColumn - 1, static_cast<int>(row.length)));
    bind(sqlite3_bind_int(statement, first + functionCodeColumn - 1, row.functionCode));
    if (row.rawMessage == nullptr) {
        bind(sqlite3_bind_null(statement, first + rawMessageColumn - 1));
    } else {
        // Text of an explicit byte count, zero bytes included, as every reader of the log expects.
        bindText(rawMessageColumn, std::string_view(row.rawMessage, row.length));
    }
    bindText(errorMessageColumn, row.errorMessage);
    if (failed != SQLITE_OK) {
        throw sqliteFailure(stepFailed, failed, sqlite3_errstr(failed));
    }
}

void SQLite_Backend_Prealloc::insert(sqlite3_stmt* statement, std::size_t rows) {
    try {
        query(statement);
    } catch (const SQLiteException& error) {
        // Whether SQLite undid more than the statement is found out by counting again.
        knownRowCount = -1;
        // Another connection holds a lock this one needs. With nothing written yet, this
        // transaction holds only a read lock, which may be what keeps the other from finishing:
        // it is given up, and the row can be tried again.
        if ((error.sqliteResult & 0xff) == SQLITE_BUSY && inTransaction && transactionRows == 0 &&
            sqlite3_get_autocommit(db.get()) == 0) {
            sqlite3_reset(statement);
            try {
                execute("ROLLBACK;");
            } catch (const SQLiteException&) {
            }
            inTransaction = sqlite3_get_autocommit(db.get()) == 0;
        }
        throw;
    }
    transactionRows += rows;
    if (knownRowCount >= 0) {
        knownRowCount += static_cast<std::int64_t>(rows);
    }
}

void SQLite_Backend_Prealloc::commit() {
    try {
        execute("COMMIT;");
    } catch (const SQLiteException& error) {
        if (sqlite3_get_autocommit(db.get()) != 0) {
            inTransaction = false;
            knownRowCount = -1;
        }
        if (error.sqliteResult == SQLITE_BUSY && inTransaction) {
            // A reader still holds its lock: the rows stay in the open transaction, and the
            // commit is tried again a full interval later so that writers are not held up by the
            // busy wait on every row.
            transactionStart = std::chrono::steady_clock::now();
            return;
        }
        throw;
    }
    inTransaction = false;
}

void SQLite_Backend_Prealloc::consume(const boost::log::record_view& record) {
    namespace logging = boost::log;
    const auto& names = CommunicationsLog::recordAttributes();
    const auto& values = record.attribute_values();
    const auto& dateTime =
        logging::extract_or_throw<boost::posix_time::ptime>(names.dateTime, values);
    const auto& direction = logging::extract_or_throw<std::string>(names.direction, values);
    const auto& protocol = logging::extract_or_throw<std::string>(names.protocol, values);
    const auto& master = logging::extract_or_throw<std::string>(names.master, values);
    const auto& channelName = logging::extract_or_throw<std::string>(names.channelName, values);
    const auto& errorMessage = logging::extract_or_throw<std::string>(names.errorMessage, values);
    char dateTimeText[32];
    CommunicationsLog::LogRow row;
    row.dateTime = formatDateTime(dateTime, dateTimeText);
    row.direction = direction;
    row.protocol = protocol;
    row.master = master;
    row.channelName = channelName;
    row.unitId = logging::extract_or_throw<std::int32_t>(names.unitId, values);
    row.transactionId = logging::extract_or_throw<std::uint16_t>(names.transactionId, values);
    row.protocolId = logging::extract_or_throw<std::uint16_t>(names.protocolId, values);
    row.length = logging::extract_or_throw<std::uint32_t>(names.length, values);
    row.functionCode = logging::extract_or_throw<signed char>(names.functionCode, values);
    row.rawMessage = logging::extract_or_throw<const char*>(names.rawMessage, values);
    row.errorMessage = errorMessage;
    store(row);
}

void SQLite_Backend_Prealloc::store(const CommunicationsLog::LogRow& row) {
    makeRoom();
    const std::uint64_t rowEstimate = estimate(row);
    refuseOversized(rowEstimate);
    beginIfNeeded();

    sqlite3_stmt* statement = insertStmt.get();
    sqlite3_reset(statement);
    bindRow(statement, 1, row);
    insert(statement, 1);

    // Counted as soon as the row is in, whether or not the commit below succeeds; floored at
    // zero so that a row larger than the estimate cannot wrap it to a huge value.
    freeBytes = rowEstimate < freeBytes ? freeBytes - rowEstimate : 0;
    commitIfDue();
}

bool SQLite_Backend_Prealloc::storeBatch(const CommunicationsLog::LogRow* rows) {
    const std::uint64_t quarter = totalBytes / 4;
    std::uint64_t incoming = 0;
    for (std::size_t i = 0; i < batchRows; ++i) {
        const std::uint64_t rowEstimate = estimate(rows[i]);
        if (rowEstimate > quarter) {
            return false;
        }
        incoming += rowEstimate;
    }
    sqlite3_stmt* statement = batchInsertStmt.get();
    std::uint64_t free = 0;
    try {
        // The room the batch needs is made before it, as for one large row: a few rows earlier
        // than one at a time would, which keeps the batch whole when the ring turns.
        makeRoom(incoming);
        if (freeBytes < quarter || freeBytes - quarter < incoming) {
            return false;
        }
        free = freeBytes - incoming;
        beginIfNeeded();
        sqlite3_reset(statement);
        for (std::size_t i = 0; i < batchRows; ++i) {
            bindRow(statement, static_cast<int>(i * errorMessageColumn) + 1, rows[i]);
        }
        insert(statement, batchRows);
    } catch (const SQLiteException&) {
        // A failed statement stores none of its rows; one at a time, only the row that fails
        // is lost.
        sqlite3_reset(statement);
        return false;
    }
    freeBytes = free;
    commitIfDue();
    return true;
}

void SQLite_Backend_Prealloc::commitIfDue() {
    if (inTransaction && sqlite3_get_autocommit(db.get()) != 0) {
        inTransaction = false;
        knownRowCount = -1;
    }
    if (inTransaction && std::chrono::steady_clock::now() - transactionStart >= commitInterval) {
        commit();
    }
}

void SQLite_Backend_Prealloc::flush() {
    if (inTransaction && sqlite3_get_autocommit(db.get()) != 0) {
        inTransaction = false;
        knownRowCount = -1;
    }
    if (inTransaction) {
        commit();
    }
}
