#!/usr/bin/env python3
"""Fee estimates over JSON-RPC: estimatesmartfee and estimaterawfee on a
fresh node (errors, targets, modes, thresholds, horizons and the members of
a failed horizon), then after blocks of transactions at one known fee rate
an estimate near that rate and never below the pool's minimums."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import OpTrueWallet
from framework.test_framework import FunctionalTest, assert_equal, assert_rejects_unchanged

TARGET_TEXT = "Invalid conf_target, must be between 1 and 1008"
MODE_TEXT = 'Invalid estimate_mode parameter, must be one of: "unset", "economical", "conservative"'
NO_ESTIMATE = "Insufficient data or no feerate found"
NO_RAW_ESTIMATE = "Insufficient data or no feerate found which meets threshold"
RATE = 20  # tovins per vbyte


class MempoolFeesTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        rpc = node.rpc

        def rejects(code, message, method, *args):
            assert_rejects_unchanged(node, code, message, method, *args)

        self.log("a fresh node has no estimate")
        fresh = rpc.estimatesmartfee(6)
        assert_equal(list(fresh), ["errors", "blocks"])
        assert_equal(fresh, {"errors": [NO_ESTIMATE], "blocks": 0})

        self.log("targets, modes and thresholds")
        for method in ("estimatesmartfee", "estimaterawfee"):
            for target in (0, 1009, -1):
                rejects(-8, TARGET_TEXT, method, target)
            rejects(-1, "JSON integer out of range", method, 2**31)
            for target in (1, 1008):
                rpc.call(method, target)
        for mode in ("CONSERVATIVE", "Economical", "unset", "economical"):
            assert_equal(rpc.estimatesmartfee(2, mode)["blocks"], 0)
        for mode in ("", "fast", "economical "):
            rejects(-8, MODE_TEXT, "estimatesmartfee", 2, mode)
        for threshold in (1.01, -0.1):
            rejects(-8, "Invalid threshold", "estimaterawfee", 6, threshold)
        rejects(-8, TARGET_TEXT, "estimaterawfee", 0, 2)
        for threshold in (0, 1):
            rpc.estimaterawfee(6, threshold)

        self.log("horizons by target, and a failed horizon's members")
        for target, horizons in ((1, ["short", "medium", "long"]), (6, ["short", "medium", "long"]),
                                 (12, ["short", "medium", "long"]), (13, ["medium", "long"]),
                                 (20, ["medium", "long"]), (48, ["medium", "long"]), (49, ["long"]),
                                 (100, ["long"])):
            assert_equal(list(rpc.estimaterawfee(target)), horizons, "target %d" % target)
        failed = rpc.estimaterawfee(6)["short"]
        assert_equal(list(failed), ["decay", "scale", "fail", "errors"])
        assert_equal(failed["errors"], [NO_RAW_ESTIMATE])
        assert_equal(list(failed["fail"]),
                     ["startrange", "endrange", "withintarget", "totalconfirmed", "inmempool", "leftmempool"])

        self.log("blocks of transactions at one fee rate give an estimate near it")
        wallet = OpTrueWallet(node)
        wallet.mine(110)
        fan = wallet.create_tx(fee=100_000, outputs=200)
        wallet.send(fan)
        wallet.mine(1)
        # Spend the fan-out ones only: the wallet's coinbases stay untouched.
        coins = [c for c in wallet.coins if c.txid == fan.txid()]
        for _ in range(12):
            for _ in range(15):
                coin = coins.pop()
                probe = wallet.create_tx(coins=[coin], fee=0)
                wallet.coins = [c for c in wallet.coins if c.txid != probe.txid()]
                wallet.coins.append(coin)
                tx = wallet.create_tx(coins=[coin], fee=RATE * probe.vsize())
                wallet.send(tx, wait=False)
            assert_equal(rpc.getmempoolinfo()["size"], 15)
            wallet.mine(1)
        estimate = rpc.estimatesmartfee(2)
        assert_equal(list(estimate), ["feerate", "blocks"])
        info = rpc.getmempoolinfo()
        assert estimate["feerate"] >= info["mempoolminfee"] and estimate["feerate"] >= info["minrelaytxfee"], estimate
        expected = RATE * 1000 / 1e8
        assert abs(estimate["feerate"] - expected) <= expected / 10, (estimate, expected)
        raw = rpc.estimaterawfee(2)["short"]
        assert_equal(list(raw)[:4], ["feerate", "decay", "scale", "pass"])


if __name__ == "__main__":
    MempoolFeesTest().main()
