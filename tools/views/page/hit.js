// What is under the pointer on the run page's canvas: found by searching the lane's sorted slices,
// turns and gaps for the time under it, never by a node per slice.
"use strict";

const timelineHit = (() => {
    const { lanes, firstEndingFrom } = runData;
    const { timeAt, xOf, laneAt, layout } = timelineCanvas;
    // How near the pointer, in pixels, a thing must be to be the one pointed at: a slice narrower
    // than a pixel is still found.
    const reach = 3;

    // Of sorted spans that do not overlap, the one holding `time`, or else the nearest within
    // `slack` of it; or null.
    function nearest(count, startOf, endOf, time, slack) {
        const after = firstEndingFrom(count, endOf, time);
        if (after < count && startOf(after) <= time) {
            return after;
        }
        const fromBefore = after > 0 ? time - endOf(after - 1) : Infinity;
        const toAfter = after < count ? startOf(after) - time : Infinity;
        if (Math.min(fromBefore, toAfter) > slack) {
            return null;
        }
        return fromBefore <= toAfter ? after - 1 : after;
    }

    // What is at a point of the canvas, in its own pixels: { lane, kind, index } with kind one of
    // "notice", "gap", "slice", "sleep" and "turn", or null.
    function at(x, y) {
        const found = laneAt(y);
        if (found === null || x < layout.labelWidth) {
            return null;
        }
        const lane = lanes[found.index];
        const time = timeAt(x);
        const slack = timeAt(x + reach) - time;
        const hit = (kind, index) => ({ lane: found.index, kind, index });
        const notice = lane.notices.findIndex((arrived) => arrived !== null && Math.abs(xOf(arrived) - x) <= reach);
        if (notice !== -1) {
            return hit("notice", notice);
        }
        const within = found.within;
        if (within >= layout.sliceTop && within <= layout.sliceTop + layout.sliceHeight) {
            const gap = lane.gaps.findIndex((one) => one.start_ms - slack <= time && time <= one.end_ms + slack);
            if (gap !== -1) {
                return hit("gap", gap);
            }
            const slices = lane.slices;
            const slice = nearest(slices.count, (one) => slices.start[one], (one) => slices.end[one], time, slack);
            if (slice !== null) {
                return hit("slice", slice);
            }
            if (lane.sleep && lane.sleep.start <= time && time <= lane.sleep.end) {
                return hit("sleep", 0);
            }
            return null;
        }
        if (within >= layout.turnTop && within <= layout.turnTop + layout.turnHeight) {
            const turns = lane.turns;
            const turn = nearest(turns.length, (one) => turns[one].first_arrival_ms, (one) => turns[one].last_arrival_ms,
                time, slack);
            return turn === null ? null : hit("turn", turn);
        }
        return null;
    }

    return { at };
})();
