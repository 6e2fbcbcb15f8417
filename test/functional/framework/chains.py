"""Chains shared by the two-node tests and the sync benchmark."""

from .messages import LARGE_BLOCK_PAD, REGTEST_GENESIS_HASH, make_chain

# Heights 1 to 199: the regtest chain stays below the ASERT anchor.
MAX_TEST_BLOCKS = 199


def large_chain(count=MAX_TEST_BLOCKS):
    """`count` blocks of about one megabyte each on the regtest genesis."""
    return make_chain(REGTEST_GENESIS_HASH, 0, count, pad_bytes=LARGE_BLOCK_PAD)


def serves_blocks(peer, timeout=30):
    """True when the node answers a getdata for its genesis block (a bound
    against a node that never does, not a pace it must keep)."""
    return peer.request_block(REGTEST_GENESIS_HASH, timeout) is not None


def feed(peer, blocks, batch=20):
    """Hands blocks to a node in batches, each confirmed by a ping."""
    for i in range(0, len(blocks), batch):
        peer.send_blocks(blocks[i:i + batch], timeout=300)


import time  # noqa: E402 (below: padded chains for the pruning tests)

from .messages import OP_TRUE, REGTEST_BITS, Block, Transaction, TxIn, TxOut, coinbase_tx, hex_to_hash  # noqa: E402

# About twenty blocks of padded_chain fill one block file of -fastprune.
PAD = 3000
SPEND_HEIGHT = 102


def padded_chain(count=199):
    """Blocks 1..count of about 3 KB on the regtest genesis; the coinbase of
    block 1 pays 1000 tovins to a bare OP_TRUE, which block SPEND_HEIGHT
    spends into 400, leaving a fee of 600."""
    t = int(time.time()) - count - 10
    blocks, prev = [], hex_to_hash(REGTEST_GENESIS_HASH)
    for height in range(1, count + 1):
        vtx = [coinbase_tx(height, PAD, value=1000 if height == 1 else 0)]
        if height == SPEND_HEIGHT:
            vtx.append(Transaction([TxIn(blocks[0].vtx[0].txid(), 0)], [TxOut(400, bytes([OP_TRUE]))], version=2))
        block = Block(vtx, version=0x20000000, prev=prev, time_=t + height, bits=REGTEST_BITS)
        block.update_merkle()
        block.solve()
        blocks.append(block)
        prev = block.hash()
    return blocks
