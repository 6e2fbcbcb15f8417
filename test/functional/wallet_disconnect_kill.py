#!/usr/bin/env python3
"""A node killed while a wallet applies the disconnection of block X, which
holds the wallet's coinbase and a payment T to it, between the writes of
its best-block record and of what X took off the chain (-test=hold). The
chain state on disk still ends at X, so the node comes back on X. The
wallet then shows what a copy of it imported from 0 shows: the coinbase
and T confirmed in X, at the tip, after a clean restart and after a kill
and a restart."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal
from framework.util import Hold, wait_until
from framework.wallets import assert_matches_import_across_restarts

ARGS = ["-test=hold", "-fallbackfee=0.0002", "-persistmempool=0"]


class WalletDisconnectKillTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(ARGS)
        rpc = node.rpc
        rpc.createwallet("miner")
        miner = node.wallet("miner")
        rpc.generatetoaddress(101, miner.getnewaddress())
        rpc.createwallet("w")
        w = node.wallet("w")
        address = w.getnewaddress()
        paid = miner.send({address: 0.7}, None, "unset", None, {"add_to_wallet": False})["hex"]
        x = rpc.generateblock(address, [paid])["hash"]
        wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["hash"] == x, what="the wallet at X")
        assert_equal(w.getbalances()["mine"]["immature"], 20)
        # X and everything before it on disk.
        rpc.gettxoutsetinfo()
        with Hold(node.chain_dir, "disconnect_w") as hold:
            rpc.invalidateblock(x)
            hold.wait()
            node.kill()
        node.start().wait_for_rpc()
        assert_equal(rpc.getbestblockhash(), x)
        rpc.loadwallet("w")
        assert_matches_import_across_restarts(node, "w")
        assert_equal(node.wallet("w").getbalances()["mine"]["immature"], 20)
        assert_equal(node.stop(), 0)


if __name__ == "__main__":
    WalletDisconnectKillTest().main()
