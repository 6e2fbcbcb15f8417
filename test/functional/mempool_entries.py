#!/usr/bin/env python3
"""Mempool entry records and listings over JSON-RPC: the fifteen members of
an entry in their emitted order for a three-generation chain, txids ground
so that stored-byte order and text order differ (spentby, ancestors and
descendants in stored-byte order, depends in text order), prioritisation
deltas, a sigop-heavy size, replaceability, the three listing forms and
their errors, getmempoolinfo's sixteen members, and REST's mempool replies
equal to the commands'."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import Transaction, TxIn, TxOut, hash256
from framework.mining import OP_TRUE_SCRIPT, P2WSH_OP_TRUE, OpTrueWallet
from framework.psbt import pubkey
from framework.test_framework import FunctionalTest, assert_equal, assert_rejects_unchanged

COIN = 100_000_000
ENTRY_KEYS = ["vsize", "weight", "time", "height", "descendantcount", "descendantsize", "ancestorcount",
              "ancestorsize", "wtxid", "chunkweight", "fees", "depends", "spentby", "bip125-replaceable",
              "unbroadcast"]
INFO_KEYS = ["loaded", "size", "bytes", "usage", "total_fee", "maxmempool", "mempoolminfee", "minrelaytxfee",
             "incrementalrelayfee", "unbroadcastcount", "fullrbf", "permitbaremultisig", "maxdatacarriersize",
             "limitclustercount", "limitclustersize", "optimal"]


def sats(amount):
    return round(amount * COIN)


def spend(prevouts, n_out=1, fee=1000, sequence=0xFFFFFFFD, vout=None):
    """A spend of (tx, n, value) OP_TRUE outputs into n_out equal OP_TRUE outputs."""
    total = sum(v for _, _, v in prevouts) - fee
    outs = vout if vout is not None else [TxOut(total // n_out, P2WSH_OP_TRUE) for _ in range(n_out)]
    return Transaction([TxIn(tx.txid(), n, b"", sequence) for tx, n, _ in prevouts], outs, version=2,
                       witness=[[OP_TRUE_SCRIPT] for _ in prevouts])


def out(tx, n):
    return tx, n, tx.vout[n].value


def stored_order(txs):
    return [t.txid_hex() for t in sorted(txs, key=lambda t: t.txid())]


def text_order(txs):
    return sorted(t.txid_hex() for t in txs)


def grind(make, others):
    """make(i) for the first i whose transaction puts stored-byte order and
    text order of it and `others` apart."""
    for i in range(1000):
        tx = make(i)
        group = [tx] + others
        if stored_order(group) != text_order(group):
            return tx
    raise AssertionError("no ground transaction")


class MempoolEntriesTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-rest", "-permitbaremultisig=1"])
        rpc = node.rpc
        wallet = OpTrueWallet(node)
        wallet.mine(110)

        def rejects(code, message, method, *args):
            assert_rejects_unchanged(node, code, message, method, *args)

        def send(tx):
            assert_equal(rpc.sendrawtransaction(tx.serialize_with_witness().hex()), tx.txid_hex())
            return tx

        def rest_json(path):
            status, body = node.rest.get(path)
            assert_equal(status, 200, path)
            return json.loads(body)

        self.log("an empty pool: listings, getmempoolinfo's members and REST")
        info = rpc.getmempoolinfo()
        assert_equal(list(info), INFO_KEYS)
        assert_equal((info["loaded"], info["size"], info["bytes"], info["total_fee"], info["unbroadcastcount"],
                      info["fullrbf"], info["permitbaremultisig"], info["maxmempool"]),
                     (True, 0, 0, 0, 0, True, True, 300_000_000))
        assert info["mempoolminfee"] >= info["minrelaytxfee"]
        assert_equal(rest_json("/rest/mempool/info.json"), info)
        assert_equal(rpc.getrawmempool(), [])
        assert_equal(rpc.getrawmempool(True), {})
        seq = rpc.getrawmempool(False, True)
        assert_equal(list(seq), ["txids", "mempool_sequence"])
        assert_equal(seq["txids"], [])
        rejects(-8, "Verbose results cannot contain mempool sequence values.", "getrawmempool", True, True)

        self.log("a ground three-generation chain")
        coins = [c for c in wallet.spendable()][:4]
        for c in coins:
            wallet.coins.remove(c)
        p1 = send(Transaction([TxIn(coins[0].txid, coins[0].n, b"", 0xFFFFFFFD)],
                              [TxOut((coins[0].value - 2000) // 2, P2WSH_OP_TRUE)] * 2, version=2,
                              witness=[[OP_TRUE_SCRIPT]]))
        # Two parents of one child: their text order and stored order differ.
        p2 = send(grind(lambda i: Transaction([TxIn(coins[1].txid, coins[1].n, b"", 0xFFFFFFFD)],
                                              [TxOut(coins[1].value - 1000 - i, P2WSH_OP_TRUE)], version=2,
                                              witness=[[OP_TRUE_SCRIPT]]), [p1]))
        x = send(spend([out(p1, 0), out(p2, 0)], n_out=1, fee=3000))
        # Two children of p1: ground likewise.
        y = send(grind(lambda i: spend([out(p1, 1)], fee=1000 + i), [x]))
        z = send(spend([out(x, 0)], fee=2000))

        assert_equal(rpc.getmempoolentry(p1.txid_hex())["spentby"], stored_order([x, y]))
        assert_equal(rpc.getmempoolentry(x.txid_hex())["depends"], text_order([p1, p2]))
        assert_equal(rpc.getmempoolancestors(x.txid_hex()), stored_order([p1, p2]))
        assert_equal(rpc.getmempoolancestors(z.txid_hex()), stored_order([p1, p2, x]))
        assert_equal(rpc.getmempooldescendants(p1.txid_hex()), stored_order([x, y, z]))
        assert_equal(rpc.getmempooldescendants(z.txid_hex()), [])
        assert_equal(list(rpc.getmempoolancestors(x.txid_hex(), True)), stored_order([p1, p2]))

        entry = rpc.getmempoolentry(z.txid_hex())
        assert_equal(list(entry), ENTRY_KEYS)
        assert_equal(list(entry["fees"]), ["base", "modified", "ancestor", "descendant", "chunk"])
        entries = {t.txid_hex(): rpc.getmempoolentry(t.txid_hex()) for t in (p1, p2, x, y, z)}
        ancestors = [p1, p2, x, z]
        assert_equal(entry["ancestorcount"], 4)
        assert_equal(entry["ancestorsize"], sum(entries[t.txid_hex()]["vsize"] for t in ancestors))
        assert_equal(sats(entry["fees"]["ancestor"]), sum(sats(entries[t.txid_hex()]["fees"]["base"]) for t in ancestors))
        assert_equal((entry["descendantcount"], entry["descendantsize"]), (1, entry["vsize"]))
        assert_equal(entry["wtxid"], hash256(z.serialize_with_witness())[::-1].hex())
        assert_equal(entry["depends"], [x.txid_hex()])
        assert_equal(entry["spentby"], [])
        assert_equal(sats(entry["fees"]["base"]), 2000)
        assert_equal(entries[p1.txid_hex()]["descendantcount"], 4)
        assert_equal(entry["height"], rpc.getblockcount())

        self.log("listings in three forms agree with the entries")
        listing = rpc.getrawmempool()
        assert_equal(sorted(listing), sorted(entries))
        verbose = rpc.getrawmempool(True)
        assert_equal(list(verbose), listing)
        for txid, e in verbose.items():
            assert_equal(e, entries[txid])
        seq = rpc.getrawmempool(False, True)
        assert_equal(seq["txids"], listing)
        assert seq["mempool_sequence"] >= 5
        assert_equal(rest_json("/rest/mempool/contents.json"), verbose)
        assert_equal(rest_json("/rest/mempool/contents.json?verbose=false&mempool_sequence=true"), seq)
        assert_equal(rest_json("/rest/mempool/info.json"), rpc.getmempoolinfo())

        self.log("a prioritised delta shows in modified, ancestor, descendant and chunk fees, never in base")
        lone_coin = wallet.spendable()[0]
        wallet.coins.remove(lone_coin)
        lone = send(Transaction([TxIn(lone_coin.txid, lone_coin.n, b"", 0xFFFFFFFD)],
                                [TxOut(lone_coin.value - 1000, P2WSH_OP_TRUE)], version=2, witness=[[OP_TRUE_SCRIPT]]))
        rpc.prioritisetransaction(lone.txid_hex(), 0, 5000)
        fees = rpc.getmempoolentry(lone.txid_hex())["fees"]
        assert_equal({k: sats(v) for k, v in fees.items()},
                     {"base": 1000, "modified": 6000, "ancestor": 6000, "descendant": 6000, "chunk": 6000})
        before = sats(rpc.getmempoolentry(p1.txid_hex())["fees"]["descendant"])
        rpc.prioritisetransaction(y.txid_hex(), 0, 700)
        assert_equal(sats(rpc.getmempoolentry(p1.txid_hex())["fees"]["descendant"]), before + 700)
        ye = rpc.getmempoolentry(y.txid_hex())["fees"]
        assert_equal(sats(ye["modified"]) - sats(ye["base"]), 700)
        assert_equal(sats(ye["ancestor"]), sats(entries[p1.txid_hex()]["fees"]["base"]) + sats(ye["modified"]))

        self.log("a sigop-heavy transaction: vsize from its sigop cost")
        c = wallet.spendable()[0]
        wallet.coins.remove(c)
        multisig = bytes([0x51]) + b"".join(bytes([33]) + pubkey(k) for k in (1, 2, 3)) + bytes([0x53, 0xae])
        heavy = send(Transaction([TxIn(c.txid, c.n, b"", 0xFFFFFFFD)],
                                 [TxOut(c.value - 100_000, multisig)], version=2, witness=[[OP_TRUE_SCRIPT]]))
        he = rpc.getmempoolentry(heavy.txid_hex())
        sigops = 20 * 4  # an output CHECKMULTISIG counts 20, scaled to cost
        assert he["weight"] < sigops * 20
        assert_equal(he["vsize"], (sigops * 20 + 3) // 4)

        self.log("bip125-replaceable: signalled, inherited, not signalled")
        c1 = wallet.spendable()[0]
        wallet.coins.remove(c1)
        final_tx = send(Transaction([TxIn(c1.txid, c1.n, b"", 0xFFFFFFFE)], [TxOut(c1.value - 1000, P2WSH_OP_TRUE)],
                                    version=2, witness=[[OP_TRUE_SCRIPT]]))
        child = send(spend([out(z, 0)], fee=1000, sequence=0xFFFFFFFF))
        flags = {t.txid_hex(): rpc.getmempoolentry(t.txid_hex())["bip125-replaceable"] for t in (z, child, final_tx)}
        assert_equal(flags, {z.txid_hex(): True, child.txid_hex(): True, final_tx.txid_hex(): False})

        self.log("errors of the entry commands; verbose is read before the txid")
        absent = "ab" * 32
        for method in ("getmempoolentry", "getmempoolancestors", "getmempooldescendants"):
            rejects(-5, "Transaction not in mempool", method, absent)
            rejects(-8, "txid must be of length 64 (not 3, for 'abc')", method, "abc")
            rejects(-8, "txid must be hexadecimal string (not '%s')" % ("zz" * 32), method, "zz" * 32)
        for method in ("getmempoolancestors", "getmempooldescendants"):
            rejects(-3, None, method, "abc", "notbool")
        rejects(-3, None, "getrawmempool", "yes")

        self.log("maxdatacarriersize is 0 with data carrier outputs off")
        assert rpc.getmempoolinfo()["maxdatacarriersize"] > 0
        node.stop()
        node.start(["-datacarrier=0"]).wait_for_rpc()
        assert_equal(node.rpc.getmempoolinfo()["maxdatacarriersize"], 0)


if __name__ == "__main__":
    MempoolEntriesTest().main()
