"""Repeated runs say how far they have come where standard error is a terminal: the run being made, of
how many, and the time the rest will take, each rewritten in place of the one before, and cleared
before the account; where it is not a terminal, nothing of it. BUILD_DIR is the build under test."""

import os
import re
import subprocess
import threading
import unittest

REPORT = os.path.join(os.environ["BUILD_DIR"], "transcript-report")
PATIENCE_SECONDS = 120
RUNS = ["--run", "--compare", "processors=1,processors=2", "--repeat", "2", "--", "/bin/sh", "-c", "sleep 0.2"]


def terminal_read(main, into):
    """Everything the terminal's other side is given, until it is closed."""
    while True:
        try:
            got = os.read(main, 4096)
        except OSError:
            return
        if not got:
            return
        into.append(got)


class Progress(unittest.TestCase):

    def test_on_a_terminal_each_run_is_said_in_place_then_cleared(self):
        main, side = os.openpty()
        said = []
        reader = threading.Thread(target=terminal_read, args=(main, said))
        reader.start()
        try:
            finished = subprocess.run([REPORT] + RUNS, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=side,
                                      timeout=PATIENCE_SECONDS)
        finally:
            os.close(side)
            reader.join()
            os.close(main)
        text = b"".join(said).decode()
        self.assertEqual(finished.returncode, 0, text)
        self.assertIn("\rrun 1 of 4 (processors=1)\x1b[K", text)
        lines = [re.search(r"\rrun %d of 4 \((processors=\d)\), about (\d+) s left\x1b\[K" % run, text)
                 for run in (2, 3, 4)]
        self.assertTrue(all(lines), text)
        self.assertEqual([line.group(1) for line in lines], ["processors=2", "processors=1", "processors=2"])
        # Four runs of 0.2 s: the rest never takes minutes.
        self.assertTrue(all(int(line.group(2)) < 60 for line in lines), text)
        cleared = text.index("\r\x1b[K", lines[-1].end())
        account = (text + finished.stdout.decode()).find("Runs: 4")
        self.assertGreaterEqual(account, 0, text + finished.stdout.decode())
        self.assertTrue(account >= len(text) or cleared < account, text)

    def test_off_a_terminal_nothing_of_it(self):
        finished = subprocess.run([REPORT] + RUNS, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=PATIENCE_SECONDS)
        self.assertEqual(finished.returncode, 0, finished.stderr)
        said = finished.stdout + finished.stderr
        self.assertIn(b"Runs: 4", said)
        self.assertNotIn(b"run 1 of", said)
        self.assertNotIn(b"\x1b", said)
        self.assertNotIn(b"\r", said)


if __name__ == "__main__":
    unittest.main()
