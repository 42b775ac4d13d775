// Learning of a newer release and installing it.
//
// available_update() fetches the feed (GET with "Accept: application/json", https only,
// redirects followed within https, 12 s for all of it): 204 is no update, another 2xx is read
// as the feed, anything else fails. The release is offered only when its version ranks strictly
// above the running one, but the build's entry must exist either way.
//
// install_available_update() runs its own check and, when a release is offered, under the
// install lock: refuses at once, with nothing downloaded or touched, when the program does not
// run from an installation of its own (installation.h: a folder the user shares with other
// files is never replaced); removes what killed installs left in the data root; downloads the
// archive into a private unlinked file there (https only, size cap, speed floor), verifies its
// minisign signature with the compiled-in key, checks that the signed trusted comment reads
// "kestravon-desktop <version> <platform key>" for the offered version and this build's platform
// key (so an old signed archive cannot be offered as a newer one), and installs it (see install.h).
// The caller then restarts the application from install_folder(), the install link, which names the
// new release; nothing here ends the process.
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
#include "kestravon/update/trusted_comment.h"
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
    // Whether this run could install a release: it runs from an installation of its own that
    // still stands (installation.h). The page offers the download page where it cannot.
    bool can_install = false;
};

// {"currentVersion": ..., "availableVersion": ... or null, "canInstall": ...}, in that order.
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

class Updater {
  public:
    // Refuses a feed address that is not https. `executable_folder` is the running executable's
    // folder, resolved at start: empty (it could not be resolved) makes every check fail; one
    // that is not a release folder of an installation of ours leaves the checks working and
    // makes every installation fail.
    [[nodiscard]] static std::optional<Updater> create(UpdateSettings settings,
                                                       std::filesystem::path executable_folder,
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
    // Whether install() could go ahead here: the installation the program runs from stands.
    [[nodiscard]] bool can_install() const;
    [[nodiscard]] std::expected<void, InstallFailureDetail> install(const UpdateOffer& offer) const;

    // Where the application starts from after an installation: the install link of the
    // installation it runs from, else its own folder.
    [[nodiscard]] const std::filesystem::path& install_folder() const {
        return installation_ ? installation_->link : executable_folder_;
    }

  private:
    Updater(UpdateSettings settings, Version current, std::filesystem::path executable_folder,
            std::filesystem::path data_root, std::shared_ptr<support::BlockingPool> pool,
            InstallOps* ops)
        : settings_(std::move(settings)),
          current_(std::move(current)),
          executable_folder_(std::move(executable_folder)),
          installation_(locate_installation(executable_folder_)),
          data_root_(std::move(data_root)),
          pool_(std::move(pool)),
          ops_(ops) {}

    UpdateSettings settings_;
    Version current_;
    std::filesystem::path executable_folder_;
    std::optional<Installation> installation_;
    std::filesystem::path data_root_;
    std::shared_ptr<support::BlockingPool> pool_;
    InstallOps* ops_;
};

}  // namespace kestravon::update
