/*
 * Turns a Request into one libcurl transfer, or a chain of them for same-origin redirects, and
 * sorts what comes back into a status, a body or an error. perform() and download() each supply a
 * function that sets the body's destination and the limits; transfer() runs it on a fresh handle
 * after configure() has set the common options. The write callbacks look at the status while the
 * body arrives and end a transfer by taking fewer bytes than offered. For that reason libcurl's
 * result code counts only for a status whose body is wanted. HttpClient::create() comes first,
 * since it sets libcurl up.
 */
#include "kestravon/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "kestravon/github_settings/github_settings.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"

namespace kestravon::http {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// libcurl copies each header line into a list node of its own; the nodes are wiped before the
// list is freed.
class HeaderList {
  public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (curl_slist* node = list_; node != nullptr; node = node->next) {
            support::wipe_bytes(node->data, std::char_traits<char>::length(node->data));
        }
        curl_slist_free_all(list_);
    }

    [[nodiscard]] bool add(std::string_view line) {
        // A string_view need not end in a NUL, which libcurl needs, and this extra copy may hold a
        // token, so it is a SecretBuffer too.
        support::SecretBuffer terminated(line);
        terminated.append('\0');
        curl_slist* grown = curl_slist_append(list_, terminated.view().data());
        // On failure libcurl leaves the old list as it was, so list_ must keep its value for the
        // destructor to wipe and free.
        if (grown == nullptr) {
            return false;
        }
        list_ = grown;
        return true;
    }
    [[nodiscard]] curl_slist* get() const { return list_; }

  private:
    curl_slist* list_ = nullptr;
};

// Asked twice for a transfer: by on_body() as bytes arrive and by answered() at the end. Both must
// use the same rule, or a body would be dropped without an error.
bool reads_body(long status, BodyStatuses statuses) {
    return statuses == BodyStatuses::Any2xx ? status >= 200 && status <= 299 : status == 200;
}

// A refusal's body says why only in its opening: GitHub's third form of a secondary rate limit
// has no header, only the message.
constexpr std::size_t kRefusalCap = 4096;

bool is_refusal(long status) {
    return status == 403 || status == 429;
}

struct Transfer {
    CURL* handle = nullptr;
    std::size_t cap = 0;
    BodyStatuses statuses = BodyStatuses::Only200;
    support::SecretBuffer body;
    std::string refusal;
};

// libcurl calls this for each piece of a body. Any return value other than the number of bytes
// offered makes it end the transfer with a write error, which answered() ignores for a status
// whose body is not read.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (is_refusal(status)) {
        // With 4000 bytes kept and 200 arriving, 96 are added and the transfer ends. The refusal
        // never grows past the cap, so the subtraction cannot wrap below zero.
        const std::size_t kept = std::min(bytes, kRefusalCap - transfer->refusal.size());
        transfer->refusal.append(data, kept);
        return kept == bytes ? bytes : 0;  // its opening is enough
    }
    if (!reads_body(status, transfer->statuses)) {
        return 0;  // a body we do not read: stop the transfer here
    }
    // A body of exactly the cap passes. Going over it ends the transfer with a write error, which
    // answered() turns into BodyFailed.
    if (transfer->body.size() + bytes > transfer->cap) {
        return 0;
    }
    transfer->body.append(std::string_view(data, bytes));
    return bytes;
}

struct FileTransfer {
    CURL* handle = nullptr;
    int fd = -1;
    std::uint64_t cap = 0;
    std::uint64_t written = 0;
    bool write_failed = false;
};

std::size_t on_file_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<FileTransfer*>(user);
    const std::size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    // The cap is checked before writing, so the file never receives more than it allows, even when
    // the server announced no length.
    if (status < 200 || status > 299 || transfer->written + bytes > transfer->cap) {
        return 0;
    }
    if (!support::write_all(transfer->fd, std::string_view(data, bytes))) {
        transfer->write_failed = true;
        return 0;
    }
    // Counts only pieces written whole. After a failure the earlier pieces are still in the file,
    // for the caller to discard.
    transfer->written += bytes;
    return bytes;
}

bool global_init_succeeded() {
    // libcurl must be set up once per process before the first handle; since 7.84 this call is
    // itself thread-safe, and the answer never changes afterwards.
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

}  // namespace

Request& Request::header(std::string_view name, std::string_view value) {
    support::SecretBuffer line;
    line.append(name);
    line.append(": ");
    line.append(value);
    header_lines_.push_back(std::move(line));
    return *this;
}

Request& Request::bearer_token(std::string_view token) {
    support::SecretBuffer line("Authorization: Bearer ");
    line.append(token);
    header_lines_.push_back(std::move(line));
    return *this;
}

Request& Request::form_field(std::string_view name, std::string_view value) {
    // The separator goes before every field but the first: a=1, then &b=2. Names and values are
    // encoded, so an "&" or "=" inside them cannot be taken for a separator.
    if (!form_.empty()) {
        form_.append('&');
    }
    append_form_encoded(form_, name);
    form_.append('=');
    append_form_encoded(form_, value);
    return *this;
}

std::expected<HttpClient, ClientBuildError> HttpClient::create(
    ClientSettings settings, std::shared_ptr<support::BlockingPool> pool) {
    if (!global_init_succeeded() || pool == nullptr || settings.user_agent.empty()) {
        return std::unexpected(ClientBuildError{});
    }
    // Made only to learn whether libcurl can give out a handle at all; it is freed on return, and
    // each transfer makes its own.
    CurlHandle probe(curl_easy_init());
    if (!probe) {
        return std::unexpected(ClientBuildError{});
    }
    return HttpClient(std::move(settings), std::move(pool));
}

namespace {

// Everything a request sets on its handle apart from where the body goes and the total limit.
bool configure(CURL* h, const Request& request, const std::string& url,
               const ClientSettings& settings, HeaderList& headers) {
    for (const support::SecretBuffer& line : request.header_lines()) {
        if (!headers.add(line.view())) {
            return false;
        }
    }
    const char* schemes = settings.schemes == Schemes::HttpsOnly ? "https" : "http,https";
    // From here on the first option that fails skips the rest, and transfer() then reports
    // NoResponse without sending anything. A request never goes out with half its limits set.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
    // Keeps libcurl from using signals for its time-outs, which would be unsafe with transfers on
    // several threads of a pool.
    ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(settings.connect_timeout.count())) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str()) == CURLE_OK;
    // SameOrigin redirects are followed by HttpClient::perform, one request at a time.
    if (settings.redirects == Redirects::Follow) {
        ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
    } else {
        ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    }
    if (!settings.ca_file.empty()) {
        ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str()) == CURLE_OK;
        // Without this, a default certificate directory built into libcurl would still be trusted
        // beside ca_file.
        ok = ok && curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (request.method() == Request::Method::PostForm) {
        // No "Expect: 100-continue" round trip, whatever the body's size.
        ok = ok && headers.add("Expect:");
        // libcurl keeps the pointer to the form and does not copy it, so the request must live
        // until the transfer ends.
        std::string_view form = request.form_body();
        ok = ok && curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                    static_cast<curl_off_t>(form.size())) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.data()) == CURLE_OK;
    }
    // Set after the last add(), because the head of an empty list is null until its first line
    // goes in.
    ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    return ok;
}

std::optional<std::uint16_t> status_of(CURL* h) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports 0 when no status line arrived. The upper bound keeps the narrowing to 16
    // bits exact.
    if (status <= 0 || status > 999) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(status);
}

struct Finished {
    CURLcode outcome = CURLE_OK;
    std::uint16_t status = 0;
    std::optional<std::string> rate_limit_remaining;
    std::optional<std::string> retry_after;
    std::optional<std::string> redirect_url;  // where a 3xx points, as an absolute address
};

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* part) const { curl_free(part); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A Location header's reference, absolute or relative, resolved against the address that
// answered it. (libcurl works the target out only for a transfer it finished, and the body of a
// redirect is never read.)
std::optional<std::string> resolved_reference(const std::string& base,
                                              const std::string& reference) {
    CurlUrl url(curl_url());
    if (url == nullptr || reference.find('\0') != std::string::npos ||
        curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    char* raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return std::nullopt;
    }
    std::unique_ptr<char, CurlTextDeleter> owned(raw);
    return std::string(owned.get());
}

std::optional<std::string> header_of(CURL* h, const char* name) {
    curl_header* header = nullptr;
    // Index 0 takes the first header of that name, and -1 the last response when libcurl followed
    // redirects itself. The value belongs to the handle, so it is copied out before the handle
    // goes.
    if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr ||
        header->value == nullptr) {
        return std::nullopt;
    }
    return std::string(header->value);
}

// One transfer on a fresh handle: the common options, then the caller's (where the body goes
// and the limits); no status line at all is NoResponse.
template <typename SetSink>
std::expected<Finished, HttpError> transfer(const Request& request, const std::string& url,
                                            const ClientSettings& settings, SetSink set_sink) {
    CurlHandle handle(curl_easy_init());
    if (!handle) {
        return std::unexpected(HttpError::NoResponse);
    }
    CURL* h = handle.get();
    HeaderList headers;
    if (!configure(h, request, url, settings, headers) || !set_sink(h)) {
        return std::unexpected(HttpError::NoResponse);
    }
    // The result code is passed on, not judged here: a transfer that a callback stopped on purpose
    // also ends in an error, yet its status is a full answer.
    const CURLcode outcome = curl_easy_perform(h);
    auto status = status_of(h);
    if (!status) {
        return std::unexpected(HttpError::NoResponse);
    }
    Finished finished{outcome, *status, header_of(h, "x-ratelimit-remaining"),
                      header_of(h, "retry-after"), std::nullopt};
    if (auto location = header_of(h, "location")) {
        finished.redirect_url = resolved_reference(url, *location);
    }
    return finished;
}

bool is_redirect(std::uint16_t status) {
    // A 303 is not in the list, so perform() returns it as the answer.
    return status == 301 || status == 302 || status == 307 || status == 308;
}

bool same_origin(const std::string& from, const std::string& to) {
    auto a = parse_absolute_url(from);
    auto b = parse_absolute_url(to);
    return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

constexpr int kMaxRedirects = 5;

Result answered(const Finished& finished, support::SecretBuffer body, std::string refusal,
                BodyStatuses statuses) {
    Response response;
    response.status = finished.status;
    response.rate_limit_remaining = finished.rate_limit_remaining;
    response.retry_after = finished.retry_after;
    response.refusal = std::move(refusal);
    // This must come before the look at the outcome: on_body() cuts off the body of a 404, and the
    // write error from that must not hide the status.
    if (!reads_body(finished.status, statuses)) {
        return response;
    }
    if (finished.outcome == CURLE_OPERATION_TIMEDOUT) {
        return std::unexpected(HttpError::BodyTimedOut);
    }
    if (finished.outcome != CURLE_OK) {
        return std::unexpected(HttpError::BodyFailed);
    }
    response.body = std::move(body);
    return response;
}

}  // namespace

Result HttpClient::perform(const Request& request) const {
    // A form is not sent again to another address: for a POST the redirect itself is the answer.
    const bool follows =
        settings_.redirects == Redirects::SameOrigin && request.method() == Request::Method::Get;
    // Each step of a redirect chain is a request of its own, under the whole time-out.
    const auto deadline = std::chrono::steady_clock::now() + settings_.total_timeout;
    std::string url = request.url();
    for (int redirects = 0;; ++redirects) {
        // With 20 seconds in all and 3 spent on the first step, the next step gets 17.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Zero must not reach libcurl, which takes a time-out of 0 as no limit. The cast rounds
        // down, so less than a millisecond left also ends here.
        if (left.count() <= 0) {
            return std::unexpected(HttpError::NoResponse);
        }
        // New for each step, so nothing of a redirect's answer mixes with the final body.
        Transfer body{nullptr, settings_.body_cap, settings_.body_statuses, {}, {}};
        auto set_body = [&](CURL* h) {
            // on_body() asks this handle for the status, and the handle exists only once
            // transfer() has made it.
            body.handle = h;
            return curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) ==
                       CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
        };
        KESTRAVON_TRY(finished, transfer(request, url, settings_, set_body));
        // Steps 0 to 4 may redirect, so at most six requests go out and a sixth redirect is
        // returned as it is. Each target is compared with the address just asked, which holds the
        // whole chain to the first origin.
        if (follows && redirects < kMaxRedirects && is_redirect(finished->status) &&
            finished->redirect_url && same_origin(url, *finished->redirect_url)) {
            url = std::move(*finished->redirect_url);
            continue;
        }
        return answered(*finished, std::move(body.body), std::move(body.refusal),
                        settings_.body_statuses);
    }
}

DownloadResult HttpClient::download(const Request& request, int fd,
                                    const DownloadLimits& limits) const {
    FileTransfer file{nullptr, fd, limits.max_bytes, 0, false};
    auto set_file = [&](CURL* h) {
        file.handle = h;
        // An announced length over the cap ends the transfer before any of the body is read.
        return curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                                static_cast<curl_off_t>(limits.max_bytes)) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                                static_cast<long>(limits.low_speed_time.count())) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_file_body) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEDATA, &file) == CURLE_OK;
    };
    KESTRAVON_TRY(finished, transfer(request, request.url(), settings_, set_file));
    // Checked before the outcome, since on_file_body() stops the body of such a status with a
    // write error. A 404 is thus a result with 0 bytes, not an error.
    if (finished->status < 200 || finished->status > 299) {
        return Downloaded{finished->status, 0};
    }
    // A stall is a libcurl time-out too, but here it counts as BodyFailed, not BodyTimedOut.
    if (finished->outcome != CURLE_OK || file.write_failed) {
        return std::unexpected(HttpError::BodyFailed);
    }
    return Downloaded{finished->status, file.written};
}

asio::awaitable<Result> HttpClient::fetch(const Request& request) const {
    // Holds the client and the request by reference, so both must outlive the co_await.
    auto work = [this, &request] { return perform(request); };
    co_return co_await support::run_blocking(*pool_, work);
}

// A 403 with 12 requests left, no wait and no such message is a real refusal. A 200 with "0" left
// is not limited, because that request still went through.
bool is_rate_limited(const Response& response) {
    return is_refusal(response.status) &&
           (response.rate_limit_remaining == "0" || response.retry_after.has_value() ||
            support::ascii_lower(response.refusal).find("secondary rate limit") !=
                std::string::npos);
}

bool refuses_as_too_large(const Response& response) {
    // The quotes are part of the search, so the words too_large in running text do not match. Only
    // the kept opening of the body is searched.
    return response.status == 403 && response.refusal.find("\"too_large\"") != std::string::npos;
}

std::expected<std::string, BaseError> normalized_base(std::string_view address) {
    std::string_view without_suffix = address.substr(0, address.find_first_of("?#"));
    auto parsed = github_settings::parse_base_url(without_suffix);
    if (!parsed) {
        return std::unexpected(parsed.error() == github_settings::BaseUrlError::InsecureScheme
                                   ? BaseError::InsecureScheme
                                   : BaseError::Malformed);
    }
    return parsed->scheme + "://" + parsed->credential_host() + "/";
}

std::optional<UrlParts> parse_absolute_url(std::string_view text) {
    CurlUrl url(curl_url());
    const std::string terminated(text);
    // The text is copied to give it a terminator. A NUL inside it is refused, or only the part
    // before it would be parsed.
    if (url == nullptr || terminated.find('\0') != std::string::npos ||
        curl_url_set(url.get(), CURLUPART_URL, terminated.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
        return std::nullopt;
    }
    UrlParts parts;
    for (auto [part, out] :
         {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host},
          std::pair{CURLUPART_PORT, &parts.port}}) {
        char* raw = nullptr;
        // Only the port has a default to fill in. A scheme unknown to libcurl has none, so such an
        // address yields parts only when it names its port.
        const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0U;
        if (curl_url_get(url.get(), part, &raw, flags) != CURLUE_OK || raw == nullptr) {
            return std::nullopt;
        }
        // libcurl allocates each part, and the owner frees it with curl_free at the end of the
        // round, after the copy.
        std::unique_ptr<char, CurlTextDeleter> owned(raw);
        *out = owned.get();
    }
    if (parts.host.empty()) {
        return std::nullopt;
    }
    return parts;
}

}  // namespace kestravon::http
