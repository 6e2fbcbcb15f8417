#!/usr/bin/env python3
"""The history commands over JSON-RPC on a wallet that does not broadcast:
a transaction left out of the mempool lists the mempool transactions that
spend its inputs in stored-byte order, every error row of the history,
rescan and abandon commands leaves the wallet's history, balances, coins and
locks as they were, and the client's conversion table agrees with the
server's arguments while a wallet is loaded."""

import os
import sys
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.cli import check_conversions
from framework.keys import p2pkh_address, pubkey, secret
from framework.test_framework import FunctionalTest, assert_equal, assert_rpc_error

HISTORY_COMMANDS = ("listtransactions", "listsinceblock", "gettransaction", "rescanblockchain", "abortrescan",
                    "abandontransaction")
NOT_ELIGIBLE = "Transaction not eligible for abandonment"
NO_TX = "Invalid or non-wallet transaction id"


def stored_order(txids):
    """Ids in the order of their stored bytes (the reverse of the hex)."""
    return sorted(txids, key=lambda h: bytes.fromhex(h)[::-1])


def dec(amount):
    return Decimal(str(amount)).quantize(Decimal("0.00000001"))


def wallet_state(w):
    """What a failed history command must leave alone."""
    return (w.listtransactions("*", 100000), w.getbalances(), w.listunspent(0),
            sorted((c["txid"], c["vout"]) for c in w.listlockunspent()), w.getwalletinfo()["txcount"])


class WalletHistoryErrorsTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-fallbackfee=0.0002", "-walletbroadcast=0"])
        self.node = node
        rpc = node.rpc
        rpc.createwallet("w")
        self.w = w = node.wallet("w")
        self.addr = w.getnewaddress("pay")
        rpc.generatetoaddress(103, self.addr)
        self.sink = p2pkh_address(pubkey(secret(83)))

        self.mempool_conflicts()
        self.errors_change_nothing()
        self.conversions()

    def signed(self, inputs, outputs):
        rpc = self.node.rpc
        return self.w.signrawtransactionwithwallet(rpc.createrawtransaction(inputs, outputs, 0, False))["hex"]

    def mempool_conflicts(self):
        rpc, w = self.node.rpc, self.w
        self.log("a transaction outside the mempool lists its mempool conflicts in stored-byte order")
        coins = sorted(w.listunspent(), key=lambda c: c["amount"])[:3]
        # Only the first two can fund it, so it spends both; the third stays
        # locked through the error rows.
        spare = coins[2]
        w.lockunspent(False, [{"txid": c["txid"], "vout": c["vout"]} for c in w.listunspent() if c not in coins[:2]])
        amount = dec(coins[1]["amount"]) + dec(coins[0]["amount"]) / 2
        spender = w.sendtoaddress(self.sink, str(amount))
        w.lockunspent(True)
        w.lockunspent(False, [{"txid": spare["txid"], "vout": spare["vout"]}], True)
        assert_equal(rpc.getrawmempool(), [])
        tx = w.gettransaction(spender, False, True)
        ins = [{"txid": i["txid"], "vout": i["vout"]} for i in tx["decoded"]["vin"]]
        assert_equal(len(ins), 2)
        assert_equal((tx["walletconflicts"], tx["mempoolconflicts"]), ([], []))

        values = {(c["txid"], c["vout"]): dec(c["amount"]) for c in coins[:2]}
        first = self.signed([ins[0]], [{self.sink: str(values[(ins[0]["txid"], ins[0]["vout"])] - Decimal("0.001"))}])
        first_id = rpc.decoderawtransaction(first)["txid"]
        # A second conflict whose id sorts one way by its hex and the other
        # by its bytes, so the order shows which one the wallet used.
        value = values[(ins[1]["txid"], ins[1]["vout"])] - Decimal("0.001")
        for _ in range(200):
            second = self.signed([ins[1]], [{self.sink: str(value)}])
            second_id = rpc.decoderawtransaction(second)["txid"]
            if sorted([first_id, second_id]) != stored_order([first_id, second_id]):
                break
            value -= Decimal("0.00000001")
        assert sorted([first_id, second_id]) != stored_order([first_id, second_id])
        for raw in (first, second):
            rpc.sendrawtransaction(raw)
        tx = w.gettransaction(spender)
        assert_equal(tx["mempoolconflicts"], stored_order([first_id, second_id]))
        assert_equal(tx["walletconflicts"], stored_order([first_id, second_id]))
        assert_equal((tx["trusted"], tx["confirmations"]), (False, 0))
        for txid in (first_id, second_id):
            assert_equal(w.gettransaction(txid)["mempoolconflicts"], [])
            assert_equal(w.gettransaction(txid)["walletconflicts"], [spender])
        entry = [e for e in w.listtransactions("*", 1000) if e["txid"] == spender][0]
        assert_equal(entry["mempoolconflicts"], stored_order([first_id, second_id]))
        self.spender, self.conflicts = spender, [first_id, second_id]

    def rejects_unchanged(self, code, message, method, *params):
        before = wallet_state(self.w)
        assert_rpc_error(code, message, getattr(self.w, method), *params)
        assert_equal(wallet_state(self.w), before, "after the failed %s%r" % (method, params))

    def errors_change_nothing(self):
        rpc, w = self.node.rpc, self.w
        self.log("every error row leaves history, balances, coins and locks unchanged")
        tip = rpc.getblockcount()
        unknown = "11" * 32
        rows = [
            (-8, 'Label argument must be a valid label name or "*".', "listtransactions", ""),
            (-8, "Negative count", "listtransactions", "*", -1),
            (-8, "Negative from", "listtransactions", "*", 1, -1),
            (-1, "JSON integer out of range", "listtransactions", "*", 2147483648),
            (-5, "Block not found", "listsinceblock", unknown),
            (-5, "Block not found", "listsinceblock", unknown, 0),
            (-8, "Invalid parameter", "listsinceblock", "", 0),
            (-11, "Invalid label name", "listsinceblock", "", 1, False, True, False, "*"),
            (-8, "txid must be of length 64 (not 63, for '%s')" % ("a" * 63), "gettransaction", "a" * 63),
            (-8, "txid must be of length 64 (not 65, for '%s')" % ("a" * 65), "gettransaction", "a" * 65),
            (-8, "txid must be hexadecimal string (not '%s')" % ("g" + "a" * 63), "gettransaction", "g" + "a" * 63),
            (-5, NO_TX, "gettransaction", unknown),
            (-8, "stop_height must be greater than start_height", "rescanblockchain", 6, 5),
            (-8, "Invalid start_height", "rescanblockchain", -1),
            (-8, "Invalid start_height", "rescanblockchain", tip + 1),
            (-8, "Invalid stop_height", "rescanblockchain", 0, tip + 1),
            (-5, NOT_ELIGIBLE, "abandontransaction", self.conflicts[0]),
            (-5, NOT_ELIGIBLE, "abandontransaction", rpc.getblock(rpc.getblockhash(1))["tx"][0]),
            (-5, NO_TX, "abandontransaction", unknown),
            (-8, "txid must be of length 64 (not 3, for 'abc')", "abandontransaction", "abc"),
            (-8, "txid must be hexadecimal string (not '%s')" % ("z" * 64), "abandontransaction", "z" * 64),
        ]
        for row in rows:
            self.rejects_unchanged(*row)
        before = wallet_state(w)
        assert_equal(w.abortrescan(), False)
        assert_equal(wallet_state(w), before)

        self.log("a transaction conflicted by a block cannot be abandoned")
        rpc.generatetoaddress(1, self.addr)
        assert_equal(w.gettransaction(self.spender)["confirmations"], -1)
        self.rejects_unchanged(-5, NOT_ELIGIBLE, "abandontransaction", self.spender)
        self.rejects_unchanged(-5, NOT_ELIGIBLE, "abandontransaction", self.conflicts[1])

        self.log("a locked wallet refuses a scan before reading its heights")
        w.encryptwallet("pass")
        self.rejects_unchanged(-13, "Error: Please enter the wallet passphrase with walletpassphrase first.",
                               "rescanblockchain", -1)

    def conversions(self):
        rpc = self.node.rpc
        self.log("the conversion table against the server's arguments, with a wallet loaded")
        assert_equal(rpc.listwallets(), ["w"])
        # Every row against the server's arguments; no row names a command
        # this node lacks.
        assert_equal(check_conversions(rpc), [])
        server = {(m, i, n): is_str for m, i, n, is_str in rpc.help("dump_all_command_conversions")}
        history = sorted((m, i, n, s) for (m, i, n), s in server.items() if m in HISTORY_COMMANDS)
        assert_equal(history, [
            ("abandontransaction", 0, "txid", True),
            ("gettransaction", 0, "txid", True),
            ("gettransaction", 1, "include_watchonly", False),
            ("gettransaction", 2, "verbose", False),
            ("listsinceblock", 0, "blockhash", True),
            ("listsinceblock", 1, "target_confirmations", False),
            ("listsinceblock", 2, "include_watchonly", False),
            ("listsinceblock", 3, "include_removed", False),
            ("listsinceblock", 4, "include_change", False),
            ("listsinceblock", 5, "label", True),
            ("listtransactions", 0, "label", True),
            ("listtransactions", 1, "count", False),
            ("listtransactions", 2, "skip", False),
            ("listtransactions", 3, "include_watchonly", False),
            ("rescanblockchain", 0, "start_height", False),
            ("rescanblockchain", 1, "stop_height", False),
        ])


if __name__ == "__main__":
    WalletHistoryErrorsTest().main()
