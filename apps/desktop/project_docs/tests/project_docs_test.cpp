/*
 * Exercises loading a workspace's four project documents and saving its README against a real
 * temporary directory. The fixture derives the repository folder from the data root and workspace
 * id, tests place files there directly, and the calls under test find the same folder from the
 * same two values. Loading is checked for presence, marker, size, encoding and link handling;
 * saving for normalised text, file modes and leaving the old file alone on refusal.
 */
#include "kestravon/project_docs/project_docs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestravon/testing/temp_dir.h"

namespace kestravon::project_docs {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

class ProjectDocsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_.workspace_id = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
        config_.repository_full_name = "acme/site";
        repo_ = repository_root(data_root_, config_.workspace_id);
    }
    void put(const char* name, const std::string& text) { testing::write_file(repo_ / name, text); }

    // Declaration order matters: `data_root_` is initialised from `tmp_`, so `tmp_` must stay
    // above it.
    testing::TempDir tmp_;
    fs::path data_root_ = tmp_ / "data";
    fs::path repo_;
    store::WorkspaceConfig config_;
};

TEST_F(ProjectDocsTest, EmptyWorktreeShowsFourAbsentDocuments) {
    auto view = load_project_documents(config_, data_root_);
    ASSERT_TRUE(view);
    // The project name is the part of "acme/site" after the slash.
    EXPECT_EQ(view->project_name, "site");
    for (const ProjectDocumentView* d :
         {&view->readme, &view->agents, &view->project, &view->context_index}) {
        EXPECT_FALSE(d->exists) << d->name;
        EXPECT_FALSE(d->managed) << d->name;
        EXPECT_TRUE(d->content.empty()) << d->name;
        EXPECT_EQ(d->editable, d->name == "README.md");
    }
    // Compares the whole dump, so key order and spelling count too, such as `contextIndex` for the
    // `context_index` member.
    EXPECT_EQ(
        to_json(*view).dump(),
        R"({"projectName":"site","readme":{"name":"README.md","content":"","exists":false,"managed":false,"editable":true},)"
        R"("agents":{"name":"AGENTS.md","content":"","exists":false,"managed":false,"editable":false},)"
        R"("project":{"name":"PROJECT.yaml","content":"","exists":false,"managed":false,"editable":false},)"
        R"("contextIndex":{"name":"CONTEXT_INDEX.md","content":"","exists":false,"managed":false,"editable":false}})");
}

// The marker counts on the second line of AGENTS.md as well. PROJECT.yaml exists without one,
// which shows that `managed` is separate from `exists`.
TEST_F(ProjectDocsTest, ManagedFlagFollowsTheMarker) {
    put("AGENTS.md", "intro\n<!-- kestravon-project-harness:v1 -->\n");
    put("PROJECT.yaml", "schema_version: 1\n");
    auto view = load_project_documents(config_, data_root_);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->agents.managed);
    EXPECT_TRUE(view->project.exists);
    EXPECT_FALSE(view->project.managed);
}

TEST_F(ProjectDocsTest, LoadRefusals) {
    struct Case {
        const char* what;
        std::string agents;
        ProjectDocumentError error;
    };
    // 131,073 is 128 * 1024 + 1, one byte over the limit, and 0xff can occur nowhere in UTF-8. One
    // bad document refuses the whole load, though the other three are merely absent.
    const Case cases[] = {
        {"over 128 KiB", std::string(131073, 'a'), ProjectDocumentError::Unsafe},
        {"not UTF-8", "bad \xff byte", ProjectDocumentError::Invalid},
    };
    for (const Case& c : cases) {
        put("AGENTS.md", c.agents);
        auto view = load_project_documents(config_, data_root_);
        ASSERT_FALSE(view) << c.what;
        EXPECT_EQ(view.error(), c.error) << c.what;
    }
    put("AGENTS.md", std::string(131072, 'a'));  // exactly the limit is fine
    EXPECT_TRUE(load_project_documents(config_, data_root_));
}

// The link's target is a readable text file in the same repository, so the refusal is due to the
// link itself. The last check shows that saving did not write through it.
TEST_F(ProjectDocsTest, ReadmeLinkIsRefusedForLoadingAndSaving) {
    put("elsewhere.md", "x\n");
    fs::create_symlink(repo_ / "elsewhere.md", repo_ / "README.md");
    auto loaded = load_project_documents(config_, data_root_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), ProjectDocumentError::Unsafe);
    auto saved = save_project_readme(config_, data_root_, "hello");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), ProjectDocumentError::Unsafe);
    EXPECT_EQ(read_file(repo_ / "elsewhere.md"), "x\n");
}

TEST_F(ProjectDocsTest, SaveNormalises) {
    struct Case {
        std::string text;
        std::string stored;
        bool managed;
    };
    // The first case turns each CRLF into LF, trims both ends and adds one final line end. A
    // marker is removed only where the trimmed text begins with it; one inside a line stays, and
    // the README then reads as managed.
    const Case cases[] = {
        {"\r\n  Hello\r\nWorld  \r\n", "Hello\nWorld\n", false},
        {"a\rb", "a\nb\n", false},
        {"<!-- kestravon-project-readme:v1 -->\n# Title\n", "# Title\n", false},
        {"  <!-- kestravon-project-readme:v1 -->  \nbody", "body\n", false},
        {"see <!-- kestravon-project-readme:v1 --> here",
         "see <!-- kestravon-project-readme:v1 --> here\n", true},
        {"\xe3\x80\x80text\xc2\xa0", "text\n", false},  // ideographic and no-break spaces
    };
    for (const Case& c : cases) {
        auto view = save_project_readme(config_, data_root_, c.text);
        ASSERT_TRUE(view) << c.text;
        EXPECT_EQ(read_file(repo_ / "README.md"), c.stored);
        EXPECT_EQ(view->readme.content, c.stored);
        EXPECT_EQ(view->readme.managed, c.managed) << c.text;
    }
    // This test never calls `put`, so the README's mode comes from saving. The 0777 mask drops the
    // file type bits that `st_mode` also carries.
    struct stat st {};
    ASSERT_EQ(::stat(repo_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((repo_ / "README.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProjectDocsTest, SaveRefusalsWriteNothing) {
    put("README.md", "keep\n");
    struct Case {
        std::string text;
        ProjectDocumentError error;
    };
    // The cap applies to the text as received too: 131,071 letters plus CRLF would be stored as
    // 131,072 bytes, but arrive as 131,073 and are refused. The marker case is empty only once the
    // marker is removed. The NUL case passes its length, since a plain C string would end after
    // "a".
    const Case cases[] = {
        {"<!-- kestravon-project-readme:v1 -->\n  \n", ProjectDocumentError::Empty},
        {" \r\n\t", ProjectDocumentError::Empty},
        {std::string(131073, 'a'), ProjectDocumentError::Invalid},
        {std::string("a\0b", 3), ProjectDocumentError::Invalid},
        // The cap holds for the text as stored, with its final line end: a text of exactly
        // 131,072 bytes would be stored as 131,073 and then fail every load.
        {std::string(131072, 'a'), ProjectDocumentError::Invalid},
        {std::string(131071, 'a') + "\r\n", ProjectDocumentError::Invalid},
    };
    for (const Case& c : cases) {
        auto view = save_project_readme(config_, data_root_, c.text);
        ASSERT_FALSE(view);
        EXPECT_EQ(view.error(), c.error);
        // Checked after each case, so a refusal that truncated or replaced the old README would
        // show at once.
        EXPECT_EQ(read_file(repo_ / "README.md"), "keep\n");
    }
    EXPECT_EQ(code(ProjectDocumentError::Empty), "project_document_empty");

    // The largest text that fits once stored is saved and loads again.
    auto largest = save_project_readme(config_, data_root_, std::string(131071, 'a') + "\n");
    // Here 131,071 letters and one LF make 131,072 bytes both as received and as stored, so both
    // limits are just met.
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->readme.content.size(), 131072u);
}

}  // namespace
}  // namespace kestravon::project_docs
