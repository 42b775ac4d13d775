/*
 * Checks how binary files get names that carry a minute, such as report_20240305-1407.pdf, and how
 * those names are settled between a local folder, the repository and the baseline. A path is first
 * split into folder, stem, extension and minute; the same parts can form a name again for another
 * minute, and stepping a minute forward gives the next candidate when a name is taken. The
 * alignment tests build on this: they pass a local inventory that is changed in place, and compare
 * its new keys with the repository and baseline they supplied. The last test looks up a binary by
 * the undated name it has on the local disk.
 */
#include "kestravon/mapped_sync/binary_versions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_tree.h"

namespace kestravon::mapped_sync {
namespace {

using testing::rp;

// The local path comes last here but third in the record, so that repository files and ordinary
// files can leave out both defaults. A local binary passes true and the name it has on disk.
FileRecord record(std::string sha, std::string path, bool binary = false,
                  std::optional<std::string> local_path = std::nullopt) {
    return FileRecord{std::move(sha), std::move(path), std::move(local_path), 1, binary};
}

// Covers both separators, one underscore and the older two, and the names that must not count as
// dated.
TEST(BinaryVersionIdentityTest, ReadsDatedNames) {
    struct Case {
        std::string_view path;
        std::optional<BinaryVersionIdentity> identity;
    };
    // The minute spelled 20240305-1407 in the names below.
    const LocalMinute t{2024, 3, 5, 14, 7};
    // With two underscores one is dropped from the stem, so report__ gives report. In
    // __20240305-1407.pdf the stem is _, since dropping it would leave nothing, and a single
    // leading underscore has no stem and is refused. The extension starts at the last dot, so
    // archive.tar stays whole as a stem, and PDF keeps its case. The digits must form a real date
    // and time: 29 February passes in 2024 but not in 2023.
    const Case cases[] = {
        {"report_20240305-1407.pdf", BinaryVersionIdentity{"", "report", "pdf", t}},
        {"docs/report__20240305-1407.pdf", BinaryVersionIdentity{"docs", "report", "pdf", t}},
        {"a__20240305-1407", BinaryVersionIdentity{"", "a", "", t}},
        {"__20240305-1407.pdf", BinaryVersionIdentity{"", "_", "pdf", t}},
        {"archive.tar_20240305-1407.gz", BinaryVersionIdentity{"", "archive.tar", "gz", t}},
        {"x/y/Scan_20240229-2359.PDF",
         BinaryVersionIdentity{"x/y", "Scan", "PDF", LocalMinute{2024, 2, 29, 23, 59}}},
        {"_20240305-1407.pdf", std::nullopt},
        {"report_20241305-1407.pdf", std::nullopt},  // month 13
        {"report_20240305-2460.pdf", std::nullopt},
        {"report_20230229-1200.pdf", std::nullopt},  // not a leap year
        {"report-20240305-1407.pdf", std::nullopt},
        {"report_2024030501407.pdf", std::nullopt},
        {"report.pdf", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(binary_version_identity(c.path), c.identity) << c.path;
    }
}

TEST(BinaryVersionIdentityTest, FormsDatedNames) {
    auto legacy = binary_version_identity("docs/report__20240305-1407.pdf");
    ASSERT_TRUE(legacy);
    // Reading accepts two underscores but forming writes one, so a legacy name does not come back
    // unchanged from this round trip.
    auto name = legacy->path_at(legacy->time);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->str(), "docs/report_20240305-1407.pdf");

    // An empty folder must add no slash and an empty extension no dot. The minute comes from the
    // argument, not from the identity's own time, which is left blank here.
    BinaryVersionIdentity scan{"", "scan", "", {}};
    EXPECT_EQ(scan.path_at(LocalMinute{2024, 3, 5, 14, 7})->str(), "scan_20240305-1407");

    // A colon is not allowed in Windows file names, so forming this path yields an error instead
    // of a name.
    BinaryVersionIdentity bad{"", "bad:name", "pdf", {}};
    auto refused = bad.path_at(LocalMinute{2024, 3, 5, 14, 7});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<MappedSyncError::PortablePathUnsupported>());
}

TEST(LocalMinuteTest, NextCrossesHoursDaysMonthsAndYears) {
    struct Case {
        LocalMinute from;
        std::optional<LocalMinute> to;
    };
    // The carry runs from minute to hour, day, month and year, with the leap day deciding between
    // 29 February and 1 March. After the last minute of 9999 there is no next one, as the
    // eight-digit date has no room for a fifth digit of the year.
    const Case cases[] = {
        {{2024, 3, 5, 14, 7}, LocalMinute{2024, 3, 5, 14, 8}},
        {{2024, 3, 5, 14, 59}, LocalMinute{2024, 3, 5, 15, 0}},
        {{2024, 2, 28, 23, 59}, LocalMinute{2024, 2, 29, 0, 0}},
        {{2023, 2, 28, 23, 59}, LocalMinute{2023, 3, 1, 0, 0}},
        {{2024, 12, 31, 23, 59}, LocalMinute{2025, 1, 1, 0, 0}},
        {{9999, 12, 31, 23, 59}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.from.next(), c.to) << c.from.format();
    }
}

// Every case starts from one local binary, report.pdf, listed as report_20240305-1407.pdf, and
// varies what the repository and the baseline know.
TEST(AlignProjectBinaryInventoryTest, Table) {
    // Three different contents; the local file has X, while Y and Z occupy names it may not take.
    const std::string X(64, 'a');
    const std::string Y(64, 'b');
    const std::string Z(64, 'c');
    struct Case {
        const char* name;
        Inventory remote;
        BaselineEntries baseline;
        std::string local_sha;
        std::string expected_name;
    };
    // A name matches when folder, stem, extension without regard to case, and content all agree.
    // Matches in the baseline win over those in the repository, and within either one the
    // inventory's own name wins over others. Without a match the minute moves on past names held
    // for other content: with 1407 taken by Y and 1408 by Z, the file becomes 1409.
    const Case cases[] = {
        {"empty repository keeps the name", {}, {}, X, "report_20240305-1407.pdf"},
        {"same content under an older dated name",
         {{rp("report_20230101-0900.pdf"), record(X, "/w/report_20230101-0900.pdf")}},
         {},
         X,
         "report_20230101-0900.pdf"},
        {"legacy form, extension case ignored",
         {{rp("report__20230101-0900.PDF"), record(X, "/w/report__20230101-0900.PDF")}},
         {},
         X,
         "report__20230101-0900.PDF"},
        {"minute taken by other content moves on",
         {{rp("report_20240305-1407.pdf"), record(Y, "/w/a")}},
         {},
         X,
         "report_20240305-1408.pdf"},
        {"several minutes taken",
         {{rp("report_20240305-1407.pdf"), record(Y, "/w/a")},
          {rp("report_20240305-1408.pdf"), record(Z, "/w/b")}},
         {},
         X,
         "report_20240305-1409.pdf"},
        {"same name with the same content stays",
         {{rp("report_20240305-1407.pdf"), record(X, "/w/a")}},
         {},
         X,
         "report_20240305-1407.pdf"},
        {"another stem does not match",
         {{rp("summary_20230101-0900.pdf"), record(X, "/w/a")}},
         {},
         X,
         "report_20240305-1407.pdf"},
        {"another folder does not match",
         {{rp("old/report_20230101-0900.pdf"), record(X, "/w/a")}},
         {},
         X,
         "report_20240305-1407.pdf"},
        // The repository's file was overwritten in place: the unchanged local file keeps the
        // name that holds its content in the baseline, and so receives the new content.
        {"the baseline's name of the content, overwritten in the repository",
         {{rp("report_20240305-1407.pdf"), record(Y, "/w/a")}},
         {{"report_20240305-1407.pdf", X}},
         X,
         "report_20240305-1407.pdf"},
        {"the baseline's older name of the content",
         {{rp("report_20230101-0900.pdf"), record(Y, "/w/a")}},
         {{"report_20230101-0900.pdf", X}},
         X,
         "report_20230101-0900.pdf"},
        {"the baseline before the repository",
         {{rp("report_20231111-1000.pdf"), record(X, "/w/a")}},
         {{"report_20230101-0900.pdf", X}},
         X,
         "report_20230101-0900.pdf"},
        {"the inventory's own name before the baseline's others",
         {},
         {{"report_20230101-0900.pdf", X}, {"report_20240305-1407.pdf", X}},
         X,
         "report_20240305-1407.pdf"},
        {"the inventory's own name before the repository's others",
         {{rp("report_20230101-0900.pdf"), record(X, "/w/a")},
          {rp("report_20240305-1407.pdf"), record(X, "/w/b")}},
         {},
         X,
         "report_20240305-1407.pdf"},
        {"the baseline of another stem does not match",
         {},
         {{"summary_20230101-0900.pdf", X}},
         X,
         "report_20240305-1407.pdf"},
        // An edit of that version, or a version the repository dropped since: a name recorded
        // for other content is not given to this one.
        {"a name the baseline holds for other content is taken",
         {},
         {{"report_20240305-1407.pdf", Y}},
         X,
         "report_20240305-1408.pdf"},
    };
    for (const Case& c : cases) {
        // Rebuilt for every case because the alignment changes the inventory it is given.
        Inventory local{{rp("report_20240305-1407.pdf"),
                         record(c.local_sha, "/l/report.pdf", true, "report.pdf")}};
        ASSERT_TRUE(align_project_binary_inventory(local, c.remote, c.baseline)) << c.name;
        // Must come before the reads through begin(), which need an entry to exist.
        ASSERT_EQ(local.size(), 1U) << c.name;
        EXPECT_EQ(local.begin()->first.str(), c.expected_name) << c.name;
        EXPECT_TRUE(local.begin()->second.binary);
        // Alignment changes the key alone: the local path must go on naming the file as it is on
        // disk, or the run could no longer find it.
        EXPECT_EQ(local.begin()->second.local_path, "report.pdf");
    }
}

// Versions received from another device are binaries under their own names: unchanged they keep
// them, also when they hold one content; an edited one moves on to a name of its own.
TEST(AlignProjectBinaryInventoryTest, ReceivedVersionsKeepTheirNamesUntilEdited) {
    const std::string X(64, 'a');
    const std::string Y(64, 'b');
    // For a received version the name on disk is already the dated one, so key and local path
    // start out equal.
    auto received = [](const std::string& sha, const std::string& name) {
        return record(sha, "/l/" + name, true, name);
    };
    // The first two hold the same content X; the third was edited to Y, while the repository and
    // the baseline both still have X under its name.
    Inventory local{
        {rp("report_20230101-0900.pdf"), received(X, "report_20230101-0900.pdf")},
        {rp("report_20240305-1407.pdf"), received(X, "report_20240305-1407.pdf")},
        {rp("report_20240306-0800.pdf"), received(Y, "report_20240306-0800.pdf")},
    };
    const Inventory remote{
        {rp("report_20230101-0900.pdf"), record(X, "/w/a")},
        {rp("report_20240305-1407.pdf"), record(X, "/w/b")},
        {rp("report_20240306-0800.pdf"), record(X, "/w/c")},
    };
    const BaselineEntries baseline{{"report_20230101-0900.pdf", X},
                                   {"report_20240305-1407.pdf", X},
                                   {"report_20240306-0800.pdf", X}};
    ASSERT_TRUE(align_project_binary_inventory(local, remote, baseline));
    // Maps each aligned name to the file on disk behind it, which shows a rename of the key
    // without one of the file.
    std::map<std::string, std::string> names;
    for (const auto& [path, r] : local) {
        names[path.str()] = *r.local_path;
    }
    // The first two both match either dated name by content, and stay apart because a file's own
    // name is preferred. The third finds 0800 held for X and moves on to 0801, while its file on
    // disk is still called 0800.
    EXPECT_EQ(names, (std::map<std::string, std::string>{
                         {"report_20230101-0900.pdf", "report_20230101-0900.pdf"},
                         {"report_20240305-1407.pdf", "report_20240305-1407.pdf"},
                         {"report_20240306-0801.pdf", "report_20240306-0800.pdf"}}));
}

TEST(AlignProjectBinaryInventoryTest, TwoLocalFilesOnOneDatedNameAreRefused) {
    const std::string X(64, 'a');
    // report.pdf and report.PDF modified at different minutes get different names, but both hold
    // the content the repository keeps under one dated name.
    Inventory local{
        {rp("report_20240305-1407.pdf"), record(X, "/l/report.pdf", true, "report.pdf")},
        {rp("report_20240306-0900.PDF"), record(X, "/l/report.PDF", true, "report.PDF")},
    };
    // Both local files match this one entry, since the case of the extension is ignored, so both
    // would move to the same key.
    Inventory remote{{rp("report_20230101-0900.pdf"), record(X, "/w/r")}};
    // Refusing is the way to keep both files: an inventory holds one record per key, so one of
    // them would otherwise drop out of the run.
    auto aligned = align_project_binary_inventory(local, remote, {});
    ASSERT_FALSE(aligned);
    EXPECT_TRUE(aligned.error().is<MappedSyncError::PortablePathUnsupported>());

    // A local ordinary file already holding the dated name is not silently replaced either.
    Inventory with_ordinary{
        {rp("report_20230101-0900.pdf"), record(X, "/l/report_20230101-0900.pdf")},
        {rp("report_20240305-1407.pdf"), record(X, "/l/report.pdf", true, "report.pdf")},
    };
    // Equal content does not help: the key already belongs to a record that is not a binary, and
    // the binary may not take it over.
    aligned = align_project_binary_inventory(with_ordinary, remote, {});
    ASSERT_FALSE(aligned);
    EXPECT_TRUE(aligned.error().is<MappedSyncError::PortablePathUnsupported>());
}

// Without a minute in the key there is no identity to match or to step forward, so the alignment
// reports an error rather than leave the entry as it is.
TEST(AlignProjectBinaryInventoryTest, ABinaryWithoutADatedNameIsRefused) {
    Inventory local{
        {rp("report.pdf"), record(std::string(64, 'a'), "/l/report.pdf", true, "report.pdf")}};
    auto aligned = align_project_binary_inventory(local, {}, {});
    ASSERT_FALSE(aligned);
    EXPECT_TRUE(aligned.error().is<MappedSyncError::PortablePathUnsupported>());
}

// An undated name in a shared-files mapping leads to the binary listed under its dated name; the
// other lookups must all come back empty.
TEST(LegacyProjectBinaryLocalTest, FindsTheBinaryOfAnUndatedCopy) {
    Inventory local{
        {rp("a.md"), record(std::string(64, 'e'), "/l/a.md")},
        {rp("report_20240305-1407.pdf"),
         record(std::string(64, 'a'), "/l/report.pdf", true, "report.pdf")},
    };
    const FileRecord* found =
        legacy_project_binary_local(store::WorkspaceMappingKind::SharedFiles, "report.pdf", local);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->path, "/l/report.pdf");
    // The dated name is the inventory's own key, not an undated copy, so this lookup finds
    // nothing.
    EXPECT_EQ(legacy_project_binary_local(store::WorkspaceMappingKind::SharedFiles,
                                          "report_20240305-1407.pdf", local),
              nullptr);
    // The same name and inventory as in the successful lookup: the mapping's kind alone rules it
    // out.
    EXPECT_EQ(legacy_project_binary_local(store::WorkspaceMappingKind::KnowledgeBase, "report.pdf",
                                          local),
              nullptr);
    // The file is in the inventory under exactly this name, but it is not a binary and so has no
    // dated form to be found by.
    EXPECT_EQ(legacy_project_binary_local(store::WorkspaceMappingKind::SharedFiles, "a.md", local),
              nullptr);
}

}  // namespace
}  // namespace kestravon::mapped_sync
