#!/usr/bin/env python3
"""SIGKILL of the node during a stream of sends, several times in one run:
after each restart every txid returned before the kill is known to the
wallet with its inputs spent, later sends never spend those inputs again,
and the wallet file passes SQLite's integrity check."""

import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal
from framework.wallets import inputs_of, integrity, start_paying_wallets

KILLS = 4
ARGS = ["-fallbackfee=0.0002", "-wallet=w", "-wallet=other"]


class WalletSendCrashTest(FunctionalTest):
    def run_test(self):
        node = start_paying_wallets(self, 50)
        rng = random.Random(int(os.environ.get("WALLET_SEND_CRASH_SEED", "5656")))
        spent, reused = set(), []
        outcomes = []
        expected = [0]

        def check_returned():
            # Every send that returned is in the wallet (one more may have
            # committed without its reply); no record is half written.
            count = node.wallet("w").getwalletinfo()["txcount"]
            assert expected[0] <= count <= expected[0] + 1, (count, expected[0])
            expected[0] = count
            node.rpc.generatetoaddress(1, node.wallet("w").getnewaddress())
            expected[0] += 1

        node.start(ARGS).wait_for_rpc()
        expected[0] = node.wallet("w").getwalletinfo()["txcount"]
        node.stop()
        for k in range(KILLS):
            node.start(ARGS).wait_for_rpc()
            node.wait_for_log("init message: Done loading", 60)
            check_returned()
            w, dest = node.wallet("w"), node.wallet("other").getnewaddress()
            got = []

            def sender():
                # Few enough that no unconfirmed chain reaches the relay limit.
                while len(got) < 8:
                    try:
                        txid = w.sendtoaddress(dest, 0.001)
                        got.append(txid)
                        inputs = inputs_of(node, txid)
                    except Exception:  # the connection dropping mid-call
                        return
                    # A coin that an earlier returned send spent is never
                    # chosen again, across the kills.
                    reused.extend(inputs & spent)
                    spent.update(inputs)

            thread = threading.Thread(target=sender)
            thread.start()
            deadline = time.time() + 60
            while len(got) < 2 and time.time() < deadline:
                time.sleep(0.01)
            time.sleep(rng.uniform(0, 0.1))
            assert_equal(node.stop("sigkill"), -9)
            thread.join(60)
            assert_equal(reused, [])
            assert_equal(integrity(os.path.join(node.path("wallets"), "w", "wallet.dat")), "ok")
            expected[0] += len(got)
            outcomes.append("kill %d after %d returned sends, wallet file ok" % (k + 1, len(got)))

        node.start(ARGS).wait_for_rpc()
        node.wait_for_log("init message: Done loading", 60)
        check_returned()
        w, dest = node.wallet("w"), node.wallet("other").getnewaddress()
        for _ in range(5):
            assert not inputs_of(node, w.sendtoaddress(dest, 0.001)) & spent
        for o in outcomes:
            self.log(o)


if __name__ == "__main__":
    WalletSendCrashTest().main()
