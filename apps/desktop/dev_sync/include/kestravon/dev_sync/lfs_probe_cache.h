// The answers of the git-lfs "version" probe, per program path.
//
// A usable program is remembered for the life of the process. A refusal (a failing, slow or
// too old program, or none at all) is remembered only for a while and then probed again, so
// that one slow first start, or a program installed later, does not leave the process without
// large-file support until it restarts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

namespace kestravon::dev_sync {

inline constexpr std::chrono::seconds lfs_probe_retry_interval{60};

class LfsProbeCache {
  public:
    using Clock = std::chrono::steady_clock;
    using Probe = std::function<bool(const std::filesystem::path&)>;

    // Whether `program` is usable at `now`: the remembered answer when there is one that
    // still holds, else the answer of `probe`, which is then remembered.
    [[nodiscard]] bool usable(const std::filesystem::path& program, Clock::time_point now,
                              std::chrono::seconds retry_after, const Probe& probe);

  private:
    struct Answer {
        bool usable = false;
        Clock::time_point probed_at;
    };
    std::mutex mutex_;
    std::map<std::filesystem::path, Answer> answers_;
};

}  // namespace kestravon::dev_sync
