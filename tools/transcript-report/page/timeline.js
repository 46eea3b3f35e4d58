// The run page: draws a traced run of thread-exercise as a timeline, one lane per thread, each
// slice a bar coloured by its processor, the transcript's turns by their arrival, and lets it be
// zoomed and panned as a trace viewer is. Everything it shows comes from the JSON in #run-data and
// is put into the page as text, never as markup. Plain script, no framework.
"use strict";

(() => {
    const svgNamespace = "http://www.w3.org/2000/svg";
    const data = JSON.parse(document.getElementById("run-data").textContent);
    const run = data.run;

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

    // The layout of the drawing, in pixels.
    const labelWidth = 90;
    const rightMargin = 16;
    const axisHeight = 26;
    const laneHeight = 40;
    const sliceHeight = 20;
    const turnHeight = 6;
    const narrowest = 0.75;
    // How far a wheel notch, a key and a drag move the view.
    const wheelZoomPerPixel = 0.002;
    const keyZoom = 1.5;
    const keyPan = 0.2;
    const shortestSpanMs = 0.001;
    const padding = 0.02;

    // Processor 0, where the workers are pinned, has a colour no other processor shares; none of the
    // others is the red or the purple that mark how a slice ended.
    const processorZeroColour = "#1f77b4";
    const otherProcessorColours = ["#ff7f0e", "#2ca02c", "#637939", "#e7ba52", "#8c564b", "#e377c2", "#7f7f7f",
        "#bcbd22", "#17becf"];
    const endNames = { preempted: "preempted", waited: "waited", exited: "exited" };

    function byId(id) {
        return document.getElementById(id);
    }

    // A node with its attributes and, as text and never as markup, what it says.
    function filled(node, attributes, text) {
        for (const [key, value] of Object.entries(attributes || {})) {
            node.setAttribute(key, value);
        }
        if (text !== undefined) {
            node.textContent = text;
        }
        return node;
    }

    function element(name, attributes, text) {
        return filled(document.createElement(name), attributes, text);
    }

    function drawing(name, attributes, text) {
        return filled(document.createElementNS(svgNamespace, name), attributes, text);
    }

    function ms(value) {
        return value.toFixed(value < 10 ? 3 : 2) + " ms";
    }

    function count(value) {
        return value.toLocaleString("en");
    }

    function colourOf(processor) {
        return processor === 0 ? processorZeroColour
            : otherProcessorColours[(processor - 1) % otherProcessorColours.length];
    }

    // The lines of the transcript whose end had arrived by a time: the last arrival not after it.
    function linesArrivedBy(time) {
        const times = arrivals.ms;
        let low = 0;
        let high = times.length;
        while (low < high) {
            const middle = (low + high) >> 1;
            if (times[middle] <= time) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low === 0 ? 0 : arrivals.lines[low - 1];
    }

    // The first of sorted spans that ends at or after a time.
    function firstEndingFrom(spans, time, endOf) {
        let low = 0;
        let high = spans.length;
        while (low < high) {
            const middle = (low + high) >> 1;
            if (endOf(spans[middle]) < time) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }

    // The lanes: the main thread with its launch notices and its sleep, then each worker with its
    // slices and its turns by their arrival.
    function longestGap(slices) {
        let longest = null;
        for (let next = 1; next < slices.length; next++) {
            const gap = { start: slices[next - 1].end_ms, end: slices[next].start_ms };
            if (longest === null || gap.end - gap.start > longest.end - longest.start) {
                longest = gap;
            }
        }
        return longest;
    }

    // A lane per thread: main, then every other in the order the program started it, the n-th taken
    // for worker n-1.
    const lanes = [];
    if (run.main_thread) {
        const slices = run.main_thread.timeline || [];
        lanes.push({
            name: "main", slices, gaps: run.main_thread.gaps, turns: [], notices: data.notice_arrivals_ms,
            sleep: longestGap(slices),
        });
    }
    (run.threads || []).forEach((thread, started) => {
        lanes.push({
            name: thread.name,
            slices: thread.timeline || [],
            gaps: thread.gaps,
            turns: data.turns.filter((turn) => turn.worker === started && turn.first_arrival_ms !== null),
            notices: [],
            sleep: null,
        });
    });
    const hasTimeline = lanes.some((lane) => lane.slices.length > 0);

    function span(spans, startOf, endOf) {
        let start = Infinity;
        let end = -Infinity;
        for (const one of spans) {
            start = Math.min(start, startOf(one));
            end = Math.max(end, endOf(one));
        }
        return start <= end ? { start, end } : null;
    }

    function padded(range) {
        const margin = Math.max((range.end - range.start) * padding, shortestSpanMs);
        return { start: range.start - margin, end: range.end + margin };
    }

    const wholeRun = { start: 0, end: Math.max(run.wall_ms, shortestSpanMs) };
    const workersRan = span(lanes.filter((lane) => lane.name !== "main").flatMap((lane) => lane.slices),
        (slice) => slice.start_ms, (slice) => slice.end_ms);
    const workersSpan = workersRan ? padded(workersRan) : wholeRun;
    let view = { ...workersSpan };

    // The header: what ran, how, and what became of it.
    function summary() {
        const facts = byId("facts");
        const add = (term, text, kind) => {
            facts.append(element("dt", {}, term));
            const description = element("dd", kind ? { class: kind } : {}, text);
            facts.append(description);
        };
        const command = [run.program].concat(run.arguments).join(" ");
        document.title = "Run of " + command;
        byId("title").textContent = "Run of " + command;
        add("output", "through a " + run.output);
        add("exit status", String(run.exit_status));
        add("verdict", data.sound ? "sound" : count(data.problem_count) + (data.problem_count === 1 ? " problem" : " problems"),
            data.sound ? "verdict-sound" : "verdict-problems");
        const process = run.process;
        add("process", "user " + ms(process.user_ms) + ", system " + ms(process.system_ms) + ", " +
            count(process.voluntary_switches) + " voluntary and " + count(process.involuntary_switches) +
            " involuntary switches, " + ms(run.wall_ms) + " in all");
        add("transcript", count(data.totals.lines) + " lines, " + count(data.totals.launch_notices) +
            " launch notices, " + count(data.turn_count) + " turns");
        if (run.lost_switch_records > 0) {
            add("lost", count(run.lost_switch_records) + " switch records, the kernel's buffer being full");
        }
        if (!hasTimeline) {
            const reason = run.timeline_unavailable || run.tracing_unavailable || "no switch was recorded";
            const notice = byId("no-timeline");
            notice.textContent = "There is no timeline: " + reason;
            notice.hidden = false;
        }
    }

    function legend() {
        const shown = byId("legend");
        const processors = new Set();
        lanes.forEach((lane) => lane.slices.forEach((slice) => processors.add(slice.processor)));
        const item = (swatch, text) => {
            const entry = element("span");
            entry.append(element("span", { class: "swatch", style: "background:" + swatch }), text);
            shown.append(entry);
        };
        [...processors].sort((a, b) => a - b).forEach((processor) => item(colourOf(processor),
            "slice on processor " + processor));
        item("#b3261e", "end: preempted");
        item("#1d2329", "end: waited");
        item("#7b3fb8", "end: exited");
        item("#8a94a0", "turn, by its lines' arrival");
        item("#1d2329", "| launch notice; dashed: the settle delay");
        if (lanes.some((lane) => lane.gaps.length > 0)) {
            item("#b3261e", "dashed red: not known, switch records lost");
        }
    }

    function account() {
        const body = byId("workers");
        data.workers.forEach((worker) => {
            const row = element("tr");
            const cells = [String(worker.index), count(worker.lines), worker.complete ? "complete" : (worker.lines ? "cut off" : "none"),
                count(worker.turns), worker.kernel ? count(worker.kernel.slices) : "-",
                worker.kernel ? worker.kernel.cpu_ms.toFixed(2) : "-", count(worker.lines_before_notice)];
            cells.forEach((text) => row.append(element("td", {}, text)));
            body.append(row);
        });
        byId("transcript-head").textContent = data.transcript_head.join("\n");
    }

    // The drawing: the axis, then each lane with what of it is in view.
    const picture = byId("timeline");

    function widthOf() {
        return Math.max(picture.clientWidth, labelWidth + rightMargin + 100);
    }

    function xOf(time, width) {
        return labelWidth + (time - view.start) / (view.end - view.start) * (width - labelWidth - rightMargin);
    }

    function timeAt(x, width) {
        return view.start + (x - labelWidth) / (width - labelWidth - rightMargin) * (view.end - view.start);
    }

    // A round step, 1, 2 or 5 times a power of ten, that puts about eight ticks across the view.
    function tickStep(length) {
        const rough = length / 8;
        const power = Math.pow(10, Math.floor(Math.log10(rough)));
        for (const multiple of [1, 2, 5, 10]) {
            if (multiple * power >= rough) {
                return multiple * power;
            }
        }
        return 10 * power;
    }

    function draw() {
        const width = widthOf();
        const height = axisHeight + laneHeight * lanes.length + 4;
        picture.setAttribute("viewBox", "0 0 " + width + " " + height);
        picture.setAttribute("height", String(height));
        picture.replaceChildren();
        const right = width - rightMargin;
        const clip = drawing("clipPath", { id: "plot" });
        clip.append(drawing("rect", { x: labelWidth, y: 0, width: right - labelWidth, height }));
        picture.append(clip);

        const axis = drawing("g", { class: "axis" });
        const step = tickStep(view.end - view.start);
        for (let tick = Math.ceil(view.start / step) * step; tick <= view.end; tick += step) {
            const x = xOf(tick, width);
            const mark = drawing("g", { class: "tick" });
            mark.append(drawing("line", { x1: x, x2: x, y1: axisHeight - 6, y2: height }));
            mark.append(drawing("text", { x, y: axisHeight - 10, "text-anchor": "middle" },
                Number(tick.toPrecision(6)) + " ms"));
            axis.append(mark);
        }
        picture.append(axis);

        let shownSlices = 0;
        lanes.forEach((lane, laneIndex) => {
            const top = axisHeight + laneHeight * laneIndex;
            const group = drawing("g", { class: "lane", "data-name": lane.name, "data-slices": lane.slices.length });
            if (laneIndex % 2 === 0) {
                group.append(drawing("rect", { class: "lane-band", x: 0, y: top, width, height: laneHeight }));
            }
            group.append(drawing("text", { x: 8, y: top + laneHeight / 2 + 4 }, lane.name));
            const plot = drawing("g", { "clip-path": "url(#plot)" });
            const sliceTop = top + 4;
            for (let at = firstEndingFrom(lane.slices, view.start, (slice) => slice.end_ms);
                at < lane.slices.length && lane.slices[at].start_ms <= view.end; at++) {
                const slice = lane.slices[at];
                const x = xOf(slice.start_ms, width);
                const barWidth = Math.max(xOf(slice.end_ms, width) - x, narrowest);
                plot.append(drawing("rect", {
                    class: "slice", x, y: sliceTop, width: barWidth, height: sliceHeight,
                    fill: colourOf(slice.processor), "data-lane": laneIndex, "data-index": at,
                }));
                // How it ended, as a mark at its end.
                plot.append(drawing("rect", {
                    class: "end-" + slice.ended_by, x: x + barWidth - Math.min(2, barWidth), y: sliceTop + sliceHeight - 5,
                    width: Math.min(2, barWidth), height: 5, "pointer-events": "none",
                }));
                shownSlices++;
            }
            // Where switch records were lost: not known, so drawn as a gap, never as a slice.
            lane.gaps.forEach((gap, at) => {
                if (gap.end_ms >= view.start && gap.start_ms <= view.end) {
                    const x = xOf(gap.start_ms, width);
                    plot.append(drawing("rect", {
                        class: "gap", x, y: sliceTop, width: Math.max(xOf(gap.end_ms, width) - x, narrowest),
                        height: sliceHeight, "data-lane": laneIndex, "data-gap": at,
                    }));
                }
            });
            const turnTop = sliceTop + sliceHeight + 4;
            for (let at = firstEndingFrom(lane.turns, view.start, (turn) => turn.last_arrival_ms);
                at < lane.turns.length && lane.turns[at].first_arrival_ms <= view.end; at++) {
                const turn = lane.turns[at];
                const x = xOf(turn.first_arrival_ms, width);
                plot.append(drawing("rect", {
                    class: "turn", x, y: turnTop, width: Math.max(xOf(turn.last_arrival_ms, width) - x, narrowest),
                    height: turnHeight, "data-lane": laneIndex, "data-index": at,
                }));
            }
            if (lane.sleep && lane.sleep.end >= view.start && lane.sleep.start <= view.end) {
                const x = xOf(lane.sleep.start, width);
                plot.append(drawing("rect", {
                    class: "sleep", x, y: sliceTop + 2, width: Math.max(xOf(lane.sleep.end, width) - x, narrowest),
                    height: sliceHeight - 4, "data-lane": laneIndex, "data-kind": "sleep",
                }));
            }
            lane.notices.forEach((time, notice) => {
                if (time !== null && time >= view.start && time <= view.end) {
                    const x = xOf(time, width);
                    plot.append(drawing("line", {
                        class: "notice", x1: x, x2: x, y1: top + 2, y2: top + laneHeight - 2,
                        "data-lane": laneIndex, "data-notice": notice,
                    }));
                }
            });
            group.append(plot);
            picture.append(group);
        });

        const shown = byId("span");
        shown.textContent = ms(view.start) + " to " + ms(view.end) + " (" + ms(view.end - view.start) + "), " +
            count(shownSlices) + " slices in view";
        shown.dataset.start = String(view.start);
        shown.dataset.end = String(view.end);
    }

    // What is pointed at, in words.
    function describe(target) {
        const lane = lanes[Number(target.dataset.lane)];
        if (target.classList.contains("slice")) {
            const slice = lane.slices[Number(target.dataset.index)];
            const before = linesArrivedBy(slice.start_ms);
            const after = linesArrivedBy(slice.end_ms);
            const lines = after > before
                ? count(after - before) + " lines arrived during it, lines " + count(before + 1) + " to " + count(after) +
                  " of the transcript" + turnsWithin(before + 1, after)
                : "no line arrived during it";
            return lane.name + ": a slice on processor " + slice.processor + "\nstarted at " + ms(slice.start_ms) +
                ", ran " + ms(slice.end_ms - slice.start_ms) + ", ended: " + endNames[slice.ended_by] + "\n" + lines;
        }
        if (target.classList.contains("turn")) {
            const turn = lane.turns[Number(target.dataset.index)];
            return lane.name + ": a turn of " + count(turn.lines) + (turn.lines === 1 ? " line" : " lines") +
                ", counters " + count(turn.first_counter) + " to " + count(turn.last_counter) + "\nlines " +
                count(turn.first_line) + " to " + count(turn.last_line) + " of the transcript, arrived from " +
                ms(turn.first_arrival_ms) + " to " + ms(turn.last_arrival_ms);
        }
        if (target.classList.contains("gap")) {
            const gap = lane.gaps[Number(target.dataset.gap)];
            return lane.name + ": not known from " + ms(gap.start_ms) + " to " + ms(gap.end_ms) + "\nthe kernel lost " +
                count(gap.records_lost) + " switch records meanwhile, its buffer being full";
        }
        if (target.classList.contains("notice")) {
            const notice = Number(target.dataset.notice);
            return "main: the launch notice of worker " + notice + ", arrived at " + ms(lane.notices[notice]);
        }
        return "main: the settle delay, asleep from " + ms(lane.sleep.start) + " to " + ms(lane.sleep.end) + " (" +
            ms(lane.sleep.end - lane.sleep.start) + ")";
    }

    // The turns that lines `first` to `last` of the transcript belong to, a few of them by name.
    function turnsWithin(first, last) {
        const named = 3;
        const within = data.turns.filter((turn) => turn.last_line >= first && turn.first_line <= last);
        if (within.length === 0) {
            return "";
        }
        const names = within.slice(0, named).map((turn) => "worker " + turn.worker + "'s counters " +
            count(turn.first_counter + Math.max(0, first - turn.first_line)) + " to " +
            count(turn.last_counter - Math.max(0, turn.last_line - last)));
        return ":\n" + names.join("; ") + (within.length > named ? "; and " + (within.length - named) + " more turns" : "");
    }

    function showDetails(event) {
        const target = event.target;
        if (target.dataset && target.dataset.lane !== undefined) {
            byId("details").textContent = describe(target);
        }
    }

    // Zoom and pan, as in a trace viewer: the wheel zooms about the pointer, a drag pans, W and S
    // zoom in and out, A and D pan, and so do the arrow keys.
    function setView(start, end) {
        view = { start, end: end - start >= shortestSpanMs ? end : start + shortestSpanMs };
        draw();
    }

    function zoom(factor, about) {
        setView(about - (about - view.start) * factor, about + (view.end - about) * factor);
    }

    function pan(fraction) {
        const shift = (view.end - view.start) * fraction;
        setView(view.start + shift, view.end + shift);
    }

    let pointerTime = null;
    let dragFrom = null;
    picture.addEventListener("wheel", (event) => {
        event.preventDefault();
        const bounds = picture.getBoundingClientRect();
        const width = widthOf();
        const x = (event.clientX - bounds.left) * width / bounds.width;
        zoom(Math.exp(event.deltaY * wheelZoomPerPixel), timeAt(x, width));
    }, { passive: false });
    picture.addEventListener("mousedown", (event) => {
        dragFrom = { x: event.clientX, view: { ...view } };
        picture.classList.add("dragging");
    });
    window.addEventListener("mousemove", (event) => {
        const bounds = picture.getBoundingClientRect();
        const width = widthOf();
        pointerTime = timeAt((event.clientX - bounds.left) * width / bounds.width, width);
        if (dragFrom) {
            const perPixel = (dragFrom.view.end - dragFrom.view.start) / ((width - labelWidth - rightMargin) *
                bounds.width / width);
            const shift = (dragFrom.x - event.clientX) * perPixel;
            setView(dragFrom.view.start + shift, dragFrom.view.end + shift);
        }
    });
    window.addEventListener("mouseup", () => {
        dragFrom = null;
        picture.classList.remove("dragging");
    });
    picture.addEventListener("mouseover", showDetails);
    picture.addEventListener("click", showDetails);

    function zoomAboutPointer(factor) {
        const inView = pointerTime !== null && pointerTime >= view.start && pointerTime <= view.end;
        zoom(factor, inView ? pointerTime : (view.start + view.end) / 2);
    }

    const keys = {
        w: () => zoomAboutPointer(1 / keyZoom),
        s: () => zoomAboutPointer(keyZoom),
        a: () => pan(-keyPan),
        d: () => pan(keyPan),
        ArrowUp: () => zoomAboutPointer(1 / keyZoom),
        ArrowDown: () => zoomAboutPointer(keyZoom),
        ArrowLeft: () => pan(-keyPan),
        ArrowRight: () => pan(keyPan),
        0: () => setView(wholeRun.start, wholeRun.end),
        1: () => setView(workersSpan.start, workersSpan.end),
    };
    window.addEventListener("keydown", (event) => {
        const action = keys[event.key.length === 1 ? event.key.toLowerCase() : event.key];
        if (action && !event.ctrlKey && !event.metaKey && !event.altKey) {
            event.preventDefault();
            action();
        }
    });
    byId("whole-run").addEventListener("click", () => setView(wholeRun.start, wholeRun.end));
    byId("workers-span").addEventListener("click", () => setView(workersSpan.start, workersSpan.end));
    byId("zoom-in").addEventListener("click", () => zoom(1 / keyZoom, (view.start + view.end) / 2));
    byId("zoom-out").addEventListener("click", () => zoom(keyZoom, (view.start + view.end) / 2));
    window.addEventListener("resize", draw);

    summary();
    legend();
    account();
    draw();
    performance.mark("drawn");
    document.body.dataset.ready = "true";
})();
