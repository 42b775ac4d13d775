/*
 * Turns the ways a sync can end into values for callers: errors carrying a kind and sometimes a
 * detail, and results carrying a message, a state and file counts. Error factories fix the kind
 * and fill the one field that belongs to it. Two switches then translate a kind into text: a code
 * that may be shared by several kinds, and a name that is distinct for each listed kind. The
 * result builders cover endings that are not errors, from nothing to transfer to local edits that
 * need the user's decision.
 */
#include "kestravon/dev_sync/outcome.h"

#include <fmt/format.h>

#include <cerrno>

#include <utility>

namespace kestravon::dev_sync {

// Sets the kind alone; the factories below start from this and add their detail afterwards.
DevelopmentSyncError::DevelopmentSyncError(DevelopmentSyncErrorKind kind) : kind_(kind) {}

// The file description is taken by value and moved in, so a caller can hand over its own copy
// without another one being made.
DevelopmentSyncError DevelopmentSyncError::file_too_large(OversizedFile file) {
    DevelopmentSyncError e(DevelopmentSyncErrorKind::FileTooLarge);
    e.oversized_ = std::move(file);
    return e;
}

// The reason is stored as given. code() does not include it, so two refusals with different
// reasons share one code.
DevelopmentSyncError DevelopmentSyncError::push_refused(std::string reason) {
    DevelopmentSyncError e(DevelopmentSyncErrorKind::PushRefused);
    e.refusal_ = std::move(reason);
    return e;
}

// Keeps the count beside the kind, since the code string has no place for a number.
DevelopmentSyncError DevelopmentSyncError::too_many_files(std::uint64_t count) {
    DevelopmentSyncError e(DevelopmentSyncErrorKind::TooManyFiles);
    e.file_count_ = count;
    return e;
}

// Unlike the other factories this one takes the kind from the caller, because several kinds of
// refusal can concern a single path. Nothing here checks that the kind suits a path.
DevelopmentSyncError DevelopmentSyncError::refused_at(DevelopmentSyncErrorKind kind,
                                                      std::string path) {
    DevelopmentSyncError e(kind);
    e.refused_path_ = std::move(path);
    return e;
}

// Depends on the kind only, never on the attached detail.
std::string_view DevelopmentSyncError::code() const {
    return error_code(kind_);
}

// Many-to-one: a caller that must tell apart kinds sharing a code needs the kind itself or
// kind_name. The switch has no default, so a compiler that warns about unhandled enumerators can
// point out a kind added without a code.
std::string_view error_code(DevelopmentSyncErrorKind kind) {
    using K = DevelopmentSyncErrorKind;
    switch (kind) {
        case K::GitUnavailable:
            return "sync_git_unavailable";
        // These four share one code, so a bad repository name, another origin, a missing main
        // branch and a moved repository look the same to whoever reads only the code.
        case K::RepositoryNameInvalid:
        case K::RemoteOriginMismatch:
        case K::MainBranchMissing:
        case K::RepositoryMoved:
            return "sync_repository_unsupported";
        case K::WorkspaceStateUnsafe:
            return "sync_workspace_state_unsafe";
        case K::SyncInProgress:
            return "sync_in_progress";
        case K::UnsafeFile:
            return "sync_unsafe_file";
        case K::PortablePathUnsupported:
            return "sync_portable_path_unsupported";
        case K::FileTooLarge:
            return "sync_file_too_large";
        case K::LfsUnavailable:
            return "sync_lfs_unavailable";
        case K::DeletionUnsupported:
            return "sync_deletion_unsupported";
        case K::InitialDivergence:
            return "sync_initial_divergence";
        case K::ReauthorizationRequired:
            return "sync_reauthorization_required";
        case K::NetworkUnavailable:
            return "sync_network_unavailable";
        case K::ProcessTimedOut:
            return "sync_timed_out";
        case K::RemoteChanged:
            return "sync_remote_changed";
        case K::CredentialTransportFailed:
            return "sync_credential_transport_failed";
        case K::RemoteResponseInvalid:
            return "sync_remote_response_invalid";
        case K::GitTransportFailed:
            return "sync_git_transport_failed";
        case K::GitInternalFailed:
            return "sync_git_internal_failed";
        // The code speaks of input and output in general; that the disk or quota was full shows
        // only in the kind.
        case K::LocalDiskFull:
            return "sync_io_failed";
        case K::PushRefused:
            return "sync_push_refused";
        case K::RepositoryReadOnly:
            return "sync_repository_read_only";
        case K::RepositoryNotFound:
            return "sync_repository_unavailable";
        case K::TooManyFiles:
            return "sync_too_many_files";
    }
    // Reached only by a value outside the listed enumerators, which is then reported like an
    // internal Git failure.
    return "sync_git_internal_failed";
}

// Sorts the errno of a failed write of the program's own files. ENOSPC and EDQUOT, a full disk and
// a used-up quota, both mean that space is lacking. Any other value, EACCES for example, counts as
// an unsafe workspace state.
DevelopmentSyncErrorKind own_write_failure(int errno_value) {
    return errno_value == ENOSPC || errno_value == EDQUOT
               ? DevelopmentSyncErrorKind::LocalDiskFull
               : DevelopmentSyncErrorKind::WorkspaceStateUnsafe;
}

// One-to-one, unlike error_code: RepositoryMoved and MainBranchMissing keep their own names here
// although they share a code. A new kind has to be added to both switches, or it falls through to
// the internal failure text.
std::string_view kind_name(DevelopmentSyncErrorKind kind) {
    using K = DevelopmentSyncErrorKind;
    switch (kind) {
        case K::GitUnavailable:
            return "GitUnavailable";
        case K::RepositoryNameInvalid:
            return "RepositoryNameInvalid";
        case K::RemoteOriginMismatch:
            return "RemoteOriginMismatch";
        case K::WorkspaceStateUnsafe:
            return "WorkspaceStateUnsafe";
        case K::SyncInProgress:
            return "SyncInProgress";
        case K::UnsafeFile:
            return "UnsafeFile";
        case K::PortablePathUnsupported:
            return "PortablePathUnsupported";
        case K::FileTooLarge:
            return "FileTooLarge";
        case K::LfsUnavailable:
            return "LfsUnavailable";
        case K::DeletionUnsupported:
            return "DeletionUnsupported";
        case K::InitialDivergence:
            return "InitialDivergence";
        case K::MainBranchMissing:
            return "MainBranchMissing";
        case K::ReauthorizationRequired:
            return "ReauthorizationRequired";
        case K::NetworkUnavailable:
            return "NetworkUnavailable";
        case K::ProcessTimedOut:
            return "ProcessTimedOut";
        case K::RemoteChanged:
            return "RemoteChanged";
        case K::CredentialTransportFailed:
            return "CredentialTransportFailed";
        case K::RemoteResponseInvalid:
            return "RemoteResponseInvalid";
        case K::GitTransportFailed:
            return "GitTransportFailed";
        case K::GitInternalFailed:
            return "GitInternalFailed";
        case K::LocalDiskFull:
            return "LocalDiskFull";
        case K::RepositoryMoved:
            return "RepositoryMoved";
        case K::PushRefused:
            return "PushRefused";
        case K::RepositoryReadOnly:
            return "RepositoryReadOnly";
        case K::RepositoryNotFound:
            return "RepositoryNotFound";
        case K::TooManyFiles:
            return "TooManyFiles";
    }
    return "GitInternalFailed";
}

// The message says that local files and GitHub agree and nothing was transferred. The head is
// required here, while the builders below accept none. The file counts are not set, so they keep
// their defaults.
DevelopmentSyncResult up_to_date_result(std::string head) {
    DevelopmentSyncResult r;
    r.message = "本地文件与 GitHub 已一致，本次没有传输文件。";
    r.head_commit = std::move(head);
    r.state = DevelopmentSyncState::UpToDate;
    return r;
}

// For a newer version on GitHub from another device: local changes stay as they are, with nothing
// overwritten or uploaded. It is a result with NeedsAttention, not an error, and the pending count
// goes both into the text and into its own field so the two agree.
DevelopmentSyncResult conflict_result(std::uint64_t local_pending,
                                      std::optional<std::string> head) {
    DevelopmentSyncResult r;
    r.message =
        fmt::format("GitHub 已有其他设备的新版本；本地 {} 个文件变更保持原样，本次没有覆盖或上传。",
                    local_pending);
    r.head_commit = std::move(head);
    r.local_pending_files = local_pending;
    r.state = DevelopmentSyncState::NeedsAttention;
    return r;
}

// Same shape as conflict_result, but the cause is local: files were saved while the sync ran. The
// separate message tells the user which of the two happened.
DevelopmentSyncResult local_changed_result(std::uint64_t local_pending,
                                           std::optional<std::string> head) {
    DevelopmentSyncResult r;
    r.message =
        fmt::format("同步过程中检测到新的本地保存；{} 个文件变更保持在本地，本次没有上传或覆盖。",
                    local_pending);
    r.head_commit = std::move(head);
    r.local_pending_files = local_pending;
    r.state = DevelopmentSyncState::NeedsAttention;
    return r;
}

// Here files were already downloaded when the new local saves were noticed, so both counts are
// reported and the user is asked to look at the folder before retrying.
DevelopmentSyncResult downloaded_with_local_changes(std::uint64_t downloaded,
                                                    std::uint64_t local_pending,
                                                    std::optional<std::string> head) {
    DevelopmentSyncResult r;
    // The two adjacent literals form one format string, and its placeholders are filled in order:
    // with 3 downloaded and 2 pending, the 3 lands in the first part and the 2 at the join.
    // Swapping the arguments would still compile, as both are std::uint64_t.
    r.message = fmt::format(
        "已下载 {} 个 GitHub 文件变更，同时检测到 {} "
        "个新的本地保存；请先检查目录内容，再决定是否重试。",
        downloaded, local_pending);
    r.head_commit = std::move(head);
    r.downloaded_files = downloaded;
    r.local_pending_files = local_pending;
    r.state = DevelopmentSyncState::NeedsAttention;
    return r;
}

}  // namespace kestravon::dev_sync
