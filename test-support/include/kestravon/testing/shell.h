// Shell commands for tests that set up real Git repositories and trees around the code under
// test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestravon/support/process.h"
#include "kestravon/testing/git_environment.h"

namespace kestravon::testing {

struct ShellResult {
    int code = -1;  // the exit code, or 128 + the signal that ended the shell
    std::string out;
    std::string err;
};

// Runs a script under /bin/sh with the plain Git environment.
inline ShellResult sh(const std::string& script, const std::filesystem::path& cwd = {}) {
    support::process::SpawnOptions o;
    o.program = "/bin/sh";
    o.arguments = {"-c", script};
    o.environment = plain_git_environment();
    o.working_directory = cwd;
    auto child = support::process::Child::spawn(o);
    EXPECT_TRUE(child.has_value());
    if (!child) {
        return {};
    }
    auto out = support::process::CappedReader::start(child->take_stdout(), 64 * 1024 * 1024);
    auto err = support::process::CappedReader::start(child->take_stderr(), 1024 * 1024);
    EXPECT_TRUE(out && err);
    if (!out || !err) {
        return {};
    }
    auto status = child->wait();
    out->join();
    err->join();
    return {status.exited ? status.code : 128 + status.signal, out->data(), err->data()};
}

inline void sh_ok(const std::string& script, const std::filesystem::path& cwd = {}) {
    auto r = sh(script, cwd);
    ASSERT_EQ(r.code, 0) << script << "\n" << r.err;
}

// The path as one single-quoted shell word.
inline std::string quoted(const std::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace kestravon::testing
