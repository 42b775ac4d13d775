// The cells of an Excel workbook: each worksheet a grid of rows from the first to the last
// row kept, each as wide as the widest.
//
// Bound: cells A1 to BH500 of the first 100 worksheets, their texts held to what the preview
// still has room for, counted before anything is copied (a shared string counts once for
// every cell that names it): the first cell beyond it cuts the sheet, and the reading of the
// worksheet ends there. A cell costs the same whatever the length of the shared string it
// names: it keeps only the string's index, and the string is copied once, into the preview's
// text, and only when it fits there.
#pragma once

#include <cstdint>
#include <expected>

#include "kestravon/github_cloud/cloud_error.h"
#include "office_package.h"
#include "office_text.h"

namespace kestravon::github_cloud::office {

inline constexpr std::uint32_t kMaxSheetRows = 500;
inline constexpr std::uint32_t kMaxColumns = 60;

// Writes the worksheets into `out` and tells whether the worksheet limit cut the preview (the
// text cap marks `out` itself).
[[nodiscard]] std::expected<bool, GitHubCloudError> excel(Package& package, PreviewText& out);

}  // namespace kestravon::github_cloud::office
