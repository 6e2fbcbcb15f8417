#!/usr/bin/env python3
"""Wallets loaded on a chain cut below their best-block record, changed
there, and loaded again once the blocks are back.

The chain is 116 blocks ten minutes apart: block 111 pays the payee a
coinbase, block 113 a payment P of 1.0 from the miner. Watch-only wallets
of the payee's descriptors hold both, with three kinds of record: plain
(imported from 0), owed by a rescanblockchain held at block 114 and
aborted, and owed by an import from 0 aborted there. invalidateblock 111
cuts the chain to 110. Then, for each kind:

- abandon: loaded on the cut chain, where the coinbase and P have no
  block (P, locked to a later height, stays out of the mempool), the
  coinbase is abandoned;
- conflict: a branch of two blocks is mined, the first spending P's input
  elsewhere; a load's scan takes P off as conflicted.

One wallet of each is unloaded before the blocks return; another is on the
node when it is killed (a conflict wallet in its load's scan, held at the
branch's second block). Started again, the old blocks back, every wallet
holds what a wallet imported from 0 holds: at the tip, after a clean
restart and after a kill and a restart.

Then the same by a crash: a wallet paid a coinbase in block 21 of 26 owes a
scan from block 24; the node is killed before its chain state is flushed
and comes back on genesis. The wallet is loaded there and the coinbase
abandoned; unloaded, the 26 blocks come back through submitblock, and the
wallet holds what an import from 0 holds."""

import contextlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import Hold, background, wait_until
from framework.wallets import labelled_state, owe_scan, state_summary

ARGS = ["-test=hold", "-fallbackfee=0.0002", "-keypool=10", "-persistmempool=0", "-addresstype=bech32",
        "-changetype=bech32"]
STEP = 600
TIP = 116
COINBASE = 111
PAID = 113
OWED = 114
CUT = 111
KINDS = ["plain", "rescan", "import"]
CHANGES = ["abandon", "conflict"]
RETURNS = ["unloaded", "killed"]
NAMES = ["%s_%s_%s" % (k, c, r) for k in KINDS for c in CHANGES for r in RETURNS]
# The crash road.
CRASH_TIP = 26
CRASH_COINBASE = 21
CRASH_OWED = 24


class WalletLoadCutTest(FunctionalTest):
    def run_test(self):
        self.wrong = []
        self.node = self.start_node(ARGS)
        self.make_chain()
        # The kills below must not take blocks the node never flushed.
        assert_equal(self.node.stop(), 0)
        self.node.start().wait_for_rpc()
        self.make_wallets()
        self.cut_and_abandon()
        self.branch_and_conflict()
        self.blocks_back()
        self.compare_everywhere()
        assert_equal(self.node.stop(), 0)
        self.crash_road()
        assert not self.wrong, "\n".join(self.wrong)

    # -- the chain and the wallets ----------------------------------------------
    def payee_requests(self, node):
        rpc = node.rpc
        rpc.createwallet("payee")
        payee = node.wallet("payee")
        addresses = [payee.getnewaddress(), payee.getnewaddress()]
        descriptors = [d for d in payee.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
        rpc.unloadwallet("payee")
        return addresses, lambda ts: [{"desc": d["desc"], "range": [0, 9], "internal": d["internal"],
                                       "active": True, "timestamp": ts} for d in descriptors]

    def make_chain(self):
        rpc = self.node.rpc
        self.base = int(time.time()) - (TIP + 10) * STEP
        rpc.setmocktime(self.base)
        rpc.createwallet("miner")
        self.miner = self.node.wallet("miner")
        self.miner_address = self.miner.getnewaddress()
        self.addresses, self.requests = self.payee_requests(self.node)
        for height in range(1, TIP + 1):
            rpc.setmocktime(self.base + height * STEP)
            if height == PAID:
                # Block 1's coinbase, which a branch at CUT can spend too.
                first = rpc.getblock(rpc.getblockhash(1), 2)["tx"][0]
                self.spent = ({"txid": first["txid"], "vout": 0}, first["vout"][0]["value"])
                self.payment = self.miner.send({self.addresses[1]: 1.0}, None, "unset", None,
                                               {"inputs": [self.spent[0]], "add_inputs": False})["txid"]
            rpc.generatetoaddress(1, self.addresses[0] if height == COINBASE else self.miner_address)
        self.hashes = [rpc.getblockhash(h) for h in range(TIP + 1)]
        self.coinbase = rpc.getblock(self.hashes[COINBASE])["tx"][0]
        assert_in(self.payment, rpc.getblock(self.hashes[PAID])["tx"])

    def make_wallets(self):
        rpc = self.node.rpc
        self.log("wallets of the payee: plain records, and owed from block %d" % OWED)
        for name in NAMES:
            kind = name.split("_")[0]
            rpc.createwallet(name, True, True)
            w = self.node.wallet(name)
            if kind == "import":
                with Hold(self.node.chain_dir, "scan_%s_%d" % (name, OWED)) as hold:
                    worker, answer = background(lambda: w.importdescriptors(self.requests(0)))
                    hold.wait()
                    w.abortrescan()
                    hold.release()
                    worker.join()
                assert_equal(answer.get("error", (0, answer))[1], "Rescan aborted by user.")
            else:
                assert all(r["success"] for r in w.importdescriptors(self.requests(0)))
                if kind == "rescan":
                    owe_scan(self.node, w, name, OWED)
            assert_equal(w.getwalletinfo()["txcount"], 2)
            rpc.unloadwallet(name)

    def restart(self):
        """Starts the node again after a kill, the holds it left removed."""
        for name in os.listdir(self.node.chain_dir):
            if name.startswith("hold_"):
                os.unlink(self.node.path(name))
        self.node.start().wait_for_rpc()

    def cut(self):
        """The chain cut to block CUT - 1, whatever a kill took."""
        rpc = self.node.rpc
        if rpc.getblockcount() >= CUT and rpc.getblockhash(CUT) == self.hashes[CUT]:
            rpc.invalidateblock(self.hashes[CUT])
        assert_equal(rpc.getbestblockhash(), self.hashes[CUT - 1])

    def cut_and_abandon(self):
        rpc = self.node.rpc
        self.log("invalidateblock %d: the coinbase abandoned on the cut chain" % CUT)
        self.cut()
        for name in NAMES:
            if "_abandon_" not in name:
                continue
            rpc.loadwallet(name)
            w = self.node.wallet(name)
            assert_equal(w.gettransaction(self.coinbase)["confirmations"], 0)
            w.abandontransaction(self.coinbase)
            if name.endswith("_unloaded"):
                rpc.unloadwallet(name)
        self.node.kill()
        self.restart()

    def branch_and_conflict(self):
        rpc = self.node.rpc
        self.log("a branch from block %d spending the payment's input elsewhere" % (CUT - 1))
        self.cut()
        rpc.loadwallet("miner")
        outpoint, value = self.spent
        raw = rpc.createrawtransaction([outpoint], [{self.miner.getnewaddress(): round(float(value) - 0.001, 8)}])
        double_spend = self.miner.signrawtransactionwithwallet(raw)
        assert double_spend["complete"], double_spend
        rpc.unloadwallet("miner")
        rpc.setmocktime(self.base + CUT * STEP + 1)
        self.branch = [rpc.generateblock(self.miner_address, [double_spend["hex"]])["hash"]]
        rpc.setmocktime(self.base + (CUT + 1) * STEP + 1)
        self.branch += rpc.generatetoaddress(1, self.miner_address)
        workers = []
        with contextlib.ExitStack() as holds:
            for name in NAMES:
                if "_conflict_" not in name:
                    continue
                if name.endswith("_unloaded"):
                    rpc.loadwallet(name)
                    assert self.node.wallet(name).gettransaction(self.payment)["confirmations"] < 0
                    rpc.unloadwallet(name)
                    continue
                # Held past the conflict's block, before the branch's last.
                hold = holds.enter_context(Hold(self.node.chain_dir, "scan_%s_%d" % (name, CUT + 1)))
                worker, _ = background(lambda name=name: rpc.loadwallet(name))
                hold.wait()
                workers.append(worker)
            self.node.kill()
        for worker in workers:
            worker.join()
        self.restart()

    def blocks_back(self):
        rpc = self.node.rpc
        self.log("the old blocks back, every changed wallet unloaded")
        rpc.reconsiderblock(self.hashes[CUT])
        wait_until(lambda: rpc.getbestblockhash() == self.hashes[TIP], 60, what="the chain back at the tip",
                   seen=lambda: rpc.getblockcount())
        rpc.createwallet("ref", True, True)
        assert all(r["success"] for r in self.node.wallet("ref").importdescriptors(self.requests(0)))
        self.ref = labelled_state(self.node.wallet("ref"))
        assert_equal((self.ref["txcount"], self.ref["balances"]["trusted"], self.ref["balances"]["immature"]),
                     (2, 1.0, 20.0))

    def compare_everywhere(self):
        for when in ("at the tip", "after a clean restart", "after a kill and a restart"):
            if when == "after a clean restart":
                assert_equal(self.node.stop(), 0)
                self.node.start().wait_for_rpc()
            elif when != "at the tip":
                self.node.kill()
                self.restart()
            loaded = set(self.node.rpc.listwallets())
            for name in NAMES + ["ref"]:
                if name not in loaded:
                    self.node.rpc.loadwallet(name)
            assert_equal(labelled_state(self.node.wallet("ref")), self.ref)
            for name in NAMES:
                got = labelled_state(self.node.wallet(name))
                if got != self.ref:
                    self.wrong.append("%s %s: %s; an import from 0 holds %s" % (
                        name, when, state_summary(got), state_summary(self.ref)))

    # -- the crash road -----------------------------------------------------------
    def crash_road(self):
        self.log("the crash road: the node back on genesis, the blocks submitted again")
        node = self.start_node(ARGS)
        rpc = node.rpc
        base = int(time.time()) - (CRASH_TIP + 10) * STEP
        rpc.setmocktime(base)
        addresses, requests = self.payee_requests(node)
        for height in range(1, CRASH_TIP + 1):
            rpc.setmocktime(base + height * STEP)
            if height == CRASH_COINBASE:
                rpc.generatetoaddress(1, addresses[0])
            else:
                rpc.generatetodescriptor(1, "raw(51)")
        blocks = [rpc.getblock(rpc.getblockhash(h), 0) for h in range(1, CRASH_TIP + 1)]
        coinbase = rpc.getblock(rpc.getblockhash(CRASH_COINBASE))["tx"][0]
        rpc.createwallet("w", True, True)
        w = node.wallet("w")
        assert all(r["success"] for r in w.importdescriptors(requests(0)))
        owe_scan(node, w, "w", CRASH_OWED)
        node.kill()
        node.start().wait_for_rpc()
        assert_equal(rpc.getblockcount(), 0, "the chain state reached the disk before the kill")
        rpc.loadwallet("w")
        assert_equal(w.gettransaction(coinbase)["confirmations"], 0)
        w.abandontransaction(coinbase)
        rpc.unloadwallet("w")
        for raw in blocks:
            assert_equal(rpc.submitblock(raw), None)
        rpc.loadwallet("w")
        rpc.createwallet("ref", True, True)
        assert all(r["success"] for r in node.wallet("ref").importdescriptors(requests(0)))
        ref = labelled_state(node.wallet("ref"))
        assert_equal(ref["balances"]["immature"], 20.0)
        got = labelled_state(w)
        if got != ref:
            self.wrong.append("crash road: %s; an import from 0 holds %s" % (state_summary(got), state_summary(ref)))
        assert_equal(node.stop(), 0)


if __name__ == "__main__":
    WalletLoadCutTest().main()
