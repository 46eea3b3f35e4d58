// The run page's data: the JSON in #run-data, with each thread's packed timeline unpacked into
// columns, and a summary of each for drawing at any zoom. Everything the page shows comes from
// here and goes into the page as text, never as markup.
"use strict";

const runData = (() => {
    const data = JSON.parse(document.getElementById("run-data").textContent);
    const run = data.run;
    const nanosecondsPerMs = 1e6;
    const ends = run.slice_ends;
    const preempted = ends.indexOf("preempted");
    // A slice's kind: its processor, how it ended and whether a delay came before it.
    const delayKinds = 2;
    const kindsPerProcessor = ends.length * delayKinds;
    // Block processors in the summary: none yet, or the slices under it ran on more than one.
    const mixed = -1;
    // In a processor's lane, the key of another task's slice, where every processor was recorded.
    const otherTask = -2;

    // The output's arrivals come as steps from the one before: microseconds, and lines arrived.
    const arrivals = { ms: [], lines: [] };
    let arrivedUs = 0;
    let arrivedLines = 0;
    data.arrivals.microseconds_after.forEach((microseconds, at) => {
        arrivedUs += microseconds;
        arrivedLines += data.arrivals.lines_after[at];
        arrivals.ms.push(arrivedUs / 1000);
        arrivals.lines.push(arrivedLines);
    });

    // Reads one after another the numbers of a base64 text of LEB128 numbers. Numbers are added up
    // by multiplying, as a bit shift would cut them to 32 bits.
    function reader(packed) {
        const bytes = atob(packed);
        let at = 0;
        return {
            size: bytes.length,
            more: () => at < bytes.length,
            next() {
                let number = 0;
                let scale = 1;
                let byte;
                do {
                    byte = bytes.charCodeAt(at++);
                    number += (byte & 0x7f) * scale;
                    scale *= 128;
                } while (byte & 0x80);
                return number;
            },
        };
    }

    // A timeline as the tool packs it, four numbers a slice: in nanoseconds from the slice before's
    // end to its start, and its length; its kind, its processor times six plus how it ended times
    // two plus one where a delay came before it; and why it ended, as its number in run.reasons.
    // A delay after a preemption is the time from the slice before's end, taken here; one after a
    // wait runs from the waking, and its length is filled in from the wakings.
    function unpacked(packed) {
        const numbers = reader(packed);
        const most = Math.floor(numbers.size / 4);
        const start = new Float64Array(most);
        const end = new Float64Array(most);
        const processor = new Int32Array(most);
        const ended = new Uint8Array(most);
        const reason = new Uint16Array(most);
        const delays = { slice: [], ms: [], afterWaking: [] };
        let count = 0;
        let previousEnd = 0;
        while (numbers.more()) {
            const offNs = numbers.next();
            const startNs = previousEnd + offNs;
            previousEnd = startNs + numbers.next();
            const kind = numbers.next();
            start[count] = startNs / nanosecondsPerMs;
            end[count] = previousEnd / nanosecondsPerMs;
            processor[count] = Math.floor(kind / kindsPerProcessor);
            ended[count] = Math.floor((kind % kindsPerProcessor) / delayKinds);
            if (kind % delayKinds === 1) {
                const afterWaking = ended[count - 1] !== preempted;
                delays.slice.push(count);
                delays.afterWaking.push(afterWaking);
                delays.ms.push(afterWaking ? null : offNs / nanosecondsPerMs);
            }
            reason[count] = numbers.next();
            count++;
        }
        const processors = processor.slice(0, count);
        // What a slice is coloured by: in a thread's lane, its processor.
        return { count, start: start.slice(0, count), end: end.slice(0, count), processor: processors, key: processors,
            ended: ended.slice(0, count), reason: reason.slice(0, count), delays };
    }

    // Who woke the thread before each slice after a wait, as the tool packs it, three numbers each:
    // slices on from the one before with a waker; the waker's lane from 1, or 0 for elsewhere; and
    // nanoseconds from the waking to the slice's start plus one, or 0 where it is not known.
    function unpackedWakings(packed, slices) {
        const numbers = reader(packed || "");
        const woken = { slice: [], lane: [], ms: [] };
        let slice = 0;
        while (numbers.more()) {
            slice += numbers.next();
            const lane = numbers.next() - 1;
            const before = numbers.next();
            woken.slice.push(slice);
            woken.lane.push(lane);
            woken.ms.push(before === 0 ? null : slices.start[slice] - (before - 1) / nanosecondsPerMs);
        }
        return woken;
    }

    // A thread's delays, each after a waking from the waking it came from.
    function delaysOf(slices, woken) {
        const delays = slices.delays;
        delays.slice.forEach((slice, at) => {
            if (delays.afterWaking[at]) {
                const found = firstStartingAfter(woken.slice.length, (one) => woken.slice[one], slice) - 1;
                delays.ms[at] = slices.start[slice] - woken.ms[found];
            }
        });
        return delays;
    }

    // The summary that lets a frame cost what the screen holds: the time on a processor before each
    // slice, so that any run of slices has its busy time in one subtraction, and for blocks of 2,
    // 4, 8... slices, aligned to their size, the one key (processor, or thread) all of a block's
    // slices have, or `mixed`. Level 0 is the slices themselves.
    function summarised(slices) {
        const busyBefore = new Float64Array(slices.count + 1);
        for (let at = 0; at < slices.count; at++) {
            busyBefore[at + 1] = busyBefore[at] + (slices.end[at] - slices.start[at]);
        }
        const levels = [slices.key];
        while (levels[levels.length - 1].length > 1) {
            const below = levels[levels.length - 1];
            const level = new Int32Array(Math.ceil(below.length / 2));
            for (let block = 0; block < level.length; block++) {
                const left = below[2 * block];
                const right = 2 * block + 1 < below.length ? below[2 * block + 1] : left;
                level[block] = left === right ? left : mixed;
            }
            levels.push(level);
        }
        return { busyBefore, levels };
    }

    const noSlices = unpacked("");

    function lane(name, figures, turns, notices) {
        const slices = figures && figures.packed_timeline ? unpacked(figures.packed_timeline) : noSlices;
        const woken = unpackedWakings(figures && figures.packed_wakings, slices);
        const delays = delaysOf(slices, woken);
        // Where it was found waiting, and the site of each wait that was sampled, by the slice it
        // follows (-1: before the first).
        const sampledWaits = new Map(((figures && figures.sampled_waits) || []).map((wait) =>
            [wait.after_slice === null ? -1 : wait.after_slice, wait.site]));
        return { name, slices, summary: summarised(slices), woken, delays, gaps: (figures && figures.gaps) || [],
            turns, notices, waitSites: (figures && figures.wait_sites) || [], sampledWaits };
    }

    // A lane per thread, by its part in the exercise or else the kernel's name and id for it, as
    // several often share a name: main, with the exercise's launch notices and its sleep, then every
    // other, grouped by process, each worker with its turns by their arrival. Where the run has
    // several processes, each lane names its process too: a process's own thread by the process's
    // name and id, any other as "process name id › thread name id", its label on the timeline then
    // "› thread name id" beneath its process's own lane.
    const threadLanes = [];
    const threads = [run.main_thread, ...(run.threads || [])].filter((thread) => thread);
    const processName = new Map(threads.filter((thread) => thread.tid === thread.process)
        .map((thread) => [thread.process, thread.name + " " + thread.process]));
    const severalProcesses = (run.processes || []).length > 1;
    const laneName = (thread) => {
        const own = thread.name + " " + thread.tid;
        if (thread.role || !severalProcesses || thread.tid === thread.process) {
            return thread.role || own;
        }
        return (processName.get(thread.process) || "process " + thread.process) + " \u203a " + own;
    };
    if (run.main_thread) {
        const main = lane(laneName(run.main_thread), run.main_thread, [], data.notice_arrivals_ms);
        main.sleep = data.sleep && { start: data.sleep.start_ms, end: data.sleep.end_ms };
        threadLanes.push(main);
    }
    (run.threads || []).forEach((thread) => {
        const turns = thread.worker === null ? []
            : data.turns.filter((turn) => turn.worker === thread.worker && turn.first_arrival_ms !== null);
        const named = laneName(thread);
        const label = processName.has(thread.process) && named !== (thread.role || thread.name + " " + thread.tid)
            ? "\u203a " + thread.name + " " + thread.tid : named;
        threadLanes.push({ ...lane(named, thread, turns, []), worker: thread.worker, label });
    });

    // A lane per processor that ran the program's threads, in the processors' order: every thread's
    // slices there in time order, each coloured by its thread's lane and knowing where it lies in
    // that lane (`of`); where every processor was recorded, the other tasks' slices between them,
    // of no lane (-1), by their place in run.other_slices; the time between them the processor's
    // own. Made the first time it is shown.
    let processorLanes = null;
    function byProcessor() {
        const onEach = new Map();
        threadLanes.forEach((owner, index) => {
            for (let at = 0; at < owner.slices.count; at++) {
                const processor = owner.slices.processor[at];
                if (!onEach.has(processor)) {
                    onEach.set(processor, []);
                }
                onEach.get(processor).push([owner.slices.start[at], index, at]);
            }
        });
        (run.other_slices || []).forEach(([start, , processor], at) => {
            if (onEach.has(processor)) {
                onEach.get(processor).push([start, -1, at]);
            }
        });
        return [...onEach.keys()].sort((a, b) => a - b).map((processor) => {
            const held = onEach.get(processor).sort((one, other) => one[0] - other[0]);
            const count = held.length;
            const slices = { count, start: new Float64Array(count), end: new Float64Array(count),
                processor: new Int32Array(count).fill(processor), key: new Int32Array(count),
                ended: new Uint8Array(count), reason: new Uint16Array(count) };
            const of = { lane: new Int32Array(count), slice: new Int32Array(count) };
            held.forEach(([, index, at], place) => {
                if (index === -1) {
                    [slices.start[place], slices.end[place]] = run.other_slices[at];
                    slices.key[place] = otherTask;
                } else {
                    const from = threadLanes[index].slices;
                    slices.start[place] = from.start[at];
                    slices.end[place] = from.end[at];
                    slices.key[place] = index;
                    slices.ended[place] = from.ended[at];
                    slices.reason[place] = from.reason[at];
                }
                of.lane[place] = index;
                of.slice[place] = at;
            });
            return { name: "processor " + processor, processor, slices, summary: summarised(slices), of,
                woken: { slice: [], lane: [], ms: [] }, delays: { slice: [], ms: [], afterWaking: [] }, gaps: [],
                turns: [], notices: [] };
        });
    }

    // The critical path as the tool packs it, five numbers a segment: in nanoseconds from the one
    // before's end (or the run's start) to its start, and its length; its thread's lane; its state's
    // place in run.path_states; and its reason's number in run.reasons. Null where the run has none.
    function unpackedPath(path) {
        if (!path) {
            return null;
        }
        const numbers = reader(path.packed_segments);
        const segments = { count: 0, start: [], end: [], lane: [], state: [], reason: [] };
        let previousEnd = 0;
        while (numbers.more()) {
            const startNs = previousEnd + numbers.next();
            previousEnd = startNs + numbers.next();
            segments.start.push(startNs / nanosecondsPerMs);
            segments.end.push(previousEnd / nanosecondsPerMs);
            segments.lane.push(numbers.next());
            segments.state.push(run.path_states[numbers.next()]);
            segments.reason.push(numbers.next());
            segments.count++;
        }
        return { ms: path.ms, incomplete: path.incomplete, shares: path.shares, segments };
    }
    const criticalPath = unpackedPath(run.critical_path);

    // The lanes shown, by thread or by processor: one array, its contents replaced, that every part
    // of the page reads.
    const lanes = threadLanes.slice();
    function showLanesBy(kind) {
        if (kind === "processor" && processorLanes === null) {
            processorLanes = byProcessor();
        }
        lanes.splice(0, lanes.length, ...(kind === "processor" ? processorLanes : threadLanes));
    }

    // The first of `count` items, sorted and not overlapping, that ends at or after a time.
    function firstEndingFrom(count, endOf, time) {
        let low = 0;
        let high = count;
        while (low < high) {
            const middle = (low + high) >> 1;
            if (endOf(middle) < time) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }

    // The first of `count` items, sorted, that starts after a time.
    function firstStartingAfter(count, startOf, time) {
        let low = 0;
        let high = count;
        while (low < high) {
            const middle = (low + high) >> 1;
            if (startOf(middle) <= time) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }

    // The lines of the transcript whose end had arrived by a time: the last arrival not after it.
    function linesArrivedBy(time) {
        const after = firstStartingAfter(arrivals.ms.length, (at) => arrivals.ms[at], time);
        return after === 0 ? 0 : arrivals.lines[after - 1];
    }

    // Who woke a lane's thread before its slice `at`: { lane, ms }, the lane -1 for elsewhere and the
    // time null where it is not known; or null where no waking is known.
    function wakerOf(lane, at) {
        const woken = lane.woken;
        const found = firstStartingAfter(woken.slice.length, (one) => woken.slice[one], at) - 1;
        return found >= 0 && woken.slice[found] === at ? { lane: woken.lane[found], ms: woken.ms[found] } : null;
    }

    // How long a lane's thread waited to run before its slice `at`, once ready: { ms, after }, after
    // "preemption" or "waking"; or null where no delay is known.
    function delayOf(lane, at) {
        const delays = lane.delays;
        const found = firstStartingAfter(delays.slice.length, (one) => delays.slice[one], at) - 1;
        return found >= 0 && delays.slice[found] === at
            ? { ms: delays.ms[found], after: delays.afterWaking[found] ? "waking" : "preemption" } : null;
    }

    // Another task's slice: the task by the name the forms give it.
    function otherSliceOf(at) {
        const [start, end, processor, task] = run.other_slices[at];
        return { thread: run.other_tasks[task].shown, other_task: true, start_ms: start, end_ms: end, processor };
    }

    function sliceOf(lane, at) {
        if (lane.of) {
            return lane.of.lane[at] === -1 ? otherSliceOf(lane.of.slice[at])
                : sliceOf(threadLanes[lane.of.lane[at]], lane.of.slice[at]);
        }
        const slices = lane.slices;
        const reason = slices.reason[at] === 0 ? null : run.reasons[slices.reason[at]];
        const waker = wakerOf(lane, at);
        const delay = delayOf(lane, at);
        const site = lane.sampledWaits.has(at) ? run.wait_sites[lane.sampledWaits.get(at)] : null;
        return { thread: lane.name, start_ms: slices.start[at], end_ms: slices.end[at], processor: slices.processor[at],
            ended_by: ends[slices.ended[at]], reason: reason && reason.name, function: reason && reason.function,
            woken_by: waker && (waker.lane === -1 ? "elsewhere" : threadLanes[waker.lane].name), woken_ms: waker && waker.ms,
            delay_ms: delay && delay.ms, delay_after: delay && delay.after, waited_at: site && site.place,
            waited_on: site && site.reason_shown, waited_in: site && site.syscall };
    }

    // The wakings a lane's thread made from its slice `at`: each thread it woke, as { lane, slice,
    // ms }, the woken slice the one that began after the waking.
    function wokenFrom(laneIndex, at) {
        const slices = threadLanes[laneIndex].slices;
        const woke = [];
        threadLanes.forEach((other, index) => {
            const woken = other.woken;
            for (let one = 0; one < woken.slice.length; one++) {
                const time = woken.ms[one];
                if (woken.lane[one] === laneIndex && time !== null && time >= slices.start[at] && time <= slices.end[at]) {
                    woke.push({ lane: index, slice: woken.slice[one], ms: time });
                }
            }
        });
        return woke.sort((one, other) => one.ms - other.ms);
    }

    // Where a thread's slice lies among the lanes shown: its own lane's, or its processor's.
    function placeOf(laneIndex, at, kind) {
        if (kind === "thread") {
            return { lane: laneIndex, index: at };
        }
        const slices = threadLanes[laneIndex].slices;
        const shown = processorLanes.findIndex((lane) => lane.processor === slices.processor[at]);
        const held = processorLanes[shown];
        const place = firstStartingAfter(held.slices.count, (one) => held.slices.start[one], slices.start[at]) - 1;
        for (let near = Math.max(place, 0); near < held.slices.count && held.slices.start[near] <= slices.start[at]; near++) {
            if (held.of.lane[near] === laneIndex && held.of.slice[near] === at) {
                return { lane: shown, index: near };
            }
        }
        for (let near = place; near >= 0 && held.slices.start[near] >= slices.start[at]; near--) {
            if (held.of.lane[near] === laneIndex && held.of.slice[near] === at) {
                return { lane: shown, index: near };
            }
        }
        return null;
    }

    // What each thread did within a span of time: how long it ran, was ready for a processor, and
    // waited, by why its slice before ended; each thread with any of it, in the lanes' order. A
    // preemption leaves a thread ready until its next slice; a wait leaves it waiting until its
    // waking, then ready for the delay its next slice had.
    function spanAccount(from, to) {
        const overlap = (start, end) => Math.max(0, Math.min(end, to) - Math.max(start, from));
        const threads = [];
        threadLanes.forEach((lane, index) => {
            const slices = lane.slices;
            const done = { lane: index, name: lane.name, running: 0, ready: 0, waiting: new Map() };
            const first = Math.max(0, firstEndingFrom(slices.count, (at) => slices.end[at], from) - 1);
            for (let at = first; at < slices.count && slices.start[at] < to; at++) {
                done.running += overlap(slices.start[at], slices.end[at]);
                if (at + 1 === slices.count || slices.end[at] >= to) {
                    continue;
                }
                const next = slices.start[at + 1];
                const ended = ends[slices.ended[at]];
                if (ended === "preempted") {
                    done.ready += overlap(slices.end[at], next);
                } else if (ended === "waited") {
                    const delay = delayOf(lane, at + 1);
                    const readyFrom = delay && delay.ms !== null ? Math.max(slices.end[at], next - delay.ms) : next;
                    done.ready += overlap(readyFrom, next);
                    const reason = slices.reason[at] === 0 ? "not known why" : run.reasons[slices.reason[at]].name;
                    done.waiting.set(reason, (done.waiting.get(reason) || 0) + overlap(slices.end[at], readyFrom));
                }
            }
            if (done.running + done.ready + [...done.waiting.values()].reduce((sum, ms) => sum + ms, 0) > 0) {
                threads.push(done);
            }
        });
        return threads;
    }

    // What a search finds: the threads whose lane's name holds it (a process's name is in its
    // threads'), and the functions: each thread's waits sampled in a function whose name holds it,
    // and its slices that ended in one, by the slice before the wait.
    function found(query) {
        const wanted = query.toLowerCase();
        const holds = (text) => typeof text === "string" && text.toLowerCase().includes(wanted);
        const sites = new Set();
        const functions = new Set();
        (run.wait_sites || []).forEach((site, at) => site.frames.forEach((frame) => {
            if (holds(frame.shown)) {
                sites.add(at);
                functions.add(frame.shown);
            }
        }));
        const reasons = new Set();
        (run.reasons || []).forEach((reason, at) => {
            if (at > 0 && holds(reason.function)) {
                reasons.add(at);
                functions.add(reason.function);
            }
        });
        const waits = threadLanes.map((lane) => {
            const after = new Set();
            lane.sampledWaits.forEach((site, slice) => {
                if (sites.has(site) && slice >= 0) {
                    after.add(slice);
                }
            });
            if (reasons.size > 0) {
                for (let at = 0; at < lane.slices.count; at++) {
                    if (reasons.has(lane.slices.reason[at])) {
                        after.add(at);
                    }
                }
            }
            return Int32Array.from([...after].sort((one, other) => one - other));
        });
        const named = threadLanes.map((lane) => holds(lane.name));
        const threads = named.map((is, at) => is || waits[at].length > 0);
        return { query, threads, named, waits, functions: [...functions], sites };
    }

    return { data, run, lanes, threadLanes, showLanesBy, mixed, otherTask, linesArrivedBy, firstEndingFrom, firstStartingAfter,
        sliceOf, wakerOf, criticalPath, wokenFrom, placeOf, spanAccount, found };
})();
