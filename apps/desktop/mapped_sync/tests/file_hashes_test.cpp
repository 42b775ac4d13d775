// The hashes a run keeps from its inventories for the next one ("file-hashes.json"): an edit
// that leaves a file's size and modification time is still found, a file written in the tick it
// was read in is read again, a record that is damaged or stale is not used, and a file the run
// is about to replace is read again whatever the record says.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../src/file_hashes.h"
#include "../src/file_hashes_text.h"
#include "../src/run_records.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/json.h"
#include "kestravon/support/sha256.h"
#include "kestravon/support/unique_fd.h"
#include "two_devices.h"

namespace kestravon::mapped_sync {
namespace {

using namespace scenario;  // NOLINT(google-build-using-namespace)
namespace json = support::json;
using Clock = std::chrono::system_clock;

// The first line of a Git LFS pointer, as the tests' settings make it.
constexpr const char* kPointerLine = "version https://git-lfs.github.com/spec/v1";

// Longer than the window within which a file's times make its recorded hash unusable.
constexpr auto kPastTheRacyWindow = std::chrono::milliseconds(2100);

std::int64_t ns(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct stat stat_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return st;
}

void set_modified(const fs::path& file, const timespec& modified) {
    const timespec times[2] = {modified, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// A record that says the file `relative` below `folder`, as it is now, holds `content` and was
// read at `opened_ns`.
struct Claim {
    fs::path folder;
    std::string relative;
    std::string content;
    std::int64_t opened_ns;
};

// The content a run writes for these claims, each in a folder entry of its own.
json::Value claims(const std::vector<Claim>& all, std::int64_t written_ns) {
    detail::FileHashesText text(written_ns, kPointerLine);
    for (const Claim& c : all) {
        const struct stat st = stat_of(c.folder / c.relative);
        const std::string sha256 = *support::sha256(c.content);
        text.folder(c.folder.native());
        text.file({c.relative, static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                   ns(st.st_mtim), ns(st.st_ctim), c.opened_ns, sha256, std::nullopt});
    }
    auto content = json::parse_strict(std::move(text).finish());
    EXPECT_TRUE(content);
    return content ? *content : json::Value();
}

// How a record's text is laid out: as a run writes it (a run reads that text without building a
// document), or as an editor may lay it out again (read as a document).
enum class Layout { AsWritten, Pretty };

std::string laid_out(const json::Value& root, Layout layout) {
    return layout == Layout::AsWritten ? *json::write_compact(root) + "\n"
                                       : *json::write_pretty(root, json::FinalNewline::Yes);
}

const detail::RecordEnvelope& file_hashes_envelope() {
    static const detail::RecordEnvelope envelope(
        detail::RecordForm{detail::kFileHashesKind, std::nullopt});
    return envelope;
}

// The record around the content: its kind, its version and its own check.
std::string sealed(json::Value content, Layout layout = Layout::AsWritten) {
    const std::string text = *file_hashes_envelope().seal(*json::write_compact(content));
    return layout == Layout::AsWritten ? text : laid_out(*json::parse_strict(text), layout);
}

class FileHashesRun : public TwoDevices {
  protected:
    [[nodiscard]] fs::path record() const { return a_.project().file_hashes_file(); }
    [[nodiscard]] fs::path notes() const { return a_.files / "notes.md"; }
    [[nodiscard]] std::size_t set_aside() const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(a_.folder())) {
            n += entry.path().filename().string().starts_with("file-hashes.json.unreadable-");
        }
        return n;
    }

    // Device a's notes edited in place to a text of the same size, an hour old by their
    // modification time, and then left alone past the racy window: a record that vouches for
    // them as they are now would be taken at its word.
    void notes_edited_long_ago() {
        both_in_step();
        const struct stat before = stat_of(notes());
        write_file(notes(), "one\nTWO\n");
        timespec old{};
        old.tv_sec = before.st_mtim.tv_sec - 3600;
        set_modified(notes(), old);
        const struct stat after = stat_of(notes());
        ASSERT_EQ(after.st_ino, before.st_ino);
        ASSERT_EQ(after.st_size, before.st_size);
        std::this_thread::sleep_for(kPastTheRacyWindow);
    }
    // A record that says the notes still hold the text the baseline knows.
    [[nodiscard]] json::Value stale_notes_claim() const {
        const std::int64_t now = ns(Clock::now());
        return claims({{a_.files, "notes.md", "one\ntwo\n", now}}, now);
    }
};

// The modification time written back through utimensat, the size kept: the change time moved,
// and that is enough to read the file again.
TEST_F(FileHashesRun, AnEditKeepingSizeAndModificationTimeIsFound) {
    both_in_step();
    timespec old{};
    old.tv_sec = stat_of(notes()).st_mtim.tv_sec - 3600;
    set_modified(notes(), old);
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    ASSERT_TRUE(fs::exists(record()));
    const struct stat before = stat_of(notes());

    write_file(notes(), "one\nTWO\n");
    set_modified(notes(), before.st_mtim);
    const struct stat after = stat_of(notes());
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(ns(after.st_mtim), ns(before.st_mtim));

    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::Uploaded) << r.message;
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nTWO\n");
}

// The record's read of the notes happened in the same tick as an edit after it (as on a file
// system whose times are coarser than the edit and the read were apart): every time is as
// recorded, and only the racy window tells that the read may have missed the edit.
TEST_F(FileHashesRun, AFileWrittenInTheTickItWasReadInIsReadAgain) {
    both_in_step();
    write_file(notes(), "one\nTWO\n");
    const struct stat st = stat_of(notes());
    write_file(record(), sealed(claims({{a_.files, "notes.md", "one\ntwo\n", ns(st.st_ctim)}},
                                       ns(Clock::now()))));

    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::Uploaded) << r.message;
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nTWO\n");
}

// A download is about to replace the notes, which the record vouches for as unchanged: they are
// read before they are replaced, and the user's edit is kept and staged beside the remote's.
TEST_F(FileHashesRun, AFileAboutToBeReplacedIsReadFirstWhateverTheRecordSays) {
    ASSERT_NO_FATAL_FAILURE(notes_edited_long_ago());
    write_file(b_.files / "notes.md", "one\ntwo\nfrom b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    write_file(record(), sealed(stale_notes_claim()));

    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::IncomingStaged) << r.message;
    EXPECT_EQ(read_file(notes()), "one\nTWO\n");
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nfrom b\n");
    EXPECT_FALSE(a_.batches().empty());
}

// The same device, size and times as `before`, change time included: nothing the kernel keeps
// of the file tells that it was written.
bool same_identity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           ns(a.st_mtim) == ns(b.st_mtim) && ns(a.st_ctim) == ns(b.st_ctim);
}

// A write through a shared memory map to a page that is still dirty moves no time: a run has
// the file recorded, and its next edit leaves every field of the identity as it was. Within the
// full-read period the record is taken at its word (no sign of the edit exists); once the
// file's last reading is that old, the next run reads it and uploads the edit.
TEST_F(FileHashesRun, ASecondWriteThroughASharedMapIsUploadedWithinThePeriod) {
    both_in_step();
    support::UniqueFd fd(::open(notes().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    constexpr std::size_t kSize = 8;  // "one\ntwo\n"
    void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    struct Unmap {
        void* at;
        ~Unmap() { ::munmap(at, kSize); }
    } unmap{mapped};
    char* text = static_cast<char*>(mapped);
    text[4] = 'T';  // the first write to the page moves the times
    std::this_thread::sleep_for(kPastTheRacyWindow);
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
    ASSERT_EQ(remote_file("project-files/notes.md"), "one\nTwo\n");
    const auto read_at = Clock::now();

    const struct stat before = stat_of(notes());
    text[5] = 'W';
    if (!same_identity(before, stat_of(notes()))) {
        GTEST_SKIP() << "the kernel wrote the mapped page back between the two writes, so the "
                        "second one moved the times";
    }
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nTwo\n");

    settings_.full_read_period = std::chrono::seconds(3);
    std::this_thread::sleep_until(read_at + *settings_.full_read_period);
    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::Uploaded) << r.message;
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nTWo\n");
    EXPECT_EQ(read_file(notes()), "one\nTWo\n");
}

// A system administrator's command: its programs live in the sbin folders, which a test's path
// may leave out.
kestravon::testing::ShellResult admin(const std::string& script) {
    return sh("PATH=\"$PATH:/usr/sbin:/sbin\"; " + script + " 2>&1");
}

// When the record says each file was last read in full, by folder and path.
std::map<std::string, std::int64_t> readings(const fs::path& record) {
    std::map<std::string, std::int64_t> out;
    auto root = json::parse_strict(read_file(record));
    EXPECT_TRUE(root);
    if (!root) {
        return out;
    }
    for (const json::Value& folder : (*root)["content"]["folders"]) {
        for (const json::Value& file : folder["files"]) {
            out[folder["folder"].get<std::string>() + " " + file[0].get<std::string>()] =
                file[6].get<std::int64_t>();
        }
    }
    return out;
}

// The files one pass read fall due for their next full read each at its own moment in the
// second half of the period, not all on one pass: with every reading between half the period
// and the period old, some files are read again and the others taken from the record.
TEST_F(FileHashesRun, TheFullReadsOfOnePassAreSpreadOverTheSecondHalfOfThePeriod) {
    both_in_step();
    for (int i = 0; i < 40; ++i) {
        write_file(a_.files / ("file-" + std::to_string(i) + ".md"),
                   "file " + std::to_string(i) + "\n");
    }
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
    std::this_thread::sleep_for(kPastTheRacyWindow);
    // Every file read in one pass, past its racy window.
    fs::remove(record());
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    const auto before = readings(record());
    ASSERT_GE(before.size(), 80U);
    const auto [first, last] =
        std::minmax_element(before.begin(), before.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; });
    std::this_thread::sleep_for(std::chrono::seconds(15));

    // Each reading is at least `youngest` old when the run starts, past half the period, and
    // younger than the period when the run loads the record (its first step): the readings'
    // spread and the run's start stay within the slack.
    const std::int64_t youngest = ns(Clock::now()) - last->second;
    const std::int64_t oldest = ns(Clock::now()) - first->second;
    const auto period = std::chrono::nanoseconds(youngest * 8 / 5);
    ASSERT_LT(oldest + 3'000'000'000, period.count()) << "the readings lie too far apart";
    settings_.full_read_period = period;
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    std::size_t read_again = 0;
    for (const auto& [file, opened] : readings(record())) {
        read_again += before.contains(file) && opened != before.at(file);
    }
    EXPECT_GT(read_again, 0U);
    EXPECT_LT(read_again, before.size());
}

// An exFAT file system of a few megabytes, built in an image file and mounted through FUSE over
// a folder for as long as it lives (as root; where loop devices or FUSE are missing, nothing).
class ExfatFolder {
  public:
    [[nodiscard]] static std::optional<ExfatFolder> mount(const fs::path& scratch,
                                                          std::string& why_not) {
        const fs::path image = scratch / "exfat.img";
        const fs::path folder = scratch / "exfat";
        fs::create_directories(folder);
        if (auto made =
                admin("truncate -s 32M " + quoted(image) + " && mkfs.exfat " + quoted(image));
            made.code != 0) {
            why_not = "no exFAT image (mkfs.exfat from exfatprogs): " + made.out;
            return std::nullopt;
        }
        auto loop = admin("losetup -f --show " + quoted(image));
        if (loop.code != 0) {
            why_not = "no loop device: " + loop.out;
            return std::nullopt;
        }
        ExfatFolder mounted(folder, without_final_newlines(loop.out));
        auto fuse =
            admin("mount.exfat-fuse " + quoted(fs::path(mounted.loop_)) + " " + quoted(folder));
        if (fuse.code != 0) {
            why_not = "no FUSE mount of exFAT (exfat-fuse): " + fuse.out;
            return std::nullopt;
        }
        mounted.mounted_ = true;
        return mounted;
    }

    ExfatFolder(ExfatFolder&& other) noexcept
        : folder_(std::move(other.folder_)),
          loop_(std::exchange(other.loop_, {})),
          mounted_(std::exchange(other.mounted_, false)) {}
    ExfatFolder& operator=(ExfatFolder&&) = delete;
    ExfatFolder(const ExfatFolder&) = delete;
    ExfatFolder& operator=(const ExfatFolder&) = delete;
    ~ExfatFolder() {
        if (mounted_) {
            (void)admin("umount " + quoted(folder_) + " || umount -l " + quoted(folder_));
        }
        if (!loop_.empty()) {
            (void)admin("losetup -d " + quoted(fs::path(loop_)));
        }
    }

    [[nodiscard]] const fs::path& folder() const { return folder_; }

  private:
    ExfatFolder(fs::path folder, std::string loop)
        : folder_(std::move(folder)), loop_(std::move(loop)) {}

    fs::path folder_;
    std::string loop_;
    bool mounted_ = false;
};

// On exFAT the change time reported is the modification time: an edit of the same size whose
// modification time is put back (`touch -r`) restores inode, size and both times alike. The
// record is not trusted there, and the next run reads the file and uploads the edit.
TEST_F(FileHashesRun, AnEditWhoseTimesArePutBackOnExfatIsUploaded) {
    std::string why_not;
    auto exfat = ExfatFolder::mount(scratch_.path(), why_not);
    if (!exfat) {
        GTEST_SKIP() << why_not;
    }
    a_ = make_device("a", exfat->folder() / "Project");
    fs::create_directories(a_.files);
    write_file(notes(), "one\ntwo\n");
    write_file(a_.knowledge / "glossary.md", "term\n");
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
    std::this_thread::sleep_for(kPastTheRacyWindow);
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    ASSERT_TRUE(fs::exists(record()));

    const struct stat before = stat_of(notes());
    fs::copy_file(notes(), scratch_ / "reference", fs::copy_options::overwrite_existing);
    sh_ok("touch -r " + quoted(notes()) + " " + quoted(scratch_ / "reference"));
    {
        support::UniqueFd fd(::open(notes().c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::pwrite(fd.get(), "one\nTWO\n", 8, 0), 8);
    }
    sh_ok("touch -r " + quoted(scratch_ / "reference") + " " + quoted(notes()));
    ASSERT_TRUE(same_identity(before, stat_of(notes())))
        << "touch -r on exFAT no longer puts every time back";

    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::Uploaded) << r.message;
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nTWO\n");
}

// Each file's entry tells how the file begins against the pointer line the record names: the
// engine's look at the worktree before every run reads those first bytes of every file, and a
// record that tells them spares it that read.
TEST_F(FileHashesRun, TheRecordTellsWhichFilesBeginWithThePointerLine) {
    both_in_step();
    write_file(a_.files / "pointer.txt",
               std::string(kPointerLine) + "\noid sha256:" + std::string(64, 'a') + "\nsize 12\n");
    // Refused at the last Git run (Git is never handed a pointer's text as content); the
    // record of what the inventories read is kept whatever the run's end.
    ASSERT_FALSE(sync(a_));
    auto root = json::parse_strict(read_file(record()));
    ASSERT_TRUE(root);
    const json::Value& content = (*root)["content"];
    EXPECT_EQ(content["pointer_line"], kPointerLine);
    std::map<std::string, json::Value> begins;
    for (const json::Value& folder : content["folders"]) {
        for (const json::Value& file : folder["files"]) {
            ASSERT_EQ(file.size(), 9U) << file.dump();
            begins[folder["folder"].get<std::string>() + " " + file[0].get<std::string>()] =
                file[8];
        }
    }
    const std::string local = a_.files.string() + " ";
    const std::string worktree = (a_.worktree() / "project-files").string() + " ";
    EXPECT_EQ(begins[local + "pointer.txt"], 1);
    EXPECT_EQ(begins[local + "notes.md"], 0);
    EXPECT_EQ(begins[worktree + "notes.md"], 0);
}

// A record that says a worktree file begins with the pointer line, as it is now: where the
// claim holds, the engine's look at the worktree takes it at its word and refuses the worktree
// (the claim is one a read of the disk made, so it never says this of a file that does not);
// told against another line, or of a file within the racy window of its reading, it is not
// taken, and the file is read again.
struct StartClaim {
    const char* name;
    const char* pointer_line;
    bool read_past_the_window;
    bool taken;
};

class StartClaimMet : public FileHashesRun, public ::testing::WithParamInterface<StartClaim> {};

TEST_P(StartClaimMet, IsTakenOnlyWhereItHolds) {
    const StartClaim& claim = GetParam();
    both_in_step();
    const fs::path folder = a_.worktree() / "project-files";
    std::this_thread::sleep_for(kPastTheRacyWindow);
    const std::int64_t read_at =
        claim.read_past_the_window ? ns(Clock::now()) : ns(stat_of(folder / "notes.md").st_ctim);
    json::Value content = claims({{folder, "notes.md", "one\ntwo\n", read_at}}, ns(Clock::now()));
    content["folders"][0]["files"][0].push_back(1);
    content["pointer_line"] = claim.pointer_line;
    write_file(record(), sealed(std::move(content)));

    auto r = sync(a_);
    if (claim.taken) {
        ASSERT_FALSE(r);
        EXPECT_EQ(error_code(r), "Git sync_lfs_unavailable LfsUnavailable");
        return;
    }
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::Unchanged) << r->message;
}

INSTANTIATE_TEST_SUITE_P(
    Claims, StartClaimMet,
    ::testing::Values(StartClaim{"holding", kPointerLine, true, true},
                      StartClaim{"against_another_line", "version https://elsewhere/spec/v1", true,
                                 false},
                      StartClaim{"within_the_racy_window", kPointerLine, false, false}),
    [](const ::testing::TestParamInfo<StartClaim>& param) { return param.param.name; });

// What may have happened to the record before a run reads it.
struct RecordState {
    const char* name;
    std::function<void(const fs::path& record, json::Value claim, Layout layout)> apply;
    bool used;       // the run takes the record at its word
    bool set_aside;  // kept aside for inspection (else, unless used, gone)
};

// The claim's first entry changed by `change`, and the record sealed again around it.
RecordState resealed(const char* name, std::function<void(json::Value& files)> change, bool used) {
    return {name,
            [change](const fs::path& r, json::Value claim, Layout layout) {
                change(claim["folders"][0]["files"]);
                write_file(r, sealed(std::move(claim), layout));
            },
            used, !used};
}

const std::vector<RecordState>& record_states() {
    static const std::vector<RecordState> all = {
        {"sound",
         [](const fs::path& r, json::Value claim, Layout layout) {
             write_file(r, sealed(std::move(claim), layout));
         },
         true, false},
        {"garbage",
         [](const fs::path& r, const json::Value&, Layout) { write_file(r, "\x01 not {"); }, false,
         true},
        {"truncated",
         [](const fs::path& r, json::Value claim, Layout layout) {
             const std::string text = sealed(std::move(claim), layout);
             write_file(r, text.substr(0, text.size() / 2));
         },
         false, true},
        {"an entry changed without its check",
         [](const fs::path& r, json::Value claim, Layout layout) {
             auto root = json::parse_strict(sealed(std::move(claim)));
             ASSERT_TRUE(root);
             (*root)["content"]["folders"][0]["files"][0][7] = *support::sha256("one\nTWO\n");
             (*root)["content"]["folders"][0]["files"][0][3] = 1;
             write_file(r, laid_out(*root, layout));
         },
         false, true},
        resealed(
            "an entry of another form", [](json::Value& files) { files[0].erase(6); }, false),
        resealed(
            "an entry read after the record was written",
            [](json::Value& files) { files[0][6] = ns(Clock::now() + std::chrono::hours(1)); },
            false),
        resealed(
            "the same file twice", [](json::Value& files) { files.push_back(files[0]); }, false),
        resealed(
            "a negative inode", [](json::Value& files) { files[0][2] = -1; }, false),
        // Every character a path may hold, escaped as the writer escapes them.
        resealed(
            "beside a path with escapes",
            [](json::Value& files) {
                json::Value other = files[0];
                other[0] = "say \"hi\"\\\tthere\n.md";
                files.push_back(std::move(other));
            },
            true),
        {"written by a clock ahead of this run's",
         [](const fs::path& r, json::Value claim, Layout layout) {
             claim["written_ns"] = ns(Clock::now() + std::chrono::hours(1));
             write_file(r, sealed(std::move(claim), layout));
         },
         false, false},
        {"a folder in its place",
         [](const fs::path& r, const json::Value&, Layout) {
             fs::create_directories(r / "inside");
         },
         false, true},
    };
    return all;
}

class RecordMet : public FileHashesRun,
                  public ::testing::WithParamInterface<std::tuple<std::size_t, Layout>> {};

// Only a sound record is used: here it vouches for notes the user has edited since, which the
// run then does not see (the claim is one a read of the disk made, so it never says this of a
// real file). Any other is not used, and the run finds the edit as a run without a record does.
// Either layout of the text is met alike.
TEST_P(RecordMet, IsUsedOnlyWhenSoundAndCurrent) {
    const auto [index, layout] = GetParam();
    const RecordState& state = record_states()[index];
    SCOPED_TRACE(state.name);
    ASSERT_NO_FATAL_FAILURE(notes_edited_long_ago());
    fs::remove(record());
    state.apply(record(), stale_notes_claim(), layout);

    auto r = sync_ok(a_);
    if (state.used) {
        EXPECT_EQ(r.outcome, Outcome::Unchanged) << r.message;
        EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\n");
        return;
    }
    EXPECT_EQ(r.outcome, Outcome::Uploaded) << r.message;
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nTWO\n");
    EXPECT_EQ(set_aside(), state.set_aside ? 1U : 0U);
    // The run's own record replaced it.
    EXPECT_TRUE(fs::is_regular_file(record()));
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
}

INSTANTIATE_TEST_SUITE_P(
    States, RecordMet,
    ::testing::Combine(::testing::Range<std::size_t>(0, record_states().size()),
                       ::testing::Values(Layout::AsWritten, Layout::Pretty)),
    [](const ::testing::TestParamInfo<RecordMet::ParamType>& param) {
        std::string name = record_states()[std::get<0>(param.param)].name;
        std::replace_if(
            name.begin(), name.end(),
            [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
        return name +
               (std::get<1>(param.param) == Layout::AsWritten ? "_as_written" : "_laid_out_again");
    });

// The record as a run writes it and reads it back, below the run: the entries are noted with
// identities made up for them, so the text is fixed.
using Start = detail::FileHashes::Start;

detail::FileHashes::Time at_ns(std::int64_t n) {
    return detail::FileHashes::Time(std::chrono::duration_cast<detail::FileHashes::Time::duration>(
        std::chrono::nanoseconds(n)));
}

timespec timespec_of(std::int64_t n) {
    timespec t{};
    t.tv_sec = n / 1000000000;
    t.tv_nsec = n % 1000000000;
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000;
        t.tv_sec -= 1;
    }
    return t;
}

struct NotedFile {
    std::string folder;
    std::string relative;
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t size;
    std::int64_t modified_ns;
    std::int64_t changed_ns;
    std::int64_t opened_ns;
    std::string sha256;
    std::optional<Start> start;

    [[nodiscard]] struct stat identity() const {
        struct stat st {};
        st.st_dev = device;
        st.st_ino = inode;
        st.st_size = static_cast<off_t>(size);
        st.st_mtim = timespec_of(modified_ns);
        st.st_ctim = timespec_of(changed_ns);
        return st;
    }
    [[nodiscard]] detail::StatedFile stated() const {
        std::optional<std::uint64_t> begins;
        if (start) {
            begins = *start == Start::PointerLine ? 1 : 0;
        }
        return {relative, device, inode, size, modified_ns, changed_ns, opened_ns, sha256, begins};
    }
};

detail::FileHashes noted(const std::vector<NotedFile>& files) {
    detail::FileHashes hashes{std::string(kPointerLine)};
    for (const NotedFile& f : files) {
        hashes.note(f.folder, f.relative, f.identity(), f.sha256, at_ns(f.opened_ns), f.start);
    }
    return hashes;
}

// A record written by a run before the record's layout had a type of its own: what every
// installation has on its disk, which must keep being read the fast way and written alike.
constexpr std::string_view kRecordOfTheCurrentForm =
    R"FIXTURE({"record":"file-hashes","version":2,"content":{"written_ns":1765000200000000000,"pointer_line":"version https://git-lfs.github.com/spec/v1","folders":[{"folder":"/home/ana/.work/Project/project-files","files":[["model.bin",2050,18446744073709551615,130,1765000000000000000,1765000000000000000,1765000100000000002,"83dbef1f3d2293d865bb05f5ca0839e309e5caf4b98daac8e383d6bb3f8f424b",1]]},{"folder":"/home/ana/Project","files":[["Notizen/Übersicht.md",2049,77,5,-1500000000,1765000000000000001,1765000100000000001,"394bb5492897fb19b89698229ac828e4d6d059c220381784c22b2d059d6e579f"],["notes.md",2049,131,8,1765000000123456789,1765000000123456789,1765000100000000000,"c3f9c8c283a2b1f2f1896f27a01cbe3cddc0c9d93f752e4639035a0f5b36f6e8",0]]}]},"check":"a3b7e74e0a6bcbf6cfccfaf016594c350c1eb6acf31329acf267bb2bfc4f91c9"})FIXTURE"
    "\n";
constexpr std::int64_t kFixtureWrittenNs = 1765000200000000000;

// What the fixture says, in the order it says it.
std::vector<NotedFile> fixture_files() {
    return {
        {"/home/ana/.work/Project/project-files", "model.bin", 2050, 18446744073709551615ULL, 130,
         1765000000000000000, 1765000000000000000, 1765000100000000002, *support::sha256("ptr"),
         Start::PointerLine},
        {"/home/ana/Project",
         "Notizen/\xc3\x9c"
         "bersicht.md",
         2049, 77, 5, -1500000000, 1765000000000000001, 1765000100000000001,
         *support::sha256("term\n"), std::nullopt},
        {"/home/ana/Project", "notes.md", 2049, 131, 8, 1765000000123456789, 1765000000123456789,
         1765000100000000000, *support::sha256("one\ntwo\n"), Start::Other},
    };
}

// Everything a reading of the content hands over, copied.
struct ReadBack final : detail::FileHashesText::Sink {
    std::int64_t written_ns = 0;
    std::optional<std::string> pointer_line;
    std::string in_folder;
    std::vector<std::pair<std::string, std::string>> files;  // folder, the entry as text

    bool head(std::int64_t written, std::optional<std::string_view> line) override {
        written_ns = written;
        pointer_line = line ? std::optional<std::string>(*line) : std::nullopt;
        return true;
    }
    bool folder(std::string_view base) override {
        in_folder = base;
        return true;
    }
    bool file(const detail::StatedFile& f) override {
        files.emplace_back(in_folder, as_text(f));
        return true;
    }
    [[nodiscard]] static std::string as_text(const detail::StatedFile& f) {
        return std::string(f.relative) + " " + std::to_string(f.device) + " " +
               std::to_string(f.inode) + " " + std::to_string(f.size) + " " +
               std::to_string(f.modified_ns) + " " + std::to_string(f.changed_ns) + " " +
               std::to_string(f.opened_ns) + " " + std::string(f.sha256) + " " +
               (f.begins ? std::to_string(*f.begins) : "-");
    }
};

}  // namespace

namespace detail {
void PrintTo(FileHashes::RecordRoad road, std::ostream* out) {
    constexpr const char* kNames[] = {"None", "AsWritten", "AsDocument"};
    *out << kNames[static_cast<std::size_t>(road)];
}
}  // namespace detail

namespace {

class FileHashesRecord : public ::testing::Test {
  protected:
    [[nodiscard]] fs::path record() const { return scratch_.path() / "file-hashes.json"; }
    [[nodiscard]] detail::FileHashes loaded(std::int64_t now_ns) {
        auto hashes = detail::FileHashes::load(record(), at_ns(now_ns), ops_, kPointerLine);
        EXPECT_TRUE(hashes);
        return hashes ? std::move(*hashes) : detail::FileHashes();
    }

    TempDir scratch_;
    support::FileOps ops_;
};

// The text a run writes is the one the fast reading takes: were the writer and that reading to
// drift apart, every record would be read as a document (a tenth of an idle pass at 20,000
// files), and the run's decisions would not show it.
TEST_F(FileHashesRecord, WhatSaveWritesIsReadBackTheFastWay) {
    const fs::path folder = scratch_.path() / "files";
    fs::create_directories(folder / "sub");
    write_file(folder / "a.md", "a\n");
    write_file(folder / "sub" / "b.bin", "b\n");
    // Read a while after both were last written, so that neither is within the racy window.
    const std::int64_t opened = ns(stat_of(folder / "sub" / "b.bin").st_ctim) + 10'000'000'000;
    std::vector<NotedFile> files;
    for (const auto& [relative, start] :
         {std::pair<std::string, std::optional<Start>>{"a.md", Start::Other},
          {"sub/b.bin", std::nullopt}}) {
        const struct stat st = stat_of(folder / relative);
        files.push_back({folder.native(), relative, static_cast<std::uint64_t>(st.st_dev),
                         static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim),
                         opened, *support::sha256(read_file(folder / relative)), start});
    }
    ASSERT_TRUE(noted(files).save(record(), at_ns(opened + 1'000'000'000), ops_));

    detail::FileHashes hashes = loaded(opened + 2'000'000'000);
    EXPECT_EQ(hashes.road(), detail::FileHashes::RecordRoad::AsWritten);
    auto opened_folder = support::open_directory(folder, support::FollowLinks::No);
    ASSERT_TRUE(opened_folder);
    hashes.learn_file_system(opened_folder->get());
    for (const NotedFile& f : files) {
        auto recorded = hashes.recorded(folder, f.relative, stat_of(folder / f.relative));
        ASSERT_TRUE(recorded) << f.relative;
        EXPECT_EQ(recorded->sha256, f.sha256) << f.relative;
        EXPECT_EQ(recorded->start, f.start) << f.relative;
    }
}

// A record in the form runs wrote so far: written again byte for byte from the same entries,
// taken the fast way, and read alike by both readings of its content; laid out again, it is
// read as a document.
TEST_F(FileHashesRecord, ARecordOfTheCurrentFormIsWrittenAndReadAlike) {
    const std::vector<NotedFile> files = fixture_files();
    ASSERT_TRUE(noted(files).save(record(), at_ns(kFixtureWrittenNs), ops_));
    EXPECT_EQ(read_file(record()), kRecordOfTheCurrentForm);

    write_file(record(), std::string(kRecordOfTheCurrentForm));
    EXPECT_EQ(loaded(kFixtureWrittenNs).road(), detail::FileHashes::RecordRoad::AsWritten);
    auto laid_out_again = json::parse_strict(kRecordOfTheCurrentForm);
    ASSERT_TRUE(laid_out_again);
    write_file(record(), laid_out(*laid_out_again, Layout::Pretty));
    EXPECT_EQ(loaded(kFixtureWrittenNs).road(), detail::FileHashes::RecordRoad::AsDocument);

    std::vector<std::pair<std::string, std::string>> expected;
    for (const NotedFile& f : files) {
        expected.emplace_back(f.folder, ReadBack::as_text(f.stated()));
    }
    auto content = file_hashes_envelope().open(kRecordOfTheCurrentForm);
    ASSERT_TRUE(content);
    ReadBack as_written;
    ASSERT_TRUE(detail::FileHashesText::read_written(*content, as_written));
    auto document = json::parse_strict(*content);
    ASSERT_TRUE(document);
    ReadBack as_document;
    ASSERT_TRUE(detail::FileHashesText::read_document(*document, as_document));
    for (const ReadBack* reading : {&as_written, &as_document}) {
        EXPECT_EQ(reading->written_ns, kFixtureWrittenNs);
        EXPECT_EQ(reading->pointer_line, kPointerLine);
        EXPECT_EQ(reading->files, expected);
    }
}

}  // namespace
}  // namespace kestravon::mapped_sync
