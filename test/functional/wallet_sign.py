#!/usr/bin/env python3
"""Signing with wallet keys over JSON-RPC: signmessage's signatures, a known
answer recomputed from the wallet's own extended key, its refusals in their
order, and its help text."""

import base64
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import derive_priv, p2pkh_address, parse_path, pubkey, secret, with_checksum
from framework.mining import mine
from framework.node import RPCError
from framework.psbt import PSBTMaps, message_hash, sign_recoverable
from framework.test_framework import FunctionalTest, assert_equal, assert_order, assert_rejects_unchanged, \
                                         assert_rpc_error

# The example address of the help: the compressed P2PKH address of the
# secret 1 on the main network.
EXAMPLE_ADDRESS = p2pkh_address(pubkey(secret(1)), prefix=76)


def wif(secret_bytes):
    from framework.keys import wif as encode
    return encode(secret_bytes)


def ordered(client, method, *params):
    """The result with every object as a list of (key, value) pairs, in the
    order of the reply text."""
    status, raw = client.post(client.path, json.dumps({"id": 1, "method": method, "params": list(params)}))
    reply = dict(json.loads(raw, object_pairs_hook=lambda pairs: [list(p) for p in pairs]))
    if reply.get("error"):
        raise RPCError(dict(reply["error"]), status)
    return reply["result"]


def keys(pairs):
    return [k for k, _ in pairs]


def wallet_state(w, addr):
    def state(_node):
        return w.getwalletinfo(), w.listdescriptors(), w.getaddressinfo(addr)
    return state


class WalletSignTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-fallbackfee=0.0002"])
        node.rpc.createwallet("w")
        w = node.wallet("w")
        self.sign_message(node, w)
        self.fund(node, w)
        self.sign_raw(node, w)
        self.process_psbt(node, w)
        self.two_of_two(node)
        self.help_texts(node.rpc)

    def coinbase(self, node, address):
        """Mines one block to `address`; (txid, vout, value, script hex) of its output."""
        block = node.rpc.getblock(node.rpc.generatetoaddress(1, address)[0], 2)
        tx = block["tx"][0]
        for out in tx["vout"]:
            if out["scriptPubKey"].get("address") == address:
                return {"txid": tx["txid"], "vout": out["n"], "value": out["value"],
                        "spk": out["scriptPubKey"]["hex"]}
        raise AssertionError("no output to %s" % address)

    def fund(self, node, w):
        self.log("coins: coinbase outputs to the wallet's addresses, matured")
        self.coins = {kind: [self.coinbase(node, w.getnewaddress("", kind)) for _ in range(3)]
                      for kind in ("bech32", "legacy", "bech32m")}
        # The 2-of-2 of the wallet's key 11 and the foreign key 12.
        desc = "wsh(multi(2,%s,%s))"
        imported = w.importdescriptors([{"desc": with_checksum(desc % (wif(secret(11)), pubkey(secret(12)).hex())),
                                         "timestamp": "now"}])
        assert_equal(imported[0]["success"], True)
        public = with_checksum(desc % (pubkey(secret(11)).hex(), pubkey(secret(12)).hex()))
        self.multisig = self.coinbase(node, node.rpc.deriveaddresses(public)[0])
        # The 2-of-2 of the keys 21 and 22, one in each of two wallets.
        self.pair = [secret(21), secret(22)]
        self.pair_desc = with_checksum("wsh(multi(2,%s,%s))" % tuple(pubkey(k).hex() for k in self.pair))
        self.pair_coin = self.coinbase(node, node.rpc.deriveaddresses(self.pair_desc)[0])
        mine(node, 100)
        self.sink = p2pkh_address(pubkey(secret(99)))

    def spend(self, node, coins, sequence=None):
        inputs = [{"txid": c["txid"], "vout": c["vout"]} for c in coins]
        if sequence is not None:
            for i in inputs:
                i["sequence"] = sequence
        total = sum(c["value"] for c in coins)
        return node.rpc.createrawtransaction(inputs, [{self.sink: round(total - 0.001, 8)}])

    def sign_raw(self, node, w):
        rpc = node.rpc
        p2wpkh, p2pkh, p2tr = self.coins["bech32"][0], self.coins["legacy"][0], self.coins["bech32m"][0]

        self.log("signrawtransactionwithwallet: own coins sign completely and the node accepts them")
        for coin in (p2wpkh, p2pkh, p2tr):
            signed = ordered(w, "signrawtransactionwithwallet", self.spend(node, [coin]))
            assert_equal(keys(signed), ["hex", "complete"])
            assert_equal(dict(signed)["complete"], True)
            assert_equal(rpc.testmempoolaccept([dict(signed)["hex"]])[0]["allowed"], True)
        # Taproot key path under DEFAULT: one 64-byte signature, no hash type byte.
        tx = rpc.decoderawtransaction(w.signrawtransactionwithwallet(self.spend(node, [p2tr]))["hex"])
        assert_equal([len(x) for x in tx["vin"][0]["txinwitness"]], [128])

        self.log("signrawtransactionwithwallet: unknown inputs are errors in input order")
        unknown = [{"txid": "%064x" % 0xAB, "vout": 1, "value": 1}, {"txid": "%064x" % 0xCD, "vout": 0, "value": 1}]
        raw = self.spend(node, [unknown[1], p2wpkh, unknown[0]], sequence=7)
        result = ordered(w, "signrawtransactionwithwallet", raw)
        assert_equal(keys(result), ["hex", "complete", "errors"])
        result = dict(result)
        assert_equal(result["complete"], False)
        errors = result["errors"]
        assert_equal([keys(e) for e in errors], [["txid", "vout", "witness", "scriptSig", "sequence", "error"]] * 2)
        errors = [dict(e) for e in errors]
        assert_equal([(e["txid"], e["vout"], e["witness"], e["scriptSig"], e["sequence"], e["error"]) for e in errors],
                     [(unknown[1]["txid"], 0, [], "", 7, "Input not found or already spent"),
                      (unknown[0]["txid"], 1, [], "", 7, "Input not found or already spent")])
        # The wallet's own input is signed all the same.
        assert_equal(len(rpc.decoderawtransaction(result["hex"])["vin"][1]["txinwitness"]), 2)

        self.log("signrawtransactionwithwallet: a segwit prevtx without an amount fails")
        prev = {"txid": "%064x" % 0xEF, "vout": 0, "scriptPubKey": p2wpkh["spk"]}
        assert_rpc_error(-3, "Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=%s" % p2wpkh["spk"][:30],
                         w.signrawtransactionwithwallet, self.spend(node, [dict(prev, value=1)]), [prev])

        self.log("signrawtransactionwithwallet: sighash names")
        raw = self.spend(node, [p2wpkh])
        for sighash, hash_type in ((None, 1), ("ALL|ANYONECANPAY", 0x81), ("NONE", 2)):
            args = [raw] if sighash is None else [raw, None, sighash]
            hexed = w.signrawtransactionwithwallet(*args)["hex"]
            assert_equal(int(rpc.decoderawtransaction(hexed)["vin"][0]["txinwitness"][0][-2:], 16), hash_type)
        assert_equal(w.signrawtransactionwithwallet(raw, None, None), w.signrawtransactionwithwallet(raw))
        for bad in ("DEFAULT for Taproot, ALL otherwise", "all", ""):
            assert_rpc_error(-8, "'%s' is not a valid sighash parameter." % bad,
                             w.signrawtransactionwithwallet, raw, [], bad)

        self.log("signrawtransactionwithwallet: prevtxs")
        assert_rpc_error(-22, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}",
                         w.signrawtransactionwithwallet, raw, ["x"])
        assert_rpc_error(-3, "Missing vout", w.signrawtransactionwithwallet, raw,
                         [{"txid": p2wpkh["txid"], "scriptPubKey": p2wpkh["spk"]}])
        assert_rpc_error(-22, "vout cannot be negative", w.signrawtransactionwithwallet, raw,
                         [{"txid": p2wpkh["txid"], "vout": -1, "scriptPubKey": p2wpkh["spk"]}])
        # The same script replaces the known coin; the node refuses an
        # amount that contradicts it, since the signature would commit to it.
        same = {"txid": p2wpkh["txid"], "vout": p2wpkh["vout"], "scriptPubKey": p2wpkh["spk"]}
        signed = w.signrawtransactionwithwallet(raw, [dict(same, amount=p2wpkh["value"])])
        assert_equal(signed["complete"], True)
        assert_equal(rpc.testmempoolaccept([signed["hex"]])[0]["allowed"], True)
        assert_rpc_error(-22, "Previous output amount mismatch:\n", w.signrawtransactionwithwallet, raw,
                         [dict(same, amount=1)])
        other = self.coins["legacy"][1]["spk"]
        message = "Previous output scriptPubKey mismatch:\n%s\nvs:\n%s" % (
            rpc.decodescript(p2wpkh["spk"])["asm"], rpc.decodescript(other)["asm"])
        assert_equal(assert_rpc_error(-22, message, w.signrawtransactionwithwallet, raw,
                                      [{"txid": p2wpkh["txid"], "vout": p2wpkh["vout"], "scriptPubKey": other,
                                        "amount": 1}]), message)

        self.log("signrawtransactionwithwallet: one outpoint spent twice, a half-signed 2-of-2")
        twice = w.signrawtransactionwithwallet(self.spend(node, [p2wpkh, p2wpkh]))
        assert_equal(twice["complete"], True)
        vin = rpc.decoderawtransaction(twice["hex"])["vin"]
        assert_equal(len(vin[0]["txinwitness"]), 2)
        assert_equal(vin[0]["txinwitness"], vin[1]["txinwitness"])
        half = w.signrawtransactionwithwallet(self.spend(node, [self.multisig]))
        assert_equal(half["complete"], False)
        assert_equal([e["error"] for e in half["errors"]],
                     ["CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)"])

        self.log("signrawtransactionwithwallet: a locked wallet refuses, own inputs or not")
        enc = node.wallet("enc")
        for coins in ([p2wpkh], [dict(prev, value=1)]):
            assert_rpc_error(-13, "Error: Please enter the wallet passphrase with walletpassphrase first.",
                             enc.signrawtransactionwithwallet, self.spend(node, coins))
        assert_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.",
                         w.signrawtransactionwithwallet, "00")

    def process_psbt(self, node, w):
        rpc = node.rpc
        coin = self.coins["bech32"][1]
        inputs = [{"txid": coin["txid"], "vout": coin["vout"]}]
        psbt = rpc.createpsbt(inputs, [{self.sink: round(coin["value"] - 0.001, 8)}])

        self.log("walletprocesspsbt: sign false enriches only, a locked wallet is no error then")
        for client in (w, node.wallet("enc")):
            result = ordered(client, "walletprocesspsbt", psbt, False)
            assert_equal(keys(result), ["psbt", "complete"])
            assert_equal(dict(result)["complete"], False)
        enriched = PSBTMaps(w.walletprocesspsbt(psbt, False)["psbt"])
        assert 0x01 in enriched.types(0) and 0x06 in enriched.types(0), enriched.types(0)
        assert 0x02 not in enriched.types(0)
        assert_rpc_error(-13, "Error: Please enter the wallet passphrase with walletpassphrase first.",
                         node.wallet("enc").walletprocesspsbt, psbt)
        assert 0x06 not in PSBTMaps(w.walletprocesspsbt(psbt, False, None, False)["psbt"]).types(0)

        self.log("walletprocesspsbt: finalize false keeps the partial signature")
        partial = w.walletprocesspsbt(psbt, True, None, True, False)
        assert_equal(sorted(partial), ["complete", "psbt"])
        assert_equal(partial["complete"], False)
        types = PSBTMaps(partial["psbt"]).types(0)
        assert 0x02 in types and 0x08 not in types, types

        self.log("walletprocesspsbt: decode and sighash errors")
        assert_rpc_error(-22, "TX decode failed invalid base64", w.walletprocesspsbt, "not base64!")
        assert_rpc_error(-22, "TX decode failed invalid base64", w.walletprocesspsbt, "not base64!", True, "all")
        assert_rpc_error(-8, "'all' is not a valid sighash parameter.", w.walletprocesspsbt, psbt, True, "all")
        single = PSBTMaps(psbt)
        PSBTMaps.put(single.inputs[0], b"\x03", struct.pack("<I", 3))
        assert_rpc_error(-22, "Specified sighash value does not match value stored in PSBT",
                         w.walletprocesspsbt, single.serialize(), True, "ALL")

        self.log("walletprocesspsbt: complete, sent and mined")
        done = ordered(w, "walletprocesspsbt", psbt)
        assert_equal(keys(done), ["psbt", "complete", "hex"])
        done = dict(done)
        assert_equal(done["complete"], True)
        txid = rpc.sendrawtransaction(done["hex"])
        block = mine(node, 1)[0]
        assert txid in rpc.getblock(block)["tx"]

    def two_of_two(self, node):
        self.log("walletprocesspsbt: two wallets each sign half of a 2-of-2")
        rpc = node.rpc
        keys_ = self.pair
        for i, name in enumerate(("a", "b")):
            rpc.createwallet(name)
            parts = [pubkey(k).hex() for k in keys_]
            parts[i] = wif(keys_[i])
            result = node.wallet(name).importdescriptors(
                [{"desc": with_checksum("wsh(multi(2,%s,%s))" % tuple(parts)), "timestamp": 0}])
            assert_equal(result[0]["success"], True)
        coin = self.pair_coin
        psbt = rpc.createpsbt([{"txid": coin["txid"], "vout": coin["vout"]}],
                              [{self.sink: round(coin["value"] - 0.001, 8)}])
        halves = [node.wallet(name).walletprocesspsbt(psbt) for name in ("a", "b")]
        assert_equal([h["complete"] for h in halves], [False, False])
        final = rpc.finalizepsbt(rpc.combinepsbt([h["psbt"] for h in halves]))
        assert_equal(final["complete"], True)
        txid = rpc.sendrawtransaction(final["hex"])
        assert txid in rpc.getblock(mine(node, 1)[0])["tx"]

    def sign_message(self, node, w):
        self.log("signmessage: legacy addresses sign, verifymessage agrees")
        addr = w.getnewaddress("", "legacy")
        for message in ("Veltrix wallet message", ""):
            sig = w.signmessage(addr, message)
            assert_equal(node.rpc.verifymessage(addr, sig, message), True)
            assert_equal(node.rpc.verifymessage(addr, sig, message + "x"), False)

        self.log("signmessage: known answer from the wallet's own xprv and the key path")
        xprv = [k for k in w.gethdkeys({"private": True}) if k["has_private"]][0]["xprv"]
        path = w.getaddressinfo(addr)["hdkeypath"]
        key = derive_priv(xprv, parse_path(path))
        assert_equal(p2pkh_address(pubkey(key)), addr)
        for message in ("Veltrix wallet message", "", "\u00e9t\u00e9\n"):
            recid, r, s = sign_recoverable(key, message_hash(message))
            expected = bytes([27 + recid + 4]) + r.to_bytes(32, "big") + s.to_bytes(32, "big")
            assert_equal(base64.b64decode(w.signmessage(addr, message)), expected)

        self.log("signmessage: refusals, the wallet unchanged")
        state = wallet_state(w, addr)
        foreign = p2pkh_address(pubkey(secret(7)))
        cases = [
            (-3, "Address does not refer to key", w.getnewaddress("", "bech32")),
            (-3, "Address does not refer to key", w.getnewaddress("", "p2sh-segwit")),
            (-3, "Address does not refer to key", w.getnewaddress("", "bech32m")),
            (-5, "Invalid address", "not an address"),
            (-5, "Invalid address", EXAMPLE_ADDRESS),
            (-5, "Invalid address", addr[:-1] + ("1" if addr[-1] != "1" else "2")),
            (-4, "Private key not available", foreign),
        ]
        for code, message, address in cases:
            assert_rejects_unchanged(node, code, message, "signmessage", address, "m", state=state)
        self.log("signmessage: a locked encrypted wallet refuses before reading the address")
        node.rpc.createwallet("enc", False, False, "pass phrase")
        enc = node.wallet("enc")
        assert_equal(enc.getwalletinfo()["unlocked_until"], 0)
        for address in ("garbage", foreign, EXAMPLE_ADDRESS):
            assert_rpc_error(-13, "Error: Please enter the wallet passphrase with walletpassphrase first.",
                             enc.signmessage, address, "m")

    def help_texts(self, rpc):
        self.log("help walletprocesspsbt and signrawtransactionwithwallet")
        def names(column):
            # Help indents a description's later lines to its column; the
            # names carry seven blanks of their own.
            return "".join("\n" + " " * (column + 7) + '"%s"' % n
                           for n in ("DEFAULT", "ALL", "NONE", "SINGLE", "ALL|ANYONECANPAY", "NONE|ANYONECANPAY",
                                     "SINGLE|ANYONECANPAY"))
        note = "\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n"
        text = rpc.help("walletprocesspsbt")
        assert text.startswith('walletprocesspsbt "psbt" ( sign "sighashtype" bip32derivs finalize )\n\n'
                               "Update a PSBT with input information from our wallet and then sign inputs\n"
                               "that we can sign for." + note), text
        assert_order(text, ['default="DEFAULT for Taproot, ALL otherwise"',
                            "The signature hash type to sign with if not specified by the PSBT. Must be one of" + names(18)
                            + "\n4. bip32derivs", "> veltrix-cli walletprocesspsbt \"psbt\"\n"])
        text = rpc.help("signrawtransactionwithwallet")
        assert text.startswith('signrawtransactionwithwallet "hexstring" ( [{"txid":"hex","vout":n,'
                               '"scriptPubKey":"hex","redeemScript":"hex","witnessScript":"hex","amount":amount},...] '
                               '"sighashtype" )\n\nSign inputs for raw transaction (serialized, hex-encoded).\n'
                               "The second optional argument (may be null) is an array of previous transaction outputs "
                               "that\nthis transaction depends on but may not yet be in the block chain." + note), text
        assert_order(text, ["The signature hash type. Must be one of" + names(36) + "\n\nResult:",
                            '"error" : "str"', "> veltrix-cli signrawtransactionwithwallet \"myhex\"\n",
                            '"method": "signrawtransactionwithwallet", "params": ["myhex"]'])

        self.log("help signmessage")
        text = rpc.help("signmessage")
        assert text.startswith("signmessage \"address\" \"message\"\n\nSign a message with the private key of an "
                               "address\nRequires wallet passphrase to be set with walletpassphrase call if wallet is "
                               "encrypted.\n"), text
        assert_order(text, [
            "The veltrix address to use for the private key.", "The message to create a signature of.",
            "The signature of the message encoded in base 64",
            "\nUnlock the wallet for 30 seconds\n> veltrix-cli walletpassphrase \"mypassphrase\" 30\n",
            "\nCreate the signature\n> veltrix-cli signmessage \"%s\" \"my message\"\n" % EXAMPLE_ADDRESS,
            "\nVerify the signature\n> veltrix-cli verifymessage \"%s\" \"signature\" \"my message\"\n" % EXAMPLE_ADDRESS,
            "\nAs a JSON-RPC call\n> curl", "\"method\": \"signmessage\", \"params\": [\"%s\", \"my message\"]"
            % EXAMPLE_ADDRESS,
        ])


if __name__ == "__main__":
    WalletSignTest().main()
