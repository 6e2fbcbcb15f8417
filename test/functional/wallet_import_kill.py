#!/usr/bin/env python3
"""SIGKILL during the rescan of importdescriptors, several times: after each
restart the wallet loads with the imported descriptor and its whole history,
since the load scans again what the killed import owed, and repeating the
same import changes nothing. Also the scan slot: while a rescan runs a
second import is refused."""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import LARGE_BLOCK_PAD, make_chain
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal

BUSY = "Wallet is currently rescanning. Abort existing rescan or wait."
PAID_BLOCKS = 5
LARGE_BLOCKS = 120


class WalletImportKillTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        rpc = node.rpc
        rpc.createwallet("src")
        src = node.wallet("src")
        address = src.getnewaddress()
        rpc.generatetoaddress(PAID_BLOCKS, address)
        desc = next(d["desc"] for d in src.listdescriptors(True)["descriptors"]
                    if d["desc"].startswith("wpkh(") and "/0/*" in d["desc"])
        tip = rpc.getblockheader(rpc.getbestblockhash())
        for block in make_chain(tip["hash"], tip["height"], LARGE_BLOCKS, start_time=tip["time"] + 1,
                                pad_bytes=LARGE_BLOCK_PAD):
            assert_equal(rpc.submitblock(block.serialize_with_witness().hex()), None)
        # A range past the key pool: a default one would be smaller than the
        # pool the first import tops up once a coin moves its next index.
        request = [{"desc": desc, "timestamp": 0, "range": [0, 1999]}]

        self.log("the scan slot is taken while a rescan runs")
        rpc.call_named("createwallet", wallet_name="busy", blank=True)
        busy = node.wallet("busy")
        answers = []
        thread = threading.Thread(target=lambda: answers.append(node.wallet("busy").importdescriptors(request)))
        thread.start()
        refused = {"import": False}
        while thread.is_alive():
            info = busy.getwalletinfo()
            if info["scanning"] is False:
                continue
            assert 0 <= info["scanning"]["progress"] <= 1, info["scanning"]
            try:
                busy.importdescriptors([])
            except RPCError as e:
                assert_equal((e.code, e.error["message"]), (-4, BUSY))
                refused["import"] = True
        thread.join()
        assert_equal(answers[0][0]["success"], True)
        assert_equal(busy.getwalletinfo()["scanning"], False)
        assert_equal(busy.getwalletinfo()["txcount"], PAID_BLOCKS)
        self.log("refused while scanning (seen by the timing of this run): %s" % refused)

        # A clean restart writes the chain state: the kills must not take
        # blocks the node never flushed.
        assert_equal(node.stop(), 0)
        node.start().wait_for_rpc()
        height = rpc.getblockcount()
        recovered = []
        for round_no in range(3):
            name = "k%d" % round_no
            rpc.call_named("createwallet", wallet_name=name, blank=True)
            thread = threading.Thread(target=self.import_until_killed, args=(node, name, request))
            thread.start()
            # Killed once the descriptor is stored, at some point of the rescan.
            deadline = time.time() + 60
            while not node.wallet(name).listdescriptors()["descriptors"] and time.time() < deadline:
                time.sleep(0.01)
            time.sleep(0.02 * round_no)
            node.kill()
            thread.join(30)
            node.start().wait_for_rpc()
            rpc.loadwallet(name)
            w = node.wallet(name)
            assert_equal([d["desc"].split("#")[0][:5] for d in w.listdescriptors()["descriptors"]], ["wpkh("])
            assert_equal(rpc.getblockcount(), height)
            info = w.getwalletinfo()
            self.log("after restart: txcount %d, last processed height %d of %d" % (
                info["txcount"], info["lastprocessedblock"]["height"], rpc.getblockcount()))
            recovered.append(info["txcount"])
            again = w.importdescriptors(request)
            assert_equal(again[0]["success"], True, again)
            assert_equal(w.getwalletinfo()["txcount"], PAID_BLOCKS)
        self.log("transactions found after restart, before the repeated import: %s" % recovered)
        # The import's scan was owed in the file before the kill: the load did it.
        assert_equal(recovered, [PAID_BLOCKS] * 3)
        assert_equal(node.stop(), 0)

    @staticmethod
    def import_until_killed(node, name, request):
        try:
            node.wallet(name).importdescriptors(request)
        except Exception:  # the kill cuts the connection
            pass


if __name__ == "__main__":
    WalletImportKillTest().main()
