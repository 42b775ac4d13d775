/*
 * Decides, for one mapping, what a sync does with each path by comparing the local file, the
 * repository file and the hash the baseline recorded. Both plan_mapping overloads lead into
 * plan_with, which joins the three sides by path and hands every path to MappingPlan, and that
 * appends copies, removals, staged entries and change facts to a ReconcileActions. The first pass
 * writes to a trial result, from which NameClashes learns the names each side would end up with.
 * Without a clash the trial becomes the plan; with one, a second pass writes straight to the
 * caller's actions and stages the clashing paths. No file is copied or removed here.
 */
#include "kestravon/mapped_sync/plan.h"

#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestravon/domain/portable.h"
#include "kestravon/mapped_sync/binary_versions.h"

namespace kestravon::mapped_sync {

namespace {

namespace fs = std::filesystem;

// A null record stands for a side that does not have the file and becomes an absent version.
std::optional<change_review::FileVersion> version_of(const FileRecord* record) {
    if (record == nullptr) {
        return std::nullopt;
    }
    return change_review::FileVersion{record->path, record->sha256, record->size};
}

// The pointer leads into the inventory itself, so it holds only while the inventory lives and
// keeps that entry.
const FileRecord* find(const Inventory& inventory, const domain::RelativePath& path) {
    auto it = inventory.find(path);
    return it == inventory.end() ? nullptr : &it->second;
}

// Turns the state of one path at a time into actions. It keeps references to the mapping, the
// remote root, the local inventory and the actions, which must all outlive it. In its methods `l`
// is the local record, `r` the repository's and `b` the baseline hash, each null when that side
// has nothing.
class MappingPlan {
  public:
    // With `accepted` null, `deletions` decides for every one-sided deletion alike.
    MappingPlan(const store::WorkspaceMapping& mapping, const fs::path& remote_root,
                const Inventory& local, ReconcileActions& actions, OneSidedDeletions deletions,
                const AcceptedDeletions* accepted)
        : mapping_(mapping),
          remote_root_(remote_root),
          local_(local),
          actions_(actions),
          deletions_(deletions),
          accepted_(accepted) {
        // Indexes binaries whose name on disk is a dated name other than the repository path they
        // travel under, keyed by the name on disk. binary_named uses this to see that an incoming
        // path is already occupied locally.
        for (const auto& [path, record] : local_) {
            if (record.binary && record.local_path && *record.local_path != path.as_str() &&
                binary_version_identity(*record.local_path)) {
                moved_versions_.emplace(*record.local_path, &record);
            }
        }
    }

    // Paths to stage because carrying out their plan would leave two names that a
    // case-insensitive, normalising disk takes for one (or one name as a file and a folder).
    void set_name_clashes(const std::set<domain::RelativePath>* clashing) { clashing_ = clashing; }

    // With baseline h1, a local h1 and remote h2 is incoming, local h2 and remote h1 is an upload,
    // h2 against h3 is a conflict, and h2 on both sides needs nothing because they already agree.
    void decide(const domain::RelativePath& p, const FileRecord* l, const FileRecord* r,
                const std::string* b) {
        // Clashes come before any comparison, as even a plain upload or download would create the
        // second name.
        if (clashing_ != nullptr && clashing_->contains(p)) {
            name_clash(p, l, r);
            return;
        }
        auto eq = [](const FileRecord* x, const FileRecord* y) { return x->sha256 == y->sha256; };
        auto eq_b = [b](const FileRecord* x) { return x->sha256 == *b; };
        // Without a baseline entry a file on one side only is an addition, not a deletion on the
        // other. Equal files on both sides need no action. The return also protects `eq_b`, which
        // dereferences `b`.
        if (b == nullptr) {
            if (l != nullptr && r == nullptr) {
                upload(p, l, r);
            } else if (l != nullptr && r != nullptr) {
                if (!eq(l, r)) {
                    conflict(p, l, r);
                }
            } else if (r != nullptr) {
                incoming(p, l, r);
            }
            return;
        }
        if (l == nullptr && r == nullptr) {
            return;
        }
        // Deleting locally counts as a deletion only while the repository still has the recorded
        // content. If it changed there meanwhile, removing it would lose that edit, so it is a
        // conflict; the next branch mirrors this for the other side.
        if (l == nullptr) {
            if (eq_b(r)) {
                local_deletion(p, r);
            } else {
                conflict(p, l, r);
            }
            return;
        }
        if (r == nullptr) {
            if (eq_b(l)) {
                remote_deletion(p, l);
            } else {
                conflict(p, l, r);
            }
            return;
        }
        // From here on the local file, the repository file and the baseline hash all exist.
        bool local_same = eq_b(l);
        bool remote_same = eq_b(r);
        if (local_same && remote_same) {
            return;
        }
        if (local_same) {
            incoming(p, l, r);
        } else if (remote_same) {
            upload(p, l, r);
        } else if (!eq(l, r)) {
            conflict(p, l, r);
        }
    }

  private:
    // A deletion is carried out only as the user saw it staged: the same path for the same
    // reason, with the version that was staged. One that arrived later waits for its own look.
    [[nodiscard]] bool accepts(const domain::RelativePath& p, StagingReason reason,
                               const FileRecord& staged_version) const {
        // Once a list of accepted deletions is given, `deletions_` has no say. A deletion accepted
        // with hash h1 is staged again if the file now has h2.
        if (accepted_ == nullptr) {
            return deletions_ == OneSidedDeletions::Accept;
        }
        return accepted_->contains(
            AcceptedDeletion{mapping_.id, p.str(), reason, staged_version.sha256});
    }

    // Staged changes get a fact as well as carried-out ones, so the facts tell what differs and
    // not what the run did.
    void fact(const domain::RelativePath& p, change_review::ChangeOperation operation,
              change_review::ChangeOrigin origin, const FileRecord* before,
              const FileRecord* after) {
        actions_.facts.push_back(change_fact(mapping_, p, operation, origin, before, after));
    }

    // `source` must not be null: it is the version that goes to the batch, whichever side it comes
    // from.
    void stage(const domain::RelativePath& p, const FileRecord* source, StagingReason reason) {
        actions_.staged.push_back(StagedEntry{mapping_.id, p, source->path, reason, source->seen});
    }

    // The repository is the side being changed, so its record is the version before and the local
    // one the version after. The destination is built from `p`, not from the local name, which can
    // differ for a binary or an attachment.
    void upload(const domain::RelativePath& p, const FileRecord* l, const FileRecord* r) {
        fact(p,
             r == nullptr ? change_review::ChangeOperation::Added
                          : change_review::ChangeOperation::Modified,
             change_review::ChangeOrigin::Local, r, l);
        actions_.uploads.push_back(
            Upload{l->path, remote_root_ / p.str(), l->seen, mapping_.id, p.str(), l->sha256});
    }

    void remove_remote(const domain::RelativePath& p, const FileRecord* r) {
        fact(p, change_review::ChangeOperation::Deleted, change_review::ChangeOrigin::Local, r,
             nullptr);
        actions_.remote_removals.push_back(
            Removal{r->path, remote_root_, {}, mapping_.id, p.str()});
    }

    // A vault attachment lives in the attachment folder, not below the mapped folder: its
    // download replaces that file and its removal stays within that folder, so the next
    // inventory finds it once, where it came from. A new version of a dated name replaces the
    // local binary that travels under it (report.pdf for report_20240305-1407.pdf): a copy under
    // the dated name beside it would be a second local file of one repository path.
    std::pair<fs::path, fs::path> download_place(const domain::RelativePath& p,
                                                 const FileRecord* l) const {
        // Returns the destination first and then the folder it is confined to. A path with no
        // local record falls through to the mapped folder, so docs/a.txt lands at docs/a.txt below
        // local_root.
        if (l != nullptr) {
            if (auto folder = attachment_folder_of(mapping_, p, *l)) {
                return {l->path, *folder};
            }
            if (l->binary) {
                return {l->path, mapping_.local_root};
            }
        }
        return {mapping_.local_root / p.str(), mapping_.local_root};
    }

    // The local binary whose own name is `p` while it travels under another one (a version
    // received under that name and edited since).
    [[nodiscard]] const FileRecord* binary_named(const domain::RelativePath& p) const {
        auto it = moved_versions_.find(p.as_str());
        return it == moved_versions_.end() ? nullptr : it->second;
    }

    // Brings a repository version to the local side; `r` must not be null. The special cases come
    // first and each returns, so a download is added only when none of them applies.
    void incoming(const domain::RelativePath& p, const FileRecord* l, const FileRecord* r) {
        if (const FileRecord* binary =
                legacy_project_binary_local(mapping_.kind, p.as_str(), local_)) {
            // The same bytes already exist locally in the binary that stands for this path, so the
            // repository copy is redundant and is removed. With different bytes neither side is
            // touched and the repository version is staged.
            if (binary->sha256 == r->sha256) {
                remove_remote(p, r);
            } else {
                fact(p, change_review::ChangeOperation::Conflicted,
                     change_review::ChangeOrigin::Both, binary, r);
                ++actions_.conflicts;
                stage(p, r, StagingReason::LegacyBinaryDivergentChange);
            }
            return;
        }
        // A code-context mapping does not take repository changes into the local folder. The
        // change counts as a conflict and the repository version is staged.
        if (mapping_.kind == store::WorkspaceMappingKind::CodeContext) {
            fact(p, change_review::ChangeOperation::Conflicted, change_review::ChangeOrigin::Github,
                 l, r);
            ++actions_.conflicts;
            stage(p, r, StagingReason::CodeContextRemoteChange);
            return;
        }
        // The name is taken locally by a file with other content that no completed run
        // recorded: both sides added it differently.
        if (l == nullptr) {
            // The file holding this name is passed as the local version, so the fact shows both
            // contents. A download would have put the repository's version over the user's edited
            // file.
            if (const FileRecord* named = binary_named(p)) {
                conflict(p, named, r);
                return;
            }
        }
        fact(p,
             l == nullptr ? change_review::ChangeOperation::Added
                          : change_review::ChangeOperation::Modified,
             change_review::ChangeOrigin::Github, l, r);
        auto [destination, root] = download_place(p, l);
        // The local record is recorded only when the download replaces that very file. For any
        // other destination `expected` stays without a seen file, as the plan knows of none there.
        LocalTarget expected;
        if (l != nullptr && l->path == destination) {
            expected.seen = *l;
        }
        actions_.downloads.push_back(Download{r->path, std::move(destination), std::move(root),
                                              r->seen, std::move(expected), mapping_.id, p.str(),
                                              r->sha256});
    }

    // decide calls this only when the local file still equals the baseline, so removing it loses
    // no local edit.
    void remote_deletion(const domain::RelativePath& p, const FileRecord* l) {
        if (mapping_.kind == store::WorkspaceMappingKind::CodeContext) {
            fact(p, change_review::ChangeOperation::Conflicted, change_review::ChangeOrigin::Github,
                 l, nullptr);
            ++actions_.conflicts;
            stage(p, l, StagingReason::CodeContextRemoteChange);
            return;
        }
        fact(p, change_review::ChangeOperation::Deleted, change_review::ChangeOrigin::Github, l,
             nullptr);
        // The removal carries the record the plan was based on and is confined to the attachment
        // folder or the mapped folder. A deletion that is not accepted leaves the file in place
        // and stages its local version.
        if (accepts(p, StagingReason::RemoteDeletionRequiresConfirmation, *l)) {
            auto folder = attachment_folder_of(mapping_, p, *l);
            actions_.local_removals.push_back(Removal{l->path,
                                                      folder ? *folder : mapping_.local_root,
                                                      LocalTarget{*l}, mapping_.id, p.str()});
        } else {
            stage(p, l, StagingReason::RemoteDeletionRequiresConfirmation);
        }
    }

    // decide calls this only when the repository still holds the baseline content.
    void local_deletion(const domain::RelativePath& p, const FileRecord* r) {
        if (const FileRecord* binary =
                legacy_project_binary_local(mapping_.kind, p.as_str(), local_)) {
            // When the binary's content differs, the repository file stays and neither a fact nor
            // a staged entry is made.
            if (binary->sha256 == r->sha256) {
                remove_remote(p, r);
            }
            return;
        }
        // A dated name also disappears locally when the same file now travels under a newer one.
        // If the baseline has report_20240305-1407.pdf and the local binary is now
        // report_20240310-0900.pdf, both name the same file, so the older version stays in the
        // repository and no deletion is reported.
        if (mapping_.kind == store::WorkspaceMappingKind::SharedFiles) {
            if (auto identity = binary_version_identity(p.as_str())) {
                for (const auto& [path, record] : local_) {
                    if (!record.binary) {
                        continue;
                    }
                    auto other = binary_version_identity(path.as_str());
                    if (other && other->same_file_as(*identity)) {
                        return;
                    }
                }
            }
        }
        fact(p, change_review::ChangeOperation::Deleted, change_review::ChangeOrigin::Local, r,
             nullptr);
        // Local deletions in a code-context mapping go to the repository without confirmation. In
        // other mappings they need acceptance, and until then the repository version is staged.
        if (mapping_.kind == store::WorkspaceMappingKind::CodeContext ||
            accepts(p, StagingReason::LocalDeletionRequiresConfirmation, *r)) {
            actions_.remote_removals.push_back(
                Removal{r->path, remote_root_, {}, mapping_.id, p.str()});
        } else {
            stage(p, r, StagingReason::LocalDeletionRequiresConfirmation);
        }
    }

    // Both names stay as they are on their sides and both versions go to the batch, until the
    // user renames or removes one.
    void name_clash(const domain::RelativePath& p, const FileRecord* l, const FileRecord* r) {
        fact(p, change_review::ChangeOperation::Conflicted, change_review::ChangeOrigin::Both, l,
             r);
        ++actions_.conflicts;
        // Equal contents are staged once, from the repository. The local version is added only
        // when it differs or is the only one.
        if (r != nullptr) {
            stage(p, r, StagingReason::PortableNameConflict);
        }
        if (l != nullptr && (r == nullptr || l->sha256 != r->sha256)) {
            stage(p, l, StagingReason::PortableNameConflict);
        }
    }

    // At least one of `l` and `r` must be present. The repository version is staged when there is
    // one, as the local file stays in its place anyway. So a local deletion against a repository
    // edit gets DivergentChange, and only a file gone from the repository gets DivergentDeletion.
    void conflict(const domain::RelativePath& p, const FileRecord* l, const FileRecord* r) {
        fact(p, change_review::ChangeOperation::Conflicted, change_review::ChangeOrigin::Both, l,
             r);
        ++actions_.conflicts;
        if (r != nullptr) {
            stage(p, r, StagingReason::DivergentChange);
        } else {
            stage(p, l, StagingReason::DivergentDeletion);
        }
    }

    const store::WorkspaceMapping& mapping_;
    const fs::path& remote_root_;
    const Inventory& local_;
    ReconcileActions& actions_;
    OneSidedDeletions deletions_;
    const AcceptedDeletions* accepted_;
    // Null until set_name_clashes is called, so the first pass decides every path without regard
    // to clashes.
    const std::set<domain::RelativePath>* clashing_ = nullptr;
    // The keys are views into the local_path texts of the records in `local_`, so the inventory
    // must not change while this object is in use.
    std::map<std::string_view, const FileRecord*> moved_versions_;
};

// Collects the names one side will hold and reports the files whose names clash: two texts of
// one folded name, or one name as a file and a folder.
class NameClashes {
  public:
    void add(std::string_view name, const domain::RelativePath& owner) {
        struct Candidate {
            std::string key;
            std::string_view text;
            domain::PortablePathKind kind;
        };
        std::vector<Candidate> candidates;
        // For docs/a.txt this yields docs as a directory and then docs/a.txt as a file; the prefix
        // that reaches the end of the name is the file.
        for (std::size_t end = name.find('/');; end = name.find('/', end + 1)) {
            std::string_view prefix = name.substr(0, end);
            candidates.push_back({domain::portable_fold(prefix), prefix,
                                  end == std::string_view::npos
                                      ? domain::PortablePathKind::File
                                      : domain::PortablePathKind::Directory});
            if (end == std::string_view::npos) {
                break;
            }
        }
        // All prefixes are tested before any is stored, so a clashing name leaves nothing behind
        // that later names would be compared with. Both owners are reported.
        for (const Candidate& c : candidates) {
            auto it = seen_.find(c.key);
            if (it != seen_.end() && (it->second.text != c.text || it->second.kind != c.kind)) {
                clashing_.insert(it->second.owner);
                clashing_.insert(owner);
                return;
            }
        }
        for (const Candidate& c : candidates) {
            // An existing entry keeps its first owner, so a clash on a shared folder names the
            // path that first brought that folder. The text is copied, because the candidate only
            // views the caller's name.
            seen_.try_emplace(c.key, Entry{std::string(c.text), c.kind, owner});
        }
    }
    [[nodiscard]] const std::set<domain::RelativePath>& clashing() const { return clashing_; }

  private:
    struct Entry {
        std::string text;
        domain::PortablePathKind kind;
        domain::RelativePath owner;
    };
    // Keyed by the folded name, while the entry keeps the exact text: the same folder met again
    // with the same spelling is no clash.
    std::unordered_map<std::string, Entry> seen_;
    std::set<domain::RelativePath> clashing_;
};

template <typename T>
void append_all(std::vector<T>& to, std::vector<T>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Every list of ReconcileActions that the plan fills has to be moved here. One left out would be
// lost whenever no names clash, since the plan then reaches the caller only through this function.
void append(ReconcileActions& to, ReconcileActions&& from) {
    append_all(to.uploads, std::move(from.uploads));
    append_all(to.remote_removals, std::move(from.remote_removals));
    append_all(to.downloads, std::move(from.downloads));
    append_all(to.local_removals, std::move(from.local_removals));
    append_all(to.staged, std::move(from.staged));
    append_all(to.facts, std::move(from.facts));
    to.conflicts += from.conflicts;
}

// The baseline is parsed before anything is decided, and that is the only failure, so `actions` is
// unchanged when an error is returned.
MappedSyncResultOf<void> plan_with(const store::WorkspaceMapping& mapping,
                                   const std::filesystem::path& remote_root,
                                   const BaselineEntries& baseline, const Inventory& local,
                                   const Inventory& remote, ReconcileActions& actions,
                                   OneSidedDeletions deletions, const AcceptedDeletions* accepted) {
    // The values point at the hashes inside `baseline` and copy nothing; decide receives them as
    // its `b`.
    std::map<domain::RelativePath, const std::string*> base;
    for (const auto& [text, hash] : baseline) {
        auto path = domain::RelativePath::parse(text);
        if (!path) {
            return std::unexpected(MappedSyncError::BaselineCorrupt{});
        }
        base.emplace(std::move(*path), &hash);
    }
    // The union of all three sides: a path known only to the baseline is visited too, and a path
    // present on several sides is visited once. The set's order makes both passes go through the
    // paths alike.
    std::set<domain::RelativePath> paths;
    for (const auto& [path, record] : remote) {
        paths.insert(path);
    }
    for (const auto& [path, record] : local) {
        paths.insert(path);
    }
    for (const auto& [path, hash] : base) {
        paths.insert(path);
    }
    // `after_each` runs directly after a path's decision, which lets the first pass see what that
    // one decision added.
    auto decide_all = [&](MappingPlan& plan, const auto& after_each) {
        for (const domain::RelativePath& path : paths) {
            auto b = base.find(path);
            plan.decide(path, find(local, path), find(remote, path),
                        b == base.end() ? nullptr : b->second);
            after_each(path);
        }
    };

    // A first pass finds the names each side would hold once the plan is carried out (a staged
    // path keeps what each side has). The sides are joined by exact names, so a local
    // report.txt and a repository Report.txt would each be copied across and leave twins on
    // both sides that no later inventory accepts.
    ReconcileActions trial;
    MappingPlan first(mapping, remote_root, local, trial, deletions, accepted);
    NameClashes worktree_names;
    NameClashes local_names;
    std::set<domain::RelativePath> staged_paths;
    // Holds the list lengths after the previous path. If uploads grew from 3 to 4, the path just
    // decided is uploaded; this is how the outcome is read without decide returning one.
    struct Sizes {
        std::size_t uploads = 0, remote_removals = 0, downloads = 0, local_removals = 0, staged = 0;
    } before;
    decide_all(first, [&](const domain::RelativePath& path) {
        const FileRecord* l = find(local, path);
        const FileRecord* r = find(remote, path);
        if (trial.staged.size() > before.staged) {
            staged_paths.insert(path);
        }
        // The repository will hold this name if it has the file and no removal was planned, or if
        // an upload brings it.
        if ((r != nullptr && trial.remote_removals.size() == before.remote_removals) ||
            trial.uploads.size() > before.uploads) {
            worktree_names.add(path.as_str(), path);
        }
        if (trial.downloads.size() > before.downloads) {
            // Only downloads into the mapped folder count, since an attachment lands in a folder
            // of its own. A binary replaced under its own local name is entered by that name,
            // because that is what the disk will hold.
            if (trial.downloads.back().root == mapping.local_root) {
                local_names.add(l != nullptr && l->local_path ? std::string_view(*l->local_path)
                                                              : path.as_str(),
                                path);
            }
        } else if (l != nullptr && trial.local_removals.size() == before.local_removals &&
                   !attachment_folder_of(mapping, path, *l)) {
            // A file that is neither downloaded nor removed keeps its present name on disk, which
            // may differ from its repository path. Attachments are left out here as well.
            local_names.add(l->local_path ? std::string_view(*l->local_path) : path.as_str(), path);
        }
        before = Sizes{trial.uploads.size(), trial.remote_removals.size(), trial.downloads.size(),
                       trial.local_removals.size(), trial.staged.size()};
    });

    // A path already staged keeps its own reason (a deletion waiting for confirmation must stay
    // acceptable); every other path of a clash is staged with both versions.
    std::set<domain::RelativePath> clashing;
    // A clash on either side is enough, as one copy could create the twin on just one of them.
    for (const NameClashes* side : {&worktree_names, &local_names}) {
        for (const domain::RelativePath& path : side->clashing()) {
            if (!staged_paths.contains(path)) {
                clashing.insert(path);
            }
        }
    }
    // Nothing to correct, so the trial result is already the plan.
    if (clashing.empty()) {
        append(actions, std::move(trial));
        return {};
    }
    // The trial is dropped and not patched, as it may hold copies and removals for the clashing
    // paths. Deciding everything again gives those paths only staged entries, facts and conflict
    // counts.
    MappingPlan plan(mapping, remote_root, local, actions, deletions, accepted);
    plan.set_name_clashes(&clashing);
    decide_all(plan, [](const domain::RelativePath&) {});
    return {};
}

}  // namespace

// The switch has no default label, so compilers that warn about unhandled enumerators point out a
// new reason without a text. The return after it serves only values outside the enumeration.
std::string_view staging_reason_text(StagingReason reason) {
    switch (reason) {
        case StagingReason::DivergentChange:
            return "divergent_change";
        case StagingReason::DivergentDeletion:
            return "divergent_deletion";
        case StagingReason::LegacyBinaryDivergentChange:
            return "legacy_binary_divergent_change";
        case StagingReason::CodeContextRemoteChange:
            return "code_context_remote_change";
        case StagingReason::RemoteDeletionRequiresConfirmation:
            return "remote_deletion_requires_confirmation";
        case StagingReason::LocalDeletionRequiresConfirmation:
            return "local_deletion_requires_confirmation";
        case StagingReason::PortableNameConflict:
            return "portable_name_conflict";
    }
    return "divergent_change";
}

// With prefix team, the path docs/a.txt is reported as team/docs/a.txt; an empty prefix is handled
// apart so that no leading slash appears. A null `before` or `after` leaves that version absent,
// as for an added or deleted file.
change_review::ChangeFact change_fact(const store::WorkspaceMapping& mapping,
                                      const domain::RelativePath& repository_path,
                                      change_review::ChangeOperation operation,
                                      change_review::ChangeOrigin origin, const FileRecord* before,
                                      const FileRecord* after) {
    change_review::ChangeFact fact;
    fact.mapping_id = mapping.id;
    fact.path = mapping.remote_prefix.empty() ? repository_path.str()
                                              : mapping.remote_prefix + "/" + repository_path.str();
    fact.area = mapping.kind;
    fact.operation = operation;
    fact.origin = origin;
    fact.before = version_of(before);
    fact.after = version_of(after);
    return fact;
}

MappedSyncResultOf<void> plan_mapping(const store::WorkspaceMapping& mapping,
                                      const std::filesystem::path& remote_root,
                                      const BaselineEntries& baseline, const Inventory& local,
                                      const Inventory& remote, ReconcileActions& actions,
                                      OneSidedDeletions deletions) {
    // The null list makes `deletions` decide for all one-sided deletions of the mapping.
    return plan_with(mapping, remote_root, baseline, local, remote, actions, deletions, nullptr);
}

MappedSyncResultOf<void> plan_mapping(const store::WorkspaceMapping& mapping,
                                      const std::filesystem::path& remote_root,
                                      const BaselineEntries& baseline, const Inventory& local,
                                      const Inventory& remote, ReconcileActions& actions,
                                      const AcceptedDeletions& accepted) {
    // A deletion that needs confirmation and is not in `accepted` is staged, so an empty list
    // accepts none. The Stage argument is not consulted while a list is present.
    return plan_with(mapping, remote_root, baseline, local, remote, actions,
                     OneSidedDeletions::Stage, &accepted);
}

}  // namespace kestravon::mapped_sync
