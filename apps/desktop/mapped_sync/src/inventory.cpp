#include "kestravon/mapped_sync/inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "dated_names.h"
#include "dir_fd.h"
#include "file_hashes.h"
#include "in_order_threads.h"
#include "inventory_skip_rules.h"
#include "kestravon/domain/portable.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/mapped_sync/binary_versions.h"
#include "kestravon/store/mapping_kind_labels.h"
#include "kestravon/support/files.h"
#include "kestravon/support/sha256.h"
#include "kestravon/support/try.h"
#include "seen_files.h"
#include "vault_attachments.h"

namespace kestravon::mapped_sync {

namespace {

namespace fs = std::filesystem;

using detail::from_open_errno;

// Below this many files per thread, starting another costs more than it saves.
constexpr std::size_t kEntriesPerThread = 64;

struct PendingFolder {
    std::shared_ptr<support::UniqueFd> parent;  // empty for the root
    std::string name;
    fs::path full;
    // Its path below the root, built a name at a time (none for the root); nothing below it
    // can be recorded when `portable` is false.
    std::optional<domain::RelativePath> relative;
    bool portable = true;
    std::uint64_t device = 0;  // as the walk's lstat of it said (the root's: unknown)
};

// The path below the root of `name` in `folder`, refused as relative_path() refuses it, the
// refusal naming `full` below `root`.
MappedSyncResultOf<domain::RelativePath> relative_in(const PendingFolder& folder,
                                                     const std::string& name, const fs::path& root,
                                                     const fs::path& full) {
    if (folder.portable) {
        auto joined =
            folder.relative ? folder.relative->child(name) : domain::RelativePath::parse(name);
        if (joined) {
            return std::move(*joined);
        }
    }
    std::string_view below = full.native();
    if (below.starts_with(root.native())) {
        below.remove_prefix(root.native().size());
    }
    while (below.starts_with('/')) {
        below.remove_prefix(1);
    }
    return unportable(std::string(below));
}

// What the walk met a file as: a file below the root under its own name, a binary document
// below the root under its dated name, or an attachment of the vault's notes.
enum class WalkedAs : std::uint8_t { File, DatedBinary, Attachment };

struct WalkEntry {
    domain::RelativePath repository_path;
    fs::path full;
    std::uint64_t size = 0;
    WalkedAs walked_as = WalkedAs::File;
    std::optional<std::string> local_path;  // a dated binary's own path below the root
    std::string open_relative;              // beneath the root, or beneath the attachment folder
    // The identity the walk read without following a link, through the folders it opened one
    // by one from the root; none for an attachment, found by its note's link.
    std::optional<struct stat> walked;
};

class Walk {
  public:
    Walk(const store::WorkspaceMapping& mapping, const fs::path& root, detail::FileHashes* hashes)
        : mapping_(mapping),
          root_(root),
          hashes_(hashes),
          code_context_(mapping.kind == store::WorkspaceMappingKind::CodeContext),
          dated_binaries_(mapping.kind == store::WorkspaceMappingKind::SharedFiles &&
                          store::same_path(root, mapping.local_root)),
          attachments_(mapping.kind == store::WorkspaceMappingKind::KnowledgeBase &&
                       store::same_path(root, mapping.local_root)) {}

    MappedSyncResultOf<Inventory> run() {
        auto root_fd = support::open_directory(root_, support::FollowLinks::No);
        if (!root_fd) {
            int e = root_fd.error().errno_value;
            if (e == ENOTDIR || e == ELOOP) {
                return std::unexpected(MappedSyncError::WorkspaceStateUnsafe{});
            }
            return io_failure(e);
        }
        root_fd_ = std::make_shared<support::UniqueFd>(std::move(*root_fd));
        if (dated_binaries_) {
            ::tzset();
        }
        KESTRAVON_TRY(walk());
        KESTRAVON_TRY(name_dated());
        if (attachments_) {
            KESTRAVON_TRY(add_attachments());
        }
        if (beyond_limit_ > 0) {
            return std::unexpected(
                MappedSyncError::TooManyFiles{kMaxInventoryRecords + beyond_limit_});
        }
        return hash_all();
    }

  private:
    MappedSyncResultOf<void> walk() {
        std::vector<PendingFolder> stack;
        stack.push_back(PendingFolder{nullptr, {}, root_, std::nullopt, true, 0});
        while (!stack.empty()) {
            PendingFolder folder = std::move(stack.back());
            stack.pop_back();
            std::shared_ptr<support::UniqueFd> fd;
            if (!folder.parent) {
                fd = root_fd_;
                if (hashes_ != nullptr) {
                    hashes_->learn_file_system(fd->get());
                }
            } else {
                auto opened = support::open_subdirectory(folder.parent->get(), folder.name.c_str());
                if (!opened) {
                    return std::unexpected(from_open_errno(opened.error().errno_value));
                }
                fd = std::make_shared<support::UniqueFd>(std::move(*opened));
                // A folder on another device than the ones met so far: a mount below the root.
                if (hashes_ != nullptr && !hashes_->knows_file_system(folder.device)) {
                    hashes_->learn_file_system(fd->get());
                }
            }
            auto listing = support::DirectoryListing::open(fd->get());
            if (!listing) {
                return io_failure(listing.error());
            }
            for (;;) {
                auto next = listing->next();
                if (!next) {
                    return io_failure(next.error());
                }
                if (!*next) {
                    break;
                }
                std::string name = std::move(**next);
                auto st = support::lstat_at(fd->get(), name.c_str());
                if (!st) {
                    return io_failure(st.error());
                }
                KESTRAVON_TRY(visit(fd, folder, name, folder.full / name, *st, stack));
            }
        }
        return {};
    }

    MappedSyncResultOf<void> visit(const std::shared_ptr<support::UniqueFd>& dir,
                                   const PendingFolder& folder, const std::string& name,
                                   fs::path full, const struct stat& st,
                                   std::vector<PendingFolder>& stack) {
        if (S_ISDIR(st.st_mode)) {
            if (!detail::is_skipped_folder(name, code_context_)) {
                auto relative = relative_in(folder, name, root_, full);
                const bool portable = relative.has_value();
                stack.push_back(
                    PendingFolder{dir, name, std::move(full),
                                  portable ? std::optional(std::move(*relative)) : std::nullopt,
                                  portable, static_cast<std::uint64_t>(st.st_dev)});
            }
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            return detail::skip_or_refuse_special(code_context_);
        }
        if (detail::is_skipped_file_name(name)) {
            return {};
        }
        if (!S_ISREG(st.st_mode)) {
            return detail::skip_or_refuse_special(code_context_);
        }
        if (code_context_) {
            KESTRAVON_TRY(carried,
                          detail::code_context_file_is_carried(dir->get(), name.c_str(), st));
            if (!*carried) {
                return {};
            }
        } else if (st.st_nlink > 1) {
            return std::unexpected(MappedSyncError::UnsafeFile{});
        }
        return record(dir->get(), folder, name, std::move(full), st);
    }

    MappedSyncResultOf<void> record(int dir_fd, const PendingFolder& folder,
                                    const std::string& name, fs::path full, const struct stat& st) {
        KESTRAVON_TRY(relative, relative_in(folder, name, root_, full));
        auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > kMaxFileSize) {
            return std::unexpected(MappedSyncError::FileTooLarge{
                mapping_.id, relative->str(), full, size,
                store::mapping_kind_label(mapping_.kind, store::MappingLabelPlace::SizeFailure)});
        }
        std::string open_relative = relative->str();
        WalkEntry entry{std::move(*relative), std::move(full),          size, WalkedAs::File,
                        std::nullopt,         std::move(open_relative), st};
        if (dated_binaries_) {
            KESTRAVON_TRY(dated, detail::is_dated_binary(dir_fd, name));
            if (*dated) {
                entry.walked_as = WalkedAs::DatedBinary;
                entry.local_path = entry.open_relative;
                // A file already named as a version (one received from another device) starts
                // from its own name; the alignment moves it on once its content is new.
                if (!binary_version_identity(entry.repository_path.as_str())) {
                    KESTRAVON_TRY(name_at, detail::dated_name(entry.repository_path, st));
                    entry.repository_path = std::move(*name_at);
                    if (holds_the_limit()) {
                        return count_beyond_limit();
                    }
                    // Named once every file that carries its own name has taken it.
                    dated_.push_back(std::move(entry));
                    return {};
                }
            }
        }
        return append(std::move(entry));
    }

    // The dated names the walk formed, each where no other file stands: a version received
    // from another device in the same minute (report_20240305-1407.pdf beside the local
    // report.pdf of that minute) keeps its own name, and the local file takes the next free
    // minute, as the alignment does for a name the repository holds. In order of the files'
    // own paths, so that every run gives each the same name.
    MappedSyncResultOf<void> name_dated() {
        std::sort(dated_.begin(), dated_.end(), [](const WalkEntry& a, const WalkEntry& b) {
            return a.open_relative < b.open_relative;
        });
        for (WalkEntry& entry : dated_) {
            auto identity = binary_version_identity(entry.repository_path.as_str());
            if (!identity) {
                return unportable(entry.open_relative);
            }
            LocalMinute at = identity->time;
            // Each name tried and refused is another entry's, so there are no more tries
            // than entries.
            for (std::size_t tries = 0; !take_name(entry.repository_path); ++tries) {
                auto later = at.next();
                if (!later || tries > kMaxInventoryRecords) {
                    return unportable(entry.open_relative);
                }
                at = *later;
                auto name = identity->path_at(at);
                if (!name) {
                    return unportable(entry.open_relative);
                }
                entry.repository_path = std::move(*name);
            }
            KESTRAVON_TRY(push(std::move(entry)));
        }
        dated_.clear();
        return {};
    }

    // Whether the walk holds as many files as a mapping may: every file found after that is
    // only counted. The dated binaries waiting for their names count as held.
    [[nodiscard]] bool holds_the_limit() const {
        return entries_.size() + dated_.size() >= kMaxInventoryRecords;
    }

    // Past the limit the walk only counts (nothing is kept), so that the user learns how many
    // files to move out, up to a tenfold limit that bounds its work.
    MappedSyncResultOf<void> count_beyond_limit() {
        if (++beyond_limit_ + kMaxInventoryRecords > 10 * kMaxInventoryRecords) {
            return std::unexpected(
                MappedSyncError::TooManyFiles{kMaxInventoryRecords + beyond_limit_});
        }
        return {};
    }

    // Takes `path` for a file unless another file has it or a name colliding with it (a
    // refused insertion leaves the namespace as it was).
    [[nodiscard]] bool take_name(const domain::RelativePath& path) {
        return !taken_.contains(path) && namespace_.insert_file(path);
    }

    // Adds an entry, refusing a second file under a repository path already taken: the
    // namespace lets an identical text pass, and the map would keep only one of the two.
    MappedSyncResultOf<void> append(WalkEntry entry) {
        if (holds_the_limit()) {
            return count_beyond_limit();
        }
        if (!take_name(entry.repository_path)) {
            return unportable(entry.open_relative);
        }
        return push(std::move(entry));
    }

    // Adds an entry whose name take_name() gave it.
    MappedSyncResultOf<void> push(WalkEntry entry) {
        taken_.emplace(entry.repository_path, entries_.size());
        entries_.push_back(std::move(entry));
        return {};
    }

    MappedSyncResultOf<void> add_attachments() {
        std::vector<detail::WalkedFile> walked;
        walked.reserve(entries_.size());
        for (const WalkEntry& entry : entries_) {
            walked.push_back(detail::WalkedFile{entry.full, entry.open_relative});
        }
        KESTRAVON_TRY(vault,
                      detail::find_vault_attachments(mapping_, root_, root_fd_->get(), walked));
        if (!*vault) {
            return {};
        }
        attachment_folder_ = (*vault)->folder;
        for (auto& [repository_path, attachment] : (*vault)->found) {
            if (auto it = taken_.find(repository_path); it != taken_.end()) {
                if (entries_[it->second].full != attachment.candidate) {
                    return std::unexpected(MappedSyncError::UnsafeFile{});
                }
                continue;
            }
            WalkEntry entry{repository_path,      attachment.candidate, attachment.size,
                            WalkedAs::Attachment, std::nullopt,         attachment.relative,
                            std::nullopt};
            KESTRAVON_TRY(append(std::move(entry)));
        }
        return {};
    }

    MappedSyncResultOf<Inventory> hash_all() {
        support::UniqueFd attachment_fd;
        if (attachment_folder_) {
            auto opened = support::open_directory(*attachment_folder_, support::FollowLinks::No);
            if (!opened) {
                return std::unexpected(from_open_errno(opened.error().errno_value));
            }
            attachment_fd = std::move(*opened);
        }
        std::vector<std::optional<MappedSyncResultOf<Hashed>>> digests(entries_.size());
        detail::run_in_list_order(entries_.size(), kEntriesPerThread, [&](std::size_t i) {
            const WalkEntry& entry = entries_[i];
            const bool attachment = entry.walked_as == WalkedAs::Attachment;
            digests[i] = hash_entry(attachment ? attachment_fd.get() : root_fd_->get(),
                                    attachment ? *attachment_folder_ : root_, entry.open_relative,
                                    entry.walked);
            return digests[i]->has_value();
        });
        Inventory result;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            WalkEntry& entry = entries_[i];
            MappedSyncResultOf<Hashed>& hashed = *digests[i];
            if (!hashed) {
                return std::unexpected(std::move(hashed.error()));
            }
            const struct stat& st = hashed->st;
            if (hashes_ != nullptr) {
                hashes_->note(entry.walked_as == WalkedAs::Attachment ? *attachment_folder_ : root_,
                              entry.open_relative, st, hashed->digest, hashed->opened_at,
                              hashed->start);
            }
            FileSeen seen{entry.walked_as == WalkedAs::Attachment ? *attachment_folder_ : root_,
                          std::move(entry.open_relative),
                          static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size),
                          detail::modified_ns(st)};
            result.insert_or_assign(std::move(entry.repository_path),
                                    FileRecord{std::move(hashed->digest), std::move(entry.full),
                                               std::move(entry.local_path), entry.size,
                                               entry.walked_as == WalkedAs::DatedBinary,
                                               std::move(seen), !hashed->opened_at.has_value()});
        }
        return result;
    }

    // The digest with the identity and times read on the same descriptor, so that what a later
    // step compares against is exactly the file that was hashed.
    struct Hashed {
        std::string digest;
        struct stat st;
        // When the file was read for the digest: just before it was opened. Nothing when the
        // digest is the record's, which this identity still matches.
        std::optional<detail::FileHashes::Time> opened_at;
        // How the file began against the record's pointer line: read with the digest, or the
        // record's word (nothing: there is no record).
        std::optional<detail::FileHashes::Start> start;
    };

    MappedSyncResultOf<Hashed> hash_entry(int base_fd, const fs::path& base,
                                          const std::string& relative,
                                          const std::optional<struct stat>& walked) const {
        using Start = detail::FileHashes::Start;
        // The record vouches for an identity, wherever it was read: the one the walk has just
        // read stands for the file as well as one read on a descriptor, and a file whose hash
        // (and first bytes) are recorded is then not opened at all (an idle pass of a large
        // project opened each of its files only to be told what it knew).
        if (hashes_ != nullptr && walked) {
            if (auto known = hashes_->recorded(base, relative, *walked);
                known && (known->start || hashes_->pointer_line().empty())) {
                return Hashed{std::string(known->sha256), *walked, std::nullopt,
                              known->start.value_or(Start::Other)};
            }
        }
        const auto opened_at = std::chrono::system_clock::now();
        KESTRAVON_TRY(file, detail::open_regular_beneath(base_fd, relative));
        std::optional<Start> start;
        if (hashes_ != nullptr) {
            // An attachment's folder, or a file mounted over its name, on a device the walk's
            // folders did not show.
            if (!hashes_->knows_file_system(static_cast<std::uint64_t>(file->st.st_dev))) {
                hashes_->learn_file_system(file->fd.get());
            }
            KESTRAVON_TRY(begun, start_of(file->fd.get(), hashes_->pointer_line()));
            start = *begun;
            if (auto known = hashes_->recorded(base, relative, file->st)) {
                return Hashed{std::string(known->sha256), file->st, std::nullopt, start};
            }
        }
        auto digest = support::sha256_of_fd(file->fd.get());
        if (!digest) {
            return io_failure(digest.error());
        }
        return Hashed{std::move(*digest), file->st, opened_at, start};
    }

    // Whether the open file begins with `pointer_line`, read where it starts without moving
    // the descriptor's own position.
    static MappedSyncResultOf<detail::FileHashes::Start> start_of(int fd,
                                                                  std::string_view pointer_line) {
        using Start = detail::FileHashes::Start;
        if (pointer_line.empty()) {
            return Start::Other;
        }
        std::string head(pointer_line.size(), '\0');
        std::size_t got = 0;
        while (got < head.size()) {
            const ssize_t n =
                ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return io_failure(errno);
            }
            if (n == 0) {
                return Start::Other;
            }
            got += static_cast<std::size_t>(n);
        }
        return head == pointer_line ? Start::PointerLine : Start::Other;
    }

    const store::WorkspaceMapping& mapping_;
    fs::path root_;
    detail::FileHashes* hashes_;  // nullptr: every file is hashed
    bool code_context_;
    bool dated_binaries_;
    bool attachments_;
    std::shared_ptr<support::UniqueFd> root_fd_;
    domain::PortableNamespace namespace_;
    // Each repository path taken, with the entry that took it.
    std::map<domain::RelativePath, std::size_t> taken_;
    std::vector<WalkEntry> entries_;
    std::uint64_t beyond_limit_ = 0;  // files found once the entries were full
    // Dated binaries waiting for their names (name_dated).
    std::vector<WalkEntry> dated_;
    std::optional<fs::path> attachment_folder_;
};

}  // namespace

MappedSyncResultOf<Inventory> inventory(const store::WorkspaceMapping& mapping,
                                        const std::filesystem::path& root) {
    KESTRAVON_TRY(validate_mapping_root(mapping));
    return Walk(mapping, root, nullptr).run();
}

MappedSyncResultOf<Inventory> detail::inventory_with(const store::WorkspaceMapping& mapping,
                                                     const std::filesystem::path& root,
                                                     FileHashes& hashes) {
    KESTRAVON_TRY(validate_mapping_root(mapping));
    return Walk(mapping, root, &hashes).run();
}

MappedSyncResultOf<std::string> hash_file(const std::filesystem::path& file) {
    support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return io_failure(errno);
    }
    auto digest = support::sha256_of_fd(fd.get());
    if (!digest) {
        return io_failure(digest.error());
    }
    return *digest;
}

MappedSyncResultOf<domain::RelativePath> relative_path(const std::filesystem::path& root,
                                                       const std::filesystem::path& path) {
    auto rest = detail::strip_root(root, path);
    if (!rest) {
        return std::unexpected(MappedSyncError::WorkspaceStateUnsafe{});
    }
    std::string text;
    bool plain = true;
    for (const auto& part : *rest) {
        plain = plain && detail::is_plain_name(part) && domain::utf8::is_valid(part.native());
        if (!text.empty()) {
            text.push_back('/');
        }
        text += part.native();
    }
    if (!plain) {
        return unportable(std::move(text));
    }
    auto parsed = domain::RelativePath::parse(text);
    if (!parsed) {
        return unportable(std::move(text));
    }
    return *parsed;
}

}  // namespace kestravon::mapped_sync
