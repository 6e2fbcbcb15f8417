#!/usr/bin/env python3
"""Two loaded wallets survive SIGKILL of the node at random moments, during
start-up loading and while idle: every restart loads both without a warning
and each file passes SQLite's integrity check."""

import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in
from framework.wallets import integrity, make_wallet

KILLS = 6


class WalletCrashTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        for name in ("w1", "w2"):
            code, err = make_wallet(node.datadir, name, "--txs", "2000")
            assert_equal(code, 0, err)
        wallets = node.path("wallets")
        rng = random.Random(int(os.environ.get("WALLET_CRASH_SEED", "4949")))
        args = ["-wallet=w1", "-wallet=w2"]
        outcomes = []
        for i in range(KILLS):
            start = node.log_size()
            node.start(args)
            if i % 2 == 0:
                # During loading: as soon as verification began, after a
                # random further delay within the load.
                node.wait_for_log("Verifying wallet(s)", 60, start)
                time.sleep(rng.uniform(0, 0.3))
                phase = "loading"
            else:
                node.wait_for_rpc()
                node.wait_for_log("init message: Done loading", 60, start)
                log = node.read_log(start)
                assert_in("[w1] Wallet completed loading", log)
                assert_in("[w2] Wallet completed loading", log)
                assert_not_in("[warning]", log)
                time.sleep(rng.uniform(0, 0.5))
                phase = "idle"
            assert_equal(node.stop("sigkill"), -9)
            loaded = "[w2] Wallet completed loading" in node.read_log(start)
            for name in ("w1", "w2"):
                assert_equal(integrity(os.path.join(wallets, name, "wallet.dat")), "ok")
            outcomes.append("%s kill, both loaded before it: %s, integrity ok" % (phase, loaded))
        start = node.log_size()
        node.start(args).wait_for_rpc()
        node.wait_for_log("init message: Done loading", 60, start)
        log = node.read_log(start)
        assert_in("[w1] Wallet completed loading", log)
        assert_in("[w2] Wallet completed loading", log)
        assert_not_in("[warning]", log)
        assert_equal(node.stop(), 0)
        for o in outcomes:
            self.log(o)


if __name__ == "__main__":
    WalletCrashTest().main()
