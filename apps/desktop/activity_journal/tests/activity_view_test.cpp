/*
 * Checks the JSON form of an activity record in both directions: to_json writes it, read_activity
 * and read_activity_list read it back. Two fixtures carry the tests. full_record fills the
 * optional texts, and minimal_record is the exact value that kMinimalText must read as, so those
 * two have to change together. The tests of defaults, nulls and invalid values start from that
 * text and alter keys of the parsed value, which ties a failure to the key that was touched.
 */
#include "kestravon/activity_journal/activity_view.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestravon::activity_journal {
namespace {

// A text the test wrote itself; a parse failure throws and fails the test.
support::json::Value parse(std::string_view text) {
    return support::json::parse_strict(text).value();
}

// Fills each optional text and moves the record's own enumerations off their defaults, so that a
// field lost in writing or reading breaks the equality in ReadsWhatItWrites.
ActivityView full_record() {
    ActivityView view;
    view.id = "sync-1700000000123";
    view.kind = "sync_completed";
    view.workspace_id = "6f1c2a4e-8b7d-4c3a-9e21-0d5f6a7b8c9d";
    view.title = "更新了 2 个项目文件";
    view.summary = "报价单与合同已同步";
    view.importance = change_review::ChangeImportance::Important;
    view.knowledge_status = change_review::KnowledgeStatus::Suggested;
    view.business_impact = "影响报价";
    view.engineering_impact = "无";
    view.risk = "低";
    view.generated_by = "rules_v2";
    view.commit_id = "0123456789abcdef0123456789abcdef01234567";
    view.occurred_at = 1700000000123;
    change_review::ChangeEvidence evidence;
    evidence.mapping_id = "m-1";
    evidence.area = "项目资料";
    evidence.path = "files/报价.xlsx";
    evidence.operation = change_review::ChangeOperation::Modified;
    evidence.origin = change_review::ChangeOrigin::Local;
    view.evidence.push_back(evidence);
    // The total counts evidence that was produced, kept or not, so 30 beside a single stored item
    // is valid. The reader must keep the number and not derive it from the list's size.
    view.evidence_total = 30;
    // The counts fit together: 1 content_reviewed plus 1 metadata_only gives total_files 2, and
    // unsupported is a subset of metadata_only.
    view.coverage = change_review::ReviewCoverage{.total_files = 2,
                                                  .content_reviewed = 1,
                                                  .metadata_only = 1,
                                                  .unsupported = 0,
                                                  .truncated = true,
                                                  .note = "部分文件只核对了元数据"};
    // Ascending by UTF-8 bytes, the order a review keeps: 合 starts with E5 and 报 with E6.
    view.business_categories = {"合同", "报价"};
    view.sensitivity = change_review::SensitivityLevel::Confidential;
    return view;
}

// The fields a record without them reads back with.
ActivityView minimal_record() {
    // importance, knowledge_status and sensitivity stay unset because their initial values already
    // match the words routine, not_applicable and normal.
    ActivityView view;
    view.id = "sync-5";
    view.kind = "sync_checked";
    view.title = "已检查，没有新变化";
    view.summary = "没有变化";
    view.generated_by = "system";
    view.occurred_at = 5;
    return view;
}

// Holds the nine required keys, the same ones InvalidRecords removes one at a time. The other nine
// of the eighteen are left out, so reading this text exercises their defaults.
constexpr std::string_view kMinimalText =
    R"({"id":"sync-5","kind":"sync_checked","title":"已检查，没有新变化","summary":"没有变化",)"
    R"("importance":"routine","knowledgeStatus":"not_applicable","generatedBy":"system",)"
    R"("occurredAt":5,"evidence":[]})";

TEST(ActivityViewJson, WritesAllEighteenKeysInOrderWithNulls) {
    // Comparing the whole text pins the key order, the explicit nulls and the written defaults at
    // once; a reordered key fails here even though readers would accept it.
    EXPECT_EQ(support::json::write_compact(to_json(minimal_record())),
              R"({"id":"sync-5","kind":"sync_checked","workspaceId":null,)"
              R"("title":"已检查，没有新变化","summary":"没有变化","importance":"routine",)"
              R"("knowledgeStatus":"not_applicable","businessImpact":null,)"
              R"("engineeringImpact":null,"risk":null,"generatedBy":"system","commitId":null,)"
              R"("occurredAt":5,"evidence":[],"evidenceTotal":0,)"
              R"("coverage":{"totalFiles":0,"contentReviewed":0,"metadataOnly":0,)"
              R"("unsupported":0,"truncated":false,"note":""},"businessCategories":[],)"
              R"("sensitivity":"normal"})");

    support::json::Value full = to_json(full_record());
    std::vector<std::string> keys;
    // items() walks the object in its stored order, so comparing the collected vector checks order
    // as well as presence.
    for (const auto& [key, value] : full.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "workspaceId", "title", "summary",
                                              "importance", "knowledgeStatus", "businessImpact",
                                              "engineeringImpact", "risk", "generatedBy",
                                              "commitId", "occurredAt", "evidence", "evidenceTotal",
                                              "coverage", "businessCategories", "sensitivity"}));
    // This time needs more than 32 bits and must come out as plain digits, without exponent or
    // fraction.
    EXPECT_EQ(full["occurredAt"].dump(), "1700000000123");
    EXPECT_EQ(support::json::write_compact(full["sensitivity"]), R"("confidential")");
}

TEST(ActivityViewJson, ReadsWhatItWrites) {
    for (const ActivityView& view : {full_record(), minimal_record()}) {
        // Goes through text instead of handing the value straight over, so the strict parse that
        // stored files pass through is part of the round trip.
        auto back = read_activity(parse(support::json::write_compact(to_json(view)).value()));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, view);
    }
}

TEST(ActivityViewJson, AbsentKeysWithDefaultsAndUnknownKeys) {
    auto read = read_activity(parse(kMinimalText));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, minimal_record());
    // The equality above would still hold if a default changed in the struct and the reader
    // together; these checks pin the defaults themselves.
    EXPECT_EQ(read->evidence_total, 0u);
    EXPECT_EQ(read->coverage, change_review::ReviewCoverage{});
    EXPECT_TRUE(read->business_categories.empty());
    EXPECT_EQ(read->sensitivity, change_review::SensitivityLevel::Normal);

    // Keys the record does not define are skipped whatever they hold, and order does not matter.
    support::json::Value shuffled = support::json::Value::object();
    shuffled["future"] = parse(R"({"deep":[1,-2.5,null,{"x":"y"}]})");
    support::json::Value known = parse(kMinimalText);
    std::vector<std::string> keys;
    for (const auto& [key, value] : known.items()) {
        // Inserting at the front reverses the keys, so evidence is stored first and id last.
        keys.insert(keys.begin(), key);
    }
    for (const std::string& key : keys) {
        shuffled[key] = known[key];
    }
    // The name starts with a known key and the value would be invalid for it, so a match on the
    // prefix alone would make the read fail.
    shuffled["sensitivity2"] = -1;
    auto skipped = read_activity(shuffled);
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(*skipped, minimal_record());
}

TEST(ActivityViewJson, OptionalTextsTakeNullOrText) {
    support::json::Value value = parse(kMinimalText);
    for (const char* key :
         {"workspaceId", "businessImpact", "engineeringImpact", "risk", "commitId"}) {
        // A null must read the same as an absent key, so the record still equals minimal_record
        // with its empty optionals.
        value[key] = nullptr;
    }
    auto nulls = read_activity(value);
    ASSERT_TRUE(nulls) << nulls.error().message;
    EXPECT_EQ(*nulls, minimal_record());

    // The texts are taken as they stand: "abc" is no full commit hash and "w" no UUID, yet both
    // are read without complaint.
    value["commitId"] = "abc";
    value["workspaceId"] = "w";
    auto texts = read_activity(value);
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->commit_id, "abc");
    EXPECT_EQ(texts->workspace_id, "w");
}

// Each case spoils one key of an otherwise valid record, and the error message has to name that
// key.
TEST(ActivityViewJson, InvalidRecords) {
    struct Case {
        const char* what;
        const char* key;
        const char* value;  // nullptr: the key is removed
    };
    // Removal and null are separate cases: evidenceTotal, coverage, businessCategories and
    // sensitivity may be absent but not null, unlike the optional texts. Numbers are judged by
    // their written form, so 1e3 and 2.0 are refused although their values are whole.
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold.
    const Case cases[] = {
        {"no id", "id", nullptr},
        {"no kind", "kind", nullptr},
        {"no title", "title", nullptr},
        {"no summary", "summary", nullptr},
        {"no importance", "importance", nullptr},
        {"no knowledge status", "knowledgeStatus", nullptr},
        {"no generator", "generatedBy", nullptr},
        {"no time", "occurredAt", nullptr},
        {"no evidence", "evidence", nullptr},
        {"null id", "id", "null"},
        {"null title", "title", "null"},
        {"null time", "occurredAt", "null"},
        {"null evidence", "evidence", "null"},
        {"null importance", "importance", "null"},
        {"null total", "evidenceTotal", "null"},
        {"null coverage", "coverage", "null"},
        {"null categories", "businessCategories", "null"},
        {"null sensitivity", "sensitivity", "null"},
        {"negative time", "occurredAt", "-1"},
        {"fractional time", "occurredAt", "1.5"},
        {"time with exponent", "occurredAt", "1e3"},
        {"time as text", "occurredAt", R"("5")"},
        {"time over 64 bits", "occurredAt", "18446744073709551616"},
        {"negative total", "evidenceTotal", "-3"},
        {"fractional total", "evidenceTotal", "2.0"},
        {"id as number", "id", "7"},
        {"workspace as number", "workspaceId", "7"},
        {"commit as list", "commitId", R"(["a"])"},
        {"unknown sensitivity", "sensitivity", R"("secret")"},
        {"unknown importance", "importance", R"("urgent")"},
        {"unknown knowledge status", "knowledgeStatus", R"("maybe")"},
        {"evidence not a list", "evidence", "{}"},
        {"evidence item without path", "evidence",
         R"([{"mappingId":"m","area":"a","operation":"added"}])"},
        {"coverage without note", "coverage",
         R"({"totalFiles":0,"contentReviewed":0,"metadataOnly":0,"unsupported":0,)"
         R"("truncated":false})"},
        {"category not text", "businessCategories", R"(["a",1])"},
        {"categories as text", "businessCategories", R"("a")"},
    };
    for (const Case& c : cases) {
        // Parsed afresh for each case, so that one alteration does not carry over into the next.
        support::json::Value value = parse(kMinimalText);
        if (c.value == nullptr) {
            value.erase(c.key);
        } else {
            value[c.key] = parse(c.value);
        }
        auto read = read_activity(value);
        EXPECT_FALSE(read) << c.what;
        // EXPECT_FALSE does not stop the test, and error() may be called only on a failed result.
        // The guard lets the remaining cases run after a record is wrongly accepted.
        if (!read) {
            // For a nested fault the outer key must appear too: a coverage without its note has to
            // mention coverage.
            EXPECT_NE(read.error().message.find(c.key), std::string::npos)
                << c.what << ": " << read.error().message;
        }
    }
    EXPECT_FALSE(read_activity(parse("[]")));
}

TEST(ActivityViewJson, OneInvalidRecordFailsTheList) {
    std::string good(kMinimalText);
    auto list = read_activity_list(parse("[" + good + "," + good + "]"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);

    // Records are counted from zero, so the second element, which has only an id, is reported as
    // "record 1".
    auto broken = read_activity_list(parse("[" + good + R"(,{"id":"x"}])"));
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("record 1"), std::string::npos) << broken.error().message;
    // A lone record is not taken as a list of one, while an empty list is valid.
    EXPECT_FALSE(read_activity_list(parse(good)));
    EXPECT_TRUE(read_activity_list(parse("[]")));
}

}  // namespace
}  // namespace kestravon::activity_journal
