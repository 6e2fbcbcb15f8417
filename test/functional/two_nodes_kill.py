#!/usr/bin/env python3
"""Node 2 is killed with SIGKILL while it syncs large blocks from node 1,
again and again; each time it comes back without a rebuild on a prefix of
node 1's chain and then reaches node 1's tip."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.chains import MAX_TEST_BLOCKS, feed, large_chain, serves_blocks
from framework.test_framework import FunctionalTest, assert_equal
from framework.util import wait_until

KILLS = 5


class TwoNodesKillTest(FunctionalTest):
    def add_options(self, parser):
        parser.add_argument("--kills", type=int, default=KILLS)

    def run_test(self):
        node1 = self.start_node()
        peer = self.connect_peer(node1)
        assert serves_blocks(peer), "node 1 answers no getdata for its blocks"
        blocks = large_chain(MAX_TEST_BLOCKS)
        hashes = [b.hash_hex() for b in blocks]
        feed(peer, blocks)
        self.wait_for_height(node1, len(blocks), timeout=300)
        peer.close()

        node2 = self.add_node(["-connect=127.0.0.1:%d" % node1.p2p_port])
        outcomes = []
        last = 0
        node2.start().wait_for_rpc(120)
        for kill in range(1, self.options.kills + 1):
            state = {}

            def mid_sync():
                chain = self.chain_of(node2, timeout=10)
                state["h"] = len(chain) if chain is not None else -1
                return state["h"] > last
            wait_until(mid_sync, 120, interval=0.01, what="node 2 to advance")
            if state["h"] >= len(blocks):
                break  # synced before this kill could land
            node2.stop("sigkill")
            start = node2.log_size()
            node2.start().wait_for_rpc(120)
            node2.wait_for_log("Done loading", 60, start=start)
            # The start-up import goes on past "Done loading" and drops the
            # getheaders below; it loads the mempool last.
            wait_until(lambda: node2.rpc.getmempoolinfo()["loaded"], 60, what="node 2's start-up import")
            assert "Please restart with -reindex" not in node2.read_log(start) + node2.read_stderr()
            chain = self.chain_of(node2)
            assert chain is not None
            assert_equal(chain, hashes[:len(chain)], "not a prefix of node 1's chain")
            outcomes.append((kill, state["h"], len(chain)))
            self.log("kill %d at height %d: restarted at height %d, a prefix of node 1's chain" %
                     (kill, state["h"], len(chain)))
            last = max(len(chain), state["h"])
        assert_equal(len(outcomes), self.options.kills, "sync ended before every kill landed")

        self.log("node 2 then reaches node 1's tip")
        assert_equal(self.wait_for_height(node2, len(blocks), timeout=240), hashes)
        assert_equal(node2.stop("rpc"), 0)
        assert_equal(node1.stop("rpc"), 0)


if __name__ == "__main__":
    TwoNodesKillTest().main()
