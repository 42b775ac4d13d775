#include "kestravon/mapped_sync/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dir_fd.h"
#include "in_order_threads.h"
#include "inventory_skip_rules.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/sha256.h"

namespace kestravon::mapped_sync {

namespace {

namespace fs = std::filesystem;

MappedSyncError unsafe() {
    return MappedSyncError::WorkspaceStateUnsafe{};
}

// A chain of open folders from a starting folder down. Folders the chain created are removed
// again (deepest first, only while empty) unless the work inside them succeeded.
class FolderChain {
  public:
    explicit FolderChain(support::UniqueFd start) { fds_.push_back(std::move(start)); }
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;
    ~FolderChain() {
        if (keep_) {
            return;
        }
        for (std::size_t i = fds_.size(); i-- > 1;) {
            if (!created_[i - 1]) {
                continue;
            }
            fds_[i].reset();
            (void)::unlinkat(fds_[i - 1].get(), names_[i - 1].c_str(), AT_REMOVEDIR);
        }
    }

    [[nodiscard]] int fd() const { return fds_.back().get(); }
    [[nodiscard]] std::size_t depth() const { return names_.size(); }
    void keep() { keep_ = true; }

    // Enters an existing real directory; `missing_is` decides what a missing one is.
    enum class Missing { Create, Fail };
    [[nodiscard]] MappedSyncResultOf<void> descend(const std::string& name, Missing missing) {
        auto st = support::lstat_at(fd(), name.c_str());
        bool created = false;
        if (!st) {
            if (st.error().errno_value != ENOENT || missing == Missing::Fail) {
                return io_failure(st.error());
            }
            if (::mkdirat(fd(), name.c_str(), 0777) != 0) {
                return io_failure(support::OsError::last("mkdirat"));
            }
            created = true;
        } else if (!S_ISDIR(st->st_mode)) {
            return std::unexpected(unsafe());
        }
        return enter(name, created);
    }

    // Enters a directory the caller has just created or found.
    [[nodiscard]] MappedSyncResultOf<void> enter(const std::string& name, bool created) {
        auto opened = support::open_subdirectory(fd(), name.c_str());
        if (!opened) {
            if (created) {
                (void)::unlinkat(fd(), name.c_str(), AT_REMOVEDIR);
            }
            return opened.error().errno_value == ENOTDIR ? std::unexpected(unsafe())
                                                         : io_failure(opened.error());
        }
        fds_.push_back(std::move(*opened));
        names_.push_back(name);
        created_.push_back(created);
        return {};
    }

    // Removes the deepest folders while they are empty, never the starting one.
    [[nodiscard]] MappedSyncResultOf<void> prune() {
        while (!names_.empty()) {
            auto listing = support::DirectoryListing::open(fd());
            if (!listing) {
                return io_failure(listing.error());
            }
            auto first = listing->next();
            if (!first) {
                return io_failure(first.error());
            }
            if (*first) {
                return {};
            }
            fds_.pop_back();
            if (::unlinkat(fd(), names_.back().c_str(), AT_REMOVEDIR) != 0) {
                return io_failure(support::OsError::last("unlinkat"));
            }
            names_.pop_back();
            created_.pop_back();
        }
        return {};
    }

  private:
    std::vector<support::UniqueFd> fds_;
    std::vector<std::string> names_;
    std::vector<bool> created_;
    bool keep_ = false;
};

// The plain names of `path` below `root`, WorkspaceStateUnsafe when it does not lie strictly
// below the root or a component is not a plain name.
MappedSyncResultOf<std::vector<std::string>> names_below(const fs::path& root,
                                                         const fs::path& path) {
    auto rest = detail::strip_root(root, path);
    if (!rest || rest->empty()) {
        return std::unexpected(unsafe());
    }
    std::vector<std::string> names;
    for (const auto& part : *rest) {
        if (!detail::is_plain_name(part)) {
            return std::unexpected(unsafe());
        }
        names.push_back(part.native());
    }
    return names;
}

// The root as the start of a confined chain: a real directory, not a link.
MappedSyncResultOf<support::UniqueFd> open_root(const fs::path& root) {
    auto fd =
        support::open_real_directory(root, support::CreateMissing::No, support::OwnerOnly::No);
    if (!fd) {
        return fd.error().not_real_directory() ? std::unexpected(unsafe())
                                               : io_failure(fd.error().os);
    }
    return std::move(*fd);
}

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

// Opens a copy's source from its folder: no link is followed below the folder (nor at the
// folder itself when the inventory opened it so), a pipe cannot block the open, and only a
// regular file, the one the inventory hashed when its identity is known, is accepted.
// The source as the inventory met it; nothing when a regular file other than that one is in its
// place now (saved again meanwhile through a new file).
MappedSyncResultOf<std::optional<support::UniqueFd>> open_source(const FileSeen& source,
                                                                 support::FollowLinks base_follow) {
    auto base = support::open_directory(source.base, base_follow);
    if (!base) {
        return std::unexpected(detail::from_open_errno(base.error().errno_value));
    }
    auto fd = detail::open_file_beneath(base->get(), source.relative);
    if (!fd) {
        return std::unexpected(detail::from_open_errno(fd.error().errno_value));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return io_failure(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(MappedSyncError::UnsafeFile{});
    }
    if (source.has_identity() && (static_cast<std::uint64_t>(st.st_dev) != source.device ||
                                  static_cast<std::uint64_t>(st.st_ino) != source.inode)) {
        return std::optional<support::UniqueFd>();
    }
    return std::optional<support::UniqueFd>(std::move(*fd));
}

// What a copy does with a source that is no longer what the inventory met: an upload leaves it
// to a later run, which sees the user's new version (LocalChanged); every other copy refuses.
enum class ChangedSource { Refused, LeftForLater };

// A source given by path alone: its folder as the caller named it, its last name not a link.
FileSeen path_source(const fs::path& source) {
    FileSeen seen;
    seen.base = source.parent_path().empty() ? fs::path(".") : source.parent_path();
    seen.relative = source.filename().native();
    return seen;
}

// Whether the entry `name` of the open folder is still the local file the plan saw (or still
// absent when it saw none). Identity, size and modification time decide when they all agree;
// otherwise a regular file of the same size is hashed.
MappedSyncResultOf<bool> still_as_planned(int dir_fd, const std::string& name,
                                          const LocalTarget& expected) {
    auto st = support::lstat_at(dir_fd, name.c_str());
    if (!st) {
        if (st.error().errno_value == ENOENT) {
            return !expected.seen.has_value();
        }
        return io_failure(st.error());
    }
    if (!expected.seen || !S_ISREG(st->st_mode)) {
        return false;
    }
    const FileRecord& seen = *expected.seen;
    auto size = static_cast<std::uint64_t>(st->st_size);
    if (seen.seen.has_identity() && static_cast<std::uint64_t>(st->st_dev) == seen.seen.device &&
        static_cast<std::uint64_t>(st->st_ino) == seen.seen.inode && size == seen.seen.size &&
        detail::modified_ns(*st) == seen.seen.modified_ns) {
        return true;
    }
    if (size != (seen.seen.has_identity() ? seen.seen.size : seen.size)) {
        return false;
    }
    support::UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        return false;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return false;
    }
    auto digest = support::sha256_of_fd(fd.get());
    if (!digest) {
        return io_failure(digest.error());
    }
    return *digest == seen.sha256;
}

support::TempNameForm temporary_form() {
    return support::TempNameForm{std::string(kTemporaryPrefix), "",
                                 support::RandomPart::SixCharacters};
}

// Where a copy builds its temporary: beside the target, or in a scratch folder of the same
// file system.
struct TempFolder {
    int fd;
};

// How many copies a batch holds at most, and how many descriptors they may keep open (each holds
// its source, its temporary and its target's folders).
constexpr std::size_t kBatchCopies = 128;
constexpr std::size_t kBatchDescriptors = 512;
// A batch's flushes wait for the file system, not a processor, and it commits more files at once
// the more flushes wait: 10,000 small files flushed in half the time with 32 threads as with 8.
constexpr std::size_t kFlushThreads = 32;

// A copy whose source and target's folder are open and whose target was checked, waiting for its
// batch to fill, flush and compare its temporary; the members are declared so that the temporary
// goes before the folders it lies in.
struct PendingCopy {
    support::UniqueFd source;
    support::UniqueFd scratch;           // the temporary's folder, when it is not the target's
    std::unique_ptr<FolderChain> chain;  // down to the target's folder
    std::string name;                    // of the target in that folder
    std::optional<LocalTarget> expected;
    std::optional<support::TemporaryFile> temp;
    std::optional<Placement> placed;  // known before any temporary was written
    std::optional<MappedSyncResultOf<void>> compared;
    ChangedSource changed_source = ChangedSource::Refused;

    [[nodiscard]] TempFolder temp_folder() const {
        return TempFolder{scratch ? scratch.get() : chain->fd()};
    }
    // Counting the temporary that the batch is still to write.
    [[nodiscard]] std::size_t descriptors() const {
        return 1 + (scratch ? 1 : 0) + chain->depth() + 1 + (placed ? 0 : 1);
    }
};

// A target the copy may replace: a regular file or nothing. A download leaves anything else to
// the user (nothing when the check passes); an upload is refused.
MappedSyncResultOf<std::optional<Placement>> check_target(int dir_fd, const std::string& name,
                                                          const LocalTarget* expected) {
    if (auto st = support::lstat_at(dir_fd, name.c_str()); st && !S_ISREG(st->st_mode)) {
        if (expected != nullptr) {
            return Placement::LocalChanged;
        }
        return std::unexpected(unsafe());
    }
    return std::nullopt;
}

// Fills a new temporary from the open source.
MappedSyncResultOf<support::TemporaryFile> write_temporary(int source_fd, TempFolder temp_folder,
                                                           support::FileOps& ops) {
    auto temp = support::create_temporary_at(temp_folder.fd, temporary_form(), 0600, ops);
    if (!temp) {
        return io_failure(temp.error().os);
    }
    std::vector<char> buffer(65536);
    for (;;) {
        ssize_t n = ::read(source_fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return io_failure(support::OsError::last("read"));
        }
        if (n == 0) {
            break;
        }
        if (int e = support::write_all(
                temp->fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            e != 0) {
            return io_failure(e, "write");
        }
    }
    return std::move(*temp);
}

// Fills the copy's temporary, flushes it and compares it with its source, hashed again from the
// same descriptor, so that a source written to during the copy never lands torn.
MappedSyncResultOf<void> fill_flush_and_compare(PendingCopy& copy, support::FileOps& ops) {
    const int source_fd = copy.source.get();
    const TempFolder temp_folder = copy.temp_folder();
    auto filled = write_temporary(source_fd, temp_folder, ops);
    if (!filled) {
        return std::unexpected(filled.error());
    }
    support::TemporaryFile& temp = copy.temp.emplace(std::move(*filled));
    if (int e = ops.flush(temp.fd()); e != 0) {
        return io_failure(e, "fsync");
    }
    temp.close();
    if (::lseek(source_fd, 0, SEEK_SET) != 0) {
        return io_failure(errno);
    }
    auto source_hash = support::sha256_of_fd(source_fd);
    if (!source_hash) {
        return io_failure(source_hash.error());
    }
    auto copy_hash = hash_temporary(temp_folder.fd, temp.name());
    if (!copy_hash) {
        return std::unexpected(copy_hash.error());
    }
    if (*source_hash != *copy_hash) {
        if (copy.changed_source == ChangedSource::LeftForLater) {
            copy.temp.reset();
            copy.placed = Placement::LocalChanged;
            return {};
        }
        return std::unexpected(unsafe());
    }
    return {};
}

// Renames a flushed and compared temporary onto the target. With `expected`, the target is
// compared with it just before the rename and left alone when it differs.
MappedSyncResultOf<Placement> rename_onto(TempFolder temp_folder, support::TemporaryFile& temp,
                                          int dir_fd, const std::string& name,
                                          const LocalTarget* expected, support::FileOps& ops) {
    if (expected != nullptr) {
        auto unchanged = still_as_planned(dir_fd, name, *expected);
        if (!unchanged) {
            return std::unexpected(unchanged.error());
        }
        if (!*unchanged) {
            return Placement::LocalChanged;
        }
    }
    if (int e = ops.rename_at(temp_folder.fd, temp.name().c_str(), dir_fd, name.c_str()); e != 0) {
        return io_failure(e);
    }
    temp.release();
    return Placement::Done;
}

// The folder chain of an unconfined target's parent: existing ancestors are taken as the caller
// named them; the parent itself and every folder created on the way must be real directories.
MappedSyncResultOf<void> open_parent_chain(const fs::path& parent,
                                           std::unique_ptr<FolderChain>& chain) {
    auto parts = detail::components(parent);
    // The deepest ancestor that exists; everything below it is created.
    std::size_t existing = parts.size();
    support::UniqueFd start;
    for (;;) {
        fs::path prefix;
        for (std::size_t i = 0; i < existing; ++i) {
            prefix /= parts[i];
        }
        if (existing == 0) {
            prefix = parent.is_absolute() ? fs::path("/") : fs::path(".");
        }
        bool whole = existing == parts.size();
        auto fd = support::open_directory(
            prefix, whole ? support::FollowLinks::No : support::FollowLinks::Yes);
        if (fd) {
            start = std::move(*fd);
            break;
        }
        int e = fd.error().errno_value;
        if (whole && (e == ELOOP || e == ENOTDIR)) {
            struct stat st {};
            if (::lstat(prefix.c_str(), &st) == 0) {
                return std::unexpected(unsafe());
            }
        }
        if (e != ENOENT || existing == 0) {
            return io_failure(fd.error());
        }
        --existing;
    }
    chain = std::make_unique<FolderChain>(std::move(start));
    for (std::size_t i = existing; i < parts.size(); ++i) {
        const std::string& name = parts[i].native();
        bool created = true;
        if (::mkdirat(chain->fd(), name.c_str(), 0777) != 0) {
            if (errno != EEXIST) {
                return io_failure(support::OsError::last("mkdirat"));
            }
            created = false;
        }
        if (auto entered = chain->enter(name, created); !entered) {
            return entered;
        }
    }
    return {};
}

// The open folder chain of a confined target's parent, created from the root down where
// missing.
MappedSyncResultOf<std::unique_ptr<FolderChain>> open_confined_parent(const fs::path& target,
                                                                      const fs::path& root) {
    auto names = names_below(root, target);
    if (!names) {
        return std::unexpected(names.error());
    }
    auto root_fd = open_root(root);
    if (!root_fd) {
        return std::unexpected(root_fd.error());
    }
    auto chain = std::make_unique<FolderChain>(std::move(*root_fd));
    for (std::size_t i = 0; i + 1 < names->size(); ++i) {
        if (auto entered = chain->descend((*names)[i], FolderChain::Missing::Create); !entered) {
            return std::unexpected(entered.error());
        }
    }
    return chain;
}

// Checks the target of a copy whose source and target's folder are open; a target left to the
// user places the copy before anything is written.
MappedSyncResultOf<void> check(PendingCopy& copy) {
    auto refused =
        check_target(copy.chain->fd(), copy.name, copy.expected ? &*copy.expected : nullptr);
    if (!refused) {
        return std::unexpected(refused.error());
    }
    if (*refused) {
        copy.placed = **refused;
    }
    return {};
}

// An unconfined copy: the temporary is built in `scratch` when given, else beside the target.
MappedSyncResultOf<std::unique_ptr<PendingCopy>> start_unconfined(
    const FileSeen& source, const fs::path& target, const std::optional<fs::path>& scratch,
    ChangedSource changed_source = ChangedSource::Refused) {
    fs::path parent = target.parent_path();
    if (parent.empty() || !target.has_filename() || !detail::is_plain_name(target.filename())) {
        return std::unexpected(unsafe());
    }
    auto copy = std::make_unique<PendingCopy>();
    copy->changed_source = changed_source;
    // The source first: a refused source leaves no folder created for it.
    auto in = open_source(
        source, source.has_identity() ? support::FollowLinks::No : support::FollowLinks::Yes);
    if (!in) {
        return std::unexpected(in.error());
    }
    if (!*in) {
        if (changed_source == ChangedSource::Refused) {
            return std::unexpected(unsafe());
        }
        copy->placed = Placement::LocalChanged;
    } else {
        copy->source = std::move(**in);
    }
    if (scratch) {
        auto opened = open_root(*scratch);
        if (!opened) {
            return std::unexpected(opened.error());
        }
        copy->scratch = std::move(*opened);
    }
    if (auto opened = open_parent_chain(parent, copy->chain); !opened) {
        return std::unexpected(opened.error());
    }
    copy->name = target.filename().native();
    if (copy->placed) {
        return copy;
    }
    if (auto checked = check(*copy); !checked) {
        return std::unexpected(checked.error());
    }
    return copy;
}

// A copy confined below `root`, its temporary beside the target.
MappedSyncResultOf<std::unique_ptr<PendingCopy>> start_confined(const FileSeen& source,
                                                                support::FollowLinks base_follow,
                                                                const fs::path& target,
                                                                const fs::path& root,
                                                                const LocalTarget* expected) {
    auto copy = std::make_unique<PendingCopy>();
    auto in = open_source(source, base_follow);
    if (!in) {
        return std::unexpected(in.error());
    }
    if (!*in) {
        return std::unexpected(unsafe());
    }
    copy->source = std::move(**in);
    auto chain = open_confined_parent(target, root);
    if (!chain) {
        return std::unexpected(chain.error());
    }
    copy->chain = std::move(*chain);
    copy->name = target.filename().native();
    if (expected != nullptr) {
        copy->expected = *expected;
    }
    if (auto checked = check(*copy); !checked) {
        return std::unexpected(checked.error());
    }
    return copy;
}

// Fills, flushes and compares the batch's temporaries together, then renames each in the order
// the copies were added, appending each copy's placement. The first failure in that order ends the
// batch as it would have ended a loop of single copies: the copies before it are in place, the
// temporaries of those after it go. Whatever happens, the batch is emptied from its end, so a
// folder the first copy created goes (when empty) only after the later copies inside it.
MappedSyncResultOf<void> complete_batch(std::vector<std::unique_ptr<PendingCopy>>& batch,
                                        support::FileOps& ops, std::vector<Placement>& placed) {
    struct EmptiedFromTheEnd {
        std::vector<std::unique_ptr<PendingCopy>>& batch;
        ~EmptiedFromTheEnd() {
            while (!batch.empty()) {
                batch.pop_back();
            }
        }
    } emptied{batch};
    detail::run_in_list_order(
        batch.size(), 1,
        [&](std::size_t i) {
            PendingCopy& copy = *batch[i];
            if (copy.placed) {
                return true;
            }
            copy.compared = fill_flush_and_compare(copy, ops);
            return copy.compared->has_value();
        },
        kFlushThreads);
    for (const std::unique_ptr<PendingCopy>& copy : batch) {
        if (copy->placed) {
            placed.push_back(*copy->placed);
            continue;
        }
        if (!*copy->compared) {
            return std::unexpected(copy->compared->error());
        }
        auto renamed = rename_onto(copy->temp_folder(), *copy->temp, copy->chain->fd(), copy->name,
                                   copy->expected ? &*copy->expected : nullptr, ops);
        if (!renamed) {
            return std::unexpected(renamed.error());
        }
        if (*renamed == Placement::Done) {
            copy->chain->keep();
        }
        placed.push_back(*renamed);
    }
    return {};
}

// One copy on its own.
MappedSyncResultOf<Placement> copy_alone(MappedSyncResultOf<std::unique_ptr<PendingCopy>> started,
                                         support::FileOps& ops) {
    if (!started) {
        return std::unexpected(started.error());
    }
    std::vector<std::unique_ptr<PendingCopy>> batch;
    batch.push_back(std::move(*started));
    std::vector<Placement> placed;
    if (auto completed = complete_batch(batch, ops, placed); !completed) {
        return std::unexpected(completed.error());
    }
    return placed.front();
}

MappedSyncResultOf<void> done_or_error(const MappedSyncResultOf<Placement>& placed) {
    if (!placed) {
        return std::unexpected(placed.error());
    }
    return {};
}

// Removes one regular file below a root, then the folders its removal left empty. With
// `expected`, a file that is no longer the one the plan saw stays.
MappedSyncResultOf<Placement> remove_under_root(const fs::path& file, const fs::path& root,
                                                const LocalTarget* expected) {
    auto names = names_below(root, file);
    if (!names) {
        return std::unexpected(names.error());
    }
    auto root_fd = open_root(root);
    if (!root_fd) {
        return std::unexpected(root_fd.error());
    }
    FolderChain chain(std::move(*root_fd));
    chain.keep();
    for (std::size_t i = 0; i + 1 < names->size(); ++i) {
        auto entered = chain.descend((*names)[i], FolderChain::Missing::Fail);
        if (!entered) {
            const auto* io = entered.error().get_if<MappedSyncError::Io>();
            if (expected != nullptr && io != nullptr && io->failure.errno_value == ENOENT) {
                return Placement::LocalChanged;  // the folder went: so did the file
            }
            return std::unexpected(entered.error());
        }
    }
    const std::string& name = names->back();
    if (expected != nullptr) {
        auto unchanged = still_as_planned(chain.fd(), name, *expected);
        if (!unchanged) {
            return std::unexpected(unchanged.error());
        }
        if (!*unchanged) {
            return Placement::LocalChanged;
        }
    }
    auto st = support::lstat_at(chain.fd(), name.c_str());
    if (!st) {
        return io_failure(st.error());
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(unsafe());
    }
    if (::unlinkat(chain.fd(), name.c_str(), 0) != 0) {
        return io_failure(errno);
    }
    if (auto pruned = chain.prune(); !pruned) {
        return std::unexpected(pruned.error());
    }
    return Placement::Done;
}

// Removes our temporaries below the open folder that are older than `limit_ns` and ours.
MappedSyncResultOf<void> sweep_temporaries(int dir_fd, std::int64_t limit_ns, bool older_form,
                                           bool recursive) {
    auto names = support::list_names(dir_fd);
    if (!names) {
        return io_failure(names.error());
    }
    for (const std::string& name : *names) {
        auto st = support::lstat_at(dir_fd, name.c_str());
        if (!st) {
            if (st.error().errno_value == ENOENT) {
                continue;
            }
            return io_failure(st.error());
        }
        if (S_ISDIR(st->st_mode)) {
            if (!recursive || name.starts_with('.')) {
                continue;
            }
            auto sub = support::open_subdirectory(dir_fd, name.c_str());
            if (!sub) {
                continue;  // replaced meanwhile; nothing to sweep there
            }
            if (auto swept = sweep_temporaries(sub->get(), limit_ns, older_form, true); !swept) {
                return swept;
            }
            continue;
        }
        if (S_ISREG(st->st_mode) && st->st_uid == ::geteuid() &&
            detail::modified_ns(*st) < limit_ns && is_temporary_name(name, older_form)) {
            if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                return io_failure(errno);
            }
        }
    }
    return {};
}

}  // namespace

MappedSyncResultOf<void> copy_file_atomic(const fs::path& source, const fs::path& target) {
    return copy_seen_file_atomic(path_source(source), target);
}

MappedSyncResultOf<void> copy_seen_file_atomic(const FileSeen& source, const fs::path& target) {
    support::FileOps& ops = support::FileOps::system();
    return done_or_error(copy_alone(start_unconfined(source, target, std::nullopt), ops));
}

MappedSyncResultOf<Placement> upload_file_atomic(const FileSeen& source, const fs::path& target,
                                                 const fs::path& scratch, support::FileOps& ops) {
    return copy_alone(start_unconfined(source, target, scratch, ChangedSource::LeftForLater), ops);
}

MappedSyncResultOf<void> copy_file_atomic_under_root(const fs::path& source, const fs::path& target,
                                                     const fs::path& root) {
    support::FileOps& ops = support::FileOps::system();
    return done_or_error(copy_alone(
        start_confined(path_source(source), support::FollowLinks::Yes, target, root, nullptr),
        ops));
}

MappedSyncResultOf<Placement> download_file_under_root(const FileSeen& source,
                                                       const fs::path& target, const fs::path& root,
                                                       const LocalTarget& expected,
                                                       support::FileOps& ops) {
    return copy_alone(start_confined(source, support::FollowLinks::No, target, root, &expected),
                      ops);
}

struct CopyBatch::State {
    std::vector<std::unique_ptr<PendingCopy>> pending;
    std::size_t descriptors = 0;
    std::vector<Placement> placed;

    MappedSyncResultOf<void> take(MappedSyncResultOf<std::unique_ptr<PendingCopy>> started,
                                  support::FileOps& ops) {
        if (!started) {
            // The copies added before it come first, as in a loop of single copies.
            if (auto completed = finish(ops); !completed) {
                return completed;
            }
            return std::unexpected(started.error());
        }
        descriptors += (*started)->descriptors();
        pending.push_back(std::move(*started));
        if (pending.size() >= kBatchCopies || descriptors >= kBatchDescriptors) {
            return finish(ops);
        }
        return {};
    }

    MappedSyncResultOf<void> finish(support::FileOps& ops) {
        descriptors = 0;
        return complete_batch(pending, ops, placed);
    }
};

CopyBatch::CopyBatch(support::FileOps& ops) : ops_(ops), state_(std::make_unique<State>()) {}

CopyBatch::~CopyBatch() {
    while (!state_->pending.empty()) {
        state_->pending.pop_back();
    }
}

MappedSyncResultOf<void> CopyBatch::add_upload(const FileSeen& source, const fs::path& target,
                                               const fs::path& scratch) {
    return state_->take(start_unconfined(source, target, scratch, ChangedSource::LeftForLater),
                        ops_);
}

MappedSyncResultOf<void> CopyBatch::add_download(const FileSeen& source, const fs::path& target,
                                                 const fs::path& root,
                                                 const LocalTarget& expected) {
    return state_->take(start_confined(source, support::FollowLinks::No, target, root, &expected),
                        ops_);
}

MappedSyncResultOf<void> CopyBatch::finish() {
    return state_->finish(ops_);
}

const std::vector<Placement>& CopyBatch::placed() const {
    return state_->placed;
}

MappedSyncResultOf<Placement> remove_local_file_under_root(const fs::path& file,
                                                           const fs::path& root,
                                                           const LocalTarget& expected) {
    return remove_under_root(file, root, &expected);
}

MappedSyncResultOf<void> remove_file_under_root(const fs::path& file, const fs::path& root) {
    auto removed = remove_under_root(file, root, nullptr);
    if (!removed) {
        return std::unexpected(removed.error());
    }
    return {};
}

bool is_temporary_name(std::string_view name, bool older_form) {
    auto random_part = [](std::string_view rest) {
        return rest.size() == 6 && std::all_of(rest.begin(), rest.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z');
               });
    };
    if (name.starts_with(kTemporaryPrefix)) {
        return random_part(name.substr(kTemporaryPrefix.size()));
    }
    return older_form && name.starts_with(".tmp") && random_part(name.substr(4));
}

MappedSyncResultOf<void> remove_leftover_temporaries(
    const fs::path& folder, const fs::path& root, std::chrono::system_clock::time_point older_than,
    bool older_form, bool recursive) {
    auto rest = detail::strip_root(root, folder);
    if (!rest) {
        return std::unexpected(unsafe());
    }
    struct stat root_st {};
    if (::lstat(root.c_str(), &root_st) != 0) {
        return errno == ENOENT ? MappedSyncResultOf<void>{} : io_failure(errno);
    }
    auto root_fd = open_root(root);
    if (!root_fd) {
        return std::unexpected(root_fd.error());
    }
    FolderChain chain(std::move(*root_fd));
    chain.keep();
    for (const auto& part : *rest) {
        if (!detail::is_plain_name(part)) {
            return std::unexpected(unsafe());
        }
        auto st = support::lstat_at(chain.fd(), part.c_str());
        if (!st) {
            return st.error().errno_value == ENOENT ? MappedSyncResultOf<void>{}
                                                    : io_failure(st.error());
        }
        if (!S_ISDIR(st->st_mode)) {
            return {};  // a file or a link where a folder was: nothing of ours can be inside
        }
        if (auto entered = chain.descend(part.native(), FolderChain::Missing::Fail); !entered) {
            return entered;
        }
    }
    const auto limit =
        std::chrono::duration_cast<std::chrono::nanoseconds>(older_than.time_since_epoch()).count();
    return sweep_temporaries(chain.fd(), static_cast<std::int64_t>(limit), older_form, recursive);
}

MappedSyncResultOf<void> prune_empty_directories_under_root(const fs::path& folder,
                                                            const fs::path& root) {
    auto rest = detail::strip_root(root, folder);
    if (!rest) {
        return std::unexpected(unsafe());
    }
    if (rest->empty()) {
        return {};
    }
    for (const auto& part : *rest) {
        if (!detail::is_plain_name(part)) {
            return std::unexpected(unsafe());
        }
    }
    auto root_fd = open_root(root);
    if (!root_fd) {
        return std::unexpected(root_fd.error());
    }
    FolderChain chain(std::move(*root_fd));
    chain.keep();
    for (const auto& part : *rest) {
        if (auto entered = chain.descend(part.native(), FolderChain::Missing::Fail); !entered) {
            return entered;
        }
    }
    return chain.prune();
}

}  // namespace kestravon::mapped_sync
