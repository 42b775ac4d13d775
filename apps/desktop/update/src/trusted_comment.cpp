/*
 * Builds and parses the signed line that names product, version and platform key, parted by single
 * spaces. Parsing ends by rebuilding the line, so both functions hold to one spelling.
 */
#include "kestravon/update/trusted_comment.h"

#include "kestravon/update/installation.h"

namespace kestravon::update {

std::string expected_trusted_comment(const Version& version, std::string_view platform_key) {
    return std::string(kProductName) + " " + version.text() + " " + std::string(platform_key);
}

std::optional<SignedRelease> parse_trusted_comment(std::string_view comment) {
    const std::size_t first = comment.find(' ');
    // Passing npos through avoids npos + 1, which wraps to 0 and would search from the start
    // again.
    const std::size_t second =
        first == std::string_view::npos ? first : comment.find(' ', first + 1);
    if (second == std::string_view::npos || comment.substr(0, first) != kProductName) {
        return std::nullopt;
    }
    auto version = Version::parse(comment.substr(first + 1, second - first - 1));
    const std::string_view platform = comment.substr(second + 1);
    // The second space ends the version, so a further space would land in the platform key and is
    // refused.
    if (!version || platform.empty() || platform.find(' ') != std::string_view::npos) {
        return std::nullopt;
    }
    SignedRelease release{std::move(*version), std::string(platform)};
    // Only the canonical form: what the release tools write and the updater compares.
    if (expected_trusted_comment(release.version, release.platform_key) != comment) {
        return std::nullopt;
    }
    return release;
}

}  // namespace kestravon::update
