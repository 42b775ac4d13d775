// The outcome and the failure of one run of the Git sync engine.
//
// Every operation of the engine returns std::expected<T, DevelopmentSyncError>. Only the size
// failure (the refused file), a push the repository refused (the host's reason) and a count over
// the file limit carry data, and a refusal of one file or folder of the worktree names it;
// every other failure is a bare kind. Callers at the
// command boundary turn a failure into its stable snake_case code with code(); several kinds
// share a code. Whether the sync cycle tries a failure again or pauses its project follows from
// its kind (course_of of the sync module, a switch over every kind). The four builders below
// need no Git command and never fail.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestravon::dev_sync {

enum class DevelopmentSyncState : std::uint8_t {
    UpToDate = 0,
    Uploaded = 1,
    Downloaded = 2,
    NeedsAttention = 3,
};

struct DevelopmentSyncResult {
    std::string message;
    std::optional<std::string> head_commit;
    std::uint64_t uploaded_files = 0;
    std::uint64_t downloaded_files = 0;
    std::uint64_t local_pending_files = 0;
    DevelopmentSyncState state = DevelopmentSyncState::UpToDate;
    // What the run repaired on its way (a stale Git lock file removed, and the like), one line
    // each, for diagnostics; never shown as the message.
    std::vector<std::string> log;

    friend bool operator==(const DevelopmentSyncResult&, const DevelopmentSyncResult&) = default;
};

// The file behind a size refusal: found on disk (absolute path present) or in a Git tree.
struct OversizedFile {
    std::string path;
    std::optional<std::filesystem::path> absolute_path;
    std::uint64_t size = 0;

    friend bool operator==(const OversizedFile&, const OversizedFile&) = default;
};

enum class DevelopmentSyncErrorKind : std::uint8_t {
    GitUnavailable,
    RepositoryNameInvalid,
    RemoteOriginMismatch,
    WorkspaceStateUnsafe,
    SyncInProgress,
    UnsafeFile,
    PortablePathUnsupported,
    FileTooLarge,
    LfsUnavailable,
    DeletionUnsupported,
    InitialDivergence,
    MainBranchMissing,
    ReauthorizationRequired,
    NetworkUnavailable,
    ProcessTimedOut,
    RemoteChanged,
    CredentialTransportFailed,
    RemoteResponseInvalid,
    GitTransportFailed,
    GitInternalFailed,
    // The local disk refused to take more: no space left on it, or the user's quota reached.
    LocalDiskFull,
    // The remote address answers with a redirect: the repository was renamed or transferred,
    // and its project must be bound to the new name (Git follows no redirect here).
    RepositoryMoved,
    // The repository refused the push by a rule of its own (a protected branch, secret push
    // protection, any pre-receive hook); carries what GitHub said, made safe to show.
    PushRefused,
    // The repository is archived or otherwise read-only on GitHub: it takes no push at all.
    RepositoryReadOnly,
    // Git is told "Repository not found.": the repository is gone, or out of the token's reach.
    RepositoryNotFound,
    // The worktree holds more files than a repository of the project may (the mapped folders'
    // files and the project documents together); `file_count` says how many.
    TooManyFiles,
};

class DevelopmentSyncError {
  public:
    // Any kind but FileTooLarge, which needs its file, and TooManyFiles, which needs its count.
    DevelopmentSyncError(DevelopmentSyncErrorKind kind);  // NOLINT: implicit on purpose
    static DevelopmentSyncError file_too_large(OversizedFile file);
    // PushRefused with the host's reason, already bounded and masked (refusal_reason).
    static DevelopmentSyncError push_refused(std::string reason);
    static DevelopmentSyncError too_many_files(std::uint64_t count);
    // A refusal of one file or folder of the worktree, named by its path below the worktree.
    static DevelopmentSyncError refused_at(DevelopmentSyncErrorKind kind, std::string path);

    [[nodiscard]] DevelopmentSyncErrorKind kind() const { return kind_; }
    [[nodiscard]] const std::optional<OversizedFile>& oversized() const { return oversized_; }
    // What the host said when it refused a push; empty for every other failure.
    [[nodiscard]] const std::string& refusal() const { return refusal_; }
    // How many files were counted, for TooManyFiles.
    [[nodiscard]] std::optional<std::uint64_t> file_count() const { return file_count_; }
    // The worktree's file or folder a refusal names, when it names one.
    [[nodiscard]] const std::optional<std::string>& refused_path() const { return refused_path_; }
    // The code under which the orchestration reports this failure.
    [[nodiscard]] std::string_view code() const;

    friend bool operator==(const DevelopmentSyncError&, const DevelopmentSyncError&) = default;

  private:
    DevelopmentSyncErrorKind kind_;
    std::optional<OversizedFile> oversized_;
    std::string refusal_;
    std::optional<std::uint64_t> file_count_;
    std::optional<std::string> refused_path_;
};

[[nodiscard]] std::string_view error_code(DevelopmentSyncErrorKind kind);
// The failure of a file the engine writes itself into the worktree or its ".git": a full disk
// (ENOSPC, EDQUOT) is LocalDiskFull, anything else WorkspaceStateUnsafe.
[[nodiscard]] DevelopmentSyncErrorKind own_write_failure(int errno_value);
// The kind's own name ("GitUnavailable"), for test output and diagnostics.
[[nodiscard]] std::string_view kind_name(DevelopmentSyncErrorKind kind);

template <typename T>
using SyncExpected = std::expected<T, DevelopmentSyncError>;

[[nodiscard]] inline std::unexpected<DevelopmentSyncError> fail(DevelopmentSyncErrorKind kind) {
    return std::unexpected(DevelopmentSyncError(kind));
}

[[nodiscard]] DevelopmentSyncResult up_to_date_result(std::string head);
[[nodiscard]] DevelopmentSyncResult conflict_result(std::uint64_t local_pending,
                                                    std::optional<std::string> head);
[[nodiscard]] DevelopmentSyncResult local_changed_result(std::uint64_t local_pending,
                                                         std::optional<std::string> head);
[[nodiscard]] DevelopmentSyncResult downloaded_with_local_changes(std::uint64_t downloaded,
                                                                  std::uint64_t local_pending,
                                                                  std::optional<std::string> head);

}  // namespace kestravon::dev_sync
