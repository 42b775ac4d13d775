/*
 * Each test sets or unsets HOME and then calls platform_data_root(), which reaches
 * data_root_for_home() on the way. HOME belongs to the whole process, so these tests must not run
 * in parallel threads.
 */
#include "kestravon/data_root/data_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::data_root {
namespace {

TEST(DataRoot, JoinsHomeWithTheFixedFolder) {
    struct Case {
        const char* home;
        const char* expected;
    };
    // A trailing slash adds no second separator, an empty home gives a relative path, and bytes
    // that are not UTF-8 pass through unchanged.
    const Case cases[] = {
        {"/Users/a", "/Users/a/Library/Application Support/Kestravon"},
        {"/Users/a/", "/Users/a/Library/Application Support/Kestravon"},
        {"", "Library/Application Support/Kestravon"},
        {"/tmp/\xff\xfe", "/tmp/\xff\xfe/Library/Application Support/Kestravon"},
    };
    for (const Case& c : cases) {
        testing::ScopedEnv home("HOME", c.home);
        auto root = platform_data_root();
        ASSERT_TRUE(root.has_value()) << c.home;
        EXPECT_EQ(root->string(), c.expected) << c.home;
    }
}

TEST(DataRoot, MissingHomeIsAnError) {
    testing::ScopedEnv home("HOME", std::nullopt);
    auto root = platform_data_root();
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().message, "HOME is unavailable");
}

TEST(DataRoot, TouchesNothingOnDisk) {
    testing::TempDir dir;
    testing::ScopedEnv home("HOME", dir.path().string());
    auto first = platform_data_root();
    auto second = platform_data_root();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // HOME was this directory, so a "Library" folder made by either call would show up here.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kestravon::data_root
