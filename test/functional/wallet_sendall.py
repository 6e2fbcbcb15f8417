#!/usr/bin/env python3
"""sendall against real nodes: the split of what is left over the
recipients without an amount, the coins a sweep takes and leaves, its error
table, the in-memory locks, and a sweep shown by simulaterawtransaction
before it is committed."""

import os
import sys
import time
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import mine
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_rpc_error

COIN = 100000000
LONG_LOW = ("Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding "
            "uneconomic UTXOs with 'send_max' option.")
SHORT_LOW = "Total value of UTXO pool too low to pay for transaction, try using lower feerate."


def D(value):
    return Decimal(str(value))


def tov(value):
    return int(D(value) * COIN)


class WalletSendallTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-fallbackfee=0.0002", "-txindex"])
        self.node = node
        rpc = node.rpc
        rpc.createwallet("w")
        rpc.createwallet("other")
        self.w = node.wallet("w")
        self.other = node.wallet("other")
        rpc.generatetoaddress(20, self.w.getnewaddress())
        mine(node, 101)
        self.count = 0

        self.split()
        self.amount_errors()
        self.uneconomic()
        self.named_inputs()
        self.coins_taken()
        self.locks()
        self.simulated_sweep()
        self.node_limits()

    def funded(self, *amounts, confirm=True, **flags):
        """A new wallet holding one output per amount."""
        self.count += 1
        name = "s%d" % self.count
        self.node.rpc.call_named("createwallet", wallet_name=name, **flags)
        wallet = self.node.wallet(name)
        if amounts:
            self.w.send([{wallet.getnewaddress(): a} for a in amounts])
        if confirm:
            self.node.rpc.generatetoaddress(1, self.w.getnewaddress())
        return wallet

    def decoded(self, result):
        return self.node.rpc.decoderawtransaction(result["hex"])

    def split(self):
        self.log("three recipients without an amount: the first in output order gets the rest of the division")
        wallet = self.funded(1, 2)
        a, b, c = (self.other.getnewaddress() for _ in range(3))
        fixed = self.other.getnewaddress()
        tx = self.decoded(wallet.sendall([a, {fixed: 0.5}, b, c], None, None, None, {"add_to_wallet": False}))
        values = [tov(o["value"]) for o in tx["vout"]]
        assert_equal([o["scriptPubKey"]["address"] for o in tx["vout"]], [a, fixed, b, c])
        assert_equal(values[1], tov(0.5))
        open_sum = values[0] + values[2] + values[3]
        assert_equal(values[2], open_sum // 3)
        assert_equal(values[3], open_sum // 3)
        assert_equal(values[0], open_sum // 3 + open_sum % 3)
        assert_equal(len(tx["vin"]), 2)
        fee = 3 * COIN - sum(values)
        assert_equal(fee, tx["vsize"] * 20, "fallback rate of 20 tov/vB")

        self.log("an upper-case bech32 recipient without an amount receives the remainder")
        tx = self.decoded(wallet.sendall([a.upper()], None, None, None, {"add_to_wallet": False}))
        assert_equal([o["scriptPubKey"]["address"] for o in tx["vout"]], [a])
        assert_equal(tov(tx["vout"][0]["value"]), 3 * COIN - tx["vsize"] * 20)

    def amount_errors(self):
        self.log("recipient and amount errors")
        wallet = self.funded(1)
        a, b = self.other.getnewaddress(), self.other.getnewaddress()
        cases = [
            ([[{a: 0}, b]], -8, "Specified output amount to %s is below dust threshold." % a),
            ([[{a: 1}, b]], -6, "Insufficient funds for fees after creating specified outputs."),
            ([[{a: 1.5}, b]], -6, "Assigned more value to outputs than available funds."),
            ([[{a: 0.5}]], -8, "Must provide at least one address without a specified amount"),
            ([[a, a]], -8, "Invalid parameter, duplicated address: " + a),
            ([[a], None, None, 0.5], -8,
             "Fee rate (0.500 tov/vB) is lower than the minimum fee rate setting (1.000 tov/vB)"),
            ([[a], 6, None, None, {"estimate_mode": "economical"}], -8,
             "Pass conf_target and estimate_mode either as arguments or in the options object, but not both"),
            ([[a], None, None, 2, {"fee_rate": 2}], -8,
             "Pass the fee_rate either as an argument, or in the options object, but not both"),
            ([[a], None, None, None, {"feeRate": 0.0001}], -8, "Use fee_rate (tov/vB) instead of feeRate"),
            ([[a], None, None, None, {"minconf": -1}], -8, "Invalid minconf (minconf cannot be negative): -1"),
            ([[a], None, None, None, {"minconf": 2, "maxconf": 1}], -8, "maxconf can't be lower than minconf: 1 < 2"),
            ([[a], None, None, None, {"version": 4}], -8, "Invalid parameter, version out of range(1~3)"),
            ([["notanaddress"]], -5, "Invalid Veltrix address: notanaddress"),
        ]
        before = wallet.getwalletinfo()["txcount"], sorted(self.node.rpc.getrawmempool())
        for params, code, message in cases:
            assert_rpc_error(code, message, wallet.sendall, *params)
        assert_equal((wallet.getwalletinfo()["txcount"], sorted(self.node.rpc.getrawmempool())), before)
        assert_rpc_error(-3, None, wallet.sendall, {a: 1})

    def uneconomic(self):
        self.log("outputs worth less than their spending fee: the long -6 text, with send_max the short one")
        wallet = self.funded(0.000005, 0.000005, 0.000005)
        dest = self.other.getnewaddress()
        assert_rpc_error(-6, LONG_LOW, wallet.sendall, [dest], None, None, 10)
        assert_rpc_error(-6, SHORT_LOW, wallet.sendall, [dest], None, None, 10, {"send_max": True})
        self.log("send_max leaves out only the outputs that cannot pay for themselves")
        self.w.sendtoaddress(wallet.getnewaddress(), 1)
        self.node.rpc.generatetoaddress(1, self.w.getnewaddress())
        tx = self.decoded(wallet.sendall([dest], None, None, 10, {"send_max": True, "add_to_wallet": False}))
        assert_equal(len(tx["vin"]), 1)

    def wallet_outpoints(self, wallet, txid):
        tx = self.node.rpc.getrawtransaction(txid, True)
        mine = []
        for out in tx["vout"]:
            if wallet.getaddressinfo(out["scriptPubKey"]["address"])["ismine"]:
                mine.append((txid, out["n"], D(out["value"])))
        return mine

    def named_inputs(self):
        rpc = self.node.rpc
        self.log("named inputs: combined with minconf, maxconf or send_max; spent, foreign, version 3 mixes")
        wallet = self.funded()
        txid = self.w.sendtoaddress(wallet.getnewaddress(), 1)
        rpc.generatetoaddress(1, self.w.getnewaddress())
        coin = self.wallet_outpoints(wallet, txid)[0]
        inputs = [{"txid": coin[0], "vout": coin[1]}]
        dest = self.other.getnewaddress()
        assert_rpc_error(-8, "Cannot combine minconf or maxconf with specific inputs.", wallet.sendall, [dest],
                         None, None, None, {"inputs": inputs, "minconf": 0})
        assert_rpc_error(-8, "Cannot combine minconf or maxconf with specific inputs.", wallet.sendall, [dest],
                         None, None, None, {"inputs": inputs, "maxconf": 10})
        assert_rpc_error(-8, "Cannot combine send_max with specific inputs.", wallet.sendall, [dest], None, None,
                         None, {"inputs": inputs, "send_max": False, "minconf": 0})
        foreign = self.wallet_outpoints(self.other, self.w.sendtoaddress(self.other.getnewaddress(), 1))[0]
        assert_rpc_error(-8, "Input not found. UTXO (%s:%d) is not part of wallet." % foreign[:2], wallet.sendall,
                         [dest], None, None, None, {"inputs": [{"txid": foreign[0], "vout": foreign[1]}]})
        assert_rpc_error(-8, "Input not found. UTXO (%s:%d) is not part of wallet." % (coin[0], 7), wallet.sendall,
                         [dest], None, None, None, {"inputs": [{"txid": coin[0], "vout": 7}]})

        # Unconfirmed outputs of a version 2 and a version 3 transaction of the wallet's own.
        v2 = wallet.send({wallet.getnewaddress(): 0.3}, None, None, None, {"change_position": 1})["txid"]
        own2 = (v2, 0)
        assert_rpc_error(-8, "Can't spend unconfirmed version 2 pre-selected input with a version 3 tx",
                         wallet.sendall, [dest], None, None, None,
                         {"inputs": [{"txid": own2[0], "vout": own2[1]}], "version": 3})
        assert_rpc_error(-8, "Input not available. UTXO (%s:%d) was already spent." % coin[:2], wallet.sendall,
                         [dest], None, None, None, {"inputs": inputs})
        rpc.generatetoaddress(1, self.w.getnewaddress())
        own3 = wallet.send([{wallet.getnewaddress(): 0.01} for _ in range(20)], None, None, None,
                           {"change_position": 20}, 3)["txid"]
        assert_rpc_error(-8, "Can't spend unconfirmed version 3 pre-selected input with a version 2 tx",
                         wallet.sendall, [dest], None, None, None, {"inputs": [{"txid": own3, "vout": 0}]})
        self.log("a version 3 sweep spending unconfirmed outputs stays under 4000 weight units")
        assert_rpc_error(-4, "Transaction too large.", wallet.sendall, [dest], None, None, None, {"version": 3})
        tx = self.decoded(wallet.sendall([dest], None, None, None,
                                         {"version": 3, "add_to_wallet": False,
                                          "inputs": [{"txid": own3, "vout": n} for n in range(3)]}))
        assert_equal(tx["version"], 3)

    def coins_taken(self):
        rpc = self.node.rpc
        self.log("replaceable false: final sequences and lock time 0; replaceable: the anti-fee-sniping lock time")
        wallet = self.funded(1, 1)
        dest = self.other.getnewaddress()
        tx = self.decoded(wallet.sendall([dest], None, None, None, {"replaceable": False, "add_to_wallet": False}))
        assert_equal([i["sequence"] for i in tx["vin"]], [0xffffffff, 0xffffffff])
        assert_equal(tx["locktime"], 0)
        tip = rpc.getblockcount()
        tx = self.decoded(wallet.sendall([dest], None, None, None, {"add_to_wallet": False}))
        assert_equal([i["sequence"] for i in tx["vin"]], [0xfffffffd, 0xfffffffd])
        assert tip - 99 <= tx["locktime"] <= tip, tx["locktime"]

        self.log("locked outputs and unconfirmed foreign outputs stay unspent")
        held = wallet.send({self.other.getnewaddress(): 0.1}, None, None, None,
                           {"add_to_wallet": False, "lock_unspents": True})
        locked = {(i["txid"], i["vout"]) for i in self.decoded(held)["vin"]}
        assert_equal(len(locked), 1)
        self.w.sendtoaddress(wallet.getnewaddress(), 0.5)
        tx = self.decoded(wallet.sendall([dest], None, None, None, {"add_to_wallet": False}))
        spent = {(i["txid"], i["vout"]) for i in tx["vin"]}
        assert_equal(len(spent), 1)
        assert not spent & locked

        self.log("the avoid-reuse flag keeps coins of a reused address out")
        reuse = self.funded(avoid_reuse=True)
        addr = reuse.getnewaddress()
        self.w.sendtoaddress(addr, 1)
        rpc.generatetoaddress(1, self.w.getnewaddress())
        reuse.sendtoaddress(self.other.getnewaddress(), 0.1)
        rpc.generatetoaddress(1, self.w.getnewaddress())
        dirty = self.wallet_outpoints(reuse, self.w.sendtoaddress(addr, 2))[0]
        rpc.generatetoaddress(1, self.w.getnewaddress())
        tx = self.decoded(reuse.sendall([dest], None, None, None, {"add_to_wallet": False}))
        spent = {(i["txid"], i["vout"]) for i in tx["vin"]}
        assert_equal(len(spent), 1)
        assert_not_in(dirty[:2], spent)

    def locks(self):
        self.log("lock_unspents locks the inputs in memory only")
        wallet = self.funded(1, 1)
        name = "s%d" % self.count
        dest = self.other.getnewaddress()
        assert_rpc_error(-3, None, wallet.sendall, [dest], None, None, None, {"add_to_wallet": 1, "lock_unspents": True})
        assert_rpc_error(-3, None, wallet.sendall, [dest], None, None, None, {"psbt": "yes", "lock_unspents": True})
        assert_equal(len(self.decoded(wallet.sendall([dest], None, None, None, {"add_to_wallet": False}))["vin"]), 2)
        wallet.sendall([dest], None, None, None, {"add_to_wallet": False, "lock_unspents": True})
        assert_rpc_error(-6, LONG_LOW, wallet.sendall, [dest])
        self.node.rpc.unloadwallet(name)
        self.node.rpc.loadwallet(name)
        tx = self.decoded(wallet.sendall([dest], None, None, None, {"add_to_wallet": False}))
        assert_equal(len(tx["vin"]), 2)

    def simulated_sweep(self):
        rpc = self.node.rpc
        self.log("a sweep built without committing: simulaterawtransaction shows the whole value going out")
        wallet = self.funded(1, 0.25)
        before = wallet.getwalletinfo()["txcount"], sorted(rpc.getrawmempool())
        result = wallet.sendall([self.other.getnewaddress()], None, None, None, {"add_to_wallet": False})
        assert_equal((wallet.getwalletinfo()["txcount"], sorted(rpc.getrawmempool())), before)
        assert_equal(sorted(result), ["complete", "hex", "psbt", "txid"])
        assert_equal(D(wallet.simulaterawtransaction([result["hex"]])["balance_change"]), D("-1.25"))
        assert_equal(rpc.sendrawtransaction(result["hex"]), result["txid"])
        rpc.generatetoaddress(1, self.w.getnewaddress())
        groups = wallet.listaddressgroupings()
        assert groups
        for group in groups:
            for entry in group:
                assert_equal(D(entry[1]), D(0), str(entry))

        self.log("a committed sweep: txid and complete, the transaction in the mempool")
        wallet = self.funded(1)
        result = wallet.sendall([self.other.getnewaddress()])
        assert_equal(sorted(result), ["complete", "txid"])
        assert_in(result["txid"], rpc.getrawmempool())

    def node_limits(self):
        self.log("-fallbackfee=0 without estimates, and a fee above -maxtxfee")
        node = self.add_node()
        node.start(["-fallbackfee=0", "-maxtxfee=0.0001"]).wait_for_rpc()
        node.rpc.createwallet("n")
        wallet = node.wallet("n")
        node.rpc.generatetoaddress(101, wallet.getnewaddress())
        dest = wallet.getnewaddress()
        assert_rpc_error(-4, "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable "
                         "-fallbackfee.", wallet.sendall, [dest])
        assert_rpc_error(-4, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)", wallet.sendall,
                         [dest], None, None, 200)

        self.log("a coin the wallet cannot size")
        other = node.wallet("n")
        node.rpc.createwallet("addr_only", True, True)
        watch = node.wallet("addr_only")
        target = other.getnewaddress()
        desc = node.rpc.getdescriptorinfo("addr(%s)" % target)["descriptor"]
        assert watch.importdescriptors([{"desc": desc, "timestamp": "now"}])[0]["success"]
        other.sendall([target], None, None, 2, {"inputs": [self.first_coinbase(node)]})
        node.rpc.generatetoaddress(1, dest)
        assert_rpc_error(-4, "Unable to determine the size of the transaction, the wallet contains unsolvable "
                         "descriptors", watch.sendall, [dest], None, None, 2)

        self.log("a node in initial block download leaves the lock time at 0")
        node.stop()
        node.start(["-fallbackfee=0", "-wallet=n", "-mocktime=%d" % (int(time.time()) + 30 * 86400)]).wait_for_rpc()
        assert node.rpc.getblockchaininfo()["initialblockdownload"]
        hexed = node.wallet("n").send({dest: 1}, None, None, 2, {"add_to_wallet": False})["hex"]
        assert_equal(node.rpc.decoderawtransaction(hexed)["locktime"], 0)
        node.stop()

    def first_coinbase(self, node):
        block = node.rpc.getblock(node.rpc.getblockhash(1))
        return {"txid": block["tx"][0], "vout": 0}


if __name__ == "__main__":
    WalletSendallTest().main()
