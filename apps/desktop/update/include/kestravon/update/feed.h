// The update feed: one JSON object naming the newest published release.
//
// Keys read (all others are ignored): "version" (or, without it, "name"; leading "v"s dropped,
// the rest a semantic version), "notes" (a string), "pub_date" (an RFC 3339 date-time when
// present), and either "platforms" (an object of entries, each with an absolute "url" and a
// "signature", all of them checked) or, without it, a top-level "url" and "signature". The entry
// used is the first of the build's platform keys present; without "platforms" the top-level
// pair serves every platform. A feed without an entry for this build is refused whatever its
// version, so a broken feed is noticed before it ever offers something.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestravon/update/version.h"

namespace kestravon::update {

enum class FeedError {
    NotJson,
    NotAnObject,
    MissingVersion,
    MalformedVersion,
    MalformedNotes,
    MalformedDate,
    MalformedPlatforms,
    MalformedUrl,
    MissingSignature,
    NoEntryForPlatform,
};

struct FeedRelease {
    Version version;
    std::string url;
    std::string signature;
    // The key whose entry was used; empty when the feed has no "platforms".
    std::string platform_key;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

[[nodiscard]] std::expected<FeedRelease, FeedError> parse_feed(
    std::string_view body, std::span<const std::string> platform_keys);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", with real calendar days and a leap second
// allowed; "t" and "z" may be lower case.
[[nodiscard]] bool is_rfc3339_date_time(std::string_view text);

// An absolute URL: a scheme of letters, digits, "+", "-" and "." after a letter, then "://", a
// non-empty authority, and no white space or control characters anywhere.
[[nodiscard]] bool is_absolute_url(std::string_view text);

// The build's platform keys in lookup order: "linux-<processor>-folder", then "linux-<processor>".
[[nodiscard]] std::span<const std::string> build_platform_keys();

}  // namespace kestravon::update
