/*
 * Compares paths by their components without touching the disk, and makes or removes folders
 * through the support library, turning its errors into mapped sync results. The lexical part sees
 * only spelling: neither ".." nor a link is resolved.
 */
#include "dir_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "kestravon/support/try.h"

namespace kestravon::mapped_sync::detail {

std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : path) {
        if (!part.empty()) {
            out.push_back(part);
        }
    }
    return out;
}

// Whole components are compared, so "/srv/ab" is not below "/srv/a", while "/srv/a/x/y" gives "x"
// and "y".
std::optional<std::vector<std::filesystem::path>> strip_root(const std::filesystem::path& root,
                                                             const std::filesystem::path& path) {
    auto r = components(root);
    auto p = components(path);
    if (p.size() < r.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i] != p[i]) {
            return std::nullopt;
        }
    }
    return std::vector<std::filesystem::path>(p.begin() + static_cast<std::ptrdiff_t>(r.size()),
                                              p.end());
}

bool is_plain_name(const std::filesystem::path& component) {
    const std::string& s = component.native();
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

bool one_holds_the_other(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Stops at the first difference or where a path runs out; running out means that path is a
    // prefix of the other, as "/a/b" is of "/a/b/c" but not of "/a/bc".
    auto [in_a, in_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return in_a == a.end() || in_b == b.end();
}

std::int64_t modified_ns(const struct stat& st) {
    // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
           static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}

MappedSyncResultOf<void> ensure_private_folder(const std::filesystem::path& folder) {
    auto dir = support::prepare_private_folder(folder);
    if (!dir) {
        if (dir.error().not_real_directory()) {
            return std::unexpected(MappedSyncError(MappedSyncError::WorkspaceStateUnsafe{}));
        }
        return io_failure(dir.error().os);
    }
    return {};
}

MappedSyncResultOf<void> remove_folder(const std::filesystem::path& folder) {
    // Links are followed on the way to the parent, and the folder is then removed by name relative
    // to that descriptor. A missing parent means nothing is left to remove.
    auto parent = support::open_directory(folder.parent_path(), support::FollowLinks::Yes);
    if (!parent) {
        if (parent.error().errno_value == ENOENT) {
            return {};
        }
        return io_failure(parent.error());
    }
    if (auto removed = support::remove_tree_at(parent->get(), folder.filename().c_str());
        !removed) {
        return io_failure(removed.error());
    }
    return {};
}

}  // namespace kestravon::mapped_sync::detail
