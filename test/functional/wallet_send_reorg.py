#!/usr/bin/env python3
"""Sends while the tip moves. A send whose only coin is unconfirmed change,
held after the wallet listed and priced its coins, while invalidateblock
puts the change's grandparent back into the mempool: the send prices the
coin again and pays for both ancestors, rather than trusting the price it
listed. Then a storm: 240 one-coin outputs of six sendmany calls at 1
tovin/vB, confirmed in one block, whose block one client flips out and back
while three others send at 1, 2 and 80 tovin/vB. Every send succeeds or
fails with a plain error, and the node stops cleanly."""

import os
import sys
import threading
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import mine
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal
from framework.util import Hold, background

FLIPS = 40
SENDS = 25
# Plain refusals a send may meet while its coins move under it.
REFUSALS = ("Insufficient funds", "The unconfirmed inputs' ancestors kept changing",
            "Unconfirmed UTXOs are available, but spending them creates a chain",
            "too many unconfirmed transactions in cluster")


def package_rate(rpc, txid):
    """tovins per vbyte of the transaction with its mempool ancestors, and
    their count."""
    entry = rpc.getmempoolentry(txid)
    return Decimal(str(entry["fees"]["ancestor"])) * 10**8 / entry["ancestorsize"], entry["ancestorcount"]


def send(wallet, address, fee_rate):
    """One coin to address; lock time 0, so that a block taken away cannot
    leave the transaction non-final."""
    return wallet.call_named("send", outputs={address: 1}, fee_rate=fee_rate, options={"locktime": 0})["txid"]


class WalletSendReorgTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-test=hold", "-rpcthreads=8", "-fallbackfee=0.0002", "-persistmempool=0"])
        self.node = node
        rpc = node.rpc
        rpc.createwallet("miner")
        self.miner = node.wallet("miner")
        rpc.generatetoaddress(110, self.miner.getnewaddress())
        self.held_send()
        self.storm()
        assert_equal(node.stop("rpc"), 0)

    def held_send(self):
        node = self.node
        rpc = node.rpc
        self.log("a send held after listing its coins, while their grandparent leaves its block, pays for it")
        rpc.createwallet("w")
        w = node.wallet("w")
        self.miner.sendtoaddress(w.getnewaddress(), 10)
        mine(node, 1)
        # The grandparent, the wallet's own at 1 tovin/vB, alone in block b.
        grandparent = w.call_named("sendall", recipients=[w.getnewaddress()], fee_rate=1)["txid"]
        b = mine(node, 1)[0]
        assert_equal(rpc.getblock(b)["tx"][1:], [grandparent])
        # The parent, at 1 tovin/vB, leaves change as the wallet's only coin.
        pay_to = self.miner.getnewaddress()
        parent = send(w, pay_to, 1)
        assert_equal(len(w.listunspent(0)), 1)
        with Hold(node.chain_dir, "coins_listed") as hold:
            sender, sent = background(lambda: send(w, pay_to, 80))
            hold.wait()
            rpc.invalidateblock(b)
            assert grandparent in rpc.getrawmempool()
            hold.release()
            sender.join()
        assert "result" in sent, sent
        assert_equal(rpc.getmempoolentry(sent["result"])["depends"], [parent])
        rate, count = package_rate(rpc, sent["result"])
        assert_equal(count, 3)
        assert rate >= 80, rate
        rpc.reconsiderblock(b)

    def storm(self):
        node = self.node
        rpc = node.rpc
        self.log("%d flips of a block of 240 one-coin outputs beside three senders of %d sends" % (FLIPS, SENDS))
        rpc.createwallet("s")
        s = node.wallet("s")
        self.miner.sendtoaddress(s.getnewaddress(), 300)
        mine(node, 1)
        for _ in range(6):
            s.call_named("sendmany", amounts={s.getnewaddress(): 1 for _ in range(40)}, fee_rate=1)
        funded = mine(node, 1)[0]
        assert_equal(len(rpc.getblock(funded)["tx"]), 7)
        failures = []
        done = threading.Event()

        def flipper():
            try:
                for _ in range(FLIPS):
                    if done.is_set():
                        return
                    rpc.invalidateblock(funded)
                    rpc.reconsiderblock(funded)
            except (OSError, RPCError) as e:
                failures.append("flipper: %r" % e)

        def sender(rates):
            address = self.miner.getnewaddress()
            try:
                for i in range(SENDS):
                    try:
                        s.call_named("sendtoaddress", address=address, amount=0.1, fee_rate=rates[i % len(rates)])
                    except RPCError as e:
                        if not any(r in e.error["message"] for r in REFUSALS):
                            raise
            except (OSError, RPCError) as e:
                failures.append("sender: %r" % e)

        senders = [threading.Thread(target=sender, args=(rates,)) for rates in ([1], [2], [80])]
        flip = threading.Thread(target=flipper)
        for t in senders + [flip]:
            t.start()
        for t in senders:
            t.join()
        done.set()
        flip.join()
        assert_equal(failures, [])
        rpc.reconsiderblock(funded)
        assert_equal(rpc.getblockheader(funded)["confirmations"] > 0, True)


if __name__ == "__main__":
    WalletSendReorgTest().main()
