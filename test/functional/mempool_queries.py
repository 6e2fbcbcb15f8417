#!/usr/bin/env python3
"""Read-only mempool commands over JSON-RPC: cluster records and the
whole-pool fee-rate diagram, the spender lookup with and without the
spender index, the private broadcast commands on an empty queue, and the
help listing of the mempool commands."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import OpTrueWallet
from framework.test_framework import (FunctionalTest, assert_equal, assert_in, assert_not_in,
                                      assert_rejects_unchanged, assert_rpc_error)
from framework.util import wait_until

COIN = 100000000


def sats(amount):
    return round(amount * COIN)


class MempoolQueriesTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        wallet = OpTrueWallet(node)
        wallet.mine(110)

        self.log("an empty pool: the diagram is the single point")
        assert_equal(node.rpc.getmempoolfeeratediagram(), [{"weight": 0, "fee": 0}])

        self.log("a cluster of one")
        lone = wallet.create_tx(fee=1000)
        wallet.send(lone)
        rec = node.rpc.getmempoolcluster(lone.txid_hex())
        assert_equal(list(rec.keys()), ["clusterweight", "txcount", "chunks"])
        weight = node.rpc.getmempoolentry(lone.txid_hex())["weight"]
        assert_equal(rec, {"clusterweight": weight, "txcount": 1,
                           "chunks": [{"chunkfee": 0.00001, "chunkweight": weight, "txs": [lone.txid_hex()]}]})

        self.log("a child paying for its parent shares its chunk; a cheap child gets its own")
        cases = ((1000, 100000, 1), (100000, 1000, 2))
        for parent_fee, child_fee, n_chunks in cases:
            parent = wallet.create_tx(fee=parent_fee)
            wallet.send(parent)
            child = wallet.create_tx(coins=[wallet.coins[-1]], fee=child_fee)
            wallet.send(child)
            rec = node.rpc.getmempoolcluster(child.txid_hex())
            assert_equal(rec, node.rpc.getmempoolcluster(parent.txid_hex()))
            assert_equal(rec["txcount"], 2)
            assert_equal(len(rec["chunks"]), n_chunks)
            assert_equal([t for ch in rec["chunks"] for t in ch["txs"]], [parent.txid_hex(), child.txid_hex()])
            assert_equal(sum(ch["chunkweight"] for ch in rec["chunks"]), rec["clusterweight"])
            assert_equal(sum(sats(ch["chunkfee"]) for ch in rec["chunks"]), parent_fee + child_fee)

        self.log("the diagram rises from (0, 0) to the pool's totals")
        diagram = node.rpc.getmempoolfeeratediagram()
        assert_equal(diagram[0], {"weight": 0, "fee": 0})
        for a, b in zip(diagram, diagram[1:]):
            assert a["weight"] <= b["weight"]
        entries = node.rpc.getrawmempool(True)
        assert_equal(diagram[-1]["weight"], sum(e["weight"] for e in entries.values()))
        assert_equal(sats(diagram[-1]["fee"]), sum(sats(e["fees"]["modified"]) for e in entries.values()))
        assert_equal(len(diagram), 1 + 1 + 1 + 2)

        self.log("gettxspendingprevout: a mempool spender, case kept, duplicates answered twice")
        spent = {"txid": lone.txid_hex().upper(), "vout": 0}
        parent_of_lone = {"txid": lone.vin[0].prev_hash[::-1].hex(), "vout": lone.vin[0].prev_n}
        res = node.rpc.gettxspendingprevout([parent_of_lone, parent_of_lone])
        assert_equal(res, [dict(parent_of_lone, spendingtxid=lone.txid_hex())] * 2)
        res = node.rpc.gettxspendingprevout([parent_of_lone], {"return_spending_tx": True})
        assert_equal(list(res[0].keys()), ["txid", "vout", "spendingtxid", "spendingtx"])
        assert_equal(res[0]["spendingtx"], lone.serialize_with_witness().hex())

        self.log("without the index: -1 names the first unresolved output; mempool_only answers it bare")
        msg = "No spending tx for the outpoint %s:0 in mempool, and txospenderindex is unavailable." % lone.txid_hex()
        assert_rpc_error(-1, msg, node.rpc.gettxspendingprevout, [parent_of_lone, spent], {"mempool_only": False})
        res = node.rpc.gettxspendingprevout([spent, parent_of_lone])
        assert_equal(res[0], spent)

        self.log("gettxspendingprevout argument errors")
        bad = [
            ([], None, -8, "Invalid parameter, outputs are missing"),
            ([spent], {"mempool_only": None}, -3, None),
            ([dict(spent, vout=4294967295)], None, -1, "JSON integer out of range"),
            ([dict(spent, vout=-1)], None, -8, "Invalid parameter, vout cannot be negative"),
            ([dict(spent, extra=1)], None, -3, "Unexpected key extra"),
            ([{"txid": "00" * 31, "vout": 0}], None, -8, None),
            ([spent], {"other": True}, -3, "Unexpected key other"),
        ]
        for outputs, options, code, text in bad:
            assert_rejects_unchanged(node, code, text, "gettxspendingprevout", outputs, options)
        # Options null is an empty object.
        assert_equal(node.rpc.gettxspendingprevout([spent], None), [spent])

        self.log("with -txospenderindex: a confirmed spender carries the block hash")
        indexed = self.start_node(["-txospenderindex"])
        iwallet = OpTrueWallet(indexed)
        iwallet.mine(101)
        itx = iwallet.create_tx(fee=1000)
        iwallet.send(itx)
        [block] = iwallet.mine(1)
        outpoint = {"txid": itx.vin[0].prev_hash[::-1].hex(), "vout": itx.vin[0].prev_n}
        unspent = {"txid": itx.txid_hex(), "vout": 0}
        wait_until(lambda: indexed.rpc.gettxspendingprevout([outpoint]) != [outpoint], 30, what="the index synced")
        assert_equal(indexed.rpc.gettxspendingprevout([outpoint, unspent]),
                     [dict(outpoint, spendingtxid=itx.txid_hex(), blockhash=block), unspent])
        assert_equal(indexed.rpc.gettxspendingprevout([outpoint], {"mempool_only": True}), [outpoint])

        self.log("private broadcast on an empty queue")
        assert_equal(node.rpc.getprivatebroadcastinfo(), {"transactions": []})
        for ident, code, text in (("00" * 32, -5, "Transaction not in private broadcast queue. Check getprivatebroadcastinfo."),
                                  ("0" * 63, -8, "id must be of length 64 (not 63, for '%s')" % ("0" * 63)),
                                  ("0" * 65, -8, "id must be of length 64"),
                                  ("g" + "0" * 63, -8, "id must be hexadecimal string (not 'g")):
            assert_rejects_unchanged(node, code, text, "abortprivatebroadcast", ident)

        self.log("help: the visible commands under their categories, none of the hidden ones")
        text = node.rpc.help()
        for visible in ("sendrawtransaction", "submitpackage", "getprivatebroadcastinfo", "abortprivatebroadcast",
                        "getmempoolcluster", "gettxspendingprevout"):
            assert_in(visible, text)
        for hidden in ("getmempoolfeeratediagram", "getorphantxs", "estimaterawfee"):
            assert_not_in(hidden, text)
        assert_in("Returns the feerate diagram for the whole mempool.", node.rpc.help("getmempoolfeeratediagram"))
        assert_in("Abort private broadcast attempts", node.rpc.help("abortprivatebroadcast"))


if __name__ == "__main__":
    MempoolQueriesTest().main()
