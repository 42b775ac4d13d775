/*
 * Pins the string codes that mapped sync errors carry, and the checks on mapped root folders that
 * yield some of them. The table-driven tests build each error directly or validate a real folder
 * in a temporary directory, then compare the resulting code. Errors arriving from managed
 * documents are converted first and checked for what survives the conversion. The last test runs a
 * whole workspace config to show that the order of its mappings decides which error comes back.
 */
#include "kestravon/mapped_sync/errors.h"

#include <gtest/gtest.h>

#include "kestravon/store/mapping_kind_labels.h"

#include "test_tree.h"

namespace kestravon::mapped_sync {
namespace {

using testing::TempDir;

TEST(MappedSyncErrorTest, EveryVariantHasItsCode) {
    // The views in `code` point at string literals, so they stay valid for the whole loop.
    struct Case {
        MappedSyncError error;
        std::string_view code;
    };
    // Some variants choose their code from their payload: RootUnavailable by mapping kind, Git by
    // error kind. Io does not, so ENOENT from lstat and EACCES from openat both give
    // sync_io_failed.
    const Case cases[] = {
        {MappedSyncError::RootUnavailable{store::WorkspaceMappingKind::SharedFiles},
         "sync_shared_files_unavailable"},
        {MappedSyncError::RootUnavailable{store::WorkspaceMappingKind::KnowledgeBase},
         "sync_knowledge_base_unavailable"},
        {MappedSyncError::RootUnavailable{store::WorkspaceMappingKind::CodeContext},
         "sync_code_context_unavailable"},
        {MappedSyncError::WorkspaceStateUnsafe{}, "sync_workspace_state_unsafe"},
        {MappedSyncError::UnsafeFile{}, "sync_unsafe_file"},
        {MappedSyncError::FileTooLarge{"m", "a.bin", std::nullopt, 1, "项目资料"},
         "sync_file_too_large"},
        {MappedSyncError::PortablePathUnsupported{}, "sync_portable_path_unsupported"},
        {MappedSyncError::BaselineCorrupt{}, "sync_baseline_corrupt"},
        {MappedSyncError::Io{{ENOENT, "lstat"}}, "sync_io_failed"},
        {MappedSyncError::Io{{EACCES, "openat"}}, "sync_io_failed"},
        {MappedSyncError::Git{dev_sync::DevelopmentSyncErrorKind::SyncInProgress},
         "sync_in_progress"},
        {MappedSyncError::Git{dev_sync::DevelopmentSyncErrorKind::RemoteChanged},
         "sync_remote_changed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.code(), c.code) << c.error.name();
    }
}

TEST(MappedSyncErrorTest, ManagedDocumentFailuresKeepTheirMeaning) {
    using managed_documents::ManagedDocumentErrorKind;
    // Only the code is compared here. The Io case below compares the whole error, because its code
    // is the same for different errno values and would not reveal a lost errno or call name.
    EXPECT_EQ(from_managed_documents({ManagedDocumentErrorKind::Unsafe, {}}).code(),
              "sync_workspace_state_unsafe");
    EXPECT_EQ(from_managed_documents({ManagedDocumentErrorKind::Io, {EACCES, "openat"}}),
              MappedSyncError(MappedSyncError::Io{{EACCES, "openat"}}));
}

TEST(MappedSyncErrorTest, AreaLabels) {
    using store::MappingLabelPlace::SizeFailure;
    EXPECT_EQ(store::mapping_kind_label(store::WorkspaceMappingKind::SharedFiles, SizeFailure),
              "项目资料");
    EXPECT_EQ(store::mapping_kind_label(store::WorkspaceMappingKind::KnowledgeBase, SizeFailure),
              "项目知识");
    EXPECT_EQ(store::mapping_kind_label(store::WorkspaceMappingKind::CodeContext, SizeFailure),
              "代码上下文");
}

TEST(ValidateMappedRootsTest, FolderChecks) {
    TempDir dir;
    std::filesystem::create_directories(dir / "files");
    std::filesystem::create_directories(dir / "real-knowledge");
    // The link's target exists, so this row can fail only because the root is itself a link, not
    // because the folder is missing.
    std::filesystem::create_symlink(dir / "real-knowledge", dir / "knowledge");
    testing::write_file(dir / "plain-file", "x");
    // The relative form of an existing folder: valid only as an absolute path.
    std::filesystem::path relative = std::filesystem::relative(dir / "files");

    struct Case {
        const char* name;
        std::filesystem::path root;
        store::WorkspaceMappingKind kind;
        // nullopt marks a root that must pass; otherwise this is the code expected from the
        // failure.
        std::optional<std::string_view> code;
    };
    const Case cases[] = {
        {"existing folder", dir / "files", store::WorkspaceMappingKind::SharedFiles, std::nullopt},
        {"removed project files", dir / "gone", store::WorkspaceMappingKind::SharedFiles,
         "sync_shared_files_unavailable"},
        {"removed knowledge", dir / "gone", store::WorkspaceMappingKind::KnowledgeBase,
         "sync_knowledge_base_unavailable"},
        {"link to a folder", dir / "knowledge", store::WorkspaceMappingKind::KnowledgeBase,
         "sync_workspace_state_unsafe"},
        {"a file", dir / "plain-file", store::WorkspaceMappingKind::SharedFiles,
         "sync_workspace_state_unsafe"},
        {"relative path", relative, store::WorkspaceMappingKind::SharedFiles,
         "sync_workspace_state_unsafe"},
    };
    for (const Case& c : cases) {
        auto result = validate_mapping_root(testing::mapping("m", c.kind, c.root));
        if (c.code) {
            // ASSERT ends the test before error() is reached on a result that holds no error, so
            // rows after a wrongly accepted root are not run.
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().code(), *c.code) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name;
            // On success the result carries the root's stat data, which must describe a directory.
            EXPECT_TRUE(S_ISDIR(result->st_mode));
        }
    }
}

TEST(ValidateMappedRootsTest, StopsAtTheFirstFailingMappingInOrder) {
    TempDir dir;
    std::filesystem::create_directories(dir / "files");
    store::WorkspaceConfig config;
    EXPECT_TRUE(validate_mapped_roots(config)) << "a project without mappings passes";

    config.mappings.push_back(
        testing::mapping("a", store::WorkspaceMappingKind::SharedFiles, dir / "files"));
    config.mappings.push_back(
        testing::mapping("b", store::WorkspaceMappingKind::KnowledgeBase, dir / "no-knowledge"));
    // Both "b" and "c" fail, with different codes. Getting the knowledge base code shows that "a"
    // passed and "b" was reported; reporting the last failure instead would give
    // sync_shared_files_unavailable.
    config.mappings.push_back(
        testing::mapping("c", store::WorkspaceMappingKind::SharedFiles, dir / "no-files"));
    auto result = validate_mapped_roots(config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "sync_knowledge_base_unavailable");
}

}  // namespace
}  // namespace kestravon::mapped_sync
