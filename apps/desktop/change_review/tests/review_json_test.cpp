#include "kestravon/change_review/change_review.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestravon::change_review {
namespace {

support::json::Value parse(std::string_view text) {
    auto value = support::json::parse_strict(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(support::json::Value());
}

TEST(ReviewEnumerations, WriteTheirWords) {
    EXPECT_EQ(support::json::write_compact(to_json(ChangeOperation::Added)), R"("added")");
    EXPECT_EQ(support::json::write_compact(to_json(ChangeOperation::Renamed)), R"("renamed")");
    EXPECT_EQ(support::json::write_compact(to_json(ChangeOrigin::Github)), R"("github")");
    EXPECT_EQ(support::json::write_compact(to_json(ChangeImportance::KnowledgeCandidate)),
              R"("knowledge_candidate")");
    EXPECT_EQ(support::json::write_compact(to_json(KnowledgeStatus::NotApplicable)),
              R"("not_applicable")");
    EXPECT_EQ(support::json::write_compact(to_json(SensitivityLevel::Confidential)),
              R"("confidential")");
}

TEST(ReviewEnumerations, ReadEveryWordBackInBothForms) {
    for (auto op : {ChangeOperation::Added, ChangeOperation::Modified, ChangeOperation::Deleted,
                    ChangeOperation::Conflicted, ChangeOperation::Renamed}) {
        EXPECT_EQ(read_change_operation(to_json(op)), op);
        support::json::Value object = support::json::Value::object();
        object[std::string(change_operation_word(op))] = nullptr;
        EXPECT_EQ(read_change_operation(object), op);
    }
    for (auto origin :
         {ChangeOrigin::Local, ChangeOrigin::Github, ChangeOrigin::Both, ChangeOrigin::Unknown}) {
        EXPECT_EQ(read_change_origin(to_json(origin)), origin);
    }
    for (auto importance : {ChangeImportance::Routine, ChangeImportance::Important,
                            ChangeImportance::KnowledgeCandidate}) {
        EXPECT_EQ(read_change_importance(to_json(importance)), importance);
    }
    for (auto status : {KnowledgeStatus::NotApplicable, KnowledgeStatus::Suggested}) {
        EXPECT_EQ(read_knowledge_status(to_json(status)), status);
    }
    for (auto level :
         {SensitivityLevel::Normal, SensitivityLevel::Confidential, SensitivityLevel::Restricted}) {
        EXPECT_EQ(read_sensitivity_level(to_json(level)), level);
    }
    EXPECT_EQ(read_change_origin(parse(R"({"github": null})")), ChangeOrigin::Github);
}

TEST(ReviewEnumerations, RefuseOtherForms) {
    const std::vector<std::string> refused = {
        R"("Added")",       // case matters
        R"("moved")",       // not a word of the table
        R"("")",            //
        R"(0)",             // the value, not the word
        R"(null)",          //
        R"(["added"])",     //
        R"({"added": 1})",  // the object form's value must be null
        R"({"added": null, "deleted": null})",
        R"({})",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(read_change_operation(parse(text)).has_value()) << text;
    }
    auto error = read_change_operation(parse(R"("moved")"));
    ASSERT_FALSE(error.has_value());
    for (std::string_view word : {"added", "modified", "deleted", "conflicted", "renamed"}) {
        EXPECT_NE(error.error().message.find(word), std::string::npos)
            << "the message names the expected words: " << error.error().message;
    }
}

TEST(ChangeEvidenceJson, WritesEveryKeyInOrderWithNulls) {
    ChangeEvidence evidence;
    evidence.mapping_id = "m-1";
    evidence.area = "项目资料";
    evidence.path = "files/报价.xlsx";
    evidence.operation = ChangeOperation::Added;
    evidence.origin = ChangeOrigin::Local;
    evidence.file_format = "xlsx";
    evidence.after = "12.5 KiB";
    EXPECT_EQ(support::json::write_compact(to_json(evidence)),
              R"({"mappingId":"m-1","area":"项目资料","path":"files/报价.xlsx",)"
              R"("previousPath":null,"operation":"added","origin":"local","kind":"file_change",)"
              R"("fileFormat":"xlsx","location":null,"before":null,"after":"12.5 KiB",)"
              R"("confidence":100,"parser":"metadata","redacted":false})");
}

TEST(ChangeEvidenceJson, MinimalObjectTakesTheDefaults) {
    auto read = read_change_evidence(
        parse(R"({"mappingId":"m","area":"项目知识","path":"k/a.md","operation":"modified"})"));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ChangeEvidence expected;
    expected.mapping_id = "m";
    expected.area = "项目知识";
    expected.path = "k/a.md";
    expected.operation = ChangeOperation::Modified;
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(read->origin, ChangeOrigin::Unknown);
    EXPECT_EQ(read->kind, "file_change");
    EXPECT_EQ(read->file_format, "unknown");
    EXPECT_EQ(read->parser, "metadata");
    EXPECT_EQ(read->confidence, 100);
    EXPECT_FALSE(read->redacted);
    EXPECT_FALSE(read->previous_path || read->location || read->before || read->after);
    EXPECT_EQ(default_evidence_kind(), "file_change");
    EXPECT_EQ(default_file_format(), "unknown");
    EXPECT_EQ(default_parser(), "metadata");
}

TEST(ChangeEvidenceJson, RoundTripsAFullItem) {
    ChangeEvidence evidence;
    evidence.mapping_id = "m-2";
    evidence.area = "项目知识";
    evidence.path = "k/new.md";
    evidence.previous_path = "k/old.md";
    evidence.operation = ChangeOperation::Renamed;
    evidence.origin = ChangeOrigin::Both;
    evidence.kind = "heading_changed";
    evidence.file_format = "markdown";
    evidence.location = "章节 目标";
    evidence.before = "旧";
    evidence.after = "新";
    evidence.confidence = 0;
    evidence.parser = "md";
    evidence.redacted = true;
    auto text = support::json::write_compact(to_json(std::vector{evidence, evidence})).value();
    auto read = read_evidence_list(parse(text));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, (std::vector{evidence, evidence}));
}

TEST(ChangeEvidenceJson, ReaderCases) {
    const std::string base = R"("mappingId":"m","area":"a","path":"p")";
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"{" + base + "}", false},                         // no operation
        {"{" + base + R"(,"operation":"moved"})", false},  // unknown word
        {"{" + base + R"(,"operation":"added","confidence":256})", false},
        {"{" + base + R"(,"operation":"added","confidence":99.5})", false},
        {"{" + base + R"(,"operation":"added","confidence":-1})", false},
        {"{" + base + R"(,"operation":"added","confidence":255})", true},
        {"{" + base + R"(,"operation":"added","confidence":0})", true},
        {"{" + base + R"(,"operation":"added","origin":{"github":null}})", true},
        {"{" + base + R"(,"operation":"added","origin":"remote"})", false},
        {"{" + base + R"(,"operation":"added","previousPath":null,"location":null})", true},
        {"{" + base + R"(,"operation":"added","before":3})", false},
        {"{" + base + R"(,"operation":"added","redacted":"yes"})", false},
        {"{" + base + R"(,"operation":"added","kind":null})", false},
        {"{" + base + R"(,"operation":"added","extra":[1,2]})", true},   // unknown key skipped
        {R"({"mappingId":"m","area":"a","operation":"added"})", false},  // no path
        {R"({"area":"a","path":"p","operation":"added"})", false},       // no mapping id
        {R"({"mappingId":"m","path":"p","operation":"added"})", false},  // no area
        {R"({"mappingId":7,"area":"a","path":"p","operation":"added"})", false},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        auto read = read_change_evidence(parse(c.text));
        EXPECT_EQ(read.has_value(), c.accepted)
            << c.text << (read ? "" : ": " + read.error().message);
    }
    auto origin = read_change_evidence(
        parse("{" + base + R"(,"operation":"added","origin":{"github":null}})"));
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->origin, ChangeOrigin::Github);
    EXPECT_EQ(read_change_evidence(parse("{" + base + R"(,"operation":"added","confidence":255})"))
                  ->confidence,
              255);
}

TEST(ChangeEvidenceJson, KeyGivenTwiceIsRefusedByTheStrictParse) {
    EXPECT_FALSE(support::json::parse_strict(
                     R"({"mappingId":"m","area":"a","path":"p","path":"q","operation":"added"})")
                     .has_value());
}

TEST(ChangeEvidenceJson, OneBadElementFailsTheList) {
    const std::string good = R"({"mappingId":"m","area":"a","path":"p","operation":"added"})";
    const std::string no_path = R"({"mappingId":"m","area":"a","operation":"added"})";
    EXPECT_TRUE(read_evidence_list(parse("[" + good + "," + good + "]")).has_value());
    auto read = read_evidence_list(parse("[" + good + "," + good + "," + no_path + "]"));
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message.find("path"), std::string::npos) << read.error().message;
    EXPECT_FALSE(read_evidence_list(parse(good)).has_value()) << "not an array";
    EXPECT_TRUE(read_evidence_list(parse("[]"))->empty());
}

TEST(ReviewCoverageJson, WritesAndReadsAllSixKeys) {
    ReviewCoverage coverage{5, 2,    3,
                            1, true, "已读取 2 个文件的内容；1 个文件格式暂不支持内容解析。"};
    const std::string text = support::json::write_compact(to_json(coverage)).value();
    EXPECT_EQ(
        text,
        R"({"totalFiles":5,"contentReviewed":2,"metadataOnly":3,"unsupported":1,)"
        R"("truncated":true,"note":"已读取 2 个文件的内容；1 个文件格式暂不支持内容解析。"})");
    EXPECT_EQ(read_review_coverage(parse(text)), coverage);
    EXPECT_EQ(ReviewCoverage{}, (ReviewCoverage{.total_files = 0,
                                                .content_reviewed = 0,
                                                .metadata_only = 0,
                                                .unsupported = 0,
                                                .truncated = false,
                                                .note = ""}))
        << "the default";
}

TEST(ReviewCoverageJson, ReaderCases) {
    const std::string counts =
        R"("totalFiles":1,"contentReviewed":0,"metadataOnly":1,"unsupported":0)";
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"{" + counts + R"(,"truncated":false,"note":"n"})", true},
        {"{" + counts + R"(,"truncated":false})", false},  // no note
        {"{" + counts + R"(,"note":"n"})", false},         // no truncated
        {"{" + counts + R"(,"truncated":false,"note":"n","later":{"x":1}})", true},
        {R"({"totalFiles":1,"contentReviewed":0,"metadataOnly":1,"truncated":false,"note":""})",
         false},
        {R"({"totalFiles":-1,"contentReviewed":0,"metadataOnly":1,"unsupported":0,)"
         R"("truncated":false,"note":""})",
         false},
        {R"({"totalFiles":1.0,"contentReviewed":0,"metadataOnly":1,"unsupported":0,)"
         R"("truncated":false,"note":""})",
         false},
        {"{" + counts + R"(,"truncated":0,"note":"n"})", false},
        {"{" + counts + R"(,"truncated":false,"note":null})", false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        auto read = read_review_coverage(parse(c.text));
        EXPECT_EQ(read.has_value(), c.accepted)
            << c.text << (read ? "" : ": " + read.error().message);
    }
}

}  // namespace
}  // namespace kestravon::change_review
