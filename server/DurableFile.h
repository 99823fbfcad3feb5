#pragma once

#include <filesystem>
#include <string_view>

namespace QuorvaneServer {

// Replaces the file at `path` by `content` so that a crash or a failed write never leaves a
// truncated file: the text goes to a temporary file in the same folder, which is synced and then
// renamed over the old file. Creates missing parent folders. Throws std::system_error (or
// std::filesystem::filesystem_error) on failure; the old file is then left as it was.
void replaceFileDurably(const std::filesystem::path& path, std::string_view content);

// Thrown by replaceFileDurably when the temporary file cannot be created.
class DurableFileOpenError : public std::filesystem::filesystem_error {
public:
    using std::filesystem::filesystem_error::filesystem_error;
};

}  // namespace QuorvaneServer
