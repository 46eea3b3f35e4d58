// The run page: a traced run as a timeline, one lane per thread or one per processor, that is zoomed
// and panned as a trace viewer is, with its header, legend and account around it. It puts together
// the data (data.js), the drawing (canvas.js), what is under the pointer (hit.js) and the words for
// it (details.js). Plain script, no framework.
"use strict";

(() => {
    const { data, run, lanes, threadLanes, showLanesBy, criticalPath } = runData;
    const { describe, ms, count } = timelineDetails;
    const { layout } = timelineCanvas;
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
        // Quoted as a shell would read it, as the text has it.
        const command = data.command_line;
        document.title = "Run of " + command;
        byId("title").textContent = "Run of " + command;
        if (run.attached) {
            add("recorded", "process " + run.processes[0].id + ", attached while it ran; " +
                (run.exit_status === null ? "left running, as it was" : "it ended"));
        } else {
            add("output", run.output === "inherited" ? "its own, not read" : "through a " + run.output);
        }
        if (run.exit_status !== null) {
            add("exit status", String(run.exit_status) + (run.signal ? " (" + run.signal + ")" : ""));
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
        } else if (!run.attached && run.output !== "inherited") {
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

    // What the page marks: what is pointed at (a preview), what is selected (kept until another
    // click or Escape), a span measured, a search, and whether the critical path is drawn.
    let frame = null;
    let pointed = null;
    let selected = null;
    let woke = [];
    let measure = null;
    let search = null;
    let pathShown = false;

    function legend() {
        const shown = byId("legend");
        shown.replaceChildren();
        const item = (swatch, text, kind) => {
            const entry = element("span");
            entry.append(element("span", { class: "swatch " + (kind || ""), style: "background:" + swatch }), text);
            shown.append(entry);
        };
        const heading = (text) => shown.append(element("strong", { class: "legend-heading" }, text));
        if (lanesBy === "processor") {
            const ran = threadLanes.map((lane, index) => index).filter((index) => threadLanes[index].slices.count > 0);
            const colours = timelineCanvas.palette.length;
            heading("By processor, a slice's colour is its thread's" + (ran.length > colours
                ? ": " + count(ran.length) + " threads and " + colours + " colours, so a colour stands for several; " +
                  "point at a slice to name its thread"
                : ""));
            ran.forEach((index) => item(timelineCanvas.threadColourOf(index), threadLanes[index].name));
            item("var(--mixed-processors)", "several threads within a pixel");
            if (run.recording === "every_processor") {
                item("var(--other-task)", "another task's slice, named in its details");
                item("white", "blank: the processor ran nothing", "blank");
            } else {
                item("white", "blank: the processor ran another program, or nothing", "blank");
            }
        } else {
            heading("By thread, a slice's colour is its processor's");
            timelineCanvas.processorsUsed.forEach((processor) => item(timelineCanvas.colourOf(processor),
                "processor " + processor));
            if (timelineCanvas.processorsUsed.length > 1) {
                item("var(--mixed-processors)", "several processors within a pixel");
            }
        }
        heading("Marks");
        item("var(--processor-pale)", "paler: on a processor for part of the pixel's time");
        item("var(--preempted)", "end: preempted");
        item("var(--waited)", "end: waited");
        item("var(--exited)", "end: exited");
        if (run.reasons && run.reasons.length > 1) {
            item("white", "a word in a bar: why the slice ended", "blank");
        }
        if (lanesBy === "thread") {
            if (exercise) {
                item("var(--turn)", "turn, by its lines' arrival");
                item("var(--ink)", "| launch notice; dashed: the settle delay");
            }
            if (lanes.some((lane) => lane.woken.lane.some((waker) => waker !== -1))) {
                item("var(--ink)", "• → a slice pointed at or selected: the waking by another thread that began it, " +
                    "and those it made");
            }
            if (threadLanes.some((lane) => lane.gaps.length > 0)) {
                item("var(--gap)", "dashed red: not known, switch records lost");
            }
            if (threadLanes.some((lane) => (lane.label || "").startsWith("\u203a"))) {
                item("white", "\u203a name: a thread of the process in the lane above it", "blank");
            }
            if (pathShown) {
                const stop = criticalPath.incomplete;
                item("var(--critical-path)", "critical path, " + ms(criticalPath.ms) + ": thick, running; dashed, ready "
                    + "for a processor; dotted, waiting; a step, to the thread whose waking ended a wait"
                    + (stop ? "; followed back from the end to " + ms(stop.at_ms) + ", where the run does not say more"
                        : ""));
            }
            if (search !== null) {
                item("var(--found)", "boxed: a wait in a function found, or a slice that ended in one");
            }
        }
        if (search !== null) {
            item("white", "faded: not found by the search", "blank");
        }
        if (measure !== null) {
            item("var(--measure)", "shaded: a span measured");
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
            : run.output === "inherited" ? "(not read: the program's output is its own)"
            : data.output.bytes === 0 ? "(nothing)" : data.output.head_lines.join("\n");
    }

    const timelineHeld = (hit) => hit !== null && hit.kind !== "frame" && hit.kind !== "measure";

    function draw() {
        const held = timelineHeld(selected) ? selected : null;
        frame = timelineCanvas.draw(view, { pointed: timelineHeld(pointed) ? pointed : null, selected: held,
            selectedLane: held && held.lane, woke: lanesBy === "thread" ? woke : [], path: pathShown && lanesBy === "thread",
            measure, search });
        const inView = frame.lanes.reduce((sum, lane) => sum + (lane.inView || 0), 0);
        const shown = byId("span");
        shown.textContent = ms(view.start) + " to " + ms(view.end) + " (" + ms(view.end - view.start) + "), " +
            count(inView) + " slices in sight";
        shown.dataset.start = String(view.start);
        shown.dataset.end = String(view.end);
    }

    // The details: of what is pointed at, as a preview; else of what is selected, with its links;
    // else what to do.
    const details = byId("details");
    const prompt = (exercise ? "Point at a slice, a turn, a launch notice or the settle delay for its details"
        : "Point at a slice for its details") + "; click to keep them, Escape to let go. ? shows every key.";

    function laneWords(index) {
        const lane = lanes[index];
        const running = lane.summary.busyBefore[lane.slices.count];
        return lane.name + ": " + count(lane.slices.count) + (lane.slices.count === 1 ? " slice, " : " slices, ") +
            ms(running) + " on a processor" +
            ((lane.label || "").startsWith("\u203a") ? "\n\u203a: a thread of the process in the lane above" : "") +
            "\n[ and ]: its first slice in view, then the next and the one before";
    }

    function frameWords(box) {
        return box.name + "\nwaited " + ms(box.ms) + " under it, " + (box.share * 100).toFixed(1) + "% of the waits shown" +
            (box.path.length > 0 ? "\nunder " + waitsFlame.crumbs().slice(0, 1).concat(box.path.slice(0, -1)).join(" \u203a ") : "");
    }

    function words(hit) {
        if (hit.kind === "lane") {
            return laneWords(hit.lane);
        }
        if (hit.kind === "frame") {
            return frameWords(hit.box);
        }
        return describe(hit);
    }

    // A link in the details: a button that selects a slice.
    function link(text, select) {
        const button = element("button", { type: "button", class: "link" }, text);
        button.addEventListener("click", select);
        return button;
    }

    // Where a thread's slice is in the lanes shown; and its slice running at a time.
    function placed(threadLane, at) {
        return runData.placeOf(threadLane, at, lanesBy);
    }
    function sliceAt(threadLane, time) {
        const slices = threadLanes[threadLane].slices;
        const found = runData.firstEndingFrom(slices.count, (at) => slices.end[at], time);
        return found < slices.count ? found : slices.count - 1;
    }

    // The thread lane and slice of a slice selected, in either view; null for another task's.
    function threadSliceOf(hit) {
        if (hit === null || hit.kind !== "slice") {
            return null;
        }
        const lane = lanes[hit.lane];
        if (!lane.of) {
            return { lane: hit.lane, at: hit.index };
        }
        return lane.of.lane[hit.index] === -1 ? null : { lane: lane.of.lane[hit.index], at: lane.of.slice[hit.index] };
    }

    function links() {
        const own = threadSliceOf(selected);
        if (own === null) {
            return [];
        }
        const made = [];
        const waker = runData.wakerOf(threadLanes[own.lane], own.at);
        if (waker !== null && waker.lane !== -1 && waker.ms !== null) {
            made.push(link("\u2190 its waker, " + threadLanes[waker.lane].name + ", at " + ms(waker.ms),
                () => selectSlice(placed(waker.lane, sliceAt(waker.lane, waker.ms)))));
        }
        const most = 6;
        woke.slice(0, most).forEach((woken) => made.push(link("\u2192 woke " + threadLanes[woken.lane].name + " at " +
            ms(woken.ms), () => selectSlice(placed(woken.lane, woken.slice)))));
        if (woke.length > most) {
            made.push(element("span", {}, "and " + count(woke.length - most) + " more wakings"));
        }
        return made;
    }

    // A span measured: its length, and what each thread did in it.
    function measureWords() {
        const span = selected.span;
        const parts = [element("div", {}, "A span of " + ms(span.end - span.start) + ", from " + ms(span.start) + " to " +
            ms(span.end) + ". What each thread did in it:")];
        const table = element("table", { class: "measured" });
        const head = element("tr");
        ["thread", "running", "ready", "waiting, by why"].forEach((name) => head.append(element("th", {}, name)));
        table.append(head);
        selected.threads.forEach((thread) => {
            const row = element("tr");
            const waiting = [...thread.waiting.entries()].filter(([, time]) => time > 0)
                .sort((one, other) => other[1] - one[1]).map(([why, time]) => why + " " + ms(time)).join(", ");
            [thread.name, ms(thread.running), ms(thread.ready), waiting || "-"]
                .forEach((text) => row.append(element("td", {}, text)));
            table.append(row);
        });
        parts.push(table);
        return parts;
    }

    function showDetails() {
        if (pointed !== null) {
            details.replaceChildren(words(pointed));
            details.dataset.showing = "pointed";
        } else if (selected !== null && selected.kind === "measure") {
            details.replaceChildren(...measureWords());
            details.dataset.showing = "measure";
        } else if (selected !== null) {
            const made = links();
            details.replaceChildren(words(selected), ...(made.length ? ["\n", element("span", { class: "links" })] : []));
            if (made.length) {
                details.lastChild.append(...made);
            }
            details.dataset.showing = "selected";
        } else {
            details.replaceChildren(element("span", { class: "prompt" }, prompt));
            details.dataset.showing = "prompt";
        }
    }

    function select(hit) {
        selected = hit;
        const own = threadSliceOf(hit);
        woke = own === null ? [] : runData.wokenFrom(own.lane, own.at);
        legend();
        showDetails();
        draw();
    }

    // A slice selected from the keyboard or a link: its lane brought into sight and the view moved
    // to it where it is out of view, its length kept.
    function selectSlice(place) {
        if (place === null) {
            return;
        }
        const slices = lanes[place.lane].slices;
        const [start, end] = [slices.start[place.index], slices.end[place.index]];
        if (end < view.start || start > view.end) {
            const length = view.end - view.start;
            view = panned((start + end) / 2 - length / 2, (start + end) / 2 + length / 2);
        }
        timelineCanvas.bringIntoSight(place.lane);
        pointed = null;
        select({ lane: place.lane, kind: "slice", index: place.index });
    }

    // The thread's next slice, or the one before; from a lane selected, its first in view or last.
    function step(direction) {
        if (selected === null || (selected.kind !== "slice" && selected.kind !== "lane")) {
            return;
        }
        const lane = lanes[selected.lane];
        const slices = lane.slices;
        if (selected.kind === "lane") {
            const first = runData.firstEndingFrom(slices.count, (at) => slices.end[at], view.start);
            const last = runData.firstStartingAfter(slices.count, (at) => slices.start[at], view.end) - 1;
            const at = direction > 0 ? first : last;
            if (at >= 0 && at < slices.count) {
                selectSlice({ lane: selected.lane, index: at });
            }
            return;
        }
        const own = threadSliceOf(selected);
        if (own === null) {
            const at = selected.index + direction;
            if (at >= 0 && at < slices.count) {
                selectSlice({ lane: selected.lane, index: at });
            }
            return;
        }
        const at = own.at + direction;
        if (at >= 0 && at < threadLanes[own.lane].slices.count) {
            selectSlice(placed(own.lane, at));
        }
    }

    // Zoom and pan, as in a trace viewer: the wheel zooms about the pointer, a drag pans, W and S
    // zoom in and out, A and D pan, and so do the arrow keys. Shift and the wheel scroll the lanes.
    // A pan stops at the run's start and end.
    const runEnd = Math.max(wholeRun.end, workersSpan.end);
    function panned(start, end) {
        const length = end - start;
        if (length >= runEnd) {
            return { ...view };
        }
        const shift = start < 0 ? -start : end > runEnd ? runEnd - end : 0;
        return { start: start + shift, end: end + shift };
    }

    function setView(start, end) {
        view = { start, end: end - start >= shortestSpanMs ? end : start + shortestSpanMs };
        draw();
    }

    function zoom(factor, about) {
        setView(about - (about - view.start) * factor, about + (view.end - about) * factor);
    }

    function pan(fraction) {
        const shift = (view.end - view.start) * fraction;
        const moved = panned(view.start + shift, view.end + shift);
        setView(moved.start, moved.end);
    }

    const picture = byId("timeline");
    const box = byId("timeline-box");

    function onCanvas(event) {
        const bounds = picture.getBoundingClientRect();
        return { x: event.clientX - bounds.left, y: event.clientY - bounds.top };
    }

    // What is at a point of the canvas: a thing in a lane, or a lane's name.
    function hitAt(point) {
        const hit = timelineHit.at(point.x, point.y);
        if (hit !== null || point.x >= layout.labelWidth) {
            return hit;
        }
        const lane = timelineCanvas.laneAt(point.y);
        return lane === null ? null : { lane: lane.index, kind: "lane", index: 0 };
    }

    const same = (one, other) => one !== null && other !== null && one.lane === other.lane &&
        one.kind === other.kind && one.index === other.index && one.box === other.box;

    function point(hit) {
        if (same(hit, pointed) || (hit === null && pointed === null)) {
            return;
        }
        pointed = hit;
        picture.title = hit !== null && hit.kind === "lane" ? lanes[hit.lane].name : "";
        showDetails();
        draw();
    }

    // A press on the lanes pans as it drags, or with Shift, or on the time axis, measures; one that
    // does not move is a click, which selects what is under it, or lets go of the selection.
    const clickSlack = 3;
    let pressed = null;
    let pointerTime = null;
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
        if (event.button !== 0) {
            return;
        }
        event.preventDefault();
        const at = onCanvas(event);
        const measuring = event.shiftKey || at.y < layout.axisHeight;
        pressed = { x: event.clientX, at, view: { ...view }, measuring, moved: false,
            time: Math.min(Math.max(timelineCanvas.timeAt(at.x), 0), runEnd) };
        picture.classList.add(measuring ? "measuring" : "dragging");
    });
    window.addEventListener("mousemove", (event) => {
        pointerTime = timelineCanvas.timeAt(onCanvas(event).x);
        if (pressed === null) {
            return;
        }
        pressed.moved = pressed.moved || Math.abs(event.clientX - pressed.x) > clickSlack;
        if (!pressed.moved) {
            return;
        }
        if (pressed.measuring) {
            const time = Math.min(Math.max(pointerTime, 0), runEnd);
            measure = { start: Math.min(pressed.time, time), end: Math.max(pressed.time, time) };
            draw();
            return;
        }
        const perPixel = (pressed.view.end - pressed.view.start) / frame.plot.width;
        const shift = (pressed.x - event.clientX) * perPixel;
        const moved = panned(pressed.view.start + shift, pressed.view.end + shift);
        setView(moved.start, moved.end);
    });
    window.addEventListener("mouseup", (event) => {
        if (pressed === null) {
            return;
        }
        const was = pressed;
        pressed = null;
        picture.classList.remove("dragging", "measuring");
        if (!was.moved) {
            const hit = hitAt(onCanvas(event));
            if (hit === null || !same(hit, selected)) {
                measure = null;
            }
            pointed = null;
            select(hit);
        } else if (was.measuring && measure !== null) {
            pointed = null;
            select({ kind: "measure", span: measure, threads: runData.spanAccount(measure.start, measure.end) });
        }
    });
    picture.addEventListener("mousemove", (event) => {
        if (pressed === null) {
            point(hitAt(onCanvas(event)));
        }
    });
    picture.addEventListener("mouseleave", () => point(null));

    function zoomAboutPointer(factor) {
        const inView = pointerTime !== null && pointerTime >= view.start && pointerTime <= view.end;
        zoom(factor, inView ? pointerTime : (view.start + view.end) / 2);
    }

    // Lets go of what is selected: a frame zoomed to gives way to its caller, as in speedscope.
    function letGo() {
        if (selected !== null && selected.kind === "frame") {
            waitsFlame.back();
            drawWaits();
            const root = waitsFlame.rects().find((one) => !one.ancestor);
            selected = root && root.path.length > 0 ? { kind: "frame", box: root } : null;
            showDetails();
            return true;
        }
        if (selected !== null || measure !== null) {
            measure = null;
            select(null);
            return true;
        }
        if (!waitsBox.hidden && waitsFlame.back()) {
            drawWaits();
            return true;
        }
        return false;
    }

    // A lane per thread, or a lane per processor, as perf sched map and Perfetto's processor tracks
    // show them.
    const byLanes = byId("by-lanes");
    function toggleLanes() {
        // What is selected stays selected where the other view has it.
        const own = threadSliceOf(selected);
        lanesBy = lanesBy === "thread" ? "processor" : "thread";
        showLanesBy(lanesBy);
        byLanes.textContent = lanesBy === "thread" ? "By processor (P)" : "By thread (P)";
        pointed = null;
        box.scrollTop = 0;
        legend();
        if (own !== null) {
            selectSlice(placed(own.lane, own.at));
        } else {
            select(selected !== null && !timelineHeld(selected) ? selected : null);
        }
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
    const waitsPath = byId("waits-path");
    waitsButton.hidden = !waitsFlame.anyWait;
    let waitsByThread = true;
    function drawWaits() {
        waitsFlame.draw({ byThread: waitsByThread, query: search === null ? "" : search.query });
        waitsBy.textContent = waitsByThread ? "Merge the threads (T)" : "Split by thread (T)";
        byId("waits-title").textContent = (waitsByThread
            ? "Where each thread waited: under each thread's name, the functions it waited in"
            : "Where the threads waited, all together: every thread's waits in the same functions added up") +
            ", each frame as wide as the time waited under it, sampled every " + ms(run.wait_sample_interval_ms) + ".";
        const crumbs = waitsFlame.crumbs();
        waitsPath.replaceChildren(...crumbs.map((name, depth) => {
            const crumb = element("button", { type: "button", class: "crumb" }, name);
            crumb.disabled = depth === crumbs.length - 1;
            crumb.addEventListener("click", () => {
                waitsFlame.draw({ path: waitsFlame.state.path.slice(0, depth), from: 0, to: 1 });
                drawWaits();
            });
            return crumb;
        }), element("span", { class: "hint" }, "click a frame: zoom to it \u00b7 wheel: zoom \u00b7 Escape: back"));
    }
    function toggleWaits() {
        if (!waitsFlame.anyWait) {
            return;
        }
        waitsBox.hidden = !waitsBox.hidden;
        waitsButton.setAttribute("aria-pressed", String(!waitsBox.hidden));
        if (!waitsBox.hidden) {
            drawWaits();
        } else if (selected !== null && selected.kind === "frame") {
            select(null);
        }
    }
    function toggleWaitsBy() {
        if (waitsBox.hidden) {
            return;
        }
        waitsByThread = !waitsByThread;
        waitsFlame.state.path = [];
        if (selected !== null && selected.kind === "frame") {
            select(null);
        }
        drawWaits();
    }
    function flameAt(event) {
        const bounds = waitsFlameCanvas.getBoundingClientRect();
        return waitsFlame.at(event.clientX - bounds.left, event.clientY - bounds.top);
    }
    waitsFlameCanvas.addEventListener("mousemove", (event) => {
        const box = flameAt(event);
        pointed = box === null ? null : { kind: "frame", box };
        showDetails();
    });
    waitsFlameCanvas.addEventListener("mouseleave", () => {
        pointed = null;
        showDetails();
    });
    waitsFlameCanvas.addEventListener("click", (event) => {
        const box = flameAt(event);
        pointed = null;
        if (box === null) {
            select(null);
            return;
        }
        waitsFlame.zoomTo(box);
        drawWaits();
        select({ kind: "frame", box: waitsFlame.rects().find((one) => !one.ancestor) });
    });
    waitsFlameCanvas.addEventListener("wheel", (event) => {
        event.preventDefault();
        waitsFlame.wheel(event.clientX - waitsFlameCanvas.getBoundingClientRect().left, event.deltaY);
    }, { passive: false });

    // Search: threads and processes by their lanes' names, functions by the frames of the waits;
    // what it does not find is faded. Enter selects the next thread found, Shift and Enter the one
    // before.
    const searchBox = byId("search");
    const foundText = byId("found");
    let foundAt = -1;
    function find() {
        const query = searchBox.value.trim();
        search = query === "" ? null : runData.found(query);
        foundAt = -1;
        if (search === null) {
            foundText.textContent = "";
        } else {
            const threads = search.threads.filter((is) => is).length;
            const waits = search.waits.reduce((sum, found) => sum + found.length, 0);
            foundText.textContent = threads + search.functions.length === 0 ? "nothing found"
                : count(threads) + (threads === 1 ? " thread" : " threads") +
                  (search.functions.length > 0 ? ", " + count(search.functions.length) +
                      (search.functions.length === 1 ? " function" : " functions") + " (" + count(waits) +
                      (waits === 1 ? " wait)" : " waits)") : "") + (threads > 0 ? "; Enter: the next" : "");
        }
        legend();
        draw();
        if (!waitsBox.hidden) {
            drawWaits();
        }
    }
    function nextFound(direction) {
        if (search === null || lanesBy !== "thread") {
            return;
        }
        const count = threadLanes.length;
        for (let tried = 1; tried <= count; tried++) {
            const at = ((foundAt + direction * tried) % count + count) % count;
            if (search.threads[at]) {
                foundAt = at;
                timelineCanvas.bringIntoSight(at);
                select({ lane: at, kind: "lane", index: 0 });
                return;
            }
        }
    }
    searchBox.addEventListener("input", find);
    searchBox.addEventListener("keydown", (event) => {
        if (event.key === "Enter") {
            event.preventDefault();
            nextFound(event.shiftKey ? -1 : 1);
        } else if (event.key === "Escape") {
            event.preventDefault();
            searchBox.value = "";
            find();
            searchBox.blur();
        } else if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "f") {
            // The page's own search, not the browser's, as in Perfetto's UI.
            event.preventDefault();
            searchBox.select();
        }
        event.stopPropagation();
    });

    // Every key and gesture, in an overlay that ? opens and Escape closes.
    const gestures = [
        ["wheel", "zoom about the pointer"],
        ["drag", "pan"],
        ["Shift + wheel", "scroll the lanes"],
        ["click", "select a slice, a turn, a wait, a lane's name or a frame, and keep its details"],
        ["Escape", "let go of the selection or the span measured; in the flame graph, back to the frame's caller"],
        ["[  ]", "the selected thread's slice before, and the next"],
        ["drag on the time axis, or Shift + drag", "measure a span: its length, and what each thread did in it"],
        ["W, S, \u2191, \u2193", "zoom in and out"],
        ["A, D, \u2190, \u2192", "pan"],
        ["0", "the whole run"],
        ["1", exercise ? "the workers' span" : "the threads' span"],
        ["P", "a lane per thread, or a lane per processor"],
        ["C", "the critical path"],
        ["F", "where the threads waited, as a flame graph: click a frame to zoom to it, the wheel zooms"],
        ["T", "in the flame graph, the threads merged, or split by thread"],
        ["/, Ctrl + F", "find a thread, a process or a function; Enter, the next thread found"],
        ["?", "this list"],
    ];
    const help = byId("help");
    byId("help-keys").replaceChildren(...gestures.flatMap(([keys, what]) =>
        [element("dt", {}, keys), element("dd", {}, what)]));
    function toggleHelp(open) {
        help.hidden = !open;
        if (open) {
            byId("help-close").focus();
        }
    }
    help.addEventListener("click", (event) => {
        if (event.target === help || event.target.id === "help-close") {
            toggleHelp(false);
        }
    });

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
        "]": () => step(1),
        "[": () => step(-1),
        "/": () => searchBox.focus(),
        "?": () => toggleHelp(true),
        Escape: letGo,
    };
    window.addEventListener("keydown", (event) => {
        if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "f" && !event.altKey) {
            event.preventDefault();
            searchBox.focus();
            searchBox.select();
            return;
        }
        if (!help.hidden) {
            if (event.key === "Escape" || event.key === "?") {
                event.preventDefault();
                toggleHelp(false);
            }
            return;
        }
        const action = keys[event.key.length === 1 ? event.key.toLowerCase() : event.key];
        if (action && !event.ctrlKey && !event.metaKey && !event.altKey) {
            event.preventDefault();
            action();
        }
    });
    byId("help-button").addEventListener("click", () => toggleHelp(true));
    byId("whole-run").addEventListener("click", () => setView(wholeRun.start, wholeRun.end));
    byId("workers-span").addEventListener("click", () => setView(workersSpan.start, workersSpan.end));
    byLanes.addEventListener("click", toggleLanes);
    pathButton.addEventListener("click", togglePath);
    waitsButton.addEventListener("click", toggleWaits);
    waitsBy.addEventListener("click", toggleWaitsBy);
    byId("zoom-in").addEventListener("click", () => zoom(1 / keyZoom, (view.start + view.end) / 2));
    byId("zoom-out").addEventListener("click", () => zoom(keyZoom, (view.start + view.end) / 2));
    // Drawn again whenever the box changes its size: the window's, the flame graph opened beside
    // it, or a scrollbar taking its width.
    new ResizeObserver(draw).observe(box);
    window.addEventListener("resize", () => {
        if (!waitsBox.hidden) {
            drawWaits();
        }
    });

    summary();
    legend();
    account();
    showDetails();
    draw();
    // The page's hook, for its tests and its benchmark: what the last frame drew, where a thing is
    // on the screen, and a slice as the page holds it.
    window.runPage = {
        frame: () => frame,
        where: timelineCanvas.where,
        slice: (lane, at) => runData.sliceOf(lanes[lane], at),
        flame: () => waitsFlame.rects(),
        selected: () => selected && (selected.kind === "frame" ? { kind: "frame", name: selected.box.name }
            : selected.kind === "measure" ? { kind: "measure", start: selected.span.start, end: selected.span.end }
            : { lane: selected.lane, kind: selected.kind, index: selected.index }),
        colours: () => ({ processors: timelineCanvas.processorsUsed.map(timelineCanvas.colourOf),
            threads: threadLanes.map((lane, index) => timelineCanvas.threadColourOf(index)) }),
        path: () => criticalPath && { ...criticalPath, segments: Array.from({ length: criticalPath.segments.count },
            (_, at) => ({ lane: criticalPath.segments.lane[at], state: criticalPath.segments.state[at],
                from_ms: criticalPath.segments.start[at], to_ms: criticalPath.segments.end[at] })) },
    };
    performance.mark("drawn");
    document.body.dataset.ready = "true";
})();
