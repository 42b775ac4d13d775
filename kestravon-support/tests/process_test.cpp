/*
 * Runs real programs and checks how their ends and their output are reported. The Child tests
 * spawn a script from shell(), hand each stream they take to a CappedReader, wait for the status,
 * and join the reader before looking at its data. The RunCaptured tests go through the same stages
 * in one call, bounded by the limits from capture(). Where a whole process group has to die, the
 * test learns the group's number from the child's pid or from a file the shell wrote, then polls
 * process_group_alive(), which reads Linux's /proc.
 */
#include "kestravon/support/process.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

// The script travels as the single argument after `-c`, so its quoting, redirections and `$$` are
// interpreted by /bin/sh. Tests adjust the other options on the returned value before they spawn
// it.
SpawnOptions shell(const std::string& script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.arguments = {"-c", script};
    return o;
}

// Whether any member of the group is still running; killed members may linger as zombies
// until whoever adopted them reaps them, and those count as gone.
bool process_group_alive(pid_t pgid) {
    // Entries that are not processes, and processes that end during the walk, yield no line from
    // `stat` and are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // The program name stands in parentheses and may itself contain spaces or `)`, so only the
        // last `)` surely ends it.
        auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // Skips the `)` and the space behind it: "7 (sh) S 1 7 ..." leaves "S 1 7 ...", which
        // reads as state S, parent 1, group 7.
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
    auto out = CappedReader::start(child->take_stdout(), 1024);
    ASSERT_TRUE(out);
    auto err = CappedReader::start(child->take_stderr(), 1024);
    ASSERT_TRUE(err);
    // wait() tells only that the child has ended; bytes may still sit in the pipes. Joining the
    // readers afterwards is what makes data() complete.
    ExitStatus status = child->wait();
    out->join();
    err->join();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(out->data(), "out");
    EXPECT_EQ(err->data(), "err");
}

TEST(Child, EnvironmentIsExactlyWhatWasGiven) {
    auto o = shell("env");
    // Runs env directly, because a shell in between could add variables of its own to the ones
    // given.
    o.program = "/usr/bin/env";
    o.arguments = {};
    o.environment = std::vector<std::string>{"ONLY=1"};
    auto child = Child::spawn(o);
    ASSERT_TRUE(child);
    auto out = CappedReader::start(child->take_stdout(), 1024);
    ASSERT_TRUE(out);
    child->wait();
    out->join();
    EXPECT_EQ(out->data(), "ONLY=1\n");
}

TEST(Child, CapsOutputButDrainsTheRest) {
    // Writes 3 MiB against a cap of 2 MiB. The successful exit shows that the last 1 MiB was read
    // and dropped: a closed pipe would have killed the writer, and an unread one would have
    // blocked it.
    auto child = Child::spawn(shell("head -c 3145728 /dev/zero"));
    ASSERT_TRUE(child);
    auto out = CappedReader::start(child->take_stdout(), 2097152);
    ASSERT_TRUE(out);
    ExitStatus status = child->wait();
    out->join();
    EXPECT_TRUE(status.success());
    EXPECT_EQ(out->data().size(), 2097152u);
    EXPECT_TRUE(out->truncated());
}

TEST(Child, ReaderThatClosesAtTheCapStopsAnEndlessWriter) {
    // "yes" never ends by itself; once the reader closes its end, the next write kills it.
    auto child = Child::spawn(shell("exec yes"));
    ASSERT_TRUE(child);
    auto out = CappedReader::start(child->take_stdout(), 100000, OnCap::Close);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->wait_for_end(60s));
    auto status = child->wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "the writer went on past the closed pipe";
    // `exec` put yes in the shell's place, so the signal ends the child itself. A shell waiting
    // for it would have exited with 128 + 13 = 141 instead.
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGPIPE);
    EXPECT_EQ(out->data().size(), 100000u);
    // Closing at the cap is told apart from both other outcomes: the stream's end was never seen,
    // and `truncated` is kept for output that was read on and dropped.
    EXPECT_TRUE(out->stopped_at_cap());
    EXPECT_FALSE(out->reached_end());
    EXPECT_FALSE(out->truncated());
}

TEST(Child, ReaderThatClosesAtTheCapKeepsShortOutputWhole) {
    auto child = Child::spawn(shell("printf 'short'"));
    ASSERT_TRUE(child);
    auto out = CappedReader::start(child->take_stdout(), 100000, OnCap::Close);
    ASSERT_TRUE(out);
    EXPECT_TRUE(child->wait().success());
    EXPECT_TRUE(out->wait_for_end(60s));
    // Five bytes stay far below the cap, so the reader meets the real end of the stream and the
    // closing mode makes no difference.
    EXPECT_EQ(out->data(), "short");
    EXPECT_TRUE(out->reached_end());
    EXPECT_FALSE(out->stopped_at_cap());
}

TEST(Child, TimeoutThenGroupKillEndsGrandchildren) {
    auto child = Child::spawn(shell("sleep 30 & sleep 30; wait"));
    ASSERT_TRUE(child);
    // The child's pid doubles as the number of its group, which the background sleep shares.
    pid_t group = child->pid();
    EXPECT_FALSE(child->wait_for(100ms).has_value());
    child->kill_group();
    auto status = child->wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGKILL);
    // The wait above covers the child only. The killed grandchild may take a moment longer to go,
    // so this polls for up to 50 x 20 ms = 1 s.
    for (int i = 0; i < 50 && process_group_alive(group); ++i) {
        ::usleep(20000);
    }
    EXPECT_FALSE(process_group_alive(group));
}

TEST(Child, ReaderCanBeCancelledWhileAGrandchildHoldsTheStream) {
    // The shell exits at once, but the sleep inherited its stdout and keeps the pipe open, so the
    // reader sees no end although the child succeeded.
    auto child = Child::spawn(shell("sleep 30 & exit 0"));
    ASSERT_TRUE(child);
    auto out = CappedReader::start(child->take_stdout(), 1024);
    ASSERT_TRUE(out);
    EXPECT_TRUE(child->wait().success());
    EXPECT_FALSE(out->wait_for_end(100ms));
    // Without the cancel, join() would last until the sleep ends, up to 30 s.
    out->cancel();
    out->join();
    EXPECT_FALSE(out->reached_end());
    // The group outlives its leader as long as the sleep is in it, so it can still be killed after
    // the child was waited for.
    child->kill_group();
}

TEST(Child, WritingToAChildThatExitedReportsEpipe) {
    auto o = shell("exit 0");
    o.stdin_mode = Stdin::Pipe;
    auto child = Child::spawn(o);
    ASSERT_TRUE(child);
    UniqueFd in = child->take_stdin();
    // Once the child is gone nobody holds the read end, so the write cannot succeed in part first.
    // The failure has to come back as an error: SIGPIPE with its default action would end the test
    // program.
    child->wait();
    std::string big(1 << 20, 'x');
    EXPECT_EQ(write_to_pipe(in.get(), big).error(), (OsError{EPIPE, "write"}));
}

TEST(Child, MissingProgramFailsToSpawn) {
    SpawnOptions o;
    o.program = "/nonexistent/program";
    auto child = Child::spawn(o);
    ASSERT_FALSE(child);
    // The failed start surfaces from spawn() itself with the system's error number, not later as
    // an exit code of the child.
    EXPECT_EQ(child.error().errno_value, ENOENT);
}

// Starting a reader needs descriptors of its own; without any left it fails instead of
// throwing. Runs in a child process, whose descriptor limit can be lowered without harm.
TEST(CappedReader, StartingFailsCleanlyWhenNoDescriptorIsLeft) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The forked copy leaves through _exit on every path, so it neither runs the remaining tests
    // nor flushes buffers copied from the parent. Codes 1 to 3 tell which step failed.
    if (pid == 0) {
        int fds[2];
        if (::pipe(fds) != 0) {
            ::_exit(2);
        }
        // The limit is one above the highest number allowed: with the pipe at 3 and 4 it becomes
        // 5, so both ends stay valid and nothing above them can be opened.
        rlimit limit{static_cast<rlim_t>(fds[1] + 1), static_cast<rlim_t>(fds[1] + 1)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::_exit(3);
        }
        // Fills any gaps below the limit until dup fails.
        while (::dup(fds[1]) >= 0) {
        }
        ::close(fds[1]);
        auto reader = CappedReader::start(UniqueFd(fds[0]), 16);
        // The closed write end freed one descriptor; the reader needs two.
        ::_exit(!reader && reader.error().errno_value == EMFILE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked before the code, since WEXITSTATUS has a meaning only for a process that exited by
    // itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Limits wide enough that a test meets only the one it narrows: 4 MiB of stdout, and a minute
// unless the caller passes less.
CaptureOptions capture(std::chrono::milliseconds limit = 60s) {
    CaptureOptions c;
    c.stdout_cap = 4 << 20;
    c.stderr_cap = 1024;
    c.time_limit = limit;
    c.output_grace = 5s;
    return c;
}

TEST(RunCaptured, CollectsBothStreamsAndTheStatus) {
    auto run = run_captured(shell("printf out; printf err >&2; exit 3"), capture());
    ASSERT_TRUE(run);
    // A nonzero exit is a finished run, not a failed one: `run` holds a value and the code stands
    // in its status.
    EXPECT_EQ(run->status.code, 3);
    EXPECT_EQ(run->stdout_bytes, "out");
    EXPECT_EQ(run->stderr_bytes, "err");
    EXPECT_FALSE(run->truncated);

    auto o = shell("printf out; printf err >&2");
    // The script still writes to stderr; with the stream sent nowhere the captured bytes are empty
    // and the run is complete all the same.
    o.stderr_mode = Output::Null;
    auto quiet = run_captured(o, capture());
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->status.success());
    EXPECT_EQ(quiet->stdout_bytes, "out");
    EXPECT_EQ(quiet->stderr_bytes, "");
}

// The readers run before the input is written: a child that echoes while it reads would
// otherwise block on a full output pipe while we block on its full input pipe.
TEST(RunCaptured, AChildThatAnswersWhileReadingItsInputNeverBlocks) {
    // 1 MiB is more than a Linux pipe holds by default (64 KiB), so neither direction can finish
    // on buffering alone.
    std::string input(1 << 20, 'x');
    auto c = capture();
    c.input = input;
    auto run = run_captured(shell("cat"), c);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->stdout_bytes, input);
}

TEST(RunCaptured, CapsDrainOrClose) {
    auto c = capture();
    c.stdout_cap = 1000;
    auto drained = run_captured(shell("head -c 100000 /dev/zero"), c);
    ASSERT_TRUE(drained);
    EXPECT_TRUE(drained->status.success());
    EXPECT_EQ(drained->stdout_bytes.size(), 1000u);
    EXPECT_TRUE(drained->truncated);

    // Same cap, other policy: the writer is now killed by SIGPIPE, yet the run still counts as
    // finished and carries the first 1000 bytes.
    c.stdout_on_cap = OnCap::Close;
    auto closed = run_captured(shell("exec yes"), c);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status.signal, SIGPIPE);
    EXPECT_EQ(closed->stdout_bytes.size(), 1000u);
    EXPECT_TRUE(closed->stdout_stopped_at_cap);
    EXPECT_FALSE(closed->truncated);
}

TEST(RunCaptured, ATimeOutKillsTheChildsWholeGroup) {
    std::string pidfile = (std::filesystem::temp_directory_path() /
                           ("kestravon-capture-" + std::to_string(::getpid())))
                              .string();
    // A failed run hands back no pid, so the shell writes its own, `$$`, to a file. That is also
    // the group's number, and both sleeps belong to the group.
    auto run =
        run_captured(shell("echo $$ > " + pidfile + "; sleep 30 & sleep 30"), capture(300ms));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().failure, CaptureFailure::TimedOut);
    std::ifstream in(pidfile);
    pid_t group = 0;
    in >> group;
    std::filesystem::remove(pidfile);
    // A missing or empty file leaves 0 here, which must not pass for a group that has gone.
    ASSERT_GT(group, 0);
    for (int i = 0; i < 50 && process_group_alive(group); ++i) {
        ::usleep(20000);
    }
    EXPECT_FALSE(process_group_alive(group));
}

TEST(RunCaptured, AStreamHeldOpenPastTheGraceEndsTheRunAndItsGroup) {
    std::string pidfile =
        (std::filesystem::temp_directory_path() / ("kestravon-grace-" + std::to_string(::getpid())))
            .string();
    auto c = capture();
    // Only the grace is shortened. The shell exits at once, well within the time limit, while the
    // sleep keeps the output streams open past 200 ms.
    c.output_grace = 200ms;
    auto run = run_captured(shell("echo $$ > " + pidfile + "; sleep 30 & exit 0"), c);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().failure, CaptureFailure::OutputUnfinished);
    std::ifstream in(pidfile);
    pid_t group = 0;
    in >> group;
    std::filesystem::remove(pidfile);
    ASSERT_GT(group, 0);
    for (int i = 0; i < 50 && process_group_alive(group); ++i) {
        ::usleep(20000);
    }
    EXPECT_FALSE(process_group_alive(group));
}

TEST(RunCaptured, ReportsTheFailedStartAndTheFailedInput) {
    SpawnOptions missing;
    missing.program = "/nonexistent/program";
    auto run = run_captured(missing, capture());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().failure, CaptureFailure::Spawn);
    EXPECT_EQ(run.error().os.errno_value, ENOENT);

    // Larger than the pipe's buffer on purpose: a short input could fit into the pipe before the
    // shell closes its stdin, and the refusal would go unnoticed.
    std::string big(1 << 20, 'x');
    auto c = capture();
    c.input = big;
    // `exec 0<&-` closes the shell's stdin, the read end of the input pipe. The child's exit code
    // 0 does not hide the input that was not taken.
    auto refused = run_captured(shell("exec 0<&-; exit 0"), c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().failure, CaptureFailure::Input);
    EXPECT_EQ(refused.error().os.errno_value, EPIPE);
}

// With SIGCHLD ignored the system reaps the child itself and its end cannot be queried; the
// run says so instead of passing for exit code 0, and what the child started is killed.
TEST(RunCaptured, AnEndThatCannotBeQueriedIsNotASuccess) {
    std::string pidfile = (std::filesystem::temp_directory_path() /
                           ("kestravon-unknown-end-" + std::to_string(::getpid())))
                              .string();
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    // The previous handling is put back right after the run, before any assertion can leave the
    // test, so later tests can wait for their children again.
    auto run = run_captured(shell("echo $$ > " + pidfile + "; sleep 30 & exit 0"), capture());
    ::sigaction(SIGCHLD, &previous, nullptr);
    std::ifstream in(pidfile);
    pid_t group = 0;
    in >> group;
    std::filesystem::remove(pidfile);
    ASSERT_TRUE(run);
    // Unknown is a third state beside success and failure; the run itself still returns a value.
    EXPECT_FALSE(run->status.known());
    EXPECT_FALSE(run->status.success());
    ASSERT_GT(group, 0);
    for (int i = 0; i < 50 && process_group_alive(group); ++i) {
        ::usleep(20000);
    }
    EXPECT_FALSE(process_group_alive(group));
}

TEST(ExecutableFolder, IsTheFolderOfTheRunningProgram) {
    auto folder = executable_folder();
    ASSERT_TRUE(folder);
    // /proc/self/exe is a link to the running binary; canonical() resolves it to the real path.
    EXPECT_EQ(*folder, std::filesystem::canonical("/proc/self/exe").parent_path());
}

TEST(FindOnPath, TakesTheFirstExecutableRegularFile) {
    // The missing and the relative folder ahead of /bin do not stop the search, and /bin wins over
    // /usr/bin by coming first.
    EXPECT_EQ(find_on_path("sh", "/nonexistent:relative:/bin:/usr/bin"), "/bin/sh");
    EXPECT_FALSE(find_on_path("sh", "relative"));
    EXPECT_FALSE(find_on_path("a/sh", "/bin"));
}

TEST(ChildOutput, SplitsIntoRecordsAndLines) {
    using Views = std::vector<std::string_view>;
    using namespace std::string_view_literals;
    // The outputs need the `sv` suffix: built from a plain literal, a view would end at the first
    // NUL.
    struct Case {
        std::string_view output;
        Views records;  // split at NUL, empty ones dropped
        Views lines;    // split at "\n", empty ones kept
    };
    // A closing "\n" ends the last line and does not begin another: "one\n\nthree\n" gives three
    // lines, "\n" gives one empty line, and text without it still counts as a line.
    const Case cases[] = {
        {""sv, {}, {}},
        {"a\0b\0"sv, {"a", "b"}, {"a\0b\0"sv}},
        {"a\0\0b"sv, {"a", "b"}, {"a\0\0b"sv}},
        {"\0"sv, {}, {"\0"sv}},
        {"one\n\nthree\n"sv, {"one\n\nthree\n"}, {"one", "", "three"}},
        {"no end"sv, {"no end"}, {"no end"}},
        {"\n"sv, {"\n"}, {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nul_records(c.output), c.records) << ::testing::PrintToString(c.output);
        EXPECT_EQ(output_lines(c.output), c.lines) << ::testing::PrintToString(c.output);
    }
}

}  // namespace
}  // namespace kestravon::support::process
