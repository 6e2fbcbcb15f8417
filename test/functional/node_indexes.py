#!/usr/bin/env python3
"""One node's optional indexes: built in the background from blocks already
stored, kept over a restart; -prune with -txindex refused; built over blocks
connected since the last chain-state flush, kept over a SIGKILL."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import REGTEST_GENESIS_HASH, genesis_block, hash_to_hex, make_chain, write_block_file
from framework.test_framework import FunctionalTest, assert_equal, assert_in

INDEX_ARGS = ["-txindex", "-blockfilterindex", "-coinstatsindex", "-txospenderindex", "-rest"]
INDEXES = [("txindex", ("indexes", "txindex")), ("basic block filter index", ("indexes", "blockfilter", "basic")),
           ("coinstatsindex", ("indexes", "coinstatsindex")), ("txospenderindex", ("indexes", "txospenderindex"))]
HEIGHT = 20


class NodeIndexesTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        peer = self.connect_peer(node)
        blocks = make_chain(REGTEST_GENESIS_HASH, 0, HEIGHT)
        peer.send_blocks(blocks)
        self.wait_for_height(node, HEIGHT)
        node.stop("rpc")

        for run in ("first start: background build", "restart: kept"):
            self.log("indexes, %s" % run)
            start = node.log_size()
            node.start(INDEX_ARGS).wait_for_rpc()
            for name, _ in INDEXES:
                node.wait_for_log("%s is enabled at height %d" % (name, HEIGHT), 60, start=start)
            for _, parts in INDEXES:
                assert os.path.isdir(node.path(*parts)), parts
            self.assert_rest(node)
            txid = hash_to_hex(blocks[4].vtx[0].txid())
            tx = node.rest.get_json("/rest/tx/%s.json" % txid)
            assert_equal(tx["txid"], txid)
            status, body = node.rest.get("/rest/blockfilter/basic/%s.json" % blocks[-1].hash_hex())
            assert_equal(status, 200, body)
            assert_equal(node.stop("rpc"), 0)

        self.log("-prune with -txindex is refused")
        code, _, err = node.run(["-prune=550", "-txindex"])
        assert_equal(code, 1)
        assert_in("Prune mode is incompatible with -txindex.", err)

        self.log("indexes built over blocks not flushed yet, then SIGKILL: the restart knows their best block")
        # Imported at start-up, the blocks are connected before the walk
        # begins and stay in memory until a flush; the walk commits them.
        node = self.add_node()
        node.start().wait_for_rpc()
        assert_equal(node.stop("rpc"), 0)
        bootstrap = os.path.join(self.root, "bootstrap.dat")
        write_block_file(bootstrap, [genesis_block()] + blocks)
        start = node.log_size()
        node.start(INDEX_ARGS + ["-loadblock=" + bootstrap]).wait_for_rpc()
        for name, _ in INDEXES:
            node.wait_for_log("%s is enabled at height %d" % (name, HEIGHT), 60, start=start)
        assert_equal(node.stop("sigkill"), -9)
        node.start(INDEX_ARGS).wait_for_rpc()
        self.wait_for_height(node, HEIGHT)
        info = node.rpc.getindexinfo()
        for name, _ in INDEXES:
            assert_equal(info[name]["best_block_height"], HEIGHT, name)
        assert_equal(node.stop("rpc"), 0)


if __name__ == "__main__":
    NodeIndexesTest().main()
