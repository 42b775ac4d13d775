/*
 * Copies files into new "batch-" folders of an existing incoming folder, each batch with a
 * manifest.json, and later reads the batches back as accepted deletions. Staging groups the
 * entries so that no two copies collide, writes the copies and then the manifest; reading goes
 * from the manifest to each copy and hashes it. The batches on disk are the only state the public
 * functions share, so any of them can run in a later process. Each opens the incoming folder as a
 * real directory before it touches a batch.
 */
#include "kestravon/mapped_sync/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dir_fd.h"
#include "kestravon/domain/portable.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/mapped_sync/file_copy.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/entropy.h"
#include "kestravon/support/files.h"
#include "kestravon/support/sha256.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync {

namespace fs = std::filesystem;

namespace {

// The incoming folder as it is: a real directory, opened without following a link.
MappedSyncResultOf<support::UniqueFd> open_incoming(const fs::path& incoming) {
    // An absent incoming folder is not created here; the caller gets an error.
    auto dir =
        support::open_real_directory(incoming, support::CreateMissing::No, support::OwnerOnly::No);
    if (!dir) {
        if (dir.error().not_real_directory()) {
            return std::unexpected(MappedSyncError::WorkspaceStateUnsafe{});
        }
        return io_failure(dir.error().os);
    }
    return std::move(*dir);
}

}  // namespace

support::json::Value incoming_manifest(const std::vector<StagedEntry>& entries) {
    support::json::Value manifest = support::json::Value::array();
    for (const StagedEntry& entry : entries) {
        support::json::Value item = support::json::Value::object();
        item["mapping_id"] = entry.mapping_id;
        item["path"] = entry.path.str();
        // deletion_reason() matches this same text when the manifest is read back, so rewording a
        // reason makes deletions already staged under the old wording go unrecognised.
        item["reason"] = std::string(staging_reason_text(entry.reason));
        manifest.push_back(std::move(item));
    }
    return manifest;
}

namespace {

// Writes one batch folder with copies of the entries and their manifest.
MappedSyncResultOf<void> write_batch(int incoming_fd, const fs::path& incoming,
                                     const std::vector<StagedEntry>& entries) {
    std::string batch;
    constexpr int kAttempts = 16;
    for (int attempt = 0;; ++attempt) {
        auto random = support::entropy::six_characters();
        if (!random) {
            return io_failure(random.error());
        }
        batch = "batch-" + *random;
        if (::mkdirat(incoming_fd, batch.c_str(), 0777) == 0) {
            break;
        }
        // Only a name already taken is worth another draw, and the sixteenth such clash (attempt
        // 15) gives up. An existing folder is never reused, so a batch starts out empty.
        if (errno != EEXIST || attempt + 1 == kAttempts) {
            return io_failure(support::OsError::last("mkdirat"));
        }
    }
    fs::path batch_folder = incoming / batch;
    std::vector<StagedEntry> written;
    for (const StagedEntry& entry : entries) {
        // The mapping's own folder keeps equal paths of two mappings apart: "docs/a.txt" of
        // mapping "m1" lands in "<batch>/m1/docs/a.txt".
        fs::path target = batch_folder / entry.mapping_id / entry.path.str();
        // An entry built by hand names its source by path alone.
        KESTRAVON_TRY(copied, entry.source_seen.base.empty()
                                  ? copy_file_atomic(entry.source, target)
                                  : copy_seen_file_atomic(entry.source_seen, target));
        written.push_back(entry);
    }
    // The manifest comes after every copy, so it names none that was not made. A failed copy
    // returns earlier and leaves a batch without a manifest, which holds_staged_batch() does not
    // count and clear_staged_incoming() still removes.
    return write_json_value_atomic(batch_folder / "manifest.json", incoming_manifest(written));
}

// Splits the entries, in order, into as few batches as keep every batch's copies apart on a
// case-insensitive, normalising disk: the two versions of report.txt and Report.txt, or of a
// file and a folder of one name, would otherwise land on one file of the batch.
std::vector<std::vector<StagedEntry>> batches_for(const std::vector<StagedEntry>& entries) {
    std::vector<std::vector<StagedEntry>> groups;
    // names[i] holds the places taken in groups[i], so the two vectors must grow together.
    std::vector<domain::PortableNamespace> names;
    for (const StagedEntry& entry : entries) {
        std::string place = entry.mapping_id + "/" + entry.path.str();
        std::size_t group = 0;
        // Each entry goes to the first group that has room for its place; insert both tests and
        // claims it. For report.txt, Report.txt and a.txt of one mapping the groups are 0, 1 and
        // 0.
        while (group < groups.size() &&
               !names[group].insert(place, domain::PortablePathKind::File)) {
            ++group;
        }
        if (group == groups.size()) {
            groups.emplace_back();
            names.emplace_back();
            (void)names.back().insert(place, domain::PortablePathKind::File);
        }
        groups[group].push_back(entry);
    }
    // Without entries there is still one empty group, so stage_incoming() then writes a batch
    // whose manifest is an empty array.
    if (groups.empty()) {
        groups.emplace_back();
    }
    return groups;
}

}  // namespace

MappedSyncResultOf<std::uint64_t> stage_incoming(const fs::path& incoming,
                                                 const std::vector<StagedEntry>& entries) {
    KESTRAVON_TRY(dir, open_incoming(incoming));
    // A failure stops here and leaves the batches already written in place.
    for (const std::vector<StagedEntry>& batch : batches_for(entries)) {
        KESTRAVON_TRY(write_batch(dir->get(), incoming, batch));
    }
    return static_cast<std::uint64_t>(entries.size());
}

namespace {

constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

// Any other reason gives nothing, and batch_deletions() then skips the item: a copy staged for a
// different reason must not count as a deletion the user accepted.
std::optional<StagingReason> deletion_reason(std::string_view text) {
    for (StagingReason reason : {StagingReason::RemoteDeletionRequiresConfirmation,
                                 StagingReason::LocalDeletionRequiresConfirmation}) {
        if (text == staging_reason_text(reason)) {
            return reason;
        }
    }
    return std::nullopt;
}

// The deletions one batch names. Anything that does not read back as we wrote it is passed
// over: accepting less than was shown only stages it again.
MappedSyncResultOf<void> batch_deletions(int batch_fd, AcceptedDeletions& out) {
    auto text = support::read_regular_file_at(batch_fd, "manifest.json", kMaxManifestBytes);
    if (!text) {
        return {};
    }
    auto manifest = support::json::parse_strict(*text);
    if (!manifest || !manifest->is_array()) {
        return {};
    }
    for (const support::json::Value& item : *manifest) {
        // An absent member and one that is not a string both come back as nothing. The views point
        // into the parsed manifest, which must outlive them.
        auto member = [&item](std::string_view key) -> std::optional<std::string_view> {
            const support::json::Value* value = support::json::find_member(item, key);
            return value == nullptr ? std::nullopt : support::json::as_string(*value);
        };
        auto mapping_id = member("mapping_id");
        auto path = member("path");
        auto reason_text = member("reason");
        if (!mapping_id || !path || !reason_text) {
            continue;
        }
        auto reason = deletion_reason(*reason_text);
        auto relative = domain::RelativePath::parse(*path);
        // The mapping id comes from the manifest and becomes the first folder of the path opened
        // below, so it must be a single name: "a/b" is refused.
        if (!reason || !relative || !detail::is_plain_name(fs::path(*mapping_id)) ||
            mapping_id->find('/') != std::string_view::npos) {
            continue;
        }
        // A deletion counts only while its copy is there; one whose copy was taken out of the
        // batch is skipped.
        auto copy = support::open_file_beneath(batch_fd,
                                               std::string(*mapping_id) + "/" + std::string(*path));
        if (!copy) {
            continue;
        }
        struct stat st {};
        if (::fstat(copy->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // The hash is of the copy as it is now, since the manifest holds none, and so ties the
        // deletion to one content. Unlike the mismatches above, a failed read ends the whole call,
        // not just this item.
        auto digest = support::sha256_of_fd(copy->get());
        if (!digest) {
            return io_failure(digest.error());
        }
        out.insert(AcceptedDeletion{std::string(*mapping_id), relative->str(), *reason,
                                    std::move(*digest)});
    }
    return {};
}

// Calls `visit` with each batch folder of the incoming folder open as `incoming_fd`, until one
// call answers true or fails; whether one answered true.
MappedSyncResultOf<bool> visit_batches(
    int incoming_fd, const std::function<MappedSyncResultOf<bool>(int batch_fd)>& visit) {
    auto names = support::list_names(incoming_fd);
    if (!names) {
        return io_failure(names.error());
    }
    for (const std::string& name : *names) {
        if (!domain::utf8::is_valid(name) || !name.starts_with("batch-")) {
            continue;
        }
        auto batch = support::open_subdirectory(incoming_fd, name.c_str());
        if (!batch) {
            continue;  // a link or a file of that name is no batch of ours
        }
        auto done = visit(batch->get());
        // A failure and a true answer both end the walk and are passed on unchanged.
        if (!done || *done) {
            return done;
        }
    }
    return false;
}

}  // namespace

MappedSyncResultOf<AcceptedDeletions> staged_deletions(const fs::path& incoming) {
    KESTRAVON_TRY(dir, open_incoming(incoming));
    AcceptedDeletions accepted;
    auto add_batch = [&](int batch_fd) -> MappedSyncResultOf<bool> {
        KESTRAVON_TRY(batch_deletions(batch_fd, accepted));
        // False keeps the walk going, so that the deletions of all batches are gathered.
        return false;
    };
    KESTRAVON_TRY(visit_batches(dir->get(), add_batch));
    return accepted;
}

MappedSyncResultOf<bool> holds_staged_batch(const fs::path& incoming) {
    struct stat st {};
    // A folder that does not exist holds no batch. Any other lstat failure falls through to
    // open_incoming(), which decides on it.
    if (::lstat(incoming.c_str(), &st) != 0 && errno == ENOENT) {
        return false;
    }
    KESTRAVON_TRY(dir, open_incoming(incoming));
    return visit_batches(dir->get(), [](int batch_fd) -> MappedSyncResultOf<bool> {
        // The manifest's presence is enough; its content is not read, so an empty one counts too.
        // A link of that name does not.
        auto manifest = support::lstat_at(batch_fd, "manifest.json");
        return manifest && S_ISREG(manifest->st_mode);
    });
}

MappedSyncResultOf<void> clear_staged_incoming(const fs::path& incoming) {
    KESTRAVON_TRY(dir, open_incoming(incoming));
    auto listed = support::list_names(dir->get());
    if (!listed) {
        return io_failure(listed.error());
    }
    const std::vector<std::string>& names = *listed;
    // Only .DS_Store files and real "batch-" folders go, with or without a manifest. Whatever else
    // lies here stays, including a file or link named like a batch, because lstat does not follow
    // it. The first failure ends the loop, with earlier removals done.
    for (const std::string& name : names) {
        auto entry = support::lstat_at(dir->get(), name.c_str());
        if (!entry) {
            return io_failure(entry.error());
        }
        if (S_ISREG(entry->st_mode) && name == ".DS_Store") {
            if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
                return io_failure(support::OsError::last("unlinkat"));
            }
        } else if (S_ISDIR(entry->st_mode) && domain::utf8::is_valid(name) &&
                   name.starts_with("batch-")) {
            if (auto removed = support::remove_tree_at(dir->get(), name.c_str()); !removed) {
                return io_failure(removed.error());
            }
        }
    }
    return {};
}

}  // namespace kestravon::mapped_sync
