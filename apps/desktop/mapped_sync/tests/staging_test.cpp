/*
 * Runs the staging functions against real files in a temporary folder and checks both the returned
 * result and what is left on disk. stage_incoming copies files into new batch folders and
 * describes them in a manifest, staged_deletions reads those batches back as deletions the user
 * may accept, and clear_staged_incoming removes the batches. The manifest links the first two
 * steps: a batch without a readable one yields no deletions. Failures come back as a result with
 * an error code, so a test asserts success before it reads the value.
 */
#include "kestravon/mapped_sync/staging.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "kestravon/mapped_sync/inventory.h"
#include "test_tree.h"

namespace kestravon::mapped_sync {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::rp;
using testing::TempDir;
using testing::write_file;

// Lists whatever lies in the folder, without filtering by name, so a stray file would raise the
// counts the tests compare. The order of a directory_iterator is unspecified: callers take the
// first element only where a single batch is expected, and otherwise count or sort. A missing
// folder makes the iterator throw.
std::vector<fs::path> batches(const fs::path& incoming) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(incoming)) {
        out.push_back(entry.path());
    }
    return out;
}

TEST(StageIncomingTest, LayoutAndManifest) {
    TempDir dir;
    write_file(dir / "w" / "b.md", "worktree b");
    write_file(dir / "w" / "c.md", "worktree c");
    write_file(dir / "l" / "x.md", "local x");
    fs::create_directories(dir / "incoming");
    std::vector<StagedEntry> entries{
        {"project-files", rp("a/b.md"), dir / "w" / "b.md", StagingReason::DivergentChange},
        {"project-files", rp("c.md"), dir / "w" / "c.md",
         StagingReason::LocalDeletionRequiresConfirmation},
        {"project-knowledge", rp("x.md"), dir / "l" / "x.md",
         StagingReason::RemoteDeletionRequiresConfirmation},
    };
    auto staged = stage_incoming(dir / "incoming", entries);
    ASSERT_TRUE(staged) << staged.error().name();
    // The result counts staged entries, not batches: three entries give 3 although they share one
    // folder.
    EXPECT_EQ(*staged, 3U);
    auto found = batches(dir / "incoming");
    ASSERT_EQ(found.size(), 1U);
    const fs::path batch = found[0];
    const std::string name = batch.filename().string();
    // Six characters of "batch-" plus a suffix of six letters or digits make 12.
    ASSERT_EQ(name.size(), 12U);
    EXPECT_TRUE(name.starts_with("batch-"));
    for (char c : name.substr(6)) {
        // The cast matters because isalnum has undefined behaviour for a negative char other than
        // EOF.
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    }
    EXPECT_EQ(read_file(batch / "project-files" / "a" / "b.md"), "worktree b");
    EXPECT_EQ(read_file(batch / "project-files" / "c.md"), "worktree c");
    EXPECT_EQ(read_file(batch / "project-knowledge" / "x.md"), "local x");
    // The comparison is byte for byte, so key order, indentation, the order of entries and the
    // final newline are all part of the expected format. The source path of an entry is not
    // written.
    EXPECT_EQ(read_file(batch / "manifest.json"),
              "[\n"
              "  {\n"
              "    \"mapping_id\": \"project-files\",\n"
              "    \"path\": \"a/b.md\",\n"
              "    \"reason\": \"divergent_change\"\n"
              "  },\n"
              "  {\n"
              "    \"mapping_id\": \"project-files\",\n"
              "    \"path\": \"c.md\",\n"
              "    \"reason\": \"local_deletion_requires_confirmation\"\n"
              "  },\n"
              "  {\n"
              "    \"mapping_id\": \"project-knowledge\",\n"
              "    \"path\": \"x.md\",\n"
              "    \"reason\": \"remote_deletion_requires_confirmation\"\n"
              "  }\n"
              "]\n");
    struct stat st {};
    ASSERT_EQ(::stat((batch / "manifest.json").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode; 0600 leaves reading and writing to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    // A second staged run adds a batch of its own.
    ASSERT_TRUE(stage_incoming(dir / "incoming", entries));
    EXPECT_EQ(batches(dir / "incoming").size(), 2U);
}

// Versions whose names one case-insensitive disk takes for one file go to batches of their own,
// so that no copy replaces another; each batch keeps the order of its entries.
TEST(StageIncomingTest, NamesThatWouldMeetGoToAFurtherBatch) {
    TempDir dir;
    fs::create_directories(dir / "incoming");
    // The sources have numbers for names so that this fixture can itself be built on a
    // case-insensitive disk, where Report and report would be one file.
    write_file(dir / "src" / "1", "worktree Report");
    write_file(dir / "src" / "2", "local report");
    write_file(dir / "src" / "3", "local a");
    write_file(dir / "src" / "4", "worktree a/b");
    const auto conflict = StagingReason::PortableNameConflict;
    // Two pairs cannot share a batch: Report.txt and report.txt differ only in case, and "a" would
    // have to be both a file and the folder of a/b.md. The last entry repeats the name report.txt
    // but lies under "notes", so it meets neither of the first two. Two batches are therefore
    // enough for the five entries, split 3 and 2.
    std::vector<StagedEntry> entries{
        {"files", rp("Report.txt"), dir / "src" / "1", conflict},
        {"files", rp("report.txt"), dir / "src" / "2", conflict},
        {"files", rp("a"), dir / "src" / "3", conflict},
        {"files", rp("a/b.md"), dir / "src" / "4", conflict},
        {"notes", rp("report.txt"), dir / "src" / "2", conflict},
    };
    auto staged = stage_incoming(dir / "incoming", entries);
    ASSERT_TRUE(staged) << staged.error().name();
    EXPECT_EQ(*staged, 5U);
    // Collecting the copies by their manifest path makes the check independent of which batch
    // holds what. Keys are case-sensitive, so both spellings of the report stay apart, and a copy
    // that had replaced another would show up as wrong content.
    std::map<std::string, std::string> copies;  // manifest path -> staged content
    std::vector<std::size_t> sizes;
    for (const fs::path& batch : batches(dir / "incoming")) {
        auto manifest = support::json::parse_strict(read_file(batch / "manifest.json"));
        ASSERT_TRUE(manifest);
        sizes.push_back(manifest->size());
        for (const auto& item : *manifest) {
            std::string place =
                item.at("mapping_id").get<std::string>() + "/" + item.at("path").get<std::string>();
            copies[place] = read_file(batch / place);
        }
    }
    // Batches are found in no fixed order, so the sizes are sorted before they are compared.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(copies, (std::map<std::string, std::string>{{"files/Report.txt", "worktree Report"},
                                                          {"files/report.txt", "local report"},
                                                          {"files/a", "local a"},
                                                          {"files/a/b.md", "worktree a/b"},
                                                          {"notes/report.txt", "local report"}}));
}

// These texts are what manifest.json holds on disk, so changing one changes the format for batches
// that are already staged.
TEST(StageIncomingTest, ReasonTexts) {
    std::vector<StagedEntry> entries;
    const StagingReason reasons[] = {
        StagingReason::DivergentChange,
        StagingReason::DivergentDeletion,
        StagingReason::LegacyBinaryDivergentChange,
        StagingReason::CodeContextRemoteChange,
        StagingReason::RemoteDeletionRequiresConfirmation,
        StagingReason::LocalDeletionRequiresConfirmation,
        StagingReason::PortableNameConflict,
    };
    for (StagingReason r : reasons) {
        // Mapping and path are the same seven times; the manifest still has to list seven items,
        // as it does not merge duplicates.
        entries.push_back({"m", rp("a"), "/x", r});
    }
    support::json::Value manifest = incoming_manifest(entries);
    std::vector<std::string> texts;
    for (const auto& item : manifest) {
        texts.push_back(item.at("reason").get<std::string>());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "divergent_change", "divergent_deletion", "legacy_binary_divergent_change",
                         "code_context_remote_change", "remote_deletion_requires_confirmation",
                         "local_deletion_requires_confirmation", "portable_name_conflict"}));
    // No entries must give an empty array rather than null.
    EXPECT_EQ(support::json::write_pretty(incoming_manifest({}), support::json::FinalNewline::No),
              "[]");
}

TEST(StageIncomingTest, AFailedCopyLeavesTheBatchWithoutManifest) {
    TempDir dir;
    fs::create_directories(dir / "incoming");
    write_file(dir / "second.md", "2");
    // The entry that fails comes first on purpose: the second source exists, so the absence of its
    // copy shows that staging stops at the first failure.
    std::vector<StagedEntry> entries{
        {"m", rp("a/first.md"), dir / "missing.md", StagingReason::DivergentChange},
        {"m", rp("second.md"), dir / "second.md", StagingReason::DivergentChange},
    };
    auto staged = stage_incoming(dir / "incoming", entries);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().code(), "sync_io_failed");
    auto found = batches(dir / "incoming");
    // The batch folder itself stays behind after the failure; its missing manifest is what marks
    // it as incomplete.
    ASSERT_EQ(found.size(), 1U);
    EXPECT_FALSE(fs::exists(found[0] / "manifest.json"));
    EXPECT_FALSE(fs::exists(found[0] / "m" / "second.md"));
}

TEST(StageIncomingTest, RefusesALinkedIncomingFolder) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "incoming");
    // The list is empty, yet the link is still refused, so the check of the folder does not depend
    // on having something to copy.
    auto staged = stage_incoming(dir / "incoming", {});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().code(), "sync_workspace_state_unsafe");
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

// What the user can accept is what the batches show: deletions only, each with the version its
// staged copy holds now (a copy edited after staging names a version the plan will not find);
// a copy swapped for a link, and batches whose manifest is missing or unreadable, accept nothing.
TEST(StagedDeletionsTest, OnlyDeletionsWithTheirStagedVersion) {
    TempDir dir;
    const fs::path incoming = dir / "incoming";
    fs::create_directories(incoming);
    write_file(dir / "w" / "gone.md", "worktree gone");
    write_file(dir / "w" / "both.md", "worktree both");
    write_file(dir / "l" / "kept.md", "local kept");
    write_file(dir / "w" / "edited.md", "as staged");
    write_file(dir / "w" / "linked.md", "as staged");
    std::vector<StagedEntry> entries{
        {"files", rp("sub/gone.md"), dir / "w" / "gone.md",
         StagingReason::LocalDeletionRequiresConfirmation},
        {"files", rp("both.md"), dir / "w" / "both.md", StagingReason::DivergentChange},
        {"notes", rp("kept.md"), dir / "l" / "kept.md",
         StagingReason::RemoteDeletionRequiresConfirmation},
        {"notes", rp("edited.md"), dir / "w" / "edited.md",
         StagingReason::LocalDeletionRequiresConfirmation},
        {"notes", rp("linked.md"), dir / "w" / "linked.md",
         StagingReason::LocalDeletionRequiresConfirmation},
    };
    ASSERT_TRUE(stage_incoming(incoming, entries));
    // No two of the five entries clash in name, so they share one batch and front() is sure to be
    // that one.
    const fs::path batch = batches(incoming).front();
    write_file(batch / "notes" / "edited.md", "changed after staging");
    // Holds the same text as the edited copy, giving the expected hash a source outside the batch.
    write_file(dir / "changed.md", "changed after staging");
    fs::remove(batch / "notes" / "linked.md");
    // The link leads to a file with the very bytes that were staged, so the entry can only be
    // dropped for being a link, not for its content. The copy has to be removed first, since
    // create_symlink fails on an existing path.
    fs::create_symlink(dir / "w" / "linked.md", batch / "notes" / "linked.md");
    // A batch whose copying failed has no manifest; one with a broken manifest is ignored too.
    write_file(incoming / "batch-nomani" / "files" / "x.md", "x");
    write_file(incoming / "batch-broken" / "manifest.json", "[{\"mapping_id\": ");
    // This one parses as JSON but has unusable items: a mapping id that climbs out of the batch,
    // and a number where an object belongs.
    write_file(incoming / "batch-wrong" / "manifest.json",
               "[{\"mapping_id\": \"../files\", \"path\": \"x.md\", "
               "\"reason\": \"local_deletion_requires_confirmation\"}, 7]");

    // The damaged batches must not fail the whole call; the good batch beside them still counts.
    auto accepted = staged_deletions(incoming);
    ASSERT_TRUE(accepted) << accepted.error().name();
    // both.md is missing here because a divergent change is not a deletion. The hash for edited.md
    // is that of the changed text, not of the text first staged.
    EXPECT_EQ(*accepted,
              (AcceptedDeletions{
                  {"files", "sub/gone.md", StagingReason::LocalDeletionRequiresConfirmation,
                   *hash_file(dir / "w" / "gone.md")},
                  {"notes", "kept.md", StagingReason::RemoteDeletionRequiresConfirmation,
                   *hash_file(dir / "l" / "kept.md")},
                  {"notes", "edited.md", StagingReason::LocalDeletionRequiresConfirmation,
                   *hash_file(dir / "changed.md")},
              }));

    fs::create_directory_symlink(incoming, dir / "link");
    EXPECT_EQ(staged_deletions(dir / "link").error().code(), "sync_workspace_state_unsafe");
}

TEST(ClearStagedIncomingTest, RemovesOnlyBatchesAndDsStore) {
    TempDir dir;
    const fs::path incoming = dir / "incoming";
    write_file(incoming / "batch-abc123" / "m" / "a.md", "a");
    write_file(incoming / "batch-abc123" / "manifest.json", "[]");
    // The bare prefix with nothing after it counts as a batch too, and is removed.
    fs::create_directories(incoming / "batch-");
    write_file(incoming / ".DS_Store", "x");
    write_file(incoming / "notes.txt", "keep");
    fs::create_directories(incoming / "keep");
    fs::create_directories(incoming / "Batch-upper");
    fs::create_directories(dir / "outside" / "inner");
    write_file(dir / "outside" / "precious.md", "p");
    // Has a batch name but is a link, so it stays in place, and so does the folder it leads to.
    fs::create_directory_symlink(dir / "outside", incoming / "batch-link");
    // A link inside a batch is removed, never followed.
    fs::create_directory_symlink(dir / "outside", incoming / "batch-abc123" / "escape");
    // A name shorter than the prefix must be handled and kept.
    fs::create_directories(incoming / "x");

    ASSERT_TRUE(clear_staged_incoming(incoming));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(incoming)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    // Sorting goes by character code, which puts the capital B first. Batch-upper is kept because
    // the prefix is matched by case.
    EXPECT_EQ(left,
              (std::vector<std::string>{"Batch-upper", "batch-link", "keep", "notes.txt", "x"}));
    // Two links led to this folder, one beside the batches and one inside a removed batch; its
    // content survives both.
    EXPECT_EQ(read_file(dir / "outside" / "precious.md"), "p");
    EXPECT_TRUE(fs::exists(dir / "outside" / "inner"));
}

TEST(ClearStagedIncomingTest, DsStoreFolderStaysAndIncomingMustBeAFolder) {
    TempDir dir;
    // Only a file of this name is cleared; a folder is left alone, even an empty one.
    fs::create_directories(dir / "incoming" / ".DS_Store");
    ASSERT_TRUE(clear_staged_incoming(dir / "incoming"));
    EXPECT_TRUE(fs::is_directory(dir / "incoming" / ".DS_Store"));

    fs::create_directory_symlink(dir / "incoming", dir / "link");
    EXPECT_EQ(clear_staged_incoming(dir / "link").error().code(), "sync_workspace_state_unsafe");
    // A folder that does not exist is an error, not an incoming folder that is already clear.
    EXPECT_EQ(clear_staged_incoming(dir / "gone").error().code(), "sync_io_failed");
}

}  // namespace
}  // namespace kestravon::mapped_sync
