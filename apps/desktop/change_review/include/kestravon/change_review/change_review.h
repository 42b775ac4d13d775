// The change review of one mapped sync: a rule-generated record of what changed, how
// important and how sensitive it is, which business areas it touches and what evidence
// supports it.
//
// The activity journal stores the evidence items, the coverage and the enumeration words in
// the JSON forms below, and reads them back on every status request, so these forms are a
// stored format. Writers put the keys in a fixed order and write every optional value,
// absent ones as null. Readers skip keys they do not know and fill in the documented default
// for an absent optional key; a reader error names what was wrong. A key given twice is
// refused before these readers see the value, by the strict parse (json::parse_strict) that
// every stored file goes through.
// An enumeration reads from its word or from the one-key object {"<word>": null}.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/change_review/change_fact.h"
#include "kestravon/support/json.h"

namespace kestravon::change_review {

enum class ChangeImportance : std::uint8_t {
    Routine = 0,
    Important = 1,
    KnowledgeCandidate = 2,  // worth turning into project knowledge
};

// "suggested" exactly when the importance is a knowledge candidate.
enum class KnowledgeStatus : std::uint8_t { NotApplicable = 0, Suggested = 1 };

// Ordered from low to high; a review keeps the highest level it met.
enum class SensitivityLevel : std::uint8_t { Normal = 0, Confidential = 1, Restricted = 2 };

[[nodiscard]] std::string_view change_importance_word(ChangeImportance importance);
[[nodiscard]] std::string_view knowledge_status_word(KnowledgeStatus status);
[[nodiscard]] std::string_view sensitivity_level_word(SensitivityLevel level);

// The defaults that a reader fills in, which are also what metadata evidence carries.
[[nodiscard]] std::string_view default_evidence_kind();  // "file_change"
[[nodiscard]] std::string_view default_file_format();    // "unknown"
[[nodiscard]] std::string_view default_parser();         // "metadata"

struct ChangeEvidence {
    std::string mapping_id;
    std::string area;  // the area label, not the kind word
    std::string path;
    std::optional<std::string> previous_path;
    ChangeOperation operation = ChangeOperation::Modified;
    ChangeOrigin origin = ChangeOrigin::Unknown;
    std::string kind{default_evidence_kind()};
    std::string file_format{default_file_format()};
    std::optional<std::string> location;  // labels and values joined by " · "
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::uint8_t confidence = 100;  // percent
    std::string parser{default_parser()};
    bool redacted = false;  // before and after were replaced by the hidden-content marker

    friend bool operator==(const ChangeEvidence&, const ChangeEvidence&) = default;
};

struct ReviewCoverage {
    std::uint64_t total_files = 0;       // facts reviewed, after moves were paired
    std::uint64_t content_reviewed = 0;  // facts the review worker described
    std::uint64_t metadata_only = 0;     // facts reviewed from path, type and size
    std::uint64_t unsupported = 0;       // metadata-only facts without a content reader
    bool truncated = false;              // some evidence was left out
    std::string note;                    // one Chinese sentence

    friend bool operator==(const ReviewCoverage&, const ReviewCoverage&) = default;
};

struct ChangeReview {
    std::string title;
    std::string summary;
    std::string generator = "rules_v2";
    std::vector<ChangeEvidence> evidence;  // at most 24, in the order they were produced
    std::uint64_t evidence_total = 0;      // all items produced, kept or not
    ReviewCoverage coverage;
    std::vector<std::string> business_categories;  // unique, ascending by UTF-8 bytes
    std::optional<std::string> business_impact;
    std::optional<std::string> engineering_impact;
    std::optional<std::string> risk;
    ChangeImportance importance = ChangeImportance::Routine;
    KnowledgeStatus knowledge_status = KnowledgeStatus::NotApplicable;
    SensitivityLevel sensitivity = SensitivityLevel::Normal;

    // The Git commit message that carries this review (commit_message.cpp).
    [[nodiscard]] std::string git_commit_message() const;

    friend bool operator==(const ChangeReview&, const ChangeReview&) = default;
};

inline constexpr std::size_t max_review_evidence = 24;

struct ReviewFormatError {
    std::string message;
};

template <typename T>
using ReviewFormatResult = std::expected<T, ReviewFormatError>;

[[nodiscard]] support::json::Value to_json(ChangeOperation operation);
[[nodiscard]] support::json::Value to_json(ChangeOrigin origin);
[[nodiscard]] support::json::Value to_json(ChangeImportance importance);
[[nodiscard]] support::json::Value to_json(KnowledgeStatus status);
[[nodiscard]] support::json::Value to_json(SensitivityLevel level);
[[nodiscard]] support::json::Value to_json(const ChangeEvidence& evidence);
[[nodiscard]] support::json::Value to_json(const std::vector<ChangeEvidence>& evidence);
[[nodiscard]] support::json::Value to_json(const ReviewCoverage& coverage);

[[nodiscard]] ReviewFormatResult<ChangeOperation> read_change_operation(
    const support::json::Value& value);
[[nodiscard]] ReviewFormatResult<ChangeOrigin> read_change_origin(
    const support::json::Value& value);
[[nodiscard]] ReviewFormatResult<ChangeImportance> read_change_importance(
    const support::json::Value& value);
[[nodiscard]] ReviewFormatResult<KnowledgeStatus> read_knowledge_status(
    const support::json::Value& value);
[[nodiscard]] ReviewFormatResult<SensitivityLevel> read_sensitivity_level(
    const support::json::Value& value);
[[nodiscard]] ReviewFormatResult<ChangeEvidence> read_change_evidence(
    const support::json::Value& value);
// One element that fails fails the whole list.
[[nodiscard]] ReviewFormatResult<std::vector<ChangeEvidence>> read_evidence_list(
    const support::json::Value& value);
// All six keys are required.
[[nodiscard]] ReviewFormatResult<ReviewCoverage> read_review_coverage(
    const support::json::Value& value);

}  // namespace kestravon::change_review
