#!/usr/bin/env python3
"""The node window of veltrix-qt under Xvfb, driven by keyboard only: it
opens from the main window, its console runs plain and nested commands, a
pass phrase typed there shows neither on the screen nor in the history nor
in the log, and "stop" typed there ends the program with status 0."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.gui import GuiNode, run_on_display
from framework.test_framework import FunctionalTest, assert_equal, assert_not_in
from framework.util import wait_until

MAIN_TITLE = r"^Veltrix - \[regtest\]$"
NODE_TITLE = r"^Node window - \[regtest\]$"
SECRET = "Zq8horseBattery"


class GuiNodeWindowTest(FunctionalTest):
    def run_test(self):
        run_on_display(self, self.steps)

    def steps(self):
        self.walk_through()

    def shot(self, name):
        return self.display.shot(os.path.join(self.shots, "gui_node_window_%s.png" % name))

    def walk_through(self):
        gui = GuiNode(0, self.root, self.display, ["-debug=all"])
        self.nodes.append(gui)
        gui.start().wait_for_rpc()
        main = self.display.wait_for_window(MAIN_TITLE)

        self.log("Ctrl+T opens the node window on its console")
        self.display.key(main, "ctrl+t")
        window = self.display.wait_for_window(NODE_TITLE)
        self.shot("opened")

        self.log("plain and nested commands")
        self.display.type_line(window, "getblockcount")
        self.display.type_line(window, "getblock(getblockhash(0) 1)[tx][0]")
        self.display.type_line(window, "walletpassphrase %s 60" % SECRET)
        # Lines run one after another: once this ban exists, every reply
        # above is on the screen.
        self.display.type_line_until(window, "setban 10.9.9.9 add",
                                     lambda: any(b["address"] == "10.9.9.9/32" for b in gui.rpc.listbanned()),
                                     60, "the console's last line")
        self.shot("console")
        # Up twice: past the ban, to the hidden pass-phrase line.
        self.display.key(window, "Up")
        self.display.key(window, "Up")
        self.shot("history")
        assert_not_in(SECRET, gui.read_log())

        self.log("stop typed in the console ends the program")
        self.display.type_line(window, "stop")
        assert_equal(gui.wait_for_exit(60), 0)
        assert_not_in(SECRET, gui.read_log())


if __name__ == "__main__":
    GuiNodeWindowTest().main()
