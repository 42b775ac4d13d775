/*
 * Loads and saves the automatic-sync switch as a small JSON file. Loading goes from file kind and
 * size to text, strict JSON and the two members, and the first step that fails decides the result.
 * Nothing is cached, so each load reflects the disk.
 */
#include "kestravon/sync_preference/sync_preference.h"

#include <sys/stat.h>

#include <cerrno>

#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/json.h"

namespace kestravon::sync_preference {
namespace {

constexpr std::size_t kMaxPreferenceBytes = 1024;

}  // namespace

SyncPreferenceState SyncPreferenceStore::load_enabled() const {
    struct stat st {};
    // lstat looks at a link itself, not its target, so a link fails the regular-file test below.
    // ENOENT also covers a data root that does not exist yet.
    if (::lstat(file_.c_str(), &st) != 0) {
        return errno == ENOENT ? SyncPreferenceState::Off : SyncPreferenceState::Unavailable;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxPreferenceBytes) {
        return SyncPreferenceState::Unavailable;
    }
    // The limit is given again because the file can change after lstat.
    auto text = support::read_regular_file(file_, kMaxPreferenceBytes);
    if (!text) {
        return SyncPreferenceState::Unavailable;
    }
    auto parsed = support::json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) {
        return SyncPreferenceState::Unavailable;
    }
    // Read in 64 bits so that a large version is not narrowed: 257 would become 1 in eight bits.
    auto version = support::json::read_member<std::uint64_t>(*parsed, "version");
    auto enabled = support::json::read_member<bool>(*parsed, "enabled");
    if (!version || *version != 1 || !enabled) {
        return SyncPreferenceState::Unavailable;
    }
    return *enabled ? SyncPreferenceState::On : SyncPreferenceState::Off;
}

SyncPreferenceSave SyncPreferenceStore::save_enabled(bool enabled) const {
    auto dir = support::prepare_private_folder(file_.parent_path());
    if (!dir) {
        return SyncPreferenceSave::Failed;
    }
    support::json::Value v = support::json::Value::object();
    v["version"] = 1;
    v["enabled"] = enabled;
    auto text = support::json::write_compact(v);
    if (!text) {
        return SyncPreferenceSave::Failed;
    }
    support::AtomicWriteOptions options;
    options.temp_name = support::TempNameForm{".tmp", "", support::RandomPart::SixCharacters};
    options.mode = 0600;
    options.directory_flush = support::DirectoryFlush::No;
    options.ops = ops_;
    auto written =
        support::write_atomically_at(dir->get(), file_.filename().c_str(), *text, options);
    return written ? SyncPreferenceSave::Saved : SyncPreferenceSave::Failed;
}

}  // namespace kestravon::sync_preference
