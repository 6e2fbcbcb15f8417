#!/usr/bin/env python3
"""SIGKILL of a node just after its reindex has read the block files (the
moment "Reindexing finished" is logged, while the chain is being connected)
loses nothing: every restart without -reindex finds the whole block index,
reaches the old tip and shows the wallet's balances as before, a block mined
afterwards lands after the old ones, and a later -reindex rebuilds all of it."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import OP_TRUE_DESCRIPTOR
from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import wait_until

HEIGHT = 190
KILLS = 3


class NodeReindexKillTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        rpc = node.rpc
        rpc.createwallet("w")
        w = node.wallet("w")
        hashes = rpc.generatetoaddress(HEIGHT, w.getnewaddress())
        balances = w.getbalances()["mine"]
        assert balances["trusted"] > 0, balances
        assert_equal(node.stop(), 0)

        def restarted(args, height, tip):
            """Starts the node and waits until chain and wallet are at `tip`."""
            start = node.log_size()
            node.start(args).wait_for_rpc(120)
            if "-reindex" not in args:
                # Without a reindex the headers come from the index on disk.
                assert_equal(rpc.getblockchaininfo()["headers"], height, "block index lost")
            wait_until(lambda: rpc.getbestblockhash() == tip, 120, what="the chain at height %d" % height,
                       seen=lambda: "height %d" % rpc.getblockcount())
            wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["hash"] == tip, 60,
                       what="the wallet at height %d" % height)
            return start

        outcomes = []
        for i in range(KILLS):
            start = node.log_size()
            node.start(["-reindex", "-wallet=w"])
            node.wait_for_log("Reindexing finished", 120, start)
            assert_equal(node.stop("sigkill"), -9)
            log = node.read_log(start)
            connected = log[log.index("Reindexing finished"):].count("UpdateTip: new best=")
            start = restarted(["-wallet=w"], HEIGHT, hashes[-1])
            assert_in("block tree size = %d" % (HEIGHT + 1), node.read_log(start))
            assert_equal(w.getbalances()["mine"], balances)
            outcomes.append("kill %d after %d blocks connected: height %d and the wallet's balances back" %
                            (i, connected, HEIGHT))
            assert_equal(node.stop(), 0)

        self.log("a block mined afterwards goes after the old ones; -reindex finds them all")
        restarted(["-wallet=w"], HEIGHT, hashes[-1])
        hashes += rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["hash"] == hashes[-1], 60,
                   what="the wallet at the new block")
        balances = w.getbalances()["mine"]
        assert_equal(node.stop(), 0)
        restarted(["-reindex", "-wallet=w"], HEIGHT + 1, hashes[-1])
        assert_equal(self.chain_of(node), hashes)
        assert_equal(w.getbalances()["mine"], balances)
        assert_equal(node.stop(), 0)
        for o in outcomes:
            self.log(o)


if __name__ == "__main__":
    NodeReindexKillTest().main()
