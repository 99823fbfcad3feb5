#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <chrono>
#include <iostream>
#include <sstream>

#include "commlog/CommunicationsLog.h"
#include "commlog/FailureReport.h"
#include "commlog/LogWriter.h"
#include "commlog/SQLite_Backend_Prealloc.h"
#include "foundation/Entry.h"

namespace commlogtest {

// Collects what is written to std::cerr while it lives.
class CerrCapture {
public:
    CerrCapture() : previous(std::cerr.rdbuf(captured.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(previous); }
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;
    std::string text() const { return captured.str(); }

private:
    std::ostringstream captured;
    std::streambuf* previous;
};

// Sets the process's time zone for the life of the object.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* current = getenv("TZ")) {
            previous = current;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (previous) {
            setenv("TZ", previous->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> previous;
};

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qv-commlog-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A second connection to a log file, as an outside reader such as the sqlite3 shell would be.
class Reader {
public:
    explicit Reader(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.string().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + file.string());
        }
        // The log's writer thread may be committing at the same moment.
        sqlite3_busy_timeout(db_, 10000);
    }
    ~Reader() { sqlite3_close(db_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::int64_t integer(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        std::int64_t value = 0;
        const int result = sqlite3_step(statement);
        if (result == SQLITE_ROW) {
            value = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
        if (result != SQLITE_ROW && result != SQLITE_DONE) {
            throw std::runtime_error("step failed: " + std::to_string(result));
        }
        return value;
    }

    // Every column of the rows of a query, as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        std::vector<std::vector<std::string>> result;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
                    row.emplace_back("NULL");
                } else {
                    const auto* text =
                        reinterpret_cast<const char*>(sqlite3_column_blob(statement, i));
                    row.emplace_back(text,
                                     static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
                }
            }
            result.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        return result;
    }

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string text = error ? error : "exec failed";
            sqlite3_free(error);
            throw std::runtime_error(text);
        }
    }

private:
    sqlite3* db_ = nullptr;
};

inline CommunicationsLog::EntryPtr makeEntry(std::uint16_t transactionId = 1,
                                             std::uint8_t functionCode = 3,
                                             std::vector<std::uint8_t> bytes = {0, 1, 0, 0, 0, 6, 1,
                                                                                3, 0, 0, 0, 10},
                                             const std::string& errorMessage = "") {
    return std::make_unique<CommunicationsLog::Entry>(
        "Request", "TCP/IP", "127.0.0.1", "127.0.0.1:1502", 1, transactionId, 0,
        static_cast<std::uint32_t>(bytes.size()), functionCode,
        bytes.empty() ? nullptr : bytes.data(), errorMessage);
}

// Puts a backend behind a writer of its own for the life of the object, so that
// CommunicationsLog::writeEntry stores into it. Lost frames are reported on std::cerr.
template <class Backend = SQLite_Backend_Prealloc>
class AttachedBackend {
public:
    AttachedBackend(const std::filesystem::path& file, std::int32_t pages,
                    std::size_t capacity = CommunicationsLog::LogWriter::defaultCapacity)
        : backend(std::make_shared<Backend>(boost::filesystem::path(file.string()), pages)),
          report(std::chrono::seconds(CommunicationsLog::failureReportIntervalSeconds), std::cerr),
          writer(std::make_unique<CommunicationsLog::LogWriter>(backend, report, capacity)) {
        CommunicationsLog::attach(writer.get());
    }
    ~AttachedBackend() { detach(); }
    AttachedBackend(const AttachedBackend&) = delete;
    AttachedBackend& operator=(const AttachedBackend&) = delete;

    // Stores what was written; the backend is idle afterwards, until the next frame.
    void waitUntilStored() { writer->waitUntilStored(); }
    void flush() { writer->flush(); }

    // Stops the writer and destroys the backend, which commits and closes the file.
    void detach() {
        if (writer) {
            CommunicationsLog::attach(nullptr);
            writer->stop();
            writer.reset();
            backend.reset();
        }
    }

    std::shared_ptr<Backend> backend;
    CommunicationsLog::FailureReport report;
    std::unique_ptr<CommunicationsLog::LogWriter> writer;
};

}  // namespace commlogtest
