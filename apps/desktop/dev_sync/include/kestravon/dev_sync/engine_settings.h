// What one run of the engine is configured with: every GitHub address (production values by
// default; tests point them at loopback fixtures) and where the programs are found.
#pragma once

#include <filesystem>
#include <string>

#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/github_settings/github_settings.h"

namespace kestravon::dev_sync {

struct EngineSettings {
    github_settings::GitHubSettings github = github_settings::GitHubSettings::production();
    ProgramLocation programs;
};

// The runner, worktree and pointer line that every step of one run shares.
struct RunContext {
    const GitRunner& runner;
    std::filesystem::path worktree;
    std::string lfs_version_line;
};

}  // namespace kestravon::dev_sync
