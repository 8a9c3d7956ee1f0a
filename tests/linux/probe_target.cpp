// A process for the Linux tests to find and end. Copies of it run under the
// names the cases need.
//
//   probe_target [WORD...] [--leave-main] [--heavy] [--map-arguments FILE] [READY_FD [COMM [ARGV0]]]
//
// Sets its comm to COMM when given and not empty, and rewrites its first
// argument to ARGV0 when given; writes a byte to READY_FD once it runs, then
// waits two minutes and exits with 0, so that none outlives a broken test
// run. Words before READY_FD that are none of its own options are passed
// over: a script's path, which it is given as an interpreter (after
// "--script" where the script's first line is
// "#!/path/probe_target --script"), or the options of a program it stands
// for (tail -f). With --leave-main, a second thread waits while the first
// ends.
// With --heavy, it holds 256 MB, which the kernel takes tens of milliseconds
// to free when it ends, so that an end is seen to take time. With
// --map-arguments, it maps FILE over the whole pages that its arguments'
// text holds (a long word among them gives it some), and touches them no
// more: where FILE lies on a file system that never answers a read, a read
// of its command line would wait for ever.
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static void *Wait(void *)
{
    struct timespec rest = {120, 0};
    while (nanosleep(&rest, &rest) != 0) {
    }
    exit(0);
}

int main(int argc, char *argv[])
{
    char **args = argv + 1;
    int nArgs = argc - 1;
    bool bLeaveMain = false;
    const char *szMapped = nullptr;
    for (; nArgs > 0 && (args[0][0] == '\0' || strspn(args[0], "0123456789") != strlen(args[0])); ++args, --nArgs) {
        if (strcmp(args[0], "--leave-main") == 0) {
            bLeaveMain = true;
        } else if (strcmp(args[0], "--map-arguments") == 0 && nArgs > 1) {
            szMapped = args[1];
            ++args;
            --nArgs;
        } else if (strcmp(args[0], "--heavy") == 0) {
            const size_t cb = 256 << 20;
            void *p = mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED)
                return 1;
            memset(p, 1, cb);
        }
    }
    if (nArgs > 1 && args[1][0] != '\0')
        prctl(PR_SET_NAME, args[1], 0, 0, 0);
    if (nArgs > 2) {
        // In place, within the room the first argument had.
        size_t cchRoom = strlen(argv[0]), cch = strlen(args[2]);
        memset(argv[0], 0, cchRoom);
        memcpy(argv[0], args[2], cch < cchRoom ? cch : cchRoom);
    }
    pthread_t thread;
    if (bLeaveMain && pthread_create(&thread, nullptr, Wait, nullptr) != 0)
        return 1;
    int fdReady = nArgs > 0 ? atoi(args[0]) : -1;
    if (szMapped != nullptr) {
        const uintptr_t cbPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t from = (reinterpret_cast<uintptr_t>(argv[0]) + cbPage - 1) & ~(cbPage - 1);
        const uintptr_t to = reinterpret_cast<uintptr_t>(argv[argc - 1] + strlen(argv[argc - 1])) & ~(cbPage - 1);
        int fd = open(szMapped, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || to <= from ||
            mmap(reinterpret_cast<void *>(from), to - from, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED)
            return 1;
        close(fd);
    }
    if (fdReady >= 0) {
        if (write(fdReady, "r", 1) != 1)
            return 1;
        close(fdReady);
    }
    if (bLeaveMain)
        pthread_exit(nullptr);
    Wait(nullptr);
}
