#!/usr/bin/env python3
"""A wallet whose own file system is full is paid, once through the mempool
and once in a block mined without the mempool. Each time the node stops by
itself with exit status 1 and an error naming the wallet and the write that
failed, not an abort; after the space is freed a restart finds the chain at
the height it had, the block included, and the wallet finds its payment,
since its best-block record never moved past what it could not record.
Needs root to mount tmpfs; skipped otherwise."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.disk import MiB, Mounts, fill, unfill
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in
from framework.util import wait_until

WALLETS = ["-wallet=w", "-wallet=wf"]


class WalletFullDiskTest(FunctionalTest):
    def run_test(self):
        mounts = Mounts()
        try:
            mounts.require(self)
            # Blocks only at shutdown: an abort would lose them all.
            node = self.add_node(["-fallbackfee=0.0002", "-dbcache=64"])
            full = node.path("wallets", "wf")
            assert mounts.mount(full, 8 * MiB) is None
            node.start().wait_for_rpc()
            node.rpc.createwallet("w")
            node.rpc.createwallet("wf")
            w = node.wallet("w")
            node.rpc.generatetoaddress(110, w.getnewaddress())

            self.log("paid through the mempool")
            addr = node.wallet("wf").getnewaddress()
            txid = self.pay_full_wallet(node, full, lambda: w.sendtoaddress(addr, 1), "a mempool transaction")
            assert_equal(node.rpc.getblockcount(), 110)
            wait_until(lambda: txid in self.txids(node.wallet("wf")), 60, what="the payment in wf")
            assert_equal(node.wallet("wf").getbalances()["mine"]["untrusted_pending"], 1)

            self.log("paid in a block that skips the mempool")
            mined = {}

            def mine_payment():
                hex_tx = w.send({addr: 2}, None, "unset", None, {"add_to_wallet": False})["hex"]
                tx_id = node.rpc.decoderawtransaction(hex_tx)["txid"]
                try:
                    mined["hash"] = node.rpc.generateblock(w.getnewaddress(), [hex_tx])["hash"]
                except (RPCError, OSError):
                    pass  # the node may already be stopping
                return tx_id

            addr = node.wallet("wf").getnewaddress()
            txid = self.pay_full_wallet(node, full, mine_payment, "a connected block")
            assert_equal(node.rpc.getblockcount(), 111)
            block = node.rpc.getblockhash(111)
            assert_equal(mined.get("hash", block), block)
            entry = node.wallet("wf").gettransaction(txid)
            assert_equal(entry["blockhash"], block)
            assert_equal(entry["confirmations"], 1)
            assert_equal(node.stop(), 0)
        finally:
            for node in self.nodes:
                node.kill()
            mounts.remove_all()

    @staticmethod
    def txids(wallet):
        return [t["txid"] for t in wallet.listtransactions("*", 100)]

    def pay_full_wallet(self, node, full, pay, what):
        fill(full)
        start = node.log_size()
        txid = pay()
        status = node.wait_for_exit(120)
        log = node.read_log(start)
        err = node.read_stderr()
        assert_equal(status, 1, "exit status (a negative one is a signal)")
        assert_not_in("EXCEPTION", log + err)
        assert_in("Wallet [wf] could not record %s: " % what, log)
        assert_in("Wallet [wf] could not record %s: " % what, err)
        # The write that failed: the key pool's top-up for the paid address.
        assert_in("Cannot commit changes for wallet [wf]", err)
        assert_in("Shutdown done", log)
        self.log("  stopped with status 1: %s" % [line for line in log.splitlines() if "could not record" in line][0])
        unfill(full)
        start = node.log_size()
        node.start(WALLETS).wait_for_rpc()
        node.wait_for_log("init message: Done loading", 60, start)
        wait_until(lambda: node.rpc.getmempoolinfo()["loaded"], 60, what="the mempool's load")
        return txid


if __name__ == "__main__":
    WalletFullDiskTest().main()
