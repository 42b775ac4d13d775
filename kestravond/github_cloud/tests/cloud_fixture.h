// The cloud browser's tests against the loopback GitHub stand-in: a bare repository
// "octo/notes" fed by pushes from a work tree, a token the host accepts, and a way to run one
// coroutine to its end.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kestravon/github_cloud/browser.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::github_cloud {

inline constexpr const char* kRepo = "octo/notes";
inline constexpr const char* kToken = "ghs_cloudtoken";

class CloudFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        hub_.create_repository(kRepo);
        testing::sh_ok("git init -q -b main " + testing::quoted(work()));
    }

    [[nodiscard]] std::filesystem::path work() const { return dir_ / "work"; }

    [[nodiscard]] GitHubCloudBrowser browser() const {
        return GitHubCloudBrowser::create(hub_.base(), settings_.lfs_pointer_version_line(), pool_)
            .value();
    }
    [[nodiscard]] static github_account::GitHubAccessToken token(const char* text = kToken) {
        return github_account::GitHubAccessToken(support::SecretBuffer(text));
    }

    // Runs the coroutine that `make` returns on an executor of this thread until it ends.
    template <typename Make>
    static auto run(Make make) {
        using Awaitable = std::invoke_result_t<Make&>;
        std::optional<typename Awaitable::value_type> result;
        asio::io_context io;
        asio::co_spawn(io, make(), [&](std::exception_ptr error, auto value) {
            if (error) {
                std::rethrow_exception(error);
            }
            result.emplace(std::move(value));
        });
        io.run();
        return std::move(result.value());
    }

    // Writes the files into the work tree, commits them with `message` and pushes to the
    // branch. Returns the new commit.
    std::string commit_and_push(const std::map<std::string, std::string>& files,
                                const std::string& message = "update",
                                const std::string& branch = "main") {
        std::string paths;
        for (const auto& [path, text] : files) {
            testing::write_file(work() / path, text);
            paths += " " + testing::quoted(path);
        }
        if (!paths.empty()) {
            testing::sh_ok("git add --" + paths, work());
        }
        return push_index(message, branch);
    }
    // Commits what the work tree's index holds and pushes it.
    std::string push_index(const std::string& message, const std::string& branch = "main") {
        auto r = testing::sh(
            "git commit -q --allow-empty --allow-empty-message "
            "--cleanup=verbatim -F - <<'KESTRAVON_EOF'\n" +
                message + "\nKESTRAVON_EOF\n" + "git push -q " + hub_.authenticated_url(kRepo) +
                " HEAD:refs/heads/" + branch + " && git rev-parse HEAD",
            work());
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }

    // The REST requests the host received, oldest first; Git's own requests are left out.
    [[nodiscard]] std::vector<nlohmann::json> api_requests() const {
        std::vector<nlohmann::json> out;
        for (const auto& r : hub_.requests()) {
            if (r["path"].get<std::string>().starts_with("/repos/")) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Their paths, with their queries.
    [[nodiscard]] std::vector<std::string> request_paths() const {
        std::vector<std::string> out;
        for (const auto& r : api_requests()) {
            out.push_back(r["path"]);
        }
        return out;
    }

    testing::TempDir dir_;
    testing::FakeHub hub_{dir_ / "hub", std::string(kToken)};
    github_settings::GitHubSettings settings_;
    std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>(2);
};

}  // namespace kestravon::github_cloud
