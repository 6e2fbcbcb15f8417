#!/usr/bin/env python3
"""Signing through an external signer over JSON-RPC: walletprocesspsbt takes
what the signer added to the PSBT it was sent, refuses a reply for another
transaction and reports a signer that fails; bumpfee of such a wallet
reports an incomplete signature, while psbtbumpfee needs no signer."""

import base64
import os
import stat
import sys
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import derive_priv, p2pkh_address, parse_path, pubkey, secret, wif
from framework.mining import mine
from framework.test_framework import FunctionalTest, assert_equal, assert_rpc_error

SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "external_signer", "signer.py")
# The private key of the test signer's extended key (BIP32 test vector 1).
XPRV = ("xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3"
        "TGtRBeJgk33yuGBxrMPHi")
FAILED = "External signer failed to sign"
INCOMPLETE = "Transaction incomplete. Try psbtbumpfee instead."


class WalletSignerSignTest(FunctionalTest):
    def run_test(self):
        folder = os.path.join(self.root, "signer")
        os.makedirs(folder)
        self.mode_file = os.path.join(folder, "mode")
        wrapper = os.path.join(folder, "run.sh")
        # The mode file picks how signtx answers; enumerate always finds the one signer.
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nmode=descriptors\nfor a in "$@"; do [ "$a" = --stdin ] && mode="$(cat %s)"; done\n'
                    'exec %s %s "$mode" "$@"\n' % (self.mode_file, sys.executable, SIGNER))
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IEXEC)
        self.use("descriptors")

        node = self.start_node(["-fallbackfee=0.0002", "-signer=" + wrapper])
        rpc = node.rpc
        rpc.call_named("createwallet", wallet_name="hww", disable_private_keys=True, external_signer=True)
        hww = node.wallet("hww")
        addr = hww.getnewaddress("", "bech32")
        info = hww.getaddressinfo(addr)
        # The descriptor's key is the signer's extended key itself: its path
        # below it is the last two steps.
        self.key = derive_priv(XPRV, parse_path(info["hdkeypath"])[-2:]).to_bytes(32, "big")
        assert_equal(pubkey(self.key).hex(), info["pubkey"])
        block = rpc.getblock(rpc.generatetoaddress(1, addr)[0], 2)
        out = [o for o in block["tx"][0]["vout"] if o["scriptPubKey"].get("address") == addr][0]
        self.coin = {"txid": block["tx"][0]["txid"], "vout": out["n"], "value": Decimal(str(out["value"])),
                     "spk": out["scriptPubKey"]["hex"]}
        mine(node, 100)
        self.sink = p2pkh_address(pubkey(secret(77)))
        self.node, self.hww = node, hww
        self.process_psbt()
        self.bump()

    def use(self, mode):
        with open(self.mode_file, "w") as f:
            f.write(mode)

    def process_psbt(self):
        rpc, hww = self.node.rpc, self.hww
        bare = rpc.createpsbt([{"txid": self.coin["txid"], "vout": self.coin["vout"]}],
                              [{self.sink: str(self.coin["value"] - Decimal("0.001"))}])
        # The signer finds its inputs by the key origins the wallet adds.
        psbt = hww.walletprocesspsbt(bare, False)["psbt"]

        self.log("walletprocesspsbt: what the signer added is merged into the PSBT sent")
        result = hww.walletprocesspsbt(psbt)
        assert_equal(result["complete"], False)
        assert "hex" not in result
        decoded = rpc.decodepsbt(result["psbt"])
        # The test signer proves its work with a global record of its own.
        assert_equal(decoded["unknown"], {"0f01": b"signed".hex()})
        assert_equal(decoded["tx"]["txid"], rpc.decodepsbt(bare)["tx"]["txid"])
        assert decoded["inputs"][0]["bip32_derivs"], decoded["inputs"][0]

        self.log("walletprocesspsbt: a reply for another transaction is refused, a failing signer reported")
        for mode, logged in (("othertx", "Failed to sign: Signer returned a PSBT of another transaction"),
                             ("error", "Failed to sign: device refused"),
                             ("badpsbt", "Failed to sign: TX decode failed")):
            start = os.path.getsize(self.node.debug_log)
            self.use(mode)
            assert_rpc_error(-25, FAILED, hww.walletprocesspsbt, psbt)
            self.node.wait_for_log(logged, start=start)
            # Without signing the signer is never asked.
            assert_equal(hww.walletprocesspsbt(psbt, False)["complete"], False)
        self.use("descriptors")

    def bump(self):
        rpc, hww = self.node.rpc, self.hww
        self.log("bumpfee: a signer that does not complete the replacement; psbtbumpfee needs none")
        change = hww.getrawchangeaddress()
        raw = rpc.createrawtransaction([{"txid": self.coin["txid"], "vout": self.coin["vout"],
                                         "sequence": 0xFFFFFFFD}],
                                       [{self.sink: 1}, {change: str(self.coin["value"] - 1 - Decimal("0.0001"))}])
        signed = rpc.signrawtransactionwithkey(raw, [wif(self.key)],
                                               [{"txid": self.coin["txid"], "vout": self.coin["vout"],
                                                 "scriptPubKey": self.coin["spk"], "amount": str(self.coin["value"])}])
        assert_equal(signed["complete"], True)
        txid = rpc.sendrawtransaction(signed["hex"])
        for mode in ("descriptors", "error"):
            self.use(mode)
            assert_rpc_error(-4, INCOMPLETE, hww.bumpfee, txid)
            assert_equal(rpc.getrawmempool(), [txid])
        self.use("error")
        result = hww.psbtbumpfee(txid)
        assert result["fee"] > result["origfee"], result
        psbt = base64.b64decode(result["psbt"])
        assert psbt.startswith(b"psbt\xff"), psbt[:5]
        assert_equal(rpc.getrawmempool(), [txid])


if __name__ == "__main__":
    WalletSignerSignTest().main()
