"""Lists the tests of a ctest run that were skipped, with their reasons, then those that failed, with
what each failure said.

A test skips where the platform or the machine cannot do what it needs: ctest lists such a test
among those that "did not run", which reads like a failure. This says what each one is. A failure's
own lines come last, so a log that keeps only its end still says what failed and why.
Usage: test_summary.py JUNIT_FILE (as ctest --output-junit writes it)
"""
import sys
import xml.etree.ElementTree as ElementTree

SKIP_MARK = ": Skipped"
GOOGLETEST_SKIPPED = "[  SKIPPED ]"
FAILURE_MARK = ": Failure"
GOOGLETEST_FAILED = "[  FAILED  ]"
# Python's unittest heads each failure so, and its traceback's frames are indented under it.
UNITTEST_MARKS = ("FAIL: ", "ERROR: ")
UNITTEST_RULE = "-" * 70
UNITTEST_END = "=" * 70
# A failure's message is short; a dump after it (a run's text) is cut.
LINES_PER_FAILURE = 12
# Where a sanitizer's report begins, in a test that it ended.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:")


def reason(output):
    """The text GoogleTest printed after a test's skip mark, on one line."""
    lines = output.splitlines()
    for at, line in enumerate(lines):
        if line.endswith(SKIP_MARK):
            said = []
            for following in lines[at + 1:]:
                if following.startswith(GOOGLETEST_SKIPPED):
                    break
                said.append(following.strip())
            return " ".join(part for part in said if part) or "no reason given"
    return "no reason given"


def failures(output):
    """Each of GoogleTest's failure reports in a test's output, from its mark, cut short; or each of
    unittest's, its heading and what was raised, its traceback aside; or a sanitizer's report, from
    its start; or the output's last lines where there is none of these (a crash, a time-out)."""
    lines = output.splitlines()
    reports = []
    for at, line in enumerate(lines):
        if line.endswith(FAILURE_MARK):
            report = [line]
            for following in lines[at + 1:at + LINES_PER_FAILURE]:
                if following.startswith(GOOGLETEST_FAILED) or following.endswith(FAILURE_MARK):
                    break
                report.append(following)
            reports.append(report)
    if reports:
        return reports
    for at, line in enumerate(lines):
        if line.startswith(UNITTEST_MARKS):
            said = []
            for following in lines[at + 1:]:
                if following == UNITTEST_END:
                    break
                # The traceback's frames come before what was raised; its message may be indented.
                if said or (following and following != UNITTEST_RULE and not following.startswith(("Traceback", " "))):
                    said.append(following)
            reports.append([line] + said[:LINES_PER_FAILURE - 1])
    if reports:
        return reports
    for at, line in enumerate(lines):
        if any(mark in line for mark in SANITIZER_MARKS):
            return [lines[at:at + LINES_PER_FAILURE]]
    return [lines[-LINES_PER_FAILURE:]]


def main():
    cases = list(ElementTree.parse(sys.argv[1]).getroot().iter("testcase"))
    skipped = [(case.get("name"), reason(case.findtext("system-out") or ""))
               for case in cases if case.find("skipped") is not None]
    if skipped:
        print(f"Skipped, not failed: {len(skipped)} {'test' if len(skipped) == 1 else 'tests'}, each for the reason it gives:")
        for name, why in skipped:
            print(f"  {name}: {why}")
    failed = [case for case in cases if case.find("failure") is not None]
    if failed:
        print(f"Failed: {len(failed)} {'test' if len(failed) == 1 else 'tests'}:")
        for case in failed:
            print(f"  {case.get('name')}")
            for report in failures(case.findtext("system-out") or ""):
                for line in report:
                    print(f"    {line}")


if __name__ == "__main__":
    main()
