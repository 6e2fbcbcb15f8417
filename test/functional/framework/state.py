"""What an error case must leave alone, beyond the tip and the mempool: the
chain tips (the block index's statuses) and the bytes of the block and undo
files."""

import hashlib
import os

from .test_framework import assert_equal, assert_rpc_error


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
    rpc = node.rpc
    tips = sorted((t["hash"], t["height"], t["status"]) for t in rpc.getchaintips())
    return rpc.getbestblockhash(), sorted(rpc.getrawmempool()), tips, block_files(node)


def assert_rejects_unchanged(node, code, message, method, *args):
    """The call fails with this code and a message starting with `message`,
    and leaves tip, mempool, chain tips and block files as they were."""
    before = full_state(node)
    text = assert_rpc_error(code, message, node.rpc.call, method, *args)
    assert_equal(full_state(node), before, "after the failed %s%r" % (method, args))
    return text


def assert_error_table(node, rows):
    """rows: (code, message, method, *args) each checked as above."""
    for row in rows:
        assert_rejects_unchanged(node, *row)
