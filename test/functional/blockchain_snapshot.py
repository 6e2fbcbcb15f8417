#!/usr/bin/env python3
"""UTXO snapshot dump and load over JSON-RPC: the file read back byte by
byte, the argument and path errors, rollback dumps with peers and with the
network off, one dump at a time, a daemon killed while rolled back, and the
errors of loadtxoutset."""

import fcntl
import hashlib
import os
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import REGTEST_MAGIC, Block, Reader, hash_to_hex, hex_to_hash
from framework.mining import OpTrueWallet
from framework.node import RPCClient, RPCError
from framework.test_framework import (FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order,
                                      assert_rejects_unchanged)
from framework.util import wait_until

MAIN_MAGIC = bytes([0xcc, 0xdb, 0x5c, 0x5f])
BUSY = "Another dumptxoutset is already running; wait until it has finished"
# Outputs of one transaction: together with the coinbases more than the
# smallest pipe and the writer's buffer hold, so a dump into a pipe nobody
# reads stops in the middle of its coins.
MANY_OUTPUTS = 400

HELP = {
    "dumptxoutset": [
        "Write the serialized UTXO set to a file. This can be used in loadtxoutset afterwards if this snapshot "
        "height is supported in the chainparams as well.",
        "This call may take several minutes. Make sure to use no RPC timeout (veltrix-cli -rpcclienttimeout=0)",
        "If relative, will be prefixed by datadir.", "rollback", "(string or numeric, optional)",
        "the number of coins written in the snapshot", "the hash of the base of the snapshot",
        "the height of the base of the snapshot", "the absolute path that the snapshot was written to",
        "the hash of the UTXO set contents",
        "the number of transactions in the chain up to and including the base block",
        "> veltrix-cli -rpcclienttimeout=0 dumptxoutset utxo.dat latest",
        "> veltrix-cli -rpcclienttimeout=0 dumptxoutset utxo.dat rollback",
        "> veltrix-cli -rpcclienttimeout=0 -named dumptxoutset utxo.dat rollback=853456"],
    "loadtxoutset": [
        "Load the serialized UTXO set from a file.", "assumeutxo",
        "path to the snapshot file. If relative, will be prefixed by datadir.",
        "the number of coins loaded from the snapshot", "the hash of the base of the snapshot",
        "the height of the base of the snapshot", "the absolute path that the snapshot was loaded from",
        "> veltrix-cli -rpcclienttimeout=0 loadtxoutset utxo.dat"],
}


def read_varint(r):
    n = 0
    while True:
        (b,) = r.unpack("<B")
        n = (n << 7) | (b & 0x7F)
        if not b & 0x80:
            return n
        n += 1


def decompress_amount(x):
    if x == 0:
        return 0
    x -= 1
    e = x % 10
    x //= 10
    if e < 9:
        d = x % 9 + 1
        x //= 9
        n = x * 10 + d
    else:
        n = x + 1
    return n * 10 ** e


def read_script(r):
    kind = read_varint(r)
    if kind == 0:
        return bytes([0x76, 0xA9, 20]) + r.take(20) + bytes([0x88, 0xAC])
    if kind == 1:
        return bytes([0xA9, 20]) + r.take(20) + bytes([0x87])
    if kind in (2, 3):
        return bytes([33, kind]) + r.take(32) + bytes([0xAC])
    if kind in (4, 5):
        raise AssertionError("an uncompressed key script: the test makes none")
    return r.take(kind - 6)


def parse_snapshot(data):
    """Header fields and {(txid, n): (height, coinbase, value, script)} in
    file order; the whole file must be used."""
    r = Reader(data)
    magic, version, network, base, count = r.take(5), r.unpack("<H")[0], r.take(4), r.take(32), r.unpack("<Q")[0]
    coins = {}
    groups = []
    while not r.at_end():
        txid = r.take(32)
        groups.append((txid, []))
        for _ in range(r.compact_size()):
            n = r.compact_size()
            groups[-1][1].append(n)
            code = read_varint(r)
            value = decompress_amount(read_varint(r))
            coins[(txid, n)] = (code >> 1, bool(code & 1), value, read_script(r))
    assert_equal(len(coins), count)
    return {"magic": magic, "version": version, "network": network, "base": base, "count": count, "coins": coins,
            "groups": groups}


def serialized_hash(coins):
    """The HASH_SERIALIZED commitment: coin records in key order, each txid,
    index, height * 2 + coinbase, value and the script with its length."""
    h = hashlib.sha256()
    for (txid, n), (height, coinbase, value, script) in sorted(coins.items()):
        h.update(txid + struct.pack("<IIq", n, height * 2 + int(coinbase), value))
        h.update(bytes([len(script)]) if len(script) < 253 else b"\xfd" + struct.pack("<H", len(script)))
        h.update(script)
    return hash_to_hex(hashlib.sha256(h.digest()).digest())


def utxo_set_from_blocks(node, height):
    coins = {}
    for h in range(1, height + 1):
        block = Block.from_hex(node.rpc.getblock(node.rpc.getblockhash(h), 0))
        for i, tx in enumerate(block.vtx):
            if i > 0:
                for txin in tx.vin:
                    del coins[(txin.prev_hash, txin.prev_n)]
            for n, out in enumerate(tx.vout):
                if out.script_pubkey[:1] != b"\x6a" and len(out.script_pubkey) <= 10000:
                    coins[(tx.txid(), n)] = (h, i == 0, out.value, out.script_pubkey)
    return coins


class HeldDump:
    """A rollback dump into a named pipe at its temporary path: the writer
    stops once the pipe is full, with the chain rolled back, until drain()
    reads it to the end."""

    def __init__(self, node, name, rollback):
        self.node = node
        self.path = node.path(name)
        os.mkfifo(self.path + ".incomplete")
        self.result = {}
        client = RPCClient(node.rpc_port, cookie_path=node.cookie_path, timeout=300)

        def run():
            try:
                self.result["reply"] = client.call("dumptxoutset", name, "", {"rollback": rollback})
            except (RPCError, OSError) as e:
                self.result["error"] = e
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        # A reader that does not wait lets the daemon's open go through.
        self.fd = os.open(self.path + ".incomplete", os.O_RDONLY | os.O_NONBLOCK)
        fcntl.fcntl(self.fd, fcntl.F_SETPIPE_SZ, 4096)
        self.data = b""

    def wait_held(self, height):
        wait_until(lambda: self.node.rpc.getblockcount() == height and os.path.exists(
            self.node.path("dumptxoutset_rollback")), 60, what="the rollback to %d" % height)
        # The header is in the pipe: the writer is past the statistics.
        wait_until(self._read_some, 60, what="the snapshot header")

    def _read_some(self):
        try:
            self.data += os.read(self.fd, 51)
        except BlockingIOError:
            pass
        return len(self.data) >= 51

    def drain(self):
        os.set_blocking(self.fd, True)
        while True:
            chunk = os.read(self.fd, 65536)
            if not chunk:
                break
            self.data += chunk
        os.close(self.fd)
        self.thread.join(120)
        return self.result


class BlockchainSnapshotTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        self.genesis_snapshot(node)
        wallet = OpTrueWallet(node)
        wallet.mine(101)
        wallet.send(wallet.create_tx(fee=100000, outputs=MANY_OUTPUTS))
        wallet.mine(4)
        assert_equal(node.rpc.getblockcount(), 105)
        self.read_back(node)
        self.errors(node)
        self.paths(node)
        peer_node = self.start_node()
        self.rollbacks(node, peer_node)
        self.killed_while_rolled_back(node)
        self.load_errors(node)
        for method, parts in HELP.items():
            assert_order(node.rpc.help(method), parts)

    def genesis_snapshot(self, node):
        reply = node.rpc.dumptxoutset("genesis.dat", "latest")
        genesis = node.rpc.getblockhash(0)
        assert_equal(list(reply), ["coins_written", "base_hash", "base_height", "path", "txoutset_hash", "nchaintx"])
        assert_equal((reply["coins_written"], reply["base_hash"], reply["base_height"], reply["nchaintx"]),
                     (0, genesis, 0, 1))
        with open(node.path("genesis.dat"), "rb") as f:
            data = f.read()
        assert_equal(len(data), 51)
        assert_equal(data[0:5], b"utxo\xff")
        assert_equal(data[5:7], b"\x02\x00")
        assert_equal(data[7:11], REGTEST_MAGIC)
        assert_equal(data[11:43], hex_to_hash(genesis))
        assert_equal(data[43:51], bytes(8))
        # The hash of an empty set: double SHA-256 of nothing.
        assert_equal(reply["txoutset_hash"], serialized_hash({}))
        # A device that takes nothing: the header stays in the buffer until
        # the close, which fails; the final path is never made.
        os.symlink("/dev/full", node.path("full.dat.incomplete"))
        assert_rejects_unchanged(node, -1, "Error closing %s: No space left on device" % node.path("full.dat.incomplete"),
                                 "dumptxoutset", "full.dat", "latest")
        assert_equal(os.path.lexists(node.path("full.dat")), False)

    def read_back(self, node):
        reply = node.rpc.dumptxoutset("utxo.dat", "latest")
        assert_equal(reply["path"], node.path("utxo.dat"))
        with open(node.path("utxo.dat"), "rb") as f:
            snap = parse_snapshot(f.read())
        expected = utxo_set_from_blocks(node, 105)
        assert_equal(snap["coins"], expected)
        assert_equal((snap["base"], snap["count"]), (hex_to_hash(node.rpc.getbestblockhash()), len(expected)))
        assert_equal(reply["coins_written"], 105 - 1 + MANY_OUTPUTS)
        assert_equal(reply["nchaintx"], 107)
        assert_equal(reply["txoutset_hash"], serialized_hash(expected))
        # One group per transaction, its outputs in index order.
        groups = snap["groups"]
        assert_equal(len({txid for txid, _ in groups}), len(groups))
        assert_equal(sorted(len(ns) for _, ns in groups)[-1], MANY_OUTPUTS)
        for _, ns in groups:
            assert_equal(ns, sorted(ns))
        # More than the buffer: the write itself fails.
        assert_rejects_unchanged(node, -1, "AutoFile::write: write failed", "dumptxoutset", "full.dat", "latest")
        assert_equal(os.path.lexists(node.path("full.dat")), False)
        if "gettxoutsetinfo" in node.rpc.help():
            assert_equal(node.rpc.gettxoutsetinfo()["hash_serialized_3"], reply["txoutset_hash"])
        self.snapshot = snap

    def errors(self, node):
        tip = node.rpc.getbestblockhash()
        # A block of equal work that lost: stale.
        node.rpc.invalidateblock(tip)
        stale = node.rpc.generatetodescriptor(1, "raw(51)")[0]
        node.rpc.invalidateblock(stale)
        node.rpc.reconsiderblock(tip)
        node.rpc.reconsiderblock(stale)
        assert_equal(node.rpc.getbestblockhash(), tip)
        self.stale = stale
        cases = [
            (-8, 'Invalid snapshot type "" specified. Please specify "rollback" or "latest"', ("x.dat",)),
            (-8, 'Invalid snapshot type "Latest" specified. Please specify "rollback" or "latest"', ("x.dat", "Latest")),
            (-8, 'Invalid snapshot type "latest" specified with rollback option', ("x.dat", "latest", {"rollback": 1})),
            (-1, "Internal bug detected: snapshot_heights.size() > 0", ("x.dat", "rollback")),
            (-8, "Target block height -1 is negative", ("x.dat", "", {"rollback": -1})),
            (-8, "Target block height 106 after current tip 105", ("x.dat", "rollback", {"rollback": 106})),
            (-5, "Block not found", ("x.dat", "", {"rollback": "11" * 32})),
            (-8, "hash_or_height", ("x.dat", "", {"rollback": "zz"})),
            (-8, "Block is not in main chain", ("x.dat", "", {"rollback": stale})),
            (-3, None, ("x.dat", 5)),
            (-3, None, (7, "latest")),
            (-3, None, ("x.dat", "latest", "rollback")),
        ]
        for code, message, args in cases:
            assert_rejects_unchanged(node, code, message, "dumptxoutset", *args)
            assert_equal(os.path.exists(node.path("x.dat.incomplete")), False, repr(args))
        assert_equal(node.rpc.getnetworkinfo()["networkactive"], True)

    def paths(self, node):
        # An existing final path is refused before the temporary file.
        open(node.path("exists.dat"), "wb").close()
        assert_rejects_unchanged(node, -8, node.path("exists.dat") + " already exists. If you are sure this is "
                                 "what you want, move it out of the way first", "dumptxoutset", "exists.dat", "latest")
        assert_equal(os.path.exists(node.path("exists.dat.incomplete")), False)
        # A left-over temporary file is written over; an absolute path stays.
        target = os.path.join(self.root, "outside.dat")
        with open(target + ".incomplete", "wb") as f:
            f.write(b"left over" * 1000)
        reply = node.rpc.dumptxoutset(target, "latest")
        assert_equal(reply["path"], target)
        assert_equal(os.path.exists(target + ".incomplete"), False)
        with open(target, "rb") as f:
            assert_equal(parse_snapshot(f.read())["coins"], self.snapshot["coins"])
        # A directory cannot be opened as the temporary file.
        os.mkdir(node.path("dir.dat.incomplete"))
        assert_rejects_unchanged(node, -8, "Couldn't open file " + node.path("dir.dat.incomplete") + " for writing.",
                                 "dumptxoutset", "dir.dat", "latest")

    def rollbacks(self, node, peer_node):
        tip = node.rpc.getbestblockhash()
        # The stale branch of equal work takes over once 105 is invalid: the
        # dump fails, the chain comes back, the temporary file stays.
        assert_rejects_unchanged(node, -1, "Could not roll back to requested height.", "dumptxoutset", "fork.dat", "",
                                 {"rollback": 104})
        assert_equal((os.path.getsize(node.path("fork.dat.incomplete")), os.path.exists(node.path("fork.dat"))),
                     (0, False))
        assert_equal(node.rpc.getnetworkinfo()["networkactive"], True)
        peer_node.rpc.addnode("127.0.0.1:%d" % node.p2p_port, "onetry")
        wait_until(lambda: len(node.rpc.getpeerinfo()) == 1, 30, what="the peer")

        held = HeldDump(node, "held.dat", 103)
        held.wait_held(103)
        assert_equal(node.rpc.getnetworkinfo()["networkactive"], False)
        wait_until(lambda: node.rpc.getpeerinfo() == [] and peer_node.rpc.getpeerinfo() == [], 30,
                   what="the peer dropped")
        # One dump at a time: the second fails at once and makes no file.
        assert_rejects_unchanged(node, -1, BUSY, "dumptxoutset", "second.dat", "latest")
        assert_equal(os.path.exists(node.path("second.dat.incomplete")), False)
        result = held.drain()
        assert_equal(result.get("error"), None)
        assert_equal((result["reply"]["base_height"], result["reply"]["coins_written"]),
                     (103, 103 - 1 + MANY_OUTPUTS))
        held_snap = parse_snapshot(held.data)
        assert_equal(held_snap["coins"], utxo_set_from_blocks(node, 103))
        assert_equal(result["reply"]["txoutset_hash"], serialized_hash(held_snap["coins"]))
        assert_equal(node.rpc.getbestblockhash(), tip)
        assert_equal(node.rpc.getnetworkinfo()["networkactive"], True)
        assert_equal(os.path.exists(node.path("dumptxoutset_rollback")), False)
        peer_node.rpc.addnode("127.0.0.1:%d" % node.p2p_port, "onetry")
        wait_until(lambda: len(node.rpc.getpeerinfo()) == 1, 30, what="the peer back")

        # By hash, with the network off: it stays off. The stale branch is
        # out of the way while it is marked (rolling forward clears the
        # marks of every descendant of the reconsidered block).
        node.rpc.invalidateblock(self.stale)
        node.rpc.setnetworkactive(False)
        reply = node.rpc.dumptxoutset("fork.dat", "", {"rollback": node.rpc.getblockhash(104)})
        assert_equal(reply["base_height"], 104)
        assert_equal(os.path.exists(node.path("fork.dat.incomplete")), False)
        with open(node.path("fork.dat"), "rb") as f:
            assert_equal(parse_snapshot(f.read())["coins"], utxo_set_from_blocks(node, 104))
        assert_equal(node.rpc.getbestblockhash(), tip)
        assert_equal(node.rpc.getnetworkinfo()["networkactive"], False)
        # Both ends must have dropped the old connection: peer_node does not
        # dial an address it still counts as connected.
        wait_until(lambda: node.rpc.getpeerinfo() == [] and peer_node.rpc.getpeerinfo() == [], 30,
                   what="the peer dropped")
        node.rpc.setnetworkactive(True)
        peer_node.rpc.addnode("127.0.0.1:%d" % node.p2p_port, "onetry")
        wait_until(lambda: len(node.rpc.getpeerinfo()) == 1, 30, what="the peer back")

        # The tip itself: no rollback, the network is never touched.
        start = node.log_size()
        peer_id = node.rpc.getpeerinfo()[0]["id"]
        reply = node.rpc.dumptxoutset("attip.dat", "", {"rollback": 105})
        assert_equal((reply["base_height"], reply["base_hash"]), (105, tip))
        assert_not_in("SetNetworkActive", node.read_log(start))
        assert_equal([p["id"] for p in node.rpc.getpeerinfo()], [peer_id])
        peer_node.stop()

    def killed_while_rolled_back(self, node):
        # One block more than the stale branch, whose marks the roll-forward
        # clears: the best chain is then one chain.
        tip = OpTrueWallet(node).mine(1)[0]
        held = HeldDump(node, "killed.dat", 102)
        held.wait_held(102)
        node.kill()
        os.close(held.fd)
        held.thread.join(60)
        # Without the record the node would come back on block 102, its
        # successor marked invalid on disk.
        assert_equal(os.path.exists(node.path("dumptxoutset_rollback")), True)
        node.start().wait_for_rpc()
        # The start-up thread rolls forward, flushes, then drops the record:
        # the tip comes back a moment before the record goes.
        wait_until(lambda: node.rpc.getbestblockhash() == tip and not os.path.exists(node.path("dumptxoutset_rollback")),
                   60, what="the best chain after the restart, without the record")
        assert_equal(os.path.exists(node.path("killed.dat")), False)
        os.remove(node.path("killed.dat.incomplete"))
        assert_equal([t["status"] for t in node.rpc.getchaintips() if t["hash"] == tip], ["active"])

    def load_errors(self, node):
        with open(node.path("utxo.dat"), "rb") as f:
            good = f.read()
        header_rest = good[11:51]

        def write(name, data):
            with open(node.path(name), "wb") as f:
                f.write(data)
            return name
        cases = [
            ("missing.dat", -8, "Couldn't open file " + node.path("missing.dat") + " for reading."),
            (write("empty.dat", b""), -22, "Unable to parse metadata: AutoFile::read: end of file"),
            (write("magic.dat", b"utxp\xff" + good[5:]), -22,
             "Unable to parse metadata: Invalid UTXO set snapshot magic bytes. Please check if this is indeed a "
             "snapshot file or if you are using an outdated snapshot format."),
            (write("version.dat", good[:5] + b"\x03\x00" + good[7:]), -22,
             "Unable to parse metadata: Version of snapshot 3 does not match any of the supported versions."),
            (write("main.dat", good[:7] + MAIN_MAGIC + header_rest), -22,
             "Unable to parse metadata: The network of the snapshot (main) does not match the network of this "
             "node (regtest)."),
            (write("unknown.dat", good[:7] + b"\x01\x02\x03\x04" + header_rest), -22,
             "Unable to parse metadata: This snapshot has been created for an unrecognized network. This could be "
             "a custom signet, a new testnet or possibly caused by data corruption."),
            ("utxo.dat", -32603, "Unable to load UTXO snapshot: assumeutxo block hash in snapshot metadata not "
             "recognized (hash: %s). The following snapshot heights are available: . (%s)"
             % (hash_to_hex(self.snapshot["base"]), node.path("utxo.dat"))),
        ]
        for name, code, message in cases:
            assert_rejects_unchanged(node, code, message, "loadtxoutset", name)
        assert_equal(len(node.rpc.getchainstates()["chainstates"]), 1)
        assert_in("NETWORK", node.rpc.getnetworkinfo()["localservicesnames"])


if __name__ == "__main__":
    BlockchainSnapshotTest().main()
