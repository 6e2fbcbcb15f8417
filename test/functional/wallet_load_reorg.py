#!/usr/bin/env python3
"""A wallet's load while the chain switches under it, the load held at
named points (-test=hold).

Fixture one: wallets "plain", "owing" (which owes a scan from block 111,
its rescanblockchain aborted) and "w2" record block 111. The tip is block
120 of branch A (116-120); branch B (116'-121', one block longer) is
invalid until a case reconsiders it. 116' pays "plain" its coinbase and
both wallets 0.7 in one payment T, 117' pays "owing" its coinbase.

- A load scan held at 111 while B becomes the chain, then at 118: it has
  passed 116' and 117' before the wallet heard of B, so it wrote nothing
  from them, and saves its progress after each block
  (-test=scanprogress). Killed, stopped, or let go and unloaded there.
- A load of "w2" held at its first block, so that every wallet's chain
  notifications queue behind it; the load of "plain" held at 111 while B
  becomes the chain, then let go: it attaches, the switch not yet heard.
  Unloaded, killed or stopped before the notifications arrive.

Fixture two: wallet "late" was paid T, 0.7, and a coinbase in block 109 of
branch A (tip 121) and a coinbase in block 108; branch B (109'-122') holds
neither and is invalid. The load is held after the wallet file is read and
before the wallet follows the chain while invalidateblock 109 and
reconsiderblock 109' switch to B, 13 blocks deep: T does not return to the
mempool. Killed there, or let go, checked as loaded (T gone, nothing to
send 0.5 from) and then killed, stopped or unloaded.

After each the wallet shows what a copy of it imported from 0 shows, at
the tip, after a clean restart and after a kill and a restart; "late" has
nothing to send 0.5 from."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_rpc_error
from framework.util import Hold, background, wait_until
from framework.wallets import assert_matches_import, assert_matches_import_across_restarts, owe_scan

ARGS = ["-test=hold", "-test=scanprogress", "-fallbackfee=0.0002", "-keypool=10", "-persistmempool=0"]
RECORD = 111
FORK = 115
A_BLOCKS = 5
B_BLOCKS = 6
HELD_AT = 118
LATE_FORK = 108
LATE_A = 13
LATE_B = 14
# How a case ends: the node killed or stopped at the point, or the load
# let go and the wallet unloaded.
KILL, STOP, UNLOAD = "kill", "stop", "unload"


class WalletLoadReorgTest(FunctionalTest):
    def run_test(self):
        self.fixtures = {}
        self.build_switch_fixture()
        self.build_late_fixture()
        for name in ("plain", "owing"):
            for end in (KILL, STOP, UNLOAD):
                self.case("a load scan past B's first blocks, %s at %d" % (end, HELD_AT), "switch",
                          lambda node, name=name, end=end: self.scan_past_switch(node, name, end), name)
        for end in (UNLOAD, KILL, STOP):
            self.case("a load attached before the switch's notifications, %s" % end, "switch",
                      lambda node, end=end: self.attach_before_notifications(node, end), "plain")
        for end in ("kill while held", KILL, STOP, UNLOAD):
            self.case("a switch between reading the wallet and following the chain, %s" % end, "late",
                      lambda node, end=end: self.switch_after_read(node, end), "late")

    # -- fixtures -------------------------------------------------------------
    def fixture_node(self):
        node = self.start_node(ARGS)
        node.rpc.createwallet("miner")
        self.miner = node.wallet("miner")
        self.miner_address = self.miner.getnewaddress()
        return node

    def blocks(self, node, count, address=None, txs=()):
        return [node.rpc.generateblock(address or self.miner_address, list(txs) if i == 0 else [])["hash"]
                for i in range(count)]

    def keep(self, node, kind, **facts):
        assert_equal(node.stop(), 0)
        self.fixtures[kind] = dict(facts, dir=node.chain_dir)

    def build_switch_fixture(self):
        node = self.fixture_node()
        rpc = node.rpc
        rpc.generatetoaddress(RECORD, self.miner_address)
        addresses = {}
        for name in ("plain", "owing", "w2"):
            rpc.createwallet(name)
            addresses[name] = node.wallet(name).getnewaddress()
        owe_scan(node, node.wallet("owing"), "owing", RECORD)
        for name in ("plain", "owing", "w2"):
            rpc.unloadwallet(name)
        self.blocks(node, FORK - RECORD)
        paid = self.miner.send({addresses["plain"]: 0.7, addresses["owing"]: 0.7}, None, "unset", None,
                               {"add_to_wallet": False})["hex"]
        b = self.blocks(node, 1, addresses["plain"], [paid]) + self.blocks(node, 1, addresses["owing"])
        b += self.blocks(node, B_BLOCKS - 2)
        rpc.invalidateblock(b[0])
        a = self.blocks(node, A_BLOCKS)
        assert_equal(rpc.getbestblockhash(), a[-1])
        self.keep(node, "switch", b=b)

    def build_late_fixture(self):
        node = self.fixture_node()
        rpc = node.rpc
        rpc.generatetoaddress(LATE_FORK - 1, self.miner_address)
        rpc.createwallet("late")
        address = node.wallet("late").getnewaddress()
        self.blocks(node, 1, address)
        paid = self.miner.send({address: 0.7}, None, "unset", None, {"add_to_wallet": False})["hex"]
        b = self.blocks(node, LATE_B)
        rpc.invalidateblock(b[0])
        a = self.blocks(node, 1, address, [paid]) + self.blocks(node, LATE_A - 1)
        late = node.wallet("late")
        wait_until(lambda: late.getwalletinfo()["lastprocessedblock"]["hash"] == a[-1], what="the wallet at the tip")
        assert_equal(late.getbalances()["mine"]["trusted"], 0.7)
        rpc.unloadwallet("late")
        self.keep(node, "late", a=a, b=b)

    def case(self, what, kind, steps, name):
        self.log(what)
        fixture = self.fixtures[kind]
        node = self.add_node(ARGS)
        shutil.copytree(fixture["dir"], node.chain_dir, dirs_exist_ok=True)
        os.remove(node.debug_log)
        node.start().wait_for_rpc()
        self.node, self.fixture = node, fixture
        steps(node)
        assert node.running(), "the node stopped"
        assert_matches_import_across_restarts(node, name)
        if kind == "late":
            assert_rpc_error(-6, "Insufficient funds", node.wallet(name).sendtoaddress, self.miner_address, 0.5)
        assert_equal(node.stop(), 0)

    # -- helpers --------------------------------------------------------------
    def hold(self, point):
        return Hold(self.node.chain_dir, point)

    def switch(self, call, tip):
        """call() in the background, the node's tip then `tip`: its chain
        notifications may wait behind a held load."""
        worker, answer = background(call)
        wait_until(lambda: self.node.rpc.getbestblockhash() == tip, what="the switch to branch B",
                   seen=lambda: self.node.rpc.getblockcount())
        return worker, answer

    def kill(self, node):
        """SIGKILL once the chain state is on disk: the node comes back on
        the chain the wallet saw, not on the one before the switch."""
        node.rpc.gettxoutsetinfo()
        node.kill()

    def restart(self, node, how=None):
        """Kills or stops the node, unless it is down already; starts it
        again with no hold left over."""
        if how == KILL:
            self.kill(node)
        elif how == STOP:
            assert_equal(node.stop(), 0)
        else:
            node.kill()
        for entry in os.listdir(node.chain_dir):
            if entry.startswith("hold_"):
                os.remove(node.path(entry))
        node.start().wait_for_rpc()

    def stop_releasing(self, node, *holds):
        """`stop` while a load is held: the holds let go, the load ends on
        the shutdown and the node exits."""
        node.rpc.stop()
        for hold in holds:
            hold.release()
        assert_equal(node.wait_for_exit(), 0)

    # -- cases ----------------------------------------------------------------
    def scan_past_switch(self, node, name, end):
        rpc = node.rpc
        b = self.fixture["b"]
        with self.hold("scan_%s_%d" % (name, RECORD)) as first, self.hold("scan_%s_%d" % (name, HELD_AT)) as later:
            loader, loaded = background(lambda: rpc.loadwallet(name))
            first.wait()
            switcher, _ = self.switch(lambda: rpc.reconsiderblock(b[0]), b[-1])
            first.release()
            later.wait()
            if end == KILL:
                self.kill(node)
            elif end == STOP:
                self.stop_releasing(node, later)
            else:
                later.release()
            loader.join()
            switcher.join()
        if end == UNLOAD:
            assert "result" in loaded, loaded
            rpc.unloadwallet(name)
        else:
            self.restart(node)
        rpc.loadwallet(name)

    def attach_before_notifications(self, node, end):
        rpc = node.rpc
        b = self.fixture["b"]
        with self.hold("scan_w2_%d" % RECORD) as blocker, self.hold("scan_plain_%d" % RECORD) as held:
            blocked, _ = background(lambda: rpc.loadwallet("w2"))
            blocker.wait()
            loader, loaded = background(lambda: rpc.loadwallet("plain"))
            held.wait()
            switcher, _ = self.switch(lambda: rpc.reconsiderblock(b[0]), b[-1])
            held.release()
            self.answered(loader, blocker)
            assert "result" in loaded, loaded
            if end == UNLOAD:
                # Unloaded with the switch's notifications still queued: the
                # unload waits for them, and they come once "w2" is let go.
                with self.hold("detach_plain") as detached:
                    unloader, unloaded = background(lambda: rpc.unloadwallet("plain"))
                    detached.wait()
                    detached.release()
                blocker.release()
                unloader.join()
                assert "result" in unloaded, unloaded
                rpc.loadwallet("plain")
            elif end == KILL:
                self.kill(node)
            else:
                self.stop_releasing(node, blocker)
            blocked.join()
            switcher.join()
        if end != UNLOAD:
            self.restart(node)
            rpc.loadwallet("plain")

    def answered(self, worker, blocker):
        """Joins a load made while the load of "w2" is held; one that waits
        for the notifications queued behind it gets them once it is let
        go."""
        worker.join(10)
        if worker.is_alive():
            self.log("the call waits for the queued notifications: w2's load let go")
            blocker.release()
            worker.join()

    def switch_after_read(self, node, end):
        rpc = node.rpc
        a, b = self.fixture["a"], self.fixture["b"]
        with self.hold("load_late_read") as held:
            loader, loaded = background(lambda: rpc.loadwallet("late"))
            held.wait()
            rpc.invalidateblock(a[0])
            rpc.reconsiderblock(b[0])
            assert_equal(rpc.getbestblockhash(), b[-1])
            if end == "kill while held":
                self.kill(node)
            held.release()
            loader.join()
        if end == "kill while held":
            self.restart(node)
            rpc.loadwallet("late")
            return
        assert "result" in loaded, loaded
        # As loaded, before anything clears it: the switch applied, T gone.
        assert_matches_import(node, node.wallet("late"), "late_copy_loaded")
        assert_rpc_error(-6, "Insufficient funds", node.wallet("late").sendtoaddress, self.miner_address, 0.5)
        if end == UNLOAD:
            rpc.unloadwallet("late")
            rpc.loadwallet("late")
        else:
            self.restart(node, end)
            rpc.loadwallet("late")


if __name__ == "__main__":
    WalletLoadReorgTest().main()
