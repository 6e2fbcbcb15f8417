#!/usr/bin/env python3
"""sendtoaddress and sendmany against a real node: what reaches the mempool,
fee rates and replaceability on the signed result, subtract-fee, the stored
comments, avoid_reuse, which of two errors wins, the help texts, and four
threads sending from one wallet at once."""

import os
import re
import sys
import threading
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import mine
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_order, assert_rpc_error

FEE_REASONS = {"None", "Half Target 60% Threshold", "Target 85% Threshold", "Double Target 95% Threshold",
               "Conservative Double Target longer horizon", "Mempool Min Fee", "Fallback fee",
               "Minimum Required Fee"}
ESTIMATE_MODE_TEXT = (
    "The fee estimate mode, must be one of (case insensitive):\n"
    "unset, economical, conservative \n"
    "unset means no mode set (economical mode is used if the transaction is replaceable;\n"
    "otherwise, conservative mode is used). \n"
    "economical estimates use a shorter time horizon, making them more\n"
    "responsive to short-term drops in the prevailing fee market. This mode\n"
    "potentially returns a lower fee rate estimate.\n"
    "conservative estimates use a longer time horizon, making them\n"
    "less responsive to short-term drops in the prevailing fee market. This mode\n"
    "potentially returns a higher fee rate estimate.\n")
TOV = Decimal("0.00000001")


def D(value):
    return Decimal(str(value))


def outputs_to(tx, address):
    return [dict(o, value=D(o["value"])) for o in tx["vout"] if o["scriptPubKey"].get("address") == address]


class WalletSendTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-fallbackfee=0.0002"])
        self.node = node
        rpc = node.rpc
        rpc.createwallet("w")
        rpc.createwallet("other")
        self.w = node.wallet("w")
        self.other = node.wallet("other")
        # Twelve mature coinbases of the wallet, then maturity.
        funding = self.w.getnewaddress()
        rpc.generatetoaddress(12, funding)
        mine(node, 101)

        self.basics()
        self.fee_rates()
        self.subtract_fee()
        self.comments_and_reuse()
        self.error_orders()
        self.help_texts()
        self.concurrent()
        self.groupings(funding)

    def mempool_tx(self, txid):
        assert_in(txid, self.node.rpc.getrawmempool())
        return self.node.rpc.getrawtransaction(txid, True)

    def basics(self):
        self.log("sendtoaddress pays the address; verbose gives exactly txid and fee_reason")
        dest = self.other.getnewaddress()
        txid = self.w.sendtoaddress(dest, 0.1)
        assert_equal(len(txid), 64)
        assert_equal([o["value"] for o in outputs_to(self.mempool_tx(txid), dest)], [Decimal("0.1")])
        reply = self.w.sendtoaddress(dest, "0.2", None, None, None, None, None, None, None, None, True)
        assert_equal(sorted(reply), ["fee_reason", "txid"])
        assert_in(reply["fee_reason"], FEE_REASONS)
        assert_equal(reply["fee_reason"], "Fallback fee")
        self.mempool_tx(reply["txid"])

        self.log("sendmany: the dummy may be empty or null; minconf changes nothing")
        a, b = self.other.getnewaddress(), self.other.getnewaddress()
        for dummy, minconf in (("", None), (None, 6), ("", 0)):
            txid = self.w.sendmany(dummy, {a: 0.01, b: "0.02"}, minconf)
            tx = self.mempool_tx(txid)
            assert_equal([o["value"] for o in outputs_to(tx, a) + outputs_to(tx, b)],
                         [Decimal("0.01"), Decimal("0.02")])
        reply = self.w.sendmany("", {a: 0.01}, None, None, None, None, None, None, None, True)
        assert_equal(sorted(reply), ["fee_reason", "txid"])
        self.node.rpc.generatetoaddress(1, self.w.getnewaddress())

    def fee_of(self, txid):
        entry = self.node.rpc.getmempoolentry(txid)
        return D(entry["fees"]["base"]), entry["vsize"]

    def fee_rates(self):
        self.log("fee_rate 1.5 tov/vB on the signed result, within one vbyte per input; sequences")
        dest = self.other.getnewaddress()
        txid = self.w.sendtoaddress(dest, 1, None, None, None, None, None, None, None, 1.5)
        fee, vsize = self.fee_of(txid)
        tx = self.mempool_tx(txid)
        n_in = len(tx["vin"])
        fee_tov = fee / TOV
        assert fee_tov >= Decimal("1.5") * vsize, (fee_tov, vsize)
        assert fee_tov <= Decimal("1.5") * (vsize + n_in) + 1, (fee_tov, vsize, n_in)
        assert_equal({i["sequence"] for i in tx["vin"]}, {0xfffffffd})
        txid = self.w.sendtoaddress(dest, 1, None, None, None, False, None, None, None, 2)
        assert_equal({i["sequence"] for i in self.mempool_tx(txid)["vin"]}, {0xfffffffe})
        txid = self.w.sendmany("", {dest: 1}, None, None, None, None, None, None, "3.0")
        fee, vsize = self.fee_of(txid)
        assert fee / TOV >= 3 * vsize

        self.log("the send commands keep the wallet minimum: 0.5 tov/vB is refused")
        assert_rpc_error(-6, "Fee rate (0.500 tov/vB) is lower than the minimum fee rate setting (1.000 tov/vB)",
                         self.w.sendtoaddress, dest, 1, None, None, None, None, None, None, None, 0.5)
        assert_rpc_error(-6, "Fee rate (0.500 tov/vB) is lower than the minimum fee rate setting (1.000 tov/vB)",
                         self.w.sendmany, "", {dest: 1}, None, None, None, None, None, None, 0.5)

        self.log("estimate mode and conf_target with and without fee_rate")
        cases = [
            # (conf_target, estimate_mode, fee_rate, error or None)
            (None, "unset", 2, None),
            (None, "UNSET", 2, (-8, "Cannot specify both estimate_mode and fee_rate")),
            (None, "economical", 2, (-8, "Cannot specify both estimate_mode and fee_rate")),
            (6, "economical", 2, (-8, "Cannot specify both conf_target and fee_rate.")),
            (0, None, None, (-8, "Invalid conf_target, must be between 1 and 1008")),
            (1009, None, None, (-8, "Invalid conf_target, must be between 1 and 1008")),
            (None, "bogus", None, (-8, 'Invalid estimate_mode parameter, must be one of: "unset", "economical", '
                                       '"conservative"')),
            (None, "UNSET", None, None),
            (6, "ECONOMICAL", None, None),
            (None, None, 1.0005, (-3, "Invalid amount")),
            (None, None, -1, (-3, "Amount out of range")),
        ]
        for conf_target, mode, rate, error in cases:
            args = [dest, 0.001, None, None, None, None, conf_target, mode, None, rate]
            if error:
                assert_rpc_error(error[0], error[1], self.w.sendtoaddress, *args)
            else:
                self.mempool_tx(self.w.sendtoaddress(*args))
        self.node.rpc.generatetoaddress(1, self.w.getnewaddress())

    def subtract_fee(self):
        self.log("subtractfeefromamount: the recipient bears the fee")
        dest = self.other.getnewaddress()
        txid = self.w.sendtoaddress(dest, 1, None, None, True)
        fee, _ = self.fee_of(txid)
        assert_equal([o["value"] for o in outputs_to(self.mempool_tx(txid), dest)], [1 - fee])

        self.log("sendmany subtractfeefrom: shared equally, the flags follow their recipients")
        a, b, c = (self.other.getnewaddress() for _ in range(3))
        for _ in range(4):
            txid = self.w.sendmany("", {a: 1, b: 2, c: 3}, None, None, [c, a])
            tx = self.mempool_tx(txid)
            fee, _ = self.fee_of(txid)
            got_a, got_b, got_c = (outputs_to(tx, x)[0]["value"] for x in (a, b, c))
            assert_equal(got_b, Decimal(2))
            assert_equal(got_a + got_c + fee, Decimal(4))
            # Equal shares; the first output that pays takes the odd tovin.
            assert abs((1 - got_a) - (3 - got_c)) <= TOV, (got_a, got_c, fee)
        self.node.rpc.generatetoaddress(1, self.w.getnewaddress())

    def comments_and_reuse(self):
        self.log("comment and comment_to are stored in the wallet only when not empty")
        dest = self.other.getnewaddress()
        # Read back through the node's own wallet file is not available yet;
        # the in-process unit test reads the values. Here they must not fail.
        self.mempool_tx(self.w.sendtoaddress(dest, 0.01, "", "to someone"))
        self.mempool_tx(self.w.sendmany("", {dest: 0.01}, None, "for coffee"))

        self.log("avoid_reuse: -4 on a wallet without the flag, even when it is locked")
        rpc = self.node.rpc
        rpc.createwallet("locked", False, False, "pass")
        locked = self.node.wallet("locked")
        assert_rpc_error(-4, 'wallet does not have the "avoid reuse" feature enabled',
                         locked.sendtoaddress, dest, 1, None, None, None, None, None, None, True)
        assert_rpc_error(-13, None, locked.sendtoaddress, dest, 1)

        self.log("avoid_reuse on a wallet with the flag leaves the coin of a used address alone")
        rpc.createwallet("reuse", False, False, "", True)
        reuse = self.node.wallet("reuse")
        used = reuse.getnewaddress()
        self.w.sendtoaddress(used, 5)
        rpc.generatetoaddress(1, self.w.getnewaddress())
        # Spend from `used`; its change is clean, a new payment to it is not.
        txid = reuse.sendtoaddress(self.other.getnewaddress(), 4.9, None, None, None, None, None, None, False)
        self.mempool_tx(txid)
        rpc.generatetoaddress(1, self.w.getnewaddress())
        dirty_txid = self.w.sendtoaddress(used, 1)
        rpc.generatetoaddress(1, self.w.getnewaddress())
        dirty = {(dirty_txid, n) for n, o in enumerate(rpc.getblock(rpc.getbestblockhash(), 2)["tx"][1]["vout"])
                 if o["scriptPubKey"].get("address") == used}
        assert_equal(len(dirty), 1)
        txid = reuse.sendtoaddress(self.other.getnewaddress(), 0.05)
        inputs = {(i["txid"], i["vout"]) for i in self.mempool_tx(txid)["vin"]}
        assert not inputs & dirty, (inputs, dirty)
        rpc.generatetoaddress(1, self.w.getnewaddress())

    def error_orders(self):
        self.log("sendtoaddress: which of two errors wins")
        rpc = self.node.rpc
        good = self.other.getnewaddress()
        rpc.createwallet("nokeys", True)
        rpc.createwallet("enc", False, False, "pass")
        nokeys = self.node.wallet("nokeys")
        enc = self.node.wallet("enc")
        rows = [
            # (wallet, args, code, message)
            (rpc, [good, 1, None, None, None, None, None, None, True], -19, "Multiple wallets are loaded"),
            (self.node.wallet("none"), [good, 1], -18, "Requested wallet does not exist or is not loaded"),
            (enc, [good, -1, None, None, None, None, None, None, True], -4, "wallet does not have the"),
            (enc, ["bad", -1, None, None, None, None, 0], -8, "Invalid conf_target"),
            (enc, ["bad", -1], -13, None),
            (self.w, ["bad", -1], -3, "Amount out of range"),
            (self.w, ["bad", "0.000000001"], -3, "Invalid amount"),
            (self.w, ["bad", 21000001], -3, "Amount out of range"),
            (self.w, ["bad", 1], -5, "Invalid Veltrix address: bad"),
            (nokeys, [good, 1], -4, "Error: Private keys are disabled for this wallet"),
            (self.w, [good, 1000000], -6, "Insufficient funds"),
        ]
        for client, args, code, message in rows:
            assert_rpc_error(code, message, client.sendtoaddress, *args)
        assert_rpc_error(-3, "Amount is not a number or string", rpc.call_path, "/wallet/w", "sendtoaddress",
                         good, {"x": 1})

        self.log("sendmany: which of two errors wins")
        a = self.other.getnewaddress()
        rows = [
            (self.w, ["x", {a: 1}], -8, 'Dummy value must be set to ""'),
            (self.w, ["x", {"bad": -1}, None, None, [5], None, 0], -8, 'Dummy value must be set to ""'),
            (self.w, ["", {"bad": -1}, None, None, [5], None, 0], -8, "Invalid conf_target"),
            (self.w, ["", {"bad": -1}, None, None, [5]], -8,
             "Invalid parameter 'subtract fee from output', position too large: 5"),
            (self.w, ["", {"bad": -1}, None, None, ["nope"]], -8,
             "Invalid parameter 'subtract fee from output', destination nope not found in tx outputs"),
            (self.w, ["", {a: 1}, None, None, [0, a]], -8,
             "Invalid parameter 'subtract fee from output', duplicated position: 0"),
            (self.w, ["", {a: 1}, None, None, [True]], -8,
             "Invalid parameter 'subtract fee from output', invalid value type: bool"),
            (enc, ["", {"bad": -1}], -3, "Amount out of range"),
            (enc, ["", {"bad": 1}], -5, "Invalid Veltrix address: bad"),
            (enc, ["", {a: 1}], -13, None),
            (nokeys, ["", {a: 1}], -4, "Error: Private keys are disabled for this wallet"),
            (self.w, ["", {a: 1000000}], -6, "Insufficient funds"),
        ]
        for client, args, code, message in rows:
            assert_rpc_error(code, message, client.sendmany, *args)
        # The same address twice: two keys of one JSON object.
        body = '{"method": "sendmany", "params": ["", {"%s": 1, "%s": 2}], "id": 1}' % (a, a)
        status, reply = rpc.post("/wallet/w", body)
        assert_in("Invalid parameter, duplicated address: " + a, reply if isinstance(reply, str) else str(reply))
        for name in ("nokeys", "enc"):
            rpc.unloadwallet(name)

    def help_texts(self):
        self.log("help: arguments in order, the passphrase note, the estimate-mode text, examples")
        h = self.node.rpc.help("sendtoaddress")
        assert h.startswith('sendtoaddress "address" amount ( "comment" "comment_to" subtractfeefromamount '
                            'replaceable conf_target "estimate_mode" avoid_reuse fee_rate verbose )\n'), h[:200]
        assert_order(h, ["Send an amount to a given address.",
                         "Requires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.",
                         "1. address", "2. amount", "3. comment", "4. comment_to", "5. subtractfeefromamount",
                         "6. replaceable", "7. conf_target", "8. estimate_mode", "9. avoid_reuse",
                         "10. fee_rate", "Specify a fee rate in tov/vB.", "11. verbose",
                         "Result (if verbose is not set or set to false):",
                         "Result (if verbose is set to true):", "Examples:", "Send 0.1 VTR",
                         "with a fee rate of 1.1 tov/vB", "-named sendtoaddress", "fee_rate=25",
                         "verbose=true"])
        flat = re.sub(r"\n +", "\n", h)
        assert_in(ESTIMATE_MODE_TEXT, flat)
        a = '"vtr1q5d8c858dx8uqtdq3c72mkewrw5xlmx3zr8lz62"'
        cli = "> veltrix-cli "
        examples = (
            "Examples:\n\nSend 0.1 VTR\n"
            f"{cli}sendtoaddress {a} 0.1\n"
            "\nSend 0.1 VTR with a confirmation target of 6 blocks in economical fee estimate mode using "
            "positional arguments\n"
            f"{cli}sendtoaddress {a} 0.1 \"donation\" \"sean's outpost\" false true 6 economical\n"
            "\nSend 0.1 VTR with a fee rate of 1.1 tov/vB, subtract fee from amount, BIP125-replaceable, using "
            "positional arguments\n"
            f"{cli}sendtoaddress {a} 0.1 \"drinks\" \"room77\" true true null \"unset\" null 1.1\n"
            "\nSend 0.2 VTR with a confirmation target of 6 blocks in economical fee estimate mode using named "
            "arguments\n"
            f"{cli}-named sendtoaddress address={a} amount=0.2 conf_target=6 estimate_mode=\"economical\"\n"
            "\nSend 0.5 VTR with a fee rate of 25 tov/vB using named arguments\n"
            f"{cli}-named sendtoaddress address={a} amount=0.5 fee_rate=25\n"
            f"{cli}-named sendtoaddress address={a} amount=0.5 fee_rate=25 subtractfeefromamount=false "
            "replaceable=true avoid_reuse=true comment=\"2 pizzas\" comment_to=\"jeremy\" verbose=true\n")
        assert h.endswith(examples), h[h.find("Examples:"):]
        m = self.node.rpc.help("sendmany")
        assert m.startswith('sendmany ( "" ) {"address":amount,...} ( minconf "comment" ["address",...] replaceable '
                            'conf_target "estimate_mode" fee_rate verbose )\n'), m[:200]
        assert_order(m, ["Send multiple times. Amounts are double-precision floating point numbers.",
                         "Requires wallet passphrase", "1. dummy",
                         '(string, optional, default="\\"\\"") Must be set to "" for backwards compatibility.',
                         "2. amounts", "3. minconf",
                         "4. comment", "5. subtractfeefrom", "6. replaceable", "7. conf_target",
                         "8. estimate_mode", "9. fee_rate", "10. verbose", "As a JSON-RPC call"])
        assert_equal(m.count("\n10. "), 1)
        assert_equal(h.count("\n12. "), 0)

    def concurrent(self):
        self.log("four threads send from one wallet at once: all accepted, no coin spent twice")
        rpc = self.node.rpc
        rpc.generatetoaddress(1, self.w.getnewaddress())
        dest = self.other.getnewaddress()
        txids, errors = [], []

        def worker():
            client = self.node.wallet("w")
            for _ in range(5):
                try:
                    txids.append(client.sendtoaddress(dest, 0.01))
                except RPCError as e:  # pragma: no cover - reported below
                    errors.append(e.error)

        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert_equal(errors, [])
        assert_equal(len(txids), 20)
        pool = set(rpc.getrawmempool())
        spent = []
        for txid in txids:
            assert_in(txid, pool)
            spent += [(i["txid"], i["vout"]) for i in rpc.getrawtransaction(txid, True)["vin"]]
        assert_equal(len(spent), len(set(spent)))
        rpc.generatetoaddress(1, self.w.getnewaddress())

    def groupings(self, funding):
        self.log("listaddressgroupings links addresses spent together with their change")
        groups = self.w.listaddressgroupings()
        linked = [g for g in groups if len(g) > 1]
        assert linked, groups
        assert any(funding in [m[0] for m in g] for g in linked), groups


if __name__ == "__main__":
    WalletSendTest().main()
