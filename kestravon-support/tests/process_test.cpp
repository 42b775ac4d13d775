#include "kestravon/support/process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestravon::support::process {
namespace {

using namespace std::chrono_literals;

SpawnOptions shell(const std::string& script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.arguments = {"-c", script};
    return o;
}

// Whether any member of the group is still running; killed members may linger as zombies
// until whoever adopted them reaps them, and those count as gone.
bool process_group_alive(pid_t pgid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != 'Z' && state != 'X') {
            return true;
        }
    }
    return false;
}

TEST(Child, CollectsOutputAndExitCode) {
    auto o = shell("printf out; printf err >&2; exit 3");
    auto child = Child::spawn(o);
    ASSERT_TRUE(child);
    CappedReader out(child->take_stdout(), 1024);
    CappedReader err(child->take_stderr(), 1024);
    ExitStatus status = child->wait();
    out.join();
    err.join();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(out.data(), "out");
    EXPECT_EQ(err.data(), "err");
}

TEST(Child, EnvironmentIsExactlyWhatWasGiven) {
    auto o = shell("env");
    o.program = "/usr/bin/env";
    o.arguments = {};
    o.environment = std::vector<std::string>{"ONLY=1"};
    auto child = Child::spawn(o);
    ASSERT_TRUE(child);
    CappedReader out(child->take_stdout(), 1024);
    child->wait();
    out.join();
    EXPECT_EQ(out.data(), "ONLY=1\n");
}

TEST(Child, CapsOutputButDrainsTheRest) {
    auto child = Child::spawn(shell("head -c 3145728 /dev/zero"));
    ASSERT_TRUE(child);
    CappedReader out(child->take_stdout(), 2097152);
    ExitStatus status = child->wait();
    out.join();
    EXPECT_TRUE(status.success());
    EXPECT_EQ(out.data().size(), 2097152u);
    EXPECT_TRUE(out.truncated());
}

TEST(Child, ReaderThatClosesAtTheCapStopsAnEndlessWriter) {
    // "yes" never ends by itself; once the reader closes its end, the next write kills it.
    auto child = Child::spawn(shell("exec yes"));
    ASSERT_TRUE(child);
    CappedReader out(child->take_stdout(), 100000, OnCap::Close);
    EXPECT_TRUE(out.wait_for_end(60s));
    auto status = child->wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "the writer went on past the closed pipe";
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGPIPE);
    EXPECT_EQ(out.data().size(), 100000u);
    EXPECT_TRUE(out.stopped_at_cap());
    EXPECT_FALSE(out.reached_end());
    EXPECT_FALSE(out.truncated());
}

TEST(Child, ReaderThatClosesAtTheCapKeepsShortOutputWhole) {
    auto child = Child::spawn(shell("printf 'short'"));
    ASSERT_TRUE(child);
    CappedReader out(child->take_stdout(), 100000, OnCap::Close);
    EXPECT_TRUE(child->wait().success());
    EXPECT_TRUE(out.wait_for_end(60s));
    EXPECT_EQ(out.data(), "short");
    EXPECT_TRUE(out.reached_end());
    EXPECT_FALSE(out.stopped_at_cap());
}

TEST(Child, TimeoutThenGroupKillEndsGrandchildren) {
    auto child = Child::spawn(shell("sleep 30 & sleep 30; wait"));
    ASSERT_TRUE(child);
    pid_t group = child->pid();
    EXPECT_FALSE(child->wait_for(100ms).has_value());
    child->kill_group();
    auto status = child->wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGKILL);
    for (int i = 0; i < 50 && process_group_alive(group); ++i) {
        ::usleep(20000);
    }
    EXPECT_FALSE(process_group_alive(group));
}

TEST(Child, ReaderCanBeCancelledWhileAGrandchildHoldsTheStream) {
    auto child = Child::spawn(shell("sleep 30 & exit 0"));
    ASSERT_TRUE(child);
    CappedReader out(child->take_stdout(), 1024);
    EXPECT_TRUE(child->wait().success());
    EXPECT_FALSE(out.wait_for_end(100ms));
    out.cancel();
    out.join();
    EXPECT_FALSE(out.reached_end());
    child->kill_group();
}

TEST(Child, WritingToAChildThatExitedReportsEpipe) {
    auto o = shell("exit 0");
    o.stdin_mode = Stdin::Pipe;
    auto child = Child::spawn(o);
    ASSERT_TRUE(child);
    UniqueFd in = child->take_stdin();
    child->wait();
    std::string big(1 << 20, 'x');
    EXPECT_EQ(write_to_pipe(in.get(), big), EPIPE);
}

TEST(Child, MissingProgramFailsToSpawn) {
    SpawnOptions o;
    o.program = "/nonexistent/program";
    auto child = Child::spawn(o);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().errno_value, ENOENT);
}

TEST(FindOnPath, TakesTheFirstExecutableRegularFile) {
    EXPECT_EQ(find_on_path("sh", "/nonexistent:relative:/bin:/usr/bin"), "/bin/sh");
    EXPECT_FALSE(find_on_path("sh", "relative"));
    EXPECT_FALSE(find_on_path("a/sh", "/bin"));
}

}  // namespace
}  // namespace kestravon::support::process
