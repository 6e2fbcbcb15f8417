#!/usr/bin/env python3
"""rescanblockchain while the chain switches under it. Twenty-five payments
of a wallet to itself are confirmed in block B and, on a longer branch, in
B'. A scan is held (-test=hold) after it has read the block at their height
and before it writes their states; meanwhile invalidateblock or
reconsiderblock moves the payments to the other branch's block or back to
the mempool, and the wallet follows. Let go, the scan writes nothing from
the block that left the wallet's chain and follows the chain to its tip,
answering success: the node keeps running, and at the tip, after a clean
restart and after SIGKILL and a restart the wallet shows what a copy
imported from 0 shows."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import mine
from framework.test_framework import FunctionalTest, assert_equal
from framework.util import Hold, background
from framework.wallets import assert_matches_import, assert_matches_import_across_restarts

ARGS = ["-test=hold", "-fallbackfee=0.0002"]
PAYMENTS = 25


class WalletReorgRescanTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(ARGS)
        rpc = node.rpc
        rpc.createwallet("w")
        w = node.wallet("w")
        rpc.generatetoaddress(PAYMENTS + 101, w.getnewaddress())
        paid = [w.sendtoaddress(w.getnewaddress(), 1) for _ in range(PAYMENTS)]
        assert_equal(sorted(rpc.getrawmempool()), sorted(paid))
        b = mine(node, 1)[0]
        height = rpc.getblockcount()
        rpc.invalidateblock(b)
        # Another coinbase: the same block again would be B, invalid.
        b_prime = mine(node, 1, "raw(51)")[0]
        mine(node, 2)
        assert_equal(sorted(rpc.getblock(b_prime)["tx"][1:]), sorted(paid))
        rpc.reconsiderblock(b)
        assert_equal(rpc.getblockhash(height), b_prime)

        # The block the held scan has read, what moves the chain meanwhile,
        # and where the payments are then.
        cases = [
            ("B' left for B", b_prime, lambda: rpc.invalidateblock(b_prime), b),
            ("B left for B'", b, lambda: rpc.reconsiderblock(b_prime), b_prime),
            ("B' left for the mempool", b_prime, lambda: (rpc.invalidateblock(b_prime), rpc.invalidateblock(b)),
             None),
        ]
        for i, (name, scanned, move, where) in enumerate(cases):
            self.log("a scan held at %s" % name)
            assert_equal(rpc.getblockhash(height), scanned)
            with Hold(node.chain_dir, "scan_block") as hold:
                scanner, outcome = background(lambda: w.rescanblockchain(height))
                hold.wait()
                move()
                rpc.syncwithvalidationinterfacequeue()
                hold.release()
                scanner.join()
            assert node.running(), "the node stopped"
            # A block the chain took away is no corrupted data: the scan
            # follows the chain to its tip.
            assert "result" in outcome, outcome
            assert_equal(outcome["result"]["stop_height"], rpc.getblockcount())
            for txid in paid:
                assert_equal(w.gettransaction(txid).get("blockhash"), where)
            assert_matches_import(node, w, "w_copy_%d" % i)
        rpc.reconsiderblock(b)
        rpc.reconsiderblock(b_prime)
        assert_equal(rpc.getblockhash(height), b_prime)

        self.log("across a clean restart and SIGKILL")
        assert_matches_import_across_restarts(node, "w")
        assert_equal(node.stop(), 0)


if __name__ == "__main__":
    WalletReorgRescanTest().main()
