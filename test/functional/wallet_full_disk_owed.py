#!/usr/bin/env python3
"""The scan a wallet owes after an importdescriptors or rescanblockchain
that failed on a really full file system: the wallets live on a small
tmpfs, filled to a margin of free space that grows from attempt to attempt.

A watch-only wallet that imported a wallet's descriptors as of now, two
days after their coins, and whose rescanblockchain 0 then failed, is told
that it scans again from the first block it could not record: once the
node was killed and restarted with room, it holds the whole history, also
where the failed scan stored no transaction and its birth time is later
than every coin.

On a pruned node, a wallet whose import from timestamp 0 failed after
storing its descriptors owes a scan from block 0. Once those blocks are
pruned it refuses to load, when left alone, and as well after a rescan
above the prune height, an import as of now or an import refused outright:
none of them scanned the pruned blocks.

Needs root to mount tmpfs; skipped otherwise."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.disk import MiB, fill, on_wallet_disk, unfill
from framework.keys import with_checksum
from framework.mining import MockClock, mine
from framework.node import outcome
from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.wallets import wallet_state

ARGS = ["-fallbackfee=0.0002", "-keypool=40", "-persistmempool=0", "-prune=1", "-fastprune"]
MARGINS = range(4 << 10, 1 << 20, 4 << 10)
# Outputs of the first payment to the source.
FANOUT = 400
FROM_GENESIS = "the wallet scans again from block 0 when it is next loaded."
STORED = "are stored, but their rescan did not complete: " + FROM_GENESIS
RESCAN_INCOMPLETE = "The rescan did not complete: the wallet scans again from block "
NOT_RESCANNED = (-4, "Error: Cannot write the wallet's best block record; nothing was rescanned")
PRUNED = "Prune: last wallet synchronisation goes beyond pruned data."
DAY = 24 * 3600


class WalletFullDiskOwedTest(FunctionalTest):
    def run_test(self):
        on_wallet_disk(self, ARGS, 16 * MiB, self.make_history, self.rescan_from_genesis, self.pruned_debts)

    def make_history(self):
        """A payment of 400 outputs, larger than the free space of most
        margins, then spends that move its coins, and two days of blocks
        that an import as of now starts after."""
        rpc = self.node.rpc
        rpc.createwallet("miner")
        miner = self.node.wallet("miner")
        rpc.generatetoaddress(101, miner.getnewaddress())
        rpc.createwallet("src")
        src = self.node.wallet("src")
        descs = [d for d in src.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
        external = next(d["desc"] for d in descs if not d["internal"])
        miner.sendmany("", {a: 0.01 for a in rpc.deriveaddresses(external, [0, FANOUT - 1])})
        rpc.generatetoaddress(1, miner.getnewaddress())
        # Coins that move on: a history cut short would show them unspent.
        for amount in range(1, 6):
            src.sendtoaddress(miner.getnewaddress(), amount / 1000)
        rpc.generatetoaddress(1, miner.getnewaddress())
        self.history_height = rpc.getblockcount()
        now = rpc.getblockheader(rpc.getbestblockhash())["time"] + 2 * DAY
        for i in range(12):
            rpc.setmocktime(now + i)
            mine(self.node, 1)
        self.now = now + 12
        self.args = ARGS + ["-mocktime=%d" % self.now]
        self.requests = [{"desc": d["desc"], "timestamp": 0, "range": [0, FANOUT + 40], "internal": d["internal"]}
                         for d in descs]
        rpc.createwallet("ref", True, True)
        ref = self.node.wallet("ref")
        assert all(r["success"] for r in ref.importdescriptors(self.requests))
        self.full = wallet_state(ref)
        assert self.full["txcount"] > 5, self.full["txcount"]
        rpc.unloadwallet("ref")
        # The kill below must not take blocks the node never flushed.
        assert_equal(self.node.stop(), 0)
        self.node.start(self.args).wait_for_rpc()

    def attempts(self, prefix, prepare, act, done, start=0):
        """Runs act on a fresh watch-only wallet at each margin from start,
        prepared with room, until done(answer); returns [(name, answer)] of
        every attempt, the last one included, and the last margin."""
        rpc = self.node.rpc
        tried = []
        for leave in MARGINS:
            if leave < start:
                continue
            name = "disk/%s%d" % (prefix, leave)
            unfill(self.disk)
            rpc.createwallet(name, True, True)
            prepare(self.node.wallet(name))
            fill(self.disk, leave)
            answer = outcome(lambda: act(self.node.wallet(name)))
            unfill(self.disk)
            tried.append((name, answer))
            if done(answer):
                return tried, leave
        raise AssertionError("%s: no margin gave the answer looked for: %s" % (prefix, tried[-3:]))

    def rescan_from_genesis(self):
        rpc = self.node.rpc
        self.log("rescanblockchain 0 of wallets imported as of now, on a nearly full disk")
        now = [dict(r, timestamp="now") for r in self.requests]
        expected_now = None

        def prepare(w):
            nonlocal expected_now
            assert all(r["success"] for r in w.importdescriptors(now))
            expected_now = wallet_state(w)

        rescans, _ = self.attempts("r", prepare, lambda w: w.rescanblockchain(0), lambda a: isinstance(a, dict))
        assert expected_now["txcount"] == 0, expected_now
        # What each owing wallet holds before the restart.
        owing = {}
        for name, answer in rescans[:-1]:
            txcount = self.node.wallet(name).getwalletinfo()["txcount"]
            self.log("  %s: %d transactions: %s" % (name, txcount, str(answer)[:160]))
            if answer != NOT_RESCANNED:
                assert_equal(answer[0], -1, name)
                # From the first block it could not record.
                assert_in(RESCAN_INCOMPLETE, answer[1], name)
                owing[name] = txcount
        # None stored: nothing lowers the birth time below the "now" import.
        assert 0 in owing.values(), "every failed rescanblockchain stored transactions: %s" % owing

        self.log("killed, then restarted with room: each owing wallet scans from its owed block")
        self.node.kill()
        self.node.start(self.args).wait_for_rpc()
        for name, answer in rescans:
            rpc.loadwallet(name)
            got = wallet_state(self.node.wallet(name))
            assert_equal(got, expected_now if answer == NOT_RESCANNED else self.full, name)
            rpc.unloadwallet(name)

    def pruned_debts(self):
        rpc = self.node.rpc
        self.log("imports from timestamp 0 that stored their descriptors, but failed, on a pruned node")
        cases = ["left alone", "a rescan above the prune height", "an import as of now", "an import refused"]
        owing = {}
        margin = 0
        for n, case in enumerate(cases):
            tried, margin = self.attempts("p%d_" % n, lambda w: None, lambda w: w.importdescriptors(self.requests),
                                          lambda a: isinstance(a, tuple) and a[0] == -1 and STORED in a[1], margin)
            owing[case] = tried[-1][0]
            for name, _ in tried[:-1]:
                rpc.unloadwallet(name)
            self.log("  %s with %d KiB free: %s" % (tried[-1][0], margin >> 10, tried[-1][1][1][:120]))

        self.log("blocks mined and the history pruned")
        rpc.createwallet("other")
        unrelated = "addr(%s)" % self.node.wallet("other").getnewaddress()
        MockClock([self.node], now=self.now).mine(self.node, 560 - rpc.getblockcount())
        pruned_to = rpc.pruneblockchain(rpc.getblockcount())
        assert pruned_to > self.history_height, pruned_to

        w = self.node.wallet(owing["a rescan above the prune height"])
        assert_equal(w.rescanblockchain(pruned_to + 1)["start_height"], pruned_to + 1)
        w = self.node.wallet(owing["an import as of now"])
        assert_equal(w.importdescriptors([{"desc": with_checksum(unrelated), "timestamp": "now"}]), [{"success": True}])
        w = self.node.wallet(owing["an import refused"])
        [refused] = w.importdescriptors([{"desc": unrelated, "timestamp": "now"}])
        assert_equal(refused["success"], False)
        assert_in("Missing checksum", refused["error"]["message"])

        self.log("none of them covered the pruned blocks: each refuses to load")
        loaded = []
        for case, name in owing.items():
            rpc.unloadwallet(name)
            answer = outcome(lambda: rpc.loadwallet(name))
            if isinstance(answer, tuple):
                assert_in(PRUNED, answer[1], case)
            else:
                loaded.append("%s (%d transactions)" % (case, self.node.wallet(name).getwalletinfo()["txcount"]))
        assert not loaded, "loaded after %s" % ", ".join(loaded)


if __name__ == "__main__":
    WalletFullDiskOwedTest().main()
