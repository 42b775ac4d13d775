/*
 * Exercises the walk that turns a mapped folder into a map from portable relative path to file
 * record, using real trees built in temporary folders. A test typically writes files, sends the
 * folder through walk() for one mapping kind, and compares the result as text through keys() or
 * error_name(). The kind decides the rules: code context drops more files, project files rename
 * binaries to dated versions, and knowledge folders pull in attachments their notes embed.
 * VaultTest adds a vault around the mapped folder for the attachment cases. Pure path and note
 * parsing is checked by tables that need no files.
 */
#include "kestravon/mapped_sync/inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_tree.h"

namespace kestravon::mapped_sync {
namespace {

namespace fs = std::filesystem;
using testing::kCode;
using testing::kKnowledge;
using testing::kShared;
using testing::sparse_file;
using testing::TempDir;
using testing::write_file;

// Keeps the map's own iteration order, so the expected lists must be written in that order too:
// capitals sort before lower case, which puts Node_Modules/pkg.js ahead of keep.md.
std::vector<std::string> keys(const Inventory& inventory) {
    std::vector<std::string> out;
    for (const auto& [path, record] : inventory) {
        out.push_back(path.str());
    }
    return out;
}

// Passes the same folder as the mapping's local root and as the folder to walk, which makes it the
// local side. Tests of the worktree side call inventory() directly with two different folders.
MappedSyncResultOf<Inventory> walk(store::WorkspaceMappingKind kind, const fs::path& root) {
    return inventory(testing::mapping("m", kind, root), root);
}

// Maps success to "ok", so one table column can hold either outcome and a failed assertion prints
// the error's name.
std::string error_name(const MappedSyncResultOf<Inventory>& result) {
    return result ? std::string("ok") : std::string(result.error().name());
}

class InventoryTest : public ::testing::Test {
  protected:
    // Dated names are built from a file's modification time in local time. Pinning the zone makes
    // 14:07 come out as 1407 on every machine.
    void SetUp() override { testing::use_fixed_time_zone(); }
    TempDir dir;
};

TEST_F(InventoryTest, SkipRulesPerKind) {
    const fs::path root = dir / "root";
    write_file(root / "keep.md", "k");
    write_file(root / ".git" / "config", "x");
    write_file(root / ".obsidian" / "workspace.json", "{}");
    write_file(root / ".DS_Store", "x");
    // This folder is what separates the two kinds below: project files keep it, code context drops
    // it, and the mixed case shows that the match ignores letter case.
    write_file(root / "Node_Modules" / "pkg.js", "x");
    // The .txt inside would be kept anywhere else, so its absence shows that the folder name alone
    // drops it.
    write_file(root / "__PYCACHE__" / "m.txt", "x");
    write_file(root / "Thumbs.DB", "x");
    write_file(root / "~$report.txt", "x");
    write_file(root / "module.PYC", "x");
    // Near misses that must stay: the skipped name followed by another suffix here, and "~$"
    // inside a name instead of at its start in the next file.
    write_file(root / "thumbs.db.bak", "x");
    write_file(root / "report~$.txt", "x");
    // Folders leave no record of their own, so these two appear in neither list.
    fs::create_directories(root / "empty" / "deeper");

    auto shared = walk(kShared, root);
    ASSERT_TRUE(shared) << error_name(shared);
    EXPECT_EQ(keys(*shared), (std::vector<std::string>{"Node_Modules/pkg.js", "keep.md",
                                                       "report~$.txt", "thumbs.db.bak"}));
    auto code = walk(kCode, root);
    ASSERT_TRUE(code) << error_name(code);
    EXPECT_EQ(keys(*code), (std::vector<std::string>{"keep.md", "report~$.txt", "thumbs.db.bak"}));

    const FileRecord& keep = shared->at(*domain::RelativePath::parse("keep.md"));
    EXPECT_EQ(keep.sha256, "8254c329a92850f6d539dd376f4816ee2764517da5e0235514af433164480d7a");
    EXPECT_EQ(keep.path, root / "keep.md");
    EXPECT_EQ(keep.size, 1U);
    EXPECT_FALSE(keep.binary);
    // local_path is set only where the key may differ from the name on disk; a text file travels
    // under its own name and leaves it empty.
    EXPECT_FALSE(keep.local_path);
}

TEST_F(InventoryTest, EmptyFolderGivesEmptyInventory) {
    fs::create_directories(dir / "root" / "a" / "b");
    auto result = walk(kKnowledge, dir / "root");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
}

TEST_F(InventoryTest, LinksSpecialFilesAndHardLinks) {
    struct Case {
        const char* name;
        // Returns void because the named pipe case uses ASSERT_EQ, which can only leave a function
        // that returns nothing.
        std::function<void(const fs::path&)> make;
        std::string shared;  // outcome in a project-files mapping
        std::string code;    // outcome in a code-context mapping
    };
    const Case cases[] = {
        {"link named .hidden",
         [](const fs::path& r) { fs::create_symlink("/etc/hostname", r / ".hidden"); },
         "UnsafeFile", "ok"},
        {"link to a folder",
         [](const fs::path& r) {
             fs::create_directories(r / "real");
             fs::create_directory_symlink(r / "real", r / "alias");
         },
         "UnsafeFile", "ok"},
        {"named pipe", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "p").c_str(), 0600), 0); },
         "UnsafeFile", "ok"},
        {"hard link",
         [](const fs::path& r) {
             // Two names for one file: a change through either would show in both, which is why
             // project files refuse the pair while code context accepts the walk.
             write_file(r / "a.txt", "a");
             fs::create_hard_link(r / "a.txt", r / "b.txt");
         },
         "UnsafeFile", "ok"},
        {"case collision",
         [](const fs::path& r) {
             // Needs a file system that tells letter case apart. The two names are distinct here
             // but would collide on a system that folds case, so both kinds refuse them.
             write_file(r / "a.txt", "1");
             write_file(r / "A.txt", "2");
         },
         "PortablePathUnsupported", "PortablePathUnsupported"},
        {"name not portable", [](const fs::path& r) { write_file(r / "bad:name.txt", "1"); },
         "PortablePathUnsupported", "PortablePathUnsupported"},
        {"name not UTF-8", [](const fs::path& r) { write_file(r / "bad\xff.txt", "1"); },
         "PortablePathUnsupported", "PortablePathUnsupported"},
        {"folder not UTF-8 is walked",
         [](const fs::path& r) { write_file(r / "\xff" / "a.txt", "1"); },
         "PortablePathUnsupported", "PortablePathUnsupported"},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, since one refused entry left behind would decide the
        // outcome of the cases after it.
        TempDir local;
        const fs::path root = local / "root";
        fs::create_directories(root);
        c.make(root);
        // The link named .hidden is refused here although ordinary dot files are skipped, so the
        // link check is not hidden behind the skip rule.
        EXPECT_EQ(error_name(walk(kShared, root)), c.shared) << c.name;
        EXPECT_EQ(error_name(walk(kCode, root)), c.code) << c.name;
    }
}

TEST_F(InventoryTest, CodeContextSizeAndTextRules) {
    const fs::path root = dir / "root";
    // The limit is inclusive: a file of exactly this size is kept, one byte more is left out
    // without an error.
    write_file(root / "at-limit.txt", std::string(kMaxCodeContextFileSize, 'a'));
    write_file(root / "over-limit.txt", std::string(kMaxCodeContextFileSize + 1, 'a'));
    // The length is given because the literal contains zero bytes; without it the string would end
    // at the first one. At ten bytes the file is far below the size limit, so size is not what
    // drops it.
    write_file(root / "image.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    write_file(root / "src" / "main.rs", "fn main() {}\n");
    auto result = walk(kCode, root);
    ASSERT_TRUE(result) << error_name(result);
    EXPECT_EQ(keys(*result), (std::vector<std::string>{"at-limit.txt", "src/main.rs"}));
}

TEST_F(InventoryTest, FileSizeLimit) {
    // Hashing 5 GiB would dominate the suite. The vault configuration is read after the walk
    // and before hashing, so a refused configuration shows that the walk accepted the file at
    // the limit instead of reporting it as too large.
    const fs::path root = dir / "vault" / "notes";
    // The folder points out of the vault, which is the refusal that the next expectation relies
    // on.
    write_file(dir / "vault" / ".obsidian" / "app.json", R"({"attachmentFolderPath": "../x"})");
    // Sparse, so the file reports its full size without that much data being written.
    sparse_file(root / "at-limit.txt", kMaxFileSize);
    EXPECT_EQ(error_name(walk(kKnowledge, root)), "UnsafeFile");

    sparse_file(root / "sub" / "over.txt", kMaxFileSize + 1);
    // The file at the limit is still in the tree, so the error must name the one in sub/ and must
    // come before any hashing.
    auto refused = walk(kShared, root);
    ASSERT_FALSE(refused);
    const auto* too_large = refused.error().get_if<MappedSyncError::FileTooLarge>();
    ASSERT_NE(too_large, nullptr);
    EXPECT_EQ(too_large->mapping_id, "m");
    EXPECT_EQ(too_large->relative_path, "sub/over.txt");
    EXPECT_EQ(too_large->absolute_path, root / "sub" / "over.txt");
    EXPECT_EQ(too_large->size, kMaxFileSize + 1);
    EXPECT_EQ(too_large->location_label, "项目资料");
}

TEST_F(InventoryTest, RecordLimit) {
    const fs::path root = dir / "root";
    for (std::size_t i = 0; i < kMaxInventoryRecords; ++i) {
        // Spreads the files over folders of 1000, so number 2345 becomes 2/2345.txt. The limit
        // therefore counts the whole tree, not one folder.
        write_file(root / std::to_string(i / 1000) / (std::to_string(i) + ".txt"), "");
    }
    auto full = walk(kKnowledge, root);
    ASSERT_TRUE(full) << error_name(full);
    EXPECT_EQ(full->size(), kMaxInventoryRecords);
    // Over the limit is a reason of its own, with how many files there are.
    write_file(root / "one-more.txt", "");
    // A second extra file tells a full count from an early stop: a walk that gave up at the first
    // file over the limit would report the limit plus one, not plus two.
    write_file(root / "two-more.txt", "");
    auto over = walk(kKnowledge, root);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(),
              MappedSyncError(MappedSyncError::TooManyFiles{kMaxInventoryRecords + 2}));
    EXPECT_EQ(over.error().code(), "sync_too_many_files");
}

TEST_F(InventoryTest, TextProbe) {
    struct Case {
        const char* name;
        std::string content;
        bool text;
    };
    // Three bytes in UTF-8, so it can be cut by the end of the probe after one byte or after two.
    std::string euro = "\xe2\x82\xac";
    // An unfinished sequence at the end of what was read counts as text, because the rest may lie
    // beyond the probe: with kTextProbeBytes - 1 letters before it, only the first byte of the
    // euro sign is seen. A byte that can never be valid, or a wrong continuation byte, makes the
    // file binary. The "ab\xff" literal is split because the hex escape would otherwise swallow
    // the letters c and d.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "hello", true},
        {"zero after the probe", std::string(kTextProbeBytes, 'a') + std::string(1, '\0'), true},
        {"zero inside the probe", std::string(100, 'a') + std::string(1, '\0') + "b", false},
        {"multi-byte cut by the probe end", std::string(kTextProbeBytes - 1, 'a') + euro, true},
        {"multi-byte cut after two bytes", std::string(kTextProbeBytes - 2, 'a') + euro, true},
        {"invalid sequence",
         "ab\xff"
         "cd",
         false},
        {"truncated at end of file", "ab\xe2\x82", true},
        {"overlong start", "ab\xc0", false},
        {"bad continuation before the end", "ab\xe2\x28\xa1", false},
    };
    for (const Case& c : cases) {
        write_file(dir / "probe", c.content);
        auto text = looks_like_utf8_text(dir / "probe");
        ASSERT_TRUE(text) << c.name;
        EXPECT_EQ(*text, c.text) << c.name;
    }
    // A missing file gives an error, not an answer of "binary"; the loop above therefore checks
    // the result first and its value second.
    EXPECT_FALSE(looks_like_utf8_text(dir / "missing"));
}

TEST_F(InventoryTest, DatedNamesInTheProjectFilesLocalFolder) {
    const fs::path root = dir / "root";
    const std::time_t t = testing::local_time(2024, 3, 5, 14, 7);
    struct File {
        std::string path;
        std::string content;
    };
    const File files[] = {
        {"report.PDF", "%PDF-1.4 text-like but binary by extension"},
        {"notes/scan", std::string("\0\1\2", 3)},
        {"empty", ""},
        {"archive.tar.gz", "gz"},
        {"readme.md", std::string("\0", 1)},  // text by extension whatever its content
        {"old_20230101-0900.pdf", "already dated"},
        {"minutes_20230101-0900.md", "already dated, but text"},
    };
    for (const File& f : files) {
        write_file(root / f.path, f.content);
        // Set after the write, which would otherwise move the time to now.
        testing::set_mtime(root / f.path, t);
    }
    auto result = walk(kShared, root);
    ASSERT_TRUE(result) << error_name(result);
    // The stamp goes before the last extension only, so archive.tar.gz becomes
    // archive.tar_20240305-1407.gz; a name without an extension gets it at the end, and the folder
    // part stays as it was. The empty file counts as text and is not dated.
    EXPECT_EQ(keys(*result),
              (std::vector<std::string>{"archive.tar_20240305-1407.gz", "empty",
                                        "minutes_20230101-0900.md", "notes/scan_20240305-1407",
                                        "old_20230101-0900.pdf", "readme.md",
                                        "report_20240305-1407.PDF"}));
    const FileRecord& report = result->at(*domain::RelativePath::parse("report_20240305-1407.PDF"));
    EXPECT_TRUE(report.binary);
    // The key is the versioned name, while local_path and path still lead to the file as it is
    // named on disk.
    EXPECT_EQ(report.local_path, "report.PDF");
    EXPECT_EQ(report.path, root / "report.PDF");
    // A binary already named as a version is one, under its own name.
    const FileRecord& old = result->at(*domain::RelativePath::parse("old_20230101-0900.pdf"));
    EXPECT_TRUE(old.binary);
    EXPECT_EQ(old.local_path, "old_20230101-0900.pdf");
    EXPECT_FALSE(result->at(*domain::RelativePath::parse("minutes_20230101-0900.md")).binary);

    // The worktree side of the same mapping records every file under its own name.
    auto worktree = inventory(testing::mapping("m", kShared, root), root / "notes");
    ASSERT_TRUE(worktree);
    EXPECT_EQ(keys(*worktree), (std::vector<std::string>{"scan"}));
    EXPECT_FALSE(worktree->begin()->second.binary);
}

// A dated name another file of the folder already has (a version received from another
// device in the same minute), exactly or but for letter case, moves on to the next free minute,
// whatever order the folder lists them in; a file named as a version keeps its own name.
TEST_F(InventoryTest, ADatedNameAnotherFileHasMovesToTheNextFreeMinute) {
    const std::time_t t = testing::local_time(2024, 3, 5, 14, 7);
    struct Case {
        const char* name;
        std::vector<std::string> dated_already;
        std::string own;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"exactly the name",
         {"report_20240305-1407.pdf"},
         "report.pdf",
         "report_20240305-1408.pdf"},
        {"the name but for letter case",
         {"report_20240305-1407.pdf"},
         "REPORT.pdf",
         "REPORT_20240305-1408.pdf"},
        {"two minutes taken",
         {"report_20240305-1407.pdf", "report_20240305-1408.pdf"},
         "report.pdf",
         "report_20240305-1409.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir local;
        for (const std::string& dated : c.dated_already) {
            write_file(local / dated, "received " + dated);
        }
        write_file(local / c.own, "own");
        // Gives the file the minute that the first dated name already holds, so 1407 is taken and
        // 1408 is tried; with 1408 taken as well, it ends at 1409.
        testing::set_mtime(local / c.own, t);
        auto result = walk(kShared, local.path());
        ASSERT_TRUE(result) << error_name(result);
        for (const std::string& dated : c.dated_already) {
            EXPECT_EQ(result->at(testing::rp(dated)).local_path, dated);
        }
        EXPECT_EQ(result->at(testing::rp(c.expected)).local_path, c.own);
        // One record for each file on disk: a clash resolved by overwriting would leave the map
        // one short.
        EXPECT_EQ(result->size(), c.dated_already.size() + 1);
    }
}

// Every refused path names its file below the mapped folder.
TEST_F(InventoryTest, ARefusedPathNamesItsFile) {
    write_file(dir / "docs" / "bad:name.txt", "1");
    auto refused = walk(kShared, dir.path());
    ASSERT_FALSE(refused);
    const auto* unportable =
        refused.error().template get_if<MappedSyncError::PortablePathUnsupported>();
    ASSERT_NE(unportable, nullptr) << error_name(refused);
    EXPECT_EQ(unportable->path, "docs/bad:name.txt");
}

TEST_F(InventoryTest, MissingOrLinkedRootAndWorktreeSide) {
    // A missing root is reported with a code that depends on the mapping kind; compare the
    // knowledge folder at the end of this test.
    EXPECT_EQ(walk(kShared, dir / "gone").error().code(), "sync_shared_files_unavailable");
    fs::create_directories(dir / "real");
    // The target exists and is an ordinary folder, so only the link itself can be the reason for
    // the refusal.
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_EQ(walk(kShared, dir / "link").error().code(), "sync_workspace_state_unsafe");
    // The local root is checked even when the worktree side is walked.
    auto m = testing::mapping("m", kKnowledge, dir / "gone");
    // The walked folder is present, so this error can only come from the mapping's own root.
    EXPECT_EQ(inventory(m, dir / "real").error().code(), "sync_knowledge_base_unavailable");
}

TEST(RelativePathTest, Table) {
    struct Case {
        fs::path root;
        fs::path path;
        std::string expected;  // text, or an error name
    };
    // A path beside or above the root is a state error, while one below it with an unusable part
    // is a portability error. Parts such as ".." are refused, not resolved: /a/b/../x starts with
    // the root's text but leads out of it.
    const Case cases[] = {
        {"/a/b", "/a/b/c/d.md", "c/d.md"},
        {"/a/b/", "/a/b/c", "c"},
        {"/a/b", "/a/c/d", "WorkspaceStateUnsafe"},
        {"/a/b", "/a", "WorkspaceStateUnsafe"},
        {"/a/b", "/a/b/../x", "PortablePathUnsupported"},
        {"/a/b", "/a/b/./x", "PortablePathUnsupported"},
        {"/a/b", "/a/b/.hidden", "PortablePathUnsupported"},
        {"/a/b", "/a/b/x\xff", "PortablePathUnsupported"},
    };
    for (const Case& c : cases) {
        auto result = relative_path(c.root, c.path);
        EXPECT_EQ(result ? result->str() : std::string(result.error().name()), c.expected)
            << c.path;
    }
}

TEST(ObsidianEmbedTargetsTest, Table) {
    struct Case {
        std::string note;
        std::vector<std::string> targets;
    };
    // Both embed forms feed one list, sorted and without duplicates: b, a, b gives a, b. In the
    // double bracket form the target ends at "|" or "#", and surrounding blanks are trimmed. A
    // query such as ?raw=1 stays part of a Markdown target. Blank or unclosed embeds give nothing.
    const Case cases[] = {
        {"![[diagram.png|300]]", {"diagram.png"}},
        {"![alt](<images/a b.png>)", {"images/a b.png"}},
        {"![[Note#Heading]] ![[ page.md ]]", {"Note", "page.md"}},
        {"![x](a.png?raw=1) and ![y]( b.gif )", {"a.png?raw=1", "b.gif"}},
        {"![[b.png]] ![[a.png]] ![[b.png]]", {"a.png", "b.png"}},
        {"![[]] ![](  ) ![[ |x]]", {}},
        {"![[open.png", {}},
        {"![x](unclosed.png", {}},
        {"text ![[a.png]] more ![i](c.jpg) ![[d.pdf]]", {"a.png", "c.jpg", "d.pdf"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(obsidian_embed_targets(c.note), c.targets) << c.note;
    }
}

class VaultTest : public InventoryTest {
  protected:
    // vault/.obsidian/app.json, vault/Attachments/, vault/notes/ (the mapped folder).
    void make_vault(std::string_view app_json) {
        write_file(vault() / ".obsidian" / "app.json", app_json);
        // Creates the mapped folder even if a test writes no note. The attachment folder is left
        // to the tests, which make it by writing files into it.
        fs::create_directories(root());
    }
    fs::path vault() const { return dir / "vault"; }
    fs::path root() const { return vault() / "notes"; }
    MappedSyncResultOf<Inventory> knowledge() const { return walk(kKnowledge, root()); }
};

TEST_F(VaultTest, AttachmentsTheNotesEmbed) {
    make_vault(R"({"attachmentFolderPath": "Attachments"})");
    write_file(vault() / "Attachments" / "diagram.png", "png");
    // The note embeds this as images/a b.png, yet it is found directly in the attachment folder:
    // only the last part of the target is used for the lookup.
    write_file(vault() / "Attachments" / "a b.png", "ab");
    // Not embedded by any note, so it must not travel merely because it lies in the attachment
    // folder.
    write_file(vault() / "Attachments" / "unused.png", "u");
    // The note asks for x.png?raw=1, and since the query is kept, that target does not match this
    // file.
    write_file(vault() / "Attachments" / "x.png", "x");
    // Embedded as well, but already found by the walk, so it keeps its own path and gets no second
    // record under assets/.
    write_file(root() / "local.png", "walked");
    write_file(root() / "note.md",
               "![[diagram.png|300]]\n![alt](<images/a b.png>)\n![x](x.png?raw=1)\n"
               "![[Note#Heading]] ![[page.md]] ![w](https://example.invalid/x.png)\n"
               "![[local.png]]\n");
    auto result = knowledge();
    ASSERT_TRUE(result) << error_name(result);
    EXPECT_EQ(keys(*result), (std::vector<std::string>{"assets/a b.png", "assets/diagram.png",
                                                       "local.png", "note.md"}));
    const FileRecord& diagram = result->at(*domain::RelativePath::parse("assets/diagram.png"));
    // The key is under assets/, but the file to read lies outside the mapped folder, so the record
    // has to carry its real location.
    EXPECT_EQ(diagram.path, fs::canonical(vault() / "Attachments" / "diagram.png"));
    EXPECT_FALSE(diagram.binary);

    auto folder = attachment_folder_of(testing::mapping("m", kKnowledge, root()),
                                       *domain::RelativePath::parse("assets/diagram.png"), diagram);
    EXPECT_EQ(folder, fs::canonical(vault() / "Attachments"));
    // A walked file is not an attachment and yields no folder, even though a note embeds it.
    EXPECT_FALSE(attachment_folder_of(testing::mapping("m", kKnowledge, root()),
                                      *domain::RelativePath::parse("local.png"),
                                      result->at(*domain::RelativePath::parse("local.png"))));
}

TEST_F(VaultTest, NoAttachmentsCases) {
    // Settings that name no usable folder count as having no attachments, not as an error: the key
    // is absent, blank, ".", not a string, or names a folder that does not exist. The embedded
    // a.png is present in the vault, so its absence from the result is due to the setting.
    const char* configs[] = {
        R"({})",
        R"({"attachmentFolderPath": ""})",
        R"({"attachmentFolderPath": "  "})",
        R"({"attachmentFolderPath": "."})",
        R"({"attachmentFolderPath": 7})",
        R"({"attachmentFolderPath": "Missing"})",
    };
    for (const char* config : configs) {
        TempDir local;
        write_file(local / "vault" / ".obsidian" / "app.json", config);
        write_file(local / "vault" / "Attachments" / "a.png", "a");
        write_file(local / "vault" / "notes" / "n.md", "![[a.png]]");
        auto result = walk(kKnowledge, local / "vault" / "notes");
        ASSERT_TRUE(result) << config << " " << error_name(result);
        EXPECT_EQ(keys(*result), (std::vector<std::string>{"n.md"})) << config;
    }
    // No vault at all above the folder.
    write_file(root() / "n.md", "![[a.png]]");
    auto plain = knowledge();
    ASSERT_TRUE(plain);
    EXPECT_EQ(keys(*plain), (std::vector<std::string>{"n.md"}));
}

TEST_F(VaultTest, RefusedConfigurations) {
    struct Case {
        const char* config;
        std::string expected;
    };
    // Unlike a folder that is merely missing, these fail the whole inventory: a path that leaves
    // the vault, an absolute path, a plain file in place of a folder, and a configuration that
    // cannot be parsed.
    const Case cases[] = {
        {R"({"attachmentFolderPath": "../shared"})", "UnsafeFile"},
        {R"({"attachmentFolderPath": "/tmp"})", "UnsafeFile"},
        {R"({"attachmentFolderPath": "file.txt"})", "UnsafeFile"},
        {"not json", "UnsafeFile"},
    };
    for (const Case& c : cases) {
        TempDir local;
        write_file(local / "vault" / ".obsidian" / "app.json", c.config);
        write_file(local / "vault" / "file.txt", "x");
        // Exists so that "../shared" leads to a real folder with the wanted file; the refusal is
        // then about leaving the vault, not about a missing target.
        write_file(local / "shared" / "a.png", "x");
        write_file(local / "vault" / "notes" / "n.md", "![[a.png]]");
        EXPECT_EQ(error_name(walk(kKnowledge, local / "vault" / "notes")), c.expected) << c.config;
    }
}

TEST_F(VaultTest, ANoteThatIsNotUtf8TravelsWithoutItsEmbeds) {
    make_vault(R"({"attachmentFolderPath": "Attachments"})");
    write_file(vault() / "Attachments" / "a.png", "a");
    write_file(vault() / "Attachments" / "b.png", "b");
    // The byte \xe9 followed by a space is not valid UTF-8. The note itself is still recorded, but
    // its embed of a.png is not followed, and good.md is unaffected.
    write_file(root() / "latin1.md", "caf\xe9 ![[a.png]]");
    write_file(root() / "good.md", "![[b.png]]");
    auto result = knowledge();
    ASSERT_TRUE(result) << error_name(result);
    EXPECT_EQ(keys(*result), (std::vector<std::string>{"assets/b.png", "good.md", "latin1.md"}));
}

TEST_F(VaultTest, AttachmentClashingWithAWalkedFileIsRefused) {
    make_vault(R"({"attachmentFolderPath": "Attachments"})");
    write_file(vault() / "Attachments" / "a.png", "attachment");
    // The embedded attachment would be recorded as assets/a.png, the key this file already has.
    // Two different files cannot share one key, so the inventory fails instead of picking one.
    write_file(root() / "assets" / "a.png", "a walked file under the same repository path");
    write_file(root() / "n.md", "![[a.png]]");
    EXPECT_EQ(error_name(knowledge()), "UnsafeFile");
}

TEST_F(VaultTest, AttachmentLinksAndHardLinksAreRefused) {
    make_vault(R"({"attachmentFolderPath": "Attachments"})");
    write_file(vault() / "Attachments" / "a.png", "a");
    // The twin lies outside both the attachment folder and the mapped folder, so the refusal must
    // come from the attachment's own link count, not from meeting the second name.
    fs::create_hard_link(vault() / "Attachments" / "a.png", vault() / "a-twin.png");
    write_file(root() / "n.md", "![[a.png]]");
    EXPECT_EQ(error_name(knowledge()), "UnsafeFile");
}

}  // namespace
}  // namespace kestravon::mapped_sync
