// The run page's details: what is pointed at, in words.
"use strict";

const timelineDetails = (() => {
    const { data, lanes, linesArrivedBy, sliceOf } = runData;
    const output = data.profile === "thread-exercise" ? "transcript" : "output";

    function ms(value) {
        return value.toFixed(value < 10 ? 3 : 2) + " ms";
    }

    function count(value) {
        return value.toLocaleString("en");
    }

    // The turns that lines `first` to `last` of the transcript belong to, a few of them by name.
    function turnsWithin(first, last) {
        const named = 3;
        const within = (data.turns || []).filter((turn) => turn.last_line >= first && turn.first_line <= last);
        if (within.length === 0) {
            return "";
        }
        const names = within.slice(0, named).map((turn) => "worker " + turn.worker + "'s counters " +
            count(turn.first_counter + Math.max(0, first - turn.first_line)) + " to " +
            count(turn.last_counter - Math.max(0, turn.last_line - last)));
        return ":\n" + names.join("; ") + (within.length > named ? "; and " + (within.length - named) + " more turns" : "");
    }

    const described = {
        slice(lane, at) {
            const slice = sliceOf(lane, at);
            if (slice.other_task) {
                return slice.thread + ": another task, not the program's, on processor " + slice.processor +
                    "\nfrom " + ms(slice.start_ms) + " to " + ms(slice.end_ms) + " (" + ms(slice.end_ms - slice.start_ms) + ")";
            }
            const before = linesArrivedBy(slice.start_ms);
            const after = linesArrivedBy(slice.end_ms);
            const lines = after > before
                ? count(after - before) + " lines arrived during it, lines " + count(before + 1) + " to " + count(after) +
                  " of the " + output + turnsWithin(before + 1, after)
                : "no line arrived during it";
            const why = slice.reason === null ? ""
                : ", " + (slice.function ? slice.reason + " (" + slice.function + ")" : slice.reason);
            const woken = slice.woken_by === null ? ""
                : "\nwoken by " + slice.woken_by + (slice.woken_ms === null ? "" : " at " + ms(slice.woken_ms));
            const delay = slice.delay_ms === null ? ""
                : "\nready to run " + ms(slice.delay_ms) + " before it, since its " + slice.delay_after;
            const waited = slice.waited_at === null ? ""
                : "\nthen waited at " + slice.waited_at + ": " + slice.waited_on +
                  (slice.waited_in ? ", in " + slice.waited_in : "");
            return slice.thread + ": a slice on processor " + slice.processor + "\nstarted at " + ms(slice.start_ms) +
                ", ran " + ms(slice.end_ms - slice.start_ms) + ", ended: " + slice.ended_by + why + woken + delay + waited + "\n" +
                lines;
        },
        turn(lane, at) {
            const turn = lane.turns[at];
            return lane.name + ": a turn of " + count(turn.lines) + (turn.lines === 1 ? " line" : " lines") +
                ", counters " + count(turn.first_counter) + " to " + count(turn.last_counter) + "\nlines " +
                count(turn.first_line) + " to " + count(turn.last_line) + " of the transcript, arrived from " +
                ms(turn.first_arrival_ms) + " to " + ms(turn.last_arrival_ms);
        },
        gap(lane, at) {
            const gap = lane.gaps[at];
            return lane.name + ": not known from " + ms(gap.start_ms) + " to " + ms(gap.end_ms) + "\nthe kernel lost " +
                count(gap.records_lost) + " switch records meanwhile, its buffer being full";
        },
        notice(lane, at) {
            return "main: the launch notice of worker " + at + ", arrived at " + ms(lane.notices[at]);
        },
        sleep(lane) {
            return "main: the settle delay, asleep from " + ms(lane.sleep.start) + " to " + ms(lane.sleep.end) + " (" +
                ms(lane.sleep.end - lane.sleep.start) + ")";
        },
    };

    // `hit` as the pointer found it: { lane, kind, index }.
    function describe(hit) {
        return described[hit.kind](lanes[hit.lane], hit.index);
    }

    return { describe, ms, count };
})();
