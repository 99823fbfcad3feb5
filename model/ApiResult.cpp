/*
 * Fills API results from the shared message table and supplies the tag_invoke overloads through
 * which Boost.JSON writes replies and reads the commServer body.
 */
#include "model/ApiResult.h"

#include <boost/json.hpp>

#include "foundation/Messages.h"
#include "model/JsonReading.h"

namespace Common::JSONObject::HTTPMessage {

namespace json = boost::json;

ApiResult ApiResult::fromCode(std::int32_t code)
{
    // A negative code becomes a huge index in the cast, so the bounds check of at() covers it too.
    return ApiResult{code, apiMessages.at(static_cast<std::size_t>(code))};
}

void tag_invoke(json::value_from_tag, json::value& jv, const ApiResult& v)
{
    json::object& o = jv.emplace_object();
    o["code"] = v.code;
    o["message"] = v.message;
}

void tag_invoke(json::value_from_tag, json::value& jv, const Version& v)
{
    json::object& o = jv.emplace_object();
    o["major"] = v.major;
    o["minor"] = v.minor;
    o["patch"] = v.patch;
}

CommServerState tag_invoke(json::value_to_tag<CommServerState>, const json::value& jv)
{
    Read::object(jv);
    return CommServerState{Read::boolean(Read::at(jv, "running"))};
}

}  // namespace Common::JSONObject::HTTPMessage
