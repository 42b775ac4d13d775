/*
 * Publishes the address the daemon listens on as a small JSON document in its private data root,
 * and removes it again. Publishing checks that the address is loopback, opens the root as a
 * private folder and then writes atomically relative to that open directory. Failures of the
 * support layer leave here as IoError.
 */
#include "kestravon/daemon/endpoint.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kestravon/support/directory.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/files.h"
#include "kestravon/support/json.h"
#include "kestravon/support/try.h"

namespace kestravon::daemon {

std::expected<support::UniqueFd, IoError> open_private_root(const std::filesystem::path& root) {
    auto opened = support::prepare_private_folder(root);
    if (!opened) {
        // A symlinked root gets a kind and text of its own; other failures keep the errno they
        // came with.
        if (opened.error().kind == support::FolderErrorKind::SymbolicLink) {
            return std::unexpected(IoError::custom(IoKind::InvalidInput, "symlinked daemon root"));
        }
        return std::unexpected(IoError::from_os(opened.error().os));
    }
    return std::move(*opened);
}

std::expected<void, IoError> EndpointPublisher::ensure_private_root(
    const std::filesystem::path& root) {
    KESTRAVON_TRY(opened, open_private_root(root));
    return {};
}

std::expected<void, IoError> EndpointPublisher::remove(const std::filesystem::path& root) {
    // A file that is already gone counts as removed, so this may be called twice or before
    // anything was published.
    if (::unlink((root / kEndpointFileName).c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(IoError::from_os(support::OsError::last("unlink")));
    }
    return {};
}

bool is_loopback(const asio::ip::address& address) {
    if (address.is_v4()) {
        // In IPv4 the whole block with first byte 127 is loopback, while IPv6 has a single
        // address; an IPv4 loopback address mapped into IPv6 is therefore refused.
        return address.to_v4().to_bytes()[0] == 127;
    }
    return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

std::string format_endpoint(const asio::ip::tcp::endpoint& address) {
    // Brackets keep the port apart from the colons of the address: port 8080 on IPv6 loopback
    // becomes [::1]:8080.
    if (address.address().is_v6()) {
        return fmt::format("[{}]:{}", address.address().to_string(), address.port());
    }
    return fmt::format("{}:{}", address.address().to_string(), address.port());
}

std::expected<void, IoError> EndpointPublisher::publish(const std::filesystem::path& root,
                                                        const asio::ip::tcp::endpoint& address) {
    // Port 0 asks the system to choose a port, so it is no address a client could connect to.
    // Nothing on disk has been touched yet.
    if (!is_loopback(address.address()) || address.port() == 0) {
        return std::unexpected(
            IoError::custom(IoKind::InvalidData, "non-loopback daemon endpoint"));
    }
    // The write below goes through this descriptor, so it must stay open until then; a change of
    // the path in between does not redirect the write.
    KESTRAVON_TRY(dir, open_private_root(root));
    support::json::Value document = support::json::Value::object();
    document["version"] = 1;
    document["endpoint"] = format_endpoint(address);
    auto text = support::json::write_compact(document);
    if (!text) {
        return std::unexpected(IoError::custom(IoKind::Other, text.error().message));
    }
    support::AtomicWriteOptions options;
    // Only an earlier process that had our id can have left this name behind; it is replaced.
    options.temp_name = {fmt::format(".{}.{}", kEndpointFileName, ::getpid()), ".tmp",
                         support::RandomPart::None};
    // The umask is taken off this mode: 0666 under a umask of 022 gives 0644.
    options.mode = 0666;
    options.umask = support::Umask::Applied;
    options.directory_flush = support::DirectoryFlush::Yes;
    if (auto written = support::write_atomically_at(dir->get(), kEndpointFileName, *text, options);
        !written) {
        return std::unexpected(IoError::from_os(written.error().os));
    }
    return {};
}

namespace endpoint {

// Follows a symbolic link, where open_private_root refuses one.
std::expected<void, IoError> sync_directory(const std::filesystem::path& directory) {
    auto fd = support::open_directory(directory, support::FollowLinks::Yes);
    if (!fd) {
        return std::unexpected(IoError::from_os(fd.error()));
    }
    if (auto flushed = support::FileOps::system().flush_directory(fd->get()); !flushed) {
        return std::unexpected(IoError::from_os(flushed.error()));
    }
    return {};
}

}  // namespace endpoint
}  // namespace kestravon::daemon
