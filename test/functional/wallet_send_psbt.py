#!/usr/bin/env python3
"""send and walletcreatefundedpsbt against a real node: a send committed or
handed back as a PSBT, the lock time the wallet picks, the argument and
option errors, a watch-only wallet completed by another signer, two
threads sending at once while blocks are mined, and the exact help."""

import json
import os
import sys
import threading
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import mine
from framework.test_framework import (FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order,
                                      assert_rpc_error)
from framework.util import wait_until
from framework.wallets import signing_descriptors

ADDR = "vtr1q5d8c858dx8uqtdq3c72mkewrw5xlmx3zr8lz62"
SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "external_signer", "signer.py")


def D(value):
    return Decimal(str(value))


class WalletSendPsbtTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-fallbackfee=0.0002", "-txindex"])
        self.node = node
        rpc = node.rpc
        rpc.createwallet("w")
        rpc.createwallet("other")
        self.w = node.wallet("w")
        self.other = node.wallet("other")
        rpc.generatetoaddress(20, self.w.getnewaddress())
        mine(node, 101)

        self.completion_table()
        self.lock_time()
        self.send_errors()
        self.send_inputs()
        self.watch_only()
        self.funded_psbt()
        self.concurrent_sends()
        self.help_texts()
        self.signer_error()

    def wait_mempool_loaded(self):
        wait_until(lambda: self.node.rpc.getmempoolinfo()["loaded"], what="the saved mempool to load")

    def raw_call(self, path, method, params):
        status, body = self.node.rpc.post(path, json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                                                             "params": params}))
        return body.decode()

    def state(self):
        return self.w.getwalletinfo()["txcount"], sorted(self.node.rpc.getrawmempool())

    def completion_table(self):
        rpc = self.node.rpc
        dest = self.other.getnewaddress()
        self.log("send {addr: 1}: committed, the reply holds txid then complete")
        body = self.raw_call("/wallet/w", "send", [{dest: 1}])
        assert_order(body, ['"txid"', '"complete":true'])
        assert_not_in('"psbt"', body)
        txid = json.loads(body)["result"]["txid"]
        assert_in(txid, rpc.getrawmempool())

        self.log("psbt and add_to_wallet: what is returned and whether anything is committed")
        for options in ({"add_to_wallet": False}, {"psbt": True}, {"psbt": True, "add_to_wallet": True},
                        {"psbt": True, "add_to_wallet": False}):
            before = self.state()
            body = self.raw_call("/wallet/w", "send", [{dest: 0.5}, None, None, None, options])
            assert_order(body, ['"psbt"', '"txid"', '"hex"', '"complete":true'])
            result = json.loads(body)["result"]
            assert_equal(self.state(), before, str(options))
            accepted = rpc.testmempoolaccept([result["hex"]])[0]
            assert accepted["allowed"], accepted
            assert_equal(accepted["txid"], result["txid"])
            assert_equal(rpc.decodepsbt(result["psbt"])["tx"]["txid"], result["txid"])

        self.log("the object form and the array of one-key objects give the same outputs")
        a, b = self.other.getnewaddress(), self.other.getnewaddress()
        outs = []
        for outputs in ({a: 0.1, b: 0.2}, [{a: 0.1}, {b: 0.2}]):
            hexed = self.w.send(outputs, None, None, None, {"add_to_wallet": False, "change_position": 2})["hex"]
            vout = rpc.decoderawtransaction(hexed)["vout"]
            outs.append([(o["scriptPubKey"]["address"], D(o["value"])) for o in vout[:2]])
        assert_equal(outs[0], outs[1])
        assert_equal(outs[0], [(a, D("0.1")), (b, D("0.2"))])

    def lock_time(self):
        rpc = self.node.rpc
        dest = self.other.getnewaddress()
        self.log("anti-fee-sniping: near the tip without locktime, 0 with locktime 0 or null")
        tip = rpc.getblockcount()
        for _ in range(10):
            hexed = self.w.send({dest: 0.01}, None, None, None, {"add_to_wallet": False})["hex"]
            locktime = rpc.decoderawtransaction(hexed)["locktime"]
            assert tip - 99 <= locktime <= tip, (locktime, tip)
        for options in ({"locktime": 0}, {"locktime": None}):
            options["add_to_wallet"] = False
            hexed = self.w.send({dest: 0.01}, None, None, None, options)["hex"]
            assert_equal(rpc.decoderawtransaction(hexed)["locktime"], 0)

        self.log("an input of sequence 0xffffffff keeps the lock time")
        coin = self.coin()
        hexed = self.w.send({dest: 0.01}, None, None, None,
                            {"add_to_wallet": False, "replaceable": False,
                             "inputs": [{"txid": coin[0], "vout": coin[1], "sequence": 0xffffffff}]})["hex"]
        tx = rpc.decoderawtransaction(hexed)
        assert_equal(tx["locktime"], 0)
        assert_equal([i["sequence"] for i in tx["vin"]], [0xffffffff])

    def coin(self, wallet=None):
        """A confirmed coinbase output of the wallet (txid, vout, value)."""
        wallet = wallet or self.w
        rpc = self.node.rpc
        spent = set()
        for txid in rpc.getrawmempool():
            for vin in rpc.getrawtransaction(txid, True)["vin"]:
                spent.add((vin.get("txid"), vin.get("vout")))
        self.used = getattr(self, "used", set())
        for height in range(1, 21):
            block = rpc.getblock(rpc.getblockhash(height), 2)
            tx = block["tx"][0]
            key = (tx["txid"], 0)
            if key in spent or key in self.used:
                continue
            if rpc.gettxout(tx["txid"], 0) is None:
                continue
            self.used.add(key)
            return tx["txid"], 0, D(tx["vout"][0]["value"])
        raise AssertionError("no coin left")

    def send_errors(self):
        dest = self.other.getnewaddress()
        self.log("argument and option errors of send")
        cases = [
            ([[{dest: 1}, {}]], -8, "Invalid parameter, key-value pair must contain exactly one key"),
            ([{dest: 1}, 6, None, None, {"estimate_mode": "economical"}], -8,
             "Pass conf_target and estimate_mode either as arguments or in the options object, but not both"),
            ([{dest: 1}, 6], -8, "Specify estimate_mode"),
            ([{dest: 1}, 6, "unset"], -8, "Specify estimate_mode"),
            ([{dest: 1}, None, None, 1, {"fee_rate": 1}], -8,
             "Pass the fee_rate either as an argument, or in the options object, but not both"),
            ([{dest: 1}, None, None, None, {"feeRate": 0.001}], -8, "Use fee_rate (tov/vB) instead of feeRate"),
            ([{dest: 1}, None, None, None, {"changeAddress": dest}], -8,
             "Use change_address instead of changeAddress"),
            ([{dest: 1}, None, None, None, {"changePosition": 0}], -8,
             "Use change_position instead of changePosition"),
            ([{dest: 1}, None, None, None, {"lockUnspents": True}], -8,
             "Use lock_unspents instead of lockUnspents"),
            ([{dest: 1}, None, None, None, {"subtractFeeFromOutputs": [0]}], -8,
             "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"),
            ([{dest: 1}, None, None, None, {"input_weights": []}], -8,
             "Input weights should be specified in inputs rather than in options."),
            ([{dest: 1}, None, None, None, {}, 0], -8, "Invalid parameter, version out of range(1~3)"),
            ([{dest: 1}, None, None, None, {}, 4], -8, "Invalid parameter, version out of range(1~3)"),
            ([{dest: 1}, None, None, 0.5], -4,
             "Fee rate (0.500 tov/vB) is lower than the minimum fee rate setting (1.000 tov/vB)"),
            ([{dest: 1}, None, None, None, {"add_to_wallet": 1}], -3, None),
            ([{dest: 1}, None, None, None, {"version": 2}], -3, "Unexpected key version"),
            ([{dest: 1}, None, None, None, {"subtract_fee_from_outputs": 0}], -3,
             "JSON value of type number for field subtract_fee_from_outputs is not of expected type array"),
        ]
        for params, code, message in cases:
            before = self.state()
            assert_rpc_error(code, message, self.w.send, *params)
            assert_equal(self.state(), before, str(params))

        self.log("estimate_mode economical with conf_target 6 is taken; version 3 is funded")
        self.w.send({dest: 0.01}, 6, "economical", None, {"add_to_wallet": False})
        hexed = self.w.send({dest: 0.01}, None, None, None, {"add_to_wallet": False}, 3)["hex"]
        tx = self.node.rpc.decoderawtransaction(hexed)
        assert_equal(tx["version"], 3)
        assert tx["weight"] <= 40000

        self.log("named parameters: fee_rate to the argument, add_to_wallet into the options")
        before = self.state()
        result = self.w.call_named("send", outputs={dest: 1}, fee_rate=3, add_to_wallet=False)
        assert_equal(self.state(), before)
        tx = self.node.rpc.decoderawtransaction(result["hex"])
        spent = sum(D(self.node.rpc.gettxout(i["txid"], i["vout"])["value"]) for i in tx["vin"])
        fee = spent - sum(D(o["value"]) for o in tx["vout"])
        assert_equal(fee, D(tx["vsize"] * 3) / 100000000)

    def send_inputs(self):
        rpc = self.node.rpc
        dest = self.other.getnewaddress()
        self.log("given inputs without add_inputs are the only inputs")
        coin = self.coin()
        hexed = self.w.send({dest: 1}, None, None, None,
                            {"add_to_wallet": False, "inputs": [{"txid": coin[0], "vout": coin[1]}]})["hex"]
        assert_equal([(i["txid"], i["vout"]) for i in rpc.decoderawtransaction(hexed)["vin"]], [coin[:2]])
        assert_rpc_error(-4, None, self.w.send, {dest: float(coin[2] + 1)}, None, None, None,
                         {"inputs": [{"txid": coin[0], "vout": coin[1]}]})

        self.log("an input weight is used for sizing; a weight below the minimum is refused")
        assert_rpc_error(-8, "Invalid parameter, weight cannot be less than 165", self.w.send, {dest: 1}, None,
                         None, None, {"inputs": [{"txid": coin[0], "vout": coin[1], "weight": 164}]})
        small = self.w.send({dest: 1}, None, None, 1, {"add_to_wallet": False, "psbt": True,
                                                        "inputs": [{"txid": coin[0], "vout": coin[1]}]})
        heavy = self.w.send({dest: 1}, None, None, 1, {"add_to_wallet": False, "psbt": True,
                                                        "inputs": [{"txid": coin[0], "vout": coin[1],
                                                                    "weight": 4000}]})
        assert rpc.decodepsbt(heavy["psbt"])["fee"] > rpc.decodepsbt(small["psbt"])["fee"]

        self.log("replaceable true with sequences that do not signal is refused; false takes them")
        inputs = [{"txid": coin[0], "vout": coin[1], "sequence": 0xfffffffe}]
        assert_rpc_error(-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option",
                         self.w.send, {dest: 1}, None, None, None, {"replaceable": True, "inputs": inputs})
        self.w.send({dest: 1}, None, None, None, {"replaceable": False, "inputs": inputs, "add_to_wallet": False})

    def watch_only(self):
        rpc = self.node.rpc
        self.log("a watch-only wallet gets an incomplete PSBT; the keys' owner completes it")
        rpc.createwallet("wo", True, True)
        wo = self.node.wallet("wo")
        descs = self.w.listdescriptors()["descriptors"]
        requests = [{"desc": d["desc"], "timestamp": 0, "active": d["active"], "internal": d.get("internal", False),
                     "range": d.get("range", [0, 999]), "next_index": d.get("next", 0)} for d in descs]
        results = wo.importdescriptors(requests)
        assert all(r["success"] for r in results), results
        before = sorted(rpc.getrawmempool())
        body = self.raw_call("/wallet/wo", "send", [{self.other.getnewaddress(): 1}])
        result = json.loads(body)["result"]
        assert_equal(sorted(result), ["complete", "psbt"])
        assert_equal(result["complete"], False)
        assert_equal(sorted(rpc.getrawmempool()), before)
        private = signing_descriptors(self.w)
        signed = rpc.descriptorprocesspsbt(result["psbt"], private)
        assert signed["complete"], signed
        final = rpc.finalizepsbt(signed["psbt"])
        assert final["complete"]
        assert rpc.testmempoolaccept([final["hex"]])[0]["allowed"]

    def funded_psbt(self):
        rpc = self.node.rpc
        dest, dest2 = self.other.getnewaddress(), self.other.getnewaddress()
        self.log("walletcreatefundedpsbt: psbt, fee, changepos; previous outputs and derivations, no signature")
        body = self.raw_call("/wallet/w", "walletcreatefundedpsbt", [[], {dest: 1}])
        assert_order(body, ['"psbt"', '"fee"', '"changepos"'])
        result = json.loads(body)["result"]
        decoded = rpc.decodepsbt(result["psbt"])
        assert decoded["inputs"]
        for entry in decoded["inputs"]:
            assert "witness_utxo" in entry or "non_witness_utxo" in entry, entry
            assert "bip32_derivs" in entry, entry
            for key in ("partial_signatures", "final_scriptwitness", "final_scriptSig"):
                assert_not_in(key, entry)
        assert_equal(D(decoded["fee"]), D(result["fee"]))
        assert result["changepos"] in (0, 1)
        decoded = rpc.decodepsbt(self.w.walletcreatefundedpsbt([], {dest: 1}, 0, {}, False)["psbt"])
        for entry in decoded["inputs"]:
            assert_not_in("bip32_derivs", entry)

        self.log("given inputs alone, and -4 when they fall short")
        coin = self.coin()
        result = self.w.walletcreatefundedpsbt([{"txid": coin[0], "vout": coin[1]}], {dest: 1})
        assert_equal([(i["txid"], i["vout"]) for i in rpc.decodepsbt(result["psbt"])["tx"]["vin"]], [coin[:2]])
        assert_rpc_error(-4, None, self.w.walletcreatefundedpsbt, [{"txid": coin[0], "vout": coin[1]}],
                         {dest: float(coin[2] + 1)})

        self.log("subtract-fee: camelCase, snake_case, and snake_case winning over camelCase")
        for options, payer in (({"subtractFeeFromOutputs": [0]}, 0), ({"subtract_fee_from_outputs": [0]}, 0),
                               ({"subtract_fee_from_outputs": [1], "subtractFeeFromOutputs": [0]}, 1)):
            result = self.w.walletcreatefundedpsbt([], [{dest: 1}, {dest2: 1}], 0, options)
            vout = rpc.decodepsbt(result["psbt"])["tx"]["vout"]
            values = {o["scriptPubKey"]["address"]: D(o["value"]) for o in vout}
            payer_addr, other_addr = (dest, dest2) if payer == 0 else (dest2, dest)
            assert_equal(values[payer_addr], 1 - D(result["fee"]), str(options))
            assert_equal(values[other_addr], D(1), str(options))

        self.log("locktime range; changepos -1 without change; an explicit low fee rate kept")
        assert_rpc_error(-8, "Invalid parameter, locktime out of range", self.w.walletcreatefundedpsbt, [],
                         {dest: 1}, 4294967296)
        assert_rpc_error(-3, "JSON value of type number for field subtract_fee_from_outputs is not of expected type "
                         "array", self.w.walletcreatefundedpsbt, [], {dest: 1}, 0,
                         {"subtract_fee_from_outputs": 6, "subtractFeeFromOutputs": [0]})
        result = self.w.walletcreatefundedpsbt([], {dest: 1}, 4294967295)
        assert_equal(rpc.decodepsbt(result["psbt"])["tx"]["locktime"], 4294967295)
        coin = self.coin()
        result = self.w.walletcreatefundedpsbt([{"txid": coin[0], "vout": coin[1]}], {dest: float(coin[2])}, 0,
                                               {"subtractFeeFromOutputs": [0]})
        assert_equal(result["changepos"], -1)
        result = self.w.walletcreatefundedpsbt([], {dest: 1}, 0, {"fee_rate": 0.5})
        decoded = rpc.decodepsbt(result["psbt"])
        vsize_bound = decoded["tx"]["vsize"] + 110 * len(decoded["inputs"])
        assert D(result["fee"]) * 100000000 <= D("0.5") * vsize_bound, result

        self.log("the unsigned PSBT signed by descriptorprocesspsbt, finalized, sent and mined")
        result = self.w.walletcreatefundedpsbt([], {dest: 1})
        private = signing_descriptors(self.w)
        signed = rpc.descriptorprocesspsbt(result["psbt"], private)
        assert signed["complete"]
        txid = rpc.sendrawtransaction(rpc.finalizepsbt(signed["psbt"])["hex"])
        block = rpc.generatetoaddress(1, self.w.getnewaddress())[0]
        assert_in(txid, rpc.getblock(block)["tx"])
        signed = self.w.walletprocesspsbt(self.w.walletcreatefundedpsbt([], {dest: 1})["psbt"])
        assert signed["complete"]
        assert rpc.testmempoolaccept([signed["hex"]])[0]["allowed"]

    def concurrent_sends(self):
        rpc = self.node.rpc
        self.log("two threads sending from a wallet of a few coins, blocks mined meanwhile: no coin twice")
        rpc.createwallet("few")
        few = self.node.wallet("few")
        for _ in range(4):
            self.w.sendtoaddress(few.getnewaddress(), 2)
        rpc.generatetoaddress(1, self.w.getnewaddress())
        txids, errors = [], []
        lock = threading.Condition()
        done = threading.Event()
        log_start = self.node.log_size()
        mine_to = self.w.getnewaddress()

        def sender():
            client = self.node.wallet("few")
            dest = self.other.getnewaddress()
            for _ in range(12):
                try:
                    txid = client.send({dest: 0.01})["txid"]
                    with lock:
                        txids.append(txid)
                        lock.notify_all()
                except Exception as e:  # noqa: BLE001 - collected and reported
                    with lock:
                        errors.append(repr(e))

        def miner():
            # A block after every few sends, so the sends meet new tips.
            client = self.node.rpc.__class__(self.node.rpc.port, self.node.rpc.cookie_path)
            for i in range(1, 6):
                with lock:
                    lock.wait_for(lambda: len(txids) >= 4 * i or done.is_set(), 120)
                if done.is_set():
                    return
                client.generatetoaddress(1, mine_to)

        threads = [threading.Thread(target=sender) for _ in range(2)]
        mining = threading.Thread(target=miner)
        mining.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
            assert not t.is_alive(), "a send hangs"
        done.set()
        mining.join(60)
        assert not mining.is_alive(), "generatetoaddress hangs"
        assert_equal(errors, [])
        assert_equal(len(txids), 24)
        confirmed_or_pooled = set(rpc.getrawmempool())
        for txid in txids:
            if txid not in confirmed_or_pooled:
                assert rpc.getrawtransaction(txid, True).get("confirmations", 0) > 0 or \
                    few.gettransaction(txid)["confirmations"] > 0, txid
        spent = {}
        for txid in txids:
            for vin in rpc.getrawtransaction(txid, True)["vin"]:
                key = (vin["txid"], vin["vout"])
                assert key not in spent, "coin %r spent by %s and %s" % (key, spent.get(key), txid)
                spent[key] = txid
        assert_not_in("conflict", self.node.read_log(log_start).lower())

    def help_texts(self):
        rpc = self.node.rpc
        self.log("help: arguments, defaults and examples exactly")
        weight = ("(numeric, optional, default=Calculated from wallet and solving data) The maximum weight for this "
                  "input, including the weight of the outpoint and sequence number. Note that signature sizes are not "
                  "guaranteed to be consistent, so the maximum DER signatures size of 73 bytes should be used when "
                  "considering ECDSA signatures.Remember to convert serialized sizes to weight units when necessary.\n")
        text = rpc.help("send")
        assert text.startswith('send [{"address":amount,...},{"data":"hex"},...] ( conf_target "estimate_mode" '
                               'fee_rate options version )\n'), text[:200]
        assert_order(text, ["\n1. outputs ", "\n2. conf_target ", "\n3. estimate_mode ", "\n4. fee_rate ",
                            "\n5. options ", "\n6. version  "])
        assert_not_in("\n7. ", text)
        assert_in('\ninclude_watching             (boolean, optional, default="false") (DEPRECATED) No longer used\n',
                  text)
        assert_in("\nmax_tx_weight                (numeric, optional, default=400000) The maximum acceptable "
                  "transaction weight.\n", text)
        assert_in(weight, text)
        assert_in("(numeric, optional, default=depends on the value of the 'replaceable' and 'locktime' arguments) "
                  "The sequence number\n", text)
        assert_order(text, ["\nadd_inputs ", "\ninclude_unsafe ", "\nminconf ", "\nmaxconf ", "\nadd_to_wallet ",
                            "\nchange_address ", "\nchange_position ", "\nchange_type ", "\nfee_rate ",
                            "\ninclude_watching ", "\ninputs ", "\nlocktime ", "\nlock_unspents ", "\npsbt ",
                            "\nsubtract_fee_from_outputs ", "\nmax_tx_weight ", "\nconf_target ",
                            "\nestimate_mode ", "\nreplaceable ", "\nsolving_data "])
        assert text.endswith("> veltrix-cli send '{\"" + ADDR + "\": 0.1}' 1 economical null '{\"add_to_wallet\": "
                             "false, \"inputs\": [{\"txid\":\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f46"
                             "3568df1aadf0\", \"vout\":1}]}'\n"), repr(text[-200:])
        assert_in("> veltrix-cli -named send outputs='{\"" + ADDR + "\": 0.3}' fee_rate=25\n\nCreate", text)

        text = rpc.help("sendall")
        assert text.startswith('sendall ["address",{"address":amount,...},...] ( conf_target "estimate_mode" '
                               'fee_rate options )\n'), text[:200]
        assert_order(text, ["\n1. recipients ", "\n2. conf_target ", "\n3. estimate_mode ", "\n4. fee_rate ",
                            "\n5. options "])
        assert_not_in("\n6. ", text)
        assert_in("\ninclude_watching           (boolean, optional, default=false) (DEPRECATED) No longer used\n", text)
        assert_order(text, ["\nsend_max ", "\nminconf ", "\nmaxconf ",
                            "\nversion                    (numeric, optional, default=2) Transaction version\n",
                            "conf_target "])
        assert_in("\nSpend all UTXOs from the wallet with a fee rate of 1\u00a0tov/vB using named arguments\n"
                  "> veltrix-cli -named sendall recipients='[\"" + ADDR + "\"]' fee_rate=1\n\n", text)
        assert_not_in(weight, text)

        text = rpc.help("walletcreatefundedpsbt")
        assert_order(text, ["\n1. inputs ", "\n2. outputs ", "\n3. locktime ", "\n4. options ",
                            "\n5. bip32derivs ", "\n6. version "])
        assert_in("\nincludeWatching            (boolean, optional, default=false) (DEPRECATED) No longer used\n", text)
        assert_in("\nmax_tx_weight              (numeric, optional, default=400000)", text)
        assert_in(weight, text)
        assert_in("(numeric, optional, default=depends on the value of the 'locktime' and 'options.replaceable' "
                  "arguments) The sequence number\n", text)
        assert_in('\n> veltrix-cli walletcreatefundedpsbt "[]" "[{\\"' + ADDR + '\\":0.5}]" 0 '
                  '"{\\"add_inputs\\":true,\\"fee_rate\\":2}"\n', text)
        assert text.endswith('> veltrix-cli -named walletcreatefundedpsbt outputs="[{\\"' + ADDR +
                             '\\":0.5}]" add_inputs=true fee_rate=2\n'), repr(text[-200:])


    def signer_error(self):
        node, rpc = self.node, self.node.rpc
        self.log("a PSBT error of the signing fill: its code and text, nothing committed")
        node.stop()
        node.start(["-fallbackfee=0.0002", "-txindex", "-wallet=w",
                    "-signer=%s %s descriptors" % (sys.executable, SIGNER)]).wait_for_rpc()
        # The saved mempool loads beside RPC: a block mined before it would leave it.
        self.wait_mempool_loaded()
        rpc.call_named("createwallet", wallet_name="hww", disable_private_keys=True, external_signer=True)
        hww = node.wallet("hww")
        node.wallet("w").sendtoaddress(hww.getnewaddress(), 1)
        rpc.generatetoaddress(1, node.wallet("w").getnewaddress())
        node.stop()
        node.start(["-fallbackfee=0.0002", "-txindex", "-wallet=hww"]).wait_for_rpc()
        # Loaded after the snapshot, the saved mempool would pass for a change.
        self.wait_mempool_loaded()
        before = hww.getwalletinfo()["txcount"], sorted(rpc.getrawmempool())
        dest = hww.getnewaddress()
        assert_rpc_error(-25, "External signer not found", hww.send, {dest: 0.1})
        assert_rpc_error(-25, "External signer not found", hww.sendall, [dest])
        assert_equal((hww.getwalletinfo()["txcount"], sorted(rpc.getrawmempool())), before)


if __name__ == "__main__":
    WalletSendPsbtTest().main()
