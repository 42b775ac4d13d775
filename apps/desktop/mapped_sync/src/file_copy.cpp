// Verified copies, alone or in batches: both complete their pending copies the same way, a
// copy on its own being a batch of one.
#include "kestravon/mapped_sync/file_copy.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "in_order_threads.h"
#include "kestravon/support/try.h"
#include "pending_copy.h"
#include "seen_files.h"

namespace kestravon::mapped_sync {

namespace fs = std::filesystem;
using detail::ChangedSource;
using detail::PendingCopy;

namespace {

// How many copies a batch holds at most, and how many descriptors they may keep open (each holds
// its source, its temporary and its target's folders).
constexpr std::size_t kBatchCopies = 128;
constexpr std::size_t kBatchDescriptors = 512;
// A batch's flushes wait for the file system, not a processor, and it commits more files at once
// the more flushes wait: 10,000 small files flushed in half the time with 32 threads as with 8.
constexpr std::size_t kFlushThreads = 32;

// Fills, flushes and compares the batch's temporaries together, then renames each in the order
// the copies were added, appending each copy's placement. The first failure in that order ends the
// batch as it would have ended a loop of single copies: the copies before it are in place, the
// temporaries of those after it go. Whatever happens, the batch is emptied from its end, so a
// folder the first copy created goes (when empty) only after the later copies inside it.
MappedSyncResultOf<void> complete_batch(std::vector<std::unique_ptr<PendingCopy>>& batch,
                                        support::FileOps& ops, std::vector<Placement>& placed) {
    struct EmptiedFromTheEnd {
        std::vector<std::unique_ptr<PendingCopy>>& batch;
        ~EmptiedFromTheEnd() {
            while (!batch.empty()) {
                batch.pop_back();
            }
        }
    } emptied{batch};
    detail::run_in_list_order(
        batch.size(), 1,
        [&](std::size_t i) {
            PendingCopy& copy = *batch[i];
            if (copy.placed) {
                return true;
            }
            copy.compared = detail::fill_flush_and_compare(copy, ops);
            return copy.compared->has_value();
        },
        kFlushThreads);
    for (const std::unique_ptr<PendingCopy>& copy : batch) {
        if (copy->placed) {
            placed.push_back(*copy->placed);
            continue;
        }
        if (!*copy->compared) {
            return std::unexpected(copy->compared->error());
        }
        KESTRAVON_TRY(renamed, detail::rename_onto(
                                   copy->temp_folder(), *copy->temp, copy->chain->fd(), copy->name,
                                   copy->expected ? &*copy->expected : nullptr, ops));
        if (*renamed == Placement::Done) {
            copy->chain->keep();
        }
        placed.push_back(*renamed);
    }
    return {};
}

// One copy on its own.
MappedSyncResultOf<Placement> copy_alone(MappedSyncResultOf<std::unique_ptr<PendingCopy>> started,
                                         support::FileOps& ops) {
    if (!started) {
        return std::unexpected(started.error());
    }
    std::vector<std::unique_ptr<PendingCopy>> batch;
    batch.push_back(std::move(*started));
    std::vector<Placement> placed;
    KESTRAVON_TRY(complete_batch(batch, ops, placed));
    return placed.front();
}

MappedSyncResultOf<void> done_or_error(const MappedSyncResultOf<Placement>& placed) {
    if (!placed) {
        return std::unexpected(placed.error());
    }
    return {};
}

}  // namespace

MappedSyncResultOf<void> copy_file_atomic(const fs::path& source, const fs::path& target) {
    return copy_seen_file_atomic(detail::path_source(source), target);
}

MappedSyncResultOf<void> copy_seen_file_atomic(const FileSeen& source, const fs::path& target) {
    support::FileOps& ops = support::FileOps::system();
    return done_or_error(copy_alone(
        detail::start_unconfined(source, target, std::nullopt, ChangedSource::Refused, ops), ops));
}

MappedSyncResultOf<Placement> upload_file_atomic(const FileSeen& source, const fs::path& target,
                                                 const fs::path& scratch, support::FileOps& ops) {
    return copy_alone(
        detail::start_unconfined(source, target, scratch, ChangedSource::LeftForLater, ops), ops);
}

MappedSyncResultOf<void> copy_file_atomic_under_root(const fs::path& source, const fs::path& target,
                                                     const fs::path& root) {
    support::FileOps& ops = support::FileOps::system();
    return done_or_error(
        copy_alone(detail::start_confined(detail::path_source(source), support::FollowLinks::Yes,
                                          target, root, nullptr, ops),
                   ops));
}

MappedSyncResultOf<Placement> download_file_under_root(const FileSeen& source,
                                                       const fs::path& target, const fs::path& root,
                                                       const LocalTarget& expected,
                                                       support::FileOps& ops) {
    return copy_alone(
        detail::start_confined(source, support::FollowLinks::No, target, root, &expected, ops),
        ops);
}

struct CopyBatch::State {
    std::vector<std::unique_ptr<PendingCopy>> pending;
    std::size_t descriptors = 0;
    std::vector<Placement> placed;

    MappedSyncResultOf<void> take(MappedSyncResultOf<std::unique_ptr<PendingCopy>> started,
                                  support::FileOps& ops) {
        if (!started) {
            // The copies added before it come first, as in a loop of single copies.
            KESTRAVON_TRY(finish(ops));
            return std::unexpected(started.error());
        }
        descriptors += (*started)->descriptors();
        pending.push_back(std::move(*started));
        if (pending.size() >= kBatchCopies || descriptors >= kBatchDescriptors) {
            return finish(ops);
        }
        return {};
    }

    MappedSyncResultOf<void> finish(support::FileOps& ops) {
        descriptors = 0;
        return complete_batch(pending, ops, placed);
    }
};

CopyBatch::CopyBatch(support::FileOps& ops) : ops_(ops), state_(std::make_unique<State>()) {}

CopyBatch::~CopyBatch() {
    while (!state_->pending.empty()) {
        state_->pending.pop_back();
    }
}

MappedSyncResultOf<void> CopyBatch::add_upload(const FileSeen& source, const fs::path& target,
                                               const fs::path& scratch) {
    return state_->take(
        detail::start_unconfined(source, target, scratch, ChangedSource::LeftForLater, ops_), ops_);
}

MappedSyncResultOf<void> CopyBatch::add_download(const FileSeen& source, const fs::path& target,
                                                 const fs::path& root,
                                                 const LocalTarget& expected) {
    return state_->take(
        detail::start_confined(source, support::FollowLinks::No, target, root, &expected, ops_),
        ops_);
}

MappedSyncResultOf<void> CopyBatch::finish() {
    return state_->finish(ops_);
}

const std::vector<Placement>& CopyBatch::placed() const {
    return state_->placed;
}

}  // namespace kestravon::mapped_sync
