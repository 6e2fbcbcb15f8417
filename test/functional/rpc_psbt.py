#!/usr/bin/env python3
"""The PSBT commands over JSON-RPC: coins mined to descriptors of test keys
are spent through createpsbt, utxoupdatepsbt, descriptorprocesspsbt,
combinepsbt and finalizepsbt (P2WPKH, P2SH-P2WSH 2-of-3, Taproot key and
script path), the update worker's UTXO sources, decodepsbt and analyzepsbt
replies, the creation and joining rules, combinerawtransaction, the help
texts and every error row (the chain and the mempool unchanged after each)."""

import base64
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import OP_TRUE_DESCRIPTOR, P2WSH_OP_TRUE, mine
from framework.psbt import PSBTMaps, base58check, pubkey, ser_txout, wif, xonly
from framework.test_framework import (FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order,
                                      assert_rejects_unchanged)

KEY_A, KEY_B, KEY_C, KEY_D, KEY_E = 0xA11CE, 0xB0B, 0xC0C, 0xD0D, 0xE0E
MULTI = [0x101, 0x202, 0x303]
MISMATCH = "Specified sighash value does not match value stored in PSBT"
FUZZ_PSBTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz", "corpus", "psbt")

# PSBT record types
IN_NON_WITNESS_UTXO, IN_WITNESS_UTXO, IN_SIGHASH, IN_FINAL_SCRIPTSIG, IN_FINAL_WITNESS = 0, 1, 3, 7, 8


def amount(tovins):
    return "%d.%08d" % divmod(tovins, 100_000_000) if tovins >= 0 else "-" + amount(-tovins)


def tovins(value):
    return int(round(float(value) * 100_000_000))


def tpub(secret, chaincode=b"\x42" * 32):
    """An extended public key of the test networks at depth 0."""
    return base58check(bytes.fromhex("043587cf") + b"\x00" * 9 + chaincode + pubkey(secret))


class RpcPsbtTest(FunctionalTest):
    def run_test(self):
        self.node = node = self.start_node()
        self.rpc = node.rpc
        self.descs()
        self.coins = {}
        for name in ("wpkh", "wpkh2", "tr", "leaf", "ms", "pkh", "e", "ms22", "optrue"):
            block = mine(node, 1, self.pub[name])[0]
            cb = self.rpc.getblock(block, 2)["tx"][0]
            self.coins[name] = {"txid": cb["txid"], "vout": 0, "value": tovins(cb["vout"][0]["value"]),
                                "script": cb["vout"][0]["scriptPubKey"]["hex"], "block": block}
        mine(node, 100)
        self.dest = self.addr(self.pub["wpkh"])

        self.help_texts()
        self.creation()
        self.joining_and_combining()
        self.wpkh_workflow()
        self.multisig_long_way()
        self.taproot_spends()
        self.update_cases()
        self.process_errors()
        self.finalize_cases()
        self.analyze_cases()
        self.decode_cases()
        self.combinerawtransaction_cases()
        self.txindex_source()

    # -- helpers ---------------------------------------------------------------
    def descs(self):
        pubs = [pubkey(k).hex() for k in MULTI]
        self.pub = {
            "wpkh": "wpkh(%s)" % pubkey(KEY_A).hex(),
            "wpkh2": "wpkh(%s)" % pubkey(KEY_A).hex(),
            "tr": "tr(%s)" % xonly(KEY_B).hex(),
            "leaf": "tr(%s,pk(%s))" % (xonly(KEY_D).hex(), xonly(KEY_C).hex()),
            "ms": "sh(wsh(multi(2,%s)))" % ",".join(pubs),
            "pkh": "pkh(%s)" % pubkey(KEY_A).hex(),
            "e": "wpkh(%s)" % pubkey(KEY_E).hex(),
            "ms22": "wsh(multi(2,%s,%s))" % (pubs[0], pubs[1]),
            "optrue": OP_TRUE_DESCRIPTOR,
        }
        self.priv = {
            "wpkh": "wpkh(%s)" % wif(KEY_A),
            "tr": "tr(%s)" % wif(KEY_B),
            "leaf": "tr(%s,pk(%s))" % (xonly(KEY_D).hex(), wif(KEY_C)),
            "e": "wpkh(%s)" % wif(KEY_E),
        }
        self.ms_signer = []
        for i in range(3):
            keys = [wif(k) if j == i else pubkey(k).hex() for j, k in enumerate(MULTI)]
            self.ms_signer.append("sh(wsh(multi(2,%s)))" % ",".join(keys))

    def create(self, names, fee=1000, outputs=None, **kw):
        """A PSBT spending the named coins to the wpkh address (or outputs)."""
        coins = [self.coins[n] for n in names]
        total = sum(c["value"] for c in coins)
        if outputs is None:
            outputs = [{self.dest: amount(total - fee)}]
        args = [[{"txid": c["txid"], "vout": c["vout"]} for c in coins], outputs]
        return self.rpc.createpsbt(*args, *([kw.pop("locktime", 0), kw.pop("replaceable", True), kw.pop("version", 2)]
                                           if kw else []))

    def addr(self, desc):
        return self.rpc.deriveaddresses(self.rpc.getdescriptorinfo(desc)["descriptor"])[0]

    def decode(self, psbt):
        return self.rpc.decodepsbt(psbt)

    def rejects(self, code, message, method, *args):
        return assert_rejects_unchanged(self.node, code, message, method, *args)

    def send_and_mine(self, hex_tx):
        txid = self.rpc.sendrawtransaction(hex_tx)
        assert_in(txid, self.rpc.getrawmempool())
        block = mine(self.node, 1)[0]
        assert_in(txid, self.rpc.getblock(block)["tx"])
        return txid

    # -- cases -----------------------------------------------------------------
    def help_texts(self):
        self.log("help lists the PSBT commands under rawtransactions, the message commands under util")
        listing = self.rpc.help()
        raw_section = listing.split("== Rawtransactions ==")[1].split("==")[0]
        for cmd in ("analyzepsbt", "combinepsbt", "combinerawtransaction", "converttopsbt", "createpsbt",
                    "decodepsbt", "descriptorprocesspsbt", "finalizepsbt", "joinpsbts", "utxoupdatepsbt"):
            assert_in("\n" + cmd + " ", "\n" + raw_section.replace("\n", " \n"))
        util_section = listing.split("== Util ==")[1].split("==")[0]
        for cmd in ("signmessagewithprivkey", "verifymessage"):
            assert_in(cmd, util_section)

        parts = {
            "combinerawtransaction": [
                "Combine multiple partially signed transactions into one transaction.\n"
                "The combined transaction may be another partially signed transaction or a \nfully signed transaction.",
                "The hex strings of partially signed transactions", "A hex-encoded raw transaction",
                "The hex-encoded raw transaction with signature(s)",
                """combinerawtransaction '["myhex1", "myhex2", "myhex3"]'"""],
            "combinepsbt": [
                "Combine multiple partially signed Veltrix transactions into one transaction.\nImplements the Combiner role.",
                "The base64 strings of partially signed transactions", "A base64 string of a PSBT",
                "The base64-encoded partially signed transaction",
                """combinepsbt '["mybase64_1", "mybase64_2", "mybase64_3"]'"""],
            "finalizepsbt": [
                "Finalize the inputs of a PSBT. If the transaction is fully signed, it will produce a\n"
                "network serialized transaction which can be broadcast with sendrawtransaction.",
                "Implements the Finalizer and Extractor roles.", "A base64 string of a PSBT",
                "If true and the transaction is complete,", "extract and return the complete transaction in normal "
                "network serialization instead of the PSBT.",
                "The base64-encoded partially signed transaction if not extracted",
                "The hex-encoded network transaction if extracted",
                "If the transaction has a complete set of signatures", 'finalizepsbt "psbt"'],
            "createpsbt": [
                "Creates a transaction in the Partially Signed Transaction format.\nImplements the Creator role.",
                "it is not stored in the wallet or transmitted to the network.",
                "The transaction id", "Raw locktime. Non-0 value also locktime-activates inputs",
                "The resulting raw transaction (base64-encoded string)",
                '''createpsbt "[{\\"txid\\":\\"myid\\",\\"vout\\":0}]" "[{\\"address\\":0.01}]"'''],
            "converttopsbt": [
                "Converts a network serialized transaction to a PSBT. This should be used only with createrawtransaction "
                "and fundrawtransaction\ncreatepsbt and walletcreatefundedpsbt should be used for new applications.",
                "The hex string of a raw transaction",
                "If true, any signatures in the input will be discarded and conversion",
                "will continue. If false, RPC will fail if any signatures are present.",
                "depends on heuristic tests", "If iswitness is not present, heuristic tests will be used in decoding.",
                "The resulting raw transaction (base64-encoded string)",
                "Create a transaction",
                '''createrawtransaction "[{\\"txid\\":\\"myid\\",\\"vout\\":0}]" "[{\\"data\\":\\"00010203\\"}]"''',
                "Convert the transaction to a PSBT", 'converttopsbt "rawtransaction"'],
            "utxoupdatepsbt": [
                "Updates all segwit inputs and outputs in a PSBT with data from output descriptors, the UTXO set, "
                "txindex, or the mempool.", "A base64 string of a PSBT", "An array of either strings or objects",
                "An output descriptor", "An object with an output descriptor and extra information",
                "Up to what index HD chains should be explored (either end or [begin,end])",
                "The base64-encoded partially signed transaction with inputs updated", 'utxoupdatepsbt "psbt"'],
            "joinpsbts": [
                "Joins multiple distinct PSBTs with different inputs and outputs into one PSBT with inputs and outputs "
                "from all of the PSBTs\nNo input in any of the PSBTs can be in more than one of the PSBTs.",
                "The base64 strings of partially signed transactions", "A base64 string of a PSBT",
                "The base64-encoded partially signed transaction", 'joinpsbts "psbt"'],
            "analyzepsbt": [
                "Analyzes and provides information about the current status of a PSBT and its inputs",
                "A base64 string of a PSBT", "Whether a UTXO is provided", "Whether the input is finalized",
                "Things that are missing that are required to complete this input",
                "Public key ID, hash160 of the public key, of a public key whose BIP 32 derivation path is missing",
                "Public key ID, hash160 of the public key, of a public key whose signature is missing",
                "Hash160 of the redeem script that is missing", "SHA256 of the witness script that is missing",
                "Role of the next person that this input needs to go to",
                "Estimated vsize of the final signed transaction",
                "Estimated feerate of the final signed transaction in VTR/kvB. Shown only if all UTXO slots in the "
                "PSBT have been filled",
                "The transaction fee paid. Shown only if all UTXO slots in the PSBT have been filled",
                "Role of the next person that this psbt needs to go to", "Error message (if there is one)",
                'analyzepsbt "psbt"'],
            "descriptorprocesspsbt": [
                "Update all segwit inputs in a PSBT with information from output descriptors, the UTXO set or the "
                "mempool. \nThen, sign the inputs we are able to with information from the output descriptors.",
                "The transaction base64 string", "An array of either strings or objects",
                'default="DEFAULT for Taproot, ALL otherwise"',
                "The signature hash type to sign with if not specified by the PSBT. Must be one of",
                '"DEFAULT"\n', '"ALL"\n', '"NONE"\n', '"SINGLE"\n', '"ALL|ANYONECANPAY"\n', '"NONE|ANYONECANPAY"\n',
                '"SINGLE|ANYONECANPAY"',
                "Include BIP 32 derivation paths for public keys if we know them", "Also finalize inputs if possible",
                "The base64-encoded partially signed transaction", "If the transaction has a complete set of signatures",
                "The hex-encoded network transaction if complete",
                '''descriptorprocesspsbt "psbt" "[\\"descriptor1\\", \\"descriptor2\\"]"''',
                '''descriptorprocesspsbt "psbt" "[{\\"desc\\":\\"mydescriptor\\", \\"range\\": 21}]"'''],
            "decodepsbt": [
                "Return a JSON object representing the serialized, base64-encoded partially signed Veltrix transaction.",
                "The PSBT base64 string", 'decodepsbt "psbt"'],
        }
        for cmd, texts in parts.items():
            assert_order(self.rpc.help(cmd), texts)

        # Descriptions exactly as their definitions write them: continuation
        # lines start under the right column (the pad) and keep their own
        # blanks, and a description's trailing blanks stay.
        sighash_names = ["DEFAULT", "ALL", "NONE", "SINGLE", "ALL|ANYONECANPAY", "NONE|ANYONECANPAY",
                         "SINGLE|ANYONECANPAY"]
        exact = {
            "finalizepsbt": "\n2. extract    (boolean, optional, default=true) If true and the transaction is complete,\n"
                            + " " * 14 + " " * 29 + "extract and return the complete transaction in normal network "
                            "serialization instead of the PSBT.\n",
            "converttopsbt": "\n2. permitsigdata    (boolean, optional, default=false) If true, any signatures in the input "
                             "will be discarded and conversion\n"
                             + " " * 20 + " " * 30 + "will continue. If false, RPC will fail if any signatures are present.\n",
            "descriptorprocesspsbt": "\n\nUpdate all segwit inputs in a PSBT with information from output descriptors, the "
                                     "UTXO set or the mempool. \nThen, sign the inputs we are able to with information "
                                     "from the output descriptors. \n\nArguments:\n",
        }
        exact_sighash = ("Must be one of" + "".join("\n" + " " * 33 + " " * 7 + '"%s"' % n for n in sighash_names)
                         + "\n4. bip32derivs")
        for cmd, text in list(exact.items()) + [("descriptorprocesspsbt", exact_sighash)]:
            assert_in(text, self.rpc.help(cmd))

    def creation(self):
        self.log("createpsbt: sequences by replaceable and lock time, versions, empty records")
        c = self.coins["wpkh"]
        ins = [{"txid": c["txid"], "vout": 0}]
        outs = [{self.dest: "1"}]

        def seq(*args, inputs=ins):
            return self.decode(self.rpc.createpsbt(inputs, outs, *args))["tx"]["vin"][0]["sequence"]
        assert_equal(seq(), 0xfffffffd)
        assert_equal(seq(0, False), 0xffffffff)
        assert_equal(seq(1, False), 0xfffffffe)
        assert_equal(seq(0, True), 0xfffffffd)
        explicit = [{"txid": c["txid"], "vout": 0, "sequence": 7}]
        for args in ((), (0, False), (1, False), (0, True)):
            assert_equal(seq(*args, inputs=explicit), 7)
        final = [{"txid": c["txid"], "vout": 0, "sequence": 0xffffffff}]
        self.rejects(-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option",
                     "createpsbt", final, outs, 0, True)
        for version in (0, 4):
            self.rejects(-8, "Invalid parameter, version out of range(1~3)", "createpsbt", ins, outs, 0, True, version)
        assert_equal(self.decode(self.rpc.createpsbt(ins, outs, 0, True, 3))["tx"]["version"], 3)
        self.rejects(-1, "JSON integer out of range", "createpsbt", ins, outs, 0, True, -1)

        fresh = self.decode(self.rpc.createpsbt(ins, outs + [{"data": "00"}]))
        assert_equal(fresh["inputs"], [{}])
        assert_equal(fresh["outputs"], [{}, {}])
        assert_equal(fresh["psbt_version"], 0)
        assert_equal((fresh["global_xpubs"], fresh["proprietary"], fresh["unknown"]), ([], [], {}))
        assert_not_in("fee", fresh)
        maps = PSBTMaps(self.rpc.createpsbt(ins, outs))
        assert_equal([k for k, _ in maps.globals], [b"\x00"])

        self.log("converttopsbt: signatures refused unless permitsigdata, then emptied")
        signed = self.rpc.descriptorprocesspsbt(self.create(["wpkh"]), [self.priv["wpkh"]])["hex"]
        self.rejects(-22, "Inputs must not have scriptSigs and scriptWitnesses", "converttopsbt", signed)
        self.rejects(-22, "Inputs must not have scriptSigs and scriptWitnesses", "converttopsbt", signed, False)
        converted = self.decode(self.rpc.converttopsbt(signed, True))
        assert_equal(converted["tx"]["vin"][0]["scriptSig"]["hex"], "")
        assert_not_in("txinwitness", converted["tx"]["vin"][0])
        assert_equal((converted["inputs"], converted["outputs"], converted["psbt_version"]), ([{}], [{}], 0))
        self.rejects(-22, "TX decode failed", "converttopsbt", "00")
        # Only the witness serialization when asked: a witness-less text fails.
        unsigned = self.rpc.createrawtransaction(ins, outs)
        assert_equal(self.rpc.converttopsbt(unsigned, False, False), self.rpc.createpsbt(ins, outs))

    def joining_and_combining(self):
        self.log("joinpsbts: versions and lock times, shared inputs, one element")
        a, b = self.coins["wpkh"], self.coins["tr"]
        p1 = self.rpc.createpsbt([{"txid": a["txid"], "vout": 0}], [{self.dest: "1"}], 500, True, 1)
        p2 = self.rpc.createpsbt([{"txid": b["txid"], "vout": 0}], [{"data": "01"}], 0, True, 2)
        joined = self.decode(self.rpc.joinpsbts([p1, p2]))
        assert_equal((joined["tx"]["version"], joined["tx"]["locktime"]), (2, 0))
        assert_equal(sorted(i["txid"] for i in joined["tx"]["vin"]), sorted([a["txid"], b["txid"]]))
        assert_equal(len(joined["tx"]["vout"]), 2)
        assert_equal(joined["psbt_version"], 0)
        self.rejects(-8, "At least two PSBTs are required to join PSBTs.", "joinpsbts", [p1])
        self.rejects(-8, "At least two PSBTs are required to join PSBTs.", "joinpsbts", ["not base64"])
        other_seq = self.rpc.createpsbt([{"txid": a["txid"], "vout": 0, "sequence": 5}], [{"data": "02"}])
        self.rejects(-8, "Input %s:0 exists in multiple PSBTs" % a["txid"], "joinpsbts", [p1, other_seq])
        self.rejects(-22, "TX decode failed invalid base64", "joinpsbts", [p1, "%%"])

        self.log("combinepsbt: one PSBT re-serialized, different transactions, empty array")
        assert_equal(self.rpc.combinepsbt([p1]), p1)
        self.rejects(-8, "PSBTs not compatible (different transactions)", "combinepsbt", [p1, p2])
        self.rejects(-8, "Parameter 'txs' cannot be empty", "combinepsbt", [])
        self.rejects(-22, "TX decode failed ", "combinepsbt", [p1, "cHNidP8="])

    def wpkh_workflow(self):
        self.log("the workflow: createpsbt, utxoupdatepsbt, descriptorprocesspsbt, sendrawtransaction")
        psbt = self.create(["wpkh"])
        updated = self.rpc.utxoupdatepsbt(psbt)
        inp = self.decode(updated)["inputs"][0]
        assert_equal(inp["witness_utxo"]["scriptPubKey"]["hex"], self.coins["wpkh"]["script"])
        assert_not_in("non_witness_utxo", inp)
        done = self.rpc.descriptorprocesspsbt(updated, [self.priv["wpkh"]])
        assert_equal(list(done), ["psbt", "complete", "hex"])
        assert_equal(done["complete"], True)
        txid = self.rpc.sendrawtransaction(done["hex"])

        self.log("a mempool parent gives the full previous transaction")
        child = self.rpc.createpsbt([{"txid": txid, "vout": 0}], [{self.dest: "1"}])
        inp = self.decode(self.rpc.utxoupdatepsbt(child))["inputs"][0]
        assert_equal(inp["non_witness_utxo"]["txid"], txid)
        # The mend: a pool transaction without the spent index gives nothing,
        # and the PSBT still decodes.
        bad_index = self.rpc.createpsbt([{"txid": txid, "vout": 7}], [{self.dest: "1"}])
        assert_equal(self.decode(self.rpc.utxoupdatepsbt(bad_index))["inputs"], [{}])
        block = mine(self.node, 1)[0]
        assert_in(txid, self.rpc.getblock(block)["tx"])
        self.coins["wpkh_spent"] = {"txid": txid, "vout": 0, "value": tovins(
            self.rpc.getrawtransaction(txid, 1, block)["vout"][0]["value"]), "block": block}

    def multisig_long_way(self):
        self.log("P2SH-P2WSH 2-of-3: two signers on copies, combinepsbt, finalizepsbt")
        psbt = self.rpc.utxoupdatepsbt(self.create(["ms"]), [self.pub["ms"]])
        inp = self.decode(psbt)["inputs"][0]
        assert_in("witness_utxo", inp)
        assert_in("redeem_script", inp)
        halves = []
        for signer in self.ms_signer[:2]:
            r = self.rpc.descriptorprocesspsbt(psbt, [signer])
            assert_equal((r["complete"], "hex" in r), (False, False))
            halves.append(r["psbt"])
        assert_equal(len(self.decode(halves[0])["inputs"][0]["partial_signatures"]), 1)
        combined = self.rpc.combinepsbt(halves)
        assert_equal(len(self.decode(combined)["inputs"][0]["partial_signatures"]), 2)
        final = self.rpc.finalizepsbt(combined)
        assert_equal(list(final), ["hex", "complete"])
        assert_equal(final["complete"], True)
        self.send_and_mine(final["hex"])

    def taproot_spends(self):
        self.log("Taproot: the key path and a leaf of the descriptor's tree")
        key = self.rpc.descriptorprocesspsbt(self.create(["tr"]), [self.priv["tr"]])
        assert_equal(key["complete"], True)
        tx = self.rpc.decoderawtransaction(key["hex"])
        assert_equal(len(tx["vin"][0]["txinwitness"]), 1)
        self.send_and_mine(key["hex"])

        leaf = self.rpc.descriptorprocesspsbt(self.create(["leaf"]), [self.priv["leaf"]])
        assert_equal(leaf["complete"], True)
        witness = self.rpc.decoderawtransaction(leaf["hex"])["vin"][0]["txinwitness"]
        assert_equal(len(witness), 3)  # signature, leaf script, control block
        assert_equal(witness[1], "20" + xonly(KEY_C).hex() + "ac")
        self.send_and_mine(leaf["hex"])

    def update_cases(self):
        self.log("the worker's sources: a present full transaction kept, the UTXO set, non-segwit outputs")
        wp = self.coins["wpkh2"]
        full = self.rpc.getrawtransaction(wp["txid"], False, wp["block"])
        maps = PSBTMaps(self.create(["wpkh2"]))
        maps.inputs[0].append((bytes([IN_NON_WITNESS_UTXO]), bytes.fromhex(full)))
        kept = self.decode(self.rpc.utxoupdatepsbt(maps.serialize()))["inputs"][0]
        assert_equal(kept["non_witness_utxo"]["txid"], wp["txid"])
        assert_equal(self.decode(self.rpc.utxoupdatepsbt(self.create(["pkh"])))["inputs"], [{}])

        self.log("an all-Taproot PSBT loses its full previous transactions unless ANYONECANPAY is stored")
        tr = self.coins["e"]  # confirmed, unspent; only its record matters here
        trc = self.coins["leaf_unspent"] = self.fresh_taproot_coin()
        maps = PSBTMaps(self.rpc.createpsbt([{"txid": trc["txid"], "vout": trc["vout"]}], [{self.dest: "0.1"}]))
        maps.inputs[0] += [(bytes([IN_NON_WITNESS_UTXO]), bytes.fromhex(trc["hex"])),
                           (bytes([IN_WITNESS_UTXO]), ser_txout(trc["value"], bytes.fromhex(trc["script"])))]
        dropped = self.decode(self.rpc.utxoupdatepsbt(maps.serialize()))["inputs"][0]
        assert_not_in("non_witness_utxo", dropped)
        assert_in("witness_utxo", dropped)
        acp = PSBTMaps(maps.serialize())
        acp.inputs[0].append((bytes([IN_SIGHASH]), struct.pack("<I", 0x81)))
        kept = self.decode(self.rpc.descriptorprocesspsbt(acp.serialize(), [], "ALL|ANYONECANPAY")["psbt"])["inputs"][0]
        assert_in("non_witness_utxo", kept)
        assert_equal(kept["sighash"], "ALL|ANYONECANPAY")
        # One v0 input beside it keeps them all.
        mixed = PSBTMaps(self.rpc.createpsbt([{"txid": trc["txid"], "vout": trc["vout"]},
                                              {"txid": tr["txid"], "vout": 0}], [{self.dest: "0.1"}]))
        mixed.inputs[0] = list(maps.inputs[0])
        mixed_out = self.decode(self.rpc.utxoupdatepsbt(mixed.serialize()))["inputs"]
        assert_in("non_witness_utxo", mixed_out[0])
        assert_in("witness_utxo", mixed_out[1])

        self.log("a stored SINGLE on an unsigned input is a mismatch; final inputs raise none")
        single = PSBTMaps(self.create(["e"]))
        single.inputs[0].append((bytes([IN_SIGHASH]), struct.pack("<I", 3)))
        self.rejects(-22, MISMATCH, "utxoupdatepsbt", single.serialize())
        self.rejects(-22, MISMATCH, "descriptorprocesspsbt", single.serialize(), [self.priv["e"]])
        done = PSBTMaps(self.rpc.descriptorprocesspsbt(self.create(["e"]), [self.priv["e"]])["psbt"])
        assert IN_FINAL_WITNESS in done.types(0)
        done.inputs[0].append((bytes([IN_SIGHASH]), struct.pack("<I", 3)))
        again = self.rpc.descriptorprocesspsbt(done.serialize(), [], "NONE")
        assert_equal(again["complete"], True)

        self.log("bip32derivs and finalize switches; hardened steps shown with h")
        origin = "wpkh([d34db33f/84h/1h/0h]%s)" % wif(KEY_E)
        with_paths = self.decode(self.rpc.descriptorprocesspsbt(self.create(["e"]), [origin], None, True, False)["psbt"])
        assert_equal(with_paths["inputs"][0]["bip32_derivs"],
                     [{"pubkey": pubkey(KEY_E).hex(), "master_fingerprint": "d34db33f", "path": "m/84h/1h/0h"}])
        no_paths = self.rpc.descriptorprocesspsbt(self.create(["e"]), [origin], None, False, False)
        assert_equal((no_paths["complete"], "hex" in no_paths), (False, False))
        inp = self.decode(no_paths["psbt"])["inputs"][0]
        assert_not_in("bip32_derivs", inp)
        assert_equal(len(inp["partial_signatures"]), 1)

        self.log("a final scriptSig over a coin nobody knows is not complete")
        unknown = PSBTMaps(self.rpc.createpsbt([{"txid": "ab" * 32, "vout": 0}], [{self.dest: "1"}]))
        unknown.inputs[0].append((bytes([IN_FINAL_SCRIPTSIG]), b"\x51"))
        r = self.rpc.descriptorprocesspsbt(unknown.serialize(), [])
        assert_equal(list(r), ["psbt", "complete"])
        assert_equal(r["complete"], False)

    def fresh_taproot_coin(self):
        """A confirmed Taproot output of a transaction (not a coinbase)."""
        tr_addr = self.addr(self.pub["tr"])
        c = self.coins["wpkh_spent"]
        psbt = self.rpc.createpsbt([{"txid": c["txid"], "vout": 0}], [{tr_addr: amount(c["value"] - 1000)}])
        hex_tx = self.rpc.descriptorprocesspsbt(psbt, [self.priv["wpkh"]])["hex"]
        txid = self.send_and_mine(hex_tx)
        tx = self.rpc.decoderawtransaction(hex_tx)
        return {"txid": txid, "vout": 0, "value": c["value"] - 1000, "hex": hex_tx,
                "script": tx["vout"][0]["scriptPubKey"]["hex"]}

    def process_errors(self):
        self.log("descriptor errors come before decoding")
        ranged = "wpkh(%s/0h/*)" % tpub(KEY_A)
        for method in ("utxoupdatepsbt", "descriptorprocesspsbt"):
            self.rejects(-8, "Scan object needs to be either a string or an object", method, "%%", [5])
            self.rejects(-8, "Descriptor needs to be provided in scan object", method, "%%", [{"range": 2}])
            self.rejects(-5, None, method, "%%", ["nonsense("])
            text = self.rejects(-5, "Cannot derive script without private keys: 'wpkh(%s/0h/*)'" % tpub(KEY_A),
                                method, "%%", [ranged])
            assert_not_in("tprv", text)
            self.rejects(-8, "Range should be greater or equal than 0", method, "%%",
                         [{"desc": "wpkh(%s/*)" % tpub(KEY_A), "range": [-1, 2]}])
            self.rejects(-22, "TX decode failed invalid base64", method, "%%", [])
        self.rejects(-8, "'BAD' is not a valid sighash parameter.", "descriptorprocesspsbt", self.create(["e"]), [],
                     "BAD")
        self.rejects(-22, "TX decode failed ", "finalizepsbt", "cHNidP8=")

    def finalize_cases(self):
        self.log("finalizepsbt: extract false and omitted; one signed and one unsigned input")
        signed = self.rpc.descriptorprocesspsbt(self.create(["e"]), [self.priv["e"]], "ALL", True, False)["psbt"]
        kept = self.rpc.finalizepsbt(signed, False)
        assert_equal(list(kept), ["psbt", "complete"])
        assert_equal(kept["complete"], True)
        assert IN_FINAL_WITNESS in PSBTMaps(kept["psbt"]).types(0)
        extracted = self.rpc.finalizepsbt(signed)
        assert_equal(list(extracted), ["hex", "complete"])
        assert_equal(self.rpc.testmempoolaccept([extracted["hex"]])[0]["allowed"], True)

        two = self.create(["e", "wpkh2"])
        half = self.rpc.descriptorprocesspsbt(two, [self.priv["e"]], None, True, False)["psbt"]
        r = self.rpc.finalizepsbt(half)
        assert_equal(list(r), ["psbt", "complete"])
        assert_equal(r["complete"], False)
        maps = PSBTMaps(r["psbt"])
        assert IN_FINAL_WITNESS in maps.types(0)
        assert IN_FINAL_WITNESS not in maps.types(1) and IN_FINAL_SCRIPTSIG not in maps.types(1)

    def analyze_cases(self):
        self.log("analyzepsbt: updater, missing pubkeys, extractor and the fee rate")
        fresh = self.rpc.analyzepsbt(self.create(["e", "wpkh2"]))
        assert_equal(fresh, {"inputs": [{"has_utxo": False, "is_final": False, "next": "updater"}] * 2,
                             "next": "updater"})
        keyid = self.coins["e"]["script"][4:]
        missing = self.rpc.analyzepsbt(self.rpc.utxoupdatepsbt(self.create(["e"])))
        assert_equal(missing["inputs"], [{"has_utxo": True, "is_final": False, "next": "updater",
                                          "missing": {"pubkeys": [keyid]}}])
        assert_equal(list(missing), ["inputs", "fee", "next"])

        # 1 input and 2 P2WPKH outputs with a 1000-tovin fee: 141 vbytes.
        c = self.coins["e"]
        half = (c["value"] - 1000) // 2
        psbt = self.create(["e"], outputs=[{self.dest: amount(half)},
                                           {self.addr(self.pub["e"]): amount(c["value"] - 1000 - half)}])
        final = self.rpc.descriptorprocesspsbt(psbt, [self.priv["e"]])["psbt"]
        a = self.rpc.analyzepsbt(final)
        assert_equal(list(a), ["inputs", "estimated_vsize", "estimated_feerate", "fee", "next"])
        assert_equal(a["inputs"], [{"has_utxo": True, "is_final": True, "next": "extractor"}])
        assert_equal((a["estimated_vsize"], a["estimated_feerate"], a["fee"], a["next"]),
                     (141, 0.00007092, 0.00001, "extractor"))

        # An OP_TRUE witness spend stays final whatever its amount, so outputs
        # may exceed the input: the negative rate rounds down.
        o = self.coins["optrue"]
        maps = PSBTMaps(self.rpc.createpsbt([{"txid": o["txid"], "vout": 0}], [{self.dest: amount(1001 + 5000)}]))
        maps.inputs[0] += [(bytes([IN_WITNESS_UTXO]), ser_txout(5000, P2WSH_OP_TRUE)),
                           (bytes([IN_FINAL_WITNESS]), b"\x01\x01\x51")]
        neg = self.rpc.analyzepsbt(maps.serialize())
        assert_equal(neg["fee"], -0.00001001)
        vsize = neg["estimated_vsize"]
        assert (-1001 * 1000) % vsize != 0
        assert_equal(tovins(neg["estimated_feerate"]), (-1001 * 1000) // vsize)

        opret = PSBTMaps(self.rpc.createpsbt([{"txid": o["txid"], "vout": 0}], [{self.dest: "0.1"}]))
        opret.inputs[0].append((bytes([IN_WITNESS_UTXO]), ser_txout(5000, b"\x6a")))
        assert_equal(self.rpc.analyzepsbt(opret.serialize()),
                     {"next": "creator", "error": "PSBT is not valid. Input 0 spends unspendable output"})
        self.rejects(-22, "TX decode failed invalid base64", "analyzepsbt", "%%")

    def decode_cases(self):
        self.log("decodepsbt: record order, fees, sighash names and the fixtures")
        wp = self.coins["wpkh2"]
        full = bytes.fromhex(self.rpc.getrawtransaction(wp["txid"], False, wp["block"]))
        maps = PSBTMaps(self.create(["wpkh2"], fee=1000))
        # The witness UTXO claims less: the fee is taken from the full transaction.
        maps.inputs[0] += [(bytes([IN_NON_WITNESS_UTXO]), full),
                           (bytes([IN_WITNESS_UTXO]), ser_txout(10, bytes.fromhex(wp["script"]))),
                           (bytes([IN_SIGHASH]), struct.pack("<I", 0))]
        d = self.decode(maps.serialize())
        keys = list(d["inputs"][0])
        assert keys.index("witness_utxo") < keys.index("non_witness_utxo"), keys
        assert_equal(d["inputs"][0]["sighash"], "")
        assert_equal(d["fee"], 0.00001)
        assert_equal(list(d), ["tx", "global_xpubs", "psbt_version", "proprietary", "unknown", "inputs", "outputs",
                               "fee"])

        over = PSBTMaps(self.create(["wpkh2"], outputs=[{self.dest: "60"}]))
        over.inputs[0].append((bytes([IN_WITNESS_UTXO]), ser_txout(wp["value"], bytes.fromhex(wp["script"]))))
        assert_equal(self.decode(over.serialize())["fee"], -(6000000000 - wp["value"]) / 1e8)
        huge = PSBTMaps(over.serialize())
        huge.inputs[0][-1] = (bytes([IN_WITNESS_UTXO]), ser_txout(21_000_000 * 10**8 + 1, bytes.fromhex(wp["script"])))
        dh = self.decode(huge.serialize())
        assert_not_in("fee", dh)
        assert_equal(dh["inputs"][0]["witness_utxo"]["amount"], 21000000.00000001)

        raw = base64.b64decode(self.create(["wpkh2"]))
        self.rejects(-22, "TX decode failed extra data after PSBT", "decodepsbt",
                     base64.b64encode(raw + b"\x00").decode())
        self.rejects(-22, "TX decode failed invalid base64", "decodepsbt", "%%")
        decoded = 0
        for name in sorted(os.listdir(FUZZ_PSBTS)):
            with open(os.path.join(FUZZ_PSBTS, name), "rb") as f:
                text = base64.b64encode(f.read()).decode()
            try:
                self.decode(text)
                decoded += 1
            except Exception as e:
                assert_equal(getattr(e, "code", None), -22, name)
                assert str(e.error["message"]).startswith("TX decode failed "), name
        assert decoded >= 3, decoded

    def combinerawtransaction_cases(self):
        self.log("combinerawtransaction: half-signed 2-of-2 variants merge into a complete spend")
        c = self.coins["ms22"]
        raw = self.rpc.createrawtransaction([{"txid": c["txid"], "vout": 0}], [{self.dest: amount(c["value"] - 2000)}])
        witness_script = "52%s%s52ae" % ("21" + pubkey(MULTI[0]).hex(), "21" + pubkey(MULTI[1]).hex())
        prev = [{"txid": c["txid"], "vout": 0, "scriptPubKey": c["script"], "witnessScript": witness_script,
                 "amount": amount(c["value"])}]
        halves = [self.rpc.signrawtransactionwithkey(raw, [wif(k)], prev) for k in MULTI[:2]]
        assert_equal([h["complete"] for h in halves], [False, False])
        merged = self.rpc.combinerawtransaction([h["hex"] for h in halves])
        assert_equal(self.rpc.testmempoolaccept([merged])[0]["allowed"], True)
        self.rejects(-22, "Missing transactions", "combinerawtransaction", [])
        self.rejects(-22, "TX decode failed for tx 1. Make sure the tx has at least one input.",
                     "combinerawtransaction", [raw, "00"])
        unknown = self.rpc.createrawtransaction([{"txid": "cd" * 32, "vout": 0}], [{self.dest: "1"}])
        self.rejects(-25, "Input not found or already spent", "combinerawtransaction", [unknown])
        self.send_and_mine(merged)
        self.rejects(-25, "Input not found or already spent", "combinerawtransaction", [raw])

        # An output of a pool transaction counts even while another pool
        # transaction spends it.
        parent = self.rpc.descriptorprocesspsbt(self.create(["e"]), [self.priv["e"]])["hex"]
        ptxid = self.rpc.sendrawtransaction(parent)
        child_out = [{self.dest: amount(self.coins["e"]["value"] - 2000)}]
        child = self.rpc.descriptorprocesspsbt(self.rpc.createpsbt([{"txid": ptxid, "vout": 0}], child_out),
                                               [self.priv["wpkh"]])["hex"]
        self.rpc.sendrawtransaction(child)
        other = self.rpc.createrawtransaction([{"txid": ptxid, "vout": 0}], [{"data": "00"}])
        assert_equal(self.rpc.combinerawtransaction([other]), other)
        mine(self.node, 1)

    def txindex_source(self):
        self.log("with -txindex the full previous transaction comes from the index")
        self.node.stop()
        self.node.start(["-txindex"]).wait_for_rpc()
        self.rpc = self.node.rpc

        def synced():
            return self.rpc.getindexinfo().get("txindex", {}).get("synced")
        from framework.util import wait_until
        wait_until(synced, 60, what="txindex synced")
        inp = self.decode(self.rpc.utxoupdatepsbt(self.create(["pkh"])))["inputs"][0]
        assert_equal(inp["non_witness_utxo"]["txid"], self.coins["pkh"]["txid"])


if __name__ == "__main__":
    RpcPsbtTest().main()
