/*
 * Gives mapped sync errors their codes and names, converts managed document errors into them, and
 * checks the local roots of mappings. An unportable path is reported in two steps: unportable()
 * knows only the path, and in_mapping() adds the mapping's id and label where the mapping is
 * known. A missing root carries its mapping's kind, from which code() picks the text.
 */
#include "kestravon/mapped_sync/errors.h"

#include <cerrno>
#include <utility>

#include "kestravon/store/mapping_kind_labels.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync {

namespace {

// Joins the lambdas into one overload set for std::visit. With no catch-all among them, a new
// alternative without its own lambda fails to compile.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::string_view MappedSyncError::code() const {
    return std::visit(
        Overloaded{
            [](const RootUnavailable& e) -> std::string_view {
                switch (e.kind) {
                    case store::WorkspaceMappingKind::SharedFiles:
                        return "sync_shared_files_unavailable";
                    case store::WorkspaceMappingKind::KnowledgeBase:
                        return "sync_knowledge_base_unavailable";
                    case store::WorkspaceMappingKind::CodeContext:
                        return "sync_code_context_unavailable";
                }
                // Reached only by a value outside the listed kinds; without a default case, the
                // compiler can still warn about a kind left out.
                return "sync_shared_files_unavailable";
            },
            [](const WorkspaceStateUnsafe&) -> std::string_view {
                return "sync_workspace_state_unsafe";
            },
            [](const UnsafeFile&) -> std::string_view { return "sync_unsafe_file"; },
            [](const FileTooLarge&) -> std::string_view { return "sync_file_too_large"; },
            [](const PortablePathUnsupported&) -> std::string_view {
                return "sync_portable_path_unsupported";
            },
            [](const BaselineCorrupt&) -> std::string_view { return "sync_baseline_corrupt"; },
            [](const Io&) -> std::string_view { return "sync_io_failed"; },
            [](const Git& e) -> std::string_view { return e.error.code(); },
            [](const TooManyFiles&) -> std::string_view { return "sync_too_many_files"; },
        },
        value_);
}

std::string_view MappedSyncError::name() const {
    // Indexed by the variant's position, so the order must be that of the alternatives of value_;
    // swapping two there would still compile but give wrong names.
    static constexpr std::string_view kNames[] = {
        "RootUnavailable",
        "WorkspaceStateUnsafe",
        "UnsafeFile",
        "FileTooLarge",
        "PortablePathUnsupported",
        "BaselineCorrupt",
        "Io",
        "Git",
        "TooManyFiles",
    };
    return kNames[value_.index()];
}

MappedSyncError from_managed_documents(const managed_documents::ManagedDocumentError& error) {
    switch (error.kind) {
        case managed_documents::ManagedDocumentErrorKind::Unsafe:
            return MappedSyncError::WorkspaceStateUnsafe{};
        case managed_documents::ManagedDocumentErrorKind::Io:
            break;
    }
    return MappedSyncError::Io{error.os};
}

std::unexpected<MappedSyncError> unportable(std::string path) {
    return std::unexpected(
        MappedSyncError(MappedSyncError::PortablePathUnsupported{std::move(path), {}, {}}));
}

MappedSyncError in_mapping(MappedSyncError error, const store::WorkspaceMapping& mapping) {
    // Only an empty mapping_id is filled in, so the first mapping named stays: a second call
    // returns the error unchanged, as it does for errors of other types.
    if (const auto* unportable = error.get_if<MappedSyncError::PortablePathUnsupported>();
        unportable != nullptr && unportable->mapping_id.empty()) {
        return MappedSyncError::PortablePathUnsupported{
            unportable->path, mapping.id,
            store::mapping_kind_label(mapping.kind, store::MappingLabelPlace::SizeFailure)};
    }
    return error;
}

MappedSyncResultOf<struct stat> validate_mapping_root(const store::WorkspaceMapping& mapping) {
    struct stat st {};
    // lstat does not follow a link at the root itself, so a symbolic link fails the directory
    // check below even when it points at a directory.
    if (::lstat(mapping.local_root.c_str(), &st) != 0) {
        support::OsError e = support::OsError::last("lstat");
        // Only ENOENT makes the root unavailable; other failures, such as denied access to a
        // parent folder, are I/O errors.
        if (e.errno_value == ENOENT) {
            return std::unexpected(MappedSyncError::RootUnavailable{mapping.kind});
        }
        return io_failure(e);
    }
    if (!S_ISDIR(st.st_mode) || !mapping.local_root.is_absolute()) {
        return std::unexpected(MappedSyncError::WorkspaceStateUnsafe{});
    }
    return st;
}

MappedSyncResultOf<void> validate_mapped_roots(const store::WorkspaceConfig& config) {
    // Stops at the first failing mapping in configuration order; a configuration without mappings
    // passes.
    for (const store::WorkspaceMapping& mapping : config.mappings) {
        KESTRAVON_TRY(validate_mapping_root(mapping));
    }
    return {};
}

}  // namespace kestravon::mapped_sync
