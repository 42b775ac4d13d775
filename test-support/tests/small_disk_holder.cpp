// small_disk_holder <folder>: mounts a small disk over the folder as a test would and holds it
// until it is killed. It prints what a program it starts sees at the folder (the file system's
// type), then "mounted"; "unavailable" alone when this process may not mount.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "kestravon/testing/small_disk.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: small_disk_holder <folder>\n", stderr);
        return 2;
    }
    auto disk = kestravon::testing::SmallDisk::mount(argv[1], 64 * 1024);
    if (!disk) {
        std::puts("unavailable");
        return 0;
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/usr/bin/stat", "stat", "--file-system", "--format=%T", argv[1],
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return 1;
    }
    std::puts("mounted");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
