/*
 * Tests how addresses are built and how a repository's tree is listed. The address tests call the
 * browser's functions directly and compare text. The listing tests push real commits to a local
 * host from the fixture, run list_tree against it, and check both the view and the requests the
 * host recorded. For failures they script the host's next answer for a path, then list again and
 * compare the error. A listing makes up to three requests, for the repository, the head commit and
 * that commit's tree, and many expectations rest on that order.
 */
#include "kestravon/github_cloud/browser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cloud_fixture.h"

namespace kestravon::github_cloud {
namespace {

using E = GitHubCloudError;
using nlohmann::json;
using testing::quoted;
using testing::sh;
using testing::sh_ok;

std::shared_ptr<support::BlockingPool> one_thread_pool() {
    return std::make_shared<support::BlockingPool>(1);
}

// Returns the result of create unopened, so that a test can look at the error of a refused base as
// well as use a valid browser.
std::expected<GitHubCloudBrowser, GitHubCloudError> browser_on(std::string_view base) {
    return GitHubCloudBrowser::create(base, "version https://git-lfs.github.com/spec/v1",
                                      one_thread_pool());
}

TEST(CloudAddresses, BaseUrlRule) {
    // Plain http is accepted for the loopback hosts in this table and refused for api.github.com.
    // A base with a user name, a query, no scheme or no host is refused too.
    const std::pair<const char*, bool> table[] = {
        {"https://api.github.com/", true},
        {"HTTPS://API.GitHub.com/", true},
        {"https://ghe.example/api/v3", true},
        {"http://127.0.0.1:8080/", true},
        {"http://localhost/", true},
        {"http://api.github.com/", false},
        {"ftp://api.github.com/", false},
        {"api.github.com", false},
        {"https://", false},
        {"https://user@api.github.com/", false},
        {"https://api.github.com/?page=1", false},
        {"", false},
    };
    for (auto [base, valid] : table) {
        auto browser = browser_on(base);
        EXPECT_EQ(browser.has_value(), valid) << base;
        if (!browser) {
            EXPECT_EQ(browser.error(), E::CloudClientInvalid);
        }
    }
}

TEST(CloudAddresses, RepositoryUrls) {
    struct Case {
        const char* base;
        std::vector<std::string_view> segments;
        const char* url;
    };
    // The rows vary the base and the segments separately. The second shows the host lower-cased
    // and the default port 443 dropped; the third and fourth show that a base path joins the same
    // way with or without a slash at its end. In the last two, reserved characters inside a
    // segment are escaped, and "é" becomes its two UTF-8 bytes, %C3%A9.
    const Case table[] = {
        {"https://api.github.com/", {}, "https://api.github.com/repos/owner/repo"},
        {"HTTPS://Api.GitHub.com:443", {}, "https://api.github.com/repos/owner/repo"},
        {"https://ghe.example/api/", {}, "https://ghe.example/api/repos/owner/repo"},
        {"https://ghe.example/api",
         {"commits"},
         "https://ghe.example/api/repos/owner/repo/commits"},
        {"http://127.0.0.1:9/",
         {"git", "trees", "feature/x"},
         "http://127.0.0.1:9/repos/owner/repo/git/trees/feature%2Fx"},
        {"https://api.github.com/",
         {"contents", "My File#1?%\\.md", "é"},
         "https://api.github.com/repos/owner/repo/contents/My%20File%231%3F%25%5C.md/%C3%A9"},
    };
    for (const auto& c : table) {
        auto browser = browser_on(c.base).value();
        auto url = browser.repository_url("owner/repo", c.segments);
        ASSERT_TRUE(url.has_value()) << c.base;
        EXPECT_EQ(url->text(), c.url);
    }
    auto browser = browser_on("https://api.github.com/").value();
    // Each name breaks a different part of the rule: no slash, an empty side, a second slash, a
    // character outside the ASCII set, or a dot segment.
    for (const char* name : {"owner", "/repo", "owner/", "a/b/c", "o w/r", "owner/é", "../x"}) {
        auto url = browser.repository_url(name, {});
        ASSERT_FALSE(url.has_value()) << name;
        EXPECT_EQ(url.error(), E::CloudRepositoryInvalid);
    }
    // An identifier from an answer that is a dot segment would name another resource.
    for (std::string_view segment : {".", ".."}) {
        auto url = browser.repository_url("owner/repo", {"git", "blobs", segment});
        ASSERT_FALSE(url.has_value());
        EXPECT_EQ(url.error(), E::CloudPathInvalid);
    }
    // Query pairs keep the order in which they are appended. They are form-encoded, so the space
    // in "My File.md" becomes '+', where a path segment would get %20.
    auto url = browser.repository_url("owner/repo", {"commits"}).value();
    url.append_query_pair("sha", "feature/x");
    url.append_query_pair("path", "docs/My File.md");
    url.append_query_pair("per_page", "12");
    EXPECT_EQ(url.text(),
              "https://api.github.com/repos/owner/repo/commits?sha=feature%2Fx&"
              "path=docs%2FMy+File.md&per_page=12");
}

TEST(CloudAddresses, HtmlUrls) {
    github_settings::GitHubSettings settings;
    // 16 + 16 + 8 digits make the required 40, and the mixed case shows that the hash goes into
    // the address as given, without being lower-cased.
    const std::string revision = "0123456789abcdef0123456789ABCDEF01234567";
    EXPECT_EQ(GitHubCloudBrowser::html_url(settings, "owner/repo", "docs/read me.md", revision),
              "https://github.com/owner/repo/blob/" + revision + "/docs/read%20me.md");
    // The web base may have a path of its own. The file path is split at its slashes, and each
    // segment is then escaped, so '#' turns into %23 and '%' into %25 while the slashes remain.
    settings.web_base = "https://ghe.example/web/";
    EXPECT_EQ(GitHubCloudBrowser::html_url(settings, "o/r", "a#b/c%d", revision),
              "https://ghe.example/web/o/r/blob/" + revision + "/a%23b/c%25d");

    struct Failure {
        const char* repository;
        std::string path;
        std::string revision;
        E error;
    };
    // The first row is one digit short; the second has the right length, but its last character is
    // not a hex digit. Both get the same error as a bad path.
    const Failure failures[] = {
        {"owner/repo", "a.md", std::string(39, 'a'), E::CloudPathInvalid},
        {"owner/repo", "a.md", std::string(39, 'a') + "g", E::CloudPathInvalid},
        {"owner/repo", "a//b.md", revision, E::CloudPathInvalid},
        {"owner/repo", "../b.md", revision, E::CloudPathInvalid},
        {"owner", "a.md", revision, E::CloudRepositoryInvalid},
    };
    for (const auto& f : failures) {
        auto url = GitHubCloudBrowser::html_url(settings, f.repository, f.path, f.revision);
        ASSERT_FALSE(url.has_value()) << f.path;
        EXPECT_EQ(url.error(), f.error);
    }
    // The web base follows the rule for API bases: plain http to a host that is not loopback is
    // refused.
    settings.web_base = "http://github.com/";
    EXPECT_EQ(GitHubCloudBrowser::html_url(settings, "o/r", "a", revision).error(),
              E::CloudClientInvalid);
}

// Adds a listing helper to the fixture. Each call makes a new browser and token, so one listing's
// outcome does not depend on a browser left over from the one before.
class TreeListing : public CloudFixture {
  protected:
    std::expected<CloudTreeView, GitHubCloudError> list(const std::string& repository = kRepo,
                                                        const char* token_text = kToken) {
        auto b = browser();
        auto t = token(token_text);
        // The lambda captures b and t by reference. run returns the finished result, so both
        // locals outlive the work.
        return run([&] { return b.list_tree(repository, t); });
    }
    std::string tree_path(const std::string& commit) const {
        return std::string("/repos/") + kRepo + "/git/trees/" + commit;
    }
};

TEST_F(TreeListing, FoldersFirstThenBytesAtTheHeadCommit) {
    const std::string first = commit_and_push({{"b.txt", "bee"}, {"a/c.txt", "sea!"}});
    // Mode 160000 is Git's entry for a submodule, which names a commit instead of a blob. The
    // first commit serves as its target, and the entry is staged before the second push so that
    // the head's tree contains it.
    sh_ok("git update-index --add --cacheinfo 160000," + first + ",vendor/lib", work());
    const std::string head = commit_and_push({{"A/k.txt", ""}});

    auto view = list();
    ASSERT_TRUE(view.has_value()) << code(view.error());
    EXPECT_EQ(view->repository_full_name, kRepo);
    EXPECT_EQ(view->branch, "main");
    ASSERT_TRUE(view->revision.has_value());
    EXPECT_EQ(*view->revision, head);

    auto blob_of = [&](const std::string& path) {
        auto r = sh("git rev-parse HEAD:" + path, work());
        // The command prints a newline after the hash; taking 40 characters drops it. For a folder
        // the hash is that of its tree object.
        return r.out.substr(0, 40);
    };
    json expected = json::array();
    auto folder = [&](const char* path, const char* name) {
        expected.push_back(json{{"path", path},
                                {"name", name},
                                {"kind", "folder"},
                                {"size", nullptr},
                                {"sha", blob_of(path)}});
    };
    auto file = [&](const char* path, const char* name, int size) {
        expected.push_back(json{{"path", path},
                                {"name", name},
                                {"kind", "file"},
                                {"size", size},
                                {"sha", blob_of(path)}});
    };
    // Folders come first, then files, each group in byte order of the full path. 'A' (0x41) sorts
    // before 'a' (0x61), so "A/k.txt" precedes "a/c.txt", and "b.txt" comes last although it lies
    // at the top level.
    folder("A", "A");
    folder("a", "a");
    folder("vendor", "vendor");  // the submodule inside it is left out
    file("A/k.txt", "k.txt", 0);
    file("a/c.txt", "c.txt", 4);
    file("b.txt", "b.txt", 3);
    // Comparing parsed objects ignores the order of their members, which is why the raw text is
    // checked separately below.
    EXPECT_EQ(json::parse(to_json(*view).dump())["entries"], expected);
    // The text up to and including the quote that opens the revision is 63 characters long, so 80
    // characters reach 17 digits into the hash.
    EXPECT_EQ(
        to_json(*view).dump().substr(0, 80),
        R"({"repositoryFullName":"octo/notes","branch":"main","revision":")" + head.substr(0, 17));

    // The head commit is asked for by branch, and the tree of that commit, not of the branch.
    EXPECT_EQ(request_paths(),
              (std::vector<std::string>{"/repos/octo/notes",
                                        "/repos/octo/notes/commits?sha=main&per_page=1",
                                        tree_path(head) + "?recursive=1"}));
    for (const auto& request : api_requests()) {
        // The recorded headers are name and value pairs. Looking up a missing name in the map
        // gives an empty string, so an absent header fails its comparison.
        std::map<std::string, std::string> headers;
        for (const auto& h : request["headers"]) {
            headers[h[0]] = h[1];
        }
        EXPECT_EQ(headers["Accept"], "application/vnd.github+json");
        EXPECT_EQ(headers["X-GitHub-Api-Version"], "2022-11-28");
        EXPECT_EQ(headers["Authorization"], std::string("Bearer ") + kToken);
        EXPECT_EQ(headers["User-Agent"], "Kestravon/0.1.0");
    }
}

TEST_F(TreeListing, ABranchWithASlashTravelsInTheQuery) {
    const std::string head = commit_and_push({{"x.md", "x"}}, "x", "feature/x");
    // Pointing the bare repository's HEAD at the pushed branch makes it the default branch that
    // the host reports.
    sh_ok("git --git-dir=" + quoted(hub_.bare(kRepo)) + " symbolic-ref HEAD refs/heads/feature/x");
    auto view = list();
    ASSERT_TRUE(view.has_value()) << code(view.error());
    EXPECT_EQ(view->branch, "feature/x");
    EXPECT_EQ(view->revision, head);
    ASSERT_EQ(view->entries.size(), 1U);
    // Index 1 is the commit request. The slash arrives as %2F in the query, so the branch name
    // cannot be taken for extra path segments.
    EXPECT_EQ(request_paths().at(1), "/repos/octo/notes/commits?sha=feature%2Fx&per_page=1");
}

TEST_F(TreeListing, ARepositoryWithoutCommitsListsNothing) {
    auto view = list();
    ASSERT_TRUE(view.has_value()) << code(view.error());
    EXPECT_EQ(view->branch, "main");
    EXPECT_FALSE(view->revision.has_value());
    EXPECT_TRUE(view->entries.empty());
    EXPECT_EQ(
        to_json(*view).dump(),
        R"({"repositoryFullName":"octo/notes","branch":"main","revision":null,"entries":[]})");
    EXPECT_EQ(request_paths().size(), 2U);  // the commit request answered 409; no tree asked

    // The same when the commit list is empty or the tree request answers 409; a 404 of the
    // tree of a commit that exists fails as a missing resource does.
    const std::string head = commit_and_push({{"a.txt", "a"}});
    hub_.script_next_answer({{"path", "/repos/octo/notes/commits"}, {"body", "[]"}});
    view = list();
    ASSERT_TRUE(view.has_value());
    EXPECT_FALSE(view->revision.has_value());
    EXPECT_TRUE(view->entries.empty());

    // The commit has already been found at this point, yet the view must not keep its revision
    // when the tree request answers 409.
    hub_.script_next_answer({{"path", tree_path(head)}, {"status", 409}});
    view = list();
    ASSERT_TRUE(view.has_value());
    EXPECT_FALSE(view->revision.has_value());
    EXPECT_TRUE(view->entries.empty());

    hub_.script_next_answer({{"path", tree_path(head)}, {"status", 404}});
    view = list();
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(code(view.error()), "cloud_file_not_found");
}

TEST_F(TreeListing, TwentyThousandEntriesAndNoMoreEvenAsSubmodules) {
    const std::string first = commit_and_push({{"keep.txt", "k"}});
    std::string lines;
    // Writes 19,999 lines in the stage format that git update-index reads: mode, hash, stage
    // number, a tab and the path. The first push uses all but the last line, and the second adds
    // that one.
    for (int i = 1; i < 20000; ++i) {
        lines += "160000 " + first + " 0\tsub/" + std::to_string(i) + "\n";
    }
    testing::write_file(dir_ / "gitlinks", lines);
    // keep.txt, the folder "sub" and 19,998 submodules inside it: 20,000 entries.
    sh_ok("head -n 19998 " + quoted(dir_ / "gitlinks") + " | git update-index --index-info",
          work());
    push_index("many");
    auto view = list();
    ASSERT_TRUE(view.has_value()) << code(view.error());
    // Only the folder and the file are shown, but the submodules count toward the limit all the
    // same.
    ASSERT_EQ(view->entries.size(), 2U);
    EXPECT_EQ(view->entries[0].path, "sub");
    EXPECT_EQ(view->entries[1].path, "keep.txt");

    // The last submodule brings the tree to 20,001 entries. The visible result would still be two
    // entries, so this fails only if the count is taken before submodules are dropped.
    sh_ok("tail -n 1 " + quoted(dir_ / "gitlinks") + " | git update-index --index-info", work());
    push_index("one more");
    view = list();
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), E::CloudTreeTooLarge);
}

TEST_F(TreeListing, ATruncatedTreeIsTooLarge) {
    // The tree holds a single file, so the refusal has to come from the truncated flag and not
    // from the number of entries.
    commit_and_push({{"a.txt", "a"}});
    testing::write_file(hub_.root() / ".truncate-next-tree", "");
    auto view = list();
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(code(view.error()), "cloud_tree_too_large");
}

TEST_F(TreeListing, StatusesAndAnswersMapToErrors) {
    const std::string head = commit_and_push({{"a.txt", "a"}});
    const std::string repo = "/repos/octo/notes";
    const std::string commits = repo + "/commits";
    struct Case {
        json script;
        const char* code;
    };
    // One byte longer than the 255 that validate_git_ref accepts.
    const std::string long_branch(256, 'b');
    // Each row spoils one of the three requests, and the host answers the others normally. A 409
    // for the repository itself is a failure, although the same status for commits or tree means
    // an empty repository. The bodies cover a fractional id, an id past the signed 64-bit range,
    // text after the JSON value, an object where an array belongs, and missing members.
    const Case table[] = {
        {{{"path", repo}, {"status", 403}}, "cloud_reauthorization_required"},
        {{{"path", repo}, {"status", 401}}, "cloud_reauthorization_required"},
        {{{"path", repo}, {"status", 404}}, "cloud_file_not_found"},
        {{{"path", repo}, {"status", 409}}, "cloud_unavailable"},
        {{{"path", repo}, {"status", 500}}, "cloud_unavailable"},
        {{{"path", repo}, {"status", 201}}, "cloud_unavailable"},
        {{{"path", repo}, {"status", 302}}, "cloud_unavailable"},
        {{{"path", repo}, {"drop", true}}, "cloud_unavailable"},
        {{{"path", repo}, {"cut_after", 10}}, "cloud_invalid_response"},
        {{{"path", repo}, {"body", "{}"}}, "cloud_invalid_response"},
        {{{"path", repo},
          {"body",
           R"({"id":1.5,"full_name":"octo/notes","private":true,"default_branch":"main"})"}},
         "cloud_invalid_response"},
        {{{"path", repo},
          {"body",
           R"({"id":9223372036854775808,"full_name":"o/n","private":true,"default_branch":"main"})"}},
         "cloud_invalid_response"},
        {{{"path", repo},
          {"body", R"({"id":1,"full_name":"o/n","private":true,"default_branch":"main"} x)"}},
         "cloud_invalid_response"},
        {{{"path", commits}, {"status", 403}}, "cloud_reauthorization_required"},
        {{{"path", commits}, {"status", 500}}, "cloud_unavailable"},
        {{{"path", commits}, {"body", R"([{"sha":"not a commit"}])"}}, "cloud_invalid_response"},
        {{{"path", commits}, {"body", R"({"sha":"x"})"}}, "cloud_invalid_response"},
        {{{"path", tree_path(head)}, {"status", 403}}, "cloud_reauthorization_required"},
        {{{"path", tree_path(head)}, {"status", 500}}, "cloud_unavailable"},
        {{{"path", tree_path(head)}, {"body", R"({"sha":"t","tree":[]})"}},
         "cloud_invalid_response"},
        {{{"path", tree_path(head)},
          {"body", R"({"sha":"t","tree":[{"path":"a","type":"blob"}],"truncated":false})"}},
         "cloud_invalid_response"},
    };
    // Each script names a path that the listing does reach, so it is used up before the next row
    // sets its own.
    for (const auto& c : table) {
        hub_.script_next_answer(c.script);
        auto view = list();
        ASSERT_FALSE(view.has_value()) << c.script.dump();
        EXPECT_EQ(code(view.error()), c.code) << c.script.dump();
    }
    // These answers decode without trouble and fail only in the check of the branch name, before
    // it can be put into the commit request.
    for (const std::string& branch : {std::string("a..b"), std::string("a b"), std::string("a:b"),
                                      std::string("a~b"), long_branch}) {
        json body = {
            {"id", 7}, {"full_name", kRepo}, {"private", false}, {"default_branch", branch}};
        hub_.script_next_answer({{"path", repo}, {"body", body.dump()}});
        auto view = list();
        ASSERT_FALSE(view.has_value()) << branch;
        EXPECT_EQ(view.error(), E::CloudResponseInvalid) << branch;
    }
    // An answer nested deeper than the reader's limit is refused as it is read, however long.
    for (const std::string& deep :
         {std::string(257, '[') + std::string(257, ']'), std::string(30 << 20, '[')}) {
        hub_.script_next_answer({{"path", repo}, {"body", deep}});
        auto view = list();
        ASSERT_FALSE(view.has_value()) << deep.size();
        EXPECT_EQ(view.error(), E::CloudResponseInvalid) << deep.size();
    }
    // An unknown token is refused by the host itself.
    auto view = list(kRepo, "ghs_someoneelse");
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), E::CloudAccessDenied);
}

// GitHub answers a spent rate limit with 403 (or 429) and its headers: the listing is then
// unavailable for now, not refused for lack of rights.
TEST_F(TreeListing, ASpentRateLimitIsUnavailableWhereAPlain403IsARefusal) {
    const std::string head = commit_and_push({{"a.txt", "a"}});
    struct Case {
        json answer;
        const char* code;
    };
    // The last row is the counterpart to the others: a 403 without the signs of a rate limit must
    // still ask for new authorization.
    const Case answers[] = {
        {{{"rate_limited", "primary"}}, "cloud_unavailable"},
        {{{"rate_limited", "secondary"}}, "cloud_unavailable"},
        {{{"rate_limited", "secondary"}, {"status", 429}}, "cloud_unavailable"},
        {{{"rate_limited", "secondary_unannounced"}}, "cloud_unavailable"},
        {{{"status", 403}}, "cloud_reauthorization_required"},
    };
    // The five answers are tried on each of the three requests, 15 listings in all, so the
    // distinction has to hold at every step and not just at the first.
    for (const std::string& path : {std::string("/repos/octo/notes"),
                                    std::string("/repos/octo/notes/commits"), tree_path(head)}) {
        for (const Case& c : answers) {
            // The rows are shared by the three paths, so the path is added to a copy.
            json script = c.answer;
            script["path"] = path;
            hub_.script_next_answer(script);
            auto view = list();
            ASSERT_FALSE(view.has_value()) << path << " " << c.answer.dump();
            EXPECT_EQ(code(view.error()), c.code) << path << " " << c.answer.dump();
        }
    }
}

// A repository's id answers its current full name, also after a rename; an id GitHub does not
// answer is not found.
TEST_F(TreeListing, ARepositoryIsFoundByItsIdUnderItsCurrentName) {
    commit_and_push({{"a.txt", "a"}});
    // The id is set under the old name and the rename comes afterwards, so a correct answer must
    // follow the id and not the name.
    hub_.set_repository_id(kRepo, 4242);
    hub_.rename_repository(kRepo, "octo/renamed-notes");
    auto b = browser();
    auto t = token();
    auto found = run([&] { return b.repository_by_id(t, 4242); });
    ASSERT_TRUE(found.has_value()) << code(found.error());
    EXPECT_EQ(found->id, 4242);
    EXPECT_EQ(found->full_name, "octo/renamed-notes");
    auto missing = run([&] { return b.repository_by_id(t, 4343); });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), GitHubCloudError::CloudNotFound);
    // Git's old address redirects to the new one on the same host, as GitHub's does.
    EXPECT_EQ(testing::sh("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' " +
                          testing::quoted(hub_.authenticated_url(kRepo) +
                                          "/info/refs?service=git-upload-pack"))
                  .out,
              "301 " + hub_.base() + "octo/renamed-notes/info/refs?service=git-upload-pack");
}

// A renamed (or transferred) repository answers under its old name with a redirect to its new
// address on the API host, which the listing follows with its token.
TEST_F(TreeListing, ARenamedRepositoryIsListedUnderItsOldName) {
    const std::string head = commit_and_push({{"docs/a.md", "a"}});
    hub_.rename_repository(kRepo, "octo/renamed-notes");
    auto view = list();
    ASSERT_TRUE(view.has_value()) << code(view.error());
    EXPECT_EQ(view->revision, head);
    // The two entries are the folder "docs" and then the file inside it.
    ASSERT_EQ(view->entries.size(), 2U);
    EXPECT_EQ(view->entries[1].path, "docs/a.md");
    std::size_t followed = 0;
    for (const auto& request : hub_.requests()) {
        const std::string path = request["path"];
        // Counts only the redirected requests; those under the old name are also in the record.
        if (path.starts_with("/repositories/")) {
            ++followed;
            std::map<std::string, std::string> headers;
            for (const auto& h : request["headers"]) {
                headers[h[0]] = h[1];
            }
            // A client that dropped the Authorization header while following a redirect would fail
            // here.
            EXPECT_EQ(headers["Authorization"], std::string("Bearer ") + kToken) << path;
        }
    }
    // The repository, commit and tree requests all use the old name, so each one is redirected
    // once.
    EXPECT_EQ(followed, 3U);
}

TEST_F(TreeListing, EntryPathsAreCheckedAndSizesMayBeAbsent) {
    const std::string head = commit_and_push({{"a.txt", "a"}});
    auto tree_with = [](const json& entries) {
        return json{{"sha", "t"}, {"tree", entries}, {"truncated", false}}.dump();
    };
    // Each bad path follows a good entry, which shows that one bad path fails the whole listing
    // instead of being skipped.
    for (const char* path : {"a//b", "./x", "a/./b", "a/..", "/a", "a/"}) {
        json entries = json::array({{{"path", "ok.txt"}, {"type", "blob"}, {"sha", "1"}},
                                    {{"path", path}, {"type", "tree"}, {"sha", "2"}}});
        hub_.script_next_answer({{"path", tree_path(head)}, {"body", tree_with(entries)}});
        auto view = list();
        ASSERT_FALSE(view.has_value()) << path;
        EXPECT_EQ(code(view.error()), "cloud_path_invalid") << path;
    }
    // Entries of other types are skipped before their paths are looked at.
    json entries =
        json::array({{{"path", "f.txt"}, {"type", "blob"}, {"sha", "1"}},
                     {{"path", "g.txt"}, {"type", "blob"}, {"sha", "2"}, {"size", nullptr}},
                     {{"path", "a//b"}, {"type", "commit"}, {"sha", "3"}}});
    hub_.script_next_answer({{"path", tree_path(head)}, {"body", tree_with(entries)}});
    auto view = list();
    ASSERT_TRUE(view.has_value()) << code(view.error());
    ASSERT_EQ(view->entries.size(), 2U);
    EXPECT_EQ(to_json(view->entries[0]).dump(),
              R"({"path":"f.txt","name":"f.txt","kind":"file","size":null,"sha":"1"})");
    EXPECT_FALSE(view->entries[1].size.has_value());
}

TEST_F(TreeListing, NothingIsSentForAnInvalidNameOrWhenNobodyListens) {
    // A bad repository name comes back under the same public code as a malformed answer from the
    // host.
    for (const char* name : {"owner", "/repo", "owner/", "a/b/c", "own er/x", "o/ü"}) {
        auto view = list(name);
        ASSERT_FALSE(view.has_value()) << name;
        EXPECT_EQ(code(view.error()), "cloud_invalid_response") << name;
    }
    // This has to be checked before the host is stopped: it proves that the names were refused
    // without any request being sent.
    EXPECT_TRUE(api_requests().empty());
    hub_.stop();
    // The name is valid this time, so the listing does try to connect, and a refused connection
    // counts as unavailable.
    auto view = list();
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), E::CloudUnavailable);
}

}  // namespace
}  // namespace kestravon::github_cloud
