// The one HTTP client of the desktop application, over libcurl.
//
// A request is a GET or a POST of a URL-encoded form with headers of its own; the client adds
// its user agent and nothing else (no compression asked for). Each request is bounded by a
// connect time-out and a total time-out, and a body is read only for a status the settings read
// (200, or any 2xx), and then at most `body_cap` bytes of it. Redirects are not followed unless
// the settings say so; a client limited to https refuses every other scheme, also as the target
// of a redirect. Redirects::SameOrigin follows a GET's 301, 302, 307 or 308 only to an address
// of the request's own scheme, host and port, with the same headers, at most five times; a
// redirect elsewhere (or a sixth) is the answer, its status like any other.
//
// download() streams a body into a file instead: it refuses an announced Content-Length over
// its cap before reading any of the body, stops once more than the cap has arrived, and gives
// up when the transfer stays below a minimum speed for too long (it has no total limit).
//
// The result tells three outcomes apart: no response at all (HttpError::NoResponse: the
// connection failed, timed out or closed before a status line), a response with its status
// (any status; its body is read only for 200, and the opening of a 403's or 429's, which says
// why), and a 200 whose body could not be read whole (HttpError::BodyTimedOut: the total
// time-out ran out while it arrived; HttpError::BodyFailed: cut short or over the cap).
//
// Header values, form fields and bodies are kept in wiped buffers, since they carry tokens.
// perform() blocks; fetch() runs it on the blocking pool and resumes the caller with the result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/support/asio.h"
#include "kestravon/support/blocking_pool.h"
#include "kestravon/support/secret.h"

namespace kestravon::http {

enum class Schemes { Any, HttpsOnly };
// Follow: at most five, within the allowed schemes. SameOrigin: as the header says.
enum class Redirects { Refuse, Follow, SameOrigin };
enum class BodyStatuses { Only200, Any2xx };

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(20)};
    std::string user_agent;
    std::size_t body_cap = 8 * 1024 * 1024;
    Schemes schemes = Schemes::Any;
    Redirects redirects = Redirects::Refuse;
    BodyStatuses body_statuses = BodyStatuses::Only200;
    // Certificate authorities to trust instead of the system's; empty: the system's.
    std::filesystem::path ca_file;
};

struct DownloadLimits {
    std::uint64_t max_bytes = 0;
    // The transfer fails when it moves fewer than `low_speed_bytes` per second for
    // `low_speed_time`.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{30};
};

class Request {
  public:
    enum class Method { Get, PostForm };

    [[nodiscard]] static Request get(std::string url) {
        return Request(Method::Get, std::move(url));
    }
    // A POST whose body is the form fields added below, URL-encoded in the order given.
    [[nodiscard]] static Request post_form(std::string url) {
        return Request(Method::PostForm, std::move(url));
    }

    Request& header(std::string_view name, std::string_view value);
    // "Authorization: Bearer <token>".
    Request& bearer_token(std::string_view token);
    Request& form_field(std::string_view name, std::string_view value);

    [[nodiscard]] Method method() const { return method_; }
    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] const std::vector<support::SecretBuffer>& header_lines() const {
        return header_lines_;
    }
    [[nodiscard]] std::string_view form_body() const { return form_.view(); }

  private:
    Request(Method method, std::string url) : method_(method), url_(std::move(url)) {}

    Method method_;
    std::string url_;
    std::vector<support::SecretBuffer> header_lines_;  // "Name: value"
    support::SecretBuffer form_;
};

struct Response {
    std::uint16_t status = 0;
    support::SecretBuffer body;  // empty unless the status is one whose body is read
    // The two headers by which a server says that a refusal is only for now: the count of
    // requests left ("x-ratelimit-remaining") and the wait it asks for ("retry-after").
    std::optional<std::string> rate_limit_remaining;
    std::optional<std::string> retry_after;
    // The first 4 KiB of a 403's or 429's body, where GitHub says why it refused.
    std::string refusal;
};

// A 403 or 429 that says the client's rate limit is spent, in any of GitHub's three forms: no
// request left, a wait asked for, or neither header and a body about a secondary rate limit
// (GitHub then asks for a wait of at least a minute). A refusal for now, not of the client's
// rights.
[[nodiscard]] bool is_rate_limited(const Response& response);

// A 403 GitHub answers a contents request with, under its default media type, for a file over
// 1 MB (error code "too_large"): a refusal of the form asked, not of the client's rights.
[[nodiscard]] bool refuses_as_too_large(const Response& response);

enum class HttpError { NoResponse, BodyFailed, BodyTimedOut };

using Result = std::expected<Response, HttpError>;

struct Downloaded {
    std::uint16_t status = 0;
    std::uint64_t bytes = 0;  // written to the file; 0 unless the status is 2xx
};

// NoResponse as above; BodyFailed covers a 2xx body cut short, stalled, over the cap (also when
// announced so), or not writable to the file.
using DownloadResult = std::expected<Downloaded, HttpError>;

struct ClientBuildError {};

class HttpClient {
  public:
    [[nodiscard]] static std::expected<HttpClient, ClientBuildError> create(
        ClientSettings settings, std::shared_ptr<support::BlockingPool> pool);

    [[nodiscard]] Result perform(const Request& request) const;
    // `request` must stay alive until the result is back (name it; never build it inside the
    // co_await expression).
    [[nodiscard]] asio::awaitable<Result> fetch(const Request& request) const;

    // Writes a 2xx body to `fd` from its current offset; other statuses are answered without
    // their body. The settings' total time-out does not apply, the limits' speed floor does.
    [[nodiscard]] DownloadResult download(const Request& request, int fd,
                                          const DownloadLimits& limits) const;

    [[nodiscard]] const ClientSettings& settings() const { return settings_; }

  private:
    HttpClient(ClientSettings settings, std::shared_ptr<support::BlockingPool> pool)
        : settings_(std::move(settings)), pool_(std::move(pool)) {}

    ClientSettings settings_;
    std::shared_ptr<support::BlockingPool> pool_;
};

// application/x-www-form-urlencoded as browsers write it, appended to `out` (a std::string, or
// a SecretBuffer for a form that carries a secret): ASCII letters, digits and * - . _ stay, a
// space becomes '+', every other byte %XX.
template <typename Out>
void append_form_encoded(Out& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' ||
                                c == '_';
        if (unreserved) {
            out.append(std::string_view(&ch, 1));
        } else if (c == ' ') {
            out.append(std::string_view("+"));
        } else {
            const char escaped[] = {'%', hex[c >> 4], hex[c & 0xf]};
            out.append(std::string_view(escaped, sizeof escaped));
        }
    }
}

// The normalised form of a base address: "scheme://host[:port]/", where the address must pass
// parse_base_url (https, or http for a loopback host only) once its query and fragment are cut
// off; its path is dropped. Request URLs are this base followed by a relative path.
enum class BaseError { Malformed, InsecureScheme };
[[nodiscard]] std::expected<std::string, BaseError> normalized_base(std::string_view address);

// The scheme (in lower case), the host and the port of an absolute URL, read by libcurl's URL
// parser, the same reading the client gives an address it fetches. Nothing for a text that is not
// an absolute URL or names no host.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;  // the scheme's default port when the URL names none
};
[[nodiscard]] std::optional<UrlParts> parse_absolute_url(std::string_view text);

}  // namespace kestravon::http
