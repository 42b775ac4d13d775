// SyncPreferenceStore: whether the desktop application synchronises automatically, kept across
// restarts in "sync-preference.json" in the data root as {"version":1,"enabled":true} (or
// false), written compactly without a final newline.
//
// load_enabled() reads the file only as a regular file (never through a symbolic link) of at
// most 1 KiB; a missing file is Off, and anything unreadable or malformed is Unavailable, which
// callers treat like Off. save_enabled() makes the data root (mode 0700, a real directory) and
// replaces the file by a private temporary ".tmp<6 characters>" that is flushed and renamed
// over it, so a reader sees the old or the new content and a failed save leaves the old file.
// No lock is taken; the store holds only the file's path.
#pragma once

#include <cstdint>
#include <filesystem>

#include "kestravon/support/file_ops.h"

namespace kestravon::sync_preference {

enum class SyncPreferenceState : std::uint8_t { Off, On, Unavailable };
enum class SyncPreferenceSave : std::uint8_t { Saved, Failed };

struct SyncPreference {
    std::uint8_t version = 1;
    bool enabled = false;
};

class SyncPreferenceStore {
  public:
    explicit SyncPreferenceStore(std::filesystem::path file) : file_(std::move(file)) {}
    // The store of "<data root>/sync-preference.json".
    [[nodiscard]] static SyncPreferenceStore for_data_root(const std::filesystem::path& data_root) {
        return SyncPreferenceStore(data_root / "sync-preference.json");
    }

    [[nodiscard]] const std::filesystem::path& path() const { return file_; }

    [[nodiscard]] SyncPreferenceState load_enabled() const;
    [[nodiscard]] SyncPreferenceSave save_enabled(bool enabled) const;

    // Routes the flush and the rename through `ops`; `ops` must outlive the store.
    void set_file_ops_for_testing(support::FileOps& ops) { ops_ = &ops; }

  private:
    std::filesystem::path file_;
    support::FileOps* ops_ = nullptr;
};

}  // namespace kestravon::sync_preference
