/*
 * Runs WorkspaceConfig::migrate on records of several versions and checks that each one either
 * becomes a version 4 record or is refused as Invalid. Records start from old_record, and a test
 * then sets the mappings its case needs. For version 2 the migration also reads the disk, so
 * fake_clone and origin_config first lay out folders with .git/config files in a TempDir, and this
 * has to happen before migrate is called. Results are mostly checked by position in
 * linked_sources, so the order of sources is part of what is tested. The last test calls
 * unique_linked_source_id directly, without a record.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "kestravon/store/workspace_config.h"
#include "kestravon/testing/sample_projects.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::store {
namespace {

using testing::mapping;
using testing::TempDir;
using testing::write_file;

// The address sits between a core section and a fetch line, so a reader has to pick it out from
// other sections and keys. The text of url goes in unchanged, which lets callers pass addresses
// that should be refused.
std::string origin_config(const std::string& url) {
    return "[core]\n\trepositoryformatversion = 0\n[remote \"origin\"]\n\turl = " + url +
           "\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
}

// A folder passes as a clone with nothing but .git/config in it; no git program runs and there are
// no objects. The text is written as given, so a case can supply malformed, foreign or oversized
// configuration.
void fake_clone(const std::filesystem::path& folder, const std::string& config_text) {
    write_file(folder / ".git" / "config", config_text);
}

// The sample project as an older version stored it: no mappings yet.
WorkspaceConfig old_record(std::uint8_t version) {
    WorkspaceConfig c = testing::sample_project();
    // Only the number changes here; nothing else is converted to the shape of that version. A test
    // that depends on an older shape has to set those fields itself.
    c.version = version;
    c.local_root = "/Users/u/Docs";
    c.mappings.clear();
    return c;
}

// A version 1 record knows one local root. Migration turns it into a single shared-files mapping
// whose empty remote prefix covers the repository from its top, and keeps the root in the record
// as well.
TEST(WorkspaceMigration, VersionOneGetsTheWholeRepositoryMapping) {
    auto migrated = WorkspaceConfig::migrate(old_record(1));
    ASSERT_TRUE(migrated.has_value());
    EXPECT_EQ(migrated->version, 4);
    EXPECT_EQ(migrated->sync_mode, WorkspaceSyncMode::LocalDirectories);
    ASSERT_EQ(migrated->mappings.size(), 1u);
    const auto& m = migrated->mappings[0];
    EXPECT_EQ(m.id, "shared-files");
    EXPECT_EQ(m.kind, WorkspaceMappingKind::SharedFiles);
    EXPECT_EQ(m.local_root, std::filesystem::path("/Users/u/Docs"));
    EXPECT_EQ(m.remote_prefix, "");
    EXPECT_FALSE(m.reconnect_url.has_value());
    EXPECT_EQ(migrated->local_root, std::filesystem::path("/Users/u/Docs"));

    // A relative root is refused instead of being resolved against the current folder.
    WorkspaceConfig relative = old_record(1);
    relative.local_root = "Docs";
    EXPECT_EQ(WorkspaceConfig::migrate(relative).error().kind, WorkspaceConfigErrorKind::Invalid);
}

TEST(WorkspaceMigration, VersionThreeOnlyChangesModeAndVersion) {
    WorkspaceConfig c = old_record(3);
    // The mode starts at a value the migration must overwrite. Starting from LocalDirectories, the
    // test could not tell a mode that was set from one that was left alone.
    c.sync_mode = WorkspaceSyncMode::RemoteOnly;  // version 3 had no remote-only projects
    c.mappings = {mapping("files", WorkspaceMappingKind::SharedFiles, "/Users/u/Docs", "")};
    auto migrated = WorkspaceConfig::migrate(c);
    ASSERT_TRUE(migrated.has_value());
    // The expectation is the input with two fields changed, so comparing whole records also
    // catches an unwanted change to the mappings or the root.
    WorkspaceConfig expected = c;
    expected.version = 4;
    expected.sync_mode = WorkspaceSyncMode::LocalDirectories;
    EXPECT_EQ(*migrated, expected);
}

TEST(WorkspaceMigration, VersionFourPassesAndOtherVersionsAreRefused) {
    WorkspaceConfig c = old_record(4);
    c.mappings = {mapping("files", WorkspaceMappingKind::SharedFiles, "/Users/u/Docs", "")};
    EXPECT_EQ(WorkspaceConfig::migrate(c).value(), c);
    // 0 and 5 lie just outside the accepted range of 1 to 4, and 255 is the largest value the
    // field can hold. The loop variable is an int so that a failure prints a number; a
    // std::uint8_t would be streamed as a character.
    for (int version : {0, 5, 255}) {
        WorkspaceConfig other = c;
        other.version = static_cast<std::uint8_t>(version);
        EXPECT_EQ(WorkspaceConfig::migrate(other).error().kind, WorkspaceConfigErrorKind::Invalid)
            << version;
    }
}

// Migration takes the code mapping out of the mappings and lists its folder as a linked source,
// followed by the clone found inside it.
TEST(WorkspaceMigration, CodeFoldersBecomeLinkedSources) {
    TempDir tmp;
    const auto app = tmp / "app";
    fake_clone(app / "b-lib", origin_config("git@github.com:acme/b-lib.git"));
    std::filesystem::create_directories(app / "a");  // no Git folder
    std::filesystem::create_directories(tmp / "files");

    WorkspaceConfig c = old_record(2);
    c.mappings = {mapping("files", WorkspaceMappingKind::SharedFiles, tmp / "files", "files"),
                  mapping("code", WorkspaceMappingKind::CodeContext, app, "code")};
    c.local_root = app;
    auto migrated = WorkspaceConfig::migrate(c);
    ASSERT_TRUE(migrated.has_value());
    EXPECT_EQ(migrated->version, 4);
    ASSERT_EQ(migrated->mappings.size(), 1u);
    EXPECT_EQ(migrated->mappings[0].id, "files");
    // The record's root was the code folder, which is no longer mapped, so the root moves to the
    // remaining shared-files folder.
    EXPECT_EQ(migrated->local_root, tmp / "files");

    // One source for the code folder and one for b-lib; the plain folder a adds none.
    ASSERT_EQ(migrated->linked_sources.size(), 2u);
    LinkedSource folder;
    // The identifier is "linked-" plus the mapping id "code", while the name comes from the last
    // component of the folder, "app".
    folder.id = "linked-code";
    folder.kind = LinkedSourceKind::LocalDirectory;
    folder.name = "app";
    folder.local_root = app;
    folder.role = "工程工作区与本地项目导航";
    EXPECT_EQ(migrated->linked_sources[0], folder);
    LinkedSource clone;
    clone.id = "git-b-lib";
    clone.kind = LinkedSourceKind::GitRepository;
    clone.name = "b-lib";
    clone.url = "https://github.com/acme/b-lib";
    clone.local_root = app / "b-lib";
    clone.role = "工程实现与开发文档";
    EXPECT_EQ(migrated->linked_sources[1], clone);
}

TEST(WorkspaceMigration, CloneDiscoveryOrderNamesAndDuplicates) {
    TempDir tmp;
    const auto app = tmp / "app";
    // The code folder itself is a clone, listed first.
    fake_clone(app, origin_config("ssh://git@github.com/acme/app.git"));
    // Same address twice: only the first in name order counts.
    fake_clone(app / "m-copy", origin_config("https://github.com/acme/shared"));
    // The .git ending is removed before addresses are compared, so this one equals the address of
    // m-copy and is skipped.
    fake_clone(app / "n-copy", origin_config("https://github.com/acme/shared.git"));
    // The identifier becomes git-my-repo: letters are lowered, the space turns into a hyphen and
    // the closing marks leave nothing behind. The source's name keeps the folder's spelling.
    fake_clone(app / "My Repo!!", origin_config("https://example.com/r1"));
    // Nothing in this name can be used in an identifier, so the source gets the fallback
    // git-repository.
    fake_clone(app / "项目", origin_config("https://example.com/r2"));
    // This name would also give git-my-repo, but the clone is hidden by its address before it
    // takes an identifier. That is why "My Repo!!" gets git-my-repo without a suffix.
    fake_clone(app / "MY-REPO", origin_config("https://example.com/r3"));
    // Refused or missing addresses, and links, are passed over without error.
    fake_clone(app / "ftp", origin_config("ftp://example.com/r"));
    // Only the remote named origin supplies an address, so a clone with just an upstream remote is
    // passed over.
    fake_clone(app / "other-remote", "[remote \"upstream\"]\n\turl = https://example.com/up\n");
    write_file(app / "plain-file", "x");
    std::filesystem::create_directory_symlink(app / "My Repo!!", app / "zz-link");
    fake_clone(tmp / "outside", origin_config("https://example.com/outside"));
    // The folder is real but its .git is a link to a clone outside app. The outside address must
    // not show up in the result.
    std::filesystem::create_directories(app / "git-link");
    std::filesystem::create_directory_symlink(tmp / "outside" / ".git", app / "git-link" / ".git");
    // The origin section at the start is valid; 131072 bytes of padding after it are what sets
    // this file apart, and it is passed over.
    fake_clone(app / "huge", origin_config("https://example.com/huge") + std::string(131072, '#'));
    // The byte E9 followed by a line break is not valid UTF-8, so this address is not taken.
    fake_clone(app / "latin1", "[remote \"origin\"]\n\turl = https://example.com/\xe9\n");

    WorkspaceConfig c = old_record(2);
    c.mappings = {mapping("code", WorkspaceMappingKind::CodeContext, app, "code"),
                  mapping("files", WorkspaceMappingKind::SharedFiles, tmp / "files", "files")};
    // An earlier source whose address equals a clone's hides that clone.
    LinkedSource earlier;
    // This identifier is the one the clone m-copy would get, so m-copy has to become git-m-copy-2.
    // One earlier source thus checks both the address rule and the identifier rule.
    earlier.id = "git-m-copy";
    earlier.kind = LinkedSourceKind::Website;
    earlier.name = "R3";
    earlier.url = "https://example.com/r3";
    c.linked_sources = {earlier};

    auto migrated = WorkspaceConfig::migrate(c);
    ASSERT_TRUE(migrated.has_value());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& s : migrated->linked_sources) {
        got.emplace_back(s.id, s.url.value_or(""));
    }
    // Earlier sources keep their place at the front. The code folder follows, then the clone that
    // is the folder itself, then the clones below it in name order.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"git-m-copy", "https://example.com/r3"},
        {"linked-code", ""},
        {"git-app", "https://github.com/acme/app"},
        {"git-my-repo", "https://example.com/r1"},
        {"git-m-copy-2", "https://github.com/acme/shared"},
        {"git-repository", "https://example.com/r2"},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(migrated->linked_sources[3].name, "My Repo!!");
    EXPECT_EQ(migrated->linked_sources[5].name, "项目");
}

// Each case is the complete .git/config of one clone with the address that should be read from it;
// no address means the clone must not become a source. The first case also covers CRLF line ends
// and an equals sign without spaces.
TEST(WorkspaceMigration, GitConfigurationReading) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"letter case of the header", "[Remote \"Origin\"]\r\n  url=https://example.com/a\r\n",
         "https://example.com/a"},
        {"space before ]", "[remote \"origin\" ]\nurl = https://example.com/a\n", std::nullopt},
        {"another section closes origin",
         "[remote \"origin\"]\n[branch \"main\"]\nurl = https://example.com/a\n", std::nullopt},
        {"urlx is not url",
         "[remote \"origin\"]\nurlx = https://example.com/a\nurl = "
         "https://example.com/b",
         "https://example.com/b"},
        {"first url line ends reading even when refused",
         "[remote \"origin\"]\nurl = ftp://example.com/a\nurl = https://example.com/b\n",
         std::nullopt},
        {"upper-case URL key", "[remote \"origin\"]\nURL = https://example.com/a\n", std::nullopt},
        {"only .git suffix in lower case", "[remote \"origin\"]\nurl = https://example.com/a.GIT\n",
         "https://example.com/a.GIT"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto app = tmp / "app";
        fake_clone(app / "r", c.text);
        WorkspaceConfig record = old_record(2);
        // The shared-files mapping is needed because a record left without mappings once the code
        // folder has moved out is refused.
        record.mappings = {mapping("code", WorkspaceMappingKind::CodeContext, app, "code"),
                           mapping("files", WorkspaceMappingKind::SharedFiles, "/f", "files")};
        auto migrated = WorkspaceConfig::migrate(record);
        ASSERT_TRUE(migrated.has_value()) << c.what;
        if (c.url) {
            // The code folder is always the first source here, so an accepted clone stands at
            // index 1 and a refused one leaves a single source.
            ASSERT_EQ(migrated->linked_sources.size(), 2u) << c.what;
            EXPECT_EQ(migrated->linked_sources[1].url, c.url) << c.what;
        } else {
            EXPECT_EQ(migrated->linked_sources.size(), 1u) << c.what;
        }
    }
}

TEST(WorkspaceMigration, WebHostComesFromTheSettings) {
    TempDir tmp;
    const auto app = tmp / "app";
    fake_clone(app / "r", origin_config("git@localhost:acme/r.git"));
    fake_clone(app / "s", origin_config("git@github.com:acme/s.git"));
    WorkspaceConfig record = old_record(2);
    record.mappings = {mapping("code", WorkspaceMappingKind::CodeContext, app, "code"),
                       mapping("files", WorkspaceMappingKind::SharedFiles, "/f", "files")};
    github_settings::GitHubSettings settings;
    settings.web_base = "http://localhost:8123/";
    auto migrated = WorkspaceConfig::migrate(record, settings);
    ASSERT_TRUE(migrated.has_value());
    // The code folder and r. The clone s names github.com, which is not the configured host here,
    // so it adds no source.
    ASSERT_EQ(migrated->linked_sources.size(), 2u);
    // The short SSH form is rewritten to https for the configured host only.
    EXPECT_EQ(migrated->linked_sources[1].url,
              std::optional<std::string>("https://localhost/acme/r"));
}

TEST(WorkspaceMigration, RecordsThatCannotBeMigrated) {
    // Moving the code mapping out leaves nothing to share and no folder for the root, so the
    // record is Invalid. The missing folder is not the reason: the next record has one too and
    // migrates.
    WorkspaceConfig only_code = old_record(2);
    only_code.mappings = {
        mapping("code", WorkspaceMappingKind::CodeContext, "/nonexistent/app", "")};
    EXPECT_EQ(WorkspaceConfig::migrate(only_code).error().kind, WorkspaceConfigErrorKind::Invalid);

    // A code folder whose root has no usable last component is named with the fallback.
    WorkspaceConfig root_code = old_record(2);
    root_code.mappings = {mapping("code", WorkspaceMappingKind::CodeContext, "/nonexistent/..", ""),
                          mapping("files", WorkspaceMappingKind::SharedFiles, "/f", "files")};
    auto migrated = WorkspaceConfig::migrate(root_code);
    ASSERT_TRUE(migrated.has_value());
    EXPECT_EQ(migrated->linked_sources[0].name, "代码目录");
}

// Identifiers and names derived from long mapping ids and folder names stay within the rules
// of a linked source, so the record loads (and with it every other project of the list).
TEST(WorkspaceMigration, LongIdsAndNamesAreCutToTheRules) {
    TempDir tmp;
    // 130 bytes: 43 three-byte characters and one letter.
    std::string long_name;
    for (int i = 0; i < 43; ++i) {
        long_name += "项";
    }
    long_name += "x";
    ASSERT_EQ(long_name.size(), 130u);
    const auto app = tmp / long_name;
    // The folder name has 131 bytes, so a cut at 120 leaves only the letter r.
    fake_clone(app / (std::string(125, 'r') + "-clone"), origin_config("https://example.com/c"));
    // A leading control character sorts before r, which puts this clone at index 1, ahead of the
    // one created first.
    fake_clone(app / "\x01ctl", origin_config("https://example.com/d"));
    const std::string id_a = "code-" + std::string(55, 'a');  // 60 bytes
    // With "linked-" in front, either id makes 67 bytes, over the limit of 64. A plain cut would
    // keep 57 bytes of each and make them equal.
    const std::string id_b = id_a.substr(0, 59) + "b";        // the same first 59 bytes
    auto other = tmp / "other";
    std::filesystem::create_directories(other);

    WorkspaceConfig c = old_record(2);
    c.mappings = {mapping(id_a, WorkspaceMappingKind::CodeContext, app, "code"),
                  mapping(id_b, WorkspaceMappingKind::CodeContext, other, "code2"),
                  mapping("files", WorkspaceMappingKind::SharedFiles, tmp / "files", "files")};
    auto migrated = WorkspaceConfig::migrate(c);
    ASSERT_TRUE(migrated.has_value());
    EXPECT_TRUE(migrated->validate().has_value());
    const auto& sources = migrated->linked_sources;
    // The first code folder, its two clones, then the second code folder, which is empty: a
    // folder's clones come before the next mapping.
    ASSERT_EQ(sources.size(), 4u);
    for (const auto& source : sources) {
        EXPECT_LE(source.id.size(), 64u) << source.id;
        EXPECT_LE(source.name.size(), 120u) << source.name;
    }
    EXPECT_TRUE(sources[0].id.starts_with("linked-" + id_a.substr(0, 40))) << sources[0].id;
    EXPECT_EQ(sources[0].name, long_name.substr(0, 120));  // 40 whole characters
    EXPECT_EQ(sources[1].name, "Git 仓库");  // a name with a control character falls back
    EXPECT_EQ(sources[1].url, std::optional<std::string>("https://example.com/d"));
    EXPECT_EQ(sources[2].name, std::string(120, 'r'));
    EXPECT_EQ(sources[2].url, std::optional<std::string>("https://example.com/c"));
    EXPECT_NE(sources[3].id, sources[0].id);
    // Migrating again gives the same identifiers.
    auto again = WorkspaceConfig::migrate(c);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->linked_sources, sources);
}

// The code folder takes the first of the 64 places, which leaves 63 for clones: r00 to r62 stay
// and r63 to r69 are dropped without an error.
TEST(WorkspaceMigration, LargeCodeFolderKeepsTheFirstSixtyFourSources) {
    TempDir tmp;
    const auto app = tmp / "app";
    for (int i = 0; i < 70; ++i) {
        char name[8];
        // Two digits make name order equal to number order, which the checks by index rely on.
        std::snprintf(name, sizeof name, "r%02d", i);
        fake_clone(app / name, origin_config(std::string("https://example.com/") + name));
    }
    WorkspaceConfig record = old_record(2);
    record.mappings = {mapping("code", WorkspaceMappingKind::CodeContext, app, "code"),
                       mapping("files", WorkspaceMappingKind::SharedFiles, "/f", "files")};
    auto migrated = WorkspaceConfig::migrate(record);
    ASSERT_TRUE(migrated.has_value());
    ASSERT_EQ(migrated->linked_sources.size(), 64u);
    EXPECT_EQ(migrated->linked_sources[0].id, "linked-code");
    EXPECT_EQ(migrated->linked_sources[1].id, "git-r00");
    EXPECT_EQ(migrated->linked_sources[63].id, "git-r62");
    EXPECT_TRUE(migrated->validate().has_value());
}

TEST(WorkspaceMigration, UniqueLinkedSourceIds) {
    std::vector<LinkedSource> sources;
    EXPECT_EQ(unique_linked_source_id("x", sources), "x");
    auto with_id = [](std::string id) {
        LinkedSource s;
        s.id = std::move(id);
        return s;
    };
    sources.push_back(with_id("x"));
    sources.push_back(with_id("x-2"));
    // Suffixes count up from 2 and the first free one wins; x-2 is taken, so the answer is x-3.
    EXPECT_EQ(unique_linked_source_id("x", sources), "x-3");
    // Afterwards x and x-2 to x-64 are all taken, 64 sources in total. The function then leaves
    // the wanted name and answers linked-source-65, not x-65.
    for (int i = 3; i <= 64; ++i) {
        sources.push_back(with_id("x-" + std::to_string(i)));
    }
    EXPECT_EQ(unique_linked_source_id("x", sources), "linked-source-65");

    // A wanted identifier over 64 bytes is cut and ends in a hash of itself; its suffixed
    // forms are cut to fit as well.
    const std::string long_id(70, 'l');
    std::string fitted = unique_linked_source_id(long_id, {});
    // 55 bytes of the wanted name and a hyphen leave 8 bytes for the hash, 64 in total.
    EXPECT_EQ(fitted.size(), 64u);
    EXPECT_TRUE(fitted.starts_with(std::string(55, 'l') + "-")) << fitted;
    // The two names differ only in byte 70, far behind the cut, so the hash alone keeps them
    // apart.
    EXPECT_NE(fitted, unique_linked_source_id(std::string(69, 'l') + "m", {}));
    std::vector<LinkedSource> taken = {with_id(fitted)};
    // The fitted identifier is now taken. Adding "-2" to its 64 bytes would make 66, so the part
    // before the suffix is cut to 62.
    std::string second = unique_linked_source_id(long_id, taken);
    EXPECT_EQ(second.size(), 64u);
    EXPECT_TRUE(second.ends_with("-2")) << second;
}

}  // namespace
}  // namespace kestravon::store
