/*
 * Keeps the process's memory out of core dumps through the dumpable flag and the core size limit,
 * and lets a scoped object raise the flag for a while.
 */
#include "kestravon/support/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace kestravon::support {

std::expected<void, OsError> forbid_core_dumps() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return std::unexpected(OsError::last("prctl"));
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0) {
        return std::unexpected(OsError::last("getrlimit"));
    }
    // The hard limit is written back unchanged.
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_CORE, &limit) != 0) {
        return std::unexpected(OsError::last("setrlimit"));
    }
    return {};
}

// A flag already at 1 leaves lifted_ false, so the destructor does not clear it.
DumpableWhileShown::DumpableWhileShown()
    : lifted_(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 &&
              ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0) {}

DumpableWhileShown::~DumpableWhileShown() {
    if (lifted_) {
        // Cannot fail: 0 is a valid argument and the call has no other failure.
        (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
}

}  // namespace kestravon::support
