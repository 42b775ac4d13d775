// The records a mapped sync keeps in the project's folder between its steps and across a kill
// (the baseline's records in run_baseline.h, the copies' in copy_intent.h). Each is a claim the
// next run checks before it lets the record change a decision, never a fact it trusts:
//
//   - it names what kind of record it is and, when it belongs to a baseline, that baseline (its
//     identity below); a record of another baseline is stale and is removed unread;
//   - it carries the SHA-256 of its own text, so that a torn, truncated or edited record reads
//     as damaged rather than as other content;
//   - a damaged one (not JSON, not of its kind, a value its reader refuses, too large, a folder
//     or anything but a regular file in its place) is set aside beside the project as
//     "<name>.unreadable-<Unix ms>" (the three newest kept, for inspection) and the run goes on
//     as if there were none;
//   - it is replaced through a flushed private temporary renamed over it, and the project's
//     folder flushed after, through the run's file operations, so that it is on disk before
//     the steps it describes.
//
// A record that is missing, stale or damaged must therefore never lead a run to a decision the
// user did not make: each reader falls back to what the disk and the repository show.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/json.h"

namespace kestravon::mapped_sync::detail {

// The SHA-256 of the baseline's stored form: what a record written against it names.
[[nodiscard]] std::string baseline_identity(const Baseline& baseline);

struct RecordForm {
    std::string_view kind;
    // The identity of the baseline the record belongs to; nothing for a record of the worktree
    // and the folders alone.
    std::optional<std::string> baseline;
};

// The record's content, once its envelope checked out and `accept` took it; nothing when there
// is none, when it was stale (then removed) or damaged (then set aside, also when `accept`
// refused it). Io only for a read the system refused this time.
//
// `take_written`, when given, is offered first the content's text of a record exactly as
// write_record left it, its check holding: a reader of a large record that knows the text its
// own writer makes can read it without building a document. It answers false for any text it
// does not take whole (what it gathered is then its own to drop), and the record is then read
// through `accept` like any other, which decides on it.
[[nodiscard]] MappedSyncResultOf<bool> load_record(
    const std::filesystem::path& file, const RecordForm& form, support::FileOps& ops,
    const std::function<bool(const support::json::Value& content)>& accept,
    const std::function<bool(std::string_view content)>& take_written = {});

// The one layout write_record gives a record of a form, and the reading of exactly that layout:
//   {"record":"<kind>","version":2(,"baseline":"<identity>"),"content":<content>,"check":"<check>"}
// and one line end, with <content> the compact text of the content and <check> the SHA-256 of
// the text up to the end of <content> closed by "}", which is the compact text of the record
// without its check. load_record reads a record in any other layout as a document.
class RecordEnvelope {
  public:
    explicit RecordEnvelope(const RecordForm& form);

    // The record's whole text around `content` (compact JSON text); nothing when no digest could
    // be taken.
    [[nodiscard]] std::optional<std::string> seal(std::string_view content) const;
    // The content's text of `text` when it is exactly what seal() gives for this form and its
    // check holds; nothing for any other text (which may still be a sound record in another
    // layout).
    [[nodiscard]] std::optional<std::string_view> open(std::string_view text) const;
    // Whether `text` is in this layout (of any form) and `stated` is the check of its text:
    // hashing that text spares writing a document of it out again to take its check.
    [[nodiscard]] static bool check_holds(std::string_view text, std::string_view stated);

  private:
    std::string opening_;  // up to the content
};

[[nodiscard]] MappedSyncResultOf<void> write_record(const std::filesystem::path& file,
                                                    const RecordForm& form,
                                                    support::json::Value content,
                                                    support::FileOps& ops);
// The same with the content's compact text already written (as a large record's own writer
// does, without building a document first).
[[nodiscard]] MappedSyncResultOf<void> write_record_text(const std::filesystem::path& file,
                                                         const RecordForm& form,
                                                         std::string_view content,
                                                         support::FileOps& ops);

// Absent already is fine.
[[nodiscard]] MappedSyncResultOf<void> remove_record(const std::filesystem::path& file,
                                                     support::FileOps& ops);

// Whether the text is a SHA-256 as the records and the baseline write it: 64 lowercase
// hexadecimal digits.
[[nodiscard]] bool is_sha256_text(std::string_view text);

}  // namespace kestravon::mapped_sync::detail
