// A run repeated: each run's figures by name, in the run's own terms (the exercise's where its
// profile applies), and each figure's spread over the runs, as hyperfine gives a command's times.
#ifndef REPEAT_H
#define REPEAT_H

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "report.h"

namespace report {

// One figure of one run: what it counts or measures, and its value.
struct Figure {
    std::string name;
    double value;
};
using Figures = std::vector<Figure>;

// The figures of a run. The exercise's: turns, each worker's turns, lines a turn, lines before its
// notice and slices, the workers' waits and preemptions by reason, the launch phase and the main
// thread's sleep. Any program's: each thread's slices, processor time and mean delay, by its name
// and its place among the threads of that name, and the threads' waits by reason. Both: the wall
// time, the process's user and system time, and the switch records lost.
Figures figures_of(const transcript::Account &account, const ShownRun &run);

// A figure's spread over the runs that gave it: its median, least and most, and the middle half,
// from the lower to the upper quartile, each the value at its rank as make bench takes them.
struct Spread {
    std::size_t runs = 0;
    double median = 0;
    double least = 0;
    double most = 0;
    double lower_quartile = 0;
    double upper_quartile = 0;
};
// Of one value or more.
Spread spread_of(std::vector<double> values);

// What came of one run: its exit status, why it is not counted (it failed, was cut short, lost
// records, or its transcript had problems) or "", and the figures of one that is.
struct RepeatedRun {
    int status = 0;
    std::string not_counted;
    Figures figures;
};

// Every figure of the counted runs, in the order they first came, each with its spread.
struct Summary {
    std::string name;
    Spread spread;
};
std::vector<Summary> summary_of(const std::vector<RepeatedRun> &runs);

// The runs of `command` through `output`, as text within 100 columns, and as JSON.
void write_repeat_text(const std::vector<std::string> &command, const char *output,
                       const std::vector<RepeatedRun> &runs, std::ostream &out);
void write_repeat_json(const std::vector<std::string> &command, const char *output,
                       const std::vector<RepeatedRun> &runs, std::ostream &out);

}  // namespace report

#endif
