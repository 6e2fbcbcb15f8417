#!/usr/bin/env python3
"""Runs a GUI test binary on the xcb platform under Xvfb with a system tray
(trayer), for the cases that need a real display: under_xvfb.py BINARY
--gtest_filter=PATTERNS. Each case runs in its own process, as the
application object exists once per process. Exits 77 (skipped) when Xvfb,
xdotool or trayer is missing."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "functional"))

from framework.gui import Display, missing_tools  # noqa: E402


def main():
    if missing_tools() or shutil.which("trayer") is None:
        print("skipped: Xvfb, xdotool or trayer missing")
        return 77
    root = tempfile.mkdtemp(prefix="veltrix_xvfb_")
    display = Display(root)
    try:
        # The tray must own its selection before Qt looks for it.
        display.wait_for_window("^panel$", 30)
        env = display.env()
        env["QT_QPA_PLATFORM"] = "xcb"
        listing = subprocess.run(sys.argv[1:] + ["--gtest_list_tests"], env=env, check=True,
                                 capture_output=True, text=True).stdout
        cases, suite = [], ""
        for line in listing.splitlines():
            if not line.strip():
                continue
            if not line.startswith(" "):
                suite = line.split()[0]
            else:
                cases.append(suite + line.split()[0])
        if not cases:
            print("no case matched")
            return 1
        failed = [case for case in cases
                  if subprocess.run([sys.argv[1], "--gtest_filter=" + case], env=env).returncode != 0]
        print("%d of %d cases failed%s" % (len(failed), len(cases), "".join(" " + c for c in failed)))
        return 1 if failed else 0
    finally:
        display.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
