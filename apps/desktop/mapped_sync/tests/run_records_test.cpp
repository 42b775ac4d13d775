// The records a run keeps beside the baseline and its folders, met as a kill or a power cut
// leaves them: half written, stale, damaged, or missing the step that followed them. Each test
// stops a real run at one fixed step (or damages what one left) and shows that the next runs do
// what a run without the kill would have done.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/support/json.h"
#include "kestravon/support/sha256.h"
#include "kestravon/testing/fault_ops.h"
#include "two_devices.h"

namespace kestravon::mapped_sync {
namespace {

using namespace scenario;  // NOLINT(google-build-using-namespace)
using testing::Op;
using testing::Stop;

// The records that announce a run's steps in other folders (copies, downloads, uploads), each
// of which must be on the disk, its folder's entry included, before the steps it announces: a
// power cut may keep the steps and lose the record otherwise, since the disk keeps no order
// between folders. Watches the run's file operations and notes every step taken in another
// folder while a record renamed into place still waits for its folder's flush.
class RecordFlushWatcher final : public support::FileOps {
  public:
    explicit RecordFlushWatcher(fs::path records) : records_(fs::canonical(records)) {}

    std::expected<void, support::OsError> rename_at(int old_dir, const char* old_name, int new_dir,
                                                    const char* new_name) override {
        auto done = FileOps::rename_at(old_dir, old_name, new_dir, new_name);
        const std::scoped_lock hold(mutex_);
        if (folder_of(new_dir) == records_) {
            if (kAnnouncing.contains(new_name)) {
                unflushed_.insert(new_name);
                renamed_.insert(new_name);
            }
        } else {
            step(new_name);
        }
        return done;
    }
    std::expected<void, support::OsError> unlink_at(int dir, const char* name, int flags) override {
        const std::scoped_lock hold(mutex_);
        if (folder_of(dir) != records_) {
            step(name);
        }
        return FileOps::unlink_at(dir, name, flags);
    }
    std::expected<void, support::OsError> make_directory_at(int dir, const char* name,
                                                            mode_t mode) override {
        {
            const std::scoped_lock hold(mutex_);
            if (folder_of(dir) != records_) {
                step(name);
            }
        }
        return FileOps::make_directory_at(dir, name, mode);
    }
    std::expected<void, support::OsError> flush_directory(int dir) override {
        auto done = FileOps::flush_directory(dir);
        const std::scoped_lock hold(mutex_);
        if (done && folder_of(dir) == records_) {
            unflushed_.clear();
        }
        return done;
    }

    // "<step> before the folder of <record> was flushed", one a step.
    [[nodiscard]] std::vector<std::string> early_steps() const {
        const std::scoped_lock hold(mutex_);
        return early_;
    }
    [[nodiscard]] std::set<std::string> records_written() const {
        const std::scoped_lock hold(mutex_);
        return renamed_;
    }

  private:
    inline static const std::set<std::string, std::less<>> kAnnouncing = {
        "copies.json", "baseline.received.json", "baseline.pending.json",
        "baseline.converted.json"};

    static fs::path folder_of(int fd) {
        std::error_code ec;
        return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    }
    void step(std::string_view name) {
        for (const std::string& record : unflushed_) {
            early_.push_back(std::string(name) + " before the folder of " + record +
                             " was flushed");
        }
    }

    const fs::path records_;
    mutable std::mutex mutex_;
    std::set<std::string> unflushed_;
    std::set<std::string> renamed_;
    std::vector<std::string> early_;
};

class RunRecords : public TwoDevices {
  protected:
    // Device a's run downloads b's new glossary and uploads a's note, but b pushes again while a
    // waits for its review: the run ends with "sync_remote_changed" after the glossary landed,
    // leaving the received record of that download.
    void download_then_remote_moves() {
        write_file(b_.knowledge / "glossary.md", "term\nfrom b\n");
        ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
        write_file(a_.files / "notes.md", "one\ntwo\nfrom a\n");
        during_review_ = [this] {
            write_file(b_.files / "other.md", "b again\n");
            EXPECT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
        };
        auto r = sync(a_);
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().code(), "sync_remote_changed");
        ASSERT_EQ(read_file(a_.knowledge / "glossary.md"), "term\nfrom b\n");
        ASSERT_TRUE(fs::exists(received_record()));
    }

    [[nodiscard]] fs::path received_record() const {
        return a_.folder() / "baseline.received.json";
    }
    [[nodiscard]] std::vector<std::string> set_aside(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(a_.folder())) {
            const std::string entry_name = entry.path().filename().string();
            if (entry_name.starts_with(name + ".unreadable-")) {
                out.push_back(entry_name);
            }
        }
        return out;
    }
};

// A kill between the folders an upload creates on its way and the copy taking its name leaves
// them empty in the worktree, which the Git engine refuses: the next run removes them first.
TEST_F(RunRecords, FoldersAKilledUploadCreatedAreRemovedBeforeTheWorktreeIsChecked) {
    both_in_step();
    write_file(a_.files / "deep" / "er" / "new.md", "nested\n");
    write_file(a_.files / "deep" / "beside.md", "beside\n");
    ASSERT_TRUE(sync_killed(
        a_, [](Op op, std::string_view name) { return op == Op::MakeDirectory && name == "er"; },
        Stop::AfterCall));
    ASSERT_TRUE(fs::is_directory(a_.worktree() / "project-files" / "deep" / "er"));
    ASSERT_TRUE(fs::is_empty(a_.worktree() / "project-files" / "deep" / "er"));

    auto r = sync(a_);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::Uploaded);
    EXPECT_EQ(remote_file("project-files/deep/er/new.md"), "nested\n");
    EXPECT_EQ(remote_file("project-files/deep/beside.md"), "beside\n");
    EXPECT_FALSE(fs::exists(a_.folder() / "copies.json"));
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
}

// An empty folder of anyone else's in the worktree, and one holding only such folders, goes
// too: Git keeps no empty folder, and the engine would refuse every run at it.
TEST_F(RunRecords, AnEmptyFolderAnyoneMadeInTheWorktreeIsRemoved) {
    both_in_step();
    write_file(a_.files / "deep" / "er" / "new.md", "nested\n");
    ASSERT_TRUE(sync_killed(
        a_, [](Op op, std::string_view name) { return op == Op::MakeDirectory && name == "er"; },
        Stop::AfterCall));
    fs::create_directories(a_.worktree() / "project-files" / "someone-else" / "and-inside");
    fs::create_directories(a_.worktree() / "elsewhere");
    auto r = sync(a_);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::Uploaded);
    EXPECT_FALSE(fs::exists(a_.worktree() / "project-files" / "someone-else"));
    EXPECT_FALSE(fs::exists(a_.worktree() / "elsewhere"));
    EXPECT_EQ(remote_file("project-files/deep/er/new.md"), "nested\n");
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
}

// A folder HEAD's tree holds files in is no stray: emptied by hand, the engine's check still
// refuses it, and the refusal names it for the status to show.
TEST_F(RunRecords, AnEmptiedFolderOfHeadsTreeIsNamedInTheRefusal) {
    both_in_step();
    write_file(a_.files / "deep" / "kept.md", "kept\n");
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
    fs::remove(a_.worktree() / "project-files" / "deep" / "kept.md");
    auto r = sync(a_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "sync_unsafe_file");
    const auto* git = r.error().get_if<MappedSyncError::Git>();
    ASSERT_NE(git, nullptr);
    EXPECT_EQ(git->error.refused_path(), std::optional<std::string>("project-files/deep"));
    EXPECT_TRUE(fs::is_directory(a_.worktree() / "project-files" / "deep"));
}

// A kill right after the run made a folder in the worktree, with the copies' record then
// damaged or gone: the folder it made is removed all the same, and the next run and the one
// after reach what they reach without the kill.
TEST_F(RunRecords, AFolderAKilledRunMadeGoesWhateverBecameOfItsRecord) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& record)> apply;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path& r) { fs::remove(r); }},
        {"garbage", [](const fs::path& r) { write_file(r, "\x01\x02 not json {"); }},
        {"truncated",
         [](const fs::path& r) {
             const std::string text = read_file(r);
             write_file(r, text.substr(0, text.size() / 2));
         }},
        {"a folder in its place",
         [](const fs::path& r) {
             fs::remove(r);
             fs::create_directories(r / "inside");
         }},
    };
    const fs::path snapshot = scratch_ / "before-the-kill";
    both_in_step();
    write_file(a_.files / "deep" / "er" / "new.md", "nested\n");
    sh_ok("mkdir -p " + quoted(snapshot) + " && cp -a " + quoted(a_.home) + " " +
          quoted(snapshot / "a") + " && cp -a " + quoted(hub_->bare(full_name)) + " " +
          quoted(snapshot / "bare"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sh_ok("rm -rf " + quoted(a_.home) + " " + quoted(hub_->bare(full_name)) + " && cp -a " +
              quoted(snapshot / "a") + " " + quoted(a_.home) + " && cp -a " +
              quoted(snapshot / "bare") + " " + quoted(hub_->bare(full_name)));
        ASSERT_TRUE(sync_killed(
            a_,
            [](Op op, std::string_view name) { return op == Op::MakeDirectory && name == "er"; },
            Stop::AfterCall));
        ASSERT_TRUE(fs::is_empty(a_.worktree() / "project-files" / "deep" / "er"));
        ASSERT_TRUE(fs::exists(a_.folder() / "copies.json"));
        c.apply(a_.folder() / "copies.json");

        auto r = sync(a_);
        ASSERT_TRUE(r) << error_code(r);
        EXPECT_EQ(r->outcome, Outcome::Uploaded);
        EXPECT_EQ(remote_file("project-files/deep/er/new.md"), "nested\n");
        EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
        EXPECT_EQ(files_below(a_.worktree() / "project-files"), files_below(a_.files));
    }
}

// The record of a killed download names the mapped folder it created a folder in; the user
// then maps that mapping to another folder. The old folder is no longer the project's: the next
// run leaves what the record says of it alone, even the empty folder the killed run made there.
TEST_F(RunRecords, ARecordedFolderOfARootNoLongerMappedIsLeftAlone) {
    both_in_step();
    write_file(b_.knowledge / "deep" / "er" / "new.md", "nested\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    ASSERT_TRUE(sync_killed(
        a_, [](Op op, std::string_view name) { return op == Op::MakeDirectory && name == "er"; },
        Stop::AfterCall));
    const fs::path left = a_.knowledge / "deep" / "er";
    ASSERT_TRUE(fs::is_directory(left));
    ASSERT_TRUE(fs::is_empty(left));
    ASSERT_TRUE(fs::exists(a_.folder() / "copies.json"));

    const fs::path moved = a_.home / "Notes moved";
    fs::create_directories(moved);
    for (auto& mapping : a_.config.mappings) {
        if (mapping.local_root == a_.knowledge) {
            mapping.local_root = moved;
        }
    }
    (void)sync(a_);
    EXPECT_TRUE(fs::is_directory(left));
    EXPECT_FALSE(fs::exists(a_.folder() / "copies.json"));
}

// A run that creates folders, downloads and uploads writes its records of those steps and
// flushes their folder before it takes the first of them.
TEST_F(RunRecords, EachRecordIsOnTheDiskBeforeTheStepsItAnnounces) {
    both_in_step();
    write_file(b_.knowledge / "deep" / "er" / "new.md", "nested\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    write_file(a_.files / "notes.md", "one\ntwo\nfrom a\n");

    RecordFlushWatcher watcher(a_.folder());
    MappedSyncSettings settings = settings_;
    settings.file_ops = &watcher;
    support::SecretBuffer secret(token);
    auto r = sync_mapped_workspace(a_.data_root, a_.config, secret, settings);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::UploadedAndDownloaded);
    EXPECT_EQ(read_file(a_.knowledge / "deep" / "er" / "new.md"), "nested\n");
    const std::set<std::string> written = watcher.records_written();
    EXPECT_TRUE(written.contains("copies.json"));
    EXPECT_TRUE(written.contains("baseline.received.json"));
    EXPECT_EQ(watcher.early_steps(), std::vector<std::string>{});
}

// A kill right after a downloaded file took its name, before the run could note that it
// landed, then the other device changes that file again: the intended step written before the
// download counts, since the local file holds exactly its version, so the new version simply
// comes down and the user's own edits still go up.
TEST_F(RunRecords, ADownloadThatLandedBeforeItsRecordCountsWhereTheFileHoldsIt) {
    both_in_step();
    write_file(b_.knowledge / "glossary.md", "term\nfrom b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    ASSERT_TRUE(sync_killed(
        a_, [](Op op, std::string_view name) { return op == Op::Rename && name == "glossary.md"; },
        Stop::AfterCall));
    ASSERT_EQ(read_file(a_.knowledge / "glossary.md"), "term\nfrom b\n");

    write_file(b_.knowledge / "glossary.md", "term\nfrom b\nagain\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    write_file(a_.files / "notes.md", "one\ntwo\nedited on a\n");
    auto r = sync(a_);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::UploadedAndDownloaded) << r->message;
    EXPECT_TRUE(a_.batches().empty());
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term\nfrom b\nagain\n");
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nedited on a\n");
}

// The same record, for a download whose file never took its name (killed before the rename):
// the local file holds the old version, so the step does not count and the newer remote
// version comes down over it.
TEST_F(RunRecords, ADownloadKilledBeforeItLandedDoesNotCount) {
    both_in_step();
    write_file(b_.knowledge / "glossary.md", "term\nfrom b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    ASSERT_TRUE(sync_killed(
        a_, [](Op op, std::string_view name) { return op == Op::Rename && name == "glossary.md"; },
        Stop::BeforeCall));
    ASSERT_EQ(read_file(a_.knowledge / "glossary.md"), "term\n");

    write_file(b_.knowledge / "glossary.md", "term\nfrom b\nagain\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    auto r = sync(a_);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::Downloaded) << r->message;
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term\nfrom b\nagain\n");
    EXPECT_EQ(hidden_names(a_.knowledge), std::vector<std::string>{});
}

// A kill after the new baseline was saved and before the received record went leaves a record
// of the baseline before: it is stale, and the user's next edit of the file it names is a
// change of the local side alone.
TEST_F(RunRecords, ARecordOlderThanTheBaselineIsIgnored) {
    both_in_step();
    ASSERT_NO_FATAL_FAILURE(download_then_remote_moves());
    write_file(a_.knowledge / "glossary.md", "term\nfrom b\nedited on a\n");
    ASSERT_TRUE(sync_killed(
        a_,
        [](Op op, std::string_view name) {
            return op == Op::Unlink && name == "baseline.received.json";
        },
        Stop::BeforeCall));
    ASSERT_TRUE(fs::exists(received_record()));
    ASSERT_EQ(remote_file("knowledge/glossary.md"), "term\nfrom b\nedited on a\n");

    write_file(a_.knowledge / "glossary.md", "term\nfrom b\nedited on a\nand again\n");
    auto r = sync(a_);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::Uploaded) << r->message;
    EXPECT_TRUE(a_.batches().empty());
    EXPECT_EQ(remote_file("knowledge/glossary.md"), "term\nfrom b\nedited on a\nand again\n");
    EXPECT_FALSE(fs::exists(received_record()));
}

// A worktree made before conversions were turned off holds its files with the CRLF line ends its
// checkouts gave them, and so do the mapped folders and the baseline. Writing the worktree again
// as the repository holds it must not turn the user's edits since into changes of both sides:
// the baseline is carried over to the repository's bytes, so an edited file goes up and the
// untouched ones come down as the repository holds them.
TEST_F(RunRecords, AnOlderWorktreesConvertedFilesCarryTheBaselineOver) {
    write_file(a_.files / "notes.md", "one\ntwo\n");
    write_file(a_.files / "keep.md", "keep\nme\n");
    write_file(a_.knowledge / "glossary.md", "term\n");
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
    push_from_elsewhere("printf '* text eol=crlf\\n' > .gitattributes");
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);

    // What an older version of the program left: no attributes file of the engine's, the
    // tracked files checked out converted, and the same bytes in the folders and the baseline.
    fs::remove(a_.worktree() / ".git" / "info" / "attributes");
    const std::map<std::string, std::string> converted = {
        {"project-files/notes.md", "one\r\ntwo\r\n"},
        {"project-files/keep.md", "keep\r\nme\r\n"},
        {"knowledge/glossary.md", "term\r\n"},
    };
    for (const auto& [path, text] : converted) {
        fs::remove(a_.worktree() / path);
    }
    sh_ok("git checkout -- project-files knowledge", a_.worktree());
    auto baseline = support::json::parse_strict(read_file(a_.baseline_file()));
    ASSERT_TRUE(baseline);
    for (const auto& [path, text] : converted) {
        ASSERT_EQ(read_file(a_.worktree() / path), text) << "the checkout did not convert";
        const bool files = path.starts_with("project-files/");
        const std::string inside = path.substr(path.find('/') + 1);
        write_file((files ? a_.files : a_.knowledge) / inside, text);
        (*baseline)["mappings"][files ? "files" : "knowledge"][inside] = *support::sha256(text);
    }
    write_file(a_.baseline_file(),
               *support::json::write_pretty(*baseline, support::json::FinalNewline::Yes));

    write_file(a_.files / "notes.md", "one\r\ntwo\r\nedited\r\n");
    auto r = sync(a_);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::UploadedAndDownloaded) << r->message;
    EXPECT_TRUE(a_.batches().empty());
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\r\ntwo\r\nedited\r\n");
    EXPECT_EQ(read_file(a_.files / "keep.md"), "keep\nme\n");
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term\n");
    EXPECT_FALSE(fs::exists(a_.folder() / "baseline.converted.json"));
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
}

// What damaged a record: a torn write, a bad disk, another program.
struct Damage {
    const char* name;
    std::function<void(const fs::path& record)> apply;
};

// A genuine record, changed without its own check following.
std::function<void(const fs::path&)> edited(std::function<void(support::json::Value&)> change) {
    return [change = std::move(change)](const fs::path& record) {
        auto value = support::json::parse_strict(read_file(record));
        ASSERT_TRUE(value);
        change(*value);
        write_file(record, *support::json::write_compact(*value));
    };
}

const std::vector<Damage>& damages() {
    static const std::vector<Damage> all = {
        {"garbage", [](const fs::path& r) { write_file(r, "\x01\x02 not json {"); }},
        {"truncated",
         [](const fs::path& r) {
             const std::string text = read_file(r);
             write_file(r, text.substr(0, text.size() / 2));
         }},
        {"empty", [](const fs::path& r) { write_file(r, ""); }},
        {"a version that is no hash", edited([](support::json::Value& v) {
             v["content"]["landed"]["files"]["notes.md"] = "not a hash";
         })},
        {"another file's hash", edited([](support::json::Value& v) {
             v["content"]["landed"]["files"]["notes.md"] = *support::sha256("term\nfrom b\n");
         })},
        {"a list where the steps were", edited([](support::json::Value& v) {
             v["content"]["landed"] = support::json::Value::array();
         })},
        {"a name that climbs out of its folder", edited([](support::json::Value& v) {
             v["content"]["landed"]["files"]["../notes.md"] = *support::sha256("one\ntwo\n");
         })},
        {"a folder in its place",
         [](const fs::path& r) {
             fs::remove(r);
             fs::create_directories(r / "inside");
         }},
        {"a link to a sound copy in its place",
         [](const fs::path& r) {
             const fs::path copy = r.parent_path().parent_path() / "received-copy.json";
             fs::copy_file(r, copy, fs::copy_options::overwrite_existing);
             fs::remove(r);
             fs::create_symlink(copy, r);
         }},
    };
    return all;
}

class DamagedRecord : public RunRecords, public ::testing::WithParamInterface<std::size_t> {};

// A damaged received record is set aside whole and the run goes on as a run without it does:
// here the glossary a received holds what the repository holds, so only a's own edit of the
// notes goes up and b's new file comes down, whatever the damage says about the notes.
TEST_P(DamagedRecord, IsSetAsideAndTheRunGoesOnWithoutIt) {
    const Damage& damage = damages()[GetParam()];
    SCOPED_TRACE(damage.name);
    both_in_step();
    ASSERT_NO_FATAL_FAILURE(download_then_remote_moves());
    damage.apply(received_record());

    auto r = sync(a_);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::UploadedAndDownloaded) << r->message;
    EXPECT_TRUE(a_.batches().empty());
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nfrom a\n");
    EXPECT_EQ(read_file(a_.files / "other.md"), "b again\n");
    EXPECT_FALSE(fs::exists(received_record()));
    EXPECT_EQ(set_aside("baseline.received.json").size(), 1u);
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedRecord,
                         ::testing::Range<std::size_t>(0, damages().size()));

// Each damaged form, and the record gone, before device b changes the file a received once
// more: without the record, a's received version differs from the baseline as the remote's
// does, but the repository's own history held it since the baseline, so it is no edit of a's.
// The new version comes down and a's own edit goes up, in one run, nothing staged.
class LostReceivedRecord : public RunRecords, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LostReceivedRecord, TheRepositorysHistoryTellsAReceivedVersionFromAnEdit) {
    const bool missing = GetParam() == damages().size();
    SCOPED_TRACE(missing ? "missing" : damages()[GetParam()].name);
    both_in_step();
    ASSERT_NO_FATAL_FAILURE(download_then_remote_moves());
    if (missing) {
        fs::remove(received_record());
    } else {
        damages()[GetParam()].apply(received_record());
    }
    write_file(b_.knowledge / "glossary.md", "term\nfrom b\nagain\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    write_file(a_.files / "notes.md", "one\ntwo\nfrom a\nedited again\n");

    auto r = sync(a_);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::UploadedAndDownloaded) << r->message;
    EXPECT_TRUE(a_.batches().empty());
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term\nfrom b\nagain\n");
    EXPECT_EQ(read_file(a_.files / "other.md"), "b again\n");
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nfrom a\nedited again\n");
    EXPECT_EQ(remote_file("knowledge/glossary.md"), "term\nfrom b\nagain\n");
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
}

INSTANTIATE_TEST_SUITE_P(DamagedOrMissing, LostReceivedRecord,
                         ::testing::Range<std::size_t>(0, damages().size() + 1));

// A record whose text another program laid out again (an editor's pretty print) holds what it
// held: it is read, not set aside, and consumed by the run as an untouched one is.
TEST_F(RunRecords, ARecordLaidOutAgainIsStillRead) {
    both_in_step();
    ASSERT_NO_FATAL_FAILURE(download_then_remote_moves());
    auto value = support::json::parse_strict(read_file(received_record()));
    ASSERT_TRUE(value);
    write_file(received_record(),
               *support::json::write_pretty(*value, support::json::FinalNewline::Yes));

    auto r = sync(a_);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::UploadedAndDownloaded) << r->message;
    EXPECT_EQ(set_aside("baseline.received.json"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(received_record()));
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nfrom a\n");
}

// The commit of a run that both uploads and downloads names only what it uploads: what came
// down is already in the repository. The activity record's review keeps both.
TEST_F(RunRecords, ACommitMessageNamesOnlyTheFilesItsCommitChanges) {
    both_in_step();
    write_file(b_.knowledge / "glossary.md", "term\nfrom b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    write_file(a_.files / "notes.md", "one\ntwo\nfrom a\n");
    auto r = sync_ok(a_);
    ASSERT_EQ(r.outcome, Outcome::UploadedAndDownloaded);
    const std::string message = remote_message();
    EXPECT_NE(message.find("project-files/notes.md"), std::string::npos) << message;
    EXPECT_EQ(message.find("knowledge/glossary.md"), std::string::npos) << message;
    ASSERT_TRUE(r.review);
    std::string reviewed;
    for (const change_review::ChangeEvidence& item : r.review->evidence) {
        reviewed += item.path + "\n";
    }
    EXPECT_NE(reviewed.find("knowledge/glossary.md"), std::string::npos) << reviewed;
    EXPECT_NE(reviewed.find("project-files/notes.md"), std::string::npos) << reviewed;
}

}  // namespace
}  // namespace kestravon::mapped_sync
