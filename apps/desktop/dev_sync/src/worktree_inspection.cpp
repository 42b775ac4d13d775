/*
 * Walks a worktree with a stack of folders, refuses entries such as links, hard-linked files and
 * empty folders, and gathers the file count, the total size and the sets of large and pointer
 * files. A file's first bytes tell whether it is an LFS pointer. InspectionMemo carries that
 * finding from walk to walk: inspect_files asks it before opening a file and tells it after a
 * read, so an unchanged file need not be opened again. A refused entry ends the walk at once,
 * while the file limit is judged at its end.
 */
#include "kestravon/dev_sync/worktree_inspection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "kestravon/domain/path.h"
#include "kestravon/domain/portable.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/try.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

// Time stamps of coarse file systems step by up to two seconds.
constexpr std::int64_t kTimestampStepNs = 2'000'000'000;

// Widened to 64 bits before the multiplication: 2 s and 5 ns give 2,000,000,005. The range lasts
// until the year 2262.
std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// These five values stand in for the file's content. The change time matters most, since a program
// can set the modification time back but not this one. `start` is left for the caller to fill.
InspectionMemo::Seen identity_of(const struct stat& st) {
    InspectionMemo::Seen seen;
    seen.device = static_cast<std::uint64_t>(st.st_dev);
    seen.inode = static_cast<std::uint64_t>(st.st_ino);
    seen.size = static_cast<std::int64_t>(st.st_size);
    seen.modified_ns = nanoseconds(st.st_mtim);
    seen.changed_ns = nanoseconds(st.st_ctim);
    return seen;
}

}  // namespace

// One differing value is enough to give nothing, which makes the caller read the file again. The
// outdated entry stays until a later call replaces or erases it.
std::optional<InspectionMemo::Start> InspectionMemo::start(const std::string& relative,
                                                           const struct stat& st) const {
    auto found = seen_.find(relative);
    if (found == seen_.end()) {
        return std::nullopt;
    }
    const Seen& was = found->second;
    const Seen now = identity_of(st);
    if (was.device != now.device || was.inode != now.inode || was.size != now.size ||
        was.modified_ns != now.modified_ns || was.changed_ns != now.changed_ns) {
        return std::nullopt;
    }
    return was.start;
}

// `st` and `read_at` must both be taken before the file is opened, as inspect_files does; a change
// during the read then shows as another identity at the next lookup.
void InspectionMemo::remember(const std::string& relative, const struct stat& st, Start start,
                              const struct timespec& read_at) {
    Seen seen = identity_of(st);
    // A file changed this shortly before the read could change again under the same stamp, so it
    // is not remembered. Changed at 10 s and read at 12 s, it is dropped (10 + 2 >= 12); read one
    // nanosecond later, it is kept. A change time ahead of the clock is dropped as well.
    if (seen.changed_ns + kTimestampStepNs >= nanoseconds(read_at)) {
        seen_.erase(relative);
        return;
    }
    seen.start = start;
    seen_.insert_or_assign(relative, seen);
}

// Stores an entry without the time test that remember makes, so the caller must know that the
// identity and the finding belong together.
void InspectionMemo::vouch(const std::string& relative, const Seen& seen) {
    seen_.insert_or_assign(relative, seen);
}

// Without a memo each file is read, and with an empty `lfs_version_line` no file read counts as a
// pointer. The memo keeps findings but not the line they were made with, so one memo has to stay
// with one version line. What it learned remains even when the walk fails later.
SyncExpected<InspectedFiles> inspect_files(const std::filesystem::path& root,
                                           std::string_view lfs_version_line,
                                           PointerText pointer_text, InspectionMemo* memo) {
    InspectedFiles result;
    domain::PortableNamespace names;
    // Each folder still to list, by its full path and its path below the root (none for the
    // root). Both grow by one name per level, so no entry's path is split and checked again.
    struct Folder {
        std::string full;
        std::optional<domain::RelativePath> relative;
    };
    std::vector<Folder> stack{Folder{root.native(), std::nullopt}};
    // Past the limit the walk goes on counting, so that the user learns how many files to move
    // out, up to a tenfold limit that bounds its work.
    auto count_one = [&]() -> SyncExpected<void> {
        // Counted before the test, so the error's number includes this file.
        if (++result.file_count > most_files_counted) {
            return std::unexpected(DevelopmentSyncError::too_many_files(result.file_count));
        }
        return {};
    };
    while (!stack.empty()) {
        // Moved out first, because a push below may reallocate the stack while this folder is
        // still being listed.
        Folder folder = std::move(stack.back());
        stack.pop_back();
        const bool at_root = !folder.relative;
        auto listing = support::DirectoryListing::open(folder.full, support::FollowLinks::No);
        if (!listing) {
            return fail(K::WorkspaceStateUnsafe);
        }
        for (;;) {
            auto next = listing->next();
            if (!next) {
                return fail(K::WorkspaceStateUnsafe);
            }
            if (!*next) {
                break;
            }
            const std::string& name = **next;
            // Below the root, a .git goes on to the checks that follow.
            if (at_root && name == ".git") {
                continue;
            }
            std::string full = folder.full;
            if (!full.ends_with('/')) {
                full.push_back('/');
            }
            full += name;
            // Each refusal of an entry names it, so that the user learns which one to mend.
            auto refuse = [&](K kind) {
                // For root "/w" and full path "/w/a/b" the cut is at 3 and leaves "a/b". The min
                // keeps substr from throwing when the cut lies past the end.
                return std::unexpected(DevelopmentSyncError::refused_at(
                    kind, full.substr(std::min(full.size(), root.native().size() + 1))));
            };
            // A path too long for the worktree's rules may also be too long for the system to
            // look up; judging its length first reports the path, not an unreadable entry.
            if (full.size() > root.native().size() + 1 + longest_relative_path) {
                return refuse(K::PortablePathUnsupported);
            }
            // Through the listed folder's descriptor: the walk's stat and open of every file
            // then skip looking up the whole path again, a good part of a walk's time.
            struct stat st {};
            if (::fstatat(listing->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return fail(K::WorkspaceStateUnsafe);
            }
            if (S_ISLNK(st.st_mode)) {
                return refuse(K::UnsafeFile);
            }
            // The root's .gitattributes has a size limit of its own and adds to the totals, but
            // stays out of the name table, the memo and the pointer test.
            if (at_root && name == ".gitattributes") {
                if (!S_ISREG(st.st_mode) ||
                    static_cast<std::uint64_t>(st.st_size) > attributes_size_limit ||
                    st.st_nlink > 1) {
                    return refuse(K::UnsafeFile);
                }
                result.total_bytes += static_cast<std::uint64_t>(st.st_size);
                KESTRAVON_TRY(count_one());
                continue;
            }
            auto parsed =
                folder.relative ? folder.relative->child(name) : domain::RelativePath::parse(name);
            if (!parsed || parsed->str().size() > longest_relative_path) {
                return refuse(K::PortablePathUnsupported);
            }
            const std::string& rel = parsed->str();
            if (S_ISDIR(st.st_mode)) {
                if (!names.insert_directory(*parsed)) {
                    return refuse(K::PortablePathUnsupported);
                }
                // Git tracks no empty folders, so one could not be carried over and is refused. A
                // folder holding just an empty folder passes here; the inner one is refused when
                // its turn comes.
                auto probe = support::DirectoryListing::open(full, support::FollowLinks::No);
                if (!probe) {
                    return fail(K::WorkspaceStateUnsafe);
                }
                auto first = probe->next();
                if (!first) {
                    return fail(K::WorkspaceStateUnsafe);
                }
                if (!*first) {
                    return refuse(K::UnsafeFile);
                }
                // The moves empty `full` and `parsed`, which `refuse` and `rel` refer to, so this
                // has to stay the last step for a folder.
                stack.push_back(Folder{std::move(full), std::move(*parsed)});
            } else if (S_ISREG(st.st_mode)) {
                if (st.st_nlink > 1) {
                    return refuse(K::UnsafeFile);
                }
                auto size = static_cast<std::uint64_t>(st.st_size);
                if (size > largest_file) {
                    return std::unexpected(
                        DevelopmentSyncError::file_too_large(OversizedFile{rel, full, size}));
                }
                std::optional<InspectionMemo::Start> start;
                if (memo != nullptr) {
                    start = memo->start(rel, st);
                }
                if (!start) {
                    // Taken before the open: a stamp from after a slow read would make the file
                    // look settled for longer than it was.
                    struct timespec read_at {};
                    ::clock_gettime(CLOCK_REALTIME, &read_at);
                    // O_NONBLOCK keeps the open from waiting forever should the name have become a
                    // FIFO since the stat.
                    support::UniqueFd fd(::openat(listing->fd(), name.c_str(),
                                                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
                    if (!fd) {
                        return fail(K::WorkspaceStateUnsafe);
                    }
                    // The version line has to fit in these 64 bytes, as a longer one could not
                    // match.
                    char head[64];
                    ssize_t got = ::read(fd.get(), head, sizeof head);
                    if (got < 0) {
                        return fail(K::WorkspaceStateUnsafe);
                    }
                    // The length test keeps the compare within the bytes read. An empty version
                    // line would match every file, hence the first condition.
                    const bool pointer_line =
                        !lfs_version_line.empty() &&
                        static_cast<std::size_t>(got) >= lfs_version_line.size() &&
                        std::string_view(head, lfs_version_line.size()) == lfs_version_line;
                    start = pointer_line ? InspectionMemo::Start::PointerLine
                                         : InspectionMemo::Start::Other;
                    if (memo != nullptr) {
                        memo->remember(rel, st, *start, read_at);
                    }
                }
                // Applied to remembered findings too, so a memo filled while pointers were allowed
                // does not let them through when they are refused.
                if (*start == InspectionMemo::Start::PointerLine) {
                    if (pointer_text == PointerText::Refused) {
                        return fail(K::LfsUnavailable);
                    }
                    result.pointer_files.insert(rel);
                }
                if (!names.insert_file(*parsed)) {
                    return refuse(K::PortablePathUnsupported);
                }
                if (size >= lfs_threshold) {
                    result.large_files.insert(rel);
                }
                result.total_bytes += size;
                KESTRAVON_TRY(count_one());
            } else {
                return refuse(K::UnsafeFile);
            }
        }
    }
    // A walk that ends between the two limits reports the full number of files.
    if (result.file_count > most_files) {
        return std::unexpected(DevelopmentSyncError::too_many_files(result.file_count));
    }
    return result;
}

}  // namespace kestravon::dev_sync
