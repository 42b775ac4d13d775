// Helpers shared by the daemon's tests: a temporary directory and a journal inside it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kestravon/journal/repository.h"

namespace kestravon::daemon::testing {

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestravond-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline journal::Journal open_test_journal(const std::filesystem::path& dir) {
    auto journal = journal::Journal::open(dir / "state.sqlite3");
    EXPECT_TRUE(journal) << (journal ? "" : journal.error().debug());
    return std::move(*journal);
}

inline const std::string kKnownToken(64, 'a');

}  // namespace kestravon::daemon::testing
