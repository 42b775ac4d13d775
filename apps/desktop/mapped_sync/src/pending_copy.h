// One verified copy on its way: started with its source and its target's folder open and the
// target checked, then filled into a private temporary, flushed, compared with its source and
// renamed onto its target. A batch of copies (file_copy.cpp) runs the middle steps of many
// copies together.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "folder_chain.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/mapped_sync/local_target.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/files.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::mapped_sync::detail {

// What a copy does with a source that is no longer what the inventory met: an upload leaves it
// to a later run, which sees the user's new version (LocalChanged); every other copy refuses.
enum class ChangedSource { Refused, LeftForLater };

// Where a copy builds its temporary: beside the target, or in a scratch folder of the same
// file system.
struct TempFolder {
    int fd;
};

// A copy whose source and target's folder are open and whose target was checked, waiting for its
// batch to fill, flush and compare its temporary; the members are declared so that the temporary
// goes before the folders it lies in.
struct PendingCopy {
    support::UniqueFd source;
    support::UniqueFd scratch;           // the temporary's folder, when it is not the target's
    std::unique_ptr<FolderChain> chain;  // down to the target's folder
    std::string name;                    // of the target in that folder
    std::optional<LocalTarget> expected;
    std::optional<support::TemporaryFile> temp;
    std::optional<Placement> placed;  // known before any temporary was written
    std::optional<MappedSyncResultOf<void>> compared;
    ChangedSource changed_source = ChangedSource::Refused;

    [[nodiscard]] TempFolder temp_folder() const {
        return TempFolder{scratch ? scratch.get() : chain->fd()};
    }
    // Counting the temporary that the batch is still to write.
    [[nodiscard]] std::size_t descriptors() const {
        return 1 + (scratch ? 1 : 0) + chain->depth() + 1 + (placed ? 0 : 1);
    }
};

// An unconfined copy: the temporary is built in `scratch` when given, else beside the target. The
// folders a copy creates go through `ops`.
[[nodiscard]] MappedSyncResultOf<std::unique_ptr<PendingCopy>> start_unconfined(
    const FileSeen& source, const std::filesystem::path& target,
    const std::optional<std::filesystem::path>& scratch, ChangedSource changed_source,
    support::FileOps& ops);

// A copy confined below `root`, its temporary beside the target.
[[nodiscard]] MappedSyncResultOf<std::unique_ptr<PendingCopy>> start_confined(
    const FileSeen& source, support::FollowLinks base_follow, const std::filesystem::path& target,
    const std::filesystem::path& root, const LocalTarget* expected, support::FileOps& ops);

// Fills the copy's temporary, flushes it and compares it with its source, hashed again from the
// same descriptor, so that a source written to during the copy never lands torn.
[[nodiscard]] MappedSyncResultOf<void> fill_flush_and_compare(PendingCopy& copy,
                                                              support::FileOps& ops);

// Renames a flushed and compared temporary onto the target. With `expected`, the target is
// compared with it just before the rename and left alone when it differs.
[[nodiscard]] MappedSyncResultOf<Placement> rename_onto(TempFolder temp_folder,
                                                        support::TemporaryFile& temp, int dir_fd,
                                                        const std::string& name,
                                                        const LocalTarget* expected,
                                                        support::FileOps& ops);

}  // namespace kestravon::mapped_sync::detail
