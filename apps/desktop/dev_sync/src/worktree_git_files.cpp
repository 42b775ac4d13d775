/*
 * Keeps the engine's own small files inside a worktree's Git folder (the attributes file under
 * info, the owner marker and the checkout-again marker) and has Git write converted files again.
 * converted_checkouts returns raw index entries and check_out_again takes them back in the same
 * form. No state is held in memory between calls: what a later run needs to know is on disk, so
 * the order of writes and flushes matters. A prepared Git folder is flushed first and then renamed
 * into the worktree.
 */
#include "kestravon/dev_sync/worktree_git_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestravon/domain/utf8.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

// A longer owner marker is refused from its metadata, and the read is given the same bound in case
// the file grows in between.
constexpr std::size_t marker_limit = 512;

}  // namespace

// Writing and validating share this one form: for "a/b" it is the line "version=1" and the line
// "repository=a/b", each ended by a line feed. Validation compares the whole text, so a change
// here makes existing markers fail; marker_full_name spells out the same head and must change with
// it.
std::string owner_marker_text(std::string_view repository_full_name) {
    return fmt::format("version=1\nrepository={}\n", repository_full_name);
}

namespace {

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
    // The metadata comes from lstat, so a symbolic link shows as itself and fails the regular-file
    // test. A second hard link would let the text be changed through another name.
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

// Accepts an absent file or one equal byte for byte to worktree_attributes_text. Other text is
// taken as not the engine's and refused, which remove_worktree_attributes relies on before it
// deletes.
SyncExpected<void> validate_worktree_attributes(const std::filesystem::path& git_folder) {
    KESTRAVON_TRY(text, attributes_if_present(git_folder));
    if (text->has_value() && **text != worktree_attributes_text) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

// Looks at the name alone: a link, a folder or a file with foreign text counts as present too.
// Whether the text is the engine's is for validate_worktree_attributes to say.
SyncExpected<bool> worktree_attributes_present(const std::filesystem::path& git_folder) {
    KESTRAVON_TRY(meta, metadata_if_present(git_folder / "info" / "attributes"));
    return meta->has_value();
}

namespace {

// The NUL-separated fields of a "-z" answer.
std::vector<std::string_view> nul_fields(std::string_view bytes) {
    // The fields are views into `bytes`, so the answer they were cut from must outlive them. A NUL
    // at the end adds no empty field, while two in a row give one.
    std::vector<std::string_view> fields;
    while (!bytes.empty()) {
        const auto nul = bytes.find('\0');
        // With no NUL left, `nul` is npos and substr takes the rest, so a last field without its
        // terminator is kept.
        fields.push_back(bytes.substr(0, nul));
        bytes = nul == std::string_view::npos ? std::string_view{} : bytes.substr(nul + 1);
    }
    return fields;
}

// The attributes that make a checkout write other bytes than the repository holds, and the
// large-file filter, whose files are not ours to write again.
constexpr std::array<std::string_view, 4> conversion_attributes = {
    "ident", "eol", "working-tree-encoding", "filter"};

// What one "check-attr" call is asked at most. Its answer repeats each path once per attribute,
// with the attribute's name and value, so a batch of this size answers well within what a run
// keeps of a child's output even with long attribute values.
constexpr std::size_t conversion_batch_paths = 512;
constexpr std::size_t conversion_batch_bytes = 64 * 1024;

// Whether a checkout converts each of `paths` under the attributes that apply now (an expanded
// $Id$, CRLF line ends, another encoding) and the large-file filter does not own it. An answer
// that is cut off or not the one asked for fails.
SyncExpected<std::vector<bool>> converted_on_checkout(const GitRunner& runner,
                                                      const std::filesystem::path& worktree,
                                                      const std::vector<std::string_view>& paths) {
    // Paths travel through standard input, each ended by a NUL, so spaces and line feeds in names
    // need no quoting and the argument list stays short.
    std::string input;
    for (std::string_view path : paths) {
        input.append(path);
        input.push_back('\0');
    }
    std::vector<std::string> args = git_args(worktree, {"check-attr", "-z", "--stdin"});
    args.insert(args.end(), conversion_attributes.begin(), conversion_attributes.end());
    KESTRAVON_TRY(out, runner.run_with_input(args, input, git_time_limit));
    if (out->truncated) {
        return fail(K::GitInternalFailed);
    }
    if (out->status != 0) {
        return fail(classify_git_failure(out->stderr_bytes));
    }
    // Triples of path, attribute and value: per path in the order given, its attributes in the
    // order asked.
    const std::vector<std::string_view> fields = nul_fields(out->stdout_bytes);
    // Four attributes make twelve fields per path, so two paths must give exactly 24. This count
    // also keeps the indexing below in range.
    if (fields.size() != 3 * conversion_attributes.size() * paths.size()) {
        return fail(K::GitInternalFailed);
    }
    std::vector<bool> converted;
    converted.reserve(paths.size());
    std::size_t field = 0;
    for (std::string_view path : paths) {
        bool converts = false;
        bool large = false;
        for (std::string_view attribute : conversion_attributes) {
            // Each triple must name the path and attribute due at its place; otherwise a shifted
            // answer would credit one file with another's value.
            if (fields[field] != path || fields[field + 1] != attribute) {
                return fail(K::GitInternalFailed);
            }
            const std::string_view value = fields[field + 2];
            field += 3;
            if (attribute == "filter") {
                // A filter of another name neither marks the file as converted nor takes it out.
                large = value == "lfs";
            } else if (attribute == "eol") {
                // eol=lf changes nothing here; crlf alone counts as a conversion.
                converts = converts || value == "crlf";
            } else if (value != "unspecified" && value != "unset") {
                converts = true;  // ident set, or an encoding named
            }
        }
        // The large-file filter wins over the rest: a file with ident set and filter=lfs comes out
        // false.
        converted.push_back(converts && !large);
    }
    return converted;
}

}  // namespace

// Returns, in index order, the entries of tracked files that a checkout converts and that have no
// changes of their own. Changed files are left out because check_out_again overwrites by force and
// would discard the changes. The index should stay as it is between the two calls, since the
// entries are put back as they were read.
SyncExpected<std::vector<std::string>> converted_checkouts(const GitRunner& runner,
                                                           const std::filesystem::path& worktree) {
    // "<mode> <object> <stage>\t<path>" per file: the form the index is given back below.
    KESTRAVON_TRY(tracked, runner.success(git_args(worktree, {"ls-files", "-s", "-z"})));
    // With rename detection on, a "-z" entry could be followed by a field holding the bare old
    // path, from which the cut below would take three letters. Switching it off keeps one path per
    // entry.
    KESTRAVON_TRY(changed,
                  runner.success(git_args(worktree, {"status", "--porcelain=v1", "-z",
                                                     "--no-renames", "--untracked-files=no"})));
    std::set<std::string_view> own_changes;
    for (std::string_view entry : nul_fields(changed->stdout_bytes)) {
        // An entry is two status letters, a space and the path, so " M a.txt" gives "a.txt" from
        // offset 3.
        if (entry.size() > 3) {
            own_changes.insert(entry.substr(3));
        }
    }
    // Both views point into the output held by `tracked`, which lives until the return; a chosen
    // entry is copied into a string of its own.
    struct Tracked {
        std::string_view entry;
        std::string_view path;
    };
    std::vector<Tracked> files;
    for (std::string_view entry : nul_fields(tracked->stdout_bytes)) {
        // The first tab ends the fixed part. A tab within the file's name comes later and stays in
        // the path.
        const auto tab = entry.find('\t');
        if (tab == std::string_view::npos) {
            return fail(K::GitInternalFailed);
        }
        files.push_back({entry, entry.substr(tab + 1)});
    }
    std::vector<std::string> entries;
    for (std::size_t begin = 0; begin < files.size();) {
        std::vector<std::string_view> paths;
        std::size_t bytes = 0;
        while (begin + paths.size() < files.size() && paths.size() < conversion_batch_paths) {
            const std::string_view path = files[begin + paths.size()].path;
            // The first path is taken whatever its length, so each round moves on and the outer
            // loop ends. With 65,000 bytes gathered, a path of 535 bytes and its NUL reach 65,536
            // and still fit; one of 536 starts the next batch.
            if (!paths.empty() && bytes + path.size() + 1 > conversion_batch_bytes) {
                break;
            }
            bytes += path.size() + 1;
            paths.push_back(path);
        }
        KESTRAVON_TRY(converted, converted_on_checkout(runner, worktree, paths));
        for (std::size_t k = 0; k < paths.size(); ++k) {
            if ((*converted)[k] && !own_changes.contains(paths[k])) {
                entries.emplace_back(files[begin + k].entry);
            }
        }
        begin += paths.size();
    }
    return entries;
}

// Each entry must have the form converted_checkouts returns, as the path is cut out after its tab.
// The first failing command ends the call; if that is the checkout, the index entries have already
// been replaced, and a repeat with the same entries runs both steps again.
SyncExpected<void> check_out_again(const GitRunner& runner, const std::filesystem::path& worktree,
                                   const std::vector<std::string>& entries) {
    // Given back without their recorded sizes and times, the entries no longer match the files,
    // so the checkout writes each again (a file that matches its entry is left as it is).
    std::string index_info;
    std::string paths;
    for (const std::string& entry : entries) {
        index_info += entry;
        index_info += '\0';
        paths.append(entry.substr(entry.find('\t') + 1));
        paths.push_back('\0');
    }
    // The order is needed: checkout-index can tell that the files want writing only once
    // update-index has dropped their recorded sizes and times. Its -f overwrites the existing
    // files, and -u records the new sizes and times so that Git sees them as unchanged afterwards.
    for (auto [args, input] :
         {std::pair{git_args(worktree, {"update-index", "-z", "--index-info"}), &index_info},
          std::pair{git_args(worktree, {"checkout-index", "-f", "-u", "-z", "--stdin"}), &paths}}) {
        KESTRAVON_TRY(out, runner.run_with_input(args, *input, git_time_limit));
        if (out->truncated) {
            return fail(K::GitInternalFailed);
        }
        if (out->status != 0) {
            return fail(classify_git_failure(out->stderr_bytes));
        }
    }
    return {};
}

// Does nothing when the exact text is already there. A regular file with other text is replaced,
// so a caller that must keep such text has to validate first; a linked or oversized file is
// refused before that.
SyncExpected<void> write_worktree_attributes(const std::filesystem::path& git_folder) {
    KESTRAVON_TRY(text, attributes_if_present(git_folder));
    if (text->has_value() && **text == worktree_attributes_text) {
        return {};
    }
    auto git = support::open_directory(git_folder, support::FollowLinks::Yes);
    if (!git) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // A Git folder need not have an info folder, so it is made when missing.
    auto folder = support::open_real_directory_at(git->get(), "info", support::CreateMissing::Yes,
                                                  support::OwnerOnly::No);
    if (!folder) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // One fixed name: what a run killed while writing left is simply written over.
    support::AtomicWriteOptions options;
    options.temp_name = {"attributes.kestravon-new", "", support::RandomPart::None};
    options.umask = support::Umask::Applied;
    options.directory_flush = support::DirectoryFlush::Yes;
    if (!support::write_atomically_at(folder->get(), "attributes", worktree_attributes_text,
                                      options)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

namespace {

// Flushes a folder of the engine's own, so that what was written or removed in it is on disk
// before what follows.
SyncExpected<void> flush_own_folder(const std::filesystem::path& folder) {
    auto dir = support::open_directory(folder, support::FollowLinks::No);
    if (!dir) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // On Linux, flushing a file does not by itself make its name durable; the folder that holds
    // the name has to be flushed as well.
    if (auto flushed = support::FileOps::system().flush_directory(dir->get()); !flushed) {
        return fail(own_write_failure(flushed.error().errno_value));
    }
    return {};
}

// Removes a file of the engine's own from `folder` (absent already is fine), on disk.
SyncExpected<void> remove_own_file(const std::filesystem::path& folder, std::string_view name) {
    if (::unlink((folder / name).c_str()) != 0) {
        // This also covers a missing folder, such as a Git folder without info. Nothing was
        // removed, so there is nothing to flush.
        if (errno == ENOENT) {
            return {};
        }
        return fail(own_write_failure(errno));
    }
    return flush_own_folder(folder);
}

}  // namespace

// Validation comes first, so foreign text stops the call before the unlink. An absent file passes
// both steps, and a repeated call therefore succeeds.
SyncExpected<void> remove_worktree_attributes(const std::filesystem::path& git_folder) {
    KESTRAVON_TRY(valid, validate_worktree_attributes(git_folder));
    return remove_own_file(git_folder / "info", "attributes");
}

// The marker's existence is the whole message; its content is not read. Anything under that name
// other than a regular file, a link included, is an error and not a yes.
SyncExpected<bool> checkout_again_pending(const std::filesystem::path& git_folder) {
    KESTRAVON_TRY(meta, metadata_if_present(git_folder / checkout_again_marker_name));
    if (meta->has_value() && !S_ISREG((*meta)->st_mode)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return meta->has_value();
}

// Leaves an empty marker on disk, flushing the file and then the folder that names it. An existing
// marker is truncated and kept, so a second call gives the same result.
SyncExpected<void> mark_checkout_again(const std::filesystem::path& git_folder) {
    const std::filesystem::path path = git_folder / checkout_again_marker_name;
    // O_NOFOLLOW makes the open fail on a link, so O_TRUNC cannot empty a file that the marker's
    // name points to.
    support::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(own_write_failure(errno));
    }
    if (auto flushed = support::FileOps::system().flush(fd.get()); !flushed) {
        return fail(own_write_failure(flushed.error().errno_value));
    }
    // Closed by hand because a destructor could not report the error. The release gives up
    // ownership first, so the descriptor is not closed twice.
    if (::close(fd.release()) != 0) {
        return fail(own_write_failure(errno));
    }
    return flush_own_folder(git_folder);  // before the attributes file can be written
}

// Belongs after the files are written again: once the marker is gone, checkout_again_pending no
// longer tells of unfinished work.
SyncExpected<void> clear_checkout_again(const std::filesystem::path& git_folder) {
    return remove_own_file(git_folder, checkout_again_marker_name);
}

// Creates a marker where there is none; O_EXCL turns an existing one into an error, so an owner is
// not replaced here. The folder's own flush is left to sync_prepared_git_metadata.
SyncExpected<void> write_owner_marker_at(const std::filesystem::path& git_folder,
                                         std::string_view repository_full_name) {
    std::filesystem::path path = git_folder / owner_marker_name;
    // Mode 0600 meets the permission test of validate_owner_marker_at, and a umask can only take
    // bits away.
    support::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(own_write_failure(errno));
    }
    std::string text = owner_marker_text(repository_full_name);
    if (auto written = support::write_all(fd.get(), text); !written) {
        return fail(own_write_failure(written.error().errno_value));
    }
    if (auto flushed = support::FileOps::system().flush(fd.get()); !flushed) {
        return fail(own_write_failure(flushed.error().errno_value));
    }
    if (::close(fd.release()) != 0) {
        return fail(own_write_failure(errno));
    }
    return {};
}

// Missing, unreadable and mismatched markers all give the same error, so a caller learns that the
// worktree is not provably this repository's, but not why.
SyncExpected<void> validate_owner_marker_at(const std::filesystem::path& git_folder,
                                            std::string_view repository_full_name) {
    std::filesystem::path path = git_folder / owner_marker_name;
    struct stat st {};
    // 0077 covers the rights of group and others: 0644 leaves 0044 and is refused, 0600 leaves 0
    // and passes.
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

// Takes the worktree's root, where validate_owner_marker_at takes the Git folder itself.
SyncExpected<void> validate_owner_marker(const std::filesystem::path& worktree,
                                         std::string_view repository_full_name) {
    return validate_owner_marker_at(worktree / ".git", repository_full_name);
}

// Meant to run before install_prepared_git, so that after a power cut the name .git does not lead
// to metadata that never reached the disk. Each listed entry must exist; a missing one fails the
// call.
SyncExpected<void> sync_prepared_git_metadata(const std::filesystem::path& git_folder) {
    // The dot is the Git folder itself and comes last, since its flush makes the names of the
    // entries before it durable.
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
        auto flushed = S_ISDIR(st.st_mode) ? support::FileOps::system().flush_directory(fd.get())
                                           : support::FileOps::system().flush(fd.get());
        if (!flushed) {
            return fail(K::WorkspaceStateUnsafe);
        }
    }
    return {};
}

// `prepared` is the folder that holds .git, not .git itself. One rename moves it, so the worktree
// has either no Git folder or the whole one. Both folders must be on the same file system, as a
// rename across two fails.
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
    // RENAME_NOREPLACE refuses an existing .git within the rename itself; a separate check
    // beforehand would miss one that appears in between.
    if (::renameat2(from->get(), ".git", to->get(), ".git", RENAME_NOREPLACE) != 0) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // A failure from here on comes after the move, with .git already in place.
    if (!support::FileOps::system().flush_directory(to->get())) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

// Tells absence from trouble: ENOENT gives an empty optional, while an error such as EACCES fails,
// so a file that cannot be looked up is not taken for absent. Links are not followed, which the
// callers' S_ISREG tests depend on.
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
