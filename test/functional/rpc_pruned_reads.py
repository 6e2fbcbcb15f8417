#!/usr/bin/env python3
"""Reads of a really pruned block: getrawtransaction with its block hash
answers "Block not available", gettxoutproof "Block not available (pruned
data)", whether the block is named or found through an unspent output; the
blocks above the prune height still answer in full."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.chains import SPEND_HEIGHT, padded_chain
from framework.mining import MockClock
from framework.state import assert_error_table
from framework.test_framework import FunctionalTest, assert_equal

WALLET_HINT = ". Use gettransaction for wallet transactions."


class RpcPrunedReadsTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-prune=1", "-fastprune"])
        rpc = node.rpc
        blocks = padded_chain()
        for block in blocks:
            rpc.submitblock(block.serialize_with_witness().hex())
        MockClock([node], now=blocks[-1].time).mine(node, 221)
        spend_block = blocks[SPEND_HEIGHT - 1]
        spend = spend_block.vtx[1].txid_hex()
        spend_hash = spend_block.hash_hex()
        before = rpc.getrawtransaction(spend, 1, spend_hash)
        assert_equal((before["in_active_chain"], before["confirmations"]), (True, 420 - SPEND_HEIGHT + 1))
        proof = rpc.gettxoutproof([spend])
        assert_equal(rpc.verifytxoutproof(proof), [spend])

        self.log("pruned: the block's transactions and proofs are gone, the headers stay")
        pruned_to = rpc.pruneblockchain(420)
        assert SPEND_HEIGHT <= pruned_to <= 420 - 288, pruned_to
        assert_error_table(node, [
            (-1, "Block not available", "getrawtransaction", spend, 1, spend_hash),
            (-1, "Block not available", "getrawtransaction", spend, 0, spend_hash),
            (-1, "Block not available", "getrawtransaction", blocks[0].vtx[0].txid_hex(), 2, blocks[0].hash_hex()),
            (-5, "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction "
                 "queries" + WALLET_HINT, "getrawtransaction", spend),
            (-1, "Block not available (pruned data)", "gettxoutproof", [spend], spend_hash),
            # Found through its unspent output, the block is still pruned.
            (-1, "Block not available (pruned data)", "gettxoutproof", [spend]),
        ])
        # A proof made before still verifies: the header and its transaction count stay.
        assert_equal(rpc.verifytxoutproof(proof), [spend])
        assert_equal(rpc.getblockheader(spend_hash)["nTx"], 2)

        self.log("above the prune height everything answers")
        kept = rpc.getblockhash(pruned_to + 1)
        coinbase = rpc.getblock(kept)["tx"][0]
        assert_equal(rpc.getrawtransaction(coinbase, 1, kept)["in_active_chain"], True)
        assert_equal(rpc.verifytxoutproof(rpc.gettxoutproof([coinbase], kept)), [coinbase])
        node.stop("rpc")


if __name__ == "__main__":
    RpcPrunedReadsTest().main()
