#!/usr/bin/env python3
"""One node: blocks fed over P2P become the tip; shutdown by SIGINT and
SIGTERM in order; -persistmempool=0; -stopatheight."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import (NODE_NETWORK, NODE_NETWORK_LIMITED, NODE_P2P_V2, NODE_WITNESS, PROTOCOL_VERSION,
                                REGTEST_GENESIS_HASH, make_chain)
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order
from framework.util import wait_until

# The connection manager writes anchors.dat and peers.dat in one step, in
# its own order; the ban list is written only when it changed.
SHUTDOWN_ORDER = [
    ["Shutdown in progress..."],
    ["Flush 0 outbound block-relay-only peer addresses to anchors.dat completed", "addresses to peers.dat"],
    ["Dumped mempool"],
    ["Flushed fee estimates to"],
    ["write coins cache to disk"],
    ["Shutdown done"],
]
DEBUG = ["-debug=net", "-debug=estimatefee", "-debug=bench", "-debug=coindb"]


def start_loaded(node, args):
    """Starts the node and waits out its start-up block import, which
    loads the mempool last: until then RPC answers but blocks and getheaders
    from a peer are dropped."""
    node.start(args).wait_for_rpc()
    wait_until(lambda: node.rpc.getmempoolinfo()["loaded"], 60, what="the start-up import of node %d" % node.index)


class NodeBlocksTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(DEBUG + ["-rest"])

        self.log("the test peer: chosen services, and a stop after version before verack")
        for services in (NODE_NETWORK | NODE_WITNESS, NODE_NETWORK_LIMITED | NODE_P2P_V2):
            peer = self.connect_peer(node, services=services, send_verack=False)
            version, node_services = peer.peer_version()
            assert_equal(version, PROTOCOL_VERSION)
            assert node_services & NODE_NETWORK, node_services
            node.wait_for_log("receive version message: /veltrix-functional:0.1/: version %d, blocks=0, us=" %
                              PROTOCOL_VERSION)
            assert_in("peer=", node.read_log())
            peer.close()

        self.log("blocks handed over P2P become the tip")
        peer = self.connect_peer(node)
        blocks = make_chain(REGTEST_GENESIS_HASH, 0, 12)
        peer.send_blocks(blocks[:6])
        # The rest is announced by headers and fetched by the node (getdata).
        peer.announce_headers(blocks[6:])
        chain = self.wait_for_height(node, 12)
        assert_equal(chain, [b.hash_hex() for b in blocks])
        self.assert_rest(node)
        assert_equal(node.rest.get_json("/rest/blockhashbyheight/12.json")["blockhash"], blocks[-1].hash_hex())
        headers = node.rest.get_json("/rest/headers/%s.json?count=12" % blocks[0].hash_hex())
        assert_equal([h["hash"] for h in headers], [b.hash_hex() for b in blocks])

        pid_file = node.path("veltrixd.pid")
        assert os.path.exists(pid_file)
        for how in ("sigint", "sigterm"):
            self.log("%s: shutdown in order, exit 0" % how)
            start = node.log_size()
            assert_equal(node.stop(how), 0)
            log = node.read_log(start)
            pos = 0
            for group in SHUTDOWN_ORDER:
                found = [log.find(part, pos) for part in group]
                assert min(found) >= 0, (group, pos)
                pos = max(found)
            assert_equal(log.count("Shutdown in progress..."), 1)
            for name in ("anchors.dat", "peers.dat", "banlist.json", "mempool.dat", "fee_estimates.dat"):
                assert os.path.exists(node.path(name)), name
            assert not os.path.exists(pid_file)
            node.start(DEBUG).wait_for_rpc()
            assert_equal(self.wait_for_height(node, 12), [b.hash_hex() for b in blocks])

        self.log("-persistmempool=0 writes no mempool.dat")
        node.stop("rpc")
        os.remove(node.path("mempool.dat"))
        node.start(DEBUG + ["-persistmempool=0"]).wait_for_rpc()
        start = node.log_size()
        assert_equal(node.stop("sigterm"), 0)
        assert_not_in("Dumped mempool", node.read_log(start))
        assert not os.path.exists(node.path("mempool.dat"))

        self.log("-stopatheight stops at that height")
        start_loaded(node, DEBUG + ["-stopatheight=15"])
        peer = self.connect_peer(node)
        more = make_chain(blocks[-1].hash_hex(), 12, 3)
        peer.send_blocks(more[:2])
        assert node.running(), "stopped below -stopatheight"
        peer.blocks[more[2].hash_hex()] = more[2]
        peer.send("block", more[2].serialize())
        assert_equal(node.wait_for_exit(60), 0)
        start_loaded(node, DEBUG)
        chain = self.chain_of(node)
        assert_equal(chain, [b.hash_hex() for b in blocks + more])

        self.log("SIGKILL after new blocks: the restart loads a prefix of the chain without a rebuild")
        peer = self.connect_peer(node)
        last = make_chain(more[-1].hash_hex(), 15, 3)
        peer.send_blocks(last)
        node.stop("sigkill")
        start = node.log_size()
        start_loaded(node, DEBUG)
        all_hashes = [b.hash_hex() for b in blocks + more + last]
        chain = self.chain_of(node)
        assert len(chain) >= 15 and chain == all_hashes[:len(chain)], chain
        assert "Please restart with -reindex" not in node.read_log(start) + node.read_stderr()
        assert_equal(node.stop("rpc"), 0)


if __name__ == "__main__":
    NodeBlocksTest().main()
