#include "kestravon/data_root/data_root.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kestravon/testing/scoped_home.h"

namespace kestravon::data_root {
namespace {

using testing::ScopedHome;

TEST(DataRoot, JoinsHomeWithTheFixedFolder) {
    struct Case {
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/Users/a", "/Users/a/Library/Application Support/Kestravon"},
        {"/Users/a/", "/Users/a/Library/Application Support/Kestravon"},
        {"", "Library/Application Support/Kestravon"},
        {"/tmp/\xff\xfe", "/tmp/\xff\xfe/Library/Application Support/Kestravon"},
    };
    for (const Case& c : cases) {
        ScopedHome home(c.home);
        auto root = platform_data_root();
        ASSERT_TRUE(root.has_value()) << c.home;
        EXPECT_EQ(root->string(), c.expected) << c.home;
    }
}

TEST(DataRoot, MissingHomeIsAnError) {
    ScopedHome home(nullptr);
    auto root = platform_data_root();
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().message, "HOME is unavailable");
}

TEST(DataRoot, TouchesNothingOnDisk) {
    auto dir = std::filesystem::temp_directory_path() / "kestravon-data-root-test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    ScopedHome home(dir.c_str());
    auto first = platform_data_root();
    auto second = platform_data_root();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestravon::data_root
