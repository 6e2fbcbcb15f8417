#!/usr/bin/env python3
"""getblock over the daemon: every verbosity, the reply order, the hex as
stored, fees and prevouts exactly where undo data exists (active, stale
after a connection, stored but never connected), the coinbase summary, the
availability errors from a header-only block, a deleted block file and a
damaged undo record, and REST's block JSON beside the RPC answers."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import (OP_TRUE, REGTEST_BITS, Block, Transaction, TxIn, TxOut, coinbase_tx,
                                hash256, hash_to_hex, hex_to_hash, make_block)
from framework.mining import mine
from framework.state import assert_error_table, flip_undo_record
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order

BARE_TRUE = "raw(51)"
UNDO_ERROR = ("Undo data expected but can't be read. This could be due to disk corruption or a conflict with a "
              "pruning event.")
BLOCK_KEYS = ["hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time", "mediantime", "nonce",
              "bits", "target", "difficulty", "chainwork", "nTx", "previousblockhash"]
TAIL_KEYS = ["strippedsize", "size", "weight", "coinbase_tx", "tx"]


def tovins(amount):
    return round(amount * 100_000_000)


def spend_of(node, block_hash, value_left):
    """A spend of the block's bare OP_TRUE coinbase output, leaving value_left."""
    cb = node.rpc.getblock(block_hash, 2)["tx"][0]
    return Transaction([TxIn(hex_to_hash(cb["txid"]), 0)], [TxOut(value_left, bytes([OP_TRUE]))], version=2)


class BlockchainBlocksTest(FunctionalTest):
    def assert_fees_match_prevouts(self, block):
        """Each non-coinbase "fee" is its inputs minus its outputs."""
        for tx in block["tx"][1:]:
            spent = sum(tovins(vin["prevout"]["value"]) for vin in tx["vin"])
            paid = sum(tovins(out["value"]) for out in tx["vout"])
            assert_equal(tovins(tx["fee"]), spent - paid, tx["txid"])

    def assert_no_undo_members(self, node, block_hash):
        for verbosity in (2, 3):
            for tx in node.rpc.getblock(block_hash, verbosity)["tx"]:
                assert_not_in("fee", tx)
                for vin in tx["vin"]:
                    assert_not_in("prevout", vin)

    def run_test(self):
        node = self.start_node(["-blocksxor=0", "-rest"])
        rpc = node.rpc
        hashes = mine(node, 102, BARE_TRUE)
        spends = [spend_of(node, hashes[0], 19 * 10 ** 8), spend_of(node, hashes[1], 10 ** 8)]
        mined = rpc.generateblock(BARE_TRUE, [tx.serialize().hex() for tx in spends])["hash"]
        height = 103

        self.log("verbosities: hex, ids, details, details with prevouts")
        hex_text = rpc.getblock(mined, 0)
        for v in (False, -1, -100):
            assert_equal(rpc.getblock(mined, v), hex_text, v)
        block = Block.from_hex(hex_text)
        assert_equal(block.hash_hex(), mined)
        assert_equal(hash_to_hex(hash256(bytes.fromhex(hex_text)[:80])), mined)
        ids = rpc.getblock(mined)
        for v in (1, True, None):
            assert_equal(rpc.getblock(mined, v), ids, v)
        assert_equal(ids["tx"], [tx.txid_hex() for tx in block.vtx])
        assert_equal(ids["tx"][1:], [tx.txid_hex() for tx in spends])
        assert_equal(list(ids), BLOCK_KEYS + TAIL_KEYS)
        assert_equal(ids["size"], len(hex_text) // 2)
        assert_equal(ids["strippedsize"], len(block.serialize()))
        assert ids["size"] > ids["strippedsize"], ids  # the coinbase's witness
        assert_equal(ids["weight"], 3 * ids["strippedsize"] + ids["size"])
        assert_equal(rpc.getblockheader(mined), {k: ids[k] for k in BLOCK_KEYS})

        details = rpc.getblock(mined, 2)
        assert_equal(list(details), BLOCK_KEYS + TAIL_KEYS)
        coin_values = [tovins(rpc.getblock(h, 2)["tx"][0]["vout"][0]["value"]) for h in hashes[:2]]
        assert_equal([tovins(tx["fee"]) for tx in details["tx"][1:]],
                     [coin_values[0] - 19 * 10 ** 8, coin_values[1] - 10 ** 8])
        assert_not_in("fee", details["tx"][0])
        for tx in details["tx"]:
            assert_not_in("blockhash", tx)
            assert_equal(list(tx)[-1], "hex")
            for vin in tx["vin"]:
                assert_not_in("prevout", vin)
        prevouts = rpc.getblock(mined, 3)
        for v in (4, 100):
            assert_equal(rpc.getblock(mined, v), prevouts, v)
        self.assert_fees_match_prevouts(prevouts)
        prevout = prevouts["tx"][1]["vin"][0]["prevout"]
        assert_equal((prevout["generated"], prevout["height"], list(prevout)), (True, 1, ["generated", "height",
                                                                                        "value", "scriptPubKey"]))
        assert_equal(list(prevouts["tx"][1]["vin"][0]), ["txid", "vout", "scriptSig", "prevout", "sequence"])
        assert_not_in("prevout", prevouts["tx"][0]["vin"][0])
        genesis = rpc.getblock(rpc.getblockhash(0), 3)
        assert_not_in("fee", genesis["tx"][0])
        assert_not_in("prevout", genesis["tx"][0]["vin"][0])

        self.log("the coinbase summary with its one-element witness")
        summary = ids["coinbase_tx"]
        assert_equal(list(summary), ["version", "locktime", "sequence", "coinbase", "witness"])
        assert_equal(summary["witness"], "00" * 32)
        coinbase_in = details["tx"][0]["vin"][0]
        assert_equal((summary["coinbase"], summary["sequence"]), (coinbase_in["coinbase"], coinbase_in["sequence"]))
        assert_equal((summary["version"], summary["locktime"]), (details["tx"][0]["version"], details["tx"][0]["locktime"]))

        self.log("REST block JSON equals the RPC answers")
        assert_equal(node.rest.get_json("/rest/block/%s.json" % mined), prevouts)
        assert_equal(node.rest.get_json("/rest/block/notxdetails/%s.json" % mined), ids)

        self.log("connected, then stale: fees and prevouts stay")
        rpc.invalidateblock(mined)
        mine(node, 2, BARE_TRUE)
        rpc.reconsiderblock(mined)
        assert_equal(rpc.getblockcount(), height + 1)
        stale = rpc.getblock(mined, 3)
        assert_equal(stale["confirmations"], -1)
        assert_not_in("nextblockhash", stale)
        self.assert_fees_match_prevouts(stale)
        assert_equal([tx["txid"] for tx in stale["tx"]], ids["tx"])

        self.log("stored, never connected: no fee, no prevout, no error")
        fork = rpc.getblockhash(height - 2)
        never = Block([coinbase_tx(height - 1), spend_of(node, hashes[2], 5 * 10 ** 8)], version=0x20000000,
                      prev=hex_to_hash(fork), time_=rpc.getblockheader(fork)["time"] + 1, bits=REGTEST_BITS)
        never.update_merkle()
        never.solve()
        assert_equal(rpc.submitblock(never.serialize().hex()), "inconclusive")
        self.assert_no_undo_members(node, never.hash_hex())
        assert_equal(rpc.getblock(never.hash_hex(), 0), never.serialize().hex())
        # A coinbase without witness, its input's sequence all ones.
        assert_equal(rpc.getblock(never.hash_hex())["coinbase_tx"],
                     {"version": 1, "locktime": 0, "sequence": 4294967295, "coinbase": never.vtx[0].vin[0].script_sig.hex()})

        self.log("errors: arguments, unknown, header only")
        ahead = make_block(rpc.getbestblockhash(), height + 2, rpc.getblockheader(rpc.getbestblockhash())["time"] + 1)
        rpc.submitheader(ahead.serialize(header_only=True).hex())
        assert_error_table(node, [
            (-3, None, "getblock", mined, "1"),
            (-3, None, "getblock", mined, [1]),
            (-1, "JSON integer out of range", "getblock", mined, 1.5),
            (-1, "JSON integer out of range", "getblock", mined, 2147483648),
            (-8, "blockhash must be of length 64 (not 2, for '00')", "getblock", "00"),
            (-8, "blockhash must be hexadecimal string (not '%s')" % ("x" * 64), "getblock", "x" * 64),
            (-3, None, "getblock", 1),
            (-5, "Block not found", "getblock", "11" * 32),
            (-1, "Block not available (not fully downloaded)", "getblock", ahead.hash_hex(), 0),
            (-1, "Block not available (not fully downloaded)", "getblock", ahead.hash_hex(), 2),
        ])

        self.log("a flipped bit in an undo record whose bit is set: -32603 from verbosity 2 on")
        flip_undo_record(node, stale["previousblockhash"])
        assert_equal(rpc.getblock(mined, 1), {**ids, "confirmations": -1})
        assert_equal(rpc.getblock(mined, 0), hex_text)
        assert_error_table(node, [(-32603, UNDO_ERROR, "getblock", mined, v) for v in (2, 3)])
        # Other blocks' undo records are untouched.
        self.assert_fees_match_prevouts(rpc.getblock(rpc.getblockhash(height), 3))

        self.log("help texts in order")
        assert_order(rpc.help("getblock"), [
            "If verbosity is 0, returns a string that is serialized, hex-encoded data for block 'hash'.",
            "If verbosity is 1, returns an Object with information about block <hash>.",
            "If verbosity is 2, returns an Object with information about block <hash> and information about each "
            "transaction.", "including prevout information for inputs (only for unpruned blocks in the current best "
            "chain).", "The block hash", "0 for hex-encoded data, 1 for a JSON object, 2 for JSON object with "
            "transaction data, and 3 for JSON object with transaction data including prevout information for inputs",
            "for verbosity = 0", "A string that is serialized, hex-encoded data for block 'hash'",
            "for verbosity = 1", "The block size", "The block size excluding witness data",
            "The block weight as defined in BIP 141", "Coinbase transaction metadata",
            "The coinbase input's first (and only) witness stack element, if present",
            "Expected number of hashes required to produce the chain up to this block (in hex)",
            "for verbosity = 2", "Same output as verbosity = 1",
            "The transactions in the format of the getrawtransaction RPC. Different from verbosity = 1 \"tx\" result",
            "The transaction fee in VTR, omitted if block undo data is not available",
            "for verbosity = 3", "Same output as verbosity = 2", "(Only if undo information is available)",
            "Coinbase or not", "The height of the prevout", "The value in VTR", "Inferred descriptor for the output",
            "Examples:", "getblock \""])
        assert_in("\ngetblock \"blockhash\" ( verbosity )\n", rpc.help())

        self.log("a deleted block file: \"Block not found on disk\"")
        os.remove(node.path("blocks", "blk00000.dat"))
        assert_error_table(node, [(-1, "Block not found on disk", "getblock", mined, v) for v in (0, 1, 3)])
        node.kill()


if __name__ == "__main__":
    BlockchainBlocksTest().main()
