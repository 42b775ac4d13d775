// The repository configuration every managed worktree carries, its owner marker, and the two
// steps that publish a freshly built repository into a worktree.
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

// Writes user.name, user.email, core.autocrlf, core.precomposeUnicode and, with git-lfs, the
// four filter.lfs settings, stopping at the first failing command; then the worktree's
// attributes file, when it does not hold its text yet.
[[nodiscard]] SyncExpected<void> configure_worktree(const GitRunner& runner,
                                                    const std::filesystem::path& worktree,
                                                    std::string_view login,
                                                    std::string_view noreply_mail_domain);

// ".git/info/attributes" absent, or a regular file of one link holding exactly the text above;
// anything else is WorkspaceStateUnsafe.
[[nodiscard]] SyncExpected<void> validate_worktree_attributes(
    const std::filesystem::path& git_folder);
// Writes the text above there (through a temporary renamed into place) unless it is there.
[[nodiscard]] SyncExpected<void> write_worktree_attributes(const std::filesystem::path& git_folder);
// Whether ".git/info/attributes" exists (a worktree made before the engine wrote it has none).
[[nodiscard]] SyncExpected<bool> worktree_attributes_present(
    const std::filesystem::path& git_folder);

// The tracked files that a worktree without the attributes file holds as the repository's own
// attributes converted them on checkout (an expanded $Id$, CRLF line ends, another encoding) and
// that have no change of their own, as their index entries ("<mode> <object> <stage>\t<path>");
// asked while those attributes still apply, so before the file is written. Files the large-file
// filter owns are left out. None when Git's answers would not fit what a run keeps of them:
// those files then keep their bytes until they change.
[[nodiscard]] SyncExpected<std::vector<std::string>> converted_checkouts(
    const GitRunner& runner, const std::filesystem::path& worktree);
// Writes those files again from the index, byte for byte once the attributes file is there, and
// records their new sizes and times in the index.
[[nodiscard]] SyncExpected<void> check_out_again(const GitRunner& runner,
                                                 const std::filesystem::path& worktree,
                                                 const std::vector<std::string>& entries);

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
