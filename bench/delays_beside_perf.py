"""Each thread's delays as transcript-report --run --json gave them, beside perf sched timehist's
scheduling delays for the same threads of the same run, recorded together on CLOCK_MONOTONIC
(perf sched record -k CLOCK_MONOTONIC), each within the thread's own timeline: perf counts a
thread's delays from its birth, the tool from the tracer's first stop of it.
Usage: delays_beside_perf.py RUN_JSON TIMEHIST_TEXT

Both count a delay from a preemption, or from the first waking of a wait (perf's sched_waking),
to the thread's next slice: timehist's "sch delay" counts from a waking alone, so after a slice
that left its processor runnable (R, in timehist --state) perf's delay is the row's wait time.
"""
import json
import re
import sys

# A row of timehist --state: when the task left its processor, in seconds; its task as name[tid]
# or name[tid/pid]; then wait time, sch delay and run time, in ms; and the state it left in.
ROW = re.compile(r"^\s*([\d.]+)\s+\[\d+\]\s+.*\[(\d+)(?:/\d+)?\]\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(\S+)\s*$")
# Where two counts agree: within a tenth, or 20 microseconds.
AGREEING_SHARE = 0.1
AGREEING_MS = 0.020


def perf_delays(path):
    """Each thread's nonzero scheduling delays by its id: (ms since the clock's start that the slice
    after it began, delay in ms)."""
    delays = {}
    left_runnable = {}
    with open(path, encoding="utf-8", errors="replace") as rows:
        for row in rows:
            found = ROW.search(row)
            if not found:
                continue
            thread = int(found.group(2))
            delay = float(found.group(3) if left_runnable.get(thread) else found.group(4))
            left_runnable[thread] = found.group(6).startswith("R")
            if delay > 0:
                began_ms = float(found.group(1)) * 1000 - float(found.group(5))
                delays.setdefault(thread, []).append((began_ms, delay))
    return delays


def agree(ours, theirs):
    return abs(ours - theirs) <= max(AGREEING_MS, AGREEING_SHARE * max(ours, theirs))


def compared(run, theirs):
    """For each thread with a delay: its name, our count, mean and max, and perf's, within its timeline."""
    start_ms = run["start_monotonic_ns"] / 1e6
    rows = []
    for thread in [run["main_thread"]] + run["threads"]:
        ours = thread["delays"]
        if not ours or ours["count"] == 0 or not thread["timeline"]:
            continue
        # Slices begin within a microsecond of where perf has them; its rows round to one.
        first_ms = start_ms + thread["timeline"][0]["start_ms"] + 0.002
        last_ms = start_ms + thread["timeline"][-1]["start_ms"] + 0.002
        perf = [delay for began, delay in theirs.get(thread["tid"], []) if first_ms < began <= last_ms]
        rows.append(("%s %d" % (thread["name"], thread["tid"]), ours["count"], ours["mean_ms"], ours["max_ms"],
                     len(perf), sum(perf) / len(perf) if perf else 0, max(perf, default=0)))
    return rows


def main(run_path, timehist_path):
    with open(run_path, encoding="utf-8") as document:
        run = json.load(document)["run"]
    rows = compared(run, perf_delays(timehist_path))
    both = 0
    for name, count, mean, largest, perf_count, perf_mean, perf_largest in rows:
        both += agree(mean, perf_mean) and agree(largest, perf_largest)
        print("  %-22s ours %5d, mean %7.3f, max %7.3f ms; perf's %5d, mean %7.3f, max %7.3f ms"
              % (name, count, mean, largest, perf_count, perf_mean, perf_largest))
    print("  mean and max within 10 %% or 20 us of perf's in %d of %d threads with a delay" % (both, len(rows)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
