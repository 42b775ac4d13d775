// The records beside the baseline (read as claims about it, counted into a mapping's entries,
// written before the steps they describe, and dropped) and the next baseline.
#include "run_baseline.h"

#include <utility>

#include "dir_fd.h"
#include "kestravon/mapped_sync/binary_versions.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/mapped_sync/run.h"
#include "kestravon/support/try.h"
#include "run_records.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// Each kind text is stored as the "record" member of its file and compared on load. After a change
// to one, files already on disk are taken as damaged and set aside.
constexpr std::string_view kPendingKind = "pending uploads";
constexpr std::string_view kReceivedKind = "received steps";
constexpr std::string_view kConvertedKind = "converted checkouts";

// An empty text stands for a removal, so it passes only where the caller allows removals; any
// other text must be 64 lower-case hex digits.
bool is_version_text(std::string_view text, bool removal_allowed) {
    return is_sha256_text(text) || (removal_allowed && text.empty());
}

// mapping id -> path -> version, each path a portable relative path and each version a hash
// (or, where removals are allowed, an empty text).
std::optional<RecordedSteps> steps_from_json(const json::Value* value, bool removals) {
    // One bad mapping, path or version refuses the whole value, and so does a missing member
    // (null). Callers therefore never work with part of a record; their false makes load_record
    // set the file aside.
    RecordedSteps out;
    if (value == nullptr || !value->is_object()) {
        return std::nullopt;
    }
    for (const auto& [mapping_id, files] : value->items()) {
        if (!files.is_object()) {
            return std::nullopt;
        }
        BaselineEntries& entries = out[mapping_id];
        for (const auto& [path, version] : files.items()) {
            auto text = json::as_string(version);
            if (!text || !is_version_text(*text, removals) || !domain::RelativePath::parse(path)) {
                return std::nullopt;
            }
            entries.emplace(path, std::string(*text));
        }
    }
    return out;
}

// The counterpart of steps_from_json, so both must keep the same nesting. The keys come from maps,
// so each mapping id and path is appended once and in sorted order.
json::Value steps_to_json(const RecordedSteps& steps) {
    json::Value out = json::Value::object();
    for (const auto& [mapping_id, entries] : steps) {
        json::Value files = json::Value::object();
        for (const auto& [path, version] : entries) {
            json::append_member(files, path, version);
        }
        json::append_member(out, mapping_id, std::move(files));
    }
    return out;
}

// "converted" must be a hash, but "repository" may be empty: that is the record as written before
// the repository's bytes were put back, and a run stopped there must still be able to read it.
std::optional<ConvertedFiles> converted_from_json(const json::Value* value) {
    ConvertedFiles out;
    if (value == nullptr || !value->is_object()) {
        return std::nullopt;
    }
    for (const auto& [mapping_id, files] : value->items()) {
        if (!files.is_object()) {
            return std::nullopt;
        }
        for (const auto& [path, versions] : files.items()) {
            auto converted = json::read_member<std::string>(versions, "converted");
            auto repository = json::read_member<std::string>(versions, "repository");
            if (!converted || !repository || !is_sha256_text(*converted) ||
                !is_version_text(*repository, true) || !domain::RelativePath::parse(path)) {
                return std::nullopt;
            }
            out[mapping_id].emplace(path, ConvertedVersion{*converted, *repository});
        }
    }
    return out;
}

// The member names "converted" and "repository" must match those converted_from_json reads, or the
// next load refuses the record.
json::Value converted_to_json(const ConvertedFiles& files) {
    json::Value out = json::Value::object();
    for (const auto& [mapping_id, entries] : files) {
        json::Value mapped = json::Value::object();
        for (const auto& [path, versions] : entries) {
            json::Value both = json::Value::object();
            both["converted"] = versions.converted;
            both["repository"] = versions.repository;
            json::append_member(mapped, path, std::move(both));
        }
        json::append_member(out, mapping_id, std::move(mapped));
    }
    return out;
}

// Applies steps without checking either side. With entries {a: H1} and steps {a: "", b: H2}, a is
// erased and b added, leaving {b: H2}. Null means the mapping has no steps.
void apply_steps(const BaselineEntries* steps, BaselineEntries& entries) {
    if (steps == nullptr) {
        return;
    }
    for (const auto& [path, hash] : *steps) {
        if (hash.empty()) {
            entries.erase(path);
        } else {
            entries[path] = hash;
        }
    }
}

// Looks up without inserting, which operator[] would do, so it also works from const methods. The
// pointer refers into the map and holds only while that element stays there.
template <typename Map>
const typename Map::mapped_type* entry_of(const Map& map, const std::string& key) {
    auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

// A path that does not parse gives null just as an absent file does, so shows() counts both as "no
// file".
const FileRecord* record_at(const Inventory& inventory, const std::string& path) {
    auto parsed = domain::RelativePath::parse(path);
    if (!parsed) {
        return nullptr;
    }
    auto found = inventory.find(*parsed);
    return found == inventory.end() ? nullptr : &found->second;
}

// Whether an inventory shows the version: the file with that hash, or (an empty version) no
// file at all.
bool shows(const Inventory& inventory, const std::string& path, const std::string& hash) {
    const FileRecord* record = record_at(inventory, path);
    // An empty inventory therefore shows every removal and no upload or download, which matters
    // for a look ahead made with empty inventories.
    return hash.empty() ? record == nullptr : record != nullptr && record->sha256 == hash;
}

}  // namespace

// Reads nothing from disk: load() must run before the other methods, as it sets the identity that
// written records carry. The config and the file operations are held by reference and must outlive
// this object.
BaselineRecords::BaselineRecords(const data_root::ProjectFolder& folder,
                                 const store::WorkspaceConfig& config, support::FileOps& ops)
    : config_(config),
      ops_(ops),
      pending_file_(folder.pending_baseline_file()),
      received_file_(folder.received_baseline_file()),
      converted_file_(folder.converted_baseline_file()) {}

MappedSyncResultOf<void> BaselineRecords::load(const Baseline& baseline) {
    // Set before any form() call, since the identity goes into each form. A record naming another
    // baseline is deleted by load_record, and one that names none is set aside.
    baseline_ = baseline_identity(baseline);
    // Cleared first because an absent, stale or refused record is no error and leaves its member
    // untouched; steps of an earlier load would otherwise survive under the new baseline.
    pending_.clear();
    landed_.clear();
    intended_.clear();
    converted_.clear();
    found_landed_.clear();
    intended_written_ = false;
    auto form = [this](std::string_view kind) { return RecordForm{kind, baseline_}; };
    KESTRAVON_TRY(
        pending,
        load_record(pending_file_, form(kPendingKind), ops_, [this](const json::Value& content) {
            auto steps = steps_from_json(json::find_member(content, "steps"), true);
            if (steps) {
                pending_ = std::move(*steps);
            }
            return steps.has_value();
        }));
    KESTRAVON_TRY(
        received,
        load_record(received_file_, form(kReceivedKind), ops_, [this](const json::Value& content) {
            auto landed = steps_from_json(json::find_member(content, "landed"), true);
            auto intended = steps_from_json(json::find_member(content, "intended"), true);
            // Both halves must parse before either member is assigned, so a refused record leaves
            // landed_ and intended_ both empty.
            if (!landed || !intended) {
                return false;
            }
            landed_ = std::move(*landed);
            intended_ = std::move(*intended);
            return true;
        }));
    KESTRAVON_TRY(converted, load_record(converted_file_, form(kConvertedKind), ops_,
                                         [this](const json::Value& content) {
                                             auto files = converted_from_json(
                                                 json::find_member(content, "files"));
                                             if (files) {
                                                 converted_ = std::move(*files);
                                             }
                                             return files.has_value();
                                         }));
    return {};
}

// The caller's `local` is changed in place by the alignment, for a look ahead too. Only
// found_landed_ depends on `amending`.
MappedSyncResultOf<BaselineEntries> BaselineRecords::effective_entries(
    const Baseline& baseline, const std::string& mapping_id, Inventory& local,
    const Inventory& worktree, PendingRecord pending, Amending amending) {
    BaselineEntries entries;
    if (auto found = baseline.mappings.find(mapping_id); found != baseline.mappings.end()) {
        entries = found->second;
    }
    // Must come before the alignment, which takes its names from these entries: a landed or
    // pending step may have changed which file names the entries hold.
    entries = amend(mapping_id, std::move(entries), worktree, pending);
    KESTRAVON_TRY(align_project_binary_inventory(local, worktree, entries));
    return amend_from_local(mapping_id, std::move(entries), local, amending);
}

// Pending comes after landed and wins for the same path. With baseline a=H1, landed a=H2 and
// pending a=H3, a worktree holding H3 gives H3; a worktree holding anything else gives H2.
BaselineEntries BaselineRecords::amend(const std::string& mapping_id, BaselineEntries entries,
                                       const Inventory& worktree, PendingRecord pending) const {
    // Landed: the remote held that version when the copy was made, so both sides held it
    // once, as a completed run would have recorded; counted whatever the two sides hold now.
    apply_steps(entry_of(landed_, mapping_id), entries);
    // Pending: an upload (hash) or repository removal (empty text) this device committed
    // without a confirmed push, found in the worktree as it was left: the remote now holds it,
    // so it is what the last completed run would have recorded.
    if (pending == PendingRecord::Counted) {
        if (const BaselineEntries* uploads = entry_of(pending_, mapping_id)) {
            for (const auto& [path, hash] : *uploads) {
                if (shows(worktree, path, hash)) {
                    if (hash.empty()) {
                        entries.erase(path);
                    } else {
                        entries[path] = hash;
                    }
                }
            }
        }
    }
    return entries;
}

// Not const, because a plan's call notes in found_landed_ which intended steps it saw. With entry
// a=H1 and intended a=H2, a local file at H2 moves the entry to H2, so the run's own download is
// no local change; a local file at H1 leaves the entry at H1.
BaselineEntries BaselineRecords::amend_from_local(const std::string& mapping_id,
                                                  BaselineEntries entries, const Inventory& local,
                                                  Amending amending) {
    // Intended: only where the local file shows that the step took place.
    if (const BaselineEntries* intended = entry_of(intended_, mapping_id)) {
        for (const auto& [path, hash] : *intended) {
            if (!shows(local, path, hash)) {
                continue;
            }
            if (hash.empty()) {
                entries.erase(path);
            } else {
                entries[path] = hash;
            }
            // Only noted here; intend_received moves these steps to landed_ and writes them. A
            // look ahead must not note them, or its result would reach the record.
            if (amending == Amending::Plan) {
                found_landed_.emplace(mapping_id, path);
            }
        }
    }
    // Converted: the repository's bytes and the converted ones are one version of the file.
    if (const auto* converted = entry_of(converted_, mapping_id)) {
        // Takes an entry at C, recorded as converted C and repository R. A local file still at C
        // leaves the entry at C, so only the worktree's R differs from it. A local file at X, or
        // none, moves the entry to R, so only the local side differs.
        for (const auto& [path, versions] : *converted) {
            auto at = entries.find(path);
            // The entry is compared after the earlier layers, so a step that already moved it off
            // the converted version ends the matter. An empty repository version means the
            // rewritten bytes are not known yet.
            if (at == entries.end() || at->second != versions.converted ||
                versions.repository.empty()) {
                continue;
            }
            if (!shows(local, path, versions.converted)) {
                at->second = versions.repository;
            }
        }
    }
    return entries;
}

// Adds to pending_ rather than replacing it, then writes the whole map. load() must have run
// first, or the write would drop the steps earlier runs left in the file. With nothing to push,
// the file stays as it is.
MappedSyncResultOf<void> BaselineRecords::remember_pending(const ReconcileActions& actions) {
    if (actions.uploads.empty() && actions.remote_removals.empty()) {
        return {};
    }
    for (const Upload& upload : actions.uploads) {
        // Steps are looked up by mapping id when entries are amended, so one without an id is not
        // recorded.
        if (!upload.mapping_id.empty()) {
            pending_[upload.mapping_id][upload.path] = upload.sha256;
        }
    }
    for (const Removal& removal : actions.remote_removals) {
        if (!removal.mapping_id.empty()) {
            // The empty text marks the removal. Removals are set after uploads, so a path present
            // in both ends as removed.
            pending_[removal.mapping_id][removal.path] = std::string();
        }
    }
    json::Value content = json::Value::object();
    content["steps"] = steps_to_json(pending_);
    return write_record(pending_file_, RecordForm{kPendingKind, baseline_}, std::move(content),
                        ops_);
}

// Both halves go out in one atomic write, so a step passing from intended to landed is never on
// disk in neither.
MappedSyncResultOf<void> BaselineRecords::write_received() const {
    json::Value content = json::Value::object();
    content["landed"] = steps_to_json(landed_);
    content["intended"] = steps_to_json(intended_);
    return write_record(received_file_, RecordForm{kReceivedKind, baseline_}, std::move(content),
                        ops_);
}

// Found steps alone are reason enough to write: they must be saved as landed even when this run
// receives nothing new.
MappedSyncResultOf<void> BaselineRecords::intend_received(const ReconcileActions& actions) {
    if (actions.downloads.empty() && actions.local_removals.empty() && found_landed_.empty()) {
        return {};
    }
    // What the plan found landed is landed from here on; what it did not find never happened.
    for (const auto& [mapping_id, path] : found_landed_) {
        // Copies from intended_ before it is cleared below. If a=H2 was found landed and this run
        // downloads a=H3, the record holds landed H2 and intended H3: a run killed before the file
        // is replaced resumes from H2, one killed after it from H3.
        landed_[mapping_id][path] = intended_[mapping_id][path];
    }
    found_landed_.clear();
    intended_.clear();
    for (const Download& download : actions.downloads) {
        intended_[download.mapping_id][download.path] = download.sha256;
    }
    for (const Removal& removal : actions.local_removals) {
        intended_[removal.mapping_id][removal.path] = std::string();
    }
    // Tells remember_received that the record holds this run's intentions and has to be settled.
    intended_written_ = true;
    return write_received();
}

// An empty `done` still rewrites the record once intentions were written, because those that were
// not carried out must be dropped from disk too.
MappedSyncResultOf<void> BaselineRecords::remember_received(const ReceivedSteps& done) {
    if (!intended_written_) {
        return {};
    }
    // A null download means the pair holds a removal, which is then dereferenced unchecked, so
    // exactly one of the two must be set.
    for (const auto& [download, removal] : done) {
        if (download != nullptr) {
            landed_[download->mapping_id][download->path] = download->sha256;
        } else {
            landed_[removal->mapping_id][removal->path] = std::string();
        }
    }
    intended_.clear();
    intended_written_ = false;
    return write_received();
}

MappedSyncResultOf<void> BaselineRecords::remember_converted(
    dev_sync::CheckoutAgainStage stage, std::span<const dev_sync::WorktreeFileDigest> files,
    const fs::path& worktree) {
    // Each file is tried against every mapping, so a file below the roots of two mappings is
    // recorded under both, each time with the path relative to that root.
    for (const store::WorkspaceMapping& mapping : config_.mappings) {
        KESTRAVON_TRY(part, mapped_remote_root(worktree, mapping.remote_prefix));
        for (const dev_sync::WorktreeFileDigest& file : files) {
            auto below = strip_root(*part, worktree / file.path);
            // No result means the file lies outside this mapping; an empty one means it is the
            // root itself, which has no path to record.
            if (!below || below->empty()) {
                continue;
            }
            fs::path inside;
            // Joins the names below the root into the slash-separated form the entries use as
            // keys. With a root of worktree/docs, docs/a/b.txt becomes a/b.txt.
            for (const fs::path& name : *below) {
                inside /= name;
            }
            auto& versions = converted_[mapping.id][inside.generic_string()];
            if (stage == dev_sync::CheckoutAgainStage::Before) {
                // A run killed after writing some of them again tells them again, as the
                // repository holds them: the version the baseline may hold is the first told.
                if (versions.converted.empty()) {
                    versions.converted = file.sha256;
                }
            } else if (!versions.converted.empty()) {
                // Replaced each time it is told, while the converted version stays the first one.
                // If Before tells C, the run is killed, the next Before tells R and After tells R,
                // the record ends as converted C and repository R.
                versions.repository = file.sha256;
            }
        }
    }
    json::Value content = json::Value::object();
    content["files"] = converted_to_json(converted_);
    return write_record(converted_file_, RecordForm{kConvertedKind, baseline_}, std::move(content),
                        ops_);
}

// The files go before the members. A failure returns early with the members still filled and
// perhaps some files left; calling again works, since a file already gone counts as removed.
MappedSyncResultOf<void> BaselineRecords::forget() {
    for (const fs::path* file : {&pending_file_, &received_file_, &converted_file_}) {
        KESTRAVON_TRY(remove_record(*file, ops_));
    }
    pending_.clear();
    landed_.clear();
    intended_.clear();
    converted_.clear();
    return {};
}

// Starts from what the worktree holds, then puts the recorded version back for paths this run did
// not settle, so those still differ from the baseline at the next plan.
MappedSyncResultOf<Baseline> next_baseline(
    const store::WorkspaceConfig& config, const std::filesystem::path& worktree,
    std::optional<std::map<std::string, BaselineEntries>> unchanged_worktree,
    const std::vector<StagedEntry>& diverted, const std::vector<const Upload*>& left_out,
    const Baseline& last, FileHashes& hashes) {
    Baseline next;
    next.version = kBaselineVersion;
    if (unchanged_worktree) {
        next.mappings = std::move(*unchanged_worktree);
    } else {
        for (const store::WorkspaceMapping& mapping : config.mappings) {
            KESTRAVON_TRY(remote_root, mapped_remote_root(worktree, mapping.remote_prefix));
            KESTRAVON_TRY(entries, inventory_if_present_with(mapping, *remote_root, hashes));
            BaselineEntries found;
            for (const auto& [path, record] : *entries) {
                found.emplace(path.str(), record.sha256);
            }
            // Set even when no file was found, so the mapping has an entry in the baseline with no
            // paths.
            next.mappings[mapping.id] = std::move(found);
        }
    }
    // The present entry is erased first because emplace would not replace it. With a=H2 in the
    // worktree and a=H1 in `last`, H1 is saved; if `last` has no a, the path is left out
    // altogether and not saved as H2.
    auto keep_recorded = [&](const std::string& mapping_id, const std::string& path) {
        BaselineEntries& entries = next.mappings[mapping_id];
        entries.erase(path);
        auto found = last.mappings.find(mapping_id);
        if (found == last.mappings.end()) {
            return;
        }
        if (auto kept = found->second.find(path); kept != found->second.end()) {
            entries.emplace(kept->first, kept->second);
        }
    };
    for (const StagedEntry& entry : diverted) {
        keep_recorded(entry.mapping_id, entry.path.str());
    }
    // These pointers are dereferenced unchecked, so none may be null and the uploads they point to
    // must still exist.
    for (const Upload* upload : left_out) {
        keep_recorded(upload->mapping_id, upload->path);
    }
    return next;
}

}  // namespace kestravon::mapped_sync::detail
