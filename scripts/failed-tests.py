#!/usr/bin/env python3
"""Prints, for each test the last ctest run of a tree failed, the few lines
that say why: a CI log keeps only its end, where ctest's own output of a
failed test is long gone.
Usage: scripts/failed-tests.py BUILD [CTEST_OUTPUT]"""

import os
import re
import sys

TELLING = re.compile(r"Error|error:|Failure|FAILED|SUMMARY|Sanitizer|assert|Timeout|Killed|Expected|Which is|Actual")


def outputs(log):
    """The output of each test in ctest's LastTest.log, by name."""
    found, name, lines = {}, None, None
    for line in log.splitlines():
        m = re.match(r"\d+/\d+ Test: (.+)$", line)
        if m:
            name, lines = m.group(1), None
        elif name and line.startswith("Output:"):
            lines = []
        elif lines is not None and line.startswith("<end of output>"):
            found[name], name, lines = lines, None, None
        elif lines is not None:
            lines.append(line)
    return found


def why(lines):
    """A test's first failed assertion, a Python test's exception, else the
    last lines that name a failure."""
    failures = [i for i, l in enumerate(lines) if re.search(r":\d+: Failure$", l)]
    if failures:
        return lines[failures[0]:failures[0] + 4]
    starts = [i for i, l in enumerate(lines) if l.startswith("Traceback (most recent call last)")]
    if starts:
        end = next((i for i in range(starts[-1] + 1, len(lines)) if not lines[i].startswith((" ", "\t"))),
                   len(lines) - 1)
        return lines[max(starts[-1], end - 2):end + 1]
    telling = [l for l in lines if TELLING.search(l) and not l.startswith(("---", "[  FAILED  ]"))]
    return (telling or lines)[-4:]


def main():
    temporary = os.path.join(sys.argv[1], "Testing", "Temporary")
    try:
        with open(os.path.join(temporary, "LastTestsFailed.log")) as f:
            failed = [l.strip().split(":", 1)[1] for l in f if ":" in l]
        with open(os.path.join(temporary, "LastTest.log"), errors="replace") as f:
            found = outputs(f.read())
    except OSError:
        return
    endings, printed = {}, {}
    if len(sys.argv) > 2:
        # ctest's own output: how each failed test ended and, should the log
        # lack it, what --output-on-failure printed after that line.
        current = None
        with open(sys.argv[2], errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                m = re.search(r"Test +#\d+: (\S+) \.*\*\*\*(.+?)\s+[\d.]+ sec", line)
                if m:
                    endings[m.group(1)] = m.group(2)
                    current = printed.setdefault(m.group(1), [])
                elif re.match(r"\s*(Start +\d+: |\d+/\d+ Test +#)", line):
                    current = None
                elif current is not None:
                    current.append(line)
    for name in failed:
        print("why %s failed (%s):" % (name, endings.get(name, "Failed")))
        for line in why(found.get(name) or printed.get(name) or ["(no output)"]):
            print("  " + line[:200])


if __name__ == "__main__":
    main()
