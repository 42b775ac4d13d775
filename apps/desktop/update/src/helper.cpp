/*
 * Runs the privileged half of an installation: it takes an archive and a signature file from an
 * unprivileged caller and installs them beside the release the helper itself belongs to.
 * run_helper first ties the arguments to its own folder, then makes a copy of the archive,
 * verifies that copy and hands the same descriptor to install_beside. The key, the caps and the
 * current version come from the settings, and the new version from the signature's trusted
 * comment, so the caller chooses none of them.
 */
#include "kestravon/update/helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/update/feed.h"
#include "kestravon/update/minisign.h"
#include "kestravon/update/trusted_comment.h"

namespace kestravon::update {
namespace {

namespace fs = std::filesystem;
using support::UniqueFd;

// Exactly what it names: absolute, and no link, "." or ".." on the way.
bool is_exact_path(const fs::path& path) {
    std::error_code ec;
    // canonical fails for a path that does not exist, so such a path is not exact either.
    const fs::path resolved = fs::canonical(path, ec);
    return !ec && path.is_absolute() && resolved == path;
}

// A regular file of `caller`, opened without following a link, of at most `cap` bytes. (Opened
// without waiting, so that a FIFO in its place cannot hold the helper up.)
std::optional<UniqueFd> open_callers_file(const fs::path& path, uid_t caller, std::uint64_t cap) {
    if (!is_exact_path(path)) {
        return std::nullopt;
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // The checks are made on the open descriptor, so they hold for the very file that will be
    // read, even if the path is given to another file afterwards. The size can still grow, which
    // is why the readers apply the cap again.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != caller ||
        static_cast<std::uint64_t>(st.st_size) > cap) {
        return std::nullopt;
    }
    return fd;
}

}  // namespace

std::expected<void, InstallError> run_helper(std::span<const std::string> arguments,
                                             const fs::path& own_folder, uid_t caller,
                                             const UpdateSettings& settings, InstallOps& ops) {
    if (arguments.size() != 4 || arguments[0] != "install") {
        return std::unexpected(InstallError::HelperUsage);
    }
    const fs::path link = arguments[1];
    // Worked out from the helper's own location; the link argument merely has to match it. With
    // the helper in /opt/x/r1, the parent is /opt/x and the release is "r1".
    const Installation installation{own_folder.parent_path() / kInstallLinkName,
                                    own_folder.filename().string()};
    if (!own_folder.is_absolute() || link != installation.link || !is_exact_path(own_folder)) {
        return std::unexpected(InstallError::HelperRefused);
    }
    auto archive = open_callers_file(arguments[2], caller, settings.download_cap);
    auto signature_file = open_callers_file(arguments[3], caller, kSignatureCap);
    std::string signature_text;
    if (!archive || !signature_file ||
        !read_capped(signature_file->get(), kSignatureCap,
                     [&](std::string_view bytes) -> std::expected<void, support::OsError> {
                         signature_text.append(bytes);
                         return {};
                     })) {
        return std::unexpected(InstallError::HelperRefused);
    }
    auto parent = support::open_directory(installation.parent(), support::FollowLinks::No);
    if (!parent) {
        return std::unexpected(InstallError::InstallFolderUnknown);
    }
    if (!is_intact(installation)) {
        return std::unexpected(InstallError::NotOurs);
    }

    // What is verified and unpacked is this copy, which only the helper's user can reach.
    auto copy = nameless_file(parent->get(), kLeftoverPrefix);
    if (!copy || !copy_capped(archive->get(), settings.download_cap, copy->get())) {
        return std::unexpected(InstallError::StagingFailed);
    }
    // The size is taken from the copy, as the caller's file may have changed since it was opened.
    struct stat copied {};
    if (::fstat(copy->get(), &copied) != 0) {
        return std::unexpected(InstallError::StagingFailed);
    }
    auto key = parse_public_key(settings.public_key);
    auto signature = parse_signature(signature_text);
    auto current = Version::parse(settings.current_version);
    if (!key || !signature || !current ||
        !verify_file(*key, *signature, copy->get(), static_cast<std::uint64_t>(copied.st_size))) {
        return std::unexpected(InstallError::Unsigned);
    }
    auto release = parse_trusted_comment(signature->trusted_comment);
    const auto keys = build_platform_keys();
    // The version must be strictly newer, so a correctly signed older or equal release is refused,
    // and so is one signed for a platform this build does not list.
    if (!release || !(release->version > *current) ||
        std::find(keys.begin(), keys.end(), release->platform_key) == keys.end()) {
        return std::unexpected(InstallError::Unsigned);
    }
    return install_beside(parent->get(), installation, copy->get(), release->version, ops);
}

}  // namespace kestravon::update
