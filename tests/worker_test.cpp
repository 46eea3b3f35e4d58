// The counting worker, run directly in a child process whose standard output is a pipe.
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "thread_exercise.h"

namespace {

struct WorkerRun {
    std::string output;
    int exit_code;
};

// The child's exit status carries what WorkerProc returned.
WorkerRun run_worker(std::int32_t index)
{
    child::Pipe pipe = child::make_pipe();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe.write_end.get(), STDOUT_FILENO);
        const DWORD result = WorkerProc(reinterpret_cast<LPVOID>(static_cast<std::intptr_t>(index)));
        fflush(stdout);
        _exit(static_cast<int>(result));
    }
    pipe.write_end.reset();
    child::Collector collector(std::move(pipe.read_end));
    WorkerRun run{collector.finish(), -1};
    run.exit_code = child::wait_for_exit(pid);
    return run;
}

class CountingWorker : public testing::TestWithParam<std::int32_t> {};

TEST_P(CountingWorker, PrintsItsWholeRunTaggedWithItsIndexAndReturnsOne)
{
    const std::int32_t index = GetParam();
    std::string expected;
    for (int counter = 0; counter < 50000; ++counter) {
        expected += std::to_string(index) + "--" + std::to_string(counter) + "\n";
    }
    const WorkerRun run = run_worker(index);
    EXPECT_EQ(run.exit_code, 1);
    ASSERT_EQ(run.output.size(), expected.size());
    EXPECT_TRUE(run.output == expected) << "first line: " << run.output.substr(0, run.output.find('\n'));
}

INSTANTIATE_TEST_SUITE_P(Indices, CountingWorker, testing::Values(0, 3, 4));

}  // namespace
