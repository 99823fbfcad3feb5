// Every JSON reader of the model on arbitrary documents: a reader either refuses the document or
// gives a structure that its writer writes and its reader reads back unchanged, and the indented
// writer always writes valid JSON.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>

#include "model/ApiResult.h"
#include "model/JsonParser.h"
#include "model/ModbusBlockList.h"
#include "model/NetworkItem.h"
#include "model/PrettyPrint.h"
#include "model/ProjectTree.h"
#include "model/RegisterList.h"
#include "model/TagConfig.h"
#include "model/TypedValue.h"
#include "model/WebServerSettings.h"

namespace json = boost::json;
using namespace Common::JSONObject::HTTPMessage;

namespace {

// Runs one reader and treats an exception derived from std::exception as a refusal of the
// document, which is an allowed outcome. An exception of another type leaves the target, and a
// trap is no exception, so a failed check inside the callable still stops the run.
template <class Read>
void refusedOrRead(Read read)
{
    try {
        read();
    } catch (const std::exception&) {
    }
}

// Reads a T, writes it, reads that output and compares the two structures rather than the JSON, so
// a document may hold spellings or extra members that the writer doesn't reproduce. T needs both
// conversions and an operator==.
template <class T>
void roundTrips(const json::value& jv)
{
    refusedOrRead([&] {
        const T read = json::value_to<T>(jv);
        if (!(json::value_to<T>(json::value_from(read)) == read))
            __builtin_trap();
    });
}

std::string pretty(const json::value& jv)
{
    std::ostringstream os;
    Common::JSONObject::prettyPrint(os, jv);
    return os.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    json::error_code error;
    const json::value jv = Common::JSONObject::parseJson(std::string_view(reinterpret_cast<const char*>(data), size), error);
    if (error)
        return 0;

    refusedOrRead([&] {
        const auto threads = QuorvaneServer::readProjectJson(jv);
        // An empty result is this reader's other way to refuse a document, besides throwing.
        if (!threads)
            return;
        const std::string first = pretty(QuorvaneServer::writeProjectJson(*threads));
        const auto again = QuorvaneServer::readProjectJson(Common::JSONObject::parseJson(first, error));
        // The second text must match the first as well, which catches a difference in the output
        // that the structures' operator== doesn't see. The trip goes through the indented text, so
        // the printer and the parser are tested with the reader and writer.
        if (!again || !(*again == *threads) || pretty(QuorvaneServer::writeProjectJson(*again)) != first)
            __builtin_trap();
    });
    roundTrips<NetworkItem>(jv);
    roundTrips<Channel>(jv);
    roundTrips<TypedValue>(jv);
    roundTrips<ModbusBlockList>(jv);
    roundTrips<RegisterList>(jv);
    roundTrips<Common::JSONObject::WebServerSettings>(jv);
    // From here on the results are dropped: these readers only have to return or throw a standard
    // exception. The list of tags with IDs is also written and serialized, without a comparison.
    refusedOrRead([&] { (void)json::value_to<NetworkItemList>(jv); });
    refusedOrRead([&] { (void)json::value_to<TagConfigList>(jv); });
    refusedOrRead([&] { (void)json::serialize(json::value_from(json::value_to<TagConfigWithIDList>(jv))); });
    refusedOrRead([&] { (void)json::value_to<TagIDValuePairList>(jv); });
    refusedOrRead([&] { (void)json::value_to<CommServerState>(jv); });
    refusedOrRead([&] { (void)readRegisterListArray(jv); });
    refusedOrRead([&] { (void)readTagIdList(jv); });
    refusedOrRead([&] { (void)Common::JSONObject::readGlobalConfig(jv); });

    // This runs for every document that parsed, even one that all the readers refused. The parse
    // sets the error code anew, so a value left by an earlier step can't set off the trap.
    json::parse(pretty(jv), error);
    if (error)
        __builtin_trap();
    return 0;
}
