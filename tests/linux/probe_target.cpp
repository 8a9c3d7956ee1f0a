// A process for the Linux tests to find and end. Copies of it run under the
// names the cases need.
//
//   probe_target [READY_FD [COMM]]
//
// Sets its comm to COMM when given, writes a byte to READY_FD once it runs,
// then waits two minutes and exits with 0, so that none outlives a broken
// test run.
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc > 2)
        prctl(PR_SET_NAME, argv[2], 0, 0, 0);
    if (argc > 1) {
        int fd = atoi(argv[1]);
        if (write(fd, "r", 1) != 1)
            return 1;
        close(fd);
    }
    struct timespec rest = {120, 0};
    while (nanosleep(&rest, &rest) != 0) {
    }
    return 0;
}
