// Building the change review of one mapped sync from the plan's change facts.
//
// The builder pairs deletions and additions of the same content into moves, decides each
// file's format, asks the review worker about at most 12 files that have both versions, keeps
// at most 24 evidence items (counting all of them), and applies fixed rules for the title,
// summary, categories, sensitivity, importance and impacts. It uses no clock, no randomness
// and no stored state: the same facts and worker answers always give the same review. It never
// fails; a worker failure of any kind only means metadata evidence for that file. Worker calls
// are made one after another on the calling thread.
//
// When a document turns out restricted, all evidence of that document is redacted, including
// items produced before the restricted content was met, so that nothing of it reaches the
// commit message.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "kestravon/change_review/change_fact.h"
#include "kestravon/change_review/change_review.h"
#include "kestravon/document_review/document_review.h"

namespace kestravon::change_review {

// Asks about one file: (previous version on disk, current version on disk, the fact's path).
// In the application this is document_review::extract.
using ReviewWorker = std::function<document_review::ExtractResult(
    const std::filesystem::path& before, const std::filesystem::path& after,
    std::string_view path)>;

// Whether the sync staged its changes for the user instead of applying them.
enum class StagedChanges : bool { No, Yes };

inline constexpr std::size_t max_review_worker_calls = 12;

// No review for an empty list. The facts are read, never changed.
[[nodiscard]] std::optional<ChangeReview> build_change_review_with(
    std::span<const ChangeFact> facts, StagedChanges staged, const ReviewWorker& worker);

// The deletions and additions of equal content in the same mapping paired into "renamed"
// facts (first the moves in the order of their deletions, then every unpaired fact in order).
[[nodiscard]] std::vector<ChangeFact> pair_moves(std::span<const ChangeFact> facts);

enum class FormatClass : std::uint8_t {
    Readable,     // the review worker may be asked
    Unsupported,  // counted as a format without a content reader
    Neither,
};

struct FileFormat {
    std::string_view word;  // "markdown", "pdf", "extensionless", "unknown", ...
    FormatClass format_class = FormatClass::Neither;
};

// The format of a repository path, from the extension of its last component.
[[nodiscard]] FileFormat file_format_of(std::string_view path);

}  // namespace kestravon::change_review
