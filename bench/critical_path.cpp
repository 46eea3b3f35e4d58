// What the critical path costs beside the text: a run's JSON read back once, then, in turns, the
// path walked again and the text written, each timed, with the ratio of their medians.
// Usage: critical_path_cost RUN.json [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "critical_path.h"
#include "read_back.h"

namespace {

constexpr int default_rounds = 7;

// Takes the times by value, because the sort reorders them. With an odd count this is the middle
// time (index 3 of 7); with an even count it is the upper of the two middle ones (index 2 of 4),
// with no averaging.
double median_of(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Uses the steady clock, so a change to the system's time cannot distort a round. The work returns
// nothing here; it hands results back through what its lambda captures.
template <typename Work>
double seconds_of(Work work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: critical_path_cost RUN.json [ROUNDS]\n");
        return 2;
    }
    std::ifstream file(argv[1]);
    views::RunReadBack read;
    if (const std::string trouble = views::read_back(file, read); !trouble.empty()) {
        std::fprintf(stderr, "critical_path_cost: %s\n", trouble.c_str());
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : default_rounds;
    // Prepared once outside the rounds, so the text's timing covers the writing and not this
    // preparation.
    const views::ShownRun shown = views::read_run(read.run, read.account, read.output, read.head, read.profile);
    std::vector<double> path_times;
    std::vector<double> text_times;
    std::size_t segments = 0;
    std::size_t slices = 0;
    // A thread without a timeline adds nothing. The main thread is held apart from run.threads, so
    // its slices are added separately below.
    for (const model::ThreadFigures &thread : read.run.threads) {
        slices += thread.timeline ? thread.timeline->size() : 0;
    }
    if (read.run.main_thread && read.run.main_thread->timeline) {
        slices += read.run.main_thread->timeline->size();
    }
    // The two works alternate within a round, so a drift in the machine's speed falls on both
    // instead of on one.
    for (int round = 0; round < rounds; ++round) {
        path_times.push_back(seconds_of([&] { segments = model::critical_path_of(read.run).value().segments.size(); }));
        // Each round writes into a fresh stream in memory, which keeps disk and terminal speed out
        // of the figure.
        text_times.push_back(seconds_of([&] {
            std::ostringstream text;
            views::write_run_text(read.account, shown, views::SliceLimit{0}, text);
        }));
    }
    const double path = median_of(path_times);
    const double text = median_of(text_times);
    std::printf("  %zu slices, %zu segments on the path; medians of %d rounds: the path %.3f ms, the text %.3f ms, "
                "the path %.1f%% of the text's time\n",
                slices, segments, rounds, 1e3 * path, 1e3 * text, 100 * path / text);
}
