// The run page's flame graph of the waits: each thread's wait sites as stacks, the outermost frame at
// the top, each frame as wide as the time waited under it, for each thread or for all together, as
// flame graph tools draw the folded stacks. Drawn on its own canvas from the sites the run holds.
"use strict";

const waitsFlame = (() => {
    const { run, threadLanes } = runData;
    const rowHeight = 18;
    const labelPadding = 4;
    const narrowestLabel = 36;
    const narrowestDrawn = 0.5;
    const font = "11px " + getComputedStyle(document.documentElement).fontFamily;
    // Warm colours, one for each name, as flame graphs have them.
    const hues = { first: 0, spread: 50 };

    const canvas = document.getElementById("waits-flame");
    const context = canvas.getContext("2d");
    let rects = [];

    const anyWait = threadLanes.some((lane) => lane.waitSites.length > 0);

    // The stacks merged into a tree: a node per frame, with the time waited under it.
    function tree(byThread) {
        const root = { name: byThread ? "each thread" : "all threads", ms: 0, children: new Map() };
        threadLanes.forEach((lane) => lane.waitSites.forEach((time) => {
            const site = run.wait_sites[time.site];
            const names = (byThread ? [lane.name] : []).concat(site.frames.map((frame) => frame.shown).reverse());
            let node = root;
            root.ms += time.ms;
            for (const name of names) {
                if (!node.children.has(name)) {
                    node.children.set(name, { name, ms: 0, children: new Map() });
                }
                node = node.children.get(name);
                node.ms += time.ms;
            }
        }));
        return root;
    }

    // Each node as a box, the widest children first, under their parent.
    function laidOut(root, width) {
        const boxes = [];
        const perMs = root.ms > 0 ? width / root.ms : 0;
        (function place(node, depth, left) {
            boxes.push({ name: node.name, ms: node.ms, depth, left, width: node.ms * perMs, share: node.ms / root.ms });
            let at = left;
            [...node.children.values()].sort((one, other) => other.ms - one.ms).forEach((child) => {
                if (child.ms * perMs >= narrowestDrawn) {
                    place(child, depth + 1, at);
                }
                at += child.ms * perMs;
            });
        })(root, 0, 0);
        return boxes;
    }

    function colourOf(name) {
        let hash = 0;
        for (let at = 0; at < name.length; at++) {
            hash = (hash * 31 + name.charCodeAt(at)) >>> 0;
        }
        return "hsl(" + (hues.first + hash % hues.spread) + ", 85%, " + (55 + hash % 20) + "%)";
    }

    function draw(byThread) {
        const width = canvas.parentElement.clientWidth;
        rects = laidOut(tree(byThread), width);
        const depth = rects.reduce((most, box) => Math.max(most, box.depth), 0);
        const height = (depth + 1) * rowHeight;
        const ratio = window.devicePixelRatio || 1;
        canvas.width = Math.round(width * ratio);
        canvas.height = Math.round(height * ratio);
        canvas.style.height = height + "px";
        context.setTransform(ratio, 0, 0, ratio, 0, 0);
        context.clearRect(0, 0, width, height);
        context.font = font;
        context.textBaseline = "middle";
        for (const box of rects) {
            const top = box.depth * rowHeight;
            context.fillStyle = colourOf(box.name);
            context.fillRect(box.left, top, Math.max(box.width - 1, narrowestDrawn), rowHeight - 1);
            if (box.width >= narrowestLabel) {
                context.save();
                context.beginPath();
                context.rect(box.left, top, box.width - labelPadding, rowHeight);
                context.clip();
                context.fillStyle = "black";
                context.fillText(box.name, box.left + labelPadding, top + rowHeight / 2);
                context.restore();
            }
        }
    }

    // The box under a point on the canvas, in CSS pixels, or null.
    function at(x, y) {
        const depth = Math.floor(y / rowHeight);
        return rects.find((box) => box.depth === depth && x >= box.left && x < box.left + box.width) || null;
    }

    return { anyWait, draw, at, rects: () => rects };
})();
