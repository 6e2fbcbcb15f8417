#!/usr/bin/env python3
"""Block and header submission: the BIP 22 replies of submitblock, the
errors of submitheader, and several clients submitting one block at once."""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import Block
from framework.mining import OP_TRUE_DESCRIPTOR, OpTrueWallet, get_block
from framework.node import RPCClient
from framework.test_framework import (FunctionalTest, assert_order, assert_equal, assert_rejects_unchanged, node_state)

OTHER_DESCRIPTOR = "raw(51)"


def unsolved(block):
    """The block with a nonce whose hash misses the target."""
    while block.meets_target():
        block.nonce += 1
    return block


def solved(block):
    block.solve()
    return block


def candidate(node, descriptor=OP_TRUE_DESCRIPTOR, txs=()):
    """A valid block on the node's tip that the node has not seen."""
    return Block.from_hex(node.rpc.generateblock(descriptor, list(txs), False)["hex"])


def hexof(block):
    return block.serialize_with_witness().hex()


class MiningSubmitTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-rpcthreads=8"])
        wallet = OpTrueWallet(node)
        wallet.mine(101)

        self.log("submitblock: null, then duplicate; a dummy argument changes nothing")
        block = candidate(node)
        assert_equal(node.rpc.submitblock(hexof(block)), None)
        assert_equal(node.rpc.getbestblockhash(), block.hash_hex())
        assert_equal(node.rpc.submitblock(hexof(block)), "duplicate")
        assert_equal(node.rpc.submitblock(hexof(block), "anything"), "duplicate")

        self.log("submitblock: high-hash, prev-blk-not-found, and -22 for text that is no block")
        before = node_state(node)
        assert_equal(node.rpc.submitblock(hexof(unsolved(candidate(node)))), "high-hash")
        orphan = candidate(node)
        orphan.prev = bytes(range(32))
        assert_equal(node.rpc.submitblock(hexof(solved(orphan))), "prev-blk-not-found")
        assert_equal(node_state(node), before)
        good = hexof(candidate(node))
        for text in ["", "00", "zz", good[:160], good[:-2], good + "00"]:
            assert_rejects_unchanged(node, -22, "Block decode failed", "submitblock", text)

        self.log("submitblock: a stored side block is inconclusive")
        side = candidate(node, OTHER_DESCRIPTOR)
        wallet.mine(1)
        tip = node.rpc.getbestblockhash()
        assert_equal(node.rpc.submitblock(hexof(side)), "inconclusive")
        assert_equal(node.rpc.getbestblockhash(), tip)
        tips = {t["hash"]: t["status"] for t in node.rpc.getchaintips()}
        assert side.hash_hex() in tips, tips

        self.log("submitblock: the witness reserved value is filled in when the miner leaves it out")
        tx = wallet.create_tx()
        block = candidate(node, txs=[tx.serialize_with_witness().hex()])
        assert_equal(block.vtx[0].witness, [[b"\x00" * 32]])
        block.vtx[0].witness = []
        assert_equal(node.rpc.submitblock(hexof(block)), None)
        assert_equal(node.rpc.getbestblockhash(), block.hash_hex())
        assert_equal(get_block(node, block.hash_hex()).vtx[0].witness, [[b"\x00" * 32]])

        self.log("submitheader: null twice, then the block still submits")
        block = candidate(node)
        header = block.serialize(header_only=True).hex()
        assert_equal(node.rpc.submitheader(header), None)
        assert_equal(node.rpc.getblockheader(block.hash_hex())["hash"], block.hash_hex())
        assert_equal(node.rpc.submitheader(header), None)
        assert_equal(node.rpc.submitblock(hexof(block)), None)
        assert_equal(node.rpc.getbestblockhash(), block.hash_hex())

        self.log("submitheader: the missing parent is named; decode failures")
        orphan = candidate(node)
        orphan.prev = bytes(range(32))
        parent = orphan.prev[::-1].hex()
        assert_rejects_unchanged(node, -25, "Must submit previous header (%s) first" % parent, "submitheader",
                                 solved(orphan).serialize(header_only=True).hex())
        for text in ["", "00", header[:158], "zz" * 80]:
            assert_rejects_unchanged(node, -22, "Block header decode failed", "submitheader", text)

        self.log("submitheader: a header whose block is invalid fails with duplicate-invalid")
        bad = node.rpc.getbestblockhash()
        bad_header = node.rpc.getblockheader(bad, False)
        node.rpc.invalidateblock(bad)
        assert_rejects_unchanged(node, -25, "duplicate-invalid", "submitheader", bad_header)
        node.rpc.reconsiderblock(bad)
        assert_equal(node.rpc.getbestblockhash(), bad)

        self.log("submitheader: a header with bad proof of work fails with its reason")
        assert_rejects_unchanged(node, -25, "high-hash", "submitheader",
                                 unsolved(candidate(node)).serialize(header_only=True).hex())

        self.log("several clients submitting one block at once get consistent replies")
        for block, expect_valid in ((candidate(node), True), (unsolved(candidate(node)), False)):
            replies = self.submit_concurrently(node, hexof(block), 8)
            if expect_valid:
                assert_equal(replies.count(None), 1, replies)
                assert_equal(replies.count("duplicate"), 7, replies)
                assert_equal(node.rpc.getbestblockhash(), block.hash_hex())
            else:
                assert_equal(replies, ["high-hash"] * 8)

        self.log("help texts")
        for method, parts in {
            "submitblock": ["Attempts to submit new block to network.", "hexdata", "the hex-encoded block data to submit",
                            "dummy value, for compatibility with BIP22. This value is ignored.",
                            "If the block was accepted", "Otherwise", "According to BIP22", "submitblock"],
            "submitheader": ["Decode the given hexdata as a header and submit it as a candidate chain tip if valid.",
                             "Throws when the header is invalid.", "the hex-encoded block header data", "None",
                             "submitheader"],
        }.items():
            assert_order(node.rpc.help(method), parts)

    def submit_concurrently(self, node, block_hex, n):
        start = threading.Barrier(n)
        replies = [None] * n
        errors = []

        def run(i):
            client = RPCClient(node.rpc_port, cookie_path=node.cookie_path)
            start.wait(30)
            try:
                replies[i] = client.submitblock(block_hex)
            except Exception as e:  # reported below
                errors.append(e)
        threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not errors, errors
        return replies


if __name__ == "__main__":
    MiningSubmitTest().main()
