/*
 * Pins down how a workspace record is read from JSON, written back, built by its factory functions
 * and checked against its rules. Reading and validating are separate steps: several texts here
 * parse although the rule tests refuse records like them, so a parsing test says nothing about
 * validity. The factory functions do both, building a record and returning an error when a rule
 * fails. The rule tests are tables: each row starts from a fresh valid sample, applies its change
 * and compares the verdict with the row's flag. No test changes state that another one reads, so
 * they can run in any order.
 */
#include "kestravon/store/workspace_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "kestravon/testing/sample_projects.h"
#include "kestravon/testing/support_dir.h"

namespace kestravon::store {
namespace {

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparison needs. A
// file that cannot be opened gives an empty string instead of an error, so the caller has to check
// for that.
std::string read_fixture(const std::string& name) {
    std::ifstream in(testing::support_dir() / "store" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The kind is fixed to SharedFiles. A test that needs another kind sets the field afterwards, as
// the code context row in EveryRecordRule does.
WorkspaceMapping mapping(std::string id, std::string root, std::string prefix) {
    return testing::mapping(std::move(id), WorkspaceMappingKind::SharedFiles, std::move(root),
                            std::move(prefix));
}

// Fills the fields directly instead of calling LinkedSource::create, so a source that breaks a
// rule can be built. With no url it has neither an address nor a local root, which validate
// refuses.
LinkedSource source(std::string id, std::optional<std::string> url) {
    LinkedSource s;
    s.id = std::move(id);
    s.kind = LinkedSourceKind::Website;
    s.name = "Site";
    s.url = std::move(url);
    return s;
}

// The mode and the mappings have to change together, because a remote-only record with a mapping
// is refused. Installation 0 is accepted for such a record but not for one with local folders, so
// this also covers that exception.
WorkspaceConfig remote_only_record() {
    WorkspaceConfig c = testing::sample_project();
    c.sync_mode = WorkspaceSyncMode::RemoteOnly;
    c.installation_id = 0;
    c.mappings.clear();
    return c;
}

// The error is read only after the result is known to hold no value. A failure of another kind
// gives false, so a row cannot pass because of an unrelated error.
bool is_invalid(const WorkspaceResult<void>& r) {
    return !r && r.error().kind == WorkspaceConfigErrorKind::Invalid;
}

TEST(WorkspaceConfigJson, GoldenFileRoundTripsByteForByte) {
    const std::string golden = read_fixture("workspace.json");
    // Stops here if the fixture could not be read; otherwise the failure would show up as a parse
    // error and hide the real cause.
    ASSERT_FALSE(golden.empty());
    auto parsed = parse_workspace_config(golden);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->validate().has_value());
    EXPECT_EQ(parsed->display_name, std::optional<std::string>("星河 项目"));
    // An assertion rather than an expectation, because the next check indexes the second mapping.
    ASSERT_EQ(parsed->mappings.size(), 2u);
    EXPECT_EQ(parsed->mappings[1].reconnect_url,
              std::optional<std::string>("smb://nas.local/team"));
    EXPECT_EQ(parsed->linked_sources[1].name, "Plan \"draft\"");
    EXPECT_FALSE(parsed->linked_sources[1].local_root.has_value());
    auto written = encode_workspace_config(*parsed);
    ASSERT_TRUE(written.has_value());
    // Comparing the whole text also fixes key order, indentation and escaping, for example the
    // quotes inside the name Plan "draft". A change of layout in the encoder therefore needs a new
    // fixture.
    EXPECT_EQ(*written, golden);
}

// An explicit null for display_name counts the same as a missing key, and unknown keys are skipped
// even when they hold nested objects. A missing sync_mode means local directories and missing
// lists are empty, although validate refuses local directories without a mapping.
TEST(WorkspaceConfigJson, OptionalKeysDefaultAndUnknownKeysAreIgnored) {
    auto parsed = parse_workspace_config(R"({
        "version": 4, "workspace_id": "w", "github_login": "l", "installation_id": 1,
        "repository_id": 2, "repository_full_name": "a/b", "local_root": "/x",
        "display_name": null, "future": {"nested": [1, 2]}
    })");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->sync_mode, WorkspaceSyncMode::LocalDirectories);
    EXPECT_TRUE(parsed->mappings.empty());
    EXPECT_TRUE(parsed->linked_sources.empty());
    EXPECT_FALSE(parsed->display_name.has_value());

    // Unknown keys are also skipped inside list elements. This record combines remote_only with a
    // mapping of kind code_context; validate refuses both, so the text shows that the parser
    // leaves those rules alone.
    auto with_lists = parse_workspace_config(R"({
        "version": 1, "workspace_id": "w", "github_login": "l", "installation_id": 1,
        "repository_id": 2, "repository_full_name": "a/b", "local_root": "/x",
        "sync_mode": "remote_only",
        "mappings": [{"id": "m", "kind": "code_context", "local_root": "/c",
                      "remote_prefix": "", "reconnect_url": null, "extra": true}],
        "linked_sources": [{"id": "s", "kind": "other", "name": "n", "url": null, "x": 1}]
    })");
    ASSERT_TRUE(with_lists.has_value());
    EXPECT_EQ(with_lists->version, 1);
    EXPECT_EQ(with_lists->sync_mode, WorkspaceSyncMode::RemoteOnly);
    ASSERT_EQ(with_lists->mappings.size(), 1u);
    EXPECT_EQ(with_lists->mappings[0].kind, WorkspaceMappingKind::CodeContext);
    EXPECT_FALSE(with_lists->mappings[0].reconnect_url.has_value());
    ASSERT_EQ(with_lists->linked_sources.size(), 1u);
    EXPECT_FALSE(with_lists->linked_sources[0].url.has_value());
}

// Each text must fail as a whole with the kind Invalid. The rows cover broken syntax, missing
// keys, wrong types and numbers out of range.
TEST(WorkspaceConfigJson, UnreadableFiles) {
    // Holds the required string fields without braces or numbers, so that each row can add its own
    // version, installation and repository and spoil just one thing.
    const std::string head =
        R"("workspace_id": "w", "github_login": "l", "repository_full_name": "a/b", "local_root": "/x")";
    struct Case {
        const char* what;
        std::string text;
    };
    // Version has to be a whole number from 0 to 255: 256, -1 and even 4.0 are refused.
    // 9223372036854775808 is one above the largest signed 64-bit value. A duplicate key is an
    // error even when both values are equal, in contrast to an unknown key. A null sync_mode is
    // refused, while a null display_name is read as absent.
    const Case cases[] = {
        {"not JSON", "{"},
        {"not an object", "[]"},
        {"trailing text",
         "{\"version\": 4, " + head + R"(, "installation_id": 1, "repository_id": 2} x)"},
        {"duplicate key", "{\"version\": 4, \"version\": 4, " + head +
                              R"(, "installation_id": 1, "repository_id": 2})"},
        {"duplicate key in a mapping",
         "{\"version\": 4, " + head +
             R"(, "installation_id": 1, "repository_id": 2, "mappings": [{"id": "a", "id": "b",
             "kind": "shared_files", "local_root": "/x", "remote_prefix": ""}]})"},
        {"missing version", "{" + head + R"(, "installation_id": 1, "repository_id": 2})"},
        {"missing repository_id", "{\"version\": 4, " + head + R"(, "installation_id": 1})"},
        {"version 256",
         "{\"version\": 256, " + head + R"(, "installation_id": 1, "repository_id": 2})"},
        {"negative version",
         "{\"version\": -1, " + head + R"(, "installation_id": 1, "repository_id": 2})"},
        {"fractional version",
         "{\"version\": 4.0, " + head + R"(, "installation_id": 1, "repository_id": 2})"},
        {"installation 2^63",
         "{\"version\": 4, " + head +
             R"(, "installation_id": 9223372036854775808, "repository_id": 2})"},
        {"installation as text",
         "{\"version\": 4, " + head + R"(, "installation_id": "1", "repository_id": 2})"},
        {"unknown sync mode",
         "{\"version\": 4, " + head +
             R"(, "installation_id": 1, "repository_id": 2, "sync_mode": "x"})"},
        {"null sync mode", "{\"version\": 4, " + head +
                               R"(, "installation_id": 1, "repository_id": 2, "sync_mode": null})"},
        {"unknown mapping kind",
         "{\"version\": 4, " + head +
             R"(, "installation_id": 1, "repository_id": 2, "mappings": [{"id": "a",
             "kind": "photos", "local_root": "/x", "remote_prefix": ""}]})"},
        {"mapping without remote_prefix",
         "{\"version\": 4, " + head +
             R"(, "installation_id": 1, "repository_id": 2, "mappings": [{"id": "a",
             "kind": "shared_files", "local_root": "/x"}]})"},
        {"source without name",
         "{\"version\": 4, " + head +
             R"(, "installation_id": 1, "repository_id": 2, "linked_sources": [{"id": "a",
             "kind": "other", "url": "https://x"}]})"},
        {"display name as number", "{\"version\": 4, " + head +
                                       R"(, "installation_id": 1, "repository_id": 2,
                                       "display_name": 5})"},
    };
    // The assertion ends the test at the first text that parses, since the next line may read the
    // error only when there is no value. The row's label in the message tells which text it was.
    for (const auto& c : cases) {
        auto parsed = parse_workspace_config(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.what;
        EXPECT_EQ(parsed.error().kind, WorkspaceConfigErrorKind::Invalid) << c.what;
    }
    // The largest and smallest accepted identifiers still read.
    auto edge = parse_workspace_config("{\"version\": 255, " + head +
                                       R"(, "installation_id": -9223372036854775808,
                                       "repository_id": 9223372036854775807})");
    // Only the number ranges matter to the parser. A negative installation is read without
    // complaint here, and it is validate that refuses it, as EveryRecordRule shows.
    ASSERT_TRUE(edge.has_value());
    EXPECT_EQ(edge->version, 255);
}

// An optional field without a value must leave no key behind, not a null. The checks on
// display_name and reconnect_url need a sample project that sets neither of them.
TEST(WorkspaceConfigJson, AbsentOptionalsAreLeftOutWhenWriting) {
    WorkspaceConfig c = testing::sample_project();
    LinkedSource s = source("site", "https://example.com");
    c.linked_sources = {s};
    auto text = encode_workspace_config(c);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find("display_name"), std::string::npos);
    EXPECT_EQ(text->find("reconnect_url"), std::string::npos);
    // The quotes are part of the search so that the letters "role" inside some value would not
    // count as the key.
    EXPECT_EQ(text->find("\"role\""), std::string::npos);
    // Fixes the layout of a filled list: the bracket stays on the key's line and the first object
    // starts on a new line, four spaces in.
    EXPECT_NE(text->find("\"linked_sources\": [\n    {"), std::string::npos);
    EXPECT_NE(text->back(), '\n');

    WorkspaceConfig remote = remote_only_record();
    auto remote_text = encode_workspace_config(remote);
    ASSERT_TRUE(remote_text.has_value());
    // Unlike absent optionals, empty lists are written, as [] on the key's line. The comma shows
    // that another key follows the mappings.
    EXPECT_NE(remote_text->find("\"mappings\": [],"), std::string::npos);
    // The closing brace right after the list makes linked_sources the last key. It also shows that
    // the sample project starts without linked sources, which the count rows in EveryRecordRule
    // depend on.
    EXPECT_NE(remote_text->find("\"linked_sources\": []\n}"), std::string::npos);
}

// Such bytes must give an error; replacing them would store a path or name different from the one
// in memory.
TEST(WorkspaceConfigJson, PathsThatAreNotUtf8CannotBeWritten) {
    WorkspaceConfig c = testing::sample_project();
    // The byte 0xff cannot occur anywhere in UTF-8.
    c.mappings[0].local_root = std::string("/Users/\xff");
    EXPECT_EQ(encode_workspace_config(c).error().kind, WorkspaceConfigErrorKind::Invalid);
    WorkspaceConfig d = testing::sample_project();
    // 0xc3 opens a two-byte sequence, and the string ends before the second byte, so this covers
    // truncated text as opposed to an impossible byte.
    d.display_name = std::string("bad \xc3");
    EXPECT_EQ(encode_workspace_config(d).error().kind, WorkspaceConfigErrorKind::Invalid);
}

// Written on one line without spaces, in contrast to the indented workspace record, with path
// before empty. The quotes in the path show that it is escaped.
TEST(WorkspaceConfigJson, FolderCandidateIsCompact) {
    EXPECT_EQ(folder_candidate_to_json({"/w/a \"b\"", true}).value(),
              R"({"path":"/w/a \"b\"","empty":true})");
    EXPECT_EQ(folder_candidate_to_json({"/w", false}).value(), R"({"path":"/w","empty":false})");
}

TEST(WorkspaceConfigConstruction, RemoteOnlyRecordLivesUnderTheDataRoot) {
    auto c = WorkspaceConfig::new_remote_only("mei", 0, 42, "acme/site", "/R");
    ASSERT_TRUE(c.has_value());
    // The workspace id differs on each call, so the expected path is built from the id in the
    // result: /R, then workspaces, the id and repo.
    EXPECT_EQ(c->local_root, std::filesystem::path("/R/workspaces/" + c->workspace_id + "/repo"));
    EXPECT_EQ(c->sync_mode, WorkspaceSyncMode::RemoteOnly);
    EXPECT_EQ(c->version, 4);
    EXPECT_TRUE(c->mappings.empty());
    EXPECT_EQ(c->project_display_name(), "site");
    // Installation 0 with local folders is refused, and so is a bad full name.
    EXPECT_FALSE(WorkspaceConfig::new_remote_only("mei", 1, 42, "acme", "/R").has_value());
}

// The order of the list matters: the root of the first mapping becomes the record's own
// local_root, here /w/one and not /w/two.
TEST(WorkspaceConfigConstruction, WithMappingsTakesTheFirstRoot) {
    auto c = WorkspaceConfig::new_with_mappings(
        "mei", 7, 42, "acme/site", {mapping("a", "/w/one", "docs"), mapping("b", "/w/two", "img")});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->local_root, std::filesystem::path("/w/one"));
    EXPECT_EQ(c->sync_mode, WorkspaceSyncMode::LocalDirectories);
    EXPECT_EQ(c->workspace_id.size(), 36u);

    // With an empty list there is no first root to take, and local directories need at least one
    // mapping. The result is an error of kind Invalid, not a remote-only record.
    auto none = WorkspaceConfig::new_with_mappings("mei", 7, 42, "acme/site", {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, WorkspaceConfigErrorKind::Invalid);
    // Overlapping prefixes are refused by the rules the constructor applies.
    EXPECT_FALSE(WorkspaceConfig::new_with_mappings(
                     "mei", 7, 42, "acme/site",
                     {mapping("a", "/w/one", "docs"), mapping("b", "/w/two", "docs/img")})
                     .has_value());
}

// Trimming has to happen before the name is stored, because validate refuses a display name such
// as "Site " with a space at the end.
TEST(WorkspaceConfigConstruction, DisplayNameIsTrimmedAndBlankIsRefused) {
    auto named = WorkspaceConfig::replace_display_name(testing::sample_project(), "  Site  ");
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->display_name, std::optional<std::string>("Site"));
    EXPECT_EQ(named->project_display_name(), "Site");
    // U+3000 (ideographic space) is Unicode white space too.
    auto wide =
        WorkspaceConfig::replace_display_name(testing::sample_project(), "\u3000项目\u3000");
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(*wide->display_name, "项目");
    // Three spaces trim to nothing. That is reported as an error and does not clear the name, so a
    // blank entry cannot be used to remove it.
    auto blank = WorkspaceConfig::replace_display_name(testing::sample_project(), "   ");
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().kind, WorkspaceConfigErrorKind::Invalid);
}

// The part after the slash is the fallback when no display name is set.
TEST(WorkspaceConfigConstruction, ProjectDisplayNameFallsBackToTheRepositoryPart) {
    WorkspaceConfig c = testing::sample_project();
    c.repository_full_name = "acme/site";
    EXPECT_EQ(c.project_display_name(), "site");
    // A full name without a slash does not pass validation, but the function still returns the
    // whole text, so it can be called on a record that has not been checked.
    c.repository_full_name = "noslash";
    EXPECT_EQ(c.project_display_name(), "noslash");
}

TEST(WorkspaceConfigConstruction, ReplaceMappingsTurnsRemoteOnlyIntoLocal) {
    auto c =
        WorkspaceConfig::replace_mappings(remote_only_record(), {mapping("files", "/w/new", "")});
    // Installation 0 is allowed only for remote-only projects, so this edit must fail ...
    ASSERT_FALSE(c.has_value());
    // The same edit with installation 5 succeeds, which leaves the 0 as the only cause of the
    // failure above.
    WorkspaceConfig remote = remote_only_record();
    remote.installation_id = 5;
    auto local = WorkspaceConfig::replace_mappings(remote, {mapping("files", "/w/new", "")});
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->sync_mode, WorkspaceSyncMode::LocalDirectories);
    // The record's root moves along with the new mappings, and the mode switches by itself; the
    // caller sets neither.
    EXPECT_EQ(local->local_root, std::filesystem::path("/w/new"));
    // An empty list is refused, so this function cannot turn a local project back into a
    // remote-only one.
    EXPECT_FALSE(WorkspaceConfig::replace_mappings(remote, {}).has_value());
}

TEST(WorkspaceConfigConstruction, MappingAndSourceConstructorsValidate) {
    EXPECT_TRUE(WorkspaceMapping::create("files", WorkspaceMappingKind::KnowledgeBase, "/w", "kb")
                    .has_value());
    EXPECT_FALSE(
        WorkspaceMapping::create("Files", WorkspaceMappingKind::SharedFiles, "/w", "").has_value());
    auto m = WorkspaceMapping::create("files", WorkspaceMappingKind::SharedFiles, "/w", "").value();
    auto with = WorkspaceMapping::with_reconnect_url(m, "smb://nas/share");
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(with->reconnect_url, std::optional<std::string>("smb://nas/share"));
    EXPECT_FALSE(WorkspaceMapping::with_reconnect_url(m, "smb://nas").has_value());

    EXPECT_TRUE(LinkedSource::create("s", LinkedSourceKind::LocalDirectory, "Docs", "https://x.cn",
                                     std::nullopt, std::nullopt)
                    .has_value());
    // The same call as above without the url. A source needs a url or a local root, even when its
    // kind is LocalDirectory.
    EXPECT_FALSE(LinkedSource::create("s", LinkedSourceKind::LocalDirectory, "Docs", std::nullopt,
                                      std::nullopt, std::nullopt)
                     .has_value());
    // Each source is valid alone and their urls differ; the shared id "a" is what makes the list
    // fail.
    auto linked = WorkspaceConfig::replace_linked_sources(
        testing::sample_project(),
        {source("a", "https://a.example"), source("a", "https://b.example")});
    EXPECT_FALSE(linked.has_value());
}

// Repeated 32 times because the values are random and a wrong digit could look right in a single
// try.
TEST(WorkspaceConfigIds, RandomIdentifiersHaveTheirForms) {
    for (int i = 0; i < 32; ++i) {
        auto id = random_workspace_id().value();
        // The length is asserted first since the checks below index up to position 23.
        ASSERT_EQ(id.size(), 36u);
        // In the 8-4-4-4-12 layout of a UUID, position 14 starts the third group and holds the
        // version digit.
        EXPECT_EQ(id[14], '4');
        // Position 19 starts the fourth group. Its top two bits are fixed to 10, which leaves the
        // digits 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (std::size_t pos : {8u, 13u, 18u, 23u}) {
            EXPECT_EQ(id[pos], '-');
        }
    }
    // The argument counts bytes and each byte becomes two digits, so 12 gives 24.
    auto hex = random_hex(12).value();
    EXPECT_EQ(hex.size(), 24u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(random_hex(300).value().size(), 600u);  // more than one entropy request
}

// One row of the record rules: a label for the failure message, the edit and the expected verdict.
// The edit is a std::function because some rows capture a local string, which a plain function
// pointer cannot do.
struct RuleCase {
    const char* what;
    std::function<void(WorkspaceConfig&)> change;
    bool valid;
};

// An invalid row should break one rule only. The result says just Invalid, without naming the
// rule, so a second mistake in a row would hide that the intended rule no longer works.
TEST(WorkspaceConfigRules, EveryRecordRule) {
    // Sixty characters of three UTF-8 bytes each, 180 bytes in all. It is accepted while 61
    // characters are not, so the display name is limited by characters, whereas the login limit of
    // 100 is counted in bytes.
    const std::string chinese_60 = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) {
            s += "项";
        }
        return s;
    }();
    // The first row proves that the sample is valid, without which the refused rows would mean
    // nothing. Limits come in pairs, such as 100 and 101 bytes for the login. The workspace id is
    // checked for its length alone, so 36 times Z passes. As owner or repository the names "." and
    // ".." are refused, but "..." is an ordinary name.
    const RuleCase cases[] = {
        {"base record", [](WorkspaceConfig&) {}, true},
        // 1. version
        {"version 3", [](WorkspaceConfig& c) { c.version = 3; }, false},
        // 2. workspace id length
        {"id of 35 bytes", [](WorkspaceConfig& c) { c.workspace_id.pop_back(); }, false},
        {"id of any 36 bytes", [](WorkspaceConfig& c) { c.workspace_id = std::string(36, 'Z'); },
         true},
        // 3. login
        {"empty login", [](WorkspaceConfig& c) { c.github_login.clear(); }, false},
        {"login of 100 bytes", [](WorkspaceConfig& c) { c.github_login = std::string(100, 'x'); },
         true},
        {"login of 101 bytes", [](WorkspaceConfig& c) { c.github_login = std::string(101, 'x'); },
         false},
        // 4. installation
        {"negative installation", [](WorkspaceConfig& c) { c.installation_id = -1; }, false},
        {"installation 0 with folders", [](WorkspaceConfig& c) { c.installation_id = 0; }, false},
        // 5. repository id
        {"repository 0", [](WorkspaceConfig& c) { c.repository_id = 0; }, false},
        // 6. full name
        {"full name with two slashes", [](WorkspaceConfig& c) { c.repository_full_name = "a/b/c"; },
         false},
        {"empty owner", [](WorkspaceConfig& c) { c.repository_full_name = "/b"; }, false},
        {"empty repository", [](WorkspaceConfig& c) { c.repository_full_name = "a/"; }, false},
        {"owner of 101 bytes",
         [](WorkspaceConfig& c) { c.repository_full_name = std::string(101, 'a') + "/b"; }, false},
        {"owner of 100 bytes",
         [](WorkspaceConfig& c) { c.repository_full_name = std::string(100, 'a') + "/b"; }, true},
        {"dotted name", [](WorkspaceConfig& c) { c.repository_full_name = "Acme-Labs/site.web"; },
         true},
        {"space in name", [](WorkspaceConfig& c) { c.repository_full_name = "acme/si te"; }, false},
        {"owner '.'", [](WorkspaceConfig& c) { c.repository_full_name = "./site"; }, false},
        {"repository '..'", [](WorkspaceConfig& c) { c.repository_full_name = "acme/.."; }, false},
        {"repository '...'", [](WorkspaceConfig& c) { c.repository_full_name = "acme/..."; }, true},
        // 7. display name
        {"display name of 60 Chinese characters",
         [&](WorkspaceConfig& c) { c.display_name = chinese_60; }, true},
        {"display name of 61 Chinese characters",
         [&](WorkspaceConfig& c) { c.display_name = chinese_60 + "项"; }, false},
        {"empty display name", [](WorkspaceConfig& c) { c.display_name = ""; }, false},
        {"trailing space", [](WorkspaceConfig& c) { c.display_name = "Site "; }, false},
        {"tab inside", [](WorkspaceConfig& c) { c.display_name = "Si\tte"; }, false},
        {"C1 control inside", [](WorkspaceConfig& c) { c.display_name = "Si\u0085te"; }, false},
        // 8. local root
        {"relative local root", [](WorkspaceConfig& c) { c.local_root = "Users/mei"; }, false},
        // 9. counts
        {"16 mappings",
         [](WorkspaceConfig& c) {
             // The sample's own mapping has to go first, or the loop would end with more than 16.
             c.mappings.clear();
             for (int i = 0; i < 16; ++i) {
                 auto n = std::to_string(i);
                 // Ids, roots and prefixes are numbered so that no pair clashes. /w/1 and /w/10,
                 // or p1 and p10, share letters but neither contains the other.
                 c.mappings.push_back(mapping("m" + n, "/w/" + n, "p" + n));
             }
         },
         true},
        {"17 mappings",
         [](WorkspaceConfig& c) {
             // Built like the row above with one more mapping, so that the count is the only
             // reason for refusal.
             c.mappings.clear();
             for (int i = 0; i < 17; ++i) {
                 auto n = std::to_string(i);
                 c.mappings.push_back(mapping("m" + n, "/w/" + n, "p" + n));
             }
         },
         false},
        {"64 linked sources",
         [](WorkspaceConfig& c) {
             // Appends without clearing and so relies on a sample without linked sources. The url
             // is the same in all 64, which shows that only the ids have to differ.
             for (int i = 0; i < 64; ++i) {
                 c.linked_sources.push_back(source("s" + std::to_string(i), "https://x.cn"));
             }
         },
         true},
        {"65 linked sources",
         [](WorkspaceConfig& c) {
             // Ids run from s0 to s64, one source over the limit.
             for (int i = 0; i < 65; ++i) {
                 c.linked_sources.push_back(source("s" + std::to_string(i), "https://x.cn"));
             }
         },
         false},
        // 10. mode and mappings agree
        {"remote only with a mapping",
         [](WorkspaceConfig& c) { c.sync_mode = WorkspaceSyncMode::RemoteOnly; }, false},
        {"local directories without mapping", [](WorkspaceConfig& c) { c.mappings.clear(); },
         false},
        {"remote only without mapping, installation 0",
         [](WorkspaceConfig& c) { c = remote_only_record(); }, true},
        // 11. and 12. linked sources
        {"invalid linked source",
         [](WorkspaceConfig& c) { c.linked_sources = {source("s", std::nullopt)}; }, false},
        {"repeated source id",
         [](WorkspaceConfig& c) {
             c.linked_sources = {source("s", "https://a.cn"), source("s", "https://b.cn")};
         },
         false},
        // 13. mappings
        {"code context mapping",
         [](WorkspaceConfig& c) { c.mappings[0].kind = WorkspaceMappingKind::CodeContext; }, false},
        {"invalid mapping", [](WorkspaceConfig& c) { c.mappings[0].id = "UPPER"; }, false},
        // 14. pairs
        {"repeated mapping id",
         [](WorkspaceConfig& c) {
             // Roots and prefixes are kept apart so that only the repeated id can cause the
             // refusal.
             c.mappings = {mapping("a", "/a/b", "x"), mapping("a", "/a/c", "y")};
         },
         false},
        {"same root written twice",
         [](WorkspaceConfig& c) {
             // A slash at the end does not make a different root; comparing the plain strings
             // would miss this pair.
             c.mappings = {mapping("a", "/a/b", "x"), mapping("b", "/a/b/", "y")};
         },
         false},
        {"nested roots",
         [](WorkspaceConfig& c) {
             c.mappings = {mapping("a", "/a/b", "x"), mapping("b", "/a/b/c", "y")};
         },
         false},
        {"nested roots, inner first",
         [](WorkspaceConfig& c) {
             // Here the inner folder comes first, so the pair has to be tested in both directions.
             // The "." and the doubled slash must also be ignored for /a/b/./c to count as lying
             // inside //a/b.
             c.mappings = {mapping("a", "/a/b/./c", "x"), mapping("b", "//a/b", "y")};
         },
         false},
        {"sibling roots sharing letters",
         [](WorkspaceConfig& c) {
             // Paths are compared name by name: "b" and "bc" are different names, so a plain
             // string prefix test would refuse this wrongly.
             c.mappings = {mapping("a", "/a/b", "x"), mapping("b", "/a/bc", "y")};
         },
         true},
        {"overlapping prefixes",
         [](WorkspaceConfig& c) {
             // The roots are separate here; the conflict is in the repository, where docs/img lies
             // inside docs.
             c.mappings = {mapping("a", "/a/1", "docs"), mapping("b", "/a/2", "docs/img")};
         },
         false},
        {"prefixes sharing letters",
         [](WorkspaceConfig& c) {
             c.mappings = {mapping("a", "/a/1", "docs"), mapping("b", "/a/2", "docs2")};
         },
         true},
        // 15. the whole repository only alone
        {"empty prefix beside another",
         [](WorkspaceConfig& c) {
             // An empty prefix stands for the whole repository and so overlaps with whatever other
             // prefix stands beside it.
             c.mappings = {mapping("a", "/a/1", ""), mapping("b", "/a/2", "docs")};
         },
         false},
    };
    for (const auto& rc : cases) {
        // A new copy for each row, so that an edit cannot leak into the next one.
        WorkspaceConfig c = testing::sample_project();
        rc.change(c);
        // Rows that replace the mappings leave the record's local_root alone, and some of them are
        // still valid. Validation therefore does not demand that it match the first mapping's
        // root, although the factory functions set it that way.
        auto result = c.validate();
        if (rc.valid) {
            EXPECT_TRUE(result.has_value()) << rc.what;
        } else {
            EXPECT_TRUE(is_invalid(result)) << rc.what;
        }
    }
}

TEST(WorkspaceConfigRules, EveryMappingRule) {
    struct Case {
        const char* what;
        std::function<void(WorkspaceMapping&)> change;
        bool valid;
    };
    // Ids and prefixes follow different rules: an underscore is refused in the id "a_b" but
    // accepted in the prefix "docs/img_2/a-b". Capital letters are refused in a prefix, and ".",
    // ".." and empty segments are refused as well.
    const Case cases[] = {
        {"plain", [](WorkspaceMapping&) {}, true},
        {"empty id", [](WorkspaceMapping& m) { m.id.clear(); }, false},
        {"id of 64 bytes", [](WorkspaceMapping& m) { m.id = std::string(64, 'a'); }, true},
        {"id of 65 bytes", [](WorkspaceMapping& m) { m.id = std::string(65, 'a'); }, false},
        {"id with underscore", [](WorkspaceMapping& m) { m.id = "a_b"; }, false},
        {"relative root", [](WorkspaceMapping& m) { m.local_root = "w"; }, false},
        {"nested prefix", [](WorkspaceMapping& m) { m.remote_prefix = "docs/img_2/a-b"; }, true},
        {"leading slash", [](WorkspaceMapping& m) { m.remote_prefix = "/docs"; }, false},
        {"trailing slash", [](WorkspaceMapping& m) { m.remote_prefix = "docs/"; }, false},
        {"empty segment", [](WorkspaceMapping& m) { m.remote_prefix = "a//b"; }, false},
        {"dot segment", [](WorkspaceMapping& m) { m.remote_prefix = "a/./b"; }, false},
        {"dot-dot segment", [](WorkspaceMapping& m) { m.remote_prefix = ".."; }, false},
        {"upper case", [](WorkspaceMapping& m) { m.remote_prefix = "Docs"; }, false},
        {"segment of 101 bytes",
         [](WorkspaceMapping& m) { m.remote_prefix = std::string(101, 'a'); }, false},
        {"prefix of 240 bytes",
         [](WorkspaceMapping& m) {
             // 100 + 1 + 100 + 1 + 38 = 240 bytes. The long segments also show that 100 bytes is
             // still allowed for a single one.
             m.remote_prefix =
                 std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(38, 'c');
         },
         true},
        {"prefix of 241 bytes",
         [](WorkspaceMapping& m) {
             // One more byte makes 241. No segment is longer than 100, so only the total length
             // can be the reason.
             m.remote_prefix =
                 std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(39, 'c');
         },
         false},
    };
    for (const auto& c : cases) {
        // The base mapping has an empty prefix, which is valid for a mapping on its own.
        WorkspaceMapping m = mapping("files", "/w", "");
        c.change(m);
        EXPECT_EQ(m.validate().has_value(), c.valid) << c.what;
    }
}

TEST(WorkspaceConfigRules, ReconnectAddresses) {
    struct Case {
        std::string url;
        bool valid;
    };
    const Case cases[] = {
        {"smb://nas/share", true},
        {"smb://nas/share/sub", true},
        {"smb://nas.local/团队", true},
        {"smb://user@nas/share", false},
        {"smb://nas", false},
        {"smb://nas/", false},
        {"smb://nas/share/", false},
        {"smb://nas/a//b", false},
        {"smb://nas/./x", false},
        {"smb://nas/a/..", false},
        {"SMB://nas/share", false},
        {"smb:///share", false},
        {" smb://nas/share", false},
        {"smb://nas/share?x", false},
        {"smb://nas/share#x", false},
        {"smb://nas/sh\\are", false},
        {"smb://nas/sh\x01"
         "are",
         false},
        {"smb://nas/" + std::string(502, 'a'), true},
        {"smb://nas/" + std::string(503, 'a'), false},
    };
    for (const auto& c : cases) {
        WorkspaceMapping m = mapping("files", "/w", "");
        // Set directly, bypassing with_reconnect_url, so that validate itself has to judge the
        // address.
        m.reconnect_url = c.url;
        EXPECT_EQ(m.validate().has_value(), c.valid) << c.url;
    }
}

TEST(WorkspaceConfigRules, EveryLinkedSourceRule) {
    struct Case {
        const char* what;
        std::function<void(LinkedSource&)> change;
        bool valid;
    };
    // Names are looser here than a project's display name: spaces at the ends are kept and
    // accepted, and the limit is 120 bytes, not a number of characters. A name made up only of
    // white space is still refused, including U+3000. The kind does not decide which location is
    // required, so a LocalDirectory source with just a url passes.
    const Case cases[] = {
        {"plain", [](LinkedSource&) {}, true},
        {"bad id", [](LinkedSource& s) { s.id = "A"; }, false},
        {"name of 120 bytes", [](LinkedSource& s) { s.name = std::string(120, 'n'); }, true},
        {"name of 121 bytes", [](LinkedSource& s) { s.name = std::string(121, 'n'); }, false},
        {"blank name", [](LinkedSource& s) { s.name = " \u3000 "; }, false},
        {"name with spaces at the ends", [](LinkedSource& s) { s.name = " Site "; }, true},
        {"name with a newline", [](LinkedSource& s) { s.name = "Si\nte"; }, false},
        {"bad url", [](LinkedSource& s) { s.url = "ftp://x.cn"; }, false},
        {"only a local root",
         [](LinkedSource& s) {
             // The url is removed so that the local root alone has to satisfy the rule that a
             // source needs a location.
             s.url.reset();
             s.local_root = "/w/x";
         },
         true},
        {"relative local root", [](LinkedSource& s) { s.local_root = "w/x"; }, false},
        {"neither url nor root", [](LinkedSource& s) { s.url.reset(); }, false},
        {"role", [](LinkedSource& s) { s.role = "参考"; }, true},
        {"blank role", [](LinkedSource& s) { s.role = "  "; }, false},
        {"role of 241 bytes", [](LinkedSource& s) { s.role = std::string(241, 'r'); }, false},
        {"role with control", [](LinkedSource& s) { s.role = "a\x7f"; }, false},
        {"local kind with only a url",
         [](LinkedSource& s) { s.kind = LinkedSourceKind::LocalDirectory; }, true},
    };
    for (const auto& c : cases) {
        LinkedSource s = source("site", "https://example.com/x");
        c.change(s);
        EXPECT_EQ(s.validate().has_value(), c.valid) << c.what;
    }
}

TEST(WorkspaceConfigRules, PortableUrls) {
    struct Case {
        std::string url;
        bool valid;
    };
    const Case cases[] = {
        {"https://example.com", true},
        {"https://example.com/a?b=c#d", true},
        {"HTTPS://EXAMPLE.com/", true},
        {"https:example.com", true},  // special schemes need no slashes
        {"https://例子.测试/路径", true},
        {"https://xn--fsqu00a.xn--0zwm56d/", true},
        {"https://1.2.3.4/", true},
        {"https://[::1]:8443/", true},
        {"http://localhost:8080/x", true},
        {"http://LOCALHOST/x", true},
        {"http://localhost./x", false},
        {"http://127.0.0.1/x", false},
        {"http://example.com", false},
        {"ftp://example.com", false},
        {"git@github.com:acme/x", false},
        {"example.com/x", false},
        {"https://", false},
        {"https:///x", true},  // the slashes before a host are skipped, host "x"
        {"https://?x", false},
        {"https://:443/", false},
        {"https://user@example.com", false},
        {"https://user:pw@example.com", false},
        {"https://:pw@example.com", false},
        {"https://@example.com", true},  // empty user information is no user information
        {"https://a@b@example.com", false},
        {"https://exa mple.com", false},
        {"https://exa%20mple.com", false},
        {"https://example.com:99999/", false},
        {"https://example.com:8x/", false},
        {"https://1.2.3.256/", false},
        {"https://0x7f.1/", true},
        {"https://[::zz]/", false},
        {"https://example.com/\x01", false},
        {"https://example.com/\u0085", false},
        {"https://example.com/" + std::string(2028, 'a'), true},
        {"https://example.com/" + std::string(2029, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_portable_url(c.url), c.valid) << c.url;
    }
    EXPECT_TRUE(valid_portable_url("http://fixture.test/x", "fixture.test"));
}

// Both path functions work on the text of the paths, so none of these folders has to exist.
TEST(WorkspaceConfigRules, PathAndPrefixComparisons) {
    EXPECT_TRUE(path_is_ancestor("/a", "/a/b"));
    EXPECT_TRUE(path_is_ancestor("/a/", "/a//b/"));
    EXPECT_TRUE(path_is_ancestor("/a/./b", "/a/b/c"));
    // A path is not its own ancestor. A check for overlapping roots therefore needs same_path as
    // well.
    EXPECT_FALSE(path_is_ancestor("/a/b", "/a/b"));
    EXPECT_FALSE(path_is_ancestor("/a/b", "/a/bc"));
    EXPECT_FALSE(path_is_ancestor("/a/b/c", "/a/b"));
    EXPECT_FALSE(path_is_ancestor("/a/../b", "/b/c"));  // nothing is resolved
    EXPECT_TRUE(same_path("/a/b", "/a/b/"));
    // Letter case counts, even where the file system would treat both names as one folder.
    EXPECT_FALSE(same_path("/a/b", "/a/B"));

    EXPECT_TRUE(remote_prefixes_overlap("", "x"));
    EXPECT_TRUE(remote_prefixes_overlap("docs", "docs"));
    EXPECT_TRUE(remote_prefixes_overlap("docs", "docs/img"));
    // The order of the arguments does not matter for prefixes, unlike for path_is_ancestor.
    EXPECT_TRUE(remote_prefixes_overlap("docs/img", "docs"));
    EXPECT_FALSE(remote_prefixes_overlap("docs", "docs2"));
    // The first segments "docs2" and "docs" differ as whole names, so the shared letters are no
    // overlap.
    EXPECT_FALSE(remote_prefixes_overlap("docs2/a", "docs"));
}

}  // namespace
}  // namespace kestravon::store
