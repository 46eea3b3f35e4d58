// A run repeated: each run's figures by name, in the run's own terms (the exercise's where its
// profile applies), and each figure's spread over the runs, as hyperfine gives a command's times.
#ifndef REPEAT_H
#define REPEAT_H

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "views.h"

namespace repeat {

// One figure of one run: what it counts or measures, and its value.
struct Figure {
    std::string name;
    double value;
};
using Figures = std::vector<Figure>;

// The figures of a run. The exercise's: turns, each worker's turns, lines a turn, lines before its
// notice and slices, the workers' waits and preemptions by reason, the launch phase and the main
// thread's sleep. Any program's: each thread's slices, processor time and mean delay, by its name
// and its place among the threads of that name, and the threads' waits by reason. Both: the
// critical path's length and each thread's share of it, the wall time, the process's user and
// system time, and the switch records lost.
Figures figures_of(const exercise::Account &account, const views::ShownRun &run);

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

// The most processors a setting may ask for: as many as the kernel's affinity masks hold.
constexpr std::size_t most_processors = 1024;

// A setting the program is run in, by its name as given: its output through a console, a pipe or
// into a file,
// on the first so many of the processors, and a command of its own where it has one ("wine=PATH":
// wine PATH); "pipe", "console", "file", "processors=1", joined with "+".
struct Setting {
    std::string name;
    bool console = false;
    bool file = false;
    std::optional<std::size_t> processors;
    std::vector<std::string> command;  // empty: the one asked for
};
// The settings of --compare, "pipe,console+processors=1,wine=PATH"; gives why not, or "".
std::string parse_settings(const std::string &text, std::vector<Setting> &settings);

// What came of one run: its setting (by its place), the command run, its exit status, why it is
// not counted (it was cut short, lost records, or its transcript had problems) or "", and its
// figures.
struct RepeatedRun {
    std::size_t setting = 0;
    std::vector<std::string> command;
    int status = 0;
    std::string not_counted;
    Figures figures;
};

// Every figure of the counted runs of a setting, in the order they first came, with its spread.
struct Summary {
    std::string name;
    Spread spread;
};
std::vector<Summary> summary_of(const std::vector<RepeatedRun> &runs, std::size_t setting);

// A figure of another setting set beside the first's: whether their middle halves lie apart, and if
// they do, the ratio of the medians with its spread, from the ratio of the middle halves' near ends
// to that of their far ends; no ratio where the first's middle half reaches down to 0.
struct Beside {
    bool apart = false;
    std::optional<double> ratio;
    double least_ratio = 0;
    double most_ratio = 0;
};
Beside beside(const Spread &first, const Spread &other);

// The runs in their settings, as text within 100 columns: with one setting each figure's spread;
// with several, each figure's median beside the first setting's, as a ratio with its spread; as
// JSON; and as a page of a chart for each figure, a dot for each run.
void write_repeat_text(const std::vector<Setting> &settings, const std::vector<RepeatedRun> &runs, std::ostream &out);
void write_repeat_json(const std::vector<Setting> &settings, const std::vector<RepeatedRun> &runs, std::ostream &out);
void write_repeat_page(const std::vector<Setting> &settings, const std::vector<RepeatedRun> &runs, std::ostream &out);

}  // namespace repeat

#endif
