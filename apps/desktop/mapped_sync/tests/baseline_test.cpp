/*
 * Checks how a baseline, a table of mappings that each list file paths with their content hashes,
 * is written to disk, read back and replaced. The helpers build the same small baseline twice,
 * once in memory and once as JSON text, so a test can put one on disk and compare the load with
 * the other. The tests go from the exact bytes of a write, through what a single file must hold to
 * be accepted, to the pair baseline.json and baseline.previous.json, where a load falls back from
 * the first to the second and a save moves the first into the second. Every test works in a
 * temporary folder of its own, and within a test the order of saves matters, because each one
 * shifts what the two files hold.
 */
#include "kestravon/mapped_sync/baseline.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_tree.h"

namespace kestravon::mapped_sync {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Shared by one_file and valid_text, so that a baseline built in memory equals one parsed from
// text.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The in-memory twin of valid_text: one_file("m1", "a.md") equals what a load of valid_text("m1")
// gives, with version and commit left at their defaults.
Baseline one_file(std::string id, std::string path, std::string hash = kHash) {
    Baseline b;
    b.mappings[std::move(id)][std::move(path)] = std::move(hash);
    return b;
}

// Written without spaces or line breaks, unlike the indented form a write produces. Tests that
// compare bytes use this to tell a file left alone from one written again.
std::string valid_text(std::string_view id) {
    return "{\"version\":1,\"mappings\":{\"" + std::string(id) + "\":{\"a.md\":\"" + kHash +
           "\"}}}";
}

// Pins the whole text, since saving decides by comparing text whether a file must be written
// again; a changed indent or line end would make existing files count as different.
TEST(BaselineFormatTest, WritesThePrettyFormByteForByte) {
    TempDir dir;
    Baseline b = one_file("m1", "a.md");
    // Added after m1 yet expected before it in the output: the order comes from the keys, not from
    // insertion. An empty mapping must still appear, as {}.
    b.mappings["m0"];  // a mapping without files
    b.mappings["m1"]["笔记/é.md"] = kHash;
    ASSERT_TRUE(write_json_atomic(dir / "baseline.json", b));
    // No commit is set on this baseline, and the expected text has no commit key at all rather
    // than a null.
    EXPECT_EQ(read_file(dir / "baseline.json"),
              "{\n"
              "  \"version\": 1,\n"
              "  \"mappings\": {\n"
              "    \"m0\": {},\n"
              "    \"m1\": {\n"
              "      \"a.md\": \"" +
                  kHash +
                  "\",\n"
                  "      \"笔记/é.md\": \"" +
                  kHash +
                  "\"\n"
                  "    }\n"
                  "  }\n"
                  "}\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "baseline.json").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// Without mappings the object stays on one line as {}, and the line break at the end of the file
// is kept.
TEST(BaselineFormatTest, EmptyBaselineAndKeysInByteOrder) {
    TempDir dir;
    Baseline b;
    b.mappings["b"]["Z.md"] = kHash;
    // Z is byte 0x5A and a is 0x61, so Z.md comes first; an order that ignores case would turn the
    // two around.
    b.mappings["b"]["a.md"] = kHash;
    b.mappings["a"];
    ASSERT_TRUE(write_json_atomic(dir / "x.json", Baseline{}));
    EXPECT_EQ(read_file(dir / "x.json"), "{\n  \"version\": 1,\n  \"mappings\": {}\n}\n");
    ASSERT_TRUE(write_json_atomic(dir / "y.json", b));
    std::string text = read_file(dir / "y.json");
    // The quotes belong to the search: "a" in quotes matches the mapping's key but not the key
    // "a.md", which goes on after the letter.
    EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
    EXPECT_LT(text.find("Z.md"), text.find("a.md"));
}

// Decides one file at a time, without any fallback: key order, layout and unknown keys are free,
// while version must be the integer 1 and mappings must be an object of objects of strings.
TEST(BaselineLoadTest, ReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        bool corrupt;
    };
    // The near misses matter most here. Version "1" and 1.0 are refused although both look like 1,
    // and a repeated key is corrupt even when both values agree.
    const Case cases[] = {
        {"compact layout", valid_text("m1"), false},
        {"extra key ignored", "{\"mappings\":{},\"extra\":[1,2],\"version\":1}", false},
        {"version 2", "{\"version\":2,\"mappings\":{}}", true},
        {"version as text", "{\"version\":\"1\",\"mappings\":{}}", true},
        {"version 1.0", "{\"version\":1.0,\"mappings\":{}}", true},
        {"no mappings", "{\"version\":1}", true},
        {"no version", "{\"mappings\":{}}", true},
        {"repeated key", "{\"version\":1,\"version\":1,\"mappings\":{}}", true},
        {"hash not a string", "{\"version\":1,\"mappings\":{\"m\":{\"a\":1}}}", true},
        {"mapping not an object", "{\"version\":1,\"mappings\":{\"m\":[]}}", true},
        {"not JSON", "{\"version\":1,", true},
        {"trailing garbage", "{\"version\":1,\"mappings\":{}} x", true},
    };
    // A new folder for every case, so that no file from the case before can influence the load.
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "baseline.json", c.text);
        auto loaded = load_baseline_file(dir / "baseline.json");
        if (c.corrupt) {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error().code(), "sync_baseline_corrupt") << c.name;
        } else {
            // The result has two layers: the load succeeded, and it holds a baseline. Both must be
            // checked before the double dereference below.
            ASSERT_TRUE(loaded && *loaded) << c.name;
            EXPECT_EQ((*loaded)->version, 1);
        }
    }
}

// The commit a baseline was taken at travels with it; a text that names no commit id reads as
// a baseline without one, the rest of it kept.
TEST(BaselineLoadTest, TheCommitIsKeptWhenItIsACommitId) {
    TempDir dir;
    // Forty lowercase hex digits, the shape accepted as a commit id; the loop below departs from
    // it one way at a time.
    const std::string id(40, 'a');
    Baseline written;
    written.mappings["m"]["a.md"] = kHash;
    written.commit = id;
    ASSERT_TRUE(save_baseline(dir / "baseline.json", written));
    auto loaded = load_baseline_file(dir / "baseline.json");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, written);

    // These are JSON fragments with their own quotes, so the bare 1 tests a number where a string
    // belongs. The others are a branch-like name, uppercase digits and an id one digit short.
    for (const std::string& commit :
         std::vector<std::string>{"\"HEAD\"", "\"" + std::string(40, 'A') + "\"", "1",
                                  "\"" + std::string(39, 'a') + "\""}) {
        write_file(dir / "baseline.json",
                   "{\"version\":1,\"mappings\":{},\"commit\":" + commit + "}");
        auto other = load_baseline_file(dir / "baseline.json");
        ASSERT_TRUE(other && *other) << commit;
        // Unlike a wrong version, a bad commit does not make the file corrupt: the load succeeds
        // and the commit is simply absent.
        EXPECT_EQ((*other)->commit, std::nullopt) << commit;
    }
}

// Every row puts one state in each of the two files and names where the loaded baseline must come
// from.
TEST(BaselineLoadTest, FallBackTable) {
    enum class File { Missing, Valid, Corrupt, Version2 };
    struct Case {
        const char* name;
        File current;
        File previous;
        // "current", "previous", "empty" or an error code.
        std::string_view outcome;
    };
    // Finding no file at all is a normal start and gives an empty baseline. Once either file
    // exists but none can be used, the load fails, also when the current one is missing and the
    // previous one is corrupt, so damage is not mistaken for a first run.
    const Case cases[] = {
        {"neither file", File::Missing, File::Missing, "empty"},
        {"current valid", File::Valid, File::Corrupt, "current"},
        {"only previous", File::Missing, File::Valid, "previous"},
        {"current corrupt, previous valid", File::Corrupt, File::Valid, "previous"},
        {"current version 2, previous valid", File::Version2, File::Valid, "previous"},
        {"current version 2, no previous", File::Version2, File::Missing, "sync_baseline_corrupt"},
        {"current corrupt, previous corrupt", File::Corrupt, File::Corrupt,
         "sync_baseline_corrupt"},
        {"no current, previous corrupt", File::Missing, File::Corrupt, "sync_baseline_corrupt"},
    };
    // The id becomes the mapping's name inside the file, so the loaded baseline itself tells which
    // of the two files it was read from.
    auto put = [](const std::filesystem::path& path, File file, std::string_view id) {
        switch (file) {
            case File::Missing:
                return;
            case File::Valid:
                write_file(path, valid_text(id));
                return;
            case File::Corrupt:
                write_file(path, "not json");
                return;
            case File::Version2:
                write_file(path, "{\"version\":2,\"mappings\":{}}");
                return;
        }
    };
    for (const Case& c : cases) {
        TempDir dir;
        put(dir / "baseline.json", c.current, "current");
        put(dir / "baseline.previous.json", c.previous, "previous");
        auto loaded = load_baseline(dir / "baseline.json");
        if (c.outcome == "empty") {
            ASSERT_TRUE(loaded) << c.name;
            EXPECT_EQ(*loaded, Baseline{}) << c.name;
        } else if (c.outcome == "current" || c.outcome == "previous") {
            ASSERT_TRUE(loaded) << c.name;
            // The outcome word doubles as the mapping id that put wrote: "previous" expects the
            // baseline one_file("previous", "a.md").
            EXPECT_EQ(*loaded, one_file(std::string(c.outcome), "a.md")) << c.name;
        } else {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error().code(), c.outcome) << c.name;
        }
    }
}

TEST(BaselineLoadTest, UnreadableCurrentFailsWithoutConsultingThePrevious) {
    TempDir dir;
    // A directory under the file's name exists but cannot be read as a file, whatever the user's
    // permissions. That is an I/O failure, not corrupt content, so the valid previous file below
    // must not hide it.
    std::filesystem::create_directories(dir / "baseline.json");
    write_file(dir / "baseline.previous.json", valid_text("previous"));
    auto loaded = load_baseline(dir / "baseline.json");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), "sync_io_failed");
}

TEST(BaselineSaveTest, KeepsThePreviousBaseline) {
    TempDir dir;
    const auto current = dir / "baseline.json";
    const auto previous = dir / "baseline.previous.json";

    // Only the previous file exists: the load yields it, the save leaves it alone.
    write_file(previous, valid_text("old"));
    // With no current file the load falls back to the previous one, which shows that the old text
    // is usable before the save is tried.
    ASSERT_EQ(*load_baseline(current), one_file("old", "a.md"));
    Baseline first = one_file("first", "a.md");
    ASSERT_TRUE(save_baseline(current, first));
    // There was no current baseline to move, so the previous file must keep its compact bytes;
    // writing it again would have changed the layout.
    EXPECT_EQ(read_file(previous), valid_text("old"));

    // Saving again moves the first baseline to the previous file, as written.
    std::string first_text = read_file(current);
    Baseline second = one_file("second", "b.md");
    // A mapping without files must survive the save and the load, both as an equal value and as {}
    // in the text.
    second.mappings["empty"];
    ASSERT_TRUE(save_baseline(current, second));
    EXPECT_EQ(read_file(previous), first_text);
    EXPECT_EQ(*load_baseline(current), second);
    EXPECT_NE(read_file(current).find("\"empty\": {}"), std::string::npos);
}

// The inode a path names now: a file replaced by a rename has another one.
ino_t inode_of(const std::filesystem::path& file) {
    struct stat st {};
    // A path that cannot be examined gives 0, so a file that has vanished differs from the inode
    // noted earlier.
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A run that changed nothing saves the baseline it read: the files end as a save leaves them,
// and once they hold it both stay untouched (an idle pass writes and flushes nothing).
TEST(BaselineSaveTest, SavingWhatTheFilesHoldRewritesOnlyWhatDiffers) {
    TempDir dir;
    const auto current = dir / "baseline.json";
    const auto previous = dir / "baseline.previous.json";
    const Baseline first = one_file("first", "a.md");
    const Baseline second = one_file("second", "b.md");
    ASSERT_TRUE(save_baseline(current, first));
    // From here current holds the second baseline and previous the first, the state an ordinary
    // save leaves behind.
    ASSERT_TRUE(save_baseline(current, second));
    const std::string second_text = read_file(current);

    // The previous file still holds the first baseline: only it is written.
    const auto current_inode = inode_of(current);
    ASSERT_TRUE(save_baseline(current, second));
    EXPECT_EQ(read_file(previous), second_text);
    EXPECT_EQ(inode_of(current), current_inode);

    const auto previous_inode = inode_of(previous);
    // Now both files hold the second baseline's text, so this save has nothing to replace and both
    // inodes must stay.
    ASSERT_TRUE(save_baseline(current, second));
    EXPECT_EQ(inode_of(current), current_inode);
    EXPECT_EQ(inode_of(previous), previous_inode);

    // The same baseline in another layout is not what a save writes: it is written again.
    write_file(current, "{\"version\":1,\"mappings\":{\"second\":{\"b.md\":\"" +
                            std::string(kHash) + "\"}}}");
    // The parsed content already equals the second baseline, yet the file is replaced: the text
    // decides, not the value.
    ASSERT_TRUE(save_baseline(current, second));
    EXPECT_EQ(read_file(current), second_text);
}

// A run that read the baseline saves what it read: while both files hold the text it was read
// from, nothing is written; once either differs, or the baseline does, the save is the plain one.
TEST(BaselineSaveTest, ARunThatChangedNothingLeavesTheFilesItReadAsTheyAre) {
    TempDir dir;
    const auto current = dir / "baseline.json";
    const auto previous = dir / "baseline.previous.json";
    const Baseline first = one_file("first", "a.md");
    ASSERT_TRUE(save_baseline(current, first));
    // The second save brings the previous file up to the same text, which the shortcut tested
    // below needs in both files.
    ASSERT_TRUE(save_baseline(current, first));

    auto read = load_stored_baseline(current);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->baseline, first);
    const auto current_inode = inode_of(current);
    const auto previous_inode = inode_of(previous);
    // The third argument carries what the run read, letting the save see that neither the baseline
    // nor the files have changed.
    ASSERT_TRUE(save_baseline(current, first, *read));
    EXPECT_EQ(inode_of(current), current_inode);
    EXPECT_EQ(inode_of(previous), previous_inode);

    // The previous file lost meanwhile: written again.
    std::filesystem::remove(previous);
    // The stored read still describes two equal files, so the save must look at the disk again
    // instead of relying on it.
    ASSERT_TRUE(save_baseline(current, first, *read));
    EXPECT_EQ(read_file(previous), read_file(current));

    // Another baseline than the one read is saved as ever.
    const Baseline second = one_file("second", "b.md");
    // The baseline differs from the one read, so the first moves to the previous file and the
    // second becomes current.
    ASSERT_TRUE(save_baseline(current, second, *read));
    EXPECT_EQ(*load_baseline_file(current), second);
    EXPECT_EQ(*load_baseline_file(previous), first);

    // Read from the previous file (the current one damaged), it is saved as ever too.
    write_file(current, "garbage");
    auto fallen_back = load_stored_baseline(current);
    ASSERT_TRUE(fallen_back);
    // An absent current text marks a baseline that did not come from the current file, so the save
    // may not conclude that there is nothing to write.
    EXPECT_FALSE(fallen_back->current_text);
    ASSERT_TRUE(save_baseline(current, fallen_back->baseline, *fallen_back));
    EXPECT_EQ(*load_baseline_file(current), first);
}

TEST(BaselineSaveTest, ExtraKeysAreDroppedAndCorruptCurrentIsReplaced) {
    TempDir dir;
    const auto current = dir / "baseline.json";
    const auto previous = dir / "baseline.previous.json";
    write_file(current, "{\"version\":1,\"mappings\":{},\"note\":\"x\"}");
    ASSERT_TRUE(save_baseline(current, Baseline{}));
    // The old current text is not carried over byte for byte: the unknown key is gone after the
    // save.
    EXPECT_EQ(read_file(previous).find("note"), std::string::npos);

    write_file(previous, valid_text("kept"));
    write_file(current, "garbage");
    // A current file that cannot be parsed is not moved. Doing so would overwrite the last good
    // baseline in the previous file with garbage.
    ASSERT_TRUE(save_baseline(current, one_file("new", "a.md")));
    EXPECT_EQ(read_file(previous), valid_text("kept"));
    EXPECT_EQ(*load_baseline_file(current), one_file("new", "a.md"));
}

TEST(BaselineSaveTest, RefusesALinkedFolderAndCreatesMissingOnes) {
    TempDir dir;
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    // The link leads to a real folder where the write could succeed, so the refusal comes from the
    // link itself; the check on real then shows that nothing was written through it.
    auto refused = write_json_atomic(dir / "link" / "baseline.json", Baseline{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "sync_workspace_state_unsafe");
    EXPECT_FALSE(std::filesystem::exists(dir / "real" / "baseline.json"));

    ASSERT_TRUE(write_json_atomic(dir / "a" / "b" / "baseline.json", Baseline{}));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "a" / "b" / "baseline.json"));
}

}  // namespace
}  // namespace kestravon::mapped_sync
