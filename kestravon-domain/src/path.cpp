/*
 * Decides whether a text can serve as a relative path and turns it into a RelativePath, or into a
 * PathError that holds the refused text. parse checks the text as a whole, then cuts it at each
 * "/" and hands the pieces to segment_ok, which also asks is_reserved_device_stem. child runs the
 * same segment test on one new name and relies on its own text having passed already. The UTF-8
 * check has to come before segment_ok, because the code point loop there stops at the first
 * invalid sequence.
 */
#include "kestravon/domain/path.h"

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestravon/domain/utf8.h"

namespace kestravon::domain {
namespace {

bool is_reserved_char(char32_t c) {
    switch (c) {
        case '<':
        case '>':
        case ':':
        case '"':
        case '|':
        case '?':
        case '*':
            return true;
        default:
            return false;
    }
}

// An extension does not free a device name, so the test takes what stands before the first dot,
// drops trailing spaces and raises ASCII letters: "con .txt" gives "con ", then "con", then "CON".
// Other letters stay as they are and so never match.
bool is_reserved_device_stem(std::string_view segment) {
    std::string_view stem = segment.substr(0, segment.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    std::string upper(stem);
    for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'z') {
            ch = static_cast<char>(ch - 'a' + 'A');
        }
    }
    static constexpr std::array<std::string_view, 7> kFixed = {"CON",    "PRN",    "AUX",    "NUL",
                                                               "CLOCK$", "CONIN$", "CONOUT$"};
    for (std::string_view name : kFixed) {
        if (upper == name) {
            return true;
        }
    }
    for (std::string_view prefix : {std::string_view("COM"), std::string_view("LPT")}) {
        // Sizes count bytes, so "COM" with nothing after it is skipped as an ordinary name.
        if (upper.size() < 4 || std::string_view(upper).substr(0, 3) != prefix) {
            continue;
        }
        std::string_view rest = std::string_view(upper).substr(3);
        // "COM1" leaves "1" and is reserved; "COM0" falls outside the range and "LPT10" leaves two
        // bytes, so both pass.
        if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') {
            return true;
        }
        // Superscript one, two and three in UTF-8.
        if (rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3") {
            return true;
        }
    }
    return false;
}

// Expects valid UTF-8 and does not test for "/" or a backslash; parse and child deal with both
// beforehand.
bool segment_ok(std::string_view segment) {
    // front() and back() below are undefined on an empty view.
    if (segment.empty()) {
        return false;
    }
    char first = segment.front();
    char last = segment.back();
    if (first == ' ' || first == '.' || last == ' ' || last == '.') {
        return false;
    }
    bool ok = true;
    domain::utf8::for_each_code_point(segment, [&](char32_t c) {
        if (utf8::is_control(c) || is_reserved_char(c)) {
            ok = false;
        }
    });
    return ok && !is_reserved_device_stem(segment);
}

}  // namespace

std::string quote_escaped(std::string_view text) {
    std::string out = "\"";
    domain::utf8::for_each_code_point_lossy(text, [&](char32_t c, std::string_view raw) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (utf8::is_control(c)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    out += raw;
                }
        }
    });
    out += "\"";
    return out;
}

std::string PathError::message() const {
    return "unsafe relative path: " + quote_escaped(refused_);
}

std::expected<RelativePath, PathError> RelativePath::parse(std::string_view text) {
    auto refuse = [&] { return std::unexpected(PathError(std::string(text))); };
    // Non-UTF-8 bytes cannot be stored portably either.
    if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos ||
        !domain::utf8::is_valid(text)) {
        return refuse();
    }
    std::string_view rest = text;
    for (;;) {
        auto slash = rest.find('/');
        // Without a further slash this takes all that is left. For "a/" the second round gets an
        // empty segment, which is how a trailing or doubled slash is refused.
        std::string_view segment = rest.substr(0, slash);
        // ".." and "." fail the leading-dot rule; root and drive prefixes cannot occur once a
        // leading "/", backslashes and ":" are refused.
        if (!segment_ok(segment)) {
            return refuse();
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    return RelativePath(std::string(text));
}

std::expected<RelativePath, PathError> RelativePath::child(std::string_view name) const {
    // Built before the checks because both outcomes need it, as the new path or as the refused
    // text.
    std::string joined;
    joined.reserve(text_.size() + 1 + name.size());
    joined.append(text_);
    joined.push_back('/');
    joined.append(name);
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        !domain::utf8::is_valid(name) || !segment_ok(name)) {
        return std::unexpected(PathError(std::move(joined)));
    }
    return RelativePath(std::move(joined));
}

std::expected<RelativePath, std::string> relative_path_from_json(
    const nlohmann::ordered_json& value) {
    // Must come before get_ref, which throws when the value is of another type.
    if (!value.is_string()) {
        return std::unexpected(std::string("expected a string for a relative path"));
    }
    auto parsed = RelativePath::parse(value.get_ref<const std::string&>());
    if (!parsed) {
        return std::unexpected(parsed.error().message());
    }
    return *parsed;
}

}  // namespace kestravon::domain
