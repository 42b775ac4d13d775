// The file manager's revealer on a private session bus whose file manager is a recording
// stand-in (run under test-support/desktop/run-desktop-session).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kestravon/platform_linux/facilities.h"
#include "kestravon/testing/fake_facilities.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::platform_linux {
namespace {

// Empty when the variable is unset, which the test reports as being run outside its desktop
// session.
std::filesystem::path records() {
    const char* dir = std::getenv("KESTRAVON_DESKTOP_RECORDS");
    return dir == nullptr ? std::filesystem::path() : std::filesystem::path(dir);
}

// A file that cannot be opened reads as empty text, so a search in it finds nothing.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Revealer, AFileManagerThatDoesNotAnswerInTimeGivesWayToTheFolder) {
    ASSERT_FALSE(records().empty()) << "run under run-desktop-session";
    testing::TempDir dir;
    const auto file = dir.path() / "big.bin";
    testing::write_file(file, "x");
    testing::FakeOpener fallback;
    auto revealer = make_file_manager_revealer(fallback);

    ASSERT_TRUE(revealer->reveal(file).has_value());
    // The file manager answered, so the fallback must not have been used.
    EXPECT_TRUE(fallback.paths.empty());
    EXPECT_NE(read_text(records() / "file-manager.jsonl").find("big.bin"), std::string::npos);

    testing::write_file(records() / "file-manager-stall", "");
    ASSERT_TRUE(revealer->reveal(file).has_value());
    std::filesystem::remove(records() / "file-manager-stall");
    ASSERT_EQ(fallback.paths.size(), 1U);
    // The fallback gets the folder, not big.bin itself.
    EXPECT_EQ(fallback.paths[0], dir.path());
}

}  // namespace
}  // namespace kestravon::platform_linux
