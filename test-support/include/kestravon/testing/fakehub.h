// The loopback GitHub stand-in (test-support/fakehub/fakehub.py) as a real child process.
//
// It serves Git smart HTTP for the bare repositories "<owner>/<name>.git" under its root and
// the account API (the signed-in user, the installation and repository listings, the refresh
// grant) from the account file beside them, and the repository API (repository, commits, tree,
// contents, blob) from the bare repositories themselves. Tests script its next answers, hold an
// answer until they release it, and read back every request it received. Nothing here depends on
// the test framework, so benchmarks start it too; a host that cannot be started or set up throws
// std::runtime_error. The server is killed with its process group when the FakeHub goes.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestravon/support/entropy.h"
#include "kestravon/support/process.h"
#include "kestravon/support/unique_fd.h"
#include "kestravon/testing/control_files.h"
#include "kestravon/testing/eventually.h"
#include "kestravon/testing/git_environment.h"
#include "kestravon/testing/support_dir.h"

namespace kestravon::testing {

class FakeHub {
  public:
    // `git_token`, when given, is accepted for Git besides the account file's access tokens; it
    // reaches the host through a file beside `root`, never through its arguments.
    explicit FakeHub(const std::filesystem::path& root,
                     std::optional<std::string> git_token = std::nullopt)
        : root_(root), token_(std::move(git_token)) {
        std::filesystem::create_directories(root_);
        support::process::SpawnOptions o;
        o.program = "/usr/bin/python3";
        o.arguments = {(support_dir() / "fakehub" / "fakehub.py").string(), "--root",
                       root_.string()};
        if (token_) {
            token_file_ =
                root_.parent_path() / ("fakehub-token-" + support::entropy::hex_id(4).value());
            write_control_file(token_file_, *token_);
            o.arguments.insert(o.arguments.end(), {"--token-file", token_file_.string()});
        }
        o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
        o.stderr_mode = support::process::Output::Null;
        auto child = support::process::Child::spawn(o);
        if (!child) {
            throw std::runtime_error("fakehub did not start");
        }
        child_.emplace(std::move(*child));
        support::UniqueFd out = child_->take_stdout();
        std::string line = read_first_line(out.get());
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
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    // The repository's address with the Git token in it, for a plain git client.
    [[nodiscard]] std::string authenticated_url(const std::string& full_name) const {
        return "http://x-access-token:" + token_.value_or("") +
               "@127.0.0.1:" + std::to_string(port_) + "/" + full_name;
    }
    [[nodiscard]] std::filesystem::path bare(const std::string& full_name) const {
        return root_ / (full_name + ".git");
    }
    // An empty bare repository whose default branch is "main".
    void create_repository(const std::string& full_name) const {
        std::filesystem::create_directories(bare(full_name));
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
    // The repository renamed (or transferred) as on GitHub: it moves to `new_name`, and requests
    // under the old name answer the redirect GitHub answers (REST and Git alike). Its id stays,
    // and the account's installations list it under its new name.
    void rename_repository(const std::string& old_name, const std::string& new_name) const {
        std::filesystem::create_directories(bare(new_name).parent_path());
        std::filesystem::rename(bare(old_name), bare(new_name));
        nlohmann::json renames = control_json(".renamed.json", nlohmann::json::object());
        renames[old_name] = new_name;
        renames.erase(new_name);
        write_control_file(root_ / ".renamed.json", renames.dump());
        nlohmann::json ids = control_json(".repository-ids.json", nlohmann::json::object());
        if (ids.contains(old_name)) {
            ids[new_name] = ids[old_name];
            ids.erase(old_name);
            write_control_file(root_ / ".repository-ids.json", ids.dump());
        }
        if (std::filesystem::exists(root_ / "account.json")) {
            nlohmann::json listed = account();
            for (auto& installation : listed["installations"]) {
                for (auto& repository : installation["repositories"]) {
                    if (repository["full_name"] == old_name) {
                        repository["full_name"] = new_name;
                    }
                }
            }
            write_account(listed);
        }
    }
    // The id the repository answers (GitHub's repository id), kept through renames.
    void set_repository_id(const std::string& full_name, std::int64_t id) const {
        nlohmann::json ids = control_json(".repository-ids.json", nlohmann::json::object());
        ids[full_name] = id;
        write_control_file(root_ / ".repository-ids.json", ids.dump());
    }
    // The token's owner loses access to the repository: GitHub then answers for it as for a
    // repository that does not exist.
    void revoke_access(const std::string& full_name) const {
        write_control_file(bare(full_name) / "fakehub-no-access", "");
    }
    // The refusals GitHub makes of a push, each on (true) or off (false) for one repository:
    // a protected main (GH006), secret push protection (GH013, for pushes whose new commits
    // add a token-looking text), and an archived, read-only repository (403).
    void protect_main(const std::string& full_name, bool on) const {
        mark(full_name, "fakehub-protected-branch", on);
    }
    void protect_from_secrets(const std::string& full_name, bool on) const {
        mark(full_name, "fakehub-push-protection", on);
    }
    void archive(const std::string& full_name, bool on) const {
        mark(full_name, "fakehub-archived", on);
    }
    // The history answers "commit.author" and/or "commit.committer" of `commit` as null.
    void null_commit_people(const std::string& commit,
                            const std::vector<std::string>& roles) const {
        nlohmann::json people = control_json(".null-people.json", nlohmann::json::object());
        people[commit] = roles;
        write_control_file(root_ / ".null-people.json", people.dump());
    }
    // The next push is answered with HTTP 500.
    void fail_next_push() const { touch(".fail-next-push"); }
    // The next push is held unanswered until the host stops.
    void stall_next_push() const { touch(".stall-next-push"); }

    // The account file (see fakehub.py for its keys); the server reads it on every request.
    void write_account(const nlohmann::json& account) const {
        write_control_file(root_ / "account.json", account.dump());
    }
    [[nodiscard]] nlohmann::json account() const {
        return nlohmann::json::parse(read_text(root_ / "account.json"));
    }

    // Appends one scripted answer ("path", "status", "body", "headers", "rate_limited",
    // "delay_ms", "hold", "cut_after", "drop") to the queue the server consumes.
    void script_next_answer(const nlohmann::json& answer) const {
        nlohmann::json queue = control_json(".next-answers.json", nlohmann::json::array());
        queue.push_back(answer);
        write_control_file(root_ / ".next-answers.json", queue.dump());
    }
    // True once a held answer waits (for the path given, when one is).
    [[nodiscard]] bool wait_until_held(const std::string& path = {}) const {
        return eventually([&] {
            auto held = root_ / ".held";
            return std::filesystem::exists(held) && (path.empty() || read_text(held) == path);
        });
    }
    void release() const { write_control_file(root_ / ".release", ""); }

    // Every request received so far, oldest first: {"method", "path", "headers", "body"}.
    [[nodiscard]] std::vector<nlohmann::json> requests() const {
        return read_json_lines(root_ / "requests.jsonl");
    }
    // How many requests went to `path` (the path with its query, or without when it has none).
    [[nodiscard]] std::size_t count_requests(const std::string& method,
                                             const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : requests()) {
            std::string p = r["path"];
            if (r["method"] == method && (p == path || p.substr(0, p.find('?')) == path)) {
                ++n;
            }
        }
        return n;
    }

    // Ends the server at once; later requests find nobody listening.
    void stop() {
        if (child_) {
            child_->kill_group();
            child_->kill_child();
            (void)child_->wait();
            child_.reset();
        }
    }

  private:
    static std::string read_text(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A control file's JSON, or `missing` when there is none yet.
    [[nodiscard]] nlohmann::json control_json(const char* name, nlohmann::json missing) const {
        const auto path = root_ / name;
        return std::filesystem::exists(path) ? nlohmann::json::parse(read_text(path)) : missing;
    }
    void mark(const std::string& full_name, const char* marker, bool on) const {
        if (on) {
            write_control_file(bare(full_name) / marker, "");
        } else {
            std::filesystem::remove(bare(full_name) / marker);
        }
    }
    void touch(const char* name) const {
        std::ofstream out(root_ / name, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot write " + (root_ / name).string());
        }
    }

    std::filesystem::path root_;
    std::optional<std::string> token_;
    std::filesystem::path token_file_;
    std::optional<support::process::Child> child_;
    support::UniqueFd stdout_;
    int port_ = 0;
};

}  // namespace kestravon::testing
