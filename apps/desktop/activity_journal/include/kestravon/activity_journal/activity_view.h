// ActivityView: one record of the activity feed, as the interface shows it and as the activity
// journal stores it.
//
// The JSON form is a stored format. The writer puts all 18 keys in the order of the struct's
// fields, writes an absent optional text as null and emits nothing but the compact object. The
// reader takes the keys in any order and skips keys it does not know; "id", "kind", "title",
// "summary", "importance", "knowledgeStatus", "generatedBy", "occurredAt" and "evidence" are
// required (null is refused), the optional texts take a string or null, and "evidenceTotal",
// "coverage", "businessCategories" and "sensitivity" fall back to 0, the empty coverage, no
// categories and "normal" when absent. Counts must be unsigned integers written without
// fraction or exponent. A key given twice is refused by the strict parse every stored text goes
// through (support::json::parse_strict), before the reader sees the value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/change_review/change_review.h"
#include "kestravon/support/json.h"

namespace kestravon::activity_journal {

struct ActivityView {
    std::string id;    // "sync-<Unix ms>" for records of a sync cycle
    std::string kind;  // "sync_checked", "sync_completed" or "incoming_staged" from a sync cycle
    std::optional<std::string> workspace_id;
    std::string title;
    std::string summary;
    change_review::ChangeImportance importance = change_review::ChangeImportance::Routine;
    change_review::KnowledgeStatus knowledge_status = change_review::KnowledgeStatus::NotApplicable;
    std::optional<std::string> business_impact;
    std::optional<std::string> engineering_impact;
    std::optional<std::string> risk;
    std::string generated_by;
    std::optional<std::string> commit_id;
    std::uint64_t occurred_at = 0;  // Unix milliseconds
    std::vector<change_review::ChangeEvidence> evidence;
    std::uint64_t evidence_total = 0;  // evidence items before the review cut the list
    change_review::ReviewCoverage coverage;
    std::vector<std::string> business_categories;
    change_review::SensitivityLevel sensitivity = change_review::SensitivityLevel::Normal;

    friend bool operator==(const ActivityView&, const ActivityView&) = default;
};

struct ActivityFormatError {
    std::string message;
};

[[nodiscard]] support::json::Value to_json(const ActivityView& view);
// A JSON array of records in the given order.
[[nodiscard]] support::json::Value to_json(std::span<const ActivityView> views);

[[nodiscard]] std::expected<ActivityView, ActivityFormatError> read_activity(
    const support::json::Value& value);
// One invalid record fails the whole list.
[[nodiscard]] std::expected<std::vector<ActivityView>, ActivityFormatError> read_activity_list(
    const support::json::Value& value);

}  // namespace kestravon::activity_journal
