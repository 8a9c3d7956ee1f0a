// What each read of /proc costs, per process listed: the reads the tool
// makes, and the ways of reading less that a scan could take instead.
// Each way runs over every process in turn, round after round, so that
// what the machine does meanwhile weighs on all alike; prints the median
// of each as a row of a Markdown table, "| way | µs per process |".
//
//   bench_reads ROUNDS
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

char g_buf[16384];

// Opens /proc/<id>/szFile, relative to dirfd when it is a descriptor of
// /proc/<id>, reads it once and closes it.
void ReadFile(int id, int dirfd, const char *szFile, size_t cb)
{
    char szPath[64];
    if (dirfd < 0)
        snprintf(szPath, sizeof szPath, "/proc/%d/%s", id, szFile);
    int fd = openat(dirfd < 0 ? AT_FDCWD : dirfd, dirfd < 0 ? szPath : szFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (cb > 0 && read(fd, g_buf, cb) < 0)
        g_buf[0] = '\0';
    close(fd);
}

void ReadExe(int id, int dirfd)
{
    char szPath[64];
    snprintf(szPath, sizeof szPath, "/proc/%d/exe", id);
    if (readlinkat(dirfd < 0 ? AT_FDCWD : dirfd, dirfd < 0 ? szPath : "exe", g_buf, sizeof g_buf) < 0)
        g_buf[0] = '\0';
}

void Comm(int id) { ReadFile(id, -1, "comm", 63); }
void Exe(int id) { ReadExe(id, -1); }
void CommandLine(int id) { ReadFile(id, -1, "cmdline", sizeof g_buf); }
void OpenCommandLine(int id) { ReadFile(id, -1, "cmdline", 0); }
void Stat(int id) { ReadFile(id, -1, "stat", 1023); }

// The tool's three, by path.
void ThreeByPath(int id)
{
    Exe(id);
    Comm(id);
    CommandLine(id);
}

// The same through a descriptor of /proc/<id>.
void ThreeThroughFolder(int id)
{
    char szDir[32];
    snprintf(szDir, sizeof szDir, "/proc/%d", id);
    int dirfd = openat(AT_FDCWD, szDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return;
    ReadExe(id, dirfd);
    ReadFile(id, dirfd, "comm", 63);
    ReadFile(id, dirfd, "cmdline", sizeof g_buf);
    close(dirfd);
}

// The stat in place of comm, whose command line's length lets a short one
// go unread: where every one does.
void StatAndExe(int id)
{
    Exe(id);
    Stat(id);
}

const struct {
    const char *szWhat;
    void (*pfn)(int);
} kWays[] = {
    {"`comm`: open, read, close", Comm},
    {"executable's link: readlink", Exe},
    {"command line: open, read, close", CommandLine},
    {"command line: open and close alone", OpenCommandLine},
    {"`stat`: open, read, close", Stat},
    {"the tool's three, by path", ThreeByPath},
    {"the same through an `O_PATH` descriptor of `/proc/<id>`", ThreeThroughFolder},
    {"`stat` in place of `comm`, and no command line", StatAndExe},
};

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

} // namespace

int main(int argc, char *argv[])
{
    int cRounds = argc > 1 ? atoi(argv[1]) : 0;
    std::vector<int> ids;
    DIR *d = opendir("/proc");
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
        if (atoi(e->d_name) > 0)
            ids.push_back(atoi(e->d_name));
    if (d != nullptr)
        closedir(d);
    if (cRounds < 1 || ids.empty()) {
        fprintf(stderr, "usage: bench_reads ROUNDS\n");
        return 2;
    }
    const size_t cWays = sizeof kWays / sizeof kWays[0];
    std::vector<std::vector<double>> times(cWays);
    // A first round warms the caches of /proc; it is not counted.
    for (int round = 0; round <= cRounds; ++round)
        for (size_t i = 0; i < cWays; ++i) {
            double start = Now();
            for (int id : ids)
                kWays[i].pfn(id);
            if (round > 0)
                times[i].push_back((Now() - start) / static_cast<double>(ids.size()));
        }
    for (size_t i = 0; i < cWays; ++i) {
        std::sort(times[i].begin(), times[i].end());
        printf("| %s | %.1f |\n", kWays[i].szWhat, times[i][times[i].size() / 2]);
    }
    return 0;
}
