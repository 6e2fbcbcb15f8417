#!/usr/bin/env python3
"""getmininginfo and getnetworkhashps: the members and their order, the
last-template figures, the hash-rate windows on a chain with chosen times,
the errors, and the mining section of help."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import REGTEST_GENESIS_HASH, REGTEST_GENESIS_TIME, make_block
from framework.mining import OP_TRUE_DESCRIPTOR
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_order, assert_equal, assert_rejects_unchanged

# Block times that make every window's answer distinct: height h at base +
# h*h, but height 30 shares 29's time and 31 comes before 30.
SPECIAL_TIMES = {30: 29 * 29, 31: 29 * 29 - 5}
CHAIN_LENGTH = 32

MINING_COMMANDS = ["getblocktemplate", "getmininginfo", "getnetworkhashps", "getprioritisedtransactions",
                   "prioritisetransaction", "submitblock", "submitheader"]
HIDDEN_COMMANDS = ["generate", "generateblock", "generatetoaddress", "generatetodescriptor"]


def block_time(height):
    return REGTEST_GENESIS_TIME + 1000 + SPECIAL_TIMES.get(height, height * height)


class MiningInfoTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()

        self.log("at genesis: integer 0, no last-template figures")
        info = node.rpc.getmininginfo()
        assert "currentblockweight" not in info and "currentblocktx" not in info, info
        self.check_zero(node.rpc.getnetworkhashps())
        assert_equal(info["networkhashps"], 0)

        self.log("a chain with chosen times, through submitblock")
        prev = REGTEST_GENESIS_HASH
        for height in range(1, CHAIN_LENGTH + 1):
            block = make_block(prev, height, block_time(height))
            assert_equal(node.rpc.submitblock(block.serialize().hex()), None)
            prev = block.hash_hex()
        assert_equal(node.rpc.getblockcount(), CHAIN_LENGTH)
        headers = [node.rpc.getblockheader(node.rpc.getblockhash(h)) for h in range(CHAIN_LENGTH + 1)]

        def expected(height, window):
            span = [headers[h]["time"] for h in range(height - window, height + 1)]
            work = int(headers[height]["chainwork"], 16) - int(headers[height - window]["chainwork"], 16)
            return work / (max(span) - min(span))

        self.log("windows: -1 ends at the last retarget (interval 12), others are clamped")
        for nblocks, height, window in [(-1, 12, 1), (-1, 23, 12), (-1, 24, 1), (-1, 25, 2), (5, 20, 5),
                                        (120, 20, 20), (1, 31, 1), (3, 31, 3)]:
            got = node.rpc.getnetworkhashps(nblocks, height)
            assert isinstance(got, float), (nblocks, height, got)
            assert abs(got - expected(height, window)) <= 1e-9 * got, (nblocks, height, got, expected(height, window))
        assert_equal(node.rpc.getnetworkhashps(120, CHAIN_LENGTH), node.rpc.getnetworkhashps())
        self.check_zero(node.rpc.getnetworkhashps(120, 0))
        self.check_zero(node.rpc.getnetworkhashps(1, 30))

        self.log("errors: nblocks before height")
        for nblocks, height, message in [
            (0, 1, "Invalid nblocks. Must be a positive number or -1."),
            (-2, 1, "Invalid nblocks. Must be a positive number or -1."),
            (0, CHAIN_LENGTH + 1, "Invalid nblocks. Must be a positive number or -1."),
            (1, -2, "Block does not exist at specified height"),
            (1, CHAIN_LENGTH + 1, "Block does not exist at specified height"),
        ]:
            assert_rejects_unchanged(node, -8, message, "getnetworkhashps", nblocks, height)
        assert_rejects_unchanged(node, -1, "JSON integer out of range", "getnetworkhashps", 2**31)

        self.log("getmininginfo after a template: members in reply order")
        node.rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        info = node.rpc.getmininginfo()
        assert_equal(list(info.keys()), ["blocks", "currentblockweight", "currentblocktx", "bits", "difficulty",
                                         "target", "networkhashps", "pooledtx", "blockmintxfee", "chain", "next",
                                         "warnings"])
        tip = node.rpc.getblockheader(node.rpc.getbestblockhash())
        assert_equal(info["blocks"], CHAIN_LENGTH + 1)
        assert_equal(info["currentblocktx"], 0)
        assert info["currentblockweight"] > 0
        assert_equal(info["bits"], tip["bits"])
        assert_equal(info["target"], "7fffff" + "00" * 29)
        assert_equal(info["networkhashps"], node.rpc.getnetworkhashps())
        assert_equal(info["pooledtx"], 0)
        assert_equal(info["blockmintxfee"], 0.00000001)
        assert_equal(info["chain"], "regtest")
        assert_equal(info["next"], {"height": CHAIN_LENGTH + 2, "bits": "207fffff", "difficulty": info["difficulty"],
                                    "target": info["target"]})
        assert_equal(info["warnings"], [])

        self.log("help: the mining section and the help texts")
        listing = node.rpc.help()
        section = listing.split("== Mining ==\n", 1)[1].split("\n\n", 1)[0]
        names = sorted(line.split(" ")[0] for line in section.splitlines() if line)
        expect = list(MINING_COMMANDS)
        if not self.registered(node, "getblocktemplate"):
            expect.remove("getblocktemplate")
        assert_equal(names, expect)
        for hidden in HIDDEN_COMMANDS:
            assert hidden + " " not in listing and hidden + "\n" not in listing, hidden
        for method, parts in {
            "getmininginfo": ["Returns a json object containing mining-related information.", "The current block",
                              "(only present if a block was ever assembled)", "The current nBits",
                              "The network hashes per second", "Minimum feerate of packages selected for block inclusion in VTR/kvB",
                              "current network name (main, test, testnet4, signet, regtest)",
                              "signet_challenge", "The next block", "The next height",
                              "run with `-deprecatedrpc=warnings` to return the latest warning as a single string",
                              "getmininginfo"],
            "getnetworkhashps": ["nblocks", "The number of previous blocks to calculate estimate from, or -1 for blocks since last difficulty change.",
                                 "To estimate at the time of the given height.", "Hashes per second estimated",
                                 "getnetworkhashps"],
        }.items():
            assert_order(node.rpc.help(method), parts)
        node.stop()

        self.log("-deprecatedrpc=warnings answers one string")
        node.start(["-deprecatedrpc=warnings"]).wait_for_rpc()
        assert isinstance(node.rpc.getmininginfo()["warnings"], str)
        assert "currentblocktx" not in node.rpc.getmininginfo()

    @staticmethod
    def check_zero(value):
        assert value == 0 and isinstance(value, int), repr(value)

    @staticmethod
    def registered(node, method):
        try:
            node.rpc.call(method)
        except RPCError as e:
            return e.code != -32601
        return True


if __name__ == "__main__":
    MiningInfoTest().main()
