// What the repository itself held at a path since the baseline: the fallback of a plan whose
// records beside the baseline are gone or damaged. A local version that a commit since the
// baseline held at that path came from the repository (this device received it, or sent it
// and its record was lost), so it is no edit of the user's, whatever the records say.
//
// Each question costs a few Git processes, so only the paths that would otherwise be staged
// as changed on both sides are asked about, at most kMostPaths in one run and none once the
// run's time for them is spent; a question left unasked, a baseline that names no commit, or
// a history Git cannot read answers "not held", and the path is planned as before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/dev_sync/git_runner.h"

namespace kestravon::mapped_sync::detail {

class RepositoryHistory {
  public:
    static constexpr std::size_t kMostPaths = 64;
    // Commits looked at per path, newest first.
    static constexpr std::size_t kMostCommits = 64;
    static constexpr std::chrono::seconds kTimeForAll{30};

    // `since`: the baseline's commit; `pointer_line`: the first line of a Git LFS pointer.
    RepositoryHistory(std::filesystem::path worktree, dev_sync::ProgramLocation programs,
                      std::optional<std::string> since, std::string pointer_line);
    RepositoryHistory(const RepositoryHistory&) = delete;
    RepositoryHistory& operator=(const RepositoryHistory&) = delete;

    // Whether a commit after the baseline's, up to HEAD, held at `path` (relative to the
    // worktree) the content of `local_file`, `size` bytes whose SHA-256 is `sha256`: as the
    // same blob, or as a Git LFS pointer to that content.
    [[nodiscard]] bool held_since(const std::string& path, const std::filesystem::path& local_file,
                                  std::uint64_t size, std::string_view sha256);

  private:
    [[nodiscard]] std::optional<std::string> git(std::initializer_list<std::string_view> args,
                                                 std::optional<std::string_view> input,
                                                 std::chrono::steady_clock::time_point deadline);

    std::filesystem::path worktree_;
    dev_sync::ProgramLocation programs_;
    std::optional<std::string> since_;
    std::string pointer_line_;
    std::optional<dev_sync::GitRunner> runner_;  // made at the first question
    std::size_t asked_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // from the first question
};

}  // namespace kestravon::mapped_sync::detail
