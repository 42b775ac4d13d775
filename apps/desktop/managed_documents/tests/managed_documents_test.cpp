/*
 * Checks the wording of the managed project documents and how they are put on disk. The text tests
 * search or compare the strings from build_managed_documents(), while the fixture tests run the
 * writing functions in a temporary folder and read the files back. Documents are picked by
 * position in kManagedDocuments: 0 is AGENTS.md, 2 the manifest and 3 the context index, so
 * reordering that array breaks the indexes used here.
 */
#include "kestravon/managed_documents/managed_documents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kestravon/testing/sample_projects.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::managed_documents {
namespace {

namespace fs = std::filesystem;

// The path is derived from the id ("files" gives "/home/u/files"), so mappings in one config need
// distinct ids to get distinct paths.
store::WorkspaceMapping mapping(const char* id, store::WorkspaceMappingKind kind,
                                const char* prefix) {
    return testing::mapping(id, kind, std::string("/home/u/") + id, prefix);
}

// The golden files are compared with the documents of exactly this project, so changing a value
// that reaches a document means updating them too. No CodeContext mapping is present, which the
// lookup of an unmapped kind relies on.
store::WorkspaceConfig two_area_project() {
    store::WorkspaceConfig c;
    c.workspace_id = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
    c.github_login = "octo";
    c.installation_id = 7;
    c.repository_id = 42;
    c.repository_full_name = "acme/site";
    c.mappings = {
        mapping("files", store::WorkspaceMappingKind::SharedFiles, "project-files"),
        mapping("notes", store::WorkspaceMappingKind::KnowledgeBase, "project-knowledge")};
    store::LinkedSource code;
    code.id = "code";
    code.kind = store::LinkedSourceKind::GitRepository;
    code.name = "Site \"app\"";
    code.url = "https://github.com/acme/app";
    code.role = "前端代码";
    code.local_root = "/home/u/code/app";
    // Only id, kind and name are set, so the golden texts also cover a source without address,
    // role or local folder.
    store::LinkedSource bare;
    bare.id = "ref";
    bare.kind = store::LinkedSourceKind::LocalDirectory;
    bare.name = "a|b";
    c.linked_sources = {code, bare};
    return c;
}

using testing::read_file;

class ManagedDocumentsTest : public ::testing::Test {
  protected:
    // Must stay declared before root_, whose initializer reads it: members are initialized in
    // declaration order.
    testing::TempDir tmp_;
    fs::path root_ = tmp_.path();
};

TEST(ManagedDocuments, MatchTheGoldenTexts) {
    const auto docs = build_managed_documents(two_area_project());
    const fs::path golden = fs::path(KESTRAVON_SOURCE_DIR) / "tests/golden";
    for (std::size_t i = 0; i < kManagedDocuments.size(); ++i) {
        EXPECT_EQ(docs[i], read_file(golden / kManagedDocuments[i].file_name))
            << kManagedDocuments[i].file_name;
    }
}

TEST(ManagedDocuments, EmptyPrefixAndMissingAreas) {
    store::WorkspaceConfig c = two_area_project();
    // An empty prefix maps the worktree root itself, shown as "./" in the list but as "/" in the
    // table.
    c.mappings = {mapping("files", store::WorkspaceMappingKind::SharedFiles, "")};
    c.linked_sources.clear();
    const auto docs = build_managed_documents(c);
    const std::string& agents = docs[0];
    EXPECT_NE(agents.find("\n- [./](./)：项目资料：原始材料、协作文件与交付成果。\n"),
              std::string::npos);
    EXPECT_NE(agents.find("\n| / | 项目资料："), std::string::npos);
    // A kind without a mapping appears as this placeholder rather than as an empty path.
    EXPECT_NE(agents.find("优先进入 `（未配置）`"), std::string::npos);
    EXPECT_NE(docs[2].find("\nlinked_sources: []\n"), std::string::npos);
    EXPECT_NE(docs[3].find("\n尚未登记关联源。"), std::string::npos);
}

// A second mapping of one kind is in every document: the manifest keeps one key per kind whose
// path lists the folders, and the context index has a row per mapping with its own folder.
TEST(ManagedDocuments, TwoMappingsOfOneKindAreBothListed) {
    store::WorkspaceConfig c = two_area_project();
    c.mappings.push_back(mapping("more", store::WorkspaceMappingKind::SharedFiles, "more-files"));
    const auto docs = build_managed_documents(c);
    const std::string& manifest = docs[2];
    // With two folders of one kind, "path" becomes a list; the kind with a single mapping keeps a
    // plain string, as checked below.
    EXPECT_NE(manifest.find("managed_content:\n"
                            "  project_files:\n"
                            "    path:\n"
                            "      - \"project-files/\"\n"
                            "      - \"more-files/\"\n"
                            "    mode: bidirectional\n"
                            "    binary_versions:\n"),
              std::string::npos)
        << manifest;
    // First and last occurrence coincide only when the key appears once; the check above has
    // already shown that it is present.
    EXPECT_EQ(manifest.find("project_files:"), manifest.rfind("project_files:"));
    EXPECT_NE(manifest.find("  project_knowledge:\n    path: \"project-knowledge/\"\n"),
              std::string::npos);
    const std::string& index = docs[3];
    // Rows follow mapping order, not kind: the knowledge row comes directly after the first files
    // row, and the appended "more" row is looked for separately.
    EXPECT_NE(index.find("| 项目资料 | [`project-files/`](project-files/) | Kestravon 双向同步 |\n"
                         "| 项目知识 | [`project-knowledge/`](project-knowledge/) |"),
              std::string::npos)
        << index;
    EXPECT_NE(index.find("| 项目资料 | [`more-files/`](more-files/) | Kestravon 双向同步 |\n"),
              std::string::npos)
        << index;
    // When several mappings share a kind, the first one in the list is returned.
    EXPECT_EQ(mapping_directory(c.mappings, store::WorkspaceMappingKind::SharedFiles),
              "project-files/");
    EXPECT_EQ(mapping_directory(c.mappings, store::WorkspaceMappingKind::CodeContext),
              "（未配置）");
}

// A bar in a linked source's address would end its table cell early.
TEST(ManagedDocuments, BarsInALinkedSourceAddressAreEscaped) {
    store::WorkspaceConfig c = two_area_project();
    c.linked_sources.front().url = "https://example.com/a|b?q=1|2";
    const auto docs = build_managed_documents(c);
    EXPECT_NE(docs[3].find(" | [打开](https://example.com/a\\|b?q=1\\|2) | 前端代码 |\n"),
              std::string::npos)
        << docs[3];
    // The manifest keeps the bars as they are, since a bar has no special meaning inside a quoted
    // YAML string.
    EXPECT_NE(docs[2].find("    url: \"https://example.com/a|b?q=1|2\"\n"), std::string::npos);
}

TEST(ManagedDocuments, WebAddressComesFromTheSettings) {
    github_settings::GitHubSettings settings;
    // The base ends in a slash, yet the expected address has just one before "acme/site", so
    // joining must not double it.
    settings.web_base = "http://127.0.0.1:9999/";
    const std::string manifest = build_managed_documents(two_area_project(), settings)[2];
    EXPECT_NE(manifest.find("  repository: \"http://127.0.0.1:9999/acme/site\"\n"),
              std::string::npos);
}

TEST_F(ManagedDocumentsTest, FreshWorktreeGetsAllFourThenNothing) {
    auto first = ensure_project_harness(two_area_project(), root_);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 4);
    for (const auto& doc : kManagedDocuments) {
        struct stat st {};
        // Asserted rather than expected, because the mode below means nothing if stat() failed.
        ASSERT_EQ(::stat((root_ / doc.file_name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Files that already hold the right text are not counted as written, so an unchanged project
    // yields 0.
    auto second = ensure_project_harness(two_area_project(), root_);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0);
}

TEST_F(ManagedDocumentsTest, UserFilesStayAndMarkedFilesAreRewritten) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the harness reads it.
    std::ofstream(root_ / "README.md") << "# my own readme\n";
    std::ofstream(root_ / "AGENTS.md")
        << "edited by hand\n<!-- kestravon-project-harness:v1 -->\nmore\n";
    auto written = ensure_project_harness(two_area_project(), root_);
    ASSERT_TRUE(written);
    // AGENTS.md is replaced because it carries the marker, even below a hand-edited line, and two
    // missing documents are created; the unmarked README.md is not counted.
    EXPECT_EQ(*written, 3);
    EXPECT_EQ(read_file(root_ / "README.md"), "# my own readme\n");
    EXPECT_EQ(read_file(root_ / "AGENTS.md"), build_managed_documents(two_area_project())[0]);
}

TEST_F(ManagedDocumentsTest, FolderInPlaceOfADocumentStopsTheRun) {
    // This is the third document in order: the two before it are written and stay after the
    // failure, and the fourth is never reached.
    fs::create_directory(root_ / "PROJECT.yaml");
    auto result = ensure_project_harness(two_area_project(), root_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ManagedDocumentErrorKind::Unsafe);
    EXPECT_TRUE(fs::exists(root_ / "AGENTS.md"));
    EXPECT_TRUE(fs::exists(root_ / "README.md"));
    EXPECT_FALSE(fs::exists(root_ / "CONTEXT_INDEX.md"));
}

TEST_F(ManagedDocumentsTest, SymbolicLinkIsNeverWrittenThrough) {
    // The link's target carries the README marker, so its content alone would permit a rewrite;
    // the refusal must come from the link itself.
    std::ofstream(root_ / "target") << "<!-- kestravon-project-readme:v1 -->\nold\n";
    fs::create_symlink(root_ / "target", root_ / "README.md");
    auto result = reconcile_managed_text_file(root_ / "README.md", kReadmeDocument.marker, "new\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ManagedDocumentErrorKind::Unsafe);
    EXPECT_EQ(read_file(root_ / "target"), "<!-- kestravon-project-readme:v1 -->\nold\n");
}

TEST(YamlString, IsAJsonStringLiteral) {
    EXPECT_EQ(yaml_string("a|b"), "\"a|b\"");
    EXPECT_EQ(yaml_string("say \"hi\"\\\n"), "\"say \\\"hi\\\"\\\\\\n\"");
    EXPECT_EQ(yaml_string("项目"), "\"项目\"");
}

}  // namespace
}  // namespace kestravon::managed_documents
