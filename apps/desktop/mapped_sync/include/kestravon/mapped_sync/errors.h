// MappedSyncError: the one failure type of every mapped sync operation (inventory, dated
// versions, plan, applying changes, staging, baseline, the run), and the checks of a project's
// mapped local folders.
//
// Each variant has one fixed snake_case code (code()); the sync orchestration reports exactly
// that code and reads the fields of FileTooLarge and PortablePathUnsupported to record a file
// issue. Io keeps the failed
// system call for diagnostics but reports "sync_io_failed" whatever it was; Git carries the Git
// engine's own failure and reports that failure's code.
//
// validate_mapping_root reads the metadata of a mapping's local folder without following a
// symbolic link and changes nothing; validate_mapped_roots checks every mapping in order and
// stops at the first failure.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestravon/dev_sync/outcome.h"
#include "kestravon/managed_documents/managed_documents.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/os_error.h"

namespace kestravon::mapped_sync {

class MappedSyncError {
  public:
    // The mapping's local folder does not exist.
    struct RootUnavailable {
        store::WorkspaceMappingKind kind{};
        friend bool operator==(const RootUnavailable&, const RootUnavailable&) = default;
    };
    // A folder or file of the sync is not in the expected state (a link, not a directory, a
    // path outside its root, a copy that does not match its source).
    struct WorkspaceStateUnsafe {
        friend bool operator==(const WorkspaceStateUnsafe&, const WorkspaceStateUnsafe&) = default;
    };
    // A file the sync refuses to carry (links, special files, hard links).
    struct UnsafeFile {
        friend bool operator==(const UnsafeFile&, const UnsafeFile&) = default;
    };
    // More files than a repository of the project may hold: `count` were found (counting stops
    // at ten times the limit).
    struct TooManyFiles {
        std::uint64_t count = 0;
        friend bool operator==(const TooManyFiles&, const TooManyFiles&) = default;
    };
    struct FileTooLarge {
        std::string mapping_id;
        std::string relative_path;
        std::optional<std::filesystem::path> absolute_path;
        std::uint64_t size = 0;
        std::string_view location_label;  // the area label of the mapping's kind
        friend bool operator==(const FileTooLarge&, const FileTooLarge&) = default;
    };
    // A path no portable file system could hold, or one that collides with another file's.
    // The refused file is named wherever the failing step knows it: its path below its
    // mapped folder (bytes as found, not necessarily UTF-8) and, once known, the mapping.
    struct PortablePathUnsupported {
        std::string path;
        std::string mapping_id;
        std::string_view location_label;  // the area label of the mapping's kind, once known
        friend bool operator==(const PortablePathUnsupported&,
                               const PortablePathUnsupported&) = default;
    };
    struct BaselineCorrupt {
        friend bool operator==(const BaselineCorrupt&, const BaselineCorrupt&) = default;
    };
    struct Io {
        support::OsError failure;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct Git {
        dev_sync::DevelopmentSyncError error;
        friend bool operator==(const Git&, const Git&) = default;
    };

    using Variant = std::variant<RootUnavailable, WorkspaceStateUnsafe, UnsafeFile, FileTooLarge,
                                 PortablePathUnsupported, BaselineCorrupt, Io, Git, TooManyFiles>;

    template <typename T>
    requires std::is_constructible_v<Variant, T> MappedSyncError(
        T alternative)  // NOLINT: each variant converts implicitly on purpose
        : value_(std::move(alternative)) {}

    [[nodiscard]] const Variant& variant() const { return value_; }
    template <typename T>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<T>(value_);
    }
    template <typename T>
    [[nodiscard]] const T* get_if() const {
        return std::get_if<T>(&value_);
    }

    // The code under which the sync orchestration reports this failure.
    [[nodiscard]] std::string_view code() const;
    // The variant's own name ("UnsafeFile"), for test output and diagnostics.
    [[nodiscard]] std::string_view name() const;

    friend bool operator==(const MappedSyncError&, const MappedSyncError&) = default;

  private:
    Variant value_;
};

template <typename T>
using MappedSyncResultOf = std::expected<T, MappedSyncError>;

[[nodiscard]] inline std::unexpected<MappedSyncError> io_failure(support::OsError failure) {
    return std::unexpected(MappedSyncError(MappedSyncError::Io{failure}));
}
[[nodiscard]] inline std::unexpected<MappedSyncError> io_failure(int errno_value,
                                                                 std::string_view operation) {
    return io_failure(support::OsError{errno_value, operation});
}
// The failed call unnamed; prefer one of the forms above.
[[nodiscard]] inline std::unexpected<MappedSyncError> io_failure(int errno_value) {
    return io_failure(support::OsError{errno_value, {}});
}

// A failure of the managed documents as the run reports it: Unsafe is WorkspaceStateUnsafe, Io
// keeps its system error.
[[nodiscard]] MappedSyncError from_managed_documents(
    const managed_documents::ManagedDocumentError& error);

// PortablePathUnsupported naming `path`, without its mapping yet.
[[nodiscard]] std::unexpected<MappedSyncError> unportable(std::string path);
// The error with the mapping's id and label filled in where it names a file of no mapping yet.
[[nodiscard]] MappedSyncError in_mapping(MappedSyncError error,
                                         const store::WorkspaceMapping& mapping);

// The metadata of the mapping's local folder, which must be an absolute path naming a real
// directory (not a symbolic link).
[[nodiscard]] MappedSyncResultOf<struct stat> validate_mapping_root(
    const store::WorkspaceMapping& mapping);
[[nodiscard]] MappedSyncResultOf<void> validate_mapped_roots(const store::WorkspaceConfig& config);

}  // namespace kestravon::mapped_sync
