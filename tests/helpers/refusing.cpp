// Runs a command with some system calls refused, as a seccomp filter or a container's profile may
// refuse them: refusing CALL[,CALL...] COMMAND [ARG...], each call named as in syscalls(2) among
// those the tests refuse. The filter holds for the command and everything it starts; every other
// system call is let through, and a refused one fails with EPERM.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Call {
    const char *name;
    long number;
};
constexpr Call refusable[] = {
    {"perf_event_open", SYS_perf_event_open}, {"bpf", SYS_bpf}, {"mount", SYS_mount}, {"unshare", SYS_unshare},
    {"epoll_create1", SYS_epoll_create1},
};

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: refusing CALL[,CALL...] COMMAND [ARG...]\n");
        return 2;
    }
    // A call of another architecture's numbering is let through: the commands here are native.
    std::vector<sock_filter> program{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    std::istringstream names(argv[1]);
    for (std::string name; std::getline(names, name, ',');) {
        const Call *call = nullptr;
        for (const Call &known : refusable) {
            call = name == known.name ? &known : call;
        }
        if (call == nullptr) {
            std::fprintf(stderr, "refusing: %s is not a call it refuses\n", name.c_str());
            return 2;
        }
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call->number), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::perror("seccomp");
        return 2;
    }
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    return 127;
}
