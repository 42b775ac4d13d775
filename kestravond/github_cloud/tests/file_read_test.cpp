/*
 * Drives the cloud browser's reading of one file against the loopback host and checks the view it
 * gives, the error it ends in and the requests it sent. A test typically pushes commits from the
 * work tree, may script the host's next answer for a path, and then calls read(), which blocks
 * until the coroutine has ended; a script must therefore be set before the read it is meant for.
 * The host's request log grows through the whole test, so the length noted before a read marks
 * where its own requests begin. Where the order is checked, it is the contents, then the blob if
 * one is needed, then the history.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "kestravon/github_cloud/preview.h"

namespace kestravon::github_cloud {
namespace {

using E = GitHubCloudError;
using nlohmann::json;

class FileRead : public CloudFixture {
  protected:
    // Reads one file with a browser and token made for this call, so a test can vary the token
    // text or the repository without touching the fixture. Errors come back in the expected; the
    // helper asserts nothing itself.
    std::expected<CloudFileView, GitHubCloudError> read(const std::string& path,
                                                        const std::string& revision,
                                                        const char* token_text = kToken,
                                                        const std::string& repository = kRepo) {
        auto b = browser();
        auto t = token(token_text);
        // The lambda and the coroutine may refer to the locals b and t. That holds because run()
        // does not return before its io_context has run out of work.
        return run([&] { return b.file(t, repository, path, revision); });
    }
    // The blob id that Git itself gives the path in the work tree's HEAD, so it has to be asked
    // after the commit in question. The quoted path joins "HEAD:" into one shell word even with a
    // space in it, and the cut at 40 drops the line feed.
    std::string blob_of(const std::string& path) {
        auto r = testing::sh("git rev-parse HEAD:" + testing::quoted(path), work());
        return r.out.substr(0, 40);
    }
    // For tests that care which endpoints were asked and in what order, but not about the
    // parameters. A path without a query stays whole, since find() then gives npos.
    std::vector<std::string> api_paths_without_queries() const {
        std::vector<std::string> out;
        for (const std::string& p : request_paths()) {
            out.push_back(p.substr(0, p.find('?')));
        }
        return out;
    }
    // The path goes in as it appears on the wire: a caller with special characters must pass them
    // percent-encoded already, as in "docs/My%20File.md".
    static std::string contents(const std::string& path) {
        return std::string("/repos/") + kRepo + "/contents/" + path;
    }
    static std::string history() { return std::string("/repos/") + kRepo + "/commits"; }
    static std::string blob(const std::string& sha) {
        return std::string("/repos/") + kRepo + "/git/blobs/" + sha;
    }
};

TEST_F(FileRead, TheListedRevisionReadsAFileWithItsHistory) {
    commit_and_push({{"docs/My File.md", "# Draft\n"}}, "first draft");
    commit_and_push({{"other.txt", "x"}}, "unrelated");
    // The spaces around the title and the body below it reach the host unchanged, because
    // push_index() commits with verbatim cleanup. The trimmed title expected further down is thus
    // the browser's work and not Git's.
    commit_and_push({{"docs/My File.md", "# Title\n正文\n"}},
                    "  Rewrite the title  \nWith a body\n");
    auto b = browser();
    auto t = token();
    auto listed = run([&] { return b.list_tree(kRepo, t); });
    ASSERT_TRUE(listed.has_value()) << code(listed.error());
    std::string revision = listed->revision.value();
    // Upper-case hex digits are to be accepted as a revision. The ids in the view are still
    // compared with the lower-case original, so they come from the host's answer and not from the
    // argument.
    for (char& c : revision) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Taken after list_tree(), whose own requests would otherwise be counted as the read's.
    const std::size_t before = request_paths().size();

    auto view = read("docs/My File.md", revision);
    ASSERT_TRUE(view.has_value()) << code(view.error());
    auto got = json::parse(to_json(*view).dump());
    EXPECT_EQ(got["path"], "docs/My File.md");
    EXPECT_EQ(got["name"], "My File.md");
    // The size counts bytes, not characters: 8 for the first line with its line feed, 6 for the
    // two Chinese characters in UTF-8 and 1 for the last line feed make 15, where the characters
    // are 11.
    EXPECT_EQ(got["size"], std::string("# Title\n正文\n").size());
    EXPECT_EQ(got["sha"], blob_of("docs/My File.md"));
    EXPECT_EQ(got["previewKind"], "markdown");
    EXPECT_EQ(got["content"], "# Title\n正文\n");
    EXPECT_EQ(got["previewLimited"], false);
    // Three commits were pushed, but "unrelated" does not touch this file and so is missing from
    // its history.
    ASSERT_EQ(got["history"].size(), 2U);
    EXPECT_EQ(got["history"][0]["message"], "Rewrite the title");
    EXPECT_EQ(got["history"][0]["sha"], listed->revision.value());
    EXPECT_EQ(got["history"][0]["shortSha"], listed->revision.value().substr(0, 7));
    EXPECT_EQ(got["history"][0]["authorName"], "Device");
    EXPECT_EQ(got["history"][1]["message"], "first draft");
    std::vector<std::string> keys;
    // The order of the keys is checked on the serialized value itself. The copy in got cannot show
    // it, as nlohmann::json sorts the keys of an object.
    const support::json::Value serialized = to_json(*view);
    for (const auto& item : serialized.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "size", "sha", "previewKind",
                                              "content", "previewLimited", "history"}));

    // Inline content: no blob request. The revision, upper-case, is sent as given.
    auto paths = request_paths();
    paths.erase(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(before));
    // A space is written in two ways: as %20 in the path of the contents request and as + in the
    // query of the history request, where the slash is escaped too.
    EXPECT_EQ(paths, (std::vector<std::string>{
                         contents("docs/My%20File.md") + "?ref=" + revision,
                         history() + "?sha=" + revision + "&path=docs%2FMy+File.md&per_page=12"}));
}

TEST_F(FileRead, LimitsDecideWhatIsFetched) {
    // The largest text that is still previewed, 1 MiB. One more byte, as in over.txt, puts a text
    // beyond it.
    const std::string text_limit(1048576, 'a');
    // The largest PDF still previewed, 15 MiB in all: the five bytes of the "%PDF-" mark are taken
    // off the filler so that the sum is exactly 15728640.
    const std::string pdf_limit = "%PDF-" + std::string(15728640 - 5, '\0');
    const std::string head = commit_and_push({{"exact.txt", text_limit},
                                              {"over.txt", text_limit + "b"},
                                              {"exact.pdf", pdf_limit},
                                              {"over.pdf", pdf_limit + "x"},
                                              {"small.pdf", "%PDF-1.7 small"}});
    struct Case {
        const char* path;
        bool limited;
        std::vector<std::string> requests;  // without queries
    };
    const std::string history_path = history();
    // Both limits are inclusive. exact.txt still arrives inline, whereas exact.pdf is too large
    // for that and costs a blob request. The two files over their limit cost none: the contents
    // answer is enough to refuse them, so their bytes are never fetched, yet their history is.
    const Case table[] = {
        {"small.pdf", false, {contents("small.pdf"), history_path}},
        {"exact.txt", false, {contents("exact.txt"), history_path}},
        {"over.txt", true, {contents("over.txt"), history_path}},
        {"exact.pdf", false, {contents("exact.pdf"), blob(blob_of("exact.pdf")), history_path}},
        {"over.pdf", true, {contents("over.pdf"), history_path}},
    };
    for (const auto& c : table) {
        const std::size_t before = request_paths().size();
        auto view = read(c.path, head);
        ASSERT_TRUE(view.has_value()) << c.path << " " << code(view.error());
        EXPECT_EQ(view->preview_limited, c.limited) << c.path;
        EXPECT_EQ(view->content.has_value(), !c.limited) << c.path;
        // All five files came in one commit, so each has a history of one entry.
        EXPECT_EQ(view->history.size(), 1U) << c.path;
        auto paths = api_paths_without_queries();
        paths.erase(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(paths, c.requests) << c.path;
    }
    // The loop saw only that there is content. These reads compare it byte for byte, so a file at
    // its limit is shown whole and not cut short.
    auto exact = read("exact.pdf", head).value();
    ASSERT_TRUE(exact.content.has_value());
    const std::string prefix = "data:application/pdf;base64,";
    ASSERT_TRUE(exact.content->starts_with(prefix));
    EXPECT_EQ(decode_base64(exact.content->substr(prefix.size()), 15728640).value(), pdf_limit);
    EXPECT_EQ(read("exact.txt", head).value().content, text_limit);
}

// GitHub serves the contents of a file over 1 MB only in its "object" or "raw" form; under the
// default media type it refuses them with 403 "too_large". The file is asked in the object form,
// its bytes then through its blob; a "too_large" met all the same is no lack of rights.
TEST_F(FileRead, AFileOverOneMegabyteIsAskedInAFormGitHubServes) {
    // Over the 1 MB that the contents answer carries inline, but far below the 15 MiB limit for a
    // PDF, so the read must succeed by way of the blob.
    const std::string large = "%PDF-" + std::string(2 * 1024 * 1024, 'p');
    const std::string head = commit_and_push({{"large.pdf", large}, {"small.txt", "small"}});
    auto status_under = [&](const char* accept) {
        return testing::sh(
                   "curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " +
                   std::string(kToken) + "' -H 'Accept: " + accept + "' " +
                   testing::quoted(hub_.base() + contents("large.pdf").substr(1) + "?ref=" + head))
            .out;
    };
    EXPECT_EQ(status_under("application/vnd.github+json"), "403");
    EXPECT_EQ(status_under("application/vnd.github.object+json"), "200");
    EXPECT_EQ(status_under("application/vnd.github.raw+json"), "200");

    // Must come after the curl calls: they ask for the same path under other media types, and the
    // loop below would count them as the browser's.
    const std::size_t before = api_requests().size();
    auto view = read("large.pdf", head);
    ASSERT_TRUE(view.has_value()) << code(view.error());
    const std::string prefix = "data:application/pdf;base64,";
    ASSERT_TRUE(view->content && view->content->starts_with(prefix));
    EXPECT_EQ(decode_base64(view->content->substr(prefix.size()), large.size()).value(), large);
    const auto requests = api_requests();
    ASSERT_GT(requests.size(), before);
    for (auto request = requests.begin() + static_cast<std::ptrdiff_t>(before);
         request != requests.end(); ++request) {
        // Picks out the contents requests by prefix, which also matches them with their query. The
        // blob and history requests lie under other paths and may ask for any media type.
        if ((*request)["path"].get<std::string>().starts_with(contents("large.pdf"))) {
            bool object = false;
            for (const auto& header : (*request)["headers"]) {
                object = object || (header[0] == "Accept" &&
                                    header[1] == "application/vnd.github.object+json");
            }
            EXPECT_TRUE(object) << request->dump();
        }
    }

    hub_.script_next_answer(
        {{"path", contents("small.txt")},
         {"status", 403},
         {"body", R"({"message":"This API returns blobs up to 1 MB in size.",)"
                  R"("errors":[{"resource":"Blob","field":"data","code":"too_large"}]})"}});
    // The "too_large" in the body decides here. A scripted 403 without it ends in
    // cloud_reauthorization_required, as HistoryFailuresFailTheRead shows.
    auto refused = read("small.txt", head);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(code(refused.error()), "cloud_preview_too_large");
}

// A body that does not arrive within the time limit is a network too slow for the file, not a
// file unsafe to show.
TEST_F(FileRead, ABlobThatArrivesTooSlowlyIsTheNetworkNotTheFile) {
    // The size matters: a small PDF would come inline with the contents answer, no blob would be
    // asked for and the slow answer would never be used.
    const std::string large = "%PDF-" + std::string(2 * 1024 * 1024, 'q');
    const std::string head = commit_and_push({{"slow.pdf", large}});
    // 40 KB at 1 KB/s: beyond the client's 25 s.
    hub_.script_next_answer({{"path", blob(blob_of("slow.pdf"))},
                             {"body", std::string(40000, 'x')},
                             {"bytes_per_second", 1000}});
    auto view = read("slow.pdf", head);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), E::CloudTooSlow);
    EXPECT_EQ(code(view.error()), "cloud_network_too_slow");
}

TEST_F(FileRead, ContentsEncodings) {
    const std::string head = commit_and_push({{"a.txt", "hello"}});
    const std::string sha = blob_of("a.txt");
    struct Case {
        // The fields are laid over a valid answer that has neither "encoding" nor "content", so a
        // row with an empty object leaves both keys out.
        json fields;       // merged into the contents answer
        const char* code;  // nullptr: success
        // Whether the read must fall back to a blob request for the bytes.
        bool blob;
    };
    // Content that is missing, null, empty or mere whitespace means the bytes were left out, and
    // the blob is fetched. Content that is there needs the encoding "base64", in lower case, and
    // may hold line feeds but no spaces, and its padding must be complete: "aGVs\nbG8=\n" gives
    // "hello", while "aGVsbG8" is refused. An encoding such as "utf-8" is refused even when the
    // content is empty.
    const Case table[] = {
        {{{"encoding", "none"}, {"content", ""}}, nullptr, true},
        {{{"encoding", "base64"}, {"content", ""}}, nullptr, true},
        {{{"encoding", nullptr}, {"content", nullptr}}, nullptr, true},
        {{{"content", " \n\t"}}, nullptr, true},
        {json::object(), nullptr, true},  // neither key
        {{{"encoding", "base64"}, {"content", "aGVs\nbG8=\n"}}, nullptr, false},
        {{{"encoding", "utf-8"}, {"content", "hello"}}, "cloud_invalid_response", false},
        {{{"encoding", "utf-8"}, {"content", ""}}, "cloud_invalid_response", false},
        {{{"content", "aGVsbG8="}}, "cloud_invalid_response", false},
        {{{"encoding", "BASE64"}, {"content", "aGVsbG8="}}, "cloud_invalid_response", false},
        {{{"encoding", "base64"}, {"content", "aGVs bG8="}}, "cloud_invalid_response", false},
        {{{"encoding", "base64"}, {"content", "aGVsbG8"}}, "cloud_invalid_response", false},
        {{{"encoding", 5}}, "cloud_invalid_response", false},
    };
    for (const auto& c : table) {
        json answer = {
            {"type", "file"}, {"name", "a.txt"}, {"path", "a.txt"}, {"sha", sha}, {"size", 5}};
        answer.update(c.fields);
        hub_.script_next_answer({{"path", contents("a.txt")}, {"body", answer.dump()}});
        // The rows share one blob and the host's count runs on from row to row, so the difference
        // is what tells this row's requests.
        const std::size_t blobs = hub_.count_requests("GET", blob(sha));
        auto view = read("a.txt", head);
        if (c.code == nullptr) {
            ASSERT_TRUE(view.has_value()) << answer.dump() << " " << code(view.error());
            EXPECT_EQ(view->content, "hello");
        } else {
            ASSERT_FALSE(view.has_value()) << answer.dump();
            EXPECT_EQ(code(view.error()), c.code) << answer.dump();
        }
        EXPECT_EQ(hub_.count_requests("GET", blob(sha)) - blobs, c.blob ? 1U : 0U) << answer.dump();
    }
}

TEST_F(FileRead, AnswersThatAreNotTheFile) {
    const std::string head = commit_and_push({{"docs/a.txt", "hello"}});
    const std::string sha = blob_of("docs/a.txt");
    // A folder answers a list of entries.
    auto view = read("docs", head);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), E::CloudResponseInvalid);

    // A contents answer without inline bytes, so that a read which accepts it goes on to the blob.
    // Called with "file" and the requested path it is valid, and each bad row departs from that.
    auto answer = [&](const char* type, const char* path) {
        return json{{"type", type}, {"name", "a.txt"},    {"path", path}, {"sha", sha},
                    {"size", 5},    {"encoding", "none"}, {"content", ""}}
            .dump();
    };
    // The content is "hello" in base64, five bytes, so a size of 6 contradicts it.
    auto blob_answer = [&](const std::string& blob_sha, int size, const char* encoding) {
        return json{
            {"sha", blob_sha}, {"size", size}, {"encoding", encoding}, {"content", "aGVsbG8="}}
            .dump();
    };
    struct Case {
        std::string path;
        std::string body;
    };
    // The first four rows spoil the contents answer: a wrong type, a link under another path, a
    // path that differs only in case, and a list around a valid entry. The last four spoil the
    // blob: another sha, a wrong size, an encoding other than base64, and no content at all.
    const Case table[] = {
        {contents("docs/a.txt"), answer("dir", "docs/a.txt")},
        {contents("docs/a.txt"), answer("symlink", "docs/b.txt")},
        {contents("docs/a.txt"), answer("file", "docs/A.txt")},
        {contents("docs/a.txt"), "[" + answer("file", "docs/a.txt") + "]"},
        {blob(sha), blob_answer(std::string(40, '0'), 5, "base64")},
        {blob(sha), blob_answer(sha, 6, "base64")},
        {blob(sha), blob_answer(sha, 5, "utf-8")},
        {blob(sha), R"({"sha":")" + sha + R"(","size":5,"encoding":"base64"})"},
    };
    for (const auto& c : table) {
        // A blob answer is reached only through a contents answer that leaves the bytes out. The
        // host's own answer for so small a file would carry them inline, and the scripted blob
        // would go unused.
        if (c.path == blob(sha)) {
            hub_.script_next_answer(
                {{"path", contents("docs/a.txt")}, {"body", answer("file", "docs/a.txt")}});
        }
        hub_.script_next_answer({{"path", c.path}, {"body", c.body}});
        view = read("docs/a.txt", head);
        ASSERT_FALSE(view.has_value()) << c.body;
        EXPECT_EQ(code(view.error()), "cloud_invalid_response") << c.body;
    }
    // The content that a blob of the right sha and size carries, though.
    hub_.script_next_answer(
        {{"path", contents("docs/a.txt")}, {"body", answer("file", "docs/a.txt")}});
    // Only the contents are scripted this time; the blob comes from the repository itself and
    // passes the checks that the rows above failed.
    view = read("docs/a.txt", head);
    ASSERT_TRUE(view.has_value()) << code(view.error());
    EXPECT_EQ(view->content, "hello");
}

TEST_F(FileRead, HistoryFailuresFailTheRead) {
    const std::string head = commit_and_push({{"a.txt", "hello"}});
    // A read is all or nothing: when the history fails, the contents already fetched are not
    // returned. A status means the same on either request, 404 a missing file, 401 or 403 a new
    // authorization, 5xx an outage, and a commit whose author lacks a date or which has no message
    // makes the whole answer invalid.
    const std::pair<json, const char*> table[] = {
        {{{"path", history()}, {"status", 404}}, "cloud_file_not_found"},
        {{{"path", history()}, {"status", 500}}, "cloud_unavailable"},
        {{{"path", history()}, {"status", 403}}, "cloud_reauthorization_required"},
        {{{"path", history()},
          {"body", R"([{"sha":"abc","commit":{"message":"m","author":{"name":"n"}}}])"}},
         "cloud_invalid_response"},
        {{{"path", history()},
          {"body", R"([{"sha":"abc","commit":{"author":{"name":"n","date":"d"}}}])"}},
         "cloud_invalid_response"},
        {{{"path", history()}, {"body", R"({"sha":"abc"})"}}, "cloud_invalid_response"},
        {{{"path", contents("a.txt")}, {"status", 404}}, "cloud_file_not_found"},
        {{{"path", contents("a.txt")}, {"status", 401}}, "cloud_reauthorization_required"},
        {{{"path", contents("a.txt")}, {"status", 502}}, "cloud_unavailable"},
        {{{"path", contents("a.txt")}, {"body", "{"}}, "cloud_invalid_response"},
    };
    for (const auto& [script, expected] : table) {
        hub_.script_next_answer(script);
        auto view = read("a.txt", head);
        ASSERT_FALSE(view.has_value()) << script.dump();
        EXPECT_EQ(code(view.error()), expected) << script.dump();
    }
    // A tree id is no revision.
    auto tree = testing::sh("git rev-parse HEAD^{tree}", work()).out.substr(0, 40);
    // A tree id has the 40 hex digits of a revision and so passes the check of the input; it is
    // the host's answer that turns it down.
    auto view = read("a.txt", tree);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), E::CloudNotFound);
    view = read("a.txt", head, "ghs_unknown");
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), E::CloudAccessDenied);
}

TEST_F(FileRead, CommitsBecomeShortViews) {
    const std::string head = commit_and_push({{"a.txt", "hello"}});
    const std::string sha = "0123456789abcdef0123456789abcdef01234567";
    auto commit = [&](const std::string& message, const std::string& name) {
        return json{{"sha", sha},
                    {"commit",
                     {{"message", message},
                      {"author", {{"name", name}, {"date", "2026-01-02T03:04:05Z"}}}}}};
    };
    // 250 characters that alternate between three bytes and one. A title is cut at 200 characters,
    // here 100 of each kind, which makes 100 * 3 + 100 = 400 bytes; a limit in bytes would give a
    // shorter title and could split a character.
    std::string long_title;
    for (int i = 0; i < 250; ++i) {
        long_title += i % 2 == 0 ? "中" : "x";
    }
    // 130 characters, of which 120 are kept. Unlike a title, a name is not trimmed, so the three
    // spaces count: 117 two-byte letters remain, 3 + 117 * 2 = 237 bytes.
    std::string long_name = "   ";
    for (int i = 0; i < 127; ++i) {
        long_name += "é";
    }
    // The title is the first line, trimmed, where a carriage return and the ideographic space
    // count as blank too. If nothing is left, a fixed title stands in, even when a later line has
    // text. Trimming comes before the cut at 200, so the last row keeps the space on which the cut
    // falls.
    const std::pair<std::string, std::string> messages[] = {
        {"  A title  \nthe body\nmore", "A title"},
        {"Windows line\r\nbody", "Windows line"},
        {"\nstarts with a line feed", "更新文件"},
        {"    ", "更新文件"},
        {"", "更新文件"},
        {"\u3000全角空格\u3000", "全角空格"},
        {long_title, long_title.substr(0, 100 * 3 + 100)},
        {std::string(199, 'a') + " b", std::string(199, 'a') + " "},
    };
    json answer = json::array();
    for (const auto& [message, title] : messages) {
        answer.push_back(commit(message, "Ann"));
    }
    answer.push_back(commit("name", long_name));
    for (int i = 0; i < 6; ++i) {
        answer.push_back(commit("extra " + std::to_string(i), "Ann"));
    }
    // Eight messages, the long name and six extras. The name is therefore entry 8 and "extra 2" is
    // entry 11, the last one that the view keeps.
    ASSERT_EQ(answer.size(), 15U);
    hub_.script_next_answer({{"path", history()}, {"body", answer.dump()}});
    auto view = read("a.txt", head);
    ASSERT_TRUE(view.has_value()) << code(view.error());
    // The browser cuts the list itself and does not rely on the host to honour per_page.
    ASSERT_EQ(view->history.size(), 12U);
    for (std::size_t i = 0; i < std::size(messages); ++i) {
        EXPECT_EQ(view->history[i].message, messages[i].second) << i;
    }
    EXPECT_EQ(view->history[8].author_name, long_name.substr(0, 3 + 117 * 2));
    const auto& first = view->history[0];
    EXPECT_EQ(to_json(first).dump(),
              R"({"sha":")" + sha +
                  R"(","shortSha":"0123456","message":"A title","authorName":"Ann",)"
                  R"("authoredAt":"2026-01-02T03:04:05Z"})");
    EXPECT_EQ(view->history[11].message, "extra 2");

    // Fifteen real commits: the request asks for twelve and gets the newest twelve.
    for (int i = 1; i <= 15; ++i) {
        commit_and_push({{"a.txt", "v" + std::to_string(i)}}, "edit " + std::to_string(i));
    }
    const std::string last = testing::sh("git rev-parse HEAD", work()).out.substr(0, 40);
    view = read("a.txt", last);
    ASSERT_TRUE(view.has_value()) << code(view.error());
    ASSERT_EQ(view->history.size(), 12U);
    EXPECT_EQ(view->history.front().message, "edit 15");
    // The newest twelve of edits 1 to 15 are 15 down to 4; edits 3 to 1 and the first commit fall
    // away.
    EXPECT_EQ(view->history.back().message, "edit 4");
}

// What a tree holds besides files, as GitHub answers for it: a link to a file of the
// repository is answered with that file (under the file's path), any other link as
// {"type": "symlink"}, a submodule as {"type": "submodule"}. Each is shown as itself, without
// a preview, and with its history.
TEST_F(FileRead, LinksAndSubmodulesAreShownWithoutAPreview) {
    const std::string first = commit_and_push({{"docs/a.md", "# A\n"}, {"docs/sub/b.md", "b"}});
    // A link to a file beside it, one that leads out of the repository, and one to a folder. The
    // submodule is written straight into the index as a commit entry, mode 160000, so no second
    // repository is needed; any existing commit id serves for it.
    testing::sh_ok(
        "ln -s a.md docs/current.md && ln -s ../../outside.md docs/away.md && "
        "ln -s sub docs/folder && git add docs && "
        "git update-index --add --cacheinfo 160000," +
            first + ",vendor/lib",
        work());
    // The index is committed as it stands, since the submodule has no counterpart in the work tree
    // that could be added from there.
    const std::string head = push_index("links");
    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"docs/current.md", "current.md"},
        {"docs/away.md", "away.md"},
        {"docs/folder", "folder"},
        {"vendor/lib", "lib"},
    };
    for (const Case& c : cases) {
        const std::size_t before = request_paths().size();
        auto view = read(c.path, head);
        ASSERT_TRUE(view.has_value()) << c.path << " " << code(view.error());
        EXPECT_EQ(view->path, c.path);
        EXPECT_EQ(view->name, c.name);
        // "binary" without content, and still not limited: there is no preview to be had here,
        // which is something other than a preview held back for its size.
        EXPECT_EQ(view->preview_kind, "binary") << c.path;
        EXPECT_FALSE(view->content.has_value()) << c.path;
        EXPECT_FALSE(view->preview_limited) << c.path;
        ASSERT_EQ(view->history.size(), 1U) << c.path;
        EXPECT_EQ(view->history[0].message, "links");
        // The contents and the history; nothing of what a link leads to is fetched.
        EXPECT_EQ(request_paths().size(), before + 2) << c.path;
    }
    // The file a link leads to reads as itself.
    EXPECT_EQ(read("docs/a.md", head).value().content, "# A\n");
}

// GitHub's schema lets a commit's author and committer be null; such an entry is shown
// without them.
TEST_F(FileRead, ACommitWithoutAuthorOrCommitterIsShownWithoutThem) {
    commit_and_push({{"a.txt", "1"}}, "one");
    const std::string neither = commit_and_push({{"a.txt", "2"}}, "two");
    const std::string no_committer = commit_and_push({{"a.txt", "3"}}, "three");
    const std::string head = commit_and_push({{"a.txt", "4"}}, "four");
    // The history is newest first, so head is entry 0, no_committer entry 1, neither entry 2 and
    // the untouched first commit entry 3.
    hub_.null_commit_people(head, {"author"});
    hub_.null_commit_people(no_committer, {"committer"});
    hub_.null_commit_people(neither, {"author", "committer"});

    auto view = read("a.txt", head);
    ASSERT_TRUE(view.has_value()) << code(view.error());
    ASSERT_EQ(view->history.size(), 4U);
    const std::optional<std::string> none;
    EXPECT_EQ(view->history[0].author_name, none);
    EXPECT_EQ(view->history[0].authored_at, none);
    EXPECT_EQ(view->history[0].message, "four");
    // Only the committer is null here. The name stays, because it is taken from the author.
    EXPECT_TRUE(view->history[1].author_name.has_value());
    EXPECT_EQ(view->history[2].author_name, none);
    EXPECT_TRUE(view->history[3].authored_at.has_value());
    // Missing people are written as null and their keys are kept, so a reader of the JSON finds
    // the same keys for every commit.
    EXPECT_EQ(to_json(view->history[0]).dump(),
              R"({"sha":")" + head + R"(","shortSha":")" + head.substr(0, 7) +
                  R"(","message":"four","authorName":null,"authoredAt":null})");
}

TEST_F(FileRead, AGitLfsPointerIsNotPreviewed) {
    // What Git stores in place of a file kept in LFS: a short text with the id and size of the
    // real one. It is far below both limits, so it is recognized by its text and not by its
    // length.
    const std::string pointer =
        "version https://git-lfs.github.com/spec/v1\n"
        "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
        "size 12582912\n";
    const std::string head = commit_and_push(
        {{"big.pdf", pointer}, {"notes.txt", pointer}, {"quoted.txt", "version https://x\n"}});
    for (const char* path : {"big.pdf", "notes.txt"}) {
        auto view = read(path, head);
        ASSERT_TRUE(view.has_value()) << path << " " << code(view.error());
        EXPECT_TRUE(view->preview_limited) << path;
        EXPECT_FALSE(view->content.has_value()) << path;
        EXPECT_EQ(view->history.size(), 1U);
    }
    // The word "version" and an address are not enough to make a pointer; a text that merely
    // begins in a similar way is shown as it is.
    EXPECT_EQ(read("quoted.txt", head).value().content, "version https://x\n");
}

TEST_F(FileRead, InputsAreCheckedBeforeAnyRequest) {
    // Well formed, though nothing was pushed and no such commit exists. The path rows can
    // therefore fail only on their path.
    const std::string revision(40, 'a');
    // Refused are an empty segment, a parent segment, a leading slash and an empty path, and
    // revisions of 39 or 41 digits or with a letter beyond f.
    const std::pair<std::string, std::string> table[] = {
        {"a//b", revision},    {"../a", revision},
        {"/a", revision},      {"a", std::string(39, 'a')},
        {"a", revision + "0"}, {"a", std::string(39, 'a') + "g"},
        {"", revision},
    };
    for (const auto& [path, rev] : table) {
        auto view = read(path, rev);
        ASSERT_FALSE(view.has_value()) << path << " " << rev;
        EXPECT_EQ(code(view.error()), "cloud_path_invalid");
    }
    // A repository must be an owner and a name. A third part is refused under another code than a
    // bad path or revision.
    auto view = read("a", revision, kToken, "a/b/c");
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(code(view.error()), "cloud_invalid_response");
    // Covers all the reads of this test, as nothing else in it asks the host.
    EXPECT_TRUE(api_requests().empty());
}

}  // namespace
}  // namespace kestravon::github_cloud
