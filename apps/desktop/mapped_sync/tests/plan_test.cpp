/*
 * Checks what plan_mapping decides when a baseline of content hashes is compared with the
 * inventories of a local folder and its repository counterpart. Most tests build those inventories
 * by hand, with invented hashes and paths, let plan_mapping fill a ReconcileActions, and compare
 * it with expected lines through describe. Two tests go further: they write real trees, take
 * inventories with inventory(), carry out the planned copies or removals, then plan again to show
 * that the result has settled. The baseline drives the outcome throughout, since the same two
 * files can mean an edit, a deletion or a conflict depending on what it recorded.
 */
#include "kestravon/mapped_sync/plan.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "kestravon/mapped_sync/binary_versions.h"
#include "kestravon/mapped_sync/confined_removal.h"
#include "kestravon/mapped_sync/file_copy.h"
#include "kestravon/support/sha256.h"
#include "test_tree.h"

namespace kestravon::mapped_sync {
namespace {

namespace fs = std::filesystem;
using testing::kCode;
using testing::kKnowledge;
using testing::kShared;
using testing::rp;
using testing::TempDir;
using testing::write_file;

// Sixty-four characters is the length of a SHA-256 digest in hex, so 'A' stands for one content
// and 'B' for another. Letters such as 'X' are not hex digits, so these values work only as tokens
// that are equal or different.
std::string hash_of(char version) {
    return std::string(64, version);
}

// The tests that use these two folders never create them; what they feed to the planner is in the
// inventory records, which carry their own absolute paths.
const fs::path kLocal = "/local";
const fs::path kRemote = "/repo/part";
constexpr OneSidedDeletions kStage = OneSidedDeletions::Stage;
constexpr OneSidedDeletions kAccept = OneSidedDeletions::Accept;

// One line per planned action, in list order, then the facts and the conflict count.
std::vector<std::string> describe(const ReconcileActions& a) {
    // Expected vectors have to follow this fixed order of kinds: uploads, remote removals,
    // downloads, local removals, staged entries, facts, conflicts. A plan with nothing to do gives
    // an empty vector, because the conflict line is left out at zero; that is why {} in the tables
    // below means "no action and no fact".
    std::vector<std::string> out;
    for (const auto& u : a.uploads) {
        out.push_back("upload " + u.source.string() + " -> " + u.destination.string());
    }
    for (const auto& r : a.remote_removals) {
        out.push_back("remote_removal " + r.file.string() + " in " + r.root.string());
    }
    // The root is printed with the destination because the two are planned separately: for an
    // attachment the root is not the mapped folder, and a wrong one would go unnoticed if just the
    // destination were compared.
    for (const auto& d : a.downloads) {
        out.push_back("download " + d.source.string() + " -> " + d.destination.string() + " in " +
                      d.root.string());
    }
    for (const auto& r : a.local_removals) {
        out.push_back("local_removal " + r.file.string() + " in " + r.root.string());
    }
    for (const auto& s : a.staged) {
        out.push_back("stage " + s.mapping_id + " " + s.path.str() + " " + s.source.string() + " " +
                      std::string(staging_reason_text(s.reason)));
    }
    for (const auto& f : a.facts) {
        out.push_back("fact " + f.path + " " +
                      std::string(change_review::change_operation_word(f.operation)) + " " +
                      std::string(change_review::change_origin_word(f.origin)));
    }
    if (a.conflicts != 0) {
        out.push_back("conflicts " + std::to_string(a.conflicts));
    }
    return out;
}

struct Side {
    char version = 0;  // 0: absent
};

// Runs one path through combinations of baseline, local and remote content. Take "local deletion":
// b and r are 'A' and l is absent, so the repository still holds what the baseline recorded and
// the file is gone locally. With kStage the repository copy is staged for confirmation; with
// kAccept, in the next row, the same input becomes a remote removal.
TEST(PlanMappingTest, DecisionTable) {
    // B, L, R as content versions ('\0' = absent) of one path a.md.
    struct Case {
        const char* name;
        store::WorkspaceMappingKind kind;
        OneSidedDeletions deletions;
        // A zero means the path gets no entry in that map at all, which is how absence is
        // expressed to plan_mapping; there is no record with an empty hash.
        char b, l, r;
        std::vector<std::string> expected;
    };
    const std::string L = "/local/a.md";
    const std::string R = "/repo/part/a.md";
    const std::string up = "upload " + L + " -> " + R;
    const std::string down = "download " + R + " -> " + L + " in /local";
    const std::string rm_remote = "remote_removal " + R + " in /repo/part";
    const std::string rm_local = "local_removal " + L + " in /local";
    // The source is the file that still exists, so a remote deletion stages L and a local one
    // stages R. Where both sides have a file and the row is staged, the repository copy R is the
    // one named.
    auto stage = [](const std::string& source, const char* reason) {
        return "stage m a.md " + source + " " + reason;
    };
    // Two rules are easy to miss here. In a code context the repository never changes the local
    // folder: new, changed and deleted remote files are staged as conflicts even with kAccept,
    // while a local deletion crosses over even with kStage. And a one-sided deletion waiting for
    // confirmation yields a fact but does not add to the conflict count, unlike a divergent
    // change.
    const std::vector<Case> cases = {
        {"new local file", kShared, kStage, 0, 'A', 0, {up, "fact a.md added local"}},
        {"created alike on both sides", kShared, kStage, 0, 'A', 'A', {}},
        {"created differently on both sides",
         kShared,
         kStage,
         0,
         'A',
         'B',
         {stage(R, "divergent_change"), "fact a.md conflicted both", "conflicts 1"}},
        {"new remote file", kKnowledge, kStage, 0, 0, 'A', {down, "fact a.md added github"}},
        {"new remote file in a code context",
         kCode,
         kStage,
         0,
         0,
         'A',
         {stage(R, "code_context_remote_change"), "fact a.md conflicted github", "conflicts 1"}},
        {"deleted on both sides", kShared, kStage, 'A', 0, 0, {}},
        {"local deletion",
         kShared,
         kStage,
         'A',
         0,
         'A',
         {stage(R, "local_deletion_requires_confirmation"), "fact a.md deleted local"}},
        {"local deletion, accepted",
         kKnowledge,
         kAccept,
         'A',
         0,
         'A',
         {rm_remote, "fact a.md deleted local"}},
        {"local deletion in a code context, not accepted",
         kCode,
         kStage,
         'A',
         0,
         'A',
         {rm_remote, "fact a.md deleted local"}},
        {"deleted locally, changed remotely",
         kShared,
         kAccept,
         'A',
         0,
         'B',
         {stage(R, "divergent_change"), "fact a.md conflicted both", "conflicts 1"}},
        {"remote deletion",
         kShared,
         kStage,
         'A',
         'A',
         0,
         {stage(L, "remote_deletion_requires_confirmation"), "fact a.md deleted github"}},
        {"remote deletion, accepted",
         kKnowledge,
         kAccept,
         'A',
         'A',
         0,
         {rm_local, "fact a.md deleted github"}},
        {"remote deletion in a code context, even accepted",
         kCode,
         kAccept,
         'A',
         'A',
         0,
         {stage(L, "code_context_remote_change"), "fact a.md conflicted github", "conflicts 1"}},
        {"changed locally, deleted remotely",
         kKnowledge,
         kStage,
         'A',
         'B',
         0,
         {stage(L, "divergent_deletion"), "fact a.md conflicted both", "conflicts 1"}},
        {"unchanged", kCode, kStage, 'A', 'A', 'A', {}},
        {"remote change", kShared, kStage, 'A', 'A', 'B', {down, "fact a.md modified github"}},
        {"remote change in a code context",
         kCode,
         kAccept,
         'A',
         'A',
         'B',
         {stage(R, "code_context_remote_change"), "fact a.md conflicted github", "conflicts 1"}},
        {"local change", kCode, kStage, 'A', 'B', 'A', {up, "fact a.md modified local"}},
        {"same change on both sides", kShared, kStage, 'A', 'B', 'B', {}},
        {"different changes on both sides",
         kKnowledge,
         kAccept,
         'A',
         'B',
         'C',
         {stage(R, "divergent_change"), "fact a.md conflicted both", "conflicts 1"}},
    };
    for (const Case& c : cases) {
        auto m = testing::mapping("m", c.kind, kLocal);
        Inventory local;
        Inventory remote;
        BaselineEntries base;
        // The local record has size 1 and the remote one size 2 on purpose of the comparison:
        // "created alike on both sides" still expects an empty plan, so equality has to rest on
        // the hash and not on the size.
        if (c.l != 0) {
            local[rp("a.md")] = FileRecord{hash_of(c.l), L, std::nullopt, 1, false};
        }
        if (c.r != 0) {
            remote[rp("a.md")] = FileRecord{hash_of(c.r), R, std::nullopt, 2, false};
        }
        if (c.b != 0) {
            base["a.md"] = hash_of(c.b);
        }
        // A new ReconcileActions for each row keeps the actions of one case out of the next, since
        // plan_mapping writes into the object it is given.
        ReconcileActions actions;
        ASSERT_TRUE(plan_mapping(m, kRemote, base, local, remote, actions, c.deletions)) << c.name;
        EXPECT_EQ(describe(actions), c.expected) << c.name;
    }
}

TEST(PlanMappingTest, LegacyCopiesAndOlderDatedVersions) {
    const std::string X = hash_of('X');
    const std::string Y = hash_of('Y');
    // This record is stored under the key report_20240305-1407.pdf although the file on disk is
    // report.pdf. An upload therefore reads the plain name and writes the dated one, and the third
    // field keeps the plain name so that an undated copy in the repository can be related to it.
    const FileRecord binary{X, "/local/report.pdf", "report.pdf", 5, true};
    struct Case {
        const char* name;
        OneSidedDeletions deletions;
        std::optional<std::string> base;    // of report.pdf in the repository
        std::optional<std::string> remote;  // of report.pdf in the repository
        std::vector<std::string> expected;
    };
    const std::string dated_upload =
        "upload /local/report.pdf -> /repo/part/report_20240305-1407.pdf";
    const std::string dated_fact = "fact report_20240305-1407.pdf added local";
    // The dated version is uploaded in all four rows; what varies is the fate of the undated copy.
    // If its hash equals the local one it is removed, even under kStage, because the same content
    // arrives under the dated name. If it differs and has no baseline, it is staged as a conflict.
    // If it differs but matches its baseline (Y, Y), it stays where it is, even under kAccept, and
    // is not taken for a local deletion.
    const std::vector<Case> cases = {
        {"new legacy copy, same content",
         kStage,
         std::nullopt,
         X,
         {dated_upload, "remote_removal /repo/part/report.pdf in /repo/part",
          "fact report.pdf deleted local", dated_fact}},
        {"new legacy copy, other content",
         kStage,
         std::nullopt,
         Y,
         {dated_upload, "stage m report.pdf /repo/part/report.pdf legacy_binary_divergent_change",
          "fact report.pdf conflicted both", dated_fact, "conflicts 1"}},
        {"unchanged legacy copy, same content",
         kStage,
         X,
         X,
         {dated_upload, "remote_removal /repo/part/report.pdf in /repo/part",
          "fact report.pdf deleted local", dated_fact}},
        {"unchanged legacy copy, other content", kAccept, Y, Y, {dated_upload, dated_fact}},
    };
    for (const Case& c : cases) {
        auto m = testing::mapping("m", kShared, kLocal);
        Inventory local{{rp("report_20240305-1407.pdf"), binary}};
        Inventory remote;
        BaselineEntries base;
        if (c.remote) {
            remote[rp("report.pdf")] =
                FileRecord{*c.remote, "/repo/part/report.pdf", std::nullopt, 5, false};
        }
        if (c.base) {
            base["report.pdf"] = *c.base;
        }
        ReconcileActions actions;
        ASSERT_TRUE(plan_mapping(m, kRemote, base, local, remote, actions, c.deletions)) << c.name;
        EXPECT_EQ(describe(actions), c.expected) << c.name;
    }

    // The facts of a legacy conflict carry the local binary as the version before.
    {
        Inventory local{{rp("report_20240305-1407.pdf"), binary}};
        Inventory remote{{rp("report.pdf"), FileRecord{Y, "/repo/part/report.pdf", {}, 7, false}}};
        ReconcileActions actions;
        ASSERT_TRUE(plan_mapping(testing::mapping("m", kShared, kLocal), kRemote, {}, local, remote,
                                 actions, kStage));
        // The first fact belongs to report.pdf, because facts come out sorted by path and '.'
        // sorts before the '_' of report_20240305-1407.pdf. The sizes differ, 5 locally and 7 in
        // the repository, so the check on after shows that it really describes the repository
        // copy.
        const change_review::ChangeFact& fact = actions.facts.front();
        ASSERT_TRUE(fact.before && fact.after);
        EXPECT_EQ(fact.before->file_path, "/local/report.pdf");
        EXPECT_EQ(fact.before->hash, X);
        EXPECT_EQ(fact.after->size, 7U);
    }

    // The repository deleted the dated version: the removal names the local file itself.
    {
        Inventory local{{rp("report_20240305-1407.pdf"), binary}};
        ReconcileActions actions;
        ASSERT_TRUE(plan_mapping(testing::mapping("m", kShared, kLocal), kRemote,
                                 {{"report_20240305-1407.pdf", X}}, local, {}, actions, kAccept));
        // The two lines name different paths: the removal needs the real local file, report.pdf,
        // while the fact reports the repository path that was deleted, which is the dated name.
        EXPECT_EQ(describe(actions),
                  (std::vector<std::string>{"local_removal /local/report.pdf in /local",
                                            "fact report_20240305-1407.pdf deleted github"}));
    }

    // An older dated version of a binary that still exists locally stays in the repository;
    // one whose binary is gone locally is a local deletion like any other.
    for (OneSidedDeletions deletions : {kStage, kAccept}) {
        const std::string old_hash = hash_of('O');
        Inventory local{{rp("report_20240305-1407.pdf"), binary}};
        // The older version ends in .PDF while the local file ends in .pdf, so this also requires
        // that a dated name is matched to its binary without regard to the letter case of the
        // extension.
        Inventory remote{
            {rp("report_20240305-1407.pdf"),
             FileRecord{X, "/repo/part/report_20240305-1407.pdf", {}, 5, false}},
            {rp("report_20230101-0900.PDF"),
             FileRecord{old_hash, "/repo/part/report_20230101-0900.PDF", {}, 5, false}},
            {rp("gone_20230101-0900.pdf"),
             FileRecord{old_hash, "/repo/part/gone_20230101-0900.pdf", {}, 5, false}},
        };
        // All three baseline hashes equal the repository's, so by hashes alone both older files
        // would look deleted locally. Only the gone_ file may be treated that way;
        // report_20230101-0900.PDF has to be missing from the expected lines in both deletion
        // modes, since report.pdf is still there.
        BaselineEntries base{{"report_20240305-1407.pdf", X},
                             {"report_20230101-0900.PDF", old_hash},
                             {"gone_20230101-0900.pdf", old_hash}};
        ReconcileActions actions;
        ASSERT_TRUE(plan_mapping(testing::mapping("m", kShared, kLocal), kRemote, base, local,
                                 remote, actions, deletions));
        std::vector<std::string> expected =
            deletions == kAccept ? std::vector<std::string>{"remote_removal /repo/part/gone_20230101-0900.pdf in "
                                              "/repo/part",
                                              "fact gone_20230101-0900.pdf deleted local"}
                   : std::vector<std::string>{"stage m gone_20230101-0900.pdf "
                                              "/repo/part/gone_20230101-0900.pdf "
                                              "local_deletion_requires_confirmation",
                                              "fact gone_20230101-0900.pdf deleted local"};
        EXPECT_EQ(describe(actions), expected) << (deletions == kAccept);
    }
}

// A dated name whose local file is a binary under another name of its own: a new version from
// the repository replaces that file (as the plan saw it), and a file the plan moved to a new
// version keeps the name it was received under.
TEST(PlanMappingTest, VersionsUnderTheNameOfAnotherLocalFile) {
    const std::string X = hash_of('X');
    const std::string Y = hash_of('Y');
    const auto m = testing::mapping("m", kShared, kLocal);
    // The baseline used below holds X for the dated name, so this file counts as unchanged and the
    // repository's Y as the newer content. The download must land on /local/report.pdf; writing it
    // to the dated name would leave the old binary beside the new one.
    const FileRecord original{X, "/local/report.pdf", "report.pdf", 5, true};
    const FileRecord overwritten{Y, "/repo/part/report_20240305-1407.pdf", {}, 5, false};
    {
        Inventory local{{rp("report_20240305-1407.pdf"), original}};
        Inventory remote{{rp("report_20240305-1407.pdf"), overwritten}};
        ReconcileActions actions;
        ASSERT_TRUE(plan_mapping(m, kRemote, {{"report_20240305-1407.pdf", X}}, local, remote,
                                 actions, kStage));
        EXPECT_EQ(describe(actions),
                  (std::vector<std::string>{
                      "download /repo/part/report_20240305-1407.pdf -> /local/report.pdf in /local",
                      "fact report_20240305-1407.pdf modified github"}));
        ASSERT_EQ(actions.downloads.size(), 1U);
        // The download carries the complete local record the plan was based on, not just a path,
        // so the state that was about to be replaced stays known to whoever applies it.
        EXPECT_EQ(actions.downloads[0].expected.seen, original);

        // That download lands on report.pdf, so a repository Report.pdf meets it there.
        remote[rp("Report.pdf")] = FileRecord{X, "/repo/part/Report.pdf", {}, 5, false};
        // Report.pdf has no baseline and would be a plain download by itself. It clashes with a
        // destination rather than with a repository name: the dated file is headed for report.pdf,
        // which a case-insensitive disk cannot tell from Report.pdf. Both are staged and neither
        // is downloaded, so no winner is picked.
        ReconcileActions clash;
        ASSERT_TRUE(plan_mapping(m, kRemote, {{"report_20240305-1407.pdf", X}}, local, remote,
                                 clash, kStage));
        EXPECT_TRUE(clash.downloads.empty());
        // Collecting the paths in a set leaves the order of the two staged entries out of the
        // check.
        std::set<std::string> staged;
        for (const StagedEntry& entry : clash.staged) {
            EXPECT_EQ(entry.reason, StagingReason::PortableNameConflict);
            staged.insert(entry.path.str());
        }
        EXPECT_EQ(staged, (std::set<std::string>{"Report.pdf", "report_20240305-1407.pdf"}));
    }

    // The received report_20240305-1407.pdf, edited, travels as the next version; the version
    // it was received as is left where it is in the repository.
    const FileRecord edited{Y, "/local/report_20240305-1407.pdf", "report_20240305-1407.pdf", 5,
                            true};
    const FileRecord received{X, "/repo/part/report_20240305-1407.pdf", {}, 5, false};
    Inventory local{{rp("report_20240305-1408.pdf"), edited}};
    Inventory remote{{rp("report_20240305-1407.pdf"), received}};
    const std::string upload =
        "upload /local/report_20240305-1407.pdf -> /repo/part/report_20240305-1408.pdf";
    ReconcileActions edit;
    // No local entry has the 1407 key, the repository still matches the baseline, and deletions
    // are accepted, which for an ordinary path would mean a remote removal. None is expected,
    // because the local file bears that very name. Using kAccept makes the case strict: with
    // kStage a mistaken deletion would merely be staged.
    ASSERT_TRUE(
        plan_mapping(m, kRemote, {{"report_20240305-1407.pdf", X}}, local, remote, edit, kAccept));
    EXPECT_EQ(describe(edit),
              (std::vector<std::string>{upload, "fact report_20240305-1408.pdf added local"}));

    // Without a completed run that recorded the repository's version, both sides added that
    // name differently: it is staged, never copied over the local file.
    ReconcileActions first;
    // Inventories are the same as in the case above; the empty baseline alone turns the
    // repository's 1407 file from a known earlier version into a conflict. The upload of the 1408
    // version is unaffected by it.
    ASSERT_TRUE(plan_mapping(m, kRemote, {}, local, remote, first, kAccept));
    EXPECT_EQ(describe(first), (std::vector<std::string>{
                                   upload,
                                   "stage m report_20240305-1407.pdf "
                                   "/repo/part/report_20240305-1407.pdf divergent_change",
                                   "fact report_20240305-1407.pdf conflicted both",
                                   "fact report_20240305-1408.pdf added local", "conflicts 1"}));
}

// The sides are joined by the names a case-insensitive, normalising disk sees: names that would
// meet on one side are staged with both versions instead of being copied across, while a
// rename or a replacement that removes the old name first goes through once its deletion is
// accepted.
TEST(PlanMappingTest, NamesThatWouldMeetOnOneSide) {
    struct File {
        const char* path;
        char version;
    };
    struct Case {
        const char* name;
        std::vector<File> base, local, remote;
        OneSidedDeletions deletions;
        std::vector<std::string> expected;
    };
    // Both names show as the same word: the first stores the accented letter as one code point,
    // the second as a plain e followed by a combining accent. Their bytes differ, so a byte-wise
    // comparison would treat them as two files. The table keeps pointers from c_str(), so these
    // strings must outlive it.
    const std::string nfc = "caf\xc3\xa9.md";
    const std::string nfd = "cafe\xcc\x81.md";
    // Equal content does not excuse a clash: the twins in two normal forms share the hash 'A' and
    // are still staged. Nor do the file names have to match, as Docs/a.md and docs/b.md meet
    // through their folders. In the unaccepted rename the old name waits as a deletion, which is
    // no conflict, and the new name is held back because the old one still occupies its place, so
    // the count is 1 and not 2.
    const std::vector<Case> cases = {
        {"twins created on both sides",
         {},
         {{"report.txt", 'A'}},
         {{"Report.txt", 'B'}},
         kStage,
         {"stage m Report.txt /repo/part/Report.txt portable_name_conflict",
          "stage m report.txt /local/report.txt portable_name_conflict",
          "fact Report.txt conflicted both", "fact report.txt conflicted both", "conflicts 2"}},
        {"twins in another normal form",
         {},
         {{nfc.c_str(), 'A'}},
         {{nfd.c_str(), 'A'}},
         kAccept,
         {"stage m " + nfd + " /repo/part/" + nfd + " portable_name_conflict",
          "stage m " + nfc + " /local/" + nfc + " portable_name_conflict",
          "fact " + nfd + " conflicted both", "fact " + nfc + " conflicted both", "conflicts 2"}},
        {"folders of one name in two letter cases",
         {},
         {{"Docs/a.md", 'A'}},
         {{"docs/b.md", 'B'}},
         kStage,
         {"stage m Docs/a.md /local/Docs/a.md portable_name_conflict",
          "stage m docs/b.md /repo/part/docs/b.md portable_name_conflict",
          "fact Docs/a.md conflicted both", "fact docs/b.md conflicted both", "conflicts 2"}},
        {"a new file and a new folder of one name",
         {},
         {{"a", 'A'}},
         {{"a/b.md", 'B'}},
         kStage,
         {"stage m a /local/a portable_name_conflict",
          "stage m a/b.md /repo/part/a/b.md portable_name_conflict", "fact a conflicted both",
          "fact a/b.md conflicted both", "conflicts 2"}},
        {"renamed locally by letter case, deletion not yet accepted",
         {{"Report.txt", 'A'}},
         {{"report.txt", 'A'}},
         {{"Report.txt", 'A'}},
         kStage,
         {"stage m Report.txt /repo/part/Report.txt local_deletion_requires_confirmation",
          "stage m report.txt /local/report.txt portable_name_conflict",
          "fact Report.txt deleted local", "fact report.txt conflicted both", "conflicts 1"}},
        {"renamed locally by letter case, deletion accepted",
         {{"Report.txt", 'A'}},
         {{"report.txt", 'A'}},
         {{"Report.txt", 'A'}},
         kAccept,
         {"upload /local/report.txt -> /repo/part/report.txt",
          "remote_removal /repo/part/Report.txt in /repo/part", "fact Report.txt deleted local",
          "fact report.txt added local"}},
        {"file replaced by a folder locally, deletion not yet accepted",
         {{"a", 'A'}},
         {{"a/b.md", 'B'}},
         {{"a", 'A'}},
         kStage,
         {"stage m a /repo/part/a local_deletion_requires_confirmation",
          "stage m a/b.md /local/a/b.md portable_name_conflict", "fact a deleted local",
          "fact a/b.md conflicted both", "conflicts 1"}},
        {"folder replaced by a file in the repository, deletion accepted",
         {{"a/b.md", 'B'}},
         {{"a/b.md", 'B'}},
         {{"a", 'A'}},
         kAccept,
         {"download /repo/part/a -> /local/a in /local", "local_removal /local/a/b.md in /local",
          "fact a added github", "fact a/b.md deleted github"}},
    };
    for (const Case& c : cases) {
        auto m = testing::mapping("m", kShared, kLocal);
        BaselineEntries base;
        Inventory local;
        Inventory remote;
        for (const File& f : c.base) {
            base[f.path] = hash_of(f.version);
        }
        for (const File& f : c.local) {
            // The record's path is built from the same relative name as its key, so in this test
            // no file has a separate own name and the outcome depends on names and hashes alone.
            local[rp(f.path)] = FileRecord{hash_of(f.version), kLocal / f.path, {}, 1, false};
        }
        for (const File& f : c.remote) {
            remote[rp(f.path)] = FileRecord{hash_of(f.version), kRemote / f.path, {}, 1, false};
        }
        ReconcileActions actions;
        ASSERT_TRUE(plan_mapping(m, kRemote, base, local, remote, actions, c.deletions)) << c.name;
        EXPECT_EQ(describe(actions), c.expected) << c.name;
    }
}

TEST(PlanMappingTest, RemotePrefixOrderAndCorruptBaseline) {
    // The mapping's prefix "docs" shows up in the facts (docs/a.md) but not in staged paths
    // (notes/b.md), which stay relative to the mapped folder. The remote root passed in,
    // /repo/docs, already contains the prefix, so destinations must not gain it twice. Entries are
    // written with notes/b.md first, yet a.md is expected first among the facts.
    auto m = testing::mapping("m", kKnowledge, kLocal, "docs");
    Inventory local{
        {rp("notes/b.md"), FileRecord{hash_of('A'), "/local/notes/b.md", {}, 1, false}},
        {rp("a.md"), FileRecord{hash_of('A'), "/local/a.md", {}, 1, false}},
    };
    Inventory remote{
        {rp("notes/b.md"), FileRecord{hash_of('B'), "/repo/docs/notes/b.md", {}, 1, false}}};
    ReconcileActions actions;
    ASSERT_TRUE(plan_mapping(m, "/repo/docs", {}, local, remote, actions, kStage));
    EXPECT_EQ(describe(actions),
              (std::vector<std::string>{"upload /local/a.md -> /repo/docs/a.md",
                                        "stage m notes/b.md /repo/docs/notes/b.md divergent_change",
                                        "fact docs/a.md added local",
                                        "fact docs/notes/b.md conflicted both", "conflicts 1"}));
    // An added file has nothing before it, and its after side points to the local file, the one
    // place where the content exists when the plan is made.
    EXPECT_EQ(actions.facts[0].mapping_id, "m");
    EXPECT_EQ(actions.facts[0].area, kKnowledge);
    EXPECT_FALSE(actions.facts[0].previous_path);
    EXPECT_FALSE(actions.facts[0].before);
    EXPECT_EQ(actions.facts[0].after->file_path, "/local/a.md");

    ReconcileActions untouched;
    // One baseline path that climbs out of the folder fails the entire plan. The valid a.md entry
    // next to it is not used, and the output stays empty although these same inventories gave an
    // upload and a conflict above; a caller cannot end up applying half a plan.
    auto corrupt = plan_mapping(m, "/repo/docs", {{"a.md", hash_of('A')}, {"../x", hash_of('A')}},
                                local, remote, untouched, kStage);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().code(), "sync_baseline_corrupt");
    EXPECT_TRUE(describe(untouched).empty());
}

TEST(PlanMappingTest, AttachmentsAreDownloadedAndRemovedWhereTheyLive) {
    auto m = testing::mapping("m", kKnowledge, "/vault/notes");
    // The key and the path share just the tail img/x.png. Taking that tail off
    // /vault/Attachments/img/x.png leaves /vault/Attachments, which is the root expected for both
    // the download and the removal. The mapped folder /vault/notes would be wrong as a root, since
    // the file does not lie inside it.
    const FileRecord attachment{hash_of('A'), "/vault/Attachments/img/x.png", {}, 1, false};
    Inventory local{{rp("assets/img/x.png"), attachment}};
    Inventory changed{
        {rp("assets/img/x.png"), FileRecord{hash_of('B'), "/repo/assets/img/x.png", {}, 1, false}}};
    ReconcileActions download;
    ASSERT_TRUE(plan_mapping(m, "/repo", {{"assets/img/x.png", hash_of('A')}}, local, changed,
                             download, kStage));
    EXPECT_EQ(describe(download),
              (std::vector<std::string>{"download /repo/assets/img/x.png -> "
                                        "/vault/Attachments/img/x.png in /vault/Attachments",
                                        "fact assets/img/x.png modified github"}));

    ReconcileActions removal;
    ASSERT_TRUE(plan_mapping(m, "/repo", {{"assets/img/x.png", hash_of('A')}}, local, {}, removal,
                             kAccept));
    EXPECT_EQ(describe(removal),
              (std::vector<std::string>{
                  "local_removal /vault/Attachments/img/x.png in /vault/Attachments",
                  "fact assets/img/x.png deleted github"}));

    // A new file under assets/ from the repository is an ordinary file of the mapped folder.
    ReconcileActions fresh;
    // With no local record there is no attachment location to reuse, so the key is simply appended
    // to the mapped folder.
    ASSERT_TRUE(plan_mapping(m, "/repo", {}, {}, changed, fresh, kStage));
    EXPECT_EQ(describe(fresh)[0],
              "download /repo/assets/img/x.png -> "
              "/vault/notes/assets/img/x.png in /vault/notes");
}

TEST(PlanMappingTest, ADownloadedAttachmentTravelsOnce) {
    TempDir dir;
    const fs::path vault = dir / "vault";
    const fs::path root = vault / "notes";
    const fs::path repo = dir / "repo";
    // This Obsidian setting names the vault's attachment folder, which lies outside the mapped
    // notes folder, and n.md embeds x.png from there. That link is what pairs
    // vault/Attachments/x.png with assets/x.png in the repository, so the note and the setting are
    // both needed for the test to mean anything.
    write_file(vault / ".obsidian" / "app.json", R"({"attachmentFolderPath": "Attachments"})");
    write_file(vault / "Attachments" / "x.png", "old picture");
    write_file(root / "n.md", "![[x.png]]");
    write_file(repo / "n.md", "![[x.png]]");
    write_file(repo / "assets" / "x.png", "new picture from another device");
    const auto m = testing::mapping("m", kKnowledge, root);
    auto local = inventory(m, root);
    auto remote = inventory(m, repo);
    ASSERT_TRUE(local && remote);
    BaselineEntries base;
    // Taking the baseline from the local side declares the local files unchanged since the last
    // run. n.md is identical on both sides, so the changed picture is the only thing left to
    // download.
    for (const auto& [path, record] : *local) {
        base[path.str()] = record.sha256;
    }
    ReconcileActions actions;
    ASSERT_TRUE(plan_mapping(m, repo, base, *local, *remote, actions, kStage));
    ASSERT_EQ(actions.downloads.size(), 1U);
    for (const auto& d : actions.downloads) {
        ASSERT_TRUE(copy_file_atomic_under_root(d.source, d.destination, d.root));
    }
    EXPECT_EQ(testing::read_file(vault / "Attachments" / "x.png"),
              "new picture from another device");
    // A copy under notes/assets would give the picture two local places for one repository path.
    EXPECT_FALSE(fs::exists(root / "assets"));

    auto again = inventory(m, root);
    ASSERT_TRUE(again) << again.error().name();
    auto remote_again = inventory(m, repo);
    ASSERT_TRUE(remote_again);
    // The second baseline comes from the repository, as after a completed run. Both sides should
    // now hash alike under the same keys, so any action in the new plan would mean the picture had
    // been filed under a different name.
    BaselineEntries next;
    for (const auto& [path, record] : *remote_again) {
        next[path.str()] = record.sha256;
    }
    ReconcileActions replan;
    ASSERT_TRUE(plan_mapping(m, repo, next, *again, *remote_again, replan, kStage));
    EXPECT_TRUE(describe(replan).empty());
}

// Applying a plan and planning again against the new baseline leaves nothing to do except the
// rows that were staged.
class PlanPropertyTest : public ::testing::TestWithParam<int> {
  protected:
    // Dated names are derived from local time, so the zone has to be fixed before the test body
    // calls local_time or takes an inventory; otherwise the minute in report_20240305-1407.pdf
    // would depend on the machine.
    void SetUp() override { testing::use_fixed_time_zone(); }
};

// Baseline entries have to equal what inventory() computes for the same bytes, so the
// repeated-letter hashes used above would not do here: each recorded path would look changed.
std::string sha256_hex(std::string_view content) {
    return support::sha256(content).value();
}

TEST_P(PlanPropertyTest, ApplyThenReplanLeavesOnlyStagedRows) {
    // The seed is the test parameter, so a failing case can be repeated by its number. The C++
    // standard fixes the output of mt19937, and plain modulo keeps the draws the same across
    // libraries, which the standard distributions do not promise. Adding or moving a call to
    // random() shifts the draws after it and changes what the seeds cover.
    std::mt19937 random(static_cast<unsigned>(GetParam()));
    const store::WorkspaceMappingKind kinds[] = {kShared, kKnowledge, kCode};
    const store::WorkspaceMappingKind kind = kinds[random() % 3];
    const OneSidedDeletions deletions = random() % 2 == 0 ? kAccept : kStage;
    TempDir dir;
    const fs::path local_root = dir / "local";
    const fs::path remote_root = dir / "repo" / "part";
    // Both roots are created up front because the draws below can leave a side without a single
    // file, and its inventory is taken all the same.
    fs::create_directories(local_root);
    fs::create_directories(remote_root);
    const std::time_t minute = testing::local_time(2024, 3, 5, 14, 7);
    const std::string versions[] = {"one\n", "two\n", "three\n"};
    struct File {
        std::string local_name;
        std::string repository_name;  // differs for a dated binary of a project-files folder
        std::string prefix;           // content prefix: "%PDF-" keeps .pdf files binary
    };
    // In a kShared folder the binary has a dated name in the repository, so its baseline and
    // remote file use that name while the local file stays report.pdf. The explicit length 6 in
    // its prefix counts the leading zero byte plus the five characters of %PDF-; without it the
    // string would end at that zero byte.
    const bool dated = kind == kShared;
    const File files[] = {
        {"a.md", "a.md", ""},
        {"b/c.txt", "b/c.txt", ""},
        {"b/d/e.md", "b/d/e.md", ""},
        // A repository-side version from another minute: one at the local file's own minute
        // would be downloaded beside it under the name the local file takes.
        {"report.pdf", dated ? "report_20230101-0900.pdf" : "report.pdf",
         dated ? std::string("\0%PDF-", 6) : "%PDF-"},
    };
    BaselineEntries base;
    for (const File& f : files) {
        // Each draw lies between -1 and 2: -1 leaves the file out and 0 to 2 pick an entry of
        // versions. The cast comes before the subtraction because 0 - 1 in the generator's
        // unsigned type would wrap around. The three draws are independent, so a baseline may
        // record content that neither side holds, or a file that exists nowhere.
        int l = static_cast<int>(random() % 4) - 1;  // -1: absent
        int r = static_cast<int>(random() % 4) - 1;
        int b = static_cast<int>(random() % 4) - 1;
        if (l >= 0) {
            write_file(local_root / f.local_name, f.prefix + versions[l]);
            testing::set_mtime(local_root / f.local_name, minute);
        }
        if (r >= 0) {
            write_file(remote_root / f.repository_name, f.prefix + versions[r]);
        }
        if (b >= 0) {
            base[f.repository_name] = sha256_hex(f.prefix + versions[b]);
        }
    }
    const auto m = testing::mapping("m", kind, local_root);

    // Takes fresh inventories from disk on each call, so the second plan sees what the first one
    // really did. The alignment has to come between the inventories and the planning, because it
    // works on both inventories together with the baseline and plan_mapping then reads them.
    auto plan_once = [&](const BaselineEntries& baseline) {
        auto local = inventory(m, local_root);
        EXPECT_TRUE(local) << local.error().name();
        auto remote = inventory(m, remote_root);
        EXPECT_TRUE(remote) << remote.error().name();
        EXPECT_TRUE(align_project_binary_inventory(*local, *remote, baseline));
        ReconcileActions actions;
        EXPECT_TRUE(plan_mapping(m, remote_root, baseline, *local, *remote, actions, deletions));
        return std::make_pair(std::move(actions), std::move(*remote));
    };

    auto [first, remote_before] = plan_once(base);
    // Uploads read local files, so they run before the downloads and local removals alter that
    // side. Staged entries are not touched at all, which is what lets them come up again in the
    // second plan.
    for (const auto& u : first.uploads) {
        ASSERT_TRUE(copy_file_atomic(u.source, u.destination));
    }
    for (const auto& r : first.remote_removals) {
        auto removed = remove_file_under_root(r.file, r.root);
        ASSERT_TRUE(removed) << r.file << " " << removed.error().name();
    }
    for (const auto& d : first.downloads) {
        ASSERT_TRUE(copy_file_atomic_under_root(d.source, d.destination, d.root));
    }
    for (const auto& r : first.local_removals) {
        auto removed = remove_file_under_root(r.file, r.root);
        ASSERT_TRUE(removed) << r.file << " " << removed.error().name();
    }
    // The new baseline is the worktree side; staged rows keep what they had.
    std::set<std::string> staged_paths;
    for (const auto& s : first.staged) {
        staged_paths.insert(s.path.str());
    }
    auto after = inventory(m, remote_root);
    ASSERT_TRUE(after);
    BaselineEntries next;
    // Staged paths are left out because recording them would mark them as settled. Suppose a.md in
    // a knowledge folder has baseline "one", local "two" and repository "three". With "three" as
    // its new baseline, the next plan would see a mere local change and upload "two" over it, and
    // the conflict would be lost.
    for (const auto& [path, record] : *after) {
        if (!staged_paths.contains(path.str())) {
            next[path.str()] = record.sha256;
        }
    }
    // Putting the old entry back keeps a staged path in the situation it was first judged in; a
    // path that had no entry before must again have none.
    for (const std::string& path : staged_paths) {
        if (auto it = base.find(path); it != base.end()) {
            next[path] = it->second;
        } else if (auto r = after->find(rp(path)); r != after->end()) {
            // A path both sides added differently: staged, and with no baseline entry before.
            next.erase(path);
        }
    }

    auto [second, unused] = plan_once(next);
    EXPECT_TRUE(second.uploads.empty());
    EXPECT_TRUE(second.remote_removals.empty());
    EXPECT_TRUE(second.downloads.empty());
    EXPECT_TRUE(second.local_removals.empty());
    // Equality covers the whole staged entries, so a row that returns with another reason or
    // source fails as well. The count of facts then shows that settled paths report nothing: one
    // fact is expected for each staged row and no more.
    EXPECT_EQ(second.staged, first.staged) << describe(first).size();
    EXPECT_EQ(second.facts.size(), first.staged.size());
}

// The upper bound is exclusive, so the seeds run from 0 to 119.
INSTANTIATE_TEST_SUITE_P(Seeds, PlanPropertyTest, ::testing::Range(0, 120));

}  // namespace
}  // namespace kestravon::mapped_sync
