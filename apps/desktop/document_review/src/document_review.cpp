/*
 * Asks the review worker about one changed document and turns its answer into a DocumentDiff or a
 * single error value. Control runs from finding the program, through writing the request and
 * capturing the process's output, to parsing the reply. The readers of the reply give an empty
 * optional for a wrong shape, and parse_reply alone decides which error that means; failures of
 * the process are mapped where it is run. Shape is checked before ranges, so a diff that reaches
 * the caller has passed both. Nothing is kept between calls.
 */
#include "kestravon/document_review/document_review.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>
#include <vector>

#include "kestravon/domain/utf8.h"
#include "kestravon/support/process.h"
#include "kestravon/support/try.h"

namespace kestravon::document_review {

namespace {

constexpr auto worker_time_limit = std::chrono::seconds(8);
// A process started by the worker can hold the output pipe open after the worker has exited; this
// bounds the wait for the rest of the output.
constexpr auto output_grace = std::chrono::seconds(1);
// A reply with 129 items is refused as a whole, not cut down to 128.
constexpr std::size_t max_evidence_items = 128;

// The first form a reply line may take: {"error": {"code": "..."}}.
std::optional<std::string> error_envelope_code(const support::json::Value& reply) {
    // An empty result means "not an envelope" and is no failure yet: the caller then tries the
    // reply as a response. {"error": "x"} ends up as invalid output that way, because it has no
    // evidence array either.
    if (!reply.is_object()) {
        return std::nullopt;
    }
    const support::json::Value* error = support::json::find_member(reply, "error");
    if (error == nullptr || !error->is_object()) {
        return std::nullopt;
    }
    auto code = support::json::read_member<std::string>(*error, "code");
    if (!code) {
        return std::nullopt;
    }
    return std::move(*code);
}

// Absent or null: nothing.
std::optional<support::json::Value> optional_value(const support::json::Value& item,
                                                   std::string_view key) {
    const support::json::Value* value = support::json::find_present_member(item, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Returns a copy, so the evidence does not depend on the parsed reply staying alive.
    return *value;
}

// Checks presence and type only; empty strings and the range of confidence are left to
// within_limits. Members it does not ask for are ignored.
std::optional<DocumentEvidence> read_evidence(const support::json::Value& item) {
    if (!item.is_object()) {
        return std::nullopt;
    }
    auto kind = support::json::read_member<std::string>(item, "kind");
    const support::json::Value* location = support::json::find_member(item, "location");
    const support::json::Value* confidence = support::json::find_member(item, "confidence");
    auto parser = support::json::read_member<std::string>(item, "parser");
    // The null tests must come before the type tests, which dereference the same pointers.
    if (!kind || location == nullptr || !location->is_object() || confidence == nullptr ||
        !confidence->is_number() || !parser) {
        return std::nullopt;
    }
    DocumentEvidence evidence;
    evidence.kind = std::move(*kind);
    evidence.location = *location;
    evidence.before = optional_value(item, "before");
    evidence.after = optional_value(item, "after");
    evidence.confidence = confidence->get<double>();
    evidence.parser = std::move(*parser);
    return evidence;
}

// The second form: {"evidence": [...], "warnings": [...], "truncated": bool}.
std::optional<DocumentDiff> read_response(const support::json::Value& reply) {
    if (!reply.is_object()) {
        return std::nullopt;
    }
    // The one member a response must have; the array may be empty, which gives a diff without
    // evidence.
    const support::json::Value* evidence = support::json::find_member(reply, "evidence");
    if (evidence == nullptr || !evidence->is_array()) {
        return std::nullopt;
    }
    DocumentDiff diff;
    for (const auto& item : *evidence) {
        auto read = read_evidence(item);
        // One malformed item discards the whole reply, so a caller never gets a list with silent
        // gaps.
        if (!read) {
            return std::nullopt;
        }
        diff.evidence.push_back(std::move(*read));
    }
    // May be missing, which leaves the list empty; when it is there, a value of the wrong type
    // spoils the whole reply. The same holds for truncated, which is false when missing.
    if (const support::json::Value* warnings = support::json::find_member(reply, "warnings")) {
        if (!warnings->is_array()) {
            return std::nullopt;
        }
        for (const auto& warning : *warnings) {
            auto text = support::json::value_as<std::string>(warning);
            if (!text) {
                return std::nullopt;
            }
            diff.warnings.push_back(std::move(*text));
        }
    }
    if (const support::json::Value* truncated = support::json::find_member(reply, "truncated")) {
        auto flag = support::json::value_as<bool>(*truncated);
        if (!flag) {
            return std::nullopt;
        }
        diff.truncated = *flag;
    }
    return diff;
}

bool within_limits(const DocumentDiff& diff) {
    if (diff.evidence.size() > max_evidence_items) {
        return false;
    }
    for (const auto& item : diff.evidence) {
        // Written as a negation so that a NaN is refused too: both confidence < 0.0 and confidence
        // > 1.0 are false for it. The bounds 0.0 and 1.0 themselves pass.
        if (item.kind.empty() || item.parser.empty() || !(item.confidence >= 0.0) ||
            item.confidence > 1.0) {
            return false;
        }
    }
    return true;
}

// The first regular file among the places a worker may stand beside the executable's folder.
std::optional<std::filesystem::path> worker_beside(const std::filesystem::path& folder) {
    // The order is the preference: the search below stops at the first match, so a worker right
    // beside the executable wins over the bundled ones.
    std::vector<std::filesystem::path> candidates{folder / worker_program_name};
    // A folder that is its own root has no parent to look in.
    if (folder.has_relative_path()) {
        // Empty for a relative folder of one part such as "bin"; the two paths below are then
        // relative to the working directory.
        std::filesystem::path parent = folder.parent_path();
        candidates.push_back(parent / "Helpers" / "KestravonReviewWorker.app" / "Contents" /
                             "MacOS" / worker_program_name);
        candidates.push_back(parent / "Resources" / worker_program_name / worker_program_name);
    }
    for (auto& candidate : candidates) {
        // A folder or a symbolic link with the right name does not count, and the search goes on
        // to the next place.
        if (is_executable_file(candidate)) {
            // candidate is a reference into the vector, so without the move the path would be
            // copied.
            return std::move(candidate);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view review_worker_error_name(ReviewWorkerError error) {
    // There is no default, so a compiler can warn when a new error value is not handled here. The
    // return after the switch serves values outside the enumeration.
    switch (error) {
        case ReviewWorkerError::WorkerUnavailable:
            return "WorkerUnavailable";
        case ReviewWorkerError::UnsupportedFileType:
            return "UnsupportedFileType";
        case ReviewWorkerError::WorkerTimedOut:
            return "WorkerTimedOut";
        case ReviewWorkerError::InvalidWorkerOutput:
            return "InvalidWorkerOutput";
        case ReviewWorkerError::WorkerFailed:
            return "WorkerFailed";
    }
    return "WorkerFailed";
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return false;
    }
    return S_ISREG(info.st_mode);
}

std::optional<std::filesystem::path> locate_worker(const std::filesystem::path& executable) {
    std::filesystem::path folder = executable.parent_path();
    // A bare name such as "app" has no folder part. It yields nothing here, so the working
    // directory is not searched by accident.
    if (folder.empty()) {
        return std::nullopt;
    }
    return worker_beside(folder);
}

std::expected<std::string, ReviewWorkerError> request_line(const std::filesystem::path& before_path,
                                                           const std::filesystem::path& path,
                                                           std::string_view file) {
    const std::string& current = path.native();
    const std::string& previous = before_path.native();
    // Checked before anything is put into the request: a path on disk can be any bytes, while JSON
    // text has to be valid Unicode.
    if (!domain::utf8::is_valid(current) || !domain::utf8::is_valid(previous) ||
        !domain::utf8::is_valid(file)) {
        return std::unexpected(ReviewWorkerError::WorkerFailed);
    }
    support::json::Value request = support::json::Value::object();
    request["path"] = current;
    request["before_path"] = previous;
    request["file"] = std::string(file);
    // Only passed on to the worker, as 10,485,760; the size of the document is not looked at here.
    request["max_bytes"] = request_max_bytes;
    auto text = support::json::write_compact(request);
    if (!text) {
        return std::unexpected(ReviewWorkerError::WorkerFailed);
    }
    return std::move(*text);
}

ExtractResult parse_reply(std::string_view bytes) {
    // A reply of exactly 1,048,576 bytes is accepted. A capture that ran into its cap is one byte
    // longer and is refused here, before any of the cut-off text is parsed.
    if (bytes.size() > reply_max_bytes) {
        return std::unexpected(ReviewWorkerError::InvalidWorkerOutput);
    }
    std::string_view line;
    // For "\n\n{}\nmore" two empty candidates are passed over, "{}" is taken and "more" is never
    // looked at. Without a line feed the rest of the bytes is the line. A line of spaces is not
    // empty, so it is taken and goes to the parser.
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        std::string_view candidate = bytes.substr(0, end);
        bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
        if (!candidate.empty()) {
            line = candidate;
            break;
        }
    }
    if (line.empty()) {
        return std::unexpected(ReviewWorkerError::InvalidWorkerOutput);
    }
    auto reply = support::json::parse_strict(line);
    if (!reply) {
        return std::unexpected(ReviewWorkerError::InvalidWorkerOutput);
    }
    // The envelope is tried first, so a reply with both an error code and evidence counts as an
    // error.
    if (auto code = error_envelope_code(*reply)) {
        return std::unexpected(*code == "unsupported_file_type"
                                   ? ReviewWorkerError::UnsupportedFileType
                                   : ReviewWorkerError::WorkerFailed);
    }
    auto diff = read_response(*reply);
    // The test for a missing diff has to come first, since the limits are checked on its value.
    if (!diff || !within_limits(*diff)) {
        return std::unexpected(ReviewWorkerError::InvalidWorkerOutput);
    }
    return std::move(*diff);
}

ExtractResult extract_with_executable(const std::filesystem::path& worker,
                                      const std::filesystem::path& before_path,
                                      const std::filesystem::path& path, std::string_view file) {
    KESTRAVON_TRY(line, request_line(before_path, path, file));
    // Ends the request line. Line feeds inside a path or the name are escaped in JSON strings, so
    // this is the only one the worker sees.
    line->push_back('\n');

    support::process::SpawnOptions options;
    options.program = worker;
    options.stderr_mode = support::process::Output::Null;
    // Only the worker is killed on a time-out, never anything that shares our group.
    options.group = support::process::Group::Inherit;
    support::process::CaptureOptions capture;
    capture.input = *line;
    // The reader stops one byte past the limit, enough to tell that the reply is too long, and
    // closes the pipe there so that a worker that keeps writing meets a closed pipe instead of
    // being drained until the deadline.
    capture.stdout_cap = reply_max_bytes + 1;
    capture.stdout_on_cap = support::process::OnCap::Close;
    capture.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(worker_time_limit);
    capture.output_grace = std::chrono::duration_cast<std::chrono::milliseconds>(output_grace);
    // The options are moved from and must not be used after this call.
    auto run = support::process::run_captured(std::move(options), capture);
    if (!run) {
        // Names every failure without a default, so that a new one can draw a compiler warning.
        // The three that break out mean the worker started but the exchange with it went wrong,
        // and become WorkerFailed below.
        switch (run.error().failure) {
            case support::process::CaptureFailure::Spawn:
                return std::unexpected(ReviewWorkerError::WorkerUnavailable);
            case support::process::CaptureFailure::TimedOut:
                return std::unexpected(ReviewWorkerError::WorkerTimedOut);
            case support::process::CaptureFailure::Reader:
            case support::process::CaptureFailure::Input:
            case support::process::CaptureFailure::OutputUnfinished:
                break;
        }
        return std::unexpected(ReviewWorkerError::WorkerFailed);
    }
    // The bytes alone decide the result; no exit status is looked at here, so an error envelope
    // keeps its meaning however the worker ended.
    return parse_reply(run->stdout_bytes);
}

ExtractResult extract(const std::filesystem::path& before_path, const std::filesystem::path& path,
                      std::string_view file) {
    // An unknown own folder and a folder without a worker look the same to the caller: in both
    // cases there is no program to run.
    auto folder = support::process::executable_folder();
    if (!folder) {
        return std::unexpected(ReviewWorkerError::WorkerUnavailable);
    }
    // Calls the search directly, since the folder is already known and locate_worker would expect
    // the path of the executable.
    auto worker = worker_beside(*folder);
    if (!worker) {
        return std::unexpected(ReviewWorkerError::WorkerUnavailable);
    }
    return extract_with_executable(*worker, before_path, path, file);
}

}  // namespace kestravon::document_review
