/*
 * Tests the document review client in layers, from plain text handling up to real child processes.
 * The first tests hand byte strings and paths straight to the reply parser, the request builder
 * and the worker lookup. The WorkerRun tests then start a fake worker, steer it through
 * environment variables and judge the client by its result, the elapsed time and the process ids
 * left in a file. There the worker has to run before those files are read. The last test uses the
 * full entry point, which looks for the worker itself.
 */
#include "kestravon/document_review/document_review.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::document_review {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const fs::path fake_worker = testing::fake_review_worker();

// Signal 0 delivers nothing and only checks the target; EPERM still means it exists, so only ESRCH
// counts as gone. A child that exited but was not waited for also exists here, so the tests demand
// that the client reaps its worker as well as ending it.
bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Reading stops at the first text that is not a number, and an empty file gives an empty list.
// File order is kept: callers take the first id as the worker's and, in linger mode, the second as
// its child's.
std::vector<pid_t> read_pids(const fs::path& pid_file) {
    std::vector<pid_t> pids;
    std::istringstream in(read_file(pid_file));
    long pid = 0;
    while (in >> pid) {
        pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

// The confidence is pasted in as raw JSON, so it can be the number 1.5 or a quoted text. The extra
// text follows the last member and must bring its own leading comma. Doubled braces are fmt's
// literal braces.
std::string evidence_item(std::string_view confidence, std::string_view extra = "") {
    return fmt::format(R"({{"kind":"cell_changed","location":{{"sheet":"Q1"}},"confidence":{},)"
                       R"("parser":"xlsx"{}}})",
                       confidence, extra);
}

std::string evidence_reply(std::size_t items) {
    std::string list;
    for (std::size_t i = 0; i < items; ++i) {
        list += (i == 0 ? "" : ",") + evidence_item("0.5");
    }
    return R"({"evidence":[)" + list + "]}";
}

struct ReplyCase {
    std::string name;
    std::string bytes;
    std::optional<ReviewWorkerError> error;  // nothing: accepted
};

TEST(ParseReply, AcceptsAndRefusesByTheRules) {
    using enum ReviewWorkerError;
    const std::string valid = evidence_reply(1);
    std::string exactly_limit = R"({"evidence":[]})";
    // Spaces after the closing brace are valid JSON whitespace, so this reply and the one a byte
    // longer differ only in length, which pins the bound between reply_max_bytes and
    // reply_max_bytes + 1.
    exactly_limit.resize(reply_max_bytes, ' ');
    std::string over_limit = exactly_limit + " ";
    const std::vector<ReplyCase> cases = {
        {"plain result", valid, std::nullopt},
        {"two empty lines first", "\n\n" + valid + "\n", std::nullopt},
        {"garbage after the first line", valid + "\nnot json at all", std::nullopt},
        {"128 items", evidence_reply(128), std::nullopt},
        {"129 items", evidence_reply(129), InvalidWorkerOutput},
        {"confidence 0", R"({"evidence":[)" + evidence_item("0") + "]}", std::nullopt},
        {"confidence 1", R"({"evidence":[)" + evidence_item("1") + "]}", std::nullopt},
        {"confidence 1.5", R"({"evidence":[)" + evidence_item("1.5") + "]}", InvalidWorkerOutput},
        {"confidence -0.5", R"({"evidence":[)" + evidence_item("-0.5") + "]}", InvalidWorkerOutput},
        {"confidence as text", R"({"evidence":[)" + evidence_item("\"0.5\"") + "]}",
         InvalidWorkerOutput},
        {"item without location", R"({"evidence":[{"kind":"k","confidence":0.5,"parser":"p"}]})",
         InvalidWorkerOutput},
        {"location not an object",
         R"({"evidence":[{"kind":"k","location":[],"confidence":0.5,"parser":"p"}]})",
         InvalidWorkerOutput},
        {"empty kind", R"({"evidence":[{"kind":"","location":{},"confidence":0.5,"parser":"p"}]})",
         InvalidWorkerOutput},
        {"empty parser",
         R"({"evidence":[{"kind":"k","location":{},"confidence":0.5,"parser":""}]})",
         InvalidWorkerOutput},
        {"unknown keys ignored", R"({"evidence":[],"extra":{"a":1},"version":2})", std::nullopt},
        {"key given twice", R"({"evidence":[],"evidence":[]})", InvalidWorkerOutput},
        {"key twice inside an item",
         R"({"evidence":[)" + evidence_item("0.5", R"(,"kind":"x")") + "]}", InvalidWorkerOutput},
        {"warnings not text", R"({"evidence":[],"warnings":[1]})", InvalidWorkerOutput},
        {"truncated not boolean", R"({"evidence":[],"truncated":"yes"})", InvalidWorkerOutput},
        {"evidence missing", R"({"warnings":[]})", InvalidWorkerOutput},
        {"not an object", "[]", InvalidWorkerOutput},
        {"no bytes", "", InvalidWorkerOutput},
        {"only line feeds", "\n\n\n", InvalidWorkerOutput},
        {"a carriage return is a line of its own", "\r\n" + valid, InvalidWorkerOutput},
        {"exactly the size limit", exactly_limit, std::nullopt},
        {"one byte over the size limit", over_limit, InvalidWorkerOutput},
        {"unsupported file type", R"({"error":{"code":"unsupported_file_type"}})",
         UnsupportedFileType},
        {"other error code", R"({"error":{"code":"parse_failed","message":"x"}})", WorkerFailed},
        {"error without code", R"({"error":{"message":"x"}})", InvalidWorkerOutput},
        {"error code not text", R"({"error":{"code":7}})", InvalidWorkerOutput},
        {"fits both forms", R"({"evidence":[],"error":{"code":"unsupported_file_type"}})",
         UnsupportedFileType},
    };
    for (const auto& c : cases) {
        auto result = parse_reply(c.bytes);
        if (c.error) {
            // An ASSERT ends the whole test at the first wrongly accepted reply, because error()
            // may only be read when there is no value. The EXPECT checks let the remaining rows
            // run.
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(result.has_value())
                << c.name << ": " << review_worker_error_name(result.error());
        }
    }
}

TEST(ParseReply, KeepsItemsWarningsAndFlag) {
    auto result = parse_reply(
        R"({"evidence":[{"kind":"cell_changed","location":{"sheet":"Q1","cell":"B2"},)"
        R"("before":12,"after":null,"confidence":0.25,"parser":"xlsx"},)"
        R"({"kind":"heading","location":{},"after":{"text":"新"},"confidence":1,"parser":"md"}],)"
        R"("warnings":["slow sheet"],"truncated":true})");
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->evidence.size(), 2U);
    // The items cover both optional sides: the first has a before value and a null after, the
    // second leaves before out and has an object after. Comparing compact JSON text makes member
    // order count too.
    const auto& first = result->evidence[0];
    EXPECT_EQ(first.kind, "cell_changed");
    EXPECT_EQ(support::json::write_compact(first.location), R"({"sheet":"Q1","cell":"B2"})");
    ASSERT_TRUE(first.before.has_value());
    EXPECT_EQ(support::json::write_compact(*first.before), "12");
    EXPECT_FALSE(first.after.has_value()) << "null counts as absent";
    EXPECT_DOUBLE_EQ(first.confidence, 0.25);
    EXPECT_EQ(first.parser, "xlsx");
    const auto& second = result->evidence[1];
    EXPECT_FALSE(second.before.has_value());
    ASSERT_TRUE(second.after.has_value());
    EXPECT_EQ(support::json::write_compact(*second.after), R"({"text":"新"})");
    EXPECT_EQ(result->warnings, std::vector<std::string>{"slow sheet"});
    EXPECT_TRUE(result->truncated);
}

TEST(RequestLine, IsCompactWithKeysInOrder) {
    auto line = request_line("/data/old/报价.xlsx", "/data/new/报价.xlsx", "files/报价.xlsx");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, R"({"path":"/data/new/报价.xlsx","before_path":"/data/old/报价.xlsx",)"
                     R"("file":"files/报价.xlsx","max_bytes":10485760})");
}

TEST(RequestLine, RefusesTextThatIsNotUtf8) {
    // Each call spoils a different argument: 0xff and 0xfe occur nowhere in UTF-8, and 0xc3 is a
    // lead byte without its continuation byte.
    EXPECT_EQ(request_line("/a/\xff", "/a/b", "b").error(), ReviewWorkerError::WorkerFailed);
    EXPECT_EQ(request_line("/a/b", "/a/\xc3", "b").error(), ReviewWorkerError::WorkerFailed);
    EXPECT_EQ(request_line("/a/b", "/a/b", "\xfe").error(), ReviewWorkerError::WorkerFailed);
}

TEST(LocateWorker, TriesTheThreePlacesInOrder) {
    TempDir dir;
    const fs::path bundle = dir.path() / "Kestravon.app" / "Contents";
    const fs::path executable = bundle / "MacOS" / "kestravon-desktop";
    const fs::path beside = bundle / "MacOS" / "kestravon-review-worker";
    const fs::path helpers = bundle / "Helpers" / "KestravonReviewWorker.app" / "Contents" /
                             "MacOS" / "kestravon-review-worker";
    const fs::path resources =
        bundle / "Resources" / "kestravon-review-worker" / "kestravon-review-worker";
    write_file(executable, "");

    // Files are added from the lowest priority to the highest, so each lookup has to prefer the
    // new one over those already present. In the reverse order the first file would win every time
    // and the ranking of the others would go untested.
    EXPECT_EQ(locate_worker(executable), std::nullopt);
    write_file(resources, "");
    EXPECT_EQ(locate_worker(executable), resources);
    write_file(helpers, "");
    EXPECT_EQ(locate_worker(executable), helpers);
    write_file(beside, "");
    EXPECT_EQ(locate_worker(executable), beside);
}

TEST(LocateWorker, IgnoresSymbolicLinksAndFolders) {
    TempDir dir;
    const fs::path bundle = dir.path() / "Contents";
    const fs::path executable = bundle / "MacOS" / "kestravon-desktop";
    const fs::path helpers = bundle / "Helpers" / "KestravonReviewWorker.app" / "Contents" /
                             "MacOS" / "kestravon-review-worker";
    write_file(executable, "");
    fs::create_directories(helpers.parent_path());
    // The link leads to the fake worker, and the folder made next bears the right name in the
    // first place searched, yet neither counts.
    fs::create_symlink(fake_worker, helpers);
    fs::create_directories(bundle / "MacOS" / "kestravon-review-worker");
    EXPECT_EQ(locate_worker(executable), std::nullopt);
}

TEST(IsExecutableFile, LooksOnlyAtTheEntryItself) {
    TempDir dir;
    const fs::path plain = dir.path() / "plain";
    write_file(plain, "not executable");
    // This leaves no execute bit. The link made next points at this same regular file, so its
    // refusal shows that links are not followed.
    fs::permissions(plain, fs::perms::owner_read);
    fs::create_symlink(plain, dir.path() / "link");
    EXPECT_TRUE(is_executable_file(plain)) << "permission bits are not examined";
    EXPECT_FALSE(is_executable_file(dir.path() / "link"));
    EXPECT_FALSE(is_executable_file(dir.path()));
    EXPECT_FALSE(is_executable_file(dir.path() / "missing"));
}

// Runs the fake worker in one mode and checks afterwards that no process of it is left.
class WorkerRun : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(before_path(), "title\nprice 10\n");
        write_file(after_path(), "title\nprice 12\nnote\n");
    }

    ExtractResult run(const std::string& mode, const fs::path& worker = fake_worker) {
        // Named locals live until the function returns, so the variables cover the whole call.
        // Unnamed temporaries would be destroyed at the end of their own statement.
        ScopedEnv mode_env("KESTRAVON_FAKE_WORKER_MODE", mode);
        ScopedEnv pid_env("KESTRAVON_FAKE_WORKER_PID_FILE", pid_file().string());
        ScopedEnv request_env("KESTRAVON_FAKE_WORKER_REQUEST_FILE", request_file().string());
        return extract_with_executable(worker, before_path(), after_path(), "docs/plan.md");
    }

    // Call it after run. An empty list fails, since otherwise a worker that never started would
    // pass for one that was cleaned up. An ASSERT here leaves only this helper, so the calling
    // test carries on.
    void expect_no_worker_left() {
        auto pids = read_pids(pid_file());
        ASSERT_FALSE(pids.empty()) << "the fake worker did not start";
        EXPECT_FALSE(process_exists(pids.front())) << "worker " << pids.front() << " remains";
    }

    [[nodiscard]] fs::path before_path() const { return dir_.path() / "old" / "plan.md"; }
    [[nodiscard]] fs::path after_path() const { return dir_.path() / "new" / "plan.md"; }
    [[nodiscard]] fs::path pid_file() const { return dir_.path() / "worker.pid"; }
    [[nodiscard]] fs::path request_file() const { return dir_.path() / "request.json"; }
    [[nodiscard]] const fs::path& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
};

TEST_F(WorkerRun, PromptReplyIsReturnedInOrder) {
    auto result = run("reply");
    ASSERT_TRUE(result.has_value()) << review_worker_error_name(result.error());
    ASSERT_EQ(result->evidence.size(), 2U);
    EXPECT_EQ(support::json::write_compact(*result->evidence[0].before), R"("price 10")");
    EXPECT_EQ(support::json::write_compact(*result->evidence[0].after), R"("price 12")");
    EXPECT_FALSE(result->evidence[1].before.has_value());
    EXPECT_EQ(support::json::write_compact(result->evidence[1].location), R"({"after_lines":"3"})");
    EXPECT_EQ(result->warnings, std::vector<std::string>{"docs/plan.md"});
    // The request saved by the fake must equal request_line byte for byte, plus one line feed that
    // ends the line.
    EXPECT_EQ(read_file(request_file()),
              *request_line(before_path(), after_path(), "docs/plan.md") + "\n");
    expect_no_worker_left();
}

TEST_F(WorkerRun, FailureStatusWithAValidReplySucceeds) {
    auto result = run("fail");
    ASSERT_TRUE(result.has_value()) << review_worker_error_name(result.error());
    EXPECT_EQ(result->evidence.size(), 2U);
    expect_no_worker_left();
}

TEST_F(WorkerRun, RepliesThatAreNotEvidence) {
    using enum ReviewWorkerError;
    // These are process-level counterparts of rows in the ParseReply table: silence gives the same
    // error as a reply of no bytes. The error mode runs without a chosen code here; the next test
    // sets one.
    const std::vector<std::pair<std::string, ReviewWorkerError>> modes = {
        {"silent", InvalidWorkerOutput},
        {"garbage", InvalidWorkerOutput},
        {"oversized", InvalidWorkerOutput},
        {"error", UnsupportedFileType},
    };
    for (const auto& [mode, expected] : modes) {
        auto result = run(mode);
        ASSERT_FALSE(result.has_value()) << mode;
        EXPECT_EQ(result.error(), expected)
            << mode << ": " << review_worker_error_name(result.error());
        expect_no_worker_left();
    }
}

TEST_F(WorkerRun, OtherErrorCodeIsAFailure) {
    // Set before run, since a child gets its environment when it starts. Like parse_failed in the
    // ParseReply table, this code ends as WorkerFailed.
    ScopedEnv code("KESTRAVON_FAKE_WORKER_CODE", "document_encrypted");
    auto result = run("error");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ReviewWorkerError::WorkerFailed);
    expect_no_worker_left();
}

TEST_F(WorkerRun, ReplyAfterEmptyLinesFromAFile) {
    const fs::path reply = dir() / "reply.txt";
    // The two empty lines are skipped, the next line is the reply and the broken one after it is
    // ignored, so 3 items are expected.
    write_file(reply, "\n\n" + evidence_reply(3) + "\n{broken\n");
    ScopedEnv reply_env("KESTRAVON_FAKE_WORKER_REPLY", reply.string());
    auto result = run("file");
    ASSERT_TRUE(result.has_value()) << review_worker_error_name(result.error());
    EXPECT_EQ(result->evidence.size(), 3U);
    expect_no_worker_left();
}

TEST_F(WorkerRun, SlowWorkerIsKilledAtTheLimit) {
    const fs::path done = dir() / "finished";
    ScopedEnv done_env("KESTRAVON_FAKE_WORKER_DONE_FILE", done.string());
    auto started = std::chrono::steady_clock::now();
    auto result = run("slow");
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ReviewWorkerError::WorkerTimedOut);
    // The lower bound shows that the client did not give up early; the upper one leaves 12 seconds
    // beyond it for ending the worker on a busy machine.
    EXPECT_GE(elapsed, std::chrono::seconds(8));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    expect_no_worker_left();
    // Checked once the worker is known to be gone, so the file cannot still appear later.
    EXPECT_FALSE(fs::exists(done)) << "the worker ran to its end instead of being killed";
}

TEST_F(WorkerRun, EndlessOutputIsKilledAtTheLimit) {
    // Endless output must not postpone the time limit, and the result here is the timeout, not
    // InvalidWorkerOutput as for spew.
    auto result = run("flood");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ReviewWorkerError::WorkerTimedOut);
    expect_no_worker_left();
}

TEST_F(WorkerRun, EndlessOutputEndsAtTheClosedPipe) {
    // A reader that drained instead of closing would let this worker run into the time limit.
    auto result = run("spew");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ReviewWorkerError::InvalidWorkerOutput)
        << review_worker_error_name(result.error());
    expect_no_worker_left();
}

TEST_F(WorkerRun, OutputHeldOpenAfterExitIsAFailure) {
    auto started = std::chrono::steady_clock::now();
    auto result = run("linger");
    auto elapsed = std::chrono::steady_clock::now() - started;
    // The child is killed before the result is checked, because a failing ASSERT returns at once
    // and would leave it running. The size check has to come first, as it guards pids[1].
    auto pids = read_pids(pid_file());
    ASSERT_EQ(pids.size(), 2U);
    ::kill(pids[1], SIGKILL);  // the worker's own child, which the client does not own
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ReviewWorkerError::WorkerFailed);
    // The child keeps the output open after the worker has exited, so its end does not arrive. The
    // client must allow it at least a second and then give up without waiting for the child.
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << "the client waited for the lingering child";
    EXPECT_FALSE(process_exists(pids[0]));
}

TEST_F(WorkerRun, MissingOrUnstartableProgramIsUnavailable) {
    const fs::path not_executable = dir() / "kestravon-review-worker";
    // If this script ran after all, say through a shell, it would print a valid empty reply, so
    // WorkerUnavailable shows that it did not. is_executable_file would accept the file, as it
    // ignores permission bits.
    write_file(not_executable, "#!/bin/sh\necho '{\"evidence\":[]}'\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& program : {dir() / "missing", not_executable}) {
        auto result = extract_with_executable(program, before_path(), after_path(), "a.md");
        ASSERT_FALSE(result.has_value()) << program;
        EXPECT_EQ(result.error(), ReviewWorkerError::WorkerUnavailable) << program;
    }
}

TEST(Extract, WithoutAWorkerBesideTheExecutableIsUnavailable) {
    // On Linux this link names the running program. The lookup is tried by hand first, because a
    // worker beside the test would change what extract meets. Neither document exists, yet the
    // error must be about the worker.
    auto executable = fs::read_symlink("/proc/self/exe");
    ASSERT_EQ(locate_worker(executable), std::nullopt)
        << "this test expects no worker beside the test program";
    auto result = extract("/nonexistent/old.md", "/nonexistent/new.md", "new.md");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ReviewWorkerError::WorkerUnavailable);
}

}  // namespace
}  // namespace kestravon::document_review
