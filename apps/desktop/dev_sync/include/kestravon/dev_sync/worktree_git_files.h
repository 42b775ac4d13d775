// The files the engine keeps in a managed worktree's Git folder (the attributes file that keeps
// every file's bytes, the owner marker, the marker of a checkout to be done again), and the two
// steps that publish a freshly built repository into a worktree. The local configuration is
// worktree_settings.h's, read through git_config_file.h.
//
// The owner marker ".git/kestravon-dev-owner" names the repository the engine built the
// worktree for; it is written once, exclusively, into a repository still being prepared, and
// afterwards only validated (exact text, regular file, one link, nothing for group or others).
// A prepared ".git" is flushed to disk and then moved into the worktree by one no-replace
// rename, so a worktree either has the whole repository or none. Every file-system failure
// here is WorkspaceStateUnsafe; failing Git commands report the runner's error.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/dev_sync/outcome.h"

namespace kestravon::dev_sync {

inline constexpr std::string_view owner_marker_name = "kestravon-dev-owner";

[[nodiscard]] std::string owner_marker_text(std::string_view repository_full_name);

// What a worktree's ".git/info/attributes" holds, which outranks the repository's own
// attributes: every path is checked out and staged byte for byte, whatever a ".gitattributes"
// of the repository asks (line endings, expanded keywords, another encoding), so the mapped
// folders hold the repository's bytes. Only the managed block's large-file filter still applies.
inline constexpr std::string_view worktree_attributes_text =
    "* -text -eol -ident -working-tree-encoding\n";

// ".git/info/attributes" absent, or a regular file of one link holding exactly the text above;
// anything else is WorkspaceStateUnsafe.
[[nodiscard]] SyncExpected<void> validate_worktree_attributes(
    const std::filesystem::path& git_folder);
// Writes the text above there (through a temporary renamed into place) unless it is there.
[[nodiscard]] SyncExpected<void> write_worktree_attributes(const std::filesystem::path& git_folder);
// Whether ".git/info/attributes" exists (a worktree made before the engine wrote it has none).
[[nodiscard]] SyncExpected<bool> worktree_attributes_present(
    const std::filesystem::path& git_folder);

// Takes the attributes file away again (absent already is fine); it must be the engine's own.
[[nodiscard]] SyncExpected<void> remove_worktree_attributes(
    const std::filesystem::path& git_folder);

// The tracked files that a worktree without the attributes file holds as the repository's own
// attributes converted them on checkout (an expanded $Id$, CRLF line ends, another encoding) and
// that have no change of their own, as their index entries ("<mode> <object> <stage>\t<path>");
// asked while those attributes still apply, so before the file is written. Files the large-file
// filter owns are left out. The attributes are asked in batches that each answer well within
// what a run keeps of a child's output; an answer that still does not fit, or is not the one
// asked for, is GitInternalFailed, so that no converted file is taken for one that is not.
[[nodiscard]] SyncExpected<std::vector<std::string>> converted_checkouts(
    const GitRunner& runner, const std::filesystem::path& worktree);
// Writes those files again from the index, byte for byte once the attributes file is there, and
// records their new sizes and times in the index.
[[nodiscard]] SyncExpected<void> check_out_again(const GitRunner& runner,
                                                 const std::filesystem::path& worktree,
                                                 const std::vector<std::string>& entries);

// ".git/kestravon-dev-checkout-again": written, and flushed to disk, before the attributes file
// of a worktree whose converted files are to be checked out again, and removed once they are.
// A run killed in between leaves it, and the next run takes the attributes file away and looks
// for converted files again, instead of leaving their converted bytes for good.
inline constexpr std::string_view checkout_again_marker_name = "kestravon-dev-checkout-again";
// Whether the marker is there; anything but a regular file of that name is WorkspaceStateUnsafe.
[[nodiscard]] SyncExpected<bool> checkout_again_pending(const std::filesystem::path& git_folder);
[[nodiscard]] SyncExpected<void> mark_checkout_again(const std::filesystem::path& git_folder);
// Removes the marker (absent already is fine) and flushes its folder.
[[nodiscard]] SyncExpected<void> clear_checkout_again(const std::filesystem::path& git_folder);

[[nodiscard]] SyncExpected<void> write_owner_marker_at(const std::filesystem::path& git_folder,
                                                       std::string_view repository_full_name);
[[nodiscard]] SyncExpected<void> validate_owner_marker_at(const std::filesystem::path& git_folder,
                                                          std::string_view repository_full_name);
// The marker of the worktree's own ".git".
[[nodiscard]] SyncExpected<void> validate_owner_marker(const std::filesystem::path& worktree,
                                                       std::string_view repository_full_name);

[[nodiscard]] SyncExpected<void> sync_prepared_git_metadata(
    const std::filesystem::path& git_folder);
[[nodiscard]] SyncExpected<void> install_prepared_git(const std::filesystem::path& prepared,
                                                      const std::filesystem::path& worktree);

// lstat of the path: the metadata, nothing when it does not exist, else WorkspaceStateUnsafe.
[[nodiscard]] SyncExpected<std::optional<struct stat>> metadata_if_present(
    const std::filesystem::path& path);

}  // namespace kestravon::dev_sync
