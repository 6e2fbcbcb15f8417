#!/usr/bin/env python3
"""Scans over a block the node cannot read: one byte of its header changed
in the plain (-blocksxor=0) block file while the node runs, deep enough
below the tip that the start-up check does not read it.

Watch-only wallets of a wallet paid 5 x 0.1 in blocks 126, 129 and 132 (tip
159), imported as of now (two days after the payments) or from timestamp 0:
- rescanblockchain 0 and importdescriptors from timestamp 0 over unreadable
  block 132 answer that the wallet scans again from block 132;
- a rescan over unreadable block 126 after a debt from block 132 owes from
  126; a rescan from block 130 over unreadable block 132 after a debt from
  block 126 still owes from 126;
- where a tmpfs can be mounted: after a rescanblockchain 0 that failed in
  block 132's write on a nearly full disk, holding two of the payments, a
  rescan over unreadable block 132 owes from block 132.
After a clean stop, or a kill, with block 132 still unreadable, every
owing wallet refuses to load, twice, naming block 132; once the byte is put
back every wallet loads with the history, balances and labels of a wallet
that did the same with every block readable.

On a second node a scan of large blocks that an importdescriptors from
timestamp 0 runs is interrupted by veltrix-cli stop: the import answers the
interruption and the block the wallet scans again from, and once started
again (after the node's own stop, or killed as soon as the import answered)
the wallet is whole."""

import os
import re
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.cli import CLI
from framework.disk import MiB, Mounts, fill, unfill
from framework.messages import OP_RETURN, REGTEST_BITS, Block, hash256, hex_to_hash, push_data, push_int, ser_bytes, \
    ser_compact_size
from framework.node import outcome
from framework.test_framework import FunctionalTest, assert_equal
from framework.util import background, wait_until
from framework.wallets import history, labelled_state, state_summary

ARGS = ["-fallbackfee=0.0002", "-keypool=40", "-persistmempool=0", "-blocksxor=0", "-addresstype=bech32",
        "-changetype=bech32"]
PAID = (126, 129, 132)
TIP = 159
# Blocks up to here are two days older than the tip: an import as of now
# scans none of the payments.
OLD = 140
# A payment that large is a write a nearly full disk fails in a wide range
# of margins.
PADDING = 1500
MARGINS = range(8 << 10, 512 << 10, 8 << 10)
OWED = "the wallet scans again from block %d when it is next loaded."
UNREADABLE = "Rescan failed. Potentially corrupted data files: " + OWED
IMPORT_UNREADABLE = "Rescan failed for descriptor with timestamp 0. "
IMPORT_OWED = " The wallet scans again from block %d when it is next loaded."
FULL_DISK = re.compile(r"^DB error .*The rescan did not complete: the wallet scans again from block (\d+) when")
NOT_RESCANNED = (-4, "Error: Cannot write the wallet's best block record; nothing was rescanned")
REFUSED = ("Failed to rescan the wallet during initialization: block %d could not be read. Restart the node with "
           "-reindex to rebuild its block files.")
READ_ERROR = "Errors in block header at"
# What the load logs of the scan it owes.
LOAD_SCAN = "(from block %d)..."
INTERRUPTED = ("Rescan interrupted by a shutdown request. The imported descriptors are stored, but their rescan did "
               "not complete: " + OWED)
LOGGED_INTERRUPT = r"\[%s\] Rescan interrupted by shutdown request at block (\d+)\."
DAY = 24 * 3600

# The block made unreadable in each phase; None: the disk is nearly full.
PHASES = [None, 132, 126, 132]
# Each case's steps: (phase, "rescan" from a height or "import" from
# timestamp 0, the block the answer names). A first rescan step runs in a
# wallet imported as of now, a first import in a blank one.
CASES = [
    ("a rescan from block 0 over unreadable block 132", [(1, "rescan", 0, 132)]),
    ("an import from timestamp 0 over unreadable block 132", [(1, "import", 0, 132)]),
    ("a debt from block 132, then a rescan over unreadable block 126",
     [(1, "rescan", 0, 132), (2, "rescan", 0, 126)]),
    ("a debt from block 126, then a rescan from block 130 over unreadable block 132",
     [(2, "rescan", 0, 126), (3, "rescan", 130, 126)]),
    ("a full-disk debt in block 132, then a rescan over unreadable block 132",
     [(0, "rescan", 0, 132), (1, "rescan", 0, 132)]),
]
# The second node's chain: coinbases to the wallet, then large blocks, then
# coinbases again, which an interrupted scan has not reached.
BULK_OUTPUTS = 80_000
BULK_BLOCKS = 180
EARLY_COINBASES = 5
LATE_COINBASES = 3


class BulkCoinbase:
    """A coinbase of many empty OP_RETURN outputs, serialized once: blocks
    that take a scan long to read."""
    OUTPUTS = ser_compact_size(BULK_OUTPUTS) + (struct.pack("<q", 0) + ser_bytes(bytes([OP_RETURN]))) * BULK_OUTPUTS

    def __init__(self, height):
        script_sig = push_int(height) + push_data(b"vtx")
        self.raw = (struct.pack("<i", 1) + b"\x01" + b"\x00" * 32 + struct.pack("<I", 0xFFFFFFFF) +
                    ser_bytes(script_sig) + struct.pack("<I", 0xFFFFFFFF) + self.OUTPUTS + struct.pack("<I", 0))

    def serialize(self):
        return self.raw

    serialize_with_witness = serialize

    def txid(self):
        return hash256(self.raw)


class WalletOwedUnreadableTest(FunctionalTest):
    def run_test(self):
        self.mounts = Mounts()
        try:
            self.node = self.start_node(ARGS)
            self.make_history()
            why = self.mounts.probe(self.root)
            if why is None:
                self.disk = self.node.path("wallets", "disk")
                assert self.mounts.mount(self.disk, 32 * MiB) is None
            else:
                self.log("no tmpfs here (%s): the full-disk case is left out" % why)
                self.disk = None
            self.round("stop")
            self.round("kill")
            assert_equal(self.node.stop(), 0)
            self.interrupted_imports()
        finally:
            for node in self.nodes:
                node.kill()
            self.mounts.remove_all()

    def make_history(self):
        rpc = self.node.rpc
        rpc.setmocktime(int(time.time()) - 2 * DAY)
        rpc.createwallet("miner")
        miner = self.node.wallet("miner")
        rpc.generatetoaddress(101, miner.getnewaddress())
        rpc.createwallet("payee")
        payee = self.node.wallet("payee")
        rpc.createwallet("other")
        padding = rpc.deriveaddresses(next(d["desc"] for d in self.node.wallet("other").listdescriptors()["descriptors"]
                                           if d["desc"].startswith("wpkh(") and not d["internal"]), [0, PADDING - 1])
        for height in PAID:
            rpc.generatetoaddress(height - 1 - rpc.getblockcount(), miner.getnewaddress())
            outputs = {payee.getnewaddress(): 0.1 for _ in range(5)}
            if height == PAID[-1]:
                outputs.update({a: 0.0001 for a in padding})
            miner.sendmany("", outputs)
            rpc.generatetoaddress(1, miner.getnewaddress())
        rpc.generatetoaddress(OLD - rpc.getblockcount(), miner.getnewaddress())
        rpc.setmocktime(0)
        rpc.generatetoaddress(TIP - OLD, miner.getnewaddress())
        self.requests = [{"desc": d["desc"], "range": [0, 99], "internal": d["internal"], "active": True}
                         for d in payee.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
        for name in ("payee", "other"):
            rpc.unloadwallet(name)
        self.raw = {h: bytes.fromhex(rpc.getblock(rpc.getblockhash(h), 0)) for h in PAID}
        self.refs = {"rescan": self.reference("rescan"), "import": self.reference("import")}
        self.log("reference: %s" % state_summary(self.refs["rescan"]))
        assert_equal(self.refs["rescan"]["txcount"], len(PAID))
        # The kill below must not take blocks the node never flushed.
        assert_equal(self.node.stop(), 0)
        self.node.start().wait_for_rpc()

    def new_wallet(self, name, kind):
        """Blank and watch-only; for a rescan, imported as of now first."""
        self.node.rpc.createwallet(name, True, True)
        w = self.node.wallet(name)
        if kind == "rescan":
            result = w.importdescriptors([dict(r, timestamp="now") for r in self.requests])
            assert all(r["success"] for r in result), result
            assert_equal(w.getwalletinfo()["txcount"], 0)
        return w

    def act(self, w, kind, start):
        if kind == "rescan":
            return outcome(lambda: w.rescanblockchain(start))
        return outcome(lambda: w.importdescriptors([dict(r, timestamp=start) for r in self.requests]))

    def reference(self, kind):
        """What a wallet shows that did the same with every block readable."""
        name = "ref_" + kind
        w = self.new_wallet(name, kind)
        answer = self.act(w, kind, 0)
        assert isinstance(answer, dict) or all(r["success"] for r in answer), answer
        seen = labelled_state(w)
        self.node.rpc.unloadwallet(name)
        return seen

    def set_unreadable(self, height):
        """Changes the target of block height's header in the block file, or
        puts it back (None); every other block stays as it is."""
        path = self.node.path("blocks", "blk00000.dat")
        with open(path, "r+b") as f:
            data = f.read()
            for h, raw in self.raw.items():
                # Up to the byte changed: found whether changed or not.
                at = data.find(raw[:75])
                assert at > 0, "block %d not found in %s" % (h, path)
                # The exponent of nBits: a target no hash meets.
                f.seek(at + 75)
                f.write(bytes([raw[75] if h != height else 0x03]))

    def full_disk_step(self, name):
        """rescanblockchain 0 on a nearly full disk in fresh wallets, at
        margins that grow until one fails in block 132's write, holding the
        two payments before it. Returns that wallet and the attempts before
        it, [(name, answer)]."""
        rpc = self.node.rpc
        before = {e["txid"] for e in self.refs["rescan"]["history"] if e["blockheight"] < PAID[-1]}
        tried = []
        for leave in MARGINS:
            attempt = "disk/%s_%d" % (name, leave >> 10)
            unfill(self.disk)
            w = self.new_wallet(attempt, "rescan")
            fill(self.disk, leave)
            answer = self.act(w, "rescan", 0)
            unfill(self.disk)
            found = FULL_DISK.match(answer[1]) if isinstance(answer, tuple) else None
            if found and {e["txid"] for e in history(w)} == before:
                self.log("    failed in block %d's write with %d KiB free, owing from block %s" % (
                    PAID[-1], leave >> 10, found.group(1)))
                return attempt, tried
            if isinstance(answer, dict):
                raise AssertionError("rescanblockchain 0 succeeded before any margin failed in block 132: %s" % tried)
            tried.append((attempt, answer))
            rpc.unloadwallet(attempt)
        raise AssertionError("rescanblockchain 0 never failed in block 132: %s" % tried[-3:])

    def check_answer(self, name, kind, answer, block, wrong):
        if kind == "rescan":
            want = (-1, UNREADABLE % block)
            if answer != want:
                wrong.append("%s answered %r instead of %r" % (name, answer, want))
            return
        ok = isinstance(answer, list) and all(
            not r["success"] and r["error"]["code"] == -1 and r["error"]["message"].startswith(IMPORT_UNREADABLE) and
            r["error"]["message"].endswith(IMPORT_OWED % block) for r in answer)
        if not ok:
            wrong.append("%s answered %r, not for each descriptor the failed rescan and %r" % (
                name, answer, IMPORT_OWED % block))

    def round(self, how):
        rpc = self.node.rpc
        self.log("the cases, then the node %s with block %d unreadable" % (
            "stopped" if how == "stop" else "killed", PAID[-1]))
        wrong = []
        wallets = {}  # name: (kind, refused first, the block it owes from)
        names = {}  # (case, refused first): the case's wallet
        # Also loaded: the full-disk attempts that failed before block 132.
        extra = []
        for phase, block in enumerate(PHASES):
            if block is None and self.disk is None:
                continue
            self.set_unreadable(block)
            for n, (case, steps) in enumerate(CASES):
                if steps[0][0] == 0 and self.disk is None:
                    continue
                for refused in (True, False):
                    for step, (at, kind, start, owed) in enumerate(steps):
                        if at != phase:
                            continue
                        if step == 0:
                            self.log("  %s (loaded %s)" % (case, "after a refusal" if refused else "once readable"))
                            name = "%s_%d%s" % (how, n, "r" if refused else "d")
                            if block is None:
                                name, tried = self.full_disk_step(name)
                                extra += tried
                                names[(n, refused)] = name
                                wallets[name] = (kind, refused, steps[-1][3])
                                continue
                            self.new_wallet(name, kind)
                            names[(n, refused)] = name
                            wallets[name] = (kind, refused, steps[-1][3])
                        name = names[(n, refused)]
                        start_log = self.node.log_size()
                        answer = self.act(self.node.wallet(name), kind, start)
                        if READ_ERROR not in self.node.read_log(start_log):
                            raise AssertionError("block %d read fine: the test's damage missed it" % block)
                        self.check_answer("%s (%s)" % (name, case), kind, answer, owed, wrong)
        if how == "stop":
            assert_equal(self.node.stop(), 0)
        else:
            self.node.kill()
        self.node.start().wait_for_rpc()

        self.log("  block %d still unreadable: the wallets that owe a scan over it refuse to load" % PAID[-1])
        for name, (kind, refused, owed) in wallets.items():
            if not refused:
                continue
            for attempt in range(2):
                answer = outcome(lambda: rpc.loadwallet(name))
                if isinstance(answer, dict):
                    wrong.append("%s loaded (load %d) with %d transactions though block %d cannot be read" % (
                        name, attempt + 1, self.node.wallet(name).getwalletinfo()["txcount"], PAID[-1]))
                    rpc.unloadwallet(name)
                elif REFUSED % PAID[-1] not in answer[1]:
                    wrong.append("%s: load %d refused with %r" % (name, attempt + 1, answer))

        self.log("  block %d readable again: every wallet is whole" % PAID[-1])
        self.set_unreadable(None)
        for name, answer in [(name, None) for name in wallets] + extra:
            start_log = self.node.log_size()
            rpc.loadwallet(name)
            w = self.node.wallet(name)
            scans = [line.split("] ", 1)[-1] for line in self.node.read_log(start_log).splitlines()
                     if "[%s] Rescanning" % name in line]
            if name in wallets and not any(LOAD_SCAN % wallets[name][2] in line for line in scans):
                wrong.append("%s owes from block %d; the load logged %s" % (name, wallets[name][2], scans))
            got = labelled_state(w)
            if answer == NOT_RESCANNED:
                want = {"txcount": 0}
                got = {"txcount": got["txcount"]}
            else:
                want = self.refs[wallets[name][0] if name in wallets else "rescan"]
            if got != want:
                wrong.append("%s: %s instead of %s" % (
                    name, state_summary(got) if "labels" in got else got,
                    state_summary(want) if "labels" in want else want))
            rpc.unloadwallet(name)
        assert not wrong, "%d faults:\n%s" % (len(wrong), "\n".join(wrong))

    def interrupted_imports(self):
        """On a second node: importdescriptors from timestamp 0 interrupted
        by veltrix-cli stop."""
        self.log("a second node with %d large blocks" % BULK_BLOCKS)
        node = self.start_node(["-persistmempool=0"])
        rpc = node.rpc
        rpc.createwallet("src")
        src = node.wallet("src")
        rpc.generatetoaddress(EARLY_COINBASES, src.getnewaddress())
        tip = rpc.getblockheader(rpc.getbestblockhash())
        prev, t = tip["hash"], tip["time"]
        for height in range(tip["height"] + 1, tip["height"] + 1 + BULK_BLOCKS):
            t += 1
            block = Block([BulkCoinbase(height)], version=0x20000000, prev=hex_to_hash(prev), time_=t,
                          bits=REGTEST_BITS)
            block.update_merkle()
            block.solve()
            assert_equal(rpc.submitblock(block.serialize_with_witness().hex()), None)
            prev = block.hash_hex()
        rpc.generatetoaddress(LATE_COINBASES, src.getnewaddress())
        requests = [{"desc": d["desc"], "timestamp": 0, "range": [0, 99], "internal": d["internal"]}
                    for d in src.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
        rpc.createwallet("ref", True, True)
        assert all(r["success"] for r in node.wallet("ref").importdescriptors(requests))
        whole = labelled_state(node.wallet("ref"))
        assert_equal(whole["txcount"], EARLY_COINBASES + LATE_COINBASES)
        assert_equal(node.stop(), 0)

        wrong = []
        for how in ("stop", "kill"):
            self.log("  importdescriptors interrupted by veltrix-cli stop; then %s" % (
                "started again" if how == "stop" else "killed as soon as it answered, and started again"))
            for attempt in range(3):
                node.start().wait_for_rpc()
                name = "i_%s%d" % (how, attempt)
                rpc.createwallet(name, True, True)
                start_log = node.log_size()
                worker, answer = background(lambda: node.wallet(name).importdescriptors(requests))
                wait_until(lambda: "[%s] Rescan started" % name in node.read_log(start_log), 60, interval=0.01,
                           what="the import's scan to start")
                stopped = CLI.for_node(node).run("stop")
                assert_equal(stopped.code, 0, stopped.err)
                worker.join(60)
                if how == "kill":
                    node.kill()
                else:
                    assert_equal(node.wait_for_exit(60), 0)
                log = node.read_log(start_log)
                logged = re.search(LOGGED_INTERRUPT % re.escape(name), log)
                if logged:
                    break
                # The scan ended before the stop came: nothing to judge.
                assert "[%s] Rescan completed" % name in log, log[-2000:]
                self.log("    the scan completed before the stop; again")
            else:
                raise AssertionError("three scans completed before the stop came")
            block = int(logged.group(1))
            want = {"error": (-1, INTERRUPTED % block)}
            if answer != want:
                wrong.append("the import stopped at block %d answered %r instead of %r" % (block, answer, want))
            node.start().wait_for_rpc()
            rpc.loadwallet(name)
            got = labelled_state(node.wallet(name))
            if got != whole:
                wrong.append("%s (stopped at block %d): %s instead of %s" % (name, block, state_summary(got),
                                                                           state_summary(whole)))
            assert_equal(node.stop(), 0)
        assert not wrong, "%d faults:\n%s" % (len(wrong), "\n".join(wrong))


if __name__ == "__main__":
    WalletOwedUnreadableTest().main()
