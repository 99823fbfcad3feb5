// The project-file loader on arbitrary file contents. A file is either taken, and then left as it
// is and loaded again the same, its network also surviving a save and a load; or refused, and then
// the network starts empty and the file, wherever it was kept aside as ".bad", is kept byte for
// byte, and what is left in its place loads as the empty network. A load never throws.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/server/ConfigFileFuzz.h"

using namespace ConfigFileFuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = lay(projectPath(), data, size);
    QuorvaneServer::Configurator& loader = configurator();
    const auto threads = loader.getNetworkConfig();

    const std::string bad = read(badPath(projectPath()));
    if (bad != "\x01missing") {
        if (bad != bytes || !threads.empty() || !loader.getNetworkConfig().empty()) __builtin_trap();
        return 0;
    }
    if (read(projectPath()) != bytes) {
        // Replaced without a copy kept: only an empty network may stand in for it.
        if (!threads.empty()) __builtin_trap();
        return 0;
    }
    if (loader.getNetworkConfig() != threads) __builtin_trap();
    loader.saveNetworkConfig(threads);
    if (loader.getNetworkConfig() != threads) __builtin_trap();
    return 0;
}
