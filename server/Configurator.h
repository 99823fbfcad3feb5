#pragma once

#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "foundation/QuorvaneSDKException.h"
#include "model/JsonParser.h"
#include "model/ThreadConfig.h"
#include "model/WebServerSettings.h"
#include "server/ProjectText.h"

namespace QuorvaneServer {

// Keeper of the two configuration files: the web-server settings and the project.
class Configurator {
public:
    class Exception : public QuorvaneSDKException {
    public:
        using QuorvaneSDKException::QuorvaneSDKException;
    };

    Configurator(std::filesystem::path globalPath, std::filesystem::path projectPath);
    Configurator(const Configurator&) = delete;
    Configurator& operator=(const Configurator&) = delete;

    // The settings of the global file. A missing file is written with the defaults, which are
    // returned. A file that exists but cannot be used is left as it is and throws Exception, its
    // text naming the file and the reason.
    Common::JSONObject::WebServerSettings getWebServerSettings();

    // The network of the project file. When the file is missing or unusable, an empty network,
    // which is then written into it; an unusable file is first kept beside it as "<name>.bad",
    // and reported on standard error and in the service log.
    Mbus::Slave::Thread::ConfigList getNetworkConfig();

    // Replaces the project file; the old file stays whole until the new one is complete.
    void saveNetworkConfig(const Mbus::Slave::Thread::ConfigList& threads);

    // Replaces the global file.
    void writeWebServerSettings(const Common::JSONObject::WebServerSettings& settings);

    // "0.0.0.0", 443, 80, "./TLS/cert.pem", "./TLS/key.pem".
    static Common::JSONObject::WebServerSettings defaultWebServerSettings();

private:
    // Opens `path` for reading; code 87 when it cannot be opened. The texts of the exceptions of
    // these reading steps add the reason (the system's, or the parser's with the line) to the
    // code's text.
    void openFile(std::ifstream& stream, const std::filesystem::path& path);
    // The whole file as one JSON value; code 45 for text the parser refuses, 46 for an empty or
    // incomplete document.
    boost::json::value parseFile(std::ifstream& stream);
    // The file that exists at `path`, parsed; code 87 also when it is no regular file.
    boost::json::value readExistingFile(const std::filesystem::path& path);
    // Code 86, with the reading's reason, for a value that is no global file.
    std::unique_ptr<Common::JSONObject::WebServerSettings> readGlobalConfigFile(const boost::json::value& jv);
    void writeGlobalConfigFile(const Common::JSONObject::WebServerSettings& settings);
    static bool isMissing(const std::filesystem::path& path);
    // Copies the file to "<name>.bad"; false, with the reason, when it cannot be copied.
    static bool keepUnusableFile(const std::filesystem::path& path, std::error_code& error);
    static std::filesystem::path badPath(std::filesystem::path path);

    std::filesystem::path globalPath;
    std::filesystem::path projectPath;
    Common::JSONObject::JsonParser parser;
    ProjectText projectText;
};

std::unique_ptr<Configurator> makeConfigurator(std::filesystem::path globalPath, std::filesystem::path projectPath);

}  // namespace QuorvaneServer
