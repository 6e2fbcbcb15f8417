#!/usr/bin/env python3
"""Chain control: verifychain by level and depth, and false after a block
file was damaged; pruneblockchain on a fast-pruning node past 288 blocks,
every refusal in its order, the 288 kept blocks and its reply read from what
is really gone; a pruned block fetched again from a peer; preciousblock
between equal-work tips mined on two nodes; invalidateblock and
reconsiderblock on and off the active chain and on genesis."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.chains import SPEND_HEIGHT, padded_chain
from framework.mining import MockClock, mine
from framework.state import assert_error_table, assert_rejects_unchanged, block_files
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order
from framework.util import wait_until

UNKNOWN = "11" * 32
KEEP_LINE = "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks."


def height_hash(node, height):
    return node.rpc.getblockhash(height)


class BlockchainControlTest(FunctionalTest):
    def run_test(self):
        self.test_prune()
        self.test_block_marks()

    def test_prune(self):
        full = self.start_node()
        pruned = self.start_node(["-prune=1", "-fastprune", "-debug=rpc", "-connect=127.0.0.1:%d" % full.p2p_port])

        self.log("verifychain on a genesis-only chain; pruneblockchain refusals on short chains")
        assert_equal(full.rpc.verifychain(), True)
        for arg in (-5, 1.5, 1000):
            assert_rejects_unchanged(full, -1, "Cannot prune blocks because node is not in prune mode.",
                                     "pruneblockchain", arg)
        assert_error_table(pruned, [
            (-8, "Negative block height.", "pruneblockchain", -1),
            (-1, "Blockchain is too short for pruning.", "pruneblockchain", 0),
            (-1, "JSON integer out of range", "pruneblockchain", 2 ** 31),
            (-3, None, "pruneblockchain", "10"),
        ])

        self.log("a padded chain past the anchor, shared by both nodes")
        blocks = padded_chain()
        for block in blocks:
            assert_equal(full.rpc.submitblock(block.serialize_with_witness().hex()), None)
        clock = MockClock([full, pruned], now=blocks[-1].time)
        clock.mine(full, 221)
        tip_height = 420
        wait_until(lambda: pruned.rpc.getbestblockhash() == full.rpc.getbestblockhash(), 120, what="pruned in sync")
        assert_equal(pruned.rpc.getblockcount(), tip_height)
        spend_hash = height_hash(full, SPEND_HEIGHT)
        assert_equal(full.rpc.getblock(spend_hash, 2)["tx"][1]["fee"], 0.000006)

        self.log("verifychain: default depth and level, the whole chain at a clamped level")
        for args, line in [((), "Verifying last 6 blocks at level 3"),
                           ((9, 0), "Verifying last %d blocks at level 4" % tip_height),
                           ((-1, 10), "Verifying last 10 blocks at level 0"),
                           ((None, -3), "Verifying last %d blocks at level 3" % tip_height)]:
            start = full.log_size()
            assert_equal(full.rpc.verifychain(*args), True, args)
            assert_in(line, full.read_log(start), args)

        self.log("pruneblockchain: heights, times and the refusals in order")
        tip_time = full.rpc.getblockheader(full.rpc.getbestblockhash())["time"]
        assert_equal(pruned.rpc.getblockchaininfo()["pruneheight"], 0)
        assert_error_table(pruned, [
            (-8, "Negative block height.", "pruneblockchain", -1),
            (-8, "Blockchain is shorter than the attempted prune height.", "pruneblockchain", tip_height + 1),
            # Exactly the threshold is still a height.
            (-8, "Blockchain is shorter than the attempted prune height.", "pruneblockchain", 1000000000),
            # A time two hours and a second after the tip: no block reaches it.
            (-8, "Could not find block with at least the specified timestamp.", "pruneblockchain", tip_time + 7201),
        ])
        files = block_files(pruned)
        # Searched from 999992801: genesis, so nothing goes and nothing was pruned before.
        assert_equal(pruned.rpc.pruneblockchain(1000000001), -1)
        assert_equal(pruned.rpc.pruneblockchain(10), -1)  # inside the first file
        assert_equal(block_files(pruned), files)

        self.log("a time two hours after the tip finds the tip; 288 blocks are kept")
        start = pruned.log_size()
        pruned_to = pruned.rpc.pruneblockchain(tip_time + 7200)
        assert_in(KEEP_LINE, pruned.read_log(start))
        assert SPEND_HEIGHT <= pruned_to <= tip_height - 288, pruned_to
        assert "blk00000.dat" not in block_files(pruned)
        assert_equal(pruned.rpc.getblockchaininfo()["pruneheight"], pruned_to + 1)
        assert_rejects_unchanged(pruned, -1, "Block not available (pruned data)", "getblock",
                                 height_hash(pruned, pruned_to))
        above = height_hash(pruned, pruned_to + 1)
        assert_equal(pruned.rpc.getblock(above, 0), full.rpc.getblock(above, 0))

        self.log("below the last prune: no line, no change, the same reply")
        files = block_files(pruned)
        start = pruned.log_size()
        assert_equal(pruned.rpc.pruneblockchain(50), pruned_to)
        assert_not_in(KEEP_LINE, pruned.read_log(start))
        assert_equal(block_files(pruned), files)
        assert_equal(pruned.rpc.verifychain(4, 0), False)  # stops at the pruned blocks

        self.log("a pruned block fetched again from the peer is read without fees")
        assert_rejects_unchanged(pruned, -1, "Block not available (pruned data)", "getblock", spend_hash, 2)
        peer_id = next(p["id"] for p in pruned.rpc.getpeerinfo() if p["addr"].endswith(":%d" % full.p2p_port))
        assert_equal(pruned.rpc.getblockfrompeer(spend_hash, peer_id), {})
        wait_until(lambda: self.readable(pruned, spend_hash), 30, what="the fetched block stored")
        assert_equal(pruned.rpc.getblock(spend_hash, 0), full.rpc.getblock(spend_hash, 0))
        for verbosity in (2, 3):
            spend = pruned.rpc.getblock(spend_hash, verbosity)["tx"][1]
            assert_not_in("fee", spend)
            assert_not_in("prevout", spend["vin"][0])
        assert_in("prevout", full.rpc.getblock(spend_hash, 3)["tx"][1]["vin"][0])

        self.log("help texts in order")
        assert_order(pruned.rpc.help("pruneblockchain"), [
            "pruneblockchain height\n",
            "Attempts to delete block and undo data up to a specified height or timestamp, if eligible for pruning.",
            "Requires `-prune` to be enabled at startup. While pruned data may be re-fetched in some cases "
            "(e.g., via `getblockfrompeer`), local deletion is irreversible.",
            "The block height to prune up to. May be set to a discrete height, or to a UNIX epoch time\n",
            "to prune blocks whose block time is at least 2 hours older than the provided timestamp.",
            "Height of the last block pruned", "Examples:", "pruneblockchain 1000", "\"pruneblockchain\"", "[1000]"])
        assert_order(full.rpc.help("verifychain"), [
            "Verifies blockchain database.", "checklevel", "3, range=0-4", "How thorough the block verification is:",
            "- level 0 reads the blocks from disk", "- level 4 tries to reconnect the blocks",
            "- each level includes the checks of the previous levels", "nblocks", "6, 0=all",
            "The number of blocks to check.", "Verification finished successfully. If false, check debug.log for reason.",
            "Examples:", "verifychain", "\"verifychain\""])
        help_text = full.rpc.help()
        assert_in("\npruneblockchain height\n", help_text)
        assert_in("\nverifychain ( checklevel nblocks )\n", help_text)

        full.stop("rpc")
        pruned.stop("rpc")

    def readable(self, node, block_hash):
        try:
            node.rpc.getblock(block_hash, 0)
            return True
        except Exception:
            return False

    def test_block_marks(self):
        a = self.start_node(["-blocksxor=0"])
        b = self.start_node()
        mine(a, 3)
        for h in range(1, 4):
            b.rpc.submitblock(a.rpc.getblock(height_hash(a, h), 0))
        assert_equal(b.rpc.getbestblockhash(), a.rpc.getbestblockhash())
        fork = a.rpc.getbestblockhash()

        self.log("invalidateblock and reconsiderblock on the tip")
        a_tip = mine(a, 1)[0]
        a.rpc.invalidateblock(a_tip)
        assert_equal(a.rpc.getbestblockhash(), fork)
        assert_in({"height": 4, "hash": a_tip, "branchlen": 1, "status": "invalid"}, a.rpc.getchaintips())
        a.rpc.reconsiderblock(a_tip)
        assert_equal(a.rpc.getbestblockhash(), a_tip)

        self.log("equal-work tips from two nodes: preciousblock switches, less work changes nothing")
        b_tip = mine(b, 1, "raw(51)")[0]
        a.rpc.submitblock(b.rpc.getblock(b_tip, 0))
        b.rpc.submitblock(a.rpc.getblock(a_tip, 0))
        assert_equal(a.rpc.getbestblockhash(), a_tip)
        assert_equal(b.rpc.getbestblockhash(), b_tip)
        for node, other in ((a, b_tip), (b, a_tip)):
            assert_equal(node.rpc.preciousblock(other), None)
            assert_equal(node.rpc.getbestblockhash(), other)
        b.rpc.preciousblock(b_tip)
        assert_equal(a.rpc.preciousblock(a_tip), None)
        assert_equal(a.rpc.getbestblockhash(), a_tip)
        assert_equal(a.rpc.preciousblock(fork), None)
        assert_equal(a.rpc.getbestblockhash(), a_tip)

        self.log("invalidateblock off the active chain marks the branch and keeps the tip")
        b_next = mine(b, 1, "raw(51)")[0]
        a.rpc.submitblock(b.rpc.getblock(b_next, 0))
        assert_equal(a.rpc.getbestblockhash(), b_next)  # more work wins
        a.rpc.preciousblock(a_tip)  # less work: nothing
        assert_equal(a.rpc.getbestblockhash(), b_next)
        a.rpc.invalidateblock(b_tip)
        assert_equal(a.rpc.getbestblockhash(), a_tip)
        statuses = {t["hash"]: t["status"] for t in a.rpc.getchaintips()}
        assert_equal(statuses[b_next], "invalid")
        a.rpc.reconsiderblock(b_tip)
        assert_equal(a.rpc.getbestblockhash(), b_next)

        self.log("refusals: genesis, unknown and malformed hashes")
        genesis = height_hash(a, 0)
        rows = [(-20, "Cannot invalidate genesis block", "invalidateblock", genesis)]
        for method in ("invalidateblock", "reconsiderblock", "preciousblock"):
            rows += [(-5, "Block not found", method, UNKNOWN),
                     (-8, "blockhash must be of length 64 (not 2, for '00')", method, "00"),
                     (-8, "blockhash must be hexadecimal string (not '%s')" % ("zz" * 32), method, "zz" * 32)]
        assert_error_table(a, rows)

        self.log("help: the hidden commands answer by name only")
        listing = a.rpc.help()
        assert_in("\npreciousblock \"blockhash\"\n", listing)
        for method in ("invalidateblock", "reconsiderblock"):
            assert_not_in("\n%s " % method, listing)
        assert_order(a.rpc.help("preciousblock"), [
            "Treats a block as if it were received before others with the same work.",
            "A later preciousblock call can override the effect of an earlier one.",
            "The effects of preciousblock are not retained across restarts.",
            "the hash of the block to mark as precious", "Examples:", "preciousblock \"blockhash\""])
        assert_order(a.rpc.help("invalidateblock"), [
            "Permanently marks a block as invalid, as if it violated a consensus rule.",
            "the hash of the block to mark as invalid", "Examples:", "invalidateblock \"blockhash\""])
        assert_order(a.rpc.help("reconsiderblock"), [
            "Removes invalidity status of a block, its ancestors and its descendants, reconsider them for activation.",
            "This can be used to undo the effects of invalidateblock.", "the hash of the block to reconsider",
            "Examples:", "reconsiderblock \"blockhash\""])

        self.log("verifychain is false, not an error, once a checked block's bytes are damaged")
        # Two below the tip: the start-up check of the tip alone passes.
        header = bytes.fromhex(a.rpc.getblockheader(height_hash(a, a.rpc.getblockcount() - 2), False))
        assert_equal(a.rpc.verifychain(0, 6), True)
        a.stop("rpc")
        self.flip_in_block_files(a, header)
        a.start(["-checkblocks=1"]).wait_for_rpc()
        assert_equal(a.rpc.verifychain(0, 1), True)
        assert_equal(a.rpc.verifychain(0, 6), False)
        a.stop("rpc")
        b.stop("rpc")

    def flip_in_block_files(self, node, header):
        """Flips the last bit of the header's nonce where a blk file holds it
        (the node runs with -blocksxor=0)."""
        blocks = node.path("blocks")
        for name in sorted(os.listdir(blocks)):
            if not name.startswith("blk"):
                continue
            path = os.path.join(blocks, name)
            with open(path, "r+b") as f:
                data = f.read()
                at = data.find(header)
                if at >= 0:
                    f.seek(at + 79)
                    f.write(bytes([data[at + 79] ^ 1]))
                    return
        raise AssertionError("the header is in no block file")


if __name__ == "__main__":
    BlockchainControlTest().main()
