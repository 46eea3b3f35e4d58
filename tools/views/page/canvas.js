// The run page's drawing: the timeline on a canvas, a lane per thread, each slice a bar coloured by
// its processor, or a lane per processor, each slice coloured by its thread. Where slices are
// narrower than a pixel, the summary gives what filled each pixel, so a frame costs what the screen
// holds: the lanes in sight, a pixel column each at most.
"use strict";

const timelineCanvas = (() => {
    const { run, lanes, threadLanes, mixed, firstEndingFrom, firstStartingAfter, wakerOf, criticalPath } = runData;

    // The layout, in CSS pixels.
    const labelWidth = 150;
    const labelLeft = 8;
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
    // from a thread to the one that woke it; each piece on a halo, light inside dark, that sets it
    // off from any colour beneath.
    const pathWidth = { running: 5, ready: 3, waiting: 3 };
    const pathDash = { running: [], ready: [7, 4], waiting: [2, 4] };
    const haloWidths = [{ extra: 6, colour: "#1d2329" }, { extra: 4, colour: "#ffffff" }];
    const narrowestPlot = 100;
    // The lanes' box is never shorter than this; lanes beyond it scroll.
    const lowestBox = 120;
    // What a search did not find, under a veil of the background.
    const veil = "rgba(255, 255, 255, 0.75)";
    // A pixel's shade says how much of its time the thread was on a processor: even a moment shows,
    // at `faintest`, in `shades` steps.
    const faintest = 0.25;
    const shades = 8;

    const style = getComputedStyle(document.documentElement);
    const colour = (name) => style.getPropertyValue("--" + name).trim();
    const colours = {
        ink: colour("ink"), faint: colour("faint"), rule: colour("rule"), band: colour("panel"),
        turn: colour("turn"), gap: colour("gap"), sleep: colour("faint"), mixed: colour("mixed-processors"),
        path: colour("critical-path"), otherTask: colour("other-task"), selected: colour("selected"),
        selectedBand: colour("selected-band"), found: colour("found"), foundEdge: colour("found-edge"),
        measure: colour("measure"), measureEdge: colour("measure-edge"),
        ends: runData.run.slice_ends.map(colour),
    };
    const font = style.fontFamily;
    // Colours no two of which are alike, for as many processors or threads as a view holds up to
    // `distinctColours`: first Okabe and Ito's and then Paul Tol's muted, each chosen to stay apart
    // under the common colour-blindnesses, then hues a sixteenth of the circle apart at three
    // lightnesses; never the grey of several within a pixel, nor another task's.
    const distinctColours = 64;
    const chosenColours = ["#0072b2", "#e69f00", "#009e73", "#cc79a7", "#56b4e9", "#d55e00", "#f0e442", "#332288",
        "#44aa99", "#999933", "#882255", "#ddcc77", "#88ccee", "#117733", "#cc6677", "#aa4499"];
    const hues = 16;
    const lightnesses = [0.32, 0.5, 0.7];
    function hex(hue, saturation, lightness) {
        const chroma = (1 - Math.abs(2 * lightness - 1)) * saturation;
        const channel = (shift) => {
            const at = (shift + hue / 30) % 12;
            const value = lightness - chroma / 2 * Math.max(-1, Math.min(at - 3, 9 - at, 1));
            return Math.round(value * 255).toString(16).padStart(2, "0");
        };
        return "#" + channel(0) + channel(8) + channel(4);
    }
    const palette = chosenColours.slice();
    for (let at = 0; palette.length < distinctColours; at++) {
        const step = at % hues;
        const made = hex((step * 7 % hues) * 360 / hues + 11, 0.62, lightnesses[Math.floor(at / hues) % lightnesses.length]);
        if (!palette.includes(made) && made !== colours.mixed && made !== colours.otherTask) {
            palette.push(made);
        }
    }

    // A processor's colour, by its place among the processors the run's threads ran on, so that
    // however many there are, none shares another's.
    const processorsUsed = [...new Set(threadLanes.flatMap((lane) => Array.from(new Set(lane.slices.processor))))]
        .sort((one, other) => one - other);
    const processorRank = new Map(processorsUsed.map((processor, at) => [processor, at]));
    function colourOf(processor) {
        if (processor === mixed) {
            return colours.mixed;
        }
        return palette[(processorRank.has(processor) ? processorRank.get(processor) : processor) % palette.length];
    }

    // In a processor's lane, a slice has its thread's colour, by the thread's lane: distinct for as
    // many threads as there are colours.
    function threadColourOf(lane) {
        return lane === mixed ? colours.mixed : palette[lane % palette.length];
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

    // The canvas as wide as the box within its scrollbar, and as tall as the box the page's layout
    // gives it, which is never taller than the lanes.
    function reshape() {
        box.style.maxHeight = fullHeight() + "px";
        width = Math.max(box.clientWidth, labelWidth + rightMargin + narrowestPlot);
        height = Math.min(fullHeight(), Math.max(lowestBox, box.clientHeight));
        plotWidth = width - labelWidth - rightMargin;
        const ratio = window.devicePixelRatio || 1;
        if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
            canvas.width = Math.round(width * ratio);
            canvas.height = Math.round(height * ratio);
            canvas.style.height = height + "px";
        }
        rest.style.height = (fullHeight() - height) + "px";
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
                context.globalAlpha = faded(lane, slices.key[at]) ? fadedAlpha : 1;
                context.fillStyle = colourOfKey(lane, slices.key[at]);
                context.fillRect(left, y, right - left, sliceHeight);
                // How it ended, as a mark at its end: another task's is not known.
                if (slices.key[at] !== runData.otherTask) {
                    context.fillStyle = colours.ends[slices.ended[at]];
                    context.fillRect(right - Math.min(endMarkWidth, right - left), y + sliceHeight - endMarkHeight,
                        Math.min(endMarkWidth, right - left), endMarkHeight);
                }
                label(lane, at, left, right, y, shown);
                context.globalAlpha = 1;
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
            context.globalAlpha = shade * (faded(lane, columnKey[column]) ? fadedAlpha : 1);
            context.fillStyle = colourOfKey(lane, columnKey[column]);
            context.fillRect(labelWidth + column, y, runEnd - column, sliceHeight);
            context.globalAlpha = 1;
            shown.columns += runEnd - column;
            column = runEnd;
        }
    }

    // In a processor's lane, the slices of threads a search did not find are faded.
    const fadedAlpha = 0.2;
    function faded(lane, key) {
        return marks.search !== null && lane.of !== undefined && key !== runData.otherTask &&
            (key === mixed || !marks.search.threads[key]);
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

    // The waits a search found in a lane, each from the end of the slice before it to the next
    // one's start, a column of pixels at most each.
    function drawFoundWaits(laneIndex, top, shown) {
        const after = marks.search.waits[laneIndex];
        const slices = lanes[laneIndex].slices;
        const waitEnd = (at) => (after[at] + 1 < slices.count ? slices.start[after[at] + 1] : slices.end[after[at]]);
        context.fillStyle = colours.found;
        context.strokeStyle = colours.foundEdge;
        context.lineWidth = 1;
        let at = firstEndingFrom(after.length, waitEnd, view.start);
        while (at < after.length && slices.end[after[at]] <= view.end) {
            const left = Math.max(xOf(slices.end[after[at]]), labelWidth - 2);
            const right = Math.max(xOf(waitEnd(at)), left + 2);
            context.fillRect(left, top + sliceTop - 2, right - left, sliceHeight + 4);
            context.strokeRect(left, top + sliceTop - 2, right - left, sliceHeight + 4);
            shown.found++;
            // The next that ends a pixel on.
            at = Math.max(at + 1, firstEndingFrom(after.length, waitEnd, timeAt(right + 1)));
        }
    }

    // The path's segments in view, in the thread lanes: those within one pixel column of the one
    // before in the same lane and state are drawn with it, so a frame costs what the screen holds.
    // Gives how many were drawn.
    function drawPath() {
        const segments = criticalPath.segments;
        const middle = sliceTop + sliceHeight / 2;
        const pieces = [];
        let last = null;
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
            last = { left, right, y, state, from: last === null ? null : last.y };
            pieces.push(last);
        }
        // The halo under every piece and step first, so that no halo covers the line of another.
        for (const halo of haloWidths.concat([null])) {
            context.strokeStyle = halo ? halo.colour : colours.path;
            for (const piece of pieces) {
                if (piece.from !== null && piece.from !== piece.y) {
                    context.lineWidth = halo ? 1.5 + halo.extra : 1.5;
                    context.setLineDash([]);
                    context.beginPath();
                    context.moveTo(piece.left, piece.from);
                    context.lineTo(piece.left, piece.y);
                    context.stroke();
                }
                context.lineWidth = pathWidth[piece.state] + (halo ? halo.extra : 0);
                context.setLineDash(halo ? [] : pathDash[piece.state]);
                context.beginPath();
                context.moveTo(piece.left, piece.y);
                context.lineTo(piece.right, piece.y);
                context.stroke();
            }
        }
        context.setLineDash([]);
        return pieces.length;
    }

    // A text cut in its middle to fit a width, as trace viewers cut names, so that both a process's
    // name and a thread's id stay.
    const cutTexts = new Map();
    function cutToFit(text, room) {
        const key = text + "\u0000" + room;
        if (!cutTexts.has(key)) {
            let kept = text;
            if (context.measureText(text).width > room) {
                let low = 0;
                let high = text.length;
                while (low < high) {
                    const middle = (low + high + 1) >> 1;
                    const tried = text.slice(0, Math.ceil(middle / 2)) + "\u2026" + text.slice(text.length - Math.floor(middle / 2));
                    if (context.measureText(tried).width <= room) {
                        low = middle;
                    } else {
                        high = middle - 1;
                    }
                }
                kept = text.slice(0, Math.ceil(low / 2)) + "\u2026" + text.slice(text.length - Math.floor(low / 2));
            }
            cutTexts.set(key, kept);
        }
        return cutTexts.get(key);
    }

    // What the page marks beside the lanes: what is pointed at, what is selected, the critical path,
    // a span measured, and what a search found.
    let marks = { pointed: null, selected: null, path: false, measure: null, search: null, selectedLane: null };

    // Draws `newView` with `newMarks`, and gives what was drawn: the view, where the plot is, how
    // long it took, for each lane what of it was in sight, the arrow of the waking that began the
    // slice pointed at or selected, and those to the threads it woke.
    function draw(newView, newMarks) {
        const started = performance.now();
        view = newView;
        marks = newMarks;
        reshape();
        context.clearRect(0, 0, width, height);
        const firstLane = Math.max(0, Math.floor(box.scrollTop / laneHeight));
        const lastLane = Math.min(lanes.length, Math.ceil((box.scrollTop + height - axisHeight) / laneHeight));
        for (let index = firstLane; index < lastLane; index++) {
            if (index % 2 === 0) {
                context.fillStyle = colours.band;
                context.fillRect(0, laneTop(index), width, laneHeight);
            }
            if (index === marks.selectedLane) {
                context.fillStyle = colours.selectedBand;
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
        const frame = { view: { ...view }, plot: { left: labelWidth, width: plotWidth }, lanes: [], arrows: [],
            labels: [], selectedLane: marks.selectedLane };
        const threadView = lanes.length === 0 || lanes[0].of === undefined;
        context.save();
        context.beginPath();
        context.rect(labelWidth, axisHeight, plotWidth, height - axisHeight);
        context.clip();
        for (let index = firstLane; index < lastLane; index++) {
            const shown = drawLane(lanes[index], index);
            shown.found = 0;
            shown.dimmed = false;
            if (marks.search !== null && threadView) {
                if (marks.search.threads[index]) {
                    drawFoundWaits(index, laneTop(index), shown);
                } else {
                    shown.dimmed = true;
                }
            }
            frame.lanes[index] = shown;
        }
        frame.path = marks.path && criticalPath ? drawPath() : 0;
        if (marks.measure) {
            drawMeasure(marks.measure, frame);
        }
        if (marks.pointed) {
            outline(marks.pointed, colours.ink, 1.5);
        }
        if (marks.selected) {
            outline(marks.selected, colours.selected, 2.5);
            frame.arrows = wakingArrows(marks.selected);
        }
        frame.arrow = marks.pointed ? wakingArrow(marks.pointed) : null;
        context.restore();
        // Lanes a search did not find lie under a veil.
        for (let index = firstLane; index < lastLane; index++) {
            if (frame.lanes[index].dimmed) {
                context.fillStyle = veil;
                context.fillRect(0, laneTop(index), width, laneHeight);
            }
        }
        context.font = "12px " + font;
        context.textBaseline = "middle";
        for (let index = firstLane; index < lastLane; index++) {
            const name = lanes[index].label || lanes[index].name;
            const selected = index === marks.selectedLane;
            context.font = (selected ? "bold 12px " : "12px ") + font;
            context.fillStyle = frame.lanes[index].dimmed ? colours.faint : colours.ink;
            const shown = cutToFit(name, labelWidth - labelLeft - 6);
            context.fillText(shown, labelLeft, laneTop(index) + laneHeight / 2);
            frame.labels[index] = shown;
            if (selected) {
                context.fillStyle = colours.selected;
                context.fillRect(0, laneTop(index), 4, laneHeight);
            }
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
        if (marks.measure) {
            measureOnAxis(marks.measure);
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

    // A span measured: shaded over the lanes, its ends ruled.
    function drawMeasure(span, frame) {
        const left = xOf(span.start);
        const right = xOf(span.end);
        context.fillStyle = colours.measure;
        context.fillRect(left, axisHeight, right - left, height - axisHeight);
        context.strokeStyle = colours.measureEdge;
        context.lineWidth = 1;
        for (const x of [left, right]) {
            context.beginPath();
            context.moveTo(x, axisHeight);
            context.lineTo(x, height);
            context.stroke();
        }
        frame.measure = { start: span.start, end: span.end, left, right };
    }

    // Its length, on the axis above it.
    function measureOnAxis(span) {
        const left = Math.max(xOf(span.start), labelWidth);
        const right = Math.min(xOf(span.end), labelWidth + plotWidth);
        const text = timelineDetails.ms(span.end - span.start);
        const textWidth = context.measureText(text).width + 10;
        const middle = Math.min(Math.max((left + right) / 2, labelWidth + textWidth / 2), labelWidth + plotWidth - textWidth / 2);
        context.fillStyle = colours.measureEdge;
        context.fillRect(left, axisHeight - 8, Math.max(right - left, 1), 2);
        context.fillRect(middle - textWidth / 2, 2, textWidth, axisHeight - 10);
        context.fillStyle = "white";
        context.fillText(text, middle, axisHeight - 10);
    }

    // Where a lane's slice, turn, gap, launch notice or sleep lies: its start and end, and its top
    // and height in the lane; a lane selected, the whole of it in view.
    function spanOf(index, kind, at) {
        const lane = lanes[index];
        const spans = {
            slice: () => [lane.slices.start[at], lane.slices.end[at], sliceTop, sliceHeight],
            turn: () => [lane.turns[at].first_arrival_ms, lane.turns[at].last_arrival_ms, turnTop, turnHeight],
            gap: () => [lane.gaps[at].start_ms, lane.gaps[at].end_ms, sliceTop, sliceHeight],
            notice: () => [lane.notices[at], lane.notices[at], 2, laneHeight - 4],
            sleep: () => [lane.sleep.start, lane.sleep.end, sliceTop + 2, sliceHeight - 4],
            lane: () => [view.start, view.end, 1, laneHeight - 2],
        };
        return spans[kind]();
    }

    // Outlines what is pointed at or selected, as a trace viewer does.
    function outline(hit, ink, thickness) {
        if (hit.kind === "lane") {
            return;
        }
        const [start, end, offset, tall] = spanOf(hit.lane, hit.kind, hit.index);
        const top = laneTop(hit.lane) + offset;
        if (top < axisHeight) {
            return;
        }
        context.strokeStyle = ink;
        context.lineWidth = thickness;
        context.strokeRect(xOf(start) - 1, top - 1, Math.max(xOf(end) - xOf(start), 0) + 2, tall + 2);
    }

    // An arrow as trace viewers draw a wake-up: a dot at the waking in the waker's lane, a line to
    // the woken slice's start.
    function arrow(from, to, ink) {
        context.strokeStyle = ink;
        context.fillStyle = ink;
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
    }

    const middleOfSlice = sliceTop + sliceHeight / 2;

    // For a slice whose thread a thread of the program woke, the arrow from the waker's lane at the
    // waking to the slice's start; and what it joins.
    function wakingArrow(hit, ink) {
        // In a processor's lane the waker's lane is not shown: the details name it.
        const waker = hit.kind === "slice" && !lanes[hit.lane].of ? wakerOf(lanes[hit.lane], hit.index) : null;
        if (waker === null || waker.lane === -1 || waker.ms === null) {
            return null;
        }
        const from = { x: xOf(waker.ms), y: laneTop(waker.lane) + middleOfSlice };
        const to = { x: xOf(lanes[hit.lane].slices.start[hit.index]), y: laneTop(hit.lane) + middleOfSlice };
        arrow(from, to, ink || colours.ink);
        return { from: { lane: waker.lane, ms: waker.ms }, to: { lane: hit.lane, ms: lanes[hit.lane].slices.start[hit.index] } };
    }

    // For the slice selected, the arrows of its waking and of each waking it made: from it to the
    // start of each slice it woke.
    function wakingArrows(hit) {
        const drawn = [];
        const into = wakingArrow(hit, colours.selected);
        if (into !== null) {
            drawn.push(into);
        }
        if (hit.kind !== "slice" || lanes[hit.lane].of) {
            return drawn;
        }
        for (const woken of marks.woke || []) {
            const from = { x: xOf(woken.ms), y: laneTop(hit.lane) + middleOfSlice };
            const start = lanes[woken.lane].slices.start[woken.slice];
            arrow(from, { x: xOf(start), y: laneTop(woken.lane) + middleOfSlice }, colours.selected);
            drawn.push({ from: { lane: hit.lane, ms: woken.ms }, to: { lane: woken.lane, ms: start } });
        }
        return drawn;
    }

    // Where a thing is on the screen, for the page's hook.
    function where(index, kind, at) {
        const [start, end, offset, tall] = spanOf(index, kind, at);
        const bounds = canvas.getBoundingClientRect();
        return { left: bounds.left + xOf(start), top: bounds.top + laneTop(index) + offset, width: xOf(end) - xOf(start),
            height: tall };
    }

    // Scrolls the lanes so that one is in sight.
    function bringIntoSight(index) {
        const top = laneHeight * index;
        if (top < box.scrollTop) {
            box.scrollTop = top;
        } else if (top + laneHeight > box.scrollTop + height - axisHeight) {
            box.scrollTop = top + laneHeight - (height - axisHeight);
        }
    }

    const layout = { labelWidth, laneHeight, sliceTop, sliceHeight, turnTop, turnHeight, axisHeight };
    return { draw, where, xOf, timeAt, laneAt, colourOf, threadColourOf, bringIntoSight, processorsUsed, palette, layout };
})();
