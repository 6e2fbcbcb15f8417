#!/usr/bin/env python3
"""Runs a GUI test binary on the xcb platform under Xvfb with a system tray
(trayer), for the cases that need a real display: under_xvfb.py BINARY
[ARGS...]. Exits 77 (skipped) when Xvfb, xdotool or trayer is missing."""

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
        return subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        display.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
