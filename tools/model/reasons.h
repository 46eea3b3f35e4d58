// Why a thread left its processor, from the kernel's stack at the switch, innermost first, each
// frame by its function's name: the stack is matched against a short list of the kernel functions
// that say what the thread was doing: for a wait, "futex" (a lock or a condition variable), "pipe"
// (the program's output), "terminal", "poll" (poll, select or epoll), "child" (a wait for a child
// process to end), "sleep", "input" (the program's standard input or its terminal), "pin", "page
// fault" and "tracer" (a stop of transcript-report's own); for a preemption, "tick", or "woke
// another" where the thread gave way, at no tick, to a thread it had just woken; and "exit" on the
// way out. Any other stack is "other", with its innermost function of note, so that nothing is
// forced into a wrong name.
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
    // The stacks, by their number (0 for none), as the capture named them.
    explicit StackReasons(const std::vector<std::vector<std::string>> &stacks);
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

    const std::vector<std::vector<std::string>> &stacks_;
    std::vector<Read> read_;  // by the stack's number
    std::vector<SliceReason> reasons_{SliceReason{}};
    std::map<std::tuple<Why, std::string, std::uint16_t>, std::uint16_t> numbers_;
};

}  // namespace model

#endif
