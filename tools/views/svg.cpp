// The interleaving as an SVG picture: a lane per worker, the transcript's lines along the x axis.
#include <algorithm>
#include <iterator>
#include <string>

#include "common.h"

namespace views {
namespace {

// A round step (1, 2 or 5 times a power of ten) that puts at most seven ticks along the axis.
double tick_step(double line_count)
{
    // Six steps and the tick at zero make the seven.
    constexpr double most_steps = 6;
    double power = 1;
    for (;;) {
        // Steps are tried from small to large, so the first that fits is the finest. For 100
        // lines, 10 would need ten steps and 20 needs five, so the step is 20.
        for (double multiple : {1.0, 2.0, 5.0}) {
            if (line_count / (multiple * power) <= most_steps) {
                return multiple * power;
            }
        }
        power *= 10;
    }
}

}  // namespace

// SVG paints in document order, so the order of writing matters: the background first, then the
// bars, then the notice lines across them. Line numbers in the account count from 1.
void write_svg(const exercise::Account &account, std::ostream &out)
{
    constexpr double left = 90;
    constexpr double plot_width = 860;
    constexpr double top = 50;
    constexpr double lane_height = 34;
    constexpr double bar_height = 24;
    constexpr double narrowest_bar = 0.5;  // so that a one-line turn still shows
    constexpr const char *colours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"};
    // Lanes and legend index colours by worker, so a higher WORKER_COUNT needs more colours here.
    static_assert(std::size(colours) >= static_cast<std::size_t>(WORKER_COUNT));

    const double lanes_bottom = top + lane_height * WORKER_COUNT;
    // The margin on the right leaves room for half of the last tick's label, which is centred on
    // the end of the axis.
    const double width = left + plot_width + 45;
    const double height = lanes_bottom + 110;
    // An empty transcript is drawn as if it had one line, which keeps x_of from dividing by zero.
    const double line_count = static_cast<double>(std::max<std::uint64_t>(account.lines, 1));
    const auto x_of = [&](double line) { return left + (line - 1) / line_count * plot_width; };

    out << format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                  "font-family=\"sans-serif\" font-size=\"12\">\n",
                  width, height, width, height);
    out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out << format("<text x=\"%.0f\" y=\"24\" font-size=\"15\">Which worker printed where in the transcript</text>\n",
                  left);

    // Goes through all turns once per worker, so that a worker's bars end up together inside its
    // own group.
    for (int worker = 0; worker < WORKER_COUNT; ++worker) {
        const double lane_top = top + lane_height * worker;
        out << format("<g class=\"lane\" data-worker=\"%d\">\n", worker);
        // SVG places text by its baseline, so the extra 4 moves the label down to look centred in
        // the lane.
        out << format("<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">worker %d</text>\n", left - 8,
                      lane_top + lane_height / 2 + 4, worker);
        for (const exercise::Turn &turn : account.turns) {
            if (turn.worker != worker) {
                continue;
            }
            const double x = x_of(static_cast<double>(turn.first_line));
            // The bar ends at the right edge of the last line, hence the + 1. In a transcript of
            // 100000 lines a one-line turn would be 0.0086 wide, and is widened to 0.5. Launch
            // notices inside a turn are covered by its bar, though data-lines carries the turn's
            // own count.
            const double bar_width = std::max(x_of(static_cast<double>(turn.last_line + 1)) - x, narrowest_bar);
            out << format("<rect class=\"turn\" data-first-line=\"%llu\" data-lines=\"%llu\" x=\"%.2f\" y=\"%.1f\" "
                          "width=\"%.2f\" height=\"%.0f\" fill=\"%s\"/>\n",
                          static_cast<unsigned long long>(turn.first_line), static_cast<unsigned long long>(turn.lines),
                          x, lane_top + (lane_height - bar_height) / 2, bar_width, bar_height, colours[worker]);
        }
        out << "</g>\n";
    }

    // A notice is marked at the left edge of its line, through all lanes and a little above them.
    for (std::uint64_t line : account.notice_lines) {
        out << format("<line class=\"notice\" data-line=\"%llu\" x1=\"%.2f\" x2=\"%.2f\" y1=\"%.0f\" y2=\"%.0f\" "
                      "stroke=\"black\" stroke-dasharray=\"3,2\"/>\n",
                      static_cast<unsigned long long>(line), x_of(static_cast<double>(line)),
                      x_of(static_cast<double>(line)), top - 6, lanes_bottom);
    }

    out << format("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"black\"/>\n", left, left + plot_width,
                  lanes_bottom + 4, lanes_bottom + 4);
    const double step = tick_step(line_count);
    for (double lines_before = 0; lines_before <= line_count; lines_before += step) {
        const double x = x_of(lines_before + 1);
        out << format("<line x1=\"%.2f\" x2=\"%.2f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"black\"/>\n", x, x,
                      lanes_bottom + 4, lanes_bottom + 9);
        out << format("<text x=\"%.2f\" y=\"%.0f\" text-anchor=\"middle\">%.0f</text>\n", x, lanes_bottom + 22,
                      lines_before);
    }
    out << format("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">lines into the transcript</text>\n",
                  left + plot_width / 2, lanes_bottom + 40);

    // This is the baseline of the legend's text; boxes and the dashed sample are placed around it.
    const double legend_y = lanes_bottom + 70;
    for (int worker = 0; worker < WORKER_COUNT; ++worker) {
        const double x = left + 110 * worker;
        out << format("<rect x=\"%.0f\" y=\"%.0f\" width=\"14\" height=\"14\" fill=\"%s\"/>\n", x, legend_y - 11,
                      colours[worker]);
        out << format("<text x=\"%.0f\" y=\"%.0f\">worker %d turn</text>\n", x + 20, legend_y, worker);
    }
    // The notice takes the slot after the last worker, so it moves along with WORKER_COUNT.
    const double notice_x = left + 110 * WORKER_COUNT;
    out << format("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"black\" stroke-dasharray=\"3,2\"/>\n",
                  notice_x + 7, notice_x + 7, legend_y - 13, legend_y + 3);
    out << format("<text x=\"%.0f\" y=\"%.0f\">launch notice</text>\n", notice_x + 20, legend_y);
    out << "</svg>\n";
}

}  // namespace views
