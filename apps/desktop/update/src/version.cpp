/*
 * Parses, prints and orders versions of the form major.minor.patch[-pre][+build]. Parsing peels
 * the text from the right: the build part goes first, then the pre-release part, then the three
 * numbers, and one bad piece refuses the whole text. Ordering runs the other way, numbers before
 * pre-release before build, so two versions that differ in build identifiers alone are not equal
 * here. One splitter and one list comparison serve both identifier lists; just the rule on leading
 * zeros differs between them.
 */
#include "kestravon/update/version.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace kestravon::update {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// Takes 0 and 10 but not 01, a sign or an empty text. A number beyond 64 bits, such as
// 18446744073709551616, passes the digit check and is refused by from_chars as out of range.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// Pre-release identifiers refuse a number written with a leading zero; build identifiers may.
enum class LeadingZeros { Refused, Allowed };

// An empty piece is refused, so "", "a..b" and "a." all fail. A returned list therefore holds at
// least one identifier, which lets an empty pre_ or build_ mean that the part was absent.
std::optional<std::vector<std::string>> identifiers(std::string_view s, LeadingZeros zeros) {
    std::vector<std::string> out;
    for (;;) {
        std::size_t dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        if (!identifier_chars(part)) {
            return std::nullopt;
        }
        // Concerns wholly numeric pieces longer than one digit: 01 is refused, while 0 and 01a
        // pass.
        if (zeros == LeadingZeros::Refused && all_digits(part) && part.size() > 1 &&
            part[0] == '0') {
            return std::nullopt;
        }
        out.emplace_back(part);
        if (dot == std::string_view::npos) {
            return out;
        }
        s.remove_prefix(dot + 1);
    }
}

// Numeric text compared by value without parsing (identifiers may exceed 64 bits).
std::strong_ordering numeric_order(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) {
        std::size_t first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    std::string_view sa = strip(a);
    std::string_view sb = strip(b);
    // Once the zeros are stripped, more digits mean a larger number: 10 beats 9 although its text
    // sorts first. Equal lengths can then be compared as text.
    if (sa.size() != sb.size()) {
        return sa.size() <=> sb.size();
    }
    if (auto c = sa.compare(sb); c != 0) {
        return c <=> 0;
    }
    return a.size() <=> b.size();  // equal values: the longer text ranks higher
}

// The first differing pair decides, and a numeric identifier ranks below one with letters. If one
// list is the start of the other, the longer ranks higher: alpha comes before alpha.1. An empty
// list thus ranks lowest, which is wrong for an absent pre-release, so the caller settles that
// case first.
std::strong_ordering identifier_list_order(const std::vector<std::string>& a,
                                           const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool na = all_digits(a[i]);
        bool nb = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb) {
            c = numeric_order(a[i], b[i]);
        } else if (na != nb) {
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            c = a[i].compare(b[i]) <=> 0;
        }
        if (c != 0) {
            return c;
        }
    }
    return a.size() <=> b.size();
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        // An empty result marks the first part; this works because parsed identifiers are never
        // empty.
        if (!out.empty()) {
            out += '.';
        }
        out += p;
    }
    return out;
}

}  // namespace

std::expected<Version, VersionParseError> Version::parse(std::string_view text) {
    Version v;
    // The build part is cut off first because it may hold dashes: 1.0.0+a-b has no pre-release.
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), LeadingZeros::Allowed);
        if (!build) {
            return std::unexpected(VersionParseError{});
        }
        v.build_ = std::move(*build);
        text = text.substr(0, plus);
    }
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), LeadingZeros::Refused);
        if (!pre) {
            return std::unexpected(VersionParseError{});
        }
        v.pre_ = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::size_t d1 = text.find('.');
    std::size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) {
        return std::unexpected(VersionParseError{});
    }
    auto major = number(text.substr(0, d1));
    auto minor = number(text.substr(d1 + 1, d2 - d1 - 1));
    auto patch = number(text.substr(d2 + 1));
    if (!major || !minor || !patch) {
        return std::unexpected(VersionParseError{});
    }
    v.major_ = *major;
    v.minor_ = *minor;
    v.patch_ = *patch;
    return v;
}

std::string Version::text() const {
    std::string out =
        std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
    if (!pre_.empty()) {
        out += "-" + joined(pre_);
    }
    if (!build_.empty()) {
        out += "+" + joined(build_);
    }
    return out;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = major_ <=> other.major_; c != 0) {
        return c;
    }
    if (auto c = minor_ <=> other.minor_; c != 0) {
        return c;
    }
    if (auto c = patch_ <=> other.patch_; c != 0) {
        return c;
    }
    // A release ranks above its own pre-releases: 1.0.0 is greater than 1.0.0-rc.
    if (pre_.empty() != other.pre_.empty()) {
        return pre_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = identifier_list_order(pre_, other.pre_); c != 0) {
        return c;
    }
    return identifier_list_order(build_, other.build_);
}

}  // namespace kestravon::update
