#!/usr/bin/env python3
"""getdeploymentinfo over the daemon: a buried deployment moved by
-testactivationheight; testdummy walked from defined through started (with
its statistics and signalling string, and `possible` turning false),
locked_in and active over 576 blocks on the mock clock, with signalling set
through -blockversion; a failed and a never-active deployment from
-vbparams; a side-branch block judged on its own ancestry; REST beside it."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import make_block
from framework.mining import MockClock, mine
from framework.state import assert_error_table
from framework.test_framework import FunctionalTest, assert_equal, assert_not_in, assert_order

PERIOD = 144
THRESHOLD = 108
NO_SIGNAL = "-blockversion=%d" % 0x20000000
BURIED = ["bip34", "bip66", "bip65", "csv", "segwit"]


class BlockchainDeploymentsTest(FunctionalTest):
    def info(self, node, height=None):
        if height is None:
            return node.rpc.getdeploymentinfo()
        return node.rpc.getdeploymentinfo(node.rpc.getblockhash(height))

    def dummy(self, node, height=None):
        return self.info(node, height)["deployments"]["testdummy"]

    def restart(self, node, args, clock):
        node.stop("rpc")
        # The chain's times run ahead of the real clock.
        node.start(args + ["-mocktime=%d" % clock.now]).wait_for_rpc()

    def assert_started(self, dep, elapsed, count, signalling, possible=True):
        assert_equal(list(dep), ["type", "active", "bip9"])
        assert_equal(dep["active"], False)
        bip9 = dep["bip9"]
        assert_equal(list(bip9), ["bit", "start_time", "timeout", "min_activation_height", "status", "since",
                                  "status_next", "statistics", "signalling"])
        assert_equal((bip9["bit"], bip9["status"], bip9["since"]), (28, "started", PERIOD))
        assert_equal(list(bip9["statistics"]), ["period", "elapsed", "count", "threshold", "possible"])
        assert_equal(bip9["statistics"], {"period": PERIOD, "elapsed": elapsed, "count": count,
                                          "threshold": THRESHOLD, "possible": possible})
        assert_equal(bip9["signalling"], signalling)

    def run_test(self):
        node = self.start_node(["-testactivationheight=csv@10", "-rest"])
        clock = MockClock([node])

        self.log("a buried deployment applies from the block before its height")
        mine(node, 143)
        for height, active in ((8, False), (9, True), (10, True)):
            csv = self.info(node, height)["deployments"]["csv"]
            assert_equal(list(csv), ["type", "active", "height"])
            assert_equal(csv, {"type": "buried", "active": active, "height": 10})

        self.log("defined, then started with the miner signalling")
        tip = self.info(node)
        assert_equal(list(tip), ["hash", "height", "script_flags", "deployments"])
        assert_equal((tip["hash"], tip["height"]), (node.rpc.getbestblockhash(), 143))
        assert_equal(list(tip["deployments"]), BURIED + ["testdummy", "taproot"])
        assert all(isinstance(flag, str) for flag in tip["script_flags"]) and tip["script_flags"], tip
        defined = tip["deployments"]["testdummy"]
        assert_equal(defined, {"type": "bip9", "active": False, "bip9": {
            "start_time": 0, "timeout": 9223372036854775807, "min_activation_height": 0, "status": "defined",
            "since": 0, "status_next": "started"}})
        assert_equal(node.rest.get_json("/rest/deploymentinfo.json"), tip)
        clock.mine(node, 7)  # 144..150
        self.assert_started(self.dummy(node, 144), 1, 1, "#")
        self.assert_started(self.dummy(node), 7, 7, "#" * 7)
        taproot = tip["deployments"]["taproot"]
        assert_equal((taproot["active"], taproot["height"], taproot["bip9"]["status"]), (True, 0, "active"))

        self.log("a side-branch block is judged on its own ancestry")
        fork = node.rpc.getblockhash(145)
        side = make_block(fork, 146, node.rpc.getblockheader(fork)["time"] + 1)  # does not signal
        assert_equal(node.rpc.submitblock(side.serialize_with_witness().hex()), "inconclusive")
        side_info = node.rpc.getdeploymentinfo(side.hash_hex())
        assert_equal((side_info["hash"], side_info["height"]), (side.hash_hex(), 146))
        self.assert_started(side_info["deployments"]["testdummy"], 3, 2, "##-")
        self.assert_started(self.dummy(node, 146), 3, 3, "###")
        assert_equal(node.rest.get_json("/rest/deploymentinfo/%s.json" % side.hash_hex()), side_info)

        self.log("blocks that do not signal: possible turns false after period - threshold of them")
        self.restart(node, [NO_SIGNAL], clock)
        clock.mine(node, 37)  # 151..187
        self.assert_started(self.dummy(node, 186), 43, 7, "#" * 7 + "-" * 36, possible=True)
        self.assert_started(self.dummy(node, 187), 44, 7, "#" * 7 + "-" * 37, possible=False)

        self.log("the next period signals throughout: locked_in, then active")
        self.restart(node, [], clock)
        clock.mine(node, 287 - 187)
        self.assert_started(self.dummy(node, 287), PERIOD, 7 + 100, "#" * 7 + "-" * 37 + "#" * 100, possible=False)
        assert_equal(self.dummy(node, 287)["bip9"]["status_next"], "started")
        clock.mine(node, PERIOD)  # 288..431
        at = self.dummy(node, 431)["bip9"]
        assert_equal((at["status"], at["since"], at["status_next"], at["statistics"]["count"]),
                     ("started", PERIOD, "locked_in", PERIOD))
        clock.mine(node, PERIOD)  # 432..575
        locked = self.dummy(node, 432)
        assert_equal(locked["active"], False)
        assert_not_in("height", locked)
        assert_equal(list(locked["bip9"]["statistics"]), ["period", "elapsed", "count"])
        assert_equal(locked["bip9"]["statistics"], {"period": PERIOD, "elapsed": 1, "count": 1})
        assert_equal((locked["bip9"]["status"], locked["bip9"]["since"], locked["bip9"]["signalling"]),
                     ("locked_in", 432, "#"))
        last_locked = self.dummy(node, 575)
        assert_equal(list(last_locked), ["type", "height", "active", "bip9"])
        assert_equal((last_locked["height"], last_locked["active"], last_locked["bip9"]["status_next"]),
                     (576, True, "active"))
        clock.mine(node, 1)
        active = self.dummy(node)
        assert_equal(active, {"type": "bip9", "height": 576, "active": True, "bip9": {
            "start_time": 0, "timeout": 9223372036854775807, "min_activation_height": 0, "status": "active",
            "since": 576, "status_next": "active"}})
        assert_equal(node.rest.get_json("/rest/deploymentinfo.json"), self.info(node))

        self.log("errors")
        assert_error_table(node, [
            (-5, "Block not found", "getdeploymentinfo", "11" * 32),
            (-8, "blockhash must be of length 64 (not 3, for 'abc')", "getdeploymentinfo", "abc"),
            (-8, "blockhash must be hexadecimal string (not '%s')" % ("z" * 64), "getdeploymentinfo", "z" * 64),
            (-3, None, "getdeploymentinfo", 5),
        ])
        assert_order(node.rpc.help("getdeploymentinfo"), [
            "Returns an object containing various state info regarding deployments of consensus changes.",
            "The block hash at which to query deployment state", "requested block hash (or tip)",
            "requested block height (or tip)", "script verify flags for the block", "name of the deployment",
            "one of \"buried\", \"bip9\"", "true if the rules are enforced for the mempool and the next block",
            "status of bip9 softforks (only for \"bip9\" type)", "the minimum median time past of a block at which "
            "the bit gains its meaning", "numeric statistics about signalling for a softfork (only for \"started\" "
            "and \"locked_in\" status)", "the length in blocks of the signalling period",
            "indicates blocks that signalled with a # and blocks that did not with a -", "Examples:",
            "getdeploymentinfo"])
        node.stop("rpc")

        self.log("-vbparams: a timeout that fails the deployment, and a start that never comes")
        failing = self.start_node(["-vbparams=testdummy:0:1", NO_SIGNAL])
        mine(failing, 199)
        MockClock([failing]).mine(failing, 89)  # 200..288
        assert_equal(self.dummy(failing, 287)["bip9"]["status_next"], "failed")
        assert_equal(self.dummy(failing), {"type": "bip9", "active": False, "bip9": {
            "start_time": 0, "timeout": 1, "min_activation_height": 0, "status": "failed", "since": 288,
            "status_next": "failed"}})
        never = self.start_node(["-vbparams=testdummy:-2:-2"])
        assert_equal(list(self.info(never)["deployments"]), BURIED + ["taproot"])


if __name__ == "__main__":
    BlockchainDeploymentsTest().main()
