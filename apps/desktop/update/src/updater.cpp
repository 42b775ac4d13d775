/*
 * Asks a release feed for a newer version and installs it in place of the current release.
 * check(), can_install() and install() block, so the coroutines run them on a pool and reduce
 * their detailed errors to an UpdateFailure. An offer is just what the feed claimed; install()
 * proves it by verifying the archive's signature and then matching the signed comment to the
 * offer. That order matters, as does holding the lock from before the download until
 * install_release returns.
 */
#include "kestravon/update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kestravon/http/client.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"

namespace kestravon::update {
namespace {

namespace fs = std::filesystem;

bool starts_with_https(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    return address.size() > scheme.size() &&
           support::ascii_lower(address.substr(0, scheme.size())) == scheme;
}

// Builds a client for one check or one download. The connect timeout is check_timeout in both
// cases, while the total differs: check() passes check_timeout, and install() passes zero and
// sends low-speed limits with the download instead.
std::optional<http::HttpClient> client_for(const UpdateSettings& settings,
                                           const std::shared_ptr<support::BlockingPool>& pool,
                                           std::chrono::milliseconds total) {
    http::ClientSettings s;
    s.connect_timeout = settings.check_timeout;
    s.total_timeout = total;
    s.user_agent = std::string(kProductName) + "/" + settings.current_version;
    s.body_cap = settings.feed_cap;
    s.schemes = http::Schemes::HttpsOnly;
    s.redirects = http::Redirects::Follow;
    s.body_statuses = http::BodyStatuses::Any2xx;
    s.ca_file = settings.ca_file;
    auto made = http::HttpClient::create(std::move(s), pool);
    if (!made) {
        return std::nullopt;
    }
    return std::move(*made);
}

InstallFailureDetail download_failure(DownloadStepError e) {
    return InstallFailureDetail{e, std::nullopt, std::nullopt};
}

// Takes the callable by reference, so callers keep it as a named local, which lives in the
// coroutine frame until the await ends.
template <typename Work>
auto on_pool(support::BlockingPool& pool, Work& work) {
    return support::run_blocking(pool, work);
}

}  // namespace

std::string_view failure_code(UpdateFailure failure) {
    // Failures other than CheckUnavailable share the install code, so a new enumerator would be
    // reported as an install failure unless it is handled here.
    return failure == UpdateFailure::CheckUnavailable ? "update_check_unavailable"
                                                      : "update_install_failed";
}

support::json::Value to_json(const UpdateStatus& status) {
    support::json::Value out = support::json::Value::object();
    out["currentVersion"] = status.current_version;
    out["availableVersion"] = support::json::value_or_null(status.available_version);
    out["canInstall"] = status.can_install;
    return out;
}

// Refuses a feed address that is not an absolute https URL, a current version that does not parse,
// and a null pool. The version is parsed before settings is moved from. A caller's ops is passed
// on as a plain pointer that install() uses later, so it must outlive the Updater.
std::optional<Updater> Updater::create(UpdateSettings settings, fs::path executable_folder,
                                       fs::path data_root,
                                       std::shared_ptr<support::BlockingPool> pool,
                                       InstallOps* ops) {
    auto current = Version::parse(settings.current_version);
    if (!starts_with_https(settings.feed_address) || !is_absolute_url(settings.feed_address) ||
        !current || pool == nullptr) {
        return std::nullopt;
    }
    return Updater(std::move(settings), std::move(*current), std::move(executable_folder),
                   std::move(data_root), std::move(pool),
                   ops != nullptr ? ops : &InstallOps::system());
}

// Has three outcomes: an error, an empty optional when there is nothing newer, and an offer. An
// empty executable folder ends the check before a request is made.
std::expected<std::optional<UpdateOffer>, CheckError> Updater::check() const {
    if (executable_folder_.empty()) {
        return std::unexpected(CheckError{CheckError::Kind::NotSetUp});
    }
    auto client = client_for(settings_, pool_, settings_.check_timeout);
    if (!client) {
        return std::unexpected(CheckError{CheckError::Kind::NotSetUp});
    }
    http::Request request = http::Request::get(settings_.feed_address);
    request.header("Accept", "application/json");
    auto response = client->perform(request);
    if (!response) {
        return std::unexpected(CheckError{response.error() == http::HttpError::NoResponse
                                              ? CheckError::Kind::NoResponse
                                              : CheckError::Kind::BodyFailed});
    }
    // 204 lies inside the 200 to 299 range, so it must be handled before that test; otherwise its
    // empty body would go to parse_feed and come back as a feed error.
    if (response->status == 204) {
        return std::nullopt;
    }
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(CheckError{CheckError::Kind::Status, response->status});
    }
    auto release = parse_feed(response->body.view(), build_platform_keys());
    if (!release) {
        return std::unexpected(
            CheckError{CheckError::Kind::Feed, response->status, release.error()});
    }
    // An equal or older release counts as no update, so the feed cannot offer a downgrade: at
    // 1.4.0, a feed naming 1.3.9 gives nothing and 1.4.1 gives an offer.
    if (!(release->version > current_)) {
        return std::nullopt;
    }
    return UpdateOffer{std::move(release->version),   std::move(release->url),
                       std::move(release->signature), std::move(release->platform_key),
                       std::move(release->notes),     std::move(release->pub_date)};
}

bool Updater::can_install() const {
    // Looks at the disk again on each call, since the link or the folder may have changed after
    // the installation was located.
    return installation_ && is_intact(*installation_);
}

std::expected<void, InstallFailureDetail> Updater::install(const UpdateOffer& offer) const {
    auto not_ours = InstallFailureDetail{std::nullopt, std::nullopt, InstallError::NotOurs};
    if (!installation_) {
        return std::unexpected(not_ours);
    }
    // The lock is a local that stays in scope until return, so clearing leftovers, downloading,
    // verifying and installing all happen under it.
    auto lock = InstallLock::acquire(data_root_);
    if (!lock) {
        return std::unexpected(InstallFailureDetail{std::nullopt, std::nullopt, lock.error()});
    }
    // Before anything is downloaded; install_release checks again under the release's own lock.
    if (!is_intact(*installation_)) {
        return std::unexpected(not_ours);
    }
    // Key and signature are parsed ahead of the request, so a malformed one fails without a
    // download.
    auto key = parse_public_key(settings_.public_key);
    if (!key) {
        return std::unexpected(InstallFailureDetail{DownloadStepError::Key, key.error(), {}});
    }
    auto signature = parse_signature(offer.signature);
    if (!signature) {
        return std::unexpected(
            InstallFailureDetail{DownloadStepError::Signature, signature.error(), {}});
    }

    auto root = support::open_directory(data_root_, support::FollowLinks::No);
    if (!root) {
        return std::unexpected(download_failure(DownloadStepError::File));
    }
    remove_data_root_leftovers(root->get());
    // The archive goes to a file nobody else can open or replace: it has no name and lives only
    // through our descriptor, which verification and unpacking then read.
    auto file = nameless_file(root->get(), kDownloadPrefix);
    if (!file) {
        return std::unexpected(download_failure(DownloadStepError::File));
    }

    auto client = client_for(settings_, pool_, std::chrono::milliseconds::zero());
    if (!client) {
        return std::unexpected(download_failure(DownloadStepError::NoResponse));
    }
    http::Request request = http::Request::get(offer.url);
    request.header("Accept", "application/octet-stream");
    http::DownloadLimits limits{settings_.download_cap, settings_.low_speed_bytes,
                                settings_.low_speed_time};
    auto downloaded = client->download(request, file->get(), limits);
    if (!downloaded) {
        return std::unexpected(download_failure(downloaded.error() == http::HttpError::NoResponse
                                                    ? DownloadStepError::NoResponse
                                                    : DownloadStepError::Body));
    }
    // The status is known only after the transfer; returning here closes the descriptor, and the
    // nameless file goes with it.
    if (downloaded->status < 200 || downloaded->status > 299) {
        return std::unexpected(download_failure(DownloadStepError::Status));
    }

    // The size is the byte count the download reported, and the descriptor is the one
    // install_release reads below, so the bytes checked and the bytes unpacked come from the same
    // file.
    if (auto verified = verify_file(*key, *signature, file->get(), downloaded->bytes); !verified) {
        return std::unexpected(
            InstallFailureDetail{DownloadStepError::Verify, verified.error(), std::nullopt});
    }
    const auto keys = build_platform_keys();
    // A good signature shows who signed the archive, not that it is the release on offer. If the
    // offer says 2.1.0 and the signed comment names 2.0.0, the install stops here. When the offer
    // has no platform key, a comment naming one of this build's keys is accepted. The comparison
    // must follow verify_file, which is what proves the comment.
    const bool names_offer =
        offer.platform_key.empty()
            ? std::any_of(keys.begin(), keys.end(),
                          [&](const std::string& k) {
                              return signature->trusted_comment ==
                                     expected_trusted_comment(offer.version, k);
                          })
            : signature->trusted_comment ==
                  expected_trusted_comment(offer.version, offer.platform_key);
    if (!names_offer) {
        return std::unexpected(download_failure(DownloadStepError::TrustedComment));
    }

    InstallPaths paths{*installation_, data_root_, settings_.elevation_runner};
    if (auto installed = install_release(paths, file->get(), offer.signature, offer.version, *ops_);
        !installed) {
        return std::unexpected(InstallFailureDetail{std::nullopt, std::nullopt, installed.error()});
    }
    return {};
}

asio::awaitable<std::expected<std::optional<UpdateOffer>, UpdateFailure>>
Updater::available_update() const {
    // The lambda holds a bare this, so the Updater must stay alive until the coroutine finishes.
    // The CheckError is dropped below, leaving callers with CheckUnavailable alone.
    auto work = [this] { return check(); };
    auto checked = co_await on_pool(*pool_, work);
    if (!checked) {
        co_return std::unexpected(UpdateFailure::CheckUnavailable);
    }
    co_return std::move(*checked);
}

asio::awaitable<std::expected<UpdateStatus, UpdateFailure>> Updater::update_status() const {
    KESTRAVON_CO_TRY(offer, co_await available_update());
    // Reads the release folder, so off the command threads too.
    auto installable = [this] { return can_install(); };
    // Asked even when there is no offer, so the status tells whether this copy can be updated
    // independently of whether an update exists.
    const bool can = co_await on_pool(*pool_, installable);
    UpdateStatus status{current_.text(), std::nullopt, can};
    // *offer is the optional itself, so this tests whether there is an update, not whether the
    // check succeeded.
    if (*offer) {
        status.available_version = (*offer)->version.text();
    }
    co_return status;
}

asio::awaitable<std::expected<InstallOutcome, UpdateFailure>> Updater::install_available_update()
    const {
    // Checks the feed afresh instead of taking an earlier result, so the version installed can be
    // newer than the one update_status last reported.
    KESTRAVON_CO_TRY(offer, co_await available_update());
    if (!*offer) {
        co_return InstallOutcome::NoUpdate;
    }
    // The reference points into offer, which stays in the coroutine frame while the pool thread
    // runs install().
    const UpdateOffer& chosen = **offer;
    auto work = [this, &chosen] { return install(chosen); };
    auto installed = co_await on_pool(*pool_, work);
    if (!installed) {
        co_return std::unexpected(UpdateFailure::InstallFailed);
    }
    co_return InstallOutcome::Installed;
}

}  // namespace kestravon::update
