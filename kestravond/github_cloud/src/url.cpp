/*
 * Builds addresses piece by piece. parse_base checks a base address and splits it into origin and
 * path, pop_empty_segment drops a slash at the path's end, push_segment adds one escaped segment,
 * append_query_pair collects the query, and text joins the parts. The pop has to come before the
 * first push, or a base ending in a slash would leave an empty segment in the path.
 */
#include "kestravon/github_cloud/url.h"

#include <cstddef>

#include "kestravon/github_settings/github_settings.h"
#include "kestravon/http/client.h"
#include "kestravon/support/ascii.h"

namespace kestravon::github_cloud {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The URL standard's path percent-encode set: C0 controls, space, " # < > ? ` { } and every
// byte above '~'.
bool in_path_set(unsigned char c) {
    return c < 0x20 || c > 0x7e || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
           c == '?' || c == '`' || c == '{' || c == '}';
}

// For the byte 0xC3 the high half is 12 and the low half 3, which gives %C3. The unsigned
// parameter keeps the table index from going negative where char is signed.
void append_escaped(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
}

}  // namespace

std::expected<CloudUrl, GitHubCloudError> CloudUrl::parse_base(std::string_view text) {
    // The scheme is matched case-insensitively, as a URL parser lower-cases it.
    std::string lowered(text);
    const auto colon = lowered.find("://");
    if (colon == std::string::npos) {
        return std::unexpected(GitHubCloudError::CloudClientInvalid);
    }
    for (std::size_t i = 0; i < colon; ++i) {
        lowered[i] = support::ascii_lower(lowered[i]);
    }
    auto parsed = github_settings::parse_base_url(lowered);
    if (!parsed) {
        return std::unexpected(GitHubCloudError::CloudClientInvalid);
    }
    const std::string_view rest = std::string_view(lowered).substr(colon + 3);
    const auto slash = rest.find('/');
    std::string path;
    if (slash == std::string_view::npos) {
        path = "/";
    } else {
        // A '%' is kept as it is, so escapes already in the base path are not escaped twice;
        // push_segment treats it as literal text instead.
        for (char ch : rest.substr(slash)) {
            const auto c = static_cast<unsigned char>(ch);
            if (in_path_set(c)) {
                append_escaped(path, c);
            } else {
                path += ch;
            }
        }
    }
    return CloudUrl(parsed->scheme + "://" + parsed->credential_host(), std::move(path));
}

// "/api/" becomes "/api" and "/" becomes empty, so a following push of "repos" gives "/repos" and
// not "//repos".
void CloudUrl::pop_empty_segment() {
    if (path_.size() > 1 && path_.back() == '/') {
        path_.pop_back();
    } else if (path_ == "/") {
        path_.clear();
    }
}

// A slash inside the segment is escaped, so "feature/x" stays one segment, feature%2Fx. Dot
// segments pass through unchanged and must be refused by the caller.
void CloudUrl::push_segment(std::string_view segment) {
    path_ += '/';
    for (char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_path_set(c) || c == '/' || c == '%' || c == '\\') {
            append_escaped(path_, c);
        } else {
            path_ += ch;
        }
    }
}

void CloudUrl::append_query_pair(std::string_view name, std::string_view value) {
    if (!query_.empty()) {
        query_ += '&';
    }
    http::append_form_encoded(query_, name);
    query_ += '=';
    http::append_form_encoded(query_, value);
}

std::string CloudUrl::text() const {
    std::string out = origin_;
    out += path_.empty() ? "/" : path_;
    if (!query_.empty()) {
        out += '?';
        out += query_;
    }
    return out;
}

}  // namespace kestravon::github_cloud
