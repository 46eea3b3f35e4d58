// What every transcript of the program must show, whatever the run.
#ifndef TRANSCRIPT_EXPECTATIONS_H
#define TRANSCRIPT_EXPECTATIONS_H

#include <string>

#include <gtest/gtest.h>

#include "built_programs.h"
#include "child_process.h"
#include "transcript.h"

inline std::string problems_of(const exercise::Account &account)
{
    std::string text;
    for (const exercise::Problem &problem : account.problems) {
        text += exercise::describe(problem) + "\n";
    }
    return text + std::to_string(account.problem_count) + " problems in all";
}

// Sound, and the notices in launch order: worker j is created only after the notices of workers
// 0 to j-1, so none of its lines can come before them.
inline void expect_sound(const exercise::Account &account)
{
    EXPECT_TRUE(account.sound()) << problems_of(account);
    for (std::size_t index = 0; index < account.workers.size(); ++index) {
        const exercise::WorkerSummary &worker = account.workers[index];
        if (worker.lines > 0 && account.notices == static_cast<std::uint64_t>(WORKER_COUNT)) {
            EXPECT_GE(worker.notices_before_first_line, static_cast<std::int64_t>(index))
                << "worker " << index << " printed before an earlier worker was announced";
        }
    }
}

inline void expect_complete(const exercise::Account &account)
{
    expect_sound(account);
    EXPECT_EQ(account.notices, static_cast<std::uint64_t>(WORKER_COUNT));
    for (std::size_t index = 0; index < account.workers.size(); ++index) {
        EXPECT_TRUE(account.workers[index].complete)
            << "worker " << index << " printed " << account.workers[index].lines << " lines";
    }
}

// The account of a run's transcript; transcript-report, given the same bytes, must agree.
inline exercise::Account checked(const std::string &bytes)
{
    exercise::Account account = exercise::check(bytes);
    const child::Finished report = child::run({child::report_path()}, bytes);
    EXPECT_EQ(report.status, account.sound() ? 0 : 1) << report.output.substr(0, 2000) << report.errors;
    return account;
}

#endif
