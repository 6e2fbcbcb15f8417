#!/usr/bin/env python3
"""invalidateblock and reconsiderblock racing new blocks, with the block
index checked after every change (the default on regtest). A block accepted
on the tip while invalidateblock of that tip is held, after it has looked
for the blocks it must take down, ends up invalid with its parent, and comes
back with it on reconsiderblock. Then a storm: one client flips the tip with
invalidateblock and reconsiderblock while another mines a block at a time
with the clock moved on; every call answers, and the node stops cleanly."""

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
