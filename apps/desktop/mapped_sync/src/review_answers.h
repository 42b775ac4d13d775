// The change review of an applied plan, with what the review worker answered for it, so that
// the review can be built again for part of the plan.
//
// The review is built before the first file is touched, so that the worker reads every changed
// file as it stood when the plan was made. A run that then leaves some of its changes for a
// later one (a file saved again while its upload was copied) must describe only what it
// commits, but the files the worker read may have changed since: the second build answers from
// the first build's answers and asks the worker nothing, so every change it keeps is described
// exactly as the first build described it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "kestravon/change_review/build_review.h"
#include "kestravon/change_review/change_fact.h"
#include "kestravon/change_review/change_review.h"
#include "kestravon/document_review/document_review.h"

namespace kestravon::mapped_sync::detail {

class ReviewAnswers {
  public:
    // `worker` must outlive this object.
    explicit ReviewAnswers(const change_review::ReviewWorker& worker) : worker_(worker) {}

    // The review of `facts`, asking the worker and keeping each answer.
    [[nodiscard]] std::optional<change_review::ChangeReview> build(
        std::span<const change_review::ChangeFact> facts, change_review::StagedChanges staged);
    // The review of `facts` (some of those given to build()) from the kept answers alone; a
    // file the worker was not asked about is described from its metadata, as it was then.
    [[nodiscard]] std::optional<change_review::ChangeReview> build_again(
        std::span<const change_review::ChangeFact> facts,
        change_review::StagedChanges staged) const;

  private:
    // The worker's question: the two versions on disk and the path the review shows.
    using Question = std::tuple<std::filesystem::path, std::filesystem::path, std::string>;

    const change_review::ReviewWorker& worker_;
    std::map<Question, document_review::ExtractResult> answers_;
};

}  // namespace kestravon::mapped_sync::detail
