// What the kernel gives transcript-report --run on this machine, for this user: the switch records
// that make each thread's timeline (perf_event_open), the kernel's stacks named from its symbols
// that give each slice's reason (call chains and /proc/kallsyms), and the scheduler's wakings that
// name each slice's waker (a tracepoint, found in tracefs). Found as the tool finds them, by a run of
// its own on a program that ends at once, once for all the tests of a test program. A test that needs
// some of them has a fixture Given<Base, ...>: where the kernel does not give one, the test is
// skipped, saying which and why in the tool's own words; where it does, the test asserts it in full.
// Where the machine is known to give them, as CI's is, KERNEL_GIVES names them ("timeline reasons
// wakers"), and a test that needs one fails without it: a fault that made the tool say it is
// unavailable would otherwise pass as a skip.
#ifndef KERNEL_GIVES_H
#define KERNEL_GIVES_H

#include <array>
#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "built_programs.h"
#include "child_process.h"

namespace child {

enum class Recorded : std::size_t { timeline, reasons, wakers };

// Each as KERNEL_GIVES and the run's JSON name it ("wakers", "wakers_unavailable"), and in words.
struct RecordedNames {
    const char *word;
    const char *words;
};
constexpr RecordedNames recorded_names[] = {{"timeline", "the switch records, for the timeline"},
                                            {"reasons", "the kernel's stacks, for the reasons"},
                                            {"wakers", "the scheduler's wakings, for the wakers"}};

inline const RecordedNames &names_of(Recorded what)
{
    return recorded_names[static_cast<std::size_t>(what)];
}

// Why the kernel will not record `what` for transcript-report here, or "" where it will.
inline const std::string &unrecorded(Recorded what)
{
    static const std::array<std::string, std::size(recorded_names)> why = [] {
        const Finished finished = run({report_path(), "--run", "--json", "--turns", "0", "--", "/bin/true"});
        const nlohmann::json document = nlohmann::json::parse(finished.output, nullptr, false);
        std::array<std::string, std::size(recorded_names)> found;
        for (std::size_t kind = 0; kind < found.size(); ++kind) {
            const std::string field = std::string(recorded_names[kind].word) + "_unavailable";
            if (!document.is_object() || !document.contains("run") || !document["run"].contains(field)) {
                found[kind] = "transcript-report gave no run to look at: " + finished.errors;
            } else if (document["run"][field].is_string()) {
                found[kind] = document["run"][field];
            }
        }
        return found;
    }();
    return why[static_cast<std::size_t>(what)];
}

// Whether KERNEL_GIVES says the machine gives `what`.
inline bool known_to_be_given(Recorded what)
{
    const char *given = std::getenv("KERNEL_GIVES");
    std::istringstream listed(given != nullptr ? given : "");
    for (std::string word; listed >> word;) {
        if (word == names_of(what).word) {
            return true;
        }
    }
    return false;
}

// The fixture `Base`, skipped where the kernel does not record each of `needed` here.
template <typename Base, Recorded... needed>
class Given : public Base {
protected:
    void SetUp() override
    {
        Base::SetUp();
        if (testing::Test::IsSkipped()) {
            return;
        }
        for (Recorded what : {needed...}) {
            if (const std::string &why = unrecorded(what); why.empty()) {
                continue;
            } else if (known_to_be_given(what)) {
                GTEST_FAIL() << "needs " << names_of(what).words << ", which KERNEL_GIVES says the kernel gives here, "
                             << "but transcript-report says: " << why;
            } else {
                GTEST_SKIP() << "needs " << names_of(what).words << ", which the kernel does not give here: " << why;
            }
        }
    }
};

}  // namespace child

#endif
