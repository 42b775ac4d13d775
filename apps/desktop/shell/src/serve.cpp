/*
 * Answers page requests from the embedded asset table and attaches a content security policy to
 * HTML. serve_embedded decodes the request path, tries a fixed list of keys and returns the first
 * hit. For an HTML key it passes the table's hashes for that key to policy_with_hashes, which
 * merges them into the base policy. Decoded paths go through repair_utf8, so lookups work on
 * well-formed UTF-8. The functions keep no state between calls.
 */
#include "kestravon/shell/serve.h"

#include "kestravon/support/ascii.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace kestravon::shell {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Keeps well-formed UTF-8 and writes one U+FFFD for each maximal ill-formed subpart, the way
// a browser's decoder does.
std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    // char may be signed, and then bytes from 0x80 up would compare as negative numbers. The cast
    // keeps the range tests below correct.
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    while (i < bytes.size()) {
        const std::uint8_t lead = byte(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        // Two-byte leads start at C2 because C0 and C1 could only encode ASCII in overlong form.
        // Those two, stray continuation bytes and F5 to FF fall to the last branch and cost one
        // replacement each.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // The second byte has a narrower range after some leads. A0 after E0 shuts out
            // overlong forms, and 9F after ED shuts out surrogates. In the four-byte case, 90
            // after F0 again stops overlong forms, and 8F after F4 ends the range at U+10FFFF.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            const std::uint8_t next = byte(i + taken);
            const std::uint8_t min = taken == 1 ? low : 0x80;
            const std::uint8_t max = taken == 1 ? high : 0xBF;
            if (next < min || next > max) {
                break;
            }
            ++taken;
        }
        if (taken == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += kReplacement;
        }
        // Resumes at the byte that broke the sequence, so that byte is judged afresh. For E2 82
        // 41, taken stops at 2, one replacement is written and 41 is kept as the letter A. taken
        // is at least 1, so the loop advances.
        i += taken;
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string content_type_for(std::string_view path) {
    if (path.ends_with(".js")) {
        return "text/javascript";
    }
    if (path.ends_with(".css")) {
        return "text/css";
    }
    return "text/html";
}

}  // namespace

// Decodes once: "%2541" gives "%41", not "A". An escape that is cut short or has a non-hex digit
// stays as literal text, and a plus sign is left alone. Repair waits until all bytes are
// collected, since one character can span several escapes, as in "%E2%82%AC".
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = support::hex_digit_value(text[i + 1]);
            const int lo = support::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return repair_utf8(bytes);
}

// Splits the policy into directives, adds the hashes and joins it again with single spaces and ";
// ". With "default-src 'self'; img-src data:" and one script hash H, the result is "default-src
// 'self'; img-src data:; script-src 'self' H". Directive order is kept, and new directives go
// last.
std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes) {
    struct Directive {
        std::string name;
        std::vector<std::string> sources;
    };
    std::vector<Directive> directives;
    while (!policy.empty()) {
        const std::size_t end = policy.find(';');
        const std::string_view part = trim(policy.substr(0, end));
        policy.remove_prefix(end == std::string_view::npos ? policy.size() : end + 1);
        if (part.empty()) {
            continue;
        }
        Directive directive;
        std::string_view rest = part;
        const std::size_t space = rest.find(' ');
        directive.name = std::string(rest.substr(0, space));
        rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
        while (!rest.empty()) {
            const std::size_t next = rest.find(' ');
            const std::string_view source = trim(rest.substr(0, next));
            if (!source.empty()) {
                directive.sources.emplace_back(source);
            }
            rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
        }
        directives.push_back(std::move(directive));
    }
    const auto add = [&](std::string_view name, std::string_view source) {
        Directive* target = nullptr;
        for (Directive& directive : directives) {
            if (directive.name == name) {
                target = &directive;
                break;
            }
        }
        if (target == nullptr) {
            target = &directives.emplace_back(Directive{std::string(name), {}});
        }
        // A new script-src or style-src takes the place of default-src for its kind. Without
        // 'self' here, the page's own files of that kind would be blocked once a hash is added.
        // The check keeps it from being inserted twice.
        if (std::find(target->sources.begin(), target->sources.end(), "'self'") ==
            target->sources.end()) {
            target->sources.insert(target->sources.begin(), "'self'");
        }
        target->sources.emplace_back(source);
    };
    for (const CspHash& hash : hashes) {
        add(hash.kind == CspHash::Kind::Script ? "script-src" : "style-src", hash.source);
    }
    std::string out;
    for (const Directive& directive : directives) {
        if (!out.empty()) {
            out += "; ";
        }
        out += directive.name;
        for (const std::string& source : directive.sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

std::optional<ServedFile> serve_embedded(const EmbeddedAssetTable& table,
                                         std::string_view request_path, std::string_view policy) {
    // Decoding comes before the slash is removed, so an escaped leading slash is treated like a
    // plain one. One slash is dropped and added back in each candidate key.
    std::string path = percent_decode(request_path);
    if (path.starts_with('/')) {
        path.erase(0, 1);
    }
    if (path.empty()) {
        path = "index.html";
    }
    // Order decides the match: a request for "/about" tries "/about", "/about.html" and
    // "/about/index.html", then falls back to the start page. The result is empty only if the
    // table lacks that page too.
    const std::array<std::string, 4> candidates = {
        "/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")};
    for (const std::string& key : candidates) {
        std::optional<std::string> body = table.get(key);
        if (!body) {
            continue;
        }
        ServedFile served{key, std::move(*body), content_type_for(path), std::nullopt};
        // Tests the key that matched, not the requested path, because "/about" may have resolved
        // to "/about.html" and then needs a policy. Other files leave the policy unset.
        if (key.ends_with(".html")) {
            const std::vector<CspHash> hashes = table.hashes(key);
            served.content_security_policy = policy_with_hashes(policy, hashes);
        }
        return served;
    }
    return std::nullopt;
}

}  // namespace kestravon::shell
