// A process for the Linux tests to find and end. Copies of it run under the
// names the cases need.
//
//   probe_target [--script SCRIPT | SCRIPT] [--leave-main] [--heavy] [READY_FD [COMM [ARGV0]]]
//
// Sets its comm to COMM when given and not empty, and rewrites its first
// argument to ARGV0 when given; writes a byte to READY_FD once it runs, then
// waits two minutes and exits with 0, so that none outlives a broken test
// run. As the interpreter of a script whose first line is
// "#!/path/probe_target --script", it is given the script's path after that
// argument; as one started by hand, or through env, first. With --leave-main, a second thread waits while the first ends.
// With --heavy, it holds 256 MB, which the kernel takes tens of milliseconds
// to free when it ends, so that an end is seen to take time.
#include <pthread.h>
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
    // A first argument that is no number and no option is a script's path.
    if (nArgs >= 1 && args[0][0] != '-' && strspn(args[0], "0123456789") != strlen(args[0])) {
        args += 1;
        nArgs -= 1;
    }
    for (;;) {
        if (nArgs >= 2 && strcmp(args[0], "--script") == 0) {
            args += 2;
            nArgs -= 2;
        } else if (nArgs >= 1 && strcmp(args[0], "--leave-main") == 0) {
            bLeaveMain = true;
            args += 1;
            nArgs -= 1;
        } else if (nArgs >= 1 && strcmp(args[0], "--heavy") == 0) {
            const size_t cb = 256 << 20;
            void *p = mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED)
                return 1;
            memset(p, 1, cb);
            args += 1;
            nArgs -= 1;
        } else {
            break;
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
    if (nArgs > 0) {
        int fd = atoi(args[0]);
        if (write(fd, "r", 1) != 1)
            return 1;
        close(fd);
    }
    if (bLeaveMain)
        pthread_exit(nullptr);
    Wait(nullptr);
}
