#!/usr/bin/env python3
"""veltrix-qt's splash screen on a real display (Xvfb): it shows while the
node starts and goes when the main window comes, Q on it stops the start-up,
and -splash=0 and -min start without it. A banlist file that is a FIFO holds
the start at "Loading banlist…" until the test writes it, so that what is
on screen at that moment is certain."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.gui import GuiNode, run_on_display
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in
from framework.util import release_fifo, wait_until

SPLASH_TITLE = r"^Veltrix \[regtest\]$"
MAIN_TITLE = r"^Veltrix - \[regtest\]$"
HELD_AT = "init message: Loading banlist…"


class GuiSplashTest(FunctionalTest):
    def run_test(self):
        run_on_display(self, self.steps)

    def steps(self):
        self.shown_while_starting()
        self.q_stops_the_start()
        self.suppressed()

    def held_start(self, args=()):
        """A node whose start waits at the banlist until release()."""
        gui = GuiNode(len(self.nodes), self.root, self.display, ["-disablewallet"])
        self.nodes.append(gui)
        os.makedirs(gui.chain_dir, exist_ok=True)
        os.mkfifo(gui.path("banlist.json"))
        gui.start(list(args))
        gui.wait_for_log(HELD_AT, 60)
        return gui

    def release(self, gui):
        release_fifo(gui.path("banlist.json"), b'{"banned_nets": []}')

    @staticmethod
    def message_shown(dump):
        """Whether the start-up message (dark grey) shows along the bottom
        of the splash's dump."""
        rows = dump[2]
        return any(max(row[i:i + 3]) < 100 for row in rows[-30:] for i in range(0, len(row), 3))

    def shown_while_starting(self):
        self.log("the splash shows while the node starts, with its message")
        gui = self.held_start()
        splash = self.display.wait_for_window(SPLASH_TITLE, 30)
        assert_equal(self.display.window_name(splash), "Veltrix [regtest]")
        # Centred on the screen (before a picture, whose wait may move it).
        geometry = self.display.xdotool("getwindowgeometry", splash)
        assert "Position: 272,224" in geometry, geometry
        width, height, _rows = self.display.window_screenshot(splash, os.path.join(self.shots, "gui_splash_window.png"),
                                                              until=self.message_shown)
        assert_equal((width, height), (480, 320))
        width, height, _rows = self.display.screenshot(os.path.join(self.shots, "gui_splash_xvfb.png"))
        assert_equal((width, height), (1024, 768))
        assert not self.display.windows(MAIN_TITLE)

        self.release(gui)
        gui.wait_for_rpc()
        self.display.wait_for_window(MAIN_TITLE, 60)
        wait_until(lambda: not self.display.windows(SPLASH_TITLE), 30, what="the splash gone")
        assert_equal(gui.stop("rpc"), 0)

    def q_stops_the_start(self):
        self.log("Q on the splash stops the start-up: no main window, exit 0")
        gui = self.held_start()
        splash = self.display.wait_for_window(SPLASH_TITLE, 30)
        self.display.key(splash, "q")
        # The splash stays until the node gives up its start.
        assert self.display.windows(SPLASH_TITLE)
        self.release(gui)
        assert_equal(gui.wait_for_exit(60), 0)
        log = gui.read_log()
        assert_in("Shutdown done", log)
        assert_not_in("init message: Done loading", log)

    def suppressed(self):
        for flag in ("-splash=0", "-min"):
            self.log("%s: no splash while the node starts" % flag)
            gui = self.held_start([flag])
            assert not self.display.windows(SPLASH_TITLE), flag
            assert not self.display.windows("Veltrix"), flag
            self.release(gui)
            gui.wait_for_rpc()
            if flag == "-splash=0":
                self.display.wait_for_window(MAIN_TITLE, 60)
            assert not self.display.windows(SPLASH_TITLE), flag
            assert_equal(gui.stop("rpc"), 0)


if __name__ == "__main__":
    GuiSplashTest().main()
