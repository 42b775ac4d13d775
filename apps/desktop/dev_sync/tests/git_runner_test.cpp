/*
 * Drives the Git process layer with real child processes and with fixed message texts. Small
 * /bin/sh scripts go through execute, which gives back either captured output with a raw wait
 * status or an error kind. The text classifiers are fed tables that pair a stderr message with the
 * kind expected of it. GitRunner joins both halves, so its tests write fake git programs to a
 * temporary folder and look at what the child received and at which kind its answer became.
 * Liveness checks read /proc, so the tests that kill grandchildren need Linux.
 */
#include "kestravon/dev_sync/git_runner.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "kestravon/dev_sync/push_refusal.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/testing/eventually.h"
#include "kestravon/testing/ignored_child_signal.h"
#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::dev_sync {
namespace {

using namespace std::chrono_literals;
using testing::quoted;
using testing::sh_ok;
using testing::TempDir;
using testing::write_file;
using K = DevelopmentSyncErrorKind;

// The script travels as a single argument after -c, so only sh itself parses it, and callers must
// pass paths through quoted. The environment holds nothing but PATH, which keeps the scripts
// independent of the variables of whoever runs the tests.
support::process::SpawnOptions shell(const std::string& script) {
    support::process::SpawnOptions o;
    o.program = "/bin/sh";
    o.arguments = {"-c", script};
    o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    return o;
}

// A zombie counts as dead: a killed process keeps its /proc entry until someone reaps it, so
// checking for the entry alone could report a killed grandchild as running. A stat file that is
// gone or empty means dead too.
bool pid_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    // The state letter follows the program name in parentheses, and that name may itself contain
    // spaces or ')'. Searching from the right finds the true end: in "42 (a) b) S 1" the last ')'
    // is followed by a space and then S, two places on.
    auto close = line.rfind(')');
    char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 'X';
    return state != 'Z' && state != 'X';
}

// The redirection creates the file before echo writes into it, so an early read can find it
// missing or empty and has to be tried again. If no pid turns up in time the result stays 0, which
// callers must check before using it.
pid_t read_pid(const std::filesystem::path& file) {
    pid_t pid = 0;
    testing::eventually([&] {
        std::ifstream f(file);
        return static_cast<bool>(f >> pid) && pid > 0;
    });
    return pid;
}

// The runner's contract under hostile children, one row per kind of trouble.
TEST(Execute, TimeOutKillsTheWholeGroup) {
    TempDir dir;
    auto pidfile = dir / "grandchild";
    auto started = std::chrono::steady_clock::now();
    // The shell records the pid of a background sleep and then sleeps itself. Killing only the
    // shell would leave the background process running for up to 300 seconds, which the check
    // through the pid file would notice.
    auto out = execute(shell("sleep 300 & echo $! > " + quoted(pidfile) + "; sleep 300"),
                       std::nullopt, 1s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), K::ProcessTimedOut);
    // Far above the 1 s limit, so a slow machine passes, yet far below the 300 s sleep, so waiting
    // for the child to end by itself fails.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    pid_t grandchild = read_pid(pidfile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testing::eventually([&] { return !pid_alive(grandchild); }));
}

TEST(Execute, GrandchildHoldingStdoutEndsAsInternalFailureAndIsKilled) {
    TempDir dir;
    auto pidfile = dir / "grandchild";
    // The shell exits with 0 at once, but the sleep has inherited its stdout, so the pipe does not
    // reach end of file. The clean exit must not count as success here, and the kind must differ
    // from the one for a time-out.
    auto out =
        execute(shell("sleep 300 & echo $! > " + quoted(pidfile) + "; exit 0"), std::nullopt, 60s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), K::GitInternalFailed);
    pid_t grandchild = read_pid(pidfile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testing::eventually([&] { return !pid_alive(grandchild); }));
}

TEST(Execute, OutputIsCutAtTheCapWhileTheRestIsDrained) {
    // Writes 3 MiB against a cap of 2 MiB (2097152 bytes). Had the runner stopped reading at the
    // cap, head would block on a full pipe and the shell would not get to its echo, so "done" on
    // stderr shows that the last 1 MiB was read and dropped.
    auto out = execute(shell("head -c 3145728 /dev/zero; echo done >&2"), std::nullopt, 60s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes.size(), 2097152u);
    EXPECT_TRUE(out->truncated);
    EXPECT_EQ(out->stderr_bytes, "done\n");
    EXPECT_EQ(out->status, 0);
}

TEST(Execute, ChildThatExitsBeforeReadingItsInputDoesNotHurtUs) {
    std::string input(4 * 1024 * 1024, 'x');  // far more than a pipe holds
    auto out = execute(shell("exit 0"), input, 60s);
    // Either the write failed (EPIPE, reported) or the child had gone: never a SIGPIPE death.
    if (!out) {
        EXPECT_EQ(out.error().kind(), K::GitInternalFailed);
    }
    // A second run shows that this process survived and that input still arrives whole. cat ends
    // only when its stdin is closed, so the runner has to close its end after the last byte.
    auto again = execute(shell("cat"), std::string_view("still here"), 60s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stdout_bytes, "still here");
}

TEST(Execute, ReportsTheRawWaitStatus) {
    auto code = execute(shell("echo oops >&2; exit 3"), std::nullopt, 60s);
    ASSERT_TRUE(code);
    // A wait status carries the exit code in its second byte, so 3 becomes 768. Death by signal
    // puts the signal number in the low bits instead, which is why the killed shell below reports
    // plain SIGTERM and exited() is false.
    EXPECT_EQ(code->status, 3 << 8);
    EXPECT_TRUE(code->exited());
    EXPECT_EQ(code->exit_code(), 3);
    EXPECT_EQ(code->stderr_bytes, "oops\n");
    auto killed = execute(shell("kill -TERM $$"), std::nullopt, 60s);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->status, SIGTERM);
    EXPECT_FALSE(killed->exited());
}

TEST(Execute, EndThatCannotBeQueriedIsAnInternalFailureNotSuccess) {
    // While SIGCHLD is ignored the kernel discards exit statuses and waiting for the child fails,
    // so exit code 3 is lost. The guard has to be in place before the child starts.
    testing::IgnoredChildSignal ignored;
    auto out = execute(shell("echo partial; exit 3"), std::nullopt, 30s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), K::GitInternalFailed);
}

TEST(Execute, ProgramThatCannotStartIsGitUnavailable) {
    support::process::SpawnOptions o;
    // Starting the program fails before there is any exit status, and this gets a kind of its own,
    // apart from the one for trouble with a running child.
    o.program = "/nonexistent/git";
    auto out = execute(o, std::nullopt, 5s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), K::GitUnavailable);
}

TEST(Classification, GitFailuresInTableOrderAndAnyLetterCase) {
    struct Case {
        std::string_view stderr_text;
        K expected;
    };
    // Rows that match two patterns fix the order of the checks. An archived repository with a 403
    // is RepositoryReadOnly, not ReauthorizationRequired; a full disk wins over an unresolved
    // host, and so does a repository not found. Of the redirect codes, 301, 302, 307 and 308 mean
    // moved, while 304 drops to GitTransportFailed, as do empty text and text with a byte that is
    // not UTF-8.
    const Case cases[] = {
        {"fatal: Authentication failed for 'x'", K::ReauthorizationRequired},
        {"fatal: could not read Username for 'https://h'", K::ReauthorizationRequired},
        {"remote: Repository not found.", K::RepositoryNotFound},
        {"The requested URL returned error: 401", K::ReauthorizationRequired},
        {"The requested URL returned error: 403", K::ReauthorizationRequired},
        {"fatal: unable to access: COULD NOT RESOLVE HOST: h", K::NetworkUnavailable},
        {"Failed to connect to h port 443", K::NetworkUnavailable},
        {"connect: Network is unreachable", K::NetworkUnavailable},
        {"repository not found; could not resolve host", K::RepositoryNotFound},
        {"remote: This repository was archived so it is read-only.\nfatal: unable to access "
         "'h/o/r/': The requested URL returned error: 403",
         K::RepositoryReadOnly},
        {"fatal: unable to write loose object file: No space left on device", K::LocalDiskFull},
        {"fatal: sha1 file '.git/index.lock' write error. Out of diskspace", K::LocalDiskFull},
        {"error: RPC failed; curl 23\nfatal: write error: Disk quota exceeded", K::LocalDiskFull},
        {"fatal: could not resolve host: h; no space left on device", K::LocalDiskFull},
        {"fatal: unable to access 'h/o/r/': The requested URL returned error: 301",
         K::RepositoryMoved},
        {"The requested URL returned error: 302", K::RepositoryMoved},
        {"The requested URL returned error: 307", K::RepositoryMoved},
        {"The requested URL returned error: 308", K::RepositoryMoved},
        // A pushed ref another push moved while this one was received: a race, not a rule.
        {"remote: error: cannot lock ref 'refs/heads/main': is at "
         "1111111111111111111111111111111111111111 but expected "
         "2222222222222222222222222222222222222222\n"
         " ! [remote rejected] main -> main (failed to update ref)",
         K::RemoteChanged},
        {" ! [REMOTE REJECTED] main -> main (failed to update ref)", K::RemoteChanged},
        {"remote: error: ref refs/heads/main: incorrect old value provided\n"
         " ! [remote rejected] main -> main (failed to update ref)",
         K::RemoteChanged},
        // A local ref Git could not lock, and a ref the host refused by a rule, are no race.
        {"fatal: cannot lock ref 'refs/heads/main': Unable to create "
         "'/w/.git/refs/heads/main.lock': File exists.",
         K::GitTransportFailed},
        {" ! [remote rejected] main -> main (pre-receive hook declined)", K::GitTransportFailed},
        {"The requested URL returned error: 304", K::GitTransportFailed},
        {"something else \xff broke", K::GitTransportFailed},
        {"", K::GitTransportFailed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_git_failure(c.stderr_text), c.expected) << c.stderr_text;
    }
}

// What GitHub says when it refuses a push reaches the page: only its own lines and the rejected
// ref's reason, without control characters, with credentials masked, and bounded.
TEST(PushRefusal, TheHostsReasonIsKeptShownSafelyAndBounded) {
    const std::string gh013 =
        "remote: error: GH013: Repository rule violations found for refs/heads/main.\n"
        "remote: \n"
        "remote: - GITHUB PUSH PROTECTION\n"
        "remote:   \u2014\u2014\u2014\u2014\u2014\u2014\n"
        "remote:     - Push cannot contain secrets\n"
        "remote:        - commit: 8728dbe67\n"
        "remote:          path: notes.md:4\n"
        "To http://127.0.0.1:1/octo/repo\n"
        " ! [remote rejected] main -> main (push declined due to repository rule violations)\n"
        "error: failed to push some refs to 'http://127.0.0.1:1/octo/repo'\n";
    EXPECT_TRUE(is_push_refusal(gh013));
    // The "remote:" prefix and the indentation go, and so do the blank line and the one made only
    // of dashes. The "To" and "error:" lines lack the prefix and are left out. The text in
    // parentheses from the rejected ref comes last, without a newline after it.
    EXPECT_EQ(refusal_reason(gh013),
              "error: GH013: Repository rule violations found for refs/heads/main.\n"
              "- GITHUB PUSH PROTECTION\n"
              "- Push cannot contain secrets\n"
              "- commit: 8728dbe67\n"
              "path: notes.md:4\n"
              "push declined due to repository rule violations");
    // Without the word "remote" the rejection comes from the local Git, which wants a fetch first,
    // so the host has refused nothing.
    EXPECT_FALSE(is_push_refusal(" ! [rejected] main -> main (fetch first)"));
    // Another device's push received at the same moment moved the ref: a race, not a rule.
    const std::string race =
        "remote: error: cannot lock ref 'refs/heads/main': is at "
        "1111111111111111111111111111111111111111 but expected "
        "2222222222222222222222222222222222222222\n"
        "To http://127.0.0.1:1/octo/repo\n"
        " ! [remote rejected] main -> main (failed to update ref)\n";
    EXPECT_FALSE(is_push_refusal(race));
    EXPECT_FALSE(is_push_refusal("fatal: unable to access 'h': Could not resolve host: h"));

    const std::string token = "ghp_" + std::string(36, 'a');
    const std::string hostile = "remote: \x1b[31mtoken " + token + " in a\rline\x07\n" +
                                "remote: see https://x-access-token:" + token +
                                "@h/o/r and key 0123456789abcdef0123456789abcdefXYZ \xff\n" +
                                " ! [remote rejected] main -> main (pre-receive hook declined)\n";
    // Dropping the escape byte leaves "[31m" as harmless text, and dropping the carriage return
    // joins "a" and "line". The token keeps only its "ghp_" prefix, the URL loses user name and
    // password together, and the 35-character run is masked as a key although no prefix marks it.
    // The invalid byte becomes U+FFFD.
    EXPECT_EQ(refusal_reason(hostile),
              "[31mtoken ghp_**** in aline\n"
              "see https://****@h/o/r and key **** \uFFFD\n"
              "pre-receive hook declined");

    std::string many;
    for (int i = 0; i < 40; ++i) {
        // Each line ends in two characters of three bytes, so a cut made by byte count can land
        // inside one. The validity check below catches such a cut, and the closing ellipsis, three
        // bytes itself, has to fit within the limit as well.
        many += "remote: " + std::string(30, 'x') + "\u4e2d\u6587\n";
    }
    const std::string bounded = refusal_reason(many + " ! [remote rejected] main -> main (x)\n");
    EXPECT_LE(bounded.size(), refusal_reason_bytes);
    EXPECT_TRUE(bounded.ends_with("\u2026"));
    // Lines are joined by newlines with none at the end, so there is one line more than there are
    // newlines.
    EXPECT_LE(std::count(bounded.begin(), bounded.end(), '\n') + 1,
              static_cast<std::ptrdiff_t>(refusal_reason_lines));
    EXPECT_TRUE(domain::utf8::is_valid(bounded));
}

TEST(Classification, AWorktreeFileGitCouldNotWriteIsAFailureWhateverTheStatus) {
    // The function sees only text, since a checkout can report an unwritten file and still
    // announce the new branch, as in the first row. A failed write without a stated cause counts
    // as a full disk, while a failed create depends on its cause: no space or quota against
    // permission denied. The warning row shows that the phrase "unable to write file" alone is not
    // enough.
    const std::pair<std::string_view, std::optional<K>> cases[] = {
        {"error: unable to write file 'docs/a.md'\nSwitched to a new branch 'main'",
         K::LocalDiskFull},
        {"error: unable to create file docs/a.md: No space left on device", K::LocalDiskFull},
        {"error: unable to create file docs/a.md: Disk quota exceeded", K::LocalDiskFull},
        {"error: unable to create file docs/a.md: Permission denied", K::WorkspaceStateUnsafe},
        {"Switched to a new branch 'main'", std::nullopt},
        {"warning: unable to write file of the same name as a branch", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(unwritten_worktree_file(text), expected) << text;
    }
}

TEST(Classification, LfsFailuresFallBackToQuotaTexts) {
    struct Case {
        std::string_view stderr_text;
        K expected;
    };
    // Quota texts count only when the general Git rules find nothing more specific: "quota
    // reached; Authentication failed" remains a matter of authorization, and "disk quota exceeded"
    // is the local disk although it contains "quota". Text that fits neither set ends as
    // GitTransportFailed.
    const Case cases[] = {
        {"batch response: This repository is over its data QUOTA", K::LfsUnavailable},
        {"exceeds GitHub's file size limit", K::LfsUnavailable},
        {"LFS bandwidth exceeded", K::LfsUnavailable},
        {"lfs storage full", K::LfsUnavailable},
        {"Repository or object not found: https://h", K::LfsUnavailable},
        {"quota reached; Authentication failed", K::ReauthorizationRequired},
        {"Error downloading object: write: disk quota exceeded", K::LocalDiskFull},
        {"connection reset", K::GitTransportFailed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_lfs_failure(c.stderr_text), c.expected) << c.stderr_text;
    }
}

TEST(TrimAscii, RemovesOnlyTrailingAsciiSpace) {
    EXPECT_EQ(trim_ascii("  abc \t\r\n\f"), "  abc");
    // The vertical tab stays, although C's isspace would count it as space, so isspace cannot
    // replace the set used here.
    EXPECT_EQ(trim_ascii("abc\v"), "abc\v");
    EXPECT_EQ(trim_ascii(" \n"), "");
}

TEST(GitArgs, StartWithTheFolder) {
    // The folder remains one argument despite its space, because the list goes to the program as
    // it is and needs no quoting.
    std::vector<std::string> expected = {"-C", "/w t", "update-ref", "-d", "r", "v"};
    EXPECT_EQ(git_args("/w t", {"update-ref", "-d", "r", "v"}), expected);
    std::vector<std::string> tail = {"lfs", "fetch"};
    EXPECT_EQ(git_args_slice("/w", tail), (std::vector<std::string>{"-C", "/w", "lfs", "fetch"}));
}

TEST(GitLfsVersion, AcceptsOnlyThreeNumbersAtLeast371) {
    struct Case {
        std::string_view output;
        bool accepted;
    };
    // Parts are compared as numbers, so 3.10.0 passes although it sorts before 3.7.1 as text. A
    // plus sign before a number is accepted, but a suffix, a missing or empty part, or a fourth
    // part is not. A number too large for 64 bits is refused instead of counting as very new, and
    // one invalid byte spoils the whole output even after a good version.
    const Case cases[] = {
        {"git-lfs/3.7.1 (GitHub; linux amd64)\n", true},
        {"git-lfs/3.10.0\n", true},
        {"git-lfs/4.0.0 (x)", true},
        {"git-lfs/+3.7.+1 x", true},
        {"git-lfs/3.7.0 (GitHub)", false},
        {"git-lfs/3.3.0 (GitHub; linux amd64; go 1.19.8)", false},
        {"git-lfs/3.7.1-beta (x)", false},
        {"git-lfs/3.7 (x)", false},
        {"git-lfs/3.7.1.2 (x)", false},
        {"git-lfs/3..1", false},
        {"lfs/3.7.1", false},
        {"git-lfs/99999999999999999999.0.0", false},
        {"git-lfs/3.7.1 \xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(git_lfs_version_acceptable(c.output), c.accepted) << c.output;
    }
}

// Gives each test a scratch folder of its own, with one subfolder per fake program, because
// find_git_lfs takes a folder and looks for a file named git-lfs inside it.
class GitLfsProbe : public ::testing::Test {
  protected:
    // Returns the folder, not the program, ready to be passed to find_git_lfs. The mode replaces
    // the file's permissions outright, so 0644 yields a program that exists but cannot be run.
    std::filesystem::path program(const std::string& folder, const std::string& script,
                                  std::filesystem::perms mode = std::filesystem::perms(0755)) {
        auto dir = scratch_ / folder;
        write_file(dir / "git-lfs", "#!/bin/sh\n" + script + "\n");
        std::filesystem::permissions(dir / "git-lfs", mode);
        return dir;
    }
    TempDir scratch_;
};

TEST_F(GitLfsProbe, UnusableProgramsLeaveTheRunnerWithoutLfs) {
    // Each refusal has a single cause: a version too old, a good version with exit code 1, and a
    // good version without the execute bit.
    EXPECT_FALSE(find_git_lfs(program("old", "echo 'git-lfs/3.3.0 (x)'")));
    EXPECT_FALSE(find_git_lfs(program("fails", "echo 'git-lfs/3.7.1 (x)'; exit 1")));
    EXPECT_FALSE(
        find_git_lfs(program("noexec", "echo 'git-lfs/3.7.1 (x)'", std::filesystem::perms(0644))));
    auto good = program("good", "echo 'git-lfs/3.7.1 (x)'");
    std::filesystem::create_directories(scratch_ / "linked");
    // The link points to the very program accepted below, so being a link is the only reason for
    // its refusal.
    std::filesystem::create_symlink(good / "git-lfs", scratch_ / "linked" / "git-lfs");
    EXPECT_FALSE(find_git_lfs(scratch_ / "linked"));
    EXPECT_FALSE(find_git_lfs(scratch_ / "missing"));
    EXPECT_EQ(find_git_lfs(good), good / "git-lfs");
    EXPECT_EQ(find_git_lfs(testing::shim_folder()), testing::shim_folder() / "git-lfs");
}

TEST_F(GitLfsProbe, ProbesOncePerProgramAndProcess) {
    auto counter = scratch_ / "count";
    // The script adds a line per run, so the file counts how often the program was started. Three
    // runners must leave one line, and the fresh folder ensures that no earlier test has already
    // probed this path.
    auto dir = program("counted", "echo run >> " + quoted(counter) + "; echo 'git-lfs/3.7.1 (x)'");
    ProgramLocation location{dir, "/usr/bin/git"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(GitRunner::create(nullptr, location).git_lfs());
    }
    EXPECT_EQ(testing::read_file(counter), "run\n");
}

TEST(LfsProbeAnswers, UsableIsKeptAndARefusalOnlyForItsInterval) {
    LfsProbeCache cache;
    int probes = 0;
    bool answer = false;
    auto probe = [&](const std::filesystem::path&) {
        ++probes;
        return answer;
    };
    // Time is passed in by the caller, so the cache can be taken through a whole day without
    // waiting.
    const auto t0 = LfsProbeCache::Clock::time_point{} + 1h;
    EXPECT_FALSE(cache.usable("/a/git-lfs", t0, 60s, probe));
    answer = true;  // the program has started up or been installed meanwhile
    // The refusal is 59 s old and still stands, so the probe is not asked even though it would now
    // say yes. At exactly 60 s it is asked again.
    EXPECT_FALSE(cache.usable("/a/git-lfs", t0 + 59s, 60s, probe));
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(cache.usable("/a/git-lfs", t0 + 60s, 60s, probe));
    EXPECT_EQ(probes, 2);
    answer = false;
    // A usable answer does not expire: a day later it still holds without a new probe, although
    // the probe would now refuse.
    EXPECT_TRUE(cache.usable("/a/git-lfs", t0 + 24h, 60s, probe));
    EXPECT_EQ(probes, 2);
    // Answers are kept per path, so the good answer for /a says nothing about /b.
    EXPECT_FALSE(cache.usable("/b/git-lfs", t0 + 24h, 60s, probe));
    EXPECT_EQ(probes, 3);
}

TEST_F(GitLfsProbe, HangingProbeMeansNoLfs) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(find_git_lfs(program("hangs", "sleep 300")));
    // The allowance of 20 s covers a slow machine. The sum has to stay below the script's 300 s,
    // or a probe that simply waited would pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, lfs_probe_time_limit + 20s);
}

TEST(GitProgram, FallsBackToTheChildsSearchPathOnly) {
    TempDir dir;
    EXPECT_EQ(choose_git_program("/usr/bin/git", "/nowhere"),
              std::filesystem::path("/usr/bin/git"));
    // Without the system git, only the child's PATH counts, never ours.
    EXPECT_FALSE(choose_git_program(dir / "no-git", (dir / "empty").string()));
    write_file(dir / "bin" / "git", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "bin" / "git", std::filesystem::perms(0755));
    // The first argument is used only if it exists; otherwise the PATH entries are searched in
    // order, so the folder's own git is found before any in /bin.
    EXPECT_EQ(choose_git_program(dir / "no-git", (dir / "bin").string() + ":/bin"),
              dir / "bin" / "git");
}

TEST(GitRunner, ChildGetsTheClearedEnvironmentAndFixedOptions) {
    TempDir dir;
    auto fake = dir / "fake-git";
    // Prints the sorted environment, a "--" line, then one argument per line, so the test can
    // split the output at the marker and compare both halves exactly.
    write_file(fake, "#!/bin/sh\nenv | sort\necho --\nfor a in \"$@\"; do echo \"$a\"; done\n");
    std::filesystem::permissions(fake, std::filesystem::perms(0755));
    auto out = [&] {
        // The variable must be set while the runner is created and while the child runs, since it
        // could be picked up at either moment. The lambda's end restores it before the checks.
        testing::ScopedEnv leak("KESTRAVON_LEAK_CHECK", "1");
        auto runner = GitRunner::create(nullptr, ProgramLocation{testing::shim_folder(), fake});
        return runner.success(git_args("/w", {"status"}));
    }();
    ASSERT_TRUE(out);
    // Has to be in byte order, because the child's sort runs under LC_ALL=C. The folder of the LFS
    // program comes first in PATH, where Git looks for its lfs command.
    std::string expected_env =
        "GCM_INTERACTIVE=Never\nGIT_CONFIG_GLOBAL=/dev/null\n"
        "GIT_CONFIG_NOSYSTEM=1\nGIT_HTTP_LOW_SPEED_LIMIT=1\n"
        "GIT_HTTP_LOW_SPEED_TIME=30\nGIT_LFS_SKIP_SMUDGE=1\n"
        "GIT_TERMINAL_PROMPT=0\nLC_ALL=C\nPATH=" +
        testing::shim_folder().string() + ":/usr/bin:/bin\n";
    // The shell adds PWD (and may add SHLVL and "_"); nothing of ours may leak.
    std::string env = out->stdout_bytes.substr(0, out->stdout_bytes.find("--\n"));
    std::string filtered;
    std::istringstream lines(env);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("PWD=") && !line.starts_with("SHLVL=") && !line.starts_with("_=")) {
            filtered += line + "\n";
        }
    }
    EXPECT_EQ(filtered, expected_env);
    std::string args = out->stdout_bytes.substr(out->stdout_bytes.find("--\n") + 3);
    // The fixed options must precede the subcommand, as Git reads -c only there. An empty
    // credential.helper clears helpers set by other configuration. With followRedirects off, a
    // moved repository surfaces as an HTTP 301 error, which classify_git_failure turns into
    // RepositoryMoved.
    EXPECT_EQ(args,
              "-c\ncredential.helper=\n-c\ncredential.useHttpPath=true\n-c\ncore.askPass=\n"
              "-c\ncore.hooksPath=/dev/null\n-c\ncommit.gpgSign=false\n-c\ntag.gpgSign=false\n"
              "-c\nhttp.followRedirects=false\n-c\nhttp.extraHeader=\n-c\ngc.auto=0\n"
              "-c\nmaintenance.auto=false\n-C\n/w\nstatus\n");
}

TEST(GitRunner, SuccessJudgesTruncationBeforeStatus) {
    TempDir dir;
    auto fake = dir / "fake-git";
    // Three faults at once: output beyond the 2 MiB cap, an authentication message and exit code
    // 1. Judging the status first would give ReauthorizationRequired, so GitInternalFailed shows
    // that cut output is checked before it.
    write_file(fake,
               "#!/bin/sh\nhead -c 3145728 /dev/zero\necho 'Authentication failed' >&2\n"
               "exit 1\n");
    std::filesystem::permissions(fake, std::filesystem::perms(0755));
    auto runner = GitRunner::create(nullptr, ProgramLocation{dir / "no-lfs-here", fake});
    EXPECT_FALSE(runner.git_lfs());
    auto out = runner.success(git_args("/w", {"x"}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), K::GitInternalFailed);

    write_file(fake, "#!/bin/sh\necho 'fatal: Authentication failed' >&2\nexit 128\n");
    auto denied = runner.success(git_args("/w", {"x"}));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind(), K::ReauthorizationRequired);
    // The fake still prints an authentication failure, yet the result is LfsUnavailable: a runner
    // created without a usable LFS program settles that before Git's message can count.
    auto lfs = runner.lfs_success("/w", "fetch", "origin", "main");
    ASSERT_FALSE(lfs);
    EXPECT_EQ(lfs.error().kind(), K::LfsUnavailable);
}

}  // namespace
}  // namespace kestravon::dev_sync
