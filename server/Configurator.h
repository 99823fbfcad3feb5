#pragma once

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <memory>

#include "foundation/QuorvaneSDKException.h"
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

    // The settings of the global file. When the file is missing or unusable, the defaults, which
    // are then written into it; an unusable file is first kept beside it as "<name>.bad".
    Common::JSONObject::WebServerSettings getWebServerSettings();

    // The network of the project file. When the file is missing or unusable, an empty network,
    // which is then written into it; an unusable file is first kept beside it as "<name>.bad".
    Mbus::Slave::Thread::ConfigList getNetworkConfig();

    // Replaces the project file; the old file stays whole until the new one is complete.
    void saveNetworkConfig(const Mbus::Slave::Thread::ConfigList& threads);

    // Replaces the global file.
    void writeWebServerSettings(const Common::JSONObject::WebServerSettings& settings);

    // "0.0.0.0", 443, 80, "./TLS/cert.pem", "./TLS/key.pem".
    static Common::JSONObject::WebServerSettings defaultWebServerSettings();

private:
    // Opens `path` for reading; code 87 when it cannot be opened.
    void openFile(std::ifstream& stream, const std::filesystem::path& path);
    // The whole file as one JSON value; code 45 for text the parser refuses, 46 for an empty or
    // incomplete document.
    boost::json::value parseFile(std::ifstream& stream);
    std::unique_ptr<Common::JSONObject::WebServerSettings> readGlobalConfigFile(const boost::json::value& jv);
    void writeGlobalConfigFile(const Common::JSONObject::WebServerSettings& settings);
    // Copies an existing file to "<name>.bad"; false when it exists but cannot be copied.
    static bool keepUnusableFile(const std::filesystem::path& path);

    std::filesystem::path globalPath;
    std::filesystem::path projectPath;
    boost::json::stream_parser parser;
    ProjectText projectText;
};

std::unique_ptr<Configurator> makeConfigurator(std::filesystem::path globalPath, std::filesystem::path projectPath);

}  // namespace QuorvaneServer
