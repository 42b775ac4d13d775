#include "kestravon/mapped_sync/apply.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "test_tree.h"

namespace kestravon::mapped_sync {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string outcome(const MappedSyncResultOf<void>& result) {
    return result ? std::string("ok") : std::string(result.error().code());
}

std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        out.push_back(fs::relative(it->path(), root).string() + (it->is_symlink()     ? "@"
                                                                 : it->is_directory() ? "/"
                                                                                      : ""));
    }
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
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600U);
    EXPECT_EQ(read_file(dir / "target"), "new content");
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

    EXPECT_EQ(outcome(copy_file_atomic(dir / "source", dir / "file-link")),
              "sync_workspace_state_unsafe");
    EXPECT_EQ(read_file(dir / "elsewhere"), "precious");
    EXPECT_TRUE(fs::is_symlink(dir / "file-link"));

    EXPECT_EQ(outcome(copy_file_atomic(dir / "source", dir / "a-folder")),
              "sync_workspace_state_unsafe");
    // The target's own folder must not be a link.
    EXPECT_EQ(outcome(copy_file_atomic(dir / "source", dir / "folder-link" / "t")),
              "sync_workspace_state_unsafe");
    EXPECT_TRUE(fs::is_empty(dir / "real"));
    // A link further up is the caller's choice of path and is not examined.
    fs::create_directories(dir / "real" / "sub");
    EXPECT_EQ(outcome(copy_file_atomic(dir / "source", dir / "folder-link" / "sub" / "t")), "ok");
}

TEST(CopyFileAtomicTest, AFailedCopyRemovesTheFoldersItCreated) {
    TempDir dir;
    fs::create_directories(dir / "kept");
    EXPECT_EQ(outcome(copy_file_atomic(dir / "missing", dir / "kept" / "a" / "b" / "t")),
              "sync_io_failed");
    EXPECT_EQ(outcome(copy_file_atomic_under_root(dir / "missing", dir / "kept" / "c" / "d" / "t",
                                                  dir / "kept")),
              "sync_io_failed");
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"kept/"}));
}

// A named pipe hands out different bytes on every open, like a file rewritten while it is
// copied: the copy must be refused before it replaces the target.
TEST(CopyFileAtomicTest, ASourceChangedDuringTheCopyNeverLands) {
    TempDir dir;
    const fs::path fifo = dir / "changing";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir / "root");
    write_file(dir / "root" / "existing", "old");
    // The second round waits until the first reader has closed the pipe (an inotify close
    // event), so each open sees exactly one round.
    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_CLOSE_NOWRITE), 0);
    std::atomic<bool> stop{false};
    std::thread writer([&fifo, &stop, watch] {
        for (int round = 0; round < 2 && !stop; ++round) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                return;
            }
            std::string text = "round " + std::to_string(round);
            (void)!::write(fd, text.data(), text.size());
            ::close(fd);
            alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
            (void)!::read(watch, event, sizeof event);
        }
    });
    auto result = copy_file_atomic_under_root(fifo, dir / "root" / "new" / "deeper" / "existing",
                                              dir / "root");
    // Release a writer still waiting for a reader, whatever happened above.
    stop = true;
    int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (unblock >= 0) {
        ::close(unblock);
    }
    writer.join();
    ::close(watch);
    EXPECT_EQ(outcome(result), "sync_workspace_state_unsafe");
    EXPECT_EQ(tree(dir / "root"), (std::vector<std::string>{"existing"}));
    EXPECT_EQ(read_file(dir / "root" / "existing"), "old");
}

TEST(CopyFileAtomicUnderRootTest, ConfinementTable) {
    struct Case {
        const char* name;
        std::string target;  // below the temporary folder
        std::string root;
        std::string expected;
    };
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
    EXPECT_TRUE(fs::is_empty(root));

    write_file(root / "a" / "b" / "c.md", "c");
    write_file(root / "a" / "b" / "d.md", "d");
    ASSERT_TRUE(remove_file_under_root(root / "a" / "b" / "c.md", root));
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
        EXPECT_EQ(tree(dir.path()), before) << c.name;
    }
}

TEST(PruneEmptyDirectoriesTest, Table) {
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "a" / "b" / "c");
    write_file(root / "a" / "keep.md", "");
    ASSERT_TRUE(prune_empty_directories_under_root(root / "a" / "b" / "c", root));
    EXPECT_EQ(tree(root), (std::vector<std::string>{"a/", "a/keep.md"}));
    EXPECT_TRUE(prune_empty_directories_under_root(root, root));
    EXPECT_EQ(outcome(prune_empty_directories_under_root(dir.path(), root)),
              "sync_workspace_state_unsafe");
    EXPECT_EQ(outcome(prune_empty_directories_under_root(root / "a" / "keep.md", root)),
              "sync_workspace_state_unsafe");
    EXPECT_EQ(outcome(prune_empty_directories_under_root(root / "missing", root)),
              "sync_io_failed");
    fs::create_directories(dir / "empty-target");
    fs::create_directory_symlink(dir / "empty-target", root / "link");
    EXPECT_EQ(outcome(prune_empty_directories_under_root(root / "link", root)),
              "sync_workspace_state_unsafe");
    EXPECT_TRUE(fs::exists(dir / "empty-target"));
}

}  // namespace
}  // namespace kestravon::mapped_sync
