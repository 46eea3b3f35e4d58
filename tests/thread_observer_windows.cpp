#include <algorithm>
#include <atomic>
#include <cstddef>

#include <winternl.h>

#include "thread_observer.h"

namespace observer {
namespace {

// ntdll's answer to ThreadBasicInformation, as its documentation lays it out.
struct ThreadBasicInformation {
    NTSTATUS exit_status;
    PVOID teb;
    CLIENT_ID client;
    KAFFINITY affinity;
    LONG priority;
    LONG base_priority;
};

using QueryThread = NTSTATUS(NTAPI *)(HANDLE, THREADINFOCLASS, PVOID, ULONG, PULONG);

// The threads that have begun to run. The loader calls an executable's TLS callbacks in each new
// thread as it starts, before its start routine.
constexpr std::size_t most_threads_noted = 4096;
std::atomic<DWORD> threads_started[most_threads_noted];
std::atomic<std::size_t> threads_noted{0};

void NTAPI note_thread_start(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_THREAD_ATTACH) {
        const std::size_t at = threads_noted++;
        if (at < most_threads_noted) {
            threads_started[at] = GetCurrentThreadId();
        }
    }
}

// Between the runtime's .CRT$XLA and .CRT$XLZ, in the executable's list of TLS callbacks.
__attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK thread_start_callback = note_thread_start;

}  // namespace

DWORD current_thread()
{
    return GetCurrentThreadId();
}

bool thread_exists(DWORD observed)
{
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, observed);
    if (thread == nullptr) {
        return false;
    }
    const bool running = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
    CloseHandle(thread);
    return running;
}

// Windows knows each thread by its identifier; the observer has no need of the list.
std::set<DWORD> threads()
{
    return {};
}

bool has_run(HANDLE thread, const std::set<DWORD> &)
{
    const DWORD id = GetThreadId(thread);
    const std::size_t noted = std::min(threads_noted.load(), most_threads_noted);
    for (std::size_t at = 0; at < noted; ++at) {
        if (threads_started[at] == id) {
            return true;
        }
    }
    return false;
}

// kernel32 has no call that reads a thread's mask; ntdll's thread information holds it.
DWORD_PTR processors_of(HANDLE thread, DWORD)
{
    const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    ThreadBasicInformation information{};
    if (query == nullptr ||
        query(thread, static_cast<THREADINFOCLASS>(0), &information, sizeof information, nullptr) != 0) {
        return 0;
    }
    return information.affinity;
}

DWORD_PTR processors_of_caller()
{
    return processors_of(GetCurrentThread(), GetCurrentThreadId());
}

DWORD_PTR process_processors()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), &process, &system) ? process : 0;
}

bool confine_process(DWORD_PTR processors)
{
    return SetProcessAffinityMask(GetCurrentProcess(), processors) != 0;
}

// The stack is one reservation: the regions that share the allocation a local variable lies in.
SIZE_T current_stack_size()
{
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(&region, &region, sizeof region) == 0) {
        return 0;
    }
    const PVOID stack = region.AllocationBase;
    SIZE_T size = 0;
    for (const char *at = static_cast<const char *>(stack);
         VirtualQuery(at, &region, sizeof region) != 0 && region.AllocationBase == stack; at += region.RegionSize) {
        size += region.RegionSize;
    }
    return size;
}

// One clock tick: the time the system clock moves at each of its interrupts, in 100 ns units.
DWORD sleep_tolerance_ms()
{
    constexpr DWORD units_per_millisecond = 10000;
    // The tick the system starts with, rounded up, for a system that will not say.
    constexpr DWORD default_tick_ms = 16;
    DWORD adjustment = 0;
    DWORD increment = 0;
    BOOL disabled = FALSE;
    if (!GetSystemTimeAdjustment(&adjustment, &increment, &disabled)) {
        return default_tick_ms;
    }
    return (increment + units_per_millisecond - 1) / units_per_millisecond;
}

}  // namespace observer
