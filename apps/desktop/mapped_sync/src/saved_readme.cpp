/*
 * Keeps an uncommitted README.md in two files outside the worktree and later decides, by comparing
 * three texts, whether it goes back. set_aside() compares the worktree's readme with the one
 * committed at HEAD and, when they differ, stores both and puts the committed one in the worktree;
 * bring_back() lets the worktree's present text choose the outcome. The two share only those
 * files, so they need not run in one process. An empty optional stands for an absent file
 * throughout, unlike an empty text.
 */
#include "saved_readme.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "kestravon/data_root/project_folder.h"
#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;

namespace {

// Far above the documents view's cap: a larger readme is none the view saved.
constexpr std::size_t readme_read_limit = 1024 * 1024;

// A missing file is an answer, not an error. Anything but a regular file, or one over the limit,
// is refused, which ends set_aside() before it changes anything.
MappedSyncResultOf<std::optional<std::string>> read_optional(const fs::path& path) {
    auto text = support::read_regular_file(path, readme_read_limit);
    if (text) {
        return std::optional<std::string>(std::move(*text));
    }
    switch (text.error().kind) {
        case support::ReadErrorKind::NotFound:
            return std::optional<std::string>();
        case support::ReadErrorKind::NotRegularFile:
        case support::ReadErrorKind::TooLarge:
            return std::unexpected(MappedSyncError(MappedSyncError::WorkspaceStateUnsafe{}));
        case support::ReadErrorKind::Io:
            break;
    }
    return io_failure(text.error().os);
}

MappedSyncResultOf<void> write(const fs::path& path, std::string_view text) {
    support::AtomicWriteOptions options;
    options.directory_flush = support::DirectoryFlush::Yes;
    if (auto written = support::write_atomically(path, text, options); !written) {
        return io_failure(written.error().os.errno_value != 0 ? written.error().os
                                                              : support::OsError{EIO, "write"});
    }
    return {};
}

MappedSyncResultOf<void> remove_if_there(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return io_failure(errno);
    }
    return {};
}

// Puts `text` at `path`, or removes the file when there is none.
MappedSyncResultOf<void> put(const fs::path& path, const std::optional<std::string>& text) {
    return text ? write(path, *text) : remove_if_there(path);
}

}  // namespace

// readme_ is built from worktree_, so worktree_ must stay declared before it. The engine settings
// are held by reference and must outlive this object.
SavedReadme::SavedReadme(const data_root::ProjectFolder& folder,
                         const dev_sync::EngineSettings& engine)
    : worktree_(folder.repo()),
      readme_(worktree_ / "README.md"),
      kept_text_(folder.saved_readme_file()),
      kept_base_(folder.saved_readme_base_file()),
      engine_(engine) {}

MappedSyncResultOf<std::optional<std::string>> SavedReadme::committed_readme() const {
    struct stat st {};
    if (::lstat((worktree_ / ".git").c_str(), &st) != 0) {
        return std::optional<std::string>();  // no repository yet, so nothing committed
    }
    dev_sync::GitRunner git = dev_sync::GitRunner::create(nullptr, engine_.programs);
    // HEAD names the commit, not the index, so a readme that is only staged counts as uncommitted.
    auto args = dev_sync::git_args(worktree_, {"cat-file", "blob", "HEAD:README.md"});
    auto out = git.run_with_input(args, std::nullopt, dev_sync::git_time_limit);
    if (!out) {
        return std::unexpected(MappedSyncError(MappedSyncError::Git{out.error()}));
    }
    // Output that was cut off must not pass for the committed readme: set_aside() would write it
    // into the worktree.
    if (!out->exited() || out->truncated) {
        return std::unexpected(MappedSyncError(MappedSyncError::Git{dev_sync::DevelopmentSyncError(
            dev_sync::DevelopmentSyncErrorKind::GitInternalFailed)}));
    }
    if (out->exit_code() != 0) {
        return std::optional<std::string>();  // no commit yet, or none with a readme
    }
    return std::optional<std::string>(std::move(out->stdout_bytes));
}

MappedSyncResultOf<void> SavedReadme::set_aside() const {
    KESTRAVON_TRY(now, read_optional(readme_));
    if (!*now) {
        return {};
    }
    KESTRAVON_TRY(committed, committed_readme());
    if (*committed == *now) {
        return {};  // nothing new; a text kept by an earlier run stays kept
    }
    // The text last: its presence says the pair is complete.
    KESTRAVON_TRY(remove_if_there(kept_text_));
    KESTRAVON_TRY(put(kept_base_, *committed));
    KESTRAVON_TRY(write(kept_text_, **now));
    // The worktree changes only once the text is kept. After a kill just before this, bring_back()
    // finds the worktree equal to the kept text and merely drops the pair.
    return put(readme_, *committed);
}

MappedSyncResultOf<SavedReadmeReturn> SavedReadme::bring_back() const {
    KESTRAVON_TRY(text, read_optional(kept_text_));
    if (!*text) {
        return SavedReadmeReturn::Nothing;
    }
    KESTRAVON_TRY(base, read_optional(kept_base_));
    KESTRAVON_TRY(now, read_optional(readme_));
    SavedReadmeReturn result = SavedReadmeReturn::Nothing;
    // With base A and text B, a worktree at A gets B back, one at B only loses the pair, and one
    // at C leaves everything as it is. Two absent files count as equal, so a readme never
    // committed returns too.
    if (*now == *base) {
        KESTRAVON_TRY(write(readme_, **text));
        result = SavedReadmeReturn::Restored;
    } else if (*now != *text) {
        return SavedReadmeReturn::BothChanged;
    }
    // The text goes first: a base left alone is ignored by the next bring_back(), while a text
    // left alone would read as saved where nothing was committed.
    for (const fs::path& kept : {kept_text_, kept_base_}) {
        KESTRAVON_TRY(remove_if_there(kept));
    }
    return result;
}

}  // namespace kestravon::mapped_sync::detail
