"""Lists the tests of a ctest run that were skipped, each with the reason its test gave.

A test skips where the platform or the machine cannot do what it needs: ctest lists such a test
among those that "did not run", which reads like a failure. This says what each one is.
Usage: skipped_tests.py JUNIT_FILE (as ctest --output-junit writes it)
"""
import sys
import xml.etree.ElementTree as ElementTree

SKIP_MARK = ": Skipped"
GOOGLETEST_SKIPPED = "[  SKIPPED ]"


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


def main():
    cases = ElementTree.parse(sys.argv[1]).getroot().iter("testcase")
    skipped = [(case.get("name"), reason(case.findtext("system-out") or ""))
               for case in cases if case.find("skipped") is not None]
    if skipped:
        print(f"Skipped, not failed: {len(skipped)} {'test' if len(skipped) == 1 else 'tests'}, each for the reason it gives:")
        for name, why in skipped:
            print(f"  {name}: {why}")


if __name__ == "__main__":
    main()
