/*
 * Exercises the project registry against temporary folders and checks both what the store returns
 * and what it leaves on disk. A save puts the record in workspaces/<id>/workspace.json and the
 * list in projects.json, with a copy of the list in projects.json.backup; many tests damage,
 * remove or replace one of these and then load again. Loading through load_or_migrate may restore
 * a list or adopt the older layout, and a restoration is reported once by take_restoration_notice.
 * The last tests replace the store's file operations to fail or kill a save midway, or drop root
 * privileges.
 */
#include "kestravon/store/project_registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kestravon/store/workspace_config_store.h"
#include "kestravon/support/json.h"
#include "kestravon/support/set_aside.h"
#include "kestravon/testing/fault_ops.h"
#include "kestravon/testing/sample_projects.h"
#include "kestravon/testing/temp_dir.h"
#include "kestravon/testing/unprivileged.h"

namespace kestravon::store {
namespace {

using testing::FaultOps;
using testing::mode_of;
using testing::Op;
using testing::read_file;
using testing::sample_project;
using testing::sample_workspace_id;
using testing::TempDir;
using testing::write_file;

// Sets the record's own root and that of its first mapping together, so the two agree. It needs a
// record with at least one mapping, and works on a copy, so the caller's record is unchanged.
WorkspaceConfig with_root(WorkspaceConfig c, const std::string& root) {
    c.local_root = root;
    c.mappings[0].local_root = root;
    return c;
}

// Returns the kind by value, so it can be used on the error of a temporary result.
ProjectRegistryErrorKind kind_of(const ProjectRegistryError& e) {
    return e.kind;
}

// A data root holding one saved project, owned by root and readable, not writable, by the
// unprivileged user `testing::run_unprivileged` runs as.
std::filesystem::path root_readable_by_others(const TempDir& tmp) {
    ::chmod(tmp.path().c_str(), 0755);
    const auto root = tmp / "data";
    EXPECT_TRUE(ProjectRegistryStore(root).save_workspace(sample_project(1), MakeActive::No));
    const auto project = root / "workspaces" / sample_workspace_id(1);
    // The store creates its root with mode 0700 and the list with 0600, which would shut the other
    // user out. Every folder on the way to the record needs its search permission opened.
    for (const auto& folder : {root, root / "workspaces", project}) {
        ::chmod(folder.c_str(), 0755);
    }
    for (const auto& file : {root / "projects.json", project / "workspace.json"}) {
        ::chmod(file.c_str(), 0644);
    }
    return root;
}

// Compares the encoded text byte by byte, so a change of indentation, member order or line end
// fails here. An absent active project is written as null, and the text has no newline at its end.
TEST(ProjectRegistryForm, WrittenFormAndRules) {
    ProjectRegistry empty{1, std::nullopt, {}};
    EXPECT_EQ(encode_project_registry(empty),
              "{\n  \"version\": 1,\n  \"active_workspace_id\": null,\n"
              "  \"ordered_workspace_ids\": []\n}");
    ProjectRegistry one{
        1, sample_workspace_id(1), {sample_workspace_id(1), sample_workspace_id(2)}};
    EXPECT_EQ(encode_project_registry(one),
              "{\n  \"version\": 1,\n  \"active_workspace_id\": \"" + sample_workspace_id(1) +
                  "\",\n  \"ordered_workspace_ids\": [\n    \"" + sample_workspace_id(1) +
                  "\",\n    \"" + sample_workspace_id(2) + "\"\n  ]\n}");
    EXPECT_EQ(parse_project_registry(encode_project_registry(one).value()).value(), one);

    // The ids are all different, so the refusal of this list can only come from its length, one
    // above the limit of 50, and not from a repeated id.
    std::vector<std::string> fifty_one;
    for (int i = 0; i < 51; ++i) {
        fifty_one.push_back(sample_workspace_id(i));
    }
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    const std::string ids = "\"ordered_workspace_ids\": [\"" + sample_workspace_id(1) + "\"]";
    // Each invalid text departs from a valid one in a single respect. The id with the misplaced
    // dash, for example, still has 36 characters, so a check of the length alone would let it
    // through.
    const Case cases[] = {
        {"missing active means none", "{\"version\": 1, " + ids + "}", true},
        {"unknown member", "{\"version\": 1, \"x\": 1, " + ids + "}", true},
        {"upper-case hexadecimal",
         "{\"version\": 1, \"ordered_workspace_ids\": [\"ABCDEF00-0000-4000-8000-00000000000A\"]}",
         true},
        {"version 2", "{\"version\": 2, " + ids + "}", false},
        {"version 256", "{\"version\": 256, " + ids + "}", false},
        {"missing list", "{\"version\": 1}", false},
        {"missing version", "{" + ids + "}", false},
        {"repeated member", "{\"version\": 1, \"version\": 1, " + ids + "}", false},
        {"trailing text", "{\"version\": 1, " + ids + "} {}", false},
        {"repeated id",
         "{\"version\": 1, \"ordered_workspace_ids\": [\"" + sample_workspace_id(1) + "\", \"" +
             sample_workspace_id(1) + "\"]}",
         false},
        {"dash in the wrong place",
         "{\"version\": 1, \"ordered_workspace_ids\": [\"0000000-00000-4000-8000-000000000001\"]}",
         false},
        {"active not listed",
         "{\"version\": 1, \"active_workspace_id\": \"" + sample_workspace_id(2) + "\", " + ids +
             "}",
         false},
        {"51 ids",
         "{\"version\": 1, \"ordered_workspace_ids\": " +
             support::json::write_compact(support::json::Value(fifty_one)).value() + "}",
         false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_project_registry(c.text);
        // A text may be refused by the parser or, once parsed, by validate. The table does not say
        // which, so both are tried.
        bool ok = parsed.has_value() && parsed->validate().has_value();
        EXPECT_EQ(ok, c.valid) << c.what;
        if (!ok) {
            // Takes the error from the step that refused the text; either way the kind must be
            // InvalidRegistry.
            auto error = parsed ? parsed->validate().error() : parsed.error();
            EXPECT_EQ(error.kind, ProjectRegistryErrorKind::InvalidRegistry) << c.what;
        }
    }
}

TEST(ProjectRegistryStore, NothingStoredReadsAsEmptyAndWritesNothing) {
    TempDir tmp;
    // The data root is a folder that does not exist yet, so its absence after the load proves that
    // reading created nothing.
    ProjectRegistryStore store(tmp / "data");
    EXPECT_EQ(store.load_or_migrate().value(), (ProjectRegistry{1, std::nullopt, {}}));
    EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
    EXPECT_EQ(store.active_workspace().value(), std::nullopt);
    EXPECT_TRUE(store.list_workspaces().value().empty());
}

TEST(ProjectRegistryStore, SaveListLoadAndActivate) {
    TempDir tmp;
    const auto root = tmp / "data";
    ProjectRegistryStore store(root);
    auto first = store.save_workspace(sample_project(1), MakeActive::No);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->active_workspace_id, sample_workspace_id(1));  // none was active
    auto second = store.save_workspace(sample_project(2), MakeActive::No);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->active_workspace_id, sample_workspace_id(1));
    EXPECT_EQ(second->ordered_workspace_ids,
              (std::vector<std::string>{sample_workspace_id(1), sample_workspace_id(2)}));
    // MakeActive::Yes moves the active mark to the new project, while the two saves before it with
    // No left the mark on project 1.
    auto third = store.save_workspace(sample_project(3), MakeActive::Yes);
    EXPECT_EQ(third->active_workspace_id, sample_workspace_id(3));

    // The root is closed to other users and so are the list and its backup, whatever the process's
    // file mode mask would have allowed.
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "projects.json"), 0600u);
    // The comparison with the full listing also shows that no temporary file is left behind by the
    // three saves.
    EXPECT_EQ(testing::entry_names(root),
              (std::vector<std::string>{"projects.json", "projects.json.backup", "workspaces"}));
    EXPECT_EQ(read_file(root / "projects.json"), encode_project_registry(*third));
    // The backup holds the list as last saved.
    EXPECT_EQ(read_file(root / "projects.json.backup"), encode_project_registry(*third));
    EXPECT_EQ(mode_of(root / "projects.json.backup"), 0600u);

    auto listed = store.list_workspaces().value();
    ASSERT_EQ(listed.size(), 3u);
    // Records come back in the order of the list, so index 1 is project 2.
    EXPECT_EQ(listed[1], sample_project(2));
    EXPECT_EQ(store.active_workspace().value(), sample_project(3));
    EXPECT_EQ(store.load_workspace(sample_workspace_id(2)).value(), sample_project(2));

    // Saving a listed project again keeps its place.
    auto renamed = WorkspaceConfig::replace_display_name(sample_project(1), "One").value();
    auto again = store.save_workspace(renamed, MakeActive::No).value();
    EXPECT_EQ(again.ordered_workspace_ids.size(), 3u);
    EXPECT_EQ(store.load_workspace(sample_workspace_id(1)).value().display_name, "One");

    EXPECT_EQ(store.set_active(sample_workspace_id(2)).value().active_workspace_id,
              sample_workspace_id(2));
    // Project 9 was never saved; an id outside the list cannot be made active.
    EXPECT_EQ(kind_of(store.set_active(sample_workspace_id(9)).error()),
              ProjectRegistryErrorKind::WorkspaceNotFound);
}

TEST(ProjectRegistryStore, Removal) {
    TempDir tmp;
    ProjectRegistryStore store(tmp.path());
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(store.save_workspace(sample_project(n), MakeActive::No).has_value());
    }
    // The middle project is made active so that its removal has to choose a new active one from
    // {1, 3}; the expected choice is project 1.
    ASSERT_TRUE(store.set_active(sample_workspace_id(2)).has_value());
    auto removed = store.remove_workspace(sample_workspace_id(2)).value();
    EXPECT_EQ(removed.active_workspace_id, sample_workspace_id(1));
    EXPECT_EQ(removed.ordered_workspace_ids,
              (std::vector<std::string>{sample_workspace_id(1), sample_workspace_id(3)}));
    // Removal only takes the id off the list. The record stays on disk, which is why a later
    // rebuild from the folders can bring a removed project back.
    EXPECT_TRUE(
        std::filesystem::exists(tmp / "workspaces" / sample_workspace_id(2) / "workspace.json"));
    EXPECT_EQ(kind_of(store.remove_workspace(sample_workspace_id(2)).error()),
              ProjectRegistryErrorKind::WorkspaceNotFound);
    // Removing a project that is not active keeps the active one.
    EXPECT_EQ(store.remove_workspace(sample_workspace_id(3)).value().active_workspace_id,
              sample_workspace_id(1));
    // With the last project gone the active id must become empty as well, because a list whose
    // active id is not among its entries is invalid.
    auto last = store.remove_workspace(sample_workspace_id(1)).value();
    EXPECT_EQ(last, (ProjectRegistry{1, std::nullopt, {}}));
}

TEST(ProjectRegistryStore, NoActiveProjectFallsBackToTheFirst) {
    TempDir tmp;
    ProjectRegistryStore store(tmp.path());
    ASSERT_TRUE(store.save_workspace(sample_project(1), MakeActive::No).has_value());
    ASSERT_TRUE(store.save_workspace(sample_project(2), MakeActive::No).has_value());
    // Written through save_registry because save_workspace would fill in an active project. The
    // order 2, 1 makes the first listed project differ from the one with the lowest id, so the
    // result shows which of the two counts.
    ASSERT_TRUE(
        store.save_registry({1, std::nullopt, {sample_workspace_id(2), sample_workspace_id(1)}})
            .has_value());
    EXPECT_EQ(store.active_workspace().value(), sample_project(2));
}

// One store serves the whole table, so each accepted record stays and takes part in the checks of
// the later cases. The order of the cases therefore matters.
TEST(ProjectRegistryStore, LimitsAcrossProjects) {
    TempDir tmp;
    ProjectRegistryStore store(tmp.path());
    ASSERT_TRUE(
        store.save_workspace(with_root(sample_project(1), "/Users/a/Docs"), MakeActive::No));
    struct Case {
        const char* what;
        WorkspaceConfig config;
        std::optional<ProjectRegistryErrorKind> error;
    };
    // Only the repository number is changed to that of project 1; the installation stays the same,
    // which makes the pair collide.
    WorkspaceConfig same_repository = sample_project(2);
    same_repository.repository_id = 1;
    // Copied from the colliding record, so it has the same workspace id, 2. That works because the
    // earlier case is refused and stores nothing. With installation 2 the same repository number
    // is no longer a collision, and its own folder keeps the overlap rule out of the case.
    WorkspaceConfig other_installation = same_repository;
    other_installation.installation_id = 2;
    other_installation = with_root(other_installation, "/Users/a/Other");
    const Case cases[] = {
        {"same installation and repository", same_repository,
         ProjectRegistryErrorKind::RepositoryAlreadyConfigured},
        {"inside another project's folder", with_root(sample_project(3), "/Users/a/Docs/Plans"),
         ProjectRegistryErrorKind::FolderMappingOverlapsProject},
        {"around another project's folder", with_root(sample_project(4), "/Users/a"),
         ProjectRegistryErrorKind::FolderMappingOverlapsProject},
        {"the same folder written differently", with_root(sample_project(5), "/Users//a/./Docs/"),
         ProjectRegistryErrorKind::FolderMappingOverlapsProject},
        {"a sibling sharing letters", with_root(sample_project(6), "/Users/a/Docs2"), std::nullopt},
        {"a folder differing in case", with_root(sample_project(7), "/Users/a/docs"), std::nullopt},
        {"same repository under another installation", other_installation, std::nullopt},
    };
    for (const auto& c : cases) {
        auto saved = store.save_workspace(c.config, MakeActive::No);
        if (c.error) {
            ASSERT_FALSE(saved.has_value()) << c.what;
            EXPECT_EQ(saved.error().kind, *c.error) << c.what;
            // A refused save must not leave a project folder behind, so the limits have to be
            // checked before the record is written.
            EXPECT_FALSE(std::filesystem::exists(tmp / "workspaces" / c.config.workspace_id))
                << c.what;
        } else {
            EXPECT_TRUE(saved.has_value()) << c.what;
        }
    }
}

TEST(ProjectRegistryStore, AtMostFiftyProjects) {
    TempDir tmp;
    ProjectRegistryStore store(tmp.path());
    for (int n = 1; n <= 50; ++n) {
        ASSERT_TRUE(store.save_workspace(sample_project(n), MakeActive::No).has_value()) << n;
    }
    // Kept to show that the refused save leaves the list unchanged to the byte.
    const std::string before = read_file(tmp / "projects.json");
    auto over = store.save_workspace(sample_project(51), MakeActive::No);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, ProjectRegistryErrorKind::ProjectLimitReached);
    EXPECT_FALSE(std::filesystem::exists(tmp / "workspaces" / sample_workspace_id(51)));
    EXPECT_EQ(read_file(tmp / "projects.json"), before);
    // The limit counts entries, and saving a project that is already listed adds none, so it still
    // works with the list full.
    EXPECT_TRUE(store.save_workspace(sample_project(50), MakeActive::Yes).has_value());
}

TEST(ProjectRegistryStore, RecordProblemsOfListedProjects) {
    TempDir tmp;
    ProjectRegistryStore store(tmp.path());
    ASSERT_TRUE(store.save_workspace(sample_project(1), MakeActive::No).has_value());
    ASSERT_TRUE(store.save_workspace(sample_project(2), MakeActive::No).has_value());

    // A record that names another project.
    ASSERT_TRUE(WorkspaceConfigStore(tmp / "workspaces" / sample_workspace_id(2))
                    .save(sample_project(3))
                    .has_value());
    EXPECT_EQ(store.load_workspace(sample_workspace_id(2)).error().kind,
              ProjectRegistryErrorKind::InvalidRegistry);

    // A listed project without record blocks listing and every save of another project.
    std::filesystem::remove(tmp / "workspaces" / sample_workspace_id(2) / "workspace.json");
    EXPECT_EQ(store.load_workspace(sample_workspace_id(2)).error().kind,
              ProjectRegistryErrorKind::WorkspaceNotFound);
    EXPECT_EQ(store.list_workspaces().error().kind, ProjectRegistryErrorKind::WorkspaceNotFound);
    EXPECT_EQ(store.save_workspace(sample_project(4), MakeActive::No).error().kind,
              ProjectRegistryErrorKind::WorkspaceNotFound);

    // A broken record carries the record's own error.
    write_file(tmp / "workspaces" / sample_workspace_id(2) / "workspace.json", "{");
    auto broken = store.load_workspace(sample_workspace_id(2));
    // Asserted, not just expected, because the next line reads the nested error, which has meaning
    // only for this kind.
    ASSERT_EQ(broken.error().kind, ProjectRegistryErrorKind::Workspace);
    EXPECT_EQ(broken.error().workspace.kind, WorkspaceConfigErrorKind::Invalid);

    // Unlisted ids and ids of another form are not found.
    EXPECT_EQ(store.load_workspace(sample_workspace_id(9)).error().kind,
              ProjectRegistryErrorKind::WorkspaceNotFound);
    // An id that looks like a path gets the same answer as an unknown one.
    EXPECT_EQ(store.load_workspace("../../etc").error().kind,
              ProjectRegistryErrorKind::WorkspaceNotFound);

    // An invalid record is refused by the record's rules.
    WorkspaceConfig invalid = sample_project(5);
    // An empty login breaks WorkspaceConfig::validate, and the registry passes that on as the kind
    // Workspace instead of InvalidRegistry.
    invalid.github_login.clear();
    EXPECT_EQ(store.save_workspace(invalid, MakeActive::No).error().kind,
              ProjectRegistryErrorKind::Workspace);
}

// A record from before the linked sources whose code folder has a long mapping id and folder
// name loads, so it blocks neither the list nor the saves of the other projects.
TEST(ProjectRegistryStore, OldRecordWithLongCodeFolderNamesLoads) {
    TempDir tmp;
    ProjectRegistryStore store(tmp.path());
    ASSERT_TRUE(store.save_workspace(sample_project(1), MakeActive::Yes).has_value());
    // The folder name has 130 characters, more than the 120 that the name of the linked source is
    // expected to keep; the mapping id further down has 60.
    std::string folder = "/Users/a/" + std::string(130, 'c');
    std::string old = R"({"version": 2, "workspace_id": ")" + sample_workspace_id(2) +
                      R"(", "github_login": "mei", "installation_id": 1, "repository_id": 2,
        "repository_full_name": "acme/repo2", "local_root": "/Users/a/p2",
        "mappings": [
          {"id": "files", "kind": "shared_files", "local_root": "/Users/a/p2",
           "remote_prefix": "files"},
          {"id": ")" + std::string(60, 'k') +
                      R"(", "kind": "code_context", "local_root": ")" + folder +
                      R"(", "remote_prefix": "code"}]})";
    write_file(tmp / "workspaces" / sample_workspace_id(2) / "workspace.json", old);
    auto registry = store.load_or_migrate();
    ASSERT_TRUE(registry.has_value());
    // The id is added to the list by hand. Saving project 2 through the store would rewrite its
    // record in the current form and leave nothing old to load.
    registry->ordered_workspace_ids.push_back(sample_workspace_id(2));
    ASSERT_TRUE(store.save_registry(*registry).has_value());

    auto listed = store.list_workspaces();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    // The code_context mapping is not a valid mapping any more, so loading turns it into a linked
    // source. Its id has to stay within 64 bytes, and its name is the folder name cut from 130 to
    // 120 characters.
    ASSERT_EQ((*listed)[1].linked_sources.size(), 1u);
    EXPECT_LE((*listed)[1].linked_sources[0].id.size(), 64u);
    EXPECT_EQ((*listed)[1].linked_sources[0].name, std::string(120, 'c'));
    // Saving another project reads the records of the listed ones, so this would fail if the old
    // record did not load.
    EXPECT_TRUE(store.save_workspace(sample_project(3), MakeActive::No).has_value());
    // The old file stays as it was until its own project is saved.
    EXPECT_EQ(read_file(tmp / "workspaces" / sample_workspace_id(2) / "workspace.json"), old);
}

TEST(ProjectRegistryStore, IdentifiersThatAreNotUuidsNeverNameAFolder) {
    TempDir tmp;
    const auto root = tmp / "data";
    ProjectRegistryStore store(root);
    WorkspaceConfig escaping = sample_project(1);
    // Eleven times "../" and "abc" make 33 + 3 = 36 bytes, exactly the length the record's rules
    // ask for.
    escaping.workspace_id = "../../../../../../../../../../../abc";
    ASSERT_EQ(escaping.workspace_id.size(), 36u);
    // The record passes its own rules, so the refusal that follows must come from the registry's
    // check of the id's form.
    ASSERT_TRUE(escaping.validate().has_value());
    EXPECT_EQ(store.save_workspace(escaping, MakeActive::No).error().kind,
              ProjectRegistryErrorKind::InvalidRegistry);
    EXPECT_FALSE(std::filesystem::exists("/abc/workspace.json"));

    // The same record in the older single-project layout is not adopted.
    std::filesystem::create_directories(root);
    write_file(root / "workspace.json", encode_workspace_config(escaping).value());
    EXPECT_EQ(store.load_or_migrate().error().kind, ProjectRegistryErrorKind::InvalidRegistry);
    // The refusal comes before anything is written: neither a list nor a workspaces folder has
    // appeared beside the old file.
    EXPECT_EQ(testing::entry_names(root), std::vector<std::string>{"workspace.json"});
}

TEST(ProjectRegistryStore, UnsafeAndOversizedLists) {
    TempDir tmp;
    ProjectRegistryStore store(tmp.path());
    ASSERT_TRUE(store.save_registry({1, std::nullopt, {}}).has_value());
    // The link points to a valid list, so the save that follows can be refused only because
    // projects.json is a link.
    std::filesystem::rename(tmp / "projects.json", tmp / "real.json");
    std::filesystem::create_symlink(tmp / "real.json", tmp / "projects.json");
    // A list is never written through a link.
    EXPECT_EQ(store.save_registry({1, std::nullopt, {}}).error().kind,
              ProjectRegistryErrorKind::UnsafeFile);
    std::filesystem::remove(tmp / "projects.json");

    std::string text = encode_project_registry({1, std::nullopt, {}}).value();
    // Spaces fill the file to exactly kMaxRegistryFileBytes, which is still accepted. Trailing
    // white space is allowed, unlike other trailing text.
    write_file(tmp / "projects.json", text + std::string(kMaxRegistryFileBytes - text.size(), ' '));
    EXPECT_TRUE(store.load_or_migrate().has_value());
    // No notice means that the padded list was read as it stood and was not restored from
    // somewhere else.
    EXPECT_EQ(store.take_restoration_notice(), std::nullopt);

    // A data root that is a link, or a file.
    std::filesystem::create_directory(tmp / "elsewhere");
    std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "linked-root");
    EXPECT_EQ(
        ProjectRegistryStore(tmp / "linked-root").save_registry({1, std::nullopt, {}}).error().kind,
        ProjectRegistryErrorKind::UnsafeFile);
    // The folder behind the link stays empty, so the refusal came before the first write.
    EXPECT_TRUE(testing::entry_names(tmp / "elsewhere").empty());
    write_file(tmp / "file-root", "x");
    EXPECT_EQ(
        ProjectRegistryStore(tmp / "file-root").save_registry({1, std::nullopt, {}}).error().kind,
        ProjectRegistryErrorKind::Io);
    // An invalid list is refused before anything is written.
    EXPECT_EQ(ProjectRegistryStore(tmp / "new").save_registry({2, std::nullopt, {}}).error().kind,
              ProjectRegistryErrorKind::InvalidRegistry);
    EXPECT_FALSE(std::filesystem::exists(tmp / "new"));
}

// Finds the copies set aside for exactly this name. Asking for "projects.json" does not also count
// those of "projects.json.backup", because ".unreadable-" has to follow the name at once.
std::vector<std::string> set_aside_names(const std::filesystem::path& root,
                                         const std::string& name) {
    std::vector<std::string> found;
    for (const auto& entry : testing::entry_names(root)) {
        if (entry.starts_with(name + ".unreadable-")) {
            found.push_back(entry);
        }
    }
    return found;
}

// Every form of a damaged list: set aside whole, the list back from the backup (as last saved)
// or, without one, from the project folders, written, and told once.
TEST(ProjectRegistryStore, ADamagedListIsSetAsideAndRestored) {
    using Damage = std::function<void(const std::filesystem::path& list)>;
    // The order 3, 1, 2 with 2 active differs from the order by id with the first active, so a
    // list taken from the backup can be told from one rebuilt from the folders.
    const std::string text_of_three =
        encode_project_registry(
            {1,
             sample_workspace_id(2),
             {sample_workspace_id(3), sample_workspace_id(1), sample_workspace_id(2)}})
            .value();
    const std::vector<std::pair<const char*, Damage>> damages = {
        {"garbage", [](const auto& list) { write_file(list, "\x01\x02{garbage"); }},
        {"empty", [](const auto& list) { write_file(list, ""); }},
        {"truncated",
         [&](const auto& list) {
             write_file(list, text_of_three.substr(0, text_of_three.size() / 2));
         }},
        {"another version",
         [](const auto& list) {
             write_file(list, R"({"version": 2, "ordered_workspace_ids": []})");
         }},
        {"a link to a valid list",
         [&](const auto& list) {
             // The target holds a valid list, so being a link is the only thing wrong. The
             // relative target resolves beside the list.
             write_file(list.parent_path() / "elsewhere.json", text_of_three);
             std::filesystem::remove(list);
             std::filesystem::create_symlink("elsewhere.json", list);
         }},
        {"a folder",
         [](const auto& list) {
             std::filesystem::remove(list);
             std::filesystem::create_directory(list);
         }},
        {"over 32 KiB",
         [&](const auto& list) {
             // The text is valid up to its end and the padding alone equals the limit, so the file
             // is too large by the length of the text.
             write_file(list, text_of_three + std::string(kMaxRegistryFileBytes, ' '));
         }},
    };
    const ProjectRegistry saved{
        1,
        sample_workspace_id(2),
        {sample_workspace_id(3), sample_workspace_id(1), sample_workspace_id(2)}};
    // Without the backup the user's order is lost: the projects come back in the order of their
    // names, the first active.
    const ProjectRegistry rebuilt{
        1,
        sample_workspace_id(1),
        {sample_workspace_id(1), sample_workspace_id(2), sample_workspace_id(3)}};
    for (const auto& [what, damage] : damages) {
        for (bool with_backup : {true, false}) {
            SCOPED_TRACE(std::string(what) + (with_backup ? ", with the backup" : ", alone"));
            TempDir tmp;
            ProjectRegistryStore store(tmp.path());
            // Saving in this order gives the list 3, 1, 2. Each save makes its project active,
            // which leaves 2 as the active one.
            for (int n : {3, 1, 2}) {
                ASSERT_TRUE(store.save_workspace(sample_project(n), MakeActive::Yes));
            }
            // A project removed from the list keeps its folder, which a rebuild cannot tell
            // from a listed one; one whose record is damaged or names another is left out.
            ASSERT_TRUE(store.save_workspace(sample_project(4), MakeActive::No));
            ASSERT_TRUE(store.remove_workspace(sample_workspace_id(4)));
            // Brings the saved state to the expected one, with project 2 active and project 4 off
            // the list, before the damage is done.
            ASSERT_TRUE(store.save_workspace(sample_project(2), MakeActive::Yes));
            write_file(tmp / "workspaces" / sample_workspace_id(5) / "workspace.json", "{");
            std::filesystem::create_directories(tmp / "workspaces" / sample_workspace_id(6));
            std::filesystem::copy_file(
                tmp / "workspaces" / sample_workspace_id(1) / "workspace.json",
                tmp / "workspaces" / sample_workspace_id(6) / "workspace.json");
            std::filesystem::create_directories(tmp / "workspaces" / "not-an-id");
            if (!with_backup) {
                std::filesystem::remove(tmp / "projects.json.backup");
            }
            damage(tmp / "projects.json");
            // Uses symlink_status so that the link itself is judged and not its target.
            const bool folder = std::filesystem::is_directory(
                std::filesystem::symlink_status(tmp / "projects.json"));
            // A folder has no text to read, and reading a link would give the text of its target,
            // so both are represented by an empty string and skipped in the comparison below.
            const std::string damaged = folder || std::filesystem::is_symlink(tmp / "projects.json")
                                            ? std::string()
                                            : read_file(tmp / "projects.json");

            ProjectRegistry expected = saved;
            if (!with_backup) {
                expected = rebuilt;
                // Project 4 was removed from the list but still has its folder and a valid record,
                // so a rebuild lists it again, last by name.
                expected.ordered_workspace_ids.push_back(sample_workspace_id(4));
            }
            auto loaded = store.load_or_migrate();
            ASSERT_TRUE(loaded) << static_cast<int>(loaded.error().kind);
            EXPECT_EQ(*loaded, expected);
            EXPECT_EQ(read_file(tmp / "projects.json"), encode_project_registry(expected));
            // After a restoration from either source the list and the backup hold the same text,
            // so a second damage could be repaired from the backup.
            EXPECT_EQ(read_file(tmp / "projects.json.backup"), encode_project_registry(expected));
            const auto aside = set_aside_names(tmp.path(), "projects.json");
            ASSERT_EQ(aside.size(), 1u);
            // The content is compared only for a plain file with text in it. For a folder, a link
            // and an empty file the count of one above is the whole check.
            if (!folder && !damaged.empty()) {
                EXPECT_EQ(read_file(tmp / aside[0]), damaged);
            }
            // The count is that of the restored list: 3 from the backup, 4 from the folders, where
            // project 4 comes back.
            EXPECT_EQ(
                store.take_restoration_notice(),
                (RegistryRestoration{with_backup ? RegistryRestoration::Source::Backup
                                                 : RegistryRestoration::Source::ProjectFolders,
                                     expected.ordered_workspace_ids.size()}));
            EXPECT_EQ(store.take_restoration_notice(), std::nullopt);
            EXPECT_EQ(store.list_workspaces().value().size(),
                      expected.ordered_workspace_ids.size());
            // A second load finds a good list and has nothing to restore, so it raises no new
            // notice either.
            EXPECT_EQ(store.load_or_migrate().value(), expected);
            EXPECT_EQ(store.take_restoration_notice(), std::nullopt);
        }
    }
}

TEST(ProjectRegistryStore, DamagedListsAndBackupsAreKeptAFewAtATime) {
    TempDir tmp;
    ProjectRegistryStore store(tmp.path());
    ASSERT_TRUE(store.save_workspace(sample_project(1), MakeActive::No));
    // Every load writes a good list again, so each round can damage it anew. Five damaged lists
    // are set aside, but only support::kKeptSetAside of them remain.
    for (int i = 0; i < 5; ++i) {
        write_file(tmp / "projects.json", "{" + std::to_string(i));
        ASSERT_TRUE(store.load_or_migrate());
    }
    EXPECT_EQ(set_aside_names(tmp.path(), "projects.json").size(), support::kKeptSetAside);

    // A backup that is no list goes aside too, and the folders give the list; a lone backup
    // that is a link is never followed.
    std::filesystem::remove(tmp / "projects.json");
    std::filesystem::remove(tmp / "projects.json.backup");
    // The link's target is a valid list without projects. If the link were followed the result
    // would be empty; project 1 in the result shows that it came from the folders.
    write_file(tmp / "real.json", encode_project_registry({1, std::nullopt, {}}).value());
    std::filesystem::create_symlink("real.json", tmp / "projects.json.backup");
    EXPECT_EQ(store.load_or_migrate().value(),
              (ProjectRegistry{1, sample_workspace_id(1), {sample_workspace_id(1)}}));
    EXPECT_EQ(set_aside_names(tmp.path(), "projects.json.backup").size(), 1u);
    // With both files broken, the list and the backup are each set aside. The link from before is
    // still kept, which makes two for the backup.
    write_file(tmp / "projects.json", "garbage");
    write_file(tmp / "projects.json.backup", "garbage too");
    EXPECT_EQ(store.load_or_migrate().value(),
              (ProjectRegistry{1, sample_workspace_id(1), {sample_workspace_id(1)}}));
    EXPECT_EQ(set_aside_names(tmp.path(), "projects.json.backup").size(), 2u);
    // This is the first time the notice is taken after several restorations. It describes the
    // folders as the source, as in the latest one, with one project.
    EXPECT_EQ(store.take_restoration_notice(),
              (RegistryRestoration{RegistryRestoration::Source::ProjectFolders, 1}));

    // A backup that is a folder would refuse every save: the save sets it aside.
    std::filesystem::remove(tmp / "projects.json.backup");
    std::filesystem::create_directory(tmp / "projects.json.backup");
    ASSERT_TRUE(store.save_workspace(sample_project(2), MakeActive::No));
    EXPECT_EQ(read_file(tmp / "projects.json.backup"), read_file(tmp / "projects.json"));
}

// A damaged list that cannot be moved aside (a data root the user may not write) fails the load
// as before, and leaves everything where it was.
TEST(ProjectRegistryStore, ADamagedListThatCannotBeReplacedFailsTheLoad) {
    // The test needs files owned by one user and read by another, which only root can arrange.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping privileges needs root";
    }
    TempDir tmp;
    const auto root = root_readable_by_others(tmp);
    write_file(root / "projects.json", "{broken");
    ::chmod((root / "projects.json").c_str(), 0644);
    // The body reports through a number, 0 for the expected error. The files are then checked
    // outside it, with the rights of root.
    int result = testing::run_unprivileged([&] {
        auto loaded = ProjectRegistryStore(root).load_or_migrate();
        return !loaded && loaded.error().kind == ProjectRegistryErrorKind::InvalidRegistry ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_file(root / "projects.json"), "{broken");
    // Nothing was moved, so the damaged list still stands under its own name and no partial copy
    // exists.
    EXPECT_TRUE(set_aside_names(root, "projects.json").empty());
}

TEST(ProjectRegistryStore, LegacyLayoutIsAdoptedOnce) {
    TempDir tmp;
    const auto root = tmp.path();
    // A version 1 record has one local_root and no mappings, and lies directly in the data root
    // instead of in a folder of its own.
    const std::string legacy = R"({"version": 1, "workspace_id": ")" + sample_workspace_id(7) +
                               R"(", "github_login": "mei", "installation_id": 3,
        "repository_id": 9, "repository_full_name": "acme/site", "local_root": "/Users/u/Docs"})";
    write_file(root / "workspace.json", legacy);
    ProjectRegistryStore store(root);
    auto adopted = store.load_or_migrate();
    ASSERT_TRUE(adopted.has_value());
    EXPECT_EQ(*adopted, (ProjectRegistry{1, sample_workspace_id(7), {sample_workspace_id(7)}}));
    EXPECT_TRUE(std::filesystem::exists(root / "projects.json"));
    // Adoption copies: the old file keeps its bytes and the new record is written in the project's
    // folder.
    EXPECT_EQ(read_file(root / "workspace.json"), legacy);
    auto record = store.load_workspace(sample_workspace_id(7));
    ASSERT_TRUE(record.has_value());
    // The record comes back in version 4, with a first mapping that the version 1 text did not
    // have.
    EXPECT_EQ(record->version, 4);
    EXPECT_EQ(record->mappings.at(0).id, "shared-files");
    // The migrated record was saved in its folder.
    EXPECT_NE(read_file(root / "workspaces" / sample_workspace_id(7) / "workspace.json")
                  .find("\"version\": 4"),
              std::string::npos);

    // Once the list exists the legacy file is never read again.
    write_file(root / "workspace.json", "{ broken");
    // The old file is now broken, so an unchanged result proves that the load did not depend on
    // it.
    EXPECT_EQ(store.load_or_migrate().value(), *adopted);

    // A fresh root without a list. Here the broken old file is the only source, and its error is
    // passed on instead of an empty list being returned.
    TempDir bad;
    write_file(bad / "workspace.json", "{ broken");
    EXPECT_EQ(ProjectRegistryStore(bad.path()).load_or_migrate().error().kind,
              ProjectRegistryErrorKind::Workspace);
}

TEST(ProjectRegistryStore, LoneBackupIsRestored) {
    TempDir tmp;
    ProjectRegistryStore store(tmp.path());
    ASSERT_TRUE(store.save_workspace(sample_project(1), MakeActive::No).has_value());
    // The rename replaces the backup written by the save, so one file remains, under the backup's
    // name.
    std::filesystem::rename(tmp / "projects.json", tmp / "projects.json.backup");
    EXPECT_EQ(store.load_or_migrate().value(),
              (ProjectRegistry{1, sample_workspace_id(1), {sample_workspace_id(1)}}));
    EXPECT_TRUE(std::filesystem::exists(tmp / "projects.json"));
    // The lone backup is gone after the load, in contrast to the repair of a damaged list, which
    // leaves both files in place.
    EXPECT_FALSE(std::filesystem::exists(tmp / "projects.json.backup"));

    // A stray temporary file is never read, and a backup beside the list is stale: the list
    // wins and the next save removes the backup.
    write_file(tmp / ".projects-AbC123.tmp",
               encode_project_registry({1, std::nullopt, {}}).value());
    write_file(tmp / "projects.json.backup",
               encode_project_registry({1, std::nullopt, {}}).value());
    EXPECT_EQ(store.load_or_migrate().value(),
              (ProjectRegistry{1, sample_workspace_id(1), {sample_workspace_id(1)}}));
    ASSERT_TRUE(store.save_workspace(sample_project(2), MakeActive::No).has_value());
    // The save brings the stale backup in line with the list; the empty one is no longer there to
    // be restored later.
    EXPECT_EQ(read_file(tmp / "projects.json.backup"), read_file(tmp / "projects.json"));
    EXPECT_EQ(store.load_or_migrate().value().ordered_workspace_ids.size(), 2u);
    // The save does not clear away temporary files that it did not create itself.
    EXPECT_TRUE(std::filesystem::exists(tmp / ".projects-AbC123.tmp"));
}

// Loads through a new store with the ordinary file operations, so neither the injected faults nor
// anything the earlier store remembers can affect the answer. Gives nullopt when the load fails
// for whatever reason.
std::optional<ProjectRegistry> readable_list(const std::filesystem::path& root) {
    auto loaded = ProjectRegistryStore(root).load_or_migrate();
    if (!loaded) {
        return std::nullopt;
    }
    return *loaded;
}

// A save of a second project interrupted at any failing step leaves a list that loads as the
// old one (one project) or the new one (two), and the projects it lists stay loadable.
TEST(ProjectRegistryStore, InterruptedSavesLeaveTheOldOrTheNewList) {
    const ProjectRegistry old_list{1, sample_workspace_id(1), {sample_workspace_id(1)}};
    const ProjectRegistry new_list{
        1, sample_workspace_id(1), {sample_workspace_id(1), sample_workspace_id(2)}};
    // Goes through each kind of file operation, the position of the failing call, and one or eight
    // failures. A single failure lets the clean-up after it succeed, while repeated ones can hit
    // the clean-up too.
    for (Op op : testing::kAllOps) {
        for (int index = 0; index < 8; ++index) {
            for (int times : {1, 8}) {
                TempDir tmp;
                // The first project is saved by a separate store without faults, so the injected
                // failure always falls into the save of the second.
                ASSERT_TRUE(ProjectRegistryStore(tmp.path())
                                .save_workspace(sample_project(1), MakeActive::No));
                // Declared before the store that uses it, so it is destroyed after it.
                FaultOps ops(op, index, times);
                ProjectRegistryStore store(tmp.path());
                store.set_file_ops_for_testing(ops);
                auto saved = store.save_workspace(sample_project(2), MakeActive::No);
                // The save made fewer calls of this kind than index asks for, so no fault occurred
                // and there is nothing to check.
                if (!ops.injected()) {
                    continue;
                }
                const std::string where = std::string(testing::op_name(op)) + " #" +
                                          std::to_string(index) + " x" + std::to_string(times);
                EXPECT_FALSE(saved.has_value()) << where;
                auto list = readable_list(tmp.path());
                ASSERT_TRUE(list.has_value()) << where;
                // Both outcomes are allowed because the failure may come before or after the new
                // list takes its place. A mixture or an empty list is not.
                EXPECT_TRUE(*list == old_list || *list == new_list) << where;
                EXPECT_TRUE(ProjectRegistryStore(tmp.path()).list_workspaces().has_value())
                    << where;
                // A temporary file may remain only when the call that deletes it keeps failing. In
                // all other cases the failed save has to clean up after itself.
                const bool removal_fails = op == Op::Unlink && times > 1;
                for (const auto& name : testing::entry_names(tmp.path())) {
                    EXPECT_TRUE(!name.ends_with(".tmp") || removal_fails) << where << name;
                }
            }
        }
    }
}

TEST(ProjectRegistryStore, SaveKilledBetweenStepsLeavesTheOldOrTheNewList) {
    const ProjectRegistry old_list{1, sample_workspace_id(1), {sample_workspace_id(1)}};
    const ProjectRegistry new_list{
        1, sample_workspace_id(1), {sample_workspace_id(1), sample_workspace_id(2)}};
    bool completed = false;
    // Stops the save one step later each time, in a new folder, until a run reaches its end. The
    // checks below also apply to that last, complete run.
    for (int stop_at = 0; stop_at < 32 && !completed; ++stop_at) {
        TempDir tmp;
        ASSERT_TRUE(
            ProjectRegistryStore(tmp.path()).save_workspace(sample_project(1), MakeActive::No));
        // run_killed_at tells whether the run was killed, so its negation means that the save had
        // fewer steps than stop_at allowed.
        completed = !testing::run_killed_at(stop_at, [&](support::FileOps& ops) {
            ProjectRegistryStore store(tmp.path());
            store.set_file_ops_for_testing(ops);
            (void)store.save_workspace(sample_project(2), MakeActive::No);
        });
        auto list = readable_list(tmp.path());
        ASSERT_TRUE(list.has_value()) << stop_at;
        EXPECT_TRUE(*list == old_list || *list == new_list) << stop_at;
        ProjectRegistryStore store(tmp.path());
        ASSERT_TRUE(store.list_workspaces().has_value()) << stop_at;
        // The interrupted project can be saved afterwards.
        ASSERT_TRUE(store.save_workspace(sample_project(2), MakeActive::No).has_value()) << stop_at;
        // The result is the same whether or not the killed save had already listed project 2:
        // saving it again adds it once.
        EXPECT_EQ(store.load_or_migrate().value(), new_list);
        EXPECT_EQ(read_file(tmp / "projects.json.backup"), read_file(tmp / "projects.json"));
    }
    // Fails if 32 runs were not enough to reach the end of the save. Without it, a save that grew
    // longer would leave its last steps untested unnoticed. Raise the bound in the loop then.
    EXPECT_TRUE(completed);
}

TEST(ProjectRegistryStore, PermissionBitsHoldForAnUnprivilegedUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping privileges needs root";
    }
    TempDir tmp;
    const auto root = root_readable_by_others(tmp);
    const std::string before = read_file(root / "projects.json");
    // The numbers tell the failures apart: 1 when reading fails, 2 when the change succeeds or
    // fails with another kind than Io.
    int result = testing::run_unprivileged([&] {
        ProjectRegistryStore store(root);
        if (!store.list_workspaces()) {
            return 1;  // reading needs no write permission
        }
        // Project 1 is already active from the setup, and the call is still expected to fail, so
        // setting the same project again also has to write.
        auto saved = store.set_active(sample_workspace_id(1));
        if (saved || saved.error().kind != ProjectRegistryErrorKind::Io) {
            return 2;  // the data root belongs to root: no mode change, no temporary file
        }
        return 0;
    });
    EXPECT_EQ(result, 0);
    // The refused change must leave the list as it was, to the byte.
    EXPECT_EQ(read_file(root / "projects.json"), before);
}

}  // namespace
}  // namespace kestravon::store
