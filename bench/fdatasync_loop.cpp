// A program that writes a block to a file and asks for it to reach the disk, over and over: its
// waits are the disk's. Usage: fdatasync_loop FILE TIMES
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fdatasync_loop FILE TIMES\n");
        return 2;
    }
    const int file = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) {
        std::perror(argv[1]);
        return 1;
    }
    constexpr off_t block = 4096;
    const std::vector<char> bytes(static_cast<std::size_t>(block), 'x');
    for (long time = 0, times = std::atol(argv[2]); time < times; ++time) {
        if (pwrite(file, bytes.data(), bytes.size(), (time % 16) * block) < 0 || fdatasync(file) != 0) {
            std::perror(argv[1]);
            return 1;
        }
    }
    close(file);
    return 0;
}
