#!/usr/bin/env python3
"""Block generation: generatetoaddress, generatetodescriptor, generateblock
and generate, the blocks they make, their errors, and mining past the ASERT
anchor on the mock clock."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import ASERT_ANCHOR_HEIGHT, Block
from framework.mining import OP_TRUE_DESCRIPTOR, P2WSH_OP_TRUE, MockClock, OpTrueWallet, get_block
from framework.test_framework import (FunctionalTest, assert_order, assert_equal, assert_in, assert_rejects_unchanged,
                                      assert_rpc_error)

# The generator point, compressed and uncompressed.
PUB_C = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
PUB_U = ("0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
         "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8")
# A test extended public key: chain code 00..1f over the generator point.
XPUB = "tpubD6NzVbkrYhZ4WLd82sJzTQAcHXancR9nXqyNo8pXVNNEQ7qTDXiwX6dSW9S19C1Z38K3Shs2yGiLvbAY7RKwYXhnMCU9o1kAx7HYkpngeEc"
WITNESS_COMMITMENT_PREFIX = bytes.fromhex("6a24aa21a9ed")


def checksummed(node, desc):
    return node.rpc.getdescriptorinfo(desc)["descriptor"]


def script_of(node, desc):
    """The output script of a one-script descriptor, through its address."""
    address = node.rpc.deriveaddresses(checksummed(node, desc))[0]
    return bytes.fromhex(node.rpc.validateaddress(address)["scriptPubKey"])


class MiningGenerateTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        other = self.start_node(["-connect=127.0.0.1:%d" % node.p2p_port])
        address = node.rpc.deriveaddresses(checksummed(node, OP_TRUE_DESCRIPTOR))[0]

        self.log("generatetoaddress 101: 101 hashes, height 101, and the blocks reach the connected node")
        hashes = node.rpc.generatetoaddress(101, address)
        assert_equal(len(hashes), 101)
        assert_equal(len(set(hashes)), 101)
        assert_equal(node.rpc.getblockcount(), 101)
        assert_equal(node.rpc.getbestblockhash(), hashes[-1])
        assert_equal(node.rpc.getblockhash(1), hashes[0])
        chain = self.wait_for_height(other, 101)
        assert_equal(chain[-101:], hashes)

        self.log("coinbase height pushes at heights 1, 16 and 17 and the witness commitment last")
        for height, prefix in ((1, "5100"), (16, "6000"), (17, "011100")):
            block = get_block(node, hashes[height - 1])
            coinbase = block.vtx[0]
            assert coinbase.vin[0].script_sig.hex().startswith(prefix), (height, coinbase.vin[0].script_sig.hex())
            assert coinbase.vout[-1].script_pubkey.startswith(WITNESS_COMMITMENT_PREFIX), height
            assert_equal(coinbase.vout[0].script_pubkey, P2WSH_OP_TRUE)
            # The commitment's reserved value is the coinbase witness.
            assert_equal(coinbase.witness, [[b"\x00" * 32]])

        self.log("generatetodescriptor with combo, wpkh, raw and pkh descriptors")
        cases = [
            ("combo(%s)" % PUB_C, "wpkh(%s)" % PUB_C),
            ("combo(%s)" % PUB_U, "pkh(%s)" % PUB_U),
            ("wpkh(%s)" % PUB_C, "wpkh(%s)" % PUB_C),
            (OP_TRUE_DESCRIPTOR, OP_TRUE_DESCRIPTOR),
            (checksummed(node, "pkh(%s)" % PUB_C), "pkh(%s)" % PUB_C),
        ]
        for desc, expect in cases:
            [h] = node.rpc.generatetodescriptor(1, desc)
            assert_equal(get_block(node, h).vtx[0].vout[0].script_pubkey, script_of(node, expect), desc)

        self.log("budgets: maxtries 0, counts of 0 and below, -1 for each command")
        tip = node.rpc.getbestblockhash()
        assert_equal(node.rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR, 0), [])
        assert_equal(node.rpc.generatetoaddress(1, address, 0), [])
        assert_equal(node.rpc.generatetoaddress(0, address), [])
        assert_equal(node.rpc.generatetodescriptor(-3, OP_TRUE_DESCRIPTOR), [])
        assert_equal(node.rpc.getbestblockhash(), tip)
        assert_equal(len(node.rpc.generatetoaddress(1, address, -1)), 1)
        assert_rejects_unchanged(node, -1, "JSON integer out of range", "generatetodescriptor", 1, OP_TRUE_DESCRIPTOR, -1)

        self.log("generateblock mines exactly the listed transactions, in order")
        wallet = OpTrueWallet(node)
        wallet.scan_blocks(hashes[:5])
        in_pool = wallet.create_tx()
        wallet.send(in_pool)
        raw = wallet.create_tx()
        height = node.rpc.getblockcount()
        result = node.rpc.generateblock(address, [raw.serialize_with_witness().hex(), in_pool.txid_hex()])
        assert_equal(sorted(result), ["hash"])
        assert_equal(node.rpc.getbestblockhash(), result["hash"])
        assert_equal(node.rpc.getblockcount(), height + 1)
        block = get_block(node, result["hash"])
        assert_equal([tx.txid_hex() for tx in block.vtx[1:]], [raw.txid_hex(), in_pool.txid_hex()])
        assert_equal(node.rpc.getrawmempool(), [])

        self.log("generateblock with submit false answers hash and hex and leaves the chain alone")
        tip = node.rpc.getbestblockhash()
        result = node.rpc.generateblock(OP_TRUE_DESCRIPTOR, [], False)
        assert_equal(sorted(result), ["hash", "hex"])
        assert_equal(node.rpc.getbestblockhash(), tip)
        made = Block.from_hex(result["hex"])
        assert_equal(made.hash_hex(), result["hash"])
        assert_equal(len(made.vtx), 1)
        assert_equal(node.rpc.submitblock(result["hex"]), None)
        assert_equal(node.rpc.getbestblockhash(), result["hash"])

        self.log("generate answers -32601 with its help")
        text = assert_rpc_error(-32601, "generate\n", node.rpc.generate)
        assert_in("has been replaced by the -generate cli option", text)

        self.log("error rows, each leaving tip and mempool unchanged")
        spent = wallet.create_tx()
        wallet.send(spent)
        errors = [
            (-5, "Error: Invalid address", "generatetoaddress", 1, "notanaddress"),
            (-5, "", "generatetodescriptor", 1, "nosuch(xyz)"),
            (-5, "", "generatetodescriptor", 1, OP_TRUE_DESCRIPTOR + "#00000000"),
            (-8, "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?",
             "generatetodescriptor", 1, "wpkh(%s/0/*)" % XPUB),
            (-8, "Multipath descriptor not accepted", "generatetodescriptor", 1, "wpkh(%s/<0;1>/0)" % XPUB),
            (-8, "Ranged descriptor not accepted", "generateblock", "wpkh(%s/0/*)" % XPUB, []),
            (-8, "Multipath descriptor not accepted", "generateblock", "wpkh(%s/<0;1>/0)" % XPUB, []),
            (-5, "Error: Invalid address or descriptor", "generateblock", "notanaddress", []),
            (-5, "Error: Invalid address or descriptor", "generateblock", OP_TRUE_DESCRIPTOR + "#00000000", []),
            (-5, "Transaction %s not in mempool." % ("ab" * 32), "generateblock", address, ["ab" * 32]),
            (-22, "Transaction decode failed for 00. Make sure the tx has at least one input.",
             "generateblock", address, ["00"]),
            # The pooled transaction twice: the second spends a spent coin.
            (-25, "TestBlockValidity failed: ", "generateblock", address, [spent.txid_hex(), spent.txid_hex()]),
            (-3, None, "generateblock", address, [1]),
        ]
        for code, message, method, *args in errors:
            text = assert_rejects_unchanged(node, code, message, method, *args)
            if method == "generatetodescriptor" and code == -5:
                assert text, "the parser's message is empty"

        self.log("help of every generation command")
        for method, parts in {
            "generatetoaddress": ["Mine to a specified address and return the block hashes.", "nblocks",
                                  "How many blocks are generated.", "How many iterations to try.",
                                  "hashes of blocks generated", "generatetoaddress 11"],
            "generatetodescriptor": ["Mine to a specified descriptor and return the block hashes.", "num_blocks",
                                     "The descriptor to send the newly generated veltrix to.",
                                     "generatetodescriptor 11"],
            "generateblock": ["Mine a set of ordered transactions to a specified address or descriptor",
                              "rawtx/txid", "Whether to submit the block before the RPC call returns or to return it as hex.",
                              "hash of generated block", "hex of generated block, only present when submit=false",
                              "generateblock"],
        }.items():
            assert_order(node.rpc.help(method), parts)

        self.mine_past_anchor(node, other)

    def mine_past_anchor(self, node, other):
        self.log("past height %d on the mock clock: each block carries the next bits" % ASERT_ANCHOR_HEIGHT)
        clock = MockClock([node, other])
        below = ASERT_ANCHOR_HEIGHT - 1 - node.rpc.getblockcount()
        if below > 0:
            node.rpc.generatetodescriptor(below, OP_TRUE_DESCRIPTOR)
        hard_bits = None
        for _ in range(8):
            expected = node.rpc.getmininginfo()["next"]["bits"]
            template_bits = node.rpc.getblocktemplate({"rules": ["segwit"]})["bits"]
            [h] = clock.mine(node, 1)
            header = node.rpc.getblockheader(h)
            assert_equal(header["bits"], expected, "height %d" % header["height"])
            assert_equal(header["bits"], template_bits, "template of height %d" % header["height"])
            if header["height"] == ASERT_ANCHOR_HEIGHT:
                hard_bits = header["bits"]
                assert_equal(hard_bits, "1e0fffff")
        assert hard_bits is not None
        # After the jump the target is back at the easiest.
        assert_equal(node.rpc.getblockheader(node.rpc.getbestblockhash())["bits"], "207fffff")
        self.wait_for_height(other, node.rpc.getblockcount())


if __name__ == "__main__":
    MiningGenerateTest().main()
