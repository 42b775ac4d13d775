/*
 * Checks which Git trees may be synchronized, by building small trees in a scratch repository and
 * passing them to validate_tree. The fixture writes blobs and trees with Git plumbing and holds
 * the runner that the checks use. Many tests also steer the verdict file of the repository:
 * removing it forces a full validation, validating a base tree first prepares one that looks at
 * changes, and writing it by hand tests what is believed. The order of those steps decides which
 * path a test takes. Pointer texts, path rules and the verdict format are tested directly, without
 * the fixture.
 */
#include "kestravon/dev_sync/tree_validation.h"

#include <gtest/gtest.h>

#include <cctype>

#include "counted_git.h"
#include "kestravon/dev_sync/tree_verdicts.h"
#include "kestravon/dev_sync/worktree_inspection.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::dev_sync {
namespace {

using testing::quoted;
using testing::sh;
using testing::sh_ok;
using testing::TempDir;
using testing::write_file;
using K = DevelopmentSyncErrorKind;
namespace fs = std::filesystem;

const std::string version_line = "version https://git-lfs.github.com/spec/v1";
// Sixty-four times "a" has the form of a SHA-256 hash. The tests need only the pointer text; no
// large file with this hash is created.
const std::string pointer_oid = "oid sha256:" + std::string(64, 'a');

// Builds trees from "<mode> <type> <id>\t<path>" lines with mktree; blobs can claim any size
// through hand-made loose objects, so no test writes gigabytes.
class Trees : public ::testing::Test {
  protected:
    void SetUp() override {
        wt_ = scratch_ / "wt";
        sh_ok("git init -q -b main " + quoted(wt_));
        runner_.emplace(
            GitRunner::create(nullptr, ProgramLocation{scratch_ / "none", "/usr/bin/git"}));
    }
    std::string blob(const std::string& content) {
        write_file(scratch_ / "blob", content);
        // The -w option stores the blob in the repository, where later validations can read it.
        // The cut to 40 characters drops the line end after the printed id.
        return sh("git hash-object -w " + quoted(scratch_ / "blob"), wt_).out.substr(0, 40);
    }
    // A loose object whose header claims `size` bytes (ls-tree reads only the header).
    std::string claimed_blob(std::uint64_t size) {
        // The id is made up, not a hash of the content. Size 12 gives "e12f" filled up with zeros;
        // without the closing "f", sizes 1 and 10 would both become "e1000..." and share one
        // object.
        std::string id = "e" + std::to_string(size) + "f";
        id.resize(40, '0');
        // Loose objects lie in a folder named by the first two digits of the id, in a file named
        // by the other 38, so "e12f00..." goes to e1/2f00...
        std::string dir = ".git/objects/" + id.substr(0, 2);
        // The backslashes pass through three readers: C++ leaves two, the shell's double quotes
        // leave one, and Python reads the rest as a zero byte. For size 12 the object holds "blob
        // 12", the zero byte and a single "x" of content.
        sh_ok("mkdir -p " + dir +
                  " && /usr/bin/python3 -c \"import zlib,sys; "
                  "sys.stdout.buffer.write(zlib.compress(b'blob " +
                  std::to_string(size) + "\\\\0x'))\" > " + dir + "/" + id.substr(2),
              wt_);
        return id;
    }
    std::string tree(const std::string& lines) {
        write_file(scratch_ / "entries", lines);
        // With --missing Git accepts ids of objects that the repository lacks, as the submodule
        // cases need. mktree sorts the entries itself, so the lines may come in any order.
        auto r = sh("git mktree --missing < " + quoted(scratch_ / "entries"), wt_);
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out.substr(0, 40);
    }
    // The result has three outcomes: an error means the tree is refused, true that it passed and
    // holds large-file pointers, false that it passed without them. ASSERT_FALSE(result) in the
    // tests therefore asks for an error, not for the value false.
    SyncExpected<bool> validate(const std::string& t, LargeBlobs large = LargeBlobs::Allowed) {
        return validate_tree(*runner_, wt_, t, large, version_line);
    }
    // Declared first and so destroyed last: the folder outlives the runner that works in it.
    TempDir scratch_;
    fs::path wt_;
    std::optional<GitRunner> runner_;
};

TEST_F(Trees, PlainTreesPassAndReportPointers) {
    std::string text = blob("hello\n");
    std::string plain = tree("100644 blob " + text + "\ta.txt\n100755 blob " + text + "\trun.sh\n");
    EXPECT_EQ(validate(plain), SyncExpected<bool>(false));
    std::string pointer = blob(version_line + "\n" + pointer_oid + "\nsize 12\n");
    std::string attributes =
        "100644 blob " + blob("*.psd filter=lfs diff=lfs merge=lfs -text\n") + "\t.gitattributes\n";
    std::string with_pointer = tree(attributes + "100644 blob " + pointer +
                                    "\tbig.psd\n100644 blob " + text + "\tnotes.md\n");
    EXPECT_EQ(validate(with_pointer), SyncExpected<bool>(true));
    // Path, hash and size come from the pointer's own text: 12 is the number on its size line, not
    // the length of the blob.
    const std::vector<LfsPointer> expected = {{"big.psd", std::string(64, 'a'), 12}};
    EXPECT_EQ(tree_lfs_pointers(*runner_, wt_, with_pointer, version_line),
              SyncExpected<std::vector<LfsPointer>>(expected));
    // The search finds a pointer that ends its lines with carriage returns as well.
    std::string crlf_pointer = blob(version_line + "\r\n" + pointer_oid + "\r\nsize 12\r\n");
    EXPECT_EQ(validate(tree(attributes + "100644 blob " + crlf_pointer + "\tbig.psd\n")),
              SyncExpected<bool>(true));
    // Counted by Git, then from the verdicts of the trees that passed: the same.
    auto empty = tree("");
    // The validations above may have left verdicts behind. Without the file the first round has to
    // count through Git; the validations at the end of that round then supply the verdicts for the
    // second.
    fs::remove(tree_verdict_file(wt_));
    for (bool validated : {false, true}) {
        SCOPED_TRACE(validated);
        EXPECT_EQ(tree_file_count(*runner_, wt_, empty, version_line),
                  SyncExpected<std::uint64_t>(0u));
        // Three entries: the attributes file, the pointer and the notes. The pointer counts as one
        // file like the others.
        EXPECT_EQ(tree_file_count(*runner_, wt_, with_pointer, version_line),
                  SyncExpected<std::uint64_t>(3u));
        ASSERT_EQ(validate(empty), SyncExpected<bool>(false));
        ASSERT_EQ(validate(with_pointer), SyncExpected<bool>(true));
    }
}

// Git itself reads the root attributes: a tree whose ".gitattributes" would send itself through
// the large-file filter, or whose pointers it would not send through it, is refused.
TEST_F(Trees, LargeFileAttributesOfTheRootFile) {
    std::string pointer = blob(version_line + "\n" + pointer_oid + "\nsize 12\n");
    struct Case {
        std::string attributes;  // empty: no ".gitattributes"
        bool accepted;
    };
    // Git applies the last matching line for each attribute. So "*" also catches ".gitattributes"
    // until a later line clears its filter, and a later "-filter" for big.psd takes away what
    // "*.psd" gave. A pattern with a slash inside, such as "sub/big.psd", is tied to that path and
    // misses the pointer in the root. The "[attr]" case sets the filter through a macro, which a
    // plain search for "filter=lfs" on the "*" line would miss.
    const std::vector<Case> cases = {
        {"", false},
        {"*.md text\n", false},
        {"big.psd filter=lfs diff=lfs merge=lfs -text\n", true},
        {"/big.psd filter=lfs\n", true},
        {"sub/big.psd filter=lfs\n", false},
        {"* filter=lfs diff=lfs merge=lfs -text\n", false},
        {".gitattributes filter=lfs\nbig.psd filter=lfs\n", false},
        {"*attributes filter=lfs\nbig.psd filter=lfs\n", false},
        {"[attr]large filter=lfs -text\n* large\n", false},
        {"* filter=lfs\n.gitattributes !filter\n", true},
        {"* filter=lfs\n.gitattributes -filter\n", true},
        {"*.psd filter=lfs\nbig.psd -filter\n", false},
    };
    for (const auto& c : cases) {
        std::string entries = "100644 blob " + pointer + "\tbig.psd\n";
        if (!c.attributes.empty()) {
            entries += "100644 blob " + blob(c.attributes) + "\t.gitattributes\n";
        }
        auto result = validate(tree(entries));
        if (c.accepted) {
            EXPECT_EQ(result, SyncExpected<bool>(true)) << c.attributes;
        } else {
            ASSERT_FALSE(result) << c.attributes;
            // The kind is checked too, so a tree refused for some unrelated reason does not
            // satisfy the case.
            EXPECT_EQ(result.error().kind(), K::UnsafeFile) << c.attributes;
        }
    }
    // Without pointers only the attributes file itself matters.
    std::string text = "100644 blob " + blob("x\n") + "\ta.md\n";
    // "*.psd" matches neither file in this tree, so it passes. The "*" in the next check matches
    // the attributes file itself and is refused although there is no pointer.
    EXPECT_EQ(
        validate(tree(text + "100644 blob " + blob("*.psd filter=lfs\n") + "\t.gitattributes\n")),
        SyncExpected<bool>(false));
    EXPECT_FALSE(
        validate(tree(text + "100644 blob " + blob("* filter=lfs\n") + "\t.gitattributes\n")));
}

TEST_F(Trees, RefusedEntries) {
    std::string text = blob("x");
    struct Case {
        std::string name;
        std::string entries;
        K expected;
    };
    // Modes 120000 and 160000 are Git's marks for symbolic links and submodules. A.md and a.md are
    // two files to Git, but one file on a system that ignores case. Links and submodules are
    // reported as unsafe, name problems as unsupported paths.
    const std::vector<Case> cases = {
        {"symbolic link", "120000 blob " + text + "\tlink\n", K::UnsafeFile},
        {"submodule", "160000 commit " + std::string(40, 'c') + "\tsub\n", K::UnsafeFile},
        {"collision", "100644 blob " + text + "\tA.md\n100644 blob " + text + "\ta.md\n",
         K::PortablePathUnsupported},
        {"dot name", "100644 blob " + text + "\t.env\n", K::PortablePathUnsupported},
    };
    for (const auto& c : cases) {
        auto result = validate(tree(c.entries));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.expected) << c.name;
    }
}

// Git's own checks refuse a tree that names one entry twice; which of the two a checkout then
// writes is left to chance. Found by the full validation and by the one from a remembered tree.
TEST_F(Trees, ATreeThatNamesOneFileTwiceIsRefused) {
    const std::string text = blob("x\n");
    const std::string other = blob("y\n");
    const std::string attributes =
        "100644 blob " + blob("*.psd filter=lfs -text\n") + "\t.gitattributes\n";
    const std::string base_lines = "100644 blob " + text + "\ta.md\n040000 tree " +
                                   tree("100644 blob " + text + "\tb.md\n") + "\tdir\n";
    // The base has no name twice and must pass, since only a tree that passed can serve as the
    // remembered starting point. Most cases add a second entry to its lines.
    const std::string base = tree(base_lines);
    struct Case {
        std::string name;
        std::string lines;
    };
    const std::vector<Case> cases = {
        {"the same file twice", base_lines + "100644 blob " + text + "\ta.md\n"},
        {"one name, two contents", base_lines + "100755 blob " + other + "\ta.md\n"},
        {"twice in a folder",
         "100644 blob " + text + "\ta.md\n040000 tree " +
             tree("100644 blob " + text + "\tb.md\n100644 blob " + other + "\tb.md\n") + "\tdir\n"},
        {"one folder twice",
         base_lines + "040000 tree " + tree("100644 blob " + other + "\tc.md\n") + "\tdir\n"},
        {"the attributes twice", attributes + attributes + base_lines},
    };
    const fs::path remembered = tree_verdict_file(wt_);
    for (const auto& c : cases) {
        const std::string doubled = tree(c.lines);
        for (const bool from_base : {false, true}) {
            // Removed for each round, so that the first starts with nothing remembered and the
            // second with the base alone.
            fs::remove(remembered);
            if (from_base) {
                ASSERT_EQ(validate(base), SyncExpected<bool>(false));
            }
            auto result = validate(doubled);
            ASSERT_FALSE(result) << c.name << (from_base ? ", from the base" : "");
            EXPECT_EQ(result.error().kind(), K::PortablePathUnsupported) << c.name;
        }
    }
}

TEST_F(Trees, SizeLimits) {
    // Each limit is tried at its edge. A blob of exactly `lfs_threshold` bytes already counts as
    // large, while one byte less passes even with large blobs refused. For `largest_file` and
    // `attributes_size_limit` one byte more is refused.
    auto at_lfs = claimed_blob(lfs_threshold);
    auto below_lfs = claimed_blob(lfs_threshold - 1);
    auto at_max = claimed_blob(largest_file);
    auto over_max = claimed_blob(largest_file + 1);
    auto big_attributes = claimed_blob(attributes_size_limit + 1);
    auto ok_attributes = claimed_blob(attributes_size_limit);

    EXPECT_TRUE(validate(tree("100644 blob " + at_lfs + "\tbig.bin\n")));
    // The same tree as the line before; only the setting for large blobs turns acceptance into a
    // refusal.
    auto refused = validate(tree("100644 blob " + at_lfs + "\tbig.bin\n"), LargeBlobs::Refused);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::LfsUnavailable);
    EXPECT_TRUE(validate(tree("100644 blob " + below_lfs + "\tb.bin\n"), LargeBlobs::Refused));

    auto too_big = tree("100644 blob " + over_max + "\thuge.iso\n");
    auto over = validate_tree(*runner_, wt_, too_big, LargeBlobs::Allowed, version_line);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), K::FileTooLarge);
    // The error carries the path and the size claimed in the object header, which shows that the
    // size was taken from there: the blob really holds one byte.
    EXPECT_EQ(over.error().oversized(),
              (OversizedFile{"huge.iso", std::nullopt, largest_file + 1}));
    // The claimed blobs are not real, so only the listing step is meaningful for these.
    auto at_limit_listing = runner_->success(
        git_args(wt_, {"ls-tree", "-r", "-l", "-z", tree("100644 blob " + at_max + "\th.iso\n")}));
    ASSERT_TRUE(at_limit_listing);

    auto attrs = validate(tree("100644 blob " + big_attributes + "\t.gitattributes\n"));
    ASSERT_FALSE(attrs);
    EXPECT_EQ(attrs.error().kind(), K::UnsafeFile);
    auto attrs_ok_listing = tree("100644 blob " + ok_attributes + "\t.gitattributes\n");
    EXPECT_FALSE(attrs_ok_listing.empty());
}

TEST_F(Trees, EntryCountLimit) {
    std::string text = blob("x");
    std::string lines;
    // The names f0 to f9999 make 10000 entries, which still pass; "one-more" is number 10001 and
    // is refused. All of them share one blob, so only the tree grows.
    for (int i = 0; i < 10000; ++i) {
        lines += "100644 blob " + text + "\tf" + std::to_string(i) + "\n";
    }
    EXPECT_TRUE(validate(tree(lines)));
    lines += "100644 blob " + text + "\tone-more\n";
    auto over = validate(tree(lines));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), K::UnsafeFile);
}

TEST(LfsPointer, ExactFormOnly) {
    struct Case {
        std::string name;
        std::string content;
        std::optional<K> expected;
    };
    // An absent kind means the pointer is accepted. The final line end may be missing, but an
    // empty line after it is refused. 5368709121 is 5 GiB (5368709120) plus one byte; that case
    // also has a surplus line, so its kind shows that the size is judged before the surplus line.
    const std::vector<Case> cases = {
        {"plain", version_line + "\n" + pointer_oid + "\nsize 12\n", std::nullopt},
        {"no final line end", version_line + "\n" + pointer_oid + "\nsize 12", std::nullopt},
        {"carriage returns", version_line + "\r\n" + pointer_oid + "\r\nsize 12\r\n", std::nullopt},
        {"plus sign", version_line + "\n" + pointer_oid + "\nsize +12\n", std::nullopt},
        {"fourth line", version_line + "\n" + pointer_oid + "\nsize 12\next 1\n", K::UnsafeFile},
        {"trailing empty line", version_line + "\n" + pointer_oid + "\nsize 12\n\n", K::UnsafeFile},
        {"upper-case OID", version_line + "\nOID sha256:" + std::string(64, 'a') + "\nsize 1\n",
         K::UnsafeFile},
        {"63-digit hash", version_line + "\noid sha256:" + std::string(63, 'a') + "\nsize 1\n",
         K::UnsafeFile},
        {"negative size", version_line + "\n" + pointer_oid + "\nsize -1\n", K::UnsafeFile},
        {"declared over 5 GiB", version_line + "\n" + pointer_oid + "\nsize 5368709121\nextra\n",
         K::FileTooLarge},
        {"not UTF-8", version_line + "\n" + pointer_oid + "\nsize 1\xff\n", K::UnsafeFile},
    };
    for (const auto& c : cases) {
        auto result = validate_lfs_pointer(c.content, "p.bin", version_line);
        if (c.expected) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind(), *c.expected) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name;
        }
    }
}

TEST(GitPath, Rules) {
    EXPECT_TRUE(validate_git_path("docs/a.md"));
    // Length matters as well as form: the path of 4097 letters has nothing else wrong with it.
    // Each refusal must have the same kind.
    for (std::string bad :
         {std::string(""), std::string("/abs"), std::string(4097, 'a'), std::string("a/../b")}) {
        auto r = validate_git_path(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), K::PortablePathUnsupported);
    }
}

// A tree validated from a remembered one, looking only at what changed, gets the verdict the
// full validation gives, with large blobs allowed and refused.
TEST_F(Trees, VerdictsFromTheLastValidatedTreeMatchTheFullValidation) {
    std::string text = blob("x\n");
    std::string other = blob("y\n");
    std::string pointer = blob(version_line + "\n" + pointer_oid + "\nsize 12\n");
    std::string attributes =
        "100644 blob " + blob("*.psd filter=lfs -text\n") + "\t.gitattributes\n";
    std::string base_lines = attributes + "100644 blob " + text + "\ta.md\n040000 tree " +
                             tree("100644 blob " + text + "\tb.md\n") + "\tdir\n";
    std::string base = tree(base_lines);
    struct Case {
        std::string name;
        std::string lines;
    };
    // No expected result is listed, because the full validation supplies it. The cases mix trees
    // that pass with trees that are refused, and "large blob" changes sides with the setting:
    // allowed in one round, refused in the other. The attributes cover only "*.psd", so the
    // pointer in big.bin is left without its filter.
    const std::vector<Case> cases = {
        {"modified", attributes + "100644 blob " + other + "\ta.md\n040000 tree " +
                         tree("100644 blob " + text + "\tb.md\n") + "\tdir\n"},
        {"added", base_lines + "100755 blob " + other + "\tc.md\n"},
        {"deleted", attributes + "100644 blob " + text + "\ta.md\n"},
        {"collision", base_lines + "100644 blob " + other + "\tA.md\n"},
        {"collision below",
         base_lines + "040000 tree " + tree("100644 blob " + other + "\tb.md\n") + "\tDIR\n"},
        {"dot name", base_lines + "100644 blob " + other + "\t.env\n"},
        {"symbolic link", base_lines + "120000 blob " + other + "\tlink\n"},
        {"submodule", base_lines + "160000 commit " + std::string(40, 'c') + "\tsub\n"},
        {"pointer", base_lines + "100644 blob " + pointer + "\tbig.psd\n"},
        {"pointer without attribute", base_lines + "100644 blob " + pointer + "\tbig.bin\n"},
        {"large blob", base_lines + "100644 blob " + claimed_blob(lfs_threshold) + "\tbig.bin\n"},
        {"too large", base_lines + "100644 blob " + claimed_blob(largest_file + 1) + "\tbig.bin\n"},
        {"attributes filtering themselves", "100644 blob " + blob("* filter=lfs\n") +
                                                "\t.gitattributes\n100644 blob " + text +
                                                "\ta.md\n"},
    };
    const fs::path remembered = tree_verdict_file(wt_);
    for (LargeBlobs large : {LargeBlobs::Allowed, LargeBlobs::Refused}) {
        for (const auto& c : cases) {
            std::string changed = tree(c.lines);
            fs::remove(remembered);
            auto full = validate(changed, large);
            // Forgets the verdict that the full validation may just have stored. Otherwise the
            // changed tree would be answered from memory and the comparison would prove nothing.
            fs::remove(remembered);
            ASSERT_EQ(validate(base, large), SyncExpected<bool>(false));
            // Exactly one verdict shows that the base was remembered and is the only thing the
            // next validation can start from.
            ASSERT_EQ(load_tree_verdicts(wt_, version_line).size(), 1u);
            // Compares whole results, so a refusal must agree in its error as well, not only in
            // being a refusal.
            EXPECT_EQ(validate(changed, large), full) << c.name;
            // Remembered now when it passed: the answer stays the same.
            EXPECT_EQ(validate(changed, large), full) << c.name;
        }
    }
}

// The verdict file is taken only as written: a damaged or foreign one is ignored whole and the
// full validation runs.
TEST_F(Trees, DamagedOrForeignVerdictFilesAreIgnored) {
    // A tree with a symbolic link, which the full validation refuses. Passing can therefore only
    // come from a believed file.
    std::string hostile = tree("120000 blob " + blob("x") + "\tlink\n");
    // What a file would claim to let the hostile tree through unchecked.
    auto passed = [](std::string id) {
        return TreeVerdict{
            .tree = std::move(id), .entries = 1, .has_lfs = false, .no_large_blobs = true};
    };
    const std::string forged = render_tree_verdicts({passed(hostile)}, version_line);
    const fs::path file = tree_verdict_file(wt_);
    auto upper = [](std::string id) {
        for (char& c : id) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return id;
    };
    // The intact file is believed, which is what makes the cases below meaningful.
    write_file(file, forged);
    // False means passed without pointers: the link was not looked at, because the file vouched
    // for this very tree.
    EXPECT_EQ(validate(hostile), SyncExpected<bool>(false));

    // The damage covers the end, an entry line, the header and the ids. Cutting four characters
    // takes away the closing "end" line; "garbled line" cuts further into the last entry and puts
    // a new "end" behind it, so the file looks complete. The others are well formed but carry a
    // different header or pointer line, an id in capitals or the same tree twice.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"truncated", forged.substr(0, forged.size() - 4)},
        {"garbled line", forged.substr(0, forged.size() - 10) + "zz y\nend\n"},
        {"foreign header", "other tool verdicts 1\n" + forged.substr(forged.find('\n') + 1)},
        {"other pointer line", render_tree_verdicts({passed(hostile)}, "version x")},
        {"upper-case id", render_tree_verdicts({passed(upper(hostile))}, version_line)},
        {"twice", render_tree_verdicts({passed(hostile), passed(hostile)}, version_line)},
        {"empty", ""},
    };
    for (const auto& [name, text] : damaged) {
        write_file(file, text);
        auto result = validate(hostile);
        ASSERT_FALSE(result) << name;
        // The kind is the one for the symbolic link, which shows that the tree itself was examined
        // and the damaged file did not become an error of its own.
        EXPECT_EQ(result.error().kind(), K::UnsafeFile) << name;
    }
    // A link in the file's place is not followed.
    write_file(scratch_ / "elsewhere", forged);
    // The old file must go first, because a symbolic link can't be created over an existing name.
    // The link's target holds the intact text that was believed above, so only the link makes the
    // difference.
    fs::remove(file);
    fs::create_symlink(scratch_ / "elsewhere", file);
    EXPECT_FALSE(validate(hostile));
}

// The tree of a commit, and that tree's verdict, are asked of Git once: a later run (a runner
// of its own) finds both in the remembered file, which is believed only as written.
TEST_F(Trees, TheTreeOfACommitIsAskedOnceAcrossRuns) {
    const CountedGit counting(scratch_.path());
    auto starts_of_a_run = [&](const std::string& name) {
        // Called for its effect: it drops the starts counted so far, so the second call returns
        // those of this run alone.
        counting.starts();
        // Each run gets a new runner, so what the second run knows can only come from the file.
        auto run = counting.runner();
        auto verdict = validate_tree(run, wt_, name, LargeBlobs::Allowed, version_line);
        return std::pair{verdict, counting.starts()};
    };
    const std::string good = tree("100644 blob " + blob("text\n") + "\ta.md\n");
    // A commit id is passed where the other tests pass a tree, so the validation first has to find
    // the commit's tree.
    const std::string commit = sh("git commit-tree " + good + " -m one", wt_).out.substr(0, 40);

    auto [first, asked] = starts_of_a_run(commit);
    EXPECT_EQ(first, SyncExpected<bool>(false));
    EXPECT_GT(asked, 0u);
    auto [again, asked_again] = starts_of_a_run(commit);
    EXPECT_EQ(again, SyncExpected<bool>(false));
    // Zero starts means that both steps, from commit to tree and from tree to verdict, were
    // answered by the file.
    EXPECT_EQ(asked_again, 0u);
    auto remembered = load_remembered_trees(wt_, version_line);
    EXPECT_EQ(remembered.commits, (std::vector<CommitTree>{{.commit = commit, .tree = good}}));

    // What a file would claim to let a commit of a hostile tree through unchecked.
    const std::string hostile = tree("120000 blob " + blob("x") + "\tlink\n");
    const std::string bad = sh("git commit-tree " + hostile + " -m bad", wt_).out.substr(0, 40);
    const TreeVerdict verdict{.tree = good, .entries = 1, .has_lfs = false, .no_large_blobs = true};
    // The claim pairs the commit of the hostile tree with the good tree. The verdict for the good
    // tree would then let the commit pass, although neither line names the hostile tree.
    const CommitTree claim{.commit = bad, .tree = good};
    const std::string forged = render_remembered_trees({{verdict}, {claim}}, version_line);
    write_file(tree_verdict_file(wt_), forged);
    EXPECT_EQ(validate(bad), SyncExpected<bool>(false));  // believed as written

    // Everything after the header line, to be put under the header of the first form, which has no
    // commit lines.
    const std::string lines = forged.substr(forged.find('\n') + 1);
    // The first case holds the same claims as the believed file, only with the commit line ahead
    // of the verdict. "Commit without its tree" cuts the line after the commit id and closes the
    // file properly, so the missing second id is its only damage.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"commit before the verdicts", "kestravon tree verdicts 2\npointer line " + version_line +
                                           "\ncommit " + bad + " " + good + "\n" + good +
                                           " 1 n y\nend\n"},
        {"commit twice", render_remembered_trees({{verdict}, {claim, claim}}, version_line)},
        {"upper-case commit",
         render_remembered_trees({{verdict}, {{.commit = std::string(40, 'A'), .tree = good}}},
                                 version_line)},
        {"commit without its tree",
         forged.substr(0, forged.find(" " + good + "\nend")) + "\nend\n"},
        {"commits in the first form", "kestravon tree verdicts 1\n" + lines},
    };
    for (const auto& [name, text] : damaged) {
        write_file(tree_verdict_file(wt_), text);
        // A new runner for each case keeps anything an earlier one may have learned about the
        // commit out of the answer.
        runner_.emplace(
            GitRunner::create(nullptr, ProgramLocation{scratch_ / "none", "/usr/bin/git"}));
        auto result = validate(bad);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().kind(), K::UnsafeFile) << name;
    }
    // The first form, verdicts only, is still read.
    write_file(tree_verdict_file(wt_), "kestravon tree verdicts 1\npointer line " + version_line +
                                           "\n" + hostile + " 1 n y\nend\n");
    // The hostile tree passes on the strength of its line, which proves that the first form was
    // read and not just ignored.
    EXPECT_EQ(validate(hostile), SyncExpected<bool>(false));
}

TEST(TreeVerdicts, RoundTripAndBound) {
    std::vector<TreeVerdict> verdicts;
    for (std::size_t i = 0; i < remembered_tree_limit; ++i) {
        // The number filled up with "a" stays a valid hexadecimal id: 12 becomes "12aaa...". As
        // "a" is not a decimal digit, no two numbers give the same id. The flags for 0 to 3 cover
        // all four combinations.
        std::string id = std::to_string(i);
        id.resize(40, 'a');
        verdicts.push_back(
            {.tree = id, .entries = i, .has_lfs = i % 2 == 0, .no_large_blobs = i % 3 == 0});
    }
    EXPECT_EQ(parse_tree_verdicts(render_tree_verdicts(verdicts, version_line), version_line),
              std::optional(verdicts));
    // One verdict above the limit makes the parser refuse the whole text instead of cutting it to
    // the allowed length.
    verdicts.push_back({.tree = std::string(40, 'f'), .entries = 1});
    EXPECT_EQ(parse_tree_verdicts(render_tree_verdicts(verdicts, version_line), version_line),
              std::nullopt);

    TempDir scratch;
    auto wt = scratch / "wt";
    sh_ok("git init -q " + quoted(wt));
    // Stored one by one, the surplus verdict does not spoil the file: the oldest, `verdicts[0]`,
    // gives way, and the order of storing is kept.
    for (const auto& v : verdicts) {
        remember_tree_verdict(wt, version_line, v);
    }
    auto kept = load_tree_verdicts(wt, version_line);
    ASSERT_EQ(kept.size(), remembered_tree_limit);
    EXPECT_EQ(kept.front(), verdicts[1]);
    EXPECT_EQ(kept.back(), verdicts.back());
    // Storing a verdict that is already there moves it to the end as the newest. The count stays
    // at the limit, so there is no second copy and no other verdict is lost.
    remember_tree_verdict(wt, version_line, verdicts[5]);
    EXPECT_EQ(load_tree_verdicts(wt, version_line).back(), verdicts[5]);
    EXPECT_EQ(load_tree_verdicts(wt, version_line).size(), remembered_tree_limit);
}

}  // namespace
}  // namespace kestravon::dev_sync
