/*
 * Turns activity records into JSON values and back. Writing fills one object per record, key by
 * key. Reading runs one call per key through a RecordReader that shares a single error slot: the
 * first failure fills it, the later calls then do nothing, and read_activity looks at the slot
 * once at the end. The list reader applies this to one element after another and gives up at the
 * first bad one, adding its position to the message.
 */
#include "kestravon/activity_journal/activity_view.h"

#include <utility>

#include <fmt/format.h>

namespace kestravon::activity_journal {

namespace {

// Decides what an absent key means: a failure, or a field that keeps the value its ActivityView
// initialiser gave it.
enum class Presence { Required, Defaulted };

// Reads the members of one record object, keeping the first failure.
class RecordReader {
  public:
    // Keeps a reference, not a copy, so the JSON value must outlive the reader.
    explicit RecordReader(const support::json::Value& object) : object_(object) {}

    [[nodiscard]] bool failed() const { return error_.has_value(); }
    // Call it only after failed() returned true, since it dereferences the error slot. It moves
    // the message out, which is why it takes an rvalue reader.
    [[nodiscard]] ActivityFormatError error() && { return std::move(*error_); }

    void text(std::string_view key, std::string& out) {
        if (const support::json::Value* value = member(key, Presence::Required)) {
            if (auto read = support::json::value_as<std::string>(*value)) {
                out = std::move(*read);
            } else {
                fail(key, "must be text");
            }
        }
    }

    // Does not go through member(), so it has to test failed() itself; without that, a later bad
    // text would replace the first error. When the read yields no text, `out` keeps what it held,
    // which is no value in a fresh ActivityView.
    void optional_text(std::string_view key, std::optional<std::string>& out) {
        if (failed()) {
            return;
        }
        auto read = support::json::read_optional_member<std::string>(object_, key);
        if (!read) {
            fail(key, "must be text or null");
        } else if (*read) {
            out = std::move(*read);
        }
    }

    void count(std::string_view key, Presence presence, std::uint64_t& out) {
        if (const support::json::Value* value = member(key, presence)) {
            if (auto number = support::json::as_u64(*value)) {
                out = *number;
            } else {
                fail(key, "must be an unsigned integer");
            }
        }
    }

    // Appends to `out`, so the caller passes an empty list. When a later element is not text, the
    // earlier ones are already in `out`; read_activity then returns the error and drops the whole
    // view.
    void texts(std::string_view key, std::vector<std::string>& out) {
        const support::json::Value* value = member(key, Presence::Defaulted);
        if (value == nullptr) {
            return;
        }
        if (!value->is_array()) {
            fail(key, "must be a list of texts");
            return;
        }
        out.reserve(value->size());
        for (const support::json::Value& element : *value) {
            if (!element.is_string()) {
                fail(key, "must be a list of texts");
                return;
            }
            out.push_back(element.get<std::string>());
        }
    }

    // A member read by one of the change review's readers.
    template <typename T, typename Read>
    void with(std::string_view key, Presence presence, Read read, T& out) {
        // `read` returns either the parsed value or an error whose message completes the sentence
        // that fail() begins with the key. An absent defaulted key leaves `out` untouched.
        if (const support::json::Value* value = member(key, presence)) {
            auto parsed = read(*value);
            if (parsed) {
                out = std::move(*parsed);
            } else {
                fail(key, parsed.error().message);
            }
        }
    }

  private:
    // The member, or nothing when it is absent (a failure when it is required) or when an
    // earlier member failed.
    const support::json::Value* member(std::string_view key, Presence presence) {
        // Once a member has failed, every further lookup yields nothing, so the callers skip their
        // work and cannot overwrite the first error.
        if (failed()) {
            return nullptr;
        }
        const support::json::Value* value = support::json::find_member(object_, key);
        if (value == nullptr && presence == Presence::Required) {
            fail(key, "is missing");
        }
        return value;
    }

    // Overwrites the slot without looking, and relies on its callers having stopped at an earlier
    // failure. A record without a title gives: activity record: "title" is missing.
    void fail(std::string_view key, std::string_view why) {
        error_ = ActivityFormatError{fmt::format("activity record: \"{}\" {}", key, why)};
    }

    const support::json::Value& object_;
    std::optional<ActivityFormatError> error_;
};

}  // namespace

// The assignments follow the stored key order. A field added to the struct needs a line here and a
// matching call in read_activity, or it is lost across a restart.
support::json::Value to_json(const ActivityView& view) {
    support::json::Value out = support::json::Value::object();
    out["id"] = view.id;
    out["kind"] = view.kind;
    out["workspaceId"] = support::json::value_or_null(view.workspace_id);
    out["title"] = view.title;
    out["summary"] = view.summary;
    out["importance"] = change_review::to_json(view.importance);
    out["knowledgeStatus"] = change_review::to_json(view.knowledge_status);
    out["businessImpact"] = support::json::value_or_null(view.business_impact);
    out["engineeringImpact"] = support::json::value_or_null(view.engineering_impact);
    out["risk"] = support::json::value_or_null(view.risk);
    out["generatedBy"] = view.generated_by;
    out["commitId"] = support::json::value_or_null(view.commit_id);
    out["occurredAt"] = view.occurred_at;
    out["evidence"] = change_review::to_json(view.evidence);
    out["evidenceTotal"] = view.evidence_total;
    out["coverage"] = change_review::to_json(view.coverage);
    // Starts from an explicit array so that a record without categories is written as [], the form
    // texts() accepts; it refuses anything that is not an array.
    support::json::Value categories = support::json::Value::array();
    for (const std::string& category : view.business_categories) {
        categories.push_back(category);
    }
    out["businessCategories"] = std::move(categories);
    out["sensitivity"] = change_review::to_json(view.sensitivity);
    return out;
}

support::json::Value to_json(std::span<const ActivityView> views) {
    support::json::Value out = support::json::Value::array();
    for (const ActivityView& view : views) {
        out.push_back(to_json(view));
    }
    return out;
}

// The order of the reader calls settles which failure is reported when several keys are wrong.
// Keys that no call asks for are not looked at, which is how unknown ones are skipped.
std::expected<ActivityView, ActivityFormatError> read_activity(const support::json::Value& value) {
    if (!value.is_object()) {
        return std::unexpected(ActivityFormatError{"activity record: expected an object"});
    }
    ActivityView view;
    RecordReader reader(value);
    reader.text("id", view.id);
    reader.text("kind", view.kind);
    reader.optional_text("workspaceId", view.workspace_id);
    reader.text("title", view.title);
    reader.text("summary", view.summary);
    reader.with("importance", Presence::Required, change_review::read_change_importance,
                view.importance);
    reader.with("knowledgeStatus", Presence::Required, change_review::read_knowledge_status,
                view.knowledge_status);
    reader.optional_text("businessImpact", view.business_impact);
    reader.optional_text("engineeringImpact", view.engineering_impact);
    reader.optional_text("risk", view.risk);
    reader.text("generatedBy", view.generated_by);
    reader.optional_text("commitId", view.commit_id);
    reader.count("occurredAt", Presence::Required, view.occurred_at);
    reader.with("evidence", Presence::Required, change_review::read_evidence_list, view.evidence);
    reader.count("evidenceTotal", Presence::Defaulted, view.evidence_total);
    reader.with("coverage", Presence::Defaulted, change_review::read_review_coverage,
                view.coverage);
    reader.texts("businessCategories", view.business_categories);
    reader.with("sensitivity", Presence::Defaulted, change_review::read_sensitivity_level,
                view.sensitivity);
    // One check covers all the calls above; a view filled only in part does not leave this
    // function.
    if (reader.failed()) {
        return std::unexpected(std::move(reader).error());
    }
    return view;
}

std::expected<std::vector<ActivityView>, ActivityFormatError> read_activity_list(
    const support::json::Value& value) {
    if (!value.is_array()) {
        return std::unexpected(ActivityFormatError{"activity records: expected an array"});
    }
    std::vector<ActivityView> views;
    views.reserve(value.size());
    std::size_t index = 0;
    for (const support::json::Value& element : value) {
        auto view = read_activity(element);
        if (!view) {
            // The position counts from zero: a second record without its time gives: record 1:
            // activity record: "occurredAt" is missing.
            return std::unexpected(
                ActivityFormatError{fmt::format("record {}: {}", index, view.error().message)});
        }
        views.push_back(std::move(*view));
        ++index;
    }
    return views;
}

}  // namespace kestravon::activity_journal
