#!/usr/bin/env python3
"""getblockfrompeer: a stale block known only by its header is fetched from
the framework peer that has it and then read without fee data; every refusal
comes in its order and changes nothing; a request refused before the peer
finished its handshake goes through once it has."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import NODE_NETWORK, REGTEST_GENESIS_HASH, make_chain
from framework.mining import mine
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_order, assert_rejects_unchanged
from framework.util import wait_until

UNKNOWN = "11" * 32


class BlockchainGetBlockFromPeerTest(FunctionalTest):
    def connect_and_id(self, node, **kw):
        """A framework peer and the node's id for it."""
        start = node.log_size()
        peer = self.connect_peer(node, **kw)
        node.wait_for_log("Added connection peer=", 30, start)
        return peer, int(re.search(r"Added connection peer=(\d+)", node.read_log(start)).group(1))

    def run_test(self):
        node = self.start_node()
        mine(node, 2)
        # A one-block fork from genesis: less work than the node's chain.
        stale = make_chain(REGTEST_GENESIS_HASH, 0, 1)[0]
        stale_hash = stale.hash_hex()

        self.log("a missing header is refused, also without peers")
        assert_rejects_unchanged(node, -1, "Block header missing", "getblockfrompeer", UNKNOWN, 0)
        node.rpc.submitheader(stale.serialize(header_only=True).hex())
        assert_equal(node.rpc.getblockheader(stale_hash)["nTx"], 0)
        assert_rejects_unchanged(node, -1, "Block already downloaded", "getblockfrompeer",
                                 node.rpc.getbestblockhash(), 0)
        assert_rejects_unchanged(node, -1, "Peer does not exist", "getblockfrompeer", stale_hash, 0)
        assert_rejects_unchanged(node, -1, "Peer does not exist", "getblockfrompeer", stale_hash, -1)
        assert_rejects_unchanged(node, -8, "blockhash must be of length 64", "getblockfrompeer", "00", 0)
        assert_rejects_unchanged(node, -1, "JSON integer out of range", "getblockfrompeer", stale_hash, 1.5)

        self.log("a peer without witness service is refused")
        old, old_id = self.connect_and_id(node, services=NODE_NETWORK)
        assert_rejects_unchanged(node, -1, "Pre-SegWit peer", "getblockfrompeer", stale_hash, old_id)

        self.log("a peer that sent its version but no verack is refused and left unmarked")
        peer, peer_id = self.connect_and_id(node, send_verack=False)
        peer.blocks[stale_hash] = stale
        assert_rejects_unchanged(node, -1, "Peer not fully connected", "getblockfrompeer", stale_hash, peer_id)
        peer.send("verack", b"")
        peer.sync_with_ping()
        start = node.log_size()
        assert_equal(node.rpc.getblockfrompeer(stale_hash, peer_id), {})
        node.wait_for_log("Requesting block %s from peer=%d" % (stale_hash, peer_id), 30, start)

        self.log("the fetched stale block is stored and read without fees or prevouts")
        wait_until(lambda: any(t["hash"] == stale_hash and t["status"] == "valid-headers"
                               for t in node.rpc.getchaintips()), 30, what="the stale block stored")
        assert_equal(node.rpc.getblock(stale_hash, 0), stale.serialize_with_witness().hex())
        for verbosity in (2, 3):
            block = node.rpc.getblock(stale_hash, verbosity)
            assert_equal(block["confirmations"], -1)
            for tx in block["tx"]:
                assert "fee" not in tx, verbosity
                for vin in tx["vin"]:
                    assert "prevout" not in vin, verbosity
        assert_rejects_unchanged(node, -1, "Block already downloaded", "getblockfrompeer", stale_hash, peer_id)

        self.log("help shows the texts in order")
        assert_order(node.rpc.help("getblockfrompeer"), [
            "Attempt to fetch block from a given peer.",
            "We must have the header for this block, e.g. using submitheader.",
            "Returns an empty JSON object if the request was successfully scheduled.",
            "The block hash to try to fetch", "The peer to fetch it from (see getpeerinfo for peer IDs)",
            "Examples:", "getblockfrompeer \"", "\", 0"])
        assert_in("\ngetblockfrompeer \"blockhash\" peer_id\n", node.rpc.help())
        assert_equal(node.stop("rpc"), 0)

        self.log("a pruning node refuses a header above its tip")
        pruned = self.start_node(["-prune=550"])
        ahead = make_chain(REGTEST_GENESIS_HASH, 0, 1)[0]
        pruned.rpc.submitheader(ahead.serialize(header_only=True).hex())
        pruned_peer, pruned_peer_id = self.connect_and_id(pruned)
        assert_rejects_unchanged(pruned, -1, "In prune mode, only blocks that the node has already synced previously "
                                 "can be fetched from a peer", "getblockfrompeer", ahead.hash_hex(), pruned_peer_id)
        assert_equal(pruned.stop("rpc"), 0)


if __name__ == "__main__":
    BlockchainGetBlockFromPeerTest().main()
