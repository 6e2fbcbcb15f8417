#!/usr/bin/env python3
"""One node and its block files: -loadblock with -stopafterblockimport, a
corrupted chain state and its rebuild, a reindex that cannot open a block
file, and SIGTERM during a reindex before the first tip."""

import glob
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import REGTEST_GENESIS_HASH, genesis_block, make_chain, write_block_file
from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import open_fifo_writer, wait_until

REINDEX_ADVICE = ".\nPlease restart with -reindex or -reindex-chainstate to recover."


class NodeImportTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        blocks = make_chain(REGTEST_GENESIS_HASH, 0, 30)
        hashes = [b.hash_hex() for b in blocks]
        import_file = os.path.join(self.root, "bootstrap.dat")
        # Bootstrap files start at the genesis block.
        write_block_file(import_file, [genesis_block()] + blocks)

        self.log("-loadblock with -stopafterblockimport imports and stops")
        code, _, err = node.run(["-loadblock=" + import_file, "-stopafterblockimport"], timeout=120)
        assert_equal(code, 0, err)
        log = node.read_log()
        assert_in("Importing blocks file", log)
        assert_in("Stopping after block import", log)
        assert_in("Shutdown done", log)
        node.start().wait_for_rpc()
        assert_equal(self.chain_of(node), hashes)
        node.stop("rpc")

        self.log("a corrupted chain state: the error and the advice, exit 1, no rebuild")
        manifests = glob.glob(node.path("chainstate", "MANIFEST-*"))
        assert manifests
        for m in manifests:
            with open(m, "r+b") as f:
                f.write(os.urandom(os.path.getsize(m)))
        start = node.log_size()
        code, _, err = node.run(timeout=60)
        assert_equal(code, 1)
        assert_in(REINDEX_ADVICE, err)
        assert "Reindexing block file" not in node.read_log(start)

        self.log("... and with the non-interactive yes it rebuilds and starts")
        node.start(["-test=reindex_after_failure_noninteractive_yes"]).wait_for_rpc(120)
        assert_equal(self.wait_for_height(node, 30), hashes)
        node.stop("rpc")

        self.log("a reindex that cannot open a block file: fatal error, marker kept")
        blocks_dir = node.path("blocks")
        assert os.path.exists(os.path.join(blocks_dir, "blk00000.dat"))
        second = os.path.join(blocks_dir, "blk00001.dat")
        # A socket exists but cannot be opened, even by root.
        # Bound through the directory's descriptor: the tree's depth would
        # not fit in a socket address.
        sock = socket.socket(socket.AF_UNIX)
        dir_fd = os.open(blocks_dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            sock.bind(f"/proc/self/fd/{dir_fd}/blk00001.dat")
        finally:
            os.close(dir_fd)
        try:
            for args in (["-reindex"], []):
                start = node.log_size()
                code, _, err = node.run(args, timeout=60)
                assert_equal(code, 1, args)
                assert_in("Failed to open block file", err)
                log = node.read_log(start)
                assert_in("Reindexing block file blk00000.dat", log)  # the marker made it run again
                assert "Reindexing finished" not in log
        finally:
            sock.close()
            os.remove(second)
        start = node.log_size()
        node.start().wait_for_rpc(120)
        node.wait_for_log("Reindexing finished", 60, start=start)
        assert_equal(self.wait_for_height(node, 30), hashes)
        node.stop("rpc")

        self.log("SIGTERM during -reindex, before the first tip, ends the start-up wait")
        # The first block file becomes a fifo: the import thread blocks
        # opening it, so no block (not even genesis) is read and no tip exists.
        first = os.path.join(blocks_dir, "blk00000.dat")
        os.rename(first, first + ".kept")
        os.mkfifo(first)
        start = node.log_size()
        node.start(["-reindex"])
        node.wait_for_log("Block index and chainstate loaded", 60, start=start)
        assert node.running()
        node.process.terminate()
        # Shutdown begins while the import thread is still blocked: the wait
        # for the first tip has ended by itself.
        node.wait_for_log("Shutdown in progress...", 30, start=start)
        assert "Done loading" not in node.read_log(start)
        fd = open_fifo_writer(first, what="the import thread to open the fifo")
        # An empty file: the import thread sees the interrupt and ends.
        os.close(fd)
        code = node.wait_for_exit(30)
        assert code in (0, 1), code
        assert_in("Shutdown done", node.read_log(start))
        os.remove(first)
        os.rename(first + ".kept", first)
        self.log("exit status after SIGTERM in the tip wait: %d" % code)


if __name__ == "__main__":
    NodeImportTest().main()
