// Small helpers for tests that build real folder trees: a private temporary folder removed at
// the end, files with chosen content and modification time, links and mappings.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kestravon/store/workspace_config.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::mapped_sync::testing {

// The shared private temporary folder; its `/` takes any text.
using kestravon::testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("write " + path.string());
    }
}

[[nodiscard]] inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Seconds since the epoch of a local wall-clock minute (TZ as the test set it).
[[nodiscard]] inline std::time_t local_time(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

inline void set_mtime(const std::filesystem::path& path, std::time_t seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimes(path.c_str(), times) != 0) {
        throw std::runtime_error("utimes " + path.string());
    }
}

// A fixed zone away from UTC, so that a conversion that forgot the local zone shows.
inline void use_fixed_time_zone() {
    ::setenv("TZ", "KVT-3", 1);
    ::tzset();
}

[[nodiscard]] inline store::WorkspaceMapping mapping(std::string id,
                                                     store::WorkspaceMappingKind kind,
                                                     std::filesystem::path root,
                                                     std::string remote_prefix = {}) {
    store::WorkspaceMapping m;
    m.id = std::move(id);
    m.kind = kind;
    m.local_root = std::move(root);
    m.remote_prefix = std::move(remote_prefix);
    return m;
}

}  // namespace kestravon::mapped_sync::testing
