/*
 * Checks the two steps that turn a picked folder into a sync root. inspect_sync_root judges a path
 * against the data root and gives a FolderCandidate, which holds the real path and whether the
 * folder is empty; confirm_sync_root then takes that candidate with the answer about non-empty
 * folders. UnsuitableSyncRoot marks a folder refused for where or what it is, and Io one that
 * cannot be found, listed or written. The cases work on real folders below a temporary one, so
 * links and mode bits take part.
 */
#include "kestravon/store/sync_roots.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/temp_dir.h"
#include "kestravon/testing/unprivileged.h"

namespace kestravon::store {
namespace {

using testing::TempDir;
using testing::write_file;

// A home folder with the data root below it, as the desktop lays it out.
struct Layout {
    // The order of the members matters: home is built from tmp, and data_root and the HOME
    // override from home. Destruction runs the other way, so the override ends before the
    // temporary folder does.
    TempDir tmp;
    std::filesystem::path home = tmp / "home";
    std::filesystem::path data_root = home / "Library" / "Application Support" / "Kestravon";
    testing::ScopedEnv scoped{"HOME", home.string()};

    // Creates home but not the data root, so each test decides whether the data root exists.
    Layout() { std::filesystem::create_directories(home); }
};

WorkspaceConfigErrorKind kind_of(const WorkspaceResult<FolderCandidate>& r) {
    return r ? WorkspaceConfigErrorKind{} : r.error().kind;
}

TEST(SyncRoots, RefusedFolders) {
    Layout layout;
    std::filesystem::create_directories(layout.data_root / "workspaces");
    write_file(layout.home / "file.txt", "x");
    std::filesystem::create_directories(layout.home / "Docs");
    std::filesystem::create_directory_symlink(layout.home / "Docs", layout.home / "DocsLink");
    struct Case {
        std::filesystem::path picked;
        WorkspaceConfigErrorKind expected;
    };
    // The third row spells home as "home/./", which a plain text comparison would miss. DocsLink
    // is refused although its target Docs is an ordinary folder, because the picked path itself is
    // a link. A missing folder gives Io instead, so callers can tell it from a bad choice.
    const Case cases[] = {
        {"/", WorkspaceConfigErrorKind::UnsuitableSyncRoot},
        {layout.home, WorkspaceConfigErrorKind::UnsuitableSyncRoot},
        {layout.home / "." / "", WorkspaceConfigErrorKind::UnsuitableSyncRoot},
        {layout.data_root, WorkspaceConfigErrorKind::UnsuitableSyncRoot},
        {layout.data_root / "workspaces", WorkspaceConfigErrorKind::UnsuitableSyncRoot},
        {layout.home / "Library", WorkspaceConfigErrorKind::UnsuitableSyncRoot},
        {layout.tmp.path(), WorkspaceConfigErrorKind::UnsuitableSyncRoot},
        {layout.home / "DocsLink", WorkspaceConfigErrorKind::UnsuitableSyncRoot},
        {layout.home / "file.txt", WorkspaceConfigErrorKind::UnsuitableSyncRoot},
        {layout.home / "missing", WorkspaceConfigErrorKind::Io},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_of(inspect_sync_root(c.picked, layout.data_root)), c.expected) << c.picked;
    }
}

TEST(SyncRoots, AncestorsOfADataRootThatDoesNotExistYetAreRefused) {
    Layout layout;
    // With Library absent, neither the data root nor its parents exist. Resolving the data root
    // with std::filesystem::canonical would fail here, since that needs an existing path.
    ASSERT_FALSE(std::filesystem::exists(layout.home / "Library"));
    EXPECT_EQ(kind_of(inspect_sync_root(layout.tmp.path(), layout.data_root)),
              WorkspaceConfigErrorKind::UnsuitableSyncRoot);
    std::filesystem::create_directories(layout.home / "Library");
    EXPECT_EQ(kind_of(inspect_sync_root(layout.home / "Library", layout.data_root)),
              WorkspaceConfigErrorKind::UnsuitableSyncRoot);
    // The data root is compared by where it will be, also when reached through a link.
    std::filesystem::create_directory_symlink(layout.home, layout.tmp / "home-link");
    // As text, this data root does not start with home/Library, yet home-link leads to home, so
    // Library would still contain it.
    EXPECT_EQ(kind_of(inspect_sync_root(
                  layout.home / "Library",
                  layout.tmp / "home-link" / "Library" / "Application Support" / "Kestravon")),
              WorkspaceConfigErrorKind::UnsuitableSyncRoot);
}

TEST(SyncRoots, AcceptedFoldersAreReportedUnderTheirRealPath) {
    Layout layout;
    std::filesystem::create_directories(layout.data_root);
    // "Kestravon2" starts with the data root's own name. It is accepted below, which holds only if
    // paths are compared by whole components and not as string prefixes.
    std::filesystem::create_directories(layout.home / "Library" / "Application Support" /
                                        "Kestravon2");
    std::filesystem::create_directories(layout.home / "real" / "Docs");
    std::filesystem::create_directory_symlink(layout.home / "real", layout.home / "via");

    auto sibling = inspect_sync_root(layout.home / "Library" / "Application Support" / "Kestravon2",
                                     layout.data_root);
    ASSERT_TRUE(sibling.has_value());
    EXPECT_TRUE(sibling->empty);

    // A link in the middle of the path is allowed, unlike one at its end: via/Docs comes back as
    // real/Docs.
    auto through_link = inspect_sync_root(layout.home / "via" / "Docs", layout.data_root);
    ASSERT_TRUE(through_link.has_value());
    EXPECT_EQ(through_link->path, std::filesystem::canonical(layout.home / "real" / "Docs"));
    EXPECT_TRUE(through_link->empty);

    // A hidden file of zero bytes is enough to make the folder count as non-empty.
    write_file(layout.home / "real" / "Docs" / ".hidden", "");
    auto hidden = inspect_sync_root(layout.home / "real" / "Docs", layout.data_root);
    ASSERT_TRUE(hidden.has_value());
    EXPECT_FALSE(hidden->empty);
}

// The iterator gives entries in no fixed order and nothing is sorted here, so compare the result
// only for folders with at most one entry. Dot files are included, so a leftover probe file would
// show up.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

TEST(SyncRoots, ConfirmationAndWriteProbe) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "full");
    write_file(tmp / "full" / "a.txt", "a");
    FolderCandidate full{std::filesystem::canonical(tmp / "full"), false};
    EXPECT_EQ(confirm_sync_root(full, NonEmptyConfirmed::No).error().kind,
              WorkspaceConfigErrorKind::ConfirmationRequired);
    EXPECT_EQ(names_in(tmp / "full"), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(confirm_sync_root(full, NonEmptyConfirmed::Yes).has_value());
    EXPECT_EQ(names_in(tmp / "full"), std::vector<std::string>{"a.txt"});

    std::filesystem::create_directories(tmp / "empty");
    FolderCandidate empty{std::filesystem::canonical(tmp / "empty"), true};
    EXPECT_TRUE(confirm_sync_root(empty, NonEmptyConfirmed::No).has_value());
    EXPECT_TRUE(names_in(tmp / "empty").empty());

    // Claims to be empty although the folder does not exist, as when it vanishes after inspection.
    // Confirmation must look at the disk again instead of relying on the candidate.
    FolderCandidate gone{tmp / "gone", true};
    EXPECT_EQ(confirm_sync_root(gone, NonEmptyConfirmed::No).error().kind,
              WorkspaceConfigErrorKind::Io);
}

TEST(SyncRoots, PermissionBitsHoldForAnUnprivilegedUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping privileges needs root";
    }
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const auto locked = tmp / "locked";
    std::filesystem::create_directories(locked);
    ::chmod(locked.c_str(), 0555);  // root's folder, not writable by nobody
    // Mode 0311 leaves other users only the right to enter. The folder cannot be listed, so
    // whether it is empty cannot be found out.
    const auto unlistable = tmp / "unlistable";
    std::filesystem::create_directories(unlistable);
    ::chmod(unlistable.c_str(), 0311);
    const auto data_root = tmp / "data";

    // The number returned tells which check failed: 1 for inspecting the read-only folder, 2 for
    // confirming it, 3 for the unlistable one. Inspection accepts the first folder because it only
    // reads; the missing write permission shows up at confirmation.
    int result = testing::run_unprivileged([&] {
        auto candidate = inspect_sync_root(locked, data_root);
        if (!candidate || !candidate->empty) {
            return 1;
        }
        auto confirmed = confirm_sync_root(*candidate, NonEmptyConfirmed::No);
        if (confirmed || confirmed.error().kind != WorkspaceConfigErrorKind::Io) {
            return 2;
        }
        auto listed = inspect_sync_root(unlistable, data_root);
        if (listed || listed.error().kind != WorkspaceConfigErrorKind::Io) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(names_in(locked).empty());
}

}  // namespace
}  // namespace kestravon::store
