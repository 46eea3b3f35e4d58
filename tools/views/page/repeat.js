// The page of repeated runs: for each figure a chart with a row for each setting, a dot for each
// run that gave the figure (hollow where the run is not counted), the counted runs' middle half as a
// band and their median as a mark, and beside it the ratio to the first setting the tool worked out,
// or that the difference is not shown. Every name on the page is set as text, never as markup.
"use strict";

(() => {
    const data = JSON.parse(document.getElementById("repeat-data").textContent);
    const svgNamespace = "http://www.w3.org/2000/svg";

    // The chart's layout, in CSS pixels: a column of setting names, the plot, a column of captions.
    const layout = {
        nameWidth: 150,
        plotWidth: 260,
        captionWidth: 230,
        // A longer setting's name is cut in its middle to fit its column, whole in its tooltip.
        nameCharacters: 22,
        // Where a figure's runs span this factor or more, its scale is logarithmic, so that settings
        // far apart each keep their runs apart, not all at one edge.
        logarithmicFrom: 10,
        rowHeight: 22,
        scaleHeight: 16,
        dotRadius: 3.5,
        // Dots of equal value are set a little apart, up and down, in turn.
        spreadOfEqualDots: [0, -4, 4, -7, 7],
    };

    // As the text gives them: whole where whole, else to four figures; a ratio to three, and its
    // spread's ends to two and never in powers of ten.
    const shown = (value) => (Number.isInteger(value) ? String(value) : String(Number(value.toPrecision(4))));
    const ratioEnd = (ratio) => (ratio >= 10 ? ratio.toFixed(0) : ratio >= 1 ? ratio.toFixed(1) : String(Number(ratio.toPrecision(2))));

    function element(name, text, className) {
        const made = document.createElement(name);
        if (text !== undefined) {
            made.textContent = text;
        }
        if (className) {
            made.className = className;
        }
        return made;
    }

    function svgElement(name, attributes, text) {
        const made = document.createElementNS(svgNamespace, name);
        for (const [key, value] of Object.entries(attributes)) {
            made.setAttribute(key, value);
        }
        if (text !== undefined) {
            made.textContent = text;
        }
        return made;
    }

    // A name cut in its middle, as the setting's start and end both tell settings apart.
    function cut(name, most) {
        if (name.length <= most) {
            return name;
        }
        const kept = most - 1;
        return name.slice(0, Math.ceil(kept / 2)) + "\u2026" + name.slice(name.length - Math.floor(kept / 2));
    }

    function titled(made, text) {
        made.appendChild(svgElement("title", {}, text));
        return made;
    }

    // Every figure of the summary, in the order the settings first give them, then any that only
    // runs not counted gave.
    function figureNames() {
        const names = [];
        const summarized = data.settings.map((setting) => Object.keys(data.summary[setting]));
        for (const given of summarized.concat(data.runs.map((run) => Object.keys(run.figures)))) {
            for (const name of given) {
                if (!names.includes(name)) {
                    names.push(name);
                }
            }
        }
        return names;
    }

    function caption(setting, spread) {
        if (!spread) {
            return "not in a counted run";
        }
        const median = "median " + shown(spread.median);
        const beside = spread.beside_first;
        if (!beside) {
            return median;
        }
        if (!beside.apart) {
            return median + ", not shown";
        }
        return beside.ratio === null
            ? median
            : median + ", x" + String(Number(beside.ratio.toPrecision(3))) + " " + ratioEnd(beside.ratio_spread[0]) +
                  "-" + ratioEnd(beside.ratio_spread[1]);
    }

    // One figure's chart, and what it drew, for the page's hook.
    function chart(name) {
        const dotsOf = data.settings.map((setting) =>
            data.runs
                .map((run, index) => ({ run: index + 1, value: run.figures[name], counted: run.not_counted === null, setting: run.setting }))
                .filter((dot) => dot.setting === setting && dot.value !== undefined));
        const values = dotsOf.flat().map((dot) => dot.value);
        // One value in every run: drawn in the middle, the scale a unit either side of it.
        const one = Math.min(...values) === Math.max(...values);
        const least = Math.min(...values) - (one ? 1 : 0);
        const most = Math.max(...values) + (one ? 1 : 0);
        const logarithmic = least > 0 && most / least >= layout.logarithmicFrom;
        const along = logarithmic ? Math.log : (value) => value;
        const plotLeft = layout.nameWidth;
        const x = (value) => plotLeft + ((along(value) - along(least)) / (along(most) - along(least))) * layout.plotWidth;
        const width = layout.nameWidth + layout.plotWidth + layout.captionWidth;
        const height = data.settings.length * layout.rowHeight + layout.scaleHeight;
        const svg = svgElement("svg", { width, height, viewBox: `0 0 ${width} ${height}`, role: "img" });
        svg.appendChild(svgElement("title", {}, name));
        const drawn = { figure: name, plot: [plotLeft, plotLeft + layout.plotWidth], scale: [least, most], logarithmic,
            rows: [] };

        data.settings.forEach((setting, row) => {
            const middle = row * layout.rowHeight + layout.rowHeight / 2;
            const spread = data.summary[setting][name];
            const label = cut(setting, layout.nameCharacters);
            svg.appendChild(titled(svgElement("text", { x: 0, y: middle + 4, class: "setting" }, label), setting));
            svg.appendChild(svgElement("line", { x1: plotLeft, x2: plotLeft + layout.plotWidth, y1: middle, y2: middle, class: "axis" }));
            const drawnRow = { setting, dots: [], middle_half: null, median: null, caption: caption(setting, spread) };
            if (spread) {
                const [from, to] = spread.middle_half.map(x);
                svg.appendChild(svgElement("rect", { x: from, y: middle - 8, width: Math.max(to - from, 1), height: 16, class: "middle-half" }));
                svg.appendChild(svgElement("line", { x1: x(spread.median), x2: x(spread.median), y1: middle - 9, y2: middle + 9, class: "median" }));
                drawnRow.middle_half = [from, to];
                drawnRow.median = x(spread.median);
            }
            const seen = new Map();
            for (const dot of dotsOf[row]) {
                const equal = seen.get(dot.value) || 0;
                seen.set(dot.value, equal + 1);
                const offset = layout.spreadOfEqualDots[equal % layout.spreadOfEqualDots.length];
                const circle = svgElement("circle", { cx: x(dot.value), cy: middle + offset, r: layout.dotRadius, class: dot.counted ? "counted" : "not-counted" });
                svg.appendChild(titled(circle, `run ${dot.run}: ${shown(dot.value)}${dot.counted ? "" : ", not counted"}`));
                drawnRow.dots.push({ run: dot.run, value: dot.value, x: x(dot.value), counted: dot.counted });
            }
            svg.appendChild(svgElement("text", { x: plotLeft + layout.plotWidth + 8, y: middle + 4, class: "caption" }, drawnRow.caption));
            drawn.rows.push(drawnRow);
        });
        const scaleAt = height - 4;
        if (one) {
            svg.appendChild(svgElement("text", { x: x(values[0]), y: scaleAt, "text-anchor": "middle", class: "scale" }, shown(values[0])));
        } else {
            svg.appendChild(svgElement("text", { x: plotLeft, y: scaleAt, class: "scale" }, shown(least)));
            svg.appendChild(svgElement("text", { x: plotLeft + layout.plotWidth, y: scaleAt, "text-anchor": "end", class: "scale" }, shown(most)));
            if (logarithmic) {
                svg.appendChild(svgElement("text", { x: plotLeft + layout.plotWidth / 2, y: scaleAt, "text-anchor": "middle", class: "scale" },
                    shown(Math.sqrt(least * most)) + ", a logarithmic scale"));
            }
        }

        const box = element("section", undefined, "chart");
        box.appendChild(element("h3", name));
        box.appendChild(svg);
        document.getElementById("charts").appendChild(box);
        return drawn;
    }

    function header() {
        const counted = data.runs.filter((run) => run.not_counted === null).length;
        document.getElementById("counted").textContent =
            `${data.runs.length} runs, ${counted} counted and ${data.runs.length - counted} not, each setting in turn.`;
        const table = document.getElementById("settings");
        data.settings.forEach((setting, at) => {
            const row = table.insertRow();
            row.appendChild(element("th", setting));
            row.appendChild(element("td", data.settings_described[at]));
        });
        document.getElementById("how").textContent =
            "Each dot is a run, hollow where the run is not counted; the band is the counted runs' middle half and the mark their median." +
            (data.settings.length > 1
                ? " Beside each setting after the first: the ratio of its median to the first's, with its spread from the one middle half's far end to the other's; where the middle halves overlap, the difference is not shown."
                : "");
    }

    function runs() {
        const body = document.getElementById("runs");
        data.runs.forEach((run, index) => {
            const row = body.insertRow();
            if (run.not_counted !== null) {
                row.className = "not-counted-run";
            }
            for (const text of [String(index + 1), run.setting, String(run.exit_status), run.not_counted === null ? "yes" : "no: " + run.not_counted]) {
                row.appendChild(element("td", text));
            }
            row.title = run.command.join(" ");
        });
    }

    document.title = "Runs: " + data.settings.join(", ");
    header();
    const charts = figureNames().map(chart);
    runs();
    // The page's hook, for its tests: what each chart drew.
    window.repeatPage = { charts: () => charts };
    document.body.dataset.ready = "true";
})();
