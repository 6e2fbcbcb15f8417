#!/usr/bin/env python3
"""The best-block record of a wallet that owes a scan, and a block older
than a wallet's birth, when the chain is cut and the same blocks return.

The chain is 190 blocks ten minutes apart, six hours between blocks 125
and 126 (past block 199 blocks far ahead of their schedule are slow to
make).

- Watch-only wallets of one payee, paid 0.4 in block 145 and 0.3 in block
  152, import from timestamp 0 while block 148 is unreadable (one byte of
  its header changed in the plain block file) and so owe from 148; the
  reference imports with every block readable. Block 148 repaired,
  invalidateblock 143 cuts the chain to 142; while it is cut one owing
  wallet is unloaded, one is backed up, and the node is killed with a third
  loaded. Started again, the blocks back, every one of them and the backup
  restored under a new name hold what the reference holds: the record on
  the file went back below the cut, so the load scans block 145 again.
- Watch-only wallets of another payee imported as of now, at tip 130,
  were paid 0.3 in block 125, hours older than their birth, and never
  scanned it. Block 125 invalidated, the payment is back in the mempool and
  the wallets hold it unconfirmed; reconsidered, with one wallet unloaded
  until the block is back, the block confirms it as in a wallet imported
  from 0.
Each is checked once the wallets are loaded, after a clean restart, and
after a kill and a restart."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import wait_until
from framework.wallets import labelled_state, state_summary

ARGS = ["-fallbackfee=0.0002", "-keypool=10", "-persistmempool=0", "-blocksxor=0", "-addresstype=bech32",
        "-changetype=bech32"]
TIP = 190
STEP = 600
PAID = {145: 0.4, 152: 0.3}
UNREADABLE = 148
CUT = 143
# Of a shorter chain first, hours older than the blocks after it.
OLD_PAID = 125
OLD_TIP = 130
GAP = 6 * 3600
IMPORT_OWED = " The wallet scans again from block %d when it is next loaded."
# Owing wallets: unloaded while the chain is cut, backed up then (and the
# backup restored once the blocks are back), loaded when the node is killed.
UNLOADED, BACKED, KILLED, RESTORED = "unloaded", "backed", "killed", "restored"
OWING = [UNLOADED, BACKED, KILLED, RESTORED]
# Wallets born after block 125: loaded throughout, and unloaded while the
# block was off the chain; one of their descriptors from 0.
BORN_LOADED, BORN_UNLOADED, BORN_REF = "born", "born_unloaded", "born_ref"
BORN = [BORN_LOADED, BORN_UNLOADED]


class WalletOwedCutTest(FunctionalTest):
    def run_test(self):
        self.node = self.start_node(ARGS)
        self.wrong = []
        self.make_wallets()
        self.mine_to(OLD_TIP)
        self.reconnect_old_block()
        self.mine_to(TIP)
        # The kill below must not take blocks the node never flushed.
        assert_equal(self.node.stop(), 0)
        self.node.start().wait_for_rpc()
        for name in BORN + [BORN_REF]:
            self.node.rpc.loadwallet(name)
        self.make_debts()
        self.cut_and_kill()
        self.compare_everywhere()

    def make_wallets(self):
        rpc = self.node.rpc
        self.base = int(time.time()) - (TIP + 10) * STEP - GAP
        # Before the wallets: a wallet skips the blocks older than its birth.
        rpc.setmocktime(self.base)
        rpc.createwallet("miner")
        self.miner = self.node.wallet("miner")
        self.miner_address = self.miner.getnewaddress()
        requests = {}
        self.addresses = {}
        for payee in ("payee", "old_payee"):
            rpc.createwallet(payee)
            w = self.node.wallet(payee)
            self.addresses[payee] = w.getnewaddress()
            requests[payee] = [{"desc": d["desc"], "range": [0, 9], "internal": d["internal"], "active": True}
                               for d in w.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
            rpc.unloadwallet(payee)
        self.requests = lambda payee, ts: [dict(r, timestamp=ts) for r in requests[payee]]

    def block_time(self, height):
        return self.base + height * STEP + (GAP if height > OLD_PAID else 0)

    def mine_to(self, tip):
        rpc = self.node.rpc
        while rpc.getblockcount() < tip:
            height = rpc.getblockcount() + 1
            rpc.setmocktime(self.block_time(height))
            if height in PAID:
                self.miner.sendtoaddress(self.addresses["payee"], PAID[height])
            if height == OLD_PAID:
                self.old_payment = self.miner.sendtoaddress(self.addresses["old_payee"], 0.3)
            rpc.generatetoaddress(1, self.miner_address)
        self.tip = rpc.getbestblockhash()

    def imported(self, name, payee, ts):
        self.node.rpc.createwallet(name, True, True)
        w = self.node.wallet(name)
        answer = w.importdescriptors(self.requests(payee, ts))
        assert all(r["success"] for r in answer), answer
        return w

    def at_tip(self, names):
        for name in names:
            w = self.node.wallet(name)
            wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["hash"] == self.tip, 60,
                       what="wallet %s at the tip" % name, seen=lambda: w.getwalletinfo()["lastprocessedblock"])

    def reconnect_old_block(self):
        rpc = self.node.rpc
        self.log("block %d, older than the wallets' birth, invalidated and reconsidered" % OLD_PAID)
        self.imported(BORN_REF, "old_payee", 0)
        # Only a cut of at most ten blocks goes back to the mempool, and an
        # import scans the two hours before the tip block at least: block
        # 125 is hours older than the five blocks after it, and the birth is
        # the node's clock ("now" would be the tip's median time).
        now = self.block_time(OLD_TIP) + STEP
        rpc.setmocktime(now)
        for name in BORN:
            w = self.imported(name, "old_payee", now)
            assert_equal(w.getwalletinfo()["txcount"], 0)
        old = rpc.getblockhash(OLD_PAID)
        rpc.invalidateblock(old)
        assert_in(self.old_payment, rpc.getrawmempool())
        for name in BORN:
            w = self.node.wallet(name)
            wait_until(lambda: w.getwalletinfo()["txcount"] == 1, 60, what="the payment in wallet %s" % name)
            assert_equal(w.gettransaction(self.old_payment)["confirmations"], 0)
        rpc.unloadwallet(BORN_UNLOADED)
        rpc.reconsiderblock(old)
        wait_until(lambda: rpc.getbestblockhash() == self.tip, 60, what="the chain back at the tip")
        rpc.loadwallet(BORN_UNLOADED)
        self.at_tip(BORN + [BORN_REF])
        ref = labelled_state(self.node.wallet(BORN_REF))
        assert_equal(ref["balances"]["trusted"], 0.3)
        for name in BORN:
            got = labelled_state(self.node.wallet(name))
            if got != ref:
                self.wrong.append("%s at the tip: %s" % (name, state_summary(got)))

    def set_unreadable(self, damaged):
        """Changes the exponent of block 148's target in the block file (a
        target no hash meets), or puts it back."""
        path = self.node.path("blocks", "blk00000.dat")
        with open(path, "r+b") as f:
            at = f.read().find(self.raw[:75])
            assert at > 0, "block %d not found in %s" % (UNREADABLE, path)
            f.seek(at + 75)
            f.write(bytes([0x03 if damaged else self.raw[75]]))

    def make_debts(self):
        rpc = self.node.rpc
        self.log("imports from 0 over unreadable block %d" % UNREADABLE)
        self.hashes = [rpc.getblockhash(h) for h in range(TIP + 1)]
        self.raw = bytes.fromhex(rpc.getblock(self.hashes[UNREADABLE], 0))
        self.ref = labelled_state(self.imported("ref", "payee", 0))
        assert_equal((self.ref["txcount"], self.ref["balances"]["trusted"]), (2, 0.7))
        self.set_unreadable(True)
        for name in (UNLOADED, BACKED, KILLED):
            rpc.createwallet(name, True, True)
            answer = self.node.wallet(name).importdescriptors(self.requests("payee", 0))
            assert all(not r["success"] and r["error"]["message"].endswith(IMPORT_OWED % UNREADABLE)
                       for r in answer), answer
        self.set_unreadable(False)

    def cut_and_kill(self):
        rpc = self.node.rpc
        self.log("invalidateblock %d: %s unloaded, %s backed up, the node killed with %s loaded" % (
            CUT, UNLOADED, BACKED, KILLED))
        rpc.invalidateblock(self.hashes[CUT])
        for name in (UNLOADED, BACKED, KILLED, "ref"):
            w = self.node.wallet(name)
            wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["height"] == CUT - 1, 60,
                       what="wallet %s cut to %d" % (name, CUT - 1))
        rpc.unloadwallet(UNLOADED)
        self.backup = os.path.join(self.root, "backed.dat")
        self.node.wallet(BACKED).backupwallet(self.backup)
        self.node.kill()
        self.node.start().wait_for_rpc()
        # Whether the invalidation reached the disk before the kill or not.
        rpc.reconsiderblock(self.hashes[CUT])
        wait_until(lambda: rpc.getbestblockhash() == self.tip, 60, what="the chain back at the tip",
                   seen=lambda: rpc.getblockcount())
        rpc.restorewallet(RESTORED, self.backup)
        os.remove(self.backup)

    def load_all(self):
        loaded = set(self.node.rpc.listwallets())
        names = OWING + ["ref", BORN_REF] + BORN
        for name in names:
            if name not in loaded:
                self.node.rpc.loadwallet(name)
        self.at_tip(names)

    def compare_everywhere(self):
        wrong = self.wrong
        for when in ("once loaded", "after a clean restart", "after a kill and a restart"):
            if when == "after a clean restart":
                assert_equal(self.node.stop(), 0)
                self.node.start().wait_for_rpc()
            elif when != "once loaded":
                self.node.kill()
                self.node.start().wait_for_rpc()
            self.load_all()
            if when == "once loaded":
                self.born_ref = labelled_state(self.node.wallet(BORN_REF))
            assert_equal(labelled_state(self.node.wallet("ref")), self.ref)
            assert_equal(labelled_state(self.node.wallet(BORN_REF)), self.born_ref)
            for name, ref in [(name, self.ref) for name in OWING] + [(name, self.born_ref) for name in BORN]:
                got = labelled_state(self.node.wallet(name))
                if got != ref:
                    wrong.append("%s %s: %s" % (name, when, state_summary(got)))
        assert not wrong, "references %s and %s:\n%s" % (state_summary(self.ref), state_summary(self.born_ref),
                                                         "\n".join(wrong))
        assert_equal(self.node.stop(), 0)


if __name__ == "__main__":
    WalletOwedCutTest().main()
