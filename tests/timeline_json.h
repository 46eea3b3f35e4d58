// What the tests read from the timeline of a run's JSON, as transcript-report --run --json gives it.
#ifndef TIMELINE_JSON_H
#define TIMELINE_JSON_H

#include <cstddef>

#include <nlohmann/json.hpp>

// The longest time between two of a thread's slices: for the main thread, its sleep.
struct Gap {
    double start_ms = 0;
    double length_ms = 0;
};

inline Gap longest_gap(const nlohmann::json &timeline)
{
    Gap longest;
    for (std::size_t next = 1; next < timeline.size(); ++next) {
        const double end = timeline[next - 1]["end_ms"].get<double>();
        const double gap = timeline[next]["start_ms"].get<double>() - end;
        if (gap > longest.length_ms) {
            longest = {end, gap};
        }
    }
    return longest;
}

#endif
