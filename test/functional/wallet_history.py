#!/usr/bin/env python3
"""The wallet's history over JSON-RPC: the shared transaction members of
gettransaction and listtransactions by transaction state, in reply order,
confirmations across a reorganisation made with invalidateblock and
reconsiderblock, listsinceblock's "removed" list and a client polling it
with each "lastblock", and the help texts."""

import json
import os
import sys
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import p2pkh_address, pubkey, secret
from framework.mining import OP_TRUE_DESCRIPTOR, mine
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_order, assert_rpc_error

BLOCK_MEMBERS = ["blockhash", "blockheight", "blockindex", "blocktime"]
IDS = ["txid", "wtxid", "walletconflicts", "mempoolconflicts", "time", "timereceived", "bip125-replaceable"]


def ordered(client, method, *params):
    """The reply with every object as a list of (key, value) pairs, in the
    order of the reply text."""
    status, raw = client.post(client.path, json.dumps({"id": 1, "method": method, "params": list(params)}))
    reply = dict(json.loads(raw, object_pairs_hook=lambda pairs: pairs, parse_float=Decimal))
    if reply.get("error"):
        raise RPCError(dict(reply["error"]), status)
    return reply["result"]


def keys(pairs):
    return [k for k, _ in pairs]


class WalletHistoryTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-fallbackfee=0.0002"])
        self.node = node
        rpc = node.rpc
        rpc.createwallet("w")
        self.w = w = node.wallet("w")
        self.addr = w.getnewaddress("pay")
        rpc.generatetoaddress(101, self.addr)
        self.sink = p2pkh_address(pubkey(secret(77)))

        self.shapes()
        self.conflicts()
        self.listing()
        self.since_block()
        self.help_texts()

    def shapes(self):
        rpc, w = self.node.rpc, self.w
        self.log("gettransaction members by state, in reply order")
        first_cb = rpc.getblock(rpc.getblockhash(1))["tx"][0]
        # Coinbases at depths 101 and 100.
        second_cb = rpc.getblock(rpc.getblockhash(2))["tx"][0]
        by_txid = {e["txid"]: e["category"] for e in w.listtransactions("*", 1000)}
        assert_equal((by_txid[first_cb], by_txid[second_cb]), ("generate", "immature"))
        tx = ordered(w, "gettransaction", first_cb)
        assert_equal(keys(tx), ["amount", "confirmations", "generated"] + BLOCK_MEMBERS + IDS +
                     ["details", "hex", "lastprocessedblock"])
        d = dict(tx)
        assert_equal(d["confirmations"], 101)
        assert_equal(d["generated"], True)
        assert_equal(d["bip125-replaceable"], "no")
        assert_equal(d["walletconflicts"], [])
        assert_equal(d["mempoolconflicts"], [])
        # Received as its block came: the block's time, unless that lies
        # after the reception (the two can straddle a second).
        assert_equal(d["time"], min(d["blocktime"], d["timereceived"]))
        assert_equal(keys(dict(tx)["details"][0]),
                     ["address", "parent_descs", "category", "amount", "label", "vout", "abandoned"])

        sent = w.sendtoaddress(self.sink, 1, "lunch", "the shop")
        tx = ordered(w, "gettransaction", sent)
        assert_equal(keys(tx), ["amount", "fee", "confirmations", "trusted"] + IDS +
                     ["comment", "to", "details", "hex", "lastprocessedblock"])
        d = dict(tx)
        assert_equal(d["trusted"], True)
        assert_equal(d["bip125-replaceable"], "yes")
        assert_equal(d["amount"], Decimal("-1.00000000"))
        assert d["fee"] < 0, d["fee"]
        assert_equal(dict(d["lastprocessedblock"])["height"], 101)

        self.log("confirmations follow invalidateblock and reconsiderblock")
        block = rpc.generatetoaddress(1, self.addr)[0]
        mined = dict(ordered(w, "gettransaction", sent))
        assert_equal(mined["confirmations"], 1)
        assert_equal(mined["bip125-replaceable"], "no")
        tip_cb = rpc.getblock(block)["tx"][0]
        rpc.invalidateblock(block)
        back = dict(ordered(w, "gettransaction", sent))
        assert_equal(back["confirmations"], 0)
        assert "blockhash" not in back
        orphan = ordered(w, "gettransaction", tip_cb)
        assert_equal(keys(orphan)[:4], ["amount", "confirmations", "generated", "trusted"])
        assert_equal(dict(orphan)["confirmations"], 0)
        entries = [e for e in w.listtransactions("*", 100) if e["txid"] == tip_cb]
        assert_equal([e["category"] for e in entries], ["orphan"])
        rpc.reconsiderblock(block)
        assert_equal(w.gettransaction(sent)["confirmations"], 1)
        assert_equal(w.gettransaction(tip_cb)["details"][0]["category"], "immature")

        self.log("gettransaction refuses malformed and unknown ids")
        for bad, message in [("a" * 63, "txid must be of length 64 (not 63, for '%s')" % ("a" * 63)),
                             ("a" * 65, "txid must be of length 64 (not 65, for '%s')" % ("a" * 65)),
                             ("g" + "a" * 63, "txid must be hexadecimal string (not '%s')" % ("g" + "a" * 63))]:
            assert_rpc_error(-8, message, w.gettransaction, bad)
        assert_rpc_error(-5, "Invalid or non-wallet transaction id", w.gettransaction, "11" * 32)
        assert_equal(w.gettransaction(sent, True), w.gettransaction(sent, False))
        verbose = w.gettransaction(sent, False, True)
        decoded = verbose["decoded"]
        for absent in ("hex", "blockhash", "fee"):
            assert absent not in decoded, absent
        assert_equal([o.get("ischange", False) for o in decoded["vout"]],
                     [o["scriptPubKey"].get("address") != self.sink for o in decoded["vout"]])
        plain = rpc.decoderawtransaction(verbose["hex"])
        for o in decoded["vout"]:
            o.pop("ischange", None)
        assert_equal(decoded, plain)

    def conflicts(self):
        rpc, w = self.node.rpc, self.w
        self.log("a transaction conflicted by a block, its wallet conflicts in stored-byte order, notes of bumpfee")
        own = w.getnewaddress("own")
        coins = []
        for _ in range(2):
            txid = w.sendtoaddress(own, 5)
            vout = [o["n"] for o in w.gettransaction(txid, False, True)["decoded"]["vout"]
                    if o["scriptPubKey"].get("address") == own][0]
            coins.append({"txid": txid, "vout": vout})
        rpc.generatetoaddress(1, self.addr)
        other = p2pkh_address(pubkey(secret(78)))

        def signed(inputs, outputs):
            # Not signalling, so outside the mempool its replaceability is unknown.
            return w.signrawtransactionwithwallet(rpc.createrawtransaction(inputs, outputs, 0, False))["hex"]

        spender = rpc.sendrawtransaction(signed(coins, [{self.sink: 3}, {w.getnewaddress("back"): "6.999"}]))
        assert_equal(w.gettransaction(spender)["walletconflicts"], [])
        replacements = [signed([c], [{other: "4.999"}]) for c in coins]
        rpc.generateblock(OP_TRUE_DESCRIPTOR, replacements)
        ids = [rpc.decoderawtransaction(r)["txid"] for r in replacements]
        tx = ordered(w, "gettransaction", spender)
        assert_equal(keys(tx), ["amount", "fee", "confirmations", "trusted"] + IDS +
                     ["details", "hex", "lastprocessedblock"])
        d = dict(tx)
        assert_equal((d["confirmations"], d["trusted"], d["bip125-replaceable"]), (-1, False, "unknown"))
        assert_equal(d["walletconflicts"], sorted(ids, key=lambda h: bytes.fromhex(h)[::-1]))
        assert_equal(w.gettransaction(ids[0])["walletconflicts"], [spender])
        entries = [e for e in w.listtransactions("*", 1000) if e["txid"] == spender]
        assert_equal(sorted(e["category"] for e in entries), ["send", "send"])

        self.log("a data output gives a send entry without an address")
        funding = w.sendtoaddress(own, 2)
        vout = [o["n"] for o in w.gettransaction(funding, False, True)["decoded"]["vout"]
                if o["scriptPubKey"].get("address") == own][0]
        data_tx = rpc.sendrawtransaction(signed([{"txid": funding, "vout": vout}],
                                                [{"data": "cafe"}, {self.sink: "1.999"}]))
        sends = sorted((e["vout"], "address" in e) for e in w.listtransactions("*", 1000)
                       if e["txid"] == data_tx and e["category"] == "send")
        assert_equal(sends, [(0, False), (1, True)])

        self.log("bumpfee's notes follow bip125-replaceable in key order")
        first = w.sendtoaddress(self.sink, 1, "rent", "landlord")
        bumped = w.bumpfee(first)["txid"]
        new_keys = keys(ordered(w, "gettransaction", bumped))
        old_keys = keys(ordered(w, "gettransaction", first))
        tail = new_keys[new_keys.index("bip125-replaceable"):new_keys.index("details")]
        assert_equal(tail, ["bip125-replaceable", "comment", "replaces_txid", "to"])
        tail = old_keys[old_keys.index("bip125-replaceable"):old_keys.index("details")]
        assert_equal(tail, ["bip125-replaceable", "comment", "replaced_by_txid", "to"])
        assert_equal(w.gettransaction(bumped)["replaces_txid"], first)
        assert_equal(w.gettransaction(first)["replaced_by_txid"], bumped)
        rpc.generatetoaddress(1, self.addr)

    def listing(self):
        w = self.w
        self.log("listtransactions: windows, labels and errors")
        empty = self.node.rpc.createwallet("empty")
        assert_equal(self.node.wallet("empty").listtransactions(), [])
        all_entries = w.listtransactions("*", 1000)
        n = len(all_entries)
        assert_equal(w.listtransactions(), all_entries[-10:])
        assert_equal(w.listtransactions("*", 0), [])
        assert_equal(w.listtransactions("*", 3, 2), all_entries[n - 5:n - 2])
        assert_equal(w.listtransactions("*", 5, n), [])
        assert_equal(w.listtransactions("*", 10, n - 2), all_entries[:2])
        labelled = w.listtransactions("pay", 1000)
        assert labelled and all(e["category"] != "send" and e["label"] == "pay" for e in labelled), labelled
        assert_rpc_error(-8, 'Label argument must be a valid label name or "*".', w.listtransactions, "")
        assert_rpc_error(-8, "Negative count", w.listtransactions, "*", -1)
        assert_rpc_error(-8, "Negative from", w.listtransactions, "*", 1, -1)
        assert_rpc_error(-1, "JSON integer out of range", w.listtransactions, "*", 2147483648)
        assert_equal(w.listtransactions("*", 1000), all_entries)
        del empty

    def since_block(self):
        rpc, w = self.node.rpc, self.w
        self.log("listsinceblock across a reorganisation, with the removed list and a polling client")
        assert_equal(w.listsinceblock()["removed"], [])
        assert_equal(w.listsinceblock("")["lastblock"], rpc.getbestblockhash())
        fork = rpc.getbestblockhash()
        seen = set()
        last = fork

        def poll():
            nonlocal last
            reply = w.listsinceblock(last)
            for e in reply["transactions"]:
                seen.add(e["txid"])
            last = reply["lastblock"]
            return reply

        paid = w.sendtoaddress(w.getnewaddress("poll"), 2)
        stale = rpc.generatetoaddress(1, self.addr)[0]
        assert_in(paid, {e["txid"] for e in poll()["transactions"]})
        assert_equal(last, stale)
        assert_equal([e["confirmations"] for e in w.listsinceblock(stale)["transactions"]], [])

        # The competing branch leaves the payment out and wins.
        rpc.invalidateblock(stale)
        rpc.generateblock(OP_TRUE_DESCRIPTOR, [])
        rpc.generateblock(OP_TRUE_DESCRIPTOR, [])
        reply = w.listsinceblock(stale)
        removed = {e["txid"] for e in reply["removed"]}
        assert_in(paid, removed)
        assert_in(paid, {e["txid"] for e in reply["transactions"]})
        assert_equal(w.gettransaction(paid)["confirmations"], 0)
        poll()
        mine(self.node, 1)
        again = poll()
        assert_in(paid, {e["txid"] for e in again["transactions"]})
        assert_equal(w.gettransaction(paid)["confirmations"], 1)
        assert_in(paid, seen)

        tip = rpc.getblockcount()
        assert_equal(w.listsinceblock("", 6)["lastblock"], rpc.getblockhash(tip - 5))
        assert_equal(w.listsinceblock("", tip + 5)["lastblock"], rpc.getblockhash(0))
        assert_rpc_error(-8, "Invalid parameter", w.listsinceblock, "", 0)
        assert_rpc_error(-5, "Block not found", w.listsinceblock, "11" * 32, 0)
        assert_rpc_error(-11, "Invalid label name", w.listsinceblock, "", 1, False, True, False, "*")
        no_removed = ordered(w, "listsinceblock", stale, 1, False, False)
        assert_equal(keys(no_removed), ["transactions", "lastblock"])
        assert_equal(keys(ordered(w, "listsinceblock", stale)), ["transactions", "removed", "lastblock"])
        change = w.listsinceblock(fork, 1, False, True, True)["transactions"]
        assert len(change) > len(w.listsinceblock(fork)["transactions"])

    def help_texts(self):
        rpc = self.node.rpc
        self.log("help lists the commands under wallet, with their texts in order")
        listing = rpc.help()
        wallet_part = listing[listing.index("== Wallet =="):]
        for name in ("abandontransaction", "abortrescan", "gettransaction", "listsinceblock", "listtransactions",
                     "rescanblockchain"):
            assert_in("\n" + name, wallet_part)
        assert_order(rpc.help("gettransaction"), [
            "gettransaction \"txid\" ( include_watchonly verbose )",
            "Get detailed information about in-wallet transaction <txid>",
            "Arguments:", "1. txid", "The transaction id",
            "Result:", "\"amount\" : n", "\"confirmations\" : n", "\"bip125-replaceable\" : \"str\"",
            "\"details\" : [", "\"hex\" : \"hex\"", "\"lastprocessedblock\" : {", "Examples:"])
        assert_order(rpc.help("rescanblockchain"), [
            "rescanblockchain ( start_height stop_height )",
            "Rescan the local blockchain for wallet related transactions.",
            "1. start_height", "block height where the rescan should start",
            "2. stop_height", "Result:", "\"start_height\" : n", "\"stop_height\" : n", "Examples:"])
        assert_order(rpc.help("abortrescan"), [
            "abortrescan", "Stops current wallet rescan triggered by an RPC call",
            "Result:", "Whether the abort was successful", "Examples:"])
        assert_order(rpc.help("abandontransaction"), [
            "abandontransaction \"txid\"", "Mark in-wallet transaction <txid> as abandoned",
            "It only works on transactions which are not included in a block and are not currently in the mempool.",
            "It has no effect on transactions which are already abandoned.",
            "1. txid", "Result:", "null", "Examples:"])
        assert_order(rpc.help("listtransactions"), [
            "listtransactions ( \"label\" count skip include_watchonly )",
            "Returns up to 'count' most recent transactions", "1. label", "2. count", "3. skip",
            "4. include_watchonly", "(DEPRECATED) No longer used", "Result:", "\"category\" : \"str\"",
            "\"txid\" : \"hex\"", "\"abandoned\" : true|false", "Examples:"])
        assert_order(rpc.help("listsinceblock"), [
            "listsinceblock ( \"blockhash\" target_confirmations include_watchonly include_removed include_change "
            "\"label\" )", "Get all transactions in blocks since block [blockhash]",
            "1. blockhash", "6. label", "Result:", "\"transactions\" : [", "\"removed\" : [", "\"lastblock\" : \"hex\"",
            "Examples:"])


if __name__ == "__main__":
    WalletHistoryTest().main()
