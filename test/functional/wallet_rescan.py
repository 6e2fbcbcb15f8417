#!/usr/bin/env python3
"""rescanblockchain and abortrescan over JSON-RPC: history that lies before
an import's timestamp is found by a scan and then reads as in a wallet that
followed the chain (also with a block filter index), the height table and
its errors, the locked-wallet refusal before the heights are read, and
abortrescan with no scan."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import mine
from framework.keys import p2pkh_address, pubkey, secret
from framework.test_framework import FunctionalTest, assert_equal, assert_rpc_error
from framework.util import background, wait_until
from framework.wallets import history

DAY = 24 * 3600


def watch_requests(descriptors, timestamp):
    return [{"desc": d["desc"], "timestamp": timestamp, "active": d["active"], "internal": d["internal"],
             "range": d["range"], "next_index": d["next_index"]} for d in descriptors]


class WalletRescanTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-fallbackfee=0.0002"])
        self.node = node
        rpc = node.rpc
        now = rpc.getblockheader(rpc.getbestblockhash())["time"]
        rpc.setmocktime(now)
        rpc.createwallet("w")
        w = node.wallet("w")
        addr = w.getnewaddress("mine")
        # A watch-only wallet that sees the history as it happens.
        descriptors = [d for d in w.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
        self.descriptors = descriptors
        rpc.createwallet("follower", True, True)
        follower = node.wallet("follower")
        assert all(r["success"] for r in follower.importdescriptors(watch_requests(descriptors, "now")))
        follower.setlabel(addr, "mine")

        rpc.generatetoaddress(101, addr)
        sink = p2pkh_address(pubkey(secret(51)))
        for amount in (1, 2, 3):
            w.sendtoaddress(sink, amount)
            w.sendtoaddress(addr, amount)
            rpc.generatetoaddress(1, addr)
        # "now" of an import is the tip's median time: move it two days on.
        for i in range(12):
            rpc.setmocktime(now + 2 * DAY + i)
            mine(node, 1)
        self.tip = rpc.getblockcount()

        self.log("an import dated now finds nothing; rescanblockchain finds the earlier history")
        self.check_found_by_scan("late", history(follower), addr)

        self.log("the height table")
        late = node.wallet("late")
        assert_equal(late.rescanblockchain(self.tip), {"start_height": self.tip, "stop_height": self.tip})
        assert_equal(late.rescanblockchain(5, 5), {"start_height": 5, "stop_height": 5})
        assert_rpc_error(-8, "stop_height must be greater than start_height", late.rescanblockchain, 6, 5)
        assert_rpc_error(-8, "Invalid start_height", late.rescanblockchain, -1)
        assert_rpc_error(-8, "Invalid start_height", late.rescanblockchain, self.tip + 1)
        assert_rpc_error(-8, "Invalid stop_height", late.rescanblockchain, 0, self.tip + 1)
        assert_equal(late.abortrescan(), False)
        assert_equal(late.getwalletinfo()["scanning"], False)

        # What a running scan refuses, and abortrescan's answers during one,
        # are checked in-process on a held reservation: a scan over this
        # chain can end before a probe over RPC gets its answer.

        self.log("a locked wallet is refused before the heights are read")
        w.encryptwallet("pass")
        assert_rpc_error(-13, "Error: Please enter the wallet passphrase with walletpassphrase first.",
                         w.rescanblockchain, -1)
        w.walletpassphrase("pass", 60)
        assert_equal(w.rescanblockchain(0, 3), {"start_height": 0, "stop_height": 3})
        w.walletlock()

        with open(node.debug_log, "rb") as log:
            text = log.read()
        # The public forms may be logged, never an extended private key.
        assert b"tprv" not in text

        self.log("the same with a block filter index")
        node.stop()
        node.start(["-blockfilterindex=1"]).wait_for_rpc()
        rpc.setmocktime(now + 2 * DAY + 12)
        wait_until(lambda: rpc.getindexinfo().get("basic block filter index", {}).get("synced"),
                   what="the block filter index")
        rpc.loadwallet("follower")
        self.check_found_by_scan("filtered", history(node.wallet("follower")), addr)
        with open(node.debug_log, "rb") as log:
            assert b"fast variant using block filters" in log.read()

        self.log("SIGKILL in the middle of a scan: the wallet loads again and a new scan finds the same history")
        expected = history(node.wallet("follower"))
        rpc.loadwallet("late")
        worker, outcome = background(lambda: node.wallet("late").rescanblockchain())
        # The kill lands in the scan or, on a fast disk, just after it.
        wait_until(lambda: node.wallet("late").getwalletinfo()["scanning"] is not False or outcome,
                   what="the scan to start")
        node.kill()
        worker.join(60)
        self.log("killed %s" % ("after the scan" if "result" in outcome else "during the scan"))
        node.start().wait_for_rpc()
        rpc.setmocktime(now + 2 * DAY + 12)
        rpc.loadwallet("late")
        late = node.wallet("late")
        assert_equal(late.rescanblockchain(), {"start_height": 0, "stop_height": self.tip})
        got = history(late)
        assert_equal(([e for e in expected if e not in got], [e for e in got if e not in expected]), ([], []))

    def check_found_by_scan(self, name, expected, addr):
        rpc = self.node.rpc
        rpc.createwallet(name, True, True)
        wallet = self.node.wallet(name)
        assert all(r["success"] for r in wallet.importdescriptors(watch_requests(self.descriptors, "now")))
        wallet.setlabel(addr, "mine")
        assert_equal(wallet.listtransactions(), [])
        assert_equal(wallet.rescanblockchain(), {"start_height": 0, "stop_height": self.tip})
        got = history(wallet)
        missing = [e for e in expected if e not in got]
        extra = [e for e in got if e not in expected]
        assert_equal((missing, extra), ([], []))


if __name__ == "__main__":
    WalletRescanTest().main()
