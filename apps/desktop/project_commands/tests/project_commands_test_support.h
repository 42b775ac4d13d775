// The project commands' world: the setup tests' world (temporary HOME, fakehub, fake keychain,
// one SetupRuntime) with a project of two mapped folders, its worktree, a signed-in account
// and the project's repository on the hub.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "kestravon/data_root/project_folder.h"
#include "kestravon/testing/git_environment.h"
#include "kestravon/testing/shell.h"
#include "setup_test_support.h"

namespace kestravon::project_commands {

inline constexpr const char* kAccessToken = "gho_projectCommands0123";

class ProjectCommandsTest : public setup::SetupTest, public ::testing::Test {
  protected:
    // Project 1 on "octo/notes" (installation 7, repository 11) with "project-files" and
    // "project-knowledge" mapped to folders under the temporary HOME; active.
    store::WorkspaceConfig add_project() {
        files_ = dir_ / "home" / "Files";
        knowledge_ = dir_ / "home" / "Knowledge";
        std::filesystem::create_directories(files_);
        std::filesystem::create_directories(knowledge_);
        store::WorkspaceConfig c = project(1, 7, 11, "octo/notes", "octo");
        c.local_root = files_;
        c.mappings = {testing::mapping("files", store::WorkspaceMappingKind::SharedFiles, files_,
                                       "project-files"),
                      testing::mapping("knowledge", store::WorkspaceMappingKind::KnowledgeBase,
                                       knowledge_, "project-knowledge")};
        save(c, store::MakeActive::Yes);
        std::filesystem::create_directories(worktree(c));
        return c;
    }
    [[nodiscard]] std::filesystem::path worktree(const store::WorkspaceConfig& c) const {
        return data_root::ProjectFolder(data_root(), c.workspace_id).repo();
    }

    void sign_in() const { SetupTest::sign_in(kAccessToken); }
    [[nodiscard]] std::string git_url(const std::string& full_name) const {
        return SetupTest::git_url(full_name, kAccessToken);
    }
    // Commits the files from a plain clone of another device and pushes them to main; returns
    // the new commit. The repository is created on the first call.
    std::string push_files(const std::string& full_name,
                           const std::map<std::string, std::string>& files,
                           const std::string& message = "device") {
        const auto work = dir_ / ("device-" + std::to_string(pushes_++));
        if (!std::filesystem::exists(hub_->bare(full_name))) {
            hub_->create_repository(full_name);
        }
        testing::sh_ok("git clone -q " + git_url(full_name) + " " + testing::quoted(work) +
                       " 2>/dev/null || git init -q -b main " + testing::quoted(work));
        for (const auto& [path, text] : files) {
            testing::write_file(work / path, text);
        }
        testing::sh_ok("git checkout -q -B main && git add -A && git commit -qm " +
                           testing::quoted(message) + " && git push -q " + git_url(full_name) +
                           " HEAD:main",
                       work);
        return remote_head(full_name);
    }
    [[nodiscard]] std::string remote_head(const std::string& full_name) const {
        auto r = testing::sh("git --git-dir=" + testing::quoted(hub_->bare(full_name)) +
                             " rev-parse main");
        return r.code == 0 ? r.out.substr(0, 40) : std::string();
    }
    // How many REST requests went to the repository API.
    [[nodiscard]] std::size_t repository_requests() const {
        std::size_t n = 0;
        for (const auto& r : hub_->requests()) {
            if (r["path"].get<std::string>().starts_with("/repos/")) {
                ++n;
            }
        }
        return n;
    }

    std::filesystem::path files_;
    std::filesystem::path knowledge_;
    int pushes_ = 0;
};

}  // namespace kestravon::project_commands
