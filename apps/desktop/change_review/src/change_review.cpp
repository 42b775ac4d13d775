/*
 * Converts the parts of a change review to JSON and back. Enumerations travel as words, and
 * one-word lists link each word to its enumerator by position. The evidence writer puts out its
 * full set of keys, with null for absent optional texts, while the evidence reader accepts missing
 * optional keys and fills in defaults. Reading stops at the first problem and returns a
 * ReviewFormatError that says where it arose.
 */
#include "kestravon/change_review/change_review.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "kestravon/store/workspace_config.h"
#include "kestravon/support/try.h"

namespace kestravon::change_review {

namespace {

// The position of a word must equal the numeric value of its enumerator, because read_word casts
// the index back. Reordering a list or its enumeration would change the meaning of stored words
// without any error.
constexpr std::array<std::string_view, 5> operation_words = {"added", "modified", "deleted",
                                                             "conflicted", "renamed"};
constexpr std::array<std::string_view, 4> origin_words = {"local", "github", "both", "unknown"};
// This list and the two after it serve both directions: the word functions index them for writing
// and read_word searches them.
constexpr std::array<std::string_view, 3> importance_words = {"routine", "important",
                                                              "knowledge_candidate"};
constexpr std::array<std::string_view, 2> knowledge_words = {"not_applicable", "suggested"};
constexpr std::array<std::string_view, 3> sensitivity_words = {"normal", "confidential",
                                                               "restricted"};

// Builds the list for error messages. Three words give "routine", "important" or
// "knowledge_candidate", each in quotes; two words are joined by "or" alone.
template <std::size_t N>
std::string expected_words(const std::array<std::string_view, N>& words) {
    std::string list;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) {
            list += i + 1 == N ? " or " : ", ";
        }
        list += fmt::format("\"{}\"", words[i]);
    }
    return list;
}

// An enumeration as its word, or as the one-key object {"<word>": null}.
template <typename Enum, std::size_t N>
ReviewFormatResult<Enum> read_word(const support::json::Value& value,
                                   const std::array<std::string_view, N>& words,
                                   std::string_view what) {
    std::string_view word;
    if (value.is_string()) {
        word = *support::json::as_string(value);
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        word = value.begin().key();
    } else {
        // Neither accepted form was found, so the message names the JSON type that was there
        // instead.
        return std::unexpected(ReviewFormatError{fmt::format(
            "{}: expected one of {}, found {}", what, expected_words(words), value.type_name())});
    }
    // The comparison is exact, so "Added" is refused although "added" is known. The index found
    // becomes the enumerator.
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == word) {
            return static_cast<Enum>(i);
        }
    }
    return std::unexpected(ReviewFormatError{fmt::format(
        "{}: unknown word \"{}\", expected one of {}", what, word, expected_words(words))});
}

// Gives messages such as: change evidence: missing "path".
ReviewFormatError missing(std::string_view what, std::string_view key) {
    return ReviewFormatError{fmt::format("{}: missing \"{}\"", what, key)};
}

ReviewFormatError wrong_type(std::string_view what, std::string_view key,
                             std::string_view expected) {
    return ReviewFormatError{fmt::format("{}: \"{}\" must be {}", what, key, expected)};
}

// A member that `object` must hold as a `T`, which the messages call `expected`.
template <typename T>
ReviewFormatResult<T> required_member(const support::json::Value& object, std::string_view key,
                                      std::string_view expected, std::string_view what) {
    auto read = support::json::read_member<T>(object, key);
    if (!read) {
        // An absent key and a value of the wrong type get different messages, so the reader of the
        // error knows which to look for.
        return std::unexpected(read.error() == support::json::MemberError::Missing
                                   ? missing(what, key)
                                   : wrong_type(what, key, expected));
    }
    return std::move(*read);
}

ReviewFormatResult<std::string> required_text(const support::json::Value& object,
                                              std::string_view key, std::string_view what) {
    return required_member<std::string>(object, key, "text", what);
}

// Absent and null both mean no text.
ReviewFormatResult<std::optional<std::string>> optional_text_member(
    const support::json::Value& object, std::string_view key, std::string_view what) {
    auto text = support::json::read_optional_member<std::string>(object, key);
    if (!text) {
        // Absence is no error for an optional member, so a failure here can only concern the type.
        return std::unexpected(wrong_type(what, key, "text or null"));
    }
    return std::move(*text);
}

// The fallback replaces only an absent key. A key that is present with something other than text
// is reported as an error, not replaced.
ReviewFormatResult<std::string> text_or_default(const support::json::Value& object,
                                                std::string_view key, std::string_view fallback,
                                                std::string_view what) {
    if (support::json::find_member(object, key) == nullptr) {
        return std::string(fallback);
    }
    return required_text(object, key, what);
}

ReviewFormatResult<std::uint64_t> required_count(const support::json::Value& object,
                                                 std::string_view key, std::string_view what) {
    return required_member<std::uint64_t>(object, key, "an unsigned integer", what);
}

}  // namespace

// Uses at(), so a value outside the enumerators throws std::out_of_range instead of reading beyond
// the list. The two functions below work the same way.
std::string_view change_importance_word(ChangeImportance importance) {
    return importance_words.at(static_cast<std::size_t>(importance));
}

std::string_view knowledge_status_word(KnowledgeStatus status) {
    return knowledge_words.at(static_cast<std::size_t>(status));
}

std::string_view sensitivity_level_word(SensitivityLevel level) {
    return sensitivity_words.at(static_cast<std::size_t>(level));
}

// This and the next two are the values that read_change_evidence fills in when "kind",
// "fileFormat" or "parser" is absent.
std::string_view default_evidence_kind() {
    return "file_change";
}
std::string_view default_file_format() {
    return "unknown";
}
std::string_view default_parser() {
    return "metadata";
}

// The words for operations and origins come from change_fact.cpp, while reading uses the lists at
// the top of this file. The two must agree for a written value to be readable again.
support::json::Value to_json(ChangeOperation operation) {
    return support::json::Value(change_operation_word(operation));
}
support::json::Value to_json(ChangeOrigin origin) {
    return support::json::Value(change_origin_word(origin));
}
support::json::Value to_json(ChangeImportance importance) {
    return support::json::Value(change_importance_word(importance));
}
support::json::Value to_json(KnowledgeStatus status) {
    return support::json::Value(knowledge_status_word(status));
}
support::json::Value to_json(SensitivityLevel level) {
    return support::json::Value(sensitivity_level_word(level));
}

// The key names must match those in read_change_evidence. Absent optional texts are written as
// null, which optional_text_member reads back as no text.
support::json::Value to_json(const ChangeEvidence& evidence) {
    support::json::Value out = support::json::Value::object();
    out["mappingId"] = evidence.mapping_id;
    out["area"] = evidence.area;
    out["path"] = evidence.path;
    out["previousPath"] = support::json::value_or_null(evidence.previous_path);
    out["operation"] = to_json(evidence.operation);
    out["origin"] = to_json(evidence.origin);
    out["kind"] = evidence.kind;
    out["fileFormat"] = evidence.file_format;
    out["location"] = support::json::value_or_null(evidence.location);
    out["before"] = support::json::value_or_null(evidence.before);
    out["after"] = support::json::value_or_null(evidence.after);
    out["confidence"] = evidence.confidence;
    out["parser"] = evidence.parser;
    out["redacted"] = evidence.redacted;
    return out;
}

support::json::Value to_json(const std::vector<ChangeEvidence>& evidence) {
    // Created as an array explicitly, so that an empty list is written as [] and passes the array
    // check in read_evidence_list.
    support::json::Value out = support::json::Value::array();
    for (const auto& item : evidence) {
        out.push_back(to_json(item));
    }
    return out;
}

// read_review_coverage requires each of these six keys, so none may be left out when writing.
support::json::Value to_json(const ReviewCoverage& coverage) {
    support::json::Value out = support::json::Value::object();
    out["totalFiles"] = coverage.total_files;
    out["contentReviewed"] = coverage.content_reviewed;
    out["metadataOnly"] = coverage.metadata_only;
    out["unsupported"] = coverage.unsupported;
    out["truncated"] = coverage.truncated;
    out["note"] = coverage.note;
    return out;
}

ReviewFormatResult<ChangeOperation> read_change_operation(const support::json::Value& value) {
    return read_word<ChangeOperation>(value, operation_words, "change operation");
}
ReviewFormatResult<ChangeOrigin> read_change_origin(const support::json::Value& value) {
    return read_word<ChangeOrigin>(value, origin_words, "change origin");
}
ReviewFormatResult<ChangeImportance> read_change_importance(const support::json::Value& value) {
    return read_word<ChangeImportance>(value, importance_words, "change importance");
}
ReviewFormatResult<KnowledgeStatus> read_knowledge_status(const support::json::Value& value) {
    return read_word<KnowledgeStatus>(value, knowledge_words, "knowledge status");
}
ReviewFormatResult<SensitivityLevel> read_sensitivity_level(const support::json::Value& value) {
    return read_word<SensitivityLevel>(value, sensitivity_words, "sensitivity level");
}

// "mappingId", "area", "path" and "operation" are required; the other keys may be absent. Checks
// run in the order below, and the first failure is the one returned.
ReviewFormatResult<ChangeEvidence> read_change_evidence(const support::json::Value& value) {
    constexpr std::string_view what = "change evidence";
    if (!value.is_object()) {
        return std::unexpected(ReviewFormatError{"change evidence: expected an object"});
    }
    ChangeEvidence evidence;
    KESTRAVON_TRY(mapping_id, required_text(value, "mappingId", what));
    evidence.mapping_id = std::move(*mapping_id);
    KESTRAVON_TRY(area, required_text(value, "area", what));
    evidence.area = std::move(*area);
    KESTRAVON_TRY(path, required_text(value, "path", what));
    evidence.path = std::move(*path);
    KESTRAVON_TRY(previous_path, optional_text_member(value, "previousPath", what));
    evidence.previous_path = std::move(*previous_path);

    // Looked up by hand, since read_word takes a value and knows nothing of its key; the absent
    // case needs its own message.
    const support::json::Value* operation = support::json::find_member(value, "operation");
    if (operation == nullptr) {
        return std::unexpected(missing(what, "operation"));
    }
    KESTRAVON_TRY(operation_value, read_change_operation(*operation));
    evidence.operation = *operation_value;
    // Without the key, the origin keeps the initial value that ChangeEvidence gives it.
    if (const support::json::Value* origin = support::json::find_member(value, "origin")) {
        KESTRAVON_TRY(origin_value, read_change_origin(*origin));
        evidence.origin = *origin_value;
    }

    KESTRAVON_TRY(kind, text_or_default(value, "kind", default_evidence_kind(), what));
    evidence.kind = std::move(*kind);
    KESTRAVON_TRY(file_format, text_or_default(value, "fileFormat", default_file_format(), what));
    evidence.file_format = std::move(*file_format);
    // Each key is paired with a pointer to its field, so the copied pair still writes into
    // evidence.
    for (auto [key, field] :
         {std::pair{"location", &evidence.location}, std::pair{"before", &evidence.before},
          std::pair{"after", &evidence.after}}) {
        KESTRAVON_TRY(text, optional_text_member(value, key, what));
        *field = std::move(*text);
    }
    if (const support::json::Value* confidence = support::json::find_member(value, "confidence")) {
        auto percent = support::json::as_u64(*confidence);
        // The limit is that of the eight-bit field, not 100: without the check, 256 would become 0
        // in the cast. Values from 101 to 255 are accepted as they stand.
        if (!percent || *percent > 255) {
            return std::unexpected(wrong_type(what, "confidence", "an integer from 0 to 255"));
        }
        evidence.confidence = static_cast<std::uint8_t>(*percent);
    }
    KESTRAVON_TRY(parser, text_or_default(value, "parser", default_parser(), what));
    evidence.parser = std::move(*parser);
    if (const support::json::Value* redacted = support::json::find_member(value, "redacted")) {
        // The type is tested before get<bool>() so that a wrong one is returned as a
        // ReviewFormatError like the other problems.
        if (!redacted->is_boolean()) {
            return std::unexpected(wrong_type(what, "redacted", "true or false"));
        }
        evidence.redacted = redacted->get<bool>();
    }
    return evidence;
}

// One bad element rejects the whole list; no partial list is returned. An empty array gives an
// empty list.
ReviewFormatResult<std::vector<ChangeEvidence>> read_evidence_list(
    const support::json::Value& value) {
    if (!value.is_array()) {
        return std::unexpected(ReviewFormatError{"evidence: expected an array"});
    }
    std::vector<ChangeEvidence> list;
    list.reserve(value.size());
    std::size_t index = 0;
    for (const auto& element : value) {
        auto item = read_change_evidence(element);
        if (!item) {
            // The index counts from zero, so a third element without a path is reported as:
            // evidence item 2: change evidence: missing "path".
            return std::unexpected(ReviewFormatError{
                fmt::format("evidence item {}: {}", index, item.error().message)});
        }
        list.push_back(std::move(*item));
        ++index;
    }
    return list;
}

// Stricter than the evidence reader: there are no defaults, and an absent key is an error for the
// counts, the flag and the note alike.
ReviewFormatResult<ReviewCoverage> read_review_coverage(const support::json::Value& value) {
    constexpr std::string_view what = "review coverage";
    if (!value.is_object()) {
        return std::unexpected(ReviewFormatError{"review coverage: expected an object"});
    }
    ReviewCoverage coverage;
    // As in read_change_evidence, the pairs carry pointers, so the loop fills the fields of
    // coverage directly. The first bad count ends the reading.
    for (auto [key, field] : {std::pair{"totalFiles", &coverage.total_files},
                              std::pair{"contentReviewed", &coverage.content_reviewed},
                              std::pair{"metadataOnly", &coverage.metadata_only},
                              std::pair{"unsupported", &coverage.unsupported}}) {
        KESTRAVON_TRY(count, required_count(value, key, what));
        *field = *count;
    }
    KESTRAVON_TRY(truncated, required_member<bool>(value, "truncated", "true or false", what));
    coverage.truncated = *truncated;
    KESTRAVON_TRY(note, required_text(value, "note", what));
    coverage.note = std::move(*note);
    return coverage;
}

}  // namespace kestravon::change_review
