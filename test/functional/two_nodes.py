#!/usr/bin/env python3
"""Two nodes: they connect over v2, and blocks handed to node 1 reach node 2
with the same hash at every height."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.chains import serves_blocks
from framework.messages import REGTEST_GENESIS_HASH, make_chain
from framework.test_framework import FunctionalTest, assert_equal


class TwoNodesTest(FunctionalTest):
    def run_test(self):
        node1 = self.start_node(["-debug=net"])
        node2 = self.start_node(["-debug=net", "-connect=127.0.0.1:%d" % node1.p2p_port])

        self.log("node 2 connects to node 1 and both speak v2")
        node2.wait_for_log("New manual peer connected: transport: v2", 60)
        node1.wait_for_log("New inbound peer connected: transport: v2", 60)

        peer = self.connect_peer(node1)
        blocks = make_chain(REGTEST_GENESIS_HASH, 0, 25)
        peer.send_blocks(blocks)
        self.wait_for_height(node1, 25)
        assert serves_blocks(peer), "node 1 answers no getdata for its blocks"

        self.log("blocks handed to node 1 reach node 2")
        chain2 = self.wait_for_height(node2, 25)
        assert_equal(chain2, self.chain_of(node1))
        assert_equal(chain2, [b.hash_hex() for b in blocks])
        for node in (node2, node1):
            assert_equal(node.stop("rpc"), 0)


if __name__ == "__main__":
    TwoNodesTest().main()
