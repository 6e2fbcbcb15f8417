#!/usr/bin/env python3
"""fundrawtransaction and simulaterawtransaction against a real node: the
funded result signed and mined, the options and their errors, fee rates on
the signed result, subtract-fee instructions, input weights, locking, and
the balance change of transaction lists, which never changes the wallet."""

import os
import sys
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import OP_TRUE_SCRIPT, mine
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_order, assert_rpc_error
from framework.util import wait_until
from framework.wallets import signing_descriptors

TOV = Decimal("0.00000001")
P = "Invalid parameter 'subtract fee from output', "


def D(value):
    return Decimal(str(value))


class WalletFundTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-fallbackfee=0.0002"])
        self.node = node
        rpc = node.rpc
        rpc.createwallet("w")
        rpc.createwallet("other")
        self.w = node.wallet("w")
        self.other = node.wallet("other")
        rpc.generatetoaddress(10, self.w.getnewaddress())
        mine(node, 101)

        self.fund_sign_mine()
        self.options_table()
        self.fee_rates()
        self.subtract_fee_and_weights()
        self.shapes()
        self.external_input()
        self.external_solving_data()
        self.truc_weight_cap()
        self.locking()
        self.help_text()
        self.simulate()

    def raw(self, outputs, inputs=()):
        return self.node.rpc.createrawtransaction(list(inputs), outputs)

    def sign_and_send(self, hexstring):
        rpc = self.node.rpc
        descs = signing_descriptors(self.w)
        psbt = rpc.converttopsbt(hexstring)
        signed = rpc.descriptorprocesspsbt(psbt, descs)
        assert signed["complete"], signed
        return rpc.sendrawtransaction(signed["hex"]), signed["hex"]

    def fund_sign_mine(self):
        self.log("createrawtransaction [] {addr: 0.01}, funded, signed through a PSBT, accepted and mined")
        dest = self.other.getnewaddress()
        funded = self.w.fundrawtransaction(self.raw({dest: 0.01}))
        status, body = self.node.rpc.post("/wallet/w", '{"method": "fundrawtransaction", "params": ["%s"], "id": 1}'
                                          % self.raw({dest: 0.01}))
        assert_order(body if isinstance(body, str) else body.decode(), ['"hex"', '"fee"', '"changepos"'])
        assert_equal(sorted(funded), ["changepos", "fee", "hex"])
        tx = self.node.rpc.decoderawtransaction(funded["hex"])
        assert_equal(len(tx["vout"]), 2)
        assert funded["changepos"] in (0, 1)
        assert_equal(D(tx["vout"][1 - funded["changepos"]]["value"]), Decimal("0.01"))
        descs = signing_descriptors(self.w)
        processed = self.node.rpc.descriptorprocesspsbt(self.node.rpc.converttopsbt(funded["hex"]), descs)
        assert_equal(self.node.rpc.testmempoolaccept([processed["hex"]])[0]["allowed"], True)
        txid, signed = self.sign_and_send(funded["hex"])
        assert_in(txid, self.node.rpc.getrawmempool())
        block = self.node.rpc.generatetoaddress(1, self.w.getnewaddress())[0]
        assert_in(txid, self.node.rpc.getblock(block)["tx"])

        self.log("iswitness: absent, true and false; undecodable hex")
        unfunded = self.raw({dest: 0.01})
        for flag in ((), (False,)):
            self.w.fundrawtransaction(unfunded, None, *flag)
        # Without inputs the plain form reads as a witness marker.
        assert_rpc_error(-22, "TX decode failed", self.w.fundrawtransaction, unfunded, None, True)
        coin = self.wallet_coin()
        with_input = self.raw({dest: 0.01}, [{"txid": coin[0], "vout": coin[1]}])
        for flag in ((), (True,), (False,)):
            self.w.fundrawtransaction(with_input, None, *flag)
        assert_rpc_error(-22, "TX decode failed", self.w.fundrawtransaction, "00zz")
        assert_rpc_error(-22, "TX decode failed", self.w.fundrawtransaction, "0200")

    def options_table(self):
        self.log("options errors, one per row, in their order")
        dest = self.other.getnewaddress()
        raw = self.raw({dest: 0.01})
        empty = self.raw({})
        good = self.w.getnewaddress()
        txid = "00" * 32
        rows = [
            ({"changeAddress": 1, "change_address": 2}, -3,
             "JSON value of type number for field changeAddress is not of expected type string"),
            ({"change_type": 1, "add_inputs": 1}, -3,
             "JSON value of type number for field add_inputs is not of expected type bool"),
            ({"add_inputs": True, "version": 3}, -3, "Unexpected key version"),
            ({"change_address": "bad"}, -5, "Change address must be a valid veltrix address"),
            ({"changeAddress": "bad", "change_type": "bech32"}, -5, "Change address must be a valid veltrix address"),
            ({"changeAddress": good, "change_type": "bech32"}, -8,
             "Cannot specify both change address and address type options"),
            ({"changePosition": 2}, -8, "changePosition out of bounds"),
            ({"change_position": -1}, -8, "changePosition out of bounds"),
            ({"change_type": "nope"}, -5, "Unknown change type 'nope'"),
            ({"feeRate": 0.0001, "fee_rate": None}, -8, "Cannot specify both fee_rate (tov/vB) and feeRate (VTR/kvB)"),
            ({"feeRate": 0.0001, "conf_target": 6}, -8, "Cannot specify both conf_target and feeRate."),
            ({"feeRate": 0.0001, "estimate_mode": None}, -8, "Cannot specify both estimate_mode and feeRate"),
            ({"minconf": -1}, -8, "Negative minconf"),
            ({"maxconf": -1}, -8, "maxconf can't be lower than minconf: -1 < 0"),
            ({"minconf": 5, "maxconf": 4}, -8, "maxconf can't be lower than minconf: 4 < 5"),
            ({"fee_rate": 1, "conf_target": 6}, -8, "Cannot specify both conf_target and fee_rate."),
            ({"conf_target": 0, "estimate_mode": "economical"}, -8, "Invalid conf_target, must be between 1 and"),
            ({"solving_data": {"scripts": [""]}}, -5, "'' is not hex"),
            ({"solving_data": {"pubkeys": ["00"]}}, -5, None),
            ({"solving_data": {"descriptors": ["pk(x)"]}}, -8, "Unable to parse descriptor 'pk(x)':"),
            ({"input_weights": [{"txid": txid, "weight": 300}]}, -8, "Invalid parameter, missing vout key"),
            ({"input_weights": [{"txid": txid, "vout": -1, "weight": 300}]}, -8,
             "Invalid parameter, vout cannot be negative"),
            ({"input_weights": [{"txid": txid, "vout": 0}]}, -8, "Invalid parameter, missing weight key"),
            ({"input_weights": [{"txid": txid, "vout": 0, "weight": 164}]}, -8,
             "Invalid parameter, weight cannot be less than 165"),
            ({"input_weights": [{"txid": txid, "vout": 0, "weight": 400001}]}, -8,
             "Invalid parameter, weight cannot be greater than the maximum standard tx weight of 400000"),
            ({"input_weights": [{"txid": "zz", "vout": 0, "weight": 300}]}, -8, "txid must be of length 64"),
        ]
        for options, code, message in rows:
            assert_rpc_error(code, message, self.w.fundrawtransaction, raw, options)
        # Equal to the recipient count puts the change last.
        funded = self.w.fundrawtransaction(raw, {"changePosition": 1})
        assert_equal(funded["changepos"], 1)
        assert_rpc_error(-5, "Unknown change type 'x'", self.w.fundrawtransaction, empty, {"change_type": "x"})
        assert_rpc_error(-8, "TX must have at least one output", self.w.fundrawtransaction, empty)
        for options in (5, "x"):
            assert_rpc_error(-3, "JSON value of type", self.w.fundrawtransaction, raw, options)

        self.log("change_address wins over changeAddress")
        a, b = self.w.getnewaddress(), self.w.getnewaddress()
        funded = self.w.fundrawtransaction(raw, {"changeAddress": a, "change_address": b})
        tx = self.node.rpc.decoderawtransaction(funded["hex"])
        assert_equal(tx["vout"][funded["changepos"]]["scriptPubKey"]["address"], b)

    def funded_fee_rate(self, funded):
        """Fee per vbyte of the signed transaction, and its input count."""
        descs = signing_descriptors(self.w)
        signed = self.node.rpc.descriptorprocesspsbt(self.node.rpc.converttopsbt(funded["hex"]), descs)
        accept = self.node.rpc.testmempoolaccept([signed["hex"]])[0]
        tx = self.node.rpc.decoderawtransaction(signed["hex"])
        return D(funded["fee"]) / TOV, tx["vsize"], len(tx["vin"]), accept

    def fee_rates(self):
        self.log("feeRate 0.0001 VTR/kvB funds at 10 tov/vB; fee_rate 0.5 is taken (override on)")
        raw = self.raw({self.other.getnewaddress(): 1})
        for options, rate in (({"feeRate": 0.0001}, 10), ({"fee_rate": 0.5}, Decimal("0.5")),
                              ({"fee_rate": "1.5"}, Decimal("1.5"))):
            fee, vsize, n_in, accept = self.funded_fee_rate(self.w.fundrawtransaction(raw, options))
            assert accept["allowed"], (options, accept)
            assert fee >= rate * vsize, (options, fee, vsize)
            assert fee <= rate * (vsize + n_in) + 1, (options, fee, vsize, n_in)

    def subtract_fee_and_weights(self):
        self.log("subtractFeeFromOutputs names outputs as \"dummy\"; the snake_case key wins")
        x, y = self.other.getnewaddress(), self.other.getnewaddress()
        raw = self.raw([{x: 1}, {y: 2}])
        for options, payer in (({"subtractFeeFromOutputs": ["dummy"]}, 0),
                               ({"subtract_fee_from_outputs": [1]}, 1),
                               ({"subtractFeeFromOutputs": [0], "subtract_fee_from_outputs": [1]}, 1)):
            funded = self.w.fundrawtransaction(raw, options)
            outs = [o for o in self.node.rpc.decoderawtransaction(funded["hex"])["vout"]
                    if o["scriptPubKey"].get("address") in (x, y)]
            values = {o["scriptPubKey"]["address"]: D(o["value"]) for o in outs}
            want = {x: Decimal(1), y: Decimal(2)}
            want[(x, y)[payer]] -= D(funded["fee"])
            assert_equal(values, want, options)
        assert_rpc_error(-8, P + "duplicated position: 0", self.w.fundrawtransaction, raw,
                         {"subtractFeeFromOutputs": ["dummy", 0]})
        assert_rpc_error(-8, P + "destination x not found in tx outputs", self.w.fundrawtransaction, raw,
                         {"subtractFeeFromOutputs": ["x"]})

        self.log("an input weight for a wallet coin that is no input is refused and the coin stays unspent")
        utxo = self.wallet_coin()
        options = {"input_weights": [{"txid": utxo[0], "vout": utxo[1], "weight": 300}]}
        assert_rpc_error(-8, "Invalid parameter, input_weights entry", self.w.fundrawtransaction, raw, options)

        self.log("weights 165 and 400000 pass the option checks for a real input")
        with_input = self.raw([{x: 1}], [{"txid": utxo[0], "vout": utxo[1]}])
        weights = lambda w: {"input_weights": [{"txid": utxo[0], "vout": utxo[1], "weight": w}]}
        vin = self.node.rpc.decoderawtransaction(self.w.fundrawtransaction(with_input, weights(165))["hex"])["vin"]
        assert_equal((vin[0]["txid"], vin[0]["vout"]), utxo)
        # The whole transaction then exceeds its own weight limit.
        assert_rpc_error(-4, "Transaction too large", self.w.fundrawtransaction, with_input, weights(400000))

    def wallet_coin(self):
        """A confirmed coin of the wallet: the change of the first funding."""
        rpc = self.node.rpc
        for block_hash in [rpc.getblockhash(h) for h in range(rpc.getblockcount(), 0, -1)]:
            for tx in rpc.getblock(block_hash, 2)["tx"][1:]:
                for n, out in enumerate(tx["vout"]):
                    address = out["scriptPubKey"].get("address")
                    if address and self.w.getaddressinfo(address)["ismine"]:
                        return tx["txid"], n
        raise AssertionError("no wallet coin outside coinbases")

    def shapes(self):
        self.log("options true, false and null fund with the defaults; a data output stays as it is")
        dest = self.other.getnewaddress()
        raw = self.raw([{dest: 0.5}, {"data": "cafe"}])
        for options in (True, False, None):
            tx = self.node.rpc.decoderawtransaction(self.w.fundrawtransaction(raw, options)["hex"])
            data = [o for o in tx["vout"] if o["scriptPubKey"]["type"] == "nulldata"]
            assert_equal(len(data), 1)
            assert_equal(data[0]["scriptPubKey"]["hex"], "6a02cafe")
            assert_equal(D(data[0]["value"]), 0)

        self.log("changepos -1: a preselected coin without other inputs that just covers output and fee")
        utxo = self.wallet_coin()
        value = D(self.node.rpc.gettxout(utxo[0], utxo[1])["value"])
        exact = self.raw([{dest: str(value - Decimal("0.00001"))}], [{"txid": utxo[0], "vout": utxo[1]}])
        funded = self.w.fundrawtransaction(exact, {"add_inputs": False, "fee_rate": 1})
        assert_equal(funded["changepos"], -1)
        too_much = self.raw([{dest: str(value)}], [{"txid": utxo[0], "vout": utxo[1]}])
        assert_rpc_error(-4, None, self.w.fundrawtransaction, too_much, {"add_inputs": False})

    def external_input(self):
        self.log("an external OP_TRUE coin: refused unsized, funded with its input weight")
        rpc = self.node.rpc
        # Height 11 is the first of the anyone-can-spend coinbases.
        coinbase = rpc.getblock(rpc.getblockhash(11), 2)["tx"][0]
        raw = self.raw({self.other.getnewaddress(): 1}, [{"txid": coinbase["txid"], "vout": 0}])
        self.external_error = assert_rpc_error(-4, None, self.w.fundrawtransaction, raw)
        self.log("without solving data: %r" % self.external_error)
        # OP_TRUE is no standard form, so its script alone does not make it
        # solvable for the size estimate.
        assert_rpc_error(-4, "Not solvable pre-selected input", self.w.fundrawtransaction, raw,
                         {"solving_data": {"scripts": [OP_TRUE_SCRIPT.hex()]}})
        # Its weight does: outpoint, sequence and empty scriptSig, then a
        # witness of one one-byte element.
        weight = 41 * 4 + 1 + 1 + 1
        funded = self.w.fundrawtransaction(
            raw, {"input_weights": [{"txid": coinbase["txid"], "vout": 0, "weight": weight}], "fee_rate": 2})
        tx = rpc.decoderawtransaction(funded["hex"])
        assert_equal((tx["vin"][0]["txid"], tx["vin"][0]["vout"]), (coinbase["txid"], 0))
        # The signed size: the funded one plus the OP_TRUE witness.
        vsize = tx["vsize"] + 1
        assert D(funded["fee"]) / TOV >= 2 * vsize, (funded["fee"], vsize)

    def external_solving_data(self):
        self.log("an external P2WPKH coin is sized from a public key or a ranged descriptor in solving_data")
        rpc = self.node.rpc
        rpc.createwallet("third")
        third = self.node.wallet("third")
        first = third.getnewaddress("", "bech32")
        txid = self.w.sendtoaddress(first, 1)
        vout = [n for n, o in enumerate(rpc.getrawtransaction(txid, True)["vout"])
                if o["scriptPubKey"].get("address") == first][0]
        rpc.generatetoaddress(1, self.w.getnewaddress())
        raw = self.raw({self.other.getnewaddress(): 1.5}, [{"txid": txid, "vout": vout}])
        assert_rpc_error(-4, "Not solvable pre-selected input", self.w.fundrawtransaction, raw)
        pubkey = third.getaddressinfo(first)["pubkey"]
        ranged = [d["desc"] for d in third.listdescriptors()["descriptors"]
                  if d["desc"].startswith("wpkh(") and not d["internal"]][0]
        for solving in ({"pubkeys": [pubkey]}, {"descriptors": [ranged]}):
            funded = self.w.fundrawtransaction(raw, {"solving_data": solving, "fee_rate": 2})
            tx = rpc.decoderawtransaction(funded["hex"])
            assert_equal((tx["vin"][0]["txid"], tx["vin"][0]["vout"]), (txid, vout))
            # Sized as a signed P2WPKH input: a 72-byte signature at most
            # and the key, so the fee covers the signed size.
            descs = signing_descriptors(self.w, third)
            both = rpc.descriptorprocesspsbt(rpc.converttopsbt(funded["hex"]), descs)
            assert both["complete"], both
            final = rpc.decoderawtransaction(both["hex"])
            assert D(funded["fee"]) / TOV >= 2 * final["vsize"], (funded["fee"], final["vsize"])
        rpc.unloadwallet("third")

    def truc_weight_cap(self):
        self.log("version 3: max_tx_weight above the cap funds under 40000; 30000 stays 30000")
        # 260 outputs to one script weigh some 32,500 units before any input;
        # written by hand, as createrawtransaction refuses a repeated address.
        script = bytes.fromhex(self.other.getaddressinfo(self.other.getnewaddress())["scriptPubKey"])
        output = (10000).to_bytes(8, "little") + bytes([len(script)]) + script
        body = b"\x00" + b"\xfd" + (260).to_bytes(2, "little") + output * 260 + bytes(4)
        v3, v2 = ((version.to_bytes(4, "little") + body).hex() for version in (3, 2))
        funded = self.w.fundrawtransaction(v3, {"max_tx_weight": 100000, "fee_rate": 1})
        tx = self.node.rpc.decoderawtransaction(funded["hex"])
        assert_equal(tx["version"], 3)
        assert 32000 < tx["weight"] < 40000, tx["weight"]
        too_low = "Maximum transaction weight is less than transaction weight without inputs"
        for raw in (v3, v2):
            assert_rpc_error(-4, too_low, self.w.fundrawtransaction, raw, {"max_tx_weight": 30000})
        # Without the option a version-3 transaction gets the cap and a
        # version-2 one the standard limit.
        assert self.node.rpc.decoderawtransaction(self.w.fundrawtransaction(v3)["hex"])["weight"] < 40000
        self.w.fundrawtransaction(v2, {"max_tx_weight": 100000})

    def locking(self):
        self.log("lockUnspents keeps the chosen coins from a second funding, until a restart")
        raw = self.raw({self.other.getnewaddress(): 1})
        first = self.node.rpc.decoderawtransaction(self.w.fundrawtransaction(raw, {"lockUnspents": True})["hex"])
        locked = {(i["txid"], i["vout"]) for i in first["vin"]}
        for _ in range(3):
            again = self.node.rpc.decoderawtransaction(self.w.fundrawtransaction(raw)["hex"])
            assert not locked & {(i["txid"], i["vout"]) for i in again["vin"]}
        self.node.stop()
        self.node.start(["-fallbackfee=0.0002"]).wait_for_rpc()
        # The saved mempool loads beside RPC; later checks compare the mempool.
        wait_until(lambda: self.node.rpc.getmempoolinfo()["loaded"], what="the saved mempool to load")
        self.node.rpc.loadwallet("w")
        self.node.rpc.loadwallet("other")
        seen = set()
        for _ in range(30):
            seen |= {(i["txid"], i["vout"])
                     for i in self.node.rpc.decoderawtransaction(self.w.fundrawtransaction(raw)["hex"])["vin"]}
            if locked & seen:
                break
        assert locked & seen, "the locked coins stay unused after a restart"

    def help_text(self):
        self.log("help: the 18 option members in order and the four example headings")
        h = self.node.rpc.help("fundrawtransaction")
        members = ["add_inputs", "include_unsafe", "minconf", "maxconf", "changeAddress", "changePosition",
                   "change_type", "includeWatching", "lockUnspents", "fee_rate", "feeRate",
                   "subtractFeeFromOutputs", "input_weights", "max_tx_weight", "conf_target", "estimate_mode",
                   "replaceable", "solving_data"]
        assert_order(h, ["Named Arguments:"] + ["\n%s " % m for m in members])
        assert_order(h, ["Specify a fee rate in tov/vB.", "Specify a fee rate in VTR/kvB.",
                         "Fee in VTR the resulting transaction pays",
                         "Create a transaction with no inputs", "createrawtransaction",
                         "Add sufficient unsigned inputs to meet the output value", "fundrawtransaction",
                         "Sign the transaction", "signrawtransactionwithwallet",
                         "Send the transaction", "sendrawtransaction"])
        assert h.startswith("fundrawtransaction \"hexstring\" ( options iswitness )\n"), h[:100]

    def simulate(self):
        self.log("simulaterawtransaction: balance changes of lists, the wallet unchanged")
        rpc = self.node.rpc
        sim = self.w.simulaterawtransaction
        assert_equal(sim([]), {"balance_change": 0})

        # An own coin of exactly 1 to spend.
        own = self.w.getnewaddress()
        fund_txid = self.w.sendtoaddress(own, 1)
        vout = [n for n, o in enumerate(rpc.getrawtransaction(fund_txid, True)["vout"])
                if o["scriptPubKey"].get("address") == own][0]
        rpc.generatetoaddress(1, self.w.getnewaddress())
        other_coin = self.other_coin()
        before = (self.w.getwalletinfo()["txcount"], sorted(rpc.getrawmempool()))
        foreign = self.other.getnewaddress()
        spend = self.raw([{foreign: 0.4}, {self.w.getnewaddress(): 0.59}], [{"txid": fund_txid, "vout": vout}])
        assert_equal(sim([spend]), {"balance_change": -0.41})

        # 0.5 to the wallet from a coin of another wallet.
        incoming = self.raw({self.w.getnewaddress(): 0.5}, [other_coin])
        assert_equal(sim([incoming]), {"balance_change": 0.5})

        # A chain: 1 into X = 0.9, then X into 0.8.
        parent = self.raw({self.w.getnewaddress(): 0.9}, [{"txid": fund_txid, "vout": vout}])
        parent_txid = rpc.decoderawtransaction(parent)["txid"]
        child = self.raw({self.w.getnewaddress(): 0.8}, [{"txid": parent_txid, "vout": 0}])
        assert_equal(sim([parent, child]), {"balance_change": -0.2})
        assert_rpc_error(-8, "One or more transaction inputs are missing or have been spent already", sim,
                         [child, parent])

        twice = self.raw({foreign: 0.1}, [{"txid": fund_txid, "vout": vout}, {"txid": fund_txid, "vout": vout}])
        assert_rpc_error(-8, "Transaction(s) are spending the same output more than once", sim, [twice])
        assert_rpc_error(-8, "Transaction(s) are spending the same output more than once", sim, [spend, parent])
        grandchild = self.raw({foreign: 0.1}, [{"txid": parent_txid, "vout": 0}])
        assert_rpc_error(-8, "Transaction(s) are spending the same output more than once", sim,
                         [parent, child, grandchild])
        assert_rpc_error(-22, "Transaction hex string decoding failure.", sim, ["00zz"])
        assert_rpc_error(-3, None, sim)
        assert_rpc_error(-3, None, sim, [5])
        assert_equal(sim([spend], {"include_watchonly": True}), {"balance_change": -0.41})
        assert_equal((self.w.getwalletinfo()["txcount"], sorted(rpc.getrawmempool())), before)

    def other_coin(self):
        txid = self.w.sendtoaddress(self.other.getnewaddress(), 2)
        tx = self.node.rpc.getrawtransaction(txid, True)
        self.node.rpc.generatetoaddress(1, self.w.getnewaddress())
        for n, out in enumerate(tx["vout"]):
            if self.other.getaddressinfo(out["scriptPubKey"]["address"])["ismine"]:
                return {"txid": txid, "vout": n}
        raise AssertionError("no coin of the other wallet")


if __name__ == "__main__":
    WalletFundTest().main()
