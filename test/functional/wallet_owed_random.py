#!/usr/bin/env python3
"""Owed scans under random sequences of chain and wallet events, checked
against the payments the active chain holds.

The chain is 160 blocks, a month old under setmocktime. Block 105 pays the
payee 0.25 through generateblock (never in the mempool), block 108 0.5
through the mempool. Watch-only wallets of the payee's descriptors are
imported as of the real time, so the birth time never lets them see a
block: only the debt does. Each owes a scan from block 0 through 160 (a
rescanblockchain over unreadable blocks 0, 105 and 108); then block 131 is
invalidated for good, so the debt is never settled and every block at or
below 160 stays owed. The reference wallet of the same descriptors is
imported from 0.

Each seed starts from that state and runs a random sequence of: blocks
connected (paying the payee through generateblock or the mempool), blocks
invalidated and reconsidered, switches to other branches, rescanblockchain
windows, a rescanblockchain failing on an unreadable block, an abort, loads,
unloads, backupwallet and restorewallet, stops and kills; the chain events,
abort, stop or kill come while a scan is held at its first block
(-test=hold); on a node without that hold they race the scan.
Then every wallet is loaded (a load scans what is owed) and holds exactly
the payments that the blocks of the active chain hold, as the reference
does: at the tip, after a clean restart and after a kill and a restart."""

import http.client
import os
import random
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.node import outcome
from framework.test_framework import FunctionalTest, assert_equal
from framework.util import Hold, background, wait_until

ARGS = ["-test=hold", "-fallbackfee=0.0002", "-keypool=10", "-persistmempool=0", "-blocksxor=0",
        "-addresstype=bech32", "-changetype=bech32"]
TOP = 160
# Block LOW + 1 stays invalid: the chain stays below TOP, so no debt is settled.
LOW = 130
# Payments the kept part of the chain holds: (height, amount, through the mempool).
OLD_PAYMENTS = [(105, 0.25, False), (108, 0.5, True)]
DAY = 24 * 3600
WALLETS = ["w0", "w1", "w2"]
# Seeds that found a fault keep their place here, with what they found.
SEEDS = list(range(1, 11)) + [
    # On a node without the scan holds, where the events race the scans: a
    # rescanblockchain from 70 racing invalidateblock 131, a block paying
    # the wallet, stopped the node on the assertion that a confirmed
    # transaction keeps its block. (There seed 3 once left the reference
    # wallet without a payment of the active chain after a kill.)
    20,
]
STEPS = 12


def answer_of(call):
    """call's answer for framework.util.background: a reply cut short by a
    node stopping or killed counts as a lost connection."""
    try:
        return call()
    except (ValueError, http.client.HTTPException) as e:
        raise OSError("no JSON reply: %s" % e)


class Sequence:
    """One seed's run: the operations it made, for a failure report."""

    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)
        self.ops = []

    def note(self, text):
        self.ops.append(text)


class WalletOwedRandomTest(FunctionalTest):
    def run_test(self):
        self.node = self.start_node(ARGS)
        self.cache = os.path.join(self.root, "cache")
        self.make_start()
        wrong = []
        for seed in SEEDS:
            wrong += self.run_seed(Sequence(seed))
        if wrong:
            # A failed seed may have left the node dying.
            self.node.kill()
        else:
            assert_equal(self.node.stop(), 0)
        assert not wrong, "\n".join(wrong)

    # -- the common start --------------------------------------------------
    def make_start(self):
        rpc = self.node.rpc
        self.base = int(time.time()) - 30 * DAY
        rpc.setmocktime(self.base)
        rpc.createwallet("miner")
        self.miner = self.node.wallet("miner")
        self.miner_address = self.miner.getnewaddress()
        rpc.createwallet("payee")
        payee = self.node.wallet("payee")
        self.addresses = [payee.getnewaddress() for _ in range(5)]
        self.scripts = {payee.getaddressinfo(a)["scriptPubKey"] for a in self.addresses}
        descriptors = [d for d in payee.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
        self.requests = lambda ts: [{"desc": d["desc"], "range": [0, 9], "internal": d["internal"], "active": True,
                                     "timestamp": ts} for d in descriptors]
        rpc.unloadwallet("payee")
        self.serial = 0
        for height, amount, mempool in OLD_PAYMENTS:
            self.mine(height - 1 - rpc.getblockcount())
            self.mine(1, [(self.addresses[0], amount, mempool)])
        self.mine(TOP - rpc.getblockcount())
        self.hashes = [rpc.getblockhash(h) for h in range(TOP + 1)]
        # Unreadable, they leave the debt's wallet without a payment.
        damaged = [bytes.fromhex(rpc.getblock(self.hashes[h], 0)) for h in [0] + [p[0] for p in OLD_PAYMENTS]]
        rpc.createwallet("ref", True, True)
        assert all(r["success"] for r in self.node.wallet("ref").importdescriptors(self.requests(0)))
        # Owed from block 0 through the tip; the birth time is the real time.
        rpc.createwallet("owing", True, True)
        w = self.node.wallet("owing")
        assert all(r["success"] for r in w.importdescriptors(self.requests(int(time.time()))))
        for raw in damaged:
            self.set_unreadable(raw, True)
        # The node without scan holds lets this scan run through.
        with Hold(self.node.chain_dir, "scan_owing_0") as hold:
            worker, answer = background(lambda: outcome(lambda: w.rescanblockchain(0)))
            wait_until(lambda: os.path.exists(hold.held) or not worker.is_alive(), 60, what="the scan at its hold")
            self.holds = os.path.exists(hold.held)
        worker.join()
        answer = answer["result"]
        self.log("scans %s held" % ("are" if self.holds else "cannot be"))
        for raw in damaged:
            self.set_unreadable(raw, False)
        assert isinstance(answer, tuple) and "from block 0 " in answer[1], answer
        assert_equal(w.getwalletinfo()["txcount"], 0)
        rpc.unloadwallet("owing")
        rpc.unloadwallet("ref")
        rpc.invalidateblock(self.hashes[LOW + 1])
        assert_equal(self.node.stop(), 0)
        for name in WALLETS:
            shutil.copytree(self.node.path("wallets", "owing"), self.node.path("wallets", name))
        os.makedirs(self.cache)
        for part in ("blocks", "chainstate", "wallets"):
            shutil.copytree(self.node.path(part), os.path.join(self.cache, part))

    def restart(self, how):
        if how == "kill":
            self.node.kill()
        elif self.node.running():
            assert_equal(self.node.stop(), 0)
        for name in os.listdir(self.node.chain_dir):
            if name.startswith("hold_"):
                os.unlink(self.node.path(name))
        self.node.start().wait_for_rpc()
        rpc = self.node.rpc
        rpc.setmocktime(self.base + 2 * DAY)
        for name in sorted(self.loaded):
            rpc.loadwallet(name)

    # -- chain events ----------------------------------------------------------
    def mine(self, count, payments=()):
        """count blocks on the tip, each a little later than its parent;
        the first pays (address, amount, through the mempool) of payments."""
        rpc = self.node.rpc
        hashes = []
        for n in range(count):
            self.serial += 1
            parent = rpc.getblockheader(rpc.getbestblockhash())
            rpc.setmocktime(max(parent["time"], self.base) + 301 + self.serial % 300)
            raw = []
            for address, amount, mempool in (payments if n == 0 else ()):
                if mempool:
                    self.miner.sendtoaddress(address, amount)
                else:
                    raw.append(self.miner.send({address: amount}, None, "unset", None,
                                               {"add_to_wallet": False})["hex"])
            if raw:
                hashes.append(rpc.generateblock(self.miner_address, raw)["hash"])
            else:
                hashes += rpc.generatetoaddress(1, self.miner_address)
        return hashes

    def payments(self, seq):
        out = []
        if seq.rng.random() < 0.6:
            out.append((seq.rng.choice(self.addresses), seq.rng.choice([0.1, 0.2, 0.3]), seq.rng.random() < 0.5))
        return out

    def chain_event(self, seq):
        """One random change of the active chain, kept below TOP."""
        rpc = self.node.rpc
        tip = rpc.getblockcount()
        kind = seq.rng.choice(["connect", "connect", "cut", "branch", "back"])
        if kind == "back" and not self.invalidated:
            kind = "connect"
        if kind in ("cut", "branch") and tip <= LOW:
            kind = "connect"
        if kind == "connect" and tip >= TOP - 1:
            kind = "cut"
        if kind == "connect":
            count = seq.rng.randint(1, min(3, TOP - 1 - tip))
            paid = self.payments(seq)
            self.mine(count, paid)
            seq.note("connect %d at %d, paying %s" % (count, tip + 1, paid))
        elif kind == "cut":
            height = seq.rng.randint(LOW + 1, tip)
            self.invalidate(height)
            seq.note("invalidateblock %d" % height)
        elif kind == "branch":
            height = seq.rng.randint(LOW + 1, tip)
            self.invalidate(height)
            count = seq.rng.randint(1, TOP - height)
            paid = self.payments(seq)
            self.mine(count, paid)
            seq.note("branch of %d from %d, paying %s" % (count, height, paid))
        else:
            block = seq.rng.choice(self.invalidated)
            self.invalidated.remove(block)
            # A kill can take a block the node had not flushed.
            answer = outcome(lambda: rpc.reconsiderblock(block))
            seq.note("reconsiderblock %s: %s, tip %d" % (block[:12], answer, rpc.getblockcount()))

    def invalidate(self, height):
        block = self.node.rpc.getblockhash(height)
        self.node.rpc.invalidateblock(block)
        self.invalidated.append(block)

    def set_unreadable(self, raw, unreadable):
        """Changes the exponent of the block's target in the block file (a
        target no hash meets), or puts it back."""
        with open(self.node.path("blocks", "blk00000.dat"), "r+b") as f:
            data = f.read()
            at = data.find(raw[:75])
            assert at >= 0, "block not found in the block file"
            f.seek(at + 75)
            f.write(bytes([0x03 if unreadable else raw[75]]))

    # -- scans ---------------------------------------------------------------
    def scan_op(self, seq):
        rpc = self.node.rpc
        loaded = sorted(self.loaded & set(WALLETS))
        if not loaded:
            return self.wallet_op(seq)
        name = seq.rng.choice(loaded)
        w = self.node.wallet(name)
        tip = rpc.getblockcount()
        kind = seq.rng.choice(["window", "window", "abort", "fail", "stop", "kill"])
        start = seq.rng.randint(0, tip)
        stop = seq.rng.randint(start, tip) if kind == "window" else None
        if kind == "fail":
            damaged = seq.rng.randint(start, tip)
            raw = bytes.fromhex(rpc.getblock(rpc.getblockhash(damaged), 0))
            self.set_unreadable(raw, True)
            answer = outcome(lambda: w.rescanblockchain(start))
            self.set_unreadable(raw, False)
            seq.note("%s: rescanblockchain %d over unreadable block %d: %s" % (name, start, damaged, answer))
            return
        args = (start,) if stop is None else (start, stop)
        hold = Hold(self.node.chain_dir, "scan_%s_%d" % (name, start)) if self.holds else None
        if hold:
            hold.__enter__()
        worker, answer = background(lambda: answer_of(lambda: w.rescanblockchain(*args)))
        at = len(seq.ops)
        seq.note("%s: rescanblockchain %s, %s: no answer" % (name, args, kind))
        # Held at its first block; on a node without the hold the events
        # race the scan.
        if hold:
            hold.wait()
        if seq.rng.random() < 0.7 or kind == "window":
            self.chain_event(seq)
            seq.ops[-1] = "  " + seq.ops[-1]
        if kind == "abort":
            w.abortrescan()
        elif kind == "kill":
            self.node.kill()
        elif kind == "stop":
            rpc.stop()
        if hold:
            hold.__exit__(None, None, None)
        worker.join()
        seq.ops[at] = "%s: rescanblockchain %s, %s: %s" % (name, args, kind, answer)
        if kind in ("kill", "stop"):
            if kind == "stop":
                self.node.wait_for_exit()
            self.restart("kill")

    # -- wallets ---------------------------------------------------------------
    def wallet_op(self, seq):
        rpc = self.node.rpc
        name = seq.rng.choice(WALLETS)
        kind = seq.rng.choice(["toggle", "toggle", "backup", "restore", "kill", "stop"])
        if kind == "restore" and name not in self.backups:
            kind = "backup"
        if kind == "backup" and name not in self.loaded:
            kind = "toggle"
        if kind == "toggle":
            if name in self.loaded:
                rpc.unloadwallet(name)
                self.loaded.remove(name)
                seq.note("unloadwallet %s" % name)
            else:
                rpc.loadwallet(name)
                self.loaded.add(name)
                seq.note("loadwallet %s" % name)
        elif kind == "backup":
            path = os.path.join(self.root, "backup_%s" % name)
            if os.path.exists(path):
                os.unlink(path)
            self.node.wallet(name).backupwallet(path)
            self.backups.add(name)
            seq.note("backupwallet %s" % name)
        elif kind == "restore":
            if name in self.loaded:
                rpc.unloadwallet(name)
            shutil.rmtree(self.node.path("wallets", name))
            rpc.restorewallet(name, os.path.join(self.root, "backup_%s" % name))
            self.loaded.add(name)
            seq.note("restorewallet %s" % name)
        else:
            self.restart(kind)
            seq.note("%s and restart" % ("kill" if kind == "kill" else "stop"))

    # -- the sequence and its check ----------------------------------------------
    def run_seed(self, seq):
        if self.node.running():
            self.node.kill()
        for part in ("blocks", "chainstate", "wallets"):
            shutil.rmtree(self.node.path(part))
            shutil.copytree(os.path.join(self.cache, part), self.node.path(part))
        for name in os.listdir(self.root):
            if name.startswith("backup_"):
                os.unlink(os.path.join(self.root, name))
        self.invalidated = []
        self.backups = set()
        self.loaded = {"miner", "ref"} | {n for n in WALLETS if seq.rng.random() < 0.5}
        try:
            return self.sequence(seq)
        except Exception as e:
            # A node that fails midway still reports the seed and its steps.
            return ["seed %d failed: %r; node stderr: %s\noperations:\n  %s" % (
                seq.seed, e, self.node.read_stderr()[-600:], "\n  ".join(seq.ops))]

    def sequence(self, seq):
        self.restart("stop")
        seq.note("loaded %s" % sorted(self.loaded))
        for _ in range(STEPS):
            roll = seq.rng.random()
            if roll < 0.4:
                self.chain_event(seq)
            elif roll < 0.75:
                self.scan_op(seq)
            else:
                self.wallet_op(seq)
        for name in WALLETS:
            if name not in self.loaded:
                self.node.rpc.loadwallet(name)
                self.loaded.add(name)
        wrong = []
        for when in ("at the tip", "after a clean restart", "after a kill and a restart"):
            if when != "at the tip":
                self.restart("stop" if when == "after a clean restart" else "kill")
            wrong += self.compare(seq, when)
        self.log("seed %d: %d operations, tip %d, %d payments on the chain%s" % (
            seq.seed, len(seq.ops) - 1, self.node.rpc.getblockcount(), len(self.model()[0]),
            ", FAILED" if wrong else ""))
        if wrong:
            wrong.append("seed %d, operations:\n  %s" % (seq.seed, "\n  ".join(seq.ops)))
        return wrong

    def model(self):
        """The payee's payments in the blocks of the active chain: txid to
        block hash, and their sum."""
        rpc = self.node.rpc
        paid = {}
        total = 0
        for height in range(OLD_PAYMENTS[0][0], rpc.getblockcount() + 1):
            block = rpc.getblock(rpc.getblockhash(height), 2)
            for tx in block["tx"]:
                for out in tx["vout"]:
                    if out["scriptPubKey"]["hex"] in self.scripts:
                        paid[tx["txid"]] = block["hash"]
                        total += round(out["value"] * 10**8)
        return paid, total

    def compare(self, seq, when):
        rpc = self.node.rpc
        tip = rpc.getbestblockhash()
        for name in ["ref"] + WALLETS:
            w = self.node.wallet(name)
            wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["hash"] == tip, 60,
                       what="wallet %s at the tip" % name)
        paid, total = self.model()
        wrong = []
        for name in ["ref"] + WALLETS:
            w = self.node.wallet(name)
            held = {e["txid"]: e["blockhash"] for e in w.listtransactions("*", 1000) if e["confirmations"] > 0}
            trusted = round(w.getbalances()["mine"]["trusted"] * 10**8)
            if held != paid or trusted != total:
                wrong.append("seed %d, %s %s: holds %d confirmed payments (%d missing, %d not on the chain), "
                             "trusted %d sat; the chain pays %d in %d" % (
                                 seq.seed, name, when, len(held), len(set(paid.items()) - set(held.items())),
                                 len(set(held.items()) - set(paid.items())), trusted, total, len(paid)))
        return wrong


if __name__ == "__main__":
    WalletOwedRandomTest().main()
