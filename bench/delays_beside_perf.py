"""Each thread's delays as transcript-report --run --json gave them, beside perf sched timehist's
scheduling delays for the same threads of the same run, recorded together.
Usage: delays_beside_perf.py RUN_JSON TIMEHIST_TEXT

perf's are counted from sched_wakeup, as the woken thread is put on a run queue; the tool's from
sched_waking, as the waking begins, which it can record in the waker's own thread: so the tool's
may be longer by the wake-up's own cost. perf counts every waking; the tool, those by the
program's own threads, and says how many it left uncounted.
"""
import json
import re
import sys

# A row of timehist: its task as name[tid] or name[tid/pid], then wait time, sch delay, run time.
ROW = re.compile(r"\[(\d+)(?:/\d+)?\]\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s*$")


def perf_delays(path):
    """Each thread's nonzero scheduling delays, in ms, by its id."""
    delays = {}
    with open(path, encoding="utf-8", errors="replace") as rows:
        for row in rows:
            found = ROW.search(row)
            if found and float(found.group(3)) > 0:
                delays.setdefault(int(found.group(1)), []).append(float(found.group(3)))
    return delays


def main(run_path, timehist_path):
    with open(run_path, encoding="utf-8") as document:
        run = json.load(document)["run"]
    theirs = perf_delays(timehist_path)
    for thread in [run["main_thread"]] + run["threads"]:
        ours = thread["delays"]
        if not ours or ours["count"] == 0:
            continue
        perf = theirs.get(thread["tid"], [])
        perf_mean = sum(perf) / len(perf) if perf else 0
        print("  %-22s ours %5d, mean %7.3f, max %7.3f ms (%d uncounted); perf's %5d, mean %7.3f, max %7.3f ms"
              % ("%s %d" % (thread["name"], thread["tid"]), ours["count"], ours["mean_ms"], ours["max_ms"],
                 ours["uncounted"], len(perf), perf_mean, max(perf, default=0)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
