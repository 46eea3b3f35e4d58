#include "proc.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace capture::proc {
namespace {

std::string process_path(pid_t pid)
{
    return "/proc/" + std::to_string(pid) + "/";
}

std::string task_path(pid_t pid, pid_t thread, const char *file)
{
    return process_path(pid) + "task/" + std::to_string(thread) + "/" + file;
}

// Fields of a thread's stat file, counted from 1: its kernel flags, and the processor it last ran on.
constexpr std::size_t first_field_after_name = 3;
constexpr std::size_t flags_field = 9;
constexpr std::size_t last_processor_field = 39;
// And a process's user and system time, of all its threads, in clock ticks.
constexpr std::size_t user_time_field = 14;
constexpr std::size_t system_time_field = 15;
// PF_SIGNALED among the kernel flags: the thread was ended by a signal.
constexpr unsigned long kernel_flag_signaled = 0x400;
// PF_KTHREAD: the task is a kernel thread.
constexpr unsigned long kernel_flag_kernel_thread = 0x00200000;

// The numbers of the system calls looked for. A 32-bit program, as a Windows one under Wine is,
// numbers them its own way.
struct CallNumbers {
    long read;
    long nanosleep;
    long clock_nanosleep;
    long wait4;
    long waitid;
    long waitpid;
};
// x86-64 has no waitpid of its own: its C library's is wait4.
#ifdef SYS_waitpid
constexpr long native_waitpid = SYS_waitpid;
#else
constexpr long native_waitpid = -2;
#endif
constexpr CallNumbers native_calls{SYS_read, SYS_nanosleep, SYS_clock_nanosleep, SYS_wait4, SYS_waitid, native_waitpid};
constexpr CallNumbers calls_32_bit{3, 162, 267, 114, 284, 7};

const CallNumbers &calls_of(pid_t pid)
{
    return runs_32_bit(pid) ? calls_32_bit : native_calls;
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

std::vector<int> parse_processor_list(const std::string &list)
{
    std::vector<int> processors;
    std::istringstream ranges(list);
    for (std::string range; std::getline(ranges, range, ',');) {
        const std::size_t dash = range.find('-');
        const int first = std::atoi(range.c_str());
        const int last = dash == std::string::npos ? first : std::atoi(range.c_str() + dash + 1);
        for (int processor = first; processor <= last; ++processor) {
            processors.push_back(processor);
        }
    }
    return processors;
}

// The fields of a stat file that follow its name, which is in parentheses and may hold spaces: a
// thread's, or a process's.
std::vector<std::string> stat_fields_after_name(const std::string &path)
{
    // A line read, not the stream's buffer: libstdc++'s buffer throws where the task ends in the
    // read (ESRCH), and a stream's own reads only fail.
    std::ifstream stat_file(path);
    std::string stat;
    std::getline(stat_file, stat);
    const std::size_t name_end = stat.rfind(')');
    std::vector<std::string> fields;
    std::istringstream rest(name_end == std::string::npos ? "" : stat.substr(name_end + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

}  // namespace

std::string link_target(const std::string &path)
{
    char target[PATH_MAX];
    const ssize_t size = readlink(path.c_str(), target, sizeof target);
    return size < 0 ? "" : std::string(target, static_cast<std::size_t>(size));
}

DescriptorKind descriptor_kind(unsigned mode, unsigned major)
{
    // The terminals' majors: the virtual consoles and serial lines, /dev/tty and the console, and
    // the pseudo-terminals.
    constexpr unsigned consoles = 4;
    constexpr unsigned tty = 5;
    constexpr unsigned first_pseudo_terminal = 136;
    constexpr unsigned last_pseudo_terminal = 143;
    switch (mode & S_IFMT) {
    case S_IFIFO: return DescriptorKind::pipe;
    case S_IFSOCK: return DescriptorKind::socket;
    case S_IFREG: return DescriptorKind::file;
    case S_IFCHR:
        return major == consoles || major == tty || (major >= first_pseudo_terminal && major <= last_pseudo_terminal)
                   ? DescriptorKind::terminal
                   : DescriptorKind::device;
    case S_IFBLK: return DescriptorKind::device;
    default: return DescriptorKind::other;
    }
}

Descriptor descriptor_at(const std::string &path)
{
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) {
        return {};
    }
    return {descriptor_kind(file.st_mode, major(file.st_rdev)), file.st_dev, file.st_ino};
}

std::vector<Descriptor> streams_of(pid_t pid)
{
    std::vector<Descriptor> streams;
    for (const char *stream : {"0", "1", "2"}) {
        streams.push_back(descriptor_at(process_path(pid) + "fd/" + stream));
    }
    return streams;
}

bool runs_32_bit(pid_t thread)
{
    constexpr std::size_t class_at = 4;
    constexpr char class_32_bit = 1;
    std::ifstream program(process_path(thread) + "exe", std::ios::binary);
    char header[class_at + 1] = {};
    return program.read(header, sizeof header) && header[class_at] == class_32_bit;
}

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

std::vector<pid_t> working_threads(pid_t pid)
{
    std::vector<pid_t> working;
    for (pid_t thread : threads_of(pid)) {
        if (thread != pid && !sleeping(pid, thread)) {
            working.push_back(thread);
        }
    }
    return working;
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

std::vector<int> processors_online()
{
    std::ifstream online("/sys/devices/system/cpu/online");
    std::string list;
    std::getline(online, list);
    return parse_processor_list(list);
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

bool waiting_for_a_child(pid_t pid, pid_t thread)
{
    const long number = system_call_of(pid, thread).number;
    const CallNumbers &calls = calls_of(pid);
    return number == calls.wait4 || number == calls.waitid || number == calls.waitpid;
}

int perf_event_paranoid()
{
    constexpr int upstream_default = 2;
    std::ifstream setting("/proc/sys/kernel/perf_event_paranoid");
    int value = upstream_default;
    setting >> value;
    return value;
}

int ptrace_scope()
{
    std::ifstream setting("/proc/sys/kernel/yama/ptrace_scope");
    int value = 0;
    setting >> value;
    return value;
}

bool capable(int capability)
{
    const pid_t self = getpid();
    const std::uint64_t effective = std::strtoull(status_field(self, self, "CapEff").c_str(), nullptr, 16);
    return ((effective >> capability) & 1U) != 0;
}

bool perfmon_capable()
{
    return capable(capability_perfmon) || capable(capability_sys_admin);
}

ThreadCounts thread_figures(pid_t pid, pid_t thread)
{
    ThreadCounts figures;
    figures.process = pid;
    // The name the thread last gave itself (prctl, pthread_setname_np) or its exec gave it.
    std::getline(std::ifstream(task_path(pid, thread, "comm")), figures.name);
    std::ifstream schedstat(task_path(pid, thread, "schedstat"));
    std::uint64_t cpu_ns = 0;
    std::uint64_t waiting_ns = 0;
    schedstat >> cpu_ns >> waiting_ns >> figures.slices;
    figures.cpu_ms = static_cast<double>(cpu_ns) / nanoseconds_per_millisecond;
    figures.waiting_ms = static_cast<double>(waiting_ns) / nanoseconds_per_millisecond;
    figures.voluntary_switches =
        std::strtoull(status_field(pid, thread, "voluntary_ctxt_switches").c_str(), nullptr, 10);
    figures.involuntary_switches =
        std::strtoull(status_field(pid, thread, "nonvoluntary_ctxt_switches").c_str(), nullptr, 10);
    figures.processors = parse_processor_list(processors_of(pid, thread));
    const std::vector<std::string> stat = stat_fields_after_name(task_path(pid, thread, "stat"));
    const auto field = [&stat](std::size_t number) { return stat[number - first_field_after_name].c_str(); };
    if (stat.size() > last_processor_field - first_field_after_name) {
        figures.last_processor = std::atoi(field(last_processor_field));
        // A thread that a signal ends, as the end of its process ends every other thread, is marked so.
        figures.ended_on_its_own = (std::strtoul(field(flags_field), nullptr, 10) & kernel_flag_signaled) == 0;
    }
    return figures;
}

Lineage lineage_of(pid_t thread)
{
    // Any thread's own folder is there by its id, though only a process's are listed.
    const auto id = [thread](std::string_view field) {
        return static_cast<pid_t>(std::strtol(status_field(thread, thread, field).c_str(), nullptr, 10));
    };
    return {id("Tgid"), id("PPid")};
}

std::optional<ProcessFigures> process_times(pid_t pid)
{
    const std::vector<std::string> fields = stat_fields_after_name(process_path(pid) + "stat");
    if (fields.size() <= system_time_field - first_field_after_name) {
        return std::nullopt;
    }
    constexpr double milliseconds_per_second = 1000;
    const double ms_per_tick = milliseconds_per_second / static_cast<double>(sysconf(_SC_CLK_TCK));
    ProcessFigures figures;
    figures.user_ms = std::stod(fields[user_time_field - first_field_after_name]) * ms_per_tick;
    figures.system_ms = std::stod(fields[system_time_field - first_field_after_name]) * ms_per_tick;
    return figures;
}

OtherTask other_task(pid_t process, pid_t thread)
{
    OtherTask task{process, thread, status_field(process, process, "Name"), status_field(process, thread, "Name"),
                   false};
    const std::vector<std::string> stat = stat_fields_after_name(task_path(process, thread, "stat"));
    if (stat.size() > flags_field - first_field_after_name) {
        const unsigned long flags = std::strtoul(stat[flags_field - first_field_after_name].c_str(), nullptr, 10);
        task.kernel_thread = (flags & kernel_flag_kernel_thread) != 0;
    }
    return task;
}

std::vector<std::string> command_line_of(pid_t pid)
{
    std::ifstream file(process_path(pid) + "cmdline", std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(file, word, '\0');) {
        words.push_back(word);
    }
    // A process that wrote its title over its arguments (setproctitle, as Chromium's and
    // PostgreSQL's do) has one line there, padded with NULs: its words are that line's, as ps shows
    // them.
    const bool titled =
        !words.empty() && words.front().find(' ') != std::string::npos &&
        std::all_of(words.begin() + 1, words.end(), [](const std::string &word) { return word.empty(); });
    if (titled) {
        std::istringstream line(words.front());
        words.assign(std::istream_iterator<std::string>(line), std::istream_iterator<std::string>());
    }
    return words;
}

}  // namespace capture::proc
