#!/usr/bin/env python3
"""Owed scans that a shutdown cuts short, or that a lower tip settles.

Two payees of watch-only wallets imported as of now (tip 174, the
payments six hours older): one paid 4 x 0.1 in block 110, one paid 0.4 in
block 140. One byte of a block's header changed in the plain (-blocksxor=0)
block file makes it unreadable while the node runs.

- A debt from block 0 (rescanblockchain 0 while blocks 0 and 110 are
  unreadable, both repaired afterwards): a loadwallet that a stop follows
  0, 2 or 4 ms later answers an error, or the connection drops, unless its
  scan reached the tip; a start with the wallet that SIGTERM stops once it
  is loading exits. After a restart, and after a kill and a restart, each
  copy of the wallet is whole.
- A debt from block 125 (rescanblockchain 0 while blocks 125 and 140 are
  unreadable), both repaired and the chain cut back to 134 with
  invalidateblock: the wallet loaded at 134, and the wallet still loaded
  rescanning at 134, are whole once reconsiderblock brings the chain back,
  after a clean restart and after a kill.
- rescanblockchain 0 with a stop sent at once answers the interruption and
  the block the wallet scans again from, or a scan to the tip; after a
  restart, and after a kill and a restart, the wallet is whole.
Whole: the history, balances and labels of a wallet that did the same with
every block readable."""

import http.client
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.node import outcome
from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import background, wait_until
from framework.wallets import labelled_state, state_summary

ARGS = ["-fallbackfee=0.0002", "-keypool=10", "-persistmempool=0", "-blocksxor=0", "-addresstype=bech32",
        "-changetype=bech32"]
TIP = 174
# payee: (the block that pays it, its payments)
PAYEES = {"early": (110, [0.1] * 4), "cut": (140, [0.4])}
CUT = 135
HOUR = 3600
OWED = "the wallet scans again from block %d when it is next loaded."
UNREADABLE = "Rescan failed. Potentially corrupted data files: " + OWED
RESCAN_STOPPED = re.compile(r"^Rescan interrupted by a shutdown request\. The rescan did not complete: "
                            r"the wallet scans again from block (\d+) when it is next loaded\.$")
READ_ERROR = "Errors in block header at"
INTERRUPTED = r"\[%s\] Rescan interrupted by shutdown request at block (\d+)\."
# The stop follows the loadwallet by this much.
LOAD_DELAYS = (0, 0.002, 0.004)
RESCAN_ATTEMPTS = 3


def answer_of(call):
    """call's answer for framework.util.background: a reply that is no JSON,
    as a server shutting down may give, counts as a lost connection."""
    try:
        return call()
    except (ValueError, http.client.HTTPException) as e:
        raise OSError("no JSON reply: %s" % e)


class WalletOwedInterruptedTest(FunctionalTest):
    def run_test(self):
        self.node = self.start_node(ARGS)
        self.make_history()
        self.make_debts()
        self.wrong = []
        self.lower_tip()
        # (what was interrupted, its wallets, how many scans the log shows
        # the shutdown interrupted)
        cases = [self.stopped_loads(), self.terminated_start(), self.stopped_rescans()]
        self.log("after the stop, and after a kill and a restart, every interrupted wallet is whole")
        for when in ("after the node's stop", "after a kill"):
            self.node.start().wait_for_rpc()
            for _, names, _ in cases:
                for name in names:
                    self.node.rpc.loadwallet(name)
                    self.check(name, "early", when)
            if when == "after the node's stop":
                self.node.kill()
            else:
                assert_equal(self.node.stop(), 0)
        for what, names, hits in cases:
            if not hits and not any(fault.startswith(tuple(n + " " for n in names)) for fault in self.wrong):
                self.wrong.append("%s: no shutdown reached a scan (%s)" % (what, ", ".join(names)))
        assert not self.wrong, "%d faults (wallets that did the same with every block readable: %s):\n%s" % (
            len(self.wrong), "; ".join("%s %s" % (p, state_summary(r)) for p, r in self.refs.items()),
            "\n".join(self.wrong))

    def make_history(self):
        rpc = self.node.rpc
        rpc.setmocktime(int(time.time()) - 6 * HOUR)
        rpc.createwallet("miner")
        miner = self.node.wallet("miner")
        self.requests = {}
        for payee, (height, amounts) in sorted(PAYEES.items(), key=lambda p: p[1][0]):
            rpc.createwallet(payee)
            w = self.node.wallet(payee)
            rpc.generatetoaddress(height - 1 - rpc.getblockcount(), miner.getnewaddress())
            for amount in amounts:
                miner.sendtoaddress(w.getnewaddress(), amount)
            rpc.generatetoaddress(1, miner.getnewaddress())
            self.requests[payee] = [{"desc": d["desc"], "range": [0, 9], "internal": d["internal"], "active": True,
                                     "timestamp": "now"}
                                    for d in w.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
            rpc.unloadwallet(payee)
        rpc.setmocktime(0)
        self.hashes = [rpc.getblockhash(h) for h in range(rpc.getblockcount() + 1)]
        self.hashes += rpc.generatetoaddress(TIP - rpc.getblockcount(), miner.getnewaddress())
        self.tip = self.hashes[-1]
        self.raw = {h: bytes.fromhex(rpc.getblock(self.hashes[h], 0)) for h in (0, 110, 125, 140)}
        self.refs = {}
        for payee, (_, amounts) in PAYEES.items():
            w = self.imported("ref_" + payee, payee)
            assert_equal(w.rescanblockchain(0), {"start_height": 0, "stop_height": TIP})
            self.refs[payee] = labelled_state(w)
            assert_equal((self.refs[payee]["txcount"], self.refs[payee]["balances"]["trusted"]),
                         (len(amounts), round(sum(amounts), 8)))
            rpc.unloadwallet("ref_" + payee)
        # A kill below must not take blocks the node never flushed.
        assert_equal(self.node.stop(), 0)
        self.node.start().wait_for_rpc()

    def imported(self, name, payee):
        """A blank watch-only wallet of the payee's descriptors as of now:
        no payment is scanned."""
        self.node.rpc.createwallet(name, True, True)
        w = self.node.wallet(name)
        assert all(r["success"] for r in w.importdescriptors(self.requests[payee]))
        assert_equal(w.getwalletinfo()["txcount"], 0)
        return w

    def set_unreadable(self, *heights):
        """Changes the exponent of the targets of the blocks at `heights` in
        the block file (a target no hash meets); puts every other one back."""
        path = self.node.path("blocks", "blk00000.dat")
        with open(path, "r+b") as f:
            data = f.read()
            for h, raw in self.raw.items():
                at = data.find(raw[:75])
                assert at >= 0, "block %d not found in %s" % (h, path)
                f.seek(at + 75)
                f.write(bytes([0x03 if h in heights else raw[75]]))

    def owing_rescan(self, name, payee, owed):
        """rescanblockchain 0 in a wallet imported as of now, over unreadable
        blocks the lowest of which is `owed`: it owes from there and holds
        nothing."""
        w = self.imported(name, payee)
        start = self.node.log_size()
        assert_equal(outcome(lambda: w.rescanblockchain(0)), (-1, UNREADABLE % owed))
        assert_in(READ_ERROR, self.node.read_log(start), "the damage missed the blocks")
        assert_equal(w.getwalletinfo()["txcount"], 0)

    def make_debts(self):
        rpc = self.node.rpc
        self.log("debts from block 0 and from block 125")
        self.set_unreadable(0, 110)
        self.owing_rescan("zero", "early", 0)
        rpc.unloadwallet("zero")
        self.set_unreadable(125, 140)
        for name in ("cut_load", "cut_rescan"):
            self.owing_rescan(name, "cut", 125)
        rpc.unloadwallet("cut_load")
        self.set_unreadable()
        # One copy of the debt from block 0 for each interrupted load.
        for n in range(2 * len(LOAD_DELAYS) + 2):
            shutil.copytree(self.node.path("wallets", "zero"), self.node.path("wallets", "zero%d" % n))

    def check(self, name, payee, when):
        got = labelled_state(self.node.wallet(name))
        if got != self.refs[payee]:
            self.wrong.append("%s %s: %s" % (name, when, state_summary(got)))

    def at_tip(self, names):
        rpc = self.node.rpc
        wait_until(lambda: rpc.getbestblockhash() == self.tip, 60, what="the chain back at the tip",
                   seen=lambda: "height %d" % rpc.getblockcount())
        for name in names:
            w = self.node.wallet(name)
            wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["hash"] == self.tip, 60,
                       what="wallet %s at the tip" % name, seen=lambda: w.getwalletinfo()["lastprocessedblock"])

    def lower_tip(self):
        rpc = self.node.rpc
        self.log("the debt from block 125 settled at tip %d, then the chain back to %d" % (CUT - 1, TIP))
        rpc.invalidateblock(self.hashes[CUT])
        assert_equal(rpc.getblockcount(), CUT - 1)
        start = self.node.log_size()
        assert_equal(rpc.loadwallet("cut_load")["name"], "cut_load")
        assert_in("(from block 125)...", self.node.read_log(start))
        assert_equal(self.node.wallet("cut_rescan").rescanblockchain(),
                     {"start_height": 0, "stop_height": CUT - 1})
        rpc.reconsiderblock(self.hashes[CUT])
        names = ("cut_load", "cut_rescan")
        self.at_tip(names)
        for name in names:
            self.check(name, "cut", "back at the tip")
        for how in ("stop", "kill"):
            if how == "stop":
                assert_equal(self.node.stop(), 0)
            else:
                self.node.kill()
            self.node.start().wait_for_rpc()
            for name in names:
                rpc.loadwallet(name)
                self.check(name, "cut", "after a clean restart" if how == "stop" else "after a kill")
        assert_equal(self.node.stop(), 0)

    def interrupted(self, name, start):
        """The block at which the shutdown interrupted the wallet's scan, as
        its log since `start` says; None if it did not."""
        found = re.search(INTERRUPTED % re.escape(name), self.node.read_log(start))
        return int(found.group(1)) if found else None

    def stopped_loads(self):
        """loadwallet of a copy of the debt from block 0, a stop following
        it: an answer of success needs a scan that reached the tip."""
        self.log("loadwallet with a debt from block 0, a stop %s ms after it" %
                 ", ".join("%g" % (d * 1000) for d in LOAD_DELAYS))
        names = []
        hits = 0
        for n, delay in enumerate(LOAD_DELAYS * 2):
            # Once more only if no stop reached a scan.
            if n == len(LOAD_DELAYS) and hits:
                break
            name = "zero%d" % n
            names.append(name)
            self.node.start().wait_for_rpc()
            start = self.node.log_size()
            worker, answer = background(lambda: answer_of(lambda: self.node.rpc.loadwallet(name)))
            # The race's offset, not a wait for anything.
            time.sleep(delay)
            self.node.rpc.stop()
            worker.join(60)
            assert_equal(self.node.wait_for_exit(60), 0)
            at = self.interrupted(name, start)
            hits += at is not None
            self.log("  %s, stop %g ms after: %s%s" % (name, delay * 1000, answer,
                                                      "" if at is None else ", scan interrupted at block %d" % at))
            if "result" in answer and (at is not None or
                                       "[%s] Rescan completed" % name not in self.node.read_log(start)):
                self.wrong.append("%s (stop %g ms after the load) answered %r, its scan cut short" % (
                    name, delay * 1000, answer))
        return "loadwallet and a stop", names, hits

    def terminated_start(self):
        """A start with a copy of the debt from block 0, SIGTERM as soon as
        it is loading the wallet: the node exits."""
        self.log("a start with a debt from block 0, SIGTERM as soon as it loads the wallet")
        names = []
        hits = 0
        for n in range(2):
            name = "zero%d" % (2 * len(LOAD_DELAYS) + n)
            names.append(name)
            start = self.node.log_size()
            self.node.start(["-wallet=" + name])
            wait_until(lambda: "Loading wallet" in self.node.read_log(start), 60, interval=0.001,
                       what="the wallet's load", seen=lambda: self.node.read_log(start)[-300:])
            code = self.node.stop("sigterm")
            assert code in (0, 1), "exit status %s" % code
            at = self.interrupted(name, start)
            self.log("  %s: exit status %d%s" % (name, code,
                                                 "" if at is None else ", scan interrupted at block %d" % at))
            if at is not None:
                hits += 1
                break
        return "a start and SIGTERM", names, hits

    def stopped_rescans(self):
        """rescanblockchain 0 in a wallet imported as of now, a stop sent at
        once: it answers the interruption and the block it owes from, no
        higher than the one it stopped at, or a scan to the tip (or the
        connection drops as the node stops)."""
        self.log("rescanblockchain 0, a stop sent at once")
        names = []
        hits = 0
        for n in range(2 * RESCAN_ATTEMPTS):
            # Once more only if no stop reached a scan.
            if n == RESCAN_ATTEMPTS and hits:
                break
            name = "rescan%d" % n
            self.node.start().wait_for_rpc()
            w = self.imported(name, "early")
            start = self.node.log_size()
            worker, answer = background(lambda: answer_of(lambda: w.rescanblockchain(0)))
            self.node.rpc.stop()
            worker.join(60)
            assert_equal(self.node.wait_for_exit(60), 0)
            at = self.interrupted(name, start)
            hits += at is not None
            ran = "[%s] Rescan started" % name in self.node.read_log(start)
            self.log("  %s: %s%s" % (name, answer, ", scan interrupted at block %d" % at if at is not None
                                     else "" if ran else ", the stop came first"))
            if not ran:
                # Nothing was asked of the wallet: no case.
                continue
            names.append(name)
            if "result" in answer:
                if answer["result"] != {"start_height": 0, "stop_height": TIP}:
                    self.wrong.append("%s answered %r, not a scan to the tip" % (name, answer["result"]))
            elif "error" in answer:
                found = RESCAN_STOPPED.match(answer["error"][1]) if answer["error"][0] == -1 else None
                if not found:
                    self.wrong.append("%s answered %r" % (name, answer["error"]))
                elif at is not None and int(found.group(1)) > at:
                    self.wrong.append("%s stopped at block %d answered that it owes from block %s" % (
                        name, at, found.group(1)))
        return "rescanblockchain and a stop", names, hits


if __name__ == "__main__":
    WalletOwedInterruptedTest().main()
