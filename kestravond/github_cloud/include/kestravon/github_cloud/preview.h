// What the preview pane shows of one repository file: the kind its name implies, the most bytes
// that kind accepts, strict base64 decoding of GitHub's answers, and the preview content (the
// text itself, a data URL for images and PDF documents, the JSON text of an Office preview, or
// nothing). Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/github_cloud/cloud_error.h"

namespace kestravon::github_cloud {

enum class PreviewKind { Text, Markdown, Image, Pdf, Office, Binary };

// "text", "markdown", "image", "pdf", "office" or "binary".
[[nodiscard]] std::string_view kind_name(PreviewKind kind);

// The text after the name's last '.', ASCII letters lower-cased; empty when there is none.
[[nodiscard]] std::string file_extension(std::string_view name);

// By file_extension of the name. Pass a file's name,
// never its path.
[[nodiscard]] PreviewKind preview_kind(std::string_view name);

// 15 MiB for PDF, Office and image files; 1 MiB for every other kind.
[[nodiscard]] std::uint64_t preview_limit(PreviewKind kind);

// GitHub's base64 (line breaks ignored; any other stray character, missing or non-canonical
// padding refused as CloudResponseInvalid). More than `limit` bytes is CloudPreviewTooLarge,
// told from the text's length before anything is decoded when it is over twice the limit.
[[nodiscard]] std::expected<std::string, GitHubCloudError> decode_base64(std::string_view text,
                                                                         std::uint64_t limit);

// Standard base64 with padding, in one line.
[[nodiscard]] std::string encode_base64(std::string_view bytes);

// The preview content, or nothing (binary files, text with a zero byte or not UTF-8). An image
// or PDF whose leading bytes are not what its name claims is CloudResponseInvalid; Office
// failures are office_preview's.
[[nodiscard]] std::expected<std::optional<std::string>, GitHubCloudError> render_preview(
    PreviewKind kind, std::string_view name, std::string bytes);

}  // namespace kestravon::github_cloud
