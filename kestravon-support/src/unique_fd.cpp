#include "kestravon/support/unique_fd.h"

#include <unistd.h>

namespace kestravon::support {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        // Linux releases the descriptor even when close reports EINTR, so never retry.
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace kestravon::support
