// A program that maps fresh memory and touches each page of it, in a few threads, so that its time
// goes to the kernel's page faults; then gives it back and does it again. Usage: fresh_memory MB ROUNDS
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fresh_memory MB ROUNDS\n");
        return 2;
    }
    constexpr std::size_t threads = 4;
    const std::size_t bytes = std::strtoul(argv[1], nullptr, 10) << 20U;
    const long rounds = std::atol(argv[2]);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<std::thread> touching;
    for (std::size_t each = 0; each < threads; ++each) {
        touching.emplace_back([&] {
            for (long round = 0; round < rounds; ++round) {
                void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (memory == MAP_FAILED) {
                    std::perror("mmap");
                    std::exit(1);
                }
                for (std::size_t at = 0; at < bytes; at += page) {
                    static_cast<volatile char *>(memory)[at] = 1;
                }
                munmap(memory, bytes);
            }
        });
    }
    for (std::thread &thread : touching) {
        thread.join();
    }
    return 0;
}
