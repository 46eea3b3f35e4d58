"""transcript-report --run --html: the page of a run, opened from a file in headless Chromium and used
as a person would use it. The programs it runs come from the environment: TRANSCRIPT_REPORT, and the
helpers REFUSING, PRINTS_MARKUP, YIELDING_THREADS, FAMILY, MANY_PROCESSES, CRITICAL_CHAIN and
WAITING_THREADS."""

import json
import math
import os
import re
import subprocess
import tempfile
import unittest

from browser import Browser

REPORT = os.environ["TRANSCRIPT_REPORT"]
RUN_PATIENCE_SECONDS = 120
MARKUP_ARGUMENT = "<i id=\"argument\">an argument</i>\"'&"


def make_page(arguments, prefix=()):
    """Runs transcript-report --run --json -o --html into a folder of its own: the page, and the JSON."""
    folder = tempfile.mkdtemp(prefix="thread-exercise-page.")
    page = os.path.join(folder, "run.html")
    account = os.path.join(folder, "run.json")
    finished = subprocess.run(list(prefix) + [REPORT, "--run", "--json", "-o", account, "--html", page] + arguments,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_PATIENCE_SECONDS)
    with open(account, encoding="utf-8") as written:
        return page, json.load(written), finished


def reason_words(document, slice):
    """Why a slice ended, as the page words it: the JSON gives the reason's id, and run.reasons the
    profile's words for it."""
    for reason in document["run"]["reasons"][1:]:
        if reason["id"] == slice["reason"] and reason["function"] == slice.get("function", ""):
            return reason["name"]
    raise AssertionError("run.reasons has no %s" % json.dumps(slice))


def delays_of(thread):
    """Each slice's delay once ready to run, as the JSON's slices say it: (ms, "preemption") after a
    preemption, (ms, "waking") after a wait the program's waking ended, or (None, None), as where
    switch records were lost between the two slices, a gap in the thread's timeline."""
    timeline = thread["timeline"]
    delays = [(None, None)]
    for before, slice in zip(timeline, timeline[1:]):
        if any(gap["start_ms"] < slice["start_ms"] and gap["end_ms"] > before["end_ms"] for gap in thread["gaps"]):
            delays.append((None, None))
        elif before["ended_by"] == "preempted":
            delays.append((slice["start_ms"] - before["end_ms"], "preemption"))
        elif before["ended_by"] == "waited" and "woken_ms" in slice:
            delays.append((slice["start_ms"] - slice["woken_ms"], "waking"))
        else:
            delays.append((None, None))
    return delays


def lane_names(threads):
    """What a run of several processes names its threads' lanes: a process's own thread by the
    process's name and id, any other under it, "process name id › thread name id"."""
    processes = {thread["process"]: "%s %d" % (thread["name"], thread["tid"])
                 for thread in threads if thread["tid"] == thread["process"]}
    return ["%s %d" % (thread["name"], thread["tid"]) if thread["tid"] == thread["process"]
            else "%s › %s %d" % (processes.get(thread["process"], "process %d" % thread["process"]),
                                      thread["name"], thread["tid"]) for thread in threads]


class PageTest(unittest.TestCase):
    """A page made once for the class, and a browser opened on it afresh for each test."""

    arguments = []
    prefix = ()

    @classmethod
    def setUpClass(cls):
        cls.page, cls.document, cls.finished = make_page(cls.arguments, cls.prefix)

    def setUp(self):
        self.browser = Browser()
        self.addCleanup(self.browser.close)
        self.browser.open(self.page)

    def text_of(self, selector):
        return self.browser.evaluate("document.querySelector(%s).textContent" % json.dumps(selector))

    def view(self):
        return self.browser.evaluate("[Number(document.getElementById('span').dataset.start), "
                                     "Number(document.getElementById('span').dataset.end)]")

    def workers(self):
        """The exercise's workers, in order, each as run.threads has it, with its timeline."""
        return sorted((thread for thread in self.document["run"]["threads"] if thread["worker"] is not None),
                      key=lambda thread: thread["worker"])

    def frame(self):
        """What the page's last frame drew, from its own hook."""
        return self.browser.evaluate("runPage.frame()")

    def lane_of_worker(self, worker):
        """Where a worker's lane is: after main, and after any thread started before the workers."""
        return [lane["name"] for lane in self.frame()["lanes"]].index("worker %d" % worker)

    def timeline_box(self):
        return self.browser.evaluate("(() => { const box = document.getElementById('timeline')"
                                     ".getBoundingClientRect(); return [box.left, box.top, box.width, box.height]; })()")

    def middle_of_the_timeline(self):
        left, top, width, height = self.timeline_box()
        return left + width * 0.6, top + height / 2

    def widest_in_view(self, lane, kind, count, among=None):
        """The middle of the widest of a lane's slices or turns in view, or of those `among` alone, on
        the screen, and its index."""
        return self.browser.evaluate(
            "(() => { const view = runPage.frame().view; let best = null;"
            "for (const at of %s) { const box = runPage.where(%d, %s, at);"
            "  const left = Math.max(box.left, runPage.frame().plot.left + document.getElementById('timeline')"
            "    .getBoundingClientRect().left);"
            "  const right = Math.min(box.left + box.width, document.getElementById('timeline')"
            "    .getBoundingClientRect().right - 20);"
            "  if (right - left > 0 && (best === null || right - left > best[3])) {"
            "    best = [(left + right) / 2, box.top + box.height / 2, at, right - left]; } }"
            "return best; })()" % (json.dumps(among) if among is not None else "Array.from({length: %d}, (_, at) => at)" % count,
                                   lane, json.dumps(kind)))

    def widest_made_wide(self, lane, kind, count, wide=20, among=None):
        """The widest of a lane's slices or turns in view, or of those `among` alone, zoomed in on
        until it is `wide` pixels, so that pointing at its middle finds it and nothing beside it,
        however long the run."""
        found = self.widest_in_view(lane, kind, count, among)
        self.assertIsNotNone(found, "no %s of lane %d is in view" % (kind, lane))
        for _ in range(12):
            if found[3] >= wide:
                break
            self.browser.wheel(found[0], found[1], -240)
            # Zoomed about a point at the view's edge, the widest may have left it: the one before
            # was wide enough to find.
            zoomed = self.widest_in_view(lane, kind, count, among)
            if zoomed is None:
                break
            found = zoomed
        return found

    def rect(self, selector):
        """Where an element is in the window: its left, top, right and bottom."""
        return self.browser.evaluate("(() => { const box = document.querySelector(%s).getBoundingClientRect();"
                                     "return [box.left, box.top, box.right, box.bottom]; })()" % json.dumps(selector))

    def pixel(self, x, y):
        """The timeline's colour at a point of the window."""
        return self.browser.evaluate(
            "(() => { const canvas = document.getElementById('timeline'); const bounds = canvas.getBoundingClientRect();"
            "const scale = canvas.width / bounds.width; return Array.from(canvas.getContext('2d').getImageData("
            "Math.round((%f - bounds.left) * scale), Math.round((%f - bounds.top) * scale), 1, 1).data.slice(0, 3)); })()"
            % (x, y))

    def selected(self):
        return self.browser.evaluate("runPage.selected()")

    def expect_the_window_used(self):
        """At both common window sizes: the lanes' box takes the height the page leaves it, or all the
        lanes need; the details and the legend sit below it, whole in the window; the canvas is as
        wide as the box within any scrollbar, and the plot's width is drawn from it."""
        for window in ((1400, 900), (1280, 720)):
            with self.subTest(window=window):
                self.browser.resize(window)
                self.browser.wait_for(lambda: self.browser.evaluate("runPage.frame().plot.width + 166 === "
                                                                    "document.getElementById('timeline-box').clientWidth"),
                                      "the timeline to be drawn again at the box's width")
                box = self.rect("#timeline-box")
                below = self.rect("#below")
                for part in ("#details", "#legend"):
                    left, top, right, bottom = self.rect(part)
                    self.assertLessEqual(bottom, window[1], part)
                    self.assertLessEqual(right, window[0], part)
                    self.assertGreaterEqual(top, box[3], part)
                lanes_need = self.browser.evaluate("document.getElementById('timeline-box').scrollHeight")
                inner = self.browser.evaluate("document.getElementById('timeline-box').clientHeight")
                # Nothing of the window left unused beneath the lanes, but for the page's margin.
                if lanes_need > inner:
                    self.assertGreaterEqual(below[3], window[1] - 12)
                canvas = self.browser.evaluate("(() => { const box = document.getElementById('timeline-box');"
                                               "const canvas = document.getElementById('timeline');"
                                               "return [canvas.clientWidth, box.clientWidth, canvas.clientHeight, "
                                               "box.clientHeight]; })()")
                self.assertEqual(canvas[0], canvas[1])
                self.assertEqual(canvas[2], min(canvas[3], lanes_need))

    def slices_shown(self, lane, count):
        """A lane's slices as the page holds them."""
        return self.browser.evaluate("Array.from({ length: %d }, (_, at) => runPage.slice(%d, at))" % (count, lane))


class ThePageOfAConsoleRun(PageTest):
    arguments = ["--console"]

    def all_slices(self):
        slices = len(self.document["run"]["main_thread"]["timeline"])
        return slices + sum(len(thread["timeline"]) for thread in self.document["run"]["threads"])

    def test_it_loads_from_a_file_with_no_error_in_its_console_and_no_network_request(self):
        self.assertEqual(self.browser.console_errors(), [])
        own = "file://" + os.path.abspath(self.page)
        self.assertEqual([url for url in self.browser.requests() if url != own], [])

    def test_it_shows_a_lane_per_thread_and_every_slice_of_the_json(self):
        self.browser.press("0")
        frame = self.frame()
        threads = [self.document["run"]["main_thread"]] + self.document["run"]["threads"]
        # Every thread by its part in the exercise: main, the five workers, and a sanitizer's thread
        # of its own where there is one.
        self.assertEqual([lane["name"] for lane in frame["lanes"]], [thread["role"] for thread in threads])
        self.assertEqual(frame["lanes"][0]["name"], "main")
        self.assertGreaterEqual(len(frame["lanes"]), 6)
        self.assertTrue(all(lane["inSight"] for lane in frame["lanes"]))
        self.assertEqual(sum(lane["inView"] for lane in frame["lanes"]), self.all_slices())
        # Packed into the page to the nanosecond, and unpacked as they were.
        for lane, thread in enumerate(threads):
            with self.subTest(lane=frame["lanes"][lane]["name"]):
                shown = self.slices_shown(lane, len(thread["timeline"]))
                for kept, slice, (delay, after) in zip(shown, thread["timeline"], delays_of(thread)):
                    self.assertEqual(kept["delay_after"], after)
                    if delay is not None:
                        self.assertAlmostEqual(kept["delay_ms"], delay, delta=1e-6)
                    self.assertAlmostEqual(kept["start_ms"], slice["start_ms"], delta=1e-6)
                    self.assertAlmostEqual(kept["end_ms"], slice["end_ms"], delta=1e-6)
                    self.assertEqual((kept["processor"], kept["ended_by"]), (slice["processor"], slice["ended_by"]))
                    self.assertEqual(kept["woken_by"], slice.get("woken_by"))
                    if "woken_ms" in slice:
                        self.assertAlmostEqual(kept["woken_ms"], slice["woken_ms"], delta=1e-6)
        # Each slice of a console run is drawn whole or in its pixel's column.
        self.assertTrue(all(lane["bars"] + lane["columns"] > 0 for lane in frame["lanes"][1:]))

    def test_it_opens_on_the_span_in_which_the_workers_ran_and_shows_the_whole_run_at_a_key(self):
        slices = [slice for worker in self.workers() for slice in worker["timeline"]]
        first = min(slice["start_ms"] for slice in slices)
        last = max(slice["end_ms"] for slice in slices)
        start, end = self.view()
        self.assertLessEqual(start, first)
        self.assertGreaterEqual(end, last)
        self.assertLessEqual(end - start, (last - first) * 1.05)
        self.browser.press("0")
        self.assertEqual(self.view(), [0, self.document["run"]["wall_ms"]])
        self.browser.press("1")
        self.assertEqual(self.view(), [start, end])

    def test_the_wheel_zooms_about_the_pointer(self):
        start, end = self.view()
        x, y = self.middle_of_the_timeline()
        self.browser.point_at(x, y)
        # Where the time axis runs: the drawing's clip to its plot.
        left, _, _, _ = self.timeline_box()
        plot = self.frame()["plot"]
        plot_left, plot_width = plot["left"], plot["width"]
        self.browser.wheel(x, y, -240)
        zoomed_start, zoomed_end = self.view()
        self.assertLess(zoomed_end - zoomed_start, (end - start) * 0.9)
        # The time under the pointer stays where it was.
        at = (x - left - plot_left) / plot_width
        before = start + (end - start) * at
        after = zoomed_start + (zoomed_end - zoomed_start) * at
        self.assertAlmostEqual(before, after, delta=(end - start) / 1000)
        self.browser.wheel(x, y, 480)
        self.assertGreater(self.view()[1] - self.view()[0], zoomed_end - zoomed_start)

    def test_the_keys_zoom_and_pan_as_in_perfettos_viewer(self):
        # Zoomed in, as a console's workers' span may run from the run's start to its end, beyond
        # which nothing pans.
        for _ in range(2):
            self.browser.press("w")
        cases = [("w", "narrower"), ("s", "wider"), ("ArrowUp", "narrower"), ("ArrowDown", "wider"),
                 ("d", "later"), ("a", "earlier"), ("ArrowRight", "later"), ("ArrowLeft", "earlier")]
        for key, change in cases:
            with self.subTest(key=key):
                start, end = self.view()
                self.browser.press(key)
                new_start, new_end = self.view()
                if change == "narrower":
                    self.assertLess(new_end - new_start, end - start)
                elif change == "wider":
                    self.assertGreater(new_end - new_start, end - start)
                else:
                    self.assertAlmostEqual(new_end - new_start, end - start, delta=(end - start) / 1000)
                    self.assertTrue(new_start > start if change == "later" else new_start < start)

    def test_a_drag_pans(self):
        # Zoomed in, as a console's workers' span may run to the run's end, past which no drag pans.
        self.browser.press("w")
        start, end = self.view()
        x, y = self.middle_of_the_timeline()
        self.browser.drag((x, y), (x - 200, y))
        new_start, new_end = self.view()
        self.assertGreater(new_start, start)
        self.assertAlmostEqual(new_end - new_start, end - start, delta=(end - start) / 1000)

    def test_pointing_at_a_slice_shows_its_details(self):
        # The widest of worker 2's slices in view, so that nothing else is under the pointer.
        timeline = self.workers()[2]["timeline"]
        x, y, at, _ = self.widest_made_wide(self.lane_of_worker(2), "slice", len(timeline))
        slice = timeline[at]
        self.browser.point_at(x, y)
        details = self.text_of("#details")
        self.assertIn("worker 2: a slice on processor %d" % slice["processor"], details)
        self.assertIn("ended: " + slice["ended_by"], details)
        # Why it ended, where the kernel's stack was sampled.
        if "reason" in slice:
            self.assertIn("ended: %s, %s" % (slice["ended_by"], reason_words(self.document, slice)), details)
        self.assertIn("started at %.3f ms" % slice["start_ms"] if slice["start_ms"] < 10 else
                      "started at %.2f ms" % slice["start_ms"], details)
        self.assertRegex(details, r"lines? arrived during it|no line arrived during it")
        delay, after = delays_of(self.workers()[2])[at]
        if delay is not None:
            self.assertRegex(details, r"\nready to run [\d.]+ ms before it, since its %s\n" % after)
        else:
            self.assertNotIn("ready to run", details)

    def test_a_slice_wide_enough_says_why_it_ended_inside_its_bar(self):
        if self.document["run"]["reasons_unavailable"] is not None:
            self.skipTest(self.document["run"]["reasons_unavailable"])
        timeline = self.workers()[2]["timeline"]
        lane = self.lane_of_worker(2)
        # A slice the kernel gave no reason for, as the one its thread exited in, has no words.
        with_a_reason = [at for at, slice in enumerate(timeline) if "reason" in slice]
        x, y, _, _ = self.widest_in_view(lane, "slice", len(timeline), with_a_reason)
        for _ in range(12):
            if self.frame()["lanes"][lane]["labels"]:
                break
            self.browser.wheel(x, y, -240)
        labels = self.frame()["lanes"][lane]["labels"]
        self.assertTrue(labels, "no bar of worker 2 grew wide enough for its reason")
        for at, text in labels:
            slice = timeline[at]
            with self.subTest(slice=at):
                words = reason_words(self.document, slice)
                self.assertIn(text, [words, words + ": " + slice.get("function", "")])

    def test_pointing_at_a_slice_another_thread_woke_draws_the_waking_as_an_arrow(self):
        run = self.document["run"]
        if run["wakers_unavailable"] is not None:
            self.skipTest(run["wakers_unavailable"])
        names = [thread["role"] for thread in [run["main_thread"]] + run["threads"]]
        # Of every worker's slices that another thread of the program woke, the widest in view.
        best = None
        for lane in range(1, len(names)):
            woken = [at for at, slice in enumerate(run["threads"][lane - 1]["timeline"])
                     if slice.get("woken_by", "elsewhere") != "elsewhere" and "woken_ms" in slice]
            found = self.browser.evaluate(
                "(() => { const right = document.getElementById('timeline').getBoundingClientRect().right - 20;"
                "let best = null; for (const at of %s) { const box = runPage.where(%d, 'slice', at);"
                "  const width = Math.min(box.left + box.width, right) - box.left;"
                "  if (width > 0 && (best === null || width > best[3])) {"
                "    best = [box.left + width / 2, box.top + box.height / 2, at, width]; } }"
                "return best; })()" % (json.dumps(woken), lane))
            if found is not None and (best is None or found[3] > best[4]):
                best = (lane,) + tuple(found)
        self.assertIsNotNone(best, "no slice that a thread of the program woke is in view")
        lane, x, y, at, _ = best
        slice = run["threads"][lane - 1]["timeline"][at]
        self.browser.point_at(x, y)
        self.assertIn("woken by %s at " % slice["woken_by"], self.text_of("#details"))
        arrow = self.frame()["arrow"]
        self.assertEqual((arrow["from"]["lane"], arrow["to"]["lane"]), (names.index(slice["woken_by"]), lane))
        self.assertAlmostEqual(arrow["from"]["ms"], slice["woken_ms"], delta=1e-6)
        self.assertAlmostEqual(arrow["to"]["ms"], slice["start_ms"], delta=1e-6)

    def test_clicking_a_turn_shows_its_details(self):
        turns = [turn for turn in self.document["turns"] if turn["worker"] == 1 and turn["first_arrival_ms"] is not None]
        # From the whole run, as a slow reader may take its turns in after the workers' span; made
        # wide, as a slice is, so that the click finds it and not a short turn beside it.
        self.browser.press("0")
        x, y, at, _ = self.widest_made_wide(self.lane_of_worker(1), "turn", len(turns))
        self.browser.click(x, y)
        self.assertRegex(self.text_of("#details"), r"^worker 1: a turn of %s lines?, counters %s to" % (
            "{:,}".format(turns[at]["lines"]), "{:,}".format(turns[at]["first_counter"])))

    def test_a_key_shows_a_lane_per_processor_with_every_slice_that_ran_there(self):
        run = self.document["run"]
        threads = [run["main_thread"]] + run["threads"]
        # Where every processor was recorded, the other tasks' slices there are in its lane too.
        others = [slice for slice in run["other_slices"]]
        other_names = set()
        for task in run["other_tasks"]:
            other_names.add(("a task that had ended" if not task["process"] else
                             "a thread that had ended, of %s %d" % (task["process"], task["pid"]))
                            if task["tid"] < 0 or not task["name"]
                            else "%s %d (kernel thread)" % (task["name"], task["tid"]) if task["kernel_thread"]
                            else "%s %d" % (task["name"], task["tid"]) if task["name"] == task["process"]
                            else "%s %d of %s %d" % (task["name"], task["tid"], task["process"], task["pid"]))
        self.browser.press("0")
        self.browser.press("p")
        frame = self.frame()
        self.assertEqual([lane["name"] for lane in frame["lanes"]],
                         ["processor %d" % share["processor"] for share in run["processors"]])
        self.assertEqual([lane["slices"] for lane in frame["lanes"]],
                         [share["slices"] + sum(1 for other in others if other[2] == share["processor"])
                          for share in run["processors"]])
        self.assertEqual(self.text_of("#by-lanes"), "By thread (P)")
        thread_names = [thread["role"] for thread in threads]
        for lane, share in enumerate(run["processors"]):
            with self.subTest(processor=share["processor"]):
                shown = self.slices_shown(lane, frame["lanes"][lane]["slices"])
                # Each is a slice of a thread's that ran there, or another task's, in time order; the
                # threads' add up to the processor's time given to the program.
                self.assertTrue(all(slice["processor"] == share["processor"] for slice in shown))
                own = [slice for slice in shown if not slice.get("other_task")]
                self.assertTrue(all(slice["thread"] in thread_names for slice in own))
                self.assertTrue(all(slice["thread"] in other_names for slice in shown if slice.get("other_task")))
                starts = [slice["start_ms"] for slice in shown]
                self.assertEqual(starts, sorted(starts))
                self.assertAlmostEqual(sum(slice["end_ms"] - slice["start_ms"] for slice in own), share["ms"],
                                       delta=1e-6 * max(1, share["slices"]))
        # Pointing at one names its thread; the key brings the threads' lanes back.
        busiest = max(range(len(run["processors"])), key=lambda lane: run["processors"][lane]["slices"])
        own = [at for at, slice in enumerate(self.slices_shown(busiest, frame["lanes"][busiest]["slices"]))
               if not slice.get("other_task")]
        x, y, at, _ = self.widest_made_wide(busiest, "slice", 0, among=own)
        self.browser.point_at(x, y)
        slice = self.browser.evaluate("runPage.slice(%d, %d)" % (busiest, at))
        self.assertTrue(self.text_of("#details").startswith(
            "%s: a slice on processor %d" % (slice["thread"], run["processors"][busiest]["processor"])))
        self.browser.press("p")
        self.assertEqual([lane["name"] for lane in self.frame()["lanes"]], thread_names)

    def test_question_mark_opens_every_key_and_gesture_and_escape_closes_it(self):
        self.assertIn("? shows every key and gesture", self.text_of("#keys"))
        self.assertTrue(self.browser.evaluate("document.getElementById('help').hidden"))
        for opened_by in ("?", "button"):
            with self.subTest(opened_by=opened_by):
                if opened_by == "?":
                    self.browser.press("?")
                else:
                    left, top, right, bottom = self.rect("#help-button")
                    self.browser.click((left + right) / 2, (top + bottom) / 2)
                self.assertFalse(self.browser.evaluate("document.getElementById('help').hidden"))
                listed = self.text_of("#help-keys")
                for key in ("wheel", "drag", "click", "Escape", "[  ]", "Shift + drag", "W, S", "A, D", "P", "C", "F",
                            "T", "/, Ctrl + F", "?"):
                    self.assertIn(key, listed)
                # Whole in the window, and the page's keys asleep beneath it.
                left, top, right, bottom = self.rect("#help-panel")
                self.assertLessEqual(bottom, self.browser.evaluate("innerHeight"))
                view = self.view()
                self.browser.press("w")
                self.assertEqual(self.view(), view)
                self.browser.press("Escape")
                self.assertTrue(self.browser.evaluate("document.getElementById('help').hidden"))

    def worker_slice_in_view(self, worker, wide=20):
        """A slice of a worker's made wide and pointed at, with its place: (x, y, lane, index)."""
        timeline = self.workers()[worker]["timeline"]
        lane = self.lane_of_worker(worker)
        x, y, at, _ = self.widest_made_wide(lane, "slice", len(timeline), wide=wide)
        return x, y, lane, at

    def test_a_click_selects_a_slice_and_keeps_its_details_until_escape_while_pointing_previews(self):
        self.assertTrue(self.text_of("#details").startswith("Point at a slice"))
        x, y, lane, at = self.worker_slice_in_view(1)
        self.browser.click(x, y)
        self.assertEqual(self.selected(), {"lane": lane, "kind": "slice", "index": at})
        kept = self.text_of("#details")
        self.assertTrue(kept.startswith("worker 1: a slice on processor"), kept)
        self.assertEqual(self.frame()["selectedLane"], lane)
        # Pointing elsewhere previews that, and pointing at nothing brings the selection back.
        other_lane = self.lane_of_worker(3)
        label_y = self.browser.evaluate("runPage.where(%d, 'slice', 0)" % other_lane)["top"] + 10
        left = self.timeline_box()[0]
        self.browser.point_at(left + 20, label_y)
        self.assertTrue(self.text_of("#details").startswith("worker 3: "), self.text_of("#details"))
        _, top, _, _ = self.rect("#timeline")
        self.browser.point_at(x, top + 5)
        self.assertEqual(self.text_of("#details"), kept)
        self.browser.press("Escape")
        self.assertIsNone(self.selected())
        self.assertTrue(self.text_of("#details").startswith("Point at a slice"))
        self.assertIsNone(self.frame()["selectedLane"])
        # A click on nothing lets go too.
        self.browser.click(x, y)
        self.assertIsNotNone(self.selected())
        self.browser.click(x, top + 5)
        self.assertIsNone(self.selected())

    def test_brackets_step_to_the_threads_next_slice_and_the_one_before_keeping_it_in_view(self):
        timeline = self.workers()[2]["timeline"]
        x, y, lane, at = self.worker_slice_in_view(2)
        self.browser.click(x, y)
        steps = [("]", 1), ("]", 1), ("[", -1), ("[", -1), ("[", -1)] + [("]", 1)] * 12
        expected = at
        for key, direction in steps:
            if not 0 <= expected + direction < len(timeline):
                continue
            expected += direction
            with self.subTest(key=key, slice=expected):
                self.browser.press(key)
                self.assertEqual(self.selected(), {"lane": lane, "kind": "slice", "index": expected})
                slice = timeline[expected]
                start, end = self.view()
                self.assertLessEqual(start, slice["end_ms"])
                self.assertGreaterEqual(end, slice["start_ms"])
                self.assertIn("started at " + ("%.3f" if slice["start_ms"] < 10 else "%.2f") % slice["start_ms"],
                              self.text_of("#details"))
        # By processor, the same thread's slices, each in its processor's lane.
        self.browser.press("p")
        held = self.selected()
        shown = self.browser.evaluate("runPage.slice(%d, %d)" % (held["lane"], held["index"]))
        self.assertEqual(shown["thread"], "worker 2")
        self.assertAlmostEqual(shown["start_ms"], timeline[expected]["start_ms"], delta=1e-6)
        if expected + 1 < len(timeline):
            self.browser.press("]")
            held = self.selected()
            shown = self.browser.evaluate("runPage.slice(%d, %d)" % (held["lane"], held["index"]))
            self.assertEqual(shown["thread"], "worker 2")
            self.assertAlmostEqual(shown["start_ms"], timeline[expected + 1]["start_ms"], delta=1e-6)
            self.assertEqual(self.frame()["lanes"][held["lane"]]["name"],
                             "processor %d" % timeline[expected + 1]["processor"])

    def test_a_slice_selected_links_its_waker_and_the_threads_it_woke(self):
        run = self.document["run"]
        if run["wakers_unavailable"] is not None:
            self.skipTest(run["wakers_unavailable"])
        names = [thread["role"] for thread in [run["main_thread"]] + run["threads"]]
        threads = [run["main_thread"]] + run["threads"]
        # A worker's slice woken by another worker, in the whole run.
        self.browser.press("0")
        choice = None
        for lane in range(1, len(threads)):
            woken = [at for at, slice in enumerate(threads[lane]["timeline"])
                     if slice.get("woken_by", "elsewhere") in names and "woken_ms" in slice]
            # One in view: a sanitizer's thread may have been woken only at the run's very end.
            if woken and self.widest_in_view(lane, "slice", 0, among=woken) is not None:
                choice = (lane, woken)
                break
        self.assertIsNotNone(choice, "no slice that a thread of the program woke")
        lane, woken = choice
        x, y, at, _ = self.widest_made_wide(lane, "slice", 0, among=woken)
        slice = threads[lane]["timeline"][at]
        self.browser.click(x, y)
        arrows = self.frame()["arrows"]
        waker = names.index(slice["woken_by"])
        self.assertIn((waker, lane), [(arrow["from"]["lane"], arrow["to"]["lane"]) for arrow in arrows])
        links = self.browser.evaluate("[...document.querySelectorAll('#details button.link')].map((b) => b.textContent)")
        self.assertTrue(links[0].startswith("\u2190 its waker, %s, at " % slice["woken_by"]), links)
        # Its waker's slice, selected from the link, woke it: that link and arrow lead back.
        self.browser.evaluate("document.querySelector('#details button.link').click()")
        held = self.selected()
        self.assertEqual(held["lane"], waker)
        waking = threads[waker]["timeline"][held["index"]]
        self.assertLessEqual(waking["start_ms"], slice["woken_ms"] + 1e-6)
        self.assertGreaterEqual(waking["end_ms"], slice["woken_ms"] - 1e-6)
        links = self.browser.evaluate("[...document.querySelectorAll('#details button.link')].map((b) => b.textContent)")
        self.assertTrue(any(link.startswith("\u2192 woke %s at " % names[lane]) for link in links), links)
        self.assertTrue(any(arrow["from"]["lane"] == waker and arrow["to"]["lane"] == lane and
                            abs(arrow["to"]["ms"] - slice["start_ms"]) < 1e-6 for arrow in self.frame()["arrows"]),
                        self.frame()["arrows"])

    def measured(self):
        """The span measured, and each thread's row of what it did in it, as the details show them."""
        rows = self.browser.evaluate("[...document.querySelectorAll('#details table.measured tr')].slice(1)"
                                     ".map((row) => [...row.cells].map((cell) => cell.textContent))")
        return self.selected(), rows

    def expected_running(self, thread, start, end):
        return sum(max(0, min(slice["end_ms"], end) - max(slice["start_ms"], start)) for slice in thread["timeline"])

    def test_a_drag_on_the_time_axis_or_shift_and_a_drag_measures_a_span_and_what_each_thread_did(self):
        _, top, _, _ = self.rect("#timeline")
        x, y = self.middle_of_the_timeline()
        view = self.view()
        threads = [self.document["run"]["main_thread"]] + self.document["run"]["threads"]
        for how, (from_y, modifiers) in (("on the axis", (top + 10, 0)), ("Shift over the lanes", (y, Browser.SHIFT))):
            with self.subTest(how=how):
                self.browser.drag((x - 150, from_y), (x + 150, from_y), modifiers=modifiers)
                # Measuring does not pan.
                self.assertEqual(self.view(), view)
                span, rows = self.measured()
                self.assertEqual(span["kind"], "measure")
                length = span["end"] - span["start"]
                self.assertAlmostEqual(length, (view[1] - view[0]) * 300 / self.frame()["plot"]["width"],
                                       delta=(view[1] - view[0]) / 100)
                self.assertTrue(self.text_of("#details").startswith("A span of " + (
                    "%.3f" if length < 10 else "%.2f") % length + " ms"), self.text_of("#details"))
                self.assertEqual(self.frame()["measure"]["start"], span["start"])
                by_name = {row[0]: row for row in rows}
                for thread in threads:
                    running = self.expected_running(thread, span["start"], span["end"])
                    if running > 0:
                        row = by_name[thread["role"]]
                        self.assertAlmostEqual(float(row[1].split()[0]), running, delta=0.01)
                for row in rows:
                    running, ready = (float(cell.split()[0]) for cell in row[1:3])
                    waited = sum(float(part.rsplit(" ", 2)[1]) for part in row[3].split(", ")) if row[3] != "-" else 0
                    # No thread did more than the span holds.
                    self.assertLessEqual(running + ready + waited, length + 0.02, row)
                self.browser.press("Escape")
                self.assertIsNone(self.selected())
                self.assertNotIn("measure", self.frame())

    def test_a_drag_never_pans_before_the_runs_start_nor_past_its_end(self):
        x, y = self.middle_of_the_timeline()
        wall = self.document["run"]["wall_ms"]
        self.browser.press("1")
        for _ in range(3):
            self.browser.drag((x - 300, y), (x + 500, y))
        self.assertEqual(self.view()[0], 0)
        self.browser.press("1")
        # The run's end, or the threads' span where it is padded past it.
        run_end = max(wall, self.view()[1])
        self.browser.press("w")
        start, end = self.view()
        for _ in range(6):
            self.browser.drag((x + 300, y), (x - 600, y))
            for key in ("d", "ArrowRight"):
                self.browser.press(key)
        new_start, new_end = self.view()
        self.assertAlmostEqual(new_end, run_end, delta=1e-6)
        self.assertAlmostEqual(new_end - new_start, end - start, delta=(end - start) / 1000)
        self.assertGreater(new_start, start)

    def test_slash_finds_threads_by_name_and_fades_the_others(self):
        names = [lane["name"] for lane in self.frame()["lanes"]]
        for opened_by in ("/", "Ctrl+F"):
            with self.subTest(opened_by=opened_by):
                if opened_by == "/":
                    self.browser.press("/")
                else:
                    self.browser.press("f", modifiers=Browser.CONTROL)
                self.assertEqual(self.browser.evaluate("document.activeElement.id"), "search")
                # Typed into the search, the page's keys are letters.
                view = self.view()
                self.browser.type("worker 3")
                self.assertEqual(self.view(), view)
                self.assertTrue(self.browser.evaluate("document.getElementById('waits-box').hidden"))
                lanes = self.frame()["lanes"]
                self.assertEqual([lane["name"] for lane in lanes if not lane["dimmed"]], ["worker 3"])
                self.assertTrue(self.text_of("#found").startswith("1 thread"), self.text_of("#found"))
                self.assertIn("faded: not found by the search", self.text_of("#legend"))
                # Enter selects the thread found and brings its lane into sight.
                self.browser.press("Enter")
                self.assertEqual(self.selected(), {"lane": names.index("worker 3"), "kind": "lane", "index": 0})
                self.assertTrue(self.text_of("#details").startswith("worker 3: "))
                # A search for nothing there says so; Escape ends it.
                self.browser.type("0")
                self.assertEqual(self.text_of("#found"), "nothing found")
                self.assertTrue(all(lane["dimmed"] for lane in self.frame()["lanes"]))
                self.browser.press("Escape")
                self.assertEqual(self.browser.evaluate("document.getElementById('search').value"), "")
                self.assertFalse(any(lane["dimmed"] for lane in self.frame()["lanes"]))
                self.browser.press("Escape")

    def bar_pixel(self, lane, among):
        """A slice of those `among` in a lane made wide, and the timeline's colour inside it, above its
        words and its end's mark."""
        x, y, at, width = self.widest_made_wide(lane, "slice", 0, among=among)
        box = self.browser.evaluate("runPage.where(%d, 'slice', %d)" % (lane, at))
        return at, self.pixel(x + width / 2 - 4, box["top"] + 3)

    def test_by_processor_a_search_fades_the_slices_of_the_threads_it_did_not_find(self):
        self.browser.press("0")
        self.browser.press("p")
        names = [thread["role"] for thread in [self.document["run"]["main_thread"]] + self.document["run"]["threads"]]
        colours = self.browser.evaluate("runPage.colours()")["threads"]
        lane = [lane["name"] for lane in self.frame()["lanes"]].index("processor 0")
        count = self.frame()["lanes"][lane]["slices"]
        shown = self.slices_shown(lane, count)
        of = lambda name: [at for at, slice in enumerate(shown) if slice["thread"] == name]
        rgb = lambda name: [int(colours[names.index(name)][at:at + 2], 16) for at in (1, 3, 5)]
        self.browser.press("/")
        self.browser.type("worker 3")
        _, kept = self.bar_pixel(lane, of("worker 3"))
        self.assertEqual(kept, rgb("worker 3"))
        # The whole run again, as zoomed onto worker 3's slice none of worker 1's may be in view; the
        # search left as it is, as by a click elsewhere.
        self.browser.evaluate("document.activeElement.blur()")
        self.browser.press("0")
        _, faded = self.bar_pixel(lane, of("worker 1"))
        self.assertGreater(sum(faded), sum(rgb("worker 1")) + 100, faded)

    def test_colours_name_one_processor_each_and_the_legend_says_what_they_mean_in_each_view(self):
        run = self.document["run"]
        used = sorted({slice["processor"] for thread in [run["main_thread"]] + run["threads"]
                       for slice in thread["timeline"]})
        colours = self.browser.evaluate("runPage.colours()")
        self.assertEqual(len(set(colours["processors"])), len(used))
        self.assertEqual(len(set(colours["threads"])), len(colours["threads"]))
        legend = self.text_of("#legend")
        self.assertIn("By thread, a slice's colour is its processor's", legend)
        # Only the processors the threads ran on, each once, and the exercise's own marks.
        self.assertEqual(re.findall(r"processor (\d+)", legend), [str(processor) for processor in used])
        self.assertIn("turn, by its lines' arrival", legend)
        self.browser.press("p")
        legend = self.text_of("#legend")
        self.assertIn("By processor, a slice's colour is its thread's", legend)
        for gone in ("turn, by its lines' arrival", "launch notice", "processor 0"):
            self.assertNotIn(gone, legend)
        for thread in [run["main_thread"]] + run["threads"]:
            if thread["timeline"]:
                self.assertIn(thread["role"], legend)
        self.assertNotIn("colours, so a colour stands for several", legend)
        # After P the details still say what to do.
        self.assertTrue(self.text_of("#details").startswith("Point at a slice"))

    def test_the_window_is_used(self):
        self.expect_the_window_used()

    def test_its_header_says_what_ran_how_and_with_what_result(self):
        facts = self.text_of("#facts")
        self.assertIn("through a console", facts)
        self.assertIn("exit status0", facts)
        self.assertIn("verdictsound", facts)
        # The page groups thousands as English does.
        self.assertIn("{:,} voluntary".format(self.document["run"]["process"]["voluntary_switches"]), facts)
        self.assertNotEqual(self.text_of("#legend"), "")


class ThePageOfABusyProgram(PageTest):
    """Twenty-four threads yielding on one processor: hundreds of thousands of slices, and more lanes
    than the box holds."""

    arguments = ["--", os.environ["YIELDING_THREADS"], "24", "300"]

    def test_every_thread_has_a_lane_with_every_slice_the_json_gives(self):
        self.browser.press("0")
        frame = self.frame()
        threads = [self.document["run"]["main_thread"]] + self.document["run"]["threads"]
        # Any program's threads by the kernel's names and ids for them.
        self.assertEqual([lane["name"] for lane in frame["lanes"]],
                         ["%s %d" % (thread["name"], thread["tid"]) for thread in threads])
        self.assertEqual([lane["slices"] for lane in frame["lanes"]], [len(thread["timeline"]) for thread in threads])

    def test_each_lane_in_sight_is_drawn_a_pixel_column_at_most_at_any_zoom(self):
        # The whole run, and the whole run zoomed out until every slice is narrower than a pixel,
        # however few the threads could yield on a busy machine.
        for keys in (["0"], ["0"] + ["s"] * 12):
            for key in keys:
                self.browser.press(key)
            frame = self.frame()
            width = frame["plot"]["width"]
            in_sight = [lane for lane in frame["lanes"] if lane["inSight"]]
            self.assertLess(len(in_sight), len(frame["lanes"]))
            for lane in in_sight[1:]:
                with self.subTest(keys=len(keys), lane=lane["name"]):
                    self.assertEqual(lane["inView"], lane["slices"])
                    self.assertLessEqual(lane["columns"] + lane["bars"], width)
                    if lane["slices"] > width or len(keys) > 1:
                        self.assertGreater(lane["columns"], 0)

    def test_a_lane_per_processor_is_drawn_a_pixel_column_at_most_at_any_zoom(self):
        self.browser.press("p")
        for keys in (["0"], ["s"] * 12):
            for key in keys:
                self.browser.press(key)
            frame = self.frame()
            for lane, share in zip(frame["lanes"], self.document["run"]["processors"]):
                if lane["inSight"]:
                    with self.subTest(keys=len(keys), lane=lane["name"]):
                        # The program's slices there, and where every processor was recorded, the
                        # other tasks'.
                        others = sum(1 for other in self.document["run"]["other_slices"]
                                     if other[2] == share["processor"])
                        self.assertEqual(lane["inView"], share["slices"] + others)
                        self.assertLessEqual(lane["columns"] + lane["bars"], frame["plot"]["width"])

    def test_pointing_into_a_crowded_lane_finds_a_slice_under_the_pointer(self):
        self.browser.press("0")
        frame = self.frame()
        left = self.timeline_box()[0]
        # At the middle slice of a worker's lane, which may be narrower than a pixel among others.
        lane = 3
        box = self.browser.evaluate("runPage.where(%d, 'slice', %d)" % (lane, frame["lanes"][lane]["slices"] // 2))
        x = box["left"] + box["width"] / 2
        self.browser.point_at(x, box["top"] + box["height"] / 2)
        details = self.text_of("#details")
        found = re.search(r"^(.*): a slice on processor \d+\nstarted at ([\d.]+) ms, ran ([\d.]+) ms", details)
        self.assertIsNotNone(found, details)
        self.assertEqual(found.group(1), frame["lanes"][lane]["name"])
        view = frame["view"]
        per_pixel = (view["end"] - view["start"]) / frame["plot"]["width"]
        pointed = view["start"] + (x - left - frame["plot"]["left"]) * per_pixel
        start, length = float(found.group(2)), float(found.group(3))
        # Within the page's reach of three pixels, and the rounding of what it says.
        self.assertLessEqual(start, pointed + 3 * per_pixel + 0.01)
        self.assertGreaterEqual(start + length, pointed - 3 * per_pixel - 0.01)

    def test_the_lanes_below_the_box_scroll_into_sight(self):
        x, y = self.middle_of_the_timeline()
        view = self.view()
        for _ in range(20):
            self.browser.wheel(x, y, 240, shift=True)
        lanes = self.frame()["lanes"]
        self.assertTrue(lanes[-1]["inSight"])
        self.assertFalse(lanes[0]["inSight"])
        self.assertEqual(self.view(), view)


class ThePageOfSixtyFourThreadsOnEveryProcessor(PageTest):
    """The busy program's 64 threads yielding on every processor the tool may use: more lanes than the
    window holds, a slice every microsecond or so, on as many processors as the machine has."""

    arguments = ["--", os.environ["YIELDING_THREADS"], "64", "300", "everywhere"]
    # Processors a view's colours must tell apart, where the machine has them.
    processors_wanted = 15

    def test_the_lanes_fill_the_window_and_the_details_and_legend_stay_in_it(self):
        self.expect_the_window_used()
        frame = self.frame()
        in_sight = [lane for lane in frame["lanes"] if lane["inSight"]]
        inner = self.browser.evaluate("document.getElementById('timeline-box').clientHeight")
        self.assertGreaterEqual(len(in_sight), (inner - 26) // 40)
        self.assertLess(len(in_sight), len(frame["lanes"]))

    def test_pointing_at_the_right_edge_beside_the_lanes_scrollbar_finds_the_slice_there(self):
        self.browser.resize((1280, 720))
        self.browser.wait_for(lambda: self.browser.evaluate("runPage.frame().plot.width + 166 === "
                                                            "document.getElementById('timeline-box').clientWidth"),
                              "the timeline to be drawn again at the box's width")
        scrollbar = self.browser.evaluate("(() => { const box = document.getElementById('timeline-box');"
                                          "return box.offsetWidth - box.clientWidth; })()")
        self.assertGreater(scrollbar, 2)
        frame = self.frame()
        # The lane whose last slice ends last, at the plot's right edge.
        ends = [self.browser.evaluate("runPage.slice(%d, %d).end_ms" % (lane, frame["lanes"][lane]["slices"] - 1))
                if frame["lanes"][lane]["inSight"] and frame["lanes"][lane]["slices"] else -1
                for lane in range(len(frame["lanes"]))]
        lane = ends.index(max(ends))
        box = self.browser.evaluate("runPage.where(%d, 'slice', %d)" % (lane, frame["lanes"][lane]["slices"] - 1))
        x = box["left"] + box["width"] - 0.5
        left = self.timeline_box()[0]
        self.assertGreater(x, left + frame["plot"]["left"] + frame["plot"]["width"] * 0.9)
        self.browser.point_at(x, box["top"] + box["height"] / 2)
        details = self.text_of("#details")
        found = re.search(r"^(.*): a slice on processor \d+\nstarted at ([\d.]+) ms, ran ([\d.]+) ms", details)
        self.assertIsNotNone(found, details)
        self.assertEqual(found.group(1), frame["lanes"][lane]["name"])
        view = frame["view"]
        per_pixel = (view["end"] - view["start"]) / frame["plot"]["width"]
        pointed = view["start"] + (x - left - frame["plot"]["left"]) * per_pixel
        start, length = float(found.group(2)), float(found.group(3))
        self.assertLessEqual(start, pointed + 3 * per_pixel + 0.01)
        self.assertGreaterEqual(start + length, pointed - 3 * per_pixel - 0.01)

    def spread_over_processors(self, count):
        """The run's document as a machine of `count` processors would have recorded it: each thread's
        slices moved from processor to processor in turn, every fifty slices, and the page the tool
        makes of it, read back."""
        document = json.loads(json.dumps(self.document))
        run = document["run"]
        shares = {}
        for index, thread in enumerate([run["main_thread"]] + run["threads"]):
            for at, slice in enumerate(thread["timeline"]):
                slice["processor"] = (index + at // 50) % count
                share = shares.setdefault(slice["processor"], {"processor": slice["processor"], "ms": 0, "slices": 0})
                share["ms"] += slice["end_ms"] - slice["start_ms"]
                share["slices"] += 1
        run["processors"] = [shares[processor] for processor in sorted(shares)]
        # Other tasks' slices stay on the processors they ran on, which this machine has not.
        run["other_slices"] = []
        folder = tempfile.mkdtemp(prefix="thread-exercise-spread.")
        recorded = os.path.join(folder, "run.json")
        with open(recorded, "w", encoding="utf-8") as out:
            json.dump(document, out)
        page = os.path.join(folder, "run.html")
        finished = subprocess.run([REPORT, "--from", recorded, "--html", page], capture_output=True, text=True,
                                  timeout=RUN_PATIENCE_SECONDS)
        self.assertEqual(finished.returncode, 0, finished.stderr)
        return page

    def test_no_two_processors_share_a_colour(self):
        used = sorted({slice["processor"] for thread in [self.document["run"]["main_thread"]] + self.document["run"]["threads"]
                       for slice in thread["timeline"]})
        if len(used) < self.processors_wanted:
            # The threads ran on fewer processors than the machine has, or the machine has fewer: the
            # run as a larger machine would have recorded it.
            self.browser.open(self.spread_over_processors(self.processors_wanted + 1))
            used = list(range(self.processors_wanted + 1))
        colours = self.browser.evaluate("runPage.colours()")["processors"]
        self.assertEqual(len(colours), len(used))
        self.assertEqual(len(set(colours)), len(used))
        # The legend's swatches as drawn, one each.
        swatches = self.browser.evaluate(
            "[...document.querySelectorAll('#legend > span')].filter((entry) => /^processor \\d+$/.test("
            "entry.textContent)).map((entry) => getComputedStyle(entry.firstChild).backgroundColor)")
        self.assertEqual(len(swatches), len(used))
        self.assertEqual(len(set(swatches)), len(used))
        # And on the canvas: each processor's slices in its own colour, where one is a bar of its own.
        self.browser.press("p")
        frame = self.frame()
        self.assertEqual(len(frame["lanes"]), len(used))

    def test_by_processor_each_thread_has_a_colour_of_its_own_and_the_legend_says_where_colours_run_out(self):
        self.browser.press("p")
        threads = [self.document["run"]["main_thread"]] + self.document["run"]["threads"]
        colours = self.browser.evaluate("runPage.colours()")["threads"]
        distinct = min(len(threads), 64)
        self.assertEqual(len(set(colours[:distinct])), distinct)
        legend = self.text_of("#legend")
        ran = [thread for thread in threads if thread["timeline"]]
        self.assertIn("By processor, a slice's colour is its thread's: %d threads and 64 colours, so a colour stands "
                      "for several; point at a slice to name its thread" % len(ran), legend)
        for thread in ran:
            self.assertIn("%s %d" % (thread["name"], thread["tid"]), legend)


class ThePageWithoutATimeline(PageTest):
    prefix = (os.environ["REFUSING"], "bpf,perf_event_open")

    def test_says_plainly_that_there_is_no_timeline_and_why_and_still_shows_the_account(self):
        self.assertEqual(self.browser.console_errors(), [])
        self.assertTrue(self.browser.evaluate("!document.getElementById('no-timeline').hidden"))
        self.assertEqual(self.text_of("#no-timeline"),
                         "There is no timeline: " + self.document["run"]["timeline_unavailable"])
        self.assertIn("perf_event_open failed", self.text_of("#no-timeline"))
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#workers tr').length"), 5)
        self.assertEqual({lane["slices"] for lane in self.frame()["lanes"]}, {0})


class ThePageOfAProgramWithAChildProcess(PageTest):
    """Any program in its own words: its threads' lanes by the kernel's names, grouped by process,
    and none of the exercise's verdict, workers or words."""

    arguments = ["--", os.environ["FAMILY"]]

    def test_groups_its_threads_lanes_by_process_and_names_them_as_the_kernel_does(self):
        self.assertEqual(self.browser.console_errors(), [])
        run = self.document["run"]
        program, child = (process["id"] for process in run["processes"])
        threads = [run["main_thread"]] + run["threads"]
        self.assertEqual([thread["process"] for thread in threads],
                         sorted((thread["process"] for thread in threads), key=lambda id: id != program))
        self.assertEqual([lane["name"] for lane in self.frame()["lanes"]], lane_names(threads))
        self.assertIn("child-0", [thread["name"] for thread in threads if thread["process"] == child])
        # It prints nothing, and the page says so where the output's first lines would be.
        self.assertEqual(self.document["output"]["bytes"], 0)
        self.assertEqual(self.text_of("#transcript-head"), "(not read: the program's output is its own)")

    def test_shows_no_verdict_no_workers_and_none_of_the_exercises_words(self):
        facts = self.text_of("#facts")
        self.assertNotIn("verdict", facts)
        self.assertIn("exit status0", facts)
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#workers').length"), 0)
        self.assertEqual(self.text_of("#workers-span"), "Threads' span (1)")
        page = self.browser.evaluate("document.body.innerText")
        for word in ("worker", "Worker", "launch notice", "settle delay", "transcript"):
            self.assertNotIn(word, page)


class ThePageOfAChainOfThreads(PageTest):
    """The critical path over the lanes of a program whose path is known by construction: stage-1
    works and hands on to stage-2, which hands on to main, while "beside" works off the path."""

    arguments = ["--", os.environ["CRITICAL_CHAIN"]]
    path_colour = [0xe6, 0x00, 0x7e]
    # A pixel at the line's edge is blended with what lies under it by a step or two.
    blended = 3

    def on_the_path(self, pixel):
        return all(abs(got - wanted) <= self.blended for got, wanted in zip(pixel, self.path_colour))

    def threads(self):
        run = self.document["run"]
        return [run["main_thread"]] + run["threads"]

    def pixel_on_the_path(self, name, below=0):
        """The canvas's colour at the middle of the longest segment of a thread's on the path where it
        ran, drawn solid, where one ready or waiting is dashed or dotted and its middle may fall
        between two dashes."""
        lane = [thread["name"] for thread in self.threads()].index(name)
        tid = self.threads()[lane]["tid"]
        longest = max((segment for segment in self.document["run"]["critical_path"]["segments"]
                       if segment["tid"] == tid and segment["state"] == "running"),
                      key=lambda segment: segment["to_ms"] - segment["from_ms"])
        return self.browser.evaluate(
            "(() => { const frame = runPage.frame(); const canvas = document.getElementById('timeline');"
            "const bounds = canvas.getBoundingClientRect(); const slice = runPage.where(%d, 'slice', 0);"
            "const time = (%f + %f) / 2;"
            "const x = frame.plot.left + (time - frame.view.start) / (frame.view.end - frame.view.start) * frame.plot.width;"
            "const y = slice.top - bounds.top + slice.height / 2 + %d; const scale = canvas.width / bounds.width;"
            "return Array.from(canvas.getContext('2d').getImageData(Math.round(x * scale), Math.round(y * scale), 1, 1)"
            ".data.slice(0, 3)); })()" % (lane, longest["from_ms"], longest["to_ms"], below))

    def test_a_key_draws_the_critical_path_over_the_lanes_and_hides_it_again(self):
        self.assertEqual(self.browser.console_errors(), [])
        self.browser.press("0")
        self.assertEqual(self.frame()["path"], 0)
        self.assertFalse(self.on_the_path(self.pixel_on_the_path("stage-1")))
        self.browser.press("c")
        self.assertGreater(self.frame()["path"], 0)
        for name in ("stage-1", "stage-2"):
            with self.subTest(thread=name):
                pixel = self.pixel_on_the_path(name)
                self.assertTrue(self.on_the_path(pixel), pixel)
        self.assertEqual(self.browser.evaluate("document.getElementById('critical-path').getAttribute('aria-pressed')"),
                         "true")
        self.assertIn("critical path, ", self.text_of("#legend"))
        self.browser.press("c")
        self.assertEqual(self.frame()["path"], 0)
        self.assertFalse(self.on_the_path(self.pixel_on_the_path("stage-1")))
        self.assertNotIn("critical path, ", self.text_of("#legend"))

    def test_the_path_is_drawn_on_a_halo_that_sets_it_off_from_what_lies_beneath(self):
        self.browser.press("0")
        self.browser.press("c")
        for name in ("stage-1", "stage-2"):
            with self.subTest(thread=name):
                middle = self.pixel_on_the_path(name)
                self.assertTrue(self.on_the_path(middle), middle)
                # Beside the line, above and below, the light halo, whatever the slice's colour.
                for offset in (-4, 3):
                    beside = self.pixel_on_the_path(name, offset)
                    self.assertEqual(beside, [255, 255, 255], offset)
        # The states told apart: solid where a thread ran, dashed or dotted where it did not.
        drawn = self.browser.evaluate("runPage.path()")["segments"]
        self.assertTrue({"running"} < {segment["state"] for segment in drawn})
        self.assertIn("thick, running; dashed, ready for a processor; dotted, waiting", self.text_of("#legend"))

    def test_the_path_it_holds_is_the_jsons_segment_for_segment(self):
        path = self.document["run"]["critical_path"]
        held = self.browser.evaluate("runPage.path()")
        self.assertIsNone(held["incomplete"])
        self.assertAlmostEqual(held["ms"], path["ms"], delta=1e-6)
        tids = [thread["tid"] for thread in self.threads()]
        self.assertEqual(len(held["segments"]), len(path["segments"]))
        for kept, segment in zip(held["segments"], path["segments"]):
            self.assertEqual((tids[kept["lane"]], kept["state"]), (segment["tid"], segment["state"]))
            self.assertAlmostEqual(kept["from_ms"], segment["from_ms"], delta=1e-6)
            self.assertAlmostEqual(kept["to_ms"], segment["to_ms"], delta=1e-6)


class ThePageOfThreadsThatWait(PageTest):
    """Where each thread waited, in a slice's details and as a flame graph, of threads that each
    wait one known way in a function of their own."""

    arguments = ["--", os.environ["WAITING_THREADS"]]

    def threads(self):
        run = self.document["run"]
        return [run["main_thread"]] + run["threads"]

    def boxes(self):
        return self.browser.evaluate("runPage.flame()")

    def setUp(self):
        super().setUp()
        # AddressSanitizer's interceptors keep a frame pointer, which /proc does not show of a waiting
        # thread: the stacks stop in them, short of the program's own functions.
        sites = self.document["run"]["wait_sites"]
        if any(site["own_frame"] is None and any(frame["module"].startswith("libasan") for frame in site["frames"])
               for site in sites):
            self.skipTest("the stacks stop in AddressSanitizer's interceptors, short of the program's own functions")

    def test_a_slice_before_a_sampled_wait_says_where_it_waited(self):
        lane = [thread["name"] for thread in self.threads()].index("cond-wait")
        thread = self.threads()[lane]
        site = thread["wait_sites"][0]["site"]
        wait = next(wait for wait in thread["sampled_waits"] if wait["site"] == site)
        slice = self.browser.evaluate("runPage.slice(%d, %d)" % (lane, wait["after_slice"]))
        self.assertRegex(slice["waited_at"], r"^\(anonymous namespace\)::wait_on_the_condition\(\) "
                                             r"\(waiting_threads\.cpp:\d+\)$")
        self.assertEqual(slice["waited_on"], "condition variable")
        # Pointed at, made wide enough that nothing beside it is found instead, its details say so.
        x, y, _, _ = self.widest_made_wide(lane, "slice", len(thread["timeline"]), among=[wait["after_slice"]])
        self.browser.point_at(x, y)
        self.assertIn("\nthen waited at " + slice["waited_at"] + ": condition variable, in futex",
                      self.text_of("#details"))

    def test_a_key_shows_where_the_threads_waited_as_a_flame_graph_for_each_thread_or_all(self):
        self.assertEqual(self.browser.console_errors(), [])
        self.assertTrue(self.browser.evaluate("document.getElementById('waits-box').hidden"))
        self.browser.press("f")
        self.assertFalse(self.browser.evaluate("document.getElementById('waits-box').hidden"))
        self.assertEqual(self.browser.evaluate("document.getElementById('waits').getAttribute('aria-pressed')"), "true")
        boxes = self.boxes()
        # Each thread a box under the root, as wide as the time it waited at all its sites.
        each = {box["name"]: box for box in boxes if box["depth"] == 1}
        lane_names = self.browser.evaluate("runPage.frame().lanes.map((lane) => lane.name)")
        for thread, name in zip(self.threads(), lane_names):
            waited = sum(site["ms"] for site in thread["wait_sites"])
            if waited > 0:
                with self.subTest(thread=name):
                    self.assertAlmostEqual(each[name]["ms"], waited, delta=1e-6)
        total = boxes[0]["ms"]
        condition = next(box for box in boxes if "wait_on_the_condition()" in box["name"])
        cond_wait = self.threads()[[thread["name"] for thread in self.threads()].index("cond-wait")]
        self.assertAlmostEqual(condition["ms"], cond_wait["wait_sites"][0]["ms"], delta=1e-6)
        self.assertAlmostEqual(condition["width"] / boxes[0]["width"], condition["ms"] / total, delta=1e-6)
        # Drawn where it is said to be, and pointing at it, scrolled into sight, gives its time.
        bounds = self.browser.evaluate("(() => { const canvas = document.getElementById('waits-flame');"
                                       "window.scrollBy(0, canvas.getBoundingClientRect().top + %d - innerHeight / 2);"
                                       "const box = canvas.getBoundingClientRect(); return [box.left, box.top]; })()"
                                       % (condition["depth"] * 18))
        x = bounds[0] + condition["left"] + condition["width"] / 2
        y = bounds[1] + condition["depth"] * 18 + 9
        pixel = self.browser.evaluate(
            "(() => { const canvas = document.getElementById('waits-flame'); const scale = canvas.width / "
            "canvas.getBoundingClientRect().width; return Array.from(canvas.getContext('2d').getImageData("
            "Math.round(%f * scale), Math.round(%f * scale), 1, 1).data.slice(0, 3)); })()"
            % (condition["left"] + 2, condition["depth"] * 18 + 2))
        self.assertNotEqual(pixel, [0, 0, 0])
        self.assertNotEqual(pixel, [255, 255, 255])
        self.browser.point_at(x, y)
        self.assertIn(condition["name"] + "\nwaited %.2f ms under it" % condition["ms"], self.text_of("#details"))
        # All threads together, the threads' boxes give way to their outermost frames.
        self.browser.press("t")
        outermost = [box for box in self.boxes() if box["depth"] == 1]
        self.assertFalse({box["name"] for box in outermost} & set(lane_names))
        self.assertAlmostEqual(sum(box["ms"] for box in outermost), total, delta=1e-6)
        self.assertAlmostEqual(self.boxes()[0]["ms"], total, delta=1e-6)
        self.browser.press("f")
        self.assertTrue(self.browser.evaluate("document.getElementById('waits-box').hidden"))


    def flame_at(self, box):
        """The middle of a box of the flame graph in the window, the graph scrolled into sight."""
        bounds = self.browser.evaluate("(() => { const canvas = document.getElementById('waits-flame');"
                                       "canvas.scrollIntoView({ block: 'nearest' });"
                                       "const box = canvas.getBoundingClientRect(); return [box.left, box.top]; })()")
        return bounds[0] + max(box["left"], 0) + min(box["width"], 1000) / 2, bounds[1] + box["depth"] * 18 + 9

    def flame_width(self):
        return self.browser.evaluate("document.getElementById('waits-flame').clientWidth")

    def test_a_click_on_a_frame_makes_it_the_root_the_wheel_zooms_within_and_escape_goes_back(self):
        self.browser.press("f")
        self.assertEqual(self.text_of("#waits-by"), "Merge the threads (T)")
        self.assertIn("under each thread's name", self.text_of("#waits-title"))
        condition = next(box for box in self.boxes() if "wait_on_the_condition()" in box["name"])
        self.browser.click(*self.flame_at(condition))
        boxes = self.boxes()
        root = next(box for box in boxes if not box["ancestor"])
        self.assertEqual((root["name"], root["depth"], root["left"]), (condition["name"], condition["depth"], 0))
        self.assertAlmostEqual(root["width"], self.flame_width(), delta=1e-6)
        # Its callers above it across the graph, and the way back to each as a breadcrumb.
        callers = [box for box in boxes if box["ancestor"]]
        self.assertEqual([box["depth"] for box in callers], list(range(condition["depth"])))
        crumbs = self.browser.evaluate("[...document.querySelectorAll('#waits-path button')].map((b) => b.textContent)")
        self.assertEqual(crumbs, [box["name"] for box in callers] + [condition["name"]])
        self.assertEqual(self.selected(), {"kind": "frame", "name": condition["name"]})
        self.assertTrue(self.text_of("#details").startswith(condition["name"] + "\nwaited "))
        # Named wherever a frame is wide enough: its name, or its start cut short.
        context = self.browser.evaluate("document.getElementById('waits-flame').getContext('2d').font")
        self.assertTrue(context)
        for box in boxes:
            if box["width"] >= 60:
                with self.subTest(frame=box["name"]):
                    self.assertTrue(box["label"], box)
                    self.assertTrue(box["label"] == box["name"] or (box["label"].endswith("\u2026") and
                                                                    box["name"].startswith(box["label"][:-1])), box)
        # The wheel zooms within the root, about the pointer; Escape shows the root whole again, then
        # its caller.
        x, y = self.flame_at(root)
        self.browser.wheel(x, y, -480)
        zoomed = next(box for box in self.boxes() if not box["ancestor"])
        self.assertGreater(zoomed["width"], self.flame_width() * 1.5)
        self.assertLessEqual(zoomed["left"], 0)
        self.browser.press("Escape")
        root = next(box for box in self.boxes() if not box["ancestor"])
        self.assertEqual(root["name"], condition["name"])
        self.assertAlmostEqual(root["width"], self.flame_width(), delta=1e-6)
        self.browser.press("Escape")
        root = next(box for box in self.boxes() if not box["ancestor"])
        self.assertEqual(root["depth"], condition["depth"] - 1)
        self.assertEqual(self.selected()["name"], root["name"])
        # The first breadcrumb goes back to the whole graph.
        self.browser.evaluate("document.querySelector('#waits-path button').click()")
        self.assertEqual(self.boxes()[0]["name"], "each thread")
        self.assertFalse(any(box["ancestor"] for box in self.boxes()))
        self.browser.press("t")
        self.assertEqual(self.text_of("#waits-by"), "Split by thread (T)")
        self.assertIn("all together", self.text_of("#waits-title"))

    def test_a_search_for_a_function_finds_its_frames_and_the_waits_in_it_on_the_timeline(self):
        wanted = "pthread_cond_wait"
        sites = self.document["run"]["wait_sites"]
        found_sites = {at for at, site in enumerate(sites)
                       if any(wanted in (frame["function"] or "") for frame in site["frames"])}
        self.assertTrue(found_sites)
        self.browser.press("f")
        self.browser.press("/")
        self.browser.type(wanted)
        for box in self.boxes():
            with self.subTest(frame=box["name"]):
                self.assertEqual(box["found"], wanted.lower() in box["name"].lower())
        functions = {box["name"] for box in self.boxes() if box["found"]}
        lanes = self.frame()["lanes"]
        for thread, lane in zip(self.threads(), lanes):
            waits = [wait for wait in thread.get("sampled_waits", [])
                     if wait["site"] in found_sites and wait["after_slice"] is not None]
            if lane["inSight"]:
                with self.subTest(thread=lane["name"]):
                    self.assertEqual(lane["dimmed"], not waits)
                    if waits:
                        self.assertGreater(lane["found"], 0)
        self.assertIn("%d functions" % len(functions) if len(functions) > 1 else "1 function", self.text_of("#found"))


class ThePageOfAThreadKeptWaitingByAnotherProcess(PageTest):
    """A thread of the program on processor 1, and a process of the real-time class started apart
    holding that processor 100 ms: by processor, every processor recorded, that process's slice is
    grey, between the thread's, and its details name it."""

    other_task_colour = [0xc4, 0xc8, 0xcc]

    @classmethod
    def setUpClass(cls):
        folder = tempfile.mkdtemp(prefix="thread-exercise-held.")
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        held = os.environ["HELD_BY_ANOTHER_PROCESS"]
        holder = subprocess.Popen([held, "hold", fifo], stdin=subprocess.DEVNULL)
        cls.page, cls.document, cls.finished = make_page(["--every-processor", "--", held, "spin", fifo])
        cls.holder = holder.pid
        cls.holder_status = holder.wait(timeout=RUN_PATIENCE_SECONDS)

    def setUp(self):
        if self.holder_status == 3:
            self.skipTest("the real-time class, or processor 1, is refused here")
        if self.document["run"]["recording"] != "every_processor":
            self.skipTest("this user may record only the program's own threads, not every processor")
        if self.document["run"]["lost_switch_records"] > 0:
            self.skipTest("the kernel lost %d records of every processor's switches, on a machine this busy"
                          % self.document["run"]["lost_switch_records"])
        super().setUp()

    def test_by_processor_the_other_process_is_a_grey_slice_named_in_its_details(self):
        run = self.document["run"]
        task = next(at for at, task in enumerate(run["other_tasks"]) if task["tid"] == self.holder)
        self.assertEqual(run["other_tasks"][task]["process"], "cpu1-holder")
        self.browser.press("0")
        self.browser.press("p")
        frame = self.frame()
        lane = [each["name"] for each in frame["lanes"]].index("processor 1")
        shown = self.slices_shown(lane, frame["lanes"][lane]["slices"])
        held = [at for at, slice in enumerate(shown) if slice["thread"] == "cpu1-holder %d" % self.holder]
        self.assertTrue(held, shown)
        self.assertTrue(all(shown[at].get("other_task") for at in held))
        x, y, at, _ = self.widest_made_wide(lane, "slice", 0, among=held)
        self.browser.point_at(x, y)
        self.assertTrue(self.text_of("#details").startswith(
            "cpu1-holder %d: another task, not the program's, on processor 1\nfrom " % self.holder), self.text_of("#details"))
        pixel = self.browser.evaluate(
            "(() => { const canvas = document.getElementById('timeline'); const bounds = canvas.getBoundingClientRect();"
            "const scale = canvas.width / bounds.width; return Array.from(canvas.getContext('2d').getImageData("
            "Math.round((%f - bounds.left) * scale), Math.round((%f - bounds.top) * scale), 1, 1).data.slice(0, 3)); })()"
            % (x, y))
        self.assertEqual(pixel, self.other_task_colour)
        self.assertIn("another task's slice, named in its details", self.text_of("#legend"))


class ThePageOfAProgramThatPrintsMarkup(PageTest):
    # Read as the exercise, whose output alone the tool reads, so that what it printed is shown.
    arguments = ["--exercise", "--", os.environ["PRINTS_MARKUP"], MARKUP_ARGUMENT]

    def test_shows_what_it_printed_and_its_command_line_as_text_and_runs_none_of_it(self):
        self.assertEqual(self.browser.console_errors(), [])
        # The command quoted as a shell reads it, as the text has it.
        quoted = os.environ["PRINTS_MARKUP"] + " '" + MARKUP_ARGUMENT.replace("'", "'\\''") + "'"
        self.assertEqual(self.browser.evaluate("document.title"), "Run of " + quoted)
        self.assertEqual(self.text_of("#title"), "Run of " + quoted)
        self.assertIsNone(self.browser.evaluate("document.body.dataset.taken"))
        self.assertEqual(self.browser.evaluate(
            "document.querySelectorAll('#injected, #argument, img, b, i').length"), 0)
        self.assertEqual(self.browser.evaluate("document.scripts.length"), 2)
        shown = self.text_of("#transcript-head")
        with open(self.page_lines_path(), encoding="utf-8") as printed:
            self.assertEqual(shown, printed.read().rstrip("\n"))
        self.assertIn("</script><script>document.title = 'taken';", shown)
        self.assertIn(MARKUP_ARGUMENT, shown)

    def page_lines_path(self):
        """What the program prints, from a run of its own."""
        path = self.page + ".printed"
        with open(path, "w", encoding="utf-8") as out:
            subprocess.run([os.environ["PRINTS_MARKUP"], MARKUP_ARGUMENT], stdout=out, check=True)
        return path


class RepeatPageTest(PageTest):
    """A page of repeated runs: what each chart drew, from the page's own hook, against the JSON."""

    def charts(self):
        return self.browser.evaluate("repeatPage.charts()")

    def expect_every_run_drawn_where_its_figures_are(self):
        runs = self.document["runs"]
        charts = self.charts()
        every_figure = {name for run in runs for name in run["figures"]}
        self.assertEqual({chart["figure"] for chart in charts}, every_figure)
        for chart in charts:
            least, most = chart["scale"]
            left, right = chart["plot"]
            # Where a figure's runs span ten times or more, on a logarithmic scale.
            self.assertEqual(chart["logarithmic"], least > 0 and most / least >= 10, chart["figure"])
            along = math.log if chart["logarithmic"] else float
            at = lambda value: left + (along(value) - along(least)) / (along(most) - along(least)) * (right - left)
            self.assertEqual([row["setting"] for row in chart["rows"]], self.document["settings"])
            for row in chart["rows"]:
                name, setting = chart["figure"], row["setting"]
                given = [(number + 1, run["figures"][name], run["not_counted"] is None)
                         for number, run in enumerate(runs) if run["setting"] == setting and name in run["figures"]]
                self.assertEqual([(dot["run"], dot["value"], dot["counted"]) for dot in row["dots"]], given,
                                 (name, setting))
                for dot in row["dots"]:
                    self.assertAlmostEqual(dot["x"], at(dot["value"]), places=6)
                    self.assertTrue(left <= dot["x"] <= right, dot)
                spread = self.document["summary"][setting].get(name)
                if spread is None:
                    self.assertIsNone(row["median"])
                    self.assertEqual(row["caption"], "not in a counted run")
                    continue
                self.assertAlmostEqual(row["median"], at(spread["median"]), places=6)
                self.assertEqual(row["middle_half"], [at(value) for value in spread["middle_half"]])
                beside = spread.get("beside_first")
                if beside is not None and not beside["apart"]:
                    self.assertTrue(row["caption"].endswith(", not shown"), row["caption"])
                elif beside is not None and beside["ratio"] is not None:
                    self.assertIn(", x", row["caption"])
        circles = self.browser.evaluate("document.querySelectorAll('#charts circle').length")
        self.assertEqual(circles, sum(len(row["dots"]) for chart in charts for row in chart["rows"]))

    def runs_listed(self):
        return self.browser.evaluate(
            "[...document.querySelectorAll('#runs tr')].map((row) => [...row.cells].map((cell) => cell.textContent))")


class ThePageOfTheExerciseComparedThroughAPipeAndAConsole(RepeatPageTest):
    arguments = ["--compare", "pipe,console", "--repeat", "2"]

    def test_it_loads_from_a_file_with_no_error_in_its_console_and_no_network_request(self):
        self.assertEqual(self.browser.console_errors(), [])
        own = "file://" + os.path.abspath(self.page)
        self.assertEqual([url for url in self.browser.requests() if url != own], [])
        self.assertEqual(self.browser.evaluate("document.title"), "Runs: pipe, console")

    def test_each_figure_is_a_chart_with_every_run_a_dot_at_its_value_in_its_settings_row(self):
        self.expect_every_run_drawn_where_its_figures_are()

    def lost_records(self):
        """The runs not counted as the kernel lost their switch records, as under ThreadSanitizer on a
        loaded machine."""
        return [run for run in self.document["runs"] if (run["not_counted"] or "").startswith("the kernel lost ")]

    def test_the_workers_slices_on_a_console_lie_apart_from_a_pipes_with_their_ratio(self):
        if self.lost_records():
            self.skipTest("the kernel lost the switch records of %d runs, on a machine this busy: they are not "
                          "counted, and the comparison is short of them" % len(self.lost_records()))
        self.assertEqual(self.finished.returncode, 0, self.finished.stderr)
        chart = next(chart for chart in self.charts() if chart["figure"] == "worker 0: slices")
        pipe, console = chart["rows"]
        self.assertLess(max(dot["x"] for dot in pipe["dots"]), min(dot["x"] for dot in console["dots"]))
        beside = self.document["summary"]["console"]["worker 0: slices"]["beside_first"]
        self.assertTrue(beside["apart"])
        self.assertRegex(console["caption"], r"^median [0-9.]+, x[0-9.]+ [0-9.]+-[0-9.]+$")

    def test_every_run_is_listed_with_its_setting_and_counted(self):
        # Counted, unless the kernel lost its records, and then said to be not counted, and why.
        runs = self.document["runs"]
        self.assertEqual([run["not_counted"] for run in runs if run["not_counted"] is not None],
                         [run["not_counted"] for run in self.lost_records()])
        self.assertEqual(self.runs_listed(),
                         [[str(number), setting, "0", "yes" if run["not_counted"] is None else "no: " + run["not_counted"]]
                          for number, (setting, run) in enumerate(zip(["pipe", "console"] * 2, runs), 1)])


class ThePageOfRunsNotCounted(RepeatPageTest):
    arguments = ["--repeat", "2", "--timeout", "0.3", "--", "/bin/sh", "-c", 'echo "$0"; sleep 5', MARKUP_ARGUMENT]

    def test_each_run_cut_short_is_listed_as_such_and_its_figures_drawn_hollow(self):
        self.assertEqual(self.browser.console_errors(), [])
        self.assertEqual(self.finished.returncode, 1, self.finished.stderr)
        listed = self.runs_listed()
        self.assertEqual(len(listed), 2)
        for number, (row, run) in enumerate(zip(listed, self.document["runs"]), 1):
            self.assertEqual(row, [str(number), "own output", str(run["exit_status"]), "no: " + run["not_counted"]])
            self.assertIn("did not end within 0.3 seconds", run["not_counted"])
        self.expect_every_run_drawn_where_its_figures_are()
        self.assertTrue(self.charts())
        self.assertFalse(any(dot["counted"] for chart in self.charts() for row in chart["rows"] for dot in row["dots"]))

    def test_its_command_line_is_shown_as_text_and_runs_none_of_it(self):
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#argument, i').length"), 0)
        self.assertIn('<i id="argument">an argument</i>', self.text_of("#settings"))


if __name__ == "__main__":
    unittest.main()


class ThePageOfManyProcesses(PageTest):
    """Thirty processes of six threads each, as a browser or a build has them: every lane under its
    process, and what the page says of a slice and its key in view without scrolling the page."""

    arguments = ["--", os.environ["MANY_PROCESSES"], "30", "5"]

    def test_names_each_lane_by_its_process_and_keeps_the_details_and_the_legend_in_view(self):
        self.assertEqual(self.browser.console_errors(), [])
        run = self.document["run"]
        self.assertEqual(len(run["processes"]), 31)
        threads = [run["main_thread"]] + run["threads"]
        self.assertGreaterEqual(len(threads), 180)
        self.assertEqual([lane["name"] for lane in self.frame()["lanes"]], lane_names(threads))
        height = self.browser.evaluate("window.innerHeight")
        for part in ("#details", "#legend"):
            with self.subTest(part=part):
                bottom = self.browser.evaluate("document.querySelector(%s).getBoundingClientRect().bottom"
                                               % json.dumps(part))
                self.assertLessEqual(bottom, height)
        self.assertGreaterEqual(self.view()[0], 0)
        self.expect_the_window_used()
        facts = self.text_of("#facts")
        self.assertIn("its own and those of the children it waited for", facts)
        self.assertIn("wall time", facts)
        if run["reasons_unavailable"] is None:
            self.assertIn("a word in a bar: why the slice ended", self.text_of("#legend"))

    def test_a_long_name_is_cut_in_its_middle_and_pointing_at_it_gives_it_whole(self):
        frame = self.frame()
        cut = [(index, shown) for index, shown in enumerate(frame["labels"]) if shown and "\u2026" in shown]
        self.assertTrue(cut, frame["labels"])
        for index, shown in cut:
            name = frame["lanes"][index]["name"]
            head, tail = shown.split("\u2026")
            with self.subTest(lane=name):
                self.assertTrue(head and tail, shown)
                # Its start and its end kept: a thread's id is never lost.
                self.assertTrue(name.endswith(tail), (name, shown))
                self.assertIn(head, name)
        index, _ = cut[0]
        box = self.browser.evaluate("runPage.where(%d, 'slice', 0)" % index)
        left = self.timeline_box()[0]
        self.browser.point_at(left + 40, box["top"] + box["height"] / 2)
        name = frame["lanes"][index]["name"]
        self.assertTrue(self.text_of("#details").startswith(name + ": "), self.text_of("#details"))
        self.assertEqual(self.browser.evaluate("document.getElementById('timeline').title"), name)
        # A thread's lane under its process's says what its marker means.
        if name.count("\u203a"):
            self.assertIn("\u203a: a thread of the process in the lane above", self.text_of("#details"))
            self.assertIn("\u203a name: a thread of the process in the lane above it", self.text_of("#legend"))
        # A click on the name selects the lane, and marks it.
        self.browser.click(left + 40, box["top"] + box["height"] / 2)
        self.assertEqual(self.selected(), {"lane": index, "kind": "lane", "index": 0})
        self.assertEqual(self.frame()["selectedLane"], index)
