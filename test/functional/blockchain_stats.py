#!/usr/bin/env python3
"""Block, chain and UTXO set statistics over JSON-RPC: getblockstats on
blocks built with generateblock from transactions of known sizes and fees,
the windows of getchaintxstats on the mock clock, gettxout through and
around the mempool, and gettxoutsetinfo with and without -coinstatsindex."""

import http.client
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import OP_TRUE, Transaction, TxIn, TxOut
from framework.mining import OP_TRUE_DESCRIPTOR, P2WSH_OP_TRUE, MockClock, OpTrueWallet, get_block
from framework.test_framework import (FunctionalTest, assert_equal, assert_order,
                                      assert_rpc_error)
from framework.util import wait_until

COIN = 100000000


def subsidy_at(height):
    # The first block carries the premine.
    return 50000 * COIN if height == 1 else (20 * COIN) >> (height // 150)
BARE_TRUE = bytes([OP_TRUE])
# The generator point: a valid compressed public key.
PUBKEY = bytes.fromhex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")
BARE_PUBKEY_SCRIPT = bytes([33]) + PUBKEY + bytes([0xac])

STAT_KEYS = ["avgfee", "avgfeerate", "avgtxsize", "blockhash", "feerate_percentiles", "height", "ins", "maxfee",
             "maxfeerate", "maxtxsize", "medianfee", "mediantime", "mediantxsize", "minfee", "minfeerate", "mintxsize",
             "outs", "subsidy", "swtotal_size", "swtotal_weight", "swtxs", "time", "total_out", "total_size",
             "total_weight", "totalfee", "txs", "utxo_increase", "utxo_size_inc", "utxo_increase_actual",
             "utxo_size_inc_actual"]


def sats(amount):
    return round(float(amount) * COIN)


def raw_result(node, method, *params):
    """The reply's result with every number kept as its text."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)})
    conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=60)
    try:
        conn.request("POST", "/", body, {"Authorization": node.rpc._auth(), "Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read(), parse_float=str, parse_int=str)
    finally:
        conn.close()
    assert reply.get("error") is None, reply
    return reply["result"]


def entry_size(out):
    return len(out.serialize()) + 41


def weight(tx):
    return 3 * len(tx.serialize()) + len(tx.serialize_with_witness())


def median(values):
    if not values:
        return 0
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else int((v[n // 2 - 1] + v[n // 2]) / 2)


def expected_stats(header, block, spent):
    """All 31 statistics of `block` from its transactions; `spent` maps an
    outpoint (txid bytes, n) to the TxOut it spends."""
    height = header["height"]
    outs = ins = utxos = size_inc = size_inc_actual = 0
    total_out = total_size = total_weight = sw_size = sw_weight = sw_txs = 0
    fees, sizes, rates = [], [], []
    for i, tx in enumerate(block.vtx):
        outs += len(tx.vout)
        for out in tx.vout:
            size_inc += entry_size(out)
            spk = out.script_pubkey
            if height == 0 or (spk and spk[0] == 0x6a) or len(spk) > 10000:
                continue
            utxos += 1
            size_inc_actual += entry_size(out)
        if i == 0:
            continue
        ins += len(tx.vin)
        total_out += sum(o.value for o in tx.vout)
        size, w = len(tx.serialize_with_witness()), weight(tx)
        sizes.append(size)
        total_size += size
        total_weight += w
        if tx.has_witness():
            sw_txs, sw_size, sw_weight = sw_txs + 1, sw_size + size, sw_weight + w
        prevs = [spent[(txin.prev_hash, txin.prev_n)] for txin in tx.vin]
        for prev in prevs:
            size_inc -= entry_size(prev)
            size_inc_actual -= entry_size(prev)
        fee = sum(p.value for p in prevs) - sum(o.value for o in tx.vout)
        fees.append(fee)
        rates.append((fee * 4 // w, w))
    percentiles = [0] * 5
    if rates:
        rates.sort()
        thresholds = [total_weight / 10.0, total_weight * 0.25, 0.5 * total_weight, (3.0 * total_weight) * 0.25,
                      (total_weight * 9.0) / 10.0]
        cum, k = 0, 0
        for rate, w in rates:
            cum += w
            while k < 5 and cum >= thresholds[k]:
                percentiles[k] = rate
                k += 1
        for j in range(k, 5):
            percentiles[j] = rates[-1][0]
    n = len(block.vtx) - 1
    subsidy = subsidy_at(height)
    return dict(zip(STAT_KEYS, [
        sum(fees) // n if n else 0, sum(fees) * 4 // total_weight if total_weight else 0, total_size // n if n else 0,
        header["hash"], percentiles, height, ins, max(fees, default=0), max((r for r, _ in rates), default=0),
        max(sizes, default=0), median(fees), header["mediantime"], median(sizes), min(fees, default=0),
        min((r for r, _ in rates), default=0), min(sizes, default=0), outs, subsidy, sw_size, sw_weight, sw_txs,
        header["time"], total_out, total_size, total_weight, sum(fees), len(block.vtx), outs - ins, size_inc,
        utxos - ins, size_inc_actual]))


def legacy_spend(coin, fee, script, extra_outputs=()):
    """A spend of a bare OP_TRUE coin (txid, n, value): no witness."""
    txid, n, value = coin
    outs = [TxOut(value - fee - sum(o.value for o in extra_outputs), script)] + list(extra_outputs)
    return Transaction([TxIn(txid, n, b"", 0xFFFFFFFE)], outs, version=2)


def legacy_spend_of_size(coin, fee, size):
    # 60 bytes besides the script of the single output, below 253 bytes.
    return legacy_spend(coin, fee, BARE_TRUE * (size - 60))


class BlockchainStatsTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-coinstatsindex", "-debug=coindb"])
        self.node = node
        self.clock = MockClock([node])
        self.spent = {}
        self.check_chain_tx_windows_near_genesis()
        self.check_genesis_stats()

        self.wallet = OpTrueWallet(node)
        self.wallet.mine(101, self.clock)
        self.note_blocks(range(1, node.rpc.getblockcount() + 1))
        self.check_block_stats()
        self.check_selections_and_errors()
        self.check_txrate()
        self.check_gettxout()
        self.check_gettxoutsetinfo_with_index()
        self.check_gettxoutsetinfo_without_index()
        self.check_equal_median_times_and_stale_blocks()
        self.check_help()

    # -- helpers ------------------------------------------------------------
    def note_blocks(self, heights):
        for h in heights:
            block = get_block(self.node, self.node.rpc.getblockhash(h))
            for tx in block.vtx:
                for n, out in enumerate(tx.vout):
                    self.spent[(tx.txid(), n)] = out

    def generate(self, txs):
        """One block of txs, one target spacing after the last."""
        self.clock.set(self.clock.now + 600)
        block_hash = self.node.rpc.generateblock(OP_TRUE_DESCRIPTOR, [tx.serialize_with_witness().hex() for tx in txs])["hash"]
        self.note_blocks([self.node.rpc.getblockheader(block_hash)["height"]])
        return block_hash

    def stats_of(self, block_hash):
        header = self.node.rpc.getblockheader(block_hash)
        block = get_block(self.node, block_hash)
        expected = expected_stats(header, block, self.spent)
        got = self.node.rpc.getblockstats(block_hash)
        assert_equal(list(got.keys()), STAT_KEYS)
        assert_equal(got, expected)
        assert_equal(self.node.rpc.getblockstats(header["height"]), got)
        return got

    @staticmethod
    def coins_state(node):
        return (node.rpc.getbestblockhash(), sorted(node.rpc.getrawmempool()),
                node.rpc.gettxoutsetinfo("muhash", None, False)["muhash"])

    def rejects(self, code, message, method, *args, node=None):
        """The call fails so and leaves the tip, mempool and coins alone."""
        node = node or self.node
        before = self.coins_state(node)
        text = assert_rpc_error(code, message, node.rpc.call, method, *args)
        assert_equal(self.coins_state(node), before, "after the failed %s%r" % (method, args))
        return text

    def wait_index_synced(self, node):
        height = node.rpc.getblockcount()

        def synced():
            info = node.rpc.getindexinfo().get("coinstatsindex", {})
            return info.get("synced") and info.get("best_block_height") == height
        wait_until(synced, 60, what="coinstatsindex at height %d" % height)

    # -- getchaintxstats near genesis ---------------------------------------
    def check_chain_tx_windows_near_genesis(self):
        self.log("getchaintxstats with the tip at heights 0, 1 and 2")
        node = self.node
        head = ["time", "txcount", "window_final_block_hash", "window_final_block_height", "window_block_count"]
        bad = "Invalid block count: should be between 0 and the block's height - 1"
        for height in (0, 1, 2):
            if height:
                self.clock.mine(node, 1)
            tip = node.rpc.getblockheader(node.rpc.getbestblockhash())
            default = node.rpc.getchaintxstats()
            assert_equal(default, node.rpc.getchaintxstats(None, tip["hash"]))
            assert_equal(default["window_block_count"], max(0, height - 1))
            assert_equal(default["txcount"], height + 1)
            assert_equal(default["time"], tip["time"])
            zero = node.rpc.getchaintxstats(0)
            assert_equal(list(zero.keys()), head)
            assert_equal(zero["window_block_count"], 0)
            if height < 2:
                assert_equal(default, zero)
            else:
                # Height 1's median time past is its own time, and so is
                # height 2's: the genesis time is the lowest of three.
                start = node.rpc.getblockheader(node.rpc.getblockhash(1))
                interval = tip["mediantime"] - start["mediantime"]
                assert_equal(interval, 0)
                assert_equal(list(default.keys()), head + ["window_interval", "window_tx_count"])
                assert_equal((default["window_interval"], default["window_tx_count"]), (0, 1))
                assert_equal(node.rpc.getchaintxstats(1), default)
            if height:
                self.rejects(-8, bad, "getchaintxstats", height)
                assert_equal(node.rpc.getchaintxstats(height - 1)["window_block_count"], height - 1)
            else:
                self.rejects(-8, bad, "getchaintxstats", 1)
                self.rejects(-8, bad, "getchaintxstats", -1)

    # -- getblockstats ------------------------------------------------------
    def check_genesis_stats(self):
        self.log("getblockstats of the genesis block")
        node = self.node
        genesis = get_block(node, node.rpc.getblockhash(0))
        self.note_blocks([0])
        s = node.rpc.getblockstats(0)
        assert_equal(list(s.keys()), STAT_KEYS)
        outs = len(genesis.vtx[0].vout)
        assert_equal((s["txs"], s["ins"], s["outs"], s["utxo_increase"], s["utxo_increase_actual"],
                      s["utxo_size_inc_actual"]), (1, 0, outs, outs, 0, 0))
        assert_equal(s["utxo_size_inc"], sum(entry_size(o) for o in genesis.vtx[0].vout))
        for key in ("avgfee", "avgfeerate", "avgtxsize", "maxfee", "maxfeerate", "maxtxsize", "medianfee",
                    "mediantxsize", "minfee", "minfeerate", "mintxsize", "total_out", "total_size", "total_weight",
                    "totalfee", "swtxs", "swtotal_size", "swtotal_weight"):
            assert_equal(s[key], 0, key)
        assert_equal(s["feerate_percentiles"], [0, 0, 0, 0, 0])
        assert_equal(s["subsidy"], 20 * COIN)

    def check_block_stats(self):
        node, wallet = self.node, self.wallet
        self.log("getblockstats of a coinbase-only block")
        s = self.stats_of(node.rpc.getbestblockhash())
        assert_equal((s["txs"], s["ins"], s["total_out"], s["utxo_increase_actual"], s["avgfee"], s["minfee"],
                      s["mintxsize"], s["feerate_percentiles"]), (1, 0, 0, 1, 0, 0, 0, [0] * 5))

        # Bare OP_TRUE coins for spends without witness data.
        fan = wallet.create_tx(outputs=10, script=BARE_TRUE)
        self.generate([fan])
        bare = [(fan.txid(), n, out.value) for n, out in enumerate(fan.vout)]

        self.log("getblockstats: fee rates 1 and 9 at equal weights give percentiles [1, 1, 1, 9, 9]")
        low, high = legacy_spend(bare[0], 61, BARE_TRUE), legacy_spend(bare[1], 9 * 61, BARE_TRUE)
        assert_equal((len(low.serialize()), weight(low), weight(high)), (61, 244, 244))
        s = self.stats_of(self.generate([high, low]))
        assert_equal(s["feerate_percentiles"], [1, 1, 1, 9, 9])
        assert_equal((s["minfeerate"], s["maxfeerate"], s["avgfeerate"], s["totalfee"], s["medianfee"]),
                     (1, 9, 5, 610, 305))

        self.log("getblockstats: fee 999 at weight 1000 is fee rate 3")
        tx = legacy_spend_of_size(bare[2], 999, 250)
        assert_equal(weight(tx), 1000)
        s = self.stats_of(self.generate([tx]))
        assert_equal((s["minfeerate"], s["maxfeerate"], s["avgfeerate"], s["feerate_percentiles"], s["total_weight"]),
                     (3, 3, 3, [3] * 5, 1000))

        self.log("getblockstats: truncated medians")
        small, large = legacy_spend_of_size(bare[3], 1, 200), legacy_spend_of_size(bare[4], 2, 251)
        s = self.stats_of(self.generate([small, large]))
        assert_equal((s["medianfee"], s["mediantxsize"], s["mintxsize"], s["maxtxsize"], s["avgtxsize"]),
                     (1, 225, 200, 251, 225))
        s = self.stats_of(self.generate([legacy_spend(bare[5 + i], fee, BARE_TRUE) for i, fee in enumerate((10, 1, 2))]))
        assert_equal((s["medianfee"], s["minfee"], s["maxfee"], s["avgfee"]), (2, 1, 10, 4))

        self.log("getblockstats: entry sizes 50, 302, 305 and 65590; unspendables only in the non-actual figures")
        odd = [TxOut(1000, b""), TxOut(1000, b"\x51" * 252), TxOut(1000, b"\x51" * 253),
               TxOut(3000, b"\x51" * 65536), TxOut(2000, b"\x6a\x04" + b"\x00" * 4)]
        assert_equal([entry_size(o) for o in odd[:4]], [50, 302, 305, 65590])
        sizes_tx = wallet.create_tx(fee=50000, extra_outputs=odd)
        self.sizes_block = self.generate([sizes_tx])
        self.sizes_tx = sizes_tx
        s = self.stats_of(self.sizes_block)
        coinbase = get_block(node, self.sizes_block).vtx[0]
        assert_equal([len(o.script_pubkey) for o in coinbase.vout], [34, 38])
        # Counted: the coinbase and change outputs (84 bytes each) and the
        # first three above, less the spent witness coin (84).
        assert_equal(s["utxo_size_inc_actual"], 84 + 84 + 50 + 302 + 305 - 84)
        assert_equal(s["utxo_size_inc"] - s["utxo_size_inc_actual"], 65590 + (8 + 1 + 38 + 41) + (8 + 1 + 6 + 41))
        assert_equal((s["utxo_increase"], s["utxo_increase_actual"]), (8 - 1, 5 - 1))
        assert_equal((s["swtxs"], s["swtotal_size"], s["swtotal_weight"], s["totalfee"]),
                     (1, len(sizes_tx.serialize_with_witness()), weight(sizes_tx), 50000))
        self.sizes_fee = 50000
        self.stats_block = self.sizes_block
        self.bare = bare[8:]

    def check_selections_and_errors(self):
        self.log("getblockstats selections: byte order, duplicates, the empty list")
        node, h = self.node, self.stats_block
        full = node.rpc.getblockstats(h)
        cases = [
            (["minfeerate", "avgfeerate"], ["avgfeerate", "minfeerate"]),
            (["txs", "txs"], ["txs"]),
            (["utxo_size_inc", "utxo_increase_actual"], ["utxo_increase_actual", "utxo_size_inc"]),
            (["totalfee", "total_weight", "total_size", "total_out"], ["total_out", "total_size", "total_weight", "totalfee"]),
            (["feerate_percentiles", "blockhash", "mediantime"], ["blockhash", "feerate_percentiles", "mediantime"]),
        ]
        for selection, keys in cases:
            got = node.rpc.getblockstats(h, selection)
            assert_equal(list(got.keys()), keys)
            assert_equal(got, {k: full[k] for k in keys})
        assert_equal(node.rpc.getblockstats(h, []), full)
        assert_equal(node.rpc.getblockstats(h, None), full)
        # Each statistic alone, so the work it needs is found from its name.
        for key in STAT_KEYS:
            assert_equal(node.rpc.getblockstats(h, [key]), {key: full[key]})

        self.log("getblockstats errors")
        tip = node.rpc.getblockcount()
        self.rejects(-8, "Invalid selected statistic 'nosuch'", "getblockstats", h, ["height", "nosuch"])
        self.rejects(-8, "Invalid selected statistic 'Zz'", "getblockstats", h, ["zz", "height", "aa", "Zz"])
        self.rejects(-3, None, "getblockstats", h, "height")
        self.rejects(-3, None, "getblockstats", h, ["height", 1])
        self.rejects(-8, "Target block height %d after current tip %d" % (tip + 1, tip), "getblockstats", tip + 1)
        self.rejects(-8, "Target block height -1 is negative", "getblockstats", -1)
        self.rejects(-5, "Block not found", "getblockstats", "00" * 32)
        self.rejects(-8, "hash_or_height must be of length 64", "getblockstats", "00")
        self.rejects(-1, "JSON integer out of range", "getblockstats", 1.5)

    # -- getchaintxstats on the mock clock ----------------------------------
    def check_txrate(self):
        self.log("getchaintxstats: 100 transactions over 600 s")
        node = self.node
        # Eleven blocks at the target spacing make the median times past
        # step by exactly 600 s.
        self.wallet.mine(11, self.clock)
        coin = self.bare.pop()
        chain = []
        for _ in range(99):
            tx = legacy_spend(coin, 100, BARE_TRUE)
            chain.append(tx)
            coin = (tx.txid(), 0, tx.vout[0].value)
        block = self.generate(chain)
        stats = node.rpc.getchaintxstats(1)
        assert_equal(stats["window_final_block_hash"], block)
        assert_equal((stats["window_interval"], stats["window_tx_count"]), (600, 100))
        assert_equal(raw_result(node, "getchaintxstats", 1)["txrate"], "0.1666666666666667")
        assert_equal(raw_result(node, "getchaintxstats", 1, block)["txrate"], "0.1666666666666667")

    # -- gettxout -------------------------------------------------------------
    def check_gettxout(self):
        node, wallet = self.node, self.wallet
        tip = node.rpc.getbestblockhash()
        tip_height = node.rpc.getblockcount()
        keys = ["bestblock", "confirmations", "value", "scriptPubKey", "coinbase"]

        self.log("gettxout: the tip's coinbase output has one confirmation")
        coinbase = get_block(node, tip).vtx[0]
        out = node.rpc.gettxout(coinbase.txid_hex(), 0)
        assert_equal(list(out.keys()), keys)
        assert_equal((out["bestblock"], out["confirmations"], out["coinbase"]), (tip, 1, True))
        assert_equal(sats(raw_result(node, "gettxout", coinbase.txid_hex(), 0)["value"]), coinbase.vout[0].value)
        # The reply puts "address" before "type", unlike the help.
        assert_equal(list(out["scriptPubKey"].keys()), ["asm", "desc", "hex", "address", "type"])
        assert_equal(out["scriptPubKey"]["hex"], P2WSH_OP_TRUE.hex())
        assert_equal(node.rpc.gettxout(coinbase.txid_hex(), 1), None)  # the witness commitment
        assert_equal(node.rpc.gettxout(coinbase.txid_hex(), 4294967295), None)

        self.log("gettxout: a mempool transaction's output and the confirmed coin it spends")
        spent_coin = wallet.spendable()[0]
        tx = wallet.create_tx(coins=[spent_coin], fee=1000)
        wallet.send(tx)
        out = node.rpc.gettxout(tx.txid_hex(), 0)
        assert_equal((out["confirmations"], out["coinbase"], out["bestblock"]), (0, False, tip))
        assert_equal(sats(out["value"]), tx.vout[0].value)
        assert_equal(node.rpc.gettxout(tx.txid_hex(), 0, False), None)
        assert_equal(node.rpc.gettxout(tx.txid_hex(), 1), None)
        prev = spent_coin.txid[::-1].hex()
        assert_equal(node.rpc.gettxout(prev, spent_coin.n), None)
        confirmed = node.rpc.gettxout(prev, spent_coin.n, False)
        assert_equal((confirmed["confirmations"], confirmed["coinbase"]),
                     (tip_height - spent_coin.height + 1, spent_coin.coinbase))

        self.log("gettxout: a bare public-key output has no address")
        pk_tx = wallet.create_tx(fee=1000, extra_outputs=[TxOut(5000, BARE_PUBKEY_SCRIPT)])
        self.generate([pk_tx])
        pk = node.rpc.gettxout(pk_tx.txid_hex(), 1)
        assert_equal(list(pk["scriptPubKey"].keys()), ["asm", "desc", "hex", "type"])
        assert_equal(pk["scriptPubKey"]["type"], "pubkey")
        assert_equal((pk["confirmations"], pk["coinbase"], sats(pk["value"])), (1, False, 5000))

        self.log("gettxout errors")
        txid = tx.txid_hex()
        self.rejects(-1, "JSON integer out of range", "gettxout", txid, -1)
        self.rejects(-1, "JSON integer out of range", "gettxout", txid, 4294967296)
        self.rejects(-1, "JSON integer out of range", "gettxout", txid, 1.5)
        self.rejects(-8, "txid must be of length 64 (not 2, for 'zz')", "gettxout", "zz", 0)
        self.rejects(-8, "txid must be hexadecimal string", "gettxout", "z" * 64, 0)
        self.rejects(-3, None, "gettxout", txid, "0")
        self.rejects(-3, None, "gettxout", txid, 0, "yes")

    # -- gettxoutsetinfo ------------------------------------------------------
    def check_gettxoutsetinfo_with_index(self):
        node = self.node
        self.wait_index_synced(node)
        head = ["height", "bestblock", "txouts", "bogosize"]
        scan_tail = ["total_amount", "transactions", "disk_size"]
        index_tail = ["total_amount", "total_unspendable_amount", "block_info"]

        self.log("gettxoutsetinfo with -coinstatsindex: members of each hash type")
        cases = [
            ((), head + ["hash_serialized_3"] + scan_tail),
            (("hash_serialized_3",), head + ["hash_serialized_3"] + scan_tail),
            (("muhash",), head + ["muhash"] + index_tail),
            (("none",), head + index_tail),
            (("muhash", None, False), head + ["muhash"] + scan_tail),
            (("none", None, False), head + scan_tail),
        ]
        replies = {}
        for args, keys in cases:
            replies[args] = raw_result(node, "gettxoutsetinfo", *args)
            assert_equal(list(replies[args].keys()), keys, "for %r" % (args,))
        indexed, scanned = replies[("muhash",)], replies[("muhash", None, False)]
        assert_equal(indexed["muhash"], scanned["muhash"])
        for key in ("height", "bestblock", "txouts", "bogosize", "total_amount"):
            assert_equal(indexed[key], scanned[key], key)
        assert_equal(int(indexed["height"]), node.rpc.getblockcount())
        info = node.rpc.gettxoutsetinfo("muhash")["block_info"]
        assert_equal(list(info.keys()), ["prevout_spent", "coinbase", "new_outputs_ex_coinbase", "unspendable", "unspendables"])
        assert_equal(list(info["unspendables"].keys()), ["genesis_block", "bip30", "scripts", "unclaimed_rewards"])

        self.log("gettxoutsetinfo: block_info of the genesis block is its own totals")
        genesis = node.rpc.gettxoutsetinfo("none", 0)
        assert_equal(genesis["height"], 0)
        assert_equal(genesis["total_unspendable_amount"], 20)
        assert_equal(genesis["block_info"], {
            "prevout_spent": 0, "coinbase": 0, "new_outputs_ex_coinbase": 0, "unspendable": 20,
            "unspendables": {"genesis_block": 20, "bip30": 0, "scripts": 0, "unclaimed_rewards": 0}})
        assert_equal(node.rpc.gettxoutsetinfo("muhash", node.rpc.getblockhash(0))["block_info"], genesis["block_info"])

        self.log("gettxoutsetinfo: block_info of the block with unspendable outputs")
        header = node.rpc.getblockheader(self.sizes_block)
        by_hash = node.rpc.gettxoutsetinfo("none", self.sizes_block)
        assert_equal(by_hash, node.rpc.gettxoutsetinfo("none", header["height"]))
        spent_value = sum(self.spent[(i.prev_hash, i.prev_n)].value for i in self.sizes_tx.vin)
        unspendable = 3000 + 2000
        info = by_hash["block_info"]
        assert_equal(sats(info["prevout_spent"]), spent_value)
        assert_equal(sats(info["new_outputs_ex_coinbase"]), spent_value - self.sizes_fee - unspendable)
        # generateblock's coinbase claims the subsidy only: the fee is unclaimed.
        assert_equal(sats(info["coinbase"]), subsidy_at(header["height"]))
        assert_equal(sats(info["unspendable"]), unspendable + self.sizes_fee)
        assert_equal({k: sats(v) for k, v in info["unspendables"].items()},
                     {"genesis_block": 0, "bip30": 0, "scripts": unspendable, "unclaimed_rewards": self.sizes_fee})
        prev = node.rpc.gettxoutsetinfo("none", header["height"] - 1)
        assert_equal(sats(by_hash["total_unspendable_amount"]) - sats(prev["total_unspendable_amount"]),
                     unspendable + self.sizes_fee)

        self.log("gettxoutsetinfo errors with the index, in their precedence")
        cases = [
            (("hash_serialized_3", 1), -8, "hash_serialized_3 hash type cannot be queried for a specific block"),
            ((None, 1), -8, "hash_serialized_3 hash type cannot be queried for a specific block"),
            (("hash_serialized_3", 1, False), -8, "hash_serialized_3 hash type cannot be queried for a specific block"),
            (("muhash", 1, False), -8, "Cannot set use_index to false when querying for a specific block"),
            (("none", "00" * 32, False), -8, "Cannot set use_index to false when querying for a specific block"),
            (("MUHASH", 1, False), -8, "'MUHASH' is not a valid hash_type"),
            (("muhash", "00" * 32), -5, "Block not found"),
            (("muhash", node.rpc.getblockcount() + 1), -8, "Target block height"),
            (("muhash", "zz"), -8, "hash_or_height must be of length 64"),
            (("muhash", 1, "yes"), -3, None),
            ((1,), -3, None),
        ]
        for args, code, message in cases:
            self.rejects(code, message, "gettxoutsetinfo", *args)

        self.log("gettxoutsetinfo: an unknown hash type is refused before the flush")
        flushes = lambda: node.read_log().count("flush mode=FORCE_SYNC")
        before = flushes()
        for text in ("MUHASH", "MuHash", "hash_serialized_2", ""):
            assert_rpc_error(-8, "'%s' is not a valid hash_type" % text, node.rpc.gettxoutsetinfo, text)
        assert_rpc_error(-8, "Cannot set use_index", node.rpc.gettxoutsetinfo, "muhash", 1, False)
        wait_until(lambda: flushes() >= before + 1, 30, what="the flush of the refused call")
        node.rpc.gettxoutsetinfo("none")
        wait_until(lambda: flushes() >= before + 2, 30, what="the flush of the answered call")
        assert_equal(flushes(), before + 2)

    def check_gettxoutsetinfo_without_index(self):
        self.log("gettxoutsetinfo without the index")
        plain = self.start_node()
        OpTrueWallet(plain).mine(3)
        head = ["height", "bestblock", "txouts", "bogosize"]
        tail = ["total_amount", "transactions", "disk_size"]
        for args, keys in [((), head + ["hash_serialized_3"] + tail), (("muhash",), head + ["muhash"] + tail),
                           (("none",), head + tail), (("muhash", None, False), head + ["muhash"] + tail)]:
            reply = raw_result(plain, "gettxoutsetinfo", *args)
            assert_equal(list(reply.keys()), keys, "for %r" % (args,))
            assert_equal((reply["height"], reply["txouts"]), ("3", "3"))
        message = "Querying specific block heights requires coinstatsindex"
        for args in (("none", 1), (None, 1), ("hash_serialized_3", 1), ("muhash", 1, False), ("none", "00" * 32)):
            self.rejects(-8, message, "gettxoutsetinfo", *args, node=plain)
        self.rejects(-8, "'none ' is not a valid hash_type", "gettxoutsetinfo", "none ", 1, node=plain)
        plain.stop()

    # -- stale blocks and equal median times ---------------------------------
    def check_equal_median_times_and_stale_blocks(self):
        node = self.node
        self.log("getchaintxstats: equal median times give window_interval 0 and no txrate")
        # With the clock held still, blocks take its time until the median
        # reaches it; then one block later the median stays put.
        self.clock.set(self.clock.now + 600)
        found = None
        for _ in range(15):
            node.rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
            tip = node.rpc.getblockheader(node.rpc.getbestblockhash())
            parent = node.rpc.getblockheader(tip["previousblockhash"])
            if tip["mediantime"] == parent["mediantime"]:
                found = tip
                break
        assert found is not None, "no two blocks with equal median times"
        stats = node.rpc.getchaintxstats(1, found["hash"])
        assert_equal(list(stats.keys()), ["time", "txcount", "window_final_block_hash", "window_final_block_height",
                                          "window_block_count", "window_interval", "window_tx_count"])
        assert_equal((stats["window_interval"], stats["window_tx_count"]), (0, 1))

        self.log("getchaintxstats: a stale block, an unknown one and a malformed hash")
        stale = node.rpc.getbestblockhash()
        node.rpc.invalidateblock(stale)
        self.clock.mine(node, 2)
        self.rejects(-8, "Block is not in main chain", "getchaintxstats", None, stale)
        self.rejects(-8, "Block is not in main chain", "getchaintxstats", 1, stale)
        self.rejects(-5, "Block not found", "getchaintxstats", 1, "00" * 32)
        # The hash is checked before the count.
        self.rejects(-5, "Block not found", "getchaintxstats", -1, "00" * 32)
        self.rejects(-8, "blockhash must be of length 64", "getchaintxstats", None, "00")
        self.rejects(-1, "JSON integer out of range", "getchaintxstats", 2147483648)
        self.rejects(-3, None, "getchaintxstats", "1")
        # The stale block still has its own statistics.
        assert_equal(node.rpc.getblockstats(stale, ["blockhash"]), {"blockhash": stale})

    # -- help -----------------------------------------------------------------
    def check_help(self):
        self.log("help of the four commands")
        node = self.node
        assert_order(node.rpc.help("getblockstats"), [
            "getblockstats hash_or_height ( stats )",
            "Compute per block statistics for a given window. All amounts are in tovins.\nIt won't work for some heights with pruning.\n",
            "hash_or_height", "(string or numeric, required)", "stats", "(json array, optional, default=all values)",
            "\"height\"", "(string) Selected statistic", "\"time\"", "(string) Selected statistic",
            "\"avgfee\"", "\"avgfeerate\"", "(in tovins per virtual byte)", "\"feerate_percentiles\"",
            "The 10th percentile feerate", "The 90th percentile feerate", "\"utxo_size_inc\"", "\"utxo_increase_actual\"",
            "\"utxo_size_inc_actual\"", "Examples:",
            "getblockstats '\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"' '[\"minfeerate\",\"avgfeerate\"]'",
            "getblockstats 1000 '[\"minfeerate\",\"avgfeerate\"]'",
            "\"method\": \"getblockstats\", \"params\": [\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\", [\"minfeerate\",\"avgfeerate\"]]",
            "\"method\": \"getblockstats\", \"params\": [1000, [\"minfeerate\",\"avgfeerate\"]]"])
        assert_order(node.rpc.help("getchaintxstats"), [
            "getchaintxstats ( nblocks \"blockhash\" )",
            "Compute statistics about the total number and rate of transactions in the chain.\n",
            "nblocks", "(numeric, optional, default=one month)", "blockhash", "(string, optional, default=chain tip)",
            "\"time\"", "UNIX epoch time", "\"txcount\"", "It may be unknown when using assumeutxo.",
            "\"window_interval\"", "Only returned if \"window_block_count\" is > 0",
            "\"window_tx_count\"", "Only returned if \"window_block_count\" is > 0 and if txcount exists for the start and end of the window.",
            "\"txrate\"", "Only returned if \"window_interval\" is > 0 and if window_tx_count exists.",
            "Examples:", "> veltrix-cli getchaintxstats \n", "\"method\": \"getchaintxstats\", \"params\": [2016]"])
        assert_order(node.rpc.help("gettxout"), [
            "gettxout \"txid\" n ( include_mempool )",
            "Returns details about an unspent transaction output.\n",
            "txid", "(string, required) The transaction id", "n", "(numeric, required) vout number",
            "include_mempool", "(boolean, optional, default=true) Whether to include the mempool. Note that an unspent output that is spent in the mempool won't appear.",
            "If the UTXO was not found", "Otherwise", "\"bestblock\"", "The hash of the block at the tip of the chain",
            "\"confirmations\"", "The number of confirmations", "\"value\"", "The transaction value in VTR",
            "\"asm\"", "Disassembly of the output script", "\"desc\"", "Inferred descriptor for the output",
            "\"hex\"", "The raw output script bytes, hex-encoded", "\"type\"", "The type, eg pubkeyhash",
            "\"address\"", "The Veltrix address (only if a well-defined address exists)", "\"coinbase\"", "Coinbase or not",
            "Examples:", "\nGet unspent transactions\n", "> veltrix-cli listunspent \n", "\nView the details\n",
            "> veltrix-cli gettxout \"txid\" 1\n", "\nAs a JSON-RPC call\n", "\"method\": \"gettxout\", \"params\": [\"txid\", 1]"])
        text = node.rpc.help("gettxoutsetinfo")
        assert_order(text, [
            "gettxoutsetinfo ( \"hash_type\" hash_or_height use_index )",
            "Returns statistics about the unspent transaction output set.\nNote this call may take some time if you are not using coinstatsindex.\n",
            "hash_type", "(string, optional, default=\"hash_serialized_3\") Which UTXO set hash should be calculated. Options: 'hash_serialized_3' (the legacy algorithm), 'muhash', 'none'.",
            "hash_or_height", "(string or numeric, optional, default=the current best block) The block hash or height of the target height (only available with coinstatsindex).",
            "use_index", "(boolean, optional, default=true) Use coinstatsindex, if available.",
            "\"height\"", "The block height (index) of the returned statistics",
            "\"bestblock\"", "The hash of the block at which these statistics are calculated",
            "\"txouts\"", "The number of unspent transaction outputs",
            "\"bogosize\"", "Database-independent, meaningless metric indicating the UTXO set size",
            "\"hash_serialized_3\"", "The serialized hash (only present if 'hash_serialized_3' hash_type is chosen)",
            "\"muhash\"", "The serialized hash (only present if 'muhash' hash_type is chosen)",
            "\"transactions\"", "The number of transactions with unspent outputs (not available when coinstatsindex is used)",
            "\"disk_size\"", "The estimated size of the chainstate on disk (not available when coinstatsindex is used)",
            "\"total_amount\"", "The total amount of coins in the UTXO set",
            "\"total_unspendable_amount\"", "The total amount of coins permanently excluded from the UTXO set (only available if coinstatsindex is used)",
            "\"block_info\"", "Info on amounts in the block at this block height (only available if coinstatsindex is used)",
            "\"prevout_spent\"", "Total amount of all prevouts spent in this block",
            "\"coinbase\"", "Coinbase subsidy amount of this block",
            "\"new_outputs_ex_coinbase\"", "Total amount of new outputs created by this block",
            "\"unspendable\"", "Total amount of unspendable outputs created in this block",
            "\"unspendables\"", "Detailed view of the unspendable categories",
            "\"genesis_block\"", "The unspendable amount of the Genesis block subsidy",
            "\"bip30\"", "Transactions overridden by duplicates (no longer possible with BIP30)",
            "\"scripts\"", "Amounts sent to scripts that are unspendable (for example OP_RETURN outputs)",
            "\"unclaimed_rewards\"", "Fee rewards that miners did not claim in their coinbase transaction",
            "Examples:", "> veltrix-cli gettxoutsetinfo \n", "> veltrix-cli gettxoutsetinfo \"none\"\n",
            "> veltrix-cli gettxoutsetinfo \"none\" 1000\n",
            "> veltrix-cli gettxoutsetinfo \"none\" '\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"'\n",
            "> veltrix-cli -named gettxoutsetinfo hash_type='muhash' use_index='false'\n",
            "\"params\": []", "\"params\": [\"none\"]", "\"params\": [\"none\", 1000]",
            "\"params\": [\"none\", \"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"]"])


if __name__ == "__main__":
    BlockchainStatsTest().main()
