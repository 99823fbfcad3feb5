/*
 * Maps the web server settings to a flat JSON object and back, and wraps that object in the
 * "webServerThread" and "self" levels of the global file.
 */
#include "model/WebServerSettings.h"

#include <boost/json.hpp>

#include "model/JsonReading.h"

namespace Common::JSONObject {

namespace json = boost::json;

void tag_invoke(json::value_from_tag, json::value& jv, const WebServerSettings& v)
{
    json::object& o = jv.emplace_object();
    o["ipAddress"] = v.ipAddress;
    o["portHTTPS"] = static_cast<std::uint64_t>(v.portHTTPS);
    o["portHTTP"] = static_cast<std::uint64_t>(v.portHTTP);
    o["tlsCertPath"] = v.tlsCertPath;
    o["tlsKeyPath"] = v.tlsKeyPath;
}

WebServerSettings tag_invoke(json::value_to_tag<WebServerSettings>, const json::value& jv)
{
    Read::object(jv);
    WebServerSettings v;
    v.ipAddress = Read::string(Read::at(jv, "ipAddress"));
    v.portHTTPS = Read::number<std::uint16_t>(Read::at(jv, "portHTTPS"));
    v.portHTTP = Read::number<std::uint16_t>(Read::at(jv, "portHTTP"));
    v.tlsCertPath = Read::string(Read::at(jv, "tlsCertPath"));
    v.tlsKeyPath = Read::string(Read::at(jv, "tlsKeyPath"));
    return v;
}

json::value writeGlobalConfig(const WebServerSettings& settings)
{
    json::value result;
    // Indexing inserts the missing key as null, and emplace_object then makes it an object; the
    // reference stays good because result gains no further keys.
    json::object& webServerThread = result.emplace_object()["webServerThread"].emplace_object();
    webServerThread["self"] = json::value_from(settings);
    return result;
}

// Expects the value found under "children", not the file's root. Only "webServerThread" is looked
// up, so other keys beside it do not affect the settings.
WebServerSettings readGlobalConfig(const json::value& children)
{
    const json::value& webServerThread = Read::at(children, "webServerThread");
    return json::value_to<WebServerSettings>(Read::at(webServerThread, "self"));
}

}  // namespace Common::JSONObject
