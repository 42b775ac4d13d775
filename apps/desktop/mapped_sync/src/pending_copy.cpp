// One copy's steps: started with its folders open and its target checked, then filled,
// flushed, compared and renamed onto its target.
#include "pending_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "dir_fd.h"
#include "kestravon/mapped_sync/temporaries.h"
#include "kestravon/support/files.h"
#include "kestravon/support/sha256.h"
#include "kestravon/support/try.h"
#include "seen_files.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;

namespace {

// The temporary is reopened by name instead of through the descriptor that wrote it, so the hash
// covers what the folder entry really holds. O_NOFOLLOW makes a link under that name an error and
// not something to read through.
MappedSyncResultOf<std::string> hash_temporary(int dir_fd, const std::string& name) {
    support::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return io_failure(support::OsError::last("openat"));
    }
    auto digest = support::sha256_of_fd(fd.get());
    if (!digest) {
        return io_failure(digest.error());
    }
    return *digest;
}

support::TempNameForm temporary_form() {
    return support::TempNameForm{std::string(kTemporaryPrefix), "",
                                 support::RandomPart::SixCharacters};
}

// A target the copy may replace: a regular file or nothing. A download leaves anything else to
// the user, which places the copy before anything is written; an upload is refused.
MappedSyncResultOf<void> check_target(PendingCopy& copy) {
    // The stat does not follow links, so a link to a regular file still counts as something other
    // than a regular file. A target that does not exist passes.
    auto st = support::lstat_at(copy.chain->fd(), copy.name.c_str());
    if (st && !S_ISREG(st->st_mode)) {
        // Only start_confined fills `expected`, and only when its caller gave one. Without it
        // there is no planned state that a later run could compare again, so the copy fails
        // outright.
        if (!copy.expected) {
            return std::unexpected(workspace_unsafe());
        }
        copy.placed = Placement::LocalChanged;
    }
    return {};
}

// Fills a new temporary from the open source.
MappedSyncResultOf<support::TemporaryFile> write_temporary(int source_fd, TempFolder temp_folder,
                                                           support::FileOps& ops) {
    // Mode 0600 keeps the half-written content readable by its owner alone.
    auto temp = support::create_temporary_at(temp_folder.fd, temporary_form(), 0600, ops);
    if (!temp) {
        return io_failure(temp.error().os);
    }
    // The file passes through one fixed buffer, so memory use does not grow with its size.
    std::vector<char> buffer(65536);
    for (;;) {
        auto n = support::read_some(source_fd, buffer);
        if (!n) {
            return io_failure(n.error());
        }
        if (*n == 0) {
            break;
        }
        // Only the first *n bytes of the buffer belong to this read. A file of 70000 bytes can
        // arrive as 65536 and then 4464, and the rest of the buffer still holds the earlier block.
        if (auto written = support::write_all(temp->fd(), std::string_view(buffer.data(), *n));
            !written) {
            return io_failure(written.error());
        }
    }
    return std::move(*temp);
}

// The folder chain of an unconfined target's parent: existing ancestors are taken as the caller
// named them; the parent itself and every folder created on the way must be real directories.
MappedSyncResultOf<void> open_parent_chain(const fs::path& parent,
                                           std::unique_ptr<FolderChain>& chain,
                                           support::FileOps& ops) {
    // The search runs from the full path upwards. For parent a/b/c where only a exists, it tries
    // a/b/c, a/b and a, stops with `existing` at 1, and the loop at the end creates b and c.
    auto parts = components(parent);
    // The deepest ancestor that exists; everything below it is created.
    std::size_t existing = parts.size();
    support::UniqueFd start;
    for (;;) {
        fs::path prefix;
        for (std::size_t i = 0; i < existing; ++i) {
            prefix /= parts[i];
        }
        // With no component left the prefix would be an empty path, which cannot be opened, so the
        // search ends at the root or the current folder.
        if (existing == 0) {
            prefix = parent.is_absolute() ? fs::path("/") : fs::path(".");
        }
        // Only the parent itself is opened without following a link; a shorter prefix may be
        // reached through one.
        bool whole = existing == parts.size();
        auto fd = support::open_directory(
            prefix, whole ? support::FollowLinks::No : support::FollowLinks::Yes);
        if (fd) {
            start = std::move(*fd);
            break;
        }
        int e = fd.error().errno_value;
        // These errors can come from the parent itself or from something above it. If lstat finds
        // the name, the parent is a link or not a folder and is refused; if it does not, the
        // trouble lies higher up and is reported below as an I/O failure.
        if (whole && (e == ELOOP || e == ENOTDIR)) {
            struct stat st {};
            if (::lstat(prefix.c_str(), &st) == 0) {
                return std::unexpected(workspace_unsafe());
            }
        }
        // Only a missing name moves the search one level up. Any other error ends it, as does a
        // missing starting folder, after which `existing` could not be lowered further.
        if (e != ENOENT || existing == 0) {
            return io_failure(fd.error());
        }
        --existing;
    }
    chain = std::make_unique<FolderChain>(std::move(start), ops);
    for (std::size_t i = existing; i < parts.size(); ++i) {
        const std::string& name = parts[i].native();
        // Another process may make the folder after the search found it missing. EEXIST is
        // therefore accepted, and the chain is told that this copy did not create the folder.
        bool created = true;
        if (auto made = ops.make_directory_at(chain->fd(), name.c_str(), 0777); !made) {
            if (made.error().errno_value != EEXIST) {
                return io_failure(made.error());
            }
            created = false;
        }
        KESTRAVON_TRY(chain->enter(name, created));
    }
    return {};
}

// The open folder chain of a confined target's parent, created from the root down where
// missing.
MappedSyncResultOf<std::unique_ptr<FolderChain>> open_confined_parent(const fs::path& target,
                                                                      const fs::path& root,
                                                                      support::FileOps& ops) {
    KESTRAVON_TRY(names, names_below(root, target));
    KESTRAVON_TRY(root_fd, open_root(root));
    auto chain = std::make_unique<FolderChain>(std::move(*root_fd), ops);
    // The last name is the file itself, so the loop stops before it: for docs/a/b.txt it descends
    // into docs and then a.
    for (std::size_t i = 0; i + 1 < names->size(); ++i) {
        KESTRAVON_TRY(chain->descend((*names)[i], FolderChain::Missing::Create));
    }
    return chain;
}

}  // namespace

MappedSyncResultOf<std::unique_ptr<PendingCopy>> start_unconfined(
    const FileSeen& source, const fs::path& target, const std::optional<fs::path>& scratch,
    ChangedSource changed_source, support::FileOps& ops) {
    fs::path parent = target.parent_path();
    if (parent.empty() || !target.has_filename() || !is_plain_name(target.filename())) {
        return std::unexpected(workspace_unsafe());
    }
    auto copy = std::make_unique<PendingCopy>();
    copy->changed_source = changed_source;
    // The source first: a refused source leaves no folder created for it.
    KESTRAVON_TRY(in, open_source(source, source.has_identity() ? support::FollowLinks::No
                                                                : support::FollowLinks::Yes));
    // No descriptor means the source is no longer the file the inventory met. Depending on
    // `changed_source` that fails the copy or settles its placement here, with the source left
    // closed.
    if (!*in) {
        if (changed_source == ChangedSource::Refused) {
            return std::unexpected(workspace_unsafe());
        }
        copy->placed = Placement::LocalChanged;
    } else {
        copy->source = std::move(**in);
    }
    if (scratch) {
        KESTRAVON_TRY(opened, open_root(*scratch));
        copy->scratch = std::move(*opened);
    }
    // The chain is opened even when the source was left for later, because descriptors() asks
    // every copy for its chain's depth.
    KESTRAVON_TRY(open_parent_chain(parent, copy->chain, ops));
    copy->name = target.filename().native();
    // The target is not checked for a copy that is already settled: an unusual target would
    // otherwise turn a postponed copy into a failure.
    if (copy->placed) {
        return copy;
    }
    KESTRAVON_TRY(check_target(*copy));
    return copy;
}

// A changed source is refused here in every case, since `changed_source` keeps its default. A null
// `expected` means that a target which is neither regular nor absent is an error and that no
// planned state is recorded.
MappedSyncResultOf<std::unique_ptr<PendingCopy>> start_confined(
    const FileSeen& source, support::FollowLinks base_follow, const fs::path& target,
    const fs::path& root, const LocalTarget* expected, support::FileOps& ops) {
    auto copy = std::make_unique<PendingCopy>();
    KESTRAVON_TRY(in, open_source(source, base_follow));
    if (!*in) {
        return std::unexpected(workspace_unsafe());
    }
    copy->source = std::move(**in);
    KESTRAVON_TRY(chain, open_confined_parent(target, root, ops));
    copy->chain = std::move(*chain);
    copy->name = target.filename().native();
    if (expected != nullptr) {
        copy->expected = *expected;
    }
    KESTRAVON_TRY(check_target(*copy));
    return copy;
}

// The copy must not have `placed` set on entry, as its source may then be closed. Success does not
// yet mean there is something to rename: a postponed copy also returns success, with `placed` set
// and the temporary gone, so the caller has to look at `placed` first.
MappedSyncResultOf<void> fill_flush_and_compare(PendingCopy& copy, support::FileOps& ops) {
    const int source_fd = copy.source.get();
    const TempFolder temp_folder = copy.temp_folder();
    KESTRAVON_TRY(filled, write_temporary(source_fd, temp_folder, ops));
    support::TemporaryFile& temp = copy.temp.emplace(std::move(*filled));
    // The content is flushed before any rename, so that a crash cannot leave the target's name on
    // data that never reached the disk.
    if (auto flushed = ops.flush(temp.fd()); !flushed) {
        return io_failure(flushed.error());
    }
    temp.close();
    // Filling left the source's offset at its end; the second hash has to begin at the first byte
    // again.
    if (::lseek(source_fd, 0, SEEK_SET) != 0) {
        return io_failure(errno);
    }
    auto source_hash = support::sha256_of_fd(source_fd);
    if (!source_hash) {
        return io_failure(source_hash.error());
    }
    KESTRAVON_TRY(copy_hash, hash_temporary(temp_folder.fd, temp.name()));
    // Different hashes mean that the source changed between the two reads or that the temporary
    // does not hold what was read. Neither may reach the target.
    if (*source_hash != *copy_hash) {
        if (copy.changed_source == ChangedSource::LeftForLater) {
            copy.temp.reset();
            copy.placed = Placement::LocalChanged;
            return {};
        }
        return std::unexpected(workspace_unsafe());
    }
    return {};
}

// The rename swaps the whole file in one step, so a reader of the target's name finds the old
// content or the new, not a mixture. On LocalChanged or an error the temporary stays with its
// owner.
MappedSyncResultOf<Placement> rename_onto(TempFolder temp_folder, support::TemporaryFile& temp,
                                          int dir_fd, const std::string& name,
                                          const LocalTarget* expected, support::FileOps& ops) {
    if (expected != nullptr) {
        KESTRAVON_TRY(unchanged, still_as_planned(dir_fd, name, *expected));
        if (!*unchanged) {
            return Placement::LocalChanged;
        }
    }
    if (auto renamed = ops.rename_at(temp_folder.fd, temp.name().c_str(), dir_fd, name.c_str());
        !renamed) {
        return io_failure(renamed.error().errno_value);
    }
    // The temporary's name is gone from its folder once the rename succeeded, so the object gives
    // up its hold on it; doing this earlier would abandon the file when the rename fails.
    temp.release();
    return Placement::Done;
}

}  // namespace kestravon::mapped_sync::detail
