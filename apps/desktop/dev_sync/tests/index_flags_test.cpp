/*
 * Checks that reading Git's index file directly gives the same verdict as "git ls-files -v": how
 * many entries there are, and whether their state makes the index refused. The parameterized test
 * builds a repository per case, lets a script change its index, then compares Git's listing, the
 * direct reader and the repository check. The byte test takes a good index, edits it in memory and
 * corrects the sum, so that a rejection comes from the shape and not from the checksum. In both,
 * an empty optional from the reader means that it leaves the question to Git.
 */
#include "kestravon/dev_sync/index_flags.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/support/sha256.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::dev_sync {
namespace {

using testing::read_file;
using testing::sh_ok;
using testing::TempDir;
namespace fs = std::filesystem;

// Four committed files, "e/" a folder that a sparse checkout can leave out.
fs::path plain_repository(const fs::path& scratch) {
    // The commit fixes the baseline of four index entries; the expected counts and byte offsets
    // below build on it, with a.txt sorted first.
    const fs::path repo = scratch / "repo";
    sh_ok(
        "git init -q -b main repo && cd repo && mkdir d e && echo a > a.txt && "
        "echo b > d/b.txt && echo c > d/c.txt && echo f > e/f.txt && git add . && "
        "git commit -qm one",
        scratch);
    return repo;
}

// A conflict in a.txt between main and a side branch, with the merge's own state removed
// so that only the index holds it.
const std::string conflicting_merge =
    "git checkout -q -b side && echo side > a.txt && git commit -qam side && "
    "git checkout -q main && echo main > a.txt && git commit -qam main && "
    "{ git merge -q side >/dev/null 2>&1 || true; } && "
    "rm -f .git/MERGE_HEAD .git/MERGE_MSG .git/MERGE_MODE .git/AUTO_MERGE";
// 25 folders of 200 characters and a slash, plus "f", make 25 * 201 + 1 = 5026 bytes. That is more
// than the 12-bit length field of an index entry can hold (4095), so the reader has to find the
// end of the name another way. Each single component stays under the usual limit of 255.
const std::string long_index_name = [] {
    std::string name;
    for (int i = 0; i < 25; ++i) {
        name += std::string(200, 'x') + "/";
    }
    return name + "f";
}();
// --cacheinfo enters the name with the blob of a.txt and needs no such file in the worktree, where
// a path this long could not be opened by its full name. It must stay below long_index_name, since
// globals of one file are initialized in order of definition.
const std::string add_long_index_name =
    "git update-index --add --cacheinfo 100644,$(git rev-parse HEAD:a.txt)," + long_index_name;

struct IndexCase {
    std::string name;
    // Shell commands run inside the repository after the first commit; empty leaves the index as
    // the commit wrote it.
    std::string script;
    // What "ls-files -v" says; nothing for a file so broken that what Git makes of it is its own.
    std::optional<IndexFlagsVerdict> listed;
    // True when the direct reader must answer by itself, false when it must return nothing. Both
    // directions are checked, so a reader that begins to answer a case marked false fails too.
    bool read_from_file;
    // A part of the index that shows the case holds what it names.
    std::string marker;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure;
// otherwise it would dump the bytes of the struct.
void PrintTo(const IndexCase& c, std::ostream* out) {
    *out << c.name;
}

// The counts are index entries, not files: the unmerged case has stages 1, 2 and 3 of a.txt plus
// the three other files, hence 6. A missing index is read as zero entries and not left to Git. For
// the sparse index the file holds one entry for the folder e/, while Git's listing expands it to
// e/f.txt with skip-worktree set, hence 4 and refused. In "name altered after the sum" length and
// sort order stay valid, so only the sum shows the change.
std::vector<IndexCase> index_cases() {
    return {
        {"clean", "", IndexFlagsVerdict{4, false}, true, "TREE"},
        {"assume-unchanged", "git update-index --assume-unchanged d/b.txt",
         IndexFlagsVerdict{4, true}, true, ""},
        {"skip-worktree (version 3)", "git update-index --skip-worktree a.txt",
         IndexFlagsVerdict{4, true}, true, ""},
        {"unmerged, three stages", conflicting_merge, IndexFlagsVerdict{6, true}, true, ""},
        {"conflict resolved, resolve-undo records", conflicting_merge + " && git add a.txt",
         IndexFlagsVerdict{4, false}, true, "REUC"},
        {"intent-to-add (version 3)", "echo n > n.txt && git add -N n.txt",
         IndexFlagsVerdict{5, false}, true, ""},
        {"version 4", "git update-index --index-version 4", IndexFlagsVerdict{4, false}, true, ""},
        {"version 4, assume-unchanged",
         "git update-index --index-version 4 && git update-index --assume-unchanged e/f.txt",
         IndexFlagsVerdict{4, true}, true, ""},
        {"version 4, skip-worktree",
         "git update-index --index-version 4 && git update-index --skip-worktree d/c.txt",
         IndexFlagsVerdict{4, true}, true, ""},
        {"name of more than 4095 bytes", add_long_index_name, IndexFlagsVerdict{5, false}, true,
         ""},
        {"name of more than 4095 bytes, version 4",
         add_long_index_name + " && git update-index --index-version 4",
         IndexFlagsVerdict{5, false}, true, ""},
        {"untracked cache",
         "git update-index --untracked-cache && git status --porcelain >/dev/null",
         IndexFlagsVerdict{4, false}, true, "UNTR"},
        {"end-of-entries marker",
         "git -c index.recordEndOfIndexEntries=true update-index --index-version 4",
         IndexFlagsVerdict{4, false}, true, "EOIE"},
        {"no index", "rm .git/index", IndexFlagsVerdict{0, false}, true, ""},
        {"split index", "git update-index --split-index", IndexFlagsVerdict{4, false}, false,
         "link"},
        {"split index, assume-unchanged",
         "git update-index --split-index && git update-index --assume-unchanged a.txt",
         IndexFlagsVerdict{4, true}, false, "link"},
        {"sparse index", "git sparse-checkout set --cone --sparse-index d",
         IndexFlagsVerdict{4, true}, false, "sdir"},
        {"sum altered",
         "n=$(stat -c %s .git/index) && printf 'x' | "
         "dd of=.git/index bs=1 seek=$((n - 1)) conv=notrunc 2>/dev/null",
         IndexFlagsVerdict{4, false}, false, ""},
        {"sum all zeros",
         "n=$(stat -c %s .git/index) && "
         "dd if=/dev/zero of=.git/index bs=1 seek=$((n - 20)) count=20 conv=notrunc 2>/dev/null",
         IndexFlagsVerdict{4, false}, false, ""},
        {"name altered after the sum", "sed -i 's#d/b.txt#d/B.txt#' .git/index",
         IndexFlagsVerdict{4, false}, false, ""},
        {"truncated within its header", "truncate -s 20 .git/index", std::nullopt, false, ""},
    };
}

class IndexStates : public ::testing::TestWithParam<IndexCase> {};

// The reader agrees with "ls-files -v" wherever it answers, and leaves the rest to Git; either
// way the repository check answers as Git's listing does.
TEST_P(IndexStates, ReaderAgreesWithGitOrLeavesItToGit) {
    const IndexCase& c = GetParam();
    TempDir scratch;
    const fs::path repo = plain_repository(scratch.path());
    if (!c.script.empty()) {
        sh_ok(c.script, repo);
    }
    const fs::path index = repo / ".git" / "index";
    // Guards against a script that succeeds without producing the intended state, for instance a
    // Git that writes no such extension. The "no index" case has no marker, so the deleted file is
    // not opened here.
    if (!c.marker.empty()) {
        ASSERT_NE(read_file(index).find(c.marker), std::string::npos) << c.marker;
    }
    auto runner =
        GitRunner::create(nullptr, ProgramLocation{testing::shim_folder(), "/usr/bin/git"});
    // A non-zero exit still arrives as a result with its status, which the next steps tell apart
    // from a run that failed. With -z the names end in NUL and are not quoted.
    auto listing = runner.run_with_input(git_args(repo, {"ls-files", "-v", "-z"}), std::nullopt,
                                         git_time_limit);
    ASSERT_TRUE(listing);
    std::optional<IndexFlagsVerdict> listed;
    if (listing->status == 0) {
        // In this output a lower-case letter marks assume-unchanged, S skip-worktree and M an
        // unmerged stage; the cases with one of these expect a refusal.
        listed = index_flags_of_listing(listing->stdout_bytes);
    }
    // Confirms the table against the installed Git first, so that a mismatch here points to Git or
    // the script and not to the reader.
    if (c.listed) {
        ASSERT_EQ(listed, c.listed) << listing->stderr_bytes;
    }

    const std::optional<IndexFlagsVerdict> read = read_index_flags(repo / ".git");
    EXPECT_EQ(read.has_value(), c.read_from_file);
    if (read) {
        EXPECT_EQ(read, listed);
    }

    auto checked = validate_repository_operation_state(runner, repo);
    // When Git itself fails, the check must pass on that same error. Running the listing again
    // through success() yields the error to compare with.
    if (!listed) {
        ASSERT_FALSE(checked);
        auto failed = runner.success(git_args(repo, {"ls-files", "-v", "-z"}));
        ASSERT_FALSE(failed);
        EXPECT_EQ(checked.error(), failed.error());
    } else if (listed->refused) {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind(), DevelopmentSyncErrorKind::WorkspaceStateUnsafe);
    } else {
        ASSERT_TRUE(checked) << kind_name(checked.error().kind());
        EXPECT_EQ(*checked, listed->entries);
    }
}

INSTANTIATE_TEST_SUITE_P(All, IndexStates, ::testing::ValuesIn(index_cases()),
                         [](const ::testing::TestParamInfo<IndexCase>& param) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must be unique: "version 4, skip-worktree" becomes
                             // "version_4__skip_worktree". Two cases that differ only in
                             // punctuation would collide.
                             std::string name;
                             for (char c : param.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// The bytes with their SHA-1 sum made right again, as a writer that knows the format would.
std::string resummed(std::string bytes) {
    // Drops the old 20-byte sum before hashing, as the sum covers everything in front of it. The
    // input must therefore hold at least 20 bytes.
    bytes.resize(bytes.size() - 20);
    auto digest = support::sha1_digest(bytes);
    EXPECT_TRUE(digest);
    bytes.append(reinterpret_cast<const char*>(digest->data()), digest->size());
    return bytes;
}

// Overwrites four bytes in place, highest byte first, as the index stores its integers: the value
// 5 at offset 8 becomes 00 00 00 05.
void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
    }
}

// Files that no Git writes but whose sum matches: what they say is beyond the plain reading, and
// Git decides.
TEST(IndexBytes, ShapesBeyondThePlainReadingAreLeftToGit) {
    TempDir scratch;
    const fs::path repo = plain_repository(scratch.path());
    const std::string clean = read_file(repo / ".git" / "index");
    // The header takes 12 bytes; an entry then has 40 bytes of file data and a 20-byte object id
    // before its flags. The flags of a.txt thus start at byte 72, with the low part of the name
    // length in byte 73.
    const std::size_t first_flags = 12 + 60;
    struct Case {
        std::string name;
        std::function<void(std::string&)> change;
        std::optional<IndexFlagsVerdict> expected;
    };
    // Where the old sum begins. Bytes inserted here land behind the last extension, and resummed()
    // still cuts off exactly the old sum.
    const std::size_t body = clean.size() - 20;
    // Version is at byte 4, the entry count at byte 8, and the mode 24 bytes into an entry. The
    // extension strings give their length of 8 because they contain NUL bytes; the size 00 00 01
    // 00 claims 256 bytes where none follow. "Unchanged" proves that resummed() alone does not
    // cause a rejection.
    const Case cases[] = {
        {"unchanged", [](std::string&) {}, IndexFlagsVerdict{4, false}},
        {"count of 2^32 - 1", [](std::string& b) { put_be32(b, 8, 0xffffffff); }, std::nullopt},
        {"count one more than the entries", [](std::string& b) { put_be32(b, 8, 5); },
         std::nullopt},
        {"count one less than the entries", [](std::string& b) { put_be32(b, 8, 3); },
         std::nullopt},
        {"version 5", [](std::string& b) { put_be32(b, 4, 5); }, std::nullopt},
        {"signature", [](std::string& b) { b[0] = 'X'; }, std::nullopt},
        {"optional extension unknown here",
         [&](std::string& b) { b.insert(body, std::string("ZZZZ\0\0\0\0", 8)); }, std::nullopt},
        {"extension longer than the file",
         [&](std::string& b) { b.insert(body, std::string("TREE\0\0\1\0", 8)); }, std::nullopt},
        {"bytes after the extensions",
         [&](std::string& b) { b.insert(body, std::string("TREE", 4)); }, std::nullopt},
        {"name length one short",
         [&](std::string& b) { b[first_flags + 1] = static_cast<char>(b[first_flags + 1] - 1); },
         std::nullopt},
        {"extended flags in version 2",
         [&](std::string& b) { b[first_flags] = static_cast<char>(b[first_flags] | 0x40); },
         std::nullopt},
        {"entries out of order", [](std::string& b) { b.replace(b.find("a.txt"), 5, "z.txt"); },
         std::nullopt},
        {"a folder entry", [](std::string& b) { put_be32(b, 12 + 24, 040000); }, std::nullopt},
    };
    for (const Case& c : cases) {
        std::string bytes = clean;
        c.change(bytes);
        EXPECT_EQ(index_flags_of_bytes(resummed(bytes)), c.expected) << c.name;
    }
    // Header and sum alone need 12 + 20 = 32 bytes, so 31 is the longest input that is too short
    // for both.
    EXPECT_EQ(index_flags_of_bytes(clean.substr(0, 31)), std::nullopt);
    EXPECT_EQ(index_flags_of_bytes(""), std::nullopt);
}

}  // namespace
}  // namespace kestravon::dev_sync
