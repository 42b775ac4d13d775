/*
 * Checks the rules that turn a list of file changes into a review: pairing moves, choosing files
 * for the worker, building and redacting evidence, and wording the title, summary, risk and
 * coverage note. Facts come from small builders with fixed hashes and sizes, and a scripted worker
 * stands in for document extraction, except in the last test, which runs the fake worker program
 * on real files. Review texts are compared as exact strings, so rewording a sentence in the review
 * means changing it here as well.
 */
#include "kestravon/change_review/build_review.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestravon/change_review/commit_message.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::change_review {
namespace {

namespace fs = std::filesystem;
using document_review::DocumentDiff;
using document_review::DocumentEvidence;
using document_review::ExtractResult;
using document_review::ReviewWorkerError;
using enum store::WorkspaceMappingKind;

FileVersion version(std::string hash, std::uint64_t size, std::string file = "/data/file") {
    return FileVersion{std::move(file), std::move(hash), size};
}

// Builds a fact with the sides its operation implies: an addition has no before, a deletion no
// after, and every other operation has both. The hashes come from the path, so facts with
// different paths do not share content until a test copies a hash from one to the other.
ChangeFact fact(std::string path, ChangeOperation operation,
                store::WorkspaceMappingKind area = KnowledgeBase, std::string mapping = "m-1") {
    ChangeFact f;
    f.mapping_id = std::move(mapping);
    f.path = std::move(path);
    f.area = area;
    f.operation = operation;
    f.origin = ChangeOrigin::Local;
    if (operation != ChangeOperation::Added) {
        // Reads f.path because the parameter has been moved from by now. The sizes 1024 and 2048
        // are what the tests later expect as "1.0 KiB" and "2.0 KiB".
        f.before = version("b-" + f.path, 1024, "/old/" + f.path);
    }
    if (operation != ChangeOperation::Deleted) {
        f.after = version("a-" + f.path, 2048, "/new/" + f.path);
    }
    return f;
}

ChangeFact modified(std::string path, store::WorkspaceMappingKind area = KnowledgeBase) {
    return fact(std::move(path), ChangeOperation::Modified, area);
}

// Makes one evidence item as a worker would report it. The default location is an empty object,
// which the review is expected to show as no location at all, unlike an object that holds only
// unknown names.
DocumentEvidence worker_item(std::optional<std::string> before, std::optional<std::string> after,
                             double confidence = 0.9,
                             support::json::Value location = support::json::Value::object()) {
    DocumentEvidence item;
    item.kind = "text_changed";
    item.location = std::move(location);
    if (before) {
        item.before = support::json::Value(*before);
    }
    if (after) {
        item.after = support::json::Value(*after);
    }
    item.confidence = confidence;
    item.parser = "fake_text";
    return item;
}

// Answers per fact path; any other path gets WorkerUnavailable. Records every call.
struct ScriptedWorker {
    std::map<std::string, ExtractResult> answers;
    std::vector<std::string> calls;
    std::vector<std::pair<fs::path, fs::path>> call_files;

    // The returned function keeps a pointer to this object, so the ScriptedWorker must stay alive
    // and in place for as long as the function is used.
    ReviewWorker function() {
        return [this](const fs::path& before, const fs::path& after, std::string_view path) {
            // Recorded before the lookup, so a call that ends in an error counts too; the test of
            // the call limit relies on that.
            calls.emplace_back(path);
            call_files.emplace_back(before, after);
            auto found = answers.find(std::string(path));
            if (found == answers.end()) {
                return ExtractResult(std::unexpected(ReviewWorkerError::WorkerUnavailable));
            }
            return found->second;
        };
    }
};

// Without a worker, an empty script is used, so each file that would be read falls back to
// metadata evidence. Tests that care only about paths, operations and areas use it this way.
ChangeReview build(const std::vector<ChangeFact>& facts, StagedChanges staged = StagedChanges::No,
                   ScriptedWorker* worker = nullptr) {
    ScriptedWorker none;
    ScriptedWorker& used = worker != nullptr ? *worker : none;
    auto review = build_change_review_with(facts, staged, used.function());
    EXPECT_TRUE(review.has_value());
    // A missing review is reported by the check above; the empty review returned here lets the
    // test go on without reading an empty optional.
    return review.value_or(ChangeReview{});
}

// No changes mean no review at all, not an empty one, and staging makes no difference to that.
TEST(BuildReview, NoFactsNoReview) {
    ScriptedWorker worker;
    EXPECT_EQ(build_change_review_with({}, StagedChanges::No, worker.function()), std::nullopt);
    EXPECT_EQ(build_change_review_with({}, StagedChanges::Yes, worker.function()), std::nullopt);
}

// A deletion and an addition form a move when both the hash and the mapping agree. The path,
// origin and after side come from the addition, the previous path and before side from the
// deletion.
TEST(PairMoves, SameContentInTheSameMappingBecomesOneMove) {
    auto other = modified("a/other.md");
    auto removed = fact("a/old.docx", ChangeOperation::Deleted);
    auto added = fact("a/new.docx", ChangeOperation::Added);
    added.after->hash = removed.before->hash;
    // Differs from the origin of the deletion, so the check below can tell which of the two facts
    // the move took it from.
    added.origin = ChangeOrigin::Github;

    auto reviewed = pair_moves(std::vector{other, removed, added});
    ASSERT_EQ(reviewed.size(), 2U);
    // The move is expected first although `other` leads the input; the unpaired fact follows it.
    const ChangeFact& move = reviewed[0];
    EXPECT_EQ(move.operation, ChangeOperation::Renamed);
    EXPECT_EQ(move.path, "a/new.docx");
    EXPECT_EQ(move.previous_path, "a/old.docx");
    EXPECT_EQ(move.origin, ChangeOrigin::Github);
    EXPECT_EQ(move.before, removed.before);
    EXPECT_EQ(move.after, added.after);
    EXPECT_EQ(reviewed[1], other);

    // This addition keeps the hash made from its own path, so nothing links it to the deletion and
    // both facts survive.
    auto different_hash = fact("a/new.docx", ChangeOperation::Added);
    EXPECT_EQ(pair_moves(std::vector{removed, different_hash}).size(), 2U);
    // Here the hash still agrees and only the mapping differs, which must be enough to prevent the
    // pairing.
    auto other_mapping = added;
    other_mapping.mapping_id = "m-2";
    auto unpaired = pair_moves(std::vector{removed, other_mapping});
    ASSERT_EQ(unpaired.size(), 2U);
    EXPECT_EQ(unpaired[0].operation, ChangeOperation::Deleted);
    EXPECT_EQ(unpaired[1].operation, ChangeOperation::Added);
}

TEST(PairMoves, OnlyTheFirstAdditionPairsAndEachOnlyOnce) {
    auto removed = fact("a/old.md", ChangeOperation::Deleted);
    auto first = fact("a/first.md", ChangeOperation::Added);
    auto second = fact("a/second.md", ChangeOperation::Added);
    first.after->hash = removed.before->hash;
    second.after->hash = removed.before->hash;
    auto reviewed = pair_moves(std::vector{second, removed, first});
    // "second" comes first in the list, so it is the partner; "first" stays an addition.
    ASSERT_EQ(reviewed.size(), 2U);
    EXPECT_EQ(reviewed[0].path, "a/second.md");
    EXPECT_EQ(reviewed[0].operation, ChangeOperation::Renamed);
    EXPECT_EQ(reviewed[1].path, "a/first.md");
    EXPECT_EQ(reviewed[1].operation, ChangeOperation::Added);

    // Two deletions of the same content claim two different additions.
    auto removed_too = fact("a/old2.md", ChangeOperation::Deleted);
    removed_too.before->hash = removed.before->hash;
    // Deletions choose in list order. The first takes first.md, and the second, though its hash
    // fits that file as well, has to move on to second.md because an addition can be used once.
    auto both = pair_moves(std::vector{removed, removed_too, first, second});
    ASSERT_EQ(both.size(), 2U);
    EXPECT_EQ(both[0].previous_path, "a/old.md");
    EXPECT_EQ(both[0].path, "a/first.md");
    EXPECT_EQ(both[1].previous_path, "a/old2.md");
    EXPECT_EQ(both[1].path, "a/second.md");
}

// The format word is expected to come from the last extension of the file name, without regard to
// ASCII case. A dot in a directory name, a leading dot as in ".env", a trailing dot and an
// extension that is not UTF-8 all give "extensionless".
TEST(FileFormat, Table) {
    using enum FormatClass;
    struct Case {
        std::string path;
        std::string_view word;
        FormatClass format_class;
    };
    const std::vector<Case> cases = {
        {"docs/file.PDF", "pdf", Readable},         {"Makefile", "extensionless", Neither},
        {"a/.env", "extensionless", Neither},       {"notes.", "extensionless", Neither},
        {"a.b/Makefile", "extensionless", Neither}, {"archive.tar.gz", "archive", Unsupported},
        {"photo.bmp", "unknown", Unsupported},      {"diagram.png", "image", Neither},
        {"x/readme.MD", "markdown", Readable},      {"data.TSV", "csv", Readable},
        {"app.svelte", "text", Readable},           {"map.excalidraw", "knowledge_map", Neither},
        {"state.db-wal", "database", Unsupported},  {"talk.key", "presentation", Unsupported},
        {"name.\xff", "extensionless", Neither},    {"名单.XLSX", "xlsx", Readable},
        {"报告.ＰＤＦ", "unknown", Unsupported},  // only ASCII letters fold
    };
    // The path is printed with each failed check, since the line number alone does not tell which
    // row of the table failed.
    for (const auto& c : cases) {
        auto format = file_format_of(c.path);
        EXPECT_EQ(format.word, c.word) << c.path;
        EXPECT_EQ(format.format_class, c.format_class) << c.path;
    }
}

// Runs one fact of each interesting kind through a worker without answers. What counts is which
// files it was asked about, and that a file it did not read still has evidence.
TEST(BuildReview, WhichFilesReachTheWorker) {
    ScriptedWorker worker;
    const std::vector<ChangeFact> facts = {
        modified("k/plan.md", KnowledgeBase),        modified("s/plan.md", SharedFiles),
        modified("s/data.csv", SharedFiles),         modified("s/run.sh", SharedFiles),
        modified("k/report.pdf", KnowledgeBase),     modified("s/report.pdf", SharedFiles),
        modified("s/sheet.xlsx", SharedFiles),       modified("k/deck.pptx", KnowledgeBase),
        modified("k/photo.png", KnowledgeBase),      fact("k/new.md", ChangeOperation::Added),
        fact("k/gone.md", ChangeOperation::Deleted),
    };
    auto review = build(facts, StagedChanges::No, &worker);
    // Six of the eleven facts are sent. The PDF and the workbook are passed over in the shared
    // area while their text neighbours go through; the image, the addition and the deletion are
    // not sent either.
    EXPECT_EQ(worker.calls, (std::vector<std::string>{"k/plan.md", "s/plan.md", "s/data.csv",
                                                      "s/run.sh", "k/report.pdf", "k/deck.pptx"}));
    EXPECT_EQ(worker.call_files.front(),
              (std::pair<fs::path, fs::path>{"/old/k/plan.md", "/new/k/plan.md"}));
    // The shared PDF gets metadata evidence with its sizes.
    const ChangeEvidence& shared_pdf = review.evidence[5];
    EXPECT_EQ(shared_pdf.path, "s/report.pdf");
    EXPECT_EQ(shared_pdf.kind, "file_change");
    EXPECT_EQ(shared_pdf.parser, "metadata");
    EXPECT_EQ(shared_pdf.file_format, "pdf");
    EXPECT_EQ(shared_pdf.area, "项目资料");
    EXPECT_EQ(shared_pdf.before, "1.0 KiB");
    EXPECT_EQ(shared_pdf.after, "2.0 KiB");
    EXPECT_EQ(review.evidence[9].before, std::nullopt) << "an addition has no before size";
    EXPECT_EQ(review.evidence[9].after, "2.0 KiB");
    EXPECT_EQ(review.evidence[10].after, std::nullopt);
}

// The limit counts attempts, not successes. The first twelve files use it up with failures, so the
// thirteenth is not asked about although an answer is waiting for it.
TEST(BuildReview, AtMostTwelveWorkerCallsEvenWhenAllFail) {
    ScriptedWorker worker;
    std::vector<ChangeFact> facts;
    for (int i = 0; i < 13; ++i) {
        facts.push_back(modified("k/n" + std::to_string(i) + ".md"));
    }
    worker.answers["k/n12.md"] = DocumentDiff{{worker_item("a", "b")}, {}, false};
    auto review = build(facts, StagedChanges::No, &worker);
    EXPECT_EQ(worker.calls.size(), 12U);
    // Would be 1 if failed calls were left out of the limit, because k/n12.md is the one file with
    // a usable answer.
    EXPECT_EQ(review.coverage.content_reviewed, 0U);
    EXPECT_EQ(review.coverage.metadata_only, 13U);
    EXPECT_EQ(review.evidence.back().parser, "metadata");
}

// A diff without evidence is treated like a failure: the file was asked about, but nothing in it
// can be shown, so it counts as metadata only.
TEST(BuildReview, EmptyDiffAndErrorsCountAsCallsAndFallBackToMetadata) {
    ScriptedWorker worker;
    worker.answers["k/a.md"] = DocumentDiff{};
    worker.answers["k/b.md"] = std::unexpected(ReviewWorkerError::WorkerTimedOut);
    worker.answers["k/c.md"] = std::unexpected(ReviewWorkerError::UnsupportedFileType);
    auto review = build({modified("k/a.md"), modified("k/b.md"), modified("k/c.md")},
                        StagedChanges::No, &worker);
    EXPECT_EQ(worker.calls.size(), 3U);
    // The unsupported count stays 0 even though the worker answered UnsupportedFileType for
    // k/c.md. It goes by the file's format, and Markdown is a readable one.
    EXPECT_EQ(review.coverage,
              (ReviewCoverage{.total_files = 3,
                              .content_reviewed = 0,
                              .metadata_only = 3,
                              .unsupported = 0,
                              .truncated = false,
                              .note = "本次仅依据文件路径、类型和大小生成审阅。"}));
    for (const auto& item : review.evidence) {
        EXPECT_EQ(item.parser, "metadata");
    }
}

// Thirty additions give thirty items, of which the list keeps the first 24. The total and the
// coverage figures must still speak of all thirty.
TEST(BuildReview, EvidenceListKeepsTwentyFourAndCountsAll) {
    std::vector<ChangeFact> facts;
    for (int i = 0; i < 30; ++i) {
        facts.push_back(fact("k/f" + std::to_string(i) + ".bin", ChangeOperation::Added));
    }
    auto review = build(facts);
    EXPECT_EQ(review.evidence.size(), 24U);
    EXPECT_EQ(review.evidence_total, 30U);
    EXPECT_TRUE(review.coverage.truncated);
    EXPECT_EQ(review.coverage.total_files, 30U);
    EXPECT_EQ(review.coverage.unsupported, 30U);
    // Index 23 is the twenty-fourth file, which shows that the list keeps the front of the input
    // and drops the tail.
    EXPECT_EQ(review.evidence.back().path, "k/f23.bin");
    // Takes the text after the last line break, which works because the message ends without one.
    // The message prints 12 items, so 30 - 12 = 18 are left, including those the list itself has
    // dropped.
    EXPECT_EQ(review.git_commit_message().substr(review.git_commit_message().rfind('\n') + 1),
              "- 另有 18 处证据，请在 Kestravon 中查看。");
}

// The thirty items of the first document already overflow the list. The second file has no answer
// and adds one metadata item, so the total is 31 although that item is not stored.
TEST(BuildReview, WorkerItemsBeyondTheListAreCountedAndMarkTruncation) {
    ScriptedWorker worker;
    std::vector<DocumentEvidence> items;
    for (int i = 0; i < 30; ++i) {
        items.push_back(worker_item("old " + std::to_string(i), "new " + std::to_string(i)));
    }
    worker.answers["k/long.md"] = DocumentDiff{items, {}, false};
    auto review = build({modified("k/long.md"), modified("k/n1.txt")}, StagedChanges::No, &worker);
    EXPECT_EQ(review.evidence.size(), 24U);
    EXPECT_EQ(review.evidence_total, 31U);
    EXPECT_TRUE(review.coverage.truncated);
    EXPECT_EQ(review.summary, "项目知识 2 项；识别 31 处可追溯差异；已生成可追溯版本。");
    // Coverage is counted per file and not per stored item, so the second file appears in the note
    // even though the list has no room for its evidence.
    EXPECT_EQ(review.coverage.note, "已读取 1 个文件的内容；其余 1 个变化依据元数据审阅。");
}

// Follows worker items field by field into the review: trimming, cutting, values that are not
// strings, the wording of locations and confidence as a whole percentage.
TEST(BuildReview, WorkerEvidenceItem) {
    ScriptedWorker worker;
    // Holds a name the review does not know, "zone", and an object as a value, "row". The first
    // must vanish from the location and the second appear as compact JSON.
    support::json::Value location =
        support::json::parse_strict(R"({"after_lines":"3-4","zone":"x","sheet":"Q1","cell":"B2",)"
                                    R"("page":2,"row":{"n":1}})")
            .value();
    DocumentDiff diff;
    diff.evidence = {
        worker_item("  旧值  ", std::nullopt, 0.875, location),
        worker_item(std::nullopt, std::string(300, 'z'), 1.2,
                    support::json::parse_strict(R"({"zone":"x"})").value()),
        worker_item("a", "b", -0.3),
        worker_item("a", "b", std::nan("")),
    };
    // Replaces the string by a number, to show that a value of another type is written out as JSON
    // instead of being dropped.
    diff.evidence[2].before = support::json::Value(3.5);
    diff.truncated = true;
    worker.answers["k/sheet.xlsx"] = diff;
    auto review = build({modified("k/sheet.xlsx")}, StagedChanges::No, &worker);
    ASSERT_EQ(review.evidence.size(), 4U);
    const ChangeEvidence& first = review.evidence[0];
    EXPECT_EQ(first.mapping_id, "m-1");
    EXPECT_EQ(first.area, "项目知识");
    EXPECT_EQ(first.kind, "text_changed");
    EXPECT_EQ(first.parser, "fake_text");
    EXPECT_EQ(first.file_format, "xlsx");
    EXPECT_EQ(first.origin, ChangeOrigin::Local);
    // The expected order is sheet, cell, page, row, new lines. That is neither the order of the
    // source text nor alphabetical, so the review must impose it itself.
    EXPECT_EQ(first.location, R"(工作表 Q1 · 单元格 B2 · 页 2 · 行 {"n":1} · 新行 3-4)");
    EXPECT_EQ(first.before, "旧值");
    EXPECT_EQ(first.after, std::nullopt);
    // 0.875 is 87.5 percent and rounds up to 88. Of the other items, 1.2 is capped at 100, while
    // -0.3 and a value that is not a number both give 0.
    EXPECT_EQ(first.confidence, 88);
    EXPECT_FALSE(first.redacted);
    EXPECT_EQ(review.evidence[1].location, "") << "only unknown location names";
    // The 300 characters are cut to 240 and the ellipsis comes on top, so a cut value is 241
    // characters long.
    EXPECT_EQ(review.evidence[1].after, std::string(240, 'z') + "…");
    EXPECT_EQ(review.evidence[1].confidence, 100);
    EXPECT_EQ(review.evidence[2].location, std::nullopt) << "no location entries";
    EXPECT_EQ(review.evidence[2].before, "3.5");
    EXPECT_EQ(review.evidence[2].confidence, 0);
    EXPECT_EQ(review.evidence[3].confidence, 0);
    // Four items are far from filling the list, so the mark can come only from the worker's own
    // flag. The note below still speaks of full coverage, as it counts files.
    EXPECT_TRUE(review.coverage.truncated) << "the worker cut its own evidence short";
    EXPECT_EQ(review.coverage.note, "已读取全部变化文件的结构化内容。");
}

// Compares a whole review and its whole message at once, so a change in a field that no other test
// looks at is noticed here.
TEST(BuildReview, GoldenContractReview) {
    ScriptedWorker worker;
    auto contract = modified("k/合同.docx");
    auto review = build({contract}, StagedChanges::No, &worker);
    ChangeReview expected;
    expected.title = "更新合同法务：合同.docx";
    expected.summary = "项目知识 1 项；已核对文件属性；已生成可追溯版本。";
    // Fields that are not set here, such as kind, parser and confidence, are compared through
    // their defaults. Changing a default in ChangeEvidence can therefore break this test.
    ChangeEvidence evidence;
    evidence.mapping_id = "m-1";
    evidence.area = "项目知识";
    evidence.path = "k/合同.docx";
    evidence.operation = ChangeOperation::Modified;
    evidence.origin = ChangeOrigin::Local;
    evidence.file_format = "docx";
    evidence.before = "1.0 KiB";
    evidence.after = "2.0 KiB";
    expected.evidence = {evidence};
    expected.evidence_total = 1;
    expected.coverage = {.total_files = 1,
                         .content_reviewed = 0,
                         .metadata_only = 1,
                         .unsupported = 0,
                         .truncated = false,
                         .note = "本次仅依据文件路径、类型和大小生成审阅。"};
    expected.business_categories = {"合同法务"};
    expected.business_impact = "合同、法律责任或签署依据发生变化；建议由对应负责人确认。";
    expected.importance = ChangeImportance::KnowledgeCandidate;
    expected.knowledge_status = KnowledgeStatus::Suggested;
    // Follows from the file name alone: "合同" puts the review into 合同法务, which is one of the
    // confidential categories, and no restricted keyword occurs.
    expected.sensitivity = SensitivityLevel::Confidential;
    EXPECT_EQ(review, expected);
    EXPECT_EQ(worker.calls, std::vector<std::string>{"k/合同.docx"});
    // There is no line for the risk because the review has none. An absent part leaves no empty
    // line behind.
    EXPECT_EQ(review.git_commit_message(),
              "更新合同法务：合同.docx\n"
              "\n"
              "Kestravon 本地证据审阅（rules_v2）。\n"
              "\n"
              "项目知识 1 项；已核对文件属性；已生成可追溯版本。\n"
              "涉及领域：合同法务\n"
              "业务影响：合同、法律责任或签署依据发生变化；建议由对应负责人确认。\n"
              "审阅覆盖：本次仅依据文件路径、类型和大小生成审阅。\n"
              "\n"
              "变更证据：\n"
              "- [更新][docx] k/合同.docx: 1.0 KiB → 2.0 KiB");
}

// Each row builds a review of its own and fixes how important it is. The rows come in near pairs,
// such as three plain files against four, so that each one isolates the single condition that tips
// the result.
TEST(BuildReview, ImportanceAndKnowledgeStatus) {
    using enum ChangeImportance;
    struct Case {
        std::string name;
        std::vector<ChangeFact> facts;
        ChangeImportance importance;
    };
    auto added = [](std::string path, store::WorkspaceMappingKind area = KnowledgeBase) {
        return fact(std::move(path), ChangeOperation::Added, area);
    };
    // A marker such as "worklog" in the path bars a file from becoming a knowledge candidate but
    // does not silence the rest: the first row is still Important through its category. Among
    // several files, one candidate that is not ignored decides the result.
    const std::vector<Case> cases = {
        {"ignored marker but important category",
         {added("project-files/worklog/合同.md", SharedFiles)},
         Important},
        {"three plain files", {added("k/n1.txt"), added("k/n2.txt"), added("k/n3.txt")}, Routine},
        {"four plain files",
         {added("k/n1.txt"), added("k/n2.txt"), added("k/n3.txt"), added("k/n4.txt")},
         Important},
        {"a deletion", {fact("k/n1.txt", ChangeOperation::Deleted)}, Important},
        {"a conflict", {fact("k/n1.txt", ChangeOperation::Conflicted)}, Important},
        {"code context", {added("c/main.py", CodeContext)}, Important},
        {"a category that is not important", {added("k/品牌手册.md")}, Routine},
        {"a candidate keyword", {added("s/Roadmap-2025.md", SharedFiles)}, KnowledgeCandidate},
        {"knowledge keyword in the knowledge base", {added("k/核心团队.md")}, KnowledgeCandidate},
        {"knowledge keyword elsewhere", {added("s/核心团队.md", SharedFiles)}, Routine},
        {"ignored marker wins", {added("k/inbox/决策.md"), added("k/tmp/决策.md")}, Routine},
        {"one candidate among ignored",
         {added("k/草稿/决策.md"), added("k/决策.md")},
         KnowledgeCandidate},
    };
    for (const auto& c : cases) {
        auto review = build(c.facts);
        EXPECT_EQ(review.importance, c.importance) << c.name;
        // The status has no rule of its own to test; it must be Suggested exactly when the
        // importance is KnowledgeCandidate.
        EXPECT_EQ(review.knowledge_status, c.importance == KnowledgeCandidate
                                               ? KnowledgeStatus::Suggested
                                               : KnowledgeStatus::NotApplicable)
            << c.name;
    }
    // Lower-casing is full Unicode: an upper-case keyword still counts.
    EXPECT_EQ(build({added("k/POLICY.md")}).importance, KnowledgeCandidate);
    // "k/inbox/决策.md" is ignored only through "/inbox/", with its slashes.
    EXPECT_EQ(build({added("inbox/决策.md")}).importance, KnowledgeCandidate);
}

// With staged changes the title announces items to be checked, and the summary ends by saying that
// local content has not been overwritten, in place of the usual words about a traceable version.
TEST(BuildReview, StagedConflicts) {
    auto review = build(
        {fact("k/a.md", ChangeOperation::Conflicted), fact("k/b.md", ChangeOperation::Conflicted)},
        StagedChanges::Yes);
    EXPECT_EQ(review.title, "发现需要核对的项目变化：2 项");
    EXPECT_EQ(review.summary, "项目知识 2 项；已核对文件属性；已安全暂存，尚未覆盖本地内容。");
    EXPECT_EQ(review.risk, "两端变化尚未自动合并，Kestravon 已暂停覆盖并保留待核对版本。");
    // A conflict alone, without staging, gives the same risk.
    EXPECT_EQ(build({fact("k/a.md", ChangeOperation::Conflicted), modified("k/secret.md")}).risk,
              "两端变化尚未自动合并，Kestravon 已暂停覆盖并保留待核对版本。");
}

// The word "password" in a path hides the sizes of that file and makes the whole review
// Restricted, while the evidence of its neighbour stays readable.
TEST(BuildReview, RestrictedPathRedactsOnlyItsOwnMetadata) {
    auto review = build({modified("k/n1.txt"), modified("k/password-list.txt")});
    ASSERT_EQ(review.evidence.size(), 2U);
    EXPECT_FALSE(review.evidence[0].redacted);
    EXPECT_EQ(review.evidence[0].after, "2.0 KiB");
    EXPECT_TRUE(review.evidence[1].redacted);
    EXPECT_EQ(review.evidence[1].before, "[敏感内容已隐藏]");
    EXPECT_EQ(review.evidence[1].after, "[敏感内容已隐藏]");
    EXPECT_EQ(review.sensitivity, SensitivityLevel::Restricted);
    EXPECT_EQ(review.risk,
              "本次涉及身份、账户、凭据或其他严格敏感材料；内容证据已隐藏，请核对仓库访问范围。");
    // The same files, now staged: the risk holds a single message, and the one about unmerged
    // changes wins over the one about sensitive material.
    EXPECT_EQ(
        build({modified("k/n1.txt"), modified("k/password-list.txt")}, StagedChanges::Yes).risk,
        "两端变化尚未自动合并，Kestravon 已暂停覆盖并保留待核对版本。");
}

// A single item with a token prefix must hide every item of its document, including the one that
// comes before it.
TEST(BuildReview, RestrictedContentRedactsTheWholeDocument) {
    ScriptedWorker worker;
    worker.answers["k/n1.md"] = DocumentDiff{{worker_item("plain", "text")}, {}, false};
    worker.answers["k/n2.md"] =
        DocumentDiff{{worker_item("intro", "opening words"),
                      worker_item(std::nullopt, "deploy with ghp_abcdef0123456789"),
                      worker_item("closing", "last words")},
                     {},
                     false};
    worker.answers["k/n3.md"] = DocumentDiff{{worker_item("more", "words")}, {}, false};
    auto review = build({modified("k/n1.md"), modified("k/n2.md"), modified("k/n3.md")},
                        StagedChanges::No, &worker);
    ASSERT_EQ(review.evidence.size(), 5U);
    EXPECT_FALSE(review.evidence[0].redacted) << "an earlier document stays readable";
    EXPECT_EQ(review.evidence[0].after, "text");
    // Items 1 to 3 belong to k/n2.md and item 4 to k/n3.md. The harmless words of the last
    // document are expected to be hidden as well, because it follows a restricted one.
    for (std::size_t i = 1; i <= 4; ++i) {
        EXPECT_TRUE(review.evidence[i].redacted) << i;
        EXPECT_NE(review.evidence[i].after, std::nullopt) << i;
        EXPECT_EQ(review.evidence[i].after, "[敏感内容已隐藏]") << i;
    }
    EXPECT_EQ(review.evidence[1].before, "[敏感内容已隐藏]");
    EXPECT_EQ(review.evidence[2].before, std::nullopt) << "an absent value stays absent";
    // The commit message leaves the application with the repository, so it is searched separately:
    // neither the token nor the plain words beside it may appear, while the earlier document still
    // shows its change.
    auto message = review.git_commit_message();
    EXPECT_EQ(message.find("opening words"), std::string::npos) << message;
    EXPECT_EQ(message.find("ghp_"), std::string::npos) << message;
    EXPECT_NE(message.find("plain → text"), std::string::npos) << message;
    EXPECT_EQ(review.sensitivity, SensitivityLevel::Restricted);
}

// The paths hold no keyword, so categories and sensitivity can come only from the evidence text:
// "合同" in the old value and "报价" inside a JSON object in the new one.
TEST(BuildReview, EvidenceTextAddsCategoriesAndSensitivity) {
    ScriptedWorker worker;
    DocumentDiff diff;
    diff.evidence = {worker_item("旧的合同条款", std::nullopt)};
    diff.evidence[0].after = support::json::parse_strict(R"({"amount":"报价 12 万"})").value();
    worker.answers["k/n1.md"] = diff;
    auto review = build({modified("k/n1.md"), modified("k/n2.md")}, StagedChanges::No, &worker);
    // Listed in byte order, which for these names is neither the order of discovery nor a matter
    // of locale.
    EXPECT_EQ(review.business_categories, (std::vector<std::string>{"合同法务", "定价财务"}));
    EXPECT_EQ(review.sensitivity, SensitivityLevel::Confidential);
    EXPECT_EQ(review.evidence[0].after, R"({"amount":"报价 12 万"})");
    // The same contract word in a knowledge base path made the golden review a knowledge
    // candidate; found in the content alone, it makes this one Important.
    EXPECT_EQ(review.importance, ChangeImportance::Important);
}

// Fixes the fixed-wording parts of the review for typical mixes of files. An empty optional in a
// row is a check too: that sentence must be absent.
TEST(BuildReview, TitlesSummariesImpactsAndRisks) {
    struct Case {
        std::string name;
        std::vector<ChangeFact> facts;
        std::string title;
        std::string summary;
        std::optional<std::string> business_impact;
        std::optional<std::string> engineering_impact;
        std::optional<std::string> risk;
    };
    const std::string engineering = "检测到旧版代码快照变化；新版本应通过关联源定位原始工程仓库。";
    const std::string no_categories = "项目资料已更新，后续工作应以本次同步后的版本为准。";
    auto moved_from = fact("s/n1-old.md", ChangeOperation::Deleted, SharedFiles);
    auto moved_to = fact("s/n1.md", ChangeOperation::Added, SharedFiles);
    // With equal hashes the two facts merge into one move, which is why that row expects one item
    // in the summary, the title of a single file and the risk for moves instead of the one for
    // removals.
    moved_to.after->hash = moved_from.before->hash;
    // The summary names areas in a fixed order and not in that of the facts: the branding row
    // lists a knowledge base file first, yet 项目资料 leads. In the mixed row each category adds its
    // own clause, and the closing recommendation appears once.
    const std::vector<Case> cases = {
        {"one file without category",
         {fact("s/n1.txt", ChangeOperation::Added, SharedFiles)},
         "新增项目资料：n1.txt",
         "项目资料 1 项；已核对文件属性；已生成可追溯版本。",
         no_categories,
         std::nullopt,
         std::nullopt},
        {"one deleted file at the top level",
         {fact("n1.txt", ChangeOperation::Deleted, SharedFiles)},
         "移除项目资料：n1.txt",
         "项目资料 1 项；已核对文件属性；已生成可追溯版本。",
         no_categories,
         std::nullopt,
         "本次包含文件移除，请确认内容不再作为项目依据。"},
        {"a move",
         {moved_from, moved_to},
         "移动项目资料：n1.md",
         "项目资料 1 项；已核对文件属性；已生成可追溯版本。",
         no_categories,
         std::nullopt,
         "本次识别到文件移动或重命名，请确认引用路径已同步更新。"},
        {"one category over several files",
         {modified("k/品牌.md"), modified("s/brand.txt", SharedFiles)},
         "更新市场品牌：2 项内容",
         "项目资料 1 项、项目知识 1 项；已核对文件属性；已生成可追溯版本。",
         "市场、品牌或对外传播材料发生变化；建议由对应负责人确认。",
         std::nullopt,
         std::nullopt},
        {"one area",
         {modified("s/n1.txt", SharedFiles), modified("s/n2.txt", SharedFiles)},
         "更新共享材料：2 项内容",
         "项目资料 2 项；已核对文件属性；已生成可追溯版本。",
         no_categories,
         std::nullopt,
         std::nullopt},
        {"code context only",
         {modified("c/n1.py", CodeContext), modified("c/n2.py", CodeContext)},
         "更新历史快照：2 项内容",
         "历史快照 2 项；已核对文件属性；已生成可追溯版本。",
         std::nullopt,
         engineering,
         std::nullopt},
        {"mixed areas and categories",
         {modified("s/合同.docx", SharedFiles), modified("k/预算.xlsx"),
          modified("c/n1.py", CodeContext)},
         "同步项目上下文：3 项变化",
         "项目资料 1 项、项目知识 1 项、历史快照 1 项；已核对文件属性；已生成可追溯版本。",
         "合同、法律责任或签署依据发生变化；报价、成本、付款或财务依据发生变化；"
         "建议由对应负责人确认。",
         engineering,
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto review = build(c.facts);
        EXPECT_EQ(review.title, c.title) << c.name;
        EXPECT_EQ(review.summary, c.summary) << c.name;
        EXPECT_EQ(review.business_impact, c.business_impact) << c.name;
        EXPECT_EQ(review.engineering_impact, c.engineering_impact) << c.name;
        EXPECT_EQ(review.risk, c.risk) << c.name;
        EXPECT_EQ(review.generator, "rules_v2") << c.name;
    }
}

// Only k/n1.md has an answer; all other files end up as metadata. The rows differ in why that
// happens, and the note has to name the reason.
TEST(BuildReview, CoverageNotes) {
    ScriptedWorker worker;
    worker.answers["k/n1.md"] = DocumentDiff{{worker_item("a", "b")}, {}, false};
    struct Case {
        std::vector<ChangeFact> facts;
        std::string note;
        std::uint64_t unsupported;
    };
    // .zip and .bmp count as unsupported, while .png and a file without extension merely have no
    // content to read. The latter are covered by the metadata wording and leave the unsupported
    // count at 0.
    const std::vector<Case> cases = {
        {{modified("k/n1.md")}, "已读取全部变化文件的结构化内容。", 0},
        {{modified("k/n1.md"), modified("k/n2.zip"), modified("k/n3.bmp")},
         "已读取 1 个文件的内容；2 个文件格式暂不支持内容解析。",
         2},
        {{modified("k/n1.md"), modified("k/n2.png")},
         "已读取 1 个文件的内容；其余 1 个变化依据元数据审阅。",
         0},
        {{modified("k/n2.zip"), modified("k/n3.png")},
         "本次仅生成元数据审阅；其中 1 个文件格式暂不支持内容解析。",
         1},
        {{modified("k/n3.png"), modified("k/Makefile")},
         "本次仅依据文件路径、类型和大小生成审阅。",
         0},
    };
    for (const auto& c : cases) {
        auto review = build(c.facts, StagedChanges::No, &worker);
        EXPECT_EQ(review.coverage.note, c.note);
        EXPECT_EQ(review.coverage.unsupported, c.unsupported) << c.note;
        // Each file is either read or covered by metadata. Unsupported files are part of the
        // metadata figure, so adding them as a third term would count them twice.
        EXPECT_EQ(review.coverage.total_files,
                  review.coverage.content_reviewed + review.coverage.metadata_only);
    }
}

// Builds twice from the same facts and answers. State carried over from the first run, or a result
// that depends on anything but its input, would make the two reviews differ.
TEST(BuildReview, SameInputsGiveTheSameReview) {
    ScriptedWorker worker;
    worker.answers["k/n1.md"] = DocumentDiff{{worker_item("a", "合同")}, {}, false};
    const std::vector<ChangeFact> facts = {modified("k/n1.md"),
                                           modified("s/报价.xlsx", SharedFiles),
                                           fact("k/n2.md", ChangeOperation::Deleted)};
    const auto copy = facts;
    auto first = build(facts, StagedChanges::No, &worker);
    auto second = build(facts, StagedChanges::No, &worker);
    EXPECT_EQ(first, second);
    EXPECT_EQ(facts, copy) << "the facts are not changed";
}

// The whole path: real files, the fake worker program, the review and its commit message.
TEST(BuildReview, WithTheFakeWorkerProgram) {
    const testing::TempDir dir;
    testing::write_file(dir / "old.md", "# 计划\n价格 10 元\n");
    testing::write_file(dir / "new.md", "# 计划\n价格 12 元\n");
    auto plan = modified("k/plan.md");
    // Only the paths are pointed at the written files; hashes and sizes remain those of the
    // builder and do not describe the real content.
    plan.before->file_path = dir / "old.md";
    plan.after->file_path = dir / "new.md";
    const fs::path program = testing::fake_review_worker();
    // Captures the program path by reference, so the function may be used only within this test.
    ReviewWorker worker = [&](const fs::path& before, const fs::path& after,
                              std::string_view path) {
        return document_review::extract_with_executable(program, before, after, path);
    };
    auto review = build_change_review_with(std::vector{plan}, StagedChanges::No, worker);
    ASSERT_TRUE(review.has_value());
    EXPECT_EQ(review->coverage.content_reviewed, 1U);
    ASSERT_EQ(review->evidence.size(), 1U);
    EXPECT_EQ(review->evidence[0].location, "新行 2");
    // Comes from "价格" in the changed line, as the path holds no keyword; the content has travelled
    // from the file through the program into the classification.
    EXPECT_EQ(review->business_categories, std::vector<std::string>{"定价财务"});
    // Shows the full form of an evidence line, with the location between the path and the two
    // values.
    EXPECT_NE(review->git_commit_message().find(
                  "- [更新][markdown] k/plan.md · 新行 2: 价格 10 元 → 价格 12 元"),
              std::string::npos)
        << review->git_commit_message();
}

}  // namespace
}  // namespace kestravon::change_review
