// Serving the embedded web files to the page's private origin.
//
// A request path is percent-decoded (invalid UTF-8 becomes U+FFFD) and looked up as it is, then
// with ".html" and "/index.html" appended, then as the page itself, so that every path naming
// no file answers with the page. The content type follows the requested path's extension. An
// HTML answer carries the content-security policy with the page's hashes added; no other file
// carries it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestravon/shell/embedded_assets.h"

namespace kestravon::shell {

struct ServedFile {
    std::string key;  // the row that answered
    std::string body;
    std::string content_type;
    std::optional<std::string> content_security_policy;
};

// Decodes %XX escapes; an escape that is not two hexadecimal digits stays as written.
[[nodiscard]] std::string percent_decode(std::string_view text);

// The policy with the hashes added: script hashes to script-src, style hashes to style-src,
// each directive first made to list 'self'. Directives keep their order.
[[nodiscard]] std::string policy_with_hashes(std::string_view policy,
                                             std::span<const CspHash> hashes);

// Nothing only when not even the page is in the table.
[[nodiscard]] std::optional<ServedFile> serve_embedded(const EmbeddedAssetTable& table,
                                                       std::string_view request_path,
                                                       std::string_view policy);

}  // namespace kestravon::shell
