/*
 * Lays releases out in temporary folders and asks two questions of them: whether a folder is one
 * of our releases, and whether the folder an application runs from belongs to an installation that
 * can be updated. The first two tests are tables: a case's function shapes a fresh folder and the
 * loop compares the answer with the expected one. The last test runs the real `cmake --install`
 * and the archive script, then feeds the archive to install_release, so that the layout the build
 * makes and the layout the update code accepts cannot drift apart.
 */
#include "kestravon/update/installation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "kestravon/support/directory.h"
#include "kestravon/update/install.h"
#include "release_kit.h"

namespace kestravon::update {
namespace {

using kestravon::testing::TempDir;
using namespace kestravon::update::testing;

// The folder is opened without following links, and the question is put to the open descriptor
// rather than to the path. A folder that cannot be opened answers false as well, so the cases that
// expect true are what shows that the opening works.
bool our_release(const fs::path& folder) {
    auto fd = support::open_directory(folder, support::FollowLinks::No);
    return fd && is_our_release(fd->get());
}

// A case starts from a complete, valid release folder and changes one thing, so the named change
// decides the answer. Both directions count: a file the marker does not list and a listed name
// that is missing each make the folder not ours.
TEST(ReleaseFolder, IsOursOnlyWhenItsMarkerListsExactlyWhatItHolds) {
    TempDir dir;
    const fs::path marker = "kestravon-release.json";
    // Has to match the marker that release_entries in release_kit.h writes: folders and links are
    // listed as well as files, and the marker itself is not. If the kit's release gains an entry,
    // add it here too, or the cases that rewrite the marker fail for the wrong reason.
    const std::vector<std::string> listed = {"kestravon-desktop", "kestravon-update-helper", "lib",
                                             "lib/data.txt", "lib/current"};
    // The list is moved into the returned function, which therefore owns it and can run later,
    // when the loop reaches the case.
    auto listing = [&](std::vector<std::string> files) {
        return [files = std::move(files)](const fs::path& f) {
            write_file(f / "kestravon-release.json", marker_listing(files));
        };
    };
    // Adds one name to a copy of the right list. The five true names stay in place, so a refusal
    // is due to the extra one.
    auto with_listed = [&](std::string extra) {
        std::vector<std::string> files = listed;
        files.push_back(std::move(extra));
        return listing(files);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool ours;
    };
    const Case cases[] = {
        {"as laid out", [](const fs::path&) {}, true},
        {"with a marker listing in another order",
         listing({"lib/current", "lib", "kestravon-update-helper", "lib/data.txt",
                  "kestravon-desktop"}),
         true},
        {"with a file of someone else's",
         [](const fs::path& f) { write_file(f / "notes.txt", "mine"); }, false},
        {"with a file of someone else's deeper down",
         [](const fs::path& f) { write_file(f / "lib" / "notes.txt", "mine"); }, false},
        {"with a listed file missing", [](const fs::path& f) { fs::remove(f / "lib/data.txt"); },
         false},
        {"without a marker", [&](const fs::path& f) { fs::remove(f / marker); }, false},
        {"with a marker of another product",
         [&](const fs::path& f) {
             // The file list is correct here, which leaves the product name as the reason to
             // refuse.
             write_file(f / marker, nlohmann::json{{"product", "other"}, {"files", listed}}.dump());
         },
         false},
        {"with a marker that is no JSON",
         [&](const fs::path& f) { write_file(f / marker, "kestravon-desktop"); }, false},
        {"with a marker naming a key twice",
         [&](const fs::path& f) {
             // Written as raw text because a JSON object built in code holds a key once and could
             // not express the repetition.
             write_file(
                 f / marker,
                 R"({"product":"kestravon-desktop","product":"kestravon-desktop","files":[]})");
         },
         false},
        {"with a marker listing a name twice", with_listed("lib"), false},
        {"with a marker listing itself", with_listed("kestravon-release.json"), false},
        {"with a marker listing a path that climbs", with_listed("lib/../lib"), false},
        {"with a marker listing an absolute path", with_listed("/lib"), false},
        {"with a marker that is a link",
         [&](const fs::path& f) {
             // The marker's text stays readable through the link, so a check that merely opened
             // and parsed it would find a good marker.
             fs::rename(f / marker, f / "lib" / "m");
             fs::create_symlink("lib/m", f / marker);
         },
         false},
        {"with a marker of more keys",
         [&](const fs::path& f) {
             // An additional key does no harm as long as the product and the file list are right,
             // so a marker may carry more than those two.
             write_file(f / marker, nlohmann::json{{"product", "kestravon-desktop"},
                                                   {"files", listed},
                                                   {"version", "0.3.31"}}
                                        .dump());
         },
         true},
        {"with the application not executable",
         [](const fs::path& f) { fs::permissions(f / "kestravon-desktop", fs::perms::owner_read); },
         false},
        {"with the application a link",
         [](const fs::path& f) {
             // As with the marker, the link leads to the real program inside the folder, yet the
             // application has to be a regular file in its own place.
             fs::rename(f / "kestravon-desktop", f / "lib" / "app");
             fs::create_symlink("lib/app", f / "kestravon-desktop");
         },
         false},
        {"listing no application", listing({"kestravon-update-helper"}), false},
    };
    int n = 0;
    // A numbered folder for each case (release-0, release-1 and so on) keeps one case's changes
    // away from the next. The expectation does not end the loop, so one run reports all the wrong
    // cases by name.
    for (const Case& c : cases) {
        const fs::path folder = dir / ("release-" + std::to_string(n++));
        write_release_folder(folder, "0.3.30");
        c.change(folder);
        EXPECT_EQ(our_release(folder), c.ours) << c.name;
    }
}

// Being a valid release folder is not enough: the link "kestravon" beside it has to name it, with
// a relative target. The refused cases break one of these conditions at a time.
TEST(Installation, IsLocatedOnlyFromAReleaseFolderThatTheInstallLinkNames) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> lay_out;  // answers the executable's folder
        bool located;
    };
    const Case cases[] = {
        {"the release folder the link names",
         [](const fs::path& p) { return linked_folder(write_installation(p, "0.3.30")); }, true},
        {"a release folder the link does not name",
         [](const fs::path& p) {
             // Both folders are complete releases. The link names 0.3.30 while the application
             // runs from 0.3.29, so the link alone decides.
             write_installation(p, "0.3.30");
             write_release_folder(p / "kestravon-0.3.29", "0.3.29");
             return p / "kestravon-0.3.29";
         },
         false},
        {"a release folder without a link",
         [](const fs::path& p) {
             write_release_folder(p / "kestravon-0.3.30", "0.3.30");
             return p / "kestravon-0.3.30";
         },
         false},
        {"the install path as a folder",
         [](const fs::path& p) {
             // The release sits where the link should be, so there is no link that an update could
             // point elsewhere.
             write_release_folder(p / "kestravon", "0.3.30");
             return p / "kestravon";
         },
         false},
        {"a link with an absolute target",
         [](const fs::path& p) {
             write_release_folder(p / "kestravon-0.3.30", "0.3.30");
             // Names the right folder, but by its full path; write_installation makes the link
             // with the bare folder name.
             fs::create_directory_symlink(p / "kestravon-0.3.30", p / "kestravon");
             return p / "kestravon-0.3.30";
         },
         false},
        {"a shared folder",
         [](const fs::path& p) {
             fs::create_directories(p / "bin");
             write_file(p / "bin" / "kestravon-desktop", "#!/bin/sh\n");
             return p / "bin";
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path parent = dir / ("place-" + std::to_string(n++));
        fs::create_directories(parent);
        auto located = locate_installation(c.lay_out(parent));
        ASSERT_EQ(located.has_value(), c.located) << c.name;
        if (located) {
            // The link comes back as a full path and the release as a bare folder name, the same
            // text as the link's target. Only the first case gets here, hence the fixed version.
            EXPECT_EQ(located->link, parent / "kestravon");
            EXPECT_EQ(located->release, "kestravon-0.3.30");
            EXPECT_TRUE(is_intact(*located));
        }
    }
}

// What `cmake --install` and scripts/release-archive make of this build.
TEST(InstallLayout, CmakeInstallAndTheReleaseArchiveLayOutAnInstallationOfOurOwn) {
    TempDir dir;
    const fs::path prefix = dir / "prefix";
    const std::string release = std::string("kestravon-") + KESTRAVON_RELEASE_VERSION;
    // Used twice below with the same prefix. Error output is merged into the normal output so that
    // a failed assertion can print it.
    auto install = [&] {
        return sh(std::string(KESTRAVON_CMAKE) + " --install " + quoted(KESTRAVON_BUILD_DIR) +
                  " --prefix " + quoted(prefix) + " 2>&1");
    };
    auto installed = install();
    ASSERT_EQ(installed.code, 0) << installed.out;
    const fs::path link = prefix / "lib" / "kestravon";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), release);
    // The command goes through the install link and not to the versioned folder. Pointing that one
    // link at another release therefore changes what the command runs, with nothing to edit in
    // bin.
    EXPECT_EQ(fs::read_symlink(prefix / "bin" / "kestravon-desktop"),
              "../lib/kestravon/kestravon-desktop");
    EXPECT_EQ(names_in(prefix / "lib"), (std::vector<std::string>{"kestravon", release}));
    auto located = locate_installation(prefix / "lib" / release);
    ASSERT_TRUE(located.has_value());
    EXPECT_TRUE(is_intact(*located));
    EXPECT_EQ(read_file(link / "kestravon-update-helper"), read_file(KESTRAVON_UPDATE_HELPER));

    // The archive holds the same release folder, and an update of the installation takes it.
    const fs::path archive = dir / "release.tar.gz";
    auto packed = sh(std::string(KESTRAVON_RELEASE_ARCHIVE_SCRIPT) + " " +
                     quoted(KESTRAVON_BUILD_DIR) + " " + quoted(archive) + " 2>&1");
    ASSERT_EQ(packed.code, 0) << packed.out;
    // The script prints the trusted comment to sign with. Its form of product, version and
    // platform is the one the updater tests sign their releases with.
    EXPECT_NE(packed.out.find("trusted comment: kestravon-desktop " +
                              std::string(KESTRAVON_RELEASE_VERSION) + " linux-"),
              std::string::npos)
        << packed.out;
    auto listing = sh("tar -tzf " + quoted(archive) + " | sort");
    // Exactly these four entries: this build's release has no lib folder, unlike the made-up
    // releases of the kit.
    EXPECT_EQ(listing.out, release + "/\n" + release + "/kestravon-desktop\n" + release +
                               "/kestravon-release.json\n" + release +
                               "/kestravon-update-helper\n");
    // Taken through the link, so the same call after the update describes whichever folder the
    // link names by then.
    const TreeSnapshot before = snapshot(link);
    fs::create_directories(dir / "data");
    support::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    auto version = Version::parse(KESTRAVON_RELEASE_VERSION);
    // The update installs the version that is already there, and the third path names something
    // this test never creates.
    auto updated = install_release(InstallPaths{*located, dir / "data", dir / "no-runner"},
                                   fd.get(), "", *version, InstallOps::system());
    ASSERT_TRUE(updated.has_value()) << describe(updated.error());
    // The version is the same, so a different target shows that the update made a folder of its
    // own and moved the link to it instead of rewriting the folder in use. The equal snapshot
    // shows that modes and contents came through unchanged.
    EXPECT_NE(fs::read_symlink(link), release);
    EXPECT_EQ(snapshot(link), before);
    // The earlier release folder is gone once the link has moved; the link and the folder it names
    // are what remains.
    EXPECT_EQ(names_in(prefix / "lib"),
              (std::vector<std::string>{"kestravon", fs::read_symlink(link).string()}));

    // Installing again points the link back at the installed release; the other is left for the
    // next update to remove.
    const fs::path updated_release = linked_folder(link);
    // The update removed the folder that the first install made, so this run has to create it
    // again as well as move the link.
    installed = install();
    ASSERT_EQ(installed.code, 0) << installed.out;
    EXPECT_EQ(fs::read_symlink(link), release);
    EXPECT_TRUE(fs::exists(updated_release));

    // An install path that is someone else's folder is left as it is, and the install fails.
    const fs::path other = dir / "other";
    fs::create_directories(other / "lib" / "kestravon");
    write_file(other / "lib" / "kestravon" / "notes.txt", "mine");
    auto refused = sh(std::string(KESTRAVON_CMAKE) + " --install " + quoted(KESTRAVON_BUILD_DIR) +
                      " --prefix " + quoted(other) + " 2>&1");
    EXPECT_NE(refused.code, 0);
    // Three levels are listed to show that the refused install left nothing behind: no bin, no
    // release folder beside the foreign one, and no file inside it.
    EXPECT_EQ(names_in(other), std::vector<std::string>{"lib"});
    EXPECT_EQ(names_in(other / "lib"), std::vector<std::string>{"kestravon"});
    EXPECT_EQ(names_in(other / "lib" / "kestravon"), std::vector<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace kestravon::update
