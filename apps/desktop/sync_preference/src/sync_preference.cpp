#include "kestravon/sync_preference/sync_preference.h"

#include <sys/stat.h>

#include <cerrno>

#include "kestravon/support/files.h"
#include "kestravon/support/json.h"

namespace kestravon {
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
    auto text = fs::read_regular_file(file_, kMaxPreferenceBytes);
    if (!text) {
        return SyncPreferenceState::Unavailable;
    }
    auto parsed = json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) {
        return SyncPreferenceState::Unavailable;
    }
    const json::Value* version = json::find_member(*parsed, "version");
    const json::Value* enabled = json::find_member(*parsed, "enabled");
    if (version == nullptr || enabled == nullptr || !enabled->is_boolean()) {
        return SyncPreferenceState::Unavailable;
    }
    auto version_number = json::as_u64(*version);
    if (!version_number || *version_number != 1) {
        return SyncPreferenceState::Unavailable;
    }
    return enabled->get<bool>() ? SyncPreferenceState::On : SyncPreferenceState::Off;
}

SyncPreferenceSave SyncPreferenceStore::save_enabled(bool enabled) const {
    const auto folder = file_.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return SyncPreferenceSave::Failed;
    }
    auto dir = fs::open_directory(folder, fs::FollowLinks::No);
    if (!dir) {
        return SyncPreferenceSave::Failed;
    }
    if (::fchmod(dir->get(), 0700) != 0) {
        return SyncPreferenceSave::Failed;
    }
    json::Value v = json::Value::object();
    v["version"] = 1;
    v["enabled"] = enabled;
    fs::AtomicWriteOptions options;
    options.temp_name = fs::TempNameForm{".tmp", "", fs::RandomPart::SixCharacters};
    options.mode = 0600;
    options.directory_flush = fs::DirectoryFlush::No;
    options.ops = ops_;
    auto written = fs::write_atomically_at(dir->get(), file_.filename().c_str(),
                                           json::write_compact(v), options);
    return written ? SyncPreferenceSave::Saved : SyncPreferenceSave::Failed;
}

}  // namespace kestravon
