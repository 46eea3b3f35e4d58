// The run page's flame graph of the waits: each thread's wait sites as stacks, the outermost frame at
// the top, each frame as wide as the time waited under it, for each thread or for all together, as
// flame graph tools draw the folded stacks. Drawn on its own canvas from the sites the run holds. A
// frame clicked becomes the root, as wide as the graph, its callers above it; the wheel zooms
// within it, as in speedscope.
"use strict";

const waitsFlame = (() => {
    const { run, threadLanes } = runData;
    const rowHeight = 18;
    const labelPadding = 4;
    // A frame this wide has its name, cut at its end where it does not fit.
    const narrowestLabel = 20;
    const narrowestDrawn = 0.5;
    const font = "11px " + getComputedStyle(document.documentElement).fontFamily;
    // Warm colours, one for each name, as flame graphs have them; a frame a search did not find,
    // faded.
    const hues = { first: 0, spread: 50 };
    const fadedAlpha = 0.25;
    // The wheel's zoom, and the narrowest share of the root it shows.
    const wheelZoomPerPixel = 0.002;
    const narrowestShown = 1e-6;

    const canvas = document.getElementById("waits-flame");
    const context = canvas.getContext("2d");
    let rects = [];
    // What is shown: by thread or all together, the path of names to the root (none: the whole
    // tree), the share of the root in view, and the search.
    const state = { byThread: true, path: [], from: 0, to: 1, query: "" };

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

    // The root and the nodes on the path to the one zoomed to, as far as the tree still has them.
    function zoomedChain(root) {
        const chain = [root];
        for (const name of state.path) {
            const next = chain[chain.length - 1].children.get(name);
            if (!next) {
                break;
            }
            chain.push(next);
        }
        state.path = chain.slice(1).map((node) => node.name);
        return chain;
    }

    // Each node as a box: the callers of the one zoomed to across the graph's width, it as wide as
    // the share of it in view allows, and under it its callees, the widest first.
    function laidOut(root, width) {
        const chain = zoomedChain(root);
        const top = chain[chain.length - 1];
        const boxes = [];
        const box = (node, depth, left, wide, names, ancestor) => ({ name: node.name, ms: node.ms, depth, left, width: wide,
            share: root.ms > 0 ? node.ms / root.ms : 0, path: names, ancestor });
        chain.slice(0, -1).forEach((node, depth) => boxes.push(box(node, depth, 0, width, state.path.slice(0, depth), true)));
        const perShare = width / (state.to - state.from);
        (function place(node, depth, start, names) {
            const left = (start - state.from) * perShare;
            const wide = (top.ms > 0 ? node.ms / top.ms : 0) * perShare;
            if (left > width || left + wide < 0) {
                return;
            }
            boxes.push(box(node, depth, left, wide, names, false));
            let at = start;
            [...node.children.values()].sort((one, other) => other.ms - one.ms).forEach((child) => {
                const share = top.ms > 0 ? child.ms / top.ms : 0;
                if (share * perShare >= narrowestDrawn) {
                    place(child, depth + 1, at, names.concat([child.name]));
                }
                at += share;
            });
        })(top, chain.length - 1, 0, state.path.slice());
        return boxes;
    }

    function colourOf(name) {
        let hash = 0;
        for (let at = 0; at < name.length; at++) {
            hash = (hash * 31 + name.charCodeAt(at)) >>> 0;
        }
        return "hsl(" + (hues.first + hash % hues.spread) + ", 85%, " + (55 + hash % 20) + "%)";
    }

    // A name cut at its end to fit a width, or nothing where not even a letter would.
    function fitted(name, room) {
        if (context.measureText(name).width <= room) {
            return name;
        }
        let low = 0;
        let high = name.length;
        while (low < high) {
            const middle = (low + high + 1) >> 1;
            if (context.measureText(name.slice(0, middle) + "\u2026").width <= room) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        return low === 0 ? "" : name.slice(0, low) + "\u2026";
    }

    function found(name) {
        return state.query !== "" && name.toLowerCase().includes(state.query.toLowerCase());
    }

    function draw(changes) {
        Object.assign(state, changes || {});
        const width = canvas.clientWidth;
        rects = laidOut(tree(state.byThread), width);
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
            const left = Math.max(box.left, 0);
            const right = Math.min(box.left + box.width, width);
            box.label = "";
            box.found = found(box.name);
            context.globalAlpha = state.query !== "" && !box.found ? fadedAlpha : 1;
            context.fillStyle = box.ancestor ? "#d5dae0" : colourOf(box.name);
            context.fillRect(left, top, Math.max(right - left - 1, narrowestDrawn), rowHeight - 1);
            if (right - left >= narrowestLabel) {
                box.label = fitted(box.name, right - left - 2 * labelPadding);
                context.fillStyle = "black";
                context.fillText(box.label, left + labelPadding, top + rowHeight / 2);
            }
            context.globalAlpha = 1;
        }
        return rects;
    }

    // The box under a point on the canvas, in CSS pixels, or null.
    function at(x, y) {
        const depth = Math.floor(y / rowHeight);
        return rects.find((box) => box.depth === depth && x >= box.left && x < box.left + box.width) || null;
    }

    // A box made the root, as wide as the graph; or the root's caller, or back to the whole tree.
    function zoomTo(box) {
        draw({ path: box.path, from: 0, to: 1 });
    }
    function back() {
        if (state.path.length === 0 && state.from === 0 && state.to === 1) {
            return false;
        }
        draw({ path: state.from === 0 && state.to === 1 ? state.path.slice(0, -1) : state.path, from: 0, to: 1 });
        return true;
    }

    // The wheel zooms about a point within the root, never beyond it.
    function wheel(x, deltaY) {
        const width = canvas.clientWidth;
        const about = state.from + (x / width) * (state.to - state.from);
        const factor = Math.exp(deltaY * wheelZoomPerPixel);
        let from = about - (about - state.from) * factor;
        let to = about + (state.to - about) * factor;
        if (to - from >= 1) {
            [from, to] = [0, 1];
        } else {
            to = Math.max(to, from + narrowestShown);
            const shift = from < 0 ? -from : to > 1 ? 1 - to : 0;
            [from, to] = [from + shift, to + shift];
        }
        draw({ from, to });
    }

    // The names from the whole tree's root to the one shown as the root.
    function crumbs() {
        return [state.byThread ? "each thread" : "all threads"].concat(state.path);
    }

    return { anyWait, draw, at, zoomTo, back, wheel, crumbs, state, rects: () => rects };
})();
