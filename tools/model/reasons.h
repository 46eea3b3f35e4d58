// Why a thread left its processor. A wait is read first from the kernel's own state at the switch,
// which every kernel gives alike: the system call the thread was in, what the call's descriptor is,
// its task state, whether it waited for block I/O and whether it was on its way out. A preemption,
// and a wait where that state is not known or says nothing more, is read from the kernel's stack,
// innermost first, by a table of kernel functions, each matched without the compiler's clone
// suffixes. Any other is "other", with its system call or its innermost function of note, so that
// nothing is forced into a wrong name.
#ifndef REASONS_H
#define REASONS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "run.h"

namespace model {

class StackReasons {
public:
    // The stacks, by their number (0 for none), as the capture named them; the kernel's state at
    // each, by the same number, where it was read; and the program's standard input, output and
    // error.
    explicit StackReasons(const std::vector<std::vector<std::string>> &stacks,
                          std::vector<capture::LeavingState> states = {},
                          std::vector<capture::Descriptor> streams = {});
    // Why a thread left its processor with the stack numbered `stack`, as a wait or a preemption,
    // and `to_the_woken` where the next of the program's threads there was one it had woken in its
    // slice: its number in reasons(), which holds none as number 0.
    std::uint16_t reason_of(std::uint16_t stack, bool preempted, bool to_the_woken);
    // Each listed once for each stack it is read from, so that a slice's reason also says its stack.
    const std::vector<SliceReason> &reasons() const { return reasons_; }

private:
    // Each read only where a slice ends so, so that no reason is listed that no slice names.
    struct Read {
        std::optional<std::uint16_t> waited;
        std::optional<std::uint16_t> preempted;
    };
    std::uint16_t read(std::uint16_t stack, bool preempted);
    std::uint16_t number_of(const SliceReason &reason);
    Why by_state(const capture::LeavingState &state) const;
    Why by_descriptor(const capture::Descriptor &descriptor, bool writing) const;

    const std::vector<std::vector<std::string>> &stacks_;
    std::vector<capture::LeavingState> states_;
    std::vector<capture::Descriptor> streams_;
    std::vector<Read> read_;  // by the stack's number
    std::vector<SliceReason> reasons_{SliceReason{}};
    std::map<std::tuple<Why, std::string, std::uint16_t>, std::uint16_t> numbers_;
};

// A kernel function's name without the suffix of a compiler's clone of it: "ptrace_stop" for
// "ptrace_stop.part.0", "__mutex_lock" for "__mutex_lock.constprop.0".
std::string without_clone_suffix(const std::string &function);

}  // namespace model

#endif
