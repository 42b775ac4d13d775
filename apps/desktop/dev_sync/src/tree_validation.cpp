// The entry points of tree validation (tree_validation.h): a name resolved to its tree, from
// what this run or an earlier one learned where it can be, and the verdict remembered for that
// tree, derived from an earlier tree's, or made by the full validation, in that order.
#include "kestravon/dev_sync/tree_validation.h"

#include <optional>
#include <utility>
#include <vector>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/tree_verdicts.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/try.h"
#include "tree_validation_steps.h"

namespace kestravon::dev_sync {
namespace {

// The tree a name resolves to, and the commit whose tree it is when Git had to be asked for an
// object id: that answer is new to the remembered trees.
struct ResolvedTree {
    std::string tree;
    std::optional<CommitTree> learned;
};

// The tree of the object id `object` when this runner or the remembered trees know it.
std::optional<std::string> known_tree_of(const GitRunner& runner,
                                         const std::filesystem::path& worktree,
                                         const std::string& object,
                                         const RememberedTrees& remembered) {
    if (auto known = runner.known_tree(worktree, object)) {
        return known;
    }
    if (auto kept = remembered_commit_tree(remembered, object)) {
        runner.remember_tree(worktree, object, *kept);
        return kept;
    }
    return std::nullopt;
}

enum class AskGit { No, Yes };

std::optional<ResolvedTree> resolved_tree(const GitRunner& runner,
                                          const std::filesystem::path& worktree,
                                          std::string_view tree_ish,
                                          const RememberedTrees& remembered,
                                          AskGit ask = AskGit::Yes) {
    if (tree_ish.empty() || tree_ish.starts_with('-')) {
        return std::nullopt;
    }
    // A name that is an object id always names the same object; a ref name such as HEAD may
    // move between two questions and is asked each time.
    const bool fixed = is_object_id(tree_ish);
    std::optional<std::string> object;
    if (fixed) {
        object = support::ascii_lower(tree_ish);
    } else if (tree_ish == "HEAD") {
        // The commit HEAD names now, when its tree is known already (a snapshot this run made,
        // or a commit an earlier run made or checked).
        if (auto head = optional_ref(runner, worktree, "HEAD"); head && *head) {
            object = support::ascii_lower(**head);
        }
    }
    if (object) {
        if (auto known = known_tree_of(runner, worktree, *object, remembered)) {
            return ResolvedTree{.tree = std::move(*known), .learned = std::nullopt};
        }
    }
    if (ask == AskGit::No) {
        return std::nullopt;
    }
    auto out = runner.run_with_input(
        git_args(worktree, {"rev-parse", "--verify", "--quiet", std::string(tree_ish) + "^{tree}"}),
        std::nullopt, git_time_limit);
    if (!out || out->status != 0 || out->truncated) {
        return std::nullopt;
    }
    std::string_view id = trim_ascii(out->stdout_bytes);
    if (!is_object_id(id)) {
        return std::nullopt;
    }
    ResolvedTree resolved{.tree = support::ascii_lower(id), .learned = std::nullopt};
    if (fixed) {
        runner.remember_tree(worktree, *object, resolved.tree);
        if (*object != resolved.tree) {
            resolved.learned = CommitTree{.commit = *object, .tree = resolved.tree};
        }
    }
    return resolved;
}

}  // namespace

SyncExpected<bool> validate_tree(const GitRunner& runner, const std::filesystem::path& worktree,
                                 std::string_view tree_ish, LargeBlobs large,
                                 std::string_view lfs_version_line) {
    const RememberedTrees remembered = load_remembered_trees(worktree, lfs_version_line);
    auto resolved = resolved_tree(runner, worktree, tree_ish, remembered);
    if (resolved) {
        const std::string& tree = resolved->tree;
        // Nothing in it breaks a rule: a new repository's first snapshot needs no listing.
        if (tree == empty_tree_id) {
            return false;
        }
        for (const auto& v : remembered.verdicts) {
            if (v.tree == tree && (large == LargeBlobs::Allowed || v.no_large_blobs)) {
                if (resolved->learned) {
                    remember_commit_tree(worktree, lfs_version_line, *resolved->learned);
                }
                return v.has_lfs;
            }
        }
        // The newest tree without pointers that also passed under the same rule for blobs.
        for (auto it = remembered.verdicts.rbegin(); it != remembered.verdicts.rend(); ++it) {
            if (it->has_lfs || it->tree == tree ||
                (large == LargeBlobs::Refused && !it->no_large_blobs)) {
                continue;
            }
            if (auto v = detail::incremental_verdict(runner, worktree, *it, tree, large,
                                                     lfs_version_line)) {
                remember_tree_verdict(worktree, lfs_version_line, *v, resolved->learned);
                return false;
            }
            break;
        }
    }
    KESTRAVON_TRY(facts,
                  detail::full_validation(runner, worktree, tree_ish, large, lfs_version_line));
    if (resolved) {
        remember_tree_verdict(worktree, lfs_version_line,
                              TreeVerdict{.tree = resolved->tree,
                                          .entries = facts->entries,
                                          .has_lfs = !facts->pointers.empty(),
                                          .no_large_blobs = facts->no_large_blobs},
                              resolved->learned);
    }
    return !facts->pointers.empty();
}

std::optional<std::string> commit_tree(const GitRunner& runner,
                                       const std::filesystem::path& worktree,
                                       std::string_view commit, std::string_view lfs_version_line) {
    if (!is_object_id(commit)) {
        return std::nullopt;
    }
    auto resolved =
        resolved_tree(runner, worktree, commit, load_remembered_trees(worktree, lfs_version_line));
    if (!resolved) {
        return std::nullopt;
    }
    if (resolved->learned) {
        remember_commit_tree(worktree, lfs_version_line, *resolved->learned);
    }
    return std::move(resolved->tree);
}

SyncExpected<std::vector<LfsPointer>> tree_lfs_pointers(const GitRunner& runner,
                                                        const std::filesystem::path& worktree,
                                                        std::string_view tree_ish,
                                                        std::string_view lfs_version_line) {
    KESTRAVON_TRY(facts, detail::full_validation(runner, worktree, tree_ish, LargeBlobs::Allowed,
                                                 lfs_version_line));
    return std::move(facts->pointers);
}

SyncExpected<std::uint64_t> tree_file_count(const GitRunner& runner,
                                            const std::filesystem::path& worktree,
                                            std::string_view tree_ish,
                                            std::string_view lfs_version_line) {
    // A tree that passed validation was counted then, entry by entry as the listing below
    // counts them.
    const RememberedTrees remembered = load_remembered_trees(worktree, lfs_version_line);
    if (auto resolved = resolved_tree(runner, worktree, tree_ish, remembered, AskGit::No)) {
        if (resolved->tree == empty_tree_id) {
            return 0;
        }
        for (const auto& v : remembered.verdicts) {
            if (v.tree == resolved->tree) {
                return v.entries;
            }
        }
    }
    KESTRAVON_TRY(
        out, runner.success(git_args(worktree, {"ls-tree", "-r", "--name-only", "-z", tree_ish})));
    std::uint64_t count = 0;
    for (char c : out->stdout_bytes) {
        count += c == '\0' ? 1 : 0;
    }
    return count;
}

}  // namespace kestravon::dev_sync
