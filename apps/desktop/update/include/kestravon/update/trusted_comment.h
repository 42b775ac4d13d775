// The trusted comment of a release archive's signature says what the archive is:
//
//   "kestravon-desktop <version> <platform key>"
//
// in exactly this form, so that a feed cannot offer an old signed archive as a newer release,
// nor one built for another platform. It is trustworthy only once the signature verified.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestravon/update/version.h"

namespace kestravon::update {

[[nodiscard]] std::string expected_trusted_comment(const Version& version,
                                                   std::string_view platform_key);

struct SignedRelease {
    Version version;
    std::string platform_key;
};

// The version and platform key of a comment in the form above (the version in its canonical
// text); nothing for any other text.
[[nodiscard]] std::optional<SignedRelease> parse_trusted_comment(std::string_view comment);

}  // namespace kestravon::update
