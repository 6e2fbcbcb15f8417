#!/usr/bin/env python3
"""Known answers for the framework's own pieces: the block builder, script
numbers, message framing and the BIP32 master key. Needs no daemon."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import (LARGE_BLOCK_PAD, REGTEST_GENESIS_HASH, REGTEST_GENESIS_TIME, BlockHeader, Reader,
                                deser_headers, genesis_block, hash_to_hex, make_block, make_chain, msg_frame,
                                push_int, ser_headers)
from framework.keys import master_ext_key
from framework.p2p import parse_frame
from framework.test_framework import FunctionalTest, assert_equal


class FrameworkSelfTest(FunctionalTest):
    def run_test(self):
        # The rebuilt genesis block carries the merkle root and hash the node
        # was built with.
        g = genesis_block()
        assert_equal(hash_to_hex(g.merkle), "655a6a0ce29f55c845496604e860bfdb06f7251bb4b9767d474396d010a80189")
        assert_equal(g.hash_hex(), REGTEST_GENESIS_HASH)
        assert_equal(len(g.serialize(header_only=True)), 80)

        # Coinbase height pushes: OP_N up to 16, then minimal little-endian
        # numbers with a sign byte where the top bit is set.
        for height, want in [(1, "51"), (16, "60"), (17, "0111"), (127, "017f"), (128, "028000"),
                             (199, "02c700"), (255, "02ff00"), (256, "020001"), (-1, "4f")]:
            assert_equal(push_int(height).hex(), want, "height %d" % height)

        # Frames: the empty payload's checksum and the header layout.
        assert_equal(msg_frame("verack", b"").hex(), "025c131476657261636b000000000000000000005df6e0e2")
        frame = msg_frame("ping", bytes(8))
        assert_equal(parse_frame(frame), ("ping", bytes(8), len(frame)))
        assert_equal(parse_frame(frame[:-1]), None)
        for bad, what in [(b"\x00" + frame[1:], "start"), (frame[:-1] + b"\x01", "checksum"),
                          (frame[:4] + b"pi\x00g" + frame[8:], "type")]:
            try:
                parse_frame(bad)
                raise AssertionError("bad %s accepted" % what)
            except ValueError:
                pass

        # Built blocks meet the regtest target, chain onto each other and
        # carry the height first in the coinbase.
        chain = make_chain(REGTEST_GENESIS_HASH, 0, 20, start_time=REGTEST_GENESIS_TIME + 1)
        prev = REGTEST_GENESIS_HASH
        for height, block in enumerate(chain, start=1):
            assert block.meets_target()
            assert_equal(hash_to_hex(block.prev), prev)
            assert block.vtx[0].vin[0].script_sig.startswith(push_int(height))
            assert len(block.vtx[0].vin[0].script_sig) >= 2
            prev = block.hash_hex()
        try:
            make_block(prev, 200, REGTEST_GENESIS_TIME)
            raise AssertionError("height 200 accepted")
        except ValueError:
            pass

        # A large block stays within the weight limit.
        big = make_block(REGTEST_GENESIS_HASH, 1, REGTEST_GENESIS_TIME + 1, LARGE_BLOCK_PAD)
        size = len(big.serialize())
        assert 990_000 < size and size * 4 <= 4_000_000, size

        # Headers round through the wire form with their zero counts.
        wire = ser_headers(chain[:3])
        assert_equal(len(wire), 1 + 3 * 81)
        assert_equal([h.hash_hex() for h in deser_headers(wire)], [b.hash_hex() for b in chain[:3]])
        assert_equal(BlockHeader.deserialize(Reader(chain[0].serialize())).hash_hex(), chain[0].hash_hex())

        # The master key of each published seed.
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "data", "common", "bip32.json")) as f:
            vectors = json.load(f)
        for derivation in vectors["derivations"]:
            master = next(c for c in derivation["chains"] if c["path"] == "m")
            assert_equal(master_ext_key(bytes.fromhex(derivation["seed"]), version=bytes.fromhex("0488ADE4")),
                         master["ext_prv"], derivation["seed"])


if __name__ == "__main__":
    FrameworkSelfTest().main()
