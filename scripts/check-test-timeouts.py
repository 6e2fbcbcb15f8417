#!/usr/bin/env python3
"""Fails when a test of the tree has no time-out of its own: one that hangs
would then hold a test run until CI's limit, and the log would not say which.
Usage: scripts/check-test-timeouts.py CTEST BUILD"""

import json
import subprocess
import sys


def main():
    ctest, build = sys.argv[1], sys.argv[2]
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True, timeout=300).stdout
    missing = []
    for test in json.loads(listing)["tests"]:
        # A program the tree did not build stands as one placeholder, which
        # fails at once when run.
        if test["name"].endswith("_NOT_BUILT"):
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if not props.get("TIMEOUT"):
            missing.append(test["name"])
    for name in missing:
        print("no time-out: %s" % name)
    print("check-test-timeouts: %d tests, %d without a time-out" % (len(json.loads(listing)["tests"]), len(missing)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
