#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <string>

namespace Common::JSONObject::HTTPMessage {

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

// The body of PUT "/api/commServer".
struct CommServerState {
    bool running = false;

    bool operator==(const CommServerState&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ApiResult& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Version& v);
CommServerState tag_invoke(boost::json::value_to_tag<CommServerState>, const boost::json::value& jv);

}  // namespace Common::JSONObject::HTTPMessage
