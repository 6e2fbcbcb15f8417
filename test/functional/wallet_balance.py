#!/usr/bin/env python3
"""getbalance and getbalances over one table of wallet states (coinbases,
payments from another wallet, own change with -spendzeroconfchange on and
off, spent and block-conflicted coins, a reused address), their argument
errors, the catch-up of lastprocessedblock, getreceivedbyaddress and
getreceivedbylabel, and the help texts."""

import json
import os
import sys
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import mine
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_order, assert_rpc_error

ZERO = Decimal("0")


def raw(client, method, *params):
    """(reply text, result with exact decimals) of one call."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)})
    status, text = client.post(client.path, body)
    reply = json.loads(text, parse_float=Decimal)
    assert reply.get("error") is None, reply
    return text.decode(), reply["result"]


def balances(client):
    mine_part = raw(client, "getbalances")[1]["mine"]
    return {k: Decimal(v) for k, v in mine_part.items()}


def amount(client, method, *params):
    return raw(client, method, *params)[1]


def coinbase_value(rpc, block_hash):
    return Decimal(str(rpc.getblock(block_hash, 2)["tx"][0]["vout"][0]["value"]))


class WalletBalanceTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-fallbackfee=0.0002"])
        self.node = node
        rpc = node.rpc
        rpc.createwallet("w")
        rpc.createwallet("other")
        w = node.wallet("w")
        other = node.wallet("other")
        self.w, self.other = w, other

        self.log("a mature and an immature coinbase")
        w_mined = w.getnewaddress("mined")
        first = rpc.generatetoaddress(1, w_mined)[0]
        mature = coinbase_value(rpc, first)
        self.log("a coinbase is received only with include_immature_coinbase until its 101st confirmation")
        assert_equal(amount(w, "getreceivedbyaddress", w_mined), ZERO)
        assert_equal(amount(w, "getreceivedbyaddress", w_mined, 0, True), mature)
        assert_equal(amount(w, "getreceivedbylabel", "mined", 1, True), mature)
        assert_equal(w.listreceivedbyaddress(0, False, False, w_mined), [])
        [entry] = raw(w, "listreceivedbyaddress", 0, False, False, w_mined, True)[1]
        assert_equal((entry["amount"], entry["confirmations"], entry["txids"]), (mature, 1, [rpc.getblock(first)["tx"][0]]))
        assert_equal(raw(w, "listreceivedbylabel", 1, False, False, True)[1],
                     [{"amount": mature, "confirmations": 1, "label": "mined"}])
        rpc.generatetoaddress(3, other.getnewaddress())
        mine(node, 96)
        assert_equal(amount(w, "getreceivedbyaddress", w_mined), ZERO)
        assert_equal(amount(w, "getreceivedbyaddress", w_mined, 100, True), mature)
        mine(node, 1)
        assert_equal(amount(w, "getreceivedbyaddress", w_mined, 101), mature)
        assert_equal(raw(w, "listreceivedbylabel")[1], [{"amount": mature, "confirmations": 101, "label": "mined"}])
        mine(node, 3)
        last = rpc.generatetoaddress(1, w_mined)[0]
        immature = coinbase_value(rpc, last)
        assert_equal(amount(w, "getreceivedbyaddress", w_mined, 0, True), mature + immature)
        # Out of the chain a coinbase never counts, whatever minconf.
        rpc.invalidateblock(last)
        assert_equal(amount(w, "getreceivedbyaddress", w_mined, -100, True), mature)
        assert_equal(raw(w, "listreceivedbyaddress", -100, False, False, w_mined, True)[1][0]["amount"], mature)
        rpc.reconsiderblock(last)
        assert_equal(rpc.getbestblockhash(), last)
        assert_equal(balances(w), {"trusted": mature, "untrusted_pending": ZERO, "immature": immature})
        assert_equal(amount(w, "getbalance"), mature)
        # A huge minconf never counts the immature coinbase; a negative one equals 0.
        assert_equal(amount(w, "getbalance", "*", 9999999), ZERO)
        assert_equal(amount(w, "getbalance", "*", -5), mature)
        assert_equal(amount(w, "getbalance", "*", 0, True), mature)
        assert_equal(amount(w, "getbalance", "*", 0, False), mature)

        self.log("getbalances: members and lastprocessedblock in order, on the reply text")
        text, reply = raw(w, "getbalances")
        assert_order(text, ['"mine"', '"trusted"', '"untrusted_pending"', '"immature"', '"lastprocessedblock"',
                            '"hash"', '"height"'])
        assert_equal(list(reply), ["mine", "lastprocessedblock"])
        assert_equal(list(reply["mine"]), ["trusted", "untrusted_pending", "immature"])

        self.log("the catch-up wait: a block just mined is in lastprocessedblock")
        for _ in range(5):
            block = mine(node, 1)[0]
            height = rpc.getblockcount()
            lpb = w.getbalances()["lastprocessedblock"]
            assert_equal(lpb, {"hash": block, "height": height})
        mature_now = amount(w, "getbalance")
        assert_equal(mature_now, mature)

        self.log("a payment from another wallet: untrusted while unconfirmed, trusted once mined")
        txid = other.sendtoaddress(w.getnewaddress("pay"), "1.5")
        # A mempool notice reaches the other wallets in the background.
        rpc.syncwithvalidationinterfacequeue()
        assert_equal(balances(w)["untrusted_pending"], Decimal("1.5"))
        assert_equal(amount(w, "getbalance"), mature_now)
        assert_equal(amount(w, "getbalance", "*", 0), mature_now)
        mine(node, 1)
        assert_equal(balances(w), {"trusted": mature_now + Decimal("1.5"), "untrusted_pending": ZERO,
                                   "immature": immature})
        assert_in(txid, [u["txid"] for u in w.listunspent()])

        self.log("own unconfirmed change is trusted with -spendzeroconfchange, not below minconf 1")
        before = amount(w, "getbalance")
        coins = {(u["txid"], u["vout"]): Decimal(str(u["amount"])) for u in w.listunspent()}
        spend = w.sendtoaddress(other.getnewaddress(), 10)
        after = amount(w, "getbalance")
        entry = rpc.getmempoolentry(spend)
        fee = Decimal(str(entry["fees"]["base"]))
        assert_equal(after, before - 10 - fee)
        assert_equal(amount(w, "getbalance", "*", 1), before - self.spent_input_total(coins, spend))
        assert_equal(balances(w)["untrusted_pending"], ZERO)

        self.log("with -spendzeroconfchange=0 the same change is untrusted pending")
        node.stop()
        node.start(["-fallbackfee=0.0002", "-spendzeroconfchange=0"])
        node.wait_for_rpc()
        rpc.loadwallet("w")
        rpc.loadwallet("other")
        assert_in(spend, rpc.getrawmempool())
        b = balances(w)
        assert_equal(b["trusted"] + b["untrusted_pending"], after)
        assert_equal(b["untrusted_pending"], after - (before - self.spent_input_total(coins, spend)))
        assert_equal(amount(w, "getbalance"), b["trusted"])
        node.stop()
        node.start(["-fallbackfee=0.0002"])
        node.wait_for_rpc()
        rpc.loadwallet("w")
        rpc.loadwallet("other")
        mine(node, 1)

        self.block_conflict()
        self.avoid_reuse()
        self.balance_errors()
        self.received()
        self.help_texts()

    def spent_input_total(self, coins, txid):
        """The value of the listed coins that the mempool transaction spends."""
        tx = self.node.rpc.getrawtransaction(txid, True)
        return sum((coins[(vin["txid"], vin["vout"])] for vin in tx["vin"]), ZERO)

    def block_conflict(self):
        self.log("a coin spent by a mempool transaction, then by a block-conflicted one")
        rpc, w, other = self.node.rpc, self.w, self.other
        addr = w.getnewaddress()
        funding = other.sendtoaddress(addr, 3)
        mine(self.node, 1)
        vout = [u for u in w.listunspent() if u["txid"] == funding][0]["vout"]
        before = balances(w)
        # A mempool spend of the coin to another wallet: the coin counts nowhere.
        w.lockunspent(True)
        others = [{"txid": u["txid"], "vout": u["vout"]} for u in w.listunspent() if u["txid"] != funding]
        w.lockunspent(False, others)
        spend = w.sendtoaddress(other.getnewaddress(), 1)
        w.lockunspent(True)
        fee = Decimal(str(rpc.getmempoolentry(spend)["fees"]["base"]))
        assert_equal(balances(w)["trusted"], before["trusted"] - 1 - fee)
        # A block takes a double spend of the same coin instead.
        double = rpc.createrawtransaction([{"txid": funding, "vout": vout}],
                                          [{other.getnewaddress(): "2.9999"}])
        signed = w.signrawtransactionwithwallet(double)["hex"]
        rpc.generateblock(other.getnewaddress(), [signed])
        assert spend not in rpc.getrawmempool()
        # The conflicted spend and its change count nowhere, nor does the coin.
        assert_equal(balances(w)["trusted"], before["trusted"] - 3)
        assert_equal(balances(w)["untrusted_pending"], ZERO)
        mine(self.node, 1)

    def avoid_reuse(self):
        self.log("avoid_reuse: used holds what sits on a spent-from address")
        rpc, w, other = self.node.rpc, self.w, self.other
        rpc.createwallet("r", False, False, "", True)
        r = self.node.wallet("r")
        assert_equal(list(r.getbalances()["mine"]), ["trusted", "untrusted_pending", "immature", "used"])
        assert_equal(Decimal(str(r.getbalances()["mine"]["used"])), ZERO)
        addr = r.getnewaddress()
        w.sendtoaddress(addr, 1)
        w.sendtoaddress(addr, 3)
        mine(self.node, 1)
        big = [{"txid": u["txid"], "vout": u["vout"]} for u in r.listunspent() if u["amount"] == 3]
        r.lockunspent(False, big)
        r.sendtoaddress(other.getnewaddress(), "0.5", None, None, False, None, None, None, False)
        r.lockunspent(True, big)
        mine(self.node, 1)
        left = [u for u in r.listunspent() if u.get("address") == addr]
        assert_equal(len(left), 1)
        assert_equal(left[0]["reused"], True)
        assert all("reused" in u for u in r.listunspent(0)), r.listunspent(0)
        value = Decimal(str(left[0]["amount"]))
        b = balances(r)
        assert_equal(b["used"], value)
        assert_equal(amount(r, "getbalance"), b["trusted"])
        assert_equal(amount(r, "getbalance", "*", 0, False, False), b["trusted"] + value)
        assert_equal(amount(r, "getbalance", "*", 0, False, True), b["trusted"])
        # Without the flag, getbalances has no "used" and listunspent no "reused".
        assert "used" not in w.getbalances()["mine"]
        assert all("reused" not in u for u in w.listunspent())

    def balance_errors(self):
        self.log("getbalance errors leave the wallet as it was")
        w = self.w
        state = lambda: (w.getbalances(), w.listunspent(), w.listlockunspent())
        before = state()
        dummy = 'dummy first argument must be excluded or set to "*".'
        assert_equal(amount(w, "getbalance", "*"), amount(w, "getbalance"))
        for bad in ["", "**", "x"]:
            assert_rpc_error(-32, dummy, w.getbalance, bad)
        assert_rpc_error(-4, 'wallet does not have the "avoid reuse" feature enabled', w.getbalance, "*", 0, False,
                         True)
        assert_rpc_error(-3, None, w.getbalance, "*", "1")
        assert_equal(state(), before)

    def received(self):
        self.log("getreceivedbyaddress and getreceivedbylabel")
        node, rpc, other = self.node, self.node.rpc, self.other
        rpc.createwallet("rx")
        rx = node.wallet("rx")
        a1 = rx.getnewaddress("lab")
        a2 = rx.getnewaddress("lab")
        fresh = rx.getnewaddress()
        foreign = other.getnewaddress()
        rx.setlabel(foreign, "theirs")
        state = lambda: (rx.getbalances(), rx.listunspent(), rx.listlockunspent())
        before = state()
        for method, arg, code, message in [
                ("getreceivedbyaddress", foreign, -4, "Address not found in wallet"),
                ("getreceivedbyaddress", "notanaddress", -5, "Invalid Veltrix address"),
                ("getreceivedbylabel", "theirs", -4, "Address not found in wallet"),
                ("getreceivedbylabel", "nolabel", -4, "Label not found in wallet"),
                ("getreceivedbylabel", "*", -11, "Invalid label name")]:
            assert_rpc_error(code, message, getattr(rx, method), arg)
        assert_equal(state(), before)
        assert_equal(amount(rx, "getreceivedbyaddress", fresh), ZERO)

        # Two outputs of one transaction to a1, one to a2.
        other.sendmany("", {a1: 1, a2: 2})
        other.sendtoaddress(a1, "0.25")
        rpc.syncwithvalidationinterfacequeue()
        assert_equal(amount(rx, "getreceivedbyaddress", a1), ZERO)
        assert_equal(amount(rx, "getreceivedbyaddress", a1, 0), Decimal("1.25"))
        mine(node, 1)
        assert_equal(amount(rx, "getreceivedbyaddress", a1), Decimal("1.25"))
        assert_equal(amount(rx, "getreceivedbylabel", "lab"), Decimal("3.25"))
        assert_equal(amount(rx, "getreceivedbylabel", ""), ZERO)
        # Spending the coins again leaves the totals.
        rx.sendtoaddress(other.getnewaddress(), 3, None, None, True)
        mine(node, 1)
        assert_equal(amount(rx, "getreceivedbylabel", "lab"), Decimal("3.25"))
        assert_equal(amount(rx, "getreceivedbyaddress", a2), Decimal("2"))
        # The default label sums its own addresses only.
        other.sendtoaddress(fresh, "0.5")
        mine(node, 1)
        assert_equal(amount(rx, "getreceivedbylabel", ""), Decimal("0.5"))

        self.log("minconf 0 counts a receipt outside the mempool")
        node.stop()
        node.start(["-fallbackfee=0.0002", "-walletbroadcast=0"])
        node.wait_for_rpc()
        for name in ["w", "other", "r", "rx"]:
            rpc.loadwallet(name)
        quiet = rx.getnewaddress("quiet")
        # rx pays itself; the transaction stays out of the mempool.
        own = rx.sendtoaddress(quiet, "0.3")
        assert own not in rpc.getrawmempool()
        assert_equal(amount(rx, "getreceivedbyaddress", quiet), ZERO)
        assert_equal(amount(rx, "getreceivedbyaddress", quiet, 0), Decimal("0.3"))
        node.stop()
        node.start(["-fallbackfee=0.0002"])
        node.wait_for_rpc()
        for name in ["w", "other", "r", "rx"]:
            rpc.loadwallet(name)

    def help_texts(self):
        self.log("help lists the commands under wallet; each help in order")
        rpc = self.node.rpc
        listing = rpc.help()
        wallet_part = listing[listing.index("== Wallet =="):]
        for name in ["getbalance", "getbalances", "getreceivedbyaddress", "getreceivedbylabel", "listlockunspent",
                     "listreceivedbyaddress", "listreceivedbylabel", "listunspent", "lockunspent"]:
            assert_in("\n" + name, wallet_part)
        assert_order(rpc.help("getbalance"), [
            "getbalance ( \"dummy\" minconf include_watchonly avoid_reuse )",
            "Returns the total available balance.",
            "thus affected by options which limit spendability such as -spendzeroconfchange.",
            "Arguments:", "1. dummy", "Remains for backward compatibility. Must be excluded or set to \"*\".",
            "2. minconf", "(numeric, optional, default=0)", "3. include_watchonly", "No longer used",
            "4. avoid_reuse", "(boolean, optional, default=true)", "Result:", "n    (numeric)",
            "Examples:", "> veltrix-cli getbalance", "> veltrix-cli getbalance \"*\" 6"])
        assert_order(rpc.help("getbalances"), [
            "getbalances", "Returns an object with all balances in VTR.", "Result:", "\"mine\" : {",
            "\"trusted\" : n,", "\"untrusted_pending\" : n,", "\"immature\" : n,", "\"used\" : n ",
            "\"lastprocessedblock\" : {", "\"hash\" : \"hex\",", "\"height\" : n", "Examples:",
            "> veltrix-cli getbalances"])
        assert_order(rpc.help("getreceivedbylabel"), [
            "getreceivedbylabel \"label\" ( minconf include_immature_coinbase )",
            "Returns the total amount received by addresses with <label>", "1. label", "2. minconf",
            "(numeric, optional, default=1)", "3. include_immature_coinbase", "Result:", "Examples:"])
        assert_order(rpc.help("getreceivedbyaddress"), [
            "getreceivedbyaddress \"address\" ( minconf include_immature_coinbase )",
            "Returns the total amount received by the given address", "1. address", "2. minconf",
            "3. include_immature_coinbase", "Result:", "Examples:"])


if __name__ == "__main__":
    WalletBalanceTest().main()
