#!/usr/bin/env python3
"""getblocktemplate against real daemons: the reply's member order, a
template over transactions sent over P2P in a block that a reorganisation
undoes (1-based depends, fees, sigops,
the witness commitment), a pre-segwit next block, a long poll woken by a
block that reaches the node through a second node, a template right after
a restart, and the main network's connection and download checks."""

import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import (COIN, OP_CHECKSIG, OP_TRUE, REGTEST_GENESIS_HASH, Block, Transaction, TxIn, TxOut,
                                coinbase_tx, hex_to_hash)
from framework.node import Node, RPCClient, RPCError
from framework.test_framework import FunctionalTest, assert_equal
from framework.util import wait_until

SEGWIT_RULES = {"rules": ["segwit"]}
REPLY_ORDER = ["capabilities", "version", "rules", "vbavailable", "vbrequired", "previousblockhash", "transactions",
               "coinbaseaux", "coinbasevalue", "longpollid", "target", "mintime", "mutable", "noncerange",
               "sigoplimit", "sizelimit", "weightlimit", "curtime", "bits", "height", "default_witness_commitment"]


def spendable_chain(prev_hash_hex, tip_height, count, start_time):
    """Blocks whose coinbases pay one coin to an anyone-can-spend output."""
    blocks = []
    prev = prev_hash_hex
    for i in range(count):
        height = tip_height + 1 + i
        block = Block([coinbase_tx(height, value=COIN)], version=0x20000000, prev=hex_to_hash(prev),
                      time_=start_time + i)
        block.update_merkle()
        block.solve()
        blocks.append(block)
        prev = block.hash_hex()
    return blocks


def spend(outpoints, values, script=bytes([OP_TRUE])):
    return Transaction([TxIn(tx.txid(), n) for tx, n in outpoints], [TxOut(v, script) for v in values], version=2)


def expect_error(fn, code, message):
    try:
        fn()
    except RPCError as e:
        assert_equal((e.code, e.error["message"]), (code, message))
        return
    raise AssertionError("no error %d" % code)


class GetBlockTemplateTest(FunctionalTest):
    def run_test(self):
        node0 = self.start_node(["-acceptnonstdtxn=1"])
        node1 = self.start_node(["-acceptnonstdtxn=1", "-testactivationheight=segwit@1000",
                                 "-connect=127.0.0.1:%d" % node0.p2p_port])
        peer0 = self.connect_peer(node0)
        peer1 = self.connect_peer(node1)

        self.log("101 blocks with spendable coinbases")
        blocks = spendable_chain(REGTEST_GENESIS_HASH, 0, 101, int(time.time()) - 300)
        peer0.send_blocks(blocks)
        self.wait_for_height(node0, 101)
        self.wait_for_height(node1, 101)

        self.log("transactions over P2P in a block that a longer branch then replaces, so they return to the mempools")
        cb1, cb2 = blocks[0].vtx[0], blocks[1].vtx[0]
        parent = spend([(cb1, 0)], [COIN // 2 - 5000, COIN // 2 - 5000])
        # Two outputs with one signature check each: 8 sigop units, 2 before
        # segwit.
        child = spend([(parent, 0), (parent, 1)], [COIN - 20000, 1000], script=bytes([OP_CHECKSIG]))
        loner = spend([(cb2, 0)], [COIN - 3000, 1000])
        now = int(time.time())
        with_txs = Block([coinbase_tx(102, value=COIN), parent, child, loner], version=0x20000000,
                         prev=hex_to_hash(blocks[-1].hash_hex()), time_=now - 60)
        with_txs.update_merkle()
        with_txs.solve()
        peer0.send_blocks([with_txs])
        self.wait_for_height(node1, 102)
        branch = spendable_chain(blocks[-1].hash_hex(), 101, 2, now - 59)
        peer0.send_blocks(branch)
        for node in (node0, node1):
            self.wait_for_height(node, 103)
            wait_until(lambda: len(node.rpc.getrawmempool()) == 3, 60, what="three transactions back in the mempool")
        blocks += branch

        tmpl = node0.rpc.getblocktemplate(SEGWIT_RULES)
        assert_equal(list(tmpl.keys()), REPLY_ORDER)
        assert_equal(tmpl["height"], 104)
        assert_equal(tmpl["previousblockhash"], blocks[-1].hash_hex())
        assert tmpl["default_witness_commitment"].startswith("6a24aa21a9ed"), tmpl["default_witness_commitment"]
        txids = [t["txid"] for t in tmpl["transactions"]]
        by_txid = {t["txid"]: t for t in tmpl["transactions"]}
        parent_pos = txids.index(parent.txid()[::-1].hex()) + 1
        entry = by_txid[child.txid()[::-1].hex()]
        assert_equal(list(entry.keys()), ["data", "txid", "hash", "depends", "fee", "sigops", "weight"])
        assert_equal(entry["depends"], [parent_pos, parent_pos])
        assert_equal(entry["fee"], 9000)
        assert_equal(entry["sigops"], 8)
        assert_equal(entry["weight"], 4 * len(child.serialize()))
        assert_equal(entry["data"], child.serialize().hex())
        assert_equal(by_txid[loner.txid()[::-1].hex()]["depends"], [])
        assert_equal(by_txid[parent.txid()[::-1].hex()]["fee"], 10000)
        assert_equal(by_txid[loner.txid()[::-1].hex()]["fee"], 2000)
        assert_equal(tmpl["coinbasevalue"], 20 * COIN + 10000 + 9000 + 2000)

        self.log("a pre-segwit next block: sigops in legacy units, the old limits")
        old = node1.rpc.getblocktemplate(SEGWIT_RULES)
        assert "weightlimit" not in old
        assert_equal((old["sigoplimit"], old["sizelimit"]), (20000, 1000000))
        assert "!segwit" not in old["rules"], old["rules"]
        assert_equal({t["txid"]: t["sigops"] for t in old["transactions"]}[child.txid()[::-1].hex()], 2)

        self.log("a long poll ends when a block reaches node 0 through node 1")
        results = {}

        def long_poll():
            client = RPCClient(node0.rpc_port, cookie_path=node0.cookie_path, timeout=120)
            try:
                results["reply"] = client.getblocktemplate(dict(SEGWIT_RULES, longpollid=tmpl["longpollid"]))
            except BaseException as e:  # reported below
                results["error"] = e

        poller = threading.Thread(target=long_poll)
        poller.start()
        # The block goes out only once the poll is waiting: sent earlier, it
        # would make the poll answer at once and show no wait at all.
        wait_until(lambda: "getblocktemplate" in [c["method"] for c in node0.rpc.getrpcinfo()["active_commands"]],
                   60, what="the long poll under way")
        assert poller.is_alive() and not results, results
        new_block = spendable_chain(blocks[-1].hash_hex(), 103, 1, now - 50)[0]
        peer1.send_blocks([new_block])
        poller.join(90)
        assert not poller.is_alive(), "long poll still waiting"
        assert "error" not in results, results.get("error")
        assert_equal(results["reply"]["previousblockhash"], new_block.hash_hex())
        assert_equal(results["reply"]["height"], 105)

        self.log("a template right after a restart")
        assert_equal(node0.stop("rpc"), 0)
        node0.start().wait_for_rpc()
        again = node0.rpc.getblocktemplate(SEGWIT_RULES)
        assert_equal((again["height"], again["previousblockhash"]), (105, new_block.hash_hex()))
        for node in (node1, node0):
            assert_equal(node.stop("rpc"), 0)

        self.log("main network, offline: not connected, then in initial download with one peer")
        main = Node(len(self.nodes), self.root)
        self.nodes.append(main)
        main.rpc = RPCClient(main.rpc_port, cookie_path=os.path.join(main.datadir, ".cookie"))
        main.start(["-datadir=" + main.datadir, "-port=%d" % main.p2p_port, "-rpcport=%d" % main.rpc_port,
                    "-bind=127.0.0.1:%d" % main.p2p_port, "-listen=1", "-connect=0", "-rpcbind=127.0.0.1",
                    "-rpcallowip=127.0.0.1", "-listenonion=0", "-dnsseed=0", "-fixedseeds=0", "-discover=0",
                    "-natpmp=0", "-rpcdoccheck", "-printtoconsole=0"], replace_args=True).wait_for_rpc()
        expect_error(lambda: main.rpc.getblocktemplate(SEGWIT_RULES), -9, "Veltrix is not connected!")
        with socket.create_connection(("127.0.0.1", main.p2p_port), timeout=30):
            def in_download():
                try:
                    main.rpc.getblocktemplate(SEGWIT_RULES)
                except RPCError as e:
                    return e.code == -10
                return False
            wait_until(in_download, 60, what="-10 with a peer")
            expect_error(lambda: main.rpc.getblocktemplate(SEGWIT_RULES), -10,
                         "Veltrix is in initial sync and waiting for blocks...")
        assert_equal(main.stop("rpc"), 0)

        self.log("signet, offline: the signet rule is asked for before segwit; no peers needed")
        sig = Node(len(self.nodes), self.root)
        self.nodes.append(sig)
        sig.rpc = RPCClient(sig.rpc_port, cookie_path=os.path.join(sig.datadir, "signet", ".cookie"))
        sig.start(["-signet", "-datadir=" + sig.datadir, "-port=%d" % sig.p2p_port, "-rpcport=%d" % sig.rpc_port,
                   "-bind=127.0.0.1:%d" % sig.p2p_port, "-connect=0", "-rpcbind=127.0.0.1",
                   "-rpcallowip=127.0.0.1", "-listenonion=0", "-dnsseed=0", "-fixedseeds=0", "-discover=0",
                   "-natpmp=0", "-rpcdoccheck", "-printtoconsole=0"], replace_args=True).wait_for_rpc()
        signet_msg = 'getblocktemplate must be called with the signet rule set (call with {"rules": ["segwit", "signet"]})'
        for rules in ([], ["segwit"]):
            expect_error(lambda: sig.rpc.getblocktemplate({"rules": rules}), -8, signet_msg)
        expect_error(lambda: sig.rpc.getblocktemplate({"rules": ["signet"]}), -8,
                     'getblocktemplate must be called with the segwit rule set (call with {"rules": ["segwit"]})')
        template = sig.rpc.getblocktemplate({"rules": ["segwit", "signet"]})
        assert_equal(template["height"], 1)
        assert "!signet" in template["rules"], template["rules"]
        assert template["signet_challenge"], "no signet challenge"
        assert_equal(sig.stop("rpc"), 0)


if __name__ == "__main__":
    GetBlockTemplateTest().main()
