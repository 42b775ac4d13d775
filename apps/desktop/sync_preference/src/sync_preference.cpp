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
    if (::lstat(file_.c_str(), &st) != 0) {
        return errno == ENOENT ? SyncPreferenceState::Off : SyncPreferenceState::Unavailable;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxPreferenceBytes) {
        return SyncPreferenceState::Unavailable;
    }
    auto text = support::read_regular_file(file_, kMaxPreferenceBytes);
    if (!text) {
        return SyncPreferenceState::Unavailable;
    }
    auto parsed = support::json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) {
        return SyncPreferenceState::Unavailable;
    }
    const support::json::Value* version = support::json::find_member(*parsed, "version");
    const support::json::Value* enabled = support::json::find_member(*parsed, "enabled");
    if (version == nullptr || enabled == nullptr || !enabled->is_boolean()) {
        return SyncPreferenceState::Unavailable;
    }
    auto version_number = support::json::as_u64(*version);
    if (!version_number || *version_number != 1) {
        return SyncPreferenceState::Unavailable;
    }
    return enabled->get<bool>() ? SyncPreferenceState::On : SyncPreferenceState::Off;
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
