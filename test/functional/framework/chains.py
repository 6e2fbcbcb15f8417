"""Chains shared by the two-node tests and the sync benchmark."""

from .messages import LARGE_BLOCK_PAD, REGTEST_GENESIS_HASH, make_chain

# Heights 1 to 199: the regtest chain stays below the ASERT anchor.
MAX_TEST_BLOCKS = 199


def large_chain(count=MAX_TEST_BLOCKS):
    """`count` blocks of about one megabyte each on the regtest genesis."""
    return make_chain(REGTEST_GENESIS_HASH, 0, count, pad_bytes=LARGE_BLOCK_PAD)


def serves_blocks(peer, timeout=5):
    """True when the node answers a getdata for its genesis block."""
    return peer.request_block(REGTEST_GENESIS_HASH, timeout) is not None


def feed(peer, blocks, batch=20):
    """Hands blocks to a node in batches, each confirmed by a ping."""
    for i in range(0, len(blocks), batch):
        peer.send_blocks(blocks[i:i + batch], timeout=300)
