#include "kestravon/program/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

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
    // Close-on-exec: a restart's new image takes the lock again instead of finding it held.
    support::UniqueFd fd(::openat(folder->get(), kInstanceLockFile,
                                  O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return std::unexpected(InstanceLockError{InstanceLockErrorKind::Unavailable,
                                                 support::OsError::last("openat")});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(InstanceLockError{InstanceLockErrorKind::Unavailable,
                                                 support::OsError{ENOTSUP, "fstat"}});
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const support::OsError os = support::OsError::last("flock");
        return std::unexpected(InstanceLockError{os.errno_value == EWOULDBLOCK
                                                     ? InstanceLockErrorKind::HeldElsewhere
                                                     : InstanceLockErrorKind::Unavailable,
                                                 os});
    }
    return InstanceLock(std::move(fd));
}

std::string application_id_for(const std::filesystem::path& data_root) {
    // The digest is only a name, so a failure to make one still yields a fixed, valid id.
    const std::string digest = support::sha256(data_root.native()).value_or(std::string(64, '0'));
    return "org.kestravon.Desktop.i" + digest.substr(0, 32);
}

}  // namespace kestravon::program
