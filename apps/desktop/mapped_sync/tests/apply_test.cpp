// The file steps that apply a plan: verified copies alone and in batches, confined removals and
// the sweep of leftover temporaries.
#include "kestravon/mapped_sync/confined_removal.h"
#include "kestravon/mapped_sync/file_copy.h"
#include "kestravon/mapped_sync/temporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_tree.h"

namespace kestravon::mapped_sync {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Flattens a result to one word, so that a failed EXPECT_EQ prints the error code that came back
// instead of a bare true or false. Success reads "ok".
std::string outcome(const MappedSyncResultOf<void>& result) {
    return result ? std::string("ok") : std::string(result.error().code());
}

// Lists a folder as sorted relative paths, marked "/" for a folder and "@" for a link, so that one
// comparison also catches stray temporaries and leftover folders. The iterator does not descend
// into linked folders by default, so such a link shows as one entry without its content. File
// contents are not part of the listing; tests that care read them separately.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // The link test has to come first: is_directory() follows links, so a link to a folder
        // would otherwise be marked "/".
        out.push_back(fs::relative(it->path(), root).string() + (it->is_symlink()     ? "@"
                                                                 : it->is_directory() ? "/"
                                                                                      : ""));
    }
    // The order of a directory iteration is unspecified; without the sort the comparisons with
    // literal lists would depend on the file system.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CopyFileAtomicTest, ReplacesARegularFileThroughARename) {
    TempDir dir;
    write_file(dir / "source", "new content");
    write_file(dir / "target", "old");
    ::chmod((dir / "target").c_str(), 0644);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "target").c_str(), &before), 0);
    ASSERT_TRUE(copy_file_atomic(dir / "source", dir / "target"));
    struct stat after {};
    ASSERT_EQ(::stat((dir / "target").c_str(), &after), 0);
    // A different inode under the same name shows that a new file took the target's place. Writing
    // into the old file would have kept its inode, and a reader could have seen it half written.
    EXPECT_NE(before.st_ino, after.st_ino);
    // The old target was set to 0644 above, so 0600 here shows that the copy does not take over
    // the mode of the file it replaces.
    EXPECT_EQ(after.st_mode & 07777, 0600U);
    EXPECT_EQ(read_file(dir / "target"), "new content");
    // Exactly these two names: the temporary that was renamed into place must not remain under its
    // own name.
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"source", "target"}));
}

TEST(CopyFileAtomicTest, CreatesMissingFoldersAndRefusesWhatIsNotARegularTarget) {
    TempDir dir;
    write_file(dir / "source", "s");
    write_file(dir / "elsewhere", "precious");
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "elsewhere", dir / "file-link");
    fs::create_directory_symlink(dir / "real", dir / "folder-link");
    fs::create_directories(dir / "a-folder");

    EXPECT_EQ(outcome(copy_file_atomic(dir / "source", dir / "x" / "y" / "z")), "ok");
    EXPECT_EQ(read_file(dir / "x" / "y" / "z"), "s");

    // The refusal must leave both ends alone: the linked file keeps its content, and the link
    // itself is not replaced by a regular file, which a plain rename over it would do.
    EXPECT_EQ(outcome(copy_file_atomic(dir / "source", dir / "file-link")),
              "sync_workspace_state_unsafe");
    EXPECT_EQ(read_file(dir / "elsewhere"), "precious");
    EXPECT_TRUE(fs::is_symlink(dir / "file-link"));

    EXPECT_EQ(outcome(copy_file_atomic(dir / "source", dir / "a-folder")),
              "sync_workspace_state_unsafe");
    // The target's own folder must not be a link.
    EXPECT_EQ(outcome(copy_file_atomic(dir / "source", dir / "folder-link" / "t")),
              "sync_workspace_state_unsafe");
    // Nothing may have been written through the link before the refusal, not even a temporary.
    EXPECT_TRUE(fs::is_empty(dir / "real"));
    // A link further up is the caller's choice of path and is not examined.
    fs::create_directories(dir / "real" / "sub");
    // Here the target's own folder is the real "sub", reached through a link one level higher, so
    // the copy is allowed. The variant with a root is stricter: the confinement table further down
    // expects the same shape to be refused.
    EXPECT_EQ(outcome(copy_file_atomic(dir / "source", dir / "folder-link" / "sub" / "t")), "ok");
}

TEST(CopyFileAtomicTest, AFailedCopyRemovesTheFoldersItCreated) {
    TempDir dir;
    fs::create_directories(dir / "kept");
    // The source does not exist, so the call fails whatever it does about folders first. "a" and
    // "b" must be gone afterwards, while "kept", which was there before the call, has to stay even
    // though it is empty.
    EXPECT_EQ(outcome(copy_file_atomic(dir / "missing", dir / "kept" / "a" / "b" / "t")),
              "sync_io_failed");
    EXPECT_EQ(outcome(copy_file_atomic_under_root(dir / "missing", dir / "kept" / "c" / "d" / "t",
                                                  dir / "kept")),
              "sync_io_failed");
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"kept/"}));
}

// A named pipe hands out different bytes on every open, like a file rewritten while it is
// copied: the copy must be refused before it replaces the target.
// Rewrites the source in place (the same file, so its identity still matches) while the copy
// is being flushed.
class RewritingOps final : public support::FileOps {
  public:
    explicit RewritingOps(fs::path source) : source_(std::move(source)) {}
    // The hook changes the source in the middle of the copy without any threads or timing. It then
    // goes on to the real flush, so the flush still succeeds and the refusal can only come from
    // the check of the source.
    std::expected<void, support::OsError> flush(int fd) override {
        write_file(source_, "changed while it was copied");
        return FileOps::flush(fd);
    }

  private:
    fs::path source_;
};

// A file as an inventory would have met it.
FileRecord seen_file(const fs::path& base, const std::string& relative) {
    fs::path full = base / relative;
    struct stat st {};
    // lstat describes the entry itself rather than what a link points to. The check is an EXPECT
    // because ASSERT needs a function that returns void.
    EXPECT_EQ(::lstat(full.c_str(), &st), 0);
    FileRecord record;
    record.sha256 = hash_file(full).value_or("");
    record.path = full;
    record.size = static_cast<std::uint64_t>(st.st_size);
    // The identity a later copy is checked against: device, inode, size and modification time in
    // nanoseconds. Seconds are widened to 64 bits before the multiplication so that it cannot
    // overflow a narrower time type; 2 s and 5 ns become 2000000005. Tests must call this before
    // they change the file, or the change would be recorded as the expected state.
    record.seen =
        FileSeen{base,
                 relative,
                 static_cast<std::uint64_t>(st.st_dev),
                 static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    return record;
}

// Keeps three outcomes apart. "local_changed" is a successful result, meaning that the user's file
// won and nothing was placed; an error code means that the copy was refused or failed.
std::string placed(const MappedSyncResultOf<Placement>& result) {
    if (!result) {
        return std::string(result.error().code());
    }
    return *result == Placement::Done ? "done" : "local_changed";
}

TEST(CopyFileAtomicTest, ASourceChangedDuringTheCopyNeverLands) {
    TempDir dir;
    fs::create_directories(dir / "root");
    write_file(dir / "root" / "existing", "old");
    write_file(dir / "source", "first");
    RewritingOps ops(dir / "source");
    // The record is taken while the source still reads "first"; the hook rewrites it during the
    // flush. The target lies in two folders that do not exist yet, so the failure also has to undo
    // their creation.
    auto result = download_file_under_root(seen_file(dir.path(), "source").seen,
                                           dir / "root" / "new" / "deeper" / "existing",
                                           dir / "root", LocalTarget{}, ops);
    EXPECT_EQ(placed(result), "sync_workspace_state_unsafe");
    // Neither "new" nor "new/deeper" may survive the refused download, and the unrelated file
    // beside them is untouched.
    EXPECT_EQ(tree(dir / "root"), (std::vector<std::string>{"existing"}));
    EXPECT_EQ(read_file(dir / "root" / "existing"), "old");

    // An upload's source is the user's file, saved again while it was copied: it is left for a
    // later run to carry.
    write_file(dir / "source", "first");
    // The source was set back to "first" just above because the download's hook had rewritten it.
    // Without that, the upload's record would already hold the changed content, and the hook would
    // write the same bytes again.
    fs::create_directories(dir / "scratch");
    RewritingOps again(dir / "source");
    auto up = upload_file_atomic(seen_file(dir.path(), "source").seen, dir / "root" / "existing",
                                 dir / "scratch", again);
    // The same event is an error for a download, whose source is not the user's file, but an
    // ordinary outcome for an upload.
    EXPECT_EQ(placed(up), "local_changed");
    EXPECT_EQ(read_file(dir / "root" / "existing"), "old");
    EXPECT_TRUE(fs::is_empty(dir / "scratch"));
}

// A source replaced after the inventory by a link (to a file outside every mapping), a pipe, or
// another file is never copied, and a pipe does not block the copy. Another regular file in an
// upload's source place is the user's file saved again: left for a later run.
TEST(CopyFileAtomicTest, ASourceReplacedAfterTheInventoryIsRefusedOrLeftForLater) {
    // One row is run as an upload and as a download. `code` is what the download reports, and the
    // upload too unless `upload` names another outcome; only the "other file" row needs that.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> replace;
        const char* code;
        const char* upload = nullptr;  // the upload's outcome where it is not `code`
    };
    const std::vector<Case> cases = {
        {"link",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_symlink(p.parent_path().parent_path() / "secret", p);
         },
         "sync_unsafe_file"},
        {"pipe",
         [](const fs::path& p) {
             fs::remove(p);
             // Opening a pipe for reading normally waits for a writer, and none ever comes here. A
             // copy that opened its source in the plain way would hang the test instead of failing
             // it.
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         "sync_unsafe_file"},
        {"other file",
         [](const fs::path& p) {
             // Written beside and renamed over, so it cannot reuse the first file's inode.
             fs::path other = p;
             other += ".new";
             write_file(other, "another file");
             // The first file still exists while the second is written, so the two must have
             // different inodes. Removing and recreating the file could hand the same inode out
             // again and hide the replacement.
             fs::rename(other, p);
         },
         "sync_workspace_state_unsafe", "local_changed"},
        {"link above it",
         [](const fs::path& p) {
             // After these steps the path local/sub/notes.md still leads to a regular file, but
             // "sub" is now a link to another folder. A check of the last path component alone
             // would find nothing odd, so the folders between the base and the file have to be
             // examined as well.
             fs::rename(p.parent_path(), p.parent_path().parent_path() / "moved");
             fs::create_directories(p.parent_path().parent_path() / "elsewhere");
             write_file(p.parent_path().parent_path() / "elsewhere" / "notes.md", "private");
             fs::create_directory_symlink(p.parent_path().parent_path() / "elsewhere",
                                          p.parent_path());
         },
         "sync_unsafe_file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "secret", "private key");
        fs::create_directories(dir / "local" / "sub");
        write_file(dir / "local" / "sub" / "notes.md", "notes");
        FileRecord record = seen_file(dir / "local", "sub/notes.md");
        // Runs after the record was taken and before either copy, so both copies see a source that
        // no longer matches its record.
        c.replace(dir / "local" / "sub" / "notes.md");
        fs::create_directories(dir / "scratch");
        auto up = upload_file_atomic(record.seen, dir / "repo" / "notes.md", dir / "scratch");
        EXPECT_EQ(placed(up), c.upload != nullptr ? c.upload : c.code);
        // "repo" did not exist before, so there is no older target that could hide a wrongly
        // placed copy.
        EXPECT_FALSE(fs::exists(dir / "repo" / "notes.md"));
        EXPECT_TRUE(fs::is_empty(dir / "scratch"));
        auto down = download_file_under_root(record.seen, dir / "user" / "notes.md", dir.path(),
                                             LocalTarget{});
        EXPECT_EQ(placed(down), c.code);
        EXPECT_FALSE(fs::exists(dir / "user" / "notes.md"));
    }
}

// Lists, while the copy is flushed, where its temporary is.
class ListingOps final : public support::FileOps {
  public:
    explicit ListingOps(std::vector<fs::path> folders) : folders_(std::move(folders)) {}
    // Takes its listing at the moment of the flush, when the temporary is written but not yet
    // renamed. Names are relative to the folder's parent, so each one shows which folder it was
    // found in.
    std::expected<void, support::OsError> flush(int fd) override {
        for (const fs::path& folder : folders_) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                seen_.push_back(entry.path().lexically_relative(folder.parent_path()).string());
            }
        }
        return FileOps::flush(fd);
    }
    // Filled in the order of the folders given, which is why the test can expect the repo entry
    // first and the scratch entry second.
    std::vector<std::string> seen_;

  private:
    std::vector<fs::path> folders_;
};

TEST(CopyFileAtomicTest, AnUploadBuildsItsTemporaryOutsideTheTarget) {
    TempDir dir;
    fs::create_directories(dir / "scratch");
    write_file(dir / "local" / "a.md", "a");
    write_file(dir / "repo" / "a.md", "old");
    ListingOps ops({dir / "repo", dir / "scratch"});
    ASSERT_EQ(placed(upload_file_atomic(seen_file(dir / "local", "a.md").seen,
                                        dir / "repo" / "a.md", dir / "scratch", ops)),
              "done");
    // One entry in each folder: the old a.md in the repo and one temporary in the scratch folder.
    // A temporary beside the target would make it three, and a second flush would list the folders
    // again, adding at least repo/a.md.
    ASSERT_EQ(ops.seen_.size(), 2u);
    EXPECT_EQ(ops.seen_[0], "repo/a.md");
    // Only the prefix is compared, because the rest of the temporary's name is not known in
    // advance.
    EXPECT_TRUE(ops.seen_[1].starts_with("scratch/.kestravon-part-")) << ops.seen_[1];
    EXPECT_EQ(read_file(dir / "repo" / "a.md"), "a");
    EXPECT_EQ(tree(dir / "repo"), (std::vector<std::string>{"a.md"}));
    EXPECT_TRUE(fs::is_empty(dir / "scratch"));
}

// Watches a batch's flushes (which come from several threads) and renames: which temporaries
// were flushed, and the order of the renames' targets. The flush of a file of `failing_size`
// bytes fails.
class WatchingOps final : public support::FileOps {
  public:
    // The default of -1 matches no file, since a size is never negative, so no flush fails unless
    // a test asks for it.
    explicit WatchingOps(off_t failing_size = -1) : failing_size_(failing_size) {}
    std::expected<void, support::OsError> flush(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            return std::unexpected(support::OsError::last("fstat"));
        }
        // A batch flushes from several threads, so counting calls could not pick out one
        // particular copy; the size can, as long as the test gives each file a different one. The
        // failing file is not noted as flushed.
        if (st.st_size == failing_size_) {
            return std::unexpected(support::OsError{EIO, "fsync"});
        }
        auto flushed = FileOps::flush(fd);
        // Taken only after the real flush, so the flushes themselves can still overlap. The lock
        // guards the list of inodes, which rename_at() reads.
        std::lock_guard lock(mutex_);
        flushed_.push_back(st.st_ino);
        return flushed;
    }
    std::expected<void, support::OsError> rename_at(int old_dir, const char* old_name, int new_dir,
                                                    const char* new_name) override {
        struct stat st {};
        std::lock_guard lock(mutex_);
        // The temporary is looked up by its old name before the rename, and its inode is compared
        // with those already flushed. A name that cannot be examined counts as unflushed too, so a
        // mistake in the name cannot pass unnoticed.
        if (::fstatat(old_dir, old_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            std::find(flushed_.begin(), flushed_.end(), st.st_ino) == flushed_.end()) {
            unflushed_renames_.push_back(new_name);
        }
        // Only the last part of the target's path arrives here, so a test that checks the order
        // needs file names that are unique across folders.
        renamed_.push_back(new_name);
        return FileOps::rename_at(old_dir, old_name, new_dir, new_name);
    }
    std::vector<std::string> renamed_;
    std::vector<std::string> unflushed_renames_;

  private:
    off_t failing_size_;
    std::mutex mutex_;
    std::vector<ino_t> flushed_;
};

// Finds hidden leftovers at any depth. tree() ends a folder's entry in "/", which makes its
// filename() empty, so hidden files and links are reported but hidden folders are not.
std::vector<std::string> hidden_below(const fs::path& root) {
    std::vector<std::string> out;
    for (const std::string& entry : tree(root)) {
        if (fs::path(entry).filename().native().starts_with('.')) {
            out.push_back(entry);
        }
    }
    return out;
}

// More downloads than one batch holds, into folders the batch creates: every temporary is
// flushed before its rename, the renames come in the order the copies were added, and a local
// file the user changed after the plan is left alone in the middle of a batch.
TEST(CopyBatchTest, FlushesBeforeEachRenameAndPlacesInTheOrderAdded) {
    TempDir dir;
    constexpr std::size_t kCount = 300;
    constexpr std::size_t kChanged = 150;
    auto name = [](std::size_t i) { return "f" + std::to_string(i) + ".md"; };
    auto target = [&](std::size_t i) {
        // Spreads the targets over five folders, while the sources below come from three. For i =
        // 150 that is part0/f150.md going to new0/sub/f150.md. Copies that share a folder are thus
        // mixed with others throughout the batch.
        return dir / "user" / ("new" + std::to_string(i % 5)) / "sub" / name(i);
    };
    std::vector<FileSeen> sources;
    for (std::size_t i = 0; i < kCount; ++i) {
        std::string relative = "part" + std::to_string(i % 3) + "/" + name(i);
        write_file(dir / "worktree" / relative, "remote " + std::to_string(i) + "\n");
        sources.push_back(seen_file(dir / "worktree", relative).seen);
    }
    write_file(target(kChanged), "mine\n");
    // The record is made from the first content, and the next line then edits the file. The batch
    // is handed the older state, as if the plan had been made before the user saved.
    LocalTarget changed{seen_file(dir / "user", fs::relative(target(kChanged), dir / "user"))};
    write_file(target(kChanged), "mine, edited after the plan\n");

    WatchingOps ops;
    {
        // The batch lives in an inner scope, so `ops` outlives it and its lists are read without
        // the lock only once the batch is gone.
        CopyBatch batch(ops);
        for (std::size_t i = 0; i < kCount; ++i) {
            // An empty LocalTarget says that the plan saw no file at the target. Only copy 150
            // carries a record, because only its target existed beforehand.
            ASSERT_EQ(outcome(batch.add_download(sources[i], target(i), dir / "user",
                                                 i == kChanged ? changed : LocalTarget{})),
                      "ok")
                << i;
        }
        ASSERT_EQ(outcome(batch.finish()), "ok");
        // A copy that was left alone still gets an entry, so position i in placed() belongs to the
        // i-th copy added.
        ASSERT_EQ(batch.placed().size(), kCount);
        for (std::size_t i = 0; i < kCount; ++i) {
            EXPECT_EQ(batch.placed()[i] == Placement::Done, i != kChanged) << i;
        }
    }
    std::vector<std::string> expected_order;
    for (std::size_t i = 0; i < kCount; ++i) {
        if (i != kChanged) {
            expected_order.push_back(name(i));
            EXPECT_EQ(read_file(target(i)), "remote " + std::to_string(i) + "\n");
        }
    }
    // The expected list has 299 names, all but f150.md. Comparing it whole shows the order and
    // also that no rename was even attempted onto the user's edited file.
    EXPECT_EQ(ops.renamed_, expected_order);
    EXPECT_EQ(ops.unflushed_renames_, std::vector<std::string>{});
    EXPECT_EQ(read_file(target(kChanged)), "mine, edited after the plan\n");
    EXPECT_EQ(hidden_below(dir / "user"), std::vector<std::string>{});
}

// An upload whose local file the user saved again after the inventory is left for a later run;
// the batch's other uploads still go in, in their order.
TEST(CopyBatchTest, AnUploadWhoseSourceWasSavedAgainIsLeftForLater) {
    TempDir dir;
    fs::create_directories(dir / "scratch");
    std::vector<FileSeen> sources;
    for (int i = 0; i < 3; ++i) {
        write_file(dir / "local" / ("f" + std::to_string(i) + ".md"), "v1 " + std::to_string(i));
        sources.push_back(seen_file(dir / "local", "f" + std::to_string(i) + ".md").seen);
    }
    write_file(dir / "local" / ".f1.md.swp", "v2 1");
    // Replaces the file the way many editors save, by writing a second file and renaming it over
    // the first. "v1 1" and "v2 1" are both four bytes long, so the size alone cannot reveal the
    // change.
    fs::rename(dir / "local" / ".f1.md.swp", dir / "local" / "f1.md");
    {
        CopyBatch batch(support::FileOps::system());
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(outcome(batch.add_upload(sources[static_cast<std::size_t>(i)],
                                               dir / "repo" / ("f" + std::to_string(i) + ".md"),
                                               dir / "scratch")),
                      "ok");
        }
        ASSERT_EQ(outcome(batch.finish()), "ok");
        // The skipped copy keeps its place in the middle, so the caller can match outcomes to
        // uploads by position.
        EXPECT_EQ(batch.placed(), (std::vector<Placement>{Placement::Done, Placement::LocalChanged,
                                                          Placement::Done}));
    }
    EXPECT_EQ(tree(dir / "repo"), (std::vector<std::string>{"f0.md", "f2.md"}));
    EXPECT_TRUE(fs::is_empty(dir / "scratch"));
}

// A batch that fails ends where a loop of single copies would have: the copies before the
// failing one are in place; the failing one and those after it left no file, temporary or
// folder behind.
TEST(CopyBatchTest, AFailureLeavesTheCopiesBeforeItInPlaceAndNothingOfThoseAfter) {
    // `failing` counts from zero: 6 is the seventh copy, 3 the fourth. It is also the number of
    // copies expected to be in place at the end.
    struct Case {
        const char* name;
        std::size_t failing;
        bool flush_fails;  // else the source is replaced by a link after the inventory
        const char* code;
    };
    const std::vector<Case> cases = {
        {"the flush of the seventh fails", 6, true, "sync_io_failed"},
        {"the fourth source became a link", 3, false, "sync_unsafe_file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        constexpr std::size_t kCount = 10;
        fs::create_directories(dir / "scratch");
        fs::create_directories(dir / "repo");
        std::vector<FileSeen> sources;
        for (std::size_t i = 0; i < kCount; ++i) {
            // Sizes differ, so that a flush can be told by the size of its file.
            std::string relative = "f" + std::to_string(i) + ".md";
            // File i is i + 1 bytes long, so f6.md has 7 bytes and no other file in the case does.
            write_file(dir / "local" / relative, std::string(i + 1, 'x'));
            sources.push_back(seen_file(dir / "local", relative).seen);
        }
        if (!c.flush_fails) {
            fs::path replaced = dir / "local" / ("f" + std::to_string(c.failing) + ".md");
            write_file(dir / "other", "another file");
            fs::remove(replaced);
            // The link leads to an existing regular file, so the copy is refused because the
            // source is a link and not because nothing can be opened.
            fs::create_symlink(dir / "other", replaced);
        }
        // For failing = 6 this makes the flush of the 7-byte file fail. In the link case no flush
        // fails.
        WatchingOps ops(c.flush_fails ? static_cast<off_t>(c.failing) + 1 : -1);
        std::string failure = "ok";
        {
            CopyBatch batch(ops);
            // The failure may come out of an add or only out of finish(), depending on when the
            // batch does its work. The loop stops at the first error, and finish() is called only
            // if every add succeeded.
            for (std::size_t i = 0; i < kCount && failure == "ok"; ++i) {
                failure = outcome(batch.add_upload(
                    sources[i], dir / "repo" / ("part" + std::to_string(i)) / "f.md",
                    dir / "scratch"));
            }
            if (failure == "ok") {
                failure = outcome(batch.finish());
            }
            EXPECT_EQ(batch.placed().size(), c.failing);
        }
        EXPECT_EQ(failure, c.code);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.failing; ++i) {
            expected.push_back("part" + std::to_string(i) + "/");
            expected.push_back("part" + std::to_string(i) + "/f.md");
        }
        std::sort(expected.begin(), expected.end());
        // Compared after the batch has been destroyed, so clean-up left to its destructor would
        // count as well. With failing = 3 the list is part0 to part2, each with its f.md.
        EXPECT_EQ(tree(dir / "repo"), expected);
        EXPECT_TRUE(fs::is_empty(dir / "scratch"));
    }
}

// Just before a download replaces a local file or a removal removes it, the file is compared
// with what the plan saw; one the user changed meanwhile stays as it is.
TEST(DownloadAndRemoveTest, ALocalFileChangedAfterThePlanIsLeftAlone) {
    // Each row is a change the user makes between the plan and the step. Saving the same bytes
    // into a new file still counts as unchanged, so the content decides and not the inode; "MINE"
    // for "mine" has the same size and still counts as changed.
    struct Case {
        const char* name;
        bool planned_present;
        std::function<void(const fs::path&)> change;  // the user, after the plan
        const char* expected;                         // what the download and removal report
    };
    const std::vector<Case> cases = {
        {"untouched", true, [](const fs::path&) {}, "done"},
        {"saved with the same bytes", true,
         [](const fs::path& p) {
             fs::remove(p);
             write_file(p, "mine");
         },
         "done"},
        {"edited, same size", true, [](const fs::path& p) { write_file(p, "MINE"); },
         "local_changed"},
        {"edited, longer", true, [](const fs::path& p) { write_file(p, "mine and more"); },
         "local_changed"},
        {"deleted", true, [](const fs::path& p) { fs::remove(p); }, "local_changed"},
        {"replaced by a folder", true,
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "local_changed"},
        {"created where the plan saw none", false,
         [](const fs::path& p) { write_file(p, "new of mine"); }, "local_changed"},
        {"still absent", false, [](const fs::path&) {}, "done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "remote" / "f.md", "theirs");
        const fs::path local = dir / "user" / "sub" / "f.md";
        fs::create_directories(local.parent_path());
        LocalTarget expected;
        if (c.planned_present) {
            write_file(local, "mine");
            expected.seen = seen_file(dir / "user", "sub/f.md");
        }
        c.change(local);
        const bool was_dir = fs::is_directory(local);
        // Read after the user's change, because that version is the one that must survive, not the
        // planned one. It stays empty when there is a folder or nothing at the path, and the
        // checks below tell those two apart with `was_dir`.
        const std::string before = fs::is_regular_file(local) ? read_file(local) : "";
        auto down = download_file_under_root(seen_file(dir / "remote", "f.md").seen, local,
                                             dir / "user", expected);
        EXPECT_EQ(placed(down), c.expected);
        if (std::string(c.expected) == "done") {
            EXPECT_EQ(read_file(local), "theirs");
        } else if (was_dir) {
            EXPECT_TRUE(fs::is_directory(local));
        } else if (!before.empty()) {
            EXPECT_EQ(read_file(local), before);
        } else {
            EXPECT_FALSE(fs::exists(local));
        }
        // Whatever happened, no temporary stays behind.
        for (const auto& entry : fs::directory_iterator(local.parent_path())) {
            // Holds for every row: the folder contains at most an entry named f.md, be it the
            // download, the user's file or the user's folder.
            EXPECT_EQ(entry.path().filename(), "f.md");
        }
        // Rows in which the plan saw no file have nothing to remove, so the second half does not
        // apply to them.
        if (!c.planned_present) {
            continue;
        }
        // The same comparison guards an accepted local removal.
        fs::remove_all(dir / "user");
        fs::create_directories(local.parent_path());
        write_file(local, "mine");
        // Recorded anew because the file was just recreated; the record from the first half
        // describes a file that is gone. The user's change is then repeated on the fresh file.
        expected.seen = seen_file(dir / "user", "sub/f.md");
        c.change(local);
        auto removed = remove_local_file_under_root(local, dir / "user", expected);
        EXPECT_EQ(placed(removed), c.expected);
        // The file must be gone after a removal that was done, and still there when it was left
        // alone. The "deleted" row is the exception: it reports local_changed although the user
        // had already removed the file.
        EXPECT_EQ(fs::exists(local),
                  std::string(c.expected) != "done" && std::string(c.name) != "deleted");
    }
}

TEST(LeftoverTemporariesTest, OnlyOurOlderTemporariesGo) {
    TempDir dir;
    const fs::path root = dir / "root";
    write_file(root / ".kestravon-part-a1B2c3", "ours");
    write_file(root / ".tmpQ9w8e7", "older form");
    write_file(root / "sub" / ".kestravon-part-zzzzzz", "deeper");
    write_file(root / ".git" / ".tmpabcdef", "inside git");
    // Eight characters follow the prefix here, against six in the names that are swept, so this
    // file has to stay.
    write_file(root / ".kestravon-part-toolong1", "not our form");
    write_file(root / "kestravon-part-abcdef", "not hidden");
    write_file(root / "notes.md", "user");
    // The name does fit the form, "folder" being six characters long; the entry stays because it
    // is not a file.
    fs::create_directory(root / ".kestravon-part-folder");
    // One second ahead, so that the files written just above are older than the given start of the
    // run.
    auto later = std::chrono::system_clock::now() + std::chrono::seconds(1);

    // A run that started before they were written leaves them: they may be another run's.
    auto earlier = std::chrono::system_clock::now() - std::chrono::hours(1);
    ASSERT_TRUE(remove_leftover_temporaries(root, root, earlier, OlderTemporaryForm::Included,
                                            SweepSubfolders::Yes));
    EXPECT_TRUE(fs::exists(root / ".kestravon-part-a1B2c3"));

    // A user's folder: only our own form, only that folder.
    ASSERT_TRUE(remove_leftover_temporaries(root, root, later, OlderTemporaryForm::Ignored,
                                            SweepSubfolders::No));
    // Only the file directly in the root is gone. The older form and the temporary in "sub" both
    // remain, as the two options asked.
    EXPECT_EQ(tree(root), (std::vector<std::string>{
                              ".git/", ".git/.tmpabcdef", ".kestravon-part-folder/",
                              ".kestravon-part-toolong1", ".tmpQ9w8e7", "kestravon-part-abcdef",
                              "notes.md", "sub/", "sub/.kestravon-part-zzzzzz"}));
    // The worktree: the older form too, and every folder but hidden ones.
    ASSERT_TRUE(remove_leftover_temporaries(root, root, later, OlderTemporaryForm::Included,
                                            SweepSubfolders::Yes));
    // "sub/" is listed although the sweep emptied it: the sweep removes files and does not prune
    // folders.
    EXPECT_EQ(tree(root),
              (std::vector<std::string>{".git/", ".git/.tmpabcdef", ".kestravon-part-folder/",
                                        ".kestravon-part-toolong1", "kestravon-part-abcdef",
                                        "notes.md", "sub/"}));
    // A folder that is missing, or a link, holds nothing to sweep.
    EXPECT_TRUE(remove_leftover_temporaries(root / "missing" / "deeper", root, later,
                                            OlderTemporaryForm::Ignored, SweepSubfolders::No));
    fs::create_directory_symlink(dir / "elsewhere", root / "link");
    // Its name fits the form, so it would be a candidate for the sweep if the link to its folder
    // were followed.
    write_file(dir / "elsewhere" / ".kestravon-part-a1B2c3", "not below the root");
    EXPECT_TRUE(remove_leftover_temporaries(root / "link", root, later, OlderTemporaryForm::Ignored,
                                            SweepSubfolders::No));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / ".kestravon-part-a1B2c3"));
}

TEST(CopyFileAtomicUnderRootTest, ConfinementTable) {
    struct Case {
        const char* name;
        std::string target;  // below the temporary folder
        std::string root;
        std::string expected;
    };
    // Compared with copy_file_atomic(), a link anywhere between the root and the target is
    // refused, and so is a root that is itself a link. A root that does not exist is a plain I/O
    // failure and is not created. In the dot-dot row the path resolves to escape.md beside the
    // root, although it begins with the root's own name.
    const Case cases[] = {
        {"three missing folders", "root/a/b/c/t.md", "root", "ok"},
        {"through a linked folder", "root/linked/t.md", "root", "sync_workspace_state_unsafe"},
        {"below a linked folder", "root/linked/sub/t.md", "root", "sync_workspace_state_unsafe"},
        {"through a file", "root/file/t.md", "root", "sync_workspace_state_unsafe"},
        {"onto a link", "root/link-to-outside", "root", "sync_workspace_state_unsafe"},
        {"outside the root", "outside.md", "root", "sync_workspace_state_unsafe"},
        {"the root itself", "root", "root", "sync_workspace_state_unsafe"},
        {"dot-dot escape", "root/a/../../escape.md", "root", "sync_workspace_state_unsafe"},
        {"root is a link", "root-link/t.md", "root-link", "sync_workspace_state_unsafe"},
        {"root is missing", "gone/t.md", "gone", "sync_io_failed"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "source", "s");
        write_file(dir / "outside-file", "outside");
        fs::create_directories(dir / "root");
        fs::create_directories(dir / "elsewhere");
        write_file(dir / "root" / "file", "f");
        fs::create_directory_symlink(dir / "elsewhere", dir / "root" / "linked");
        fs::create_symlink(dir / "outside-file", dir / "root" / "link-to-outside");
        fs::create_directory_symlink(dir / "root", dir / "root-link");
        // The listing shows names only, so the content of the linked outside file is checked
        // separately below.
        auto before = tree(dir.path());
        auto result = copy_file_atomic_under_root(dir / "source", dir / c.target, dir / c.root);
        EXPECT_EQ(outcome(result), c.expected) << c.name;
        if (!result) {
            EXPECT_EQ(tree(dir.path()), before) << c.name << ": nothing created or changed";
            EXPECT_EQ(read_file(dir / "outside-file"), "outside");
        } else {
            EXPECT_EQ(read_file(dir / c.target), "s");
        }
    }
}

TEST(RemoveFileUnderRootTest, RemovesAndPrunes) {
    TempDir dir;
    const fs::path root = dir / "root";
    write_file(root / "a" / "b" / "c.md", "c");
    ASSERT_TRUE(remove_file_under_root(root / "a" / "b" / "c.md", root));
    EXPECT_TRUE(fs::exists(root));
    // Removing c.md leaves "b" and then "a" empty, and both go. The root is empty as well by then
    // but has to stay.
    EXPECT_TRUE(fs::is_empty(root));

    write_file(root / "a" / "b" / "c.md", "c");
    write_file(root / "a" / "b" / "d.md", "d");
    ASSERT_TRUE(remove_file_under_root(root / "a" / "b" / "c.md", root));
    // d.md keeps "b" in place, and "b" in turn keeps "a", so pruning ends at the first folder that
    // still holds something.
    EXPECT_EQ(tree(root), (std::vector<std::string>{"a/", "a/b/", "a/b/d.md"}));

    // A hidden file keeps its folder.
    write_file(root / "h" / ".keep", "");
    write_file(root / "h" / "x.md", "");
    ASSERT_TRUE(remove_file_under_root(root / "h" / "x.md", root));
    EXPECT_TRUE(fs::exists(root / "h" / ".keep"));

    write_file(root / "top.md", "t");
    ASSERT_TRUE(remove_file_under_root(root / "top.md", root));
    EXPECT_TRUE(fs::exists(root));
}

TEST(RemoveFileUnderRootTest, ConfinementTable) {
    struct Case {
        const char* name;
        std::string file;
        std::string expected;
    };
    // What has vanished is an I/O failure; what is the wrong kind of thing or lies outside the
    // root is unsafe. The dot-dot row goes through a folder that exists, so the path really does
    // reach victim.md.
    const Case cases[] = {
        {"a directory", "root/dir", "sync_workspace_state_unsafe"},
        {"a link to a file", "root/link", "sync_workspace_state_unsafe"},
        {"through a linked folder", "root/linked/victim.md", "sync_workspace_state_unsafe"},
        {"vanished", "root/gone.md", "sync_io_failed"},
        {"in a vanished folder", "root/gone/x.md", "sync_io_failed"},
        {"outside the root", "elsewhere/victim.md", "sync_workspace_state_unsafe"},
        {"dot-dot escape", "root/dir/../../elsewhere/victim.md", "sync_workspace_state_unsafe"},
        {"the root", "root", "sync_workspace_state_unsafe"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::create_directories(dir / "root" / "dir");
        write_file(dir / "elsewhere" / "victim.md", "v");
        fs::create_symlink(dir / "elsewhere" / "victim.md", dir / "root" / "link");
        fs::create_directory_symlink(dir / "elsewhere", dir / "root" / "linked");
        auto before = tree(dir.path());
        EXPECT_EQ(outcome(remove_file_under_root(dir / c.file, dir / "root")), c.expected)
            << c.name;
        // "root/dir" is empty throughout, so the comparison would also catch a refused removal
        // that pruned it on the way out.
        EXPECT_EQ(tree(dir.path()), before) << c.name;
    }
}

TEST(PruneEmptyDirectoriesTest, Table) {
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "a" / "b" / "c");
    write_file(root / "a" / "keep.md", "");
    // Starts at "c" and works upwards: "c" and "b" are empty and go, and keep.md stops it at "a".
    ASSERT_TRUE(prune_empty_directories_under_root(root / "a" / "b" / "c", root));
    EXPECT_EQ(tree(root), (std::vector<std::string>{"a/", "a/keep.md"}));
    // The root itself is an accepted starting point. Its parent, in the next check, is outside and
    // refused.
    EXPECT_TRUE(prune_empty_directories_under_root(root, root));
    EXPECT_EQ(outcome(prune_empty_directories_under_root(dir.path(), root)),
              "sync_workspace_state_unsafe");
    EXPECT_EQ(outcome(prune_empty_directories_under_root(root / "a" / "keep.md", root)),
              "sync_workspace_state_unsafe");
    EXPECT_EQ(outcome(prune_empty_directories_under_root(root / "missing", root)),
              "sync_io_failed");
    fs::create_directories(dir / "empty-target");
    // The folder behind the link is empty, so pruning that followed the link would find it ready
    // for removal.
    fs::create_directory_symlink(dir / "empty-target", root / "link");
    EXPECT_EQ(outcome(prune_empty_directories_under_root(root / "link", root)),
              "sync_workspace_state_unsafe");
    EXPECT_TRUE(fs::exists(dir / "empty-target"));
}

}  // namespace
}  // namespace kestravon::mapped_sync
