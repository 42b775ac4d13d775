// The hashes of the last run's inventories, each beside the identity of the file it was taken
// from ("file-hashes.json" in the project's folder), so that a run hashes only the files that
// may have changed since.
//
// An entry is the file's device, inode, size and modification and change times in nanoseconds,
// read on the descriptor its content was hashed from, with that hash, the moment just before
// the file was opened and whether it began with the Git LFS pointer line the record names. It is
// taken instead of reading the file only when all of these hold:
// - the file lies on a file system whose change time the kernel keeps for every write
//   (change_time_file_systems.h), as the inventory told the record (learn_file_system());
//   elsewhere (FAT, exFAT, FUSE, network shares, anything unknown) every file is read;
// - the file met now has exactly that identity;
// - neither of its times falls within the racy window of that moment: a write in the same
//   timestamp tick as the hashing leaves the identity as it was, so a file whose times are not
//   strictly older than the moment it was opened to be hashed, less the coarsest tick a file
//   system keeps, is hashed again (and recorded anew);
// - the entry's reading is younger than the full-read period, less a share of it that the
//   path's own hash decides (up to half): a write that moves no time at all (through a shared
//   memory map, to a page still dirty) stays unseen no longer than the period, and the reads
//   this costs are spread over the passes of the period instead of falling on one pass.
// Any other file is hashed.
//
// The record is a claim checked against the disk file by file, and kept like the run's other
// records (run_records.h): a damaged one (holding more entries than any project has, too) is
// set aside, a stale one (written later than it is read, by a clock set back since) removed, and
// the run then hashes everything. A record that cannot be written costs the next run its help and
// nothing else. Nothing the run decides depends on the record being there; a file the run is about
// to overwrite or remove is hashed just before all the same when its hash came from here
// (seen_files.h).
//
// Calling sequence: load() before the first inventory, recorded() and note() from inventories
// (both may be called from several threads at once: note() takes its turn under a lock), save()
// at the end of the run. Writing is skipped when nothing was read since the load.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestravon/dev_sync/worktree_inspection.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/file_ops.h"

namespace kestravon::mapped_sync::detail {

// The coarsest modification time a mapped folder's file system keeps (FAT's two seconds): a
// file written within that much before a recording may share its tick with the recording.
inline constexpr std::chrono::nanoseconds kRacyWindow = std::chrono::seconds(2);
// Every file a record vouches for is read in full again at the latest this long after it was
// last read, at the first run from then on.
inline constexpr std::chrono::nanoseconds kFullReadPeriod = std::chrono::hours(1);
// Four inventories of 10,000 files per mapping for several mappings; a record beyond this is
// not one a run of ours wrote.
inline constexpr std::size_t kMaxRecordedHashes = 200000;

class FileHashes {
  public:
    using Time = std::chrono::system_clock::time_point;
    // How a file began, against the Git LFS pointer line: what the engine's inspection of the
    // worktree reads of every file (worktree_inspection.h), kept here beside the file's hash.
    using Start = dev_sync::InspectionMemo::Start;

    // An empty record: every file is hashed.
    FileHashes() = default;

    // The record in `file`, read at `now`; an empty one when there is none, when it is damaged
    // (then set aside) or stale (then removed). Io only for a read the system refused. How each
    // file began is taken from it only when it was told against `pointer_line`, the line this
    // run's notes are told against too. An entry whose reading is `full_read_period` old at
    // `now` is never taken, and one younger than half of it always is (where the rest holds).
    [[nodiscard]] static MappedSyncResultOf<FileHashes> load(
        const std::filesystem::path& file, Time now, support::FileOps& ops,
        std::string pointer_line, std::chrono::nanoseconds full_read_period = kFullReadPeriod);
    // How load() took the record: none was taken, or its text as save() writes it was read
    // without building a document (the fast road), or it was read as a document (any other
    // layout, or a text the fast road gave up on).
    enum class RecordRoad { None, AsWritten, AsDocument };
    [[nodiscard]] RecordRoad road() const { return road_; }

    // An empty record whose notes are told against `pointer_line`.
    explicit FileHashes(std::string pointer_line) : pointer_line_(std::move(pointer_line)) {}
    [[nodiscard]] const std::string& pointer_line() const { return pointer_line_; }

    // Tells the record the file system of the open `fd` (a folder or a file), by the device
    // fstat names for it; until then, nothing on that device is taken from the record. Either
    // may be called from several threads at once.
    void learn_file_system(int fd);
    [[nodiscard]] bool knows_file_system(std::uint64_t device) const;

    // The recorded hash of the file `relative` beneath `base` that `st` describes (an fstat of
    // the open file, or the walk's lstat of it through folders opened one by one from `base`),
    // or nothing when it must be hashed.
    struct Recorded {
        std::string_view sha256;
        std::optional<Start> start;  // nothing: not known against this run's line
    };
    [[nodiscard]] std::optional<Recorded> recorded(const std::filesystem::path& base,
                                                   std::string_view relative,
                                                   const struct stat& st) const;

    // This run's hash of the file, read from it after `opened_at`, or (`opened_at` nothing)
    // taken from the record; with how it began when that was read (else the record's word).
    void note(const std::filesystem::path& base, std::string_view relative, const struct stat& st,
              const std::string& sha256, std::optional<Time> opened_at, std::optional<Start> start);

    // Tells `memo` how each recorded file below `worktree` began, where the record knows and
    // would give the file's hash (its file system, racy window and period as above; the
    // worktree's own file system is learned here), under its path below `worktree`:
    // the engine's inspection then reads again only what moved since (an idle pass of a large
    // project read the first bytes of each of its files again).
    void vouch_for_starts(const std::filesystem::path& worktree, dev_sync::InspectionMemo& memo);

    // Writes what this run noted when it hashed anything; `now` is the moment of writing.
    [[nodiscard]] MappedSyncResultOf<void> save(const std::filesystem::path& file, Time now,
                                                support::FileOps& ops) const;

  private:
    struct Entry {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        std::int64_t opened_ns = 0;  // just before the file was opened to be hashed
        // Kept in place rather than on the heap: a record of 20,000 entries costs as many
        // allocations fewer to read and to free.
        std::array<char, 64> sha256{};
        std::optional<Start> start;  // nothing: not known against the pointer line

        [[nodiscard]] std::string_view sha256_text() const {
            return {sha256.data(), sha256.size()};
        }
    };
    [[nodiscard]] static bool racily_clean(const Entry& e, std::int64_t modified_ns,
                                           std::int64_t changed_ns);
    // Whether the entry's reading is old enough, for its path, to be made again.
    [[nodiscard]] bool due_for_full_read(std::size_t key_hash, const Entry& e) const;
    [[nodiscard]] bool trusted_device(std::uint64_t device) const;
    // The base and relative path of an entry, joined by a NUL, which neither holds; looked up
    // by the two parts without joining them (every file of every inventory is looked up).
    struct Parts {
        std::string_view base;
        std::string_view relative;
    };
    struct KeyHash {
        using is_transparent = void;
        [[nodiscard]] std::size_t operator()(std::string_view joined) const;
        [[nodiscard]] std::size_t operator()(const Parts& parts) const;
    };
    struct KeyEqual {
        using is_transparent = void;
        [[nodiscard]] bool operator()(std::string_view a, std::string_view b) const {
            return a == b;
        }
        [[nodiscard]] bool operator()(const Parts& parts, std::string_view joined) const;
        [[nodiscard]] bool operator()(std::string_view joined, const Parts& parts) const {
            return (*this)(parts, joined);
        }
    };
    using Entries = std::unordered_map<std::string, Entry, KeyHash, KeyEqual>;
    struct Loading;

    std::string pointer_line_;
    RecordRoad road_ = RecordRoad::None;
    std::int64_t now_ns_ = 0;               // the load's moment
    std::int64_t full_read_period_ns_ = 0;  // 0: every entry is due
    Entries loaded_;
    // By device, whether its file system keeps the change time (learn_file_system()); on the
    // heap, so that the record moves.
    std::unique_ptr<std::mutex> learning_ = std::make_unique<std::mutex>();
    std::map<std::uint64_t, bool> file_systems_;
    // Held by note(): the two inventories of a mapping are read at once. On the heap, so that
    // the record moves.
    std::unique_ptr<std::mutex> noting_ = std::make_unique<std::mutex>();
    // What this run read, and (unchanged since) what it took from the record as it stands
    // there: taking a hash copies nothing, so a pass that reads nothing costs the lookups only.
    Entries noted_;
    std::vector<const Entries::value_type*> carried_;
    std::size_t hashed_ = 0;
    std::size_t starts_learned_ = 0;  // of files whose record said nothing of how they began
};

// inventory() and inventory_if_present() (inventory.h, run.h) taking the recorded hash of each
// file where it holds and noting every file's hash in `hashes`.
[[nodiscard]] MappedSyncResultOf<Inventory> inventory_with(const store::WorkspaceMapping& mapping,
                                                           const std::filesystem::path& root,
                                                           FileHashes& hashes);
[[nodiscard]] MappedSyncResultOf<Inventory> inventory_if_present_with(
    const store::WorkspaceMapping& mapping, const std::filesystem::path& folder,
    FileHashes& hashes);

}  // namespace kestravon::mapped_sync::detail
