"""What the tool writes where standard error is a terminal, and where it is not. Its help is wrapped to
the terminal's width, and to 100 columns elsewhere. Repeated runs say how far they have come on a
terminal: the run being made, of how many, and the time the rest will take, each rewritten in place
of the one before, and cleared before the account; where it is not a terminal, nothing of it.
BUILD_DIR is the build under test."""

import fcntl
import os
import re
import struct
import subprocess
import termios
import threading
import unittest

REPORT = os.path.join(os.environ["BUILD_DIR"], "transcript-report")
PATIENCE_SECONDS = 120
DEFAULT_WIDTH = 100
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


def on_a_terminal(arguments, columns=None):
    """Runs the tool with its standard error a pseudo-terminal of `columns` columns; gives its exit
    status, its standard output and what the terminal was given."""
    main, side = os.openpty()
    if columns is not None:
        fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    said = []
    reader = threading.Thread(target=terminal_read, args=(main, said))
    reader.start()
    try:
        finished = subprocess.run([REPORT] + arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=side,
                                  timeout=PATIENCE_SECONDS)
    finally:
        os.close(side)
        reader.join()
        os.close(main)
    return finished.returncode, finished.stdout.decode(), b"".join(said).decode()


class Help(unittest.TestCase):

    def assert_within(self, text, columns):
        wide = [line for line in text.splitlines() if len(line) > columns]
        self.assertEqual(wide, [], "wider than %d columns" % columns)
        # Wrapped, not cut: every option is still there, and the exit statuses.
        self.assertIn("--every-processor", text)
        self.assertIn("130 or 143", re.sub(r"\s+", " ", text))

    def test_off_a_terminal_within_a_hundred_columns(self):
        finished = subprocess.run([REPORT, "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=PATIENCE_SECONDS)
        self.assertEqual(finished.returncode, 0)
        self.assert_within(finished.stdout.decode(), DEFAULT_WIDTH)
        self.assertTrue(any(len(line) > DEFAULT_WIDTH - 10 for line in finished.stdout.decode().splitlines()),
                        "the lines are not filled to the width")

    def test_on_a_terminal_within_its_width(self):
        for columns in (72, 132):
            with self.subTest(columns=columns):
                status, output, _ = on_a_terminal(["--help"], columns)
                self.assertEqual(status, 0)
                self.assert_within(output, columns)
                self.assertTrue(any(len(line) > columns - 10 for line in output.splitlines()),
                                "the lines are not filled to the width")


class Progress(unittest.TestCase):

    def test_on_a_terminal_each_run_is_said_in_place_then_cleared(self):
        status, output, text = on_a_terminal(RUNS)
        self.assertEqual(status, 0, text)
        self.assertIn("\rrun 1 of 4 (processors=1)\x1b[K", text)
        lines = [re.search(r"\rrun %d of 4 \((processors=\d)\), about (\d+) s left\x1b\[K" % run, text)
                 for run in (2, 3, 4)]
        self.assertTrue(all(lines), text)
        self.assertEqual([line.group(1) for line in lines], ["processors=2", "processors=1", "processors=2"])
        # Four runs of 0.2 s: the rest never takes minutes.
        self.assertTrue(all(int(line.group(2)) < 60 for line in lines), text)
        cleared = text.index("\r\x1b[K", lines[-1].end())
        account = (text + output).find("Runs: 4")
        self.assertGreaterEqual(account, 0, text + output)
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
