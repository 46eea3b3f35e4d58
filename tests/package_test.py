"""The packages as their users get them: the Debian package installed into a throwaway root with
dpkg and used from there, then removed; the Windows zip unpacked and its programs run on Wine. The
packages' folders come from the environment: PACKAGE_DIR and WINDOWS_PACKAGE_DIR."""

import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

PATIENCE_SECONDS = 120


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=PATIENCE_SECONDS, **options)


def only(pattern):
    found = glob.glob(pattern)
    if len(found) != 1:
        raise AssertionError("looked for one %s, found %s" % (pattern, found))
    return found[0]


class TheDebianPackage(unittest.TestCase):
    """Installed with dpkg into a root of its own, which holds nothing but dpkg's database: what dpkg
    unpacks and removes there is what it would on a machine, and the programs run from it."""

    @classmethod
    def setUpClass(cls):
        cls.package = only(os.path.join(os.environ["PACKAGE_DIR"], "thread-exercise_*.deb"))
        cls.root = tempfile.mkdtemp(prefix="thread-exercise-root.")
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"):
            os.makedirs(os.path.join(cls.root, folder))
        open(os.path.join(cls.root, "var/lib/dpkg/status"), "w").close()
        # The root has no libc to depend on: the machine's own serve the programs.
        installed = run(["dpkg", "--root=" + cls.root, "--force-depends", "--force-not-root", "--install",
                         cls.package])
        if installed.returncode != 0:
            raise AssertionError(installed.stdout + installed.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "--field", self.package, name]).stdout.strip()

    def installed(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_is_named_and_versioned_from_the_projects_one_version(self):
        version = run([self.installed("/usr/bin/transcript-report"), "--version"]).stdout.split()[-1]
        self.assertEqual(self.field("Version"), version)
        self.assertEqual(os.path.basename(self.package),
                         "thread-exercise_%s_%s.deb" % (version, self.field("Architecture")))
        self.assertEqual(self.field("Package"), "thread-exercise")
        for library in ("libc6", "libstdc++6"):
            self.assertIn(library, self.field("Depends"))

    def test_holds_the_programs_their_manual_pages_and_the_documents(self):
        listed = run(["dpkg", "--root=" + self.root, "--listfiles", "thread-exercise"]).stdout.split()
        for path in ("/usr/bin/thread-exercise", "/usr/bin/transcript-report",
                     "/usr/share/man/man1/thread-exercise.1.gz", "/usr/share/man/man1/transcript-report.1.gz",
                     "/usr/share/doc/thread-exercise/copyright", "/usr/share/doc/thread-exercise/changelog.gz",
                     "/usr/share/doc/thread-exercise/README.md.gz"):
            self.assertIn(path, listed)
            self.assertTrue(os.path.isfile(self.installed(path)), path)

    def test_its_programs_work_from_where_they_are_installed(self):
        program = run([self.installed("/usr/bin/thread-exercise")], stdin=subprocess.DEVNULL)
        self.assertEqual(program.returncode, 0)
        checked = run([self.installed("/usr/bin/transcript-report"), "--json"], input=program.stdout)
        self.assertEqual(checked.returncode, 0, checked.stdout[:500])
        # --run finds the program beside it.
        traced = run([self.installed("/usr/bin/transcript-report"), "--run", "--json", "--turns", "0"])
        self.assertEqual(traced.returncode, 0, traced.stderr)
        # Its account is on standard error, standard output being the program's.
        self.assertEqual(json.loads(traced.stderr)["run"]["program"], self.installed("/usr/bin/thread-exercise"))

    def test_its_manual_pages_open_with_man(self):
        for page, heading in (("thread-exercise", "THREAD-EXERCISE(1)"), ("transcript-report", "TRANSCRIPT-REPORT(1)")):
            shown = run(["man", "--local-file", self.installed("/usr/share/man/man1/%s.1.gz" % page)],
                        env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertIn(heading, shown.stdout)
            self.assertIn("EXIT STATUS", shown.stdout)

    def test_lintian_finds_no_error(self):
        checked = run(["lintian", "--fail-on", "error", self.package])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_removing_it_takes_everything_away(self):
        root = tempfile.mkdtemp(prefix="thread-exercise-root.")
        self.addCleanup(shutil.rmtree, root, True)
        shutil.copytree(os.path.join(self.root, "var"), os.path.join(root, "var"), dirs_exist_ok=True)
        shutil.copytree(os.path.join(self.root, "usr"), os.path.join(root, "usr"))
        removed = run(["dpkg", "--root=" + root, "--force-not-root", "--purge", "thread-exercise"])
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        left = [os.path.relpath(os.path.join(folder, name), root) for folder, _, names in os.walk(root) for name in names
                if not os.path.join(folder, name).startswith(os.path.join(root, "var"))]
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(os.path.join(root, "usr")), "dpkg left folders of its own making")


class TheWindowsZip(unittest.TestCase):
    """Unpacked as a Windows user would, and its program run from there on Wine."""

    @classmethod
    def setUpClass(cls):
        cls.zip = only(os.path.join(os.environ["WINDOWS_PACKAGE_DIR"], "thread-exercise-*-win32.zip"))
        cls.folder = tempfile.mkdtemp(prefix="thread-exercise-zip.")
        with zipfile.ZipFile(cls.zip) as archive:
            cls.names = archive.namelist()
            archive.extractall(cls.folder)
        cls.top = os.path.join(cls.folder, os.path.basename(cls.zip)[:-len(".zip")])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_holds_the_program_the_checker_a_readme_and_the_license_in_a_folder_named_with_the_version(self):
        top = os.path.basename(self.top)
        self.assertEqual(sorted(self.names), sorted(top + "/" + name for name in
                                                    ("thread-exercise.exe", "transcript-report.exe", "README.txt",
                                                     "LICENSE.txt")))

    def test_its_programs_need_nothing_beside_windows_itself(self):
        # The DLLs each imports, as the cross-compiler's objdump lists them: the kernel's and the C
        # runtime's alone, which every Windows has.
        for program in ("thread-exercise.exe", "transcript-report.exe"):
            listed = run(["i686-w64-mingw32-objdump", "-p", os.path.join(self.top, program)]).stdout
            imported = sorted(re.findall(r"DLL Name: (\S+)", listed))
            self.assertEqual(imported, ["KERNEL32.dll", "msvcrt.dll"], program)

    def test_its_documents_have_windows_line_ends(self):
        for document in ("README.txt", "LICENSE.txt"):
            with open(os.path.join(self.top, document), "rb") as text:
                content = text.read()
            self.assertGreater(content.count(b"\r\n"), 10, document)
            self.assertEqual(content.count(b"\n"), content.count(b"\r\n"), document)
        with open(os.path.join(self.top, "README.txt"), "rb") as text:
            readme = text.read()
        for command in (b"thread-exercise.exe < NUL > transcript.txt", b"transcript-report.exe transcript.txt",
                        b"transcript-report.exe --svg transcript.svg transcript.txt"):
            self.assertIn(command, readme)

    def test_its_program_runs_from_where_it_was_unpacked(self):
        # Bytes, not text: the program's line ends are the thing to see.
        program = subprocess.run(["wine", os.path.join(self.top, "thread-exercise.exe")], stdin=subprocess.DEVNULL,
                                 capture_output=True, cwd=self.top, timeout=PATIENCE_SECONDS)
        self.assertEqual(program.returncode, 0, program.stderr[-500:])
        self.assertTrue(program.stdout.startswith(b"Hello, KESTIV World!!\r\n"))
        checked = subprocess.run([os.environ["TRANSCRIPT_REPORT"], "--json"], input=program.stdout,
                                 capture_output=True, timeout=PATIENCE_SECONDS)
        self.assertEqual(checked.returncode, 0, checked.stdout[:500])
        self.assertEqual(json.loads(checked.stdout)["totals"]["launch_notices"], 5)

    def test_its_checker_reads_a_transcript_made_there_as_its_readme_says(self):
        # The README's two commands, as the console runs them, in the unpacked folder.
        made = subprocess.run(["wine", "cmd", "/c", "thread-exercise.exe < NUL > transcript.txt"],
                              stdin=subprocess.DEVNULL, capture_output=True, cwd=self.top, timeout=PATIENCE_SECONDS)
        self.assertEqual(made.returncode, 0, made.stderr[-500:])
        checked = subprocess.run(["wine", "cmd", "/c", "transcript-report.exe --json transcript.txt"],
                                 stdin=subprocess.DEVNULL, capture_output=True, cwd=self.top,
                                 timeout=PATIENCE_SECONDS)
        self.assertEqual(checked.returncode, 0, checked.stderr[-500:])
        account = json.loads(checked.stdout)
        self.assertTrue(account["sound"])
        self.assertEqual(account["totals"]["launch_notices"], 5)
        os.remove(os.path.join(self.top, "transcript.txt"))


if __name__ == "__main__":
    unittest.main()
