#include "kestravon/dev_sync/commit_message.h"

#include <gtest/gtest.h>

#include "kestravon/dev_sync/outcome.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::dev_sync {
namespace {

using testing::quoted;
using testing::sh_ok;
using testing::TempDir;
using testing::write_file;
using K = DevelopmentSyncErrorKind;

const std::string intro = "Kestravon 自动生成的结构化变更记录（离线规则摘要）。";

TEST(CommitMessage, ByArea) {
    struct Case {
        std::vector<std::string> paths;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "同步项目上下文：7 项文件变化"},
        {{"README.md"},
         "更新项目说明：README.md\n\n" + intro + "\n- 项目规则：1 项\n\n变更证据：\n- README.md"},
        {{"project-files/plans/a.docx"},
         "更新项目资料：a.docx\n\n" + intro +
             "\n- 项目资料：1 项\n\n变更证据：\n- project-files/plans/a.docx"},
        {{"knowledge-base/a", "knowledge-base/b", "project-knowledge/c"},
         "更新项目知识：3 项内容\n\n" + intro +
             "\n- 项目知识：3 项\n\n变更证据：\n- knowledge-base/a\n- knowledge-base/b\n- "
             "project-knowledge/c"},
        {{"shared-files/a", "code-context/h", "shared-files/b"},
         "同步项目上下文：3 项变化\n\n" + intro +
             "\n- 项目资料：2 项\n- 历史快照：1 项\n\n变更证据：\n- shared-files/a\n- "
             "code-context/h\n- shared-files/b"},
        {{"Project-Files/x", "notes"},
         "更新项目说明：2 项内容\n\n" + intro +
             "\n- 项目规则：2 项\n\n变更证据：\n- Project-Files/x\n- notes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commit_message_for_paths(c.paths, 7), c.expected);
    }
}

TEST(CommitMessage, EvidenceStopsAtTwelvePaths) {
    std::vector<std::string> paths;
    for (int i = 0; i < 15; ++i) {
        paths.push_back("f" + std::to_string(i));
    }
    std::string message = commit_message_for_paths(paths, 0);
    EXPECT_TRUE(message.starts_with("更新项目说明：15 项内容\n\n"));
    EXPECT_TRUE(message.ends_with("\n- f11\n- 另有 3 项")) << message;
    EXPECT_EQ(message.find("- f12"), std::string::npos);
}

TEST(CommitMessage, StagedPathsComeFromGit) {
    TempDir dir;
    sh_ok("git init -q -b main " + quoted(dir.path()));
    auto runner = GitRunner::create(nullptr, ProgramLocation{dir / "none", "/usr/bin/git"});
    EXPECT_EQ(staged_commit_message(runner, dir.path(), 4), "同步项目上下文：4 项文件变化");
    write_file(dir / "bad\xff", "x");
    sh_ok("git add -A", dir.path());
    // The only staged name is not UTF-8: it is neither counted nor listed.
    EXPECT_EQ(staged_commit_message(runner, dir.path(), 4), "同步项目上下文：4 项文件变化");
    write_file(dir / "shared-files" / "a.txt", "x");
    sh_ok("git add -A", dir.path());
    EXPECT_TRUE(staged_commit_message(runner, dir.path(), 4).starts_with("更新项目资料：a.txt\n"));
    EXPECT_EQ(staged_commit_message(runner, dir / "missing", 9), "同步项目上下文：9 项文件变化");
}

TEST(Outcome, BuildersAndCodes) {
    auto conflict = conflict_result(3, std::nullopt);
    EXPECT_EQ(conflict.local_pending_files, 3u);
    EXPECT_EQ(conflict.uploaded_files + conflict.downloaded_files, 0u);
    EXPECT_FALSE(conflict.head_commit);
    EXPECT_EQ(conflict.state, DevelopmentSyncState::NeedsAttention);
    EXPECT_EQ(conflict.message,
              "GitHub 已有其他设备的新版本；本地 3 个文件变更保持原样，本次没有覆盖或上传。");

    auto mixed = downloaded_with_local_changes(5, 2, std::string(40, 'a'));
    EXPECT_EQ(mixed.downloaded_files, 5u);
    EXPECT_EQ(mixed.local_pending_files, 2u);
    EXPECT_EQ(mixed.uploaded_files, 0u);
    EXPECT_EQ(mixed.state, DevelopmentSyncState::NeedsAttention);
    EXPECT_EQ(mixed.message,
              "已下载 5 个 GitHub 文件变更，同时检测到 2 个新的本地保存；"
              "请先检查目录内容，再决定是否重试。");

    auto same = up_to_date_result(std::string(40, 'b'));
    EXPECT_EQ(same.head_commit, std::string(40, 'b'));
    EXPECT_EQ(same.state, DevelopmentSyncState::UpToDate);
    EXPECT_EQ(same.uploaded_files + same.downloaded_files + same.local_pending_files, 0u);

    auto local = local_changed_result(4, std::nullopt);
    EXPECT_EQ(local.local_pending_files, 4u);
    EXPECT_EQ(local.message,
              "同步过程中检测到新的本地保存；4 个文件变更保持在本地，本次没有上传或覆盖。");

    const std::pair<K, std::string_view> codes[] = {
        {K::GitUnavailable, "sync_git_unavailable"},
        {K::RepositoryNameInvalid, "sync_repository_unsupported"},
        {K::RemoteOriginMismatch, "sync_repository_unsupported"},
        {K::WorkspaceStateUnsafe, "sync_workspace_state_unsafe"},
        {K::SyncInProgress, "sync_in_progress"},
        {K::UnsafeFile, "sync_unsafe_file"},
        {K::PortablePathUnsupported, "sync_portable_path_unsupported"},
        {K::FileTooLarge, "sync_file_too_large"},
        {K::LfsUnavailable, "sync_lfs_unavailable"},
        {K::DeletionUnsupported, "sync_deletion_unsupported"},
        {K::InitialDivergence, "sync_initial_divergence"},
        {K::MainBranchMissing, "sync_repository_unsupported"},
        {K::ReauthorizationRequired, "sync_reauthorization_required"},
        {K::NetworkUnavailable, "sync_network_unavailable"},
        {K::ProcessTimedOut, "sync_timed_out"},
        {K::RemoteChanged, "sync_remote_changed"},
        {K::CredentialTransportFailed, "sync_credential_transport_failed"},
        {K::RemoteResponseInvalid, "sync_remote_response_invalid"},
        {K::GitTransportFailed, "sync_git_transport_failed"},
        {K::GitInternalFailed, "sync_git_internal_failed"},
        {K::LocalDiskFull, "sync_io_failed"},
        {K::PushRefused, "sync_push_refused"},
        {K::RepositoryReadOnly, "sync_repository_read_only"},
        {K::RepositoryNotFound, "sync_repository_unavailable"},
    };
    for (const auto& [kind, code] : codes) {
        EXPECT_EQ(DevelopmentSyncError(kind).code(), code) << kind_name(kind);
    }
}

}  // namespace
}  // namespace kestravon::dev_sync
