#include "kestravon/program/instance_lock.h"

#include <cerrno>

#include "kestravon/support/directory.h"
#include "kestravon/support/sha256.h"

namespace kestravon::program {

std::expected<InstanceLock, InstanceLockError> InstanceLock::acquire(
    const std::filesystem::path& data_root) {
    auto folder = support::prepare_private_folder(data_root);
    if (!folder) {
        return std::unexpected(
            InstanceLockError{InstanceLockErrorKind::Unavailable, folder.error().os});
    }
    // The file is closed on exec: a restart's new image takes the lock again instead of finding
    // it held.
    auto lock = support::LockFile::open_at(folder->get(), kInstanceLockFile,
                                           support::LockFileCreation::IfMissing,
                                           support::LockFileOwner::ThisUser);
    if (!lock) {
        return std::unexpected(InstanceLockError{InstanceLockErrorKind::Unavailable, lock.error()});
    }
    if (auto held = lock->hold(support::LockMode::Exclusive); !held) {
        return std::unexpected(InstanceLockError{held.error().errno_value == EWOULDBLOCK
                                                     ? InstanceLockErrorKind::HeldElsewhere
                                                     : InstanceLockErrorKind::Unavailable,
                                                 held.error()});
    }
    return InstanceLock(std::move(*lock));
}

std::string application_id_for(const std::filesystem::path& data_root) {
    // The digest is only a name, so a failure to make one still yields a fixed, valid id.
    const std::string digest = support::sha256(data_root.native()).value_or(std::string(64, '0'));
    return "org.kestravon.Desktop.i" + digest.substr(0, 32);
}

}  // namespace kestravon::program
