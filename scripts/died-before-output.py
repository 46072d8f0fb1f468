#!/usr/bin/env python3
"""Prints the failed tests of a ctest run that died before their first line.

Usage: died-before-output.py BUILD_DIR

Under Wine a test process now and then ends before it printed anything (an
exit code and no output at all); such a test says nothing about the code and
is worth one more run. A test that printed anything and failed did fail: it
is not listed. One line per test: its name, a tab, and a ctest -R pattern
that matches it alone.
"""
import os
import re
import sys


def failed_names(build):
    path = os.path.join(build, "Testing", "Temporary", "LastTestsFailed.log")
    if not os.path.exists(path):
        return []
    names = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            number, _, name = line.strip().partition(":")
            if name:
                names.append(name)
    return names


def outputs(build):
    """The output of each test in the last run, by name."""
    path = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    found = {}
    section = re.compile(
        r"^\d+/\d+ Test: (?P<name>.+?)\n.*?^Output:\n-+\n(?P<output>.*?)<end of output>",
        re.S | re.M)
    for match in section.finditer(text):
        found[match.group("name")] = match.group("output")
    return found


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    build = sys.argv[1]
    failed = failed_names(build)
    if not failed:
        return 0
    logged = outputs(build)
    for name in failed:
        output = logged.get(name)
        if output is not None and output.strip() == "":
            print(name + "\t^" + re.escape(name) + "$")
    return 0


if __name__ == "__main__":
    sys.exit(main())
