// Reading what /proc tells of other processes, which may end at any moment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestravon/support/files.h"

namespace kestravon::testing {

// The whole of a file under /proc, or nothing when its process ended while it was read (the
// read then fails with ESRCH; a stream read of it throws instead).
inline std::optional<std::string> read_proc_file(const std::filesystem::path& path) {
    auto text = support::read_regular_file(path, 1 << 20);
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

}  // namespace kestravon::testing
