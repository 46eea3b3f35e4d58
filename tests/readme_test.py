"""The README's worked examples, and the manual's, each run as it is written, from a folder whose build/
holds the build under test: the output holds the README's lines in their order, figures aside; each
of the manual's examples, with the programs found on PATH as where they are installed, ends with
status 0 and makes every file it names. Lines next to each
other in the README are next to each other in the output, unless a line of "..." stands between
them; a line that ends in "..." is the beginning of one. BUILD_DIR is the build under test, and
SANITIZE the sanitizers it was built with."""

import os
import re
import subprocess
import tempfile
import unittest

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
MANUAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "man", "transcript-report.1.in")
BUILD_DIR = os.environ["BUILD_DIR"]
SANITIZE = os.environ.get("SANITIZE", "")
RUN_PATIENCE_SECONDS = 120
ABRIDGED = "..."
SOURCE_LINE = ".cpp:"
INDENT = "    "


def blocks_of(text):
    """Each indented block of the README, as its lines without their indent."""
    blocks, current = [], []
    for line in text.splitlines():
        if line.startswith(INDENT) or (line == "" and current):
            current.append(line[len(INDENT):])
        elif current:
            blocks.append(current)
            current = []
    if current:
        blocks.append(current)
    return [block[:len(block) - next(at for at, line in enumerate(reversed(block)) if line)] for block in blocks]


def example(first_command):
    """The README's example that opens with `first_command`: its commands, and its output's lines. A
    block with lines of "$ " has those for its commands; another has its lines before the first
    blank one."""
    with open(README, encoding="utf-8") as readme:
        blocks = blocks_of(readme.read())
    for block in blocks:
        prompted = any(line.startswith("$ ") for line in block)
        first = block[0][2:] if prompted else block[0]
        if first != first_command:
            continue
        if prompted:
            return [line[2:] for line in block if line.startswith("$ ")], [
                line for line in block if not line.startswith("$ ")]
        blank = block.index("") if "" in block else len(block)
        return block[:blank], block[blank + 1:]
    raise AssertionError("the README has no example that opens with: " + first_command)


def shape(line):
    """A README line as a pattern for the output's, its figures and its spacing aside, but for a source
    file's line number, which is the program's own and must be the one the tool gives."""
    text = line.strip()
    abridged = text.endswith(ABRIDGED)
    if abridged:
        text = text[:-len(ABRIDGED)]
    pattern = ""
    after_a_figure = False
    for token in re.split(r"(\d[\d.,]*(?:e[+-]?\d+)?|\s+)", text):
        if not token:
            continue
        if token[0].isdigit() and pattern.endswith(re.escape(SOURCE_LINE)):
            pattern += re.escape(token)
        elif token[0].isdigit():
            pattern += r"[\d.,e+-]+"
            after_a_figure = True
        elif token.isspace():
            pattern += r"\s+"
        else:
            # What a figure counts agrees with it: "1 line", "44 lines".
            word = re.match(r"[a-z]+", token) if after_a_figure else None
            if word:
                stem = word.group(0)[:-1] if word.group(0).endswith("s") else word.group(0)
                pattern += re.escape(stem) + "s?" + re.escape(token[word.end():])
            else:
                pattern += re.escape(token)
            after_a_figure = False
    return re.compile(pattern + (".*" if abridged else r"\s*") + "$")


def runs_of(lines):
    """The README's lines as runs that stand together in the output, split where "..." stands."""
    runs = [[]]
    for line in lines:
        if line.strip() == ABRIDGED:
            runs.append([])
        else:
            runs[-1].append(line)
    return [run for run in runs if run]


def unmatched(expected, output):
    """The first of the README's runs of lines that the output does not hold in order, or None."""
    lines = output.splitlines()
    at = 0
    for run in runs_of(expected):
        patterns = [shape(line) for line in run]
        found = next((start for start in range(at, len(lines) - len(run) + 1)
                      if all(pattern.match(lines[start + offset].strip()) for offset, pattern in enumerate(patterns))),
                     None)
        if found is None:
            return "\n".join(run)
        at = found + len(run)
    return None


def in_a_folder_of_its_own():
    """A folder with a build/ of its own holding the build's programs and folders, so that what an
    example writes there stays in the test's folder."""
    folder = tempfile.mkdtemp(prefix="thread-exercise-examples.")
    build = os.path.join(folder, "build")
    os.mkdir(build)
    for name in os.listdir(BUILD_DIR):
        path = os.path.join(os.path.abspath(BUILD_DIR), name)
        if os.path.isdir(path) or os.access(path, os.X_OK):
            os.symlink(path, os.path.join(build, name))
    return folder


def manual_examples():
    """The manual's EXAMPLES, each its commands as a shell reads them: each .EX block's lines of "$ ",
    a line that ends in a backslash or a pipe joined to the next, the page's escapes read as it shows
    them."""
    with open(MANUAL, encoding="utf-8") as manual:
        text = manual.read()
    section = text[text.index("\n.SH EXAMPLES\n"):]
    section = section[:section.index("\n.SH ", 1)]
    examples = []
    for block in re.findall(r"\n\.EX\n(.*?)\n\.EE", section, re.S):
        shown = block.replace("\\-", "-").replace("\\e", "\\")
        commands = []
        for line in shown.splitlines():
            if line.startswith("$ "):
                commands.append(line[2:])
            elif commands and commands[-1].endswith("\\"):
                commands[-1] = commands[-1][:-1] + line.strip()
            elif commands and commands[-1].endswith("|"):
                commands[-1] += " " + line.strip()
        examples.append(commands)
    return examples


# What a command writes into by these options: a file the example must make.
FILE_OPTIONS = ("--svg", "--html", "--trace-events", "--folded", "--save", "-o")


class TheManualsExamples(unittest.TestCase):
    """Each of the manual's examples, with the programs found where they are installed."""

    def test_each_runs_as_written(self):
        examples = manual_examples()
        self.assertGreaterEqual(len(examples), 4)
        for commands in examples:
            with self.subTest(example=commands[-1]):
                if any(" wine " in command for command in commands) and not os.access("/usr/bin/wine", os.X_OK):
                    self.skipTest("Wine is not installed")
                folder = in_a_folder_of_its_own()
                windows = os.path.join(os.path.dirname(os.path.abspath(BUILD_DIR)), "build-windows")
                if any("build-windows/" in command for command in commands):
                    if not os.path.isdir(windows):
                        self.skipTest("make windows has not built build-windows/ beside the build")
                    os.symlink(windows, os.path.join(folder, "build-windows"))
                environment = dict(os.environ, PATH=os.path.abspath(BUILD_DIR) + os.pathsep + os.environ["PATH"])
                finished = subprocess.run(["/bin/sh", "-e", "-c", "\n".join(commands)], cwd=folder, env=environment,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          timeout=RUN_PATIENCE_SECONDS)
                self.assertEqual(finished.returncode, 0, "\n".join(commands) + "\n" + finished.stdout.decode(
                    errors="replace")[-3000:])
                for command in commands:
                    words = command.split()
                    for at, word in enumerate(words[:-1]):
                        if word in FILE_OPTIONS:
                            made = os.path.join(folder, words[at + 1].rstrip(";&|"))
                            self.assertTrue(os.path.isfile(made) and os.path.getsize(made) > 0,
                                            "%s made no %s" % (command, words[at + 1]))


class TheReadmesExamples(unittest.TestCase):
    """Each worked example, as a user on a fresh machine would type it."""

    def setUp(self):
        self.folder = in_a_folder_of_its_own()

    def check(self, first_command, as_root=False, status=0):
        if as_root and os.geteuid() != 0:
            self.skipTest("the README shows this one as root")
        commands, expected = example(first_command)
        finished = subprocess.run(["/bin/sh", "-c", "\n".join(commands)], cwd=self.folder, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=RUN_PATIENCE_SECONDS)
        self.assertEqual(finished.returncode, status, finished.stdout)
        missing = unmatched(expected, finished.stdout)
        self.assertIsNone(missing, "the output does not hold these lines of the README:\n%s\n\nit was:\n%s"
                          % (missing, finished.stdout))

    def test_a_transcript(self):
        self.check("build/thread-exercise < /dev/null | cat > build/transcript.txt")

    def skip_under_thread_sanitizer(self):
        if "thread" in SANITIZE:
            self.skipTest("ThreadSanitizer starts a thread of its own in the programs built here, which the "
                          "example's tables then show")

    def test_a_run_through_a_pipe(self):
        self.skip_under_thread_sanitizer()
        self.check("build/transcript-report --run --turns 0 --slices 12", as_root=True)

    def test_the_reasons_on_a_console(self):
        self.check("build/transcript-report --run --console --slices 8", as_root=True)

    def test_runs_repeated(self):
        self.check("build/transcript-report --run --repeat 3 --console")

    def test_a_run_cut_short(self):
        self.check("build/transcript-report --run --timeout 0.5 --turns 0 --slices 0 -- sh -c 'sleep 5'", status=2)

    def test_any_program(self):
        self.check("head -c 12000000 /dev/urandom | base64 > build/words.txt", as_root=True)

    def test_delays(self):
        self.skip_under_thread_sanitizer()
        self.check("build/transcript-report --run --slices 0 -- build/tests/kept_waiting", as_root=True)

    def test_the_critical_path(self):
        self.check("build/transcript-report --run --slices 0 -- build/tests/critical_chain", as_root=True)

    def test_where_the_threads_waited(self):
        if "address" in SANITIZE:
            self.skipTest("AddressSanitizer's interceptors keep a frame pointer, which /proc does not show of a "
                          "waiting thread: the stacks stop in them, short of the program's own functions")
        self.check("build/transcript-report --run --slices 0 --folded build/waits.folded -- build/tests/waiting_threads")

    def test_who_held_what_they_waited_for(self):
        if "address" in SANITIZE:
            self.skipTest("AddressSanitizer's interceptors keep a frame pointer, which /proc does not show of a "
                          "waiting thread: the stacks stop in them, short of the program's own functions")
        self.check("build/transcript-report --run --slices 0 -- build/tests/holds_locks mutex")

    def test_a_deadlock_attached_to(self):
        if "address" in SANITIZE:
            self.skipTest("AddressSanitizer's interceptors keep a frame pointer, which /proc does not show of a "
                          "waiting thread: the stacks stop in them, short of the program's own functions")
        self.check("build/tests/holds_locks deadlock > /dev/null & sleep 0.5")

    def test_a_process_running_already(self):
        self.check("build/tests/yielding_threads 4 5000 &")

    def test_record_once(self):
        self.check("build/transcript-report --run --console --json --turns all -o build/run.json")


if __name__ == "__main__":
    unittest.main()
