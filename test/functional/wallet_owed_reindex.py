#!/usr/bin/env python3
"""The load refusal's advice followed: a wallet that owes a scan over a
block the node cannot read is restarted with the node's block files
rebuilt.

A watch-only wallet imported as of now is paid 0.4 in block 121 and again,
six hours later, in block 157 (tip 170), both two days before the import.
Its rescanblockchain 0 while block 121 is unreadable (one byte of its
header changed in the plain block file) answers that the wallet scans
again from block 121, and its next load is refused with the advice to
restart with -reindex. On a copy of that data directory each, the node
is started with the wallet:
- with -reindex, block 121 repaired;
- with -reindex-chainstate, block 121 repaired;
- with -reindex, block 121 still unreadable, and a peer that has the chain.
Once chain and wallet are back at the tip, after a clean restart and after
a kill and a restart, the wallet holds what a wallet that did the same
rescan with every block readable holds. A copy of the wallet loaded once the
first reindex has reached the tip is whole too."""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.node import outcome
from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import wait_until
from framework.wallets import labelled_state, state_summary

ARGS = ["-fallbackfee=0.0002", "-keypool=10", "-persistmempool=0", "-blocksxor=0", "-addresstype=bech32",
        "-changetype=bech32"]
PAID = (121, 157)
TIP = 170
PAYMENT = 0.4
DAY = 24 * 3600
HOUR = 3600
OWED = "the wallet scans again from block %d when it is next loaded."
UNREADABLE = "Rescan failed. Potentially corrupted data files: " + OWED
REFUSED = ("Failed to rescan the wallet during initialization: block %d could not be read. Restart the node with "
           "-reindex to rebuild its block files.")
READ_ERROR = "Errors in block header at"
# (what, the restart's arguments, block 121 repaired, a peer serves the chain)
ROADS = [
    ("-reindex, block 121 repaired", ["-reindex"], True, False),
    ("-reindex-chainstate, block 121 repaired", ["-reindex-chainstate"], True, False),
    ("-reindex, block 121 unreadable, a peer with the chain", ["-reindex"], False, True),
]


class WalletOwedReindexTest(FunctionalTest):
    def run_test(self):
        self.node = self.start_node(ARGS)
        self.make_history()
        self.make_debt()
        base = self.node.datadir
        copies = []
        for _ in ROADS:
            node = self.add_node(ARGS)
            shutil.copytree(base, node.datadir, dirs_exist_ok=True,
                            ignore=shutil.ignore_patterns("debug.log", "stdout.*", "stderr.*", ".cookie"))
            copies.append(node)
        # The history's node, repaired, is the peer that has the chain.
        self.set_unreadable(self.node, None)
        self.node.start().wait_for_rpc()
        wrong = []
        for (road, args, repaired, peer), node in zip(ROADS, copies):
            self.road(node, road, args, repaired, peer, wrong)
        assert_equal(self.node.stop(), 0)
        assert not wrong, "%d faults (a wallet that did the same rescan with every block readable: %s):\n%s" % (
            len(wrong), state_summary(self.ref), "\n".join(wrong))

    def make_history(self):
        rpc = self.node.rpc
        now = int(time.time())
        rpc.setmocktime(now - 2 * DAY)
        rpc.createwallet("miner")
        miner = self.node.wallet("miner")
        rpc.createwallet("payee")
        payee = self.node.wallet("payee")
        for n, height in enumerate(PAID):
            rpc.setmocktime(now - 2 * DAY + n * 6 * HOUR)
            rpc.generatetoaddress(height - 1 - rpc.getblockcount(), miner.getnewaddress())
            miner.sendtoaddress(payee.getnewaddress(), PAYMENT)
            rpc.generatetoaddress(1, miner.getnewaddress())
        rpc.setmocktime(0)
        self.tip = rpc.generatetoaddress(TIP - rpc.getblockcount(), miner.getnewaddress())[-1]
        self.requests = [{"desc": d["desc"], "range": [0, 9], "internal": d["internal"], "active": True,
                          "timestamp": "now"}
                         for d in payee.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
        rpc.unloadwallet("payee")
        self.raw = bytes.fromhex(rpc.getblock(rpc.getblockhash(PAID[0]), 0))

        w = self.imported("ref")
        assert_equal(w.rescanblockchain(0), {"start_height": 0, "stop_height": TIP})
        self.ref = labelled_state(w)
        assert_equal((self.ref["txcount"], self.ref["balances"]["trusted"]), (len(PAID), PAYMENT * len(PAID)))
        rpc.unloadwallet("ref")
        # Nothing below the tip may be left unflushed for the copies.
        assert_equal(self.node.stop(), 0)
        self.node.start().wait_for_rpc()

    def imported(self, name):
        """A blank watch-only wallet of the payee's descriptors as of now:
        no payment is scanned."""
        self.node.rpc.createwallet(name, True, True)
        w = self.node.wallet(name)
        assert all(r["success"] for r in w.importdescriptors(self.requests))
        assert_equal(w.getwalletinfo()["txcount"], 0)
        return w

    def set_unreadable(self, node, height):
        """Changes the exponent of block 121's target in the block file
        (a target no hash meets), or puts it back (None)."""
        path = node.path("blocks", "blk00000.dat")
        with open(path, "r+b") as f:
            data = f.read()
            at = data.find(self.raw[:75])
            assert at > 0, "block %d not found in %s" % (PAID[0], path)
            f.seek(at + 75)
            f.write(bytes([0x03 if height == PAID[0] else self.raw[75]]))

    def make_debt(self):
        """Wallet "adv" owes a scan from block 121, and its load is refused
        with the advice to reindex; "late" is a copy of it."""
        rpc = self.node.rpc
        self.set_unreadable(self.node, PAID[0])
        w = self.imported("adv")
        start = self.node.log_size()
        assert_equal(outcome(lambda: w.rescanblockchain(0)), (-1, UNREADABLE % PAID[0]))
        assert_in(READ_ERROR, self.node.read_log(start), "block %d read fine: the damage missed it" % PAID[0])
        rpc.unloadwallet("adv")
        answer = outcome(lambda: rpc.loadwallet("adv"))
        assert isinstance(answer, tuple) and REFUSED % PAID[0] in answer[1], answer
        assert_equal(self.node.stop(), 0)
        shutil.copytree(self.node.path("wallets", "adv"), self.node.path("wallets", "late"))

    def at_tip(self, node, names):
        rpc = node.rpc
        wait_until(lambda: rpc.getbestblockhash() == self.tip, 120, what="node %d at the tip" % node.index,
                   seen=lambda: "height %d" % rpc.getblockcount())
        for name in names:
            w = node.wallet(name)
            wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["hash"] == self.tip, 60,
                       what="wallet %s at the tip" % name,
                       seen=lambda: w.getwalletinfo()["lastprocessedblock"])

    def check(self, node, name, when, wrong):
        got = labelled_state(node.wallet(name))
        if got != self.ref:
            wrong.append("%s %s: %s" % (name, when, state_summary(got)))

    def road(self, node, road, args, repaired, peer, wrong):
        self.log("restarted with %s" % road)
        if repaired:
            self.set_unreadable(node, None)
        connect = ["-connect=127.0.0.1:%d" % self.node.p2p_port] if peer else []
        node.start(args + connect + ["-wallet=adv"]).wait_for_rpc(120)
        self.at_tip(node, ["adv"])
        if peer:
            # The damaged block came from the peer, not from the reindex.
            assert_in("received: block", node.read_log())
        self.check(node, "adv", "(%s) at the tip" % road, wrong)
        if node is self.nodes[1]:
            self.log("  a copy of the wallet loaded at the tip")
            node.rpc.loadwallet("late")
            self.check(node, "late", "(loaded once %s reached the tip)" % road, wrong)
        for how in ("stop", "kill"):
            if how == "stop":
                assert_equal(node.stop(), 0)
            else:
                node.kill()
            node.start(["-wallet=adv"]).wait_for_rpc()
            self.at_tip(node, ["adv"])
            self.check(node, "adv", "(%s) after a %s and a restart" % (road, "clean stop" if how == "stop"
                                                                       else "kill"), wrong)
        assert_equal(node.stop(), 0)


if __name__ == "__main__":
    WalletOwedReindexTest().main()
