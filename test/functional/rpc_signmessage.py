#!/usr/bin/env python3
"""signmessagewithprivkey and verifymessage over JSON-RPC: signatures that
verify only for their key and text, the false answers and the errors, the
help texts, and a known answer worked out here with plain integer curve
arithmetic (deterministic nonce, header byte, public key recovery)."""

import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.psbt import (MAIN_SECRET_PREFIX, base58check, message_hash, point_mul, pubkey, recover,
                            sign_recoverable, wif)
from framework.test_framework import FunctionalTest, assert_equal, assert_order, assert_rejects_unchanged

KEY, OTHER = 0x5EC12E7, 0x07E2
MESSAGE = "Veltrix test message"


class RpcSignMessageTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        rpc = node.rpc

        def addr(desc):
            return rpc.deriveaddresses(rpc.getdescriptorinfo(desc)["descriptor"])[0]

        def rejects(code, message, method, *args):
            assert_rejects_unchanged(node, code, message, method, *args)

        self.log("signatures verify for their key and message only")
        for compressed in (True, False):
            key_addr = addr("pkh(%s)" % pubkey(KEY, compressed).hex())
            other_addr = addr("pkh(%s)" % pubkey(OTHER, compressed).hex())
            for message in (MESSAGE, ""):
                sig = rpc.signmessagewithprivkey(wif(KEY, compressed), message)
                assert_equal(len(sig), 88)
                assert_equal(rpc.verifymessage(key_addr, sig, message), True)
                assert_equal(rpc.verifymessage(key_addr, sig, message + "!"), False)
                assert_equal(rpc.verifymessage(other_addr, sig, message), False)
            # The header byte says whether the key is compressed.
            header = base64.b64decode(rpc.signmessagewithprivkey(wif(KEY, compressed), MESSAGE))[0]
            assert_equal(header >= 31, compressed)

        self.log("known answer: the deterministic signature recomputed here")
        digest = message_hash(MESSAGE)
        recid, r, s = sign_recoverable(KEY, digest)
        expected = base64.b64encode(bytes([27 + recid + 4]) + r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode()
        sig = rpc.signmessagewithprivkey(wif(KEY), MESSAGE)
        assert_equal(sig, expected)
        raw = base64.b64decode(sig)
        assert_equal(recover(digest, raw[0] - 27 - 4, int.from_bytes(raw[1:33], "big"),
                             int.from_bytes(raw[33:], "big")), point_mul(KEY))

        self.log("false answers and errors")
        key_addr = addr("pkh(%s)" % pubkey(KEY).hex())
        for bad_sig in (base64.b64encode(raw[:64]).decode(), base64.b64encode(raw + b"\x00").decode(), ""):
            assert_equal(rpc.verifymessage(key_addr, bad_sig, MESSAGE), False)
        main_addr = base58check(bytes([76]) + bytes(20))
        for bad_addr in (main_addr, "not an address"):
            rejects(-5, "Invalid address", "verifymessage", bad_addr, "!!!", MESSAGE)
        for script_addr in (addr("wpkh(%s)" % pubkey(KEY).hex()), addr("sh(wpkh(%s))" % pubkey(KEY).hex()),
                            addr("tr(%s)" % pubkey(KEY).hex()[2:])):
            rejects(-3, "Address does not refer to key", "verifymessage", script_addr, sig, MESSAGE)
        for bad_b64 in ("!!!!", sig[:-1]):
            rejects(-3, "Malformed base64 encoding", "verifymessage", key_addr, bad_b64, MESSAGE)
        for bad_key in (wif(KEY, prefix=MAIN_SECRET_PREFIX), "not a key", ""):
            rejects(-5, "Invalid private key", "signmessagewithprivkey", bad_key, MESSAGE)
        rejects(-3, None, "verifymessage", key_addr, 5, MESSAGE)
        rejects(-1, None, "signmessagewithprivkey", wif(KEY))

        self.log("help texts")
        assert_order(rpc.help("verifymessage"), [
            "verifymessage \"address\" \"signature\" \"message\"", "Verify a signed message.",
            "The veltrix address to use for the signature.",
            "The signature provided by the signer in base 64 encoding (see signmessage).",
            "The message that was signed.", "If the signature is verified or not.",
            "walletpassphrase", "signmessage", "verifymessage", "\"method\": \"verifymessage\""])
        assert_order(rpc.help("signmessagewithprivkey"), [
            "signmessagewithprivkey \"privkey\" \"message\"", "Sign a message with the private key of an address",
            "The private key to sign the message with.", "The message to create a signature of.",
            "The signature of the message encoded in base 64", "signmessagewithprivkey", "verifymessage",
            "\"method\": \"signmessagewithprivkey\""])


if __name__ == "__main__":
    RpcSignMessageTest().main()
