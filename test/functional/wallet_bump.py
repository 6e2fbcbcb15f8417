#!/usr/bin/env python3
"""bumpfee and psbtbumpfee over JSON-RPC: a replaceable wallet send replaced
by a higher fee, signed and committed or returned as a PSBT, the option
table, the fee bumper's refusals under their codes, the help texts, and
SIGKILL right after a bump, after which only the replacement comes back."""

import json
import os
import re
import sys
import time
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import p2pkh_address, pubkey, secret, wif
from framework.mining import mine
from framework.node import RPCError
from framework.util import wait_until
from framework.test_framework import FunctionalTest, assert_equal, assert_rpc_error

LOCKED = "Error: Please enter the wallet passphrase with walletpassphrase first."
INCOMPATIBLE = ("The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new "
                "set of outputs, or designate a change output to be recycled.")


def D(value):
    return Decimal(str(value))


def member_names(client, method, *params):
    status, raw = client.post(client.path, json.dumps({"id": 1, "method": method, "params": list(params)}))
    reply = dict(json.loads(raw, object_pairs_hook=lambda pairs: pairs))
    if reply.get("error"):
        raise RPCError(dict(reply["error"]), status)
    return [k for k, _ in reply["result"]]


class WalletBumpTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-fallbackfee=0.0002"])
        self.node = node
        node.rpc.createwallet("w")
        self.w = node.wallet("w")
        self.coins = []
        for _ in range(9):
            addr = self.w.getnewaddress()
            block = node.rpc.getblock(node.rpc.generatetoaddress(1, addr)[0], 2)
            tx = block["tx"][0]
            out = [o for o in tx["vout"] if o["scriptPubKey"].get("address") == addr][0]
            self.coins.append({"txid": tx["txid"], "vout": out["n"], "value": out["value"]})
        mine(node, 100)
        self.sink = p2pkh_address(pubkey(secret(99)))
        self.bump()
        self.psbt_bump()
        self.option_table()
        self.refusal_cases()
        self.help_texts()
        self.killed_after_bump()

    def send(self, fee=Decimal("0.0001"), coin=None):
        """A replaceable send of one of the wallet's coins (or of coin) with
        change at output 1, in the mempool."""
        coin = coin or self.coins.pop()
        change = self.node.wallet("w").getrawchangeaddress()
        raw = self.node.rpc.createrawtransaction(
            [{"txid": coin["txid"], "vout": coin["vout"], "sequence": 0xFFFFFFFD}],
            [{self.sink: 1}, {change: str(D(coin["value"]) - 1 - fee)}])
        signed = self.node.wallet("w").signrawtransactionwithwallet(raw)
        assert_equal(signed["complete"], True)
        return self.node.rpc.sendrawtransaction(signed["hex"])

    def bump(self):
        rpc, w = self.node.rpc, self.w
        self.log("bumpfee replaces a replaceable send; only the replacement stays in the mempool")
        txid = self.send()
        assert_equal(member_names(w, "bumpfee", txid), ["txid", "origfee", "fee", "errors"])
        new = rpc.getrawmempool()
        assert_equal(len(new), 1)
        assert txid not in new
        entry = rpc.getmempoolentry(new[0])
        result_fee = D(entry["fees"]["base"])
        assert result_fee > Decimal("0.0001"), result_fee
        incremental = D(rpc.getnetworkinfo()["incrementalfee"])
        assert result_fee >= Decimal("0.0001") + incremental * entry["vsize"] / 1000, (result_fee, entry["vsize"])
        self.bumped = txid
        self.replacement = new[0]

        self.log("bumpfee of the bumped transaction again is refused; a mined one too")
        assert_rpc_error(-4, "Cannot bump transaction %s which was already bumped by transaction %s"
                         % (txid, self.replacement), w.bumpfee, txid)
        tx = rpc.getrawtransaction(self.replacement, True)
        mine(self.node, 1)
        # Its inputs are gone from the chain state: that is reported before
        # the depth is looked at, as an unspecified failure.
        assert_rpc_error(-1, "%s:%d is already spent" % (tx["vin"][0]["txid"], tx["vin"][0]["vout"]),
                         w.bumpfee, self.replacement)

    def psbt_bump(self):
        rpc, w = self.node.rpc, self.w
        self.log("psbtbumpfee returns a PSBT and changes nothing; signed and sent it replaces the original")
        txid = self.send()
        result = w.psbtbumpfee(txid)
        assert_equal(sorted(result), ["errors", "fee", "origfee", "psbt"])
        assert_equal(member_names(w, "psbtbumpfee", txid), ["psbt", "origfee", "fee", "errors"])
        assert result["origfee"] < result["fee"]
        assert_equal(result["errors"], [])
        assert_equal(rpc.getrawmempool(), [txid])
        processed = w.walletprocesspsbt(result["psbt"])
        assert_equal(processed["complete"], True)
        new = rpc.sendrawtransaction(processed["hex"])
        assert_equal(rpc.getrawmempool(), [new])
        mine(self.node, 1)

    def option_table(self):
        rpc, w = self.node.rpc, self.w
        self.log("the option table")
        txid = self.send()
        assert_rpc_error(-8, "confTarget and conf_target options should not both be set. Use conf_target "
                         "(confTarget is deprecated).", w.psbtbumpfee, txid, {"confTarget": 3, "conf_target": 3})
        assert_rpc_error(-8, "Invalid conf_target, must be between 1 and ", w.psbtbumpfee, txid, {"confTarget": 0})
        w.psbtbumpfee(txid, {"confTarget": 3})
        assert_rpc_error(-3, "Unexpected key feeRate", w.psbtbumpfee, txid, {"feeRate": 1})
        for replaceable, sequence in ((None, 0xFFFFFFFD), (False, 0xFFFFFFFE)):
            options = {} if replaceable is None else {"replaceable": replaceable}
            psbt = w.psbtbumpfee(txid, options)["psbt"]
            assert_equal([i["sequence"] for i in rpc.decodepsbt(psbt)["tx"]["vin"]], [sequence])
        assert_rpc_error(-8, "Invalid parameter, output argument cannot be an empty array",
                         w.psbtbumpfee, txid, {"outputs": []})
        assert_rpc_error(-8, INCOMPATIBLE, w.psbtbumpfee, txid,
                         {"outputs": [{self.sink: 1}], "original_change_index": 1})
        def payees(options):
            # Where the change lands is chosen at random: compare the set.
            vout = rpc.decodepsbt(w.psbtbumpfee(txid, options)["psbt"])["tx"]["vout"]
            return sorted((o["scriptPubKey"]["hex"], o["value"]) for o in vout)
        assert_equal(payees({"outputs": {}}), payees({}))
        assert_rpc_error(-1, "JSON integer out of range", w.psbtbumpfee, txid, {"original_change_index": -1})
        assert_rpc_error(-8, "Cannot specify both conf_target and fee_rate", w.psbtbumpfee, txid,
                         {"conf_target": 2, "fee_rate": 5})
        assert_equal(rpc.getrawmempool(), [txid])
        self.pending = txid

    def refusal_cases(self):
        rpc, w = self.node.rpc, self.w
        self.log("the fee bumper's refusals under their codes")
        txid = self.pending
        assert_rpc_error(-5, "Invalid or non-wallet transaction id", w.bumpfee, "%064x" % 5)
        assert_rpc_error(-8, "Insufficient total fee", w.bumpfee, txid, {"fee_rate": 1})
        assert_rpc_error(-4, "Specified or calculated fee", w.bumpfee, txid, {"fee_rate": 100000})
        # A child spending the change, known to the wallet.
        tx = rpc.decoderawtransaction(rpc.getrawtransaction(txid))
        change = [o for o in tx["vout"] if o["scriptPubKey"].get("address") != self.sink][0]
        child = rpc.createrawtransaction([{"txid": txid, "vout": change["n"]}],
                                         [{self.sink: str(D(change["value"]) - Decimal("0.001"))}])
        rpc.sendrawtransaction(w.signrawtransactionwithwallet(child)["hex"])
        assert_rpc_error(-8, "Transaction has descendants in the wallet", w.bumpfee, txid)
        # A child the wallet does not know: the payee spends its output.
        other = self.send()
        sink_script = rpc.validateaddress(self.sink)["scriptPubKey"]
        spend = rpc.createrawtransaction([{"txid": other, "vout": 0}], [{self.sink: "0.999"}])
        signed = rpc.signrawtransactionwithkey(spend, [wif(secret(99))],
                                               [{"txid": other, "vout": 0, "scriptPubKey": sink_script, "amount": 1}])
        assert_equal(signed["complete"], True)
        rpc.sendrawtransaction(signed["hex"])
        assert_rpc_error(-8, "Transaction has descendants in the mempool", w.bumpfee, other)
        assert_rpc_error(-8, "Transaction has descendants in the mempool", w.psbtbumpfee, other)

        self.log("keys disabled: bumpfee points to psbtbumpfee, which proceeds; a locked wallet refuses first")
        rpc.createwallet("nokeys", True)
        nokeys = self.node.wallet("nokeys")
        assert_rpc_error(-4, "bumpfee is not available with wallets that have private keys disabled. Use "
                         "psbtbumpfee instead.", nokeys.bumpfee, txid)
        assert_rpc_error(-5, "Invalid or non-wallet transaction id", nokeys.psbtbumpfee, txid)
        rpc.createwallet("enc", False, False, "pass phrase")
        enc = self.node.wallet("enc")
        for method in (enc.bumpfee, enc.psbtbumpfee):
            assert_rpc_error(-13, LOCKED, method, txid)

    def killed_after_bump(self):
        node = self.node
        self.log("SIGKILL right after bumpfee returns: after the restart only the replacement comes back")
        args = ["-fallbackfee=0.0002", "-wallet=w", "-persistmempool=0"]
        # Blocks the node had not flushed would be lost with the kill.
        mine(node, 1)
        self.log("a chain of three unconfirmed sends, each spending the last one's change, comes back whole")
        chain, coin = [], self.coins.pop()
        for _ in range(3):
            chain.append(self.send(coin=coin))
            coin = {"txid": chain[-1], "vout": 1, "value": D(coin["value"]) - 1 - Decimal("0.0001")}
        node.stop()
        node.start(args).wait_for_rpc()
        node.wait_for_log("init message: Done loading", 60)
        # The wallet offers its transactions again once loading is done.
        wait_until(lambda: sorted(node.rpc.getrawmempool()) == sorted(chain), 60, what="the chain resubmitted")
        outcomes, replacements = [], []
        for k in range(3):
            original = self.send()
            replacement = node.wallet("w").bumpfee(original)["txid"]
            start = os.path.getsize(node.debug_log)
            assert_equal(node.stop("sigkill"), -9)
            node.start(args).wait_for_rpc()
            node.wait_for_log("init message: Done loading", 60, start=start)
            rpc, w = node.rpc, node.wallet("w")
            replacements.append(replacement)
            # The chain and each earlier replacement are still unconfirmed beside
            # it, once the wallet has offered them again (after loading is
            # done; an original offered first is replaced by its bump).
            wait_until(lambda: sorted(rpc.getrawmempool()) == sorted(chain + replacements), 60,
                       what="the chain and the replacements resubmitted")
            # The original is still marked replaced; the replacement is the
            # wallet's unconfirmed send.
            assert_rpc_error(-4, "Cannot bump transaction %s which was already bumped by transaction %s"
                             % (original, replacement), w.bumpfee, original)
            assert w.psbtbumpfee(replacement)["fee"] > 0
            outcomes.append("kill %d: the replacement in the mempool, not the original, which is marked replaced"
                            % (k + 1))

        self.log("the periodic rebroadcast offers the chain, parents first, and the replacements, never the originals")
        start = os.path.getsize(node.debug_log)
        later = int(time.time()) + 48 * 3600
        node.rpc.setmocktime(later)
        # An empty block moves the tip's time past the sends without mining them.
        node.rpc.generateblock(self.sink, [])
        # The wallet learns the tip's time from the block notification; the
        # resubmission it makes before that offers nothing.
        node.rpc.syncwithvalidationinterfacequeue()
        # The minutely task may have run before the notification, offering
        # nothing and putting the next turn up to 36 h past `later`; past that
        # a turn is due whatever ran.
        node.rpc.setmocktime(later + 37 * 3600)
        node.rpc.mockscheduler(60)
        node.wait_for_log("ResubmitWalletTransactions: resubmit", 60, start=start)
        log = node.read_log(start)
        # One turn: a second may follow when the minutely task ran in between.
        log = log[:log.index("ResubmitWalletTransactions: resubmit")]
        offered = re.findall(r"Submitting wtx ([0-9a-f]{64}) to mempool and for broadcast to peers", log)
        assert_equal(sorted(offered), sorted(chain + replacements))
        # Parents first: a child offered before its parent would be refused.
        assert_equal([t for t in offered if t in chain], chain)
        node.rpc.setmocktime(0)
        for o in outcomes:
            self.log(o)

    def help_texts(self):
        rpc = self.node.rpc
        self.log("help bumpfee and psbtbumpfee")
        bump, psbt = rpc.help("bumpfee"), rpc.help("psbtbumpfee")
        first = "Bumps the fee of a transaction T, replacing it with a new transaction B.\n"
        line = "Returns a PSBT instead of creating and signing a new transaction.\n"
        body = lambda text, name: text[len(name):text.index("\nArguments:")]
        assert_equal(body(psbt, "psbtbumpfee").replace(line, "", 1), body(bump, "bumpfee"))
        assert first + line in psbt and first + "A transaction" in bump
        for text in (bump, psbt):
            assert ("* WARNING: before version 0.21, fee_rate was in VTR/kvB. As of 0.21, fee_rate is in tov/vB. *"
                    in text)
            assert "Must be at least 0.100 tov/vB higher than the current transaction fee rate." in text
            assert "The change output\u2019s amount can increase" in text
        assert "\nBump the fee, get the new transaction's txid\n> veltrix-cli bumpfee <txid>\n" in bump
        assert "\nBump the fee, get the new transaction's psbt\n> veltrix-cli psbtbumpfee <txid>\n" in psbt


if __name__ == "__main__":
    WalletBumpTest().main()
