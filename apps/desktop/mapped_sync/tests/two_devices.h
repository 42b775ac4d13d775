// Two simulated devices syncing one repository on the loopback Git host, shared by the scenario
// tests of the mapped sync run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestravon/data_root/data_root.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/dev_sync/sync.h"
#include "kestravon/document_review/document_review.h"
#include "kestravon/mapped_sync/run.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/fault_ops.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::mapped_sync::scenario {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::files_below;
using testing::quoted;
using testing::read_file;
using testing::sh;
using testing::sh_ok;
using testing::TempDir;
using testing::write_file;
using Outcome = MappedSyncOutcome;

// The hub is created with this token and each run is handed the same one, so both ends of the
// loopback connection agree.
inline const std::string token = "ghs_mappedRunToken0123456789";
inline const std::string full_name = "octo/project";

// Builds the text a failed expectation prints: the error's name and code, and for a Git error also
// the kind of the underlying failure, since the outer code alone does not carry it.
inline std::string error_code(const MappedSyncResultOf<MappedSyncResult>& r) {
    if (r) {
        return "(success)";
    }
    std::string text = std::string(r.error().name()) + " " + std::string(r.error().code());
    if (const auto* git = r.error().get_if<MappedSyncError::Git>()) {
        text += " " + std::string(dev_sync::kind_name(git->error.kind()));
    }
    return text;
}

// Strips the whole run of newlines at the end, so "msg\n\n" becomes "msg"; newlines inside the
// text stay, and an empty text is returned as it is.
inline std::string without_final_newlines(std::string text) {
    while (text.ends_with('\n')) {
        text.pop_back();
    }
    return text;
}

// One simulated device: its own home with its own data root and two mapped folders, one for
// project files and one for project knowledge, syncing the hub's one repository.
struct Device {
    fs::path home;
    fs::path data_root;
    fs::path files;      // mapped to "project-files"
    fs::path knowledge;  // mapped to "knowledge"
    store::WorkspaceConfig config;

    // Rebuilt from `data_root` and `config` on each call, so the paths below follow those two
    // fields and mean something only once make_device has filled them.
    [[nodiscard]] data_root::ProjectFolder project() const {
        return {data_root, config.workspace_id};
    }
    [[nodiscard]] fs::path folder() const { return project().path(); }
    [[nodiscard]] fs::path worktree() const { return project().repo(); }
    [[nodiscard]] fs::path incoming() const { return project().incoming(); }
    [[nodiscard]] fs::path baseline_file() const { return project().baseline_file(); }
    [[nodiscard]] std::vector<fs::path> batches() const {
        // A missing incoming folder counts as no batches. The order is whatever the directory
        // iterator yields, so sort before comparing more than one entry.
        std::vector<fs::path> out;
        if (fs::is_directory(incoming())) {
            for (const auto& entry : fs::directory_iterator(incoming())) {
                out.push_back(entry.path());
            }
        }
        return out;
    }
};

// Fixture with one hub and devices "a" and "b". A test edits a device's mapped folders, runs sync
// or accept for it, then inspects the folders, the worktree or the hub's bare repository. Both
// devices share `settings_`, hence also the review worker and its record.
class TwoDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hub has to exist before its base address can be copied into the settings, and the
        // repository before a device first syncs.
        hub_.emplace(scratch_ / "hub", token);
        hub_->create_repository(full_name);
        settings_.engine.github.web_base = hub_->base();
        settings_.engine.github.git_remote_base = hub_->base();
        settings_.engine.programs.program_folder = testing::shim_folder();
        // Wraps the fake worker: it notes the path, runs the test's hook if one is set, then
        // extracts. The hook thus acts in the middle of a run, while a document is being reviewed.
        settings_.review_worker = [this](const fs::path& before, const fs::path& after,
                                         std::string_view path) {
            reviewed_.emplace_back(path);
            if (during_review_) {
                // The hook is taken out before it is called, so it fires once, and a hook that
                // itself starts a sync with a review does not call itself again.
                auto hook = std::exchange(during_review_, nullptr);
                hook();
            }
            return document_review::extract_with_executable(testing::fake_review_worker(), before,
                                                            after, path);
        };
        a_ = make_device("a");
        b_ = make_device("b");
    }

    // `files_at`: the project files' folder somewhere else than in the device's home.
    Device make_device(const std::string& name, std::optional<fs::path> files_at = std::nullopt) {
        Device d;
        d.home = scratch_ / name;
        d.data_root = data_root::data_root_for_home(d.home.string());
        d.files = files_at.value_or(d.home / "Documents" / "Project");
        d.knowledge = d.home / "Notes";
        fs::create_directories(d.files);
        fs::create_directories(d.knowledge);
        // Repository folder names and workspace arguments are the same for every device; only the
        // local folders differ. That is what makes the devices two views of one repository.
        auto files = store::WorkspaceMapping::create(
            "files", store::WorkspaceMappingKind::SharedFiles, d.files, "project-files");
        auto knowledge = store::WorkspaceMapping::create(
            "knowledge", store::WorkspaceMappingKind::KnowledgeBase, d.knowledge, "knowledge");
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(files && knowledge);
        auto config = store::WorkspaceConfig::new_with_mappings("octo", 7, 42, full_name,
                                                                {*files, *knowledge});
        EXPECT_TRUE(config);
        d.config = *config;
        return d;
    }

    MappedSyncResultOf<MappedSyncResult> sync(const Device& d) {
        support::SecretBuffer secret(token);
        return sync_mapped_workspace(d.data_root, d.config, secret, settings_);
    }
    MappedSyncResultOf<MappedSyncResult> accept(const Device& d) {
        support::SecretBuffer secret(token);
        return accept_one_sided_changes(d.data_root, d.config, secret, settings_);
    }
    // Runs device `d`'s sync in a child killed just before (or after) the file step `chosen`
    // picks; false when the run never got there.
    bool sync_killed(const Device& d, const testing::StoppingWhenOps::Choice& chosen,
                     testing::Stop stop) {
        return testing::run_killed_when(chosen, stop, [&](support::FileOps& ops) {
            // Works on a copy, because `ops` belongs to this callback and a pointer to it must not
            // stay behind in the shared settings.
            MappedSyncSettings settings = settings_;
            settings.file_ops = &ops;
            support::SecretBuffer secret(token);
            (void)sync_mapped_workspace(d.data_root, d.config, secret, settings);
        });
    }
    // A failed run is recorded with its error text but does not stop the test; the caller then
    // gets a default-constructed result.
    MappedSyncResult sync_ok(const Device& d) {
        auto r = sync(d);
        EXPECT_TRUE(r) << error_code(r);
        return r.value_or(MappedSyncResult{});
    }

    // The commit id of main, cut to its 40 hexadecimal digits to drop the newline git prints;
    // empty when git fails, for instance while main does not exist yet.
    [[nodiscard]] std::string remote_main() const {
        auto r = sh("git --git-dir=" + quoted(hub_->bare(full_name)) + " rev-parse main");
        return r.code == 0 ? r.out.substr(0, 40) : std::string();
    }
    // The output is returned unchanged, final newline included, and the exit status is not looked
    // at; ask remote_has whether the path exists.
    [[nodiscard]] std::string remote_file(const std::string& path) const {
        return sh("git --git-dir=" + quoted(hub_->bare(full_name)) + " show main:" + path).out;
    }
    // `cat-file -e` prints nothing for an object that exists and answers through its exit status.
    [[nodiscard]] bool remote_has(const std::string& path) const {
        return sh("git --git-dir=" + quoted(hub_->bare(full_name)) + " cat-file -e main:" + path)
                   .code == 0;
    }
    [[nodiscard]] std::string remote_message() const {
        return without_final_newlines(
            sh("git --git-dir=" + quoted(hub_->bare(full_name)) + " log -1 --format=%B main").out);
    }
    // A plain clone on a third machine that commits and pushes by hand.
    void push_from_elsewhere(const std::string& script) {
        // The first call clones and later ones fast-forward, so the script starts from the current
        // main and its push is a fast-forward too. The script runs inside the clone and must
        // change something, as git refuses an empty commit.
        auto d = scratch_ / "elsewhere";
        const std::string url = hub_->authenticated_url(full_name);
        if (!fs::exists(d)) {
            sh_ok("git clone -q " + url + " " + quoted(d) + " 2>&1");
        } else {
            sh_ok("git pull -q --ff-only origin main 2>&1", d);
        }
        sh_ok(script + " && git add -A && git commit -qm elsewhere && git push -q origin HEAD:main",
              d);
    }

    // Both devices' mapped folders hold the same files, and so does the repository's part of
    // each mapping.
    void expect_devices_equal() {
        // Folder b is not compared with its own worktree directly: a equals b, a equals a's
        // worktree, and the two worktrees are equal, so the rest follows.
        EXPECT_EQ(files_below(a_.files), files_below(b_.files));
        EXPECT_EQ(files_below(a_.knowledge), files_below(b_.knowledge));
        EXPECT_EQ(files_below(a_.files), files_below(a_.worktree() / "project-files"));
        EXPECT_EQ(files_below(a_.knowledge), files_below(a_.worktree() / "knowledge"));
        EXPECT_EQ(files_below(b_.worktree() / "project-files"),
                  files_below(a_.worktree() / "project-files"));
        EXPECT_EQ(files_below(b_.worktree() / "knowledge"),
                  files_below(a_.worktree() / "knowledge"));
    }

    // Both devices hold the same two files, synchronised and with a baseline.
    void both_in_step() {
        // The order matters: a uploads into the still empty repository, and only then has b
        // something to download.
        write_file(a_.files / "notes.md", "one\ntwo\n");
        write_file(a_.knowledge / "glossary.md", "term\n");
        ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
        ASSERT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);
        ASSERT_EQ(read_file(b_.files / "notes.md"), "one\ntwo\n");
        // Forgets reviews from the preparation, so a test sees only those its own steps cause.
        reviewed_.clear();
    }

    // Declared first and so destroyed last: the hub and the devices keep their files below this
    // folder.
    TempDir scratch_;
    std::optional<FakeHub> hub_;
    MappedSyncSettings settings_;
    // Paths handed to the review worker, in call order, across both devices.
    std::vector<std::string> reviewed_;
    // Set by a test just before the run it should interrupt; empty again once it has fired.
    std::function<void()> during_review_;
    Device a_;
    Device b_;
};

// Every hidden name below a folder (".git" itself left out): temporaries a run left behind.
inline std::vector<std::string> hidden_names(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) {
        return out;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // `.git` may be a folder or, in a linked worktree, a file; either way it is not listed,
        // and a folder is not entered.
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        // Only the entry's own name is tested: ".tmp/a" yields ".tmp" but not the file in it,
        // while "docs/.x" is found.
        if (it->path().filename().string().starts_with('.')) {
            out.push_back(fs::relative(it->path(), root).string());
        }
    }
    return out;
}

}  // namespace kestravon::mapped_sync::scenario
