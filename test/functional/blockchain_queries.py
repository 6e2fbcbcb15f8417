#!/usr/bin/env python3
"""Chain queries, headers, the chain summary, chain tips and chain states
over JSON-RPC, and REST's chaininfo, block and header JSON beside them."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import REGTEST_GENESIS_HASH, hash256, hash_to_hex, make_block, make_chain
from framework.mining import mine
from framework.node import call_named
from framework.state import assert_error_table
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order
from framework.util import wait_until

UNKNOWN = "11" * 32
INFO_KEYS = ["chain", "blocks", "headers", "bestblockhash", "bits", "target", "difficulty", "time", "mediantime",
             "verificationprogress", "initialblockdownload", "chainwork", "size_on_disk", "pruned"]
HEADER_KEYS = ["hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time", "mediantime",
               "nonce", "bits", "target", "difficulty", "chainwork", "nTx", "previousblockhash", "nextblockhash"]


# Block versions below 4 stay valid up to height 100, so a top-bit version can be mined.
LATE_VERSION_RULES = ["-testactivationheight=%s@100" % name for name in ("bip34", "dersig", "cltv")]


BLOCKCHAIN_COMMANDS = [
    "getblockchaininfo", "getchaintxstats", "getblockstats", "getbestblockhash", "getblockcount", "getblock",
    "getblockfrompeer", "getblockhash", "getblockheader", "getchaintips", "getdifficulty", "getdeploymentinfo",
    "gettxout", "gettxoutsetinfo", "pruneblockchain", "verifychain", "preciousblock", "scantxoutset", "scanblocks",
    "getdescriptoractivity", "getblockfilter", "dumptxoutset", "loadtxoutset", "getchainstates", "waitfornewblock",
    "waitforblock", "waitforblockheight",
]


def tips_of(node):
    return {t["hash"]: (t["height"], t["branchlen"], t["status"]) for t in node.rpc.getchaintips()}


class BlockchainQueriesTest(FunctionalTest):
    def run_test(self):
        a = self.start_node(["-rest"] + LATE_VERSION_RULES)
        self.test_chain_queries(a)
        b = self.start_node(["-blockversion=-536870912"] + LATE_VERSION_RULES)
        for h in range(1, a.rpc.getblockcount() + 1):
            b.rpc.submitblock(a.rpc.getblock(a.rpc.getblockhash(h), 0))
        self.test_headers(a, b)
        self.test_chain_tips(a, b)
        self.test_chain_summary(a)
        self.test_help(a)

    def test_chain_queries(self, node):
        self.log("genesis only")
        rpc = node.rpc
        assert_equal(rpc.getblockcount(), 0)
        assert_equal(rpc.getbestblockhash(), REGTEST_GENESIS_HASH)
        assert_equal(rpc.getblockhash(0), REGTEST_GENESIS_HASH)
        assert_error_table(node, [(-8, "Block height out of range", "getblockhash", 1)])
        assert_equal(node.rest.get_json("/rest/chaininfo.json"), rpc.getblockchaininfo())

        self.log("a mined chain; the height's errors; the named parameter")
        hashes = mine(node, 5)
        assert_equal(rpc.getblockcount(), 5)
        assert_equal(rpc.getbestblockhash(), hashes[-1])
        assert_equal([rpc.getblockhash(h) for h in range(1, 6)], hashes)
        assert_equal(call_named(rpc, "getblockhash", height=2), hashes[1])
        assert_error_table(node, [
            (-8, "Block height out of range", "getblockhash", -1),
            (-8, "Block height out of range", "getblockhash", 6),
            (-1, "JSON integer out of range", "getblockhash", 1.5),
            (-1, "JSON integer out of range", "getblockhash", 2 ** 31),
            (-3, "Wrong type passed", "getblockhash", "1"),
            (-1, "getblockcount\n\nReturns the height of the most-work fully-validated chain.", "getblockcount", 1),
        ])
        assert_equal(rpc.getdifficulty(), 4.656542373906925e-10)

    def test_headers(self, a, b):
        rpc = a.rpc
        genesis = rpc.getblockheader(REGTEST_GENESIS_HASH)
        tip_hash = rpc.getbestblockhash()
        self.log("header hex hashes to the block hash; genesis, tip, stale")
        for block_hash in (REGTEST_GENESIS_HASH, tip_hash):
            raw = rpc.getblockheader(block_hash, False)
            assert_equal(len(raw), 160)
            assert_equal(hash_to_hex(hash256(bytes.fromhex(raw))), block_hash)
        assert_equal(rpc.getblockheader(REGTEST_GENESIS_HASH, False)[8:72], "0" * 64)
        assert_equal(genesis["confirmations"], 6)
        assert_equal(genesis["nextblockhash"], rpc.getblockhash(1))
        assert_not_in("previousblockhash", genesis)
        tip = rpc.getblockheader(tip_hash)
        assert_equal(list(tip), HEADER_KEYS[:-1])
        assert_equal((tip["confirmations"], tip["height"], tip["nTx"], tip["bits"], tip["difficulty"]),
                     (1, 5, 1, "207fffff", 4.656542373906925e-10))
        assert_equal(tip["target"], "7fffff" + "0" * 58)
        assert_equal(tip["chainwork"], "%064x" % 12)
        middle = rpc.getblockheader(rpc.getblockhash(3))
        assert_equal(list(middle), HEADER_KEYS)
        assert_equal(middle["confirmations"], 3)
        assert_equal(json.loads(a.rest.get("/rest/headers/%s.json?count=1" % tip_hash)[1]), [tip])

        stale = make_block(rpc.getblockhash(2), 3, tip["time"] + 1)
        assert_equal(rpc.submitblock(stale.serialize_with_witness().hex()), "inconclusive")
        side = rpc.getblockheader(stale.hash_hex())
        assert_equal((side["confirmations"], side["height"], side["previousblockhash"]), (-1, 3, rpc.getblockhash(2)))
        assert_not_in("nextblockhash", side)

        self.log("a header without its block; a version with the top bit set")
        ahead = make_chain(tip_hash, 5, 1, start_time=tip["time"] + 2)[0]
        assert_equal(rpc.submitheader(ahead.serialize(header_only=True).hex()), None)
        assert_equal(rpc.getblockheader(ahead.hash_hex())["nTx"], 0)
        assert_equal(rpc.getblockheader(ahead.hash_hex())["confirmations"], -1)
        top = b.rpc.getblockheader(mine(b, 1)[0])
        assert_equal((top["version"], top["versionHex"]), (-536870912, "e0000000"))

        self.log("header errors name \"hash\"")
        assert_error_table(a, [
            (-8, "hash must be of length 64 (not 63, for '%s')" % ("a" * 63), "getblockheader", "a" * 63),
            (-8, "hash must be hexadecimal string (not '%s')" % ("g" * 64), "getblockheader", "g" * 64),
            (-5, "Block not found", "getblockheader", UNKNOWN),
            (-3, None, "getblockheader", tip_hash, 1),
            (-3, None, "getblockheader", 5),
        ])
        self.stale_hash = stale.hash_hex()
        self.ahead_hash = ahead.hash_hex()

    def test_chain_tips(self, a, b):
        self.log("chain tips: two nodes mine apart, then connect")
        # a: 5 blocks, a header at 6, a stored side block at 3; b: its own block 6.
        fork = a.rpc.getbestblockhash()
        a_branch = mine(a, 3)  # a's tip at height 8
        b_branch = mine(b, 1)  # b: 6 and 7, off a's chain after 5
        b_tip = b_branch[-1]
        a.rpc.addnode("127.0.0.1:%d" % b.p2p_port, "onetry")
        wait_until(lambda: b.rpc.getbestblockhash() == a_branch[-1], 60, what="b on a's branch")
        wait_until(lambda: b_tip in tips_of(a), 60, what="b's branch known to a")
        tips = tips_of(b)
        assert_equal(tips[a_branch[-1]], (8, 0, "active"))
        assert_equal(tips[b_tip], (7, 2, "valid-fork"))
        assert_equal(a.rpc.getblockheader(b_tip)["confirmations"], -1)
        tips = tips_of(a)
        assert_equal(tips[a_branch[-1]], (8, 0, "active"))
        assert_equal(tips[b_tip][:2], (7, 2))
        assert_equal(tips[self.stale_hash], (3, 1, "valid-headers"))
        assert_equal(tips[self.ahead_hash], (6, 1, "headers-only"))  # a sibling of a's own block 6
        assert_equal(fork, a.rpc.getblockhash(5))

        self.log("headers beyond the tip, a second side block at the same fork, an invalidated tip")
        tip_time = a.rpc.getblockheader(a_branch[-1])["time"]
        beyond = make_chain(a_branch[-1], 8, 2, start_time=tip_time + 1)
        for block in beyond:
            a.rpc.submitheader(block.serialize(header_only=True).hex())
        twin = make_block(a.rpc.getblockhash(2), 3, tip_time + 5)
        a.rpc.submitblock(twin.serialize_with_witness().hex())
        a.rpc.invalidateblock(b_tip)
        tips = tips_of(a)
        assert_equal(tips[beyond[-1].hash_hex()], (10, 2, "headers-only"))
        assert_equal(tips[self.stale_hash], (3, 1, "valid-headers"))
        assert_equal(tips[twin.hash_hex()], (3, 1, "valid-headers"))
        assert_equal(tips[b_tip][2], "invalid")
        listed = a.rpc.getchaintips()
        assert_equal(listed[0]["hash"], beyond[-1].hash_hex())  # highest first
        assert_equal(listed[1], {"height": 8, "hash": a_branch[-1], "branchlen": 0, "status": "active"})
        # The two equal-height side tips come one after the other, in either order.
        equal = [t["hash"] for t in listed if t["height"] == 3]
        assert_equal(sorted(equal), sorted([self.stale_hash, twin.hash_hex()]))
        positions = [i for i, t in enumerate(listed) if t["height"] == 3]
        assert_equal(positions[1] - positions[0], 1)
        assert_equal([t["height"] for t in listed], [10, 8, 7, 6, 3, 3])

        self.log("chain states: one validated chainstate")
        text = json.dumps(a.rpc.getchainstates())
        states = json.loads(text)
        assert_equal(states["headers"], 10)
        assert_equal(len(states["chainstates"]), 1)
        state = states["chainstates"][0]
        assert_equal((state["blocks"], state["bestblockhash"], state["validated"]), (8, a_branch[-1], True))
        assert_not_in("snapshot_blockhash", state)
        assert_equal(list(state), ["blocks", "bestblockhash", "bits", "target", "difficulty", "verificationprogress",
                                   "coins_db_cache_bytes", "coins_tip_cache_bytes", "validated"])

    def test_chain_summary(self, a):
        self.log("getblockchaininfo: order, pruning shapes, warnings shapes, REST")
        info = a.rpc.getblockchaininfo()
        assert_equal(list(info), INFO_KEYS + ["warnings"])
        assert_equal((info["chain"], info["blocks"], info["headers"], info["bits"], info["pruned"], info["warnings"]),
                     ("regtest", 8, 10, "207fffff", False, []))
        assert_equal(info["bestblockhash"], a.rpc.getbestblockhash())
        assert_equal(a.rest.get_json("/rest/chaininfo.json"), a.rpc.getblockchaininfo())
        manual = self.start_node(["-prune=1", "-deprecatedrpc=warnings"]).rpc.getblockchaininfo()
        assert_equal(list(manual), INFO_KEYS + ["pruneheight", "automatic_pruning", "warnings"])
        assert_equal((manual["pruneheight"], manual["automatic_pruning"], manual["warnings"]), (0, False, ""))
        target = self.start_node(["-prune=550"]).rpc.getblockchaininfo()
        assert_equal(list(target), INFO_KEYS + ["pruneheight", "automatic_pruning", "prune_target_size", "warnings"])
        assert_equal((target["automatic_pruning"], target["prune_target_size"]), (True, 550 * 1024 * 1024))
        signet = self.start_signet_node().rpc.getblockchaininfo()
        assert_equal(list(signet), INFO_KEYS + ["signet_challenge", "warnings"])
        assert_equal(signet["chain"], "signet")
        assert_equal(signet["headers"], 0)

    def test_help(self, node):
        self.log("help texts in order")
        cases = {
            "getblockcount": ["Returns the height of the most-work fully-validated chain.\nThe genesis block has height 0.",
                              "The current block count", "Examples:", "getblockcount", "\"getblockcount\""],
            "getbestblockhash": ["Returns the hash of the best (tip) block in the most-work fully-validated chain.",
                                 "the block hash, hex-encoded", "Examples:", "getbestblockhash"],
            "getblockhash": ["Returns hash of block in best-block-chain at height provided.", "The height index",
                             "The block hash", "Examples:", "getblockhash 1000", "[1000]"],
            "getdifficulty": ["Returns the proof-of-work difficulty as a multiple of the minimum difficulty.",
                              "the proof-of-work difficulty as a multiple of the minimum difficulty.", "Examples:"],
            "syncwithvalidationinterfacequeue": ["Waits for the validation interface queue to catch up on everything "
                                                 "that was there when we entered this function.", "Examples:"],
            "getblockheader": ["If verbose is false, returns a string that is serialized, hex-encoded data for "
                               "blockheader 'hash'.\nIf verbose is true, returns an Object with information about "
                               "blockheader <hash>.", "The block hash", "true for a json object, false for the "
                               "hex-encoded data", "for verbose = true", "the block hash (same as provided)",
                               "The number of confirmations, or -1 if the block is not on the main chain",
                               "Expected number of hashes required to produce the current chain",
                               "The hash of the next block (if available)", "for verbose=false",
                               "A string that is serialized, hex-encoded data for block 'hash'", "Examples:",
                               "getblockheader \""],
            "getblockchaininfo": ["Returns an object containing various state info regarding blockchain processing.",
                                  "current network name (main, test, testnet4, signet, regtest)",
                                  "estimate of verification progress [0..1]",
                                  "the first block unpruned, all previous blocks were pruned (only present if "
                                  "pruning is enabled)", "the block challenge (aka. block script), in hexadecimal "
                                  "(only present if the current network is a signet)",
                                  "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to "
                                  "return the latest warning as a single string)", "Examples:", "getblockchaininfo"],
            "getchaintips": ["Return information about all known tips in the block tree, including the main chain "
                             "as well as orphaned branches.", "height of the chain tip", "block hash of the tip",
                             "zero for main chain, otherwise length of branch connecting the tip to the main chain",
                             "status of the chain, \"active\" for the main chain", "Possible values for status:",
                             "1.  \"invalid\"", "This branch contains at least one invalid block",
                             "5.  \"active\"", "This is the tip of the active main chain, which is certainly valid",
                             "Examples:", "getchaintips"],
            "getchainstates": ["Return information about chainstates.", "Examples:", "getchainstates"],
        }
        for method, parts in cases.items():
            assert_order(node.rpc.help(method), parts)
        listing = node.rpc.help()
        assert_in("== Blockchain ==\n", listing)
        for line in ("getbestblockhash", "getblockchaininfo", "getblockcount", "getblockhash height",
                     "getblockheader \"blockhash\" ( verbose )", "getchainstates", "getchaintips", "getdifficulty"):
            assert_in("\n%s\n" % line, listing)
        assert_not_in("syncwithvalidationinterfacequeue", listing)
        # The whole group: its 27 visible commands under the heading (which
        # the mempool and proof groups share), the hidden ones only by name.
        section = listing[listing.index("== Blockchain ==\n"):]
        section = section[:section.find("\n== ", 1)] if "\n== " in section[1:] else section
        listed = [line.split(" ")[0] for line in section.split("\n")[1:] if line]
        assert_equal(listed, sorted(listed))
        assert_equal(len(BLOCKCHAIN_COMMANDS), 27)
        assert_equal([name for name in listed if name in BLOCKCHAIN_COMMANDS], sorted(BLOCKCHAIN_COMMANDS))
        for name in ("invalidateblock", "reconsiderblock", "syncwithvalidationinterfacequeue"):
            assert_not_in("\n" + name, listing)
            assert node.rpc.help(name).startswith(name), name
        assert_error_table(node, [(-1, None, "getchaintips", 1), (-1, None, "getchainstates", 1)])


if __name__ == "__main__":
    BlockchainQueriesTest().main()
