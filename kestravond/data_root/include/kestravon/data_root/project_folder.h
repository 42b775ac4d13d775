// The layout of one project's folder under the data root, "workspaces/<workspace id>/":
//
//   repo/                    the project's Git worktree
//   incoming/                batches of incoming changes held back for the user
//   baseline.json            the state of the last completed mapped sync
//   baseline.previous.json   the one before it
//   baseline.pending.json    uploads committed since the baseline, their push not yet confirmed
//   baseline.received.json   what runs since the baseline wrote into the mapped folders
//   baseline.converted.json  files of an older worktree written again as the repository holds
//                            them, since the baseline
//   copies.json              the folders a mapped sync's copies and removals are about to
//                            create, write temporaries in or empty
//   file-hashes.json         the hashes of a mapped sync's last inventories, beside the identity
//                            of each file they were read from
//   activity.json            the project's activity journal
//   recovery/                copies set aside before a layout migration or a rebinding
//   scratch/                 where a mapped sync builds its uploads' copies, off the worktree
//   worktree-undo/           the worktree files a mapped sync keeps to take its copies back
//   readme.saved             the readme the user saved, kept across a mapped sync's first Git
//   readme.saved.base        run, and the committed readme it replaced
//
// (The project record "workspace.json" belongs to its store, which also reads it from the data
// root itself for the older one-project layout.) This is the only place that names these
// entries; like the data root, a ProjectFolder is a value and nothing here touches the disk.
// The workspace id is used as given: callers hand it on only after checking its form.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestravon::data_root {

class ProjectFolder {
  public:
    static constexpr const char* kWorkspacesFolder = "workspaces";
    static constexpr const char* kRepoFolder = "repo";
    static constexpr const char* kIncomingFolder = "incoming";
    static constexpr const char* kBaselineFile = "baseline.json";
    static constexpr const char* kPreviousBaselineFile = "baseline.previous.json";
    static constexpr const char* kPendingBaselineFile = "baseline.pending.json";
    static constexpr const char* kReceivedBaselineFile = "baseline.received.json";
    static constexpr const char* kConvertedBaselineFile = "baseline.converted.json";
    static constexpr const char* kCopiesFile = "copies.json";
    static constexpr const char* kFileHashesFile = "file-hashes.json";
    static constexpr const char* kActivityFile = "activity.json";
    static constexpr const char* kRecoveryFolder = "recovery";
    static constexpr const char* kScratchFolder = "scratch";
    static constexpr const char* kWorktreeUndoFolder = "worktree-undo";
    static constexpr const char* kSavedReadmeFile = "readme.saved";
    static constexpr const char* kSavedReadmeBaseFile = "readme.saved.base";

    ProjectFolder(const std::filesystem::path& data_root, std::string_view workspace_id)
        : path_(data_root / kWorkspacesFolder / workspace_id) {}

    // <data root>/workspaces/<workspace id>
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path repo() const { return path_ / kRepoFolder; }
    [[nodiscard]] std::filesystem::path incoming() const { return path_ / kIncomingFolder; }
    [[nodiscard]] std::filesystem::path baseline_file() const { return path_ / kBaselineFile; }
    [[nodiscard]] std::filesystem::path previous_baseline_file() const {
        return path_ / kPreviousBaselineFile;
    }
    [[nodiscard]] std::filesystem::path pending_baseline_file() const {
        return path_ / kPendingBaselineFile;
    }
    [[nodiscard]] std::filesystem::path received_baseline_file() const {
        return path_ / kReceivedBaselineFile;
    }
    [[nodiscard]] std::filesystem::path converted_baseline_file() const {
        return path_ / kConvertedBaselineFile;
    }
    [[nodiscard]] std::filesystem::path copies_file() const { return path_ / kCopiesFile; }
    [[nodiscard]] std::filesystem::path file_hashes_file() const { return path_ / kFileHashesFile; }
    [[nodiscard]] std::filesystem::path activity_file() const { return path_ / kActivityFile; }
    [[nodiscard]] std::filesystem::path recovery() const { return path_ / kRecoveryFolder; }
    [[nodiscard]] std::filesystem::path scratch() const { return path_ / kScratchFolder; }
    [[nodiscard]] std::filesystem::path worktree_undo() const {
        return path_ / kWorktreeUndoFolder;
    }
    [[nodiscard]] std::filesystem::path saved_readme_file() const {
        return path_ / kSavedReadmeFile;
    }
    [[nodiscard]] std::filesystem::path saved_readme_base_file() const {
        return path_ / kSavedReadmeBaseFile;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace kestravon::data_root
