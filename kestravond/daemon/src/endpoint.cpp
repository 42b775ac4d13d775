#include "kestravon/daemon/endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kestravon/support/files.h"
#include "kestravon/support/json.h"

namespace kestravon::daemon {
namespace {

// fsync, repeated while a signal interrupts it. Linux has no stronger full flush than this.
int full_flush(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int flush_directory_fd(int fd) {
    int error = full_flush(fd);
    return (error == EINVAL || error == ENOTSUP) ? 0 : error;
}

}  // namespace

std::expected<support::UniqueFd, IoError> open_private_root(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) {
        return std::unexpected(IoError::from_error_code(ec));
    }
    auto opened = support::open_directory(root, support::FollowLinks::No);
    if (!opened) {
        int error = opened.error();
        if (error == ELOOP || error == ENOTDIR) {
            struct stat st {};
            if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                return std::unexpected(
                    IoError::custom(IoKind::InvalidInput, "symlinked daemon root"));
            }
        }
        return std::unexpected(IoError::from_errno(error));
    }
    if (::fchmod(opened->get(), 0700) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return std::move(*opened);
}

std::expected<void, IoError> EndpointPublisher::ensure_private_root(
    const std::filesystem::path& root) {
    auto opened = open_private_root(root);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return {};
}

std::expected<void, IoError> EndpointPublisher::remove(const std::filesystem::path& root) {
    if (::unlink((root / kEndpointFileName).c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

bool is_loopback(const asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_v4().to_bytes()[0] == 127;
    }
    return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

std::string format_endpoint(const asio::ip::tcp::endpoint& address) {
    if (address.address().is_v6()) {
        return fmt::format("[{}]:{}", address.address().to_string(), address.port());
    }
    return fmt::format("{}:{}", address.address().to_string(), address.port());
}

std::expected<void, IoError> EndpointPublisher::publish(const std::filesystem::path& root,
                                                        const asio::ip::tcp::endpoint& address) {
    if (!is_loopback(address.address()) || address.port() == 0) {
        return std::unexpected(
            IoError::custom(IoKind::InvalidData, "non-loopback daemon endpoint"));
    }
    auto dir = open_private_root(root);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    std::string temporary = fmt::format(".{}.{}.tmp", kEndpointFileName, ::getpid());
    support::json::Value document = support::json::Value::object();
    document["version"] = 1;
    document["endpoint"] = format_endpoint(address);
    std::string text;
    try {
        text = support::json::write_compact(document);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(IoError::custom(IoKind::Other, error.what()));
    }
    // Only an earlier process that had our id can have left this name behind.
    if (::unlinkat(dir->get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(IoError::from_errno(errno));
    }
    support::UniqueFd file(::openat(dir->get(), temporary.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
        return std::unexpected(IoError::from_errno(errno));
    }
    if (int error = support::write_all(file.get(), text); error != 0) {
        return std::unexpected(IoError::from_errno(error));
    }
    if (int error = full_flush(file.get()); error != 0) {
        return std::unexpected(IoError::from_errno(error));
    }
    file.reset();
    if (::renameat(dir->get(), temporary.c_str(), dir->get(), kEndpointFileName) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    if (int error = flush_directory_fd(dir->get()); error != 0) {
        return std::unexpected(IoError::from_errno(error));
    }
    return {};
}

namespace endpoint {

std::expected<void, IoError> sync_directory(const std::filesystem::path& directory) {
    support::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(IoError::from_errno(errno));
    }
    if (int error = flush_directory_fd(fd.get()); error != 0) {
        return std::unexpected(IoError::from_errno(error));
    }
    return {};
}

}  // namespace endpoint
}  // namespace kestravon::daemon
