// The scenario fixture of the engine's tests: one project synchronised by the engine against
// the loopback Git host, and a plain clone playing another device.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestravon/dev_sync/sync.h"
#include "kestravon/testing/eventually.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::dev_sync {

// One project synchronised by the engine, a hub, and a plain clone playing another device.
class Scenario : public ::testing::Test {
  protected:
    static inline const std::string token = "ghs_scenarioToken0123456789";
    static inline const std::string full_name = "octo/repo";

    void SetUp() override {
        hub_.emplace(scratch_ / "hub", token);
        hub_->create_repository(full_name);
        settings_.github.web_base = hub_->base();
        settings_.github.git_remote_base = hub_->base();
        settings_.programs.program_folder = testing::shim_folder();
        worktree_ = scratch_ / "data" / "repo";
        std::filesystem::create_directories(worktree_);
        record_.github_login = "octo";
        record_.repository_full_name = full_name;
        record_.local_root = scratch_ / "elsewhere";
    }

    SyncExpected<DevelopmentSyncResult> sync(std::optional<std::string> message = std::nullopt) {
        support::SecretBuffer secret(token);
        return sync_workspace_at_with_commit_message(record_, worktree_, secret, message,
                                                     settings_);
    }
    DevelopmentSyncResult sync_ok(std::optional<std::string> message = std::nullopt) {
        auto r = sync(std::move(message));
        EXPECT_TRUE(r) << kind_name(r.error().kind());
        return r.value_or(DevelopmentSyncResult{});
    }
    DevelopmentSyncErrorKind sync_error() {
        auto r = sync();
        EXPECT_FALSE(r);
        return r ? DevelopmentSyncErrorKind::GitInternalFailed : r.error().kind();
    }

    std::string authed_url() const { return hub_->authenticated_url(full_name); }
    std::filesystem::path device() {
        auto d = scratch_ / "device";
        if (!std::filesystem::exists(d)) {
            testing::sh_ok("git clone -q " + authed_url() + " " + testing::quoted(d) + " 2>&1");
            testing::sh_ok("git checkout -q -B main", d);
        } else {
            testing::sh_ok("git pull -q --ff-only origin main", d);
        }
        return d;
    }
    void device_commit(const std::string& script) {
        auto d = device();
        testing::sh_ok(
            script + " && git add -A && git commit -qm device && git push -q origin HEAD:main", d);
    }
    std::string remote_main() const {
        auto r = testing::sh("git --git-dir=" + testing::quoted(hub_->bare(full_name)) +
                             " rev-parse main");
        return r.code == 0 ? r.out.substr(0, 40) : std::string();
    }
    std::string git(const std::string& args) const {
        return testing::sh("git " + args, worktree_).out;
    }
    std::optional<std::string> ref(const std::string& name) const {
        auto r = testing::sh("git rev-parse --verify -q " + name, worktree_);
        if (r.code != 0) {
            return std::nullopt;
        }
        return r.out.substr(0, 40);
    }
    RunContext context(const GitRunner& runner) const {
        return RunContext{runner, worktree_, settings_.github.lfs_pointer_version_line()};
    }
    std::string stash_list() const { return git("stash list --format=%s"); }
    std::vector<std::string> recovery_refs() const {
        std::vector<std::string> refs;
        std::string out = git("for-each-ref '--format=%(refname)' refs/kestravon/dev/recovery/");
        for (std::size_t pos = 0; pos < out.size();) {
            auto lf = out.find('\n', pos);
            refs.push_back(out.substr(pos, lf - pos));
            pos = lf + 1;
        }
        return refs;
    }
    // A git in front of the system's that, at the first command given `argument`, writes "<its
    // pid> <the credential cache's socket>" to `told` and sleeps instead of running it (its pid
    // leads a process group of its own); every other command runs as usual.
    std::filesystem::path git_stopping_at(const std::string& argument,
                                          const std::filesystem::path& told) const {
        const auto git = scratch_ / ("git-stopping-at" + argument);
        testing::write_file(git,
                            "#!/bin/sh\n"
                            "for a in \"$@\"; do\n"
                            "  case \"$a\" in *--socket=*) socket=\"${a##*--socket=}\";; esac\n"
                            "  if [ \"$a\" = " +
                                argument +
                                " ]; then\n"
                                "    echo \"$$ $socket\" > " +
                                testing::quoted(told) + ".new && mv " + testing::quoted(told) +
                                ".new " + testing::quoted(told) +
                                "\n"
                                "    exec sleep 600\n"
                                "  fi\n"
                                "done\n"
                                "exec /usr/bin/git \"$@\"\n");
        std::filesystem::permissions(git, std::filesystem::perms(0755));
        return git;
    }

    // A run in a child process of its own, held at the git command that wrote "<its pid> <the
    // credential cache's socket>" to `told`, as the git of git_stopping_at does.
    struct HeldRun {
        pid_t run = -1;
        pid_t git = 0;
        std::filesystem::path socket;
    };
    HeldRun run_held_at(const std::filesystem::path& told) {
        HeldRun held;
        held.run = ::fork();
        if (held.run == 0) {
            ::_exit(sync() ? 0 : 1);
        }
        EXPECT_GT(held.run, 0);
        EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(told); },
                                        std::chrono::seconds(60)));
        std::istringstream(testing::read_file(told)) >> held.git >> held.socket;
        return held;
    }

    // The first run: the worktree's files uploaded to the empty remote.
    void upload_first(const std::string& name = "notes.md") {
        testing::write_file(worktree_ / name, "first\n");
        auto r = sync_ok();
        ASSERT_EQ(r.state, DevelopmentSyncState::Uploaded) << r.message;
    }

    testing::TempDir scratch_;
    std::optional<testing::FakeHub> hub_;
    EngineSettings settings_;
    store::WorkspaceConfig record_;
    std::filesystem::path worktree_;
};

}  // namespace kestravon::dev_sync
