#!/usr/bin/env python3
"""One client unloads and loads a wallet holding 30 recent coinbases while
another invalidates the block 20 below the tip and reconsiders it, with the
block index and mempool checks on. The node stays up, and the wallet then
shows what a copy imported from 0 shows, at the tip, after a clean restart
and after a kill and a restart."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import mine
from framework.test_framework import FunctionalTest
from framework.wallets import CHURN_ARGS, assert_matches_import_across_restarts, churn_load_and_chain

COINBASES = 30
LOADS = 330


class WalletLoadReorgLoopTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(CHURN_ARGS)
        node.rpc.createwallet("w")
        mine(node, 100)
        node.rpc.generatetoaddress(COINBASES, node.wallet("w").getnewaddress())
        loads, switches = churn_load_and_chain(node, "w", LOADS)
        self.log("%d loads, %d chain switches" % (loads, switches))
        assert node.running(), "the node stopped"
        assert_matches_import_across_restarts(node, "w")
        assert node.stop() == 0


if __name__ == "__main__":
    WalletLoadReorgLoopTest().main()
