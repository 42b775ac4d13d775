// The test-support folder of the source tree and the stand-in programs in it.
#pragma once

#include <filesystem>

namespace kestravon::testing {

// The test-support folder of the source tree this build was made from.
[[nodiscard]] std::filesystem::path support_dir();
// A folder holding only a `git-lfs` shim, to be placed in front of the Git engine's search path.
inline std::filesystem::path shim_folder() {
    return support_dir() / "git-lfs-shim";
}
// A review worker that answers from its input files, for the change review.
inline std::filesystem::path fake_review_worker() {
    return support_dir() / "fake-review-worker" / "kestravon-review-worker";
}

}  // namespace kestravon::testing
