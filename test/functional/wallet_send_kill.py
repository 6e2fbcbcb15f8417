#!/usr/bin/env python3
"""SIGKILL of the node during a stream of send and sendall calls, several
times in one run. After each restart every transaction returned before the
kill is in the wallet with its inputs spent, no later call spends them
again, the calls that only built a transaction left nothing behind, and the
wallet loads again without warnings."""

import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_rpc_error
from framework.wallets import inputs_of, integrity, start_paying_wallets

KILLS = 4
ARGS = ["-fallbackfee=0.0002", "-wallet=w", "-wallet=other"]


class WalletSendKillTest(FunctionalTest):
    def run_test(self):
        node = start_paying_wallets(self, 30)
        rng = random.Random(int(os.environ.get("WALLET_SEND_KILL_SEED", "5757")))
        spent, reused, outcomes = set(), [], []
        expected = [0]

        node.start(ARGS).wait_for_rpc()
        expected[0] = node.wallet("w").getwalletinfo()["txcount"]
        node.stop()
        for k in range(KILLS + 1):
            node.start(ARGS).wait_for_rpc()
            node.wait_for_log("init message: Done loading", 60)
            w, dest = node.wallet("w"), node.wallet("other").getnewaddress()
            # Every call that returned is in the wallet (one more may have
            # committed without its reply); the built-only ones are not.
            count = w.getwalletinfo()["txcount"]
            assert expected[0] <= count <= expected[0] + 1, (count, expected[0])
            for outpoint in sorted(spent):
                assert_rpc_error(-8, "Input not available. UTXO (%s:%d) was already spent." % outpoint, w.sendall,
                                 [dest], None, None, None,
                                 {"inputs": [{"txid": outpoint[0], "vout": outpoint[1]}], "add_to_wallet": False})
            node.rpc.unloadwallet("w")
            assert not node.rpc.loadwallet("w").get("warnings")
            node.rpc.generatetoaddress(1, w.getnewaddress())
            # Flushes the chain state: a kill must not take this block back,
            # as the wallet would keep its transactions confirmed in it.
            node.rpc.gettxoutsetinfo()
            expected[0] = count + 1
            if k == KILLS:
                break
            own = w.getnewaddress()
            got, built, errors = [], [], []

            def stream():
                # Few enough that no unconfirmed chain reaches the relay limit.
                for i in range(12):
                    try:
                        if i % 4 == 1:
                            built.append(w.send({dest: 0.001}, None, None, None, {"add_to_wallet": False})["txid"])
                            continue
                        if i % 4 == 3:
                            txid = w.sendall([own])["txid"]
                        else:
                            txid = w.send({dest: 0.001})["txid"]
                        got.append(txid)
                        inputs = inputs_of(node, txid)
                    except Exception as e:  # noqa: BLE001 - the connection dropping mid-call
                        errors.append(repr(e))
                        return
                    # A coin that an earlier returned call spent is never
                    # chosen again, across the kills.
                    reused.extend(inputs & spent)
                    spent.update(inputs)

            thread = threading.Thread(target=stream)
            thread.start()
            deadline = time.time() + 60
            while len(got) < 2 and time.time() < deadline:
                time.sleep(0.01)
            time.sleep(rng.uniform(0, 0.2))
            assert_equal(node.stop("sigkill"), -9)
            thread.join(60)
            # Only the kill may end the stream.
            assert all("RPCError" not in e for e in errors), errors
            assert_equal(reused, [])
            assert_equal(integrity(os.path.join(node.path("wallets"), "w", "wallet.dat")), "ok")
            expected[0] += len(got)
            outcomes.append("kill %d after %d returned and %d built-only calls, wallet file ok"
                            % (k + 1, len(got), len(built)))
        node.stop()
        for o in outcomes:
            self.log(o)


if __name__ == "__main__":
    WalletSendKillTest().main()
