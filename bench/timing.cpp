// Times commands side by side: each round runs every command once, in
// turn, so that whatever the machine does meanwhile weighs on all of them
// alike. Prints a line per run: the command's number (from 0), the round,
// its wall time in microseconds, and its exit status.
//
//   timing ROUNDS COMMAND [ARG...] [-- COMMAND [ARG...]]...
//
// Each command runs with its output thrown away; a first round, not
// printed, warms the caches.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: timing ROUNDS COMMAND [ARG...] [-- COMMAND [ARG...]]...\n");
        return 2;
    }
    const int rounds = atoi(argv[1]);
    std::vector<std::vector<char *>> commands(1);
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            commands.back().push_back(nullptr);
            commands.emplace_back();
        } else {
            commands.back().push_back(argv[i]);
        }
    }
    commands.back().push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int round = -1; round < rounds; ++round) {
        for (size_t c = 0; c < commands.size(); ++c) {
            long long start = NowUs();
            pid_t pid;
            int wstatus = 0;
            if (posix_spawnp(&pid, commands[c][0], &actions, nullptr, commands[c].data(), environ) != 0) {
                fprintf(stderr, "timing: cannot run %s\n", commands[c][0]);
                return 2;
            }
            waitpid(pid, &wstatus, 0);
            long long us = NowUs() - start;
            if (round >= 0)
                printf("%zu %d %lld %d\n", c, round, us, WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus));
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return 0;
}
