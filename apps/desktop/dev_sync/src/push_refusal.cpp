#include "kestravon/dev_sync/push_refusal.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/ascii.h"

namespace kestravon::dev_sync {
namespace {

constexpr std::string_view kRejected = "[remote rejected]";
constexpr std::string_view kRemotePrefix = "remote:";
constexpr std::string_view kEllipsis = "…";
// GitHub's token forms: personal, OAuth, user-to-server, server-to-server, refresh, fine-grained.
constexpr std::array<std::string_view, 6> kTokenPrefixes = {"ghp_", "gho_", "ghu_",
                                                            "ghs_", "ghr_", "github_pat_"};
// A run this long of letters and digits together is a key or a token more often than a word.
constexpr std::size_t kSecretLookingRun = 32;

bool refusal_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool refusal_digit(char c) {
    return c >= '0' && c <= '9';
}

bool word_byte(char c) {
    return refusal_letter(c) || refusal_digit(c) || c == '_' || c == '-' || c == '+' || c == '=';
}

// A word that is, or starts as, a credential: its masked form; else nothing.
std::optional<std::string> masked_word(std::string_view word) {
    for (std::string_view prefix : kTokenPrefixes) {
        if (word.size() > prefix.size() + 8 && support::ascii_lower(word).starts_with(prefix)) {
            return std::string(word.substr(0, prefix.size())) + "****";
        }
    }
    const bool letter = std::ranges::any_of(word, refusal_letter);
    const bool digit = std::ranges::any_of(word, refusal_digit);
    if (word.size() >= kSecretLookingRun && letter && digit) {
        return std::string("****");
    }
    return std::nullopt;
}

// Without control characters (tabs become spaces), bytes that are not UTF-8 shown as U+FFFD,
// and without white space at either end.
std::string printable_line(std::string_view line) {
    std::string out;
    domain::utf8::for_each_code_point_lossy(line, [&](char32_t c, std::string_view raw) {
        if (c == U'\t') {
            out.push_back(' ');
        } else if (c == 0xfffd) {
            domain::utf8::append(out, c);
        } else if (!domain::utf8::is_control(c)) {
            out.append(raw);
        }
    });
    return std::string(domain::utf8::trim_white_space(out));
}

bool has_letter_or_digit(std::string_view line) {
    bool found = false;
    domain::utf8::for_each_code_point_lossy(line, [&](char32_t c, std::string_view) {
        const char ascii = static_cast<char>(c);
        found = found || (c < 0x80 ? refusal_letter(ascii) || refusal_digit(ascii)
                                   : c != 0xfffd && !domain::utf8::is_white_space(c) &&
                                         (c < 0x2000 || c > 0x2bff));
    });
    return found;
}

// The reason in parentheses after the rejected ref, as Git prints it.
std::string_view rejected_reason(std::string_view line) {
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
        return {};
    }
    return line.substr(open + 1, close - open - 1);
}

}  // namespace

bool is_push_refusal(std::string_view stderr_bytes) {
    return support::ascii_lower(stderr_bytes).find(kRejected) != std::string::npos &&
           classify_git_failure(stderr_bytes) != DevelopmentSyncErrorKind::RemoteChanged;
}

std::string mask_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The user part of an address ("https://user:secret@host") never shows.
        if (text.substr(pos).starts_with("://")) {
            const auto at = text.find('@', pos + 3);
            const auto end = text.find_first_of("/ ", pos + 3);
            out.append("://");
            pos += 3;
            if (at != std::string_view::npos && (end == std::string_view::npos || at < end)) {
                out.append("****@");
                pos = at + 1;
            }
            continue;
        }
        if (!word_byte(text[pos])) {
            out.push_back(text[pos++]);
            continue;
        }
        std::size_t end = pos;
        while (end < text.size() && word_byte(text[end])) {
            ++end;
        }
        const std::string_view word = text.substr(pos, end - pos);
        if (auto masked = masked_word(word)) {
            out.append(*masked);
        } else {
            out.append(word);
        }
        pos = end;
    }
    return out;
}

std::string refusal_reason(std::string_view stderr_bytes) {
    std::vector<std::string> lines;
    std::string rejected;
    std::size_t pos = 0;
    while (pos < stderr_bytes.size()) {
        auto end = stderr_bytes.find('\n', pos);
        if (end == std::string_view::npos) {
            end = stderr_bytes.size();
        }
        std::string_view line = stderr_bytes.substr(pos, end - pos);
        pos = end + 1;
        if (line.starts_with(kRemotePrefix)) {
            std::string shown = printable_line(line.substr(kRemotePrefix.size()));
            if (has_letter_or_digit(shown)) {
                lines.push_back(std::move(shown));
            }
        } else if (rejected.empty() &&
                   support::ascii_lower(line).find(kRejected) != std::string::npos) {
            rejected = printable_line(rejected_reason(line));
        }
    }
    if (!rejected.empty()) {
        lines.push_back(std::move(rejected));
    }
    std::string out;
    bool cut = lines.size() > refusal_reason_lines;
    for (std::size_t i = 0; i < std::min(lines.size(), refusal_reason_lines); ++i) {
        if (!out.empty()) {
            out.push_back('\n');
        }
        out.append(mask_credentials(lines[i]));
    }
    if (out.size() > refusal_reason_bytes) {
        std::size_t keep = refusal_reason_bytes - kEllipsis.size();
        // Back to the first byte of a character.
        while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xc0) == 0x80) {
            --keep;
        }
        out.resize(keep);
        cut = true;
    }
    if (cut) {
        out.append(kEllipsis);
    }
    return out;
}

}  // namespace kestravon::dev_sync
