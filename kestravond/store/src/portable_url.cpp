// valid_portable_url: the address is parsed the way browsers parse it (the WHATWG URL
// Standard), so that the scheme, user information and host that are checked are the ones a
// browser or Git would later act on, not a naive reading of the text. Only the http and https
// schemes can pass, so only the special-scheme parse up to the end of the host is needed: the
// path, query and fragment states of that parse never fail.
#include "kestravon/store/workspace_config.h"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestravon/support/ascii.h"
#include "kestravon/support/url.h"
#include "text_rules.h"

namespace kestravon::store {
namespace {

constexpr std::size_t kMaxUrlBytes = 2048;

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && support::is_hex_digit(in[i + 1]) &&
            support::is_hex_digit(in[i + 2])) {
            out.push_back(static_cast<char>(support::hex_digit_value(in[i + 1]) * 16 +
                                            support::hex_digit_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

bool is_forbidden_domain_byte(unsigned char c) {
    if (c <= 0x1f || c == 0x7f) {
        return true;
    }
    switch (c) {
        case ' ':
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// One part of an IPv4 address: decimal, octal with a leading "0", or hexadecimal with "0x".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    if (part.empty()) {
        return 0;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        unsigned digit = 0;
        if (radix == 16 && support::is_hex_digit(c)) {
            digit = static_cast<unsigned>(support::hex_digit_value(c));
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        if (value > 0xffffffffULL * 256) {
            return value;  // already far out of range; stop before overflowing
        }
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) {
            all_digits = all_digits && is_ascii_digit(c);
        }
        if (all_digits) {
            return true;
        }
    }
    return parse_ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return false;
    }
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) {
            return false;
        }
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return false;
        }
    }
    std::uint64_t limit = 1;
    for (std::size_t i = numbers.size(); i < 5; ++i) {
        limit *= 256;
    }
    return numbers.back() < limit;
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 processing as browsers apply it to host names: non-transitional, bidi and joiner
// checks on, hyphen and DNS length checks off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool plain_ascii = true;
    for (char c : domain) {
        plain_ascii = plain_ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (plain_ascii) {
        bool has_punycode_label = false;
        for (auto label : split_dots(domain)) {
            has_punycode_label =
                has_punycode_label ||
                (label.size() >= 4 && support::ascii_lower(label[0]) == 'x' &&
                 support::ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-');
        }
        if (!has_punycode_label) {
            std::string lowered = domain;
            for (char& c : lowered) {
                c = support::ascii_lower(c);
            }
            return lowered;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaCloser> idna(uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(length), '\0');
        info = UIDNA_INFO_INITIALIZER;
        length =
            uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status) || length < 0) {
        return std::nullopt;
    }
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

// The serialised host of a special URL's host text, or nothing when the parse fails.
std::optional<std::string> parse_special_host(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    if (input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') {
            return std::nullopt;
        }
        std::string inside(input.substr(1, input.size() - 2));
        std::array<unsigned char, 16> address{};
        if (::inet_pton(AF_INET6, inside.c_str(), address.data()) != 1) {
            return std::nullopt;
        }
        return std::string(input);  // an IPv6 host; its exact serialisation matters to no check
    }
    std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) {
        return std::nullopt;
    }
    for (char c : *ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    if (ends_in_a_number(*ascii)) {
        if (!valid_ipv4(*ascii)) {
            return std::nullopt;
        }
        // A numeric host never equals a host name, which is all the callers compare.
        return "ipv4:" + *ascii;
    }
    return ascii;
}

}  // namespace

bool valid_portable_url(std::string_view text, std::string_view loopback_host) {
    if (text.size() > kMaxUrlBytes || !detail::free_of_controls(text)) {
        return false;
    }
    // Leading and trailing C0 controls and spaces are stripped by the parser; controls are
    // refused above, so only spaces remain to strip.
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    // Scheme: an ASCII letter, then letters, digits, '+', '-', '.', ended by ':'.
    if (text.empty() || !is_ascii_alpha(text.front())) {
        return false;
    }
    std::size_t colon = 1;
    while (colon < text.size() &&
           (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) || text[colon] == '+' ||
            text[colon] == '-' || text[colon] == '.')) {
        ++colon;
    }
    if (colon >= text.size() || text[colon] != ':') {
        return false;  // no scheme: a relative reference, not an absolute URL
    }
    std::string scheme;
    for (char c : text.substr(0, colon)) {
        scheme.push_back(support::ascii_lower(c));
    }
    if (scheme != "https" && scheme != "http") {
        return false;
    }
    std::string_view rest = text.substr(colon + 1);
    // Special schemes skip any run of '/' and '\' before the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
        rest.remove_prefix(1);
    }
    auto authority = support::url::split_authority(rest);
    if (!authority) {
        return false;
    }
    if (authority->user_info) {
        std::string_view userinfo = *authority->user_info;
        auto user_end = userinfo.find(':');
        std::string_view user = userinfo.substr(0, user_end);
        std::string_view password =
            user_end == std::string_view::npos ? std::string_view() : userinfo.substr(user_end + 1);
        // An '@' inside the user information is kept, percent-encoded, in the user name.
        if (!user.empty() || !password.empty()) {
            return false;
        }
    }
    if (authority->host.empty()) {
        return false;
    }
    auto host = parse_special_host(authority->host);
    if (!host) {
        return false;
    }
    if (authority->port && !authority->port->empty() &&
        !support::url::parse_port(*authority->port)) {
        return false;
    }
    if (scheme == "https") {
        return true;
    }
    return *host == loopback_host;
}

}  // namespace kestravon::store
