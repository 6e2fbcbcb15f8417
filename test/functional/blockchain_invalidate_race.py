#!/usr/bin/env python3
"""invalidateblock and reconsiderblock racing new blocks, with the block
index checked after every change (the default on regtest). A block accepted
on the tip while invalidateblock of that tip is held, after it has looked
for the blocks it must take down, ends up invalid with its parent, and comes
back with it on reconsiderblock. A reconsiderblock that clears the mark of a
block that invalidateblock took down, while it holds between two
disconnections, leaves no block standing on a failed parent: the
invalidation, finishing last, takes both down. Then a storm: one client
flips the tip with invalidateblock and reconsiderblock while another mines
a block at a time with the clock moved on; every call answers, and the node
stops cleanly."""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import Block
from framework.mining import OP_TRUE_DESCRIPTOR, mine
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal
from framework.util import Hold, background, wait_until

# Below the difficulty anchor at height 200 all the way.
FLIPS = 60
MINED = 60


def status_of(node, block_hash):
    for tip in node.rpc.getchaintips():
        if tip["hash"] == block_hash:
            return tip["status"]
    return None


class InvalidateRaceTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-test=hold", "-rpcthreads=8"])
        self.node = node
        mine(node, 120)
        self.held_invalidation()
        self.reconsidered_midway()
        self.storm()
        assert_equal(node.stop("rpc"), 0)

    def held_invalidation(self):
        node = self.node
        rpc = node.rpc
        self.log("a block accepted on the tip while invalidateblock of the tip is held falls with it")
        tip = rpc.getbestblockhash()
        child = Block.from_hex(rpc.generateblock(OP_TRUE_DESCRIPTOR, [], False)["hex"])
        child_hash = child.hash_hex()
        with Hold(node.chain_dir, "invalidate_gathered") as hold:
            invalidator, invalidated = background(lambda: rpc.invalidateblock(tip))
            hold.wait()
            # The header is taken at once; the connection waits for the
            # invalidation.
            submitter, submitted = background(lambda: rpc.submitblock(child.serialize_with_witness().hex()))
            wait_until(lambda: status_of(node, child_hash) is not None, what="the held-out block's header")
            hold.release()
            invalidator.join()
            submitter.join()
        assert_equal(invalidated, {"result": None})
        assert "result" in submitted, submitted
        assert_equal(status_of(node, child_hash), "invalid")
        assert_equal(rpc.getbestblockhash(), rpc.getblockheader(tip)["previousblockhash"])
        rpc.reconsiderblock(tip)
        assert_equal(rpc.getbestblockhash(), child_hash)

    def reconsidered_midway(self):
        node = self.node
        rpc = node.rpc
        self.log("a reconsiderblock between two disconnections of one invalidateblock leaves both blocks down")
        tip = rpc.getbestblockhash()
        below = rpc.getblockheader(tip)["previousblockhash"]
        with Hold(node.chain_dir, "invalidate_disconnected") as hold:
            invalidator, invalidated = background(lambda: rpc.invalidateblock(below))
            hold.wait()
            # The tip is down; its parent is next. The reconsideration clears
            # the tip's mark at once and waits to connect.
            assert_equal(status_of(node, tip), "invalid")
            reconsiderer, reconsidered = background(lambda: rpc.reconsiderblock(below))
            wait_until(lambda: status_of(node, tip) != "invalid", what="the tip's mark cleared")
            hold.release()
            invalidator.join()
            reconsiderer.join()
        assert_equal(invalidated, {"result": None})
        assert_equal(reconsidered, {"result": None})
        assert_equal(status_of(node, tip), "invalid")
        assert_equal(rpc.getbestblockhash(), rpc.getblockheader(below)["previousblockhash"])
        rpc.reconsiderblock(below)
        assert_equal(rpc.getbestblockhash(), tip)

    def storm(self):
        node = self.node
        self.log("%d flips of the tip beside %d blocks mined one at a time" % (FLIPS, MINED))
        rpc = node.rpc
        failures = []

        def flipper():
            for _ in range(FLIPS):
                try:
                    tip = rpc.getbestblockhash()
                    rpc.invalidateblock(tip)
                    rpc.reconsiderblock(tip)
                except (OSError, RPCError) as e:
                    failures.append("flipper: %r" % e)
                    return

        def miner():
            try:
                now = rpc.getblockheader(rpc.getbestblockhash())["time"]
                for _ in range(MINED):
                    now += 600
                    rpc.setmocktime(now)
                    try:
                        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
                    except RPCError as e:
                        # A block on a tip that fell meanwhile is refused.
                        if e.error["message"] != "ProcessNewBlock, block not accepted":
                            raise
            except (OSError, RPCError) as e:
                failures.append("miner: %r" % e)

        threads = [threading.Thread(target=flipper), threading.Thread(target=miner)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert_equal(failures, [])
        # Every flip was undone: nothing is left invalid.
        tips = rpc.getchaintips()
        assert all(t["status"] != "invalid" for t in tips), tips
        active = [t for t in tips if t["status"] == "active"]
        assert_equal(len(active), 1)
        assert_equal(active[0]["hash"], rpc.getbestblockhash())


if __name__ == "__main__":
    InvalidateRaceTest().main()
