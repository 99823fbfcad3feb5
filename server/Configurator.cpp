/*
 * Loads and saves the two configuration files as JSON. Reading checks that the file exists, opens
 * it, parses it line by line and converts the value, each step throwing an Exception with its own
 * code; writing goes through replaceConfigFile. The two files differ in how failure is met:
 * unusable web-server settings stop the caller with an exception, while an unusable project is
 * copied aside and gives way to an empty network. Both share one parser member, which is reset
 * before each file.
 */
#include "server/Configurator.h"

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/Messages.h"
#include "foundation/ServiceLog.h"
#include "model/PrettyPrint.h"
#include "model/ProjectTree.h"
#include "server/DurableFile.h"

namespace QuorvaneServer {

namespace json = boost::json;

namespace {

void replaceConfigFile(const std::filesystem::path& path, std::string_view text)
{
    // Only a failure to open the temporary file is turned into an Exception; a failed write, sync
    // or rename passes through as the filesystem_error it was.
    try {
        replaceFileDurably(path, text);
    } catch (const DurableFileOpenError& e) {
        // Code 87 as ever, with what the operator needs to mend it.
        throw Configurator::Exception(87, sdkMessages[87] + " \"" + path.string() + "\": " + e.code().message());
    }
}

// `text` as a sentence of its own, to be followed by another.
std::string sentence(std::string text)
{
    // "no access" becomes "no access.", while a text that already ends in a full stop, or is
    // empty, stays as it is.
    if (!text.empty() && text.back() != '.')
        text += '.';
    return text;
}

// A file as the operator finds it: the whole path, quoted.
std::string shown(const std::filesystem::path& path)
{
    std::error_code error;
    const auto whole = std::filesystem::absolute(path, error);
    // With /srv as the working folder, "./a/../b.json" is shown as "/srv/b.json". If the absolute
    // path cannot be found, the path is shown as given.
    return "\"" + (error ? path : whole.lexically_normal()).string() + "\"";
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
        throw Exception(87, sdkMessages[87] + " (" + std::strerror(errno) + ")");
}

json::value Configurator::parseFile(std::ifstream& stream)
{
    // A parse that threw leaves the parser half way through a document, so it is reset here rather
    // than after use.
    parser.reset();
    // The state flags are cleared before the seek, since a stream left in a failed state would
    // refuse to move.
    stream.clear();
    stream.seekg(0);
    std::string line;
    int lineNumber = 0;
    while (std::getline(stream, line)) {
        ++lineNumber;
        // The line end goes to the parser too, so that tokens on two lines stay two tokens.
        line += '\n';
        json::error_code error;
        parser.write(line, error);
        if (error)
            throw Exception(45, sdkMessages[45] + " (line " + std::to_string(lineNumber) + ": " + error.message() + ")");
    }
    // getline ends the loop both at the end of the file and on a read error; only the bad flag
    // tells them apart.
    if (stream.bad())
        throw Exception(45, sdkMessages[45] + " (" + std::strerror(errno) + ")");
    stream.clear();
    json::error_code error;
    // A document cut short, such as one lacking its last brace, raises no error line by line and
    // is found out only here.
    parser.finish(error);
    if (error)
        throw Exception(46, sdkMessages[46] + " (" + error.message() + ")");
    return parser.release();
}

std::unique_ptr<Common::JSONObject::WebServerSettings> Configurator::readGlobalConfigFile(const json::value& jv)
{
    try {
        // A root that is no object or has no "children" throws here as well, so it also ends up as
        // code 86.
        return std::make_unique<Common::JSONObject::WebServerSettings>(
            Common::JSONObject::readGlobalConfig(jv.as_object().at("children")));
    } catch (const std::exception& e) {
        throw Exception(86, sdkMessages[86] + " (" + e.what() + ")");
    }
}

bool Configurator::keepUnusableFile(const std::filesystem::path& path, std::error_code& error)
{
    // An older copy is overwritten, so only the latest unusable file is kept.
    std::filesystem::copy_file(path, badPath(path), std::filesystem::copy_options::overwrite_existing, error);
    return !error;
}

std::filesystem::path Configurator::badPath(std::filesystem::path path)
{
    // The suffix is appended to the whole name: "net.json" becomes "net.json.bad".
    return path += ".bad";
}

json::value Configurator::readExistingFile(const std::filesystem::path& path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error)
        throw Exception(87, sdkMessages[87] + " (" + error.message() + ")");
    // The type is checked before opening, because opening a FIFO, for instance, could block until
    // a writer appears.
    if (!std::filesystem::is_regular_file(status))
        throw Exception(87, sdkMessages[87] + " (not a regular file)");
    std::ifstream file;
    openFile(file, path);
    return parseFile(file);
}

bool Configurator::isMissing(const std::filesystem::path& path)
{
    // A folder on the way that is missing, or a plain file, also leaves the file missing.
    std::error_code error;
    // Other errors, such as a refused permission, give a different type, so the file counts as
    // existing and is not overwritten with defaults.
    return std::filesystem::status(path, error).type() == std::filesystem::file_type::not_found;
}

Common::JSONObject::WebServerSettings Configurator::getWebServerSettings()
{
    if (isMissing(globalPath)) {
        const auto defaults = defaultWebServerSettings();
        // If the defaults cannot be written, the exception leaves this method and no settings are
        // returned.
        writeWebServerSettings(defaults);
        return defaults;
    }
    // The defaults would open the API, which asks for no login, on every interface: a file that
    // exists but cannot be used stops the start, and stays as it is for its owner to mend.
    try {
        const json::value jv = readExistingFile(globalPath);
        return *readGlobalConfigFile(jv);
    } catch (const Exception& e) {
        // The code of the failed step is kept; only the text is extended.
        throw Exception(e.code, shown(globalPath) + " cannot be used: " + sentence(e.what()) +
                                    " It is left as it is; mend it, or remove it to start from the defaults.");
    }
}

Mbus::Slave::Thread::ConfigList Configurator::getNetworkConfig()
{
    Mbus::Slave::Thread::ConfigList empty;
    if (isMissing(projectPath)) {
        saveNetworkConfig(empty);
        return empty;
    }
    std::string reason;
    try {
        const json::value jv = readExistingFile(projectPath);
        if (auto threads = readProjectJson(jv))
            return std::move(*threads);
        // Thrown inside the try block so that valid JSON that is no project takes the same way out
        // as a file that cannot be parsed.
        throw Exception(86, sdkMessages[86]);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    const std::string unusable = shown(projectPath) + " cannot be used: " + sentence(reason);
    std::error_code copyError;
    // The copy must succeed before the save, which replaces the only original.
    if (keepUnusableFile(projectPath, copyError)) {
        saveNetworkConfig(empty);
        ServiceLog::report(unusable + " It is kept as " + shown(badPath(projectPath)) +
                           "; the network starts empty.");
    } else {
        // Not replaced while no copy of it exists; the first change of the network replaces it.
        ServiceLog::report(unusable + " It could not be kept as " + shown(badPath(projectPath)) +
                           " (" + copyError.message() + "); the network starts empty.");
    }
    return empty;
}

void Configurator::saveNetworkConfig(const Mbus::Slave::Thread::ConfigList& threads)
{
    replaceConfigFile(projectPath, projectText.build(threads));
}

void Configurator::writeWebServerSettings(const Common::JSONObject::WebServerSettings& settings)
{
    writeGlobalConfigFile(settings);
}

void Configurator::writeGlobalConfigFile(const Common::JSONObject::WebServerSettings& settings)
{
    json::value root;
    // The settings go under "children", the key that readGlobalConfigFile looks up.
    root.emplace_object()["children"] = Common::JSONObject::writeGlobalConfig(settings);
    replaceConfigFile(globalPath, Common::JSONObject::prettyText(root));
}

}  // namespace QuorvaneServer
