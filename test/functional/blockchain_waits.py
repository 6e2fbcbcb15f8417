#!/usr/bin/env python3
"""Tip waits: waitfornewblock, waitforblock and waitforblockheight return at
once when their condition holds, return the unchanged tip on timeout, wake on
a block from another node and return their last tip when the node stops."""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import make_chain
from framework.mining import mine
from framework.node import RPCClient
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_order, assert_rpc_error
from framework.util import wait_until

UNKNOWN = "11" * 32


class Waiter:
    """One call on its own connection and thread; result() joins it."""

    def __init__(self, node, method, *params):
        self.rpc = RPCClient(node.rpc_port, cookie_path=node.cookie_path, timeout=120)
        self.out = {}
        self.thread = threading.Thread(target=self._run, args=(method, params), daemon=True)
        self.thread.start()

    def _run(self, method, params):
        try:
            self.out["result"] = self.rpc.call(method, *params)
        except Exception as e:  # reported by result()
            self.out["error"] = e

    def result(self, timeout=60):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the wait did not return"
        if "error" in self.out:
            raise self.out["error"]
        return self.out["result"]


def waiting(node, count):
    """True once `count` wait calls are being served."""
    active = node.rpc.getrpcinfo()["active_commands"]
    return sum(1 for c in active if c["method"].startswith("waitfor")) >= count


class BlockchainWaitsTest(FunctionalTest):
    def run_test(self):
        # Room for the waiting calls beside the test's own.
        node = self.start_node(["-rpcthreads=8"])
        other = self.start_node(["-connect=127.0.0.1:%d" % node.p2p_port])
        mine(node, 3)
        self.wait_for_height(other, 3)
        tip = {"hash": node.rpc.getbestblockhash(), "height": 3}

        self.log("conditions that already hold return the tip at once")
        for height in (3, 0, -5):
            assert_equal(node.rpc.waitforblockheight(height), tip)
        assert_equal(node.rpc.waitforblock(tip["hash"]), tip)
        assert_equal(node.rpc.waitfornewblock(0, UNKNOWN), tip)
        assert_equal(node.rpc.waitfornewblock(0, node.rpc.getblockhash(2)), tip)
        # Member order on the reply text.
        raw = node.rpc.call("waitforblockheight", 1)
        assert_equal(list(raw), ["hash", "height"])

        self.log("a timeout of 1 returns the unchanged tip")
        assert_equal(node.rpc.waitfornewblock(1), tip)
        assert_equal(node.rpc.waitforblock(UNKNOWN, 1), tip)
        assert_equal(node.rpc.waitforblockheight(100, 1), tip)
        # A block below the tip is not the tip.
        assert_equal(node.rpc.waitforblock(node.rpc.getblockhash(1), 1), tip)

        self.log("argument errors, the hash or height read before the timeout")
        assert_rpc_error(-1, "Negative timeout", node.rpc.waitfornewblock, -1)
        assert_rpc_error(-8, "blockhash must be of length 64", node.rpc.waitforblock, "00", -1)
        assert_rpc_error(-1, "Negative timeout", node.rpc.waitforblock, UNKNOWN, -1)
        assert_rpc_error(-1, "JSON integer out of range", node.rpc.waitforblockheight, 1.5, -1)
        assert_rpc_error(-1, "Negative timeout", node.rpc.waitforblockheight, 5, -1)
        assert_rpc_error(-1, "JSON integer out of range", node.rpc.waitforblockheight, 5, 2147483648)
        assert_rpc_error(-3, None, node.rpc.waitforblockheight, "5")
        assert_rpc_error(-8, "current_tip must be of length 64", node.rpc.waitfornewblock, 0, "zz")
        assert_equal(node.rpc.getbestblockhash(), tip["hash"])

        self.log("a block from a peer and one mined on another node wake every waiting call")
        header = node.rpc.getblockheader(tip["hash"])
        block = make_chain(tip["hash"], 3, 1, start_time=header["time"] + 1)[0]
        new_tip = {"hash": block.hash_hex(), "height": 4}
        waiters = [Waiter(node, "waitforblock", new_tip["hash"]),
                   Waiter(node, "waitforblockheight", 4),
                   Waiter(node, "waitfornewblock", 0, tip["hash"]),
                   Waiter(node, "waitforblockheight", 5, 600000)]
        peer = self.connect_peer(node)
        peer.send_blocks([block])
        for w in waiters[:3]:
            assert_equal(w.result(), new_tip)
        # On top of the peer's block: mined before it arrives, the other node's
        # block would only tie the tip at height 4.
        self.wait_for_height(other, 4)
        mined = mine(other, 1)[0]
        assert_equal(waiters[3].result(), {"hash": mined, "height": 5})

        self.log("stop makes every waiting call return its last tip")
        tip = {"hash": mined, "height": 5}
        waiters = [Waiter(node, "waitfornewblock"),
                   Waiter(node, "waitforblock", UNKNOWN),
                   Waiter(node, "waitforblockheight", 1000, 600000)]
        wait_until(lambda: waiting(node, 3), 30, what="three waiting calls")
        node.rpc.stop()
        for w in waiters:
            assert_equal(w.result(), tip)
        node.wait_for_exit()

        self.log("help lists the waits and shows their texts in order")
        listing = other.rpc.help()
        for name in ("waitfornewblock", "waitforblock", "waitforblockheight"):
            assert_in("\n" + name + " ", listing)
        assert_order(other.rpc.help("waitforblockheight"), [
            "Waits for (at least) block height and returns the height and hash\nof the current tip.",
            "Returns the current block on timeout or exit.",
            "Make sure to use no RPC timeout (veltrix-cli -rpcclienttimeout=0)",
            "Time in milliseconds to wait for a response. 0 indicates no timeout.",
            "\"hash\"", "The blockhash", "\"height\"", "Block height", "Examples:",
            "waitforblockheight 100 1000", "[100, 1000]"])
        assert_order(other.rpc.help("waitfornewblock"), [
            "Waits for any new block and returns useful info about it.",
            "Time in milliseconds to wait for a response. 0 indicates no timeout.",
            "Method waits for the chain tip to differ from this.", "The blockhash", "Block height",
            "waitfornewblock 1000"])
        assert_order(other.rpc.help("waitforblock"), [
            "Waits for a specific new block and returns useful info about it.", "Examples:", "waitforblock \""])
        assert_equal(other.stop("rpc"), 0)


if __name__ == "__main__":
    BlockchainWaitsTest().main()
