#!/usr/bin/env python3
"""Transaction and package submission over JSON-RPC: sendrawtransaction's
fee-rate and burn limits and their check order, testmempoolaccept's limits
and result shapes, submitpackage's results and refusals, and the
unbroadcast mark on submitted transactions."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import TxOut, hash256
from framework.mining import OpTrueWallet
from framework.test_framework import (FunctionalTest, assert_equal, assert_rejects_unchanged,
                                      assert_rpc_error)

BURN_TEXT = "Unspendable output exceeds maximum configured by user (maxburnamount)"
PRIVATE_PACKAGE_TEXT = "submitpackage is disabled while -privatebroadcast is enabled"
FEE_RATE_TEXT = "Fee rates larger than or equal to 1VTR/kvB are not accepted"


def wtxid(tx):
    return hash256(tx.serialize_with_witness())[::-1].hex()


def hexof(tx):
    return tx.serialize_with_witness().hex()


def reuse(wallet, coins):
    """Puts spent coins back so that a conflicting spend can be built."""
    for c in coins:
        if c not in wallet.coins:
            wallet.coins.append(c)
    return coins


def drop_outputs(wallet, tx):
    """Forgets the outputs of a transaction that never entered the pool."""
    wallet.coins = [c for c in wallet.coins if c.txid != tx.txid()]


class MempoolSubmitTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        wallet = OpTrueWallet(node)
        wallet.mine(130)

        self.log("sendrawtransaction answers the txid and leaves the transaction unbroadcast")
        tx = wallet.create_tx(fee=1000)
        assert_equal(node.rpc.sendrawtransaction(hexof(tx)), tx.txid_hex())
        assert_equal(node.rpc.getmempoolentry(tx.txid_hex())["unbroadcast"], True)
        assert_equal(node.rpc.getmempoolinfo()["unbroadcastcount"], 1)
        self.log("a transaction already in the pool gives its txid again")
        assert_equal(node.rpc.sendrawtransaction(hexof(tx)), tx.txid_hex())

        self.log("maxfeerate: accepted values and the -8 and -3 refusals")
        for rate in (0, "0.05", 0.99999999, None):
            t = wallet.create_tx(fee=1000)
            args = [hexof(t)] + ([] if rate is None else [rate])
            assert_equal(node.rpc.sendrawtransaction(*args), t.txid_hex())
        t = wallet.create_tx(fee=1000)
        for rate, code, text in ((1, -8, FEE_RATE_TEXT), (1.5, -8, FEE_RATE_TEXT),
                                 (-0.1, -3, "Amount out of range"), ("0.000000001", -3, "Invalid amount")):
            assert_rejects_unchanged(node, code, text, "sendrawtransaction", hexof(t), rate)
            assert_rejects_unchanged(node, code, text, "testmempoolaccept", [hexof(t)], rate)
        drop_outputs(wallet, t)

        self.log("the burn table: OP_RETURN, a bad opcode, an oversize script, an empty script")
        cases = [
            (bytes([0x6a]), 0, None, None),
            (bytes([0x6a]), 1, None, -25),
            (bytes([0x6a]), 1, "0.00000001", None),
            (bytes([0xba]), 1, None, -25),
            (b"\x00" * 10001, 1, None, -25),
            # Spendable, so the burn check lets it through to policy, which
            # refuses the empty script itself.
            (b"", 1, None, -26),
        ]
        for script, value, max_burn, code in cases:
            t = wallet.create_tx(fee=1000, extra_outputs=[TxOut(value, script)])
            args = [hexof(t), None] + ([] if max_burn is None else [max_burn])
            if code is None:
                assert_equal(node.rpc.sendrawtransaction(*args), t.txid_hex())
            else:
                assert_rejects_unchanged(node, code, BURN_TEXT if code == -25 else None, "sendrawtransaction", *args)
                drop_outputs(wallet, t)
        self.log("check order: burn before the fee-rate argument, decoding first")
        t = wallet.create_tx(fee=1000, extra_outputs=[TxOut(1, bytes([0x6a]))])
        assert_rejects_unchanged(node, -25, BURN_TEXT, "sendrawtransaction", hexof(t), 5)
        drop_outputs(wallet, t)
        assert_rejects_unchanged(node, -22, "TX decode failed. Make sure the tx has at least one input.",
                                 "sendrawtransaction", "zz", 5)

        self.log("outputs already confirmed give -27")
        wallet.mine(1)
        assert_rejects_unchanged(node, -27, "Transaction outputs already in utxo set", "sendrawtransaction", hexof(tx))

        self.log("testmempoolaccept: array sizes")
        assert_equal(len(node.rpc.testmempoolaccept([hexof(tx)] * 25)), 25)
        for n in (0, 26):
            assert_rpc_error(-8, "Array must contain between 1 and 25 transactions.",
                             node.rpc.testmempoolaccept, [hexof(tx)] * n)

        self.log("the fee limit at 141 vbytes: 1410000 allowed, one more refused")
        coin = wallet.spendable()[0]
        filler = [TxOut(0, bytes([0x6a, 34]) + b"\x11" * 34)]
        probe = wallet.create_tx(coins=[coin], fee=1410000, extra_outputs=filler)
        drop_outputs(wallet, probe)
        assert_equal(probe.vsize(), 141)
        res = node.rpc.testmempoolaccept([hexof(probe)])[0]
        assert_equal(list(res.keys()), ["txid", "wtxid", "allowed", "vsize", "fees"])
        assert_equal((res["allowed"], res["vsize"]), (True, 141))
        over = wallet.create_tx(coins=reuse(wallet, [coin]), fee=1410001, extra_outputs=filler)
        drop_outputs(wallet, over)
        assert_equal(node.rpc.testmempoolaccept([hexof(over)])[0]["reject-reason"], "max-fee-exceeded")
        assert_rejects_unchanged(node, -25, "Fee exceeds maximum configured by user", "sendrawtransaction", hexof(over))

        self.log("testmempoolaccept measures the sigops-adjusted size, sendrawtransaction the plain one")
        # A bare 1-of-1 multisig output counts 20 sigops: 80 * 20 / 4 = 400 vbytes.
        multisig = bytes([0x51, 33, 0x02]) + b"\x11" * 32 + bytes([0x51, 0xae])
        heavy = wallet.create_tx(coins=reuse(wallet, [coin]), fee=400 * 10000,
                                 extra_outputs=[TxOut(10000, multisig)])
        drop_outputs(wallet, heavy)
        assert heavy.vsize() < 400
        res = node.rpc.testmempoolaccept([hexof(heavy)])[0]
        assert_equal((res["allowed"], res["vsize"]), (True, 400))
        assert_rejects_unchanged(node, -25, "Fee exceeds maximum configured by user", "sendrawtransaction", hexof(heavy))

        self.log("testmempoolaccept: a failing first transaction leaves only ids on the others")
        a = wallet.create_tx(coins=reuse(wallet, [coin]), fee=10**7)
        b = wallet.create_tx(fee=1000)
        c = wallet.create_tx(coins=[wallet.coins[-2], wallet.coins[-1]], fee=1000)
        res = node.rpc.testmempoolaccept([hexof(a), hexof(b), hexof(c)])
        assert_equal(res[0]["reject-reason"], "max-fee-exceeded")
        for r in res[1:]:
            assert_equal(sorted(set(r.keys()) - {"package-error"}), ["txid", "wtxid"])
        self.log("missing inputs carry no reject-details; a single transaction no package-error")
        res = node.rpc.testmempoolaccept([hexof(c)])[0]
        assert_equal(res, {"txid": c.txid_hex(), "wtxid": wtxid(c), "allowed": False, "reject-reason": "missing-inputs"})
        drop_outputs(wallet, c)

        self.log("submitpackage: parent and child, then the same package again")
        parent = wallet.create_tx(fee=1000, outputs=2)
        child = wallet.create_tx(coins=[x for x in wallet.coins if x.txid == parent.txid()][:1], fee=1000)
        pkg = [hexof(parent), hexof(child)]
        res = node.rpc.submitpackage(pkg)
        assert_equal(list(res.keys()), ["package_msg", "tx-results", "replaced-transactions"])
        assert_equal(res["package_msg"], "success")
        assert_equal(list(res["tx-results"].keys()), [wtxid(parent), wtxid(child)])
        first = res["tx-results"][wtxid(parent)]
        assert_equal(list(first.keys()), ["txid", "vsize", "fees"])
        assert_equal(list(first["fees"].keys()), ["base", "effective-feerate", "effective-includes"])
        assert_equal(res["replaced-transactions"], [])
        again = node.rpc.submitpackage(pkg)
        assert_equal(again["package_msg"], "success")
        for r in again["tx-results"].values():
            assert_equal(list(r["fees"].keys()), ["base"])

        self.log("submitpackage refusals: sizes, topology, decoding")
        assert_rejects_unchanged(node, -8, "Array must contain between 1 and 25", "submitpackage", [])
        # 26 elements are refused before any is decoded.
        assert_rejects_unchanged(node, -8, "Array must contain between 1 and 25", "submitpackage", ["zz"] * 26)
        u1 = wallet.create_tx(fee=1000)
        u2 = wallet.create_tx(fee=1000)
        topo = "package topology disallowed. not child-with-parents or parents depend on each other."
        assert_rejects_unchanged(node, -25, topo, "submitpackage", [hexof(u1), hexof(u2)])
        p1 = wallet.create_tx(fee=1000, outputs=2)
        p1_coins = [x for x in wallet.coins if x.txid == p1.txid()]
        p2 = wallet.create_tx(coins=p1_coins[:1], fee=1000)
        kid = wallet.create_tx(coins=p1_coins[1:] + [x for x in wallet.coins if x.txid == p2.txid()], fee=1000)
        assert_rejects_unchanged(node, -25, topo, "submitpackage", [hexof(p1), hexof(p2), hexof(kid)])
        assert_rejects_unchanged(node, -22, "TX decode failed: zz Make sure the tx has at least one input.",
                                 "submitpackage", [hexof(u1), "zz"])

        self.log("a child with a missing parent; maxfeerate 0 lifts the ceiling")
        res = node.rpc.submitpackage([hexof(kid)])
        assert res["package_msg"] != "success"
        assert "error" in res["tx-results"][wtxid(kid)]
        rich = wallet.create_tx(fee=10**7)
        assert_rpc_error(-25, None, node.rpc.sendrawtransaction, hexof(rich))
        assert_equal(node.rpc.submitpackage([hexof(rich)], 0)["package_msg"], "success")

        self.log("a package whose two members replace one pool transaction lists it once")
        x, y = wallet.spendable()[:2]
        victim = wallet.create_tx(coins=[x, y], fee=1000)
        wallet.send(victim)
        bump = wallet.create_tx(coins=reuse(wallet, [x]), fee=50000)
        bump_child = wallet.create_tx(coins=[wallet.coins[-1]] + reuse(wallet, [y]), fee=50000)
        res = node.rpc.submitpackage([hexof(bump), hexof(bump_child)])
        assert_equal(res["package_msg"], "success")
        assert_equal(res["replaced-transactions"], [victim.txid_hex()])
        assert victim.txid_hex() not in node.rpc.getrawmempool()

        # Start-up refuses -privatebroadcast without Tor or I2P; an onion
        # proxy that nothing listens on makes the onion network reachable.
        self.log("-privatebroadcast: decoding first; submitpackage refused, nothing enters the pool")
        private = self.start_node(["-privatebroadcast", "-onion=127.0.0.1:9"])
        t = wallet.create_tx(fee=1000)
        assert_rejects_unchanged(private, -22, "TX decode failed.", "sendrawtransaction", "zz")
        assert_rejects_unchanged(private, -1, PRIVATE_PACKAGE_TEXT, "submitpackage", [hexof(t)])
        assert_equal(private.rpc.getrawmempool(), [])

if __name__ == "__main__":
    MempoolSubmitTest().main()
