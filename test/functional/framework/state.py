"""What an error case must leave alone, beyond the tip and the mempool: the
chain tips (the block index's statuses) and the bytes of the block and undo
files."""

import hashlib
import os
import struct

from .messages import REGTEST_MAGIC, hash256, hex_to_hash
from .test_framework import assert_rejects_unchanged as _assert_rejects_unchanged, node_state


def block_files(node):
    """Name to SHA-256 of every blk/rev file of the node."""
    blocks = node.path("blocks")
    files = {}
    for name in sorted(os.listdir(blocks)):
        if name.startswith(("blk", "rev")) and name.endswith(".dat"):
            with open(os.path.join(blocks, name), "rb") as f:
                files[name] = hashlib.sha256(f.read()).hexdigest()
    return files


def full_state(node):
    tips = sorted((t["hash"], t["height"], t["status"]) for t in node.rpc.getchaintips())
    return node_state(node), tips, block_files(node)


def assert_rejects_unchanged(node, code, message, method, *args):
    """The call fails with this code and a message starting with `message`,
    and leaves tip, mempool, chain tips and block files as they were."""
    return _assert_rejects_unchanged(node, code, message, method, *args, state=full_state)


def assert_error_table(node, rows):
    """rows: (code, message, method, *args) each checked as above."""
    for row in rows:
        assert_rejects_unchanged(node, *row)


def flip_undo_record(node, prev_hash):
    """Flips a bit inside the undo record of the block after `prev_hash` in
    rev00000.dat (found by its checksum over that hash and the record); the
    node must run with -blocksxor=0."""
    path = node.path("blocks", "rev00000.dat")
    with open(path, "r+b") as f:
        data = f.read()
        pos = 0
        while pos + 8 <= len(data) and data[pos:pos + 4] == REGTEST_MAGIC:
            (size,) = struct.unpack_from("<I", data, pos + 4)
            record = data[pos + 8:pos + 8 + size]
            if hash256(hex_to_hash(prev_hash) + record) == data[pos + 8 + size:pos + 40 + size]:
                f.seek(pos + 8 + size - 1)
                f.write(bytes([record[-1] ^ 1]))
                return
            pos += 40 + size
    raise AssertionError("no undo record after %s in %s" % (prev_hash, path))
