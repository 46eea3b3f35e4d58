#include "wait_sampler.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

#include <dirent.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lock_words.h"
#include "proc.h"

namespace capture {
namespace {

// The deepest stack kept: deeper frames are the same few callers over again, in recursion.
constexpr std::size_t deepest_stack = 64;
// Read of the stack at once from its pointer up, so that unwinding reads memory in one call rather
// than in one for every word; a frame beyond it is read on its own.
constexpr std::size_t stack_window = 32 * 1024;
constexpr std::size_t page_size = 4096;
constexpr int sampler_niceness = 10;
// How long threads must wait on each other's locks, unchanged, to be taken as deadlocked.
constexpr std::uint64_t deadlock_patience_ns = 500'000'000;

#if defined(__x86_64__)
constexpr int stack_pointer_register = 7;  // rsp, as DWARF numbers it
#elif defined(__aarch64__)
constexpr int stack_pointer_register = 31;
#else
#error "the stack pointer's DWARF number is not known for this architecture"
#endif

std::uint64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U + static_cast<std::uint64_t>(now.tv_nsec);
}

// A small /proc file whole, or "" where it cannot be read (the thread has gone).
std::string read_small_file(const std::string &path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return "";
    }
    std::array<char, 4096> buffer;
    std::string text;
    for (ssize_t got = 0; (got = read(file, buffer.data(), buffer.size())) > 0;) {
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    close(file);
    return text;
}

std::string task_file(pid_t process, pid_t thread, const char *file)
{
    return "/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/" + file;
}

// The calls a thread is seen blocked in, by name; where the first argument is a descriptor, what it
// is names the wait's target.
struct Call {
    long number;
    const char *name;
    bool on_a_descriptor;
};
constexpr Call calls[] = {
    {SYS_futex, "futex", false},
    {SYS_read, "read", true},
    {SYS_write, "write", true},
    {SYS_readv, "readv", true},
    {SYS_writev, "writev", true},
    {SYS_pread64, "pread64", true},
    {SYS_pwrite64, "pwrite64", true},
    {SYS_recvfrom, "recvfrom", true},
    {SYS_recvmsg, "recvmsg", true},
    {SYS_sendto, "sendto", true},
    {SYS_sendmsg, "sendmsg", true},
    {SYS_accept, "accept", true},
    {SYS_accept4, "accept4", true},
    {SYS_connect, "connect", true},
    {SYS_flock, "flock", true},
    {SYS_fcntl, "fcntl", true},
    {SYS_epoll_pwait, "epoll_pwait", true},
    {SYS_ppoll, "ppoll", false},
    {SYS_pselect6, "pselect6", false},
    {SYS_clock_nanosleep, "clock_nanosleep", false},
    {SYS_nanosleep, "nanosleep", false},
    {SYS_wait4, "wait4", false},
    {SYS_waitid, "waitid", false},
    {SYS_rt_sigtimedwait, "rt_sigtimedwait", false},
    {SYS_rt_sigsuspend, "rt_sigsuspend", false},
    {SYS_sched_yield, "sched_yield", false},
    {SYS_restart_syscall, "restart_syscall", false},
#ifdef SYS_epoll_wait
    {SYS_epoll_wait, "epoll_wait", true},
#endif
#ifdef SYS_poll
    {SYS_poll, "poll", false},
#endif
#ifdef SYS_select
    {SYS_select, "select", false},
#endif
#ifdef SYS_pause
    {SYS_pause, "pause", false},
#endif
#ifdef SYS_epoll_pwait2
    {SYS_epoll_pwait2, "epoll_pwait2", true},
#endif
};

const Call *call_numbered(long number)
{
    for (const Call &call : calls) {
        if (call.number == number) {
            return &call;
        }
    }
    return nullptr;
}

// What /proc/.../syscall says of a blocked thread: the call, its arguments, and its user stack and
// instruction pointers.
struct Blocked {
    long number = -1;  // -1: asleep outside any call (a page fault)
    std::array<std::uint64_t, 6> arguments{};
    std::uint64_t stack_pointer = 0;
    std::uint64_t instruction_pointer = 0;
};

std::optional<Blocked> blocked_in(const std::string &line)
{
    std::istringstream fields(line);
    Blocked blocked;
    if (!(fields >> blocked.number)) {
        return std::nullopt;  // "running", or gone
    }
    std::string word;
    if (blocked.number >= 0) {
        for (std::uint64_t &argument : blocked.arguments) {
            fields >> word;
            argument = std::strtoull(word.c_str(), nullptr, 16);
        }
    }
    std::string stack_pointer;
    std::string instruction_pointer;
    if (!(fields >> stack_pointer >> instruction_pointer)) {
        return std::nullopt;
    }
    blocked.stack_pointer = std::strtoull(stack_pointer.c_str(), nullptr, 16);
    blocked.instruction_pointer = std::strtoull(instruction_pointer.c_str(), nullptr, 16);
    return blocked;
}

std::string demangled(const char *symbol)
{
    int status = 0;
    char *readable = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    std::string name = status == 0 && readable != nullptr ? readable : symbol;
    std::free(readable);
    return name;
}

// An inlined function by its linkage name, demangled, where it has one, as a symbol would be.
std::string function_named(Dwarf_Die *function)
{
    Dwarf_Attribute attribute;
    for (const unsigned name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
        if (const char *linkage = dwarf_formstring(dwarf_attr_integrate(function, name, &attribute))) {
            return demangled(linkage);
        }
    }
    const char *plain = dwarf_diename(function);
    return plain != nullptr ? plain : "";
}

std::string file_name_of(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Separate debugging files from the disk only: a debuginfod server is never asked, so that nothing
// is fetched from the network while the program runs.
int find_local_debuginfo(Dwfl_Module *module, void **userdata, const char *name, Dwarf_Addr base, const char *file_name,
                         const char *debuglink_file, GElf_Word debuglink_crc, char **debuginfo_file_name)
{
    const char *servers = std::getenv("DEBUGINFOD_URLS");
    if (servers != nullptr && *servers != '\0') {
        return -1;  // the standard search would ask them
    }
    return dwfl_standard_find_debuginfo(module, userdata, name, base, file_name, debuglink_file, debuglink_crc,
                                        debuginfo_file_name);
}

// A process's executable mappings, as /proc lists them for one of its threads: they change at an
// exec, a dlopen.
std::string executable_mappings(pid_t thread)
{
    std::string binaries;
    std::istringstream maps(read_small_file("/proc/" + std::to_string(thread) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        if (fields >> range >> permissions && permissions.find('x') != std::string::npos) {
            binaries += line + "\n";
        }
    }
    return binaries;
}

char *no_debuginfo_path = nullptr;
const Dwfl_Callbacks process_callbacks = {dwfl_linux_proc_find_elf, find_local_debuginfo, nullptr, &no_debuginfo_path};

}  // namespace

// One process as libdw sees it: its binaries where they are mapped, and the thread being unwound.
class ProcessStacks {
public:
    // Made from the binaries as they are mapped now, `binaries` (executable_mappings), as its thread
    // `seen_by` sees them: the main thread may have ended while the others go on, and the process's
    // own files with it.
    ProcessStacks(pid_t process, pid_t seen_by, std::string binaries)
        : process_(process), binaries_(std::move(binaries)), native_(!proc::runs_32_bit(seen_by)),
          dwfl_(native_ ? dwfl_begin(&process_callbacks) : nullptr)
    {
        if (dwfl_ == nullptr) {
            return;
        }
        dwfl_report_begin(dwfl_);
        const int reported = dwfl_linux_proc_report(dwfl_, seen_by);
        dwfl_report_end(dwfl_, nullptr, nullptr);
        if (reported != 0 || !dwfl_attach_state(dwfl_, nullptr, process_, &thread_callbacks, this)) {
            dwfl_end(dwfl_);
            dwfl_ = nullptr;
        }
    }
    ProcessStacks(const ProcessStacks &) = delete;
    ProcessStacks &operator=(const ProcessStacks &) = delete;
    ~ProcessStacks()
    {
        if (dwfl_ != nullptr) {
            dwfl_end(dwfl_);
        }
    }

    bool usable() const { return dwfl_ != nullptr; }
    Dwfl *session() const { return dwfl_; }
    // Of this side's word size, as its stack pointer's register and its calls are numbered here.
    bool native() const { return native_; }
    const std::string &binaries() const { return binaries_; }

    // The thread's frames, innermost first, each by the address within the call it was at.
    std::vector<std::uint64_t> unwind(pid_t thread, const Blocked &blocked)
    {
        thread_ = thread;
        registers_ = blocked;
        window_start_ = blocked.stack_pointer;
        window_.clear();
        read_window();
        std::vector<std::uint64_t> frames;
        dwfl_getthread_frames(dwfl_, thread, each_frame, &frames);
        return frames;
    }

    // The frames at an address, innermost first: the function there, and where it was inlined, each
    // function it was inlined into, at the line of the call, as eu-stack -i and perf show them.
    std::vector<Frame> frames_at(std::uint64_t address) const
    {
        Frame frame;
        Dwfl_Module *module = dwfl_addrmodule(dwfl_, address);
        if (module == nullptr) {
            return {frame};
        }
        const char *main_file = nullptr;
        const char *name = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, &main_file, nullptr);
        frame.module = file_name_of(main_file != nullptr ? main_file : name != nullptr ? name : "");
        GElf_Off offset = 0;
        GElf_Sym symbol{};
        const char *function = dwfl_module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);
        if (Dwfl_Line *line = dwfl_module_getsrc(module, address)) {
            int number = 0;
            if (const char *file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
                frame.file = file;
                frame.line = number;
            }
        }
        std::vector<Frame> frames;
        Dwarf_Addr bias = 0;
        Dwarf_Die *unit = dwfl_module_addrdie(module, address, &bias);
        // The innermost inlined instance at the address, then the scopes that hold it in the
        // function's own tree, as addr2line -i reads them: dwarf_getscopes would go on into the
        // inlined function's abstract definition.
        Dwarf_Die *scopes = nullptr;
        int count = unit == nullptr ? 0 : dwarf_getscopes(unit, address - bias, &scopes);
        const auto innermost = std::find_if(scopes, scopes + std::max(count, 0), [](Dwarf_Die &scope) {
            return dwarf_tag(&scope) == DW_TAG_inlined_subroutine;
        });
        if (innermost != scopes + std::max(count, 0)) {
            Dwarf_Die inlined = *innermost;
            std::free(scopes);
            scopes = nullptr;
            count = dwarf_getscopes_die(&inlined, &scopes);
        } else {
            count = 0;
        }
        Dwarf_Files *files = nullptr;
        std::size_t file_count = 0;
        if (count > 0 && dwarf_getsrcfiles(unit, &files, &file_count) != 0) {
            files = nullptr;
        }
        for (int at = 0; at < count; ++at) {
            if (dwarf_tag(&scopes[at]) != DW_TAG_inlined_subroutine) {
                continue;
            }
            frame.function = function_named(&scopes[at]);
            frames.push_back(frame);
            // The call's place, in the function it was inlined into.
            Dwarf_Attribute attribute;
            Dwarf_Word call_file = 0;
            Dwarf_Word call_line = 0;
            dwarf_formudata(dwarf_attr(&scopes[at], DW_AT_call_file, &attribute), &call_file);
            dwarf_formudata(dwarf_attr(&scopes[at], DW_AT_call_line, &attribute), &call_line);
            const char *file = files != nullptr && call_file < file_count
                                   ? dwarf_filesrc(files, call_file, nullptr, nullptr)
                                   : nullptr;
            frame.file = file != nullptr ? file : "";
            frame.line = static_cast<int>(call_line);
        }
        std::free(scopes);
        frame.function = function != nullptr ? demangled(function) : "";
        frames.push_back(frame);
        return frames;
    }

private:
    // The stack above its pointer, page by page, up to where it is mapped.
    void read_window()
    {
        window_.resize(stack_window);
        std::vector<iovec> remote;
        const std::uint64_t first_page_end = (window_start_ / page_size + 1) * page_size;
        for (std::uint64_t at = window_start_; at < window_start_ + stack_window;
             at = at < first_page_end ? first_page_end : at + page_size) {
            const std::uint64_t end = std::min<std::uint64_t>(at < first_page_end ? first_page_end : at + page_size,
                                                              window_start_ + stack_window);
            remote.push_back({reinterpret_cast<void *>(at), static_cast<std::size_t>(end - at)});
        }
        iovec local{window_.data(), window_.size()};
        const ssize_t got = process_vm_readv(thread_, &local, 1, remote.data(), remote.size(), 0);
        window_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }

    bool read_word(std::uint64_t address, std::uint64_t &word) const
    {
        // Measured from the window's start, so that an address near the top of the space cannot wrap
        // past its end into it.
        if (address >= window_start_ && window_.size() >= sizeof word &&
            address - window_start_ <= window_.size() - sizeof word) {
            std::memcpy(&word, window_.data() + (address - window_start_), sizeof word);
            return true;
        }
        iovec local{&word, sizeof word};
        iovec remote{reinterpret_cast<void *>(address), sizeof word};
        return process_vm_readv(thread_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof word);
    }

    static int each_frame(Dwfl_Frame *state, void *argument)
    {
        auto &frames = *static_cast<std::vector<std::uint64_t> *>(argument);
        Dwarf_Addr pc = 0;
        bool activation = false;
        if (!dwfl_frame_pc(state, &pc, &activation) || pc == 0) {
            return DWARF_CB_ABORT;
        }
        // A caller's pc is its return address, which may be the next function's first byte.
        frames.push_back(activation ? pc : pc - 1);
        return frames.size() < deepest_stack ? DWARF_CB_OK : DWARF_CB_ABORT;
    }

    static pid_t next_thread(Dwfl *, void *process_argument, void **thread_argument)
    {
        auto *self = static_cast<ProcessStacks *>(process_argument);
        if (*thread_argument != nullptr) {
            return 0;
        }
        *thread_argument = self;
        return self->thread_;
    }
    static bool get_thread(Dwfl *, pid_t thread, void *process_argument, void **thread_argument)
    {
        auto *self = static_cast<ProcessStacks *>(process_argument);
        *thread_argument = self;
        return thread == self->thread_;
    }
    static bool memory_read(Dwfl *, Dwarf_Addr address, Dwarf_Word *result, void *process_argument)
    {
        std::uint64_t word = 0;
        if (!static_cast<ProcessStacks *>(process_argument)->read_word(address, word)) {
            return false;
        }
        *result = word;
        return true;
    }
    // The syscall's pc lies in the C library's wrapper, whose call frame information finds its
    // caller from the stack pointer alone: the other registers are not needed, nor known.
    static bool set_initial_registers(Dwfl_Thread *thread, void *thread_argument)
    {
        const Blocked &blocked = static_cast<ProcessStacks *>(thread_argument)->registers_;
        const Dwarf_Word stack_pointer = blocked.stack_pointer;
        if (!dwfl_thread_state_registers(thread, stack_pointer_register, 1, &stack_pointer)) {
            return false;
        }
        dwfl_thread_state_register_pc(thread, blocked.instruction_pointer);
        return true;
    }
    static constexpr Dwfl_Thread_Callbacks thread_callbacks = {next_thread,           get_thread, memory_read,
                                                               set_initial_registers, nullptr,    nullptr};

    pid_t process_;
    std::string binaries_;
    bool native_;
    Dwfl *dwfl_;
    pid_t thread_ = 0;
    Blocked registers_;
    std::uint64_t window_start_ = 0;
    std::vector<char> window_;
};

// What the sampling thread alone keeps: each process's stacks, and what was found.
class WaitSampler::Sampling {
public:
    // Each thread of the processes, each looked at while `still_followed` says its process is, under
    // the lock it holds: a process is forgotten before it is reaped, so its id is never another's
    // while a thread of it is read, and the tracer waits for one thread's look at most.
    void look_at(const std::set<pid_t> &processes, std::mutex &lock, const std::set<pid_t> &still_followed)
    {
        if (processes != processes_) {
            processes_ = processes;
            ++generation_;
        }
        ++round_;
        for (auto known = stacks_.begin(); known != stacks_.end();) {
            known = processes.count(known->first) == 0 ? stacks_.erase(known) : std::next(known);
        }
        for (pid_t process : processes) {
            looked_again_ = false;
            DIR *tasks = opendir(("/proc/" + std::to_string(process) + "/task").c_str());
            if (tasks == nullptr) {
                continue;
            }
            while (const dirent *entry = readdir(tasks)) {
                const std::lock_guard<std::mutex> hold(lock);
                if (still_followed.count(process) == 0) {
                    break;
                }
                if (const pid_t thread = static_cast<pid_t>(std::atoi(entry->d_name)); thread > 0) {
                    sample(process, thread, processes);
                }
            }
            closedir(tasks);
        }
        deadlocked_ = cycles_.look_ended(monotonic_ns(), deadlock_patience_ns) || deadlocked_;
    }

    // Whether the threads of a look have waited on each other's locks, unchanged, since a look a
    // while before.
    bool deadlocked() const { return deadlocked_; }

    // Each site's frames named, once the program has ended: reading the binaries' symbols and lines
    // takes long the first time, which would leave the waits of that time unsampled.
    WaitSamples name_the_frames()
    {
        for (std::size_t site = 0; site < found.sites.size(); ++site) {
            for (std::uint64_t address : unnamed_[site].addresses) {
                for (Frame &frame : unnamed_[site].stacks->frames_at(address)) {
                    found.sites[site].frames.push_back(std::move(frame));
                }
            }
        }
        for (std::size_t lock = 1; lock < locks_.all().size(); ++lock) {
            name_lock(lock_stacks_[lock]->session(), locks_.all()[lock]);
        }
        found.locks = std::move(locks_.all());
        unnamed_.clear();
        lock_stacks_.clear();
        stacks_.clear();
        return std::move(found);
    }

private:
    void sample(pid_t process, pid_t thread, const std::set<pid_t> &processes)
    {
        const std::string schedstat = task_file(process, thread, "schedstat");
        const std::string ran_before = read_small_file(schedstat);
        if (ran_before.empty()) {
            return;  // gone
        }
        // Its moment is after the processor time is read, not before: had the thread run between the
        // two, the sample would stand for a moment before that run, where it may not have waited.
        const std::uint64_t time = monotonic_ns();
        found.processor_time.push_back({time, thread, std::strtoull(ran_before.c_str(), nullptr, 10)});
        const std::string stat = read_small_file(task_file(process, thread, "stat"));
        const std::size_t name_end = stat.rfind(')');
        // Asleep, or in an uninterruptible wait: not running, ready to, or stopped by the tracer.
        if (name_end == std::string::npos || name_end + 2 >= stat.size() ||
            (stat[name_end + 2] != 'S' && stat[name_end + 2] != 'D')) {
            return;
        }
        const std::optional<Blocked> blocked = blocked_in(read_small_file(task_file(process, thread, "syscall")));
        if (!blocked) {
            return;
        }
        std::string kernel_function = read_small_file(task_file(process, thread, "wchan"));
        const std::shared_ptr<ProcessStacks> &stacks = stacks_of(process, thread);
        // A program of the other word size numbers its calls, and its registers, its own way.
        const Call *call = stacks->native() ? call_numbered(blocked->number) : nullptr;
        std::string target;
        if (call != nullptr && call->on_a_descriptor) {
            target =
                proc::link_target("/proc/" + std::to_string(process) + "/fd/" + std::to_string(blocked->arguments[0]));
        } else if (call != nullptr && call->number == SYS_wait4) {
            target = child_waited_for(static_cast<std::int32_t>(blocked->arguments[0]));
        } else if (call != nullptr && call->number == SYS_waitid) {
            target = blocked->arguments[0] == P_PID ? child_waited_for(static_cast<std::int32_t>(blocked->arguments[1]))
                                                    : child_waited_for(-1);
        }
        std::optional<LockWords> lock =
            call != nullptr && call->number == SYS_futex ? lock_words_of(thread, blocked->arguments) : std::nullopt;
        std::vector<std::uint64_t> frames;
        if (stacks->usable()) {
            frames = stacks->unwind(thread, *blocked);
        }
        if (read_small_file(schedstat) != ran_before) {
            ++found.thrown_away;
            return;
        }
        if (lock && lock->read) {
            lock->changed = !lock_words_unchanged(thread, *lock);
            cycles_.waiting(process, thread, *lock, std::strtoull(ran_before.c_str(), nullptr, 10));
        }
        const std::string call_name = call != nullptr       ? call->name
                                      : blocked->number < 0 ? ""
                                      : stacks->native()    ? "syscall " + std::to_string(blocked->number)
                                                            : "32-bit syscall " + std::to_string(blocked->number);
        auto key = std::make_tuple(call_name, std::move(kernel_function), std::move(target), std::move(frames));
        auto site = numbers_.find(key);
        if (site == numbers_.end()) {
            found.sites.push_back({call_name, std::get<1>(key), std::get<2>(key), 0, {}});
            unnamed_.push_back({stacks, std::get<3>(key), 0});
            site = numbers_.emplace(std::move(key), static_cast<std::uint32_t>(found.sites.size() - 1)).first;
        }
        // A pipe's other end may be a process born since the site was first found: looked for again
        // whenever the run's processes have changed, until one is found.
        WaitSite &waited = found.sites[site->second];
        if (std::uint64_t &checked = unnamed_[site->second].peer_checked;
            waited.peer == 0 && checked != generation_ && waited.target.rfind("pipe:", 0) == 0) {
            waited.peer = other_end(waited.target, process, processes);
            checked = generation_;
        }
        std::uint32_t lock_number = 0;
        if (lock) {
            lock_number = locks_.number(*lock);
            lock_stacks_.resize(locks_.all().size());
            lock_stacks_[lock_number] = stacks;
        }
        found.samples.push_back({time, thread, site->second, round_, lock_number});
    }

    static std::string child_waited_for(std::int32_t child)
    {
        return child > 0 ? "process " + std::to_string(child) : "any child";
    }

    // The other process of the run that holds the pipe open, where one does.
    static pid_t other_end(const std::string &pipe, pid_t process, const std::set<pid_t> &processes)
    {
        for (pid_t other : processes) {
            if (other == process) {
                continue;
            }
            const std::string folder = "/proc/" + std::to_string(other) + "/fd/";
            DIR *descriptors = opendir(folder.c_str());
            if (descriptors == nullptr) {
                continue;
            }
            bool holds = false;
            while (const dirent *entry = readdir(descriptors)) {
                holds = holds || (entry->d_name[0] != '.' && proc::link_target(folder + entry->d_name) == pipe);
            }
            closedir(descriptors);
            if (holds) {
                return other;
            }
        }
        return 0;
    }

    // Looked at once a round, and made again where its binaries have changed since.
    const std::shared_ptr<ProcessStacks> &stacks_of(pid_t process, pid_t thread)
    {
        std::shared_ptr<ProcessStacks> &stacks = stacks_[process];
        if (!looked_again_) {
            looked_again_ = true;
            std::string binaries = executable_mappings(thread);
            if (stacks == nullptr || stacks->binaries() != binaries) {
                stacks = std::make_shared<ProcessStacks>(process, thread, std::move(binaries));
            }
        }
        return stacks;
    }

    // A process's binaries as they were when it was sampled, kept by the sites found in it until
    // their frames are named, after an exec or its end too.
    std::map<pid_t, std::shared_ptr<ProcessStacks>> stacks_;
    struct Unnamed {
        std::shared_ptr<ProcessStacks> stacks;
        std::vector<std::uint64_t> addresses;
        std::uint64_t peer_checked;  // the generation of the processes a pipe's other end was looked for among
    };
    // The processes looked at, and how many times they have changed.
    std::set<pid_t> processes_;
    std::uint64_t generation_ = 0;
    std::vector<Unnamed> unnamed_;  // for each site found
    WaitSamples found;
    std::uint32_t round_ = 0;
    // The locks' words, and the binaries of the process each was read in, to name it by.
    LockTable locks_;
    std::vector<std::shared_ptr<ProcessStacks>> lock_stacks_;
    CycleWatch cycles_;
    bool deadlocked_ = false;
    bool looked_again_ = false;  // this round, at the binaries of the process being sampled
    std::map<std::tuple<std::string, std::string, std::string, std::vector<std::uint64_t>>, std::uint32_t> numbers_;
};

WaitSampler::WaitSampler(std::chrono::nanoseconds interval, std::function<void()> on_deadlock)
    : interval_(interval), on_deadlock_(std::move(on_deadlock)), sampling_(std::make_unique<Sampling>()),
      thread_([this] { run(); })
{
}

WaitSampler::~WaitSampler()
{
    if (thread_.joinable()) {
        stop();
    }
}

void WaitSampler::follow(pid_t process)
{
    const std::lock_guard<std::mutex> hold(followed_lock_);
    followed_.insert(process);
}

void WaitSampler::forget(pid_t process)
{
    const std::lock_guard<std::mutex> hold(followed_lock_);
    followed_.erase(process);
}

WaitSamples WaitSampler::stop()
{
    {
        const std::lock_guard<std::mutex> hold(followed_lock_);
        ended_ = true;
    }
    thread_.join();
    return sampling_->name_the_frames();
}

void WaitSampler::run()
{
    // Behind the reader of the switch records, which loses records where it falls behind, where a
    // look that comes late is only a look.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), sampler_niceness);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += interval_;
        std::this_thread::sleep_until(next);
        std::set<pid_t> processes;
        {
            const std::lock_guard<std::mutex> hold(followed_lock_);
            if (ended_) {
                return;
            }
            processes = followed_;
        }
        sampling_->look_at(processes, followed_lock_, followed_);
        if (on_deadlock_ && sampling_->deadlocked()) {
            on_deadlock_();
            on_deadlock_ = nullptr;
        }
        // A round that took longer than the interval is not made up for.
        next = std::max(next, std::chrono::steady_clock::now());
    }
}

std::string wait_sampling_refusal()
{
    if (read_small_file("/proc/self/task/" + std::to_string(gettid()) + "/syscall").empty()) {
        return "the kernel does not show a thread's system call (/proc/PID/task/TID/syscall)";
    }
    return "";
}

}  // namespace capture
