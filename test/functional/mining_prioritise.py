#!/usr/bin/env python3
"""Fee deltas: prioritisetransaction and getprioritisedtransactions, a delta
stored before its transaction arrives, a delta that lifts a transaction over
-blockmintxfee into the next block, edge values and errors."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import TxOut
from framework.mining import OP_TRUE_DESCRIPTOR, P2WSH_OP_TRUE, OpTrueWallet, get_block
from framework.test_framework import FunctionalTest, assert_order, assert_equal, assert_rejects_unchanged

INT64_MAX = 2**63 - 1
INT64_MIN = -2**63
FEE = 1000


def ordered_keys(node):
    """The reply's member order: the client keeps the order of the text."""
    return list(node.rpc.getprioritisedtransactions().keys())


class MiningPrioritiseTest(FunctionalTest):
    def run_test(self):
        # 50 tovins per virtual byte: a transaction paying FEE stays out of blocks.
        node = self.start_node(["-blockmintxfee=0.0005"])
        wallet = OpTrueWallet(node)
        wallet.mine(110)
        assert_equal(node.rpc.getprioritisedtransactions(), {})

        self.log("a delta for an unknown transaction is listed and applied when it arrives")
        tx = wallet.create_tx(fee=FEE)
        txid = tx.txid_hex()
        assert_equal(node.rpc.prioritisetransaction(txid, 0, 5000), True)
        assert_equal(node.rpc.getprioritisedtransactions(), {txid: {"fee_delta": 5000, "in_mempool": False}})
        wallet.send(tx)
        assert_equal(node.rpc.getprioritisedtransactions(),
                     {txid: {"fee_delta": 5000, "in_mempool": True, "modified_fee": FEE + 5000}})

        self.log("a delta lifts a transaction below -blockmintxfee into the next block")
        low = wallet.create_tx(fee=FEE)
        wallet.send(low)
        [h] = wallet.mine(1)
        included = [t.txid_hex() for t in get_block(node, h).vtx[1:]]
        assert_equal(included, [txid])
        assert_equal(node.rpc.getrawmempool(), [low.txid_hex()])
        assert_equal(node.rpc.getmininginfo()["currentblocktx"], 1)
        node.rpc.prioritisetransaction(low.txid_hex(), None, 100000)
        [h] = wallet.mine(1)
        assert_equal([t.txid_hex() for t in get_block(node, h).vtx[1:]], [low.txid_hex()])
        # The block pays the fees actually paid.
        coinbase_value = get_block(node, h).vtx[0].vout[0].value
        [h0] = wallet.mine(1)
        assert_equal(coinbase_value - get_block(node, h0).vtx[0].vout[0].value, FEE)

        self.log("+1000 then -1000 removes the entry; a 0 delta leaves none")
        other = "11" * 32
        node.rpc.prioritisetransaction(other, 0, 1000)
        assert other in node.rpc.getprioritisedtransactions()
        node.rpc.prioritisetransaction(other, 0, -1000)
        assert other not in node.rpc.getprioritisedtransactions()
        node.rpc.prioritisetransaction(other, 0, 0)
        assert other not in node.rpc.getprioritisedtransactions()

        self.log("deltas saturate at the 64-bit limits")
        for delta, limit in ((INT64_MAX, INT64_MAX), (INT64_MIN, INT64_MIN)):
            key = ("22" if delta > 0 else "33") * 32
            node.rpc.prioritisetransaction(key, 0, delta)
            node.rpc.prioritisetransaction(key, 0, 1 if delta > 0 else -1)
            assert_equal(node.rpc.getprioritisedtransactions()[key]["fee_delta"], limit)

        self.log("dummy 0 and null are accepted")
        node.rpc.prioritisetransaction("44" * 32, 0, 7)
        node.rpc.prioritisetransaction("44" * 32, None, 7)
        assert_equal(node.rpc.getprioritisedtransactions()["44" * 32]["fee_delta"], 14)

        self.log("the result is ordered by the txids' stored bytes, not their hex text")
        first, second = "01" + "00" * 31, "00" * 31 + "01"
        node.rpc.prioritisetransaction(second, 0, 1)
        node.rpc.prioritisetransaction(first, 0, 1)
        keys = ordered_keys(node)
        assert keys.index(first) < keys.index(second), keys

        self.log("error rows, in the order of the checks, each changing nothing")
        before = node.rpc.getprioritisedtransactions()
        errors = [
            (-8, "txid must be of length 64 (not 3, for 'abc')", "abc", 0, 1),
            (-8, "txid must be hexadecimal string (not '%s')" % ("zz" * 32), "zz" * 32, 0, 1),
            (-1, "JSON integer out of range", "55" * 32, 0, 1.5),
            (-1, "JSON integer out of range", "55" * 32, 0, 2**63),
            (-8, "Priority is no longer supported, dummy argument to prioritisetransaction must be 0.", "55" * 32, 0.5, 1),
            (-8, "Priority is no longer supported", "55" * 32, 1, 1),
            # The fee_delta check comes before the dummy check.
            (-1, "JSON integer out of range", "55" * 32, 1, 1.5),
            (-3, None, "55" * 32, "0", 1),
        ]
        for code, message, *args in errors:
            assert_rejects_unchanged(node, code, message, "prioritisetransaction", *args)
        assert_equal(node.rpc.getprioritisedtransactions(), before)

        self.log("a pooled transaction with a dust output refuses a delta")
        self.dust_case(node, wallet)

        self.log("help texts")
        for method, parts in {
            "prioritisetransaction": ["Accepts the transaction into mined blocks at a higher (or lower) priority",
                                      "The transaction id.", "API-Compatibility for previous API. Must be zero or null.",
                                      "Returns true", "prioritisetransaction"],
            "getprioritisedtransactions": ["Returns a map of all user-created (see prioritisetransaction) fee deltas",
                                           "prioritisation keyed by txid", "transaction fee delta in tovins",
                                           "whether this transaction is currently in mempool",
                                           "modified fee in tovins. Only returned if in_mempool=true",
                                           "getprioritisedtransactions"],
        }.items():
            assert_order(node.rpc.help(method), parts)

    def dust_case(self, node, wallet):
        # A fee-free transaction with a dust output comes back into the pool
        # from a disconnected block, where fee limits do not apply.
        coin = wallet.spendable()[0]
        tx = wallet.create_tx(coins=[coin], fee=0, extra_outputs=[TxOut(0, P2WSH_OP_TRUE)])
        block = node.rpc.generateblock(OP_TRUE_DESCRIPTOR, [tx.serialize_with_witness().hex()])["hash"]
        node.rpc.invalidateblock(block)
        if tx.txid_hex() not in node.rpc.getrawmempool():
            raise AssertionError("the dust transaction did not return to the mempool")
        assert_rejects_unchanged(node, -8, "Priority is not supported for transactions with dust outputs.",
                                 "prioritisetransaction", tx.txid_hex(), 0, 1000)
        node.rpc.reconsiderblock(block)


if __name__ == "__main__":
    MiningPrioritiseTest().main()
