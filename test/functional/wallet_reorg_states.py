#!/usr/bin/env python3
"""A wallet across chain switches that replace the block of its mined
coinbase C while a payment D, spending C and a coin U, waits in the
mempool. The switch to a branch that confirms D', a spend of U alone, by
preciousblock and by reconnecting to a peer with a longer chain, leaves the
node running with D conflicted. A branch whose coinbase at C's height is C
again leaves D in the mempool and spends the wallet counts: a new payment
from it reaches the mempool, and a later block that conflicts with D is
followed too. After each, at the tip, after a clean restart and after
SIGKILL and a restart, the wallet shows what a copy imported from 0 shows."""

import os
import sys
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import p2pkh_address, pubkey, secret
from framework.mining import mine
from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import wait_until
from framework.wallets import assert_matches_import, assert_matches_import_across_restarts

ARGS = ["-fallbackfee=0.0002"]
SINK = p2pkh_address(pubkey(secret(115)))


def coin_value(w, txid):
    return Decimal(str(w.gettransaction(txid)["details"][0]["amount"]))


class WalletReorgStatesTest(FunctionalTest):
    def run_test(self):
        for what, switch in (("preciousblock to a branch", self.switch_by_precious),
                             ("a peer's longer branch, taken on reconnecting,", self.switch_by_reconnecting)):
            self.conflict_case(what, switch)
        self.returning_coinbase_case()

    def conflict_case(self, what, switch):
        self.log("%s that replaces C's block and confirms D'" % what)
        a, b, w, coins = self.fork(same_coinbase=False, conflict=True)
        switch(a, b)
        self.assert_conflicted(a, w, coins["d"])
        assert_matches_import_across_restarts(a, "w")
        self.stop_nodes(a, b)

    def returning_coinbase_case(self):
        self.log("a branch whose coinbase at C's height is C again: D stays in the mempool")
        a, b, w, coins = self.fork(same_coinbase=True, conflict=False)
        self.switch_by_precious(a, b)
        assert_in(coins["d"], a.rpc.getrawmempool())
        self.log("a payment from there spends D's change and reaches the mempool")
        paid = w.sendtoaddress(SINK, 1)
        assert_in(paid, a.rpc.getrawmempool())
        assert_equal([i["txid"] for i in w.gettransaction(paid, False, True)["decoded"]["vin"]], [coins["d"]])
        assert_matches_import(a, w, "w_copy_paid")
        self.log("a block that conflicts with D is followed")
        conflict = self.spend_alone(a, w, coins["u"])
        b.rpc.sendrawtransaction(conflict)
        block = mine(b, 1)[0]
        assert_equal(a.rpc.submitblock(b.rpc.getblock(block, 0)), None)
        assert_equal(a.rpc.getbestblockhash(), block)
        self.assert_conflicted(a, w, coins["d"])
        assert w.gettransaction(paid)["confirmations"] < 0
        assert_matches_import_across_restarts(a, "w")
        self.stop_nodes(a, b)

    def fork(self, same_coinbase, conflict):
        """Nodes A, with wallet "w", and B, not connected, sharing block 1,
        whose coinbase U pays w. A mines X: C, a coinbase to w, and 99 more;
        D, spending C and U, waits in A's mempool. B mines Y, as long, from
        block 1: at C's height C again (a later time makes it another
        block) or a foreign coinbase, and in its last block D', spending U
        alone, when `conflict`."""
        a = self.start_node(ARGS)
        b = self.start_node(ARGS)
        a.rpc.createwallet("w")
        w = a.wallet("w")
        addr = w.getnewaddress()
        first = a.rpc.generatetoaddress(1, addr)[0]
        assert_equal(b.rpc.submitblock(a.rpc.getblock(first, 0)), None)
        u = a.rpc.getblock(first)["tx"][0]
        c = a.rpc.getblock(a.rpc.generatetoaddress(1, addr)[0])["tx"][0]
        mine(a, 99)

        if same_coinbase:
            b.rpc.setmocktime(a.rpc.getblockheader(a.rpc.getbestblockhash())["time"] + 600)
            y_coinbase = b.rpc.getblock(b.rpc.generatetoaddress(1, addr)[0])["tx"][0]
            assert_equal(y_coinbase, c)
        else:
            mine(b, 1)
        mine(b, 98)
        if conflict:
            b.rpc.sendrawtransaction(self.spend_alone(a, w, u))
        mine(b, 1)

        value = coin_value(w, c) + coin_value(w, u)
        raw = a.rpc.createrawtransaction([{"txid": c, "vout": 0}, {"txid": u, "vout": 0}],
                                         [{SINK: str(value - 3)}, {w.getrawchangeaddress(): "2.9999"}])
        d = a.rpc.sendrawtransaction(w.signrawtransactionwithwallet(raw)["hex"])
        a.rpc.syncwithvalidationinterfacequeue()
        assert_equal(w.gettransaction(d)["confirmations"], 0)
        return a, b, w, {"u": u, "c": c, "d": d}

    def spend_alone(self, a, w, u):
        """U to the wallet again, signed, not sent."""
        value = coin_value(w, u) - Decimal("0.001")
        raw = a.rpc.createrawtransaction([{"txid": u, "vout": 0}], [{w.getnewaddress(): str(value)}])
        return w.signrawtransactionwithwallet(raw)["hex"]

    def switch_by_precious(self, a, b):
        """Gives A all of B's blocks, of equal work, and switches A to them."""
        tip = b.rpc.getbestblockhash()
        for height in range(2, b.rpc.getblockcount() + 1):
            # "inconclusive" while the branch has no more work: stored only.
            a.rpc.submitblock(b.rpc.getblock(b.rpc.getblockhash(height), 0))
        assert a.rpc.getbestblockhash() != tip
        a.rpc.preciousblock(tip)
        assert_equal(a.rpc.getbestblockhash(), tip)

    def switch_by_reconnecting(self, a, b):
        """B's branch one block longer; A takes it from B as a peer."""
        tip = mine(b, 1)[0]
        a.rpc.addnode("127.0.0.1:%d" % b.p2p_port, "onetry")
        wait_until(lambda: a.rpc.getbestblockhash() == tip, what="node A on the peer's chain")

    def assert_conflicted(self, a, w, d):
        a.rpc.syncwithvalidationinterfacequeue()
        assert a.running(), "the node stopped"
        assert_equal(a.rpc.getrawmempool(), [])
        assert w.gettransaction(d)["confirmations"] < 0

    def stop_nodes(self, *nodes):
        for node in nodes:
            assert_equal(node.stop(), 0)


if __name__ == "__main__":
    WalletReorgStatesTest().main()
