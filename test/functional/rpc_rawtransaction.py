#!/usr/bin/env python3
"""The road without a wallet over the daemon: coins mined to P2PKH, P2WPKH,
P2SH-P2WPKH and P2WSH 2-of-3 addresses of keys made here are spent with
createrawtransaction, signrawtransactionwithkey and sendrawtransaction and
mined; decoderawtransaction reads them back; getrawtransaction from the
mempool, the index and given blocks (active, stale, header-only, damaged
undo); the createrawtransaction table and the signing refusals."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import (hash160, multisig_script, p2pkh_address, p2pkh_script, p2sh_address, p2sh_script,
                            p2wpkh_script, p2wsh_script, pubkey, secret, segwit_address, wif)
from framework.messages import (REGTEST_BITS, Block, Reader, Transaction, coinbase_tx, hash256, hash_to_hex,
                                hex_to_hash, make_block, sha256)
from framework.mining import mine
from framework.state import assert_error_table, flip_undo_record
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order
from framework.util import wait_until

FEE = 100_000
MAX_MONEY_TEXT = "21000000.00000000"
UNDO_ERROR = ("Undo data expected but can't be read. This could be due to disk corruption or a conflict with a "
              "pruning event.")
WALLET_HINT = ". Use gettransaction for wallet transactions."
TX_KEYS = ["txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout"]


def tovins(amount):
    return round(amount * 100_000_000)


def coins(value):
    """An amount in tovins as the exact decimal text."""
    return "%d.%08d" % divmod(value, 100_000_000)


def parse_tx(hex_text):
    r = Reader(bytes.fromhex(hex_text))
    tx = Transaction.deserialize(r)
    assert r.at_end()
    return tx


class RpcRawTransactionTest(FunctionalTest):
    def run_test(self):
        a = self.start_node(["-txindex", "-blocksxor=0"])
        b = self.start_node(["-connect=127.0.0.1:%d" % a.p2p_port])
        self.a, self.b = a, b
        self.make_keys()
        self.test_spends(a)
        wait_until(lambda: b.rpc.getbestblockhash() == a.rpc.getbestblockhash(), 60, what="b in sync")
        self.test_getrawtransaction(a, b)
        self.test_createrawtransaction(a)
        self.test_signing(a)
        self.test_help(a)
        self.test_damaged_undo(a)

    def make_keys(self):
        self.secrets = {n: secret(100 + n) for n in range(1, 8)}
        self.pubs = {n: pubkey(s) for n, s in self.secrets.items()}
        p = self.pubs
        self.witness_script = multisig_script(2, [p[4], p[5], p[6]])
        # kind: (address, output script, keys to sign with, prevtxs extras)
        self.kinds = {
            "p2pkh": (p2pkh_address(p[1]), p2pkh_script(p[1]), [1], None),
            "p2wpkh": (segwit_address(0, hash160(p[2])), p2wpkh_script(p[2]), [2], None),
            "p2sh-p2wpkh": (p2sh_address(p2wpkh_script(p[3])), p2sh_script(p2wpkh_script(p[3])), [3],
                            {"redeemScript": p2wpkh_script(p[3]).hex()}),
            "p2wsh-2of3": (segwit_address(0, sha256(self.witness_script)), p2wsh_script(self.witness_script), [4, 6],
                           {"witnessScript": self.witness_script.hex()}),
        }
        self.dest = segwit_address(0, hash160(p[7]))

    def wifs(self, numbers):
        return [wif(self.secrets[n]) for n in numbers]

    def test_spends(self, node):
        rpc = node.rpc
        self.log("coins mined to four kinds of key addresses, then matured")
        self.coins = {}
        for kind, (address, script, _, _) in self.kinds.items():
            block = rpc.generatetoaddress(1, address)[0]
            cb = rpc.getblock(block, 2)["tx"][0]
            assert_equal(cb["vout"][0]["scriptPubKey"]["hex"], script.hex())
            self.coins[kind] = (cb["txid"], tovins(cb["vout"][0]["value"]), block)
        mine(node, 100)

        self.log("create, sign with the keys alone, decode, send")
        self.spends = {}
        for kind, (address, script, signers, extra) in self.kinds.items():
            txid, value, _ = self.coins[kind]
            raw = rpc.createrawtransaction([{"txid": txid, "vout": 0}], [{self.dest: coins(value - FEE)}])
            prevtxs = None
            if extra:
                prevtxs = [{"txid": txid, "vout": 0, "scriptPubKey": script.hex(), "amount": coins(value), **extra}]
            signed = rpc.signrawtransactionwithkey(raw, self.wifs(signers), prevtxs)
            assert_equal(list(signed), ["hex", "complete"], kind)
            assert_equal(signed["complete"], True, kind)
            tx = parse_tx(signed["hex"])
            decoded = rpc.decoderawtransaction(signed["hex"])
            assert_equal(list(decoded), TX_KEYS, kind)
            assert_equal(decoded["txid"], hash_to_hex(hash256(tx.serialize())), kind)
            assert_equal(decoded["hash"], hash_to_hex(hash256(tx.serialize_with_witness())), kind)
            assert_equal((decoded["vin"][0]["txid"], decoded["vin"][0]["vout"], decoded["vin"][0]["sequence"]),
                         (txid, 0, 4294967293), kind)
            assert_equal(tovins(decoded["vout"][0]["value"]), value - FEE, kind)
            assert_equal(decoded["vout"][0]["scriptPubKey"]["address"], self.dest, kind)
            assert_equal(rpc.signrawtransactionwithkey(raw, self.wifs(signers) * 2, prevtxs), signed, kind)
            self.spends[kind] = (signed["hex"], decoded)
        witness = self.spends["p2wsh-2of3"][1]["vin"][0]["txinwitness"]
        assert_equal((len(witness), witness[0], witness[-1]), (4, "", self.witness_script.hex()))
        assert_equal(self.spends["p2pkh"][1]["vin"][0]["scriptSig"]["asm"].split(" ")[-1], self.pubs[1].hex())
        assert_equal(self.spends["p2sh-p2wpkh"][1]["vin"][0]["scriptSig"]["hex"],
                     "16" + p2wpkh_script(self.pubs[3]).hex())

        self.log("a mempool transaction at every verbosity")
        for kind, (hex_text, decoded) in self.spends.items():
            assert_equal(rpc.sendrawtransaction(hex_text), decoded["txid"], kind)
        pool_txid = self.spends["p2wpkh"][1]["txid"]
        assert_equal(rpc.getrawtransaction(pool_txid), self.spends["p2wpkh"][0])
        pooled = rpc.getrawtransaction(pool_txid, 1)
        assert_equal(list(pooled), TX_KEYS + ["hex"])
        assert_equal(rpc.getrawtransaction(pool_txid, 2), pooled)
        self.block = mine(node, 1)[0]
        mined = rpc.getblock(self.block)["tx"]
        for kind, (_, decoded) in self.spends.items():
            assert_in(decoded["txid"], mined, kind)

    def test_getrawtransaction(self, a, b):
        rpc = a.rpc
        block, spend = self.block, self.spends["p2wpkh"][1]["txid"]
        self.log("getrawtransaction through the index and through a given block")
        v1 = rpc.getrawtransaction(spend, 1)
        assert_equal(list(v1), TX_KEYS + ["hex", "blockhash", "confirmations", "time", "blocktime"])
        header = rpc.getblockheader(block)
        assert_equal((v1["blockhash"], v1["confirmations"], v1["time"], v1["blocktime"]),
                     (block, 1, header["time"], header["time"]))
        v2 = rpc.getrawtransaction(spend, 2)
        assert_equal(list(v2), TX_KEYS + ["fee", "hex", "blockhash", "confirmations", "time", "blocktime"])
        prevout = v2["vin"][0]["prevout"]
        assert_equal(list(v2["vin"][0]), ["txid", "vout", "scriptSig", "txinwitness", "prevout", "sequence"])
        assert_equal((prevout["generated"], prevout["height"], prevout["scriptPubKey"]["hex"]),
                     (True, 2, self.kinds["p2wpkh"][1].hex()))
        spent = sum(tovins(vin["prevout"]["value"]) for vin in v2["vin"])
        assert_equal(tovins(v2["fee"]), spent - sum(tovins(o["value"]) for o in v2["vout"]))
        assert_equal(tovins(v2["fee"]), FEE)
        for verbosity, expected in ((True, v1), (False, v1["hex"]), (-1, v1["hex"]), (None, v1["hex"]), (5, v2)):
            assert_equal(rpc.getrawtransaction(spend, verbosity), expected, verbosity)
        given = rpc.getrawtransaction(spend, 1, block)
        assert_equal(list(given)[0], "in_active_chain")
        assert_equal(given, {"in_active_chain": True, **v1})
        assert_equal(b.rpc.getrawtransaction(spend, 2, block), {"in_active_chain": True, **v2})
        coinbase = rpc.getblock(block)["tx"][0]
        cb = rpc.getrawtransaction(coinbase, 2, block)
        assert_not_in("fee", cb)
        assert_not_in("prevout", cb["vin"][0])

        self.log("a given stale block is searched itself, and answers without undo data")
        legacy = self.spends["p2pkh"][0]
        parent = rpc.getblockheader(block)["previousblockhash"]
        stale = Block([coinbase_tx(header["height"]), parse_tx(legacy)], version=0x20000000, prev=hex_to_hash(parent),
                      time_=header["time"] + 1, bits=REGTEST_BITS)
        stale.update_merkle()
        stale.solve()
        rpc.submitblock(stale.serialize().hex())
        legacy_txid = self.spends["p2pkh"][1]["txid"]
        off_chain = rpc.getrawtransaction(legacy_txid, 1, stale.hash_hex())
        assert_equal((off_chain["in_active_chain"], off_chain["blockhash"], off_chain["confirmations"]),
                     (False, stale.hash_hex(), 0))
        assert_not_in("time", off_chain)
        assert_not_in("blocktime", off_chain)
        assert_equal(rpc.getrawtransaction(legacy_txid, 2, stale.hash_hex()), off_chain)
        assert_equal(rpc.getrawtransaction(legacy_txid, 1)["blockhash"], block)

        self.log("the refusals and the not-found texts")
        genesis = rpc.getblockhash(0)
        genesis_cb = rpc.getblock(genesis)["merkleroot"]
        ahead = make_block(rpc.getbestblockhash(), rpc.getblockcount() + 1, header["time"] + 5)
        a.rpc.submitheader(ahead.serialize(header_only=True).hex())
        no_index = "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain " \
                   "transaction queries"
        genesis_text = "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved"
        rows = [(-5, genesis_text, "getrawtransaction", genesis_cb, v) for v in (0, 1, 2)]
        rows += [
            (-5, genesis_text, "getrawtransaction", genesis_cb, 2, genesis),
            (-5, "No such mempool or blockchain transaction" + WALLET_HINT, "getrawtransaction", "11" * 32),
            (-5, "No such transaction found in the provided block" + WALLET_HINT, "getrawtransaction", spend, 1,
             genesis),
            (-5, "Block hash not found", "getrawtransaction", spend, 1, "22" * 32),
            (-1, "Block not available", "getrawtransaction", spend, 1, ahead.hash_hex()),
            (-8, "parameter 1 must be of length 64 (not 2, for '00')", "getrawtransaction", "00"),
            (-8, "parameter 3 must be hexadecimal string (not '%s')" % ("z" * 64), "getrawtransaction", spend, 1,
             "z" * 64),
            (-3, None, "getrawtransaction", spend, "1"),
        ]
        assert_error_table(a, rows)
        assert_error_table(b, [
            (-5, no_index + WALLET_HINT, "getrawtransaction", spend),
            (-5, no_index + WALLET_HINT, "getrawtransaction", spend, 2),
        ])

    def test_createrawtransaction(self, node):
        rpc = node.rpc
        self.log("createrawtransaction: sequences, outputs, versions and the refusals")
        txid = "ab" * 32
        one = [{"txid": txid, "vout": 1}]
        out = [{self.dest: "0.5"}]
        for replaceable, locktime, sequence in ((None, 0, 4294967293), (True, 0, 4294967293), (True, 7, 4294967293),
                                                (False, 0, 4294967295), (False, 7, 4294967294)):
            args = [one, out, locktime] + ([] if replaceable is None else [replaceable])
            decoded = rpc.decoderawtransaction(rpc.createrawtransaction(*args))
            assert_equal((decoded["vin"][0]["sequence"], decoded["locktime"]), (sequence, locktime), args)
        explicit = [{"txid": txid, "vout": 1, "sequence": 4294967294}]
        assert_equal(rpc.decoderawtransaction(rpc.createrawtransaction(explicit, out))["vin"][0]["sequence"], 4294967294)
        as_object = rpc.createrawtransaction(one, {self.dest: "0.5", "data": "00ff"})
        assert_equal(rpc.createrawtransaction(one, [{self.dest: "0.5"}, {"data": "00ff"}]), as_object)
        decoded = rpc.decoderawtransaction(as_object)
        assert_equal((decoded["version"], len(decoded["vout"])), (2, 2))
        assert_equal((decoded["vout"][1]["value"], decoded["vout"][1]["scriptPubKey"]["hex"]), (0, "6a0200ff"))
        assert_equal(rpc.decoderawtransaction(rpc.createrawtransaction(one, out, 0, True, 3))["version"], 3)
        assert_equal(rpc.decoderawtransaction(rpc.createrawtransaction(one, {}))["vout"], [])
        no_inputs = rpc.createrawtransaction([], out, 0, True)
        empty_decoded = rpc.decoderawtransaction(no_inputs, False)
        assert_equal((empty_decoded["vin"], empty_decoded["size"]), ([], len(no_inputs) // 2))
        for d in (decoded, empty_decoded):
            for key in ("hex", "fee", "blockhash"):
                assert_not_in(key, d)
        assert_error_table(node, [
            (-8, "Invalid parameter, version out of range(1~3)", "createrawtransaction", one, out, 0, True, 4),
            (-8, "Invalid parameter, locktime out of range", "createrawtransaction", one, out, -1),
            (-8, "Invalid parameter, locktime out of range", "createrawtransaction", one, out, 4294967296),
            (-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option",
             "createrawtransaction", explicit, out, 0, True),
            (-8, "Invalid parameter, duplicate key: data", "createrawtransaction", one, [{"data": "00"}, {"data": "01"}]),
            (-8, "Invalid parameter, duplicated address: " + self.dest, "createrawtransaction", one,
             [{self.dest: 1}, {self.dest: 2}]),
            (-5, "Invalid Veltrix address: nonsense", "createrawtransaction", one, {"nonsense": 1}),
            (-5, "Invalid Veltrix address: " + p2pkh_address(self.pubs[1], prefix=76), "createrawtransaction", one,
             {p2pkh_address(self.pubs[1], prefix=76): 1}),
            (-8, "Data must be hexadecimal string (not 'zz')", "createrawtransaction", one, {"data": "zz"}),
            (-8, "Invalid parameter, missing vout key", "createrawtransaction", [{"txid": txid}], out),
            (-8, "Invalid parameter, vout cannot be negative", "createrawtransaction", [{"txid": txid, "vout": -1}],
             out),
            (-8, "Invalid parameter, sequence number is out of range", "createrawtransaction",
             [{"txid": txid, "vout": 0, "sequence": 4294967296}], out),
            (-8, "Invalid parameter, output argument must be non-null", "createrawtransaction", one, None),
            (-8, "Invalid parameter, key-value pair not an object as expected", "createrawtransaction", one, [1]),
            (-8, "Invalid parameter, key-value pair must contain exactly one key", "createrawtransaction", one,
             [{self.dest: 1, "data": "00"}]),
            (-3, "Invalid amount", "createrawtransaction", one, {self.dest: "0.000000001"}),
            (-3, "Amount out of range", "createrawtransaction", one, {self.dest: -1}),
            (-22, "TX decode failed", "decoderawtransaction", "zz"),
            (-22, "TX decode failed", "decoderawtransaction", "00"),
            (-22, "TX decode failed", "decoderawtransaction", no_inputs, True),
            (-22, "TX decode failed", "decoderawtransaction", as_object + "00"),
        ])

    def test_signing(self, node):
        rpc = node.rpc
        self.log("signrawtransactionwithkey: errors per input and refusals")
        # A fresh coin of each key kind is unknown now: the spends above used them up.
        p2wpkh_script_hex = self.kinds["p2wpkh"][1].hex()
        spent_txid = self.coins["p2wpkh"][0]
        unknown = {"txid": "cd" * 32, "vout": 0}
        raw = rpc.createrawtransaction([unknown], [{self.dest: 1}])
        missing = rpc.signrawtransactionwithkey(raw, self.wifs([2]))
        assert_equal(missing["complete"], False)
        assert_equal(missing["errors"], [{"txid": "cd" * 32, "vout": 0, "witness": [], "scriptSig": "",
                                          "sequence": 4294967293, "error": "Input not found or already spent"}])
        assert_equal(rpc.signrawtransactionwithkey(rpc.createrawtransaction([{"txid": spent_txid, "vout": 0}],
                                                                            [{self.dest: 1}]),
                                                   self.wifs([2]))["errors"][0]["error"],
                     "Input not found or already spent")

        self.log("with known coins: sighash names, SINGLE, amounts and scripts")
        # Outputs of the mined spends are P2WPKH coins of key 7, known to the node.
        outs = [(self.spends[k][1]["txid"], tovins(self.spends[k][1]["vout"][0]["value"])) for k in
                ("p2wpkh", "p2pkh")]
        dest_script = p2wpkh_script(self.pubs[7]).hex()
        two_in = rpc.createrawtransaction([{"txid": t, "vout": 0} for t, _ in outs], [{self.dest: 1}])
        acp = rpc.signrawtransactionwithkey(two_in, self.wifs([7]), None, "ALL|ANYONECANPAY")
        assert_equal(acp["complete"], True)
        for vin in rpc.decoderawtransaction(acp["hex"])["vin"]:
            assert_equal(vin["txinwitness"][0][-2:], "81")
        single = rpc.signrawtransactionwithkey(two_in, self.wifs([7]), None, "SINGLE")
        assert_equal(single["complete"], False)
        assert_equal([e["txid"] for e in single["errors"]], [outs[1][0]])
        assert_equal(rpc.decoderawtransaction(single["hex"])["vin"][0]["txinwitness"][0][-2:], "03")
        assert_equal(rpc.testmempoolaccept([acp["hex"]], 0)[0]["allowed"], True)

        first = {"txid": outs[0][0], "vout": 0}
        one_in = rpc.createrawtransaction([first], [{self.dest: 1}])
        p2sh = p2sh_script(self.witness_script).hex()
        p2wsh = p2wsh_script(self.witness_script).hex()
        fresh = {"txid": "ef" * 32, "vout": 0}
        fresh_raw = rpc.createrawtransaction([fresh], [{self.dest: 1}])
        rows = [
            (-3, "Missing amount for CTxOut(nValue=%s, scriptPubKey=" % MAX_MONEY_TEXT, "signrawtransactionwithkey",
             fresh_raw, self.wifs([7]), [{**fresh, "scriptPubKey": dest_script}]),
            (-22, "Previous output scriptPubKey mismatch:\n0 %s\nvs:\n%s" % (
                hash160(self.pubs[7]).hex(), "OP_DUP OP_HASH160 %s OP_EQUALVERIFY OP_CHECKSIG" % hash160(
                    self.pubs[1]).hex()), "signrawtransactionwithkey", one_in, self.wifs([7]),
             [{**first, "scriptPubKey": p2pkh_script(self.pubs[1]).hex(), "amount": 1}]),
            (-22, "Previous output amount mismatch:\n%s\nvs:\n%s" % (coins_text(outs[0][1]), coins_text(outs[0][1] + 1)),
             "signrawtransactionwithkey", one_in, self.wifs([7]),
             [{**first, "scriptPubKey": dest_script, "amount": coins(outs[0][1] + 1)}]),
            (-8, "'all' is not a valid sighash parameter.", "signrawtransactionwithkey", one_in, self.wifs([7]), None,
             "all"),
            (-8, "Missing redeemScript/witnessScript", "signrawtransactionwithkey", fresh_raw, self.wifs([4]),
             [{**fresh, "scriptPubKey": p2sh, "amount": 1}]),
            (-8, "redeemScript/witnessScript does not match scriptPubKey", "signrawtransactionwithkey", fresh_raw,
             self.wifs([4]), [{**fresh, "scriptPubKey": p2sh, "redeemScript": "51", "amount": 1}]),
            (-8, "redeemScript/witnessScript does not match scriptPubKey", "signrawtransactionwithkey", fresh_raw,
             self.wifs([4]), [{**fresh, "scriptPubKey": p2wsh, "witnessScript": "51", "amount": 1}]),
            (-8, "redeemScript does not correspond to witnessScript", "signrawtransactionwithkey", fresh_raw,
             self.wifs([4]), [{**fresh, "scriptPubKey": p2wsh, "witnessScript": self.witness_script.hex(),
                               "redeemScript": "51", "amount": 1}]),
            (-22, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}", "signrawtransactionwithkey", fresh_raw,
             self.wifs([4]), [1]),
            (-22, "vout cannot be negative", "signrawtransactionwithkey", fresh_raw, self.wifs([4]),
             [{"txid": "ef" * 32, "vout": -1, "scriptPubKey": dest_script}]),
            (-5, "Invalid private key", "signrawtransactionwithkey", one_in, ["notakey"]),
            (-5, "Invalid private key", "signrawtransactionwithkey", one_in, [wif(self.secrets[7], prefix=128)]),
            (-22, "TX decode failed. Make sure the tx has at least one input.", "signrawtransactionwithkey",
             rpc.createrawtransaction([], [{self.dest: 1}]), self.wifs([7])),
            (-22, "TX decode failed. Make sure the tx has at least one input.", "signrawtransactionwithkey", "zz",
             self.wifs([7])),
        ]
        assert_error_table(node, rows)
        # A P2SH-P2WSH entry with both scripts consistent is accepted.
        nested = rpc.signrawtransactionwithkey(fresh_raw, self.wifs([4, 5]), [{
            **fresh, "scriptPubKey": p2sh_script(bytes.fromhex(p2wsh)).hex(), "witnessScript": self.witness_script.hex(),
            "redeemScript": p2wsh, "amount": 1}])
        assert_equal(nested["complete"], True)
        bare = "02000000" + "00" + "00" + "00000000"
        assert_equal(rpc.signrawtransactionwithkey(bare, []), {"hex": bare, "complete": True})

    def test_help(self, node):
        self.log("help texts in order")
        cases = {
            "getrawtransaction": [
                "By default, this call only returns a transaction if it is in the mempool. If -txindex is enabled\n"
                "and no blockhash argument is passed, it will return the transaction if it is in the mempool or any "
                "block.", "Hint: Use gettransaction for wallet transactions.",
                "If verbosity is 2, returns a JSON Object with information about the transaction, including fee and "
                "prevout information.", "The transaction id",
                "0 for hex-encoded data, 1 for a JSON object, and 2 for JSON object with fee and prevout",
                "The block in which to look for the transaction", "if verbosity is not set or set to 0",
                "The serialized transaction as a hex-encoded string for 'txid'", "if verbosity is set to 1",
                "Whether specified block is in the active chain or not (only present with explicit \"blockhash\" "
                "argument)", "The transaction id (same as provided)", "for verbosity = 2",
                "transaction fee in VTR, omitted if block undo data is not available",
                "The previous output, omitted if block undo data is not available", "Examples:",
                "getrawtransaction \"mytxid\"", "getrawtransaction \"mytxid\" 1", "\"mytxid\", 1",
                "getrawtransaction \"mytxid\" 0 \"myblockhash\"", "getrawtransaction \"mytxid\" 2 \"myblockhash\""],
            "createrawtransaction": [
                "Create a transaction spending the given inputs and creating new outputs.\nOutputs can be addresses or "
                "data.\nReturns hex-encoded raw transaction.", "The inputs", "The transaction id", "The output number",
                "depends on the value of the 'replaceable' and 'locktime' arguments", "The sequence number",
                "The outputs specified as key-value pairs.", "Raw locktime. Non-0 value also locktime-activates inputs",
                "Marks this transaction as BIP125-replaceable.", "Transaction version", "hex string of the transaction",
                "Examples:", "createrawtransaction \"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                "\"[{\\\"address\\\":0.01}]\""],
            "decoderawtransaction": [
                "Return a JSON object representing the serialized, hex-encoded transaction.",
                "The transaction hex string", "depends on heuristic tests",
                "Whether the transaction hex is a serialized witness transaction.", "The transaction id", "Examples:",
                "decoderawtransaction \"hexstring\""],
            "signrawtransactionwithkey": [
                "Sign inputs for raw transaction (serialized, hex-encoded).\nThe second argument is an array of "
                "base58-encoded private\nkeys that will be the only keys used to sign the transaction.",
                "The transaction hex string", "The base58-encoded private keys for signing",
                "The previous dependent transaction outputs", "(required for P2SH) redeem script",
                "(required for Segwit inputs) the amount spent", "DEFAULT for Taproot, ALL otherwise",
                "The signature hash type. Must be one of:", "\"SINGLE|ANYONECANPAY\"",
                "The hex-encoded raw transaction with signature(s)", "If the transaction has a complete set of "
                "signatures", "Verification or signing error related to the input", "Examples:",
                "signrawtransactionwithkey \"myhex\""],
        }
        for method, parts in cases.items():
            assert_order(node.rpc.help(method), parts)
        section = node.rpc.help()
        section = section[section.index("== Rawtransactions =="):]
        for line in ("createrawtransaction [{\"txid\":\"hex\",\"vout\":n,\"sequence\":n},...] "
                     "[{\"address\":amount,...},{\"data\":\"hex\"},...] ( locktime replaceable version )",
                     "decoderawtransaction \"hexstring\" ( iswitness )",
                     "getrawtransaction \"txid\" ( verbosity \"blockhash\" )",
                     "signrawtransactionwithkey \"hexstring\" [\"privatekey\",...] ( [{\"txid\":\"hex\",\"vout\":n,"
                     "\"scriptPubKey\":\"hex\",\"redeemScript\":\"hex\",\"witnessScript\":\"hex\",\"amount\":amount}"
                     ",...] \"sighashtype\" )"):
            assert_in("\n%s\n" % line, section)

    def test_damaged_undo(self, node):
        self.log("an unreadable undo record whose bit is set: -32603 at verbosity 2")
        rpc = node.rpc
        spend = self.spends["p2wpkh"][1]["txid"]
        v1 = rpc.getrawtransaction(spend, 1)
        flip_undo_record(node, rpc.getblockheader(self.block)["previousblockhash"])
        assert_equal(rpc.getrawtransaction(spend, 1), v1)
        assert_error_table(node, [(-32603, UNDO_ERROR, "getrawtransaction", spend, 2),
                                  (-32603, UNDO_ERROR, "getrawtransaction", spend, 2, self.block)])


def coins_text(value):
    """FormatMoney's text: at least two decimals, trailing zeros dropped."""
    text = coins(value).rstrip("0")
    whole, frac = text.split(".")
    return "%s.%s" % (whole, frac.ljust(2, "0"))


if __name__ == "__main__":
    RpcRawTransactionTest().main()
