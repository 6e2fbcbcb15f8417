"""Mining through the node's generation commands, the mock clock for chains
past the ASERT anchor, and transactions that spend anyone-can-spend witness
coins (outputs to the witness script OP_TRUE, which need no signature)."""

import os
import shutil
import struct
import time

from .messages import (ASERT_ANCHOR_HEIGHT, OP_0, OP_TRUE, Block, Reader, Transaction, TxIn, TxOut, hex_to_hash,
                       ser_compact_size, sha256)
from .util import wait_until

OP_TRUE_SCRIPT = bytes([OP_TRUE])
P2WSH_OP_TRUE = bytes([OP_0, 32]) + sha256(OP_TRUE_SCRIPT)
OP_TRUE_DESCRIPTOR = "raw(%s)" % P2WSH_OP_TRUE.hex()

COINBASE_MATURITY = 100
TARGET_SPACING = 600
ASERT_HALF_LIFE = 7200
# Enough tries for the about one million hashes a block costs at the anchor.
ANCHOR_MAX_TRIES = 200_000_000


def get_block(node, block_hash):
    return Block.from_hex(node.rpc.getblock(block_hash, 0))


def mine(node, count, descriptor=OP_TRUE_DESCRIPTOR, maxtries=None):
    """`count` blocks below the anchor, on the node's own clock."""
    if maxtries is None:
        return node.rpc.generatetodescriptor(count, descriptor)
    return node.rpc.generatetodescriptor(count, descriptor, maxtries)


class MockClock:
    """One mock time for a set of nodes. Past the anchor at height 200 every
    block moves the clock on by one target spacing, and the first block
    after the anchor by twenty half-lives, so ASERT lands back at the easiest
    target: only the anchor and the block after it (whose target still
    comes from the anchor's time alone) cost about a million hashes each."""

    def __init__(self, nodes, now=None):
        self.nodes = list(nodes)
        self.now = int(now if now is not None else time.time())

    def set(self, now):
        self.now = int(now)
        for node in self.nodes:
            node.rpc.setmocktime(self.now)

    def mine(self, node, count, descriptor=OP_TRUE_DESCRIPTOR):
        hashes = []
        tip = node.rpc.getblockheader(node.rpc.getbestblockhash())
        self.now = max(self.now, tip["time"])
        height = tip["height"]
        for _ in range(count):
            height += 1
            self.set(self.now + (20 * ASERT_HALF_LIFE if height == ASERT_ANCHOR_HEIGHT + 1 else TARGET_SPACING))
            mined = node.rpc.generatetodescriptor(1, descriptor, ANCHOR_MAX_TRIES)
            if len(mined) != 1:
                raise AssertionError("no block at height %d within %d tries" % (height, ANCHOR_MAX_TRIES))
            hashes += mined
        return hashes


def chain_dirs(node):
    return [node.path("blocks"), node.path("chainstate")]


def save_chain(node, cache_dir):
    """Copies a stopped node's chain to cache_dir."""
    os.makedirs(cache_dir, exist_ok=True)
    for d in chain_dirs(node):
        shutil.copytree(d, os.path.join(cache_dir, os.path.basename(d)), dirs_exist_ok=True)


def load_chain(node, cache_dir):
    """Gives a node that has not started yet the chain saved in cache_dir."""
    os.makedirs(node.chain_dir, exist_ok=True)
    for name in os.listdir(cache_dir):
        shutil.copytree(os.path.join(cache_dir, name), node.path(name), dirs_exist_ok=True)


class Coin:
    def __init__(self, txid, n, value, height=None, coinbase=False):
        self.txid = txid  # bytes, internal order
        self.n = n
        self.value = value
        self.height = height  # None while unconfirmed
        self.coinbase = coinbase


class OpTrueWallet:
    """Coins paid to the witness script OP_TRUE on one node, and spends of
    them sent over P2P (a connected framework peer) or JSON-RPC."""

    def __init__(self, node):
        self.node = node
        self.coins = []

    def mine(self, count, clock=None):
        hashes = clock.mine(self.node, count) if clock else mine(self.node, count)
        self.scan_blocks(hashes)
        return hashes

    def scan_blocks(self, hashes):
        for h in hashes:
            height = self.node.rpc.getblockheader(h)["height"]
            block = get_block(self.node, h)
            for i, tx in enumerate(block.vtx):
                for n, out in enumerate(tx.vout):
                    if out.script_pubkey == P2WSH_OP_TRUE:
                        self.coins.append(Coin(tx.txid(), n, out.value, height, coinbase=(i == 0)))

    def spendable(self):
        next_height = self.node.rpc.getblockcount() + 1
        return [c for c in self.coins
                if not c.coinbase or (c.height is not None and next_height - c.height >= COINBASE_MATURITY)]

    def create_tx(self, coins=None, fee=1000, outputs=1, script=P2WSH_OP_TRUE, extra_outputs=()):
        """A spend of `coins` (default: the oldest spendable coin) into
        `outputs` equal outputs after `fee`; the spent coins leave the wallet
        and the new outputs join it unconfirmed."""
        if coins is None:
            ready = self.spendable()
            if not ready:
                raise AssertionError("no spendable coin: mine at least %d blocks first" % (COINBASE_MATURITY + 1))
            coins = [ready[0]]
        total = sum(c.value for c in coins) - fee - sum(o.value for o in extra_outputs)
        each = total // outputs
        vout = [TxOut(each, script) for _ in range(outputs)] + list(extra_outputs)
        tx = Transaction([TxIn(c.txid, c.n, b"", 0xFFFFFFFD) for c in coins], vout, version=2,
                         witness=[[OP_TRUE_SCRIPT] for _ in coins])
        for c in coins:
            self.coins.remove(c)
        if script == P2WSH_OP_TRUE:
            self.coins += [Coin(tx.txid(), n, each) for n in range(outputs)]
        return tx

    def send(self, tx, peer=None, wait=True):
        """Over P2P through `peer`, else with sendrawtransaction; with wait,
        returns once the node's mempool holds it."""
        txid = tx.txid_hex()
        if peer is not None:
            peer.send("tx", tx.serialize_with_witness())
        else:
            self.node.rpc.sendrawtransaction(tx.serialize_with_witness().hex())
        if wait:
            wait_until(lambda: txid in self.node.rpc.getrawmempool(), 30, what="%s in the mempool" % txid)
        return txid

    def import_txs(self, txs):
        """Hands txs to the node's mempool acceptance through importmempool
        and a mempool file of the first (unobfuscated) version."""
        data = struct.pack("<QQ", 1, len(txs))
        for tx in txs:
            data += tx.serialize_with_witness() + struct.pack("<qq", int(time.time()), 0)
        data += ser_compact_size(0) + ser_compact_size(0)  # no deltas, no unbroadcast set
        self._imports = getattr(self, "_imports", 0) + 1
        path = self.node.path("import%d.dat" % self._imports)
        with open(path, "wb") as f:
            f.write(data)
        self.node.rpc.importmempool(path)

    def reorg_in(self, txs):
        """Mines txs in a block and invalidates it: they return to the
        mempool through the reorganisation path, which skips the fee
        limits. The tip is the same afterwards."""
        block = self.node.rpc.generateblock(OP_TRUE_DESCRIPTOR, [tx.serialize_with_witness().hex() for tx in txs])
        self.node.rpc.invalidateblock(block["hash"])
        return block["hash"]


def coinbase_script_sig(block):
    cb = block.vtx[0]
    return cb.vin[0].script_sig


def parse_tx_hex(hex_text):
    return Transaction.deserialize(Reader(bytes.fromhex(hex_text)))


__all__ = ["OP_TRUE_DESCRIPTOR", "P2WSH_OP_TRUE", "MockClock", "OpTrueWallet", "get_block", "mine", "save_chain",
           "load_chain", "coinbase_script_sig", "parse_tx_hex", "hex_to_hash"]
