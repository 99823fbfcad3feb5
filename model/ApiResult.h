#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <string>

namespace Common::JSONObject::HTTPMessage {

// Codes of the API results; the text of each is entry `code` of apiMessages.
namespace ApiCode {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t bodyInvalid = 1;
inline constexpr std::int32_t labelTooLong = 2;
inline constexpr std::int32_t deviceIdNotInteger = 3;
inline constexpr std::int32_t methodNotAllowed = 4;
inline constexpr std::int32_t endpointNotFound = 5;
inline constexpr std::int32_t deviceIdNotFound = 6;
inline constexpr std::int32_t websocketRefused = 7;
inline constexpr std::int32_t parentGatewayNotFound = 8;
inline constexpr std::int32_t gatewaySlaveAddressTaken = 9;
inline constexpr std::int32_t networkItemNotFound = 10;
inline constexpr std::int32_t itemTypeMismatch = 11;
inline constexpr std::int32_t channelTypeMismatch = 12;
inline constexpr std::int32_t serverError = 13;
inline constexpr std::int32_t parentIsSingleDevice = 14;
inline constexpr std::int32_t blockListInvalid = 15;
inline constexpr std::int32_t tagIdUnknown = 16;
inline constexpr std::int32_t tagValueTypeMismatch = 17;
inline constexpr std::int32_t noDevices = 18;
inline constexpr std::int32_t tagNameInUse = 19;
inline constexpr std::int32_t tagDoesNotFit = 20;
inline constexpr std::int32_t nameInUse = 23;
inline constexpr std::int32_t addressInUse = 24;
inline constexpr std::int32_t commPortInUse = 25;
inline constexpr std::int32_t slaveAddressInUseInGateway = 26;
inline constexpr std::int32_t nameInUseInGateway = 27;
}  // namespace ApiCode

// The body {"code": N, "message": text} of every API reply that carries no data.
struct ApiResult {
    std::int32_t code = 0;
    std::string message;

    // The result of `code` with its text from apiMessages.
    static ApiResult fromCode(std::int32_t code);

    bool operator==(const ApiResult&) const = default;
};

// The reply body of GET "/api/version".
struct Version {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;

    bool operator==(const Version&) const = default;
};

// The version this server reports, on GET "/api/version" and on its command line.
inline constexpr Version kServerVersion{1, 0, 1};

// The body of PUT "/api/commServer".
struct CommServerState {
    bool running = false;

    bool operator==(const CommServerState&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ApiResult& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Version& v);
CommServerState tag_invoke(boost::json::value_to_tag<CommServerState>, const boost::json::value& jv);

}  // namespace Common::JSONObject::HTTPMessage
