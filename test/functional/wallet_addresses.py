#!/usr/bin/env python3
"""Receiving and change addresses, the key pool, labels, address information,
address groupings and showing an address on an external signer, over
JSON-RPC against real wallets; member order is read from the reply text."""

import hashlib
import json
import os
import re
import sqlite3
import stat
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import (N, derive_pub, hash160, multisig_script, p2pkh_address, p2sh_address, p2wpkh_script,
                            parse_ext_key, point_add, point_mul, pubkey, secret, segwit_address, with_checksum,
                            decompress)
from framework.messages import ser_compact_size, sha256
from framework.mining import OpTrueWallet, mine
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_order, assert_rpc_error
from framework.util import open_fifo_writer

SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "external_signer", "signer.py")
NO_KEYS = "Error: This wallet has no available keys"
P2SH_KEYS = ["address", "scriptPubKey", "ismine", "solvable", "desc", "parent_desc", "iswatchonly", "isscript",
             "iswitness", "script", "hex", "pubkey", "embedded", "ischange", "timestamp", "hdkeypath", "hdseedid",
             "hdmasterfingerprint", "labels"]
EMBEDDED_KEYS = ["isscript", "iswitness", "witness_version", "witness_program", "pubkey", "address", "scriptPubKey"]
FOREIGN_KEYS = ["address", "scriptPubKey", "ismine", "solvable", "iswatchonly", "isscript", "iswitness",
                "witness_version", "witness_program", "ischange", "labels"]


def ordered(client, method, *params):
    """The result with every object as a list of (key, value) pairs, in the
    order of the reply text."""
    status, raw = client.post(client.path, json.dumps({"id": 1, "method": method, "params": list(params)}))
    reply = dict(json.loads(raw, object_pairs_hook=lambda pairs: [list(p) for p in pairs]))
    if reply.get("error"):
        raise RPCError(dict(reply["error"]), status)
    return reply["result"]


def taproot_output_key(pub):
    """The BIP341 output key of a key-path-only spend by pub."""
    x, y = decompress(pub)
    if y & 1:
        y = (0 - y) % (2 ** 256 - 2 ** 32 - 977)
    xb = x.to_bytes(32, "big")
    tag = hashlib.sha256(b"TapTweak").digest()
    t = int.from_bytes(hashlib.sha256(tag + tag + xb).digest(), "big") % N
    return point_add((x, y), point_mul(t))[0].to_bytes(32, "big")


def keys(pairs):
    return [k for k, _ in pairs]


CURL = ("> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"%s\", "
        "\"params\": %s}' -H 'content-type: application/json' http://127.0.0.1:29347/\n")


class WalletAddressesTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-changetype=legacy"])
        rpc = node.rpc
        rpc.createwallet("w")
        w = node.wallet("w")
        self.addresses_and_pool(node, w)
        self.labels(node, w)
        self.address_info(node, w)
        self.groupings(node, w)
        self.key_details(node, w)
        self.help_texts(rpc)
        self.display_address(node)

    def addresses_and_pool(self, node, w):
        self.log("getnewaddress, its types and its refusals")
        addr = w.getnewaddress()
        assert addr.startswith("rvtr1q"), addr
        assert_equal(w.getaddressesbylabel(""), {addr: {"purpose": "receive"}})
        for bad in ("Bech32", "unknown"):
            assert_rpc_error(-5, "Unknown address type '%s'" % bad, w.getnewaddress, "", bad)
            assert_rpc_error(-5, "Unknown address type '%s'" % bad, w.getrawchangeaddress, bad)
        # A refused label consumes no key: the next call hands out what "*" would have.
        info = w.getwalletinfo()
        assert_rpc_error(-11, "Invalid label name", w.getnewaddress, "*")
        assert_equal(w.getwalletinfo()["keypoolsize"], info["keypoolsize"])
        nxt = w.getnewaddress()
        assert_equal(w.getaddressinfo(nxt)["hdkeypath"], "m/84h/1h/0h/0/1")

        node.rpc.call_named("createwallet", wallet_name="blank", blank=True)
        b = node.wallet("blank")
        for args in ((), ("*",), ("", "nonsense")):
            assert_rpc_error(-4, NO_KEYS, b.getnewaddress, *args)
        assert_rpc_error(-4, NO_KEYS, b.getrawchangeaddress, "nonsense")

        self.log("getrawchangeaddress follows -changetype and makes no book entry")
        change = w.getrawchangeaddress()
        info = w.getaddressinfo(change)
        assert_equal((info["isscript"], info["iswitness"], info["hdkeypath"]), (False, False, "m/44h/1h/0h/1/0"))
        assert_equal((info["ischange"], info["labels"]), (True, []))
        assert_equal(w.getaddressinfo(w.getrawchangeaddress("bech32"))["iswitness"], True)

        self.log("keypoolrefill edge table")
        assert_equal(w.keypoolrefill(0), None)
        size = w.getwalletinfo()["keypoolsize"]
        assert_equal(w.keypoolrefill(), None)
        assert_equal(w.getwalletinfo()["keypoolsize"], size)
        # A pool past 1000000 would be a range the wallet's load refuses.
        for bad in (-1, 1000001, 2147483647):
            assert_rpc_error(-8, "Invalid parameter, expected valid size.", w.keypoolrefill, bad)
        for bad in (1.5, 3000000000):
            assert_rpc_error(-1, "JSON integer out of range", w.keypoolrefill, bad)
        assert_equal(b.keypoolrefill(), None)
        assert_rpc_error(-4, "Error refreshing keypool.", b.keypoolrefill, 5)
        w.keypoolrefill(1500)
        assert_equal(w.getwalletinfo()["keypoolsize"], 6000)

        node.rpc.call_named("createwallet", wallet_name="enc", passphrase="pass")
        enc = node.wallet("enc")
        assert_rpc_error(-8, "Invalid parameter, expected valid size.", enc.keypoolrefill, -1)
        assert_rpc_error(-13, None, enc.keypoolrefill, 10)

    def labels(self, node, w):
        self.log("setlabel: purpose from ownership, checked on every call")
        own = w.getnewaddress("x")
        foreign = segwit_address(0, bytes(range(20)))
        w.setlabel(foreign, "friend")
        assert_equal(w.getaddressesbylabel("friend"), {foreign: {"purpose": "send"}})
        w.setlabel(own, "")
        assert_equal(w.getaddressesbylabel("")[own], {"purpose": "receive"})
        assert_rpc_error(-11, "Invalid label name", w.setlabel, own, "*")
        assert_rpc_error(-5, "Invalid Veltrix address", w.setlabel, "nonsense", "*")
        bad_checksum = own[:-1] + ("q" if own[-1] != "q" else "p")
        other_net = "vtr1q5d8c858dx8uqtdq3c72mkewrw5xlmx3zr8lz62"
        for bad in (bad_checksum, other_net):
            assert_rpc_error(-5, "Invalid Veltrix address", w.setlabel, bad, "l")

        self.log("a labelled change address shows in the label commands")
        change = w.getrawchangeaddress("bech32")
        assert_rpc_error(-11, "No addresses with label chg", w.getaddressesbylabel, "chg")
        w.setlabel(change, "chg")
        assert_equal(w.getaddressesbylabel("chg"), {change: {"purpose": "receive"}})
        assert_in("chg", w.listlabels())

        self.log("getaddressesbylabel order and errors, listlabels filter and sort")
        assert_rpc_error(-11, "No addresses with label ", w.getaddressesbylabel, "nothing")
        assert_rpc_error(-11, "Invalid label name", w.getaddressesbylabel, "*")
        node.rpc.createwallet("lab")
        lab = node.wallet("lab")
        assert_rpc_error(-11, "No addresses with label ", lab.getaddressesbylabel, "")
        assert_equal(lab.listlabels(), [])
        made = [lab.getnewaddress("", "bech32") for _ in range(6)]
        listed = list(k for k, _ in ordered(lab, "getaddressesbylabel", ""))
        assert_equal(sorted(listed), sorted(made))
        # Book order is by destination (program bytes), not by creation.
        programs = [bytes.fromhex(lab.getaddressinfo(a)["witness_program"]) for a in listed]
        assert_equal(programs, sorted(programs))
        for label in ("a", "B", "A", ""):
            lab.setlabel(lab.getnewaddress(), label)
        lab.setlabel(foreign, "sent")
        assert_equal(lab.listlabels(), ["", "A", "B", "a", "sent"])
        assert_equal(lab.listlabels(""), lab.listlabels())
        assert_equal(lab.listlabels("send"), ["sent"])
        assert_equal(lab.listlabels("refund"), [])
        assert_rpc_error(-8, "Invalid 'purpose' argument", lab.listlabels, "Send")
        assert_equal(list(lab.getaddressesbylabel("A").values()), [{"purpose": "receive"}])
        assert_rpc_error(-11, "No addresses with label b", lab.getaddressesbylabel, "b")

        self.log("an entry with a name record but no purpose record, written offline")
        node.rpc.createwallet("book")
        node.rpc.unloadwallet("book")
        path = os.path.join(node.chain_dir, "wallets", "book", "wallet.dat")
        if not os.path.exists(path):
            path = os.path.join(node.chain_dir, "book", "wallet.dat")

        def ser(text):
            return ser_compact_size(len(text)) + text.encode()
        orphan = segwit_address(0, bytes(range(1, 21)))
        db = sqlite3.connect(path)
        db.execute("INSERT INTO main VALUES(?, ?)", (ser("name") + ser(orphan), ser("orphan")))
        db.commit()
        db.close()
        node.rpc.loadwallet("book")
        book = node.wallet("book")
        assert_equal(book.getaddressesbylabel("orphan"), {orphan: {"purpose": "unknown"}})
        assert_equal(book.listlabels(), ["orphan"])
        assert_equal(book.listlabels("send"), [])
        assert_equal(book.getaddressinfo(orphan)["labels"], ["orphan"])
        node.rpc.unloadwallet("book")

    def address_info(self, node, w):
        self.log("getaddressinfo: P2SH-P2WPKH member order and embedded key")
        p2sh = w.getnewaddress("", "p2sh-segwit")
        info = ordered(w, "getaddressinfo", p2sh)
        assert_equal(keys(info), P2SH_KEYS)
        d = dict(info)
        embedded = dict(d["embedded"])
        assert_equal(keys(d["embedded"]), EMBEDDED_KEYS)
        assert_equal(d["pubkey"], embedded["pubkey"])
        assert_equal(d["script"], "witness_v0_keyhash")
        assert_equal(embedded["address"], segwit_address(0, bytes.fromhex(embedded["witness_program"])))

        self.log("P2WPKH, P2TR and P2PKH")
        wpkh = dict(ordered(w, "getaddressinfo", w.getnewaddress()))
        assert "iscompressed" not in wpkh
        assert_equal(wpkh["hdseedid"], "0" * 40)
        assert wpkh["hdkeypath"].startswith("m/84h/1h/0h/0/"), wpkh["hdkeypath"]
        assert_equal(len(wpkh["hdmasterfingerprint"]), 8)
        tr = w.getaddressinfo(w.getnewaddress("", "bech32m"))
        assert_equal(tr["witness_version"], 1)
        assert "pubkey" not in tr
        pkh = w.getaddressinfo(w.getnewaddress("", "legacy"))
        assert_equal((pkh["iscompressed"], p2pkh_address(bytes.fromhex(pkh["pubkey"]))), (True, pkh["address"]))

        self.log("foreign, upper-case, anchor and refused addresses")
        foreign = segwit_address(0, bytes(range(20)))
        assert_equal(keys(ordered(w, "getaddressinfo", foreign.upper())), FOREIGN_KEYS)
        assert_equal(w.getaddressinfo(foreign.upper())["address"], foreign)
        anchor = w.getaddressinfo(segwit_address(1, bytes.fromhex("4e73")))
        assert_equal((anchor["isscript"], anchor["iswitness"]), (True, True))
        assert "witness_version" not in anchor
        assert_rpc_error(-5, None, w.getaddressinfo, "vtr1q5d8c858dx8uqtdq3c72mkewrw5xlmx3zr8lz62")
        for bad in ("", "garbled"):
            msg = assert_rpc_error(-5, None, w.getaddressinfo, bad)
            assert msg, "the decoder's reason"

        self.log("a change address until it gets a label")
        change = w.getrawchangeaddress("bech32")
        assert_equal((w.getaddressinfo(change)["ischange"], w.getaddressinfo(change)["labels"]), (True, []))
        w.setlabel(change, "")
        assert_equal((w.getaddressinfo(change)["ischange"], w.getaddressinfo(change)["labels"]), (False, [""]))

    def groupings(self, node, w):
        self.log("listaddressgroupings: empty, mature coinbases, an unconfirmed outside payment")
        node.rpc.createwallet("g")
        g = node.wallet("g")
        assert_equal(g.listaddressgroupings(), [])
        a1, a2 = g.getnewaddress("one"), g.getnewaddress()
        rewards = [node.rpc.getblock(node.rpc.generatetoaddress(1, a)[0], 2)["tx"][0]["vout"][0]["value"]
                   for a in (a1, a2)]
        mine(node, 100)
        groups = g.listaddressgroupings()
        flat = sorted(tuple(member) for group in groups for member in group)
        assert_equal(len(groups), 2)
        assert_equal(flat, sorted([(a1, rewards[0], "one"), (a2, rewards[1], "")]))
        assert_equal(g.getwalletinfo()["txcount"], 2)

        outside = OpTrueWallet(node)
        outside.scan_blocks([node.rpc.getblockhash(h) for h in range(1, 11)])
        fresh = g.getnewaddress()
        script = bytes.fromhex(g.getaddressinfo(fresh)["scriptPubKey"])
        outside.send(outside.create_tx(script=script))
        members = {m[0]: m[1] for group in g.listaddressgroupings() for m in group}
        assert_equal(members[fresh], 0)

    def key_details(self, node, w):
        self.log("key metadata against the descriptor and the HD key")
        rpc = node.rpc
        info = w.getaddressinfo(w.getnewaddress())
        listing = w.listdescriptors()["descriptors"]
        parent = next(d for d in listing if d["desc"] == info["parent_desc"])
        assert_equal(info["timestamp"], parent["timestamp"])
        [hd] = w.gethdkeys()
        master = parse_ext_key(hd["xpub"])[5]
        assert_equal(info["hdmasterfingerprint"], hash160(master)[:4].hex())

        self.log("the first address of each type from the listed xpub")
        rpc.createwallet("fresh")
        fresh = node.wallet("fresh")
        for prefix, kind in (("pkh(", "legacy"), ("sh(wpkh(", "p2sh-segwit"), ("wpkh(", "bech32"),
                             ("tr(", "bech32m")):
            desc = next(d["desc"] for d in fresh.listdescriptors()["descriptors"]
                        if d["desc"].startswith(prefix) and not d["internal"])
            tpub = re.findall(r"tpub[1-9A-HJ-NP-Za-km-z]+", desc)[0]
            pub = derive_pub(tpub, [0, 0])
            if kind == "legacy":
                expected = p2pkh_address(pub)
            elif kind == "p2sh-segwit":
                expected = p2sh_address(p2wpkh_script(pub))
            elif kind == "bech32":
                expected = segwit_address(0, hash160(pub))
            else:
                expected = segwit_address(1, taproot_output_key(pub))
            assert_equal(fresh.getnewaddress("", kind), expected, kind)

        self.log("a wallet with only a wpkh pair has no bech32m addresses")
        private = w.listdescriptors(True)["descriptors"]
        pair = [d["desc"] for d in private if d["desc"].startswith("wpkh(")]
        rpc.call_named("createwallet", wallet_name="pair", blank=True)
        pw = node.wallet("pair")
        result = pw.importdescriptors([{"desc": d, "timestamp": "now", "active": True, "internal": "/1/*" in d}
                                       for d in pair])
        assert all(r["success"] for r in result), result
        assert_rpc_error(-12, "Error: No bech32m addresses available.", pw.getnewaddress, "", "bech32m")
        assert_rpc_error(-12, "Error: No bech32m addresses available.", pw.getrawchangeaddress, "bech32m")

        self.log("an imported 2-of-3 P2WSH multisig")
        pubs = [pubkey(secret(n)) for n in (11, 12, 13)]
        rpc.call_named("createwallet", wallet_name="ms", disable_private_keys=True)
        ms = node.wallet("ms")
        desc = with_checksum("wsh(multi(2,%s))" % ",".join(p.hex() for p in pubs))
        assert_equal(ms.importdescriptors([{"desc": desc, "timestamp": "now"}])[0]["success"], True)
        address = segwit_address(0, sha256(multisig_script(2, pubs)))
        info = ms.getaddressinfo(address)
        assert_equal((info["ismine"], info["script"], info["sigsrequired"], info["pubkeys"]),
                     (True, "multisig", 2, [p.hex() for p in pubs]))
        assert "embedded" not in info

    def help_texts(self, rpc):
        self.log("help texts")
        assert_in(" \nso payments", rpc.help("getnewaddress"))
        refill = rpc.help("keypoolrefill")
        assert_in('("legacy", "p2sh-segwit", "bech32", "bech32m"), each with 1000 entries.', refill)
        assert_in("Requires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.", refill)
        assert_order(rpc.help("listlabels"), ["List all labels", "listlabels", "receiving addresses",
                                               "listlabels receive", "sending addresses", "listlabels send",
                                               "As a JSON-RPC call", '"listlabels", "params": [receive]'])
        # Whole texts where every piece is fixed.
        assert_equal(refill,
                     "keypoolrefill ( newsize )\n\n"
                     "Refills each descriptor keypool in the wallet up to the specified number of new keys.\n"
                     "By default, descriptor wallets have 4 active ranged descriptors (\"legacy\", \"p2sh-segwit\", "
                     "\"bech32\", \"bech32m\"), each with 1000 entries.\n\n"
                     "Requires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n\n"
                     "Arguments:\n"
                     "1. newsize    (numeric, optional, default=1000, or as set by -keypool) The new keypool size\n\n"
                     "Result:\nnull    (json null)\n\n"
                     "Examples:\n> veltrix-cli keypoolrefill \n" + CURL % ("keypoolrefill", "[]"))
        assert rpc.help("getnewaddress").startswith(
            "getnewaddress ( \"label\" \"address_type\" )\n\n"
            "Returns a new Veltrix address for receiving payments.\nIf 'label' is specified, it is added to the address "
            "book \nso payments received with the address will be associated with 'label'.\n\nArguments:\n")
        assert_equal(rpc.help("listlabels").split("\nExamples:\n", 1)[1],
                     "\nList all labels\n> veltrix-cli listlabels \n"
                     "\nList labels that have receiving addresses\n> veltrix-cli listlabels receive\n"
                     "\nList labels that have sending addresses\n> veltrix-cli listlabels send\n"
                     "\nAs a JSON-RPC call\n" + CURL % ("listlabels", "[receive]"))
        display = rpc.help("walletdisplayaddress")
        assert "\nExamples:\n" not in display, display
        assert display.endswith("\n\nResult:\n{                       (json object)\n"
                                "  \"address\" : \"str\"     (string) The address as confirmed by the signer\n}\n"), display
        info_result = (
            'Result:\n'
            '{                                   (json object)\n'
            '  "address" : "str",                (string) The veltrix address validated.\n'
            '  "scriptPubKey" : "hex",           (string) The hex-encoded output script generated by the address.\n'
            '  "ismine" : true|false,            (boolean) If the address is yours.\n'
            '  "iswatchonly" : true|false,       (boolean) (DEPRECATED) Always false.\n'
            '  "solvable" : true|false,          (boolean) If we know how to spend coins sent to this address, ignoring the possible lack of private keys.\n'
            '  "desc" : "str",                   (string, optional) A descriptor for spending coins sent to this address (only when solvable).\n'
            '  "parent_desc" : "str",            (string, optional) The descriptor used to derive this address if this is a descriptor wallet\n'
            '  "isscript" : true|false,          (boolean, optional) If the key is a script.\n'
            '  "ischange" : true|false,          (boolean) If the address was used for change output.\n'
            '  "iswitness" : true|false,         (boolean) If the address is a witness address.\n'
            '  "witness_version" : n,            (numeric, optional) The version number of the witness program.\n'
            '  "witness_program" : "hex",        (string, optional) The hex value of the witness program.\n'
            '  "script" : "str",                 (string, optional) The output script type. Only if isscript is true and the redeemscript is known. Possible\n'
            '                                    types: nonstandard, pubkey, pubkeyhash, scripthash, multisig, nulldata, witness_v0_keyhash,\n'
            '                                    witness_v0_scripthash, witness_unknown.\n'
            '  "hex" : "hex",                    (string, optional) The redeemscript for the p2sh address.\n'
            '  "pubkeys" : [                     (json array, optional) Array of pubkeys associated with the known redeemscript (only if script is multisig).\n'
            '    "str",                          (string)\n'
            '    ...\n'
            '  ],\n'
            '  "sigsrequired" : n,               (numeric, optional) The number of signatures required to spend multisig output (only if script is multisig).\n'
            '  "pubkey" : "hex",                 (string, optional) The hex value of the raw public key for single-key addresses (possibly embedded in P2SH or P2WSH).\n'
            '  "embedded" : {                    (json object, optional) Information about the address embedded in P2SH or P2WSH, if relevant and known.\n'
            '    ...                             Includes all getaddressinfo output fields for the embedded address, excluding metadata (timestamp, hdkeypath, hdseedid)\n'
            '                                    and relation to the wallet (ismine).\n'
            '  },\n'
            '  "iscompressed" : true|false,      (boolean, optional) If the pubkey is compressed.\n'
            '  "timestamp" : xxx,                (numeric, optional) The creation time of the key, if available, expressed in UNIX epoch time.\n'
            '  "hdkeypath" : "str",              (string, optional) The HD keypath, if the key is HD and available.\n'
            '  "hdseedid" : "hex",               (string, optional) The Hash160 of the HD seed.\n'
            '  "hdmasterfingerprint" : "hex",    (string, optional) The fingerprint of the master key.\n'
            '  "labels" : [                      (json array) Array of labels associated with the address. Currently limited to one label but returned\n'
            '                                    as an array to keep the API stable if multiple labels are enabled in the future.\n'
            '    "str",                          (string) Label name (defaults to "").\n'
            '    ...\n'
            '  ]\n'
            '}\n')
        assert_in("\n\n" + info_result + "\nExamples:\n", rpc.help("getaddressinfo"))
        assert_order(rpc.help("getaddressinfo"), ['"address"', '"scriptPubKey"', '"ismine"', '"iswatchonly"',
                                                  "Possible", "witness_unknown", '"labels"', "returned", "as an array"])

    def display_address(self, node):
        self.log("walletdisplayaddress through a scripted signer")
        rpc = node.rpc
        assert_equal(node.stop(), 0)
        node.start(["-signer=%s %s descriptors" % (sys.executable, SIGNER)]).wait_for_rpc()
        rpc.call_named("createwallet", wallet_name="hww", disable_private_keys=True, external_signer=True)
        hww = node.wallet("hww")
        addr = hww.getnewaddress()
        assert_equal(node.stop(), 0)

        folder = os.path.join(self.root, "signer")
        os.makedirs(folder)
        wrapper = os.path.join(folder, "run.sh")
        with open(wrapper, "w") as f:
            # A call is held while its fifo hold.<request> is there, until
            # the test writes to it.
            f.write('#!/bin/sh\nD=%s\nfor a in "$@"; do [ -p "$D/hold.$a" ] && cat "$D/hold.$a" >/dev/null; done\n'
                    'exec %s %s replay "$D" "$@"\n' % (folder, sys.executable, SIGNER))
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IEXEC)

        def put(name, text):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)

        def drop(name):
            if os.path.exists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))

        def calls():
            if not os.path.exists(os.path.join(folder, "calls")):
                return []
            with open(os.path.join(folder, "calls")) as f:
                return [json.loads(line) for line in f]

        node.start(["-signer=" + wrapper]).wait_for_rpc()
        rpc.loadwallet("hww")
        rpc.loadwallet("w")
        w = node.wallet("w")
        put("enumerate", '[{"fingerprint": "3442193e", "model": "test"}]')

        self.log("the wallet without a signer manager never starts the program")
        assert_rpc_error(-1, "There is no ScriptPubKeyManager for this address", w.walletdisplayaddress,
                         w.getnewaddress())
        assert_equal(calls(), [])
        assert_rpc_error(-5, "Invalid address", hww.walletdisplayaddress, "nonsense")

        cases = [
            ('{"address": "%s"}' % addr, None, addr, None),
            ('{"address": "%s"}' % addr, None, addr.upper(), None),
            ('{"error": "refused"}', None, addr, "Signer returned error: refused"),
            ('{"address": "%s"}' % addr[:-1], None, addr, "Signer echoed unexpected address " + addr[:-1]),
            ('{"other": 1}', None, addr, "Signer did not echo address"),
            ("not json", None, addr, "Unable to parse JSON: "),
            ('{"address": "%s"}' % addr, "2", addr, None),
        ]
        for reply, exit_code, arg, error in cases:
            put("displayaddress", reply)
            if exit_code:
                put("displayaddress.exit", exit_code)
                assert_rpc_error(-1, None, hww.walletdisplayaddress, arg)
                drop("displayaddress.exit")
                continue
            if error is None:
                assert_equal(hww.walletdisplayaddress(arg), {"address": arg})
            else:
                assert_rpc_error(-1, error, hww.walletdisplayaddress, arg)
        put("enumerate", "[]")
        assert_rpc_error(-1, "No external signers found", hww.walletdisplayaddress, addr)
        put("enumerate", '[{"fingerprint": "00000001"}, {"fingerprint": "00000002"}]')
        assert_rpc_error(-1, "More than one external signer found. Please connect only one at a time.",
                         hww.walletdisplayaddress, addr)
        put("enumerate", '[{"fingerprint": "3442193e", "model": "test"}]')

        self.log("the signer runs without the wallet lock")
        put("displayaddress", '{"address": "%s"}' % addr)
        holds = [os.path.join(folder, "hold." + r) for r in ("enumerate", "displayaddress")]
        for hold in holds:
            os.mkfifo(hold)
        done = []
        thread = threading.Thread(target=lambda: done.append(node.wallet("hww").walletdisplayaddress(addr)))
        thread.start()
        # While each call of the signer is held, the wallet follows the chain.
        for hold in holds:
            fd = open_fifo_writer(hold, 60, what="the signer to run " + os.path.basename(hold))
            try:
                before = hww.getwalletinfo()["lastprocessedblock"]["height"]
                mine(node, 1)
                after = hww.getwalletinfo()["lastprocessedblock"]["height"]
                assert_equal(after, before + 1)
                assert_equal(done, [])
                os.write(fd, b"go")
            finally:
                os.close(fd)
        thread.join(60)
        assert_equal(done, [{"address": addr}])
        for hold in holds:
            os.remove(hold)

        self.log("no -signer")
        assert_equal(node.stop(), 0)
        node.start().wait_for_rpc()
        rpc.loadwallet("hww")
        assert_rpc_error(-1, "restart veltrixd with -signer=<cmd>", node.wallet("hww").walletdisplayaddress, addr)
        assert_equal(node.stop(), 0)


if __name__ == "__main__":
    WalletAddressesTest().main()
