#include "kestravon/domain/portable.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

namespace kestravon::domain {
namespace {

const icu::Normalizer2& nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) {
        // The NFC data is compiled into ICU's common library; its absence is a broken install.
        std::abort();
    }
    return *n;
}

icu::UnicodeString to_nfc(const icu::UnicodeString& s) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = nfc().normalize(s, status);
    return U_SUCCESS(status) ? out : s;
}

// Full lowercase mapping of each code point alone: lowering a one-character string leaves no
// context for rules such as the final sigma, and the empty locale selects no language rules.
icu::UnicodeString lower_each(const icu::UnicodeString& s) {
    icu::UnicodeString out;
    UChar one[2];
    UChar lowered[8];
    for (int32_t i = 0; i < s.length();) {
        UChar32 c = s.char32At(i);
        int32_t units = U16_LENGTH(c);
        int32_t n = 0;
        U16_APPEND_UNSAFE(one, n, c);
        UErrorCode status = U_ZERO_ERROR;
        int32_t len = u_strToLower(lowered, 8, one, n, "", &status);
        if (U_SUCCESS(status) && len <= 8) {
            out.append(lowered, len);
        } else {
            out.append(c);
        }
        i += units;
    }
    return out;
}

}  // namespace

std::string portable_fold(std::string_view text) {
    // Plain ASCII is in NFC and stays so once lowered (no two ASCII characters compose), and
    // the full lowercase mapping of an ASCII character is its ASCII one, so for such a name the
    // three steps come down to lowering A to Z.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    return detail::portable_fold_unicode(text);
}

std::string detail::portable_fold_unicode(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString folded = to_nfc(lower_each(to_nfc(s)));
    std::string out;
    folded.toUTF8String(out);
    return out;
}

std::expected<void, PortableNamespaceError> PortableNamespace::insert_file(
    const RelativePath& path) {
    return insert(path.as_str(), PortablePathKind::File);
}

std::expected<void, PortableNamespaceError> PortableNamespace::insert_directory(
    const RelativePath& path) {
    return insert(path.as_str(), PortablePathKind::Directory);
}

std::expected<void, PortableNamespaceError> PortableNamespace::insert(std::string_view text,
                                                                      PortablePathKind kind) {
    struct Candidate {
        std::string_view prefix;
        std::string folded;
        PortablePathKind kind;
        bool present;
    };
    std::vector<Candidate> candidates;
    std::size_t start = 0;
    // "/" neither composes nor changes case, so the folded prefix grows segment by segment and
    // the whole insert stays linear in the length of the path.
    std::string folded_prefix;
    // A walk inserts the names of one folder one after the other. Once that folder is known to
    // be present as itself, and so are all its parents, only the last name can collide.
    if (const std::size_t last_slash = text.rfind('/');
        last_slash != std::string_view::npos && !known_folder_.empty() &&
        text.substr(0, last_slash) == known_folder_) {
        start = last_slash + 1;
        folded_prefix = known_folder_folded_;
    }
    for (;;) {
        std::size_t slash = text.find('/', start);
        bool last = slash == std::string_view::npos;
        std::string_view prefix = last ? text : text.substr(0, slash);
        if (start > 0) {
            folded_prefix.push_back('/');
        }
        folded_prefix +=
            portable_fold(text.substr(start, last ? std::string_view::npos : slash - start));
        candidates.push_back(
            {prefix, folded_prefix, last ? kind : PortablePathKind::Directory, false});
        if (last) {
            break;
        }
        start = slash + 1;
    }
    for (Candidate& c : candidates) {
        auto it = entries_.find(c.folded);
        if (it == entries_.end()) {
            continue;
        }
        if (it->second.text != c.prefix || it->second.kind != c.kind) {
            return std::unexpected(PortableNamespaceError{it->second.text, std::string(c.prefix),
                                                          it->second.kind, c.kind});
        }
        c.present = true;
    }
    if (candidates.size() > 1) {
        const Candidate& parent = candidates[candidates.size() - 2];
        known_folder_.assign(parent.prefix);
        known_folder_folded_ = parent.folded;
    }
    for (Candidate& c : candidates) {
        if (!c.present) {
            entries_.emplace(std::move(c.folded), Entry{std::string(c.prefix), c.kind});
        }
    }
    return {};
}

}  // namespace kestravon::domain
