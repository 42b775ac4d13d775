// The rows of a Word document and of PowerPoint slides: one row of one text per paragraph.
//
// Bound: 500 paragraphs per document or slide (the reading of a part ends at the 500th, since
// no later paragraph is kept), the first 100 slides, and what the preview's text has room for.
#pragma once

#include <cstddef>
#include <expected>

#include "kestravon/github_cloud/cloud_error.h"
#include "office_package.h"
#include "office_text.h"

namespace kestravon::github_cloud::office {

inline constexpr std::size_t kMaxParagraphs = 500;

// Each writes its sections into `out` and tells whether its own limits cut the preview (the
// text cap marks `out` itself).
[[nodiscard]] std::expected<bool, GitHubCloudError> word(Package& package, PreviewText& out);
[[nodiscard]] std::expected<bool, GitHubCloudError> powerpoint(Package& package, PreviewText& out);

}  // namespace kestravon::github_cloud::office
