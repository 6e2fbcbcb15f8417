#!/usr/bin/env python3
"""importdescriptors and rescanblockchain on a really full file system: the
wallets live on a small tmpfs, filled to a margin of free space that grows
from attempt to attempt until the command succeeds.

A watch-only wallet imports the descriptors of a wallet with a long history
(coinbases, spends and change) from timestamp 0. Every import that fails
either stored nothing or answers that its descriptors are stored and their
rescan incomplete; once the node was killed and restarted with room, each
such wallet holds the transactions and balances of a wallet that imported
the same descriptors on a roomy disk. The same for rescanblockchain failing
partway in a wallet that imported with timestamp "now".

An import into a wallet with private keys whose writes fail leaves
listdescriptors as it was, in memory and in the file: a new active
descriptor, and a wider range of a descriptor the wallet holds; with room
the same import succeeds.

Needs root to mount tmpfs; skipped otherwise."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.disk import MiB, fill, on_wallet_disk, unfill
from framework.keys import with_checksum
from framework.mining import mine
from framework.node import outcome
from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.wallets import descriptor_set, wallet_state

# A small key pool keeps the top-ups, and with them the writes before the
# scan, small.
ARGS = ["-fallbackfee=0.0002", "-keypool=40", "-persistmempool=0"]
MARGINS = range(4 << 10, 1 << 20, 4 << 10)
# From the first block the scan could not record, or from its start when it
# stopped before the scan.
STORED = "are stored, but their rescan did not complete: the wallet scans again from block "
RESCAN_INCOMPLETE = "The rescan did not complete: the wallet scans again from block "
NOT_IMPORTED = "Error: Cannot write the wallet's best block record; nothing was imported"
NOT_RESCANNED = "Error: Cannot write the wallet's best block record; nothing was rescanned"
DAY = 24 * 3600


class WalletFullDiskImportTest(FunctionalTest):
    def run_test(self):
        on_wallet_disk(self, ARGS, 32 * MiB, self.make_history, self.watch_cases, self.private_cases)

    def make_history(self):
        """A wallet of about 120 transactions whose coins move: a history
        cut short can show coins that were spent later."""
        rpc = self.node.rpc
        rpc.createwallet("src")
        src = self.node.wallet("src")
        for _ in range(11):
            rpc.generatetoaddress(10, src.getnewaddress())
        for amount in range(1, 11):
            src.sendtoaddress(src.getnewaddress(), amount)
        rpc.generatetoaddress(1, src.getnewaddress())
        self.log("source wallet: %d transactions" % src.getwalletinfo()["txcount"])
        # Two days on, so that an import as of now scans none of that history.
        now = rpc.getblockheader(rpc.getbestblockhash())["time"] + 2 * DAY
        for i in range(12):
            rpc.setmocktime(now + i)
            mine(self.node, 1)
        self.args = ARGS + ["-mocktime=%d" % (now + 12)]
        self.requests = [{"desc": d["desc"], "timestamp": 0, "range": d["range"], "internal": d["internal"]}
                         for d in src.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
        assert_equal(len(self.requests), 2)
        # What a roomy disk gives for every set of these descriptors a
        # failed import can leave.
        self.expected = {frozenset(): None}
        for n, chosen in enumerate(([0], [1], [0, 1])):
            name = "ref%d" % n
            rpc.createwallet(name, True, True)
            ref = self.node.wallet(name)
            result = ref.importdescriptors([self.requests[i] for i in chosen])
            assert all(r["success"] for r in result), result
            self.expected[descriptor_set(ref)] = wallet_state(ref)
        # The kill below must not take blocks the node never flushed.
        assert_equal(self.node.stop(), 0)
        self.node.start(self.args).wait_for_rpc()

    def sweep(self, prefix, prepare, act):
        """Runs act on a fresh wallet at each margin until it succeeds;
        returns [(name, answer)] of the failed attempts."""
        rpc = self.node.rpc
        failed = []
        for leave in MARGINS:
            name = "disk/%s%d" % (prefix, leave)
            unfill(self.disk)
            rpc.createwallet(name, True, True)
            prepare(self.node.wallet(name))
            fill(self.disk, leave)
            answer = outcome(lambda: act(self.node.wallet(name)))
            unfill(self.disk)
            if isinstance(answer, list) and all(r["success"] for r in answer):
                self.log("  %s succeeded with %d KiB free" % (prefix, leave >> 10))
                return failed
            failed.append((name, answer))
        raise AssertionError("%s never succeeded" % prefix)

    def watch_cases(self):
        rpc = self.node.rpc
        self.log("importdescriptors from timestamp 0 on a nearly full disk")
        imports = self.sweep("i", lambda w: None, lambda w: w.importdescriptors(self.requests))
        partial = []
        for name, answer in imports:
            w = self.node.wallet(name)
            stored, txcount = descriptor_set(w), w.getwalletinfo()["txcount"]
            if stored and isinstance(answer, tuple):
                partial.append(name)
            self.log("  %s: %d descriptors, %d transactions: %s" % (name, len(stored), txcount, str(answer)[:160]))
        assert partial, "no import failed after storing its descriptors"

        self.log("rescanblockchain of a wallet imported as of now, on a nearly full disk")
        now = [dict(r, timestamp="now") for r in self.requests]
        expected_now = None

        def prepare(w):
            nonlocal expected_now
            assert all(r["success"] for r in w.importdescriptors(now))
            expected_now = wallet_state(w)

        rescans = self.sweep("r", prepare, lambda w: [{"success": bool(w.rescanblockchain())}])
        assert any(answer != (-4, NOT_RESCANNED) for _, answer in rescans), "no rescanblockchain failed partway"
        for name, answer in rescans:
            self.log("  %s: %d transactions: %s" % (name, self.node.wallet(name).getwalletinfo()["txcount"],
                                                    str(answer)[:160]))

        self.log("killed, then restarted with room: every wallet is whole or as it was")
        self.node.kill()
        self.node.start(self.args).wait_for_rpc()
        full = self.expected[frozenset(r["desc"] for r in self.requests)]
        for name, answer in imports:
            rpc.loadwallet(name)
            w = self.node.wallet(name)
            stored = descriptor_set(w)
            if stored:
                assert_equal(wallet_state(w), self.expected[stored], name)
            else:
                assert_equal(w.getwalletinfo()["txcount"], 0, name)
        for name, answer in rescans:
            rpc.loadwallet(name)
            w = self.node.wallet(name)
            if answer == (-4, NOT_RESCANNED):
                assert_equal(wallet_state(w), expected_now, name)
            else:
                assert_equal(wallet_state(w), full, name)

        self.log("the answers say what was stored")
        for name, answer in imports:
            if not isinstance(answer, tuple):
                continue
            code, message = answer
            if name in partial:
                assert_equal(code, -1, name)
                assert_in(STORED, message, name)
        for name, answer in rescans:
            if answer != (-4, NOT_RESCANNED):
                assert_equal(answer[0], -1, name)
                assert_in(RESCAN_INCOMPLETE, answer[1], name)
        for name, _ in imports + rescans:
            rpc.unloadwallet(name)

    def private_cases(self):
        rpc = self.node.rpc
        rpc.createwallet("keys")
        # Hardened steps are cached one by one: with wide ranges the add
        # writes much more than the best block record, so that some margins
        # fail in the add itself.
        descs = {d["desc"].split("(")[0]: with_checksum(d["desc"].split("#")[0].replace("/*)", "/*h)"))
                 for d in self.node.wallet("keys").listdescriptors(True)["descriptors"] if not d["internal"]}
        cases = [
            ("a new active descriptor", [], {"desc": descs["tr"], "timestamp": "now", "active": True,
                                             "range": [0, 400]}),
            ("a wider range of a held descriptor",
             [{"desc": descs["wpkh"], "timestamp": "now", "active": True, "range": [0, 10]}],
             {"desc": descs["wpkh"], "timestamp": "now", "active": True, "range": [0, 400]}),
        ]
        for n, (what, before, request) in enumerate(cases):
            self.log("a failed import of %s leaves the wallet as it was" % what)
            name = "disk/p%d" % n
            rpc.createwallet(name, False, True)
            w = self.node.wallet(name)
            if before:
                assert all(r["success"] for r in w.importdescriptors(before))

            def seen():
                return (w.listdescriptors(True)["descriptors"], w.listlabels(),
                        w.getwalletinfo()["keypoolsize"])

            held = seen()
            failures = []
            for leave in MARGINS:
                fill(self.disk, leave)
                answer = outcome(lambda: w.importdescriptors([request]))
                unfill(self.disk)
                if isinstance(answer, list) and answer[0]["success"]:
                    break
                assert_equal(seen(), held, "%s after %s" % (what, answer))
                if answer == (-4, NOT_IMPORTED):
                    continue
                failures.append(answer)
                # The file holds what memory shows.
                rpc.unloadwallet(name)
                rpc.loadwallet(name)
                assert_equal(seen(), held, "%s reloaded after %s" % (what, answer))
            else:
                raise AssertionError("the import of %s never succeeded" % what)
            self.log("  failed %d times after the best block record: %s" % (
                len(failures), sorted({str(a)[:90] for a in failures})))
            assert failures, "no import of %s failed in its own writes" % what
            done = seen()
            assert done != held, what
            rpc.unloadwallet(name)
            rpc.loadwallet(name)
            assert_equal(seen(), done, what)
            rpc.unloadwallet(name)


if __name__ == "__main__":
    WalletFullDiskImportTest().main()
