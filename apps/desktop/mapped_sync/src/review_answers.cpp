/*
 * Runs the same review builder with two different callbacks in place of the worker. The one in
 * build() asks the worker and records each answer in answers_; the one in build_again() only looks
 * answers up there. So build() has to come first, after which build_again() can run repeatedly on
 * different subsets of the facts.
 */
#include "review_answers.h"

#include <utility>

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;

std::optional<change_review::ChangeReview> ReviewAnswers::build(
    std::span<const change_review::ChangeFact> facts, change_review::StagedChanges staged) {
    const change_review::ReviewWorker asking = [this](const fs::path& before, const fs::path& after,
                                                      std::string_view path) {
        document_review::ExtractResult answer =
            worker_ ? worker_(before, after, path)
                    : document_review::ExtractResult(
                          std::unexpected(document_review::ReviewWorkerError::WorkerUnavailable));
        // Failures are kept too, so a rebuild repeats them instead of retrying; a question asked
        // twice keeps its later answer.
        answers_.insert_or_assign(Question{before, after, std::string(path)}, answer);
        return answer;
    };
    return change_review::build_change_review_with(facts, staged, asking);
}

std::optional<change_review::ChangeReview> ReviewAnswers::build_again(
    std::span<const change_review::ChangeFact> facts, change_review::StagedChanges staged) const {
    const change_review::ReviewWorker kept = [this](const fs::path& before, const fs::path& after,
                                                    std::string_view path) {
        auto found = answers_.find(Question{before, after, std::string(path)});
        // A miss gives the same error as an empty worker_ does in build().
        if (found == answers_.end()) {
            return document_review::ExtractResult(
                std::unexpected(document_review::ReviewWorkerError::WorkerUnavailable));
        }
        // Returned as a copy, so the kept answer remains for another rebuild.
        return found->second;
    };
    return change_review::build_change_review_with(facts, staged, kept);
}

}  // namespace kestravon::mapped_sync::detail
