#include "commlog/CommunicationsLog.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "commlog/FailureReport.h"
#include "commlog/LogDatabase.h"
#include "commlog/LogWriter.h"
#include "foundation/ServiceLog.h"

namespace CommunicationsLog {

namespace {

FailureReport& failureReport() {
    static FailureReport report(std::chrono::seconds(failureReportIntervalSeconds), std::cerr);
    return report;
}

std::atomic<LogWriter*> attached{nullptr};

// The writer that initialize sets up. Never deleted: a channel thread may still call writeEntry
// while the process ends, and then finds it stopped rather than gone.
struct ProcessWriter {
    LogWriter* writer = nullptr;
    // An orderly end of the process stores and commits what is still queued.
    ~ProcessWriter() {
        if (writer != nullptr) {
            writer->stop();
        }
    }
};

ProcessWriter& processWriter() {
    failureReport();  // made first, so that it outlives the writer at the end of the process
    static ProcessWriter process;
    return process;
}

}  // namespace

void writeEntry(EntryPtr entry) {
    if (LogWriter* writer = attached.load(std::memory_order_acquire)) {
        writer->write(std::move(entry));
    }
}

bool initialize() {
    const boost::filesystem::path path(L"./Logs/CommunicationsLog.db");
    // A missing folder shows up as the open failure of the database below.
    boost::system::error_code ignored;
    boost::filesystem::create_directories(path.parent_path(), ignored);

    auto database =
        std::make_shared<LogDatabase>(path, 256, [](const std::string& line) { ServiceLog::report(line); });
    ProcessWriter& process = processWriter();
    if (process.writer != nullptr) {
        process.writer->stop();
    }
    const bool logging = !database->isOff();
    process.writer = new LogWriter(std::move(database), failureReport());
    attach(process.writer);
    return logging;
}

void shutdown() {
    if (LogWriter* writer = processWriter().writer) {
        writer->stop();
    }
}

void flush() {
    if (LogWriter* writer = attached.load(std::memory_order_acquire)) {
        writer->flush();
    }
}

void attach(LogWriter* writer) { attached.store(writer, std::memory_order_release); }

}  // namespace CommunicationsLog
