"""Of a run's long waits, those over 20 ms, the share that the wait samples found a site for: each
wait is the time between a slice that ended waiting and the thread's next. Usage: RUN.json"""
import json
import sys

LONG_WAIT_MS = 20


def main(path):
    run = json.load(open(path))["run"]
    threads = [run["main_thread"]] + run["threads"]
    long_waits = with_a_site = 0
    for thread in threads:
        timeline = thread.get("timeline") or []
        sampled = {wait["after_slice"] for wait in thread.get("sampled_waits", [])}
        for at, (before, after) in enumerate(zip(timeline, timeline[1:])):
            if before["ended_by"] == "waited" and after["start_ms"] - before["end_ms"] > LONG_WAIT_MS:
                long_waits += 1
                with_a_site += at in sampled
    share = with_a_site / long_waits if long_waits else 1.0
    print("  %d of %d waits over %d ms have a site: %.1f%% (at least 95%%); %d samples thrown away"
          % (with_a_site, long_waits, LONG_WAIT_MS, share * 100, run["wait_samples_thrown_away"]))


if __name__ == "__main__":
    main(sys.argv[1])
