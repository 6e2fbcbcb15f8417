#!/usr/bin/env python3
"""importdescriptors on a pruned node: a rescan that needs pruned blocks
rewrites the elements it could not serve with the pruning hint, and leaves
failed elements and those timestamped after the scanned time alone."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.chains import padded_chain
from framework.mining import MockClock
from framework.test_framework import FunctionalTest, assert_equal, assert_in

PRUNE_HINT = (" This error could be caused by pruning or data corruption (see veltrixd log for details) and could be "
              "dealt with by downloading and rescanning the relevant blocks (see -reindex option and rescanblockchain "
              "RPC).")


class WalletImportPrunedTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-prune=1", "-fastprune"])
        rpc = node.rpc
        blocks = padded_chain()
        for block in blocks:
            rpc.submitblock(block.serialize_with_witness().hex())
        clock = MockClock([node], now=blocks[-1].time)
        clock.mine(node, 221)
        pruned_to = rpc.pruneblockchain(420)
        assert pruned_to > 50, pruned_to

        rpc.createwallet("src")
        descs = [d["desc"] for d in node.wallet("src").listdescriptors(True)["descriptors"]]
        wpkh = next(d for d in descs if d.startswith("wpkh(") and "/0/*" in d)
        tr = next(d for d in descs if d.startswith("tr(") and "/0/*" in d)
        rpc.call_named("createwallet", wallet_name="dst", blank=True)
        dst = node.wallet("dst")

        self.log("an early timestamp on a pruned chain")
        result = dst.importdescriptors([
            {"desc": wpkh, "timestamp": 0},
            {"desc": "nonsense", "timestamp": 0},
            {"desc": tr, "timestamp": "now"},
        ])
        first, failed, late = result
        assert_equal((first["success"], first["error"]["code"]), (False, -1))
        assert "warnings" not in first, first
        message = first["error"]["message"]
        assert message.startswith("Rescan failed for descriptor with timestamp 0. There was an error reading a "
                                  "block from time "), message
        assert_in("which is after or within 7200 seconds of key creation", message)
        assert message.endswith(PRUNE_HINT), message
        assert_equal((failed["success"], failed["error"]["code"]), (False, -5))
        assert_equal(late, {"success": True, "warnings": ["Range not given, using default keypool range"]})
        # The descriptors stay imported.
        assert_equal(len(dst.listdescriptors()["descriptors"]), 2)
        assert_equal(node.stop(), 0)


if __name__ == "__main__":
    WalletImportPrunedTest().main()
