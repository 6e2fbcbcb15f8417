#!/usr/bin/env python3
"""The history commands on a pruned node: listsinceblock from a stale block
whose data was pruned fails to read it unless "removed" is left out, and
rescanblockchain refuses a start at or below the prune height."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.chains import padded_chain
from framework.mining import MockClock
from framework.test_framework import FunctionalTest, assert_equal, assert_rpc_error

PRUNED = "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height."


class WalletHistoryPrunedTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-prune=1", "-fastprune"])
        rpc = node.rpc
        blocks = padded_chain()
        for block in blocks:
            rpc.submitblock(block.serialize_with_witness().hex())
        clock = MockClock([node], now=blocks[-1].time)
        rpc.createwallet("w")
        w = node.wallet("w")
        mine_to_wallet = rpc.getdescriptorinfo("addr(%s)" % w.getnewaddress())["descriptor"]
        stale = clock.mine(node, 1, mine_to_wallet)[0]
        rpc.invalidateblock(stale)
        # The last 288 blocks are always kept: the stale one must be older.
        clock.mine(node, 521)
        pruned_to = rpc.pruneblockchain(rpc.getblockcount())
        assert pruned_to > 200, pruned_to

        def wallet_state():
            return w.listtransactions("*", 100000), w.getbalances(), w.listunspent(0), w.listlockunspent()

        self.log("listsinceblock from a pruned stale block")
        before = wallet_state()
        assert_rpc_error(-32603, "Can't read block from disk", w.listsinceblock, stale)
        assert_equal(wallet_state(), before)
        reply = w.listsinceblock(stale, 1, False, False)
        assert_equal(sorted(reply), ["lastblock", "transactions"])
        assert_equal(reply["lastblock"], rpc.getbestblockhash())

        self.log("rescanblockchain below and above the prune height")
        for start in ([], [pruned_to]):
            assert_rpc_error(-1, PRUNED, w.rescanblockchain, *start)
            assert_equal(wallet_state(), before)
        tip = rpc.getblockcount()
        assert_equal(w.rescanblockchain(pruned_to + 1), {"start_height": pruned_to + 1, "stop_height": tip})
        assert_equal(node.stop(), 0)


if __name__ == "__main__":
    WalletHistoryPrunedTest().main()
