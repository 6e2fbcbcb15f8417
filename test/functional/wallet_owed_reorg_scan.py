#!/usr/bin/env python3
"""Owed scans while the chain is cut and replaced under them, each scan
held at a named block by the node's test-only holds (-test=hold).

The chain is 190 blocks ten minutes apart. Watch-only wallets of one payee
are imported as of now, so their birth is the tip's time; the reference
wallet of the same descriptors is imported from 0. Block 145 pays the payee
0.3. Each owing wallet aborts a rescanblockchain 150 at its first block and
so owes 150 through 190; all but one are loaded again at tip 159 (block
160 invalidated), where they owe 160 through 190.

- rescanblockchain 0 140 and importdescriptors from 0, held at block 10,
  and the load of the wallet still owing from 150, held at block 155, while
  invalidateblock 153 cuts the chain to 152: each answers success.
- rescanblockchain 0 140 held at block 10 while a branch of 47 blocks from
  152, one minute apart and hours older than the birth time, connects; its
  third block pays the payee 0.5 through generateblock, never in the
  mempool. Its debt is settled: the next load scans nothing.
- Block 145 invalidated takes both payments off the chain; reconsidered,
  it confirms them again in every wallet, the birth time notwithstanding.
Every wallet, and one with the same debt that scanned nothing more, holds
what the reference holds: at the tip, after a clean restart, and after a
kill and a restart."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import Hold, background, wait_until
from framework.wallets import labelled_state, owe_scan, state_summary

ARGS = ["-test=hold", "-fallbackfee=0.0002", "-keypool=10", "-persistmempool=0", "-addresstype=bech32",
        "-changetype=bech32"]
TIP = 190
STEP = 600
OWED_FROM = 150
LOADED_AT = 159
CUT = 153
# To block 199: from 200 on, blocks far ahead of their schedule are slow to make.
BRANCH = 47
PAID_IN_BRANCH = CUT + 2
OLD_PAYMENT = 145
# Cut under a window scan, an import and a load; blocks connected under a
# window scan; the same debt and nothing more.
CUT_WINDOW, CUT_IMPORT, CUT_LOAD, CONNECT_WINDOW, IDLE = "cut_window", "cut_import", "cut_load", "connect_window", "idle"
OWING = [CUT_WINDOW, CUT_IMPORT, CUT_LOAD, CONNECT_WINDOW, IDLE]


class WalletOwedReorgScanTest(FunctionalTest):
    def run_test(self):
        self.node = self.start_node(ARGS)
        self.make_chain()
        self.make_debts()
        self.cut_under_scans()
        self.connect_under_scan()
        self.reconnect_old_block()
        self.compare_everywhere()

    def hold(self, name, height):
        return Hold(self.node.chain_dir, "scan_%s_%d" % (name, height))

    def make_chain(self):
        rpc = self.node.rpc
        self.base = int(time.time()) - (TIP + 10) * STEP
        rpc.setmocktime(self.base)
        rpc.createwallet("miner")
        self.miner = self.node.wallet("miner")
        rpc.createwallet("payee")
        payee = self.node.wallet("payee")
        self.miner_address = self.miner.getnewaddress()
        descriptors = [d for d in payee.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
        self.requests = lambda ts: [{"desc": d["desc"], "range": [0, 9], "internal": d["internal"], "active": True,
                                     "timestamp": ts} for d in descriptors]
        while rpc.getblockcount() < TIP:
            height = rpc.getblockcount() + 1
            rpc.setmocktime(self.base + height * STEP)
            if height == OLD_PAYMENT:
                self.old_payment = self.miner.sendtoaddress(payee.getnewaddress(), 0.3)
            rpc.generatetoaddress(1, self.miner_address)
        self.branch_address = payee.getnewaddress()
        rpc.unloadwallet("payee")
        self.hashes = [rpc.getblockhash(h) for h in range(TIP + 1)]
        rpc.createwallet("ref", True, True)
        ref = self.node.wallet("ref")
        assert all(r["success"] for r in ref.importdescriptors(self.requests(0)))
        assert_equal(ref.getbalances()["mine"]["trusted"], 0.3)

    def make_debts(self):
        rpc = self.node.rpc
        self.log("debts from block %d, then from %d at tip %d" % (OWED_FROM, LOADED_AT + 1, LOADED_AT))
        for name in OWING:
            rpc.createwallet(name, True, True)
            w = self.node.wallet(name)
            assert all(r["success"] for r in w.importdescriptors(self.requests("now")))
            owe_scan(self.node, w, name, OWED_FROM)
            assert_equal(w.getwalletinfo()["txcount"], 0)
            rpc.unloadwallet(name)
        rpc.invalidateblock(self.hashes[LOADED_AT + 1])
        for name in OWING:
            if name != CUT_LOAD:
                rpc.loadwallet(name)

    def cut_under_scans(self):
        rpc = self.node.rpc
        self.log("invalidateblock %d under rescanblockchain 0 140, importdescriptors and a load" % CUT)
        window, imported = self.node.wallet(CUT_WINDOW), self.node.wallet(CUT_IMPORT)
        # Past ten queued notifications a disconnection waits for the queue,
        # which the held load stops: the cut's seven must find it empty, not
        # still behind the thirty-one of the cut to 159.
        rpc.syncwithvalidationinterfacequeue()
        with self.hold(CUT_WINDOW, 10) as held_window, self.hold(CUT_IMPORT, 10) as held_import, \
                self.hold(CUT_LOAD, 155) as held_load:
            scans = [background(lambda: window.rescanblockchain(0, 140)),
                     background(lambda: imported.importdescriptors(self.requests(0)))]
            held_window.wait()
            held_import.wait()
            # Last: a rescan waits for the notifications, which wait behind
            # the held load's wallet lock.
            scans.append(background(lambda: rpc.loadwallet(CUT_LOAD)))
            held_load.wait()
            # Behind the held load's wallet lock, the disconnections wait;
            # the other two scans hear of them while they are held.
            cutter, cut = background(lambda: rpc.invalidateblock(self.hashes[CUT]))
            wait_until(lambda: rpc.getblockcount() == CUT - 1, 60, what="the chain cut to %d" % (CUT - 1))
            held_load.release()
            scans[2][0].join()
            for w in (window, imported):
                wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["height"] == CUT - 1, 60,
                           what="the disconnections in the held scans")
            held_window.release()
            held_import.release()
            for worker, _ in scans:
                worker.join()
            cutter.join()
        assert_equal(cut, {"result": None})
        assert_equal(scans[0][1], {"result": {"start_height": 0, "stop_height": 140}})
        assert "result" in scans[1][1] and all(r["success"] for r in scans[1][1]["result"]), scans[1][1]
        assert "result" in scans[2][1] and scans[2][1]["result"]["name"] == CUT_LOAD, scans[2][1]

    def connect_under_scan(self):
        rpc = self.node.rpc
        self.log("a branch of %d old blocks connects under rescanblockchain 0 140" % BRANCH)
        w = self.node.wallet(CONNECT_WINDOW)
        fork_time = self.base + (CUT - 1) * STEP
        # Made at the fork, of coins mature there.
        payment = self.miner.send({self.branch_address: 0.5}, None, "unset", None, {"add_to_wallet": False})["hex"]
        with self.hold(CONNECT_WINDOW, 10) as hold:
            worker, answer = background(lambda: w.rescanblockchain(0, 140))
            hold.wait()
            for n in range(1, BRANCH + 1):
                rpc.setmocktime(fork_time + 60 * n)
                rpc.generateblock(self.miner_address, [payment] if CUT - 1 + n == PAID_IN_BRANCH else [])
            wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["height"] == CUT - 1 + BRANCH, 60,
                       what="the branch in the held scan")
            hold.release()
            worker.join()
        assert_equal(answer, {"result": {"start_height": 0, "stop_height": 140}})
        self.tip = rpc.getbestblockhash()

    def reconnect_old_block(self):
        rpc = self.node.rpc
        self.log("block %d invalidated and reconsidered" % OLD_PAYMENT)
        rpc.invalidateblock(self.hashes[OLD_PAYMENT])
        rpc.reconsiderblock(self.hashes[OLD_PAYMENT])
        wait_until(lambda: rpc.getbestblockhash() == self.tip, 60, what="the branch back at the tip")
        for name in OWING + ["ref"]:
            w = self.node.wallet(name)
            wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["hash"] == self.tip, 60,
                       what="wallet %s at the tip" % name)

    def compare_everywhere(self):
        ref = labelled_state(self.node.wallet("ref"))
        assert_equal((ref["txcount"], ref["balances"]["trusted"]), (2, 0.8))
        wrong = []
        for when in ("at the tip", "after a clean restart", "after a kill and a restart"):
            if when != "at the tip":
                if when == "after a clean restart":
                    assert_equal(self.node.stop(), 0)
                else:
                    self.node.kill()
                self.node.start().wait_for_rpc()
                start = self.node.log_size()
                for name in OWING + ["ref"]:
                    self.node.rpc.loadwallet(name)
                if when == "after a clean restart":
                    # Settled, the debt left no mark to scan again from.
                    assert "[%s] Rescanning" % CONNECT_WINDOW not in self.node.read_log(start), \
                        "the settled debt of %s scanned again" % CONNECT_WINDOW
            assert_equal(labelled_state(self.node.wallet("ref")), ref)
            for name in OWING:
                got = labelled_state(self.node.wallet(name))
                if got != ref:
                    wrong.append("%s %s: %s" % (name, when, state_summary(got)))
        assert not wrong, "reference %s:\n%s" % (state_summary(ref), "\n".join(wrong))
        assert_equal(self.node.stop(), 0)


if __name__ == "__main__":
    WalletOwedReorgScanTest().main()
