// Semantic versions as releases are numbered: MAJOR.MINOR.PATCH with an optional "-" pre-release
// and an optional "+" build metadata, each a dot-separated list of identifiers.
//
// Precedence orders major, minor and patch as numbers, then the pre-release (none ranks above
// any), and when all of that is equal the build metadata breaks the tie, compared the same
// identifier-wise way (numeric identifiers by value, then the longer text higher; none ranks
// lowest). Two versions compare equal only when their texts are the same.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestravon::update {

struct VersionParseError {};

class Version {
  public:
    // The strict grammar: no leading zeros in the three numbers or in numeric pre-release
    // identifiers, no empty identifiers, identifiers of ASCII letters, digits and "-".
    [[nodiscard]] static std::expected<Version, VersionParseError> parse(std::string_view text);

    [[nodiscard]] std::uint64_t major() const { return major_; }
    [[nodiscard]] std::uint64_t minor() const { return minor_; }
    [[nodiscard]] std::uint64_t patch() const { return patch_; }
    [[nodiscard]] const std::vector<std::string>& pre_release() const { return pre_; }
    [[nodiscard]] const std::vector<std::string>& build() const { return build_; }

    // The canonical text, "1.2.3-alpha.1+build.5".
    [[nodiscard]] std::string text() const;

    [[nodiscard]] std::strong_ordering operator<=>(const Version& other) const;
    [[nodiscard]] bool operator==(const Version& other) const {
        return (*this <=> other) == std::strong_ordering::equal;
    }

  private:
    std::uint64_t major_ = 0;
    std::uint64_t minor_ = 0;
    std::uint64_t patch_ = 0;
    std::vector<std::string> pre_;
    std::vector<std::string> build_;
};

}  // namespace kestravon::update
