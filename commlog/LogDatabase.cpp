/*
 * Stands between the writer thread and the SQLite backend, so that trouble with the file turns
 * into counted frames or a fresh file. An empty backend pointer is the whole "off" state. Storing
 * and committing first pass through lookAfterFile, which reopens a file that is off or replaces
 * one that has moved, and only then reach the backend. Errors thrown while storing are inspected,
 * may cause the file to be replaced, and still go on to the caller.
 */
#include "commlog/LogDatabase.h"

#include <sqlite3.h>

#include <boost/filesystem/operations.hpp>

#include "commlog/SQLiteException.h"
#include "commlog/SQLite_Backend_Prealloc.h"

namespace CommunicationsLog {

namespace {

// SQLite keeps the primary result in the low eight bits of an extended one: 517
// (SQLITE_BUSY_SNAPSHOT) & 0xff gives 5, SQLITE_BUSY.
int primaryResult(const SQLiteException& error) { return error.sqliteResult & 0xff; }

// The files SQLite keeps beside a database while it writes to it.
boost::filesystem::path journalOf(const boost::filesystem::path& database) {
    boost::filesystem::path journal = database;
    return journal += "-journal";
}

boost::filesystem::path badOf(const boost::filesystem::path& database) {
    boost::filesystem::path bad = database;
    return bad += ".bad";
}

std::string quoted(const boost::filesystem::path& path) {
    boost::system::error_code error;
    const boost::filesystem::path whole = boost::filesystem::absolute(path, error);
    return "\"" + (error ? path : whole.lexically_normal()).string() + "\"";
}

}  // namespace

LogDatabase::LogDatabase(boost::filesystem::path path, std::int32_t pageCount, Reporter report)
    : path(std::move(path)), pageCount(pageCount), reporter(std::move(report)) {
    open();
}

// The reporter stays null here, which is what makes lookAfterFile and watchFailure return early;
// the empty path is therefore never opened or renamed.
LogDatabase::LogDatabase(std::shared_ptr<SQLite_Backend_Prealloc> opened) : backend(std::move(opened)) {}

LogDatabase::~LogDatabase() {
    if (isOff() && notLogged != 0 && reporter) {
        reporter("The communications log " + shown() + " was still off when the log closed; " +
                 std::to_string(notLogged) + " frame(s) were not logged.");
    }
    closeBackend();
}

std::string LogDatabase::shown() const { return quoted(path); }

std::string describeFailure(const std::exception& error) {
    if (const auto* sqlite = dynamic_cast<const SQLiteException*>(&error)) {
        return std::string(sqlite->what()) + " (SQLite " + std::to_string(sqlite->sqliteResult) + ": " +
               sqlite->sqliteText + ")";
    }
    return error.what();
}

// Expects backend to be empty: it is assigned only after construction succeeds, so a failure
// leaves logging off.
bool LogDatabase::tryOpen(std::string& reason, bool& locked) {
    try {
        backend = std::make_shared<SQLite_Backend_Prealloc>(path, pageCount);
        return true;
    } catch (const SQLiteException& error) {
        const int primary = primaryResult(error);
        locked = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
        reason = describeFailure(error);
    } catch (const std::exception& error) {
        reason = describeFailure(error);
    }
    return false;
}

bool LogDatabase::setAside() {
    boost::system::error_code error;
    boost::filesystem::rename(path, badOf(path), error);
    if (error) {
        return false;
    }
    // A journal left beside the new file would be rolled back into it.
    const boost::filesystem::path journal = journalOf(path);
    if (boost::filesystem::exists(journal, error)) {
        // For "a.db" the journal becomes "a.db.bad-journal", the name SQLite looks for when the
        // set-aside file is opened, so its rollback still applies there.
        boost::filesystem::rename(journal, journalOf(badOf(path)), error);
        if (error) {
            boost::filesystem::remove(journal, error);
        }
    }
    return true;
}

void LogDatabase::removeHalfMade() {
    boost::system::error_code ignored;
    boost::filesystem::remove(path, ignored);
    boost::filesystem::remove(journalOf(path), ignored);
}

void LogDatabase::open() {
    nextLook = std::chrono::steady_clock::now() + checkInterval;
    boost::system::error_code error;
    const bool existed = boost::filesystem::exists(path, error);
    std::string reason;
    bool locked = false;
    if (tryOpen(reason, locked)) {
        return;
    }
    // A file held locked by a reader is fine; it is only tried again later.
    bool ours = !existed;
    // Only a file that was there before and failed for a reason other than a lock is set aside. If
    // the rename fails, `ours` stays false and the existing file is left untouched below.
    if (existed && !locked) {
        if (setAside()) {
            reporter("The communications log " + shown() + " cannot be used: " + reason + "; it is kept as " +
                     quoted(badOf(path)) + " and a new one is made.");
            ours = true;
            if (tryOpen(reason, locked)) {
                return;
            }
        } else {
            reason += "; it could not be set aside either";
        }
    }
    // Nothing half made is left for the next try to find unusable.
    if (ours) {
        removeHalfMade();
    }
    // Replaces the shorter interval set on entry, and counts from the end of the attempt, however
    // long that took.
    nextLook = std::chrono::steady_clock::now() + retryInterval;
    // Later failed retries stay silent until lookAfterFile clears the flag after a successful
    // reopening.
    if (!offReported) {
        offReported = true;
        reporter("The communications log " + shown() + " cannot be made: " + reason +
                 "; the service runs without frame logging, counts the frames and tries again every " +
                 std::to_string(retryInterval.count()) + " s.");
    }
}

void LogDatabase::closeBackend() {
    // The backend commits what is open and tells a failure itself.
    backend.reset();
}

void LogDatabase::lookAfterFile() {
    if (!reporter) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < nextLook) {
        return;
    }
    if (isOff()) {
        open();
        if (!isOff()) {
            reporter("The communications log " + shown() + " is written again; " + std::to_string(notLogged) +
                     " frame(s) were not logged while it was off.");
            notLogged = 0;
            offReported = false;
        }
        return;
    }
    nextLook = now + checkInterval;
    if (backend->hasMoved()) {
        reporter("The communications log " + shown() + " was deleted or moved while in use; a new one is made.");
        // Must come before open: tryOpen builds the new backend before letting go of an old one,
        // and on failure would leave the old one in place, so isOff would be false.
        closeBackend();
        open();
    }
}

void LogDatabase::watchFailure(const std::exception& error) {
    const auto* sqlite = dynamic_cast<const SQLiteException*>(&error);
    if (sqlite == nullptr || !reporter) {
        return;
    }
    const int primary = primaryResult(*sqlite);
    // Other errors, such as a lock or a full disk, leave the file open.
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
        // Damaged while in use: set aside at once, and the next rows go to a new file.
        closeBackend();
        open();
    }
}

void LogDatabase::store(const LogRow& row) {
    lookAfterFile();
    if (isOff()) {
        ++notLogged;
        return;
    }
    try {
        backend->store(row);
    } catch (const std::exception& error) {
        // The failed row is not stored again here. After a failed batch, LogWriter::storeRows
        // hands over its rows singly, by then to the new file if one was opened.
        watchFailure(error);
        throw;
    }
}

bool LogDatabase::storeBatch(const LogRow* rows) {
    lookAfterFile();
    if (isOff()) {
        notLogged += SQLite_Backend_Prealloc::batchRows;
        // True means the batch is dealt with; false would make the writer pass each row to store,
        // counting them twice.
        return true;
    }
    try {
        return backend->storeBatch(rows);
    } catch (const std::exception& error) {
        watchFailure(error);
        throw;
    }
}

void LogDatabase::commitIfDue() {
    // Lets a file that is off be tried again even when no frames arrive, as the writer calls this
    // on each round.
    lookAfterFile();
    if (!isOff()) {
        backend->commitIfDue();
    }
}

void LogDatabase::flush() {
    if (!isOff()) {
        backend->flush();
    }
}

bool LogDatabase::hasOpenTransaction() const { return !isOff() && backend->hasOpenTransaction(); }

}  // namespace CommunicationsLog
