"""Of each program's slices in a run, the share whose reason is "other", and the share that has a
reason at all: "other" is a wait or a preemption no rule named. Usage: RUN.json LABEL"""
import collections
import json
import sys


def main(path, label):
    run = json.load(open(path))["run"]
    slices = collections.Counter()
    named = collections.Counter()
    other = collections.Counter()
    functions = collections.defaultdict(collections.Counter)
    for thread in [run["main_thread"]] + run["threads"]:
        # Each program by its name as the kernel last had it: a shell's child is the program it ran.
        program = thread["name"]
        for piece in thread.get("timeline") or []:
            if piece["ended_by"] == "exited":
                continue
            slices[program] += 1
            named[program] += piece.get("reason") is not None
            if piece.get("reason") == "other":
                other[program] += 1
                functions[program][piece.get("function", "")] += 1
    total_other = sum(other.values())
    total_named = sum(named.values())
    print("  %-12s %s: %d slices, %d with a reason, other %.2f%% of those (under 2%%)"
          % (label, run["program"], sum(slices.values()), total_named,
             100 * total_other / total_named if total_named else 0))
    for program in sorted(slices, key=lambda each: -slices[each]):
        most = ", ".join("%s %d" % each for each in functions[program].most_common(3))
        print("      %-16s %6d slices, %6d with a reason, other %6.2f%%%s"
              % (program, slices[program], named[program],
                 100 * other[program] / named[program] if named[program] else 0, " (" + most + ")" if most else ""))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
