/*
 * Decides from a file's name how it is previewed and turns its bytes into the preview's text. The
 * extension gives the kind, and the kind gives a size limit and the way of rendering. PDF files
 * and images become base64 data URLs once their signature matches, Office files go through
 * office_preview, and text is returned as it is. Base64 is handled in both directions here, and
 * decoding is strict about padding and stray characters.
 */
#include "kestravon/github_cloud/preview.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "kestravon/domain/utf8.h"
#include "kestravon/github_cloud/office_preview.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/try.h"

namespace kestravon::github_cloud {
namespace {

using E = GitHubCloudError;

constexpr std::uint64_t kLargeLimit = 15 * 1024 * 1024;
constexpr std::uint64_t kSmallLimit = 1024 * 1024;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: each letter, digit or sign gives its index there, and any other
// character gives -1. That includes '=', which decode_base64 handles before calling this.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Whether the bytes begin with the signature of the image format the extension names.
std::optional<std::string_view> image_mime(std::string_view extension, std::string_view bytes) {
    // The extension picks which signature is tested, so PNG bytes in a file named .jpg give
    // nothing.
    if (extension == "png") {
        if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
            return "image/png";
        }
    } else if (extension == "jpg" || extension == "jpeg") {
        if (bytes.starts_with("\xff\xd8\xff")) {
            return "image/jpeg";
        }
    } else if (extension == "gif") {
        if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) {
            return "image/gif";
        }
    } else if (extension == "webp") {
        // The four bytes between the two tags hold a length and are not compared. The size test
        // comes first because substr throws when its start lies past the end.
        if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
            return "image/webp";
        }
    }
    return std::nullopt;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
    std::string url = "data:";
    url += mime;
    url += ";base64,";
    url += encode_base64(bytes);
    return url;
}

}  // namespace

std::string file_extension(std::string_view name) {
    // Only what follows the last dot counts: "a.tar.GZ" gives "gz", ".md" gives "md", and a name
    // ending in a dot gives an empty string.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    return support::ascii_lower(name.substr(dot + 1));
}

std::string_view kind_name(PreviewKind kind) {
    // Indexed by the enumerator's value, so the order here has to match the order of PreviewKind.
    static constexpr std::array<std::string_view, 6> names = {"text", "markdown", "image",
                                                              "pdf",  "office",   "binary"};
    return names[static_cast<std::size_t>(kind)];
}

PreviewKind preview_kind(std::string_view name) {
    const std::string extension = file_extension(name);
    if (extension == "md" || extension == "markdown") {
        return PreviewKind::Markdown;
    }
    if (extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "gif" ||
        extension == "webp") {
        return PreviewKind::Image;
    }
    if (extension == "pdf") {
        return PreviewKind::Pdf;
    }
    if (extension == "docx" || extension == "xlsx" || extension == "pptx") {
        return PreviewKind::Office;
    }
    // These older formats are kept apart from Office, whose reader accepts only ZIP packages;
    // render_preview returns no text for them.
    if (extension == "doc" || extension == "xls" || extension == "ppt") {
        return PreviewKind::Binary;
    }
    // Unknown and missing extensions count as text, and render_preview then judges by the content
    // whether it can be shown.
    return PreviewKind::Text;
}

std::uint64_t preview_limit(PreviewKind kind) {
    // There is no default case, so a compiler can warn when a new kind is not listed.
    switch (kind) {
        case PreviewKind::Pdf:
        case PreviewKind::Office:
        case PreviewKind::Image:
            return kLargeLimit;
        case PreviewKind::Text:
        case PreviewKind::Markdown:
        case PreviewKind::Binary:
            break;
    }
    return kSmallLimit;
}

std::expected<std::string, GitHubCloudError> decode_base64(std::string_view text,
                                                           std::uint64_t limit) {
    // Line breaks may fall anywhere and are left out of the count; any other white space is
    // refused later by sextet.
    std::size_t length = 0;
    for (char c : text) {
        if (c != '\n' && c != '\r') {
            ++length;
        }
    }
    // length > 2 * limit, without overflow.
    if (length / 2 > limit || (length / 2 == limit && length % 2 != 0)) {
        return std::unexpected(E::CloudPreviewTooLarge);
    }
    if (length % 4 != 0) {
        return std::unexpected(E::CloudResponseInvalid);
    }
    std::string out;
    out.reserve(length / 4 * 3);
    std::array<int, 4> group{};
    std::size_t filled = 0;
    std::size_t seen = 0;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            continue;
        }
        ++seen;
        // Reached only for a counted character, so length is at least 4 by now, being a multiple
        // of 4, and the subtraction cannot wrap.
        const bool last_group = seen > length - 4;
        if (c == '=') {
            // Padding only in the last two places of the last group.
            if (!last_group || filled < 2) {
                return std::unexpected(E::CloudResponseInvalid);
            }
            group[filled++] = -1;
        } else {
            const int value = sextet(c);
            // Refuses a character outside the alphabet and also one that follows padding, as in
            // "QQ=Q".
            if (value < 0 || (filled > 0 && group[filled - 1] < 0)) {
                return std::unexpected(E::CloudResponseInvalid);
            }
            group[filled++] = value;
        }
        if (filled < 4) {
            continue;
        }
        filled = 0;
        // Padding is stored as -1 and has to count as 0 here, or its set bits would spill over the
        // other values.
        const auto bits = (static_cast<std::uint32_t>(group[0]) << 18) |
                          (static_cast<std::uint32_t>(group[1]) << 12) |
                          (static_cast<std::uint32_t>(std::max(group[2], 0)) << 6) |
                          static_cast<std::uint32_t>(std::max(group[3], 0));
        out += static_cast<char>((bits >> 16) & 0xff);
        // Two padding places leave one byte: "QQ==" gives 16 and 16, so bits is 0x410000 and the
        // byte is "A". "QR==" gives 0x411000, whose low 16 bits are not zero, and is refused, so
        // one byte has only one accepted spelling.
        if (group[2] < 0) {
            if ((bits & 0xffff) != 0) {  // bits past the last byte must be zero
                return std::unexpected(E::CloudResponseInvalid);
            }
            continue;
        }
        out += static_cast<char>((bits >> 8) & 0xff);
        // One padding place leaves two bytes: "QUI=" gives 0x414200, which is "AB" with a zero
        // last byte.
        if (group[3] < 0) {
            if ((bits & 0xff) != 0) {
                return std::unexpected(E::CloudResponseInvalid);
            }
            continue;
        }
        out += static_cast<char>(bits & 0xff);
    }
    // The early test lets through up to twice the limit in characters, which can decode to one and
    // a half times the limit.
    if (out.size() > limit) {
        return std::unexpected(E::CloudPreviewTooLarge);
    }
    return out;
}

std::string encode_base64(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into
        // the neighbouring bits.
        const auto bits =
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        out += kAlphabet[(bits >> 18) & 63];
        out += kAlphabet[(bits >> 12) & 63];
        out += kAlphabet[(bits >> 6) & 63];
        out += kAlphabet[bits & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left over gives two characters and "==", two give three characters and "=": "A"
    // becomes "QQ==" and "AB" becomes "QUI=". Unused low bits stay zero, as decode_base64
    // requires.
    if (rest > 0) {
        auto bits = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) {
            bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += kAlphabet[(bits >> 18) & 63];
        out += kAlphabet[(bits >> 12) & 63];
        out += rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// An error means that the bytes do not fit the kind their name promised or that the Office preview
// failed. An empty optional means that there is nothing to show as text, which is no error.
std::expected<std::optional<std::string>, GitHubCloudError> render_preview(PreviewKind kind,
                                                                           std::string_view name,
                                                                           std::string bytes) {
    switch (kind) {
        case PreviewKind::Pdf:
            if (!bytes.starts_with("%PDF-")) {
                return std::unexpected(E::CloudResponseInvalid);
            }
            return data_url("application/pdf", bytes);
        case PreviewKind::Office: {
            KESTRAVON_TRY(preview, office_preview(name, bytes));
            return std::move(*preview);
        }
        case PreviewKind::Binary:
            return std::nullopt;
        case PreviewKind::Image: {
            auto mime = image_mime(file_extension(name), bytes);
            if (!mime) {
                return std::unexpected(E::CloudResponseInvalid);
            }
            return data_url(*mime, bytes);
        }
        case PreviewKind::Text:
        case PreviewKind::Markdown:
            break;
    }
    // A zero byte is valid UTF-8, so it needs its own test to keep binary content from being shown
    // as text.
    if (bytes.find('\0') != std::string::npos || !domain::utf8::is_valid(bytes)) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace kestravon::github_cloud
