#include "kestravon/dev_sync/owned_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "kestravon/support/entropy.h"

namespace kestravon::dev_sync {

std::optional<OwnedFolder> OwnedFolder::create(const std::filesystem::path& parent,
                                               std::string_view prefix) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto random = support::entropy::six_characters();
        if (!random) {
            return std::nullopt;
        }
        std::filesystem::path candidate = parent / (std::string(prefix) + *random);
        if (::mkdir(candidate.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return std::nullopt;
        }
        OwnedFolder folder(std::move(candidate));
        if (::chmod(folder.path_.c_str(), 0700) != 0) {
            return std::nullopt;
        }
        return folder;
    }
    return std::nullopt;
}

OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

OwnedFolder::~OwnedFolder() {
    remove();
}

void OwnedFolder::remove() {
    if (path_.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

}  // namespace kestravon::dev_sync
