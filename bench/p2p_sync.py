#!/usr/bin/env python3
"""Process-level benchmark: P2P sync of 199 one-megabyte regtest blocks from
node 1 to a fresh node 2, beside the reference: the import of the same blocks
with -loadblock into a fresh node. Each run is timed from the launch of the
receiving process until its chain holds every block.

Usage: VELTRIXD=build/src/veltrixd bench/p2p_sync.py [--blocks N] [--keep]"""

import argparse
import http.client
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from framework.chains import MAX_TEST_BLOCKS, feed, large_chain, serves_blocks  # noqa: E402
from framework.messages import genesis_block, write_block_file  # noqa: E402
from framework.node import Node, RPCError  # noqa: E402
from framework.p2p import P2PPeer  # noqa: E402
from framework.util import wait_until  # noqa: E402


def chain_height(node):
    # Both rows are read the same way: RPC answers during an import, while
    # a node that is still loading may leave a P2P header request unanswered.
    try:
        return node.rpc.getblockcount()
    except (RPCError, OSError, http.client.HTTPException, ValueError):
        return -1


def time_until_height(node, args, height, timeout=600):
    t0 = time.monotonic()
    node.start(args)
    wait_until(lambda: chain_height(node) >= height, timeout, interval=0.05, what="height %d" % height)
    return time.monotonic() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--blocks", type=int, default=MAX_TEST_BLOCKS)
    parser.add_argument("--keep", action="store_true")
    opts = parser.parse_args()
    root = tempfile.mkdtemp(prefix="veltrix_bench_sync_")
    nodes = []
    try:
        blocks = large_chain(opts.blocks)
        size_mb = sum(len(b.serialize()) for b in blocks) / 1e6
        block_file = os.path.join(root, "blocks.dat")
        write_block_file(block_file, [genesis_block()] + blocks)

        ref_node = Node(0, root)
        nodes.append(ref_node)
        ref = time_until_height(ref_node, ["-loadblock=" + block_file], len(blocks))
        ref_node.stop("rpc")

        source = Node(1, root)
        nodes.append(source)
        source.start().wait_for_rpc()
        peer = P2PPeer().connect(source.p2p_port)
        feed(peer, blocks)
        wait_until(lambda: chain_height(source) >= len(blocks), 300, interval=0.2)
        serving = serves_blocks(peer)
        peer.close()

        print("%-28s %10s %12s %10s" % ("name", "seconds", "blocks/s", "MB/s"))
        ours = None
        if serving:
            sink = Node(2, root)
            nodes.append(sink)
            ours = time_until_height(sink, ["-connect=127.0.0.1:%d" % source.p2p_port], len(blocks))
            print("%-28s %10.2f %12.1f %10.1f" % ("p2p_sync_%dx1MB" % len(blocks), ours, len(blocks) / ours,
                                                  size_mb / ours))
        else:
            print("%-28s %10s  (node 1 serves no blocks over P2P)" % ("p2p_sync_%dx1MB" % len(blocks), "n/a"))
        print("%-28s %10.2f %12.1f %10.1f" % ("ref_loadblock_%dx1MB" % len(blocks), ref, len(blocks) / ref,
                                              size_mb / ref))
        if ours:
            print("ratio (ours rate / ref rate): %.2fx (target >= 0.7x)" % (ref / ours))
    finally:
        for node in nodes:
            node.kill()
        if opts.keep:
            print("kept", root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
