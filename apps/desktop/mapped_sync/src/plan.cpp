#include "kestravon/mapped_sync/plan.h"

#include <set>

#include "kestravon/mapped_sync/binary_versions.h"

namespace kestravon::mapped_sync {

namespace {

namespace fs = std::filesystem;

std::optional<change_review::FileVersion> version_of(const FileRecord* record) {
    if (record == nullptr) {
        return std::nullopt;
    }
    return change_review::FileVersion{record->path, record->sha256, record->size};
}

const FileRecord* find(const Inventory& inventory, const domain::RelativePath& path) {
    auto it = inventory.find(path);
    return it == inventory.end() ? nullptr : &it->second;
}

class MappingPlan {
  public:
    MappingPlan(const store::WorkspaceMapping& mapping, const fs::path& remote_root,
                const Inventory& local, ReconcileActions& actions, bool accept)
        : mapping_(mapping),
          remote_root_(remote_root),
          local_(local),
          actions_(actions),
          accept_(accept) {}

    void decide(const domain::RelativePath& p, const FileRecord* l, const FileRecord* r,
                const std::string* b) {
        auto eq = [](const FileRecord* x, const FileRecord* y) { return x->sha256 == y->sha256; };
        auto eq_b = [b](const FileRecord* x) { return x->sha256 == *b; };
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
    void fact(const domain::RelativePath& p, change_review::ChangeOperation operation,
              change_review::ChangeOrigin origin, const FileRecord* before,
              const FileRecord* after) {
        actions_.facts.push_back(change_fact(mapping_, p, operation, origin, before, after));
    }

    void stage(const domain::RelativePath& p, const FileRecord* source, StagingReason reason) {
        actions_.staged.push_back(StagedEntry{mapping_.id, p, source->path, reason, source->seen});
    }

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
    // inventory finds it once, where it came from.
    std::pair<fs::path, fs::path> download_place(const domain::RelativePath& p,
                                                 const FileRecord* l) const {
        if (l != nullptr) {
            if (auto folder = attachment_folder_of(mapping_, p, *l)) {
                return {l->path, *folder};
            }
        }
        return {mapping_.local_root / p.str(), mapping_.local_root};
    }

    void incoming(const domain::RelativePath& p, const FileRecord* l, const FileRecord* r) {
        if (const FileRecord* binary =
                legacy_project_binary_local(mapping_.kind, p.as_str(), local_)) {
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
        if (mapping_.kind == store::WorkspaceMappingKind::CodeContext) {
            fact(p, change_review::ChangeOperation::Conflicted, change_review::ChangeOrigin::Github,
                 l, r);
            ++actions_.conflicts;
            stage(p, r, StagingReason::CodeContextRemoteChange);
            return;
        }
        fact(p,
             l == nullptr ? change_review::ChangeOperation::Added
                          : change_review::ChangeOperation::Modified,
             change_review::ChangeOrigin::Github, l, r);
        auto [destination, root] = download_place(p, l);
        LocalTarget expected;
        if (l != nullptr && l->path == destination) {
            expected.seen = *l;
        }
        actions_.downloads.push_back(Download{r->path, std::move(destination), std::move(root),
                                              r->seen, std::move(expected), mapping_.id, p.str()});
    }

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
        if (accept_) {
            auto folder = attachment_folder_of(mapping_, p, *l);
            actions_.local_removals.push_back(Removal{l->path,
                                                      folder ? *folder : mapping_.local_root,
                                                      LocalTarget{*l}, mapping_.id, p.str()});
        } else {
            stage(p, l, StagingReason::RemoteDeletionRequiresConfirmation);
        }
    }

    void local_deletion(const domain::RelativePath& p, const FileRecord* r) {
        if (const FileRecord* binary =
                legacy_project_binary_local(mapping_.kind, p.as_str(), local_)) {
            if (binary->sha256 == r->sha256) {
                remove_remote(p, r);
            }
            return;
        }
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
        if (accept_ || mapping_.kind == store::WorkspaceMappingKind::CodeContext) {
            actions_.remote_removals.push_back(
                Removal{r->path, remote_root_, {}, mapping_.id, p.str()});
        } else {
            stage(p, r, StagingReason::LocalDeletionRequiresConfirmation);
        }
    }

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
    bool accept_;
};

}  // namespace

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
    }
    return "divergent_change";
}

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
                                      bool accept) {
    std::map<domain::RelativePath, const std::string*> base;
    for (const auto& [text, hash] : baseline) {
        auto path = domain::RelativePath::parse(text);
        if (!path) {
            return std::unexpected(MappedSyncError::BaselineCorrupt{});
        }
        base.emplace(std::move(*path), &hash);
    }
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
    MappingPlan plan(mapping, remote_root, local, actions, accept);
    for (const domain::RelativePath& path : paths) {
        auto b = base.find(path);
        plan.decide(path, find(local, path), find(remote, path),
                    b == base.end() ? nullptr : b->second);
    }
    return {};
}

}  // namespace kestravon::mapped_sync
