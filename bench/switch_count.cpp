// Runs a command as a compiler driver's -wrapper does, and appends to the file $SWITCH_COUNTS a line of
// the command's name and how many times the kernel switched it out, voluntarily and not: its slices,
// less one, whoever watches it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    const char *counts = std::getenv("SWITCH_COUNTS");
    if (argc < 2 || counts == nullptr) {
        std::fprintf(stderr, "usage: SWITCH_COUNTS=FILE switch_count COMMAND [ARG...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) {
        std::perror("switch_count");
        return 2;
    }
    const char *slash = std::strrchr(argv[1], '/');
    if (std::FILE *out = std::fopen(counts, "a")) {
        std::fprintf(out, "%s %ld %ld\n", slash != nullptr ? slash + 1 : argv[1], usage.ru_nvcsw, usage.ru_nivcsw);
        std::fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
