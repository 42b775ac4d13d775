// The data root: the one private folder under which both programs keep their files,
// "$HOME/Library/Application Support/Kestravon". This is the only place that names it; the
// stores receive the path and never compute it themselves. Nothing here touches the disk.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestravon::data_root {

struct DataRootError {
    // Always "HOME is unavailable".
    std::string message;
};

[[nodiscard]] std::expected<std::filesystem::path, DataRootError> platform_data_root();

// The same rule for a given HOME value (raw bytes, not necessarily UTF-8).
[[nodiscard]] std::filesystem::path data_root_for_home(const std::string& home);

}  // namespace kestravon::data_root
