// Times commands side by side: each round runs every command once, in
// turn, so that whatever the machine does meanwhile weighs on all of them
// alike. Prints a line per run: the command's number (from 0), the round,
// its wall time and its CPU time (user and system, of it and of every
// process of its that it waited for) in microseconds, and its exit status.
//
//   timing ROUNDS [--on-cpu N] COMMAND [ARG...] [-- [--on-cpu N] COMMAND [ARG...]]...
//
// A command given --on-cpu runs on that processor alone, as taskset -c N
// runs it, but without a taskset of its own to start. Each command runs
// with its output thrown away; a first round, not printed, warms the
// caches.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <vector>

extern char **environ;

static long long NowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static long long Us(const struct timeval &tv)
{
    return tv.tv_sec * 1000000LL + tv.tv_usec;
}

struct Command {
    std::vector<char *> argv;
    // The processor it runs on alone; -1 for any.
    int cpu = -1;
};

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: timing ROUNDS [--on-cpu N] COMMAND [ARG...] [-- [--on-cpu N] COMMAND [ARG...]]...\n");
        return 2;
    }
    const int rounds = atoi(argv[1]);
    std::vector<Command> commands(1);
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            commands.back().argv.push_back(nullptr);
            commands.emplace_back();
        } else if (commands.back().argv.empty() && strcmp(argv[i], "--on-cpu") == 0 && i + 1 < argc) {
            commands.back().cpu = atoi(argv[++i]);
        } else {
            commands.back().argv.push_back(argv[i]);
        }
    }
    commands.back().argv.push_back(nullptr);

    cpu_set_t any;
    if (sched_getaffinity(0, sizeof any, &any) != 0) {
        perror("timing: sched_getaffinity");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int round = -1; round < rounds; ++round) {
        for (size_t c = 0; c < commands.size(); ++c) {
            // The child takes our affinity: ours is set for it, and back.
            cpu_set_t one;
            CPU_ZERO(&one);
            if (commands[c].cpu >= 0)
                CPU_SET(commands[c].cpu, &one);
            if (commands[c].cpu >= 0 && sched_setaffinity(0, sizeof one, &one) != 0) {
                fprintf(stderr, "timing: cannot run on processor %d\n", commands[c].cpu);
                return 2;
            }
            long long start = NowUs();
            pid_t pid;
            int wstatus = 0;
            struct rusage usage = {};
            if (posix_spawnp(&pid, commands[c].argv[0], &actions, nullptr, commands[c].argv.data(), environ) != 0) {
                fprintf(stderr, "timing: cannot run %s\n", commands[c].argv[0]);
                return 2;
            }
            wait4(pid, &wstatus, 0, &usage);
            long long us = NowUs() - start;
            if (commands[c].cpu >= 0)
                sched_setaffinity(0, sizeof any, &any);
            if (round >= 0)
                printf("%zu %d %lld %lld %d\n", c, round, us, Us(usage.ru_utime) + Us(usage.ru_stime),
                       WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus));
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return 0;
}
