// The run page's drawing: the timeline on a canvas, a lane per thread, each slice a bar coloured by
// its processor, or a lane per processor, each slice coloured by its thread. Where slices are
// narrower than a pixel, the summary gives what filled each pixel, so a frame costs what the screen
// holds: the lanes in sight, a pixel column each at most.
"use strict";

const timelineCanvas = (() => {
    const { run, lanes, mixed, firstEndingFrom, firstStartingAfter, wakerOf, criticalPath } = runData;

    // The layout, in CSS pixels.
    const labelWidth = 130;
    const rightMargin = 16;
    const axisHeight = 26;
    const laneHeight = 40;
    const sliceTop = 4;
    const sliceHeight = 20;
    const endMarkHeight = 5;
    const endMarkWidth = 2;
    const turnTop = sliceTop + sliceHeight + 4;
    const turnHeight = 6;
    const narrowest = 0.75;
    // A slice's reason inside its bar: its font, its room either side, and the brightest colour
    // that white text still reads on.
    const labelFont = "10px ";
    const labelPadding = 3;
    const lightest = 150;
    // A waking's arrow: the dot at the waker, and the head's length and half its angle.
    const arrowDot = 2.5;
    const arrowHead = 7;
    const arrowSpread = Math.PI / 7;
    // The critical path: a line along the middle of its thread's slices, thick where the thread ran,
    // dashed where it was ready, dotted where it waited, and a step between lanes where it passes
    // from a thread to the one that woke it.
    const pathWidth = { running: 4, ready: 2, waiting: 2 };
    const pathDash = { running: [], ready: [6, 3], waiting: [1, 3] };
    const narrowestPlot = 100;
    // The timeline's box is at most this share of the window's height, so that the details of what
    // is pointed at and the legend stay in view below it, and never shorter than `lowestBox`; lanes
    // beyond it scroll.
    const boxShare = 0.45;
    const lowestBox = 240;
    // A pixel's shade says how much of its time the thread was on a processor: even a moment shows,
    // at `faintest`, in `shades` steps.
    const faintest = 0.25;
    const shades = 8;

    const style = getComputedStyle(document.documentElement);
    const colour = (name) => style.getPropertyValue("--" + name).trim();
    const colours = {
        ink: colour("ink"), faint: colour("faint"), rule: colour("rule"), band: colour("panel"),
        turn: colour("turn"), gap: colour("gap"), sleep: colour("faint"), mixed: colour("mixed-processors"),
        path: colour("critical-path"), otherTask: colour("other-task"),
        ends: runData.run.slice_ends.map(colour),
    };
    const font = style.fontFamily;
    // Processor 0, where the workers are pinned, has a colour no other processor shares; none of the
    // others is the red or the purple that mark how a slice ended.
    const processorZeroColour = "#1f77b4";
    const otherProcessorColours = ["#ff7f0e", "#2ca02c", "#637939", "#e7ba52", "#8c564b", "#e377c2", "#7f7f7f",
        "#bcbd22", "#17becf"];

    function colourOf(processor) {
        if (processor === mixed) {
            return colours.mixed;
        }
        return processor === 0 ? processorZeroColour
            : otherProcessorColours[(processor - 1) % otherProcessorColours.length];
    }

    // In a processor's lane, a slice has its thread's colour, by the thread's lane.
    const threadColours = [processorZeroColour].concat(otherProcessorColours);
    function threadColourOf(lane) {
        return lane === mixed ? colours.mixed : threadColours[lane % threadColours.length];
    }

    function colourOfKey(lane, key) {
        if (key === runData.otherTask) {
            return colours.otherTask;
        }
        return lane.of ? threadColourOf(key) : colourOf(key);
    }

    const box = document.getElementById("timeline-box");
    const canvas = document.getElementById("timeline");
    const rest = document.getElementById("timeline-rest");
    const context = canvas.getContext("2d");

    // What was drawn last: its view and its shape.
    let view = { start: 0, end: 1 };
    let width = 0;
    let height = 0;
    let plotWidth = 0;
    let columnBusy = new Float64Array(0);
    let columnKey = new Int32Array(0);
    const noKey = -2;

    function fullHeight() {
        return axisHeight + laneHeight * lanes.length + 4;
    }

    function xOf(time) {
        return labelWidth + (time - view.start) / (view.end - view.start) * plotWidth;
    }

    function timeAt(x) {
        return view.start + (x - labelWidth) / plotWidth * (view.end - view.start);
    }

    // The lane whose band holds a height on the canvas, and where in the lane it is.
    function laneAt(y) {
        const fromTop = y - axisHeight + box.scrollTop;
        const index = Math.floor(fromTop / laneHeight);
        if (y < axisHeight || index < 0 || index >= lanes.length) {
            return null;
        }
        return { index, within: fromTop - index * laneHeight };
    }

    function laneTop(index) {
        return axisHeight + laneHeight * index - box.scrollTop;
    }

    function reshape() {
        width = Math.max(box.clientWidth, labelWidth + rightMargin + narrowestPlot);
        height = Math.min(fullHeight(), Math.max(lowestBox, Math.floor(window.innerHeight * boxShare)));
        plotWidth = width - labelWidth - rightMargin;
        const ratio = window.devicePixelRatio || 1;
        if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
            canvas.width = Math.round(width * ratio);
            canvas.height = Math.round(height * ratio);
            canvas.style.height = height + "px";
            box.style.height = height + "px";
            rest.style.height = (fullHeight() - height) + "px";
        }
        context.setTransform(ratio, 0, 0, ratio, 0, 0);
        if (columnBusy.length !== plotWidth) {
            columnBusy = new Float64Array(plotWidth);
            columnKey = new Int32Array(plotWidth);
        }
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

    function ticks() {
        const step = tickStep(view.end - view.start);
        const all = [];
        for (let tick = Math.ceil(view.start / step) * step; tick <= view.end; tick += step) {
            all.push(tick);
        }
        return all;
    }

    // Why a slice ended, written inside its bar where it fits, as trace viewers write a slice's
    // name: the reason with its function for "other", or the reason alone, or nothing.
    const labelWidths = new Map();
    function widthOf(text) {
        if (!labelWidths.has(text)) {
            labelWidths.set(text, context.measureText(text).width);
        }
        return labelWidths.get(text);
    }

    function label(lane, at, left, right, y, shown) {
        const slices = lane.slices;
        const reason = slices.reason[at] === 0 ? null : run.reasons[slices.reason[at]];
        if (reason === null) {
            return;
        }
        const room = Math.min(right, labelWidth + plotWidth) - Math.max(left, labelWidth) - 2 * labelPadding;
        const text = [reason.function ? reason.name + ": " + reason.function : null, reason.name]
            .find((candidate) => candidate !== null && widthOf(candidate) <= room);
        if (text === undefined) {
            return;
        }
        context.fillStyle = textColourOn(colourOfKey(lane, slices.key[at]));
        context.fillText(text, Math.max(left, labelWidth) + labelPadding, y + sliceHeight / 2);
        shown.labels.push([at, text]);
    }

    // Black or white, whichever reads better on a colour.
    function textColourOn(hex) {
        const [red, green, blue] = [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));
        return 0.299 * red + 0.587 * green + 0.114 * blue > lightest ? "#000000" : "#ffffff";
    }

    // A lane's slices in view: one bar for each at least a pixel wide, and for those narrower, the
    // largest summary blocks narrower than a pixel, added up into the pixel column each starts in.
    function drawSlices(lane, top, shown) {
        const slices = lane.slices;
        const { busyBefore, levels } = lane.summary;
        const msPerPixel = (view.end - view.start) / plotWidth;
        const first = firstEndingFrom(slices.count, (at) => slices.end[at], view.start);
        const last = firstStartingAfter(slices.count, (at) => slices.start[at], view.end);
        shown.inView = Math.max(0, last - first);
        columnBusy.fill(0);
        columnKey.fill(noKey);
        const y = top + sliceTop;
        context.font = labelFont + font;
        context.textBaseline = "middle";
        for (let at = first; at < last;) {
            let level = 0;
            while (level + 1 < levels.length) {
                const size = 2 << level;
                const blockEnd = Math.min(at + size, slices.count);
                if ((at & (size - 1)) !== 0 || slices.end[blockEnd - 1] - slices.start[at] >= msPerPixel) {
                    break;
                }
                level++;
            }
            const blockEnd = Math.min(at + (1 << level), slices.count);
            const left = xOf(slices.start[at]);
            const right = xOf(slices.end[blockEnd - 1]);
            if (level === 0 && right - left >= 1) {
                context.fillStyle = colourOfKey(lane, slices.key[at]);
                context.fillRect(left, y, right - left, sliceHeight);
                // How it ended, as a mark at its end: another task's is not known.
                if (slices.key[at] !== runData.otherTask) {
                    context.fillStyle = colours.ends[slices.ended[at]];
                    context.fillRect(right - Math.min(endMarkWidth, right - left), y + sliceHeight - endMarkHeight,
                        Math.min(endMarkWidth, right - left), endMarkHeight);
                }
                label(lane, at, left, right, y, shown);
                shown.bars++;
            } else {
                const column = Math.min(Math.max(Math.floor(left - labelWidth), 0), columnBusy.length - 1);
                columnBusy[column] += busyBefore[blockEnd] - busyBefore[at];
                const key = levels[level][at >> level];
                const before = columnKey[column];
                columnKey[column] = before === noKey || before === key ? key : mixed;
            }
            at = blockEnd;
        }
        // The columns, a run of alike ones as one rectangle.
        for (let column = 0; column < columnBusy.length;) {
            if (columnBusy[column] === 0) {
                column++;
                continue;
            }
            const shadeOf = (at) => Math.ceil((faintest + (1 - faintest) * Math.min(1, columnBusy[at] / msPerPixel)) *
                shades) / shades;
            const shade = shadeOf(column);
            let runEnd = column + 1;
            while (runEnd < columnBusy.length && columnBusy[runEnd] > 0 &&
                columnKey[runEnd] === columnKey[column] && shadeOf(runEnd) === shade) {
                runEnd++;
            }
            context.globalAlpha = shade;
            context.fillStyle = colourOfKey(lane, columnKey[column]);
            context.fillRect(labelWidth + column, y, runEnd - column, sliceHeight);
            context.globalAlpha = 1;
            shown.columns += runEnd - column;
            column = runEnd;
        }
    }

    function inView(start, end) {
        return end >= view.start && start <= view.end;
    }

    function spanWidth(start, end) {
        return Math.max(xOf(end) - xOf(start), narrowest);
    }

    function drawLane(lane, index) {
        const top = laneTop(index);
        const shown = { name: lane.name, slices: lane.slices.count, inSight: true, inView: 0, bars: 0, columns: 0, gaps: 0, turns: 0,
            notices: 0, sleep: false, labels: [] };
        drawSlices(lane, top, shown);
        // Where switch records were lost: not known, so drawn as a gap, never as a slice.
        context.strokeStyle = colours.gap;
        context.setLineDash([2, 2]);
        context.lineWidth = 1;
        for (const gap of lane.gaps) {
            if (inView(gap.start_ms, gap.end_ms)) {
                context.strokeRect(xOf(gap.start_ms), top + sliceTop, spanWidth(gap.start_ms, gap.end_ms), sliceHeight);
                shown.gaps++;
            }
        }
        if (lane.sleep && inView(lane.sleep.start, lane.sleep.end)) {
            context.strokeStyle = colours.sleep;
            context.setLineDash([4, 3]);
            context.strokeRect(xOf(lane.sleep.start), top + sliceTop + 2, spanWidth(lane.sleep.start, lane.sleep.end),
                sliceHeight - 4);
            shown.sleep = true;
        }
        context.setLineDash([]);
        const turns = lane.turns;
        context.fillStyle = colours.turn;
        for (let at = firstEndingFrom(turns.length, (turn) => turns[turn].last_arrival_ms, view.start);
            at < turns.length && turns[at].first_arrival_ms <= view.end; at++) {
            const turn = turns[at];
            context.fillRect(xOf(turn.first_arrival_ms), top + turnTop,
                spanWidth(turn.first_arrival_ms, turn.last_arrival_ms), turnHeight);
            shown.turns++;
        }
        context.strokeStyle = colours.ink;
        context.lineWidth = 1.5;
        lane.notices.forEach((time) => {
            if (time !== null && inView(time, time)) {
                context.beginPath();
                context.moveTo(xOf(time), top + 2);
                context.lineTo(xOf(time), top + laneHeight - 2);
                context.stroke();
                shown.notices++;
            }
        });
        return shown;
    }

    // The path's segments in view, in the thread lanes: those within one pixel column of the one
    // before in the same lane and state are drawn with it, so a frame costs what the screen holds.
    // Gives how many were drawn.
    function drawPath() {
        const segments = criticalPath.segments;
        const middle = sliceTop + sliceHeight / 2;
        let drawn = 0;
        let last = null;
        context.strokeStyle = colours.path;
        for (let at = firstEndingFrom(segments.count, (one) => segments.end[one], view.start);
            at < segments.count && segments.start[at] <= view.end; at++) {
            const left = xOf(segments.start[at]);
            const right = Math.max(xOf(segments.end[at]), left + narrowest);
            const y = laneTop(segments.lane[at]) + middle;
            const state = segments.state[at];
            if (last !== null && last.y === y && last.state === state && left - last.right < 1) {
                last.right = Math.max(last.right, right);
                continue;
            }
            if (last !== null) {
                stroke(last);
                if (last.y !== y) {
                    context.lineWidth = 1;
                    context.setLineDash([]);
                    context.beginPath();
                    context.moveTo(left, last.y);
                    context.lineTo(left, y);
                    context.stroke();
                }
            }
            last = { left, right, y, state };
            drawn++;
        }
        if (last !== null) {
            stroke(last);
        }
        context.setLineDash([]);
        return drawn;
    }

    function stroke(piece) {
        context.lineWidth = pathWidth[piece.state];
        context.setLineDash(pathDash[piece.state]);
        context.beginPath();
        context.moveTo(piece.left, piece.y);
        context.lineTo(piece.right, piece.y);
        context.stroke();
    }

    // Draws `newView`, with `pointed` (a hit, or null) outlined, and gives what was drawn: the view,
    // where the plot is, how long it took, for each lane what of it was in sight, and the arrow of
    // the waking that began the slice pointed at.
    function draw(newView, pointed, withPath) {
        const started = performance.now();
        view = newView;
        reshape();
        context.clearRect(0, 0, width, height);
        const firstLane = Math.max(0, Math.floor(box.scrollTop / laneHeight));
        const lastLane = Math.min(lanes.length, Math.ceil((box.scrollTop + height - axisHeight) / laneHeight));
        for (let index = firstLane; index < lastLane; index++) {
            if (index % 2 === 0) {
                context.fillStyle = colours.band;
                context.fillRect(0, laneTop(index), width, laneHeight);
            }
        }
        const allTicks = ticks();
        context.strokeStyle = colours.rule;
        context.lineWidth = 1;
        for (const tick of allTicks) {
            context.beginPath();
            context.moveTo(xOf(tick), axisHeight - 6);
            context.lineTo(xOf(tick), height);
            context.stroke();
        }
        const frame = { view: { ...view }, plot: { left: labelWidth, width: plotWidth }, lanes: [] };
        context.save();
        context.beginPath();
        context.rect(labelWidth, axisHeight, plotWidth, height - axisHeight);
        context.clip();
        for (let index = firstLane; index < lastLane; index++) {
            frame.lanes[index] = drawLane(lanes[index], index);
        }
        frame.path = withPath && criticalPath ? drawPath() : 0;
        if (pointed) {
            outline(pointed);
            frame.arrow = wakingArrow(pointed);
        }
        context.restore();
        context.font = "12px " + font;
        context.fillStyle = colours.ink;
        context.textBaseline = "middle";
        for (let index = firstLane; index < lastLane; index++) {
            context.fillText(lanes[index].label || lanes[index].name, 8, laneTop(index) + laneHeight / 2, labelWidth - 12);
        }
        // The axis stays at the top, over the lanes scrolled under it.
        context.fillStyle = "white";
        context.fillRect(0, 0, width, axisHeight - 6);
        context.font = "11px " + font;
        context.fillStyle = colours.faint;
        context.textAlign = "center";
        context.textBaseline = "alphabetic";
        for (const tick of allTicks) {
            context.fillText(Number(tick.toPrecision(6)) + " ms", xOf(tick), axisHeight - 10);
        }
        context.textAlign = "start";
        lanes.forEach((lane, index) => {
            if (!frame.lanes[index]) {
                frame.lanes[index] = { name: lane.name, slices: lane.slices.count, inSight: false };
            }
        });
        frame.ms = performance.now() - started;
        return frame;
    }

    // Where a lane's slice, turn, gap, launch notice or sleep lies: its start and end, and its top
    // and height in the lane.
    function spanOf(index, kind, at) {
        const lane = lanes[index];
        const spans = {
            slice: () => [lane.slices.start[at], lane.slices.end[at], sliceTop, sliceHeight],
            turn: () => [lane.turns[at].first_arrival_ms, lane.turns[at].last_arrival_ms, turnTop, turnHeight],
            gap: () => [lane.gaps[at].start_ms, lane.gaps[at].end_ms, sliceTop, sliceHeight],
            notice: () => [lane.notices[at], lane.notices[at], 2, laneHeight - 4],
            sleep: () => [lane.sleep.start, lane.sleep.end, sliceTop + 2, sliceHeight - 4],
        };
        return spans[kind]();
    }

    // Outlines what is pointed at, as a trace viewer does.
    function outline(hit) {
        const [start, end, offset, tall] = spanOf(hit.lane, hit.kind, hit.index);
        const top = laneTop(hit.lane) + offset;
        if (top < axisHeight) {
            return;
        }
        context.strokeStyle = colours.ink;
        context.lineWidth = 1.5;
        context.strokeRect(xOf(start) - 1, top - 1, Math.max(xOf(end) - xOf(start), 0) + 2, tall + 2);
    }

    // For a slice pointed at whose thread a thread of the program woke, an arrow from the waker's lane
    // at the waking to the slice's start, as trace viewers draw a wake-up; and what it joins.
    function wakingArrow(hit) {
        // In a processor's lane the waker's lane is not shown: the details name it.
        const waker = hit.kind === "slice" && !lanes[hit.lane].of ? wakerOf(lanes[hit.lane], hit.index) : null;
        if (waker === null || waker.lane === -1 || waker.ms === null) {
            return null;
        }
        const middle = sliceTop + sliceHeight / 2;
        const from = { x: xOf(waker.ms), y: laneTop(waker.lane) + middle };
        const to = { x: xOf(lanes[hit.lane].slices.start[hit.index]), y: laneTop(hit.lane) + middle };
        context.strokeStyle = colours.ink;
        context.fillStyle = colours.ink;
        context.lineWidth = 1.5;
        context.beginPath();
        context.arc(from.x, from.y, arrowDot, 0, 2 * Math.PI);
        context.fill();
        context.beginPath();
        context.moveTo(from.x, from.y);
        context.lineTo(to.x, to.y);
        context.stroke();
        const angle = Math.atan2(to.y - from.y, to.x - from.x);
        context.beginPath();
        context.moveTo(to.x, to.y);
        for (const side of [-1, 1]) {
            context.lineTo(to.x - arrowHead * Math.cos(angle + side * arrowSpread),
                to.y - arrowHead * Math.sin(angle + side * arrowSpread));
        }
        context.closePath();
        context.fill();
        return { from: { lane: waker.lane, ms: waker.ms }, to: { lane: hit.lane, ms: lanes[hit.lane].slices.start[hit.index] } };
    }

    // Where a thing is on the screen, for the page's hook.
    function where(index, kind, at) {
        const [start, end, offset, tall] = spanOf(index, kind, at);
        const bounds = canvas.getBoundingClientRect();
        return { left: bounds.left + xOf(start), top: bounds.top + laneTop(index) + offset, width: xOf(end) - xOf(start),
            height: tall };
    }

    const layout = { labelWidth, laneHeight, sliceTop, sliceHeight, turnTop, turnHeight };
    return { draw, where, xOf, timeAt, laneAt, colourOf, threadColourOf, layout };
})();
