// Why a thread left its processor, from the kernel's stack at the switch, in the exercise's words.
// The addresses are named from /proc/kallsyms, and the stack, innermost first, is matched against a
// short list of the kernel functions that say what the thread was doing: for a wait, "stream lock"
// (a futex: in the exercise, the stream's lock), "pipe", "terminal", "sleep", "input", "pin",
// "page fault" and "tracer" (a stop of transcript-report's own); for a preemption, "tick"; and
// "exit" on the way out. Any other stack is "other", with its innermost function of note, so that
// nothing is forced into a wrong name.
#ifndef KERNEL_STACKS_H
#define KERNEL_STACKS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "run.h"

namespace tracing {

class KernelStacks {
public:
    // Reads the kernel's symbols; gives why they cannot be named, or "".
    std::string load();
    // The reason for a switch out with this stack (innermost first), as its number in reasons(),
    // which holds none as number 0: one if it was a wait, one if a preemption, as the switch's own
    // record, which says which, comes after the stack. A stack met before is not named again.
    struct Reasons {
        std::uint16_t waited = 0;
        std::uint16_t preempted = 0;
    };
    Reasons reasons_of(const std::uint64_t *stack, std::size_t depth);
    const std::vector<SliceReason> &reasons() const { return reasons_; }
    // The named stack, innermost first.
    std::vector<std::string> named(const std::uint64_t *stack, std::size_t depth);

private:
    std::uint16_t reason_of(const std::uint64_t *stack, std::size_t depth, bool preempted);
    const std::string &function_at(std::uint64_t address);
    std::uint16_t number_of(const SliceReason &reason);

    std::vector<std::pair<std::uint64_t, std::string>> symbols_;    // by address
    std::unordered_map<std::uint64_t, const std::string *> named_;  // the addresses met so far
    std::unordered_map<std::uint64_t, Reasons> stacks_met_;         // by a hash of the stack
    std::vector<SliceReason> reasons_{SliceReason{}};
    std::map<std::pair<std::string, std::string>, std::uint16_t> numbers_;
};

}  // namespace tracing

#endif
