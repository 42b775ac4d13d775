// An installation of our own, the only kind the program updates.
//
// The install path is a symbolic link named "kestravon" whose target is the plain name of a
// folder beside it, the release folder ("kestravon-0.3.30"). The program runs from the release
// folder; an update unpacks the new release into a folder of its own beside the old one and
// renames a new link over the install path, so that the path names a whole release, old or new,
// at every moment and on every file system (rename(2) replaces a link in one step everywhere).
//
// A release folder holds a marker, "kestravon-release.json", naming the product and listing
// every other entry of the folder (folders, files and symbolic links, as relative paths):
//
//   {"product": "kestravon-desktop", "files": ["kestravon-desktop", "lib", "lib/data.txt"]}
//
// Other keys are ignored, so that a later release may add some. A release folder is ours when
// its marker names the product, lists "kestravon-desktop" as an executable regular file, and
// lists exactly the entries the folder holds: an entry anyone else added makes it not ours, and
// an update then leaves everything as it is. `cmake --install` and the release archive lay both
// out; see the README.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestravon::update {

inline constexpr std::string_view kProductName = "kestravon-desktop";
inline constexpr std::string_view kInstallLinkName = "kestravon";
inline constexpr std::string_view kMarkerName = "kestravon-release.json";
// Release folders are named "kestravon-<version>" (with a random suffix when that name is
// taken).
inline constexpr std::string_view kReleasePrefix = "kestravon-";
// Names of what an install makes before its switch and of the old release after it; whatever
// carries them once no install runs was left by a killed one.
inline constexpr std::string_view kLeftoverPrefix = ".kestravon.update-";
inline constexpr std::string_view kLinkLeftoverPrefix = ".kestravon.link-";

// Bounds on what is read of a marker and of the folder it describes.
inline constexpr std::size_t kMarkerCap = 1 << 20;
inline constexpr std::size_t kReleaseEntryCap = 10000;
inline constexpr std::size_t kReleaseDepthCap = 32;

struct Installation {
    std::filesystem::path link;  // the install path, "<parent>/kestravon"
    std::string release;         // the name of the release folder it links to

    [[nodiscard]] std::filesystem::path parent() const { return link.parent_path(); }
    [[nodiscard]] std::filesystem::path release_folder() const { return parent() / release; }
};

// The installation the program runs from: `executable_folder` (resolved, as /proc/self/exe
// names it) must be a release folder that the "kestravon" link beside it names. Nothing when the
// program runs from anywhere else.
[[nodiscard]] std::optional<Installation> locate_installation(
    const std::filesystem::path& executable_folder);

// The release folder that the install link in `parent_fd` names, when it is a symbolic link
// whose target is a plain name (no "/", not "." or "..").
[[nodiscard]] std::optional<std::string> linked_release(int parent_fd);

// Whether the folder open as `folder_fd` is a release folder of ours (see above).
[[nodiscard]] bool is_our_release(int folder_fd);

// Whether `installation` still stands: its link names its release folder, which is ours.
[[nodiscard]] bool is_intact(const Installation& installation);

}  // namespace kestravon::update
