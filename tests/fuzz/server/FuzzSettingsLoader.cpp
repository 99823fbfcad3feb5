// The settings-file loader on arbitrary file contents. A file is either taken, and then left as it
// is and loaded again the same, the settings also surviving a write and a load; or refused, and then
// either the load fails with the system's own exception and leaves the file as it is, or the
// defaults are used and the file, wherever it was kept aside as ".bad", is kept byte for byte.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/server/ConfigFileFuzz.h"

using namespace ConfigFileFuzz;
using Common::JSONObject::WebServerSettings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = lay(globalPath(), data, size);
    QuorvaneServer::Configurator& loader = configurator();
    WebServerSettings settings;
    try {
        settings = loader.getWebServerSettings();
    } catch (const QuorvaneSDKException&) {
        if (read(globalPath()) != bytes) __builtin_trap();
        return 0;
    }

    const std::string bad = read(badPath(globalPath()));
    if (bad != "\x01missing") {
        if (bad != bytes || !(settings == QuorvaneServer::Configurator::defaultWebServerSettings())) __builtin_trap();
        return 0;
    }
    if (read(globalPath()) != bytes) {
        if (!(settings == QuorvaneServer::Configurator::defaultWebServerSettings())) __builtin_trap();
        return 0;
    }
    if (!(loader.getWebServerSettings() == settings)) __builtin_trap();
    loader.writeWebServerSettings(settings);
    if (!(loader.getWebServerSettings() == settings)) __builtin_trap();
    return 0;
}
