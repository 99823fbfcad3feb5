#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "commlog/LogRow.h"

class SQLite_Backend_Prealloc;

namespace CommunicationsLog {

// The text of a failure of the log, with SQLite's own result and text where it has them.
std::string describeFailure(const std::exception& error);

// The communications-log database as the writer thread sees it: a file that frames can always be
// handed to, so that no state of the file can take the service down.
//
// A file that cannot be used is set aside as "<name>.bad" (with its journal) and a new one is
// made. When even that fails, frame logging is off: frames are counted instead of stored, and the
// file is tried again every retryInterval. A file deleted or moved while in use is made anew.
// Each of these is told once through the reporter, naming the file and the reason.
//
// Used by one thread at a time (the log's writer thread); not thread-safe.
class LogDatabase {
public:
    // Tells an operator of a state of the log: one sentence, without a line end.
    using Reporter = std::function<void(const std::string&)>;

    static constexpr std::chrono::seconds retryInterval{5};
    // How often an open file is checked for having been deleted or moved.
    static constexpr std::chrono::seconds checkInterval{1};

    // Opens the file at once (setting it aside or leaving logging off as above).
    LogDatabase(boost::filesystem::path path, std::int32_t pageCount, Reporter report);
    // A database opened by the caller, used as it is: never set aside, checked or made anew.
    explicit LogDatabase(std::shared_ptr<SQLite_Backend_Prealloc> opened);
    // Commits and closes; tells the frames not logged while logging was off.
    ~LogDatabase();
    LogDatabase(const LogDatabase&) = delete;
    LogDatabase& operator=(const LogDatabase&) = delete;

    // As the backend's store, storeBatch, commitIfDue and flush (and throwing as they do), while
    // a file is open; while logging is off the rows are counted and storeBatch takes them too.
    // All but flush first look after the file when that is due.
    void store(const LogRow& row);
    bool storeBatch(const LogRow* rows);
    void commitIfDue();
    void flush();
    bool hasOpenTransaction() const;

    // Frame logging is off: no file could be opened.
    bool isOff() const { return backend == nullptr; }
    // Whether the writer must come back to the database although nothing is to be stored: while
    // logging is off, to try the file again.
    bool wantsAttention() const { return isOff() && reporter != nullptr; }

private:
    void open();
    bool tryOpen(std::string& reason, bool& locked);
    bool setAside();
    void removeHalfMade();
    void lookAfterFile();
    void closeBackend();
    void watchFailure(const std::exception& error);
    std::string shown() const;

    boost::filesystem::path path;
    std::int32_t pageCount = 0;
    Reporter reporter;  // null for a database opened by the caller
    std::shared_ptr<SQLite_Backend_Prealloc> backend;
    std::uint64_t notLogged = 0;  // frames counted since logging went off
    bool offReported = false;
    std::chrono::steady_clock::time_point nextLook{};
};

}  // namespace CommunicationsLog
