// Schema migration of the job journal, kept in SQLite's user_version.
//
// migrate() takes the write lock first (BEGIN IMMEDIATE) and only then reads the version, so two
// first openings of one file create the table once. Version 0 gets the version-1 schema; version
// 1 is left alone; any other version is refused and the file is not touched. A failure rolls the
// transaction back, so a half-created schema is never committed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>

#include "kestravon/journal/repository.h"

namespace kestravon::journal {

inline constexpr std::uint32_t kCurrentVersion = 1;

[[nodiscard]] std::expected<void, journal::Error> migrate(sqlite3* db);

}  // namespace kestravon::journal
