// Shared helpers of the engine's tests: scratch folders, shell commands, and the loopback
// Git host (fakehub) running as a real child process.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "kestravon/support/entropy.h"
#include "kestravon/support/process.h"

namespace kestravon::dev_sync::testing {

namespace fs = std::filesystem;

// The folder is fixed at compile time: the build must define KESTRAVON_TEST_SUPPORT_DIR, or this
// header does not compile.
inline fs::path support_dir() {
    return KESTRAVON_TEST_SUPPORT_DIR;
}
inline fs::path shim_folder() {
    return support_dir() / "git-lfs-shim";
}

class ScratchDir {
  public:
    ScratchDir() {
        auto id = support::entropy::hex_id(6);
        path_ = fs::temp_directory_path() / ("kestravon-dev-sync-test-" + id.value());
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        // These overloads report file-system errors through `ec` instead of throwing, as a
        // destructor needs. The owner's rights come back first because a test may have taken them
        // away, and a folder that can't be listed or written can't be emptied. Only the top folder
        // gets them back.
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

struct ShellResult {
    // Stays -1 when the shell did not start or its output could not be read, which no exit status
    // of a script can be.
    int code = -1;
    std::string out;
    std::string err;
};

// Runs a shell script with a plain environment (own HOME-less git identity through -c is the
// caller's business). Git gets no user or system configuration.
inline ShellResult sh(const std::string& script, const fs::path& cwd = {}) {
    support::process::SpawnOptions o;
    o.program = "/bin/sh";
    o.arguments = {"-c", script};
    o.environment = std::vector<std::string>{
        "PATH=/usr/bin:/bin",        "LC_ALL=C",
        "GIT_CONFIG_NOSYSTEM=1",     "GIT_CONFIG_GLOBAL=/dev/null",
        "GIT_AUTHOR_NAME=Device",    "GIT_AUTHOR_EMAIL=device@example.invalid",
        "GIT_COMMITTER_NAME=Device", "GIT_COMMITTER_EMAIL=device@example.invalid",
        "GIT_TERMINAL_PROMPT=0",
    };
    o.working_directory = cwd;
    auto child = support::process::Child::spawn(o);
    EXPECT_TRUE(child.has_value());
    // EXPECT_TRUE records the failure and goes on, and ASSERT_TRUE can't be used in a function
    // that returns a value, so the early return is written out here and below.
    if (!child) {
        return {};
    }
    // Both readers start before the wait: a child that fills a pipe nobody empties would block,
    // and the wait would not end. They are joined before their data is taken.
    auto out = support::process::CappedReader::start(child->take_stdout(), 64 * 1024 * 1024);
    auto err = support::process::CappedReader::start(child->take_stderr(), 1024 * 1024);
    EXPECT_TRUE(out && err);
    if (!out || !err) {
        return {};
    }
    auto status = child->wait();
    out->join();
    err->join();
    // A script ended by signal 9 gives 137, the way a shell reports it, so a killed script can't
    // pass for a successful one.
    return {status.exited ? status.code : 128 + status.signal, out->data(), err->data()};
}

inline void sh_ok(const std::string& script, const fs::path& cwd = {}) {
    auto r = sh(script, cwd);
    // ASSERT_EQ leaves only this function. The calling test runs on after a failed script unless
    // it checks for the fatal failure itself.
    ASSERT_EQ(r.code, 0) << script << "\n" << r.err;
}

inline std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        // Between single quotes the shell treats only the closing quote specially. A quote in the
        // path therefore closes the string, adds an escaped quote and opens it again: it's becomes
        // 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::string read_file(const fs::path& p) {
    // A missing file reads as empty text, just like an empty one; a test that cares must check for
    // existence separately.
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A sparse file of exactly `size` bytes.
inline void sparse_file(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    { std::ofstream f(p, std::ios::binary); }
    // Growing an empty file leaves a hole instead of written data, so a huge size takes hardly any
    // disk space where the file system supports holes.
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
}

// Waits up to `limit` for `done()` to hold; polling is fine in tests for outside processes
// that offer no signal.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so `done` runs at least once even with a limit of zero,
    // and a condition met during the last sleep still counts.
    return done();
}

// While it lives, this process ignores SIGCHLD, as some host processes do: the system then
// reaps children by itself and a wait for one of them fails.
class IgnoredChildSignal {
  public:
    IgnoredChildSignal() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGCHLD, &ignore, &previous_);
    }
    // The setting belongs to the whole process, other threads included. Nested objects must end in
    // reverse order, or the wrong handler is put back.
    ~IgnoredChildSignal() { ::sigaction(SIGCHLD, &previous_, nullptr); }
    IgnoredChildSignal(const IgnoredChildSignal&) = delete;
    IgnoredChildSignal& operator=(const IgnoredChildSignal&) = delete;

  private:
    struct sigaction previous_ {};
};

// The loopback Git host over a folder of bare repositories ("<owner>/<name>.git").
class FakeHub {
  public:
    FakeHub(const fs::path& root, const std::string& token) : root_(root) {
        fs::create_directories(root_);
        // The token file lies beside the served root, not in it, and the server gets its path
        // instead of the token, which keeps the token off the command line.
        token_file_ =
            root_.parent_path() / ("fakehub-token-" + support::entropy::hex_id(4).value());
        write_file(token_file_, token);
        support::process::SpawnOptions o;
        o.program = "/usr/bin/python3";
        o.arguments = {(support_dir() / "fakehub" / "fakehub.py").string(), "--root",
                       root_.string(), "--token-file", token_file_.string()};
        o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
        o.stderr_mode = support::process::Output::Null;
        auto child = support::process::Child::spawn(o);
        if (!child) {
            ADD_FAILURE() << "fakehub did not start";
            // With `child_` left empty the destructor has nothing to stop, and port() stays 0.
            return;
        }
        child_.emplace(std::move(*child));
        support::UniqueFd out = child_->take_stdout();
        std::string line;
        char c = 0;
        // Blocks until the server has printed its port line or closed its output, so tests need no
        // separate wait for the start. Reading byte by byte takes nothing beyond the line end.
        while (::read(out.get(), &c, 1) == 1 && c != '\n') {
            line += c;
        }
        port_ = std::stoi(line);
        // The read end stays open as long as this object: once it closed, a later write by the
        // server to its output would fail.
        stdout_ = std::move(out);
    }
    ~FakeHub() {
        if (child_) {
            // The group is killed so that processes the server started in it end too. The wait
            // then reaps the child, which would otherwise stay a zombie.
            child_->kill_group();
            child_->kill_child();
            (void)child_->wait();
        }
    }
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string base() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/";
    }
    [[nodiscard]] fs::path bare(const std::string& full_name) const {
        return root_ / (full_name + ".git");
    }
    void create_repository(const std::string& full_name) const {
        sh_ok("git init -q --bare -b main " + quoted(bare(full_name)));
    }
    // An empty marker file in the root, the folder the server was given with --root, carries the
    // request to the other process.
    void fail_next_push() const { write_file(root_ / ".fail-next-push", ""); }
    void stall_next_push() const { write_file(root_ / ".stall-next-push", ""); }

  private:
    fs::path root_;
    fs::path token_file_;
    std::optional<support::process::Child> child_;
    support::UniqueFd stdout_;
    int port_ = 0;
};

}  // namespace kestravon::dev_sync::testing
