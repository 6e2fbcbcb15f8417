#!/usr/bin/env python3
"""A scan owed from the tip block: the wallets live on a small tmpfs, filled
to a margin of free space that grows from attempt to attempt.

The tip block pays one transaction of 1500 outputs to a wallet's receiving
addresses, two days after the blocks before it, in which the wallet was
paid once and spent. Wallets of its descriptors fail, on the nearly full
disk, in the tip block's writes:
- a watch-only importdescriptors as of the tip block's time, whose scan is
  the tip block;
- rescanblockchain of the tip block alone, in a wallet that holds the keys
  but not the tip block's payments: imported as of now with a range short
  of them, then widened by keypoolrefill, which scans nothing;
- importdescriptors from timestamp 0 and rescanblockchain 0, whose write
  fails inside the tip block: with room left for the best-block record, the
  answer names the tip block, not the scan's start.
Once the node was stopped, or killed, and started with room, each wallet
that owes a scan scans from the block its answer named, the tip block
included, and every wallet of every attempt holds what a wallet that did
the same with room holds: transactions, balances and labels.

Needs root to mount tmpfs; skipped otherwise."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.disk import MiB, fill, on_wallet_disk, unfill
from framework.node import outcome
from framework.test_framework import FunctionalTest, assert_equal
from framework.wallets import descriptor_set, history, labelled_state, state_summary

ARGS = ["-fallbackfee=0.0002", "-keypool=40", "-persistmempool=0", "-addresstype=bech32", "-changetype=bech32"]
PAYMENTS = 1500
# Past the receiving indexes an import with range [0, 9] tops up to.
FIRST_PAID = 100
RANGE = [0, FIRST_PAID + PAYMENTS + 99]
MARGINS = list(range(8 << 10, 64 << 10, 4 << 10)) + list(range(64 << 10, 1 << 20, 32 << 10))
OWED = re.compile(r"the wallet scans again from block (\d+) when it is next loaded\.$")
# What the load logs of the scan it owes.
LOAD_SCAN = "(from block %d)..."
IMPORT_INCOMPLETE = "The imported descriptors are stored, but their rescan did not complete: "
RESCAN_INCOMPLETE = "The rescan did not complete: "
NOT_IMPORTED = (-4, "Error: Cannot write the wallet's best block record; nothing was imported")
NOT_RESCANNED = (-4, "Error: Cannot write the wallet's best block record; nothing was rescanned")
DAY = 24 * 3600
HOUR = 3600


def owed_block(answer, incomplete):
    """The block an RPC error of a scan that failed partway says is owed,
    None for any other answer."""
    if not isinstance(answer, tuple) or answer[0] != -1 or incomplete not in answer[1]:
        return None
    found = OWED.search(answer[1])
    return int(found.group(1)) if found else -1


class WalletOwedTipTest(FunctionalTest):
    def run_test(self):
        on_wallet_disk(self, ARGS, 64 * MiB, self.make_history, lambda: self.round("stop"),
                       lambda: self.round("kill"))

    def make_history(self):
        rpc = self.node.rpc
        rpc.setmocktime(int(time.time()) - 2 * DAY)
        rpc.createwallet("miner")
        miner = self.node.wallet("miner")
        rpc.generatetoaddress(101, miner.getnewaddress())
        rpc.createwallet("payee")
        payee = self.node.wallet("payee")
        miner.sendmany("", {payee.getnewaddress(): 2, payee.getnewaddress(): 3})
        rpc.generatetoaddress(1, miner.getnewaddress())
        # A coin spent later: a history cut short shows it unspent.
        payee.sendtoaddress(miner.getnewaddress(), 4)
        rpc.generatetoaddress(2, miner.getnewaddress())
        self.descs = [d for d in payee.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
        self.private = [d for d in payee.listdescriptors(True)["descriptors"] if d["desc"].startswith("wpkh(")]
        external = next(d["desc"] for d in self.descs if not d["internal"])
        rpc.setmocktime(0)
        miner.sendmany("", {a: 0.001 for a in rpc.deriveaddresses(external, [FIRST_PAID, FIRST_PAID + PAYMENTS - 1])})
        rpc.generatetoaddress(1, miner.getnewaddress())
        rpc.unloadwallet("payee")
        self.tip = rpc.getblockcount()
        self.tip_time = rpc.getblockheader(rpc.getbestblockhash())["time"]
        # (what, a timestamp to import as, or a block to rescan from)
        self.cases = [("import as of the tip block", "import", self.tip_time),
                      ("rescan of the tip block", "rescan", self.tip),
                      ("import from timestamp 0", "import", 0),
                      ("rescan from block 0", "rescan", 0)]
        self.full = frozenset(d["desc"] for d in self.descs)
        self.refs = {}
        for case in self.cases:
            self.refs[(case, self.full)] = self.reference(case, self.full)
        whole = self.refs[(self.cases[2], self.full)]
        assert_equal(len(whole["history"]), PAYMENTS + 3)
        assert_equal(len(self.refs[(self.cases[0], self.full)]["history"]), PAYMENTS)
        self.log("tip block %d pays %d outputs; the whole history has %d entries" % (
            self.tip, PAYMENTS, len(whole["history"])))
        # The kill below must not take blocks the node never flushed.
        assert_equal(self.node.stop(), 0)
        self.node.start().wait_for_rpc()

    def create(self, case, name, descs):
        """A wallet ready for the case: blank and watch-only to import; to
        rescan, one that holds the keys and every transaction before the tip
        block but none of the tip block's, imported as of now with a range
        short of the tip block's payments and widened without a scan."""
        rpc = self.node.rpc
        if case[1] == "import":
            rpc.createwallet(name, True, True)
            return self.node.wallet(name)
        rpc.createwallet(name, False, True)
        w = self.node.wallet(name)
        result = w.importdescriptors([{"desc": d["desc"], "timestamp": "now", "active": True, "range": [0, 9],
                                       "internal": d["internal"]} for d in self.private])
        assert all(r["success"] for r in result), result
        assert_equal(len(history(w)), 3)
        w.keypoolrefill(FIRST_PAID + PAYMENTS)
        return w

    def act(self, case, w, descs):
        if case[1] == "rescan":
            return w.rescanblockchain(case[2])
        return w.importdescriptors([{"desc": d["desc"], "timestamp": case[2], "range": RANGE, "active": True,
                                     "internal": d["internal"]} for d in self.descs if d["desc"] in descs])

    def reference(self, case, descs):
        """What a wallet of descs shows that did the case's steps with room."""
        rpc = self.node.rpc
        name = "ref%d" % len(self.refs)
        w = self.create(case, name, descs)
        answer = self.act(case, w, descs)
        assert not isinstance(answer, list) or all(r["success"] for r in answer), answer
        seen = labelled_state(w)
        rpc.unloadwallet(name)
        return seen

    def sweep(self, prefix, case):
        """Runs the case on a fresh wallet at each margin until it fails
        inside the tip block, holding what it holds of the blocks before,
        and names the tip block, or until it succeeds. Returns [(name,
        answer, the block it names, what the wallet showed before)] and
        whether an answer named the tip block."""
        rpc = self.node.rpc
        before = {e["txid"] for e in self.refs[(case, self.full)]["history"] if e["blockheight"] < self.tip}
        incomplete = RESCAN_INCOMPLETE if case[1] == "rescan" else IMPORT_INCOMPLETE
        tried = []
        for leave in MARGINS:
            name = "disk/%s%d" % (prefix, leave >> 10)
            unfill(self.disk)
            w = self.create(case, name, self.full)
            was = labelled_state(w)
            fill(self.disk, leave)
            answer = outcome(lambda: self.act(case, w, self.full))
            unfill(self.disk)
            block = owed_block(answer, incomplete)
            tried.append((name, answer, block, was))
            if block == self.tip and {e["txid"] for e in history(w)} == before:
                self.log("  %s: failed in the tip block with %d KiB free: %s" % (case[0], leave >> 10,
                                                                                answer[1][:100]))
                return tried, True
            if not isinstance(answer, tuple):
                return tried, False
        raise AssertionError("%s never succeeded: %s" % (case[0], tried[-3:]))

    def round(self, how):
        rpc = self.node.rpc
        self.log("each case on a nearly full disk, then the node %s and started with room" %
                 ("stopped" if how == "stop" else "killed"))
        attempts = []
        wrong = []
        for n, case in enumerate(self.cases):
            tried, named = self.sweep("%s%d_" % (how, n), case)
            attempts += [(case,) + attempt for attempt in tried]
            if not named:
                wrong.append("%s: no failure inside the tip block named it; the %d failures named blocks %s" % (
                    case[0], len(tried) - 1, sorted({block for _, _, block, _ in tried if block is not None})))
        if how == "stop":
            assert_equal(self.node.stop(), 0)
        else:
            self.node.kill()
        self.node.start().wait_for_rpc()

        for case, name, answer, block, was in attempts:
            start = self.node.log_size()
            rpc.loadwallet(name)
            w = self.node.wallet(name)
            stored = descriptor_set(w)
            scans = [line.split("] ", 1)[-1] for line in self.node.read_log(start).splitlines()
                     if "[%s] Rescanning" % name in line]
            if block is not None and not any(LOAD_SCAN % block in line for line in scans):
                wrong.append("%s (%s) answered that it scans again from block %d; the load logged %s" % (
                    name, case[0], block, scans))
            if answer in (NOT_IMPORTED, NOT_RESCANNED):
                # Nothing was stored: the wallet is as it was.
                want = was
            else:
                key = (case, self.full if case[1] == "rescan" else stored)
                if key not in self.refs:
                    self.refs[key] = self.reference(case, stored)
                want = self.refs[key]
            got = labelled_state(w)
            if got != want:
                wrong.append("%s (%s, answered %s): %s instead of %s" % (
                    name, case[0], str(answer)[:160], state_summary(got), state_summary(want)))
            rpc.unloadwallet(name)
        assert not wrong, "%d faults in %d attempts (a wallet that did the same with room is the reference):\n%s" % (
            len(wrong), len(attempts), "\n".join(wrong))


if __name__ == "__main__":
    WalletOwedTipTest().main()
