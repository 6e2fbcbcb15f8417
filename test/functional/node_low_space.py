#!/usr/bin/env python3
"""Node 2 syncs from node 1 with its data directory on a small tmpfs until
the space runs out: once in a block write (-dbcache=64, the coins cache
never needs a write), once in a chainstate flush (-dbcache=4), and once with
the chainstate's own file system filled to the last byte just before a
flush, so that the database write itself fails with ENOSPC. Each time node 2
stops by itself with exit status 1, no assertion and no advice to reindex;
after the mount is enlarged it restarts, reaches node 1's tip and has node
1's UTXO set hash. Needs root to mount tmpfs; skipped otherwise."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.chains import feed
from framework.disk import MiB, Mounts, free_bytes, used_bytes
from framework.messages import (OP_RETURN, OP_TRUE, REGTEST_BITS, REGTEST_GENESIS_HASH, Block, Transaction, TxIn, TxOut,
                                hex_to_hash, push_data, push_int)
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in

# What CheckDiskSpace keeps free whatever is written.
RESERVE = 50 * MiB
BLOCKS = 24
# Per block: 8500 new coins, some 1.2 MiB of coins cache, so that at
# -dbcache=4 (1.75 MiB of coins cache) the second block makes the cache
# critical while it is connected; and padding to about 1 MB, so that the
# 16 MiB first block-file chunk is full after some 16 blocks.
OUTPUTS = 8500
PAD = 900_000
ADVICE = "Disk space is too low! Free disk space, then start veltrixd again: it continues from what it wrote."
# The coins write of the full-disk case: batches of 64 KiB, 192 KiB free.
BATCH = 64 * 1024
LEFT_FOR_THE_FLUSH = 3 * BATCH


def coin_chain(count=BLOCKS):
    blocks, prev, t = [], hex_to_hash(REGTEST_GENESIS_HASH), 1_765_800_000
    for height in range(1, count + 1):
        vout = [TxOut(0, bytes([OP_TRUE])) for _ in range(OUTPUTS)]
        vout.append(TxOut(0, bytes([OP_RETURN]) + push_data(b"\x00" * PAD)))
        coinbase = Transaction([TxIn(script_sig=push_int(height) + push_data(b"low"))], vout)
        block = Block([coinbase], version=0x20000000, prev=prev, time_=t + height, bits=REGTEST_BITS)
        block.update_merkle()
        block.solve()
        blocks.append(block)
        prev = block.hash()
    return blocks


class NodeLowSpaceTest(FunctionalTest):
    def add_options(self, parser):
        parser.add_argument("--runs", type=int, default=1, help="repeat the cases this often")
        parser.add_argument("--cases", default="block,flush,write", help="which cases, comma-separated")

    def run_test(self):
        self.mounts = Mounts()
        try:
            self.mounts.require(self)

            node1 = self.start_node()
            blocks = coin_chain()
            peer = self.connect_peer(node1)
            feed(peer, blocks, batch=6)
            self.wait_for_height(node1, BLOCKS, timeout=120)
            peer.close()
            expected = node1.rpc.gettxoutsetinfo()["hash_serialized_3"]

            cases = {
                "block": ("out of space in a block write", 64),
                "flush": ("out of space in a chainstate flush", 4),
                "write": ("the chainstate's disk full to the byte during a flush", 4),
            }
            for n in range(self.options.runs):
                for site in self.options.cases.split(","):
                    what, dbcache = cases[site]
                    self.log("run %d: %s" % (n + 1, what))
                    self.case(node1, expected, dbcache=dbcache, site=site)
            assert_equal(node1.stop("rpc"), 0)
        finally:
            for node in self.nodes[1:]:
                node.kill()
            self.mounts.remove_all()

    def case(self, node1, expected, dbcache, site):
        args = ["-dbcache=%d" % dbcache, "-debug=coindb", "-debug=validation"]
        if site == "write":
            args.append("-dbbatchsize=%d" % BATCH)
        node = self.add_node(args)
        main = node.datadir
        chainstate_mount = main + "_chainstate"
        try:
            assert self.mounts.mount(main, 200 * MiB) is None
            if site == "write":
                # The chainstate on a file system of its own, which the
                # free-space checks (made on the data directory) do not see.
                assert self.mounts.mount(chainstate_mount, 16 * MiB) is None
                os.makedirs(node.chain_dir)
                os.makedirs(os.path.join(chainstate_mount, "chainstate"))
                os.symlink(os.path.join(chainstate_mount, "chainstate"), node.path("chainstate"))
            node.start(["-connect=0"]).wait_for_rpc()
            if site == "write":
                # Room for a few of the flush's partial batches: the flush
                # fills the disk to its last byte part-way.
                with open(os.path.join(chainstate_mount, "filler"), "wb") as f:
                    os.posix_fallocate(f.fileno(), 0, free_bytes(chainstate_mount) - LEFT_FOR_THE_FLUSH)
                assert_equal(free_bytes(chainstate_mount), LEFT_FOR_THE_FLUSH)
            else:
                # Room for the first undo-file chunk (1 MiB), and not for the
                # next block-file chunk (16 MiB) nor for a coins write of
                # 192 bytes per cached coin (some 8500 coins at -dbcache=4).
                self.mounts.resize(main, used_bytes(main) + RESERVE + 3 * MiB // 2)

            start = node.log_size()
            node.rpc.addnode("127.0.0.1:%d" % node1.p2p_port, "onetry")
            status = node.wait_for_exit(120)
            log = node.read_log(start)
            out = node.read_stderr() + node.read_stdout()
            assert_equal(status, 1, "exit status (a negative one is a signal)")
            assert_not_in("Assertion", log + out)
            assert_not_in("reindex", log.lower() + out.lower())
            if site == "write":
                assert_in("System error while flushing: ", log)
                assert_in("No space left on device", log)
                last = "System error while flushing: "
            else:
                assert_in("Disk space is too low!", log)
                last = "Disk space is too low!"
                if site == "block":
                    assert_in("FindNextBlockPos failed", log)
                    assert_not_in("Writing chainstate to disk: flush mode=IF_NEEDED", log)
                else:
                    assert_not_in("FindNextBlockPos failed", log)
                    assert_not_in("FindUndoPos failed", log)
                    first = log.index("Disk space is too low!")
                    assert_in("Writing chainstate to disk: flush mode=", log[:first])
            errors = [line for line in log.splitlines() if "[error]" in line]
            assert errors and last in errors[-1], "last error: %r" % (errors[-1:],)
            assert_in(last, out)
            if site != "write":
                # What to do: free space and start again, nothing to rebuild.
                assert_in("[warning] " + ADVICE, log[log.rindex(errors[-1]):])
                assert_in("Warning: " + ADVICE, out)
            self.log("  stopped with status 1; last log lines:\n    " + "\n    ".join(log.splitlines()[-4:]))

            self.mounts.resize(main, 200 * MiB)
            if site == "write":
                self.mounts.resize(chainstate_mount, 64 * MiB)
            # A cache large enough for verifychain's level 3 (disconnecting
            # the last blocks in memory).
            node.start(["-connect=127.0.0.1:%d" % node1.p2p_port, "-dbcache=64"]).wait_for_rpc()
            self.wait_for_height(node, BLOCKS, timeout=120)
            assert node.rpc.verifychain(4, 6)
            assert_equal(node.rpc.gettxoutsetinfo()["hash_serialized_3"], expected)
            assert_equal(node.stop("rpc"), 0)
        finally:
            node.kill()
            # Keep the logs of a failed case: the mount goes with everything on it.
            for name in os.listdir(main) + ["regtest/debug.log"]:
                if name.startswith(("stderr.", "stdout.", "regtest/")) and os.path.isfile(os.path.join(main, name)):
                    shutil.copyfile(os.path.join(main, name), "%s.%s" % (main, name.replace("/", "_")))
            self.mounts.remove(chainstate_mount)
            self.mounts.remove(main)


if __name__ == "__main__":
    NodeLowSpaceTest().main()
