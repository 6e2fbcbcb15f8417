#!/usr/bin/env python3
"""veltrix-qt -server shows a wallet holding 30 recent coinbases while one
client unloads and loads it and another invalidates the block 20 below the
tip and reconsiders it: the GUI polls the wallet's balances as it comes and
goes and the chain moves. The process stays up, the main window shows the
wallet again, and the wallet then shows what a copy imported from 0 shows,
at the tip, after a clean restart and after a kill and a restart."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.gui import GuiNode, run_on_display
from framework.mining import mine
from framework.test_framework import FunctionalTest
from framework.wallets import CHURN_ARGS, assert_matches_import_across_restarts, churn_load_and_chain

WALLET = "w"
MAIN_TITLE = r"^Veltrix - %s - \[regtest\]$" % WALLET
COINBASES = 30
LOADS = 150


class GuiLoadReorgTest(FunctionalTest):
    def run_test(self):
        run_on_display(self, self.steps)

    def steps(self):
        gui = GuiNode(0, self.root, self.display, CHURN_ARGS)
        self.nodes.append(gui)
        gui.start().wait_for_rpc(120)
        gui.rpc.createwallet(WALLET)
        self.display.wait_for_window(MAIN_TITLE)
        mine(gui, 100)
        gui.rpc.generatetoaddress(COINBASES, gui.wallet(WALLET).getnewaddress())
        loads, switches = churn_load_and_chain(gui, WALLET, LOADS)
        self.log("%d loads, %d chain switches" % (loads, switches))
        assert gui.running(), "veltrix-qt stopped"
        self.display.wait_for_window(MAIN_TITLE)
        assert_matches_import_across_restarts(gui, WALLET)
        assert gui.stop() == 0


if __name__ == "__main__":
    GuiLoadReorgTest().main()
