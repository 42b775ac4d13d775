/*
 * Reads and writes a baseline, a table of path hashes for each mapping, as JSON in two sibling
 * files, the current one and the previous one. Loading tries the current file first and falls back
 * to the previous one when the current is missing or does not parse. Saving moves the readable
 * current content into the previous file before replacing the current, and writes nothing when
 * both already hold the wanted text. The text handed out by load_stored_baseline can be given back
 * to save_baseline, which then compares files without building the JSON anew.
 */
#include "kestravon/mapped_sync/baseline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "kestravon/data_root/project_folder.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync {

namespace {

namespace fs = std::filesystem;

// A full object id of SHA-1 or SHA-256, as Git prints it.
bool is_commit_id(std::string_view text) {
    // The whole text has to be an id: an abbreviated one of 7 digits fails on length, and
    // parse_baseline then leaves the commit unset.
    return (text.size() == 40 || text.size() == 64) &&
           support::is_hex_text(text, support::HexLetters::LowerOnly);
}

// Turns text into a baseline or refuses it whole: a single hash that is not a string rejects the
// complete file, so no caller works from a partly filled table.
MappedSyncResultOf<Baseline> parse_baseline(std::string_view text) {
    auto corrupt = [] { return std::unexpected(MappedSyncError::BaselineCorrupt{}); };
    auto value = support::json::parse_strict(text);
    if (!value || !value->is_object()) {
        return corrupt();
    }
    const support::json::Value* version = support::json::find_member(*value, "version");
    const support::json::Value* mappings = support::json::find_member(*value, "mappings");
    if (version == nullptr || mappings == nullptr || !mappings->is_object()) {
        return corrupt();
    }
    // The bound has to be checked before the cast to eight bits: 257 would otherwise wrap to 1 and
    // could pass for a real version.
    auto number = support::json::as_u64(*version);
    if (!number || *number > 255) {
        return corrupt();
    }
    Baseline baseline;
    baseline.version = static_cast<std::uint8_t>(*number);
    for (const auto& [id, files] : mappings->items()) {
        if (!files.is_object()) {
            return corrupt();
        }
        BaselineEntries entries;
        for (const auto& [path, hash] : files.items()) {
            auto text_hash = support::json::as_string(hash);
            if (!text_hash) {
                return corrupt();
            }
            entries.emplace(path, std::string(*text_hash));
        }
        baseline.mappings.emplace(id, std::move(entries));
    }
    // No other version is converted. It gives the same error as damaged text, so
    // load_stored_baseline goes on to the previous file.
    if (baseline.version != kBaselineVersion) {
        return corrupt();
    }
    // Only a help to the run that reads it: one that is no commit id costs that help alone.
    if (const support::json::Value* commit = support::json::find_member(*value, "commit")) {
        if (auto id = support::json::as_string(*commit); id && is_commit_id(*id)) {
            baseline.commit = std::string(*id);
        }
    }
    return baseline;
}

}  // namespace

support::json::Value baseline_to_json(const Baseline& baseline) {
    support::json::Value root = support::json::Value::object();
    root["version"] = baseline.version;
    support::json::Value mappings = support::json::Value::object();
    for (const auto& [id, entries] : baseline.mappings) {
        support::json::Value files = support::json::Value::object();
        for (const auto& [path, hash] : entries) {
            support::json::append_member(files, path, hash);
        }
        support::json::append_member(mappings, id, std::move(files));
    }
    root["mappings"] = std::move(mappings);
    // The member is left out when there is no commit, which parse_baseline accepts.
    if (baseline.commit) {
        root["commit"] = *baseline.commit;
    }
    return root;
}

namespace {

// A missing file is an empty optional, not an error; other open or read failures are I/O errors,
// and bad content is BaselineCorrupt. load_stored_baseline relies on telling these three apart.
MappedSyncResultOf<std::optional<StoredBaseline>> load_baseline_text(const fs::path& path) {
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) {
            return std::optional<StoredBaseline>{};
        }
        return io_failure(support::OsError::last("open"));
    }
    auto text = support::read_all(fd.get());
    if (!text) {
        return io_failure(text.error());
    }
    KESTRAVON_TRY(parsed, parse_baseline(*text));
    return std::optional<StoredBaseline>(StoredBaseline{std::move(*parsed), std::move(*text)});
}

}  // namespace

// Reads just the one file named, with no fallback, so it serves for either copy.
MappedSyncResultOf<std::optional<Baseline>> load_baseline_file(const fs::path& path) {
    KESTRAVON_TRY(stored, load_baseline_text(path));
    if (!*stored) {
        return std::optional<Baseline>{};
    }
    return std::optional<Baseline>(std::move((*stored)->baseline));
}

namespace {

// Whether the file `name` in the folder holds exactly `text`. Any doubt is a no.
bool holds_text(int dir_fd, const fs::path& name, std::string_view text) {
    // A wrong no costs one needless write, while a wrong yes would skip a save that was needed.
    auto file = support::open_file_beneath(dir_fd, name.native());
    if (!file) {
        return false;
    }
    auto bytes = support::read_all(file->get());
    return bytes && *bytes == text;
}

}  // namespace

MappedSyncResultOf<StoredBaseline> load_stored_baseline(const fs::path& path) {
    auto current = load_baseline_text(path);
    if (current && *current) {
        return std::move(**current);
    }
    // Only damage leads on to the previous file. A current file that could not be read may still
    // be good, and an older baseline must not silently stand in for it.
    if (!current && !current.error().is<MappedSyncError::BaselineCorrupt>()) {
        return std::unexpected(current.error());
    }
    KESTRAVON_TRY(previous, load_baseline_file(path.parent_path() /
                                               data_root::ProjectFolder::kPreviousBaselineFile));
    if (*previous) {
        // Without a current text the three-argument save_baseline cannot take its shortcut and
        // runs the full save.
        return StoredBaseline{std::move(**previous), std::nullopt};
    }
    struct stat st {};
    // Neither copy gave a baseline. With no current file this counts as a first run and starts
    // empty; a current file that is there has failed to parse, and starting empty would hide that.
    if (::stat(path.c_str(), &st) != 0) {
        return StoredBaseline{};
    }
    return std::unexpected(MappedSyncError::BaselineCorrupt{});
}

MappedSyncResultOf<Baseline> load_baseline(const fs::path& path) {
    KESTRAVON_TRY(stored, load_stored_baseline(path));
    return std::move(stored->baseline);
}

MappedSyncResultOf<void> save_baseline(const fs::path& path, const Baseline& baseline,
                                       const StoredBaseline& read) {
    // The text the run read parses to this very baseline: where both files hold it still,
    // they hold what the save would leave in them (or its equal, should someone have laid it
    // out anew), and the pass that changed nothing leaves them be.
    if (read.current_text && baseline == read.baseline) {
        auto dir = support::open_real_directory(path.parent_path(), support::CreateMissing::No,
                                                support::OwnerOnly::No);
        if (dir && holds_text(dir->get(), path.filename(), *read.current_text) &&
            holds_text(dir->get(), data_root::ProjectFolder::kPreviousBaselineFile,
                       *read.current_text)) {
            return {};
        }
    }
    return save_baseline(path, baseline);
}

MappedSyncResultOf<void> save_baseline(const fs::path& path, const Baseline& baseline) {
    const fs::path previous_path =
        path.parent_path() / data_root::ProjectFolder::kPreviousBaselineFile;
    // A run that changed nothing saves the baseline it read. Where the files already hold
    // exactly what the save would leave in them, nothing is written: an idle pass of a large
    // project would otherwise rewrite and flush two copies of it every time.
    auto text =
        support::json::write_pretty(baseline_to_json(baseline), support::json::FinalNewline::Yes);
    // A missing folder is not created here: it merely means nothing can be compared, and the write
    // below creates it.
    auto dir = support::open_real_directory(path.parent_path(), support::CreateMissing::No,
                                            support::OwnerOnly::No);
    // This works only while `text` matches byte for byte what write_json_value_atomic puts on
    // disk, final newline included; a change to one layout needs the same change in the other.
    if (text && dir && holds_text(dir->get(), path.filename(), *text)) {
        if (holds_text(dir->get(), previous_path.filename(), *text)) {
            return {};
        }
        // The current file is already right and only the previous one lags. After saving B over A
        // the files hold B and A; saving B again brings the previous to B, and a third save writes
        // nothing.
        return write_json_atomic(previous_path, baseline);
    }
    // The previous file is written first, so if the second write fails the old baseline is still
    // in the current file. A current file that is missing or does not parse is not copied, which
    // keeps damage from replacing a good previous baseline.
    auto current = load_baseline_file(path);
    if (current && *current) {
        KESTRAVON_TRY(write_json_atomic(previous_path, **current));
    }
    return write_json_atomic(path, baseline);
}

MappedSyncResultOf<void> write_json_atomic(const fs::path& target, const Baseline& baseline) {
    return write_json_value_atomic(target, baseline_to_json(baseline));
}

MappedSyncResultOf<void> write_json_value_atomic(const fs::path& target,
                                                 const support::json::Value& value) {
    // Both parts are needed, the folder to open and the name to write in it: "state.json" has no
    // parent and "state/" has no file name, so both are refused.
    fs::path parent = target.parent_path();
    if (parent.empty() || target.filename().empty()) {
        return std::unexpected(MappedSyncError::WorkspaceStateUnsafe{});
    }
    auto dir =
        support::open_real_directory(parent, support::CreateMissing::Yes, support::OwnerOnly::No);
    if (!dir) {
        if (dir.error().not_real_directory()) {
            return std::unexpected(MappedSyncError::WorkspaceStateUnsafe{});
        }
        return io_failure(dir.error().os);
    }
    auto text = support::json::write_pretty(value, support::json::FinalNewline::No);
    if (!text) {
        return std::unexpected(MappedSyncError::BaselineCorrupt{});
    }
    // A disk that takes no more is the disk's failure, not a damaged baseline.
    if (auto written = support::write_atomically_at(dir->get(), target.filename().c_str(),
                                                    *text + "\n", support::AtomicWriteOptions{});
        !written) {
        return io_failure(written.error().os);
    }
    return {};
}

}  // namespace kestravon::mapped_sync
