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
// The same for an unprivileged user, for a test that runs the tool as one: found by a run as that
// user, and known to be given where KERNEL_GIVES names it for this user and kernel.perf_event_paranoid
// is at or below the setting that the kernel documents as allowing it to any user (the timeline at 2,
// the upstream default; 3, as Debian's own kernel has it, allows an unprivileged user no event).
#ifndef KERNEL_GIVES_H
#define KERNEL_GIVES_H

#include <array>
#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "built_programs.h"
#include "child_process.h"
#include "perf_events.h"
#include "proc.h"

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

// Whom the tool is run as: this user, or one without privileges ("nobody", through setpriv).
enum class User : std::size_t { this_one, unprivileged };

inline const std::vector<std::string> &as_an_unprivileged_user()
{
    static const std::vector<std::string> prefix{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                 "--clear-groups"};
    return prefix;
}

// Why the kernel will not record each for transcript-report here, run as `who`; "" where it will.
inline std::array<std::string, std::size(recorded_names)> found_unrecorded(User who)
{
    std::vector<std::string> command{report_path(), "--run", "--json", "--turns", "0", "--", "/bin/true"};
    if (who == User::unprivileged) {
        command.insert(command.begin(), as_an_unprivileged_user().begin(), as_an_unprivileged_user().end());
    }
    const Finished finished = run_report(command);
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
}

// Why the kernel will not record `what` for transcript-report here, run as `who`, or "" where it will.
inline const std::string &unrecorded(Recorded what, User who = User::this_one)
{
    static const std::array<std::string, std::size(recorded_names)> for_this_user = found_unrecorded(User::this_one);
    if (who == User::this_one) {
        return for_this_user[static_cast<std::size_t>(what)];
    }
    static const std::array<std::string, std::size(recorded_names)> for_the_unprivileged =
        found_unrecorded(User::unprivileged);
    return for_the_unprivileged[static_cast<std::size_t>(what)];
}

// Whether KERNEL_GIVES says the machine gives `what` to this user.
inline bool named_by_kernel_gives(Recorded what)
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

// Whether the machine is known to give `what` to `who`.
inline bool known_to_be_given(Recorded what, User who = User::this_one)
{
    if (!named_by_kernel_gives(what) || who == User::this_one) {
        return named_by_kernel_gives(what);
    }
    constexpr std::array<int, std::size(recorded_names)> paranoid_allowing{capture::paranoid_allowing_own_processes,
                                                                           capture::paranoid_allowing_kernel_stacks,
                                                                           capture::paranoid_allowing_tracepoints};
    return capture::proc::perf_event_paranoid() <= paranoid_allowing[static_cast<std::size_t>(what)];
}

// Why a test that runs the tool as `who` cannot have `what` here: "" where it can; where the
// machine is known to give it, a failure, since the tool then wrongly said it was unavailable.
inline std::string missing_for(User who, Recorded what)
{
    const std::string &why = unrecorded(what, who);
    if (why.empty()) {
        return "";
    }
    const char *whom = who == User::this_one ? "" : " an unprivileged user";
    if (known_to_be_given(what, who)) {
        ADD_FAILURE() << "needs " << names_of(what).words << ", which the kernel is known to give" << whom
                      << " here, but transcript-report says: " << why;
    }
    return std::string("needs ") + names_of(what).words + ", which the kernel does not give" + whom + " here: " + why;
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
