#!/usr/bin/env python3
"""veltrix-util as a process: entry and command errors, header decoding,
unusable targets, and grinding a real block on a regtest node's tip (the
solved block becomes the tip), plus a header of bits 0x1f00ffff solved by
one worker and by all of them."""

import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import BlockHeader, bits_to_target, hash256, make_block
from framework.tools import run_tool
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in

VERSION_LINE = "Veltrix veltrix-util utility version v31.0.1\n"


def util(*args, prefix=(), timeout=120):
    return run_tool("veltrix-util", *args, prefix=prefix, timeout=timeout)


def header_with_bits(bits, nonce=0):
    return BlockHeader(version=0x20000000, prev=bytes(range(32)), merkle=bytes(range(32, 64)), time_=1700000000,
                       bits=bits, nonce=nonce).serialize().hex()


def meets(header_hex):
    raw = bytes.fromhex(header_hex)
    (bits,) = struct.unpack_from("<I", raw, 72)
    return int.from_bytes(hash256(raw), "little") <= bits_to_target(bits)


class ToolUtilTest(FunctionalTest):
    def run_test(self):
        self.entry()
        self.decoding()
        self.node_block()
        self.workers()

    def entry(self):
        self.log("entry: no command, -help, -version, bad words")
        assert_equal(tuple(util()), (1, "", "Error: must specify a command\n"))
        code, out, err = util("-version")
        assert_equal((code, err), (0, ""))
        assert out.startswith(VERSION_LINE), out[:100]
        assert_in("MIT", out)
        assert_not_in("Usage:", out)
        code, out, err = util("-help")
        assert_equal((code, err), (0, ""))
        assert out.startswith(VERSION_LINE + "\nThe veltrix-util tool provides Veltrix related functionality"), out
        assert_in("Usage:  veltrix-util [options] [command]\nor:     veltrix-util [options] grind <hex-block-header>\n",
                  out)
        assert_in("Commands:\n\n  grind\n", out)
        assert_equal(tuple(util("-version", "grind")), (0, util("-version").out, ""))
        assert_equal(tuple(util("mine")), (1, "", "Error parsing command line arguments: Invalid command 'mine'\n"))
        # A leading "/" is an ordinary word, so not a command.
        assert_equal(tuple(util("/version")),
                     (1, "", "Error parsing command line arguments: Invalid command '/version'\n"))
        assert_equal(tuple(util("-nosuch", "grind")),
                     (1, "", "Error parsing command line arguments: Invalid parameter -nosuch\n"))
        assert_equal(tuple(util("-chain=foo", "grind")), (1, "", "Error: Unknown chain foo.\n"))

    def decoding(self):
        self.log("header decoding and unusable targets")
        good = header_with_bits(0x207FFFFF)
        must = (1, "", "Must specify block header to grind\n")
        assert_equal(tuple(util("grind")), must)
        assert_equal(tuple(util("grind", good, good)), must)
        decode = (1, "", "Could not decode block header\n")
        for bad in (good[:-1], good[:-2] + "zz", good[:158], "", " " + good):
            assert_equal(tuple(util("grind", bad)), decode, bad)
        # Zero, negative and overflowing targets give up without hashing; a
        # search of the whole nonce space would outlast the time-out.
        for bits in (0x00000000, 0x1D000000, 0x04923456, 0xFF123456, 0x23000001):
            started = time.monotonic()
            result = util("grind", header_with_bits(bits), timeout=20)
            assert_equal(tuple(result), (1, "", "Could not satisfy difficulty target\n"), hex(bits))
            self.log("bits %08x refused in %.3f s" % (bits, time.monotonic() - started))
        # Bytes after the first 80 are ignored and not printed.
        code, out, err = util("grind", good + "ffee" * 10)
        assert_equal((code, err), (0, ""))
        assert_equal(len(out), 161)
        assert_equal(out[:152], good[:152])
        assert meets(out.strip())

    def node_block(self):
        node = self.start_node()
        rpc = node.rpc
        self.log("a block on the node's tip, with a failing nonce, ground and submitted")
        tip = rpc.getbestblockhash()
        block = make_block(tip, rpc.getblockcount() + 1, int(time.time()))
        while block.meets_target():
            block.nonce += 1
        header = block.header().serialize().hex()
        assert not meets(header)
        code, out, err = util("grind", header)
        assert_equal((code, err), (0, ""))
        solved = out.strip()
        assert_equal(len(solved), 160)
        assert_equal(solved[:152], header[:152])
        assert solved[152:] != header[152:]
        assert meets(solved)
        block.nonce = struct.unpack("<I", bytes.fromhex(solved[152:]))[0]
        assert_equal(rpc.submitblock(block.serialize_with_witness().hex()), None)
        assert_equal(rpc.getbestblockhash(), block.hash_hex())

    def workers(self):
        self.log("bits 0x1f00ffff: tens of thousands of tries, one worker and all")
        header = header_with_bits(0x1F00FFFF)
        # One core of the ones this process may use gives one worker.
        one_core = str(min(os.sched_getaffinity(0)))
        for prefix in (["taskset", "-c", one_core], []):
            code, out, err = util("grind", header, prefix=prefix)
            assert_equal((code, err), (0, ""), prefix)
            solved = out.strip()
            assert_equal(solved[:152], header[:152])
            assert meets(solved), prefix
            nonce = struct.unpack("<I", bytes.fromhex(solved[152:]))[0]
            self.log("%s: nonce %d" % ("one worker" if prefix else "all workers", nonce))
            if prefix:
                # One worker tries the nonces in order: none below it meets the target.
                assert nonce > 1000, nonce
                for n in range(0, nonce, max(1, nonce // 200)):
                    assert not meets(solved[:152] + struct.pack("<I", n).hex()), n


if __name__ == "__main__":
    ToolUtilTest().main()
