// What kestravon-update-helper does once started: the one part of an update that runs with
// administrator rights (pkexec starts it as root when the install path's parent is not writable
// for the user). Run directly, it has its caller's rights and no more.
//
//   kestravon-update-helper install <install path> <archive file> <signature file>
//
// It trusts nothing it is handed. The install path must be the "kestravon" link beside the
// helper's own release folder and name that folder, an installation of ours. The archive and
// the signature text must be regular files of the caller, named by absolute paths without
// symbolic links, "." or "..". The helper copies the archive (at most the download cap) into a
// file without a name beside the installation, verifies that copy against the release key it
// was built with, and requires the trusted comment to name this build's platform and a version
// above its own; only then does it install the copy with install_beside(), which unpacks it into
// a fresh folder beside the install path owned by the helper's user (root under pkexec). A
// change to the caller's files after any check therefore changes nothing that is installed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "kestravon/update/install.h"
#include "kestravon/update/settings.h"

namespace kestravon::update {

// The signature file's text is a few hundred bytes; anything much larger is not one.
inline constexpr std::size_t kSignatureCap = 16 * 1024;

// `arguments` without the program's name; `own_folder` the helper's resolved folder; `caller`
// the user who asked (pkexec's PKEXEC_UID, else the real user); `settings` the release key, the
// running version and the download cap.
[[nodiscard]] std::expected<void, InstallError> run_helper(std::span<const std::string> arguments,
                                                           const std::filesystem::path& own_folder,
                                                           uid_t caller,
                                                           const UpdateSettings& settings,
                                                           InstallOps& ops);

}  // namespace kestravon::update
