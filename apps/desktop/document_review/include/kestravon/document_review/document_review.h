// The client of the review worker, the companion program that extracts content evidence from
// one changed document.
//
// One call starts one worker process: it receives one compact JSON request line on standard
// input (the current and previous version's paths on disk, the file name as the review shows
// it, and a byte limit) and answers one JSON line on standard output, either a list of evidence
// items or an error envelope. The worker runs with this process's environment and working
// directory, its standard error discarded, and in this process's group: after 8 seconds only
// the worker itself is killed. Its output is read by one reader thread, at most 1 MiB and one
// byte of it; after the worker exits the reply must arrive within 1 second.
//
// Every failure is one of the five ReviewWorkerError values; nothing throws. Calls are
// synchronous and share no state, so they may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/support/json.h"

namespace kestravon::document_review {

// One piece of evidence as the worker gave it.
struct DocumentEvidence {
    std::string kind;                            // never empty
    support::json::Value location;               // a JSON object, possibly empty
    std::optional<support::json::Value> before;  // a JSON null counts as absent
    std::optional<support::json::Value> after;
    double confidence = 0.0;  // 0 to 1, both included
    std::string parser;       // never empty

    friend bool operator==(const DocumentEvidence&, const DocumentEvidence&) = default;
};

struct DocumentDiff {
    std::vector<DocumentEvidence> evidence;  // in reply order, at most 128
    std::vector<std::string> warnings;
    bool truncated = false;  // the worker did not read the whole document

    friend bool operator==(const DocumentDiff&, const DocumentDiff&) = default;
};

enum class ReviewWorkerError : std::uint8_t {
    WorkerUnavailable = 0,    // no worker program was found, or it failed to start
    UnsupportedFileType = 1,  // the worker answered the code "unsupported_file_type"
    WorkerTimedOut = 2,       // still running 8 seconds after the request; it was killed
    InvalidWorkerOutput = 3,  // too long, empty, not JSON of either form, or broke a rule
    WorkerFailed = 4,         // anything else, including other error codes of the worker
};

[[nodiscard]] std::string_view review_worker_error_name(ReviewWorkerError error);

using ExtractResult = std::expected<DocumentDiff, ReviewWorkerError>;

inline constexpr std::string_view worker_program_name = "kestravon-review-worker";
inline constexpr std::uint64_t request_max_bytes = 10 * 1024 * 1024;
// A reply longer than this is refused; the reader stops one byte past it.
inline constexpr std::size_t reply_max_bytes = 1024 * 1024;

// Finds the worker next to the running executable and runs it (extract_with_executable).
[[nodiscard]] ExtractResult extract(const std::filesystem::path& before_path,
                                    const std::filesystem::path& path, std::string_view file);

// Runs the given worker program for one document.
[[nodiscard]] ExtractResult extract_with_executable(const std::filesystem::path& worker,
                                                    const std::filesystem::path& before_path,
                                                    const std::filesystem::path& path,
                                                    std::string_view file);

// True when the path's own metadata (a symbolic link is not followed) says regular file. The
// permission bits are not looked at; any failure gives false.
[[nodiscard]] bool is_executable_file(const std::filesystem::path& path);

// The worker that belongs to the executable at `executable`: the first regular file among
// E/kestravon-review-worker, E/../Helpers/KestravonReviewWorker.app/Contents/MacOS/
// kestravon-review-worker and E/../Resources/kestravon-review-worker/kestravon-review-worker,
// where E is the executable's folder. Only the first is tried when E has no parent.
[[nodiscard]] std::optional<std::filesystem::path> locate_worker(
    const std::filesystem::path& executable);

// The request line without its line feed; WorkerFailed when a path or the name is not UTF-8.
[[nodiscard]] std::expected<std::string, ReviewWorkerError> request_line(
    const std::filesystem::path& before_path, const std::filesystem::path& path,
    std::string_view file);

// Interprets the bytes the worker wrote: the first non-empty line, as an error envelope or
// else as a result, then validated.
[[nodiscard]] ExtractResult parse_reply(std::string_view bytes);

}  // namespace kestravon::document_review
