// Small helpers for tests that build real folder trees: the shared temporary folder, file and
// mapping helpers, and files with a chosen modification time in a fixed time zone.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kestravon/domain/path.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/testing/sample_projects.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::mapped_sync::testing {

using kestravon::testing::mapping;
using kestravon::testing::read_file;
using kestravon::testing::sparse_file;
using kestravon::testing::TempDir;
using kestravon::testing::write_file;

inline constexpr auto kShared = store::WorkspaceMappingKind::SharedFiles;
inline constexpr auto kKnowledge = store::WorkspaceMappingKind::KnowledgeBase;
inline constexpr auto kCode = store::WorkspaceMappingKind::CodeContext;

// A relative path the test knows to be valid; an invalid one fails the test that wrote it.
[[nodiscard]] inline domain::RelativePath rp(std::string_view text) {
    auto parsed = domain::RelativePath::parse(text);
    if (!parsed) {
        throw std::invalid_argument("not a relative path: " + std::string(text));
    }
    return *std::move(parsed);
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

}  // namespace kestravon::mapped_sync::testing
