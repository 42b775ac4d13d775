// The readme the user saved into the worktree, carried past the first Git run of a mapped sync.
//
// The saved text is an uncommitted change of the worktree; when the remote main moved on, the
// Git engine would put it into a stash to fast-forward, the managed-document writer would then
// find no readme of the user's, and the run would report success with the text in the stash
// alone. So before that run the text is kept in the project folder (with the committed readme
// it replaced) and the worktree gets the committed readme back; after it, the text returns to
// the worktree unless the run brought another readme, in which case both sides changed it and
// the text stays kept until the user saves again. What is kept survives a crash: the next run
// brings it back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestravon/data_root/project_folder.h"
#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/mapped_sync/errors.h"

namespace kestravon::mapped_sync::detail {

enum class SavedReadmeReturn {
    Nothing,      // no saved readme was waiting, or the worktree already holds its text
    Restored,     // the text is back in the worktree, to be committed
    BothChanged,  // the remote changed the readme too: the worktree holds the remote's, the
                  // text stays kept
};

class SavedReadme {
  public:
    // The text is kept in the project's private folder, beside its worktree.
    SavedReadme(const data_root::ProjectFolder& folder, const dev_sync::EngineSettings& engine);

    [[nodiscard]] MappedSyncResultOf<void> set_aside() const;
    [[nodiscard]] MappedSyncResultOf<SavedReadmeReturn> bring_back() const;

  private:
    [[nodiscard]] MappedSyncResultOf<std::optional<std::string>> committed_readme() const;

    std::filesystem::path worktree_;
    std::filesystem::path readme_;
    std::filesystem::path kept_text_;
    std::filesystem::path kept_base_;
    const dev_sync::EngineSettings& engine_;
};

}  // namespace kestravon::mapped_sync::detail
