// The loopback Git host (test-support/fakehub/fakehub.py) as a real child process, serving
// the bare repositories "<owner>/<name>.git" under one folder to requests that carry the
// token. Nothing here depends on the test framework, so benchmarks start it too; a host that
// cannot be started or set up throws std::runtime_error.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestravon/support/entropy.h"
#include "kestravon/support/process.h"
#include "kestravon/support/unique_fd.h"
#include "kestravon/testing/git_environment.h"
#include "kestravon/testing/support_dir.h"

namespace kestravon::testing {

class FakeHub {
  public:
    // The token reaches the host through a file beside `root`, never through its arguments.
    FakeHub(const std::filesystem::path& root, const std::string& token)
        : root_(root), token_(token) {
        std::filesystem::create_directories(root_);
        token_file_ =
            root_.parent_path() / ("fakehub-token-" + support::entropy::hex_id(4).value());
        {
            std::ofstream out(token_file_, std::ios::binary | std::ios::trunc);
            out << token;
            if (!out) {
                throw std::runtime_error("cannot write " + token_file_.string());
            }
        }
        support::process::SpawnOptions o;
        o.program = "/usr/bin/python3";
        o.arguments = {(support_dir() / "fakehub" / "fakehub.py").string(), "--root",
                       root_.string(), "--token-file", token_file_.string()};
        o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
        o.stderr_mode = support::process::Output::Null;
        auto child = support::process::Child::spawn(o);
        if (!child) {
            throw std::runtime_error("fakehub did not start");
        }
        child_.emplace(std::move(*child));
        support::UniqueFd out = child_->take_stdout();
        std::string line;
        char c = 0;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') {
            line += c;
        }
        if (line.empty()) {
            stop();
            throw std::runtime_error("fakehub printed no port");
        }
        port_ = std::stoi(line);
        stdout_ = std::move(out);
    }
    ~FakeHub() { stop(); }
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:<port>/", the web and Git base of the host.
    [[nodiscard]] std::string base() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/";
    }
    // The repository's address with the token in it, for a plain git client.
    [[nodiscard]] std::string authenticated_url(const std::string& full_name) const {
        return "http://x-access-token:" + token_ + "@127.0.0.1:" + std::to_string(port_) + "/" +
               full_name;
    }
    [[nodiscard]] std::filesystem::path bare(const std::string& full_name) const {
        return root_ / (full_name + ".git");
    }
    // An empty bare repository whose default branch is "main".
    void create_repository(const std::string& full_name) const {
        support::process::SpawnOptions o;
        o.program = "/usr/bin/git";
        o.arguments = {"init", "-q", "--bare", "-b", "main", bare(full_name).string()};
        o.environment = plain_git_environment();
        o.stdout_mode = support::process::Output::Null;
        o.stderr_mode = support::process::Output::Null;
        auto child = support::process::Child::spawn(o);
        if (!child || !child->wait().success()) {
            throw std::runtime_error("cannot create the repository " + full_name);
        }
    }
    // The next push is answered with HTTP 500.
    void fail_next_push() const { touch(".fail-next-push"); }
    // The next push is held unanswered until the host stops.
    void stall_next_push() const { touch(".stall-next-push"); }

  private:
    void touch(const char* name) const {
        std::ofstream out(root_ / name, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot write " + (root_ / name).string());
        }
    }
    void stop() {
        if (child_) {
            child_->kill_group();
            child_->kill_child();
            (void)child_->wait();
            child_.reset();
        }
    }

    std::filesystem::path root_;
    std::string token_;
    std::filesystem::path token_file_;
    std::optional<support::process::Child> child_;
    support::UniqueFd stdout_;
    int port_ = 0;
};

}  // namespace kestravon::testing
