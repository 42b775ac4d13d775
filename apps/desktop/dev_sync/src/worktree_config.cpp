/*
 * Prepares and checks the Git folder of a worktree: its local configuration, its attributes file
 * and the marker naming the repository it belongs to. A new folder is built apart from the
 * worktree: the marker and configuration have to be there before `sync_prepared_git_metadata`
 * flushes them, and `install_prepared_git` then moves the folder into place with one rename. The
 * checks look at a file's metadata without following links before they read it. Trouble with files
 * is reported as `WorkspaceStateUnsafe`, while errors from running Git are passed on as they are.
 */
#include "kestravon/dev_sync/worktree_config.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestravon/domain/utf8.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

// The fixed parts of the marker take 22 bytes, which leaves 490 for the repository name; a marker
// with a longer one would be written but then refused by the check.
constexpr std::size_t marker_limit = 512;

}  // namespace

// Used for writing and for checking, where the bytes must match exactly, so a change to this text
// makes existing markers fail.
std::string owner_marker_text(std::string_view repository_full_name) {
    return fmt::format("version=1\nrepository={}\n", repository_full_name);
}

namespace {

// Each key of the local configuration with its values, keys as Git prints them (section and
// name in lower case).
SyncExpected<std::map<std::string, std::vector<std::string>>> local_config(
    const GitRunner& runner, const std::filesystem::path& worktree) {
    // With "-z" Git ends each entry with a NUL and puts a line feed between key and value, so a
    // value may itself contain line feeds.
    auto out = runner.run_with_input(git_args(worktree, {"config", "--local", "--list", "-z"}),
                                     std::nullopt, git_time_limit);
    if (!out) {
        return std::unexpected(out.error());
    }
    std::map<std::string, std::vector<std::string>> entries;
    if (out->status != 0 || out->truncated) {
        return entries;  // read as empty: every setting is written, as without this read
    }
    std::string_view rest = out->stdout_bytes;
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        std::string_view entry = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
        auto lf = entry.find('\n');
        // The first line feed ends the key. "user.name\nA" gives "user.name" with "A"; a key set
        // without a value has no line feed and is kept with an empty string.
        std::string key(entry.substr(0, lf));
        std::string value =
            lf == std::string_view::npos ? std::string() : std::string(entry.substr(lf + 1));
        entries[key].push_back(std::move(value));
    }
    return entries;
}

}  // namespace

// Writes only the settings that differ from what Git lists, then the attributes file. It stops at
// the first failure and leaves earlier settings written; a repeated call finds those in place and
// skips them.
SyncExpected<void> configure_worktree(const GitRunner& runner,
                                      const std::filesystem::path& worktree, std::string_view login,
                                      std::string_view noreply_mail_domain) {
    std::string name = fmt::format("Kestravon (@{})", login);
    std::string email = fmt::format("{}@{}", login, noreply_mail_domain);
    struct Setting {
        std::string key;  // as Git lists it
        // The value has to come last, as the comparison below reads it from `args.back()`.
        std::vector<std::string> args;
    };
    // Keys are in lower case to match the listing: "core.precomposeUnicode" is listed as
    // "core.precomposeunicode", and with the capital it would not be found and would be written on
    // each call.
    std::vector<Setting> settings = {
        {"user.name", git_args(worktree, {"config", "user.name", name})},
        {"user.email", git_args(worktree, {"config", "user.email", email})},
        {"core.autocrlf", git_args(worktree, {"config", "core.autocrlf", "false"})},
        {"core.precomposeunicode",
         git_args(worktree, {"config", "core.precomposeUnicode", "true"})},
    };
    // "--skip" makes checkouts leave pointer files as they are instead of downloading their
    // content, and "required" turns a failing filter into an error. Without Git LFS, filter
    // settings already present are left alone.
    if (runner.git_lfs()) {
        settings.push_back(
            {"filter.lfs.clean",
             git_args(worktree, {"config", "--local", "filter.lfs.clean", "git-lfs clean -- %f"})});
        settings.push_back(
            {"filter.lfs.smudge", git_args(worktree, {"config", "--local", "filter.lfs.smudge",
                                                      "git-lfs smudge --skip -- %f"})});
        settings.push_back(
            {"filter.lfs.process", git_args(worktree, {"config", "--local", "filter.lfs.process",
                                                       "git-lfs filter-process --skip"})});
        settings.push_back(
            {"filter.lfs.required",
             git_args(worktree, {"config", "--local", "filter.lfs.required", "true"})});
    }
    // Read once; a setting that already holds exactly its value is not written again, since
    // writing it would leave the same file.
    KESTRAVON_TRY(current, local_config(runner, worktree));
    for (const auto& setting : settings) {
        // A key listed with several values does not count as set, even when one of them is the
        // right one.
        auto found = current->find(setting.key);
        if (found != current->end() && found->second.size() == 1 &&
            found->second.front() == setting.args.back()) {
            continue;
        }
        if (auto done = runner.success(setting.args); !done) {
            return std::unexpected(done.error());
        }
    }
    return write_worktree_attributes(worktree / ".git");
}

namespace {

// `worktree_attributes_text` must fit in this, or the file written below would be refused on the
// next call.
constexpr std::size_t attributes_limit = 4096;

// The attributes file's text: nothing when it is absent, else it must be a regular file of
// one link and at most `attributes_limit` bytes.
SyncExpected<std::optional<std::string>> attributes_if_present(
    const std::filesystem::path& git_folder) {
    const std::filesystem::path path = git_folder / "info" / "attributes";
    KESTRAVON_TRY(meta, metadata_if_present(path));
    if (!meta->has_value()) {
        return std::optional<std::string>();
    }
    // The metadata describes a link itself, so a symbolic link fails the test for a regular file.
    // A second hard link would let the content change through another name.
    if (!S_ISREG((*meta)->st_mode) || (*meta)->st_nlink != 1 ||
        static_cast<std::uint64_t>((*meta)->st_size) > attributes_limit) {
        return fail(K::WorkspaceStateUnsafe);
    }
    auto text = support::read_regular_file(path, attributes_limit);
    if (!text) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return std::optional<std::string>(std::move(*text));
}

}  // namespace

// An absent file passes; one that is present must hold exactly the expected text.
SyncExpected<void> validate_worktree_attributes(const std::filesystem::path& git_folder) {
    KESTRAVON_TRY(text, attributes_if_present(git_folder));
    if (text->has_value() && **text != worktree_attributes_text) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

// Replaces a regular file whose text differs, but fails on anything `attributes_if_present`
// refuses instead of overwriting it.
SyncExpected<void> write_worktree_attributes(const std::filesystem::path& git_folder) {
    KESTRAVON_TRY(text, attributes_if_present(git_folder));
    if (text->has_value() && **text == worktree_attributes_text) {
        return {};
    }
    const std::filesystem::path info = git_folder / "info";
    // EEXIST is also the answer when the name is a file or a link; opening it as a folder without
    // following links then refuses those.
    if (::mkdir(info.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // The steps below go through this descriptor, so they stay in the same folder even if the path
    // comes to name another.
    auto folder = support::open_directory(info, support::FollowLinks::No);
    if (!folder) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // One fixed name: what a run killed while writing left is simply written over.
    constexpr const char* temporary = "attributes.kestravon-new";
    support::UniqueFd fd(::openat(folder->get(), temporary,
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The order matters: the text is flushed before the rename, so after a crash "attributes" does
    // not name a half-written file, and flushing the folder makes the rename itself last.
    // `release` hands the descriptor over so that it is closed once and the result of closing can
    // be checked.
    if (!fd || support::write_all(fd.get(), worktree_attributes_text) != 0 ||
        support::FileOps::system().flush(fd.get()) != 0 || ::close(fd.release()) != 0 ||
        ::renameat(folder->get(), temporary, folder->get(), "attributes") != 0 ||
        support::FileOps::system().flush_directory(folder->get()) != 0) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

SyncExpected<void> write_owner_marker_at(const std::filesystem::path& git_folder,
                                         std::string_view repository_full_name) {
    std::filesystem::path path = git_folder / owner_marker_name;
    // O_EXCL makes this fail when a marker exists, so a folder's owner is not changed by writing
    // over it. The folder entry is not flushed here; `sync_prepared_git_metadata` does that.
    support::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(K::WorkspaceStateUnsafe);
    }
    std::string text = owner_marker_text(repository_full_name);
    if (support::write_all(fd.get(), text) != 0 ||
        support::FileOps::system().flush(fd.get()) != 0) {
        return fail(K::WorkspaceStateUnsafe);
    }
    if (::close(fd.release()) != 0) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

// Unlike the attributes file, a missing marker is a failure.
SyncExpected<void> validate_owner_marker_at(const std::filesystem::path& git_folder,
                                            std::string_view repository_full_name) {
    std::filesystem::path path = git_folder / owner_marker_name;
    struct stat st {};
    // Mode 0600, as written above, leaves no bits under 0077; 0640 leaves 0040 and is refused,
    // since the group could read it.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > marker_limit || st.st_nlink != 1 ||
        (st.st_mode & 0077) != 0) {
        return fail(K::WorkspaceStateUnsafe);
    }
    auto text = support::read_regular_file(path, marker_limit);
    if (!text || !domain::utf8::is_valid(*text) ||
        *text != owner_marker_text(repository_full_name)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

SyncExpected<void> validate_owner_marker(const std::filesystem::path& worktree,
                                         std::string_view repository_full_name) {
    return validate_owner_marker_at(worktree / ".git", repository_full_name);
}

// Each entry must exist, so this fails if the marker has not been written yet. For "objects" and
// "refs" only the folders themselves are flushed, not the files below them.
SyncExpected<void> sync_prepared_git_metadata(const std::filesystem::path& git_folder) {
    // "." is the Git folder itself and comes last, after the entries it names.
    static constexpr std::string_view entries[] = {"HEAD",    "config", owner_marker_name,
                                                   "objects", "refs",   "."};
    for (std::string_view entry : entries) {
        std::filesystem::path path = git_folder / entry;
        support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            return fail(K::WorkspaceStateUnsafe);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            return fail(K::WorkspaceStateUnsafe);
        }
        int flushed = S_ISDIR(st.st_mode) ? support::FileOps::system().flush_directory(fd.get())
                                          : support::FileOps::system().flush(fd.get());
        if (flushed != 0) {
            return fail(K::WorkspaceStateUnsafe);
        }
    }
    return {};
}

// Both folders must be on the same file system, as a rename cannot cross from one to another.
SyncExpected<void> install_prepared_git(const std::filesystem::path& prepared,
                                        const std::filesystem::path& worktree) {
    auto from = support::open_directory(prepared, support::FollowLinks::No);
    if (!from) {
        return fail(K::WorkspaceStateUnsafe);
    }
    auto to = support::open_directory(worktree, support::FollowLinks::No);
    if (!to) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // RENAME_NOREPLACE makes the kernel refuse when the worktree already has a ".git", with no gap
    // between a check and the move.
    if (::renameat2(from->get(), ".git", to->get(), ".git", RENAME_NOREPLACE) != 0) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // Makes the new name survive a crash. When this fails the move has already happened, so an
    // error from here does not mean that ".git" is still in `prepared`.
    if (support::FileOps::system().flush_directory(to->get()) != 0) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

// Describes a link itself, not its target. Only ENOENT counts as absent, which includes a missing
// parent such as "info"; other errors, such as a folder that may not be searched, are failures, so
// that "cannot tell" is not taken for "not there".
SyncExpected<std::optional<struct stat>> metadata_if_present(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return std::optional<struct stat>(st);
    }
    if (errno == ENOENT) {
        return std::optional<struct stat>();
    }
    return fail(K::WorkspaceStateUnsafe);
}

}  // namespace kestravon::dev_sync
