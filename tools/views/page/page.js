// The run page: a traced run as a timeline, one lane per thread or one per processor, that is zoomed
// and panned as a trace viewer is, with its header, legend and account around it. It puts together
// the data (data.js), the drawing (canvas.js), what is under the pointer (hit.js) and the words for
// it (details.js). Plain script, no framework.
"use strict";

(() => {
    const { data, run, lanes, threadLanes, showLanesBy, criticalPath } = runData;
    const { describe, ms, count } = timelineDetails;
    // How far a wheel notch, a key and a drag move the view.
    const wheelZoomPerPixel = 0.002;
    const keyZoom = 1.5;
    const keyPan = 0.2;
    const shortestSpanMs = 0.001;
    const padding = 0.02;

    function byId(id) {
        return document.getElementById(id);
    }

    // A node with its attributes and, as text and never as markup, what it says.
    function element(name, attributes, text) {
        const node = document.createElement(name);
        for (const [key, value] of Object.entries(attributes || {})) {
            node.setAttribute(key, value);
        }
        if (text !== undefined) {
            node.textContent = text;
        }
        return node;
    }

    const hasTimeline = threadLanes.some((lane) => lane.slices.count > 0);

    function padded(range) {
        const margin = Math.max((range.end - range.start) * padding, shortestSpanMs);
        return { start: Math.max(0, range.start - margin), end: range.end + margin };
    }

    const exercise = data.profile === "thread-exercise";

    // From the first worker slice's start to the last one's end; for any program, every thread's.
    function workersRan() {
        let start = Infinity;
        let end = -Infinity;
        threadLanes.filter((lane) => (!exercise || typeof lane.worker === "number") && lane.slices.count > 0).forEach((lane) => {
            start = Math.min(start, lane.slices.start[0]);
            end = Math.max(end, lane.slices.end[lane.slices.count - 1]);
        });
        return start <= end ? { start, end } : null;
    }

    const wholeRun = { start: 0, end: Math.max(run.wall_ms, shortestSpanMs) };
    const workersSpan = workersRan() ? padded(workersRan()) : wholeRun;
    let view = { ...workersSpan };

    // The header: what ran, how, and what became of it.
    function summary() {
        const facts = byId("facts");
        const add = (term, text, kind) => {
            facts.append(element("dt", {}, term));
            facts.append(element("dd", kind ? { class: kind } : {}, text));
        };
        const command = [run.program].concat(run.arguments).join(" ");
        document.title = "Run of " + command;
        byId("title").textContent = "Run of " + command;
        if (run.attached) {
            add("recorded", "process " + run.processes[0].id + ", attached while it ran; " +
                (run.exit_status === null ? "left running, as it was" : "it ended"));
        } else {
            add("output", "through a " + run.output);
        }
        if (run.exit_status !== null) {
            add("exit status", String(run.exit_status));
        }
        if (run.cut_short) {
            add("cut short", "at " + ms(run.wall_ms) + ": " + run.cut_short, "verdict-problems");
        }
        if (exercise) {
            add("read as", "thread-exercise's run, the program being thread-exercise");
            add("verdict", data.sound ? "sound" : count(data.problem_count) + (data.problem_count === 1 ? " problem" : " problems"),
                data.sound ? "verdict-sound" : "verdict-problems");
        }
        const process = run.process;
        add("process", "user " + ms(process.user_ms) + ", system " + ms(process.system_ms) + ", " +
            count(process.voluntary_switches) + " voluntary and " + count(process.involuntary_switches) +
            " involuntary switches" + (run.processes.length > 1 ? ", its own and those of the children it waited for" : ""));
        add("wall time", ms(run.wall_ms) + ", from its start to its end");
        if (exercise) {
            add("transcript", count(data.totals.lines) + " lines, " + count(data.totals.launch_notices) +
                " launch notices, " + count(data.turn_count) + " turns");
        } else if (!run.attached) {
            const output = data.output;
            const plural = (number, one) => count(number) + " " + one + (number === 1 ? "" : "s");
            add("output's size", output.binary ? plural(output.bytes, "byte") + ", binary"
                : plural(output.lines, "line") + ", " + plural(output.bytes, "byte"));
        }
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

    // Which lanes are shown: a thread's, or a processor's.
    let lanesBy = "thread";

    function legend() {
        const shown = byId("legend");
        shown.replaceChildren();
        const item = (swatch, text, kind) => {
            const entry = element("span");
            entry.append(element("span", { class: "swatch " + (kind || ""), style: "background:" + swatch }), text);
            shown.append(entry);
        };
        if (lanesBy === "processor") {
            threadLanes.forEach((lane, index) => item(timelineCanvas.threadColourOf(index), "slice of " + lane.name));
            item("var(--mixed-processors)", "slices of several threads within a pixel");
            if (run.recording === "every_processor") {
                item("var(--other-task)", "another task's slice, named in its details");
                item("white", "blank: the processor ran nothing", "blank");
            } else {
                item("white", "blank: the processor ran another program, or nothing", "blank");
            }
        } else {
            const processors = new Set();
            threadLanes.forEach((lane) => lane.slices.processor.forEach((processor) => processors.add(processor)));
            [...processors].sort((a, b) => a - b).forEach((processor) => item(timelineCanvas.colourOf(processor),
                "slice on processor " + processor));
            if (processors.size > 1) {
                item("var(--mixed-processors)", "slices on several processors within a pixel");
            }
        }
        item("var(--processor-pale)", "paler: on a processor for part of the pixel's time");
        item("var(--preempted)", "end: preempted");
        item("var(--waited)", "end: waited");
        item("var(--exited)", "end: exited");
        if (run.reasons && run.reasons.length > 1) {
            item("white", "a word in a bar: why the slice ended", "blank");
        }
        if (exercise) {
            item("var(--turn)", "turn, by its lines' arrival");
            item("var(--ink)", "| launch notice; dashed: the settle delay");
        }
        if (lanesBy === "thread" && lanes.some((lane) => lane.woken.lane.some((waker) => waker !== -1))) {
            item("var(--ink)", "• → pointing at a slice: the waking by another thread that began it");
        }
        if (threadLanes.some((lane) => lane.gaps.length > 0)) {
            item("var(--gap)", "dashed red: not known, switch records lost");
        }
        if (pathShown && lanesBy === "thread") {
            const stop = criticalPath.incomplete;
            item("var(--critical-path)", "critical path, " + ms(criticalPath.ms) + ": thick, running; dashed, ready "
                + "for a processor; dotted, waiting; a step, to the thread whose waking ended a wait"
                + (stop ? "; followed back from the end to " + ms(stop.at_ms) + ", where the run does not say more"
                    : ""));
        }
    }

    function account() {
        const body = byId("workers");
        (data.workers || []).forEach((worker) => {
            const row = element("tr");
            const cells = [String(worker.index), count(worker.lines), worker.complete ? "complete" : (worker.lines ? "cut off" : "none"),
                count(worker.turns), worker.kernel ? count(worker.kernel.slices) : "-",
                worker.kernel ? worker.kernel.cpu_ms.toFixed(2) : "-", count(worker.lines_before_notice)];
            cells.forEach((text) => row.append(element("td", {}, text)));
            body.append(row);
        });
        byId("transcript-head").textContent = data.output.binary ? "(binary, not shown)"
            : run.attached ? "(not read: a process attached to writes where it always did)"
            : data.output.bytes === 0 ? "(nothing)" : data.output.head_lines.join("\n");
    }

    // The last frame drawn, for the page's hook, and what is pointed at; and whether the critical
    // path is drawn over the lanes.
    let frame = null;
    let pointed = null;
    let pathShown = false;

    function draw() {
        frame = timelineCanvas.draw(view, pointed, pathShown && lanesBy === "thread");
        const inView = frame.lanes.reduce((sum, lane) => sum + (lane.inView || 0), 0);
        const shown = byId("span");
        shown.textContent = ms(view.start) + " to " + ms(view.end) + " (" + ms(view.end - view.start) + "), " +
            count(inView) + " slices in sight";
        shown.dataset.start = String(view.start);
        shown.dataset.end = String(view.end);
    }

    // Zoom and pan, as in a trace viewer: the wheel zooms about the pointer, a drag pans, W and S
    // zoom in and out, A and D pan, and so do the arrow keys. Shift and the wheel scroll the lanes.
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

    const picture = byId("timeline");
    const box = byId("timeline-box");

    function onCanvas(event) {
        const bounds = picture.getBoundingClientRect();
        return { x: event.clientX - bounds.left, y: event.clientY - bounds.top };
    }

    let pointerTime = null;
    let dragFrom = null;
    picture.addEventListener("wheel", (event) => {
        event.preventDefault();
        if (event.shiftKey) {
            box.scrollTop += event.deltaY || event.deltaX;
            return;
        }
        zoom(Math.exp(event.deltaY * wheelZoomPerPixel), timelineCanvas.timeAt(onCanvas(event).x));
    }, { passive: false });
    box.addEventListener("scroll", draw);
    picture.addEventListener("mousedown", (event) => {
        dragFrom = { x: event.clientX, view: { ...view } };
        picture.classList.add("dragging");
    });
    window.addEventListener("mousemove", (event) => {
        pointerTime = timelineCanvas.timeAt(onCanvas(event).x);
        if (dragFrom) {
            const perPixel = (dragFrom.view.end - dragFrom.view.start) / frame.plot.width;
            const shift = (dragFrom.x - event.clientX) * perPixel;
            setView(dragFrom.view.start + shift, dragFrom.view.end + shift);
        }
    });
    window.addEventListener("mouseup", () => {
        dragFrom = null;
        picture.classList.remove("dragging");
    });

    function showDetails(event) {
        const point = onCanvas(event);
        const hit = timelineHit.at(point.x, point.y);
        const same = (one, other) => one !== null && other !== null && one.lane === other.lane &&
            one.kind === other.kind && one.index === other.index;
        if (hit !== null && !same(hit, pointed)) {
            byId("details").textContent = describe(hit);
            pointed = hit;
            draw();
        }
    }
    picture.addEventListener("mousemove", showDetails);
    picture.addEventListener("click", showDetails);

    function zoomAboutPointer(factor) {
        const inView = pointerTime !== null && pointerTime >= view.start && pointerTime <= view.end;
        zoom(factor, inView ? pointerTime : (view.start + view.end) / 2);
    }

    // A lane per thread, or a lane per processor, as perf sched map and Perfetto's processor tracks
    // show them.
    const byLanes = byId("by-lanes");
    function toggleLanes() {
        lanesBy = lanesBy === "thread" ? "processor" : "thread";
        showLanesBy(lanesBy);
        byLanes.textContent = lanesBy === "thread" ? "By processor (P)" : "By thread (P)";
        pointed = null;
        byId("details").textContent = "";
        box.scrollTop = 0;
        legend();
        draw();
    }

    // The critical path over the thread lanes, shown and hidden.
    const pathButton = byId("critical-path");
    pathButton.hidden = criticalPath === null;
    function togglePath() {
        if (criticalPath === null) {
            return;
        }
        pathShown = !pathShown;
        pathButton.setAttribute("aria-pressed", String(pathShown));
        legend();
        draw();
    }

    // Where the threads waited, as a flame graph below the timeline, for each thread or all together.
    const waitsButton = byId("waits");
    const waitsBox = byId("waits-box");
    const waitsBy = byId("waits-by");
    const waitsFlameCanvas = byId("waits-flame");
    waitsButton.hidden = !waitsFlame.anyWait;
    let waitsByThread = true;
    function drawWaits() {
        waitsFlame.draw(waitsByThread);
        waitsBy.textContent = waitsByThread ? "All threads together (T)" : "Each thread (T)";
        byId("waits-title").textContent = "Where the threads waited, each frame as wide as the time waited under it, " +
            "sampled every " + ms(run.wait_sample_interval_ms) + (waitsByThread ? ", for each thread" : ", all threads together");
    }
    function toggleWaits() {
        if (!waitsFlame.anyWait) {
            return;
        }
        waitsBox.hidden = !waitsBox.hidden;
        waitsButton.setAttribute("aria-pressed", String(!waitsBox.hidden));
        if (!waitsBox.hidden) {
            drawWaits();
        }
    }
    function toggleWaitsBy() {
        if (waitsBox.hidden) {
            return;
        }
        waitsByThread = !waitsByThread;
        drawWaits();
    }
    function showWaitDetails(event) {
        const bounds = waitsFlameCanvas.getBoundingClientRect();
        const box = waitsFlame.at(event.clientX - bounds.left, event.clientY - bounds.top);
        if (box !== null) {
            byId("details").textContent = box.name + "\nwaited " + ms(box.ms) + " under it, " +
                (box.share * 100).toFixed(1) + "% of the waits shown";
        }
    }
    waitsFlameCanvas.addEventListener("mousemove", showWaitDetails);
    waitsFlameCanvas.addEventListener("click", showWaitDetails);

    const keys = {
        p: toggleLanes,
        c: togglePath,
        f: toggleWaits,
        t: toggleWaitsBy,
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
    byLanes.addEventListener("click", toggleLanes);
    pathButton.addEventListener("click", togglePath);
    waitsButton.addEventListener("click", toggleWaits);
    waitsBy.addEventListener("click", toggleWaitsBy);
    byId("zoom-in").addEventListener("click", () => zoom(1 / keyZoom, (view.start + view.end) / 2));
    byId("zoom-out").addEventListener("click", () => zoom(keyZoom, (view.start + view.end) / 2));
    window.addEventListener("resize", () => {
        draw();
        if (!waitsBox.hidden) {
            drawWaits();
        }
    });

    summary();
    legend();
    account();
    draw();
    // The page's hook, for its tests and its benchmark: what the last frame drew, where a thing is
    // on the screen, and a slice as the page holds it.
    window.runPage = {
        frame: () => frame,
        where: timelineCanvas.where,
        slice: (lane, at) => runData.sliceOf(lanes[lane], at),
        flame: () => waitsFlame.rects(),
        path: () => criticalPath && { ...criticalPath, segments: Array.from({ length: criticalPath.segments.count },
            (_, at) => ({ lane: criticalPath.segments.lane[at], state: criticalPath.segments.state[at],
                from_ms: criticalPath.segments.start[at], to_ms: criticalPath.segments.end[at] })) },
    };
    performance.mark("drawn");
    document.body.dataset.ready = "true";
})();
