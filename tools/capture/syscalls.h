// System calls by name, from libseccomp's table of every architecture's: a program of the machine's
// own word size numbers its calls one way, a 32-bit one (a Windows program under Wine) another.
#ifndef SYSCALLS_H
#define SYSCALLS_H

#include <string>

namespace capture {

// The call's name ("read", "futex"); "syscall N" or "32-bit syscall N" where no table names it.
std::string syscall_name(long number, bool thirty_two_bit);

}  // namespace capture

#endif
