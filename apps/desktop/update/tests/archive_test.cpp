/*
 * Unpacks generated archives with extract_release and checks both its answer and what it left on
 * disk. The fixture's extract() turns a JSON list of entries into an archive, opens it and the
 * target folder, and passes the two descriptors on with a size cap. A counter gives each archive a
 * fresh name, while the tests choose the target, a new folder for each table case, so that one
 * case's leftovers cannot affect the next. The last two tests check the size cap's arithmetic and
 * the symlink rule directly, without an archive.
 */
#include "kestravon/update/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestravon/support/files.h"
#include "kestravon/support/unique_fd.h"
#include "kestravon/update/installation.h"
#include "release_kit.h"

namespace kestravon::update {
namespace {

using kestravon::testing::TempDir;
using namespace kestravon::update::testing;

class ArchiveTest : public ::testing::Test {
  protected:
    // The target folder is created here because the extractor is handed an open folder, not a
    // path. Tests that leave out the cap run under kUnpackedSizeLimit.
    std::expected<void, ExtractError> extract(const nlohmann::json& entries, const fs::path& into,
                                              std::uint64_t cap = kUnpackedSizeLimit) {
        fs::path archive = dir_ / ("a" + std::to_string(count_++) + ".tar.gz");
        make_archive(archive, entries);
        fs::create_directories(into);
        support::UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        auto out = support::open_directory(into, support::FollowLinks::No);
        EXPECT_TRUE(in.valid() && out.has_value());
        return extract_release(in.get(), out->get(), cap);
    }

    TempDir dir_;
    int count_ = 0;
};

TEST_F(ArchiveTest, UnpacksTheReleaseWithoutItsTopFolder) {
    nlohmann::json entries = release_entries("0.3.31", "Kestravon-0.3.31");
    // The dot and the doubled slash must vanish from the path, leaving share/deep/file, which is
    // read back below.
    entries.push_back({{"name", "Kestravon-0.3.31/./share//deep/file"}, {"data", "deep"}});
    // The set-user-ID bit must not survive unpacking: mode 04755 has to come out as 0755.
    entries.push_back({{"name", "Kestravon-0.3.31/setid"}, {"data", "s"}, {"mode", 04755}});
    ASSERT_TRUE(extract(entries, dir_ / "out").has_value());
    EXPECT_EQ(names_in(dir_ / "out"),
              (std::vector<std::string>{"kestravon-desktop", "kestravon-release.json",
                                        "kestravon-update-helper", "lib", "setid", "share"}));
    EXPECT_EQ(kestravon::testing::mode_of(dir_ / "out" / "kestravon-desktop"), 0755u);
    EXPECT_EQ(kestravon::testing::mode_of(dir_ / "out" / "setid"), 0755u);
    EXPECT_EQ(read_file(dir_ / "out" / "lib" / "data.txt"), "data of 0.3.31");
    // The link's text is kept as written. One climb from lib ends in the release folder itself, so
    // it stays inside.
    EXPECT_EQ(fs::read_symlink(dir_ / "out" / "lib" / "current"), "../kestravon-desktop");
    EXPECT_EQ(read_file(dir_ / "out" / "share" / "deep" / "file"), "deep");
}

TEST_F(ArchiveTest, RefusesEveryUnsafeEntryKind) {
    // Adds one entry to an otherwise good release, so that the refusal can be put down to that
    // entry. The names below start with app/ to share the release's top folder.
    auto with = [](nlohmann::json extra) {
        nlohmann::json entries = release_entries("0.3.31");
        entries.push_back(std::move(extra));
        return entries;
    };
    struct Case {
        const char* name;
        nlohmann::json entries;
        ExtractError error;
    };
    // The link cases turn on where the link lies: app/lib/up is one folder deep, so ../../outside
    // climbs one level too far. In "entry through a link" the target "." is itself acceptable,
    // which is why the expected error is WriteFailed, raised when app/dir/x would be written
    // through it, and not UnsafeSymlink.
    const Case cases[] = {
        {"absolute name", with({{"name", "/tmp/evil"}, {"data", "x"}}), ExtractError::AbsoluteName},
        {"dot-dot name", with({{"name", "app/../evil"}, {"data", "x"}}), ExtractError::DotDotName},
        {"second top folder", with({{"name", "other/file"}, {"data", "x"}}),
         ExtractError::OutsideTopFolder},
        {"file at the top", with({{"name", "loose"}, {"data", "x"}}),
         ExtractError::OutsideTopFolder},
        {"hard link",
         with({{"name", "app/hard"}, {"type", "hardlink"}, {"target", "app/kestravon-desktop"}}),
         ExtractError::HardLink},
        {"absolute link", with({{"name", "app/abs"}, {"type", "symlink"}, {"target", "/etc"}}),
         ExtractError::UnsafeSymlink},
        {"link climbing out",
         with({{"name", "app/lib/up"}, {"type", "symlink"}, {"target", "../../outside"}}),
         ExtractError::UnsafeSymlink},
        {"link climbing late",
         with({{"name", "app/late"}, {"type", "symlink"}, {"target", "lib/../../x"}}),
         ExtractError::UnsafeSymlink},
        {"empty link", with({{"name", "app/empty"}, {"type", "symlink"}, {"target", ""}}),
         ExtractError::UnsafeSymlink},
        {"fifo", with({{"name", "app/fifo"}, {"type", "fifo"}}), ExtractError::SpecialFile},
        {"character device", with({{"name", "app/null"}, {"type", "char"}}),
         ExtractError::SpecialFile},
        {"block device", with({{"name", "app/disk"}, {"type", "block"}}),
         ExtractError::SpecialFile},
        {"repeated name", with({{"name", "app/kestravon-desktop"}, {"data", "again"}}),
         ExtractError::Duplicate},
        // A link written first would otherwise carry a later entry out of the folder.
        {"entry through a link",
         nlohmann::json::array({{{"name", "app/"}, {"type", "dir"}},
                                {{"name", "app/dir"}, {"type", "symlink"}, {"target", "."}},
                                {{"name", "app/dir/x"}, {"data", "x"}}}),
         ExtractError::WriteFailed},
        {"nothing at all", nlohmann::json::array(), ExtractError::Empty},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::path out = dir_ / ("out" + std::to_string(n++));
        auto got = extract(c.entries, out);
        // ASSERT and not EXPECT, because error() may be read only when there is no value.
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil"));
    // An error code alone does not show that nothing was written, so the absolute name's target is
    // looked up too.
    EXPECT_FALSE(fs::exists(fs::path("/tmp/evil")));
}

TEST_F(ArchiveTest, GarbageIsUnreadable) {
    // Written by hand instead of through extract(), which builds well-formed archives. The answer
    // must be Unreadable, as distinct from the Empty that a valid archive without entries gives.
    fs::path junk = dir_ / "junk.tar.gz";
    write_file(junk, "this is no archive");
    support::UniqueFd in(::open(junk.c_str(), O_RDONLY | O_CLOEXEC));
    fs::create_directories(dir_ / "out");
    auto out = support::open_directory(dir_ / "out", support::FollowLinks::No);
    auto got = extract_release(in.get(), out->get(), kUnpackedSizeLimit);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ExtractError::Unreadable);
}

TEST_F(ArchiveTest, UnpackingStopsBeforeTheEntryThatPassesTheCap) {
    // Each entry costs its size and one 512-byte block: here the top folder, then the file.
    static constexpr std::uint64_t kZeros = 3u << 20;
    // Lists the top folder and a 3 MiB file of zeros. A non-null `second` adds an empty file,
    // which still costs its block.
    const auto zeros = [](const char* second) {
        nlohmann::json entries = nlohmann::json::array(
            {{{"name", "app/"}, {"type", "dir"}}, {{"name", "app/zeros"}, {"zeros", kZeros}}});
        if (second != nullptr) {
            entries.push_back({{"name", std::string("app/") + second}, {"data", ""}});
        }
        return entries;
    };
    struct Case {
        const char* name;
        nlohmann::json entries;
        std::uint64_t cap;
        bool fits;
    };
    // kZeros is 3145728 bytes. Folder and file cost two blocks more, 3146752 in all, so a cap of
    // exactly that fits and one byte less does not. The empty file adds a third block, reaching
    // 3147264, and is refused although it has no content.
    const Case cases[] = {
        {"exactly at the cap", zeros(nullptr), kZeros + 1024, true},
        {"one byte past it", zeros(nullptr), kZeros + 1023, false},
        {"an empty file past it", zeros("empty"), kZeros + 1024, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path out = dir_ / ("capped" + std::to_string(n++));
        auto got = extract(c.entries, out, c.cap);
        EXPECT_EQ(got.has_value(), c.fits) << c.name;
        if (!c.fits) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), ExtractError::TooLarge) << c.name;
        }
    }
    // Refused before a byte of the entry is written.
    EXPECT_FALSE(fs::exists(dir_ / "capped1" / "zeros"));
}

// Entries on disk below the folder, counted as a release folder's check counts them.
std::size_t entries_below(const fs::path& folder) {
    std::size_t n = 0;
    // The iterator does not follow links to folders by default, so a link counts as one entry and
    // cannot lead the walk outside or into a loop.
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        ++n;
    }
    return n;
}

// "d/d/.../d", `levels` folders deep.
std::string folders(std::size_t levels) {
    // The path starts with one folder, so both 0 and 1 give "d", and 3 gives "d/d/d".
    std::string path = "d";
    for (std::size_t i = 1; i < levels; ++i) {
        path += "/d";
    }
    return path;
}

TEST_F(ArchiveTest, StopsAtTheEntryCountAndDepthOfAReleaseWhileUnpacking) {
    // A release folder holds at most kReleaseEntryCap listed entries and its marker.
    const auto files = [](std::size_t count, const char* folder) {
        // `folder` is put before each file name and needs its own trailing slash: "sub/" gives
        // app/sub/f0, without any entry for sub itself.
        nlohmann::json entries = nlohmann::json::array({{{"name", "app/"}, {"type", "dir"}}});
        for (std::size_t i = 0; i < count; ++i) {
            entries.push_back(
                {{"name", std::string("app/") + folder + "f" + std::to_string(i)}, {"data", ""}});
        }
        return entries;
    };
    // The one on top of the cap is the marker. The archive's top folder is not counted:
    // files(most, "") lists most + 1 entries, yet must unpack.
    const std::size_t most = kReleaseEntryCap + 1;
    struct Case {
        const char* name;
        nlohmann::json entries;
        // No error here means that unpacking must succeed.
        std::optional<ExtractError> error;
    };
    // The files(most, "sub/") case has no more file entries than the first, but sub brings the
    // total to most + 1. In the depth cases a file may lie in the deepest permitted folder. The
    // last case names just a file, so the depth check must also cover folders that are implied by
    // a name.
    const Case cases[] = {
        {"as many entries as a release may hold", files(most, ""), std::nullopt},
        {"one entry more", files(most + 1, ""), ExtractError::TooManyEntries},
        // The folder that the names make on the way counts too.
        {"one more through a folder made on the way", files(most, "sub/"),
         ExtractError::TooManyEntries},
        {"a folder as deep as a release may nest",
         nlohmann::json::array(
             {{{"name", "app/" + folders(kReleaseDepthCap) + "/"}, {"type", "dir"}},
              {{"name", "app/" + folders(kReleaseDepthCap) + "/file"}, {"data", "x"}}}),
         std::nullopt},
        {"a folder one level deeper",
         nlohmann::json::array(
             {{{"name", "app/" + folders(kReleaseDepthCap + 1) + "/"}, {"type", "dir"}}}),
         ExtractError::TooDeep},
        {"a file one level deeper",
         nlohmann::json::array(
             {{{"name", "app/" + folders(kReleaseDepthCap + 1) + "/file"}, {"data", "x"}}}),
         ExtractError::TooDeep},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path out = dir_ / ("counted" + std::to_string(n++));
        auto got = extract(c.entries, out);
        EXPECT_EQ(got.has_value(), !c.error.has_value()) << c.name;
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), *c.error) << c.name;
        }
        // Refused before the entry past the limit was written.
        EXPECT_LE(entries_below(out), most) << c.name;
        // This matters for the two depth cases: the folder one level too deep must not have been
        // made before the refusal.
        EXPECT_FALSE(fs::exists(out / folders(kReleaseDepthCap + 1))) << c.name;
    }
}

TEST(UnpackedSizeCap, SixteenTimesTheArchiveAndNeverMoreThanTwoGibibytes) {
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    struct Case {
        std::uint64_t archive;
        std::uint64_t cap;
    };
    // The turning point is an eighth of a GiB, 134217728 bytes, since sixteen times that is
    // exactly 2 GiB. One byte less gives 16 bytes under the ceiling. The largest 64-bit size must
    // still give the ceiling, although sixteen times it does not fit in 64 bits.
    const Case cases[] = {
        {0, 0},
        {40000, 640000},
        {kGiB / 8 - 1, 2 * kGiB - 16},
        {kGiB / 8, 2 * kGiB},
        {kGiB, 2 * kGiB},
        {~std::uint64_t{0}, 2 * kGiB},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unpacked_size_cap(c.archive), c.cap) << c.archive;
    }
}

// The depth is the number of folders between the release's top and the link, and each leading ".."
// uses up one: ../../a needs depth 2 and fails at 1. A climb after a name is refused at any depth,
// as a/../b shows at depth 3, because a may itself be a link and its parent then lies elsewhere.
TEST(SymlinkRule, LeadingClimbsUpToTheLinksDepth) {
    struct Case {
        const char* target;
        std::size_t depth;
        bool inside;
    };
    const Case cases[] = {
        {"a", 0, true},       {"./a/b", 0, true},    {"..", 0, false},
        {"../a", 1, true},    {"../../a", 1, false}, {"../..", 2, true},
        {"a/../b", 3, false}, {"/a", 5, false},      {"", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(symlink_stays_inside(c.target, c.depth), c.inside) << c.target << " " << c.depth;
    }
}

}  // namespace
}  // namespace kestravon::update
