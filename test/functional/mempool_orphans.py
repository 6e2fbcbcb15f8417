#!/usr/bin/env python3
"""getorphantxs over a node that holds orphans sent by framework peers: one
orphan with its three announcers, two witnesses of one txid as two entries,
the three verbosities and the verbosity errors."""

import copy
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import hash256, ser_inv
from framework.mining import OpTrueWallet
from framework.p2p import P2PPeer
from framework.test_framework import FunctionalTest, assert_equal, assert_order, assert_rpc_error

MSG_WTX = 5


def wtxid_of(tx):
    return hash256(tx.serialize_with_witness())[::-1].hex()


class MempoolOrphansTest(FunctionalTest):
    def wtxid_peer(self, node):
        """A framework peer that announces wtxid relay before its verack."""
        peer = P2PPeer()
        peer.connect(node.p2p_port, send_verack=False)
        peer.send("wtxidrelay", b"")
        peer.send("verack", b"")
        peer.wait_for(lambda: "verack" in peer.last)
        self.peers.append(peer)
        return peer

    def run_test(self):
        node = self.start_node()
        wallet = OpTrueWallet(node)
        wallet.mine(101)

        self.log("an empty orphanage")
        assert_equal(node.rpc.getorphantxs(), [])
        assert_equal(node.rpc.getorphantxs(2), [])
        assert_rpc_error(-8, "Invalid verbosity value 3", node.rpc.getorphantxs, 3)

        parent = wallet.create_tx(fee=1000)
        child = wallet.create_tx(coins=[wallet.coins[-1]], fee=1000)
        # The same txid with another witness: an extra stack item.
        twin = copy.deepcopy(child)
        twin.witness = [[b"\x01"] + child.witness[0]]
        assert_equal(twin.txid_hex(), child.txid_hex())

        self.log("one peer sends the child, two more announce its wtxid")
        sender, second, third = (self.wtxid_peer(node) for _ in range(3))
        sender.send("tx", child.serialize_with_witness())
        sender.sync_with_ping()
        for peer in (second, third):
            peer.send("inv", ser_inv([(MSG_WTX, bytes.fromhex(wtxid_of(child))[::-1])]))
            peer.sync_with_ping()
        ids = sorted(p["id"] for p in node.rpc.getpeerinfo())
        assert_equal(len(ids), 3)
        assert_equal(node.rpc.getorphantxs(), [child.txid_hex()])
        [entry] = node.rpc.getorphantxs(1)
        assert_equal(list(entry.keys()), ["txid", "wtxid", "bytes", "vsize", "weight", "from"])
        assert_equal(entry["txid"], child.txid_hex())
        assert_equal(entry["wtxid"], wtxid_of(child))
        total = len(child.serialize_with_witness())
        weight = 3 * len(child.serialize()) + total
        assert_equal((entry["bytes"], entry["weight"], entry["vsize"]), (total, weight, (weight + 3) // 4))
        assert_equal(entry["from"], ids)

        self.log("two witnesses of one txid are two entries")
        sender.send("tx", twin.serialize_with_witness())
        sender.sync_with_ping()
        assert_equal(node.rpc.getorphantxs(0), [child.txid_hex()] * 2)
        assert_equal(node.rpc.getorphantxs(None), [child.txid_hex()] * 2)
        listed = {e["wtxid"]: e for e in node.rpc.getorphantxs(2)}
        assert_equal(sorted(listed), sorted([wtxid_of(child), wtxid_of(twin)]))
        for tx in (child, twin):
            e = listed[wtxid_of(tx)]
            assert_equal(list(e.keys())[-1], "hex")
            assert_equal(e["hex"], tx.serialize_with_witness().hex())
        assert_equal(listed[wtxid_of(twin)]["from"], [ids[0]])

        self.log("the verbosity table")
        for value, code, text in ((True, -3, "Verbosity was boolean but only integer allowed"),
                                  (False, -3, "Verbosity was boolean but only integer allowed"),
                                  (-1, -8, "Invalid verbosity value -1"),
                                  (3, -8, "Invalid verbosity value 3"),
                                  ("1", -3, "JSON value of type string is not of expected type number"),
                                  (2147483648, -1, "JSON integer out of range")):
            assert_rpc_error(code, text, node.rpc.getorphantxs, value)

        self.log("help: summary, argument, the three results, examples")
        assert_order(node.rpc.help("getorphantxs"), [
            "Shows transactions in the tx orphanage.\n\nEXPERIMENTAL warning: this call may be changed in future releases.\n",
            "0 for an array of txids (may contain duplicates), 1 for an array of objects with tx details, and 2 for details from (1) and tx hex",
            "for verbose = 0", "The transaction hash in hex",
            "for verbose = 1", "The transaction witness hash in hex", "The serialized transaction size in bytes",
            "The virtual transaction size as defined in BIP 141.", "The transaction weight as defined in BIP 141.", "Peer ID",
            "for verbose = 2", "The serialized, hex-encoded transaction data",
            "getorphantxs 2",
        ])

        self.log("the parent resolves both")
        sender.send("tx", parent.serialize_with_witness())
        # Orphan work goes to any one announcer and comes before its next
        # message.
        for peer in (sender, second, third):
            peer.sync_with_ping()
        assert_equal(node.rpc.getorphantxs(), [])
        assert child.txid_hex() in node.rpc.getrawmempool()


if __name__ == "__main__":
    MempoolOrphansTest().main()
