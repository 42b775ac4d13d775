// The name form of our temporaries and the sweep of those that killed runs left.
#include "kestravon/mapped_sync/temporaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "dir_fd.h"
#include "folder_chain.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync {

namespace fs = std::filesystem;
using detail::FolderChain;

namespace {

// Removes our temporaries below the open folder that are older than `limit_ns` and ours.
MappedSyncResultOf<void> sweep_temporaries(int dir_fd, std::int64_t limit_ns,
                                           OlderTemporaryForm older_form,
                                           SweepSubfolders subfolders) {
    auto entries = support::list_entries(dir_fd);
    if (!entries) {
        return io_failure(entries.error());
    }
    // Files made by this process carry the effective user id, so a matching name owned by another
    // user stays.
    const uid_t us = ::geteuid();
    for (const support::ListedEntry& entry : *entries) {
        const std::string& name = entry.name;
        // The sweep runs over the whole worktree before every run: an entry the directory
        // calls something other than a folder is looked at only when it bears our name.
        if (entry.kind != support::ListedKind::Directory &&
            entry.kind != support::ListedKind::Unknown && !is_temporary_name(name, older_form)) {
            continue;
        }
        // An entry that vanished since the listing counts as swept. Any other failure ends the
        // whole sweep, with the entries after it not looked at.
        auto st = support::lstat_at(dir_fd, name.c_str());
        if (!st) {
            if (st.error().errno_value == ENOENT) {
                continue;
            }
            return io_failure(st.error());
        }
        // The status decides here, not the listed kind, which may be Unknown. Folders whose name
        // starts with a dot, such as ".git", are not entered at any depth.
        if (S_ISDIR(st->st_mode)) {
            if (subfolders == SweepSubfolders::No || name.starts_with('.')) {
                continue;
            }
            auto sub = support::open_subdirectory(dir_fd, name.c_str());
            if (!sub) {
                continue;  // replaced meanwhile; nothing to sweep there
            }
            // `sub` stays open while the call below it runs, so the sweep holds at least one
            // descriptor for each level it is deep.
            if (auto swept =
                    sweep_temporaries(sub->get(), limit_ns, older_form, SweepSubfolders::Yes);
                !swept) {
                return swept;
            }
            continue;
        }
        // The name is tested again because entries listed as Directory or Unknown passed the first
        // test unchecked. A file modified exactly at the limit stays, since the comparison is
        // strict.
        if (S_ISREG(st->st_mode) && st->st_uid == us && detail::modified_ns(*st) < limit_ns &&
            is_temporary_name(name, older_form)) {
            if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                return io_failure(errno);
            }
        }
    }
    return {};
}

}  // namespace

// Under the older form ".tmpAb12Cd" matches: the rest after four characters is "Ab12Cd", six ASCII
// letters or digits. ".tmpAb12C" has five and does not. A name with the current prefix is decided
// by that prefix alone.
bool is_temporary_name(std::string_view name, OlderTemporaryForm older_form) {
    auto random_part = [](std::string_view rest) {
        return rest.size() == 6 && std::all_of(rest.begin(), rest.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z');
               });
    };
    if (name.starts_with(kTemporaryPrefix)) {
        return random_part(name.substr(kTemporaryPrefix.size()));
    }
    return older_form == OlderTemporaryForm::Included && name.starts_with(".tmp") &&
           random_part(name.substr(4));
}

// Walks from `root` to `folder` one part at a time through open descriptors, then sweeps through
// the last one. A missing root or part is success, since nothing can be left in it; a `folder`
// outside `root` is refused before the disk is touched.
MappedSyncResultOf<void> remove_leftover_temporaries(
    const fs::path& folder, const fs::path& root, std::chrono::system_clock::time_point older_than,
    OlderTemporaryForm older_form, SweepSubfolders subfolders) {
    auto rest = detail::strip_root(root, folder);
    if (!rest) {
        return std::unexpected(detail::workspace_unsafe());
    }
    // Asked before the root is opened, so that an absent root ends as success and not as a failure
    // to open.
    struct stat root_st {};
    if (::lstat(root.c_str(), &root_st) != 0) {
        return errno == ENOENT ? MappedSyncResultOf<void>{} : io_failure(errno);
    }
    KESTRAVON_TRY(root_fd, detail::open_root(root));
    FolderChain chain(std::move(*root_fd));
    chain.keep();
    for (const auto& part : *rest) {
        if (!detail::is_plain_name(part)) {
            return std::unexpected(detail::workspace_unsafe());
        }
        // Missing parts and parts that are not folders are sorted out here, because the descent
        // below is told to fail on a missing one.
        auto st = support::lstat_at(chain.fd(), part.c_str());
        if (!st) {
            return st.error().errno_value == ENOENT ? MappedSyncResultOf<void>{}
                                                    : io_failure(st.error());
        }
        if (!S_ISDIR(st->st_mode)) {
            return {};  // a file or a link where a folder was: nothing of ours can be inside
        }
        KESTRAVON_TRY(chain.descend(part.native(), FolderChain::Missing::Fail));
    }
    // Nanoseconds since the epoch, the unit in which the sweep compares modification times.
    const auto limit =
        std::chrono::duration_cast<std::chrono::nanoseconds>(older_than.time_since_epoch()).count();
    return sweep_temporaries(chain.fd(), static_cast<std::int64_t>(limit), older_form, subfolders);
}

}  // namespace kestravon::mapped_sync
