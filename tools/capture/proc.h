// What /proc shows of a running process and its threads, for whoever watches it from outside: the
// tracer, transcript-report's rule for when to type, and the tests.
#ifndef PROC_H
#define PROC_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "capture.h"

namespace capture::proc {

// Where a link under /proc points: "pipe:[1234]", "socket:[5678]", a path; "" where it cannot be read.
std::string link_target(const std::string &path);

// What a descriptor's file is, from its inode's mode and, for a character device, its major number.
DescriptorKind descriptor_kind(unsigned mode, unsigned major);

// The file a path names, following links, as /proc/PID/fd/N names a descriptor's; none where it
// cannot be read.
Descriptor descriptor_at(const std::string &path);

// The process's standard input, output and error, by their files.
std::vector<Descriptor> streams_of(pid_t pid);

// True where the thread runs a 32-bit program, as a Windows one under Wine is, by the class byte of
// its ELF header; false where that cannot be read. A thread's id names its process's files too.
bool runs_32_bit(pid_t thread);

// The process's threads, the main one among them; empty once it has ended.
std::vector<pid_t> threads_of(pid_t pid);

// Every thread but the main one and those that sleep: a sanitizer keeps a thread of its own in a
// program that sleeps between its rounds and ends only with the process.
std::vector<pid_t> working_threads(pid_t pid);

// One field of a thread's status file ("Cpus_allowed_list", "voluntary_ctxt_switches", ...), as
// written there; empty when the thread or the field is not there.
std::string status_field(pid_t pid, pid_t thread, std::string_view name);

// The processors a thread may run on, as Linux lists them: "0", "0-1", "1,3".
std::string processors_of(pid_t pid, pid_t thread);

// The processors online, as sysfs lists them; none where it cannot be read.
std::vector<int> processors_online();

// True while the main thread blocks reading its standard input, through whatever descriptor.
bool waiting_for_input(pid_t pid);

// True while the thread sleeps in nanosleep or clock_nanosleep.
bool sleeping(pid_t pid, pid_t thread);

// True while the thread waits for a child process to end, in wait4, waitid or waitpid.
bool waiting_for_a_child(pid_t pid, pid_t thread);

// kernel.perf_event_paranoid: what an unprivileged process may ask of perf events (2 where the
// setting cannot be read, the upstream default).
int perf_event_paranoid();

// kernel.yama.ptrace_scope: which processes a process may trace (0 where Yama is not there, as
// the kernel then lets a user trace any process of its own).
int ptrace_scope();

// Capabilities, as capabilities(7) numbers them.
constexpr int capability_dac_read_search = 2;
constexpr int capability_sys_ptrace = 19;
constexpr int capability_sys_admin = 21;
constexpr int capability_perfmon = 38;

// True where this process holds `capability` in its effective set.
bool capable(int capability);

// True where the kernel lets this process record any perf event, whatever kernel.perf_event_paranoid
// says: CAP_PERFMON, or CAP_SYS_ADMIN on kernels older than it.
bool perfmon_capable();

// What the kernel kept for a thread: read while it is stopped at its exit, when its files are
// still there.
ThreadCounts thread_figures(pid_t pid, pid_t thread);

// The process a thread is of, and that process's parent; 0 for each where the thread is gone.
struct Lineage {
    pid_t process = 0;
    pid_t parent = 0;
};
Lineage lineage_of(pid_t thread);

// A process's user and system time, of all its threads, live and ended, as /proc gives it to the
// clock tick; none where it has ended.
std::optional<ProcessFigures> process_times(pid_t pid);

// A task of the machine's as /proc shows it: its process's name and its own, and whether it is a
// kernel thread; its names empty where it has ended.
OtherTask other_task(pid_t process, pid_t thread);

// A process's command line, word by word; a title written over it as one line, split as ps shows
// it.
std::vector<std::string> command_line_of(pid_t pid);

}  // namespace capture::proc

#endif
