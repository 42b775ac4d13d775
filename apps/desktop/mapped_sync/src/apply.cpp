#include "kestravon/mapped_sync/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "dir_fd.h"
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

// Copies the source into `name` inside the open folder: temporary file, flush, verification
// against the source, rename.
MappedSyncResultOf<void> copy_into(const fs::path& source, int dir_fd, const std::string& name) {
    if (auto st = support::lstat_at(dir_fd, name.c_str()); st && !S_ISREG(st->st_mode)) {
        return std::unexpected(unsafe());
    }
    support::FileOps& ops = support::FileOps::system();
    auto temp = support::create_temporary_at(dir_fd, support::TempNameForm{}, 0600, ops);
    if (!temp) {
        return io_failure(temp.error().os);
    }
    support::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!in) {
        return io_failure(support::OsError::last("open"));
    }
    std::vector<char> buffer(65536);
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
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
    in.reset();
    if (int e = ops.flush(temp->fd()); e != 0) {
        return io_failure(e, "fsync");
    }
    temp->close();
    // Compared before the rename: a source changed while it was copied must not land torn.
    auto source_hash = hash_file(source);
    if (!source_hash) {
        return std::unexpected(source_hash.error());
    }
    auto copy_hash = hash_temporary(dir_fd, temp->name());
    if (!copy_hash) {
        return std::unexpected(copy_hash.error());
    }
    if (*source_hash != *copy_hash) {
        return std::unexpected(unsafe());
    }
    if (int e = ops.rename_at(dir_fd, temp->name().c_str(), dir_fd, name.c_str()); e != 0) {
        return io_failure(e, "renameat");
    }
    temp->release();
    return {};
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

}  // namespace

MappedSyncResultOf<void> copy_file_atomic(const fs::path& source, const fs::path& target) {
    fs::path parent = target.parent_path();
    if (parent.empty() || !target.has_filename() || !detail::is_plain_name(target.filename())) {
        return std::unexpected(unsafe());
    }
    std::unique_ptr<FolderChain> chain;
    if (auto opened = open_parent_chain(parent, chain); !opened) {
        return opened;
    }
    auto copied = copy_into(source, chain->fd(), target.filename().native());
    if (copied) {
        chain->keep();
    }
    return copied;
}

MappedSyncResultOf<void> copy_file_atomic_under_root(const fs::path& source, const fs::path& target,
                                                     const fs::path& root) {
    auto names = names_below(root, target);
    if (!names) {
        return std::unexpected(names.error());
    }
    auto root_fd = open_root(root);
    if (!root_fd) {
        return std::unexpected(root_fd.error());
    }
    FolderChain chain(std::move(*root_fd));
    for (std::size_t i = 0; i + 1 < names->size(); ++i) {
        if (auto entered = chain.descend((*names)[i], FolderChain::Missing::Create); !entered) {
            return entered;
        }
    }
    auto copied = copy_into(source, chain.fd(), names->back());
    if (copied) {
        chain.keep();
    }
    return copied;
}

MappedSyncResultOf<void> remove_file_under_root(const fs::path& file, const fs::path& root) {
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
        if (auto entered = chain.descend((*names)[i], FolderChain::Missing::Fail); !entered) {
            return entered;
        }
    }
    auto st = support::lstat_at(chain.fd(), names->back().c_str());
    if (!st) {
        return io_failure(st.error());
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(unsafe());
    }
    if (::unlinkat(chain.fd(), names->back().c_str(), 0) != 0) {
        return io_failure(support::OsError::last("unlinkat"));
    }
    return chain.prune();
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
