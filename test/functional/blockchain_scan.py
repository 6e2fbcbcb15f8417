#!/usr/bin/env python3
"""The scan commands over JSON-RPC: scantxoutset for address, raw, combo and
ranged extended-key descriptors; scanblocks on the basic filter index fed
into getdescriptoractivity across blocks and the mempool; getblockfilter
on both branches of a reorganisation; and their errors."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import Transaction, TxIn, TxOut, hash256, hash_to_hex, make_block, sha256
from framework.mining import OP_TRUE_DESCRIPTOR, P2WSH_OP_TRUE, OpTrueWallet
from framework.test_framework import (FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order,
                                      assert_rejects_unchanged)
from framework.util import wait_until

COIN = 100000000
# The generator point: a valid compressed public key.
PUBKEY = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
# The master key of the first published BIP32 test vector, in the test
# networks' version bytes.
TPUB = "tpubD6NzVbkrYhZ4XgiXtGrdW5XDAPFCL9h7we1vwNCpn8tGbBcgfVYjXyhWo4E1xkh56hjod1RhGjxbaTLV3X4FyWuejifB9jusQ46QzG87VKp"
# OP_1 OP_DROP OP_1: a witness script anyone can spend with an empty stack.
WATCHED_WITNESS_SCRIPT = bytes([0x51, 0x75, 0x51])
WATCHED = bytes([0x00, 32]) + sha256(WATCHED_WITNESS_SCRIPT)


def sats(amount):
    return round(amount * COIN)


def raw(script):
    return "raw(%s)" % script.hex()


class BlockchainScanTest(FunctionalTest):
    def script_of(self, address):
        return bytes.fromhex(self.node.rpc.validateaddress(address)["scriptPubKey"])

    def with_checksum(self, desc):
        return desc + "#" + self.node.rpc.getdescriptorinfo(desc)["checksum"]

    def run_test(self):
        self.node = node = self.start_node(["-blockfilterindex=1"])
        bare = self.start_node()
        wallet = OpTrueWallet(node)
        wallet.mine(101)
        # Until its first pass ends the index refuses scans as still being built.
        wait_until(lambda: node.rpc.getindexinfo().get("basic block filter index", {}).get("synced"), 60,
                   what="the block filter index synced")

        self.log("idle status and abort")
        for command in ("scantxoutset", "scanblocks"):
            assert_equal(node.rpc.call(command, "status"), None)
            assert_equal(node.rpc.call(command, "abort"), False)

        self.check_scantxoutset(wallet)
        watched_blocks = self.check_scanblocks_and_activity(wallet)
        self.check_getblockfilter(wallet, bare, watched_blocks)
        self.check_help()

    def check_help(self):
        self.log("help: summary, arguments, results and examples in order")
        texts = {
            "scantxoutset": ["Scans the unspent transaction output set for entries that match certain output descriptors.",
                             "doc/descriptors.md", "1. action", "2. scanobjects", "Required for \"start\" action",
                             "(when action=='start'; only returns after scan completes)", "(when action=='abort')",
                             "Approximate percent complete", "possibly already completed",
                             "> veltrix-cli scantxoutset start", "> veltrix-cli scantxoutset status",
                             "> veltrix-cli scantxoutset abort", '"method": "scantxoutset", "params": ["start",'],
            "scanblocks": ["Return relevant blockhashes for given descriptors (requires blockfilterindex).",
                           "1. action", "2. scanobjects", "3. start_height", "4. stop_height", "default=chain tip",
                           '5. filtertype', 'default="basic"', "6. options", "filter_false_positives",
                           "possibly already completed", "The height we started the scan from",
                           "Height of the block currently being scanned", "or false if there is no scan to abort",
                           "> veltrix-cli scanblocks start", " 300000", " 100 150 basic", "> veltrix-cli scanblocks status"],
            "getdescriptoractivity": ["Get spend and receive activity associated with a set of descriptors",
                                      "1. blockhashes", "2. scanobjects", "3. include_mempool", "always 'spend'",
                                      "always 'receive'", "> veltrix-cli getdescriptoractivity"],
            "getblockfilter": ["Retrieve a BIP 157 content filter for a particular block.", "1. blockhash",
                               "The hash of the block", "2. filtertype", "The type name of the filter",
                               "the hex-encoded filter data", "the hex-encoded filter header",
                               "> veltrix-cli getblockfilter", '"method": "getblockfilter"'],
        }
        for command, parts in texts.items():
            assert_order(self.node.rpc.help(command), parts)

    def check_scantxoutset(self, wallet):
        node = self.node
        p2pkh_addr, p2wpkh_addr, p2sh_addr = node.rpc.deriveaddresses(self.with_checksum("combo(%s)" % PUBKEY))[:3]
        p2pk = bytes([33]) + bytes.fromhex(PUBKEY) + bytes([0xac])
        ranged = self.with_checksum("wpkh(%s/*)" % TPUB)
        keys = node.rpc.deriveaddresses(ranged, [0, 1001])
        other = bytes([0x00, 32]) + sha256(bytes([0x52]))  # P2WSH of OP_2
        outputs = [(self.script_of(p2pkh_addr), 1), (other, 2), (other, 3), (p2pk, 4), (self.script_of(p2wpkh_addr), 5),
                   (self.script_of(keys[0]), 6), (self.script_of(keys[5]), 7), (self.script_of(keys[6]), 8),
                   (self.script_of(keys[1000]), 9), (self.script_of(keys[1001]), 10)]
        tx = wallet.create_tx(extra_outputs=[TxOut(v * COIN // 100, s) for s, v in outputs])
        wallet.send(tx)
        paid_block = wallet.mine(1)[0]
        paid_height = node.rpc.getblockcount()
        wallet.mine(2)
        tip = node.rpc.getbestblockhash()
        txid = tx.txid_hex()

        def scan(objects):
            res = node.rpc.scantxoutset("start", objects)
            assert_equal(list(res.keys()), ["success", "txouts", "height", "bestblock", "unspents", "total_amount"])
            assert_equal((res["success"], res["height"], res["bestblock"]), (True, paid_height + 2, tip))
            return res

        self.log("addr(): amount, height, confirmations, blockhash and the inferred descriptor")
        res = scan(["addr(%s)" % p2pkh_addr])
        assert_equal(len(res["unspents"]), 1)
        u = res["unspents"][0]
        assert_equal(list(u.keys()), ["txid", "vout", "scriptPubKey", "desc", "amount", "coinbase", "height",
                                      "blockhash", "confirmations"])
        assert_equal((u["txid"], u["vout"], u["scriptPubKey"]), (txid, 1, outputs[0][0].hex()))
        assert u["desc"].startswith("addr(%s)#" % p2pkh_addr), u["desc"]
        assert_equal((sats(u["amount"]), u["coinbase"], u["height"], u["blockhash"], u["confirmations"]),
                     (COIN // 100, False, paid_height, paid_block, 3))
        assert_equal(sats(res["total_amount"]), COIN // 100)

        self.log("raw(): two outputs of one transaction together, in vout order")
        res = scan([raw(other)])
        assert_equal([(u["txid"], u["vout"]) for u in res["unspents"]], [(txid, 2), (txid, 3)])
        assert_equal(sats(res["total_amount"]), 5 * COIN // 100)

        self.log("combo(): P2PK, P2PKH and P2WPKH found; the first object decides the descriptor")
        res = scan(["combo(%s)" % PUBKEY])
        assert_equal(sorted(u["vout"] for u in res["unspents"]), [1, 4, 5])
        assert_equal(sats(res["total_amount"]), 10 * COIN // 100)
        for u in res["unspents"]:
            assert PUBKEY in u["desc"], u["desc"]
        first_addr = scan(["addr(%s)" % p2pkh_addr, "pkh(%s)" % PUBKEY])["unspents"][0]["desc"]
        first_key = scan(["pkh(%s)" % PUBKEY, "addr(%s)" % p2pkh_addr])["unspents"][0]["desc"]
        assert first_addr.startswith("addr("), first_addr
        assert first_key.startswith("pkh(") and PUBKEY in first_key, first_key

        self.log("ranged extended key: a plain string covers 0 to 1000, a range n covers 0 to n")
        res = scan([ranged])
        assert_equal(sorted(u["vout"] for u in res["unspents"]), [6, 7, 8, 9])
        res = scan([{"desc": ranged, "range": 5}])
        assert_equal(sorted(u["vout"] for u in res["unspents"]), [6, 7])
        res = scan([{"desc": ranged, "range": [1000, 1001]}])
        assert_equal(sorted(u["vout"] for u in res["unspents"]), [9, 10])

        self.log("empty scanobjects reads every coin")
        res = scan([])
        op_true_coins = len(scan([OP_TRUE_DESCRIPTOR])["unspents"])
        assert_equal(res["txouts"], op_true_coins + len(outputs))
        assert_equal((res["unspents"], res["total_amount"]), ([], 0))

        self.log("scantxoutset errors")
        cases = [
            (-8, "Invalid action 'Start'", ["Start", []]),
            (-1, "scanobjects argument is required for the start action", ["start"]),
            (-3, None, ["start", None]),
            (-8, "Scan object needs to be either a string or an object", ["start", [5]]),
            (-8, "Descriptor needs to be provided in scan object", ["start", [{"range": 3}]]),
            (-8, "Range specified as [begin,end] must not have begin after end", ["start", [{"desc": ranged, "range": [3, 2]}]]),
            (-5, None, ["start", ["nonsense(%s)" % PUBKEY]]),
            (-5, None, ["start", ["wpkh(%s/*h)" % TPUB]]),
        ]
        for code, message, args in cases:
            assert_rejects_unchanged(node, code, message, "scantxoutset", *args)
            assert_equal(node.rpc.scantxoutset("status"), None)

    def watched_spend(self, coin_txid, vout, value, fee=1000):
        tx = Transaction([TxIn(coin_txid, vout, b"", 0xFFFFFFFD)], [TxOut(value - fee, P2WSH_OP_TRUE)], version=2,
                         witness=[[WATCHED_WITNESS_SCRIPT]])
        return tx

    def check_scanblocks_and_activity(self, wallet):
        node = self.node
        value = COIN // 10
        self.log("payments to a watched script in known blocks")
        pay = wallet.create_tx(extra_outputs=[TxOut(value, WATCHED), TxOut(value + 1, WATCHED)])
        wallet.send(pay)
        receive_block = wallet.mine(1)[0]
        wallet.mine(1)
        spend = self.watched_spend(pay.txid(), 1, value)
        node.rpc.sendrawtransaction(spend.serialize_with_witness().hex())
        spend_block = wallet.mine(1)[0]
        wallet.mine(1)
        receive_height = node.rpc.getblockheader(receive_block)["height"]
        tip_height = node.rpc.getblockcount()

        res = node.rpc.scanblocks("start", [raw(WATCHED)])
        assert_equal(list(res.keys()), ["from_height", "to_height", "relevant_blocks", "completed"])
        assert_equal(res, {"from_height": 0, "to_height": tip_height, "relevant_blocks": [receive_block, spend_block],
                           "completed": True})
        exact = node.rpc.scanblocks("start", [raw(WATCHED)], 0, None, "basic", {"filter_false_positives": True})
        assert_equal(exact["relevant_blocks"], [receive_block, spend_block])
        one = node.rpc.scanblocks("start", [raw(WATCHED)], receive_height + 1, tip_height)
        assert_equal((one["from_height"], one["relevant_blocks"]), (receive_height + 1, [spend_block]))
        same = node.rpc.scanblocks("start", [raw(WATCHED), raw(WATCHED)], receive_height, receive_height)
        assert_equal(same, {"from_height": receive_height, "to_height": receive_height,
                            "relevant_blocks": [receive_block], "completed": True})

        self.log("getdescriptoractivity: the block list from scanblocks, listed twice and out of order")
        listed = [spend_block, receive_block, spend_block]
        activity = node.rpc.getdescriptoractivity(listed, [raw(WATCHED)], False)["activity"]
        assert_equal([e["type"] for e in activity], ["receive", "receive", "spend"])
        r0, r1, s = activity
        assert_equal(list(r0.keys()), ["type", "amount", "blockhash", "height", "txid", "vout", "output_spk"])
        assert_equal((r0["blockhash"], r0["height"], r0["txid"], r0["vout"], sats(r0["amount"])),
                     (receive_block, receive_height, pay.txid_hex(), 1, value))
        assert_equal((r1["vout"], sats(r1["amount"])), (2, value + 1))
        assert_equal(list(s.keys()), ["type", "amount", "blockhash", "height", "spend_txid", "spend_vin",
                                      "prevout_txid", "prevout_vout", "prevout_spk"])
        assert_equal((s["blockhash"], s["spend_txid"], s["spend_vin"], s["prevout_txid"], s["prevout_vout"],
                      sats(s["amount"])), (spend_block, spend.txid_hex(), 0, pay.txid_hex(), 1, value))
        assert_equal(s["prevout_spk"], r0["output_spk"])
        assert_equal(list(r0["output_spk"].keys()), ["asm", "desc", "hex", "address", "type"])

        self.log("mempool: a spend of a confirmed coin and of a mempool parent's output")
        confirmed_spend = self.watched_spend(pay.txid(), 2, value + 1)
        node.rpc.sendrawtransaction(confirmed_spend.serialize_with_witness().hex())
        parent = wallet.create_tx(extra_outputs=[TxOut(value, WATCHED)])
        wallet.send(parent)
        child = self.watched_spend(parent.txid(), 1, value)
        node.rpc.sendrawtransaction(child.serialize_with_witness().hex())
        activity = node.rpc.getdescriptoractivity([receive_block], [raw(WATCHED)])["activity"]
        assert_equal(activity[0]["type"], "receive")
        pool = activity[2:]
        assert_equal(len(pool), 3)
        for e in pool:
            assert_not_in("blockhash", e)
            assert_not_in("height", e)
        by_tx = {(e.get("spend_txid") or e["txid"], e["type"]): e for e in pool}
        assert_equal(sats(by_tx[(confirmed_spend.txid_hex(), "spend")]["amount"]), value + 1)
        assert_equal(sats(by_tx[(child.txid_hex(), "spend")]["amount"]), value)
        assert_equal(by_tx[(child.txid_hex(), "spend")]["prevout_txid"], parent.txid_hex())
        assert_equal(sats(by_tx[(parent.txid_hex(), "receive")]["amount"]), value)
        # The parent's receive comes before the child's spend of it.
        order = [(e.get("spend_txid") or e["txid"]) for e in pool]
        assert order.index(parent.txid_hex()) < order.index(child.txid_hex()), order
        assert_equal(node.rpc.getdescriptoractivity([], [raw(WATCHED)], False), {"activity": []})
        assert_equal(len(node.rpc.getdescriptoractivity([], [raw(WATCHED)])["activity"]), 3)
        assert_equal(node.rpc.getdescriptoractivity([receive_block, spend_block], [], False), {"activity": []})

        self.log("coinbases give receives but never spends; genesis pays a bare public key")
        activity = node.rpc.getdescriptoractivity([receive_block], [OP_TRUE_DESCRIPTOR], False)["activity"]
        coinbase_txid = node.rpc.getblock(receive_block)["tx"][0]
        assert_equal([e["type"] for e in activity if e.get("txid") == coinbase_txid], ["receive"])
        assert_not_in(coinbase_txid, [e.get("spend_txid") for e in activity])
        assert_in(pay.txid_hex(), [e.get("spend_txid") for e in activity])
        genesis = node.rpc.getblockhash(0)
        genesis_spk = node.rpc.getblock(genesis, 2)["tx"][0]["vout"][0]["scriptPubKey"]
        activity = node.rpc.getdescriptoractivity([genesis], ["raw(%s)" % genesis_spk["hex"]], False)["activity"]
        assert_equal(len(activity), 1)
        assert_equal((activity[0]["type"], activity[0]["height"]), ("receive", 0))
        assert_equal(activity[0]["output_spk"]["type"], "pubkey")
        assert_not_in("address", activity[0]["output_spk"])
        return receive_block, spend_block

    def check_getblockfilter(self, wallet, bare, watched_blocks):
        node = self.node
        self.log("getblockfilter: each header commits to its filter and the previous header")
        prev_header = bytes(32)
        for height in range(node.rpc.getblockcount() + 1):
            f = node.rpc.getblockfilter(node.rpc.getblockhash(height))
            assert_equal(list(f.keys()), ["filter", "header"])
            expected = hash256(hash256(bytes.fromhex(f["filter"])) + prev_header)
            assert_equal(f["header"], hash_to_hex(expected))
            prev_header = expected
        genesis = node.rpc.getblockhash(0)
        assert_equal(node.rpc.getblockfilter(genesis, "basic"), node.rpc.getblockfilter(genesis))

        self.log("after a reorganisation both branches keep their filters")
        old_tip = node.rpc.getbestblockhash()
        old_filter = node.rpc.getblockfilter(old_tip)
        node.rpc.invalidateblock(old_tip)
        new_branch = wallet.mine(2)
        node.rpc.reconsiderblock(old_tip)
        assert_equal(node.rpc.getbestblockhash(), new_branch[-1])
        assert_equal(node.rpc.getblockfilter(old_tip), old_filter)
        assert node.rpc.getblockfilter(new_branch[0])["header"] != old_filter["header"]

        self.log("stale and unknown blocks in getdescriptoractivity: the first bad element decides")
        unknown = "11" * 32
        receive_block = watched_blocks[0]
        assert_rejects_unchanged(node, -8, "Block is not in main chain", "getdescriptoractivity",
                                 [receive_block, old_tip, unknown], [])
        assert_rejects_unchanged(node, -5, "Block not found", "getdescriptoractivity", [unknown, old_tip], [])
        assert_rejects_unchanged(node, -8, "blockhash must be of length 64", "getdescriptoractivity", ["00"], [])
        assert_rejects_unchanged(node, -3, None, "getdescriptoractivity", [5], [])

        self.log("getblockfilter errors")
        tip = node.rpc.getblockheader(node.rpc.getbestblockhash())
        header_only = make_block(tip["hash"], tip["height"] + 1, tip["time"] + 1)
        node.rpc.submitheader(header_only.serialize(header_only=True).hex())
        assert_rejects_unchanged(node, -5, "Filter not found. Block was not connected to active chain.",
                                 "getblockfilter", header_only.hash_hex())
        for name in ("Basic", "extended"):
            assert_rejects_unchanged(node, -5, "Unknown filtertype", "getblockfilter", genesis, name)
        assert_rejects_unchanged(node, -5, "Block not found", "getblockfilter", unknown)
        assert_rejects_unchanged(node, -8, "blockhash must be of length 64", "getblockfilter", "00")
        for block in (genesis, unknown):
            assert_rejects_unchanged(bare, -1, "Index is not enabled for filtertype basic", "getblockfilter", block)

        self.log("scanblocks errors")
        height = node.rpc.getblockcount()
        cases = [
            (-8, "Invalid action 'Status'", ["Status"]),
            (-5, "Unknown filtertype", ["start", [], 0, None, "Basic"]),
            (-1, "Invalid start_height", ["start", [], height + 1]),
            (-1, "Invalid start_height", ["start", [], -1]),
            (-1, "Invalid stop_height", ["start", [], 5, 4]),
            (-1, "Invalid stop_height", ["start", [], 0, height + 1]),
            (-3, "JSON value of type null is not of expected type array", ["start"]),
            (-3, None, ["start", [], 0, None, "basic", {"filter_false_positives": 1}]),
            (-5, None, ["start", ["nonsense(%s)" % PUBKEY]]),
        ]
        for code, message, args in cases:
            assert_rejects_unchanged(node, code, message, "scanblocks", *args)
            assert_equal(node.rpc.scanblocks("status"), None)
        assert_rejects_unchanged(bare, -1, "Index is not enabled for filtertype basic", "scanblocks", "start", [])
        res = node.rpc.scanblocks("start", [], 3, 3)
        assert_equal(res, {"from_height": 3, "to_height": 3, "relevant_blocks": [], "completed": True})


if __name__ == "__main__":
    BlockchainScanTest().main()
