// The exercise's profile over a run made in the test, with no machine: how its threads are named
// and which is each worker, by their pin or by the order they started, and any program's threads
// by the kernel's names.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exercise_constants.h"
#include "profile.h"

namespace {

constexpr pid_t program = 100;
constexpr pid_t child = 200;

model::ThreadFigures thread(pid_t id, pid_t process, std::vector<int> processors, std::string name = "thread-exercise")
{
    model::ThreadFigures figures;
    figures.id = id;
    figures.process = process;
    figures.name = std::move(name);
    figures.processors = std::move(processors);
    return figures;
}

struct RolesCase {
    const char *name;
    exercise::Profile profile;
    std::vector<model::ThreadFigures> threads;  // after the main thread, in the order they started
    std::uint64_t notices;                      // the transcript's launch notices
    bool by_pin;
    std::vector<std::string> names;  // main first, grouped by process
    std::vector<int> workers;        // each one's worker, or -1
};

void PrintTo(const RolesCase &given, std::ostream *out)
{
    *out << given.name;
}

class ThreadRoles : public testing::TestWithParam<RolesCase> {};

TEST_P(ThreadRoles, NameEachThreadAndTellTheWorkers)
{
    const RolesCase &given = GetParam();
    model::Run run;
    run.main_thread = thread(program, program, {0, 1});
    run.threads = given.threads;
    run.processes = {{program, 1, {"thread-exercise"}, 0}, {child, program, {"sleep"}, 0}};
    exercise::Account account;
    account.notices = given.notices;
    EXPECT_EQ(exercise::workers_by_their_pin(account, run), given.by_pin);
    const std::vector<exercise::NamedThread> named = exercise::named_threads(account, run, given.profile);
    std::vector<std::string> names;
    std::vector<int> workers;
    for (const exercise::NamedThread &each : named) {
        names.push_back(each.name);
        workers.push_back(each.worker ? static_cast<int>(*each.worker) : -1);
    }
    EXPECT_EQ(names, given.names);
    EXPECT_EQ(workers, given.workers);
}

const std::vector<model::ThreadFigures> five_pinned_after_an_early_one{thread(101, program, {0, 1}),
                                                                       thread(102, program, {WORKER_PROCESSOR}),
                                                                       thread(103, program, {WORKER_PROCESSOR}),
                                                                       thread(104, program, {WORKER_PROCESSOR}),
                                                                       thread(105, program, {WORKER_PROCESSOR}),
                                                                       thread(106, program, {WORKER_PROCESSOR})};

INSTANTIATE_TEST_SUITE_P(Runs, ThreadRoles,
                         testing::Values(
                             // A runtime's thread started first is no worker, where the workers are told by their pin.
                             RolesCase{"TheExercisesWorkersByTheirPin",
                                       exercise::Profile::exercise,
                                       five_pinned_after_an_early_one,
                                       WORKER_COUNT,
                                       true,
                                       {"main", "thread 1", "worker 0", "worker 1", "worker 2", "worker 3", "worker 4"},
                                       {-1, -1, 0, 1, 2, 3, 4}},
                             // Fewer notices than pinned threads: the n-th thread started is worker n-1.
                             RolesCase{"TheExercisesWorkersByTheOrderTheyStarted",
                                       exercise::Profile::exercise,
                                       five_pinned_after_an_early_one,
                                       WORKER_COUNT - 1,
                                       false,
                                       {"main", "worker 0", "worker 1", "worker 2", "worker 3", "worker 4", "thread 6"},
                                       {-1, 0, 1, 2, 3, 4, -1}},
                             // Another process's thread goes by the kernel's name and id, after the program's own.
                             RolesCase{"AnotherProcesssThreadByItsKernelName",
                                       exercise::Profile::exercise,
                                       {thread(201, child, {0, 1}, "sleep"), thread(101, program, {WORKER_PROCESSOR})},
                                       1,
                                       true,
                                       {"main", "worker 0", "sleep 201"},
                                       {-1, 0, -1}},
                             RolesCase{
                                 "AnyProgramsThreadsByTheirKernelNames",
                                 exercise::Profile::any_program,
                                 {thread(101, program, {WORKER_PROCESSOR}, "xz"), thread(201, child, {0, 1}, "sleep")},
                                 0,
                                 false,
                                 {"thread-exercise 100", "xz 101", "sleep 201"},
                                 {-1, -1, -1}}),
                         [](const testing::TestParamInfo<RolesCase> &each) { return std::string(each.param.name); });

}  // namespace
