#include "commlog/CommunicationsLog.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "commlog/FailureReport.h"
#include "commlog/RecordAttributes.h"
#include "commlog/SQLite_Backend_Prealloc.h"

namespace CommunicationsLog {

namespace {

FailureReport& failureReport() {
    static FailureReport report(std::chrono::seconds(failureReportIntervalSeconds), std::cerr);
    return report;
}

std::string describe(const std::exception& error) {
    if (const auto* sqlite = dynamic_cast<const SQLiteException*>(&error)) {
        std::ostringstream text;
        text << sqlite->what() << " (SQLite " << sqlite->sqliteResult << ": " << sqlite->sqliteText
             << ")";
        return text.str();
    }
    return error.what();
}

}  // namespace

void writeEntry(EntryPtr entry) {
    if (!entry) {
        return;
    }
    namespace attrs = boost::log::attributes;
    try {
        const auto& names = recordAttributes();
        const auto core = boost::log::core::get();
        boost::log::attribute_set attributes;
        attributes.insert(names.dateTime, attrs::local_clock());
        attributes.insert(names.direction, attrs::constant<std::string>(entry->direction));
        attributes.insert(names.protocol, attrs::constant<std::string>(entry->protocol));
        attributes.insert(names.master, attrs::constant<std::string>(entry->master));
        attributes.insert(names.channelName, attrs::constant<std::string>(entry->channelName));
        attributes.insert(names.unitId, attrs::constant<std::int32_t>(entry->unitId));
        attributes.insert(names.transactionId,
                          attrs::constant<std::uint16_t>(entry->transactionId));
        attributes.insert(names.protocolId, attrs::constant<std::uint16_t>(entry->protocolId));
        attributes.insert(names.length, attrs::constant<std::uint32_t>(entry->length));
        attributes.insert(names.functionCode, attrs::constant<signed char>(
                                                  static_cast<signed char>(entry->functionCode)));
        // By address, without a copy: the sink is synchronous and has stored the row before
        // push_record returns, while the entry is still alive.
        const char* rawMessage = entry->rawMessage.empty()
                                     ? nullptr
                                     : reinterpret_cast<const char*>(entry->rawMessage.data());
        attributes.insert(names.rawMessage, attrs::constant<const char*>(rawMessage));
        attributes.insert(names.errorMessage, attrs::constant<std::string>(entry->errorMessage));

        boost::log::record record = core->open_record(attributes);
        if (record) {
            core->push_record(boost::move(record));
        }
        failureReport().poll();
    } catch (const std::exception& error) {
        failureReport().lost(describe(error));
    } catch (...) {
        failureReport().lost("unknown failure");
    }
}

void initialize() {
    const boost::filesystem::path path(L"./Logs/CommunicationsLog.db");
    // A missing folder shows up as the open failure of the database below.
    boost::system::error_code ignored;
    boost::filesystem::create_directories(path.parent_path(), ignored);

    auto backend = boost::make_shared<SQLite_Backend_Prealloc>(path, 256);
    auto sink =
        boost::make_shared<boost::log::sinks::synchronous_sink<SQLite_Backend_Prealloc>>(backend);
    boost::log::core::get()->add_sink(sink);
}

void shutdown() {
    // The backend commits and closes the database when its sink goes.
    boost::log::core::get()->remove_all_sinks();
}

}  // namespace CommunicationsLog
