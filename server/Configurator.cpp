#include "server/Configurator.h"

#include <boost/json.hpp>

#include <sstream>
#include <string>

#include "foundation/Messages.h"
#include "model/PrettyPrint.h"
#include "model/ProjectTree.h"
#include "server/DurableFile.h"

namespace QuorvaneServer {

namespace json = boost::json;

namespace {

std::string prettyText(const json::value& jv)
{
    std::ostringstream os;
    Common::JSONObject::prettyPrint(os, jv);
    return std::move(os).str();
}

void replaceConfigFile(const std::filesystem::path& path, const json::value& jv)
{
    try {
        replaceFileDurably(path, prettyText(jv));
    } catch (const DurableFileOpenError& e) {
        // Code 87 as ever, with what the operator needs to mend it.
        throw Configurator::Exception(87, sdkMessages[87] + " \"" + path.string() + "\": " + e.code().message());
    }
}

}  // namespace

Configurator::Configurator(std::filesystem::path globalPath, std::filesystem::path projectPath)
    : globalPath(std::move(globalPath)), projectPath(std::move(projectPath))
{
}

std::unique_ptr<Configurator> makeConfigurator(std::filesystem::path globalPath, std::filesystem::path projectPath)
{
    return std::make_unique<Configurator>(std::move(globalPath), std::move(projectPath));
}

Common::JSONObject::WebServerSettings Configurator::defaultWebServerSettings()
{
    return {"0.0.0.0", 443, 80, "./TLS/cert.pem", "./TLS/key.pem"};
}

void Configurator::openFile(std::ifstream& stream, const std::filesystem::path& path)
{
    if (stream.is_open())
        return;
    stream.open(path, std::ios::in);
    if (!stream.is_open())
        throw Exception(87, sdkMessages[87]);
}

json::value Configurator::parseFile(std::ifstream& stream)
{
    parser.reset();
    stream.clear();
    stream.seekg(0);
    std::string line;
    while (std::getline(stream, line)) {
        // The line end goes to the parser too, so that tokens on two lines stay two tokens.
        line += '\n';
        json::error_code error;
        parser.write(line, error);
        if (error)
            throw Exception(45, sdkMessages[45]);
    }
    if (stream.bad())
        throw Exception(45, sdkMessages[45]);
    stream.clear();
    json::error_code error;
    parser.finish(error);
    if (error)
        throw Exception(46, sdkMessages[46]);
    return parser.release();
}

std::unique_ptr<Common::JSONObject::WebServerSettings> Configurator::readGlobalConfigFile(const json::value& jv)
{
    try {
        return std::make_unique<Common::JSONObject::WebServerSettings>(
            Common::JSONObject::readGlobalConfig(jv.as_object().at("children")));
    } catch (...) {
        return nullptr;
    }
}

bool Configurator::keepUnusableFile(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return !error;
    std::filesystem::path bad = path;
    bad += ".bad";
    std::filesystem::copy_file(path, bad, std::filesystem::copy_options::overwrite_existing, error);
    return !error;
}

Common::JSONObject::WebServerSettings Configurator::getWebServerSettings()
{
    try {
        std::ifstream file;
        openFile(file, globalPath);
        const json::value jv = parseFile(file);
        auto settings = readGlobalConfigFile(jv);
        if (!settings)
            throw Exception(86, sdkMessages[86]);
        return *settings;
    } catch (...) {
    }
    const auto defaults = defaultWebServerSettings();
    // A file that cannot be kept is not overwritten: a typo in a hand-edited file must not cost
    // the user its other settings.
    if (keepUnusableFile(globalPath))
        writeWebServerSettings(defaults);
    return defaults;
}

Mbus::Slave::Thread::ConfigList Configurator::getNetworkConfig()
{
    try {
        std::ifstream file;
        openFile(file, projectPath);
        const json::value jv = parseFile(file);
        auto threads = readProjectJson(jv);
        if (!threads)
            throw Exception(86, sdkMessages[86]);
        return std::move(*threads);
    } catch (...) {
    }
    Mbus::Slave::Thread::ConfigList empty;
    if (keepUnusableFile(projectPath))
        saveNetworkConfig(empty);
    return empty;
}

void Configurator::saveNetworkConfig(const Mbus::Slave::Thread::ConfigList& threads)
{
    replaceConfigFile(projectPath, writeProjectJson(threads));
}

void Configurator::writeWebServerSettings(const Common::JSONObject::WebServerSettings& settings)
{
    writeGlobalConfigFile(settings);
}

void Configurator::writeGlobalConfigFile(const Common::JSONObject::WebServerSettings& settings)
{
    json::value root;
    root.emplace_object()["children"] = Common::JSONObject::writeGlobalConfig(settings);
    replaceConfigFile(globalPath, root);
}

}  // namespace QuorvaneServer
