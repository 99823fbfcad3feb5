// What handing a frame to the log costs the Modbus thread: nanoseconds per frame on the producing
// thread beyond building and deleting the entry, for the log's own queue (CommunicationsLog::
// writeEntry into a writer thread that stores into the ring) and for Boost.Log's asynchronous sink
// frontend with a bounded queue, fed a logging-core record with the twelve attributes per frame.
// The Boost.Log consumer only reads the attributes and stores nothing, which favours it.
//
// commlog_handover_bench [rounds] [frames per round]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/bounded_fifo_queue.hpp>
#include <boost/log/sinks/drop_on_overflow.hpp>
#include <boost/make_shared.hpp>

#include "bench/commlog/BenchFolder.h"
#include "commlog/CommunicationsLog.h"
#include "commlog/FailureReport.h"
#include "commlog/LogWriter.h"
#include "commlog/RecordAttributes.h"
#include "commlog/SQLite_Backend_Prealloc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every frame is the same 12-byte request, so the cost of building and copying does not vary from
// frame to frame.
const std::vector<std::uint8_t> request = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};

// The cast wraps the transaction id: frame 65536 carries 0 again, which happens three times in
// 200000 frames.
CommunicationsLog::EntryPtr makeEntry(int i) {
    return std::make_unique<CommunicationsLog::Entry>(
        "Request", "TCP/IP", "192.168.10.21", "0.0.0.0:502", 1, static_cast<std::uint16_t>(i), 0,
        static_cast<std::uint32_t>(request.size()), 3, request.data(), "");
}

// Reads what the ring's backend reads from a record, and keeps nothing.
class ReadingBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    // extract_or_throw throws when an attribute is missing or has another type, so each type named
    // here has to match the one pushRecord stores under the same name. With synchronized_feeding
    // the frontend makes the calls one at a time, so the total needs no lock.
    void consume(const boost::log::record_view& record) {
        namespace logging = boost::log;
        const auto& names = CommunicationsLog::recordAttributes();
        const auto& values = record.attribute_values();
        // Adding up sizes and numbers gives every extracted value a use; the sum itself has no
        // meaning, and wrapping round does no harm.
        std::size_t sum = 0;
        sum += logging::extract_or_throw<boost::posix_time::ptime>(names.dateTime, values)
                   .time_of_day()
                   .seconds();
        sum += logging::extract_or_throw<std::string>(names.direction, values).size();
        sum += logging::extract_or_throw<std::string>(names.protocol, values).size();
        sum += logging::extract_or_throw<std::string>(names.master, values).size();
        sum += logging::extract_or_throw<std::string>(names.channelName, values).size();
        sum +=
            static_cast<std::size_t>(logging::extract_or_throw<std::int32_t>(names.unitId, values));
        sum += logging::extract_or_throw<std::uint16_t>(names.transactionId, values);
        sum += logging::extract_or_throw<std::uint16_t>(names.protocolId, values);
        sum += logging::extract_or_throw<std::uint32_t>(names.length, values);
        // Has to be signed char, as pushRecord stores it; asking for an int would throw although
        // the value fits.
        sum += static_cast<std::size_t>(
            logging::extract_or_throw<signed char>(names.functionCode, values));
        sum += logging::extract_or_throw<std::string>(names.rawMessage, values).size();
        sum += logging::extract_or_throw<std::string>(names.errorMessage, values).size();
        total += sum;
    }
    // Outlives the single call, so the reading in consume has a lasting effect.
    std::size_t total = 0;
};

// The record of one frame as a logging-core record; the raw bytes are copied, since the record
// outlives the call.
void pushRecord(CommunicationsLog::EntryPtr entry) {
    namespace attrs = boost::log::attributes;
    // The same set of names that consume looks up, which is what ties the two ends together.
    const auto& names = CommunicationsLog::recordAttributes();
    const auto core = boost::log::core::get();
    boost::log::attribute_set attributes;
    // The clock is read when the record is opened, on the producing thread, and yields the ptime
    // that consume expects.
    attributes.insert(names.dateTime, attrs::local_clock());
    // Each constant holds its own copy of the text, because the entry is deleted when this call
    // ends while the record may still be waiting in the queue.
    attributes.insert(names.direction, attrs::constant<std::string>(entry->direction));
    attributes.insert(names.protocol, attrs::constant<std::string>(entry->protocol));
    attributes.insert(names.master, attrs::constant<std::string>(entry->master));
    attributes.insert(names.channelName, attrs::constant<std::string>(entry->channelName));
    attributes.insert(names.unitId, attrs::constant<std::int32_t>(entry->unitId));
    attributes.insert(names.transactionId, attrs::constant<std::uint16_t>(entry->transactionId));
    attributes.insert(names.protocolId, attrs::constant<std::uint16_t>(entry->protocolId));
    attributes.insert(names.length, attrs::constant<std::uint32_t>(entry->length));
    attributes.insert(names.functionCode,
                      attrs::constant<signed char>(static_cast<signed char>(entry->functionCode)));
    // Built from a range of bytes rather than from a pointer to text, so the zero bytes in the
    // frame do not cut it short.
    attributes.insert(names.rawMessage, attrs::constant<std::string>(std::string(
                                            entry->rawMessage.begin(), entry->rawMessage.end())));
    attributes.insert(names.errorMessage, attrs::constant<std::string>(entry->errorMessage));
    // The core returns an empty record when logging is off or no sink wants it, and only a valid
    // one may be pushed.
    boost::log::record record = core->open_record(attributes);
    if (record) {
        // Records can be moved but not copied; this hands it over to the sink, whose frontend
        // queues it for its own thread.
        core->push_record(boost::move(record));
    }
}

// Takes the body as a template parameter so that the compiler can inline it. The loop's own cost
// is in all three measurements and drops out when the base is subtracted. The division needs at
// least one frame, which main ensures.
template <class Body>
double nanosecondsPerFrame(int frames, Body body) {
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        body(i);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / frames;
}

}  // namespace

int main(int argc, char** argv) {
    // A missing or unreadable number cannot lead to zero rounds or frames: the first falls back to
    // the default, the second is raised to the minimum.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int frames = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 200000;
    const auto folder = CommLogBench::makeTemporaryFolder("qv-handover-bench");
    if (!folder) {
        return 1;
    }
    const std::filesystem::path dir = *folder;
    // Declared outside the loop, so it outlives the writer of each round.
    CommunicationsLog::FailureReport report(std::chrono::seconds(10), std::cerr);

    std::vector<double> bare, ours, boostAsync;
    for (int round = 0; round < rounds; ++round) {
        // The base: the same entry built and deleted with no log involved. It is measured in every
        // round, next to the two it will be subtracted from.
        bare.push_back(nanosecondsPerFrame(frames, [](int i) { makeEntry(i).reset(); }));

        {
            // The ring of the round before is deleted, so that each writer starts with a new file.
            std::filesystem::remove(dir / "CommunicationsLog.db");
            CommunicationsLog::LogWriter writer(
                std::make_shared<SQLite_Backend_Prealloc>(
                    boost::filesystem::path((dir / "CommunicationsLog.db").string()), 256),
                report);
            CommunicationsLog::attach(&writer);
            // The clock stops when the last writeEntry returns. Nothing is flushed first, because
            // only the producer's cost is wanted, not the time to store.
            ours.push_back(nanosecondsPerFrame(
                frames, [](int i) { CommunicationsLog::writeEntry(makeEntry(i)); }));
            // Has to come before the closing brace, where the writer is destroyed while the log
            // would still point to it.
            CommunicationsLog::attach(nullptr);
        }

        {
            using Sink = boost::log::sinks::asynchronous_sink<
                ReadingBackend, boost::log::sinks::bounded_fifo_queue<
                                    std::size_t{1} << 20, boost::log::sinks::drop_on_overflow>>;
            // Constructing the sink also starts its consumer thread. The queue has 1 << 20 =
            // 1048576 places, more than the default 200000 frames; with a larger run, records that
            // find it full are dropped and the producer does not wait.
            auto sink = boost::make_shared<Sink>(boost::make_shared<ReadingBackend>());
            boost::log::core::get()->add_sink(sink);
            boostAsync.push_back(
                nanosecondsPerFrame(frames, [](int i) { pushRecord(makeEntry(i)); }));
            // The order matters: removed from the core, the sink gets no new records; stopped, its
            // thread no longer takes any; the flush then works off what is left on this thread.
            boost::log::core::get()->remove_sink(sink);
            sink->stop();
            sink->flush();
        }
    }
    std::filesystem::remove_all(dir);

    // Subtracted from the medians of the other two, not round by round: a base of 150 ns and a
    // median of 400 ns print as 250 ns.
    const double base = CommLogBench::median(bare);
    std::printf("building and deleting an entry:                 %6.0f ns/frame (median of %d)\n",
                base, rounds);
    std::printf("hand-over, the log's own queue:                 %6.0f ns/frame beyond that\n",
                CommLogBench::median(ours) - base);
    // pushRecord deletes the entry on the producing thread, so building and deleting are in this
    // figure once and the subtraction removes them.
    std::printf("hand-over, Boost.Log asynchronous sink frontend: %6.0f ns/frame beyond that\n",
                CommLogBench::median(boostAsync) - base);
    return 0;
}
