#!/usr/bin/env python3
"""Listing descriptors and importing them: the listing's order and members,
one table of import requests covering each refusal and warning, the checks
that run before anything is imported, and the rescan of coins mined before
the import."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import derive_pub, hash160, parse_ext_key, pubkey, secret, segwit_address, wif, with_checksum
from framework.mining import mine
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_rpc_error


CURL = ("> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"%s\", "
        "\"params\": %s}' -H 'content-type: application/json' http://127.0.0.1:29347/\n")


def examples(help_text):
    """The examples section of a help text, or None when it has none."""
    return help_text.split("\nExamples:\n", 1)[1] if "\nExamples:\n" in help_text else None


def strip(desc):
    return desc.split("#")[0]


def public_key_texts(text):
    return re.findall(r"tpub[1-9A-HJ-NP-Za-km-z]+", text)


class WalletImportTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-debug=all"])
        rpc = node.rpc
        rpc.createwallet("src")
        src = node.wallet("src")

        self.log("listdescriptors: order, members and the first address from the xpub")
        listing = src.listdescriptors()
        assert_equal(listing["wallet_name"], "src")
        descs = [d["desc"] for d in listing["descriptors"]]
        assert_equal(descs, sorted(descs))
        assert_equal([d[:3] for d in descs], ["pkh", "pkh", "sh(", "sh(", "tr(", "tr(", "wpk", "wpk"])
        for d in listing["descriptors"]:
            assert_equal((d["range"], d["next"], d["next_index"]), ([0, 999], 0, 0))
            assert_equal(d["internal"], "/1/*" in d["desc"])
        wpkh = next(d["desc"] for d in listing["descriptors"] if d["desc"].startswith("wpkh") and not d["internal"])
        tpub = public_key_texts(wpkh)[0]
        first = src.getnewaddress()
        assert_equal(first, segwit_address(0, hash160(derive_pub(tpub, [0, 0]))))

        rpc.call_named("createwallet", wallet_name="watch", disable_private_keys=True)
        watch = node.wallet("watch")
        assert_equal(watch.listdescriptors(), {"wallet_name": "watch", "descriptors": []})
        assert_rpc_error(-4, "Can't get private descriptor string for watch-only wallets", watch.listdescriptors, True)
        rpc.call_named("createwallet", wallet_name="enc", passphrase="pass")
        enc = node.wallet("enc")
        assert_rpc_error(-13, None, enc.listdescriptors, True)
        assert_equal(len(enc.listdescriptors(False)["descriptors"]), 8)

        private = src.listdescriptors(True)["descriptors"]
        xprv_wpkh = next(d["desc"] for d in private if d["desc"].startswith("wpkh") and "/0/*" in d["desc"])
        xprv_int = next(d["desc"] for d in private if d["desc"].startswith("wpkh") and "/1/*" in d["desc"])

        self.log("a coin mined before the import, for the rescan")
        mined_block = rpc.generatetoaddress(1, first)[0]
        mine(node, 100)

        self.log("the import table")
        rpc.call_named("createwallet", wallet_name="dst", blank=True)
        dst = node.wallet("dst")
        base = strip(xprv_wpkh)
        multi = base.replace("/0/*", "/<0;1>/*")
        single = with_checksum("wpkh(%s)" % wif(secret(7)))
        combo = with_checksum(base.replace("wpkh(", "combo(").rstrip(")") + ")")
        cases = [
            # request, error code or None, error text or warning list
            ({"desc": base, "timestamp": "now"}, -5, "Missing checksum"),
            ({"desc": xprv_wpkh, "timestamp": "now", "range": 5, "next_index": 6}, -8, "next_index is out of range"),
            ({"desc": xprv_wpkh, "timestamp": "now", "label": "x"}, -8, "Ranged descriptors should not have a label"),
            ({"desc": with_checksum(multi), "timestamp": "now", "label": "x"}, -8,
             "Multipath descriptors should not have a label"),
            ({"desc": single, "timestamp": "now", "internal": True, "label": "x"}, -8,
             "Internal addresses should not have a label"),
            ({"desc": with_checksum(multi), "timestamp": "now", "internal": True}, -5,
             "Cannot have multipath descriptor while also specifying 'internal'"),
            ({"desc": single, "timestamp": "now", "active": True}, -8, "Active descriptors must be ranged"),
            ({"desc": combo, "timestamp": "now", "active": True}, -4, "Combo descriptors cannot be set to active"),
            ({"desc": wpkh, "timestamp": "now"}, -4,
             "Cannot import descriptor without private keys to a wallet with private keys enabled"),
            ({"desc": xprv_wpkh, "timestamp": "now", "range": [2146483648, 2147483647]}, -8,
             "End of range is too high"),
            ({"desc": xprv_wpkh, "timestamp": "now", "range": 5, "next_index": 0}, None, None),
            ({"desc": xprv_wpkh, "timestamp": "now", "range": 2}, -4, "Could not add descriptor '"),
            ({"desc": xprv_int, "timestamp": "now"}, None, ["Range not given, using default keypool range"]),
        ]
        for request, code, text in cases:
            [result] = dst.importdescriptors([request])
            if code is None:
                assert_equal(result["success"], True, request)
                if isinstance(text, list):
                    assert_equal(result["warnings"], text)
            else:
                assert_equal(result["success"], False, request)
                assert_equal(result["error"]["code"], code, request)
                assert result["error"]["message"].startswith(text), (request, result)
                # No error shows a private key text.
                assert_not_in("tprv", result["error"]["message"])
        listed = {strip(d["desc"]): d for d in dst.listdescriptors()["descriptors"]}
        # The key pool top-up after the import widens the given range.
        [ext] = [d["range"] for d in listed.values() if "/0/*" in strip(d["desc"])]
        assert ext[0] == 0 and ext[1] >= 5, ext
        assert_equal([d["range"] for d in listed.values() if "/1/*" in strip(d["desc"])], [[0, 999]])
        for d in listed.values():
            assert_not_in("internal", d)
            assert "range" not in d or d["range"][1] < 2146483648

        self.log("private keys into a watch-only wallet; multipath pairs")
        [result] = watch.importdescriptors([{"desc": xprv_wpkh, "timestamp": "now"}])
        assert_equal((result["success"], result["error"]["code"]), (False, -4))
        assert_equal(result["error"]["message"], "Cannot import private keys to a wallet with private keys disabled")
        rpc.call_named("createwallet", wallet_name="mp", blank=True)
        mp = node.wallet("mp")
        assert_equal(mp.importdescriptors([{"desc": with_checksum(multi), "timestamp": "now", "active": True,
                                            "range": [0, 999]}]),
                     [{"success": True}])
        sides = sorted((d["desc"].split("/")[-2], d["internal"]) for d in mp.listdescriptors()["descriptors"])
        assert_equal(sides, [("0", False), ("1", True)])

        self.log("partial keys, a bare multisig set active, hardened steps without keys, three alternatives")
        inner = strip(xprv_wpkh)[5:-1]
        partial = with_checksum("wsh(multi(1,%s,%s))" % (wif(secret(8)), pubkey(secret(9)).hex()))
        assert_equal(dst.importdescriptors([{"desc": partial, "timestamp": "now"}]),
                     [{"success": True, "warnings": [
                         "Not all private keys provided. Some wallet functionality may return unexpected errors"]}])
        bare = with_checksum("multi(1,%s)" % inner)
        assert_equal(dst.importdescriptors([{"desc": bare, "timestamp": "now", "active": True, "range": [0, 2]}]),
                     [{"success": True, "warnings": ["Unknown output type, cannot set descriptor to active."]}])
        hardened = with_checksum(strip(wpkh).replace("/0/*)", "/0h/*)"))
        [result] = watch.importdescriptors([{"desc": hardened, "timestamp": "now"}])
        assert_equal((result["success"], result["error"]["code"], result["error"]["message"]),
                     (False, -4, "Cannot expand descriptor. Probably because of hardened derivations without private "
                                 "keys provided"))
        rpc.call_named("createwallet", wallet_name="three", blank=True)
        three = node.wallet("three")
        triple = with_checksum(base.replace("/0/*", "/<0;1;2>/*"))
        assert_equal(three.importdescriptors([{"desc": triple, "timestamp": "now", "range": [0, 3]}]), [{"success": True}])
        assert_equal(sorted(("internal" in d, d["desc"].split("/")[-2]) for d in three.listdescriptors()["descriptors"]),
                     [(False, "0"), (False, "1"), (False, "2")])

        self.log("one bad request refuses the whole call before anything is imported")
        rpc.call_named("createwallet", wallet_name="f37", blank=True)
        f37 = node.wallet("f37")
        good = [{"desc": xprv_wpkh, "timestamp": "now"}, {"desc": xprv_int, "timestamp": "now"}]
        assert_rpc_error(-3, "Missing required timestamp field for key", f37.importdescriptors,
                         good + [{"desc": single}])
        assert_rpc_error(-3, None, f37.importdescriptors, good + [{"desc": single, "timestamp": "now",
                                                                     "active": "yes"}])
        assert_rpc_error(-3, "Expected number or \"now\" timestamp value for key. got type bool",
                         f37.importdescriptors, good + [{"desc": single, "timestamp": True}])
        assert_equal(f37.listdescriptors()["descriptors"], [])
        assert_equal(f37.importdescriptors([]), [])

        self.log("the rescan: timestamp 0 finds the old coin, \"now\" scans nothing old")
        # Blocks three hours later put the coin outside the window of "now".
        rpc.setmocktime(int(time.time()) + 3 * 3600)
        mine(node, 11)
        rpc.call_named("createwallet", wallet_name="now", blank=True)
        assert_equal(node.wallet("now").importdescriptors([{"desc": xprv_wpkh, "timestamp": "now"}]),
                     [{"success": True, "warnings": ["Range not given, using default keypool range"]}])
        assert_equal(node.wallet("now").getwalletinfo()["txcount"], 0)
        rpc.call_named("createwallet", wallet_name="old", blank=True)
        old = node.wallet("old")
        assert_equal(old.importdescriptors([{"desc": xprv_wpkh, "timestamp": 0}])[0]["success"], True)
        assert_equal(old.getwalletinfo()["txcount"], 1)
        assert_equal(old.listdescriptors()["descriptors"][0]["timestamp"], 1)
        groups = old.listaddressgroupings()
        reward = rpc.getblock(mined_block, 2)["tx"][0]["vout"][0]["value"]
        assert_equal(groups, [[[first, reward]]])
        failing = old.importdescriptors([{"desc": "nonsense", "timestamp": 0}])
        assert_equal(failing[0]["success"], False)

        self.log("a private listing imported into a blank wallet lists the same")
        rpc.call_named("createwallet", wallet_name="copy", blank=True)
        copy = node.wallet("copy")
        requests = [{"desc": d["desc"], "timestamp": d["timestamp"], "active": d["active"],
                     "internal": d["internal"], "range": d["range"], "next_index": d["next_index"]}
                    for d in src.listdescriptors(True)["descriptors"]]
        assert all(r["success"] for r in copy.importdescriptors(requests))
        assert_equal(copy.listdescriptors()["descriptors"], src.listdescriptors()["descriptors"])

        self.hd_keys(node, src, watch, enc, wpkh, xprv_wpkh, xprv_int)
        self.pruned_funds(node, node.wallet("now"), mined_block, first)

        self.log("help texts")
        assert_equal(rpc.help("importprunedfunds").split("Examples:")[-1].strip() if "Examples:" in
                     rpc.help("importprunedfunds") else "", "")
        assert_in("veltrix-cli -named gethdkeys active_only=true private=true", rpc.help("gethdkeys"))
        help_text = rpc.help("importdescriptors")
        assert_in('timestamp | "now"', help_text)
        assert_in("integer / string", help_text)
        pruned = rpc.help("importprunedfunds")
        assert_equal(examples(pruned), None)
        assert pruned.endswith("\n2. txoutproof        (string, required) The hex output from gettxoutproof that contains "
                               "the transaction\n\nResult:\nnull    (json null)\n"), pruned
        txid = "a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5"
        assert_equal(examples(rpc.help("removeprunedfunds")),
                     '> veltrix-cli removeprunedfunds "%s"\n\nAs a JSON-RPC call\n' % txid
                     + CURL % ("removeprunedfunds", '["%s"]' % txid))
        assert_equal(examples(rpc.help("gethdkeys")),
                     "> veltrix-cli gethdkeys \n" + CURL % ("gethdkeys", "[]")
                     + "> veltrix-cli -named gethdkeys active_only=true private=true\n"
                     + CURL % ("gethdkeys", '{"active_only":"true","private":"true"}'))
        stamp = [line for line in help_text.split("\n") if '"timestamp":' in line and "(" in line]
        assert_equal(len(stamp), 1)
        assert re.match(r'^ +"timestamp": timestamp \| "now", +\(integer / string, required\) Time from which to start '
                        r'rescanning the blockchain for this descriptor, in UNIX epoch time$', stamp[0]), stamp
        assert_equal(node.stop(), 0)
        with open(node.debug_log, errors="replace") as f:
            log = f.read()
        # Re-imports log the update, with the public form only.
        assert_in("Update existing descriptor", log)
        assert_not_in("tprv", log)

    def hd_keys(self, node, src, watch, enc, wpkh, xprv_wpkh, xprv_int):
        rpc = node.rpc
        self.log("gethdkeys: one key behind every default descriptor")
        [hd] = src.gethdkeys()
        assert_equal(list(hd), ["xpub", "has_private", "descriptors"])
        descs = [d["desc"] for d in hd["descriptors"]]
        assert_equal(descs, sorted(descs))
        assert_equal((len(descs), hd["has_private"], all(d["active"] for d in hd["descriptors"])), (8, True, True))
        [hd_priv] = src.gethdkeys({"private": True})
        assert_equal(list(hd_priv), ["xpub", "has_private", "xprv", "descriptors"])
        _, depth, fp, child, chain_code, key = parse_ext_key(hd_priv["xprv"])
        assert_equal((depth, fp, child, chain_code, pubkey(key[1:])),
                     parse_ext_key(hd["xpub"])[1:])
        assert_rpc_error(-13, None, enc.gethdkeys, {"private": True})
        assert_equal(len(enc.gethdkeys()), 1)
        watch.importdescriptors([{"desc": wpkh, "timestamp": "now"}])
        [watched] = watch.gethdkeys()
        assert_equal(watched["has_private"], False)
        assert_rpc_error(-1, "map::at", watch.gethdkeys, {"private": True})
        rpc.call_named("createwallet", wallet_name="hdblank", blank=True)
        assert_equal(node.wallet("hdblank").gethdkeys(), [])

        self.log("active_only leaves out keys used only by inactive descriptors")
        other = node.wallet("src")
        rpc.createwallet("second")
        second_xprv = next(d["desc"] for d in node.wallet("second").listdescriptors(True)["descriptors"]
                           if d["desc"].startswith("pkh") and "/0/*" in d["desc"])
        other.importdescriptors([{"desc": second_xprv, "timestamp": "now"}])
        assert_equal(len(other.gethdkeys()), 2)
        assert_equal(len(other.gethdkeys({"active_only": True})), 1)

        self.log("createwalletdescriptor from an imported active key")
        rpc.call_named("createwallet", wallet_name="cw", blank=True)
        cw = node.wallet("cw")
        assert_rpc_error(-5, "Unable to determine which HD key to use from active descriptors. Please specify with "
                         "'hdkey'", cw.createwalletdescriptor, "bech32m")
        cw.importdescriptors([{"desc": xprv_wpkh, "timestamp": "now", "active": True}])
        assert_rpc_error(-5, "Unknown address type 'unknown'", cw.createwalletdescriptor, "unknown")
        assert_rpc_error(-5, "Unable to parse HD key. Please provide a valid xpub", cw.createwalletdescriptor,
                         "bech32m", {"hdkey": "nonsense"})
        foreign_xpub = node.wallet("second").gethdkeys()[0]["xpub"]
        assert_rpc_error(-5, "Private key for %s is not known" % foreign_xpub, cw.createwalletdescriptor,
                         "bech32m", {"hdkey": foreign_xpub})
        made = cw.createwalletdescriptor("bech32m", {"internal": False})["descs"]
        assert_equal((len(made), made[0].startswith("tr("), "/0/*" in made[0]), (1, True, True))
        rest = cw.createwalletdescriptor("bech32m")["descs"]
        assert_equal((len(rest), "/1/*" in rest[0]), (1, True))
        assert_rpc_error(-4, "Descriptor already exists", cw.createwalletdescriptor, "bech32m")
        assert_equal(len(cw.createwalletdescriptor("legacy", {"internal": True})["descs"]), 1)
        assert_equal(cw.getaddressinfo(cw.getnewaddress("", "bech32m"))["hdkeypath"], "m/86h/1h/0h/0/0")
        cw.importdescriptors([{"desc": xprv_int, "timestamp": "now", "active": True, "internal": True}])
        cw.importdescriptors([{"desc": second_xprv, "timestamp": "now", "active": True}])
        assert_rpc_error(-5, "Unable to determine which HD key", cw.createwalletdescriptor, "p2sh-segwit")
        assert_rpc_error(-13, None, enc.createwalletdescriptor, "bech32m")

    def pruned_funds(self, node, w, block, address):
        rpc = node.rpc
        self.log("importprunedfunds: the old coin by its proof, twice, and the refusals")
        txid = rpc.getblock(block)["tx"][0]
        raw = rpc.getrawtransaction(txid, False, block)
        proof = rpc.gettxoutproof([txid], block)
        assert_equal(w.getwalletinfo()["txcount"], 0)
        assert_equal(w.importprunedfunds(raw, proof + "00ff"), None)
        assert_equal(w.importprunedfunds(raw, proof), None)
        assert_equal(w.getwalletinfo()["txcount"], 1)
        assert_equal([[m[0] for m in g] for g in w.listaddressgroupings()], [[address]])

        other_block = rpc.getblockhash(rpc.getblockcount())
        other_tx = rpc.getblock(other_block)["tx"][0]
        other_proof = rpc.gettxoutproof([other_tx], other_block)
        # A proof claiming 2**32-1 hashes with no bytes behind the count.
        huge = proof[:160] + "01000000" + "fdffffffff"
        root_tampered = proof[:72] + ("00" if proof[72:74] != "00" else "11") + proof[74:]
        cases = [
            ("", proof, -22, "TX decode failed. Make sure the tx has at least one input."),
            ("zz", proof, -22, "TX decode failed"),
            (raw, "", -8, "proof must be hexadecimal string (not '')"),
            (raw, "abc", -8, "proof must be hexadecimal string (not 'abc')"),
            (raw, "zz", -8, "proof must be hexadecimal string (not 'zz')"),
            (raw, proof[:170], -1, "SpanReader::read(): end of data"),
            (raw, huge, -1, None),
            (raw, root_tampered, -5, "Something wrong with merkleblock"),
            # Another nonce: a header the node's index does not know.
            (raw, proof[:152] + ("00000000" if proof[152:160] != "00000000" else "01000000") + proof[160:], -5,
             "Block not found in chain"),
            (raw, other_proof, -5, "Transaction given doesn't exist in proof"),
            (rpc.getrawtransaction(other_tx, False, other_block), other_proof, -5,
             "No addresses in wallet correspond to included transaction"),
        ]
        for tx_hex, proof_hex, code, text in cases:
            assert_rpc_error(code, text, w.importprunedfunds, tx_hex, proof_hex)

        self.log("removeprunedfunds")
        assert_rpc_error(-4, "Transaction %s does not belong to this wallet" % other_tx, w.removeprunedfunds, other_tx)
        assert_rpc_error(-8, "txid must be of length 64 (not 63, for '%s')" % txid[:63], w.removeprunedfunds, txid[:63])
        assert_rpc_error(-8, "txid must be hexadecimal string (not '%s')" % ("z" * 64), w.removeprunedfunds, "z" * 64)
        assert_equal(w.removeprunedfunds(txid), None)
        assert_equal(w.getwalletinfo()["txcount"], 0)
        # Killed right after the answer, the removal stays.
        node.kill()
        node.start(["-debug=all", "-mocktime=%d" % (int(time.time()) + 4 * 3600)]).wait_for_rpc()
        rpc.loadwallet("now")
        assert_equal(w.getwalletinfo()["txcount"], 0)
        assert_in("a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5", rpc.help("removeprunedfunds"))

        self.log("a block the wallet has not processed")
        rpc.createwallet("late")
        late = node.wallet("late")
        late_addr = late.getnewaddress()
        rpc.invalidateblock(rpc.getblockhash(rpc.getblockcount()))
        fork = rpc.generatetoaddress(1, late_addr)[0]
        fork_tx = rpc.getblock(fork)["tx"][0]
        fork_raw, fork_proof = rpc.getrawtransaction(fork_tx, False, fork), rpc.gettxoutproof([fork_tx], fork)
        rpc.invalidateblock(fork)
        # A new tip makes getwalletinfo wait for every notification before it.
        mine(node, 1)
        late.getwalletinfo()
        assert_rpc_error(-5, "Block not found in chain", late.importprunedfunds, fork_raw, fork_proof)


if __name__ == "__main__":
    WalletImportTest().main()
