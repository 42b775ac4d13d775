// Learning of a newer release and installing it.
//
// available_update() fetches the feed (GET with "Accept: application/json", https only,
// redirects followed within https, 12 s for all of it): 204 is no update, another 2xx is read
// as the feed, anything else fails. The release is offered only when its version ranks strictly
// above the running one, but the build's entry must exist either way.
//
// install_available_update() runs its own check and, when a release is offered, under the
// install lock: downloads the archive into a private unlinked file in the data root (https
// only, size cap, speed floor), verifies its minisign signature with the compiled-in key, checks
// that the signed trusted comment reads "kestravon-desktop <version> <platform key>" for the
// offered version and this build's platform key (so an old signed archive cannot be offered as
// a newer one), and installs it (see install.h). The caller then restarts the application with
// restart_into(); nothing here ends the process.
//
// Each boundary function fails with one of two failures whose codes are "update_check_unavailable"
// and "update_install_failed"; the detailed errors stay inside. All blocking work runs on the
// blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/support/asio.h"
#include "kestravon/support/blocking_pool.h"
#include "kestravon/support/json.h"
#include "kestravon/update/feed.h"
#include "kestravon/update/install.h"
#include "kestravon/update/minisign.h"
#include "kestravon/update/settings.h"
#include "kestravon/update/version.h"

namespace kestravon::update {

enum class UpdateFailure { CheckUnavailable, InstallFailed };

// "update_check_unavailable", "update_install_failed".
[[nodiscard]] std::string_view failure_code(UpdateFailure failure);

struct UpdateOffer {
    Version version;
    std::string url;
    std::string signature;
    std::string platform_key;  // empty when the feed has no "platforms"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

struct UpdateStatus {
    std::string current_version;
    std::optional<std::string> available_version;
};

// {"currentVersion": ..., "availableVersion": ... or null}, in that order.
[[nodiscard]] support::json::Value to_json(const UpdateStatus& status);

enum class InstallOutcome { NoUpdate, Installed };

struct CheckError {
    enum class Kind { NotSetUp, NoResponse, Status, BodyFailed, Feed };
    Kind kind = Kind::NotSetUp;
    std::uint16_t status = 0;
    FeedError feed = FeedError::NotJson;
};

enum class DownloadStepError {
    Busy,
    Key,
    Signature,
    File,
    NoResponse,
    Status,
    Body,
    Verify,
    TrustedComment
};

struct InstallFailureDetail {
    std::optional<DownloadStepError> download;
    std::optional<MinisignError> signature;
    std::optional<InstallError> install;
};

// The trusted comment a release archive must carry.
[[nodiscard]] std::string expected_trusted_comment(const Version& version,
                                                   std::string_view platform_key);

class Updater {
  public:
    // Refuses a feed address that is not https. An empty install folder (it could not be
    // resolved at start) makes every check fail.
    [[nodiscard]] static std::optional<Updater> create(UpdateSettings settings,
                                                       std::filesystem::path install_folder,
                                                       std::filesystem::path data_root,
                                                       std::shared_ptr<support::BlockingPool> pool,
                                                       InstallOps* ops = nullptr);

    [[nodiscard]] asio::awaitable<std::expected<std::optional<UpdateOffer>, UpdateFailure>>
    available_update() const;
    [[nodiscard]] asio::awaitable<std::expected<UpdateStatus, UpdateFailure>> update_status() const;
    [[nodiscard]] asio::awaitable<std::expected<InstallOutcome, UpdateFailure>>
    install_available_update() const;

    // The blocking forms with their detailed errors.
    [[nodiscard]] std::expected<std::optional<UpdateOffer>, CheckError> check() const;
    [[nodiscard]] std::expected<void, InstallFailureDetail> install(const UpdateOffer& offer) const;

    [[nodiscard]] const std::filesystem::path& install_folder() const { return install_folder_; }

  private:
    Updater(UpdateSettings settings, Version current, std::filesystem::path install_folder,
            std::filesystem::path data_root, std::shared_ptr<support::BlockingPool> pool,
            InstallOps* ops)
        : settings_(std::move(settings)),
          current_(std::move(current)),
          install_folder_(std::move(install_folder)),
          data_root_(std::move(data_root)),
          pool_(std::move(pool)),
          ops_(ops) {}

    UpdateSettings settings_;
    Version current_;
    std::filesystem::path install_folder_;
    std::filesystem::path data_root_;
    std::shared_ptr<support::BlockingPool> pool_;
    InstallOps* ops_;
};

}  // namespace kestravon::update
