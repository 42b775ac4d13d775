// A git in front of the system's that notes each command it is given, for the tests that show a
// check answered from the Git folder's files without starting Git.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>

#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/support_dir.h"

namespace kestravon::dev_sync {

class CountedGit {
  public:
    explicit CountedGit(const std::filesystem::path& folder)
        : log_(folder / "git-starts.log"), wrapper_(folder / "git") {
        testing::write_file(wrapper_, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " +
                                          testing::quoted(log_) + "\nexec /usr/bin/git \"$@\"\n");
        std::filesystem::permissions(wrapper_, std::filesystem::perms::owner_all);
    }
    [[nodiscard]] GitRunner runner() const {
        return GitRunner::create(nullptr, ProgramLocation{testing::shim_folder(), wrapper_});
    }
    // The commands started since the last call.
    std::size_t starts() const {
        std::string text = std::filesystem::exists(log_) ? testing::read_file(log_) : std::string();
        std::filesystem::remove(log_);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

  private:
    std::filesystem::path log_;
    std::filesystem::path wrapper_;
};

}  // namespace kestravon::dev_sync
