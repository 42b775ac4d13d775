#include "kestravon/support/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace kestravon::support {

std::expected<void, OsError> forbid_core_dumps() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return std::unexpected(OsError::last("prctl"));
    }
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) {
        return std::unexpected(OsError::last("setrlimit"));
    }
    return {};
}

}  // namespace kestravon::support
