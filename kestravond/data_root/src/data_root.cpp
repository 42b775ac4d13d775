/*
 * Joins HOME with a fixed folder as plain path text, creating and checking nothing on disk; an
 * unset HOME is the only error.
 */
#include "kestravon/data_root/data_root.h"

#include <cstdlib>

namespace kestravon::data_root {

std::filesystem::path data_root_for_home(const std::string& home) {
    return std::filesystem::path(home) / "Library/Application Support/Kestravon";
}

std::expected<std::filesystem::path, DataRootError> platform_data_root() {
    const char* home = std::getenv("HOME");
    // An empty HOME is not null, so it passes and gives a relative path.
    if (home == nullptr) {
        return std::unexpected(DataRootError{"HOME is unavailable"});
    }
    return data_root_for_home(home);
}

}  // namespace kestravon::data_root
