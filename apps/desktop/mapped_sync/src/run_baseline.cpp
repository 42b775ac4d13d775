// The records beside the baseline (read, counted into a mapping's entries, written before the
// Git runs that may end a run early, and dropped) and the next baseline.
#include "run_baseline.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/mapped_sync/run.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;

namespace {

// An upload (hash) or repository removal (empty text) this device committed without a
// confirmed push, found in the worktree as it was left: the remote now holds it, so it is
// what the last completed run would have recorded.
void count_pushed_pending(const Baseline& pending, const std::string& mapping_id,
                          const Inventory& remote, BaselineEntries& entries) {
    auto found = pending.mappings.find(mapping_id);
    if (found == pending.mappings.end()) {
        return;
    }
    for (const auto& [path, hash] : found->second) {
        auto parsed = domain::RelativePath::parse(path);
        if (!parsed) {
            continue;
        }
        auto in_worktree = remote.find(*parsed);
        if (hash.empty()) {
            if (in_worktree == remote.end()) {
                entries.erase(path);
            }
        } else if (in_worktree != remote.end() && in_worktree->second.sha256 == hash) {
            entries[path] = hash;
        }
    }
}

// What a run that ended before its baseline wrote into a mapped folder (a hash) or removed
// from it (empty text): the remote held that version when the copy was made, so both sides
// held it once, as a completed run would have recorded. Counted whatever the two sides
// hold now: the user's later edit of a received file is a change of the local side alone.
void count_received(const Baseline& received, const std::string& mapping_id,
                    BaselineEntries& entries) {
    auto found = received.mappings.find(mapping_id);
    if (found == received.mappings.end()) {
        return;
    }
    for (const auto& [path, hash] : found->second) {
        if (hash.empty()) {
            entries.erase(path);
        } else {
            entries[path] = hash;
        }
    }
}

}  // namespace

BaselineRecords::BaselineRecords(const data_root::ProjectFolder& folder)
    : pending_file_(folder.pending_baseline_file()),
      received_file_(folder.received_baseline_file()) {}

MappedSyncResultOf<void> BaselineRecords::load() {
    for (auto [file, into] :
         {std::pair{&pending_file_, &pending_}, std::pair{&received_file_, &received_}}) {
        auto loaded = load_baseline_file(*file);
        if (!loaded && !loaded.error().is<MappedSyncError::BaselineCorrupt>()) {
            return std::unexpected(loaded.error());
        }
        if (loaded && *loaded) {
            *into = std::move(**loaded);
        }
    }
    return {};
}

BaselineEntries BaselineRecords::amend(const std::string& mapping_id, BaselineEntries entries,
                                       const Inventory& worktree, PendingRecord pending) const {
    count_received(received_, mapping_id, entries);
    if (pending == PendingRecord::Counted) {
        count_pushed_pending(pending_, mapping_id, worktree, entries);
    }
    return entries;
}

MappedSyncResultOf<void> BaselineRecords::remember_pending(const ReconcileActions& actions) const {
    if (actions.uploads.empty() && actions.remote_removals.empty()) {
        return {};
    }
    Baseline next = pending_;
    next.version = kBaselineVersion;
    for (const Upload& upload : actions.uploads) {
        if (upload.mapping_id.empty()) {
            continue;
        }
        next.mappings[upload.mapping_id][upload.path] = upload.sha256;
    }
    for (const Removal& removal : actions.remote_removals) {
        if (removal.mapping_id.empty()) {
            continue;
        }
        next.mappings[removal.mapping_id][removal.path] = std::string();
    }
    return write_json_atomic(pending_file_, next);
}

MappedSyncResultOf<void> BaselineRecords::remember_received(const ReceivedSteps& done) const {
    if (done.empty()) {
        return {};
    }
    Baseline next = received_;
    next.version = kBaselineVersion;
    for (const auto& [download, removal] : done) {
        if (download != nullptr) {
            next.mappings[download->mapping_id][download->path] = download->sha256;
        } else {
            next.mappings[removal->mapping_id][removal->path] = std::string();
        }
    }
    return write_json_atomic(received_file_, next);
}

MappedSyncResultOf<void> BaselineRecords::forget() const {
    for (const fs::path& file : {pending_file_, received_file_}) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            return io_failure(errno);
        }
    }
    return {};
}

MappedSyncResultOf<Baseline> next_baseline(
    const store::WorkspaceConfig& config, const std::filesystem::path& worktree,
    std::optional<std::map<std::string, BaselineEntries>> unchanged_worktree,
    const std::vector<StagedEntry>& diverted, const std::vector<const Upload*>& left_out,
    const Baseline& last) {
    Baseline next;
    next.version = kBaselineVersion;
    if (unchanged_worktree) {
        next.mappings = std::move(*unchanged_worktree);
    } else {
        for (const store::WorkspaceMapping& mapping : config.mappings) {
            KESTRAVON_TRY(remote_root, mapped_remote_root(worktree, mapping.remote_prefix));
            KESTRAVON_TRY(entries, inventory_if_present(mapping, *remote_root));
            BaselineEntries hashes;
            for (const auto& [path, record] : *entries) {
                hashes.emplace(path.str(), record.sha256);
            }
            next.mappings[mapping.id] = std::move(hashes);
        }
    }
    auto keep_recorded = [&](const std::string& mapping_id, const std::string& path) {
        BaselineEntries& hashes = next.mappings[mapping_id];
        hashes.erase(path);
        auto found = last.mappings.find(mapping_id);
        if (found == last.mappings.end()) {
            return;
        }
        if (auto kept = found->second.find(path); kept != found->second.end()) {
            hashes.emplace(kept->first, kept->second);
        }
    };
    for (const StagedEntry& entry : diverted) {
        keep_recorded(entry.mapping_id, entry.path.str());
    }
    for (const Upload* upload : left_out) {
        keep_recorded(upload->mapping_id, upload->path);
    }
    return next;
}

}  // namespace kestravon::mapped_sync::detail
