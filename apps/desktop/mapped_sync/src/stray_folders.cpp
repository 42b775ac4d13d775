// The worktree's empty folders that neither HEAD's tree nor the baseline holds, removed.
#include "stray_folders.h"

#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "dir_fd.h"
#include "kestravon/dev_sync/worktree_head.h"
#include "kestravon/mapped_sync/run.h"
#include "kestravon/support/process.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;

namespace {

// Far deeper than any path the engine accepts (4,096 bytes); a deeper folder is left alone.
constexpr int kDeepestFolder = 2048;

// Whether the folder at `full` (`relative` below the worktree, empty for the worktree itself)
// holds nothing but folders that hold nothing; each such folder below it is added to `empty`,
// every folder after those inside it.
bool collect_empty(const fs::path& full, const std::string& relative, int depth,
                   std::vector<std::string>& empty) {
    std::error_code ec;
    fs::directory_iterator it(full, fs::directory_options::none, ec);
    if (ec || depth > kDeepestFolder) {
        return false;
    }
    bool holds_nothing = true;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        // The file type comes with the listing: no status call for what is not a folder.
        if ((relative.empty() && name == ".git") || it->is_symlink(ec) || !it->is_directory(ec)) {
            holds_nothing = false;
            continue;
        }
        const std::string below = relative.empty() ? name : relative + "/" + name;
        if (!collect_empty(it->path(), below, depth + 1, empty)) {
            holds_nothing = false;
        }
    }
    if (ec) {
        return false;
    }
    if (holds_nothing && !relative.empty()) {
        empty.push_back(relative);
    }
    return holds_nothing;
}

// Every folder of `path` ("a/b/c" gives "a" and "a/b"), and `path` itself when `itself`.
void add_folders_of(const std::string& path, bool itself, std::set<std::string>& folders) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        folders.insert(path.substr(0, slash));
    }
    if (itself && !path.empty()) {
        folders.insert(path);
    }
}

// The folders HEAD's tree holds, or nothing when Git cannot tell.
std::optional<std::set<std::string>> head_folders(const fs::path& worktree,
                                                  const dev_sync::ProgramLocation& programs) {
    auto head = dev_sync::worktree_head(worktree, programs);
    if (!head) {
        return std::nullopt;
    }
    std::set<std::string> folders;
    if (!*head) {
        return folders;
    }
    const dev_sync::GitRunner runner = dev_sync::GitRunner::create(nullptr, programs);
    const std::vector<std::string> args =
        dev_sync::git_args(worktree, {"ls-tree", "-r", "-d", "--name-only", "-z", **head});
    auto listed = runner.run_with_input(args, std::nullopt, dev_sync::git_time_limit);
    if (!listed || listed->truncated || listed->status != 0) {
        return std::nullopt;
    }
    for (const std::string_view folder : support::process::nul_records(listed->stdout_bytes)) {
        folders.emplace(folder);
    }
    return folders;
}

}  // namespace

MappedSyncResultOf<void> remove_stray_empty_folders(const fs::path& worktree,
                                                    const store::WorkspaceConfig& config,
                                                    const Baseline& baseline,
                                                    const dev_sync::ProgramLocation& programs) {
    std::vector<std::string> empty;
    collect_empty(worktree, {}, 0, empty);
    if (empty.empty()) {
        return {};
    }
    auto held = head_folders(worktree, programs);
    if (!held) {
        return {};
    }
    for (const store::WorkspaceMapping& mapping : config.mappings) {
        auto found = baseline.mappings.find(mapping.id);
        if (found == baseline.mappings.end() || found->second.empty()) {
            continue;
        }
        KESTRAVON_TRY(part, mapped_remote_root(worktree, mapping.remote_prefix));
        std::string prefix;
        if (auto below = strip_root(worktree, *part)) {
            for (const fs::path& name : *below) {
                prefix += (prefix.empty() ? "" : "/") + name.native();
            }
        }
        add_folders_of(prefix, true, *held);
        for (const auto& [path, hash] : found->second) {
            add_folders_of(prefix.empty() ? path : prefix + "/" + path, false, *held);
        }
    }
    // Inner folders first, so that a folder emptied by their removal goes too; one that still
    // holds a folder kept here is left, and rmdir removes nothing but an empty folder.
    for (const std::string& folder : empty) {
        if (held->contains(folder)) {
            continue;
        }
        if (::rmdir((worktree / folder).c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST &&
            errno != ENOENT) {
            return io_failure(errno, "rmdir");
        }
    }
    return {};
}

}  // namespace kestravon::mapped_sync::detail
