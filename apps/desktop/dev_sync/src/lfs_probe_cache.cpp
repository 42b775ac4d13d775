#include "kestravon/dev_sync/lfs_probe_cache.h"

namespace kestravon::dev_sync {

bool LfsProbeCache::usable(const std::filesystem::path& program, Clock::time_point now,
                           std::chrono::seconds retry_after, const Probe& probe) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = answers_.find(program); it != answers_.end()) {
            if (it->second.usable || now - it->second.probed_at < retry_after) {
                return it->second.usable;
            }
        }
    }
    // Probed without the lock: a probe may take its whole time limit, and runners on other
    // threads asking about other programs need not wait for it.
    bool answer = probe(program);
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(program, Answer{answer, now});
    return answer;
}

}  // namespace kestravon::dev_sync
