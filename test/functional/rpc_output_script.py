#!/usr/bin/env python3
"""The script, descriptor, address and signer utilities over the daemon:
decodescript by script kind, getdescriptorinfo and deriveaddresses against
keys and addresses computed here, validateaddress for every destination
kind, createmultisig's limits and types, and enumeratesigners against a
signer program written for the test. Expected values come from
framework/keys.py, checked first against published vectors."""

import json
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework import keys
from framework.keys import (decode_segwit_address, derive_pub, descriptor_checksum, hash160, multisig_script,
                            p2pkh_address, p2pkh_script, p2sh_address, p2sh_script, p2tr_script, p2wpkh_script,
                            p2wsh_script, pubkey, secret, segwit_address, wif, with_checksum)
from framework.messages import push_data, sha256
from framework.state import assert_error_table, assert_rejects_unchanged
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order

VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "common")
# BIP32 test vector 1, m/0h, re-encoded for the test networks.
M0H_XPUB = ("xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bgwQ9xv5ski8PX9rL2d"
            "ZXvgGDnw")
M0H_1_XPUB = ("xpub6ASuArnXKPbfEwhqN6e3mwBcDTgzisQN1wXN9BJcM47sSikHjJf3UFHKkNAWbWMiGj7Wf5uMash7SyYq527Hqck2AxYysAA7x"
              "mALppuCkwQ")
M0H_XPRV = ("xprv9uHRZZhk6KAJC1avXpDAp4MDc3sQKNxDiPvvkX8Br5ngLNv1TxvUxt4cV1rGL5hj6KCesnDYUhd7oWgT11eZG7XnxHrnYeSvkzY"
            "7d2bhkJ7")
UNCOMPRESSED_WARNING = "Unable to make chosen address type, please ensure no uncompressed public keys are present."


def wpkh_address(pub):
    return segwit_address(0, hash160(pub))


class RpcOutputScriptTest(FunctionalTest):
    def check_keys_module(self):
        """The expectations below come from keys.py: hold it to the vectors first."""
        assert_equal(descriptor_checksum("raw(deadbeef)"), "89f8spxm")
        assert_equal(derive_pub(M0H_XPUB, [1]), keys.parse_ext_key(M0H_1_XPUB)[5])
        with open(os.path.join(VECTORS, "bech32.json")) as f:
            vectors = json.load(f)
        for v in vectors["valid_segwit_addresses"]:
            hrp = {"main": "vtr", "testnet4": "tb"}[v["network"]]
            version, program = decode_segwit_address(v["address"], hrp)
            assert_equal(segwit_address(version, program, hrp), v["address"].lower())
        for v in vectors["invalid_segwit_addresses"]:
            hrp = {"main": "vtr", "testnet4": "tb"}.get(v["network"], v["network"])
            assert_equal(decode_segwit_address(v["address"], hrp), None, v)

    def run_test(self):
        self.check_keys_module()
        signer_dir = os.path.join(self.root, "signer")
        os.makedirs(signer_dir)
        self.signer_cmd = self.write_signer(signer_dir)
        node = self.start_node(["-signer=%s %s" % (self.signer_cmd, signer_dir)])
        self.signer_dir = signer_dir
        self.pub = pubkey(secret(1))
        self.pub2 = pubkey(secret(2))
        self.upub = pubkey(secret(3), compressed=False)
        self.test_decodescript(node)
        self.test_descriptors(node)
        self.test_validateaddress(node)
        self.test_createmultisig(node)
        self.test_signers(node)
        self.test_help(node)

    # -- decodescript ---------------------------------------------------------
    def test_decodescript(self, node):
        self.log("decodescript: which kinds get \"p2sh\" and \"segwit\"")
        pub, pub2, upub = self.pub, self.pub2, self.upub
        bare_multi = multisig_script(1, [pub, pub2])
        # name, script, type, top-level address, wrapped in P2SH, witness output (or None)
        rows = [
            ("empty", b"", "nonstandard", None, True, p2wsh_script(b"")),
            ("p2pkh", p2pkh_script(pub), "pubkeyhash", p2pkh_address(pub), True, p2wpkh_script(pub)),
            ("bare key", push_data(pub) + b"\xac", "pubkey", None, True, p2wpkh_script(pub)),
            ("bare uncompressed key", push_data(upub) + b"\xac", "pubkey", None, True, None),
            ("multisig", bare_multi, "multisig", None, True, p2wsh_script(bare_multi)),
            ("multisig, uncompressed key", multisig_script(1, [pub, upub]), "multisig", None, True, None),
            ("p2wpkh", p2wpkh_script(pub), "witness_v0_keyhash", wpkh_address(pub), True, None),
            ("p2wsh", p2wsh_script(bare_multi), "witness_v0_scripthash", segwit_address(0, sha256(bare_multi)),
             True, None),
            ("p2sh", p2sh_script(bare_multi), "scripthash", p2sh_address(bare_multi), False, None),
            ("p2tr", p2tr_script(pub[1:]), "witness_v1_taproot", segwit_address(1, pub[1:]), False, None),
            ("anchor", bytes.fromhex("51024e73"), "anchor", segwit_address(1, bytes.fromhex("4e73")), False, None),
            ("witness v2", bytes.fromhex("5202abcd"), "witness_unknown", segwit_address(2, bytes.fromhex("abcd")),
             False, None),
            ("op_return", bytes.fromhex("6a04deadbeef"), "nulldata", None, False, None),
            ("checksigadd", bytes.fromhex("5151ba"), "nonstandard", None, False, None),
            ("op_success", bytes.fromhex("517e"), "nonstandard", None, False, None),
            ("unparsable", bytes.fromhex("4c"), "nonstandard", None, False, None),
            ("over 10000 bytes", b"\x51" * 10001, "nonstandard", None, False, None),
            ("starts with op_return", bytes.fromhex("6a51ac") + push_data(pub), "nonstandard", None, False, None),
        ]
        for name, script, kind, address, wrapped, witness in rows:
            got = node.rpc.decodescript(script.hex())
            order = ["asm", "desc"] + (["address"] if address else []) + ["type"]
            order += (["p2sh"] if wrapped else []) + (["segwit"] if witness else [])
            assert_equal(list(got), order, name)
            assert_equal((got["type"], got.get("address")), (kind, address), name)
            if wrapped:
                assert_equal(got["p2sh"], p2sh_address(script), name)
            if witness:
                segwit = got["segwit"]
                assert_equal(list(segwit), ["asm", "desc", "hex", "address", "type", "p2sh-segwit"], name)
                assert_equal(segwit["hex"], witness.hex(), name)
                assert_equal(segwit["address"], segwit_address(0, witness[2:]), name)
                assert_equal(segwit["p2sh-segwit"], p2sh_address(witness), name)
        multi = node.rpc.decodescript(bare_multi.hex())
        assert_in("multi(1,%s,%s)" % (self.pub.hex(), self.pub2.hex()), multi["segwit"]["desc"])
        assert_equal(multi["segwit"]["type"], "witness_v0_scripthash")
        assert_equal(node.rpc.decodescript("")["asm"], "")
        assert_error_table(node, [
            (-8, "argument must be hexadecimal string (not 'zz')", "decodescript", "zz"),
            (-8, "argument must be hexadecimal string (not 'abc')", "decodescript", "abc"),
            (-3, None, "decodescript", 5),
        ])

    # -- descriptors ----------------------------------------------------------
    def test_descriptors(self, node):
        rpc = node.rpc
        tpub = keys.reencode_ext_key(M0H_XPUB)
        pkh = "pkh(%s)" % self.pub.hex()
        self.log("getdescriptorinfo: with and without checksum, private keys, multipath")
        info = rpc.getdescriptorinfo(pkh)
        assert_equal(list(info), ["descriptor", "checksum", "isrange", "issolvable", "hasprivatekeys"])
        assert_equal(info, {"descriptor": with_checksum(pkh), "checksum": descriptor_checksum(pkh),
                            "isrange": False, "issolvable": True, "hasprivatekeys": False})
        assert_equal(rpc.getdescriptorinfo(with_checksum(pkh)), info)
        key_wif = wif(secret(1))
        private = "wpkh(%s)" % key_wif
        shown = rpc.getdescriptorinfo(private)
        assert_equal(shown, {"descriptor": with_checksum("wpkh(%s)" % self.pub.hex()),
                             "checksum": descriptor_checksum(private), "isrange": False, "issolvable": True,
                             "hasprivatekeys": True})
        multipath = "wpkh(%s/<0;1>/*)" % tpub
        mp = rpc.getdescriptorinfo(multipath)
        assert_equal(list(mp), ["descriptor", "multipath_expansion", "checksum", "isrange", "issolvable",
                                "hasprivatekeys"])
        expansion = [with_checksum("wpkh(%s/%d/*)" % (tpub, i)) for i in (0, 1)]
        assert_equal((mp["descriptor"], mp["multipath_expansion"], mp["isrange"]), (expansion[0], expansion, True))
        wrong = pkh + "#" + ("q" * 8)
        bad_checksum = "Provided checksum '%s' does not match computed checksum '%s'" % ("q" * 8,
                                                                                       descriptor_checksum(pkh))
        rows = [(-5, bad_checksum, "getdescriptorinfo", wrong), (-3, None, "getdescriptorinfo", 1)]
        assert_error_table(node, rows)
        # No error text repeats a private key, whatever is wrong around it.
        for text in ("wpkh(%s" % key_wif, "foo(%s)" % key_wif, "wpkh(%s,%s)" % (key_wif, key_wif),
                     "sh(%s)" % key_wif):
            for method, arg in (("getdescriptorinfo", text), ("deriveaddresses", with_checksum(text))):
                message = assert_rejects_unchanged(node, -5, None, method, arg)
                assert_not_in(key_wif, message, text)

        self.log("deriveaddresses: ranges, null, multipath, combo and the refusals")
        ranged = with_checksum("wpkh(%s/*)" % tpub)
        expected = [wpkh_address(derive_pub(tpub, [i])) for i in range(6)]
        assert_equal(rpc.deriveaddresses(ranged, 2), expected[:3])
        assert_equal(rpc.deriveaddresses(ranged, [5, 5]), [expected[5]])
        assert_equal(rpc.deriveaddresses(ranged, [1, 3]), expected[1:4])
        assert_equal(rpc.deriveaddresses(ranged, None), [expected[0]])
        assert_equal(rpc.deriveaddresses(with_checksum(pkh)), [p2pkh_address(self.pub)])
        assert_equal(rpc.deriveaddresses(with_checksum(private)), [wpkh_address(self.pub)])
        assert_equal(rpc.deriveaddresses(with_checksum(multipath), [0, 1]),
                     [[wpkh_address(derive_pub(tpub, [c, i])) for i in (0, 1)] for c in (0, 1)])
        # Ranges equal their single positions, also where private keys derive hardened steps.
        tprv = keys.reencode_ext_key(M0H_XPRV, bytes.fromhex("04358394"))
        for desc in ("wpkh(%s/*h)" % tprv, "wpkh(%s/1h/*)" % tprv, "pkh(%s/2/*)" % tpub):
            desc = with_checksum(desc)
            assert_equal(rpc.deriveaddresses(desc, [3, 6]), [rpc.deriveaddresses(desc, [i, i])[0] for i in range(3, 7)])
        combo = with_checksum("combo(%s)" % self.pub.hex())
        assert_equal(rpc.deriveaddresses(combo), [p2pkh_address(self.pub), wpkh_address(self.pub),
                                                  p2sh_address(p2wpkh_script(self.pub))])
        assert_error_table(node, [
            (-8, "End of range is too high", "deriveaddresses", ranged, -1),
            (-8, "Range is too large", "deriveaddresses", ranged, [0, 1000000]),
            (-8, "Range specified as [begin,end] must not have begin after end", "deriveaddresses", ranged, [2, 1]),
            (-8, "Range should be greater or equal than 0", "deriveaddresses", ranged, [-1, 2]),
            (-8, "Range must be specified as end or as [begin,end]", "deriveaddresses", ranged, "2"),
            (-8, "Range must be specified as end or as [begin,end]", "deriveaddresses", ranged, [1, 2, 3]),
            # The range is read before the descriptor.
            (-8, "End of range is too high", "deriveaddresses", "nonsense", -1),
            (-8, "Range must be specified for a ranged descriptor", "deriveaddresses", ranged),
            (-8, "Range should not be specified for an un-ranged descriptor", "deriveaddresses",
             with_checksum(pkh), None),
            (-8, "Range should not be specified for an un-ranged descriptor", "deriveaddresses",
             with_checksum(pkh), 2),
            (-5, "Missing checksum", "deriveaddresses", pkh),
            (-5, bad_checksum, "deriveaddresses", wrong),
            (-5, "Descriptor does not have a corresponding address", "deriveaddresses",
             with_checksum("pk(%s)" % self.pub.hex())),
            # A hardened step needs the private key: the whole call fails, no addresses.
            (-5, "Cannot derive script without private keys", "deriveaddresses",
             with_checksum("wpkh(%s/*h)" % tpub), 2),
            (-5, "Cannot derive script without private keys", "deriveaddresses",
             with_checksum("wpkh(%s/0h/*)" % tpub), [0, 0]),
        ])

    # -- validateaddress ------------------------------------------------------
    def test_validateaddress(self, node):
        self.log("validateaddress: every destination kind, invalid texts")
        pub = self.pub
        multi = multisig_script(1, [pub, self.pub2])
        kinds = [
            (p2pkh_address(pub), p2pkh_script(pub), {"isscript": False, "iswitness": False}),
            (p2sh_address(multi), p2sh_script(multi), {"isscript": True, "iswitness": False}),
            (wpkh_address(pub), p2wpkh_script(pub), {"isscript": False, "iswitness": True, "witness_version": 0,
                                                     "witness_program": hash160(pub).hex()}),
            (segwit_address(0, sha256(multi)), p2wsh_script(multi),
             {"isscript": True, "iswitness": True, "witness_version": 0, "witness_program": sha256(multi).hex()}),
            (segwit_address(1, pub[1:]), p2tr_script(pub[1:]),
             {"isscript": True, "iswitness": True, "witness_version": 1, "witness_program": pub[1:].hex()}),
            (segwit_address(1, bytes.fromhex("4e73")), bytes.fromhex("51024e73"), {"isscript": True, "iswitness": True}),
            (segwit_address(2, bytes.fromhex("abcd")), bytes.fromhex("5202abcd"),
             {"iswitness": True, "witness_version": 2, "witness_program": "abcd"}),
        ]
        for address, script, described in kinds:
            got = node.rpc.validateaddress(address)
            expected = {"isvalid": True, "address": address, "scriptPubKey": script.hex(), **described}
            assert_equal(list(got), list(expected), address)
            assert_equal(got, expected, address)
        upper = node.rpc.validateaddress(wpkh_address(pub).upper())
        assert_equal((upper["isvalid"], upper["address"]), (True, wpkh_address(pub)))

        good = wpkh_address(pub)
        at = len(good) - 10
        typo = good[:at] + ("q" if good[at] != "q" else "p") + good[at + 1:]
        bad = node.rpc.validateaddress(typo)
        assert_equal(list(bad), ["isvalid", "error_locations", "error"])
        assert_equal((bad["isvalid"], bad["error_locations"]), (False, [at]))
        assert bad["error"], bad
        for other in (p2pkh_address(pub, prefix=76), segwit_address(0, hash160(pub), hrp="vtr"), "", "notanaddress"):
            got = node.rpc.validateaddress(other)
            assert_equal(list(got), ["isvalid", "error_locations", "error"], other)
            assert_equal(got["isvalid"], False, other)
            assert got["error"], other

    # -- createmultisig -------------------------------------------------------
    def test_createmultisig(self, node):
        self.log("createmultisig: the error order, sizes, types, warnings, descriptors")
        rpc = node.rpc
        k1, k2, u = self.pub.hex(), self.pub2.hex(), self.upub.hex()
        many = [pubkey(secret(10 + i)).hex() for i in range(21)]
        assert_error_table(node, [
            # A bad key comes before a bad type, both before the counts.
            (-5, "Pubkey \"zz\" must be a hex string", "createmultisig", 0, ["zz"], "bech32m"),
            (-5, "Pubkey \"02ab\" must have a length of either 33 or 65 bytes", "createmultisig", 0, ["02ab"], "x"),
            (-5, "Pubkey \"05%s\" must be cryptographically valid." % ("00" * 32), "createmultisig", 0,
             ["05" + "00" * 32]),
            (-5, "Unknown address type 'unknown'", "createmultisig", 0, [k1], "unknown"),
            (-5, "Unknown address type 'Legacy'", "createmultisig", 5, [k1], "Legacy"),
            (-5, "createmultisig cannot create bech32m multisig addresses", "createmultisig", 0, [k1], "bech32m"),
            (-8, "a multisignature address must require at least one key to redeem", "createmultisig", 0, [k1]),
            (-8, "not enough keys supplied (got 2 keys, but need at least 3 to redeem)", "createmultisig", 3, [k1, k2]),
            (-8, "Number of keys involved in the multisignature address creation > 20\nReduce the number",
             "createmultisig", 1, many),
            (-8, "redeemScript exceeds size limit: 547 > 520", "createmultisig", 1, many[:16]),
            (-1, "JSON integer out of range", "createmultisig", 1.5, [k1]),
            (-3, None, "createmultisig", 1, [1]),
        ])
        fits = rpc.createmultisig(1, many[:15])
        assert_equal(len(fits["redeemScript"]) // 2, 513)
        for kind in ("bech32", "p2sh-segwit"):
            assert_equal(len(rpc.createmultisig(20, many[:20], kind)["redeemScript"]) // 2, 20 * 34 + 5)

        script = multisig_script(2, [self.pub, self.pub2])
        for kind, address, desc in [
                (None, p2sh_address(script), "sh(multi(2,%s,%s))" % (k1, k2)),
                ("legacy", p2sh_address(script), "sh(multi(2,%s,%s))" % (k1, k2)),
                ("bech32", segwit_address(0, sha256(script)), "wsh(multi(2,%s,%s))" % (k1, k2)),
                ("p2sh-segwit", p2sh_address(p2wsh_script(script)), "sh(wsh(multi(2,%s,%s)))" % (k1, k2))]:
            got = rpc.createmultisig(2, [k1, k2]) if kind is None else rpc.createmultisig(2, [k1, k2], kind)
            assert_equal(list(got), ["address", "redeemScript", "descriptor"], kind)
            assert_equal(got, {"address": address, "redeemScript": script.hex(), "descriptor": with_checksum(desc)})
            assert_equal(rpc.deriveaddresses(got["descriptor"]), [address])
        with_uncompressed = multisig_script(1, [self.pub, self.upub])
        for kind in ("bech32", "p2sh-segwit", "legacy"):
            got = rpc.createmultisig(1, [k1, u], kind)
            assert_equal((got["address"], got["redeemScript"]), (p2sh_address(with_uncompressed),
                                                                with_uncompressed.hex()), kind)
            if kind == "legacy":
                assert_not_in("warnings", got)
            else:
                assert_equal(got["warnings"], [UNCOMPRESSED_WARNING])
            assert_equal(rpc.deriveaddresses(got["descriptor"]), [got["address"]])

    # -- enumeratesigners -----------------------------------------------------
    def write_signer(self, directory):
        path = os.path.join(directory, "signer.sh")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n# Answers what the test left in its directory ($1).\n"
                    "echo run >> \"$1/runs\"\ncat \"$1/reply\"\ncat \"$1/stderr\" >&2\nexit \"$(cat \"$1/status\")\"\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def signer_answers(self, reply, status=0, stderr=""):
        for name, value in (("reply", reply), ("status", str(status)), ("stderr", stderr)):
            with open(os.path.join(self.signer_dir, name), "w") as f:
                f.write(value)

    def test_signers(self, node):
        self.log("enumeratesigners against a signer program")
        cmd = "%s %s" % (self.signer_cmd, self.signer_dir)
        cases = [
            ("[]", []),
            (json.dumps([{"fingerprint": "00000001", "model": "first"}, {"fingerprint": "00000002"},
                         {"fingerprint": "00000003", "model": ""}]),
             [{"fingerprint": "00000001", "name": "first"}, {"fingerprint": "00000002", "name": ""},
              {"fingerprint": "00000003", "name": ""}]),
            # A fingerprint reported twice: that entry goes, the devices after it stay.
            (json.dumps([{"fingerprint": "0000000a", "model": "a"}, {"fingerprint": "0000000a", "model": "again"},
                         {"fingerprint": "0000000b", "model": "b"}]),
             [{"fingerprint": "0000000a", "name": "a"}, {"fingerprint": "0000000b", "name": "b"}]),
        ]
        for reply, signers in cases:
            self.signer_answers(reply)
            got = node.rpc.enumeratesigners()
            assert_equal(got, {"signers": signers}, reply)
            for s in got["signers"]:
                assert_equal(list(s), ["fingerprint", "name"])
        self.signer_answers(json.dumps([{"fingerprint": "00000001"}, {"fingerprint": "00000002", "error": "locked"}]))
        assert_error_table(node, [(-1, "'%s' error: locked" % cmd, "enumeratesigners")])
        self.signer_answers("{}")
        assert_error_table(node, [(-1, "'%s' received invalid response, expected array of signers" % cmd,
                                   "enumeratesigners")])
        self.signer_answers("[{\"model\": \"x\"}]")
        assert_error_table(node, [(-1, "'%s' received invalid response, missing signer fingerprint" % cmd,
                                   "enumeratesigners")])
        self.signer_answers("", status=3, stderr="device gone")
        assert_error_table(node, [(-1, "RunCommandParseJSON error: process(%s enumerate) returned 3: "
                                   "device gone" % cmd, "enumeratesigners")])
        runs = os.path.join(self.signer_dir, "runs")
        before = os.path.getsize(runs)
        plain = self.start_node()
        assert_error_table(plain, [(-1, "Error: restart veltrixd with -signer=<cmd>", "enumeratesigners")])
        assert_equal(os.path.getsize(runs), before)
        plain.stop("rpc")

    def test_help(self, node):
        self.log("help texts in order")
        cases = {
            "decodescript": ["Decode a hex-encoded script.", "the hex-encoded script", "Disassembly of the script",
                             "Inferred descriptor for the script",
                             "address of P2SH script wrapping this redeem script (not returned for types that "
                             "should not be wrapped)", "Result of a witness output script wrapping this redeem "
                             "script (not returned for types that should not be wrapped)",
                             "address of the P2SH script wrapping this witness redeem script", "Examples:",
                             "decodescript \"hexstring\""],
            "getdescriptorinfo": ["Analyses a descriptor.", "The descriptor.",
                                  "The descriptor in canonical form, without private keys. For a multipath "
                                  "descriptor, only the first will be returned.",
                                  "The checksum for the input descriptor", "Whether the descriptor is ranged",
                                  "Whether the input descriptor contained at least one private key",
                                  "Analyse a descriptor", "getdescriptorinfo \""],
            "deriveaddresses": ["Derives one or more addresses corresponding to an output descriptor.",
                                "Examples of output descriptors are:", "P2PKH outputs for the given pubkey",
                                "P2TR-multisig outputs for the given threshold and pubkeys", "The descriptor.",
                                "If a ranged descriptor is used, this specifies the end or the range (in "
                                "[begin,end] notation) to derive.", "for single derivation descriptors",
                                "the derived addresses", "for multipath descriptors",
                                "First three native segwit receive addresses", "deriveaddresses \"", "[0,2]"],
            "validateaddress": ["Return information about the given veltrix address.",
                                "The veltrix address to validate", "If the address is valid or not",
                                "Indices of likely error locations in address, if known (e.g. Bech32 errors)",
                                "Examples:", "validateaddress \""],
            "createmultisig": ["Creates a multi-signature address with n signatures of m keys required.\nIt returns "
                               "a json object with the address and redeemScript.",
                               "The number of required signatures out of the m keys.", "The hex-encoded public keys.",
                               "The address type to use. Options are \"legacy\", \"p2sh-segwit\", and \"bech32\".",
                               "The value of the new multisig address.", "The descriptor for this multisig",
                               "Any warnings resulting from the creation of this multisig",
                               "Create a multisig address from 2 public keys", "createmultisig 2 \"[",
                               "As a JSON-RPC call"],
            "enumeratesigners": ["Returns a list of external signers from -signer.", "Master key fingerprint",
                                 "Device name", "Examples:", "enumeratesigners"],
        }
        for method, parts in cases.items():
            assert_order(node.rpc.help(method), parts)
        listing = node.rpc.help()
        assert_order(listing, ["== Rawtransactions ==", "\ndecodescript \"hexstring\"\n"])
        assert_order(listing, ["== Signer ==", "\nenumeratesigners\n"])
        util = listing[listing.index("== Util =="):]
        for line in ("createmultisig nrequired [\"key\",...] ( \"address_type\" )", "deriveaddresses \"descriptor\" "
                     "( range )", "getdescriptorinfo \"descriptor\"", "validateaddress \"address\""):
            assert_in("\n%s\n" % line, util)


if __name__ == "__main__":
    RpcOutputScriptTest().main()
