#!/usr/bin/env python3
"""Owed scans and wallet loads under random sequences of chain and wallet
events, checked against the payments the active chain holds.

The chain is 160 blocks, a month old under setmocktime. Block 105 pays the
payee 0.25 through generateblock (never in the mempool), block 108 0.5
through the mempool. Watch-only wallets w0, w1 and w2 of the payee's
descriptors are imported as of the real time, so the birth time never lets
them see a block: only the debt does. Each owes a scan from block 0 through
160 (a rescanblockchain over unreadable blocks 0, 105 and 108); then block
131 is invalidated for good, so the debt is never settled and every block at
or below 160 stays owed. The wallet "clear" and the reference wallet, of the
same descriptors, are imported from 0: they owe nothing, their best-block
records are plain. The clear wallet is never rescanned or imported into, so
it stays so; its loads scan from the fork of its record.

Each seed starts from that state and runs a random sequence of: blocks
connected (paying the payee through generateblock, the mempool or the
coinbase), blocks invalidated and reconsidered, switches to other branches,
cuts more than ten blocks deep (the node puts no transaction of the blocks
past the tenth back in the mempool), rescanblockchain windows, a
rescanblockchain failing on an unreadable block, an abort, importdescriptors,
loads, unloads, backupwallet and restorewallet, stops and kills. The chain
events, abort, stop or kill come while a scan is held (-test=hold) at any of
its blocks; on a node without that hold they race the scan. Scans save their
progress after every block (-test=scanprogress).

Loads on a chain cut below the wallet's record: a wallet follows blocks
connected above it, is unloaded, the chain is cut below them, and it is
loaded there; abandontransaction takes payments whose block went off the
chain; then the cut blocks come back while it is unloaded (or after a kill
and a restart), or later.

Loads overlap chain switches: a load is held in its scan, with the wallet
lock, or between reading its file and following the chain, while the chain
moves; then it goes on, or a second wallet is loaded or unloaded, its
notifications queued behind the held load, or the node is stopped or killed,
at times once a held scan has run on through the blocks the chain moved to.

Then every wallet is loaded (a load scans what is owed) and holds exactly
the payments that the blocks of the active chain hold, with the same trusted
and immature balances, as the reference does: at the tip, after a clean
restart and after a kill and a restart."""

import contextlib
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

ARGS = ["-test=hold", "-test=scanprogress", "-fallbackfee=0.0002", "-keypool=10", "-persistmempool=0",
        "-blocksxor=0", "-addresstype=bech32", "-changetype=bech32"]
TOP = 160
# Block LOW + 1 stays invalid: the chain stays below TOP, so no debt is settled.
LOW = 130
# Payments the kept part of the chain holds: (height, amount, how it pays).
OLD_PAYMENTS = [(105, 0.25, "block"), (108, 0.5, "mempool")]
DAY = 24 * 3600
OWING = ["w0", "w1", "w2"]
# Owes nothing: never rescanned or imported into, which owe before they scan.
CLEAR = "clear"
WALLETS = OWING + [CLEAR]
# An invalidation puts back in the mempool the transactions of this many
# blocks from the tip, no more.
MEMPOOL_DEPTH = 10
# Seeds that found a fault keep their place here, with what they found.
# Seed 2 left a wallet without a coinbase of the chain: a load that wrote
# its record past the blocks of a switch it had written nothing for; and,
# under load, a kill after a disconnection had written the block's coinbase
# off but before the record moved back below the block, the chain state
# coming back on it.
SEEDS = list(range(1, 11)) + [
    # On a node without the scan holds, where the events race the scans: a
    # rescanblockchain from 70 racing invalidateblock 131, a block paying
    # the wallet, stopped the node on the assertion that a confirmed
    # transaction keeps its block. (There seed 3 once left the reference
    # wallet without a payment of the active chain after a kill.)
    20,
]
# Seed 3 is the first to draw the fault the cut loads were added for: a
# wallet loaded on a chain cut below its record abandoned a coinbase whose
# block went, its record still on that block; the block back while it was
# unloaded, its next load never scanned it again.
STEPS = 12
# Seeds kept as they found their fault, before the sequences drew cut loads.
AS_FOUND = {2, 20}
# The share of the steps that are cut loads.
CUT_SHARE = 0.15


def answer_of(call):
    """call's answer for framework.util.background: a reply cut short by a
    node stopping or killed counts as a lost connection."""
    try:
        return call()
    except (ValueError, http.client.HTTPException) as e:
        raise OSError("no JSON reply: %s" % e)


def answer_text(answer):
    return next(iter(answer.items())) if answer else "no answer"


class Sequence:
    """One seed's run: the operations it made, for a failure report."""

    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)
        self.ops = []
        self.cuts = seed not in AS_FOUND

    def note(self, text):
        self.ops.append(text)
        return len(self.ops) - 1


class WalletOwedRandomTest(FunctionalTest):
    def add_options(self, parser):
        parser.add_argument("--seed", type=int, action="append", help="run this seed only (repeatable)")

    def run_test(self):
        self.node = self.start_node(ARGS)
        self.cache = os.path.join(self.root, "cache")
        self.make_start()
        wrong = []
        for seed in self.options.seed or SEEDS:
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
        self.requests = lambda ts, end=9: [{"desc": d["desc"], "range": [0, end], "internal": d["internal"],
                                            "active": True, "timestamp": ts} for d in descriptors]
        rpc.unloadwallet("payee")
        self.serial = 0
        for height, amount, how in OLD_PAYMENTS:
            self.mine(height - 1 - rpc.getblockcount())
            self.mine(1, [(self.addresses[0], amount, how)])
        self.mine(TOP - rpc.getblockcount())
        self.hashes = [rpc.getblockhash(h) for h in range(TOP + 1)]
        # Unreadable, they leave the debt's wallet without a payment.
        damaged = [bytes.fromhex(rpc.getblock(self.hashes[h], 0)) for h in [0] + [p[0] for p in OLD_PAYMENTS]]
        for name in ("ref", CLEAR):
            rpc.createwallet(name, True, True)
            assert all(r["success"] for r in self.node.wallet(name).importdescriptors(self.requests(0)))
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
        for name in ("owing", "ref", CLEAR):
            rpc.unloadwallet(name)
        rpc.invalidateblock(self.hashes[LOW + 1])
        assert_equal(self.node.stop(), 0)
        for name in OWING:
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

    def reached(self, hold, worker):
        """Whether the call on worker is held at hold. It may end without
        reaching it: a scan with nothing to do, a point this node lacks."""
        wait_until(lambda: os.path.exists(hold.held) or not worker.is_alive(), 60,
                   what="a thread at %s or its call's end" % os.path.basename(hold.armed))
        if not os.path.exists(hold.held):
            return False
        hold.wait()
        return True

    def held_scan(self, seq, name, at_height, call, meanwhile):
        """call(), a scan of wallet name, in the background, held at block
        at_height when the node has the holds, while meanwhile() runs; then
        let go. Returns its answer, whether it was held, and its note."""
        point = "scan_%s_%d" % (name, at_height)
        with Hold(self.node.chain_dir, point) if self.holds else contextlib.nullcontext() as hold:
            worker, answer = background(lambda: answer_of(call))
            at = seq.note("")
            # On a node without the hold the events race the scan.
            held = bool(hold) and self.reached(hold, worker)
            meanwhile()
        worker.join()
        return answer, held, at

    # -- chain events ----------------------------------------------------------
    def mine(self, count, payments=(), raw=()):
        """count blocks on the tip, each a little later than its parent; the
        first holds the transactions of raw and pays (address, amount, how)
        of payments: through generateblock ("block"), the mempool or its
        coinbase (the amount is the block's)."""
        rpc = self.node.rpc
        hashes = []
        for n in range(count):
            self.serial += 1
            parent = rpc.getblockheader(rpc.getbestblockhash())
            rpc.setmocktime(max(parent["time"], self.base) + 301 + self.serial % 300)
            txs = list(raw) if n == 0 else []
            to = self.miner_address
            for address, amount, how in (payments if n == 0 else ()):
                if how == "mempool":
                    self.miner.sendtoaddress(address, amount)
                elif how == "block":
                    txs.append(self.raw_payment(address, amount))
                else:
                    to = address
            if txs:
                hashes.append(rpc.generateblock(to, txs)["hash"])
            else:
                hashes += rpc.generatetoaddress(1, to)
        return hashes

    def raw_payment(self, address, amount):
        """A payment the miner's wallet does not keep: it reaches the chain
        in a block only."""
        return self.miner.send({address: amount}, None, "unset", None, {"add_to_wallet": False})["hex"]

    def payments(self, seq, hows=("block", "mempool", "coinbase")):
        out = []
        if seq.rng.random() < 0.6:
            out.append((seq.rng.choice(self.addresses), seq.rng.choice([0.1, 0.2, 0.3]), seq.rng.choice(hows)))
        return out

    def chain_event(self, seq):
        """One random change of the active chain, kept below TOP."""
        rpc = self.node.rpc
        tip = rpc.getblockcount()
        kind = seq.rng.choice(["connect", "connect", "cut", "branch", "back", "deep"])
        if kind == "back" and not self.invalidated:
            kind = "connect"
        if kind == "deep" and tip - MEMPOOL_DEPTH <= LOW and TOP - 1 - tip <= MEMPOOL_DEPTH:
            kind = "cut"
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
        elif kind == "deep":
            # A payment through the mempool deeper than the node puts back.
            paid = []
            if TOP - 1 - tip > MEMPOOL_DEPTH:
                count = seq.rng.randint(MEMPOOL_DEPTH + 1, min(MEMPOOL_DEPTH + 4, TOP - 1 - tip))
                paid = [(seq.rng.choice(self.addresses), 0.2, "mempool")]
                self.mine(count, paid)
                height = seq.rng.randint(max(LOW + 1, tip - 2), tip + 1)
            else:
                height = seq.rng.randint(LOW + 1, tip - MEMPOOL_DEPTH)
            self.invalidate(height)
            seq.note("deep cut: %s, invalidateblock %d, tip %d" % (
                "connect at %d paying %s" % (tip + 1, paid) if paid else "", height, rpc.getblockcount()))
        else:
            block = seq.rng.choice(self.invalidated)
            self.invalidated.remove(block)
            # A kill can take a block the node had not flushed.
            answer = outcome(lambda: rpc.reconsiderblock(block))
            seq.note("reconsiderblock %s: %s, tip %d" % (block[:12], answer, rpc.getblockcount()))

    def held_chain_event(self, seq, raw, kinds=("connect", "cut", "branch", "deep")):
        """A change of the active chain while a load may hold its wallet
        lock, every wallet's notifications queued behind it. Past ten queued
        a block connected or disconnected waits for the queue: the change
        stays within that, or (a deep cut) is left going on in a thread,
        returned, once the tip is three blocks down. The miner's calls would
        wait for its notifications: the payments are coinbases or made
        before."""
        rpc = self.node.rpc
        tip = rpc.getblockcount()
        kind = seq.rng.choice(kinds)
        if kind == "deep" and tip - MEMPOOL_DEPTH <= LOW:
            kind = "cut"
        if kind in ("cut", "branch") and tip <= LOW + 2:
            kind = "connect"
        if kind == "connect" and tip >= TOP - 2:
            kind = "cut"
        if kind == "deep":
            height = seq.rng.randint(LOW + 1, tip - MEMPOOL_DEPTH)
            block = rpc.getblockhash(height)
            self.invalidated.append(block)
            worker, answer = background(lambda: answer_of(lambda: rpc.invalidateblock(block)))
            # A notification or two a block: three blocks stay within the
            # queue's limit.
            wait_until(lambda: not worker.is_alive() or rpc.getblockcount() <= tip - 3, 60,
                       what="invalidateblock %d under way" % height)
            seq.note("  invalidateblock %d at tip %d, going on" % (height, tip))
            return [worker]
        if kind in ("cut", "branch"):
            height = tip - (0 if kind == "branch" else seq.rng.randint(0, 1))
            self.invalidate(height)
        if kind in ("connect", "branch"):
            # Three notifications a block.
            count = seq.rng.randint(1, 2)
            paid = self.payments(seq, hows=("coinbase",))
            answer = outcome(lambda: self.mine(count, paid, raw))
            seq.note("  %s: %d blocks at %d, paying %s%s: %s" % (
                kind, count, rpc.getblockcount() - count + 1 if isinstance(answer, list) else tip, paid,
                " and a payment made before" if raw else "", answer if not isinstance(answer, list) else "mined"))
        else:
            seq.note("  invalidateblock %d" % height)
        return []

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
        loaded = sorted(self.loaded & set(OWING))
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
        at_height = seq.rng.randint(start, tip if stop is None else stop)

        def meanwhile():
            if seq.rng.random() < 0.7 or kind == "window":
                self.chain_event(seq)
                seq.ops[-1] = "  " + seq.ops[-1]
            if kind == "abort":
                w.abortrescan()
            elif kind == "kill":
                self.node.kill()
            elif kind == "stop":
                rpc.stop()

        answer, held, at = self.held_scan(seq, name, at_height, lambda: w.rescanblockchain(*args), meanwhile)
        seq.ops[at] = "%s: rescanblockchain %s, %s, %s at %d: %s" % (
            name, args, kind, "held" if held else "not held", at_height, answer_text(answer))
        if kind in ("kill", "stop"):
            if kind == "stop":
                self.node.wait_for_exit()
            self.restart("kill")

    def import_op(self, seq):
        """importdescriptors of the wallet's own descriptors, from a block's
        time, while the chain moves under its scan."""
        rpc = self.node.rpc
        loaded = sorted(self.loaded & set(OWING))
        if not loaded:
            return self.load_op(seq)
        name = seq.rng.choice(loaded)
        w = self.node.wallet(name)
        tip = rpc.getblockcount()
        height = seq.rng.randint(OLD_PAYMENTS[0][0] - 5, tip)
        when = rpc.getblockheader(rpc.getblockhash(height))["time"]
        # The scan starts at the block or before: the import looks a little
        # further back than its time.
        at_height = seq.rng.randint(height, tip)

        def meanwhile():
            self.chain_event(seq)
            seq.ops[-1] = "  " + seq.ops[-1]

        # A range past what the keypool has grown to: the used keys are 0-4.
        answer, held, at = self.held_scan(seq, name, at_height, lambda: w.importdescriptors(self.requests(when, 29)),
                                          meanwhile)
        result = answer.get("result")
        seq.ops[at] = "%s: importdescriptors from block %d, %s at %d: %s" % (
            name, height, "held" if held else "not held", at_height,
            [r["success"] for r in result] if isinstance(result, list) else answer_text(answer))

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

    def load_op(self, seq):
        """A load held while the chain moves: in its scan, with its wallet
        lock, or between reading its file and following the chain. Then it
        goes on, or first a second wallet is loaded or unloaded behind it,
        or the node is stopped or killed."""
        rpc = self.node.rpc
        idle = sorted(set(WALLETS) - self.loaded)
        if not idle or not self.holds:
            return self.wallet_op(seq)
        name = seq.rng.choice(idle)
        tip = rpc.getblockcount()
        if seq.rng.random() < 0.35:
            point = "load_%s_read" % name
        else:
            # An owing wallet scans from 0, the clear one from the fork of
            # its record, if that is not the tip; both through the tip.
            point = "scan_%s_%d" % (name, seq.rng.choice([tip, seq.rng.randint(0 if name in OWING else LOW, tip)]))
        # Made now: the miner's calls would wait behind the held load.
        raw = [self.raw_payment(seq.rng.choice(self.addresses), 0.1)] if seq.rng.random() < 0.4 else []
        end = seq.rng.choice(["go on", "go on", "second", "second", "second and kill", "kill", "stop"])
        other = seq.rng.choice(sorted(set(WALLETS) - {name}))
        # Notifications still queued would reach the loading wallet too.
        rpc.syncwithvalidationinterfacequeue()
        at = seq.note("")
        running = []
        second = None
        ran_on = ""
        with contextlib.ExitStack() as holds:
            hold = holds.enter_context(Hold(self.node.chain_dir, point))
            loader, loading = background(lambda: answer_of(lambda: rpc.loadwallet(name)))
            held = self.reached(hold, loader)
            # A scan held below the tip mostly sees a switch to a new branch,
            # whose blocks it then meets before the wallet hears of them.
            running += self.held_chain_event(
                seq, raw, ("connect", "cut", "branch", "branch", "deep") if point.startswith("scan_") else
                ("connect", "cut", "branch", "deep"))
            if end.startswith("second"):
                method = "unloadwallet" if other in self.loaded else "loadwallet"
                worker, answer = background(lambda: answer_of(lambda: rpc.call(method, other)))
                running.append(worker)
                second = (method, answer)
            later = rpc.getblockcount()
            if (end in ("kill", "stop") and held and point.startswith("scan_") and
                    later > int(point.rsplit("_", 1)[1]) and seq.rng.random() < 0.8):
                # The scan first runs on through the blocks the chain moved
                # to, before the wallet hears of them, saving its progress
                # after each.
                on = holds.enter_context(Hold(self.node.chain_dir, "scan_%s_%d" % (name, later)))
                hold.release()
                ran_on = ", on to %d (%s)" % (later, "held" if self.reached(on, loader) else "not held")
            if end.endswith("kill"):
                self.node.kill()
            elif end == "stop":
                rpc.stop()
        loader.join()
        for worker in running:
            worker.join()
        seq.ops[at] = "loadwallet %s, %s at %s%s, then %s%s: %s" % (
            name, "held" if held else "not held", point, ran_on, end,
            " (%s %s: %s)" % (second[0], other, answer_text(second[1])) if second else "", answer_text(loading))
        if "result" in loading or end in ("kill", "second and kill", "stop"):
            self.loaded.add(name)
        if second and "result" in second[1]:
            (self.loaded.discard if second[0] == "unloadwallet" else self.loaded.add)(other)
        if end == "stop":
            self.node.wait_for_exit()
        if end in ("kill", "second and kill", "stop"):
            self.restart("kill")

    def cut_op(self, seq):
        """A wallet that followed blocks above LOW, loaded again on the chain
        cut below them: a payment whose block went is abandoned, and the
        blocks come back while the wallet is unloaded, after a kill and a
        restart, or later."""
        rpc = self.node.rpc
        name = seq.rng.choice(WALLETS)
        w = self.node.wallet(name)
        if name not in self.loaded:
            rpc.loadwallet(name)
            self.loaded.add(name)
        tip = rpc.getblockcount()
        mined = ""
        if tip <= LOW or (tip < TOP - 1 and seq.rng.random() < 0.5):
            count = seq.rng.randint(1, min(3, TOP - 1 - tip))
            paid = self.payments(seq, hows=("block", "coinbase"))
            self.mine(count, paid)
            mined = "connect %d at %d paying %s, " % (count, tip + 1, paid)
            tip += count
        rpc.syncwithvalidationinterfacequeue()
        rpc.unloadwallet(name)
        self.loaded.remove(name)
        height = seq.rng.randint(LOW + 1, tip)
        self.invalidate(height)
        block = self.invalidated[-1]
        rpc.loadwallet(name)
        self.loaded.add(name)
        mempool = set(rpc.getrawmempool())
        off = sorted({e["txid"] for e in w.listtransactions("*", 1000)
                      if e["confirmations"] == 0 and e["txid"] not in mempool})
        abandoned = []
        for txid in off:
            if seq.rng.random() < 0.7:
                abandoned.append("%s %s" % (txid[:8], outcome(lambda: w.abandontransaction(txid))))
        back = seq.rng.choice(["unloaded", "unloaded", "killed", "later"])
        answer = ""
        if back != "later":
            if back == "unloaded":
                rpc.unloadwallet(name)
                self.loaded.remove(name)
            else:
                self.loaded.remove(name)
                self.restart("kill")
            self.invalidated.remove(block)
            answer = outcome(lambda: rpc.reconsiderblock(block))
        seq.note("cut load %s: %sinvalidateblock %d, abandoned %s, back %s%s, tip %d" % (
            name, mined, height, abandoned, back, ": %s" % (answer,) if answer != "" else "", rpc.getblockcount()))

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
        self.log_start = self.node.log_size()
        try:
            return self.sequence(seq)
        except Exception as e:
            # A node that fails midway still reports the seed and its steps.
            return ["seed %d failed: %r; node stderr: %s\nlog ends:\n%s\noperations:\n  %s" % (
                seq.seed, e, self.node.read_stderr()[-600:], self.log_lines(None, 30), "\n  ".join(seq.ops))]

    def log_lines(self, name, count):
        """The last count lines of the seed's debug.log, of the wallet name's
        own if given."""
        lines = self.node.read_log(self.log_start).splitlines()
        if name:
            lines = [line for line in lines if "[%s]" % name in line]
        return "\n".join(lines[-count:])

    def sequence(self, seq):
        self.restart("stop")
        seq.note("loaded %s" % sorted(self.loaded))
        for _ in range(STEPS):
            if seq.cuts and seq.rng.random() < CUT_SHARE:
                self.cut_op(seq)
                continue
            roll = seq.rng.random()
            if roll < 0.3:
                self.chain_event(seq)
            elif roll < 0.55:
                self.scan_op(seq)
            elif roll < 0.75:
                self.load_op(seq)
            elif roll < 0.85:
                self.import_op(seq)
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
        block hash, and the sums trusted and immature."""
        rpc = self.node.rpc
        tip = rpc.getblockcount()
        paid = {}
        trusted = immature = 0
        for height in range(OLD_PAYMENTS[0][0], tip + 1):
            block = rpc.getblock(rpc.getblockhash(height), 2)
            for tx in block["tx"]:
                for out in tx["vout"]:
                    if out["scriptPubKey"]["hex"] in self.scripts:
                        paid[tx["txid"]] = block["hash"]
                        value = round(out["value"] * 10**8)
                        # A coinbase matures past 100 confirmations.
                        if "coinbase" in tx["vin"][0] and tip - height + 1 <= 100:
                            immature += value
                        else:
                            trusted += value
        return paid, trusted, immature

    def compare(self, seq, when):
        rpc = self.node.rpc
        tip = rpc.getbestblockhash()
        for name in ["ref"] + WALLETS:
            w = self.node.wallet(name)
            wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["hash"] == tip, 60,
                       what="wallet %s at the tip" % name)
        paid, trusted, immature = self.model()
        wrong = []
        for name in ["ref"] + WALLETS:
            w = self.node.wallet(name)
            held = {e["txid"]: e["blockhash"] for e in w.listtransactions("*", 1000) if e["confirmations"] > 0}
            balances = w.getbalances()["mine"]
            has = (round(balances["trusted"] * 10**8), round(balances["immature"] * 10**8))
            if held != paid or has != (trusted, immature):
                wrong.append("seed %d, %s %s: holds %d confirmed payments (missing %s, not on the chain %s), "
                             "trusted and immature %s sat; the chain pays %s in %d\n%s log:\n%s" % (
                                 seq.seed, name, when, len(held), sorted(set(paid.items()) - set(held.items())),
                                 sorted(set(held.items()) - set(paid.items())), has, (trusted, immature),
                                 len(paid), name, self.log_lines(name, 25)))
        return wrong


if __name__ == "__main__":
    WalletOwedRandomTest().main()
