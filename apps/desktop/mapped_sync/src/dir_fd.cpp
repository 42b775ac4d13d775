#include "dir_fd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "kestravon/support/entropy.h"

namespace kestravon::mapped_sync::detail {

std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : path) {
        if (!part.empty()) {
            out.push_back(part);
        }
    }
    return out;
}

std::optional<std::vector<std::filesystem::path>> strip_root(const std::filesystem::path& root,
                                                             const std::filesystem::path& path) {
    auto r = components(root);
    auto p = components(path);
    if (p.size() < r.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i] != p[i]) {
            return std::nullopt;
        }
    }
    return std::vector<std::filesystem::path>(p.begin() + static_cast<std::ptrdiff_t>(r.size()),
                                              p.end());
}

bool is_plain_name(const std::filesystem::path& component) {
    const std::string& s = component.native();
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

std::expected<struct stat, int> lstat_at(int dir_fd, const char* name) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    return st;
}

std::expected<support::UniqueFd, int> open_subdirectory(int dir_fd, const char* name) {
    support::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        return std::unexpected(e == ELOOP ? ENOTDIR : e);
    }
    return fd;
}

std::expected<DirectoryListing, int> DirectoryListing::open(int dir_fd) {
    // fdopendir takes the descriptor it is given; the caller keeps its own.
    int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return std::unexpected(errno);
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        int e = errno;
        ::close(copy);
        return std::unexpected(e);
    }
    // The duplicate shares its offset with the caller's descriptor: start from the beginning.
    ::rewinddir(dir);
    return DirectoryListing(dir);
}

DirectoryListing::DirectoryListing(DirectoryListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)) {}

DirectoryListing::~DirectoryListing() {
    if (dir_ != nullptr) {
        ::closedir(dir_);
    }
}

std::expected<std::optional<std::string>, int> DirectoryListing::next() {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir_);
        if (entry == nullptr) {
            if (errno != 0) {
                return std::unexpected(errno);
            }
            return std::optional<std::string>{};
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        return std::optional<std::string>(std::string(name));
    }
}

std::expected<std::string, int> sha256_of_fd(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(ENOMEM);
    }
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        if (n == 0) {
            break;
        }
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
            return std::unexpected(EIO);
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
        return std::unexpected(EIO);
    }
    return support::entropy::to_hex(std::span<const unsigned char>(digest.data(), length));
}

std::expected<support::UniqueFd, int> open_file_beneath(int base_fd, std::string_view relative) {
    support::UniqueFd current;
    int dir = base_fd;
    for (;;) {
        std::size_t slash = relative.find('/');
        std::string name(relative.substr(0, slash));
        if (slash == std::string_view::npos) {
            support::UniqueFd file(::openat(
                dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
            if (!file) {
                return std::unexpected(errno);
            }
            // O_NONBLOCK kept a swapped-in pipe from blocking the open; reads of a regular
            // file do not need it.
            int flags = ::fcntl(file.get(), F_GETFL);
            if (flags >= 0) {
                (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
            }
            return file;
        }
        auto next = open_subdirectory(dir, name.c_str());
        if (!next) {
            return std::unexpected(next.error());
        }
        current = std::move(*next);
        dir = current.get();
        relative.remove_prefix(slash + 1);
    }
}

int remove_tree_at(int dir_fd, const char* name) {
    auto sub = open_subdirectory(dir_fd, name);
    if (!sub) {
        return sub.error();
    }
    // Names first, removals after: removing entries while a listing runs may make it skip some.
    std::vector<std::string> names;
    {
        auto listing = DirectoryListing::open(sub->get());
        if (!listing) {
            return listing.error();
        }
        for (;;) {
            auto entry = listing->next();
            if (!entry) {
                return entry.error();
            }
            if (!*entry) {
                break;
            }
            names.push_back(std::move(**entry));
        }
    }
    for (const std::string& child_name : names) {
        const char* child = child_name.c_str();
        auto st = lstat_at(sub->get(), child);
        if (!st) {
            return st.error();
        }
        if (S_ISDIR(st->st_mode)) {
            if (int e = remove_tree_at(sub->get(), child); e != 0) {
                return e;
            }
        } else if (::unlinkat(sub->get(), child, 0) != 0) {
            return errno;
        }
    }
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace kestravon::mapped_sync::detail
