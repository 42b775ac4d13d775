/*
 * Builds one ProjectFolder from a data root and an id, then compares the path each listed accessor
 * gives with a literal string. Every expected value starts from the root, "workspaces" and the id,
 * so renaming an entry of the layout fails here.
 */
#include "kestravon/data_root/project_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kestravon::data_root {
namespace {

TEST(ProjectFolder, NamesEveryEntryOfTheLayout) {
    const ProjectFolder folder("/Users/a/Library/Application Support/Kestravon",
                               "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e34");
    // Spelled out instead of read from folder.path(), so a wrong prefix cannot match itself.
    const std::string w =
        "/Users/a/Library/Application Support/Kestravon/workspaces/"
        "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e34";
    struct Case {
        std::filesystem::path actual;
        std::string expected;
    };
    const Case cases[] = {
        {folder.path(), w},
        {folder.repo(), w + "/repo"},
        {folder.incoming(), w + "/incoming"},
        {folder.baseline_file(), w + "/baseline.json"},
        {folder.previous_baseline_file(), w + "/baseline.previous.json"},
        {folder.pending_baseline_file(), w + "/baseline.pending.json"},
        {folder.received_baseline_file(), w + "/baseline.received.json"},
        {folder.converted_baseline_file(), w + "/baseline.converted.json"},
        {folder.copies_file(), w + "/copies.json"},
        {folder.file_hashes_file(), w + "/file-hashes.json"},
        {folder.activity_file(), w + "/activity.json"},
        {folder.recovery(), w + "/recovery"},
        {folder.scratch(), w + "/scratch"},
        {folder.worktree_undo(), w + "/worktree-undo"},
        {folder.saved_readme_file(), w + "/readme.saved"},
        {folder.saved_readme_base_file(), w + "/readme.saved.base"},
    };
    for (const Case& c : cases) {
        // The comparison is on exact text: "/repo/" would fail against "/repo". A mismatch does
        // not end the loop, so one run reports every wrong path.
        EXPECT_EQ(c.actual.string(), c.expected);
    }
}

}  // namespace
}  // namespace kestravon::data_root
