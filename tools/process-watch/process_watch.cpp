#include "process_watch.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <fstream>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace process_watch {
namespace {

std::string process_path(pid_t pid)
{
    return "/proc/" + std::to_string(pid) + "/";
}

std::string task_path(pid_t pid, pid_t thread, const char *file)
{
    return process_path(pid) + "task/" + std::to_string(thread) + "/" + file;
}

// The numbers of the system calls looked for. A 32-bit program, as a Windows one under Wine is,
// numbers them its own way.
struct CallNumbers {
    long read;
    long nanosleep;
    long clock_nanosleep;
};
constexpr CallNumbers native_calls{SYS_read, SYS_nanosleep, SYS_clock_nanosleep};
constexpr CallNumbers calls_32_bit{3, 162, 267};

// From the class byte of the ELF header of the program the process runs.
const CallNumbers &calls_of(pid_t pid)
{
    constexpr std::size_t class_at = 4;
    constexpr char class_32_bit = 1;
    std::ifstream program(process_path(pid) + "exe", std::ios::binary);
    char header[class_at + 1] = {};
    return program.read(header, sizeof header) && header[class_at] == class_32_bit ? calls_32_bit : native_calls;
}

struct SystemCall {
    long number = -1;  // -1 while the thread runs, or once it has ended
    long first_argument = -1;
};

SystemCall system_call_of(pid_t pid, pid_t thread)
{
    std::ifstream state(task_path(pid, thread, "syscall"));
    SystemCall call;
    std::string first_argument;
    if (state >> call.number >> first_argument) {
        call.first_argument = std::strtol(first_argument.c_str(), nullptr, 16);
    }
    return call;
}

std::string link_target(const std::string &path)
{
    char target[PATH_MAX];
    const ssize_t size = readlink(path.c_str(), target, sizeof target);
    return size < 0 ? "" : std::string(target, static_cast<std::size_t>(size));
}

}  // namespace

std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> threads;
    DIR *tasks = opendir((process_path(pid) + "task").c_str());
    if (tasks == nullptr) {
        return threads;
    }
    while (const dirent *entry = readdir(tasks)) {
        const pid_t thread = static_cast<pid_t>(std::atoi(entry->d_name));
        if (thread > 0) {
            threads.push_back(thread);
        }
    }
    closedir(tasks);
    return threads;
}

std::string status_field(pid_t pid, pid_t thread, std::string_view name)
{
    std::ifstream status(task_path(pid, thread, "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
            const std::size_t start = line.find_first_not_of(" \t", name.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

std::string processors_of(pid_t pid, pid_t thread)
{
    return status_field(pid, thread, "Cpus_allowed_list");
}

bool waiting_for_input(pid_t pid)
{
    const SystemCall call = system_call_of(pid, pid);
    const std::string descriptors = process_path(pid) + "fd/";
    // A runtime may read standard input through a copy of its descriptor, as Wine's does.
    return call.number == calls_of(pid).read &&
           link_target(descriptors + std::to_string(call.first_argument)) == link_target(descriptors + "0");
}

bool sleeping(pid_t pid, pid_t thread)
{
    const long number = system_call_of(pid, thread).number;
    const CallNumbers &calls = calls_of(pid);
    return number == calls.nanosleep || number == calls.clock_nanosleep;
}

}  // namespace process_watch
