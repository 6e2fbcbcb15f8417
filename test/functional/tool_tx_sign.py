#!/usr/bin/env python3
"""veltrix-tx sign against a regtest node: coins mined to P2PKH, P2WPKH,
P2SH-P2WPKH and 2-of-3 P2WSH scripts of keys made here are spent by
transactions that veltrix-tx signs from its registers; the result is
byte-identical to the node's signrawtransactionwithkey and passes
testmempoolaccept. Also the multisig input in two runs, SINGLE with more
inputs than outputs, missing amounts, undescribed and taproot inputs, and
every message of the command in the order the registers are examined."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import (hash160, multisig_script, p2pkh_address, p2pkh_script, p2sh_address, p2sh_script,
                            p2tr_script, p2wpkh_script, p2wsh_script, pubkey, secret, segwit_address, wif)
from framework.messages import sha256
from framework.mining import mine, parse_tx_hex
from framework.tools import run_tool
from framework.test_framework import FunctionalTest, assert_equal, assert_not_in

FEE = 100_000
TXID = "ab" * 32


def coins(value):
    return "%d.%08d" % divmod(value, 100_000_000)


def tovins(amount):
    return round(amount * 100_000_000)


def tx(*args):
    return run_tool("veltrix-tx", "-regtest", *args)


class ToolTxSignTest(FunctionalTest):
    def run_test(self):
        self.node = self.start_node()
        self.make_coins()
        self.same_as_node()
        self.multisig_in_two_runs()
        self.single()
        self.missing_amount_and_undescribed()
        self.messages()

    def ok(self, *args):
        code, out, err = tx(*args)
        assert_equal((code, err), (0, ""), args)
        return out.rstrip("\n")

    def make_coins(self):
        rpc = self.node.rpc
        self.secrets = {n: secret(300 + n) for n in range(1, 8)}
        p = {n: pubkey(s) for n, s in self.secrets.items()}
        self.pubs = p
        self.witness_script = multisig_script(2, [p[4], p[5], p[6]])
        # kind: (address, output script, signing keys, redeemScript for the tool)
        self.kinds = {
            "p2pkh": (p2pkh_address(p[1]), p2pkh_script(p[1]), [1], None),
            "p2wpkh": (segwit_address(0, hash160(p[2])), p2wpkh_script(p[2]), [2], None),
            "p2sh-p2wpkh": (p2sh_address(p2wpkh_script(p[3])), p2sh_script(p2wpkh_script(p[3])), [3],
                            p2wpkh_script(p[3])),
            "p2wsh-2of3": (segwit_address(0, sha256(self.witness_script)), p2wsh_script(self.witness_script), [4, 6],
                           self.witness_script),
        }
        self.dest = segwit_address(0, hash160(p[7]))
        self.log("coins mined to the four kinds of scripts, then matured")
        self.coins = {}
        for kind, (address, script, _, _) in self.kinds.items():
            block = rpc.generatetoaddress(1, address)[0]
            cb = rpc.getblock(block, 2)["tx"][0]
            assert_equal(cb["vout"][0]["scriptPubKey"]["hex"], script.hex())
            self.coins[kind] = (cb["txid"], tovins(cb["vout"][0]["value"]))
        mine(self.node, 100)

    def wifs(self, numbers):
        return [wif(self.secrets[n]) for n in numbers]

    def prevtx(self, kind, for_node=False, amount=True):
        txid, value = self.coins[kind]
        _, script, _, redeem = self.kinds[kind]
        entry = {"txid": txid, "vout": 0, "scriptPubKey": script.hex()}
        if amount:
            entry["amount"] = coins(value)
        if redeem is not None:
            entry["witnessScript" if for_node and kind.startswith("p2wsh") else "redeemScript"] = redeem.hex()
        return entry

    def write_prevtxs(self, name, entries):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            json.dump(entries, f)
        return path

    def spend(self, kinds, outputs=1):
        total = sum(self.coins[k][1] for k in kinds) - FEE
        args = ["in=%s:0" % self.coins[k][0] for k in kinds]
        args += ["outaddr=%s:%s" % (coins(total // outputs), self.dest)] * outputs
        return self.ok("-create", *args)

    def same_as_node(self):
        rpc = self.node.rpc
        kinds = list(self.kinds)
        raw = self.spend(kinds)
        signers = sorted({n for k in kinds for n in self.kinds[k][2]})
        keys = json.dumps(self.wifs(signers))
        path = self.write_prevtxs("all.json", [self.prevtx(k) for k in kinds])
        node = rpc.signrawtransactionwithkey(raw, self.wifs(signers), [self.prevtx(k, True) for k in kinds])
        assert_equal(node["complete"], True)
        self.log("one transaction over all four kinds, signed as the node signs it")
        for flags in ("sign=ALL", "sign", "sign="):
            ours = self.ok(raw, "set=privatekeys:" + keys, "load=prevtxs:" + path, flags)
            assert_equal(ours, node["hex"], flags)
        # Keys given as an object count by position.
        as_object = json.dumps({str(i): w for i, w in enumerate(self.wifs(signers))})
        assert_equal(self.ok(raw, "set=privatekeys:" + as_object, "load=prevtxs:" + path, "sign=ALL"), node["hex"])
        accepted = rpc.testmempoolaccept([node["hex"]])[0]
        assert_equal(accepted["allowed"], True, accepted)

        self.log("each kind on its own, with every sighash flag the node takes too")
        for kind in kinds:
            raw = self.spend([kind], outputs=2)
            path = self.write_prevtxs(kind + ".json", [self.prevtx(kind)])
            for flags in ("ALL", "NONE", "SINGLE", "ALL|ANYONECANPAY", "NONE|ANYONECANPAY", "SINGLE|ANYONECANPAY"):
                node = rpc.signrawtransactionwithkey(raw, self.wifs(self.kinds[kind][2]), [self.prevtx(kind, True)],
                                                     flags)
                assert_equal(node["complete"], True, (kind, flags))
                ours = self.ok(raw, "set=privatekeys:" + json.dumps(self.wifs(self.kinds[kind][2])),
                               "load=prevtxs:" + path, "sign=" + flags)
                assert_equal(ours, node["hex"], (kind, flags))
                accepted = rpc.testmempoolaccept([ours])[0]
                assert_equal(accepted["allowed"], True, (kind, flags, accepted))

    def multisig_in_two_runs(self):
        rpc = self.node.rpc
        self.log("the 2-of-3 input signed in two runs, one key each")
        kind = "p2wsh-2of3"
        raw = self.spend([kind])
        path = self.write_prevtxs("ms.json", [self.prevtx(kind)])
        first = self.ok(raw, "set=privatekeys:" + json.dumps(self.wifs([4])), "load=prevtxs:" + path, "sign=ALL")
        assert first != raw
        partial = rpc.testmempoolaccept([first])[0]
        assert_equal(partial["allowed"], False)
        second = self.ok(first, "set=privatekeys:" + json.dumps(self.wifs([6])), "load=prevtxs:" + path, "sign=ALL")
        node = rpc.signrawtransactionwithkey(raw, self.wifs([4, 6]), [self.prevtx(kind, True)])
        assert_equal(second, node["hex"])
        assert_equal(rpc.testmempoolaccept([second])[0]["allowed"], True)

    def single(self):
        rpc = self.node.rpc
        self.log("SINGLE over three inputs and two outputs leaves the third input as it was")
        kinds = ["p2pkh", "p2wpkh", "p2sh-p2wpkh"]
        total = sum(self.coins[k][1] for k in kinds) - FEE
        raw = self.ok("-create", *["in=%s:0" % self.coins[k][0] for k in kinds],
                      *["outaddr=%s:%s" % (coins(total // 2), self.dest)] * 2)
        parsed = parse_tx_hex(raw)
        parsed.vin[2].script_sig = bytes.fromhex("02abcd")
        parsed.witness = [[], [], [b"\x01", b"\x02\x03"]]
        start = parsed.serialize_with_witness().hex()
        keys = json.dumps(self.wifs([1, 2, 3]))
        path = self.write_prevtxs("single.json", [self.prevtx(k) for k in kinds])
        signed = self.ok(start, "set=privatekeys:" + keys, "load=prevtxs:" + path, "sign=SINGLE")
        ours = parse_tx_hex(signed)
        assert_equal((ours.vin[2].script_sig, ours.witness[2]), (bytes.fromhex("02abcd"), [b"\x01", b"\x02\x03"]))
        assert ours.vin[0].script_sig and ours.witness[1], "the first two inputs are signed"
        node = rpc.signrawtransactionwithkey(start, self.wifs([1, 2, 3]), [self.prevtx(k, True) for k in kinds],
                                             "SINGLE")
        assert_equal(signed, node["hex"])

    def missing_amount_and_undescribed(self):
        self.log("witness outputs without an amount, undescribed and taproot inputs")
        kind = "p2wpkh"
        raw = self.spend([kind])
        keys = "set=privatekeys:" + json.dumps(self.wifs([2]))
        script_hex = self.kinds[kind][1].hex()
        for amount in (None, 21000000, "21000000", "21000000.00000000"):
            entry = self.prevtx(kind, amount=False)
            if amount is not None:
                entry["amount"] = amount
            code, out, err = tx(raw, keys, "set=prevtxs:" + json.dumps([entry]), "sign=ALL")
            assert_equal((code, out, err), (1, "", "error: Missing amount for CTxOut with scriptPubKey=%s\n"
                                            % script_hex), amount)
        # A legacy signature does not cover the amount: none is needed.
        raw = self.spend(["p2pkh"])
        entry = self.prevtx("p2pkh", amount=False)
        node = self.node.rpc.signrawtransactionwithkey(raw, self.wifs([1]), [self.prevtx("p2pkh")])
        assert_equal(self.ok(raw, "set=privatekeys:" + json.dumps(self.wifs([1])), "set=prevtxs:" +
                             json.dumps([entry]), "sign=ALL"), node["hex"])

        # Input 0's output is not described, input 1's is.
        raw = self.ok("-create", "in=%s:0" % self.coins["p2pkh"][0], "in=%s:0" % self.coins[kind][0],
                      "outaddr=1:" + self.dest)
        signed = parse_tx_hex(self.ok(raw, keys, "set=prevtxs:" + json.dumps([self.prevtx(kind)]), "sign=ALL"))
        assert_equal((signed.vin[0].script_sig, signed.witness[0]), (b"", []))
        assert_equal(len(signed.witness[1]), 2)

        # The signature creator has no precomputed transaction data, which
        # taproot signatures need: the input stays unsigned, with success.
        xonly = self.pubs[5][1:]
        raw = self.ok("-create", "in=%s:0" % TXID, "outaddr=1:" + self.dest)
        taproot = {"txid": TXID, "vout": 0, "scriptPubKey": p2tr_script(xonly).hex(), "amount": 2}
        out = self.ok(raw, "set=privatekeys:" + json.dumps(self.wifs([5])), "set=prevtxs:" + json.dumps([taproot]),
                      "sign=ALL")
        assert_equal(out, raw)
        self.log("a taproot input is left unsigned (recorded)")

    def messages(self):
        self.log("every message of sign, in the order the registers are read")
        raw = self.ok("-create", "in=%s:0" % TXID, "outaddr=1:" + self.dest)
        good_key = self.wifs([1])[0]
        other_net = wif(self.secrets[1], prefix=128)
        script = p2pkh_script(self.pubs[1]).hex()
        p2sh = p2sh_script(b"\x51").hex()

        def prev(**kw):
            entry = {"txid": TXID, "vout": 0, "scriptPubKey": script}
            entry.update(kw)
            return entry

        def regs(keys=None, prevtxs=None):
            out = []
            if keys is not None:
                out.append("set=privatekeys:" + (keys if isinstance(keys, str) else json.dumps(keys)))
            if prevtxs is not None:
                out.append("set=prevtxs:" + (prevtxs if isinstance(prevtxs, str) else json.dumps(prevtxs)))
            return out

        cases = [
            (regs([], []) + ["sign=all"], "unknown sighash flag/sign option"),
            (regs([], []) + ["sign=ALL|SINGLE"], "unknown sighash flag/sign option"),
            (["sign=ALL"], "privatekeys register variable must be set."),
            (regs(prevtxs=[]) + ["sign=ALL"], "privatekeys register variable must be set."),
            (regs(keys='"%s"' % good_key) + ["sign=ALL"],
             "privatekeys register variable must be a JSON array or object."),
            (regs(keys="5", prevtxs=[]) + ["sign=ALL"], "privatekeys register variable must be a JSON array or object."),
            (regs(keys=[1]) + ["sign=ALL"], "privatekey not a std::string"),
            (regs(keys=[good_key, other_net]) + ["sign=ALL"], "privatekey not valid"),
            (regs(keys=[good_key + "x"], prevtxs=[1]) + ["sign=ALL"], "privatekey not valid"),
            (regs(keys=[good_key]) + ["sign=ALL"], "prevtxs register variable must be set."),
            (regs([good_key], {"a": prev()}) + regs(prevtxs="null") + ["sign=ALL"],
             "prevtxs register variable must be a JSON array or object."),
            (regs([good_key], [prev(), 1]) + ["sign=ALL"], "expected prevtxs internal object"),
            (regs([], [{"txid": TXID, "vout": 0}]) + ["sign=ALL"], "prevtxs internal object typecheck fail"),
            (regs([], [prev(vout="0")]) + ["sign=ALL"], "prevtxs internal object typecheck fail"),
            (regs([], [prev(txid=1)]) + ["sign=ALL"], "prevtxs internal object typecheck fail"),
            (regs([], [prev(txid="zz")]) + ["sign=ALL"], "txid must be hexadecimal string (not 'zz')"),
            (regs([], [prev(txid=TXID[:62])]) + ["sign=ALL"], "txid must be hexadecimal string (not '%s')" % TXID[:62]),
            (regs([], [prev(vout=-1)]) + ["sign=ALL"], "vout cannot be negative"),
            (regs([], '[{"txid": "%s", "vout": 1.5, "scriptPubKey": "51"}]' % TXID) + ["sign=ALL"],
             "JSON integer out of range"),
            (regs([], [prev(vout=4294967296)]) + ["sign=ALL"], "JSON integer out of range"),
            (regs([], [prev(scriptPubKey="")]) + ["sign=ALL"], "scriptPubKey must be hexadecimal string (not '')"),
            (regs([], [prev(scriptPubKey="5")]) + ["sign=ALL"], "scriptPubKey must be hexadecimal string (not '5')"),
            (regs([], [prev(), prev(scriptPubKey="51")]) + ["sign=ALL"],
             "Previous output scriptPubKey mismatch:\nOP_DUP OP_HASH160 %s OP_EQUALVERIFY OP_CHECKSIG\nvs:\n1"
             % hash160(self.pubs[1]).hex()),
            (regs([], [prev(amount=True)]) + ["sign=ALL"], "Amount is not a number or string"),
            (regs([], [prev(amount="x")]) + ["sign=ALL"], "Invalid amount"),
            (regs([], [prev(amount="0.000000001")]) + ["sign=ALL"], "Invalid amount"),
            (regs([], [prev(amount="21000000.00000001")]) + ["sign=ALL"], "Amount out of range"),
            (regs([], [prev(amount=-1)]) + ["sign=ALL"], "Amount out of range"),
            (regs([], [prev(scriptPubKey=p2sh, redeemScript=5)]) + ["sign=ALL"],
             "redeemScript must be hexadecimal string (not '')"),
            (regs([good_key], [prev(scriptPubKey=p2wpkh_script(self.pubs[1]).hex())]) + ["sign=ALL"],
             "Missing amount for CTxOut with scriptPubKey=%s" % p2wpkh_script(self.pubs[1]).hex()),
            (["set=privatekeys:[\"%s\"" % good_key], "Cannot parse JSON for key privatekeys"),
            # A key typed where another text belongs is not echoed.
            (regs([], [prev(txid=good_key)]) + ["sign=ALL"], "txid must be hexadecimal string (not '<private key>')"),
            (regs([], [prev(scriptPubKey=other_net)]) + ["sign=ALL"],
             "scriptPubKey must be hexadecimal string (not '<private key>')"),
            (["nversion=" + good_key], "Invalid TX version requested: '<private key>'"),
            (["in=%s:%s" % (TXID, good_key)], "invalid TX input vout '<private key>'"),
            (["in=%s:0:x%sx" % (TXID, other_net)], "invalid TX sequence id 'x<private key>x'"),
            (["set=%s:[" % good_key], "Cannot parse JSON for key <private key>"),
        ]
        for commands, message in cases:
            code, out, err = tx(raw, *commands)
            assert_equal((code, out, err), (1, "", "error: " + message + "\n"), commands)
            assert_not_in(good_key[:20], err, commands)
            assert_not_in(other_net[:20], err, commands)

        self.log("accepted forms that leave the transaction as it was")
        same = [
            regs([], []) + ["sign=DEFAULT"],
            regs({}, {}) + ["sign=ALL"],
            regs([1], []) + regs(keys=[]) + ["sign=ALL"],
            regs([], [prev(), prev(amount=1)]) + ["sign=ALL"],
            regs([], [prev(redeemScript=5)]) + ["sign=ALL"],
            regs([], [prev(scriptPubKey=p2sh, redeemScript="51" * 521)]) + ["sign=ALL"],
            regs([], [prev(vout=1)]) + ["sign=ALL"],
            regs([good_key], [prev(scriptPubKey="6a")]) + ["sign=ALL"],
            regs([good_key], [prev(extra="ignored")]) + ["set=other:{\"x\": 1}", "sign=NONE"],
        ]
        for commands in same[:-1]:
            assert_equal(self.ok(raw, *commands), raw, commands)
        assert self.ok(raw, *same[-1]) != raw


if __name__ == "__main__":
    ToolTxSignTest().main()
