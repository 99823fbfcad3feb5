#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

// Each test runs in an empty folder of its own below the current one: the server run works in the
// current folder, as the service does from its executable's folder.
class WorkingFolderTest : public ::testing::Test {
protected:
    explicit WorkingFolderTest(std::string name) : name(std::move(name)) {}

    void SetUp() override
    {
        previous = std::filesystem::current_path();
        root = previous / name;
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        std::filesystem::current_path(root);
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(root);
    }

    std::string name;
    std::filesystem::path previous;
    std::filesystem::path root;
};
