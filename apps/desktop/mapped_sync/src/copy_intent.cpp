// The record of the folders a run's steps are about to touch, and the finishing of what a killed
// run left in them.
#include "copy_intent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "dir_fd.h"
#include "folder_chain.h"
#include "kestravon/mapped_sync/confined_removal.h"
#include "kestravon/mapped_sync/temporaries.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/try.h"
#include "run_records.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// Writing and loading both build their record form from this constant, so the two cannot drift
// apart.
constexpr std::string_view kCopiesKind = "copy folders";

// The "/"-separated text of `folder` below `root`; nothing when it is the root or not below it.
std::optional<std::string> below(const fs::path& root, const fs::path& folder) {
    // With root `/w`, the folder `/w/a/b` gives `a/b`, while `/w` itself and `/x` give nothing.
    // Callers use that empty result both to stop at the root and to skip files lying directly in
    // it.
    auto rest = strip_root(root, folder);
    if (!rest || rest->empty()) {
        return std::nullopt;
    }
    fs::path inside;
    for (const fs::path& part : *rest) {
        if (!is_plain_name(part)) {
            return std::nullopt;
        }
        inside /= part;
    }
    return inside.generic_string();
}

json::Value folder_list(const std::set<std::string>& folders) {
    json::Value out = json::Value::array();
    for (const std::string& folder : folders) {
        out.push_back(folder);
    }
    return out;
}

// One root as read back from the record; the three lists hold paths relative to it.
struct RecordedRoot {
    fs::path root;
    std::vector<std::string> created;
    std::vector<std::string> temporaries;
    std::vector<std::string> emptied;
};

// All or nothing: a missing list, or one item that is no relative path, rejects the whole list, so
// nothing unchecked is later joined to a root. An empty list is fine.
std::optional<std::vector<std::string>> folders_from(const json::Value& root,
                                                     std::string_view key) {
    const json::Value* list = json::find_member(root, key);
    if (list == nullptr || !list->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const json::Value& item : *list) {
        auto text = json::as_string(item);
        if (!text || !domain::RelativePath::parse(*text)) {
            return std::nullopt;
        }
        out.emplace_back(*text);
    }
    return out;
}

// Removes the folder below `root` when it is an empty real directory; anything else stays.
MappedSyncResultOf<void> remove_if_empty(const fs::path& root, const std::string& folder,
                                         support::FileOps& ops) {
    KESTRAVON_TRY(names, names_below(root, root / folder));
    KESTRAVON_TRY(root_fd, open_root(root));
    FolderChain chain(std::move(*root_fd));
    chain.keep();
    for (std::size_t i = 0; i + 1 < names->size(); ++i) {
        auto entered = chain.descend((*names)[i], FolderChain::Missing::Fail);
        if (!entered) {
            const auto* io = entered.error().get_if<MappedSyncError::Io>();
            // If a folder on the way is gone, so is the one to remove, and there is nothing left
            // to do.
            if (io != nullptr && io->failure.errno_value == ENOENT) {
                return {};
            }
            return std::unexpected(entered.error());
        }
    }
    auto st = support::lstat_at(chain.fd(), names->back().c_str());
    if (!st || !S_ISDIR(st->st_mode)) {
        return {};
    }
    // With AT_REMOVEDIR the system itself refuses a folder that holds anything. Looking for
    // entries first would leave a gap in which a file could appear.
    if (auto removed = ops.unlink_at(chain.fd(), names->back().c_str(), AT_REMOVEDIR); !removed) {
        const int e = removed.error().errno_value;
        // Systems may report a folder that is not empty as either ENOTEMPTY or EEXIST; ENOENT
        // means that it went in the meantime. All three are the wanted outcome, not failures.
        if (e != ENOTEMPTY && e != EEXIST && e != ENOENT) {
            return io_failure(removed.error());
        }
    }
    return {};
}

bool is_known_root(const fs::path& root, const store::WorkspaceConfig& config,
                   const fs::path& worktree) {
    return root == worktree || std::any_of(config.mappings.begin(), config.mappings.end(),
                                           [&](const store::WorkspaceMapping& mapping) {
                                               return mapping.local_root == root;
                                           });
}

}  // namespace

// A killed process never gets here, which is what leaves the record for the next run. A failed
// removal has nowhere to be reported from a destructor.
CopyIntent::~CopyIntent() {
    if (written_) {
        (void)remove_record(file_, ops_);
    }
}

// Walks up from the target's folder and notes each one that does not exist yet. For `a/b/c/f.txt`
// with only `a` present it notes `a/b/c` and `a/b`, then stops at `a`.
void CopyIntent::note_created(const fs::path& root, const fs::path& target) {
    Folders& folders = roots_[root];
    std::vector<std::string> missing;
    for (fs::path folder = target.parent_path(); below(root, folder);
         folder = folder.parent_path()) {
        const std::string inside = *below(root, folder);
        // A folder noted for an earlier target had its missing parents noted along with it, so the
        // walk can end here.
        if (folders.created.contains(inside)) {
            break;
        }
        struct stat st {};
        // Only ENOENT proves that a folder is missing. After any other error it may exist, and
        // noting it would let a later run remove a folder that this run did not create.
        if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) {
            break;
        }
        missing.push_back(inside);
    }
    folders.created.insert(missing.begin(), missing.end());
}

MappedSyncResultOf<void> CopyIntent::record(const ReconcileActions& actions,
                                            const fs::path& worktree) {
    // Has to run before the first step: `note_created` looks at the disk, and a folder already
    // made by a copy would pass for one that was there before.
    for (const Upload& upload : actions.uploads) {
        note_created(worktree, upload.destination);
    }
    for (const Removal& removal : actions.remote_removals) {
        if (auto folder = below(worktree, removal.file.parent_path())) {
            roots_[worktree].emptied.insert(*folder);
        }
    }
    for (const Download& download : actions.downloads) {
        note_created(download.root, download.destination);
        if (auto folder = below(download.root, download.destination.parent_path())) {
            roots_[download.root].temporaries.insert(*folder);
        } else {
            roots_[download.root];  // its own top folder: swept as the root itself
        }
    }
    for (const Removal& removal : actions.local_removals) {
        if (auto folder = below(removal.root, removal.file.parent_path())) {
            roots_[removal.root].emptied.insert(*folder);
        }
    }
    json::Value roots = json::Value::array();
    for (const auto& [root, folders] : roots_) {
        // A root other than the worktree is kept even with three empty lists, because a download
        // straight into it can leave a temporary there. The worktree needs a created or emptied
        // folder to be listed.
        const bool downloads_here = root != worktree;
        if (folders.created.empty() && folders.emptied.empty() && !downloads_here) {
            continue;
        }
        json::Value entry = json::Value::object();
        entry["root"] = root.native();
        entry["created"] = folder_list(folders.created);
        entry["temporaries"] = folder_list(folders.temporaries);
        entry["emptied"] = folder_list(folders.emptied);
        roots.push_back(std::move(entry));
    }
    // Returns before `written_` is set, so the destructor does not touch the file when this run
    // recorded nothing.
    if (roots.empty()) {
        return {};
    }
    json::Value content = json::Value::object();
    content["roots"] = std::move(roots);
    // Set before the write, so that the destructor also clears up after a write that failed
    // partway.
    written_ = true;
    return write_record(file_, RecordForm{kCopiesKind, std::nullopt}, std::move(content), ops_);
}

// The order matters: temporaries go first, since one left in a created folder would keep that
// folder from being empty. An error at any step returns with the record still in place, so the
// next run can start over; work already done is simply found done.
MappedSyncResultOf<void> CopyIntent::finish_leftovers(const fs::path& file,
                                                      const store::WorkspaceConfig& config,
                                                      const fs::path& worktree,
                                                      std::chrono::system_clock::time_point started,
                                                      support::FileOps& ops) {
    std::vector<RecordedRoot> recorded;
    KESTRAVON_TRY(
        found,
        load_record(
            file, RecordForm{kCopiesKind, std::nullopt}, ops, [&](const json::Value& content) {
                const json::Value* roots = json::find_member(content, "roots");
                if (roots == nullptr || !roots->is_array()) {
                    return false;
                }
                for (const json::Value& entry : *roots) {
                    auto root = json::read_member<std::string>(entry, "root");
                    // A relative root would depend on the working directory of whichever process
                    // reads the record, so it is rejected.
                    if (!root || !fs::path(*root).is_absolute()) {
                        return false;
                    }
                    auto created = folders_from(entry, "created");
                    auto temporaries = folders_from(entry, "temporaries");
                    auto emptied = folders_from(entry, "emptied");
                    if (!created || !temporaries || !emptied) {
                        return false;
                    }
                    recorded.push_back(
                        {*root, std::move(*created), std::move(*temporaries), std::move(*emptied)});
                }
                return true;
            }));
    if (!*found) {
        return {};
    }
    for (RecordedRoot& entry : recorded) {
        if (!is_known_root(entry.root, config, worktree)) {
            continue;  // a mapping since removed, or a root the record has no word on
        }
        struct stat st {};
        // The root may be gone since the record was written. `lstat` does not follow links, so a
        // root that has become a link is skipped as well.
        if (::lstat(entry.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        entry.temporaries.emplace_back();  // the root itself
        for (const std::string& folder : entry.temporaries) {
            const fs::path at = folder.empty() ? entry.root : entry.root / folder;
            KESTRAVON_TRY(remove_leftover_temporaries(
                at, entry.root, started, OlderTemporaryForm::Ignored, SweepSubfolders::No));
        }
        // Deepest first, so that a created folder inside another created one goes before it.
        std::sort(entry.created.begin(), entry.created.end(), std::greater<>());
        // A path sorts after its own prefix, so descending order gives `a/b/c`, `a/b`, `a`.
        for (const std::string& folder : entry.created) {
            KESTRAVON_TRY(remove_if_empty(entry.root, folder, ops));
        }
        for (const std::string& folder : entry.emptied) {
            struct stat at {};
            const fs::path path = entry.root / folder;
            // The killed run may already have pruned this folder, or the loop above removed it.
            // Pruning fails on a missing folder, so that case is skipped here.
            if (::lstat(path.c_str(), &at) != 0 || !S_ISDIR(at.st_mode)) {
                continue;
            }
            KESTRAVON_TRY(prune_empty_directories_under_root(path, entry.root));
        }
    }
    // Comes last, once every root has been dealt with; removed any earlier, a kill during the
    // clearing up would lose what is still to do.
    return remove_record(file, ops);
}

}  // namespace kestravon::mapped_sync::detail
