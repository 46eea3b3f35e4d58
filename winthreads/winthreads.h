// The Windows thread services this program uses. This header is the layer's whole interface: on
// Windows the platform provides them (and winthreads_windows.cpp makes the exit safe), elsewhere
// winthreads_posix.cpp provides them on POSIX threads, with the platform's names and types.
#ifndef WINTHREADS_H
#define WINTHREADS_H

#ifdef _WIN32
#include <windows.h>
#else

#include <cstddef>
#include <cstdint>

// The calling convention only matters on 32-bit Windows.
#define WINAPI

typedef void *HANDLE;
typedef void *LPVOID;
typedef std::uint32_t DWORD;
typedef DWORD *LPDWORD;
typedef std::uintptr_t DWORD_PTR;
typedef std::size_t SIZE_T;
// Left incomplete: only the default attributes (a null pointer) can be honoured here.
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;
typedef DWORD(WINAPI *LPTHREAD_START_ROUTINE)(LPVOID parameter);

extern "C" {

// Starts `start_address(parameter)` on a new thread, runnable at once, and returns without waiting
// for it to run. Attributes must be null and flags 0; a stack size of 0 means the default. Writes
// the thread's identifier, unique among the process's threads, through `thread_id` when it is not
// null. Returns the thread's handle, valid until the process ends, or null.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES thread_attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start_address,
                    LPVOID parameter, DWORD creation_flags, LPDWORD thread_id);

// Confines the thread to the processors whose bits are set (bit i is processor i). Returns the
// thread's previous mask, or 0 on failure, which changes nothing. Fails when the mask names a
// processor the process may not use, or when the thread has ended.
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR thread_affinity_mask);

// Suspends the calling thread alone for at least `milliseconds`; 0 gives up the rest of its time
// slice to any thread that is ready to run.
void Sleep(DWORD milliseconds);
}

#endif
#endif
