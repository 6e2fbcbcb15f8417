#!/usr/bin/env python3
"""abandontransaction over JSON-RPC: a parent and its child that left the
mempool (a restart with -persistmempool=0 -walletbroadcast=0) are abandoned
together, the coin the parent spent is spendable again and a new payment
spends it, the mark survives SIGKILL right after the reply, and the
refusals for transactions in the mempool, in a block or conflicted by one;
then a scan over a block damaged in its file fails."""

import json
import os
import sys
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import p2pkh_address, pubkey, secret
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal, assert_rpc_error

NOT_ELIGIBLE = "Transaction not eligible for abandonment"
QUIET = ["-fallbackfee=0.0002", "-persistmempool=0", "-walletbroadcast=0", "-blocksxor=0"]


def member_names(client, method, *params):
    """The members of a reply object in the order of the reply text."""
    status, raw = client.post(client.path, json.dumps({"id": 1, "method": method, "params": list(params)}))
    reply = dict(json.loads(raw, object_pairs_hook=lambda pairs: pairs))
    if reply.get("error"):
        raise RPCError(dict(reply["error"]), status)
    return [k for k, _ in reply["result"]]


def holdings(wallet):
    """What the wallet can spend, summed over its address groupings."""
    return sum((Decimal(str(entry[1])) for group in wallet.listaddressgroupings() for entry in group), Decimal(0))


class WalletAbandonTest(FunctionalTest):
    def run_test(self):
        # Plain block files, so that one block can be damaged in place.
        node = self.start_node(["-fallbackfee=0.0002", "-blocksxor=0"])
        rpc = node.rpc
        rpc.createwallet("w")
        w = node.wallet("w")
        addr = w.getnewaddress()
        rpc.generatetoaddress(101, addr)
        sink = p2pkh_address(pubkey(secret(61)))

        parent = w.sendtoaddress(sink, 1)
        parent_tx = w.gettransaction(parent, False, True)
        coin = parent_tx["decoded"]["vin"][0]
        change = [o for o in parent_tx["decoded"]["vout"] if o.get("ischange")][0]
        raw = rpc.createrawtransaction([{"txid": parent, "vout": change["n"]}],
                                       [{sink: str(Decimal(str(change["value"])) - Decimal("0.001"))}])
        child = rpc.sendrawtransaction(w.signrawtransactionwithwallet(raw)["hex"])
        assert_equal(sorted(rpc.getrawmempool()), sorted([parent, child]))

        self.log("in the mempool: not eligible")
        assert_rpc_error(-5, NOT_ELIGIBLE, w.abandontransaction, parent)

        self.log("after a restart without the mempool both are abandoned by one call")
        node.stop()
        node.start(QUIET).wait_for_rpc()
        rpc.loadwallet("w")
        assert_equal(rpc.getrawmempool(), [])
        shape = ["amount", "fee", "confirmations", "trusted", "txid", "wtxid", "walletconflicts", "mempoolconflicts",
                 "time", "timereceived", "bip125-replaceable", "details", "hex", "lastprocessedblock"]
        assert_equal(member_names(w, "gettransaction", parent), shape)
        assert_equal(w.gettransaction(parent)["trusted"], False)
        before = holdings(w)
        assert_equal(w.abandontransaction(parent), None)
        node.kill()
        node.start(QUIET).wait_for_rpc()
        rpc.loadwallet("w")
        assert_equal(member_names(w, "gettransaction", parent), shape)
        for txid in (parent, child):
            tx = w.gettransaction(txid)
            assert all(d["abandoned"] for d in tx["details"]), tx
            assert_equal(tx["trusted"], False)
        coin_value = Decimal(str(w.gettransaction(coin["txid"])["details"][0]["amount"]))
        assert_equal(holdings(w) - before, coin_value)

        self.log("abandoning again changes nothing")
        assert_equal(w.abandontransaction(parent), None)
        assert_equal(holdings(w) - before, coin_value)

        self.log("a new payment spends the freed coin and confirms; the parent is then conflicted")
        raw = rpc.createrawtransaction([{"txid": coin["txid"], "vout": coin["vout"]}],
                                       [{sink: str(coin_value - Decimal("0.001"))}])
        again = rpc.sendrawtransaction(w.signrawtransactionwithwallet(raw)["hex"])
        block = rpc.generatetoaddress(1, addr)[0]
        assert_equal(w.gettransaction(again)["blockhash"], block)
        assert_equal(w.gettransaction(parent)["confirmations"], -1)

        self.log("refusals")
        assert_rpc_error(-5, NOT_ELIGIBLE, w.abandontransaction, again)
        assert_rpc_error(-5, NOT_ELIGIBLE, w.abandontransaction, parent)
        assert_rpc_error(-5, "Invalid or non-wallet transaction id", w.abandontransaction, "11" * 32)
        assert_rpc_error(-8, "txid must be of length 64 (not 3, for 'abc')", w.abandontransaction, "abc")
        assert_rpc_error(-8, "txid must be hexadecimal string (not '%s')" % ("z" * 64), w.abandontransaction, "z" * 64)
        assert_equal(w.gettransaction(again)["confirmations"], 1)

        self.log("a block damaged in its file, below the start-up check, fails a scan")
        damaged = rpc.getblockhash(10)
        raw = bytes.fromhex(rpc.getblock(damaged, 0))
        with open(node.path("blocks", "blk00000.dat"), "r+b") as f:
            at = f.read().find(raw)
            assert at > 0
            f.seek(at + 40)  # inside the merkle root
            f.write(bytes([raw[40] ^ 0xFF]))
        before = (w.listtransactions("*", 100000), w.getbalances(), w.listunspent(0), w.listlockunspent())
        assert_rpc_error(-1, "Rescan failed. Potentially corrupted data files: the wallet scans again from block 10 "
                         "when it is next loaded.", w.rescanblockchain)
        assert_equal((w.listtransactions("*", 100000), w.getbalances(), w.listunspent(0), w.listlockunspent()), before)
        assert_equal(w.rescanblockchain(11), {"start_height": 11, "stop_height": rpc.getblockcount()})


if __name__ == "__main__":
    WalletAbandonTest().main()
