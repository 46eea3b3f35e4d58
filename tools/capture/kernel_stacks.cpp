#include "kernel_stacks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <tuple>

#include <linux/perf_event.h>
#include <sys/sysmacros.h>

#include "proc.h"
#include "scheduler_records.h"
#include "syscalls.h"

namespace capture {
namespace {

constexpr const char *symbols_file = "/proc/kallsyms";

// What a frame is named where the kernel's symbols do not say.
const std::string unknown_function = "?";
// Longer lines than any symbol's, with its module, are read no further.
constexpr std::ptrdiff_t symbol_line_most = 512;

}  // namespace

bool RawLeavingState::operator==(const RawLeavingState &other) const
{
    return std::tie(read, call, state, flags, mode, rdev, device, inode) ==
           std::tie(other.read, other.call, other.state, other.flags, other.mode, other.rdev, other.device,
                    other.inode);
}

LeavingState leaving_state_of(const RawLeavingState &raw)
{
    // The kernel's dev_t: a 12-bit major above a 20-bit minor.
    constexpr unsigned minor_bits = 20;
    constexpr std::uint32_t minor_mask = (1U << minor_bits) - 1;
    LeavingState state;
    state.known = raw.read;
    state.call = raw.call < 0 ? "" : syscall_name(raw.call, (raw.flags & switch_compat_call) != 0);
    state.state = raw.state;
    state.in_iowait = (raw.flags & switch_in_iowait) != 0;
    state.exiting = (raw.flags & switch_exiting) != 0;
    if (raw.mode != 0) {
        state.descriptor = {proc::descriptor_kind(raw.mode, raw.rdev >> minor_bits),
                            makedev(raw.device >> minor_bits, raw.device & minor_mask), raw.inode};
    }
    return state;
}

std::vector<LeavingState> KernelStacks::leaving_states() const
{
    if (std::none_of(states_.begin(), states_.end(), [](const RawLeavingState &state) { return state.read; })) {
        return {};
    }
    std::vector<LeavingState> states{{}};
    for (const RawLeavingState &raw : states_) {
        states.push_back(leaving_state_of(raw));
    }
    return states;
}

std::string KernelStacks::load()
{
    std::ifstream file(symbols_file);
    if (!file) {
        return std::string(symbols_file) + " cannot be read: " + std::strerror(errno);
    }
    // A hundred thousand lines, read once the program has ended, a line at a time: the report
    // waits for this, and the whole text would cost more than the names kept of it.
    for (std::string line; std::getline(file, line);) {
        take_symbol(line.data(), line.data() + line.size());
    }
    return sort_symbols();
}

std::string KernelStacks::take_symbols(const std::string &text)
{
    for (std::size_t line = 0; line < text.size();) {
        std::size_t end = text.find('\n', line);
        end = end == std::string::npos ? text.size() : end;
        take_symbol(text.data() + line, text.data() + end);
        line = end + 1;
    }
    return sort_symbols();
}

// A line of "ADDRESS KIND NAME[\t[MODULE]]", taken apart by hand: a function's is kept.
void KernelStacks::take_symbol(const char *line, const char *end)
{
    const std::string text(line, static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - line, symbol_line_most)));
    char *after_address = nullptr;
    const std::uint64_t address = std::strtoull(text.c_str(), &after_address, 16);
    const std::size_t kind = static_cast<std::size_t>(after_address - text.c_str()) + 1;
    const std::size_t name = kind + 2;
    if (name < text.size() && std::strchr("tTwW", text[kind]) != nullptr) {
        const std::size_t name_end = std::min(text.find_first_of(" \t", name), text.size());
        symbols_.push_back(
            {address, static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(name_end - name)});
        names_.append(text, name, name_end - name);
    }
}

std::string KernelStacks::sort_symbols()
{
    // Of two symbols at one address, as __x64_sys_sched_yield and __ia32_sys_sched_yield, the last
    // by name stands, whichever line came first.
    const auto name_of = [this](const Symbol &symbol) {
        return std::string_view(names_).substr(symbol.name_at, symbol.name_size);
    };
    std::sort(symbols_.begin(), symbols_.end(), [&](const Symbol &a, const Symbol &b) {
        return a.address != b.address ? a.address < b.address : name_of(a) < name_of(b);
    });
    // Without the privilege to see them, every address reads as 0.
    if (symbols_.empty() || symbols_.back().address == 0) {
        symbols_.clear();
        names_.clear();
        return std::string(symbols_file) + " gives no addresses to this user (kernel.kptr_restrict)";
    }
    return "";
}

const std::string &KernelStacks::function_at(std::uint64_t address)
{
    const auto known = named_.find(address);
    if (known != named_.end()) {
        return *known->second;
    }
    const auto after =
        std::upper_bound(symbols_.begin(), symbols_.end(), address,
                         [](std::uint64_t wanted, const Symbol &symbol) { return wanted < symbol.address; });
    const std::string *name = &unknown_function;
    if (after != symbols_.begin()) {
        const Symbol &symbol = *std::prev(after);
        name = &functions_.emplace_back(names_, symbol.name_at, symbol.name_size);
    }
    named_.emplace(address, name);
    return *name;
}

std::vector<std::vector<std::string>> KernelStacks::named_stacks()
{
    std::vector<std::vector<std::string>> named{{}};
    for (const std::vector<std::uint64_t> &stack : stacks_) {
        named.emplace_back();
        for (const std::uint64_t address : stack) {
            // The callchain's own markers of where kernel and user frames begin are not addresses.
            if (address < PERF_CONTEXT_MAX) {
                named.back().push_back(function_at(address));
            }
        }
        std::vector<std::string> &frames = named.back();
        const auto below = std::find(frames.begin(), frames.end(), named_below_);
        if (!named_below_.empty() && below != frames.end()) {
            frames.erase(frames.begin(), std::next(below));
        }
    }
    return named;
}

std::uint16_t KernelStacks::number_of(const std::uint64_t *stack, std::size_t depth, const RawLeavingState &state)
{
    constexpr std::uint64_t offset_basis = 14695981039346656037ULL;
    constexpr std::uint64_t prime = 1099511628211ULL;
    std::uint64_t hash = offset_basis;
    for (std::size_t frame = 0; frame < depth; ++frame) {
        hash = (hash ^ stack[frame]) * prime;
    }
    for (const std::uint64_t word : {static_cast<std::uint64_t>(state.call), std::uint64_t{state.state},
                                     std::uint64_t{state.flags}, state.inode}) {
        hash = (hash ^ word) * prime;
    }
    const auto [first, last] = numbers_by_hash_.equal_range(hash);
    for (auto met = first; met != last; ++met) {
        const std::vector<std::uint64_t> &frames = stacks_[met->second - 1U];
        if (std::equal(stack, stack + depth, frames.begin(), frames.end()) && states_[met->second - 1U] == state) {
            return met->second;
        }
    }
    if (stacks_.size() >= std::numeric_limits<std::uint16_t>::max()) {
        return 0;
    }
    stacks_.emplace_back(stack, stack + depth);
    states_.push_back(state);
    const auto number = static_cast<std::uint16_t>(stacks_.size());
    numbers_by_hash_.emplace(hash, number);
    return number;
}

}  // namespace capture
