/*
 * Checks the status view through the compact JSON it turns into, so that key order, null fields
 * and display texts are fixed along with the values. The tests add project entries, then record
 * issues, failures or progress on the same SyncEnablement and compare the text from
 * status_from_runtime. Where an error carries details, record_mapped_sync_issue stores them first
 * and record_sync_failure then sets the state and the code.
 */
#include "kestravon/sync/status_view.h"

#include <gtest/gtest.h>

#include "kestravon/sync/sync_failure.h"
#include "sync_test_support.h"

namespace kestravon::sync {
namespace {

using mapped_sync::MappedSyncError;
using testing::poison;
using testing::project_id;

// A missing view fails the expectation and gives an empty string, so the caller's comparison fails
// as well instead of dereferencing nothing.
std::string status_json(SyncEnablement& enablement) {
    auto view = status_from_runtime(enablement);
    EXPECT_TRUE(view);
    return view ? support::json::write_compact(to_json(*view)).value() : std::string();
}

void add_entry(SyncEnablement& enablement, const std::string& id) {
    auto state = enablement.snapshot.lock();
    ASSERT_TRUE(state);
    (*state)->projects[id] = ProjectSyncSnapshot{};
}

TEST(StatusView, NoProject) {
    SyncEnablement enablement;
    // Absent values are written as null and an empty list as [], so the keys are there even with
    // nothing to report.
    EXPECT_EQ(status_json(enablement), R"({"workspaces":[],"errorCode":null,"progress":null})");
}

TEST(StatusView, TwoFailingProjectsInIdentifierOrderWithTheFirstCode) {
    SyncEnablement enablement;
    add_entry(enablement, project_id(2));
    add_entry(enablement, project_id(3));
    record_sync_failure(enablement, project_id(3), "sync_git_unavailable");
    // Project 1 was not added before: recording its failure creates the entry. It failed after
    // project 3 but comes first by identifier, so its code becomes the one for the whole view.
    record_sync_failure(enablement, project_id(1), "sync_timed_out");
    EXPECT_EQ(status_json(enablement),
              R"({"workspaces":[)"
              R"({"id":"00000000-0000-4000-8000-000000000001","state":"attention",)"
              R"("errorCode":"sync_timed_out","issue":null,"refusal":null},)"
              R"({"id":"00000000-0000-4000-8000-000000000002","state":"verified",)"
              R"("errorCode":null,"issue":null,"refusal":null},)"
              R"({"id":"00000000-0000-4000-8000-000000000003","state":"attention",)"
              R"("errorCode":"sync_git_unavailable","issue":null,"refusal":null}],)"
              R"("errorCode":"sync_timed_out","progress":null})");
}

TEST(StatusView, Progress) {
    SyncEnablement enablement;
    add_entry(enablement, project_id(1));
    // The label is deliberately not the one stage_label gives for this stage. The output must take
    // its stage word and its label text from separate fields.
    set_sync_progress(enablement, project_id(1), SyncStage::AuthorizingGithub,
                      SyncLabel::FirstRetry);
    EXPECT_EQ(
        status_json(enablement),
        R"({"workspaces":[{"id":"00000000-0000-4000-8000-000000000001",)"
        R"("state":"verified","errorCode":null,"issue":null,"refusal":null}],"errorCode":null,)"
        R"("progress":{"workspaceId":"00000000-0000-4000-8000-000000000001",)"
        R"("stage":"authorizing_github","label":"GitHub 暂时无响应，正在自动重试"}})");
}

TEST(StatusView, IssuesWithAndWithoutALocalPath) {
    SyncEnablement enablement;
    add_entry(enablement, project_id(1));
    add_entry(enablement, project_id(2));
    // This issue has a local path, which shows only as canReveal being true. Its size is 3 GiB,
    // more than 32 bits can hold, so a narrowed byte count would be noticed.
    record_mapped_sync_issue(
        enablement, project_id(1),
        MappedSyncError::FileTooLarge{"files", "视频/发布会.mov",
                                      std::filesystem::path("/home/u/资料/视频/发布会.mov"),
                                      3221225472, "项目资料"});
    // An oversized file reported by Git belongs to no mapping and has no local path here, which
    // gives a null mappingId, a general location and canReveal false.
    record_mapped_sync_issue(enablement, project_id(2),
                             MappedSyncError::Git{dev_sync::DevelopmentSyncError::file_too_large(
                                 dev_sync::OversizedFile{"assets/big.bin", std::nullopt, 200})});
    // The calls above supplied the issues; these set the state and the code under which they are
    // shown.
    record_sync_failure(enablement, project_id(1), "sync_file_too_large");
    record_sync_failure(enablement, project_id(2), "sync_file_too_large");
    const std::string text = status_json(enablement);
    EXPECT_EQ(text,
              R"({"workspaces":[{"id":"00000000-0000-4000-8000-000000000001",)"
              R"("state":"attention","errorCode":"sync_file_too_large",)"
              R"("issue":{"code":"sync_file_too_large","mappingId":"files","location":"项目资料",)"
              R"("path":"视频/发布会.mov","bytes":3221225472,"canReveal":true},"refusal":null},)"
              R"({"id":"00000000-0000-4000-8000-000000000002","state":"attention",)"
              R"("errorCode":"sync_file_too_large",)"
              R"("issue":{"code":"sync_file_too_large","mappingId":null,"location":"GitHub 仓库",)"
              R"("path":"assets/big.bin","bytes":200,"canReveal":false},"refusal":null}],)"
              R"("errorCode":"sync_file_too_large","progress":null})");
    EXPECT_EQ(text.find("/home/u"), std::string::npos) << "the local path is never shown";
}

// GitHub's reason for a refused push is shown beside the refusal's code, and only while the
// project's code is that refusal's: a later failure of another kind drops it.
TEST(StatusView, TheReasonOfARefusedPushWhileItsCodeStands) {
    SyncEnablement enablement;
    add_entry(enablement, project_id(1));
    const MappedSyncError refused = MappedSyncError::Git{
        dev_sync::DevelopmentSyncError::push_refused("GH006: Protected branch update failed")};
    record_mapped_sync_issue(enablement, project_id(1), refused);
    // Taking the code from the error itself keeps it matched to the recorded reason, which is
    // shown only while the two belong together.
    record_sync_failure(enablement, project_id(1), refused.code());
    EXPECT_EQ(status_json(enablement),
              R"({"workspaces":[{"id":"00000000-0000-4000-8000-000000000001",)"
              R"("state":"attention","errorCode":"sync_push_refused","issue":null,)"
              R"("refusal":"GH006: Protected branch update failed"}],)"
              R"("errorCode":"sync_push_refused","progress":null})");
    // A refused push also pauses the project, so the automatic loop passes it over. The lock is
    // held by a temporary and ends with this statement, which lets the calls below take it again.
    EXPECT_TRUE(enablement.snapshot.lock().value()->projects.at(project_id(1)).paused);

    const MappedSyncError unreachable =
        MappedSyncError::Git{dev_sync::DevelopmentSyncErrorKind::NetworkUnavailable};
    // Goes through the same two calls as the refusal, now with an error that carries no reason, so
    // the old text must disappear.
    record_mapped_sync_issue(enablement, project_id(1), unreachable);
    record_sync_failure(enablement, project_id(1), unreachable.code());
    EXPECT_EQ(status_json(enablement).find("GH006"), std::string::npos);
}

TEST(StatusView, AProjectOverTheFileLimitShowsItsCount) {
    SyncEnablement enablement;
    add_entry(enablement, project_id(1));
    // The limit concerns the project as a whole, so path and location are empty and bytes is 0.
    // The files key appears for this kind of issue and is left out of the oversized-file issues
    // above.
    record_mapped_sync_issue(
        enablement, project_id(1),
        MappedSyncError::Git{dev_sync::DevelopmentSyncError::too_many_files(10'003)});
    record_sync_failure(enablement, project_id(1), "sync_too_many_files");
    EXPECT_EQ(status_json(enablement),
              R"({"workspaces":[{"id":"00000000-0000-4000-8000-000000000001",)"
              R"("state":"attention","errorCode":"sync_too_many_files",)"
              R"("issue":{"code":"sync_too_many_files","mappingId":null,"location":"",)"
              R"("path":"","bytes":0,"canReveal":false,"files":10003},"refusal":null}],)"
              R"("errorCode":"sync_too_many_files","progress":null})");
}

TEST(StatusView, PoisonedStateIsUnavailable) {
    SyncEnablement enablement;
    // A poisoned state must give an error, not an empty view that would look like having no
    // projects.
    poison(enablement);
    auto view = status_from_runtime(enablement);
    ASSERT_FALSE(view);
    EXPECT_EQ(error_code(view.error()), "sync_unavailable");
}

}  // namespace
}  // namespace kestravon::sync
