/*
 * Names a system call by looking its number up in libseccomp's table for the caller's word size,
 * falling back to the number itself.
 */
#include "syscalls.h"

#include <cstdint>
#include <cstdlib>

#include <seccomp.h>

namespace capture {
namespace {

// The 32-bit architecture whose programs this machine's kernel runs beside its own.
std::uint32_t thirty_two_bit_of(std::uint32_t native)
{
    switch (native) {
    case SCMP_ARCH_X86_64: return SCMP_ARCH_X86;
    case SCMP_ARCH_AARCH64: return SCMP_ARCH_ARM;
    default: return 0;
    }
}

}  // namespace

std::string syscall_name(long number, bool thirty_two_bit)
{
    const std::uint32_t native = seccomp_arch_native();
    const std::uint32_t architecture = thirty_two_bit ? thirty_two_bit_of(native) : native;
    // libseccomp takes architecture 0 as the native one, so passing it on would name a 32-bit call
    // from the wrong table.
    char *name = architecture != 0 && number >= 0
                     ? seccomp_syscall_resolve_num_arch(architecture, static_cast<int>(number))
                     : nullptr;
    if (name == nullptr) {
        return (thirty_two_bit ? "32-bit syscall " : "syscall ") + std::to_string(number);
    }
    // The caller owns libseccomp's string, so it is copied before being freed.
    std::string named = name;
    std::free(name);
    return named;
}

}  // namespace capture
