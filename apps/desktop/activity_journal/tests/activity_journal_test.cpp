/*
 * Checks the journal through its public calls on real files in a temporary folder. Most tests
 * build a Journal fixture, put bytes in place with write_file or save(), call load() or save(),
 * and then compare the result with the records, the exact file text and the names left in the
 * project folder. Failing system calls and a process killed in mid-save come from the file
 * operations handed to the overloads that take them.
 */
#include "kestravon/activity_journal/activity_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestravon/testing/fault_ops.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::activity_journal {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Both identifiers have the accepted form, so records of the other project are told apart by
// comparison and not by a format check. This one contains letters, which the test on upper case
// needs.
constexpr std::string_view kProject = "6f1c2a4e-8b7d-4c3a-9e21-0d5f6a7b8c9d";
constexpr std::string_view kOther = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Sets only what the tests compare or the reader requires as text; importance, evidence, coverage
// and the rest stay at the struct's defaults. The Chinese title and summary send multi-byte UTF-8
// through each write and read.
ActivityView record(std::string id, std::optional<std::string_view> workspace,
                    std::uint64_t occurred_at = 1) {
    ActivityView view;
    view.id = std::move(id);
    view.kind = "sync_completed";
    if (workspace) {
        view.workspace_id = std::string(*workspace);
    }
    view.title = "文件已安全同步";
    view.summary = "1 个文件";
    view.generated_by = "system";
    view.occurred_at = occurred_at;
    return view;
}

// Builds the whole array as one JSON value, while save() joins separately written records by hand.
// Comparing the two texts therefore checks the brackets and commas of the hand-built form.
std::string text_of(const std::vector<ActivityView>& records) {
    return support::json::write_compact(to_json(std::span<const ActivityView>(records))).value();
}

// Gives no value when the load succeeded, so one comparison with a reason also fails if the
// journal loaded after all.
std::optional<JournalUnavailable> failure(
    const std::expected<std::vector<ActivityView>, JournalUnavailable>& loaded) {
    if (loaded) {
        return std::nullopt;
    }
    return loaded.error();
}

std::uint64_t now_millis() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A data root with one project folder.
struct Journal {
    // The members are initialised in this order and each path is built from the one before it, so
    // they must not be reordered. The paths are only computed: nothing below "data" exists until a
    // test or save() creates it.
    TempDir tmp;
    std::filesystem::path data_root = tmp / "data";
    std::filesystem::path folder = data_root / "workspaces" / std::string(kProject);
    std::filesystem::path file = folder / "activity.json";

    // Sorted because directory iteration has no defined order. It lists whatever is in the folder,
    // so a forgotten temporary file shows up in the checks on names and counts. The folder must
    // exist, or the iterator throws.
    [[nodiscard]] std::vector<std::filesystem::path> entries() const {
        std::vector<std::filesystem::path> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(JournalPath, AcceptsThirtySixHexadecimalDigitsAndHyphens) {
    const std::filesystem::path root = "/data";
    EXPECT_EQ(journal_path(root, kProject),
              root / "workspaces" / std::string(kProject) / "activity.json");
    // Length and alphabet are the whole rule: 36 hyphens pass, and so does upper case.
    for (std::string id : {std::string(36, '-'), std::string(36, 'F'), std::string(36, 'a'),
                           std::string("6F1C2A4E-8B7D-4C3A-9E21-0D5F6A7B8C9D")}) {
        EXPECT_TRUE(journal_path(root, id)) << id;
    }
    // The first three have the wrong length. The others are exactly 36 bytes long, so it is the
    // character check that has to refuse the letter, the slash, the dots, the space and the zero
    // byte.
    for (std::string id :
         {std::string(35, 'a'), std::string(37, 'a'), std::string(), std::string(35, 'a') + "g",
          std::string(35, 'a') + "/", std::string(34, 'a') + "..", std::string(35, 'a') + " ",
          std::string(35, 'a') + std::string(1, '\0')}) {
        EXPECT_FALSE(journal_path(root, id)) << id;
        EXPECT_EQ(failure(load(root, id)), JournalUnavailable::InvalidIdentifier);
    }
    TempDir tmp;
    EXPECT_EQ(save(tmp.path(), std::string(35, 'a') + "g", {}), JournalSave::Failed);
    // The identifier is checked before the project folder is prepared, so a refused save creates
    // no folder.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(JournalLoad, NoJournalOrAnEmptyArrayIsAnEmptyList) {
    Journal j;
    auto missing = load(j.data_root, kProject);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    EXPECT_FALSE(std::filesystem::exists(j.data_root)) << "loading creates nothing";

    // Whitespace around and inside the array is accepted, although save() itself writes none.
    for (std::string text : {"[]", " \n[ ]\n "}) {
        write_file(j.file, text);
        auto empty = load(j.data_root, kProject);
        ASSERT_TRUE(empty) << text;
        EXPECT_TRUE(empty->empty());
    }
}

TEST(JournalLoad, UnusableJournalsAreUnavailableAndKeptAside) {
    const std::string good = text_of({record("sync-1", kProject, 2)});
    std::string one_over = good;
    // Pads with spaces before the closing bracket up to 524,288 + 1 bytes. The text remains valid
    // JSON, so its size is the one reason to refuse it.
    one_over.insert(one_over.size() - 1, std::string(kMaxJournalBytes + 1 - good.size(), ' '));
    support::json::Value second = to_json(record("sync-2", kProject));
    // The first record stays valid, which shows that one bad record makes the whole journal
    // unusable instead of being skipped.
    second.erase("occurredAt");
    const std::string without_time =
        "[" + support::json::write_compact(to_json(record("sync-1", kProject))).value() + "," +
        support::json::write_compact(second).value() + "]";
    // Builds a one-record journal in which the value of one key is replaced by the given raw JSON.
    auto with = [&](std::string_view key, std::string_view raw) {
        support::json::Value value = to_json(record("sync-1", kProject));
        value[std::string(key)] = *support::json::parse_strict(raw);
        return "[" + support::json::write_compact(value).value() + "]";
    };
    std::string duplicate = good;
    // Position 2 lies just after the opening "[{". Both "id" values are valid texts, so the
    // repeated key alone causes the refusal.
    duplicate.insert(2, R"("id":"again",)");

    struct Case {
        const char* what;
        std::string text;
        JournalUnavailable expected;
    };
    // An empty file counts as damaged, unlike a missing one: zero bytes are not a JSON array.
    const std::vector<Case> cases = {
        {"empty file", "", JournalUnavailable::Damaged},
        {"524,289 bytes", one_over, JournalUnavailable::TooLarge},
        {"second record without occurredAt", without_time, JournalUnavailable::Damaged},
        {"unknown sensitivity", with("sensitivity", R"("secret")"), JournalUnavailable::Damaged},
        {"duplicate key", duplicate, JournalUnavailable::Damaged},
        {"negative number", with("occurredAt", "-5"), JournalUnavailable::Damaged},
        {"fractional number", with("evidenceTotal", "0.5"), JournalUnavailable::Damaged},
        {"null required key", with("title", "null"), JournalUnavailable::Damaged},
        {"an object, not an array",
         support::json::write_compact(to_json(record("s", kProject))).value(),
         JournalUnavailable::Damaged},
        {"text after the array", good + "x", JournalUnavailable::Damaged},
        {"truncated", good.substr(0, good.size() - 1), JournalUnavailable::Damaged},
    };
    for (const Case& c : cases) {
        // Each case gets its own data root; otherwise the files set aside by earlier cases would
        // break the count of one below.
        Journal j;
        write_file(j.file, c.text);
        // The two clock readings enclose the load, so the time in the new name can be checked
        // without knowing it beforehand.
        const std::uint64_t before = now_millis();
        auto loaded = load(j.data_root, kProject);
        const std::uint64_t after = now_millis();
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_EQ(loaded.error(), c.expected) << c.what;

        auto names = j.entries();
        // One entry, under the new name, means the journal was moved and not copied.
        ASSERT_EQ(names.size(), 1u) << c.what;
        const std::string name = names[0].string();
        const std::string prefix = "activity.json.unreadable-";
        ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
        const std::uint64_t stamp = std::stoull(name.substr(prefix.size()));
        EXPECT_GE(stamp, before) << c.what;
        EXPECT_LE(stamp, after + 16) << c.what;
        EXPECT_EQ(read_file(j.folder / names[0]), c.text) << c.what << ": kept byte for byte";

        // With the journal renamed away, load() finds nothing under its name and returns the empty
        // list of a missing journal.
        auto again = load(j.data_root, kProject);
        ASSERT_TRUE(again) << c.what << ": the kept file is never read";
        EXPECT_TRUE(again->empty());
    }
}

TEST(JournalLoad, AReadTheSystemRefusesLeavesTheJournalWhereItIs) {
    Journal j;
    const std::vector<ActivityView> records = {record("sync-1", kProject, 2)};
    write_file(j.file, text_of(records));
    // Every read fails from the first call on. load() reports that as Unreadable, the one reason
    // for which it does not set the journal aside.
    testing::FaultOps failing_reads(testing::Op::Read, 0, testing::kEveryCall);
    EXPECT_EQ(failure(load(j.data_root, kProject, failing_reads)), JournalUnavailable::Unreadable);
    // Shows that the failure came from the injected read and not from some other cause.
    EXPECT_TRUE(failing_reads.injected());
    EXPECT_EQ(j.entries(), std::vector<std::filesystem::path>{"activity.json"});

    // Uses the real file operations on the same file, which must still hold its records unchanged.
    auto later = load(j.data_root, kProject);
    ASSERT_TRUE(later) << "the next request reads it";
    EXPECT_EQ(*later, records);
}

TEST(JournalLoad, OnlyTheThreeNewestSetAsideJournalsAreKept) {
    Journal j;
    // Two decoys share the prefix: a folder with a numeric ending and a file whose ending is not a
    // number. Neither may be removed or take one of the three places.
    std::filesystem::create_directories(j.folder / "activity.json.unreadable-1");
    write_file(j.folder / "activity.json.unreadable-old", "not one of ours");
    std::vector<std::string> damaged;
    for (int i = 0; i < 5; ++i) {
        // "[0" to "[4" are arrays that are never closed. Their different digits tell later which
        // of them survived.
        damaged.push_back("[" + std::to_string(i));
        // The load in the previous round renamed the journal away, so each round puts a new
        // damaged file under the journal's name.
        write_file(j.file, damaged.back());
        EXPECT_EQ(failure(load(j.data_root, kProject)), JournalUnavailable::Damaged);
    }
    std::vector<std::string> kept;
    for (const auto& name : j.entries()) {
        if (name != "activity.json.unreadable-1" && name != "activity.json.unreadable-old") {
            kept.push_back(read_file(j.folder / name));
        }
    }
    // Names sort by their time stamp, which has the same number of digits in all of them, so this
    // order is also oldest to newest. Of the five files, the first two are gone.
    EXPECT_EQ(kept, (std::vector<std::string>{damaged[2], damaged[3], damaged[4]}));
    EXPECT_TRUE(std::filesystem::is_directory(j.folder / "activity.json.unreadable-1"));
    EXPECT_EQ(read_file(j.folder / "activity.json.unreadable-old"), "not one of ours");
}

TEST(JournalLoad, ExactlyTheSizeCapIsAllowed) {
    Journal j;
    std::string text = text_of({record("sync-1", kProject)});
    // Fills up to exactly 524,288 bytes, one fewer than the size refused in the test of unusable
    // journals. Together the two fix the limit as inclusive.
    text.insert(text.size() - 1, std::string(kMaxJournalBytes - text.size(), ' '));
    ASSERT_EQ(text.size(), kMaxJournalBytes);
    write_file(j.file, text);
    auto loaded = load(j.data_root, kProject);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), 1u);
}

TEST(JournalLoad, LinksAndFoldersAreUnavailableAndKeptAside) {
    Journal j;
    // The link's target is a valid journal, so the load would succeed if the link were followed.
    write_file(j.tmp / "elsewhere.json", text_of({record("sync-1", kProject)}));
    std::filesystem::create_directories(j.folder);
    std::filesystem::create_symlink(j.tmp / "elsewhere.json", j.file);
    EXPECT_EQ(failure(load(j.data_root, kProject)), JournalUnavailable::NotRegularFile);
    auto names = j.entries();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_symlink(j.folder / names[0])) << "the link itself moved";
    EXPECT_TRUE(std::filesystem::exists(j.tmp / "elsewhere.json"));

    Journal d;
    // Creates a folder under the journal's own name; like the link, it must be moved away so that
    // a later save can use the name.
    std::filesystem::create_directories(d.file);
    EXPECT_EQ(failure(load(d.data_root, kProject)), JournalUnavailable::NotRegularFile);
    EXPECT_FALSE(std::filesystem::exists(d.file));
}

TEST(JournalLoad, KeepsOnlyThisProjectsRecordsInFileOrder) {
    Journal j;
    // The same identifier in upper case is a valid one but names another project here, because
    // records are matched byte for byte. Record "d" is therefore dropped, as are "b" and "c".
    std::string upper(kProject);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    write_file(j.file,
               text_of({record("a", kProject), record("b", kOther), record("c", std::nullopt),
                        record("d", upper), record("e", kProject)}));
    auto loaded = load(j.data_root, kProject);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].id, "a");
    EXPECT_EQ((*loaded)[1].id, "e");
}

TEST(JournalLoad, OneHundredAndFiftyRecordsLoadAsTheFirstHundred) {
    Journal j;
    std::vector<ActivityView> records;
    // Times fall from 1000 to 851, newest first as in a real journal. load() cuts by position and
    // does not sort, so the last record kept is number 99, with time 901.
    for (int i = 0; i < 150; ++i) {
        records.push_back(
            record("sync-" + std::to_string(i), kProject, static_cast<std::uint64_t>(1000 - i)));
    }
    write_file(j.file, text_of(records));
    auto loaded = load(j.data_root, kProject);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 100u);
    EXPECT_EQ(loaded->front().id, "sync-0");
    EXPECT_EQ(loaded->back().id, "sync-99");
}

TEST(JournalSave, WritesTheProjectsFirstHundredFeedRecordsCompactly) {
    Journal j;
    std::vector<ActivityView> feed;
    for (int i = 0; i < 120; ++i) {
        feed.push_back(record("sync-" + std::to_string(i), kProject));
        // Every tenth step adds two records that are not this project's. They must not use up the
        // limit of 100: "sync-99" stands at position 119 of the feed, behind twenty of them, and
        // still has to be written.
        if (i % 10 == 0) {
            feed.push_back(record("other-" + std::to_string(i), kOther));
            feed.push_back(record("none-" + std::to_string(i), std::nullopt));
        }
    }
    ASSERT_EQ(save(j.data_root, kProject, feed), JournalSave::Saved);

    std::vector<ActivityView> expected;
    for (int i = 0; i < 100; ++i) {
        expected.push_back(record("sync-" + std::to_string(i), kProject));
    }
    EXPECT_EQ(read_file(j.file), text_of(expected)) << "compact, no final newline";
    EXPECT_EQ(testing::mode_of(j.file), 0600u);
    EXPECT_EQ(testing::mode_of(j.folder), 0700u);
    EXPECT_EQ(j.entries(), (std::vector<std::filesystem::path>{"activity.json"}));

    // A feed with nothing for this project empties the journal: save() writes what the feed holds
    // and does not merge it with the earlier file.
    ASSERT_EQ(save(j.data_root, kProject, std::vector{record("x", kOther)}), JournalSave::Saved);
    EXPECT_EQ(read_file(j.file), "[]");
}

TEST(JournalSave, WritesEveryKeyOfARecordAndReadsItBack) {
    Journal j;
    ActivityView view = record("sync-7", kProject, 7);
    ASSERT_EQ(save(j.data_root, kProject, std::vector{view}), JournalSave::Saved);
    const std::string text = read_file(j.file);
    // Absent optional texts must appear as null in the file and come back as no value, not as
    // empty text.
    EXPECT_NE(text.find(R"("commitId":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("businessImpact":null)"), std::string::npos) << text;
    auto loaded = load(j.data_root, kProject);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::vector{view});
}

TEST(JournalSave, ALinkedProjectFolderRefusesTheSave) {
    Journal j;
    // The link leads to a real, empty folder, so a save that followed it would succeed and leave a
    // file there.
    std::filesystem::create_directories(j.tmp / "real");
    std::filesystem::create_directories(j.folder.parent_path());
    std::filesystem::create_directory_symlink(j.tmp / "real", j.folder);
    EXPECT_EQ(save(j.data_root, kProject, std::vector{record("a", kProject)}), JournalSave::Failed);
    EXPECT_TRUE(std::filesystem::is_empty(j.tmp / "real"));

    Journal f;
    // Here a plain file occupies the place of the project folder.
    write_file(f.folder, "not a folder");
    EXPECT_EQ(save(f.data_root, kProject, std::vector{record("a", kProject)}), JournalSave::Failed);
}

TEST(JournalSave, AnOversizedFeedKeepsTheNewestRecordsThatFit) {
    Journal j;
    std::vector<ActivityView> feed;
    for (int i = 0; i < 12; ++i) {
        ActivityView view = record("sync-" + std::to_string(i), kProject);
        // Ten summaries take 500,000 bytes, which leaves 24,288 for the other keys; eleven take
        // 550,000 and pass the cap by themselves. A different letter per record keeps the contents
        // distinguishable.
        view.summary = std::string(50000, static_cast<char>('a' + i));
        feed.push_back(view);
    }
    // Puts an older journal in place first, to show that its record does not survive the next
    // save.
    ASSERT_EQ(save(j.data_root, kProject, std::vector{record("old", kProject)}),
              JournalSave::Saved);
    ASSERT_EQ(save(j.data_root, kProject, feed), JournalSave::Saved);
    const std::string text = read_file(j.file);
    EXPECT_LE(text.size(), kMaxJournalBytes);
    auto loaded = load(j.data_root, kProject);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 10u) << "ten records of about 50 KB fit, eleven do not";
    EXPECT_TRUE(std::equal(loaded->begin(), loaded->end(), feed.begin()));

    // A record too large for the journal on its own is left out; older ones still count.
    ActivityView huge = record("huge", kProject);
    // The summary alone is as large as the whole cap, so no room is left for its keys. The record
    // after it becomes the first one written and must not be preceded by a comma.
    huge.summary = std::string(kMaxJournalBytes, 'z');
    ASSERT_EQ(save(j.data_root, kProject, std::vector{huge, feed[0]}), JournalSave::Saved);
    EXPECT_EQ(read_file(j.file), text_of({feed[0]}));
}

TEST(JournalSave, ARecordThatIsNotUtf8LeavesTheJournalUnchanged) {
    Journal j;
    ASSERT_EQ(save(j.data_root, kProject, std::vector{record("old", kProject)}),
              JournalSave::Saved);
    const std::string before = read_file(j.file);
    ActivityView broken = record("new", kProject);
    // The bytes FF and FE cannot occur in UTF-8, so the record cannot be written as JSON. save()
    // builds the full text before it opens a temporary file, which is why the old journal and the
    // folder stay as they were.
    broken.title = "\xff\xfe";
    EXPECT_EQ(save(j.data_root, kProject, std::vector{broken}), JournalSave::Failed);
    EXPECT_EQ(read_file(j.file), before);
    EXPECT_EQ(j.entries().size(), 1u);
}

// A save makes two file operations: it flushes its temporary file, then renames it into place.
enum class Step { Flush, Rename };
// A failure is an error returned to a running save(), which can still remove its temporary file. A
// crash ends the process before or after the call, with no chance to tidy up.
enum class Interruption { Failure, CrashBefore, CrashAfter };

TEST(JournalSave, AnInterruptedSaveLeavesTheOldOrTheNewJournal) {
    // The new feed also contains the old record, so a mixed or partly written journal would equal
    // neither list.
    const std::vector old_feed{record("old", kProject, 1)};
    const std::vector new_feed{record("new", kProject, 2), record("old", kProject, 1)};
    struct Case {
        const char* what;
        Step step;
        Interruption how;
        const std::vector<ActivityView>* expected;
    };
    // Only a rename that was carried out makes the new journal visible; at every earlier point the
    // reader still gets the old one.
    const Case cases[] = {
        {"flush fails", Step::Flush, Interruption::Failure, &old_feed},
        {"rename fails", Step::Rename, Interruption::Failure, &old_feed},
        {"crash before the flush", Step::Flush, Interruption::CrashBefore, &old_feed},
        {"crash after the flush", Step::Flush, Interruption::CrashAfter, &old_feed},
        {"crash before the rename", Step::Rename, Interruption::CrashBefore, &old_feed},
        {"crash after the rename", Step::Rename, Interruption::CrashAfter, &new_feed},
    };
    for (const Case& c : cases) {
        Journal j;
        ASSERT_EQ(save(j.data_root, kProject, old_feed), JournalSave::Saved);
        if (c.how == Interruption::Failure) {
            testing::FaultOps ops(c.step == Step::Flush ? testing::Op::Flush : testing::Op::Rename,
                                  0, testing::kEveryCall);
            EXPECT_EQ(save(j.data_root, kProject, new_feed, ops), JournalSave::Failed) << c.what;
            EXPECT_EQ(j.entries().size(), 1u) << c.what << ": the temporary file is removed";
        } else {
            // Operations are counted from zero: 0 is the flush and 1 the rename. The numbers hold
            // as long as save() makes these two calls in this order, so an operation added before
            // the rename shifts them.
            const bool stopped = testing::run_killed_at(
                c.step == Step::Flush ? 0 : 1,
                [&](support::FileOps& ops) { (void)save(j.data_root, kProject, new_feed, ops); },
                c.how == Interruption::CrashBefore ? testing::Stop::BeforeCall
                                                   : testing::Stop::AfterCall);
            // Without this check a save that never reached the chosen call would go unnoticed.
            ASSERT_TRUE(stopped) << c.what;
        }
        // A temporary file left behind by a crash does not disturb this, as load() opens the
        // journal by its fixed name.
        auto loaded = load(j.data_root, kProject);
        ASSERT_TRUE(loaded) << c.what;
        EXPECT_EQ(*loaded, *c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kestravon::activity_journal
