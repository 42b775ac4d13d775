/*
 * Turns the text of an update feed into a FeedRelease, or into the first error found. parse_feed
 * reads the version and the optional texts, then takes the download from one of two shapes: a feed
 * without "platforms" carries the URL and signature itself, and one with it is searched for the
 * caller's platform keys in their order. The date and URL checks are written by hand and look at
 * form only. Signatures are passed on unread, so nothing here shows that a release is genuine.
 */
#include "kestravon/update/feed.h"

#include <algorithm>
#include <array>

#include "kestravon/support/json.h"
#include "kestravon/support/try.h"

namespace kestravon::update {
namespace {

namespace json = support::json;

// Reads exactly `n` decimal digits at `at`, so digits("2024-05", 5, 2, out) gives 5. It does its
// own bounds check. After a false result `out` may hold a partial number and must not be used. `n`
// has to stay small enough for an int.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// `month` must already be known to lie in 1 to 12, as it indexes the table. 2000 and 2024 are leap
// years, 1900 is not, being divisible by 100 but not by 400.
int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// A text that may be left out; anything but text in its place (null included) is malformed.
std::expected<std::optional<std::string>, json::MemberError> text_unless_absent(
    const json::Value& feed, std::string_view key) {
    // Three outcomes are kept apart: a text, an empty optional for a missing key, and an error for
    // a value of another type.
    auto text = json::read_member<std::string>(feed, key);
    if (text) {
        return std::optional<std::string>(std::move(*text));
    }
    if (text.error() == json::MemberError::Missing) {
        return std::optional<std::string>();
    }
    return std::unexpected(text.error());
}

struct Entry {
    std::string url;
    std::string signature;
};

// Used both for a whole feed and for one member of "platforms". The URL is looked at first, so an
// entry with both fields bad reports MalformedUrl. A signature that is present but not text also
// counts as missing.
std::expected<Entry, FeedError> entry_of(const json::Value& object) {
    if (!object.is_object()) {
        return std::unexpected(FeedError::MalformedPlatforms);
    }
    auto url_text = json::read_member<std::string_view>(object, "url");
    if (!url_text || !is_absolute_url(*url_text)) {
        return std::unexpected(FeedError::MalformedUrl);
    }
    auto signature_text = json::read_member<std::string_view>(object, "signature");
    if (!signature_text) {
        return std::unexpected(FeedError::MissingSignature);
    }
    return Entry{std::string(*url_text), std::string(*signature_text)};
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The length is tested before the first direct index. Twenty characters are the shortest form,
    // 19 for date and time and one for "Z", so s[19] below exists as well.
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second)) {
        return false;
    }
    // The month is tested before days_in_month uses it. Second 60 is let through because RFC 3339
    // allows leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60) {
        return false;
    }
    std::size_t at = 19;
    if (s[at] == '.') {
        std::size_t start = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            ++at;
        }
        // A point needs at least one digit after it.
        if (at == start) {
            return false;
        }
    }
    // A time that ends without a zone, such as "2024-02-29T12:00:00.5", is refused.
    if (at == s.size()) {
        return false;
    }
    if (s[at] == 'Z' || s[at] == 'z') {
        return at + 1 == s.size();
    }
    int offset_hour = 0;
    int offset_minute = 0;
    // A numeric offset is six characters and must end the text: in "2024-02-29T12:00:00+05:30" the
    // sign is at 19 and the size is 25. The size is compared first, which keeps the index for the
    // colon in range.
    return (s[at] == '+' || s[at] == '-') && s.size() == at + 6 &&
           digits(s, at + 1, 2, offset_hour) && s[at + 3] == ':' &&
           digits(s, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

bool is_absolute_url(std::string_view s) {
    if (std::any_of(s.begin(), s.end(), [](char c) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // would be refused as control characters.
            auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        })) {
        return false;
    }
    std::size_t sep = s.find("://");
    // An empty scheme is turned away here, so scheme[0] below has a character to read.
    if (sep == std::string_view::npos || sep == 0) {
        return false;
    }
    std::string_view scheme = s.substr(0, sep);
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(scheme[0]) || !std::all_of(scheme.begin(), scheme.end(), [&](char c) {
            return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        })) {
        return false;
    }
    std::string_view rest = s.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return !authority.empty();
}

// Most preferred key first, since parse_feed takes the first one the feed has. The arrays are
// static, so the returned span stays valid.
std::span<const std::string> build_platform_keys() {
#if defined(__x86_64__)
    static const std::array<std::string, 2> keys = {"linux-x86_64-folder", "linux-x86_64"};
#elif defined(__aarch64__)
    static const std::array<std::string, 2> keys = {"linux-aarch64-folder", "linux-aarch64"};
#else
#error "no platform key for this processor"
#endif
    return keys;
}

std::expected<FeedRelease, FeedError> parse_feed(std::string_view body,
                                                 std::span<const std::string> platform_keys) {
    auto parsed = json::parse_strict(body);
    if (!parsed) {
        return std::unexpected(FeedError::NotJson);
    }
    const json::Value& feed = *parsed;
    if (!feed.is_object()) {
        return std::unexpected(FeedError::NotAnObject);
    }
    const json::Value* version = json::find_member(feed, "version");
    // "name" is only consulted when "version" is absent; a "version" of the wrong type is an error
    // and does not fall back.
    if (version == nullptr) {
        version = json::find_member(feed, "name");
    }
    if (version == nullptr) {
        return std::unexpected(FeedError::MissingVersion);
    }
    auto version_text = json::as_string(*version);
    if (!version_text) {
        return std::unexpected(FeedError::MalformedVersion);
    }
    std::string_view bare = *version_text;
    // Leading v's are dropped, so "v1.2.3" is parsed as "1.2.3". For a text of nothing but v's the
    // search gives npos, and min cuts that to the text's size.
    bare.remove_prefix(std::min(bare.find_first_not_of('v'), bare.size()));
    auto release_version = Version::parse(bare);
    if (!release_version) {
        return std::unexpected(FeedError::MalformedVersion);
    }

    auto notes = text_unless_absent(feed, "notes");
    if (!notes) {
        return std::unexpected(FeedError::MalformedNotes);
    }
    auto pub_date = text_unless_absent(feed, "pub_date");
    if (!pub_date || (*pub_date && !is_rfc3339_date_time(**pub_date))) {
        return std::unexpected(FeedError::MalformedDate);
    }

    // The empty fields are filled in below, once it is known which entry applies. platform_key is
    // set only when the feed has "platforms".
    FeedRelease release{std::move(*release_version), {}, {}, {}, std::move(*notes),
                        std::move(*pub_date)};
    const json::Value* platforms = json::find_member(feed, "platforms");
    if (platforms == nullptr) {
        KESTRAVON_TRY(entry, entry_of(feed));
        release.url = std::move(entry->url);
        release.signature = std::move(entry->signature);
        return release;
    }
    if (!platforms->is_object()) {
        return std::unexpected(FeedError::MalformedPlatforms);
    }
    // Every entry must be whole, also those of other platforms.
    for (const auto& [key, value] : platforms->items()) {
        KESTRAVON_TRY(entry_of(value));
    }
    for (const std::string& key : platform_keys) {
        if (const json::Value* value = json::find_member(*platforms, key)) {
            // The loop above has already put each member through entry_of, so the result is read
            // without a test.
            auto entry = entry_of(*value);
            release.url = std::move(entry->url);
            release.signature = std::move(entry->signature);
            release.platform_key = key;
            return release;
        }
    }
    return std::unexpected(FeedError::NoEntryForPlatform);
}

}  // namespace kestravon::update
