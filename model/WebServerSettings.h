#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <string>

namespace Common::JSONObject {

// Where and how the web server listens.
struct WebServerSettings {
    std::string ipAddress;
    std::uint16_t portHTTPS = 0;
    std::uint16_t portHTTP = 0;
    std::string tlsCertPath;
    std::string tlsKeyPath;

    bool operator==(const WebServerSettings&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const WebServerSettings& v);
WebServerSettings tag_invoke(boost::json::value_to_tag<WebServerSettings>, const boost::json::value& jv);

// {"webServerThread": {"self": settings}}, the value under "children" of the global file.
boost::json::value writeGlobalConfig(const WebServerSettings& settings);

// The value under "children" of the global file into settings; throws on any failure.
WebServerSettings readGlobalConfig(const boost::json::value& children);

}  // namespace Common::JSONObject
