// Helpers shared by the daemon's tests: a journal in a temporary folder and a known token.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kestravon/journal/repository.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::daemon::testing {

// The shared private temporary folder.
using kestravon::testing::TempDir;

inline journal::Journal open_test_journal(const std::filesystem::path& dir) {
    auto journal = journal::Journal::open(dir / "state.sqlite3");
    EXPECT_TRUE(journal) << (journal ? "" : journal.error().debug());
    return std::move(*journal);
}

inline const std::string kKnownToken(64, 'a');

}  // namespace kestravon::daemon::testing
