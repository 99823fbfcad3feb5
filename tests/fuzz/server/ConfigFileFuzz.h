#pragma once

// What the configuration-file loader targets share: a folder of their own for the two files, and
// whole-file reads and writes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "foundation/QuorvaneSDKException.h"
#include "server/Configurator.h"

namespace ConfigFileFuzz {

// A fresh folder for this process, removed at its end; in memory where the system has a place
// for that, since every save syncs the file.
inline const std::filesystem::path& folder() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            std::error_code error;
            const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                                   ? std::filesystem::path("/dev/shm")
                                                   : std::filesystem::temp_directory_path();
            std::string pattern = (base / "qv-fuzz-config-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
            path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder made;
    return made.path;
}

inline std::filesystem::path globalPath() { return folder() / "global.qvglb"; }
inline std::filesystem::path projectPath() { return folder() / "project.qvprj"; }
inline std::filesystem::path badPath(const std::filesystem::path& path) {
    std::filesystem::path bad = path;
    return bad += ".bad";
}

inline void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) __builtin_trap();
}

// The file's bytes; "\x01missing" (no file holds it: written files are text) when there is none.
inline std::string read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return "\x01missing";
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The input as the file at `path`, with no ".bad" copy beside it from an earlier input.
inline std::string_view lay(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::error_code ignored;
    std::filesystem::remove(badPath(path), ignored);
    write(path, bytes);
    return bytes;
}

// One loader for the whole run, as the service has: its stream parser carries over from one file
// to the next.
inline QuorvaneServer::Configurator& configurator() {
    // The loader reports each unusable project file on standard error; a line for each of millions
    // of inputs would bury the fuzzer's own output, which it writes past the stream.
    static const bool quiet = (std::cerr.rdbuf(nullptr), true);
    (void)quiet;
    static QuorvaneServer::Configurator made(globalPath(), projectPath());
    return made;
}

}  // namespace ConfigFileFuzz
