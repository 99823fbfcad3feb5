#pragma once

#include <string>

namespace Platform {

// The full path of the running executable, with symbolic links resolved; empty with errno set on
// failure.
std::string moduleFileName();

// Makes `path` the process's working directory; false with errno set on failure.
bool setCurrentDirectory(const std::string& path);

}  // namespace Platform
