"""transcript-report --run --html: the page of a run, opened from a file in headless Chromium and used
as a person would use it. The programs it runs come from the environment: TRANSCRIPT_REPORT, and the
helpers WITHOUT_PERF_EVENTS and PRINTS_MARKUP."""

import json
import os
import subprocess
import tempfile
import unittest

from browser import Browser

REPORT = os.environ["TRANSCRIPT_REPORT"]
RUN_PATIENCE_SECONDS = 120
MARKUP_ARGUMENT = "<i id=\"argument\">an argument</i>\"'&"


def make_page(arguments, prefix=()):
    """Runs transcript-report --run --json --html into a folder of its own: the page, and the JSON."""
    folder = tempfile.mkdtemp(prefix="thread-exercise-page.")
    page = os.path.join(folder, "run.html")
    finished = subprocess.run(list(prefix) + [REPORT, "--run", "--json", "--turns", "0", "--html", page] + arguments,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_PATIENCE_SECONDS)
    return page, json.loads(finished.stdout), finished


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

    def timeline_box(self):
        return self.browser.evaluate("(() => { const box = document.getElementById('timeline')"
                                     ".getBoundingClientRect(); return [box.left, box.top, box.width, box.height]; })()")

    def middle_of_the_timeline(self):
        left, top, width, height = self.timeline_box()
        return left + width * 0.6, top + height / 2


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
        lanes = self.browser.evaluate("[...document.querySelectorAll('#timeline g.lane')].map(lane => lane.dataset.name)")
        # Every thread: the five workers, and a sanitizer's thread of its own where there is one.
        self.assertEqual(lanes, ["main"] + [thread["name"] for thread in self.document["run"]["threads"]])
        self.assertGreaterEqual(len(lanes), 6)
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#timeline rect.slice').length"),
                         self.all_slices())

    def test_it_opens_on_the_span_in_which_the_workers_ran_and_shows_the_whole_run_at_a_key(self):
        slices = [slice for worker in self.document["workers"] for slice in worker["kernel"]["timeline"]]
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
        plot_left, plot_width = self.browser.evaluate(
            "(() => { const plot = document.querySelector('#plot rect');"
            "return [Number(plot.getAttribute('x')), Number(plot.getAttribute('width'))]; })()")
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
        start, end = self.view()
        x, y = self.middle_of_the_timeline()
        self.browser.drag((x, y), (x - 200, y))
        new_start, new_end = self.view()
        self.assertGreater(new_start, start)
        self.assertAlmostEqual(new_end - new_start, end - start, delta=(end - start) / 1000)

    def test_pointing_at_a_slice_shows_its_details(self):
        # The widest of worker 2's slices in view, so that nothing else is under the pointer.
        box = self.browser.evaluate("(() => { const slice = [...document.querySelectorAll("
                                    "'#timeline g.lane[data-name=\"worker 2\"] rect.slice')].reduce((one, other) =>"
                                    "other.getBoundingClientRect().width > one.getBoundingClientRect().width ? other : one);"
                                    "const box = slice.getBoundingClientRect();"
                                    "return [box.left + box.width / 2, box.top + box.height / 2,"
                                    "Number(slice.dataset.index)]; })()")
        slice = self.document["workers"][2]["kernel"]["timeline"][box[2]]
        self.browser.point_at(box[0], box[1])
        details = self.text_of("#details")
        self.assertIn("worker 2: a slice on processor %d" % slice["processor"], details)
        self.assertIn("ended: " + slice["ended_by"], details)
        self.assertIn("started at %.3f ms" % slice["start_ms"] if slice["start_ms"] < 10 else
                      "started at %.2f ms" % slice["start_ms"], details)
        self.assertRegex(details, r"lines? arrived during it|no line arrived during it")

    def test_clicking_a_turn_shows_its_details(self):
        point = self.browser.evaluate("(() => { const turn = document.querySelector('#timeline rect.turn');"
                                      "const box = turn.getBoundingClientRect();"
                                      "return [box.left + Math.min(box.width / 2, 1), box.top + box.height / 2]; })()")
        self.browser.click(point[0], point[1])
        self.assertRegex(self.text_of("#details"), r"^worker \d: a turn of [\d,]+ lines?, counters")

    def test_its_header_says_what_ran_how_and_with_what_result(self):
        facts = self.text_of("#facts")
        self.assertIn("through a console", facts)
        self.assertIn("exit status0", facts)
        self.assertIn("verdictsound", facts)
        # The page groups thousands as English does.
        self.assertIn("{:,} voluntary".format(self.document["run"]["process"]["voluntary_switches"]), facts)
        self.assertNotEqual(self.text_of("#legend"), "")


class ThePageWithoutATimeline(PageTest):
    prefix = (os.environ["WITHOUT_PERF_EVENTS"],)

    def test_says_plainly_that_there_is_no_timeline_and_why_and_still_shows_the_account(self):
        self.assertEqual(self.browser.console_errors(), [])
        self.assertTrue(self.browser.evaluate("!document.getElementById('no-timeline').hidden"))
        self.assertEqual(self.text_of("#no-timeline"),
                         "There is no timeline: " + self.document["run"]["timeline_unavailable"])
        self.assertIn("perf_event_open failed", self.text_of("#no-timeline"))
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#workers tr').length"), 5)
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#timeline rect.slice').length"), 0)


class ThePageOfAProgramThatPrintsMarkup(PageTest):
    arguments = ["--", os.environ["PRINTS_MARKUP"], MARKUP_ARGUMENT]

    def test_shows_what_it_printed_and_its_command_line_as_text_and_runs_none_of_it(self):
        self.assertEqual(self.browser.console_errors(), [])
        self.assertEqual(self.browser.evaluate("document.title"),
                         "Run of " + os.environ["PRINTS_MARKUP"] + " " + MARKUP_ARGUMENT)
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


if __name__ == "__main__":
    unittest.main()
