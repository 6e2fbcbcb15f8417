#!/usr/bin/env python3
"""listunspent (the members of each script kind, mempool ancestry, the group
order, every filter and its errors), lockunspent and listlockunspent (the
state table, validation before change, order, persistence across unload,
restart and SIGKILL, coin selection around locks), and
listreceivedbyaddress and listreceivedbylabel."""

import json
import os
import sys
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import pubkey, secret, wif, with_checksum
from framework.mining import mine
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_order, assert_rpc_error

BASE = ["-fallbackfee=0.0002"]
GENERIC = ["txid", "vout", "address", "label"]
TAIL = ["scriptPubKey", "amount", "confirmations", "spendable", "solvable", "desc", "parent_descs", "safe"]


def raw_text(client, method, *params):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)})
    status, text = client.post(client.path, body)
    reply = json.loads(text, parse_float=Decimal)
    assert reply.get("error") is None, reply
    return text.decode(), reply["result"]


def outpoints(entries):
    return [{"txid": e["txid"], "vout": e["vout"]} for e in entries]


class WalletCoinsTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(BASE)
        self.node = node
        rpc = node.rpc
        rpc.createwallet("w")
        rpc.createwallet("other")
        self.w = node.wallet("w")
        self.other = node.wallet("other")
        rpc.generatetoaddress(6, self.w.getnewaddress())
        rpc.generatetoaddress(4, self.other.getnewaddress())
        mine(node, 100)

        self.script_kinds()
        self.ancestry_and_safety()
        self.filters()
        self.lock_table()
        self.lock_validation()
        self.lock_persistence()
        self.locks_and_spending()
        self.received_lists()
        self.help_texts()

    def sync(self):
        self.node.rpc.syncwithvalidationinterfacequeue()

    def fund(self, client, address, value):
        txid = self.w.sendtoaddress(address, value)
        self.sync()
        return txid

    def script_kinds(self):
        self.log("listunspent: the members of each script kind, in order, on the reply text")
        node, rpc, w = self.node, self.node.rpc, self.w
        rpc.createwallet("k")
        k = node.wallet("k")
        kinds = ["legacy", "p2sh-segwit", "bech32", "bech32m"]
        addrs = {kind: k.getnewaddress("lab-" + kind, kind) for kind in kinds}
        # A 2-of-3 behind P2SH-P2WSH and a plain P2WSH, with their keys.
        keys = [wif(secret(i)) for i in (11, 12, 13)]
        shwsh = with_checksum("sh(wsh(multi(2,%s)))" % ",".join(keys))
        wsh = with_checksum("wsh(multi(2,%s))" % ",".join(keys[:2] + [wif(secret(14))]))
        assert_equal(k.importdescriptors([{"desc": shwsh, "timestamp": "now"}, {"desc": wsh, "timestamp": "now"}]),
                     [{"success": True}, {"success": True}])
        shwsh_addr = rpc.deriveaddresses(rpc.getdescriptorinfo(shwsh)["descriptor"])[0]
        wsh_addr = rpc.deriveaddresses(rpc.getdescriptorinfo(wsh)["descriptor"])[0]
        # Funded in reverse group order, so the listing's order is the groups'.
        for kind in reversed(kinds):
            self.fund(k, addrs[kind], 1)
        self.fund(k, wsh_addr, 2)
        self.fund(k, shwsh_addr, 3)
        # A bare public-key output has no address: it is of the other types.
        p2pk = with_checksum("pk(%s)" % wif(secret(16)))
        assert_equal(k.importdescriptors([{"desc": p2pk, "timestamp": "now"}]), [{"success": True}])
        p2pk_script = bytes([33]) + pubkey(secret(16)) + bytes([0xac])
        raw = (2).to_bytes(4, "little") + b"\x00\x01" + (4 * 10**8).to_bytes(8, "little") + \
            bytes([len(p2pk_script)]) + p2pk_script + bytes(4)
        funded = w.fundrawtransaction(raw.hex())
        rpc.sendrawtransaction(w.signrawtransactionwithwallet(funded["hex"])["hex"])
        self.sync()
        mine(node, 1)
        text, listed = raw_text(k, "listunspent")
        by_addr = {e.get("address"): e for e in listed}
        for kind in kinds:
            e = by_addr[addrs[kind]]
            middle = ["redeemScript"] if kind == "p2sh-segwit" else []
            assert_equal(list(e), GENERIC + middle + TAIL, kind)
            assert_equal(e["label"], "lab-" + kind)
            assert_equal((e["spendable"], e["solvable"], e["safe"], e["confirmations"]), (True, True, True, 1))
            # desc carries the key's full origin; parent_descs is the normalized ranged descriptor.
            assert_in("/0/0]", e["desc"])
            assert_equal(len(e["parent_descs"]), 1)
            assert "/0/*" in e["parent_descs"][0] and "]tpub" in e["parent_descs"][0], e
        e = by_addr[shwsh_addr]
        assert_equal(list(e), GENERIC + ["redeemScript", "witnessScript"] + TAIL)
        assert e["redeemScript"].startswith("0020"), e
        assert e["witnessScript"].startswith("52") and e["witnessScript"].endswith("53ae"), e
        assert_equal(e["parent_descs"], [rpc.getdescriptorinfo(shwsh)["descriptor"]])
        e = by_addr[wsh_addr]
        assert_equal(list(e), GENERIC + ["witnessScript"] + TAIL)
        e = by_addr[None]
        assert_equal(e["scriptPubKey"], p2pk_script.hex())
        assert "address" not in e and "label" not in e, e
        assert e["desc"].startswith("pk("), e
        # Group order: legacy, p2sh-segwit (both P2SH kinds), bech32 (with P2WSH), bech32m, other types.
        order = [e.get("address") for e in listed]
        assert_equal(len(order), 7)
        assert_equal(order[6], None)
        # Swept away, so that every coin below has an address.
        k.sendall([w.getnewaddress()], None, None, None, {"inputs": [{"txid": e["txid"], "vout": e["vout"]}]})
        mine(node, 1)
        listed = [e for e in listed if "address" in e]
        groups = [addrs["legacy"], {addrs["p2sh-segwit"], shwsh_addr}, {addrs["bech32"], wsh_addr},
                  addrs["bech32m"]]
        assert_equal(order[0], groups[0])
        assert_equal(set(order[1:3]), groups[1])
        assert_equal(set(order[3:5]), groups[2])
        assert_equal(order[5], groups[3])
        assert_order(text, ['"txid"', '"vout"', '"address"', '"label"', '"scriptPubKey"', '"amount"',
                            '"confirmations"', '"spendable"', '"solvable"', '"desc"', '"parent_descs"', '"safe"'])
        self.k = k

        self.log("getaddressinfo: the wallet's fields after the generic ones, down to the embedded object")
        uncompressed = with_checksum("pkh(%s)" % wif(secret(15), compressed=False))
        assert_equal(k.importdescriptors([{"desc": uncompressed, "timestamp": "now"}]), [{"success": True}])
        pkh_addr = rpc.deriveaddresses(rpc.getdescriptorinfo(uncompressed)["descriptor"])[0]
        cases = [
            (pkh_addr, ["isscript", "iswitness", "pubkey", "iscompressed", "ischange"]),
            (wsh_addr, ["isscript", "iswitness", "witness_version", "witness_program", "script", "hex",
                        "sigsrequired", "pubkeys", "ischange"]),
            (addrs["p2sh-segwit"], ["isscript", "iswitness", "script", "hex", "pubkey", "embedded", "ischange"]),
            (addrs["bech32"], ["isscript", "iswitness", "witness_version", "witness_program", "pubkey", "ischange"]),
        ]
        for address, order in cases:
            text, info = raw_text(k, "getaddressinfo", address)
            keys = list(info)
            start = keys.index("isscript")
            assert_equal(keys[start:keys.index("ischange") + 1], order, address)
        info = k.getaddressinfo(pkh_addr)
        assert_equal((len(info["pubkey"]), info["iscompressed"]), (130, False))
        info = k.getaddressinfo(wsh_addr)
        assert_equal((info["script"], info["sigsrequired"], len(info["pubkeys"])), ("multisig", 2, 3))
        assert_equal(info["pubkeys"][:2], [pubkey(secret(11)).hex(), pubkey(secret(12)).hex()])
        info = k.getaddressinfo(addrs["p2sh-segwit"])
        assert_equal(info["script"], "witness_v0_keyhash")
        assert_equal(list(info["embedded"]), ["isscript", "iswitness", "witness_version", "witness_program",
                                              "pubkey", "address", "scriptPubKey"])
        assert_equal(info["embedded"]["pubkey"], info["pubkey"])

    def ancestry_and_safety(self):
        self.log("ancestry members only on mempool outputs; ancestorfees in tovins with the priority delta")
        node, rpc, w, other, k = self.node, self.node.rpc, self.w, self.other, self.k
        addr = k.getnewaddress()
        txid = other.sendtoaddress(addr, "0.5")
        self.sync()
        entry = rpc.getmempoolentry(txid)
        fee = int((Decimal(str(entry["fees"]["base"])) * 100000000).to_integral_value())
        rpc.prioritisetransaction(txid, 0, 1234)
        [e] = [e for e in k.listunspent(0) if e["txid"] == txid]
        assert_equal(list(e)[:8], GENERIC + TAIL[:3] + ["ancestorcount"])
        assert_equal(e["ancestorcount"], 1)
        assert_equal(e["ancestorsize"], entry["vsize"])
        _, [exact] = raw_text(k, "listunspent", 0, 0, [addr])
        assert_equal(exact["ancestorfees"], fee + 1234)
        assert "." not in str(exact["ancestorfees"])
        assert all("ancestorcount" not in e for e in k.listunspent(1))
        # A payment from someone else is unsafe; own change is safe.
        assert_equal(e["safe"], False)
        spend = k.sendtoaddress(other.getnewaddress(), "0.1")
        change = [e for e in k.listunspent(0) if e["txid"] == spend]
        assert_equal([e["safe"] for e in change], [True])
        safe_only = k.listunspent(0, 9999999, [], False)
        assert txid not in [e["txid"] for e in safe_only]
        assert_in(spend, [e["txid"] for e in safe_only])
        assert all(e["safe"] for e in safe_only)
        # The outputs of a bumpfee replacement are unsafe until mined.
        bumped = k.bumpfee(spend)["txid"]
        assert bumped not in [e["txid"] for e in k.listunspent(0, 9999999, [], False)]
        assert_equal([e["safe"] for e in k.listunspent(0) if e["txid"] == bumped], [False])
        mine(node, 1)

    def filters(self):
        self.log("listunspent filters")
        node, rpc, w, other, k = self.node, self.node.rpc, self.w, self.other, self.k
        state = lambda: (k.getbalances(), k.listunspent(), k.listlockunspent())
        everything = k.listunspent()
        n = len(everything)
        assert n >= 6
        assert_equal(k.listunspent(5, 2), [])
        assert_equal(k.listunspent(1, 9999999, [other.getnewaddress()]), [])
        one = everything[0]["address"]
        assert_equal([e["address"] for e in k.listunspent(1, 9999999, [one])], [one])
        before = state()
        assert_rpc_error(-8, "Invalid parameter, duplicated address: " + one, k.listunspent, 1, 9999999, [one, one])
        assert_rpc_error(-5, "Invalid Veltrix address: nope", k.listunspent, 1, 9999999, [one, "nope"])
        assert_rpc_error(-3, "Unexpected key foo", k.listunspent, 1, 9999999, [], True, {"foo": 1})
        for options, message in [({"minimumAmount": "x"}, "Invalid amount"),
                                 ({"maximumAmount": -1}, "Amount out of range"),
                                 ({"minimumSumAmount": True}, "Amount is not a number or string"),
                                 ({"minimumAmount": "0.000000001"}, "Invalid amount"),
                                 ({"maximumCount": "1"}, "JSON value of type string for field maximumCount"),
                                 ({"include_immature_coinbase": 1}, "JSON value of type number for field "
                                                                    "include_immature_coinbase")]:
            assert_rpc_error(-3, message, k.listunspent, 1, 9999999, [], True, options)
        assert_equal(state(), before)
        count = lambda opts: len(k.listunspent(1, 9999999, [], True, opts))
        assert_equal(count({"maximumCount": 0}), n)
        assert_equal(count({"maximumCount": 1}), 1)
        assert_equal(count({"maximumCount": -1}), n)
        assert_equal(count({"minimumSumAmount": 21000000}), n)
        assert_equal(count({"minimumSumAmount": "0.5"}), 1)
        assert_equal(count({"minimumAmount": 3}), 1)
        assert_equal(count({"maximumAmount": "0.99999999"}), sum(1 for e in everything if e["amount"] < 1))
        # Named arguments at the top level.
        assert_equal(len(k.call_named("listunspent", maximumCount=2)), 2)
        assert_equal(len(k.call_named("listunspent", minimumAmount=3)), 1)
        # The address filter comes before the count limit: an address other
        # than the one a bare count of 1 stops at still lists its output.
        [first] = k.listunspent(1, 9999999, [], True, {"maximumCount": 1})
        later = [e["address"] for e in everything if e["address"] != first["address"]][-1]
        assert_equal([e["address"] for e in k.listunspent(1, 9999999, [later], True, {"maximumCount": 1})], [later])
        assert_equal(len(k.listunspent(1, 9999999, [later, first["address"]], True, {"minimumSumAmount": 21000000})), 2)

    def locked(self, client):
        return [(e["txid"], e["vout"]) for e in client.listlockunspent()]

    def reload(self, client, name):
        client.unloadwallet()
        self.node.rpc.loadwallet(name)

    def lock_table(self):
        self.log("lockunspent: every state by every action, with persistence checked by a reload")
        node, rpc, k = self.node, self.node.rpc, self.k
        coin = outpoints(k.listunspent())[:1]
        key = (coin[0]["txid"], coin[0]["vout"])
        already = "Invalid parameter, output already locked"
        expected_locked = "Invalid parameter, expected locked output"
        states = {
            "none": lambda: None,
            "memory": lambda: k.lockunspent(False, coin),
            "persisted": lambda: k.lockunspent(False, coin, True),
        }
        actions = {
            "lock": lambda: k.lockunspent(False, coin),
            "lock persistent": lambda: k.lockunspent(False, coin, True),
            "unlock": lambda: k.lockunspent(True, coin),
            "unlock all": lambda: k.lockunspent(True),
        }
        # (state, action): error, or (locked after, locked after a reload)
        table = {
            ("none", "lock"): (True, False), ("none", "lock persistent"): (True, True),
            ("none", "unlock"): expected_locked, ("none", "unlock all"): (False, False),
            ("memory", "lock"): already, ("memory", "lock persistent"): (True, True),
            ("memory", "unlock"): (False, False), ("memory", "unlock all"): (False, False),
            ("persisted", "lock"): already, ("persisted", "lock persistent"): (True, True),
            ("persisted", "unlock"): (False, False), ("persisted", "unlock all"): (False, False),
        }
        for (state, action), want in table.items():
            k.lockunspent(True)
            states[state]()
            if isinstance(want, str):
                assert_rpc_error(-8, want, actions[action])
                continue
            assert_equal(actions[action](), True)
            assert_equal(key in self.locked(k), want[0], (state, action))
            self.reload(k, "k")
            assert_equal(key in self.locked(k), want[1], (state, action, "reloaded"))
        # Locked in memory, then persistently, then unlocked: gone for good.
        k.lockunspent(True)
        k.lockunspent(False, coin)
        k.lockunspent(False, coin, True)
        k.lockunspent(True, coin)
        node.stop()
        node.start(BASE)
        node.wait_for_rpc()
        for name in ["w", "other", "k"]:
            rpc.loadwallet(name)
        assert_equal(self.locked(k), [])

    def lock_validation(self):
        self.log("lockunspent validates the whole list first; each message")
        rpc, k, w = self.node.rpc, self.k, self.w
        unknown = "00" * 32
        # An output of a wallet transaction that the wallet spent already.
        spender = k.sendtoaddress(self.other.getnewaddress(), "0.01")
        self.sync()
        decoded = rpc.getrawtransaction(spender, True)
        spent = {"txid": decoded["vin"][0]["txid"], "vout": decoded["vin"][0]["vout"]}
        n_outputs = len(decoded["vout"])
        coins = outpoints(k.listunspent(0))
        good = coins[0]
        k.lockunspent(False, [coins[1]])
        cases = [
            ("x", -3, None),
            ({}, -3, "Missing txid"),
            ({"txid": good["txid"]}, -3, "Missing vout"),
            ({"txid": 1, "vout": 0}, -3, "JSON value of type number for field txid is not of expected type string"),
            ({"txid": good["txid"], "vout": "0"}, -3,
             "JSON value of type string for field vout is not of expected type number"),
            ({"txid": "ab", "vout": 0}, -8, "txid must be of length 64 (not 2, for 'ab')"),
            ({"txid": good["txid"], "vout": -1}, -8, "Invalid parameter, vout cannot be negative"),
            ({"txid": unknown, "vout": 0}, -8, "Invalid parameter, unknown transaction"),
            ({"txid": spender, "vout": n_outputs}, -8, "Invalid parameter, vout index out of bounds"),
            (spent, -8, "Invalid parameter, expected unspent output"),
            (coins[1], -8, "Invalid parameter, output already locked"),
        ]
        before = self.locked(k)
        for element, code, message in cases:
            assert_rpc_error(code, message, k.lockunspent, False, [coins[2], coins[3], element])
            assert_equal(self.locked(k), before, element)
        assert_rpc_error(-8, "Invalid parameter, expected locked output", k.lockunspent, True,
                         [coins[1], coins[2]])
        assert_equal(self.locked(k), before)
        # The same outpoint twice locks and unlocks once; [] unlocks nothing; null unlocks all.
        assert_equal(k.lockunspent(False, [coins[2], coins[2]]), True)
        assert_equal(k.lockunspent(True, [coins[2], coins[2]]), True)
        assert_equal(k.lockunspent(True, []), True)
        assert_equal(self.locked(k), before)
        assert_equal(k.lockunspent(False), True)
        assert_equal(self.locked(k), before)
        assert_equal(k.lockunspent(True, None), True)
        assert_equal(self.locked(k), [])
        # Order: by index within a transaction, by stored txid bytes across transactions.
        mine(self.node, 1)
        coins = outpoints(k.listunspent())
        k.lockunspent(False, coins)
        expect = sorted(((c["txid"], c["vout"]) for c in coins), key=lambda c: (bytes.fromhex(c[0])[::-1], c[1]))
        assert_equal(self.locked(k), expect)
        assert expect != sorted(expect), "the fixture should show the byte order"
        k.lockunspent(True)

    def lock_persistence(self):
        self.log("persistent locks survive unload, restart and SIGKILL; in-memory ones do not")
        node, rpc, k = self.node, self.node.rpc, self.k
        coins = outpoints(k.listunspent())
        keep, drop = coins[0], coins[1]
        k.lockunspent(False, [keep], True)
        k.lockunspent(False, [drop])
        self.reload(k, "k")
        assert_equal(self.locked(k), [(keep["txid"], keep["vout"])])
        k.lockunspent(False, [drop])
        node.stop()
        node.start(BASE + ["-walletbroadcast=0"])
        node.wait_for_rpc()
        for name in ["w", "other", "k"]:
            rpc.loadwallet(name)
        assert_equal(self.locked(k), [(keep["txid"], keep["vout"])])
        # A payment to itself kept out of the mempool is never listed.
        k.lockunspent(False, [drop])
        held = k.sendtoaddress(k.getnewaddress(), "0.3")
        assert held not in rpc.getrawmempool()
        assert held not in [e["txid"] for e in k.listunspent(0)]
        k.lockunspent(True)
        # SIGKILL right after the answers.
        k.lockunspent(False, [drop], True)
        node.kill()
        node.start(BASE)
        node.wait_for_rpc()
        for name in ["w", "other", "k"]:
            rpc.loadwallet(name)
        assert_equal(self.locked(k), [(drop["txid"], drop["vout"])])
        k.lockunspent(True, [drop])
        node.kill()
        node.start(BASE)
        node.wait_for_rpc()
        for name in ["w", "other", "k"]:
            rpc.loadwallet(name)
        assert_equal(self.locked(k), [])
        mine(node, 1)

    def locks_and_spending(self):
        self.log("a locked output is never listed nor chosen; a spend of it ends the lock")
        node, rpc, w = self.node, self.node.rpc, self.w
        rpc.createwallet("s")
        s = node.wallet("s")
        a, b = s.getnewaddress(), s.getnewaddress()
        self.fund(s, a, 5)
        self.fund(s, b, 2)
        mine(node, 1)
        [big] = [e for e in s.listunspent() if e["address"] == a]
        s.lockunspent(False, outpoints([big]), True)
        assert_equal([e["address"] for e in s.listunspent()], [b])
        assert_equal([e["address"] for e in s.listunspent(0, 9999999, [a])], [])
        spend = s.sendtoaddress(w.getnewaddress(), "1.9")
        inputs = [(vin["txid"], vin["vout"]) for vin in rpc.getrawtransaction(spend, True)["vin"]]
        assert (big["txid"], big["vout"]) not in inputs, inputs
        assert_rpc_error(-6, None, s.sendtoaddress, w.getnewaddress(), "1")
        # Spending the locked output by hand ends the lock, persisted record included.
        raw = rpc.createrawtransaction([{"txid": big["txid"], "vout": big["vout"]}], [{w.getnewaddress(): "4.999"}])
        signed = s.signrawtransactionwithwallet(raw)["hex"]
        rpc.sendrawtransaction(signed)
        self.sync()
        assert_equal(self.locked(s), [])
        self.reload(s, "s")
        assert_equal(self.locked(s), [])
        mine(node, 1)

    def received_lists(self):
        self.log("listreceivedbyaddress and listreceivedbylabel")
        node, rpc, w, other = self.node, self.node.rpc, self.w, self.other
        rpc.createwallet("rl")
        rl = node.wallet("rl")
        assert_equal(rl.listreceivedbyaddress(), [])
        assert_equal(rl.listreceivedbylabel(0, True), [])
        a_upper = rl.getnewaddress("B")
        a_lower = rl.getnewaddress("a")
        a_prefix = rl.getnewaddress("ab")
        a_prefix2 = rl.getnewaddress("ab")
        a_default = rl.getnewaddress()
        change = rl.getrawchangeaddress()
        foreign = other.getnewaddress()
        rl.setlabel(foreign, "them")
        empty = rl.listreceivedbyaddress(0, True)
        assert_equal({e["address"] for e in empty}, {a_upper, a_lower, a_prefix, a_prefix2, a_default, foreign})
        for e in empty:
            assert_equal(list(e), ["address", "amount", "confirmations", "label", "txids"])
            assert_equal((e["amount"], e["confirmations"], e["txids"]), (0, 0, []))
        assert_equal([e["label"] for e in rl.listreceivedbylabel(0, True)], ["", "B", "a", "ab", "them"])
        assert_equal(rl.listreceivedbyaddress(0, False, False, ""), [])
        assert_rpc_error(-4, "address_filter parameter was invalid", rl.listreceivedbyaddress, 0, True, False, "x")
        assert_equal(rl.listreceivedbyaddress(0, True, False, other.getnewaddress()), [])
        assert_equal(rl.listreceivedbyaddress(0, True, False, change), [])

        # One transaction paying a_prefix twice: two outputs, the txid listed twice.
        template = rpc.createrawtransaction([], [{a_prefix: 1}, {a_lower: 2}])
        spk_prefix = rl.getaddressinfo(a_prefix)["scriptPubKey"]
        spk_lower = rl.getaddressinfo(a_lower)["scriptPubKey"]
        assert_equal(len(spk_prefix), len(spk_lower))
        doubled = template.replace(spk_lower, spk_prefix)
        funded = w.fundrawtransaction(doubled)["hex"]
        twice = rpc.sendrawtransaction(w.signrawtransactionwithwallet(funded)["hex"])
        self.sync()
        mine(node, 2)
        later = other.sendtoaddress(a_prefix2, "0.5")
        self.sync()
        other.sendtoaddress(change, "0.25")
        self.sync()
        mine(node, 1)
        text, listed = raw_text(rl, "listreceivedbyaddress")
        assert_order(text, ['"address"', '"amount"', '"confirmations"', '"label"', '"txids"'])
        by_addr = {e["address"]: e for e in listed}
        assert_equal(set(by_addr), {a_prefix, a_prefix2})
        assert_equal((by_addr[a_prefix]["amount"], by_addr[a_prefix]["txids"]), (3, [twice, twice]))
        assert_equal(by_addr[a_prefix]["confirmations"], 3)
        assert_equal(rl.getreceivedbyaddress(a_prefix), 3)
        assert_equal(rl.listreceivedbyaddress(1, False, False, a_prefix2)[0]["txids"], [later])
        _, labels = raw_text(rl, "listreceivedbylabel")
        assert_equal(labels, [{"amount": Decimal("3.50000000"), "confirmations": 1, "label": "ab"}])
        with_empty = rl.listreceivedbylabel(1, True)
        assert_equal([(e["label"], e["amount"]) for e in with_empty],
                     [("", 0), ("B", 0), ("a", 0), ("ab", 3.5), ("them", 0)])

        self.log("a negative minconf counts a block-conflicted receipt with negative confirmations")
        coin = [e for e in other.listunspent() if e["amount"] > 1][0]
        pay = rpc.createrawtransaction([{"txid": coin["txid"], "vout": coin["vout"]}],
                                       [{a_upper: 1}, {other.getrawchangeaddress(): str(Decimal(str(coin["amount"]))
                                                                                      - 1 - Decimal("0.001"))}])
        paid = rpc.sendrawtransaction(other.signrawtransactionwithwallet(pay)["hex"])
        self.sync()
        assert_equal([e["txids"] for e in rl.listreceivedbyaddress(0, False, False, a_upper)], [[paid]])
        double = rpc.createrawtransaction([{"txid": coin["txid"], "vout": coin["vout"]}],
                                          [{other.getnewaddress(): str(Decimal(str(coin["amount"])) - Decimal("0.001"))}])
        rpc.generateblock(other.getnewaddress(), [other.signrawtransactionwithwallet(double)["hex"]])
        assert_equal(rl.listreceivedbyaddress(0, False, False, a_upper), [])
        [entry] = rl.listreceivedbyaddress(-1, False, False, a_upper)
        assert_equal((entry["amount"], entry["confirmations"], entry["txids"]), (1, -1, [paid]))
        assert_equal(rl.listreceivedbylabel(-1)[0], {"amount": 1, "confirmations": -1, "label": "B"})

    def help_texts(self):
        self.log("help texts of the coin and list commands")
        rpc = self.node.rpc
        assert_order(rpc.help("listunspent"), [
            "listunspent ( minconf maxconf [\"address\",...] include_unsafe query_options )",
            "Returns array of unspent transaction outputs", "Arguments:", "1. minconf", "2. maxconf",
            "3. addresses", "4. include_unsafe", "5. query_options", "Named Arguments:", "minimumAmount",
            "maximumAmount", "maximumCount", "minimumSumAmount", "include_immature_coinbase", "Result:",
            "\"txid\" : \"hex\"", "\"ancestorfees\" : n", "\"safe\" : true|false", "Examples:",
            "> veltrix-cli -named listunspent minimumAmount=0.005"])
        assert_order(rpc.help("lockunspent"), [
            "lockunspent unlock ( [{\"txid\":\"hex\",\"vout\":n},...] persistent )",
            "Updates list of temporarily unspendable outputs.", "Arguments:", "1. unlock", "2. transactions",
            "\"txid\": \"hex\"", "\"vout\": n", "3. persistent", "Result:", "true|false", "Examples:",
            "> veltrix-cli lockunspent false"])
        assert_order(rpc.help("listlockunspent"), [
            "listlockunspent", "Returns list of temporarily unspendable outputs.", "Result:", "\"txid\" : \"hex\"",
            "\"vout\" : n", "Examples:", "> veltrix-cli listlockunspent"])
        assert_order(rpc.help("listreceivedbyaddress"), [
            "listreceivedbyaddress ( minconf include_empty include_watchonly \"address_filter\" "
            "include_immature_coinbase )", "List balances by receiving address.", "1. minconf", "2. include_empty",
            "3. include_watchonly", "(DEPRECATED) No longer used", "4. address_filter",
            "If present and non-empty, only return information on this address.", "5. include_immature_coinbase",
            "Result:", "\"address\" : \"str\"", "\"amount\" : n", "\"confirmations\" : n", "\"label\" : \"str\"",
            "\"txids\" : [", "Examples:"])
        assert_order(rpc.help("listreceivedbylabel"), [
            "listreceivedbylabel ( minconf include_empty include_watchonly include_immature_coinbase )",
            "List received transactions by label.", "1. minconf", "2. include_empty",
            "Whether to include labels that haven't received any payments.", "3. include_watchonly",
            "4. include_immature_coinbase", "Result:", "\"amount\" : n", "\"confirmations\" : n",
            "\"label\" : \"str\"", "Examples:"])


if __name__ == "__main__":
    WalletCoinsTest().main()
