#include "kestravon/mapped_sync/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dir_fd.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/mapped_sync/apply.h"
#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/entropy.h"
#include "kestravon/support/files.h"

namespace kestravon::mapped_sync {

namespace fs = std::filesystem;

namespace {

// The incoming folder as it is: a real directory, opened without following a link.
MappedSyncResultOf<support::UniqueFd> open_incoming(const fs::path& incoming) {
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
        item["reason"] = std::string(staging_reason_text(entry.reason));
        manifest.push_back(std::move(item));
    }
    return manifest;
}

MappedSyncResultOf<std::uint64_t> stage_incoming(const fs::path& incoming,
                                                 const std::vector<StagedEntry>& entries) {
    auto dir = open_incoming(incoming);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    std::string batch;
    constexpr int kAttempts = 16;
    for (int attempt = 0;; ++attempt) {
        auto random = support::entropy::six_characters();
        if (!random) {
            return io_failure(random.error());
        }
        batch = "batch-" + *random;
        if (::mkdirat(dir->get(), batch.c_str(), 0777) == 0) {
            break;
        }
        if (errno != EEXIST || attempt + 1 == kAttempts) {
            return io_failure(support::OsError::last("mkdirat"));
        }
    }
    fs::path batch_folder = incoming / batch;
    std::vector<StagedEntry> written;
    for (const StagedEntry& entry : entries) {
        fs::path target = batch_folder / entry.mapping_id / entry.path.str();
        // An entry built by hand names its source by path alone.
        auto copied = entry.source_seen.base.empty()
                          ? copy_file_atomic(entry.source, target)
                          : copy_seen_file_atomic(entry.source_seen, target);
        if (!copied) {
            return std::unexpected(copied.error());
        }
        written.push_back(entry);
    }
    auto manifest =
        write_json_value_atomic(batch_folder / "manifest.json", incoming_manifest(written));
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    return static_cast<std::uint64_t>(written.size());
}

MappedSyncResultOf<void> clear_staged_incoming(const fs::path& incoming) {
    auto dir = open_incoming(incoming);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    std::vector<std::string> names;
    {
        auto listing = support::DirectoryListing::open(dir->get());
        if (!listing) {
            return io_failure(listing.error());
        }
        for (;;) {
            auto next = listing->next();
            if (!next) {
                return io_failure(next.error());
            }
            if (!*next) {
                break;
            }
            names.push_back(std::move(**next));
        }
    }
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
            if (auto removed = detail::remove_tree_at(dir->get(), name.c_str()); !removed) {
                return io_failure(removed.error());
            }
        }
    }
    return {};
}

}  // namespace kestravon::mapped_sync
