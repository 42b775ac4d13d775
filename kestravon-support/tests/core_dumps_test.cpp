// Children of this test crash on purpose in folders of their own, with core files allowed;
// their cores are looked through for the token they held.
#include "kestravon/support/core_dumps.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kestravon/testing/core_files.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::support {
namespace {

namespace fs = std::filesystem;

enum class Guard { None, Forbidden };
enum class Crasher { Itself, ProgramItStarts };

// Forks a child in `folder` that holds `secret`, forbids core dumps when told to, and then
// either crashes itself or starts a shell that reads the secret on its standard input (as Git
// reads the token) and crashes. The signal that ended the child.
int crash(const fs::path& folder, const std::string& secret, Guard guard, Crasher crasher) {
    int input[2];
    if (::pipe(input) != 0) {
        return -1;
    }
    const std::string where = folder.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (::chdir(where.c_str()) != 0) {
            ::_exit(100);
        }
        if (guard == Guard::Forbidden && !forbid_core_dumps()) {
            ::_exit(101);
        }
        if (crasher == Crasher::ProgramItStarts) {
            ::dup2(input[0], 0);
            ::close(input[0]);
            ::close(input[1]);
            ::execl("/bin/sh", "sh", "-c", "read token; kill -SEGV $$",
                    static_cast<char*>(nullptr));
            ::_exit(102);
        }
        volatile char held[64] = {};
        for (std::size_t i = 0; i < secret.size() && i < sizeof held; ++i) {
            held[i] = secret[i];
        }
        ::raise(SIGQUIT);
        ::_exit(103);
    }
    ::close(input[0]);
    const std::string line = secret + "\n";
    if (pid > 0 && crasher == Crasher::ProgramItStarts) {
        (void)!::write(input[1], line.data(), line.size());
    }
    ::close(input[1]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) {
        return -1;
    }
    return WTERMSIG(status);
}

TEST(CoreDumps, AProcessThatForbidsThemLeavesNoCoreNorDoesAProgramItStarts) {
    if (auto why = kestravon::testing::core_files_unavailable()) {
        GTEST_SKIP() << *why;
    }
    kestravon::testing::TempDir dir;
    const kestravon::testing::CoreFilesAllowed allowed;
    const std::string secret = "gho_coresentinel0123456789";
    struct Case {
        const char* name;
        Guard guard;
        Crasher crasher;
        int signal;
    };
    const Case cases[] = {
        {"itself", Guard::None, Crasher::Itself, SIGQUIT},
        {"program", Guard::None, Crasher::ProgramItStarts, SIGSEGV},
        {"itself-guarded", Guard::Forbidden, Crasher::Itself, SIGQUIT},
        {"program-guarded", Guard::Forbidden, Crasher::ProgramItStarts, SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / c.name;
        fs::create_directories(folder);
        ASSERT_EQ(crash(folder, secret, c.guard, c.crasher), c.signal);
        const auto cores = kestravon::testing::cores_in(folder, secret);
        if (c.guard == Guard::None) {
            // Without the guard the crash writes a core with the secret in it: the setup works.
            if (cores.all.empty()) {
                GTEST_SKIP() << "no core file was written for an unguarded crash";
            }
            EXPECT_FALSE(cores.holding_secret.empty());
        } else {
            EXPECT_TRUE(cores.all.empty());
        }
    }
}

TEST(CoreDumps, TheGuardMarksTheProcessAndItsLimit) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = static_cast<bool>(forbid_core_dumps());
        ok = ok && ::prctl(PR_GET_DUMPABLE) == 0;
        rlimit limit{};
        ok = ok && ::getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0 &&
             limit.rlim_max == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kestravon::support
