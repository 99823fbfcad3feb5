/*
 * Checks finding the running executable and changing the working directory, against the real file
 * system.
 */
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(Process, TheModuleFileNameIsTheRunningExecutable)
{
    const std::string name = Platform::moduleFileName();
    ASSERT_FALSE(name.empty());
    // /proc/self/exe is a symbolic link, so canonical() resolves it to the real path.
    EXPECT_EQ(fs::path(name), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(fs::path(name).filename(), "platform_process_test");
}

TEST(Process, SetCurrentDirectoryChangesTheWorkingDirectoryOrReportsWhyNot)
{
    const fs::path before = fs::current_path();
    const fs::path folder = fs::temp_directory_path() / ("qv-process-" + std::to_string(getpid()));
    fs::create_directories(folder);

    EXPECT_TRUE(Platform::setCurrentDirectory(folder.string()));
    EXPECT_EQ(fs::current_path(), fs::canonical(folder));

    // Cleared first, so that ENOENT can only come from the failing call.
    errno = 0;
    EXPECT_FALSE(Platform::setCurrentDirectory((folder / "missing").string()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fs::current_path(), fs::canonical(folder));

    // The working directory belongs to the whole process, so it is restored before the folder is
    // removed.
    fs::current_path(before);
    fs::remove_all(folder);
}

}  // namespace
