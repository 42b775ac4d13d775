/*
 * Tests the directory helpers against real folders: listing, opening without following links,
 * preparing private folders and removing trees. Most tests build their entries in a temporary
 * folder, call a helper by path or through an open descriptor, and then look at the disk as well
 * as at the result. The disk matters most where a call is refused, since a refusal must leave
 * modes and link targets as they were.
 */
#include "kestravon/support/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestravon/testing/scoped_umask.h"
#include "kestravon/testing/temp_dir.h"
#include "kestravon/testing/unprivileged.h"

namespace kestravon::support {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads the listing to its end, so it can be used once per listing. The names are sorted because a
// directory yields them in no fixed order.
std::vector<std::string> names_of(DirectoryListing& listing) {
    std::vector<std::string> names;
    for (;;) {
        auto next = listing.next();
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value; the
        // check below ends the loop after a failure.
        EXPECT_TRUE(next);
        if (!next || !*next) {
            break;
        }
        names.push_back(std::move(**next));
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DirectoryListing, ListsEveryEntryButDotAndDotDot) {
    TempDir dir;
    testing::write_file(dir / "b", "");
    fs::create_directory(dir / "a");
    // A link to nothing is still an entry and has to be listed.
    fs::create_symlink("nowhere", dir / "c");
    const std::vector<std::string> expected{"a", "b", "c"};

    auto by_path = DirectoryListing::open(dir.path(), FollowLinks::No);
    ASSERT_TRUE(by_path);
    EXPECT_EQ(names_of(*by_path), expected);

    // From a descriptor the caller keeps: a second listing starts from the beginning again,
    // although the duplicate shares the caller's offset.
    auto fd = open_directory(dir.path(), FollowLinks::No);
    ASSERT_TRUE(fd);
    // The first round leaves the shared offset at the end, so the second would find nothing if the
    // listing did not rewind.
    for (int round = 0; round < 2; ++round) {
        auto listing = DirectoryListing::open(fd->get());
        ASSERT_TRUE(listing);
        EXPECT_EQ(names_of(*listing), expected) << "round " << round;
    }
    // A closed descriptor would give -1 here.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open";
}

// Removing entries while a directory is being read leaves open which of the others are still
// returned. With the names read in full beforehand, each of the 300 files can be unlinked by its
// name.
TEST(ListNames, ReadsEveryNameSoTheCallerCanRemoveThemAfter) {
    TempDir dir;
    for (int i = 0; i < 300; ++i) {
        testing::write_file(dir / ("f" + std::to_string(i)), "");
    }
    auto fd = open_directory(dir.path(), FollowLinks::No);
    ASSERT_TRUE(fd);
    auto names = list_names(fd->get());
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 300u);
    for (const std::string& name : *names) {
        ASSERT_EQ(::unlinkat(fd->get(), name.c_str(), 0), 0) << name;
    }
    auto after = list_names(fd->get());
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    // A bad descriptor is an error and not an empty list, so the two can be told apart.
    EXPECT_FALSE(list_names(-1));
}

TEST(ListEntries, GivesEachEntryTheKindItsDirectoryRecords) {
    TempDir dir;
    testing::write_file(dir / "file", "");
    fs::create_directory(dir / "folder");
    fs::create_symlink("folder", dir / "link");
    // A pipe stands for the kinds that are neither file nor folder.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    auto fd = open_directory(dir.path(), FollowLinks::No);
    ASSERT_TRUE(fd);
    auto entries = list_entries(fd->get());
    ASSERT_TRUE(entries);
    std::map<std::string, ListedKind> kinds;
    for (const ListedEntry& entry : *entries) {
        kinds.emplace(entry.name, entry.kind);
    }
    // A link is never called the folder it points to, nor a pipe a file; a file system that
    // records no kinds says Unknown, never a wrong kind.
    const std::map<std::string, ListedKind> expected{{"file", ListedKind::Regular},
                                                     {"folder", ListedKind::Directory},
                                                     {"link", ListedKind::Other},
                                                     {"pipe", ListedKind::Other}};
    // Equal sizes together with the lookup of each expected name show that nothing is missing and
    // nothing extra is listed.
    ASSERT_EQ(kinds.size(), expected.size());
    for (const auto& [name, kind] : expected) {
        ASSERT_TRUE(kinds.contains(name)) << name;
        EXPECT_TRUE(kinds.at(name) == kind || kinds.at(name) == ListedKind::Unknown) << name;
    }
    EXPECT_FALSE(list_entries(-1));
}

TEST(DirectoryListing, EntriesCanBeLookedAtThroughTheListingsDescriptor) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir / "sub", dir / "link");
    auto listing = DirectoryListing::open(dir.path(), FollowLinks::No);
    ASSERT_TRUE(listing);
    // Names are resolved against the listing's own descriptor, so the lookups stay in the folder
    // that was opened even if its path is renamed.
    auto sub = lstat_at(listing->fd(), "sub");
    auto link = lstat_at(listing->fd(), "link");
    ASSERT_TRUE(sub && link);
    EXPECT_TRUE(S_ISDIR(sub->st_mode));
    // The link itself is described, not the folder it points to.
    EXPECT_TRUE(S_ISLNK(link->st_mode));
    auto missing = lstat_at(listing->fd(), "missing");
    ASSERT_FALSE(missing);
    // The error carries the name of the failing system call next to errno, and the comparison
    // covers both.
    EXPECT_EQ(missing.error(), (OsError{ENOENT, "fstatat"}));
}

TEST(DirectoryListing, OpeningFollowsALinkOnlyWhenAllowed) {
    TempDir dir;
    fs::create_directory(dir / "real");
    testing::write_file(dir / "real" / "inside", "");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    // The same alias is opened twice, so the only difference between success and refusal is the
    // FollowLinks argument.
    auto followed = DirectoryListing::open(dir / "alias", FollowLinks::Yes);
    ASSERT_TRUE(followed);
    EXPECT_EQ(names_of(*followed), std::vector<std::string>{"inside"});
    auto refused = DirectoryListing::open(dir / "alias", FollowLinks::No);
    ASSERT_FALSE(refused);
    // O_DIRECTORY with O_NOFOLLOW names a link ENOTDIR, not ELOOP.
    EXPECT_EQ(refused.error(), (OsError{ENOTDIR, "openat"}));
    // Following links does not loosen the demand for a directory: a regular file is refused as
    // well.
    EXPECT_EQ(DirectoryListing::open(dir / "real" / "inside", FollowLinks::Yes).error(),
              (OsError{ENOTDIR, "openat"}));
}

TEST(OpenSubdirectory, RefusesLinksAndFilesAlike) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir / "sub", dir / "link");
    testing::write_file(dir / "file", "");
    auto base = open_directory(dir.path(), FollowLinks::No);
    ASSERT_TRUE(base);
    EXPECT_TRUE(open_subdirectory(base->get(), "sub"));
    // Both give the same errno, so a caller cannot tell a link from a file by it.
    for (const char* name : {"link", "file"}) {
        auto opened = open_subdirectory(base->get(), name);
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error().errno_value, ENOTDIR) << name;
    }
    // A missing entry stays distinguishable from one of the wrong type.
    EXPECT_EQ(open_subdirectory(base->get(), "missing").error().errno_value, ENOENT);
}

TEST(OpenRealDirectory, CreatesParentsAndMakesThePrivateFolderPrivate) {
    TempDir dir;
    // None of the three levels exists yet.
    auto folder = dir / "a" / "b" / "c";
    auto opened = prepare_private_folder(folder);
    ASSERT_TRUE(opened);
    EXPECT_EQ(testing::mode_of(folder), 0700u);
    struct stat st {};
    // Asks the returned descriptor itself, which shows that it refers to a directory and is open.
    ASSERT_EQ(::fstat(opened->get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A folder that already exists with a wider mode is narrowed to 0700, not refused.
    fs::create_directory(dir / "loose");
    ::chmod((dir / "loose").c_str(), 0755);
    EXPECT_TRUE(prepare_private_folder(dir / "loose"));
    EXPECT_EQ(testing::mode_of(dir / "loose"), 0700u);
}

TEST(OpenRealDirectory, KeepsTheModeAndCreatesNothingUnlessAsked) {
    TempDir dir;
    fs::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0755);
    EXPECT_TRUE(open_real_directory(dir / "shared", CreateMissing::No, OwnerOnly::No));
    // With OwnerOnly::No the mode of an existing folder is left alone.
    EXPECT_EQ(testing::mode_of(dir / "shared"), 0755u);

    auto missing = open_real_directory(dir / "missing", CreateMissing::No, OwnerOnly::No);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FolderErrorKind::Os);
    // "lstat" shows that the absence was noticed when the path was looked at, before any attempt
    // to open it.
    EXPECT_EQ(missing.error().os, (OsError{ENOENT, "lstat"}));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// "link" to the folder "target" (mode 0755) and "file" (mode 0644): what a real directory is not.
void make_link_and_file(const TempDir& dir) {
    fs::create_directory(dir / "target");
    ::chmod((dir / "target").c_str(), 0755);
    fs::create_directory_symlink(dir / "target", dir / "link");
    testing::write_file(dir / "file", "");
    ::chmod((dir / "file").c_str(), 0644);
}

TEST(OpenRealDirectory, RefusesLinksAndFilesWithoutTouchingWhatTheyName) {
    TempDir dir;
    make_link_and_file(dir);

    // OwnerOnly::Yes is passed in every case, so a mode change that went through the link or hit
    // the file would show in the checks after the loop.
    struct Case {
        const char* name;
        CreateMissing create;
        FolderErrorKind kind;
    };
    // The link is refused with and without leave to create: it points to a real folder, yet does
    // not count as one that is already there.
    const Case cases[] = {
        {"link", CreateMissing::Yes, FolderErrorKind::SymbolicLink},
        {"link", CreateMissing::No, FolderErrorKind::SymbolicLink},
        {"file", CreateMissing::No, FolderErrorKind::NotDirectory},
    };
    for (const Case& c : cases) {
        auto refused = open_real_directory(dir / c.name, c.create, OwnerOnly::Yes);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind, c.kind) << c.name;
        // Groups the two kinds, so a caller can ask for "something else is in the way" without
        // naming each.
        EXPECT_TRUE(refused.error().not_real_directory()) << c.name;
    }
    // A chmod that followed the link would have left 0700 here.
    EXPECT_EQ(testing::mode_of(dir / "target"), 0755u);
    EXPECT_EQ(testing::mode_of(dir / "file"), 0644u);

    // Creating below a file fails in the creation step, as a plain OS failure.
    auto below_file = prepare_private_folder(dir / "file" / "sub");
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().kind, FolderErrorKind::Os);
    // The operation tells this failure from one of looking at or opening the folder; the file in
    // the path is met while the parents are being made.
    EXPECT_EQ(below_file.error().os.operation, "create_directories");
}

// The descriptor form: the entry of an open folder, made there alone and private from the start.
TEST(OpenRealDirectoryAt, MakesOnlyTheEntryItselfAndRefusesLinksAndFiles) {
    TempDir dir;
    auto base = open_directory(dir.path(), FollowLinks::No);
    ASSERT_TRUE(base);
    fs::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0755);
    make_link_and_file(dir);

    struct Case {
        const char* name;
        CreateMissing create;
        OwnerOnly owner_only;
        // Each case fills either `mode` or `error`, and the loop relies on it: whether the folder
        // opens must match whether `mode` is set, and the other branch reads `error`.
        std::optional<unsigned> mode;  // the folder's mode afterwards, when it opens
        std::optional<FolderError> error;
    };
    // The order matters for "shared": the second case needs it still at 0755, and the third then
    // narrows it to 0700. "no-parent/made" fails in mkdirat because, unlike the path form, this
    // one makes no parents.
    const Case cases[] = {
        {"made", CreateMissing::Yes, OwnerOnly::No, 0700U, {}},
        {"shared", CreateMissing::Yes, OwnerOnly::No, 0755U, {}},
        {"shared", CreateMissing::No, OwnerOnly::Yes, 0700U, {}},
        {"absent",
         CreateMissing::No,
         OwnerOnly::Yes,
         {},
         FolderError{FolderErrorKind::Os, {ENOENT, "lstat"}}},
        {"no-parent/made",
         CreateMissing::Yes,
         OwnerOnly::Yes,
         {},
         FolderError{FolderErrorKind::Os, {ENOENT, "mkdirat"}}},
        {"link",
         CreateMissing::Yes,
         OwnerOnly::Yes,
         {},
         FolderError{FolderErrorKind::SymbolicLink, {ELOOP, "lstat"}}},
        {"file",
         CreateMissing::Yes,
         OwnerOnly::Yes,
         {},
         FolderError{FolderErrorKind::NotDirectory, {ENOTDIR, "lstat"}}},
    };
    // Under this umask a folder made with the usual 0777 would end up 0755. "made" asks for no
    // narrowing, so its 0700 can only come from the creation itself.
    testing::ScopedUmask mask(022);
    for (const Case& c : cases) {
        auto opened = open_real_directory_at(base->get(), c.name, c.create, c.owner_only);
        ASSERT_EQ(opened.has_value(), c.mode.has_value()) << c.name;
        if (opened) {
            EXPECT_EQ(testing::mode_of(dir / c.name), *c.mode) << c.name;
            struct stat st {};
            ASSERT_EQ(::fstat(opened->get(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
        } else {
            EXPECT_EQ(opened.error().kind, c.error->kind) << c.name;
            EXPECT_EQ(opened.error().os, c.error->os) << c.name;
        }
    }
    // The failed case must not leave a parent behind either.
    EXPECT_FALSE(fs::exists(dir / "no-parent"));
    EXPECT_EQ(testing::mode_of(dir / "target"), 0755u);
    EXPECT_EQ(testing::mode_of(dir / "file"), 0644u);
    // The short form for a private folder, here for an entry that does not exist yet.
    EXPECT_TRUE(prepare_private_folder_at(base->get(), "private"));
    EXPECT_EQ(testing::mode_of(dir / "private"), 0700u);
}

TEST(OpenRealDirectory, ThisUserRefusesAnotherUsersFolderBeforeItsModeIsTouched) {
    // Only root may give a folder away, so without it there is no foreign folder to test with.
    if (::getuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    TempDir dir;
    fs::create_directory(dir / "theirs");
    ::chmod((dir / "theirs").c_str(), 0777);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), testing::kNobody, testing::kNobody), 0);
    auto base = open_directory(dir.path(), FollowLinks::No);
    ASSERT_TRUE(base);

    auto by_path = prepare_private_folder(dir / "theirs", Ownership::ThisUser);
    ASSERT_FALSE(by_path);
    EXPECT_EQ(by_path.error().kind, FolderErrorKind::OtherOwner);
    // It is a real directory, merely someone else's, so it must not be reported as a link or a
    // file.
    EXPECT_FALSE(by_path.error().not_real_directory());
    auto by_descriptor = prepare_private_folder_at(base->get(), "theirs", Ownership::ThisUser);
    ASSERT_FALSE(by_descriptor);
    EXPECT_EQ(by_descriptor.error().kind, FolderErrorKind::OtherOwner);
    // Still 0777, so the owner was checked before the mode was changed. This has to be read before
    // the unchecked call below, which does change it.
    EXPECT_EQ(testing::mode_of(dir / "theirs"), 0777u);

    // Without the check the folder is taken and made private as before.
    EXPECT_TRUE(prepare_private_folder(dir / "theirs"));
    EXPECT_EQ(testing::mode_of(dir / "theirs"), 0700u);
    // A folder made by the call itself belongs to this user and passes the check.
    EXPECT_TRUE(prepare_private_folder(dir / "mine", Ownership::ThisUser));
}

TEST(RemoveTreeAt, RemovesAnyEntryWithoutFollowingLinks) {
    TempDir dir;
    // The links point here; its one file shows afterwards whether a removal went through them.
    TempDir outside;
    testing::write_file(outside / "kept", "k");
    auto base = open_directory(dir.path(), FollowLinks::No);
    ASSERT_TRUE(base);

    testing::write_file(dir / "file", "f");
    fs::create_directory_symlink(outside.path(), dir / "link");
    testing::write_file(dir / "tree" / "a" / "b" / "deep", "d");
    testing::write_file(dir / "tree" / "top", "t");
    // Made before the modes below are tightened, as mode 0500 would stop an ordinary user from
    // adding it.
    fs::create_directory_symlink(outside.path(), dir / "tree" / "a" / "out");
    // A folder whose own mode would keep its entries.
    ::chmod((dir / "tree" / "a" / "b").c_str(), 0500);
    ::chmod((dir / "tree" / "a").c_str(), 0500);

    // Covers a file, a link at the top, a tree with a link inside, and a name that does not exist,
    // which counts as removed.
    for (const char* name : {"file", "link", "tree", "missing"}) {
        auto removed = remove_tree_at(base->get(), name);
        // The message is built only when the check fails, so `error()` is not called on a success.
        EXPECT_TRUE(removed) << name << ": " << removed.error().describe();
        // symlink_status looks at the entry itself; a plain `exists` on the path would follow a
        // link that was left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
    }
    EXPECT_EQ(testing::entry_names(outside.path()), std::vector<std::string>{"kept"});

    // A base that is not a directory must fail, although a missing name in a real folder counts as
    // success.
    UniqueFd file(::open((outside / "kept").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(remove_tree_at(file.get(), "x").error(), (OsError{ENOTDIR, "fstatat"}));
}

}  // namespace
}  // namespace kestravon::support
