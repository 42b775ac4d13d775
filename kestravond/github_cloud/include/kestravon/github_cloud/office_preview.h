// The readable text of a Word, Excel or PowerPoint file (Office Open XML: a ZIP package of XML
// parts), as the compact JSON text {"format", "sections": [{"title", "rows"}], "truncated"}.
//
// The package comes from an untrusted repository and is read from memory within fixed limits:
// at most 5,000 entries, 4 MiB of text per part and 64 MiB decompressed for the whole preview,
// the first 100 worksheets or slides, 500 paragraphs per document or slide, cells A1 to BH500,
// and 4 MiB of JSON text for what the preview holds, counted before any text is copied (a
// shared string counts once for every cell that names it): the row or section that would pass
// that cap, and everything after it, is left out and "truncated" is true. The work is bounded
// with the bytes: each part is read in one pass that ends where nothing later can be kept
// (the 500th paragraph, the first cell past the cap), and a cell costs the same whatever the
// length of the shared string it names.
// Only parts with fixed names are read. An XML part ends at its first error and at a DOCTYPE
// (no DTD is read and no entity expanded); what was read before counts. What no Office package
// holds and would cost the readers far more than its bytes is refused: end records in the
// package's tail that claim more than 5,000 entries in all (before the archive is opened), and
// XML nested deeper than 256 elements, with more than 256 attributes on one element or more
// than 4,096 names in one part (where the reading meets it).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kestravon/github_cloud/cloud_error.h"

namespace kestravon::github_cloud {

// `name` selects the format by its extension ("docx", "xlsx" or "pptx", in any case).
// CloudResponseInvalid for bytes that are no readable package of that kind, a package of more
// than 5,000 entries or a missing or undecodable part; CloudPreviewTooLarge for a part of
// more than 4 MiB, more than 64 MiB decompressed in all, or XML beyond the reader's limits.
[[nodiscard]] std::expected<std::string, GitHubCloudError> office_preview(std::string_view name,
                                                                          std::string_view bytes);

}  // namespace kestravon::github_cloud
