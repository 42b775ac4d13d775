// The small disk as the runner sees it: this test process stands for CTest (it does not include
// small_disk.h, so it stays in the mount namespace it was started in), and a holder program
// plays a test that mounts a disk and is killed at its time-out.
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "kestravon/support/process.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::testing {
namespace {

namespace fs = std::filesystem;

// Whether a file system is mounted at `folder` in this process's mount namespace.
bool mounted_here(const fs::path& folder) {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // "<id> <parent> <major:minor> <root> <mount point> ..."
        std::size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field) {
            at = line.find(' ', at);
            at = at == std::string::npos ? at : at + 1;
        }
        if (at != std::string::npos &&
            line.substr(at, line.find(' ', at) - at) == folder.string()) {
            return true;
        }
    }
    return false;
}

// The lines `fd` gives until it ends or `count` lines came, waiting at most 30 s in all.
std::vector<std::string> read_lines(int fd, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text;
    std::vector<std::string> lines;
    while (lines.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        char buffer[256];
        ssize_t n = 0;
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
            (n = ::read(fd, buffer, sizeof buffer)) <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = text.find('\n')) != std::string::npos;) {
            lines.push_back(text.substr(0, end));
            text.erase(0, end + 1);
        }
    }
    return lines;
}

TEST(SmallDisk, ATestKilledWithItsDiskLeavesNothingMountedWhereTheRunnerIs) {
    const TempDir dir;
    const fs::path folder = dir / "disk";
    support::process::SpawnOptions o;
    o.program = KESTRAVON_SMALL_DISK_HOLDER;
    o.arguments = {folder.string()};
    o.stderr_mode = support::process::Output::Null;
    auto holder = support::process::Child::spawn(o);
    ASSERT_TRUE(holder.has_value());
    const support::UniqueFd output = holder->take_stdout();
    const std::vector<std::string> said = read_lines(output.get(), 2);
    if (said == std::vector<std::string>{"unavailable"}) {
        GTEST_SKIP() << "this process may not mount a small file system";
    }
    // A program the test starts sees the disk; the runner never does, not even while the test
    // runs.
    EXPECT_EQ(said, (std::vector<std::string>{"tmpfs", "mounted"}));
    const bool seen_while_held = mounted_here(folder);
    holder->kill_child();
    EXPECT_EQ(holder->wait().signal, SIGKILL);
    const bool seen_after = mounted_here(folder);
    EXPECT_FALSE(seen_while_held);
    EXPECT_FALSE(seen_after);
    while (mounted_here(folder) && ::umount2(folder.c_str(), MNT_DETACH) == 0) {
        // What a failed run left over the folder goes with the test.
    }
}

}  // namespace
}  // namespace kestravon::testing
