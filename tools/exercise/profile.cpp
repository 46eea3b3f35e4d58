#include "profile.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "exercise_constants.h"
#include "names.h"

namespace exercise {
namespace {

constexpr std::string_view program_name = "thread-exercise";
constexpr std::string_view windows_program_name = "thread-exercise.exe";

// Any program's thread by its name and its id, as several often share a name: "xz 1234".
std::string program_thread_name(const model::ThreadFigures &figures)
{
    return figures.name + " " + std::to_string(figures.id);
}

}  // namespace

bool held_to_the_pin(const model::ThreadFigures &figures)
{
    return figures.processors == std::vector<int>{WORKER_PROCESSOR};
}

bool names_the_exercise(const std::vector<std::string> &command)
{
    const auto named = [&](std::size_t word, std::string_view name) {
        if (command.size() <= word) {
            return false;
        }
        const std::string &path = command[word];
        return std::string_view(path).substr(path.rfind('/') + 1) == name;
    };
    return named(0, program_name) || named(0, windows_program_name) ||
           ((named(0, "wine") || named(0, "wine64")) && named(1, windows_program_name));
}

const char *profile_name(Profile profile)
{
    return profile == Profile::exercise ? "thread-exercise" : nullptr;
}

const char *reason_words(model::Why why, Profile profile)
{
    return why == model::Why::futex && profile == Profile::exercise ? "stream lock" : model::words_of(why);
}

bool workers_by_their_pin(const Account &account, const model::Run &run)
{
    if (!run.main_thread || held_to_the_pin(*run.main_thread) || account.notices == 0) {
        return false;
    }
    const auto pinned_threads = std::count_if(run.threads.begin(), run.threads.end(), [&](const auto &figures) {
        return figures.process == run.main_thread->process && held_to_the_pin(figures);
    });
    return static_cast<std::uint64_t>(pinned_threads) == account.notices;
}

std::vector<NamedThread> named_threads(const Account &account, const model::Run &run, Profile profile)
{
    const bool exercise = profile == Profile::exercise;
    std::vector<NamedThread> threads;
    if (run.main_thread) {
        threads.push_back({exercise ? "main" : program_thread_name(*run.main_thread), &*run.main_thread, std::nullopt});
    }
    // Counted in the program's own process alone: another process's threads (Wine's server and
    // services, started beside the workers) are no worker; nor, where the workers are told by their
    // pin, is a thread a runtime started first (a sanitizer's).
    const pid_t program = run.main_thread ? run.main_thread->process : 0;
    const bool by_pin = exercise && workers_by_their_pin(account, run);
    std::size_t started = 0;
    std::size_t workers = 0;
    for (const model::ThreadFigures &figures : run.threads) {
        if (!exercise || figures.process != program) {
            threads.push_back({program_thread_name(figures), &figures, std::nullopt});
            continue;
        }
        ++started;
        const bool worker = by_pin ? held_to_the_pin(figures) : workers < account.workers.size();
        threads.push_back({worker ? "worker " + std::to_string(workers) : "thread " + std::to_string(started), &figures,
                           worker ? std::optional<std::size_t>(workers) : std::nullopt});
        workers += worker ? 1 : 0;
    }
    // Grouped by process, the program's first, each in the order its threads started.
    std::map<pid_t, std::size_t> process_order;
    for (std::size_t at = 0; at < run.processes.size(); ++at) {
        process_order[run.processes[at].id] = at;
    }
    std::stable_sort(threads.begin() + (run.main_thread ? 1 : 0), threads.end(),
                     [&](const NamedThread &a, const NamedThread &b) {
                         return process_order[a.figures->process] < process_order[b.figures->process];
                     });
    return threads;
}

const model::ThreadFigures *kernel_figures(const std::vector<NamedThread> &threads, std::size_t worker)
{
    for (const NamedThread &thread : threads) {
        if (thread.worker == worker) {
            return thread.figures;
        }
    }
    return nullptr;
}

}  // namespace exercise
