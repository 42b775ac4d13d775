// The baseline: for every mapping of a project, each file of its part of the worktree (path in
// the repository's naming -> lowercase SHA-256) as it stood at the end of the last completed
// mapped sync. It lives in the project's folder as "baseline.json"; the one before it is kept
// beside it as "baseline.previous.json", and a missing, corrupt or wrong-version current file
// falls back to that copy.
//
// Reading accepts any JSON layout with the keys "version" (must be 1) and "mappings" (objects of
// strings), and an optional "commit" (a commit id, anything else read as none); further keys are
// ignored, a repeated key is refused, paths are not validated here.
// Writing is pretty-printed, keys in byte order, through a private temporary file in the same
// folder that is flushed and renamed over the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/support/json.h"

namespace kestravon::mapped_sync {

using BaselineEntries = std::map<std::string, std::string>;  // path -> SHA-256

struct Baseline {
    std::uint8_t version = 1;
    std::map<std::string, BaselineEntries> mappings;  // mapping id -> entries
    // The commit the worktree's HEAD named when the baseline was taken: where the repository's
    // history since the baseline begins. None in a baseline of an older version of the
    // program, or one whose text names no commit id.
    std::optional<std::string> commit;

    friend bool operator==(const Baseline&, const Baseline&) = default;
};

inline constexpr std::uint8_t kBaselineVersion = 1;

// Nothing when the file does not exist; BaselineCorrupt when it is not a version-1 baseline;
// Io for any other read failure.
[[nodiscard]] MappedSyncResultOf<std::optional<Baseline>> load_baseline_file(
    const std::filesystem::path& path);
// The current baseline, the previous one when the current is missing or corrupt, or an empty
// one when neither file exists.
[[nodiscard]] MappedSyncResultOf<Baseline> load_baseline(const std::filesystem::path& path);
// Keeps the readable current baseline as the previous one, then writes the new one.
[[nodiscard]] MappedSyncResultOf<void> save_baseline(const std::filesystem::path& path,
                                                     const Baseline& baseline);

// A baseline as load_baseline() read it, with the text of the current file when it came from
// there.
struct StoredBaseline {
    Baseline baseline;
    std::optional<std::string> current_text;
};
[[nodiscard]] MappedSyncResultOf<StoredBaseline> load_stored_baseline(
    const std::filesystem::path& path);
// save_baseline() by a run that read `read`: a baseline equal to what it read is not written
// (nor even put into text) while both files still hold the text it was read from.
[[nodiscard]] MappedSyncResultOf<void> save_baseline(const std::filesystem::path& path,
                                                     const Baseline& baseline,
                                                     const StoredBaseline& read);
[[nodiscard]] MappedSyncResultOf<void> write_json_atomic(const std::filesystem::path& target,
                                                         const Baseline& baseline);

// The stored text of a baseline, final line feed excluded.
[[nodiscard]] support::json::Value baseline_to_json(const Baseline& baseline);

// Writes a JSON value the way the baseline is written: the parent folder is created when
// missing and must be a real directory; a ".tmp" file with six random characters, mode 0600,
// receives the pretty text and a line feed, is flushed and renamed over the target. A failure
// while the JSON text is written is BaselineCorrupt; creating the temporary file, writing the
// line feed, flushing or renaming is Io. The temporary file never survives a failure.
[[nodiscard]] MappedSyncResultOf<void> write_json_value_atomic(const std::filesystem::path& target,
                                                               const support::json::Value& value);

}  // namespace kestravon::mapped_sync
