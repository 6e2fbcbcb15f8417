#!/usr/bin/env python3
"""gettxoutproof and verifytxoutproof over two daemons: proofs through the
transaction index, through an unspent output and through a given block; a
proof made on one node verified on the other; the error table; a stale
block's proof; tampered, padded and oversized proofs."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import Reader, hash_to_hex, make_block, ser_compact_size
from framework.mining import OpTrueWallet, mine
from framework.state import assert_error_table
from framework.test_framework import FunctionalTest, assert_equal, assert_order, assert_rpc_error
from framework.util import wait_until


def parse_proof(hex_text):
    """(header bytes, total, hashes, flag bytes) of a serialized merkle block."""
    r = Reader(bytes.fromhex(hex_text))
    header = r.take(80)
    (total,) = r.unpack("<I")
    hashes = [r.take(32) for _ in range(r.compact_size())]
    flags = r.var_bytes()
    return header, total, hashes, flags


def build_proof(header, total, hashes, flags):
    return (header + struct.pack("<I", total) + ser_compact_size(len(hashes)) + b"".join(hashes)
            + ser_compact_size(len(flags)) + flags).hex()


class RpcTxOutProofTest(FunctionalTest):
    def run_test(self):
        a = self.start_node(["-txindex"])
        b = self.start_node(["-connect=127.0.0.1:%d" % a.p2p_port])
        wallet = OpTrueWallet(a)
        wallet.mine(101)
        tx1, tx2 = wallet.create_tx(), wallet.create_tx()
        for tx in (tx1, tx2):
            wallet.send(tx)
        block = mine(a, 1)[0]  # coinbase, tx1, tx2 in some order
        txid1, txid2 = tx1.txid_hex(), tx2.txid_hex()
        coinbase = a.rpc.getblock(block)["tx"][0]
        # Spend tx1's only output, so no coin of tx1 is left.
        spend = wallet.create_tx([c for c in wallet.coins if c.txid == tx1.txid()])
        wallet.send(spend)
        later = mine(a, 1)[0]
        pending = wallet.create_tx()
        wallet.send(pending)
        wait_until(lambda: b.rpc.getbestblockhash() == later, 60, what="b in sync")
        # The error tables check that b's mempool is left as it was.
        wait_until(lambda: pending.txid_hex() in b.rpc.getrawmempool(), 120, what="pending relayed")
        order = a.rpc.getblock(block)["tx"]

        self.log("round trips: through the index, an unspent output, a given block")
        with_index = a.rpc.gettxoutproof([txid1])
        assert_equal(with_index, with_index.lower())
        assert_equal(a.rpc.verifytxoutproof(with_index), [txid1])
        assert_equal(b.rpc.verifytxoutproof(with_index), [txid1])  # another node with the blocks
        assert_equal(b.rpc.gettxoutproof([txid1], block), with_index)
        assert_equal(b.rpc.verifytxoutproof(b.rpc.gettxoutproof([txid2])), [txid2])
        both = b.rpc.gettxoutproof([txid2, txid1])  # tx1 is spent, tx2 is not
        assert_equal(b.rpc.verifytxoutproof(both), [t for t in order if t in (txid1, txid2)])
        assert_equal(a.rpc.verifytxoutproof(a.rpc.gettxoutproof([coinbase, txid2], block)),
                     [t for t in order if t in (coinbase, txid2)])

        self.log("the error table")
        ahead = make_block(later, 104, a.rpc.getblockheader(later)["time"] + 1)
        b.rpc.submitheader(ahead.serialize(header_only=True).hex())
        upper = txid2.upper()
        assert_error_table(b, [
            (-8, "Parameter 'txids' cannot be empty", "gettxoutproof", []),
            (-8, "Invalid parameter, duplicated txid: " + upper, "gettxoutproof", [txid2, upper]),
            (-8, "Invalid parameter, duplicated txid: " + txid2, "gettxoutproof", [txid2, txid2]),
            (-8, "txid must be of length 64 (not 2, for '00')", "gettxoutproof", ["00"]),
            (-3, None, "gettxoutproof", [1]),
            (-8, "blockhash must be of length 64 (not 2, for '00')", "gettxoutproof", [txid2], "00"),
            (-5, "Transaction not yet in block", "gettxoutproof", [txid1]),  # spent, no index
            (-5, "Transaction not yet in block", "gettxoutproof", [pending.txid_hex()]),
            (-5, "Block not found", "gettxoutproof", [txid2], "11" * 32),
            (-5, "Not all transactions found in specified or retrieved block", "gettxoutproof",
             [txid2, spend.txid_hex()]),
            (-5, "Not all transactions found in specified or retrieved block", "gettxoutproof",
             [spend.txid_hex()], block),
            (-1, "Block not available (not fully downloaded)", "gettxoutproof", [txid2], ahead.hash_hex()),
            (-8, "proof must be hexadecimal string (not 'zz')", "verifytxoutproof", "zz"),
            (-8, "proof must be hexadecimal string (not '')", "verifytxoutproof", ""),
        ])
        assert_error_table(a, [(-5, "Transaction not yet in block", "gettxoutproof", [pending.txid_hex()])])

        self.log("a stale block's proof is built, and refused by the check")
        stale = make_block(a.rpc.getblockhash(101), 102, a.rpc.getblockheader(block)["time"] + 2)
        a.rpc.submitblock(stale.serialize_with_witness().hex())
        stale_proof = a.rpc.gettxoutproof([stale.vtx[0].txid_hex()], stale.hash_hex())
        assert_error_table(a, [(-5, "Block not found in chain", "verifytxoutproof", stale_proof)])
        # A header-only block is no proof either.
        forged = build_proof(ahead.serialize(header_only=True), 1, [ahead.vtx[0].txid()], b"\x01")
        assert_error_table(b, [(-5, "Block not found in chain", "verifytxoutproof", forged)])

        self.log("tampered proofs commit to nothing; trailing bytes change nothing")
        header, total, hashes, flags = parse_proof(both)
        assert_equal(build_proof(header, total, hashes, flags), both)
        changed_hash = [hashes[0][:-1] + bytes([hashes[0][-1] ^ 1])] + hashes[1:]
        cases = {
            "hash": build_proof(header, total, changed_hash, flags),
            "flag": build_proof(header, total, hashes, bytes([flags[0] ^ 0x02]) + flags[1:]),
            "count": build_proof(header, total + 1, hashes, flags),
            "root": build_proof(header[:36] + bytes(32) + header[68:], total, hashes, flags),
        }
        for name, proof in cases.items():
            assert_equal(b.rpc.verifytxoutproof(proof), [], name)
        # Three leaves shown as four, the last one repeated: the same root, refused.
        leaves = [bytes.fromhex(t)[::-1] for t in order]
        repeated = build_proof(header, 4, leaves + [leaves[-1]], b"\x7f")
        assert_equal(b.rpc.verifytxoutproof(repeated), [])
        assert_equal(b.rpc.verifytxoutproof(both + "00" * 7), b.rpc.verifytxoutproof(both))
        assert_equal(b.rpc.verifytxoutproof(build_proof(header, 3, leaves, b"\x3f")), order)

        self.log("a short proof claiming millions of hashes fails at once")
        huge = (header + struct.pack("<I", 3) + b"\xfe" + struct.pack("<I", 4_000_000) + bytes(64)).hex()
        assert_rpc_error(-1, None, b.rpc.verifytxoutproof, huge)
        assert_rpc_error(-1, None, b.rpc.verifytxoutproof, header.hex())
        assert_equal(b.rpc.getblockcount(), 103)

        self.log("help texts in order")
        assert_order(a.rpc.help("gettxoutproof"), [
            "gettxoutproof [\"txid\",...] ( \"blockhash\" )",
            "Returns a hex-encoded proof that \"txid\" was included in a block.",
            "NOTE: By default this function only works sometimes. This is when there is an\nunspent output in the "
            "utxo for this transaction. To make it always work,\nyou need to maintain a transaction index, using "
            "the -txindex command line option or\nspecify the block in which the transaction is included manually "
            "(by blockhash).", "The txids to filter", "A transaction hash",
            "If specified, looks for txid in the block with this hash",
            "A string that is a serialized, hex-encoded data for the proof."])
        assert_order(a.rpc.help("verifytxoutproof"), [
            "Verifies that a proof points to a transaction in a block, returning the transaction it commits to\n"
            "and throwing an RPC error if the block is not in our best chain",
            "The hex-encoded proof generated by gettxoutproof",
            "The txid(s) which the proof commits to, or empty array if the proof cannot be validated."])
        listing = a.rpc.help()
        for line in ("gettxoutproof [\"txid\",...] ( \"blockhash\" )", "verifytxoutproof \"proof\""):
            assert_order(listing, ["== Blockchain ==", "\n%s\n" % line])
        assert hash_to_hex(leaves[0]) == order[0]


if __name__ == "__main__":
    RpcTxOutProofTest().main()
