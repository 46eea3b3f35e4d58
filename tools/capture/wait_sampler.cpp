#include "wait_sampler.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include <dirent.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lock_words.h"
#include "own_threads.h"
#include "proc.h"
#include "syscalls.h"

namespace capture {
namespace {

// The deepest stack kept: deeper frames are the same few callers over again, in recursion.
constexpr std::size_t deepest_stack = 64;
// Read of the stack at once from its pointer up, so that unwinding reads memory in one call rather
// than in one for every word; a frame beyond it is read on its own.
constexpr std::size_t stack_window = 32 * 1024;
constexpr std::size_t page_size = 4096;
// The most processes whose stacks are held at once, the least recently used let go beyond.
constexpr std::size_t most_processes_held = 32;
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

// The calls whose first argument is a descriptor, by name, 64-bit or 32-bit: what it is names the
// wait's target.
bool on_a_descriptor(const std::string &call)
{
    static const std::set<std::string> calls{
        "read",       "write",       "readv",        "writev",   "pread64",   "pwrite64",   "preadv",
        "pwritev",    "preadv2",     "pwritev2",     "recvfrom", "recvmsg",   "recvmmsg",   "sendto",
        "sendmsg",    "sendmmsg",    "recv",         "send",     "accept",    "accept4",    "connect",
        "flock",      "fcntl",       "fcntl64",      "fsync",    "fdatasync", "syncfs",     "sync_file_range",
        "epoll_wait", "epoll_pwait", "epoll_pwait2", "splice",   "sendfile",  "sendfile64", "ioctl"};
    return calls.count(call) != 0;
}

// A thread's state in its stat file as sched_switch numbers it: S interruptible, D not.
std::uint32_t task_state_of(char state)
{
    return state == 'D' ? task_uninterruptible : task_interruptible;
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
// The frames at an address of a Dwfl, innermost first: the function there, and where it was inlined,
// each function it was inlined into, at the line of the call, as eu-stack -i and perf show them.
std::vector<Frame> frames_at(Dwfl *dwfl, std::uint64_t address)
{
    Frame frame;
    Dwfl_Module *module = dwfl != nullptr ? dwfl_addrmodule(dwfl, address) : nullptr;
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
    // The innermost inlined instance at the address, then the scopes that hold it in the function's
    // own tree, as addr2line -i reads them: dwarf_getscopes would go on into the inlined function's
    // abstract definition.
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
        const char *file =
            files != nullptr && call_file < file_count ? dwarf_filesrc(files, call_file, nullptr, nullptr) : nullptr;
        frame.file = file != nullptr ? file : "";
        frame.line = static_cast<int>(call_line);
    }
    std::free(scopes);
    frame.function = function != nullptr ? demangled(function) : "";
    frames.push_back(frame);
    return frames;
}

// A file the processes map code from, as /proc/PID/maps gives it: a file written anew at its path is
// another inode, so another binary.
struct BinaryKey {
    std::string device;
    std::uint64_t inode = 0;
    bool operator<(const BinaryKey &other) const
    {
        return std::tie(device, inode) < std::tie(other.device, other.inode);
    }
};

// A binary as it was when first opened, kept to the end to name its frames by: the file at its path
// then is named only where it is the same, by its build-id, or where it has none by its size and time.
struct BinaryIdentity {
    std::string path;
    std::string build_id;
    off_t size = 0;
    timespec modified{};
};

std::string build_id_of(Elf *elf)
{
    const void *bits = nullptr;
    const ssize_t length = elf != nullptr ? dwelf_elf_gnu_build_id(elf, &bits) : -1;
    return length > 0 ? std::string(static_cast<const char *>(bits), static_cast<std::size_t>(length)) : "";
}

bool same_file(const BinaryIdentity &identity, const struct stat &now)
{
    return now.st_size == identity.size && now.st_mtim.tv_sec == identity.modified.tv_sec &&
           now.st_mtim.tv_nsec == identity.modified.tv_nsec;
}

// A binary opened once, for every process looked at that maps it: each process's libdwfl module is one
// more user of the same ELF handle, which libelf counts and libdwfl ends with the module.
class Binary {
public:
    explicit Binary(const std::string &path)
    {
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            return;
        }
        struct stat status {};
        fstat(file, &status);
        identity_ = {path, "", status.st_size, status.st_mtim};
        elf_ = elf_begin(file, ELF_C_READ_MMAP, nullptr);
        if (elf_ != nullptr && elf_kind(elf_) != ELF_K_ELF) {
            elf_end(elf_);
            elf_ = nullptr;
        }
        if (elf_ != nullptr) {
            // Mapped whole: the descriptor is not needed to read it.
            elf_cntl(elf_, ELF_C_FDDONE);
            identity_.build_id = build_id_of(elf_);
        }
        close(file);
    }
    Binary(const Binary &) = delete;
    Binary &operator=(const Binary &) = delete;
    ~Binary()
    {
        if (elf_ != nullptr) {
            elf_end(elf_);
        }
    }

    Elf *elf() const { return elf_; }
    Elf *one_more_user() const { return elf_ != nullptr ? elf_begin(-1, ELF_C_READ_MMAP, elf_) : nullptr; }
    const BinaryIdentity &identity() const { return identity_; }

private:
    Elf *elf_ = nullptr;
    BinaryIdentity identity_;
};

// The binaries open, each while a process looked at holds it, and each one's identity from when it was
// first opened, numbered in that order.
class Binaries {
public:
    std::shared_ptr<Binary> hold(const BinaryKey &key, const std::string &path)
    {
        std::weak_ptr<Binary> &known = open_[key];
        std::shared_ptr<Binary> binary = known.lock();
        if (binary == nullptr) {
            binary = std::make_shared<Binary>(path);
            known = binary;
        }
        if (binary->elf() != nullptr && numbers_.count(key) == 0) {
            numbers_.emplace(key, identities_.size());
            identities_.push_back(binary->identity());
        }
        return binary;
    }
    std::optional<std::size_t> number_of(const BinaryKey &key) const
    {
        const auto found = numbers_.find(key);
        return found != numbers_.end() ? std::optional<std::size_t>(found->second) : std::nullopt;
    }
    const std::vector<BinaryIdentity> &identities() const { return identities_; }
    // How many are open now: the last process holding one lets it go.
    std::size_t open() const
    {
        return static_cast<std::size_t>(
            std::count_if(open_.begin(), open_.end(), [](const auto &each) { return !each.second.expired(); }));
    }
    void forget_the_closed()
    {
        for (auto each = open_.begin(); each != open_.end();) {
            each = each->second.expired() ? open_.erase(each) : std::next(each);
        }
    }

private:
    std::map<BinaryKey, std::weak_ptr<Binary>> open_;
    std::map<BinaryKey, std::size_t> numbers_;
    std::vector<BinaryIdentity> identities_;
};

// Where a frame was, kept until the program has ended: in which binary and at which of its file's
// addresses; or, in a module that is no file of its own (the vdso), named at once.
struct Place {
    static constexpr std::size_t no_binary = std::numeric_limits<std::size_t>::max();
    std::size_t binary = no_binary;
    std::uint64_t address = 0;
    pid_t process = 0;           // where the frame was named at once
    std::vector<Frame> named{};  // those frames
    auto key() const { return std::make_tuple(binary, address, process); }
};

// One binary as libdw sees it alone, at its file's addresses, to name the frames found in it.
class BinaryNames {
public:
    explicit BinaryNames(const BinaryIdentity &identity) : dwfl_(dwfl_begin(&naming_callbacks)), path_(identity.path)
    {
        struct stat now {};
        if (dwfl_ == nullptr || stat(identity.path.c_str(), &now) != 0) {
            return;
        }
        dwfl_report_begin(dwfl_);
        Dwfl_Module *module = dwfl_report_elf(dwfl_, identity.path.c_str(), identity.path.c_str(), -1, 0, false);
        dwfl_report_end(dwfl_, nullptr, nullptr);
        Dwarf_Addr bias = 0;
        Elf *elf = module != nullptr ? dwfl_module_getelf(module, &bias) : nullptr;
        const std::string build_id = build_id_of(elf);
        if (elf != nullptr && (identity.build_id.empty() ? same_file(identity, now) : build_id == identity.build_id)) {
            module_ = module;
            bias_ = bias;
        }
    }
    BinaryNames(const BinaryNames &) = delete;
    BinaryNames &operator=(const BinaryNames &) = delete;
    ~BinaryNames()
    {
        if (dwfl_ != nullptr) {
            dwfl_end(dwfl_);
        }
    }

    // A binary changed or gone since gives its name alone.
    std::vector<Frame> frames_at(std::uint64_t file_address) const
    {
        if (module_ == nullptr) {
            return {Frame{"", file_name_of(path_.c_str()), "", 0}};
        }
        return capture::frames_at(dwfl_, file_address + bias_);
    }

    // A lock at one of the binary's file addresses, by its symbol, where it is the same binary.
    void name_lock(std::uint64_t file_address, LockWords &lock) const
    {
        if (module_ == nullptr) {
            return;
        }
        LockWords here = lock;
        here.address = file_address + bias_;
        capture::name_lock(dwfl_, here);
        lock.symbol = std::move(here.symbol);
        lock.module = std::move(here.module);
    }

private:
    static constexpr Dwfl_Callbacks naming_callbacks = {dwfl_linux_proc_find_elf, find_local_debuginfo, nullptr,
                                                        &no_debuginfo_path};
    Dwfl *dwfl_;
    std::string path_;
    Dwfl_Module *module_ = nullptr;
    Dwarf_Addr bias_ = 0;
};

// A mapped file of a process, for the module libdwfl makes of it: opened as one of the binaries the
// first time libdwfl asks for its ELF.
struct Mapped {
    BinaryKey key;
    Binaries *binaries;
    std::shared_ptr<Binary> binary{};
};

// A module of a file the process maps code from has the binary's own ELF; any other (the vdso) is
// found as libdwfl finds it.
int find_shared_elf(Dwfl_Module *module, void **userdata, const char *name, Dwarf_Addr base, char **file_name,
                    Elf **elf)
{
    if (auto *mapped = static_cast<Mapped *>(*userdata)) {
        if (mapped->binary == nullptr) {
            mapped->binary = mapped->binaries->hold(mapped->key, name);
        }
        if (Elf *shared = mapped->binary->one_more_user()) {
            *elf = shared;
            *file_name = strdup(name);
            return -1;
        }
    }
    return dwfl_linux_proc_find_elf(module, userdata, name, base, file_name, elf);
}

const Dwfl_Callbacks process_callbacks = {find_shared_elf, find_local_debuginfo, nullptr, &no_debuginfo_path};

// The files a process maps code from, by path, from its maps.
std::map<std::string, BinaryKey> code_files(const std::string &maps)
{
    std::map<std::string, BinaryKey> files;
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        std::string offset;
        BinaryKey key;
        std::string path;
        if (fields >> range >> permissions >> offset >> key.device >> key.inode >> path && key.inode != 0 &&
            path[0] == '/' && permissions.find('x') != std::string::npos) {
            files.emplace(path, std::move(key));
        }
    }
    return files;
}

}  // namespace

// One process as libdw sees it: its binaries where they are mapped, and the thread being unwound.
class ProcessStacks {
public:
    // Made from the binaries as they are mapped now, `binaries` (executable_mappings), as its thread
    // `seen_by` sees them: the main thread may have ended while the others go on, and the process's
    // own files with it.
    ProcessStacks(pid_t process, pid_t seen_by, std::string binaries, Binaries &open)
        : process_(process), binaries_(std::move(binaries)), native_(!proc::runs_32_bit(seen_by)),
          dwfl_(native_ ? dwfl_begin(&process_callbacks) : nullptr)
    {
        if (dwfl_ == nullptr) {
            return;
        }
        for (auto &[path, key] : code_files(binaries_)) {
            mapped_.emplace(path, Mapped{std::move(key), &open});
        }
        dwfl_report_begin(dwfl_);
        const int reported = dwfl_linux_proc_report(dwfl_, seen_by);
        dwfl_report_end(dwfl_, nullptr, nullptr);
        dwfl_getmodules(dwfl_, each_module, this, 0);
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

    // Where an address is, to be named once the program has ended: in one of the binaries, or, in a
    // module that is none, named now.
    Place place_of(std::uint64_t address, const Binaries &open) const
    {
        if (const std::optional<Place> in_binary = in_a_binary(address, open)) {
            return *in_binary;
        }
        return {Place::no_binary, address, process_, frames_at(dwfl_, address)};
    }

    // The binary an address is in, and where in its file; none where its module is no binary's.
    std::optional<Place> in_a_binary(std::uint64_t address, const Binaries &open) const
    {
        Dwfl_Module *module = dwfl_addrmodule(dwfl_, address);
        void **userdata = nullptr;
        if (module != nullptr) {
            dwfl_module_info(module, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        const auto *mapped = userdata != nullptr ? static_cast<const Mapped *>(*userdata) : nullptr;
        Dwarf_Addr bias = 0;
        if (mapped != nullptr && mapped->binary != nullptr && mapped->binary->elf() != nullptr &&
            dwfl_module_getelf(module, &bias) == mapped->binary->elf()) {
            if (const std::optional<std::size_t> number = open.number_of(mapped->key)) {
                return Place{*number, address - bias, 0};
            }
        }
        return std::nullopt;
    }

private:
    // Each module of a file the process maps code from is told which, for find_shared_elf.
    static int each_module(Dwfl_Module *, void **userdata, const char *name, Dwarf_Addr, void *argument)
    {
        auto &mapped = static_cast<ProcessStacks *>(argument)->mapped_;
        const auto found = mapped.find(name);
        *userdata = found != mapped.end() ? &found->second : nullptr;
        return DWARF_CB_OK;
    }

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
    std::map<std::string, Mapped> mapped_;  // by path, each module's own: its address is the module's
    Dwfl *dwfl_;
    pid_t thread_ = 0;
    Blocked registers_;
    std::uint64_t window_start_ = 0;
    std::vector<char> window_;
};

// What the sampling thread alone keeps: the stacks of the processes looked at, the binaries they map,
// and what was found.
class WaitSampler::Sampling {
public:
    explicit Sampling(Holding &holding) : holding_(holding) {}

    // Each thread of the processes, each looked at while `still_followed` says its process is, under
    // the lock it holds: a process is forgotten before it is reaped, so its id is never another's
    // while a thread of it is read, and the tracer waits for one thread's look at most.
    void look_at(const std::set<pid_t> &processes, std::mutex &lock, const std::set<pid_t> &still_followed)
    {
        ++round_;
        if (processes != processes_) {
            processes_ = processes;
            ++generation_;
        }
        // Nothing is kept of a process that has ended.
        for (auto known = looked_at_.begin(); known != looked_at_.end();) {
            known = processes.count(known->first) == 0 ? looked_at_.erase(known) : std::next(known);
        }
        for (pid_t process : processes) {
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
        // A wait seen once, of a process not looked at yet, that its thread has left since, was too short.
        for (auto each = waits_.begin(); each != waits_.end();) {
            if (each->second.round == round_) {
                ++each;
                continue;
            }
            found.thrown_away += each->second.site ? 0U : 1U;
            each = waits_.erase(each);
        }
        deadlocked_ = cycles_.look_ended(monotonic_ns(), deadlock_patience_ns) || deadlocked_;
        binaries_.forget_the_closed();
        holding_.processes = processes_held();
        holding_.binaries = binaries_.open();
        found.most_processes_held = std::max(found.most_processes_held, holding_.processes.load());
        found.most_binaries_held = std::max(found.most_binaries_held, holding_.binaries.load());
    }

    // A last look as the recording ends, at the processes that go on, as where a process attached to
    // is left: a wait found then lasts to the end, and is long enough.
    void look_at_the_end(const std::set<pid_t> &processes)
    {
        ending_ = true;
        ++round_;
        for (pid_t process : processes) {
            for (pid_t thread : proc::threads_of(process)) {
                sample(process, thread, processes);
            }
        }
    }

    // Whether the threads of a look have waited on each other's locks, unchanged, since a look a
    // while before.
    bool deadlocked() const { return deadlocked_; }

    // Each site's frames named, once the program has ended, one binary at a time: reading a binary's
    // symbols and lines takes long the first time, which would leave the waits of that time unsampled.
    WaitSamples name_the_frames()
    {
        looked_at_.clear();
        waits_.clear();
        std::map<std::size_t, std::set<std::uint64_t>> addresses;  // by binary
        for (const std::vector<Place> &places : unnamed_) {
            for (const Place &place : places) {
                if (place.binary != Place::no_binary) {
                    addresses[place.binary].insert(place.address);
                }
            }
        }
        std::map<std::size_t, std::vector<std::uint32_t>> locks;  // by binary
        for (std::uint32_t lock = 1; lock < lock_places_.size(); ++lock) {
            if (lock_places_[lock].binary != Place::no_binary) {
                locks[lock_places_[lock].binary].push_back(lock);
                addresses[lock_places_[lock].binary];
            }
        }
        std::map<std::pair<std::size_t, std::uint64_t>, std::vector<Frame>> named;
        for (const auto &[binary, in_it] : addresses) {
            const BinaryNames names(binaries_.identities()[binary]);
            for (std::uint64_t address : in_it) {
                named[{binary, address}] = names.frames_at(address);
            }
            for (std::uint32_t lock : locks[binary]) {
                names.name_lock(lock_places_[lock].address, locks_.all()[lock]);
            }
        }
        found.locks = std::move(locks_.all());
        for (std::size_t site = 0; site < found.sites.size(); ++site) {
            for (Place &place : unnamed_[site]) {
                std::vector<Frame> &frames =
                    place.binary != Place::no_binary ? named[{place.binary, place.address}] : place.named;
                found.sites[site].frames.insert(found.sites[site].frames.end(), frames.begin(), frames.end());
            }
        }
        unnamed_.clear();
        lock_places_.clear();
        // A wait's first look, kept back until the next showed it long, is in its place in time.
        std::stable_sort(found.samples.begin(), found.samples.end(),
                         [](const WaitSample &a, const WaitSample &b) { return a.time_ns < b.time_ns; });
        return std::move(found);
    }

private:
    // A thread's wait as one look found it: where the next finds it not to have run since, it is the
    // same wait, at the same site.
    struct Wait {
        std::string ran;      // its schedstat, as read after the look
        std::string syscall;  // its system call and registers, as /proc showed them
        // Where it waits; none yet where its process is not looked at yet, and then when it was seen,
        // a sample kept back until the next look shows the wait long enough.
        std::optional<std::uint32_t> site;
        std::uint64_t first_time = 0;
        std::uint32_t round = 0;  // of the last look
        bool on_a_futex = false;
        pid_t process = 0;
    };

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
        std::string syscall = read_small_file(task_file(process, thread, "syscall"));
        const std::optional<Blocked> blocked = blocked_in(syscall);
        if (!blocked) {
            return;
        }
        // Not run since the last look, the thread is in the same wait, as it was then: its stack, what
        // it waits on, where in the kernel.
        const auto last = waits_.find(thread);
        const bool same_wait =
            last != waits_.end() && last->second.ran == ran_before && last->second.syscall == syscall;
        // 0 where the last look was not kept back.
        const std::uint64_t first_time = same_wait && !last->second.site ? last->second.first_time : 0;
        const std::uint32_t first_round = first_time != 0 ? last->second.round : 0;
        if (last != waits_.end() && !last->second.site && !same_wait) {
            ++found.thrown_away;  // kept back, and the wait was over by this look
        }
        if (same_wait && last->second.site) {
            last->second.round = round_;
            // Its lock's words are read again, as another thread may have taken or left the lock.
            std::optional<LockWords> lock =
                last->second.on_a_futex ? lock_words_of(thread, blocked->arguments) : std::nullopt;
            if (lock && lock->read) {
                lock->changed = !lock_words_unchanged(thread, *lock);
                cycles_.waiting(process, thread, *lock, std::strtoull(ran_before.c_str(), nullptr, 10));
            }
            const auto held = looked_at_.find(process);
            record(time, thread, *last->second.site, process, processes, round_,
                   number_of(lock, held != looked_at_.end() ? held->second.stacks.get() : nullptr));
            return;
        }
        // A process is looked at once a thread of it has waited from one look to the next: one that
        // starts and ends between two, as a compiler does, is left alone. Its first look is kept back.
        const auto known = looked_at_.find(process);
        if ((known == looked_at_.end() || !known->second.ever) && first_time == 0 && !ending_) {
            waits_[thread] = {ran_before, std::move(syscall), std::nullopt, time, round_, false, process};
            return;
        }
        std::string kernel_function = read_small_file(task_file(process, thread, "wchan"));
        const std::shared_ptr<ProcessStacks> &stacks = stacks_of(process, thread, looked_at_[process]);
        // A program of the other word size numbers its calls its own way.
        const std::string call_name = blocked->number < 0 ? "" : syscall_name(blocked->number, !stacks->native());
        std::string target;
        LeavingState state{true, call_name, task_state_of(stat[name_end + 2]), false, false, {}};
        if (on_a_descriptor(call_name)) {
            const std::string descriptor =
                "/proc/" + std::to_string(process) + "/fd/" + std::to_string(blocked->arguments[0]);
            target = proc::link_target(descriptor);
            state.descriptor = proc::descriptor_at(descriptor);
        } else if (call_name == "wait4" || call_name == "waitpid") {
            target = child_waited_for(static_cast<std::int32_t>(blocked->arguments[0]));
        } else if (call_name == "waitid") {
            target = blocked->arguments[0] == P_PID ? child_waited_for(static_cast<std::int32_t>(blocked->arguments[1]))
                                                    : child_waited_for(-1);
        }
        // The lock's words are read by the layouts of the C library of the machine's own word size.
        const bool on_a_futex = stacks->native() && call_name == "futex";
        std::optional<LockWords> lock = on_a_futex ? lock_words_of(thread, blocked->arguments) : std::nullopt;
        std::vector<std::uint64_t> frames;
        if (stacks->usable()) {
            frames = stacks->unwind(thread, *blocked);
        }
        std::string ran_after = read_small_file(schedstat);
        if (ran_after != ran_before) {
            found.thrown_away += first_time != 0 ? 2U : 1U;
            waits_.erase(thread);
            return;
        }
        if (lock && lock->read) {
            lock->changed = !lock_words_unchanged(thread, *lock);
            cycles_.waiting(process, thread, *lock, std::strtoull(ran_before.c_str(), nullptr, 10));
        }
        std::vector<Place> places;
        for (std::uint64_t address : frames) {
            places.push_back(stacks->place_of(address, binaries_));
        }
        std::vector<std::tuple<std::size_t, std::uint64_t, pid_t>> place_keys;
        for (const Place &place : places) {
            place_keys.push_back(place.key());
        }
        auto key = std::make_tuple(call_name, std::move(kernel_function), std::move(target), std::move(place_keys),
                                   state.state);
        auto site = numbers_.find(key);
        if (site == numbers_.end()) {
            found.sites.push_back({call_name, std::get<1>(key), std::get<2>(key), 0, {}, std::move(state)});
            unnamed_.push_back(std::move(places));
            peer_checked_.push_back(0);
            site = numbers_.emplace(std::move(key), static_cast<std::uint32_t>(found.sites.size() - 1)).first;
        }
        const std::uint32_t lock_number = number_of(lock, stacks.get());
        if (first_time != 0) {
            record(first_time, thread, site->second, process, processes, first_round, lock_number);
        }
        record(time, thread, site->second, process, processes, round_, lock_number);
        waits_[thread] = {std::move(ran_after), std::move(syscall), site->second, 0, round_, on_a_futex, process};
    }

    // A lock's number among those read, 0 for none; where it is first read, where it is, by the
    // process's stacks where they are held, to be named by once the program has ended.
    std::uint32_t number_of(const std::optional<LockWords> &lock, const ProcessStacks *stacks)
    {
        if (!lock) {
            return 0;
        }
        const std::size_t known = locks_.all().size();
        const std::uint32_t number = locks_.number(*lock);
        if (locks_.all().size() > known) {
            lock_places_.resize(locks_.all().size());
            lock_places_[number] = place_of_lock(locks_.all()[number], stacks);
        }
        return number;
    }

    Place place_of_lock(LockWords &lock, const ProcessStacks *stacks)
    {
        if (stacks == nullptr) {
            return {};
        }
        if (const std::optional<Place> in_binary = stacks->in_a_binary(lock.address, binaries_)) {
            return *in_binary;
        }
        name_lock(stacks->session(), lock);
        return {};
    }

    void record(std::uint64_t time, pid_t thread, std::uint32_t site, pid_t process, const std::set<pid_t> &processes,
                std::uint32_t round, std::uint32_t lock)
    {
        // A pipe's other end may be a process born since the site was first found: looked for again
        // whenever the run's processes have changed, until one is found.
        WaitSite &waited = found.sites[site];
        if (std::uint64_t &checked = peer_checked_[site];
            waited.peer == 0 && checked != generation_ && waited.target.rfind("pipe:", 0) == 0) {
            waited.peer = other_end(waited.target, process, processes);
            checked = generation_;
        }
        found.samples.push_back({time, thread, site, round, lock});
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

    // A process looked at: its stacks, where they are held, and the round they were last used in.
    struct Looked {
        std::shared_ptr<ProcessStacks> stacks;
        bool ever = false;
        std::uint32_t used = 0;
        std::uint32_t mappings_read = 0;  // the round its binaries were last read in
    };

    // Its binaries read once a round, and its stacks made again where they have changed since; the
    // least recently used of the others let go where more than the most are held.
    const std::shared_ptr<ProcessStacks> &stacks_of(pid_t process, pid_t thread, Looked &looked)
    {
        looked.ever = true;
        looked.used = round_;
        if (looked.mappings_read != round_) {
            looked.mappings_read = round_;
            std::string binaries = executable_mappings(thread);
            if (looked.stacks == nullptr || looked.stacks->binaries() != binaries) {
                looked.stacks.reset();
                looked.stacks = std::make_shared<ProcessStacks>(process, thread, std::move(binaries), binaries_);
            }
        }
        while (processes_held() > most_processes_held) {
            auto oldest = looked_at_.end();
            for (auto each = looked_at_.begin(); each != looked_at_.end(); ++each) {
                if (each->second.stacks != nullptr && each->first != process &&
                    (oldest == looked_at_.end() || each->second.used < oldest->second.used)) {
                    oldest = each;
                }
            }
            oldest->second.stacks.reset();
            oldest->second.mappings_read = 0;
        }
        return looked.stacks;
    }

    std::size_t processes_held() const
    {
        return static_cast<std::size_t>(std::count_if(looked_at_.begin(), looked_at_.end(),
                                                      [](const auto &each) { return each.second.stacks != nullptr; }));
    }

    Holding &holding_;
    Binaries binaries_;
    std::map<pid_t, Looked> looked_at_;
    std::map<pid_t, Wait> waits_;  // by thread, of the last look
    std::uint32_t round_ = 0;
    bool ending_ = false;  // at the last look
    // The locks' words, and where each lock is, to name it by.
    LockTable locks_;
    std::vector<Place> lock_places_;
    CycleWatch cycles_;
    bool deadlocked_ = false;
    // The processes looked at, and how many times they have changed.
    std::set<pid_t> processes_;
    std::uint64_t generation_ = 0;
    // For each site found: where its frames were, and the generation of the processes a pipe's other
    // end was last looked for among.
    std::vector<std::vector<Place>> unnamed_;
    std::vector<std::uint64_t> peer_checked_;
    WaitSamples found;
    std::map<std::tuple<std::string, std::string, std::string,
                        std::vector<std::tuple<std::size_t, std::uint64_t, pid_t>>, std::uint32_t>,
             std::uint32_t>
        numbers_;
};

WaitSampler::WaitSampler(std::chrono::nanoseconds interval, std::vector<int> programs_processors,
                         std::function<void()> on_deadlock)
    : interval_(interval), programs_processors_(std::move(programs_processors)), on_deadlock_(std::move(on_deadlock)),
      sampling_(std::make_unique<Sampling>(holding_)), thread_([this] { run(); })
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
    {
        const std::lock_guard<std::mutex> hold(followed_lock_);
        sampling_->look_at_the_end(followed_);
    }
    return sampling_->name_the_frames();
}

void WaitSampler::run()
{
    stay_out_of_the_programs_way(programs_processors_);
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
