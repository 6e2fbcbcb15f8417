#!/usr/bin/env python3
"""SIGKILL of the node during a stream of getnewaddress calls, several times:
every address answered before a kill is the wallet's after the restart, with
its label, and no later call hands it out again."""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal

KILLS = 4


class WalletAddressesKillTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        node.rpc.createwallet("k")
        answered = {}  # address -> label
        for round_no in range(KILLS):
            w = node.wallet("k")
            stop = threading.Event()
            errors = []

            def stream():
                i = 0
                while not stop.is_set():
                    label = "r%d-%d" % (round_no, i)
                    try:
                        address = w.getnewaddress(label)
                    except Exception as e:  # the kill cuts the connection
                        errors.append(e)
                        return
                    if address in answered:
                        raise AssertionError("handed out twice: %s" % address)
                    answered[address] = label
                    i += 1

            before = len(answered)
            thread = threading.Thread(target=stream)
            thread.start()
            deadline = time.time() + 60
            while len(answered) < before + 20 + 7 * round_no and time.time() < deadline:
                time.sleep(0.005)
            node.kill()
            stop.set()
            thread.join(30)
            assert not thread.is_alive()
            self.log("kill %d: %d addresses answered so far" % (round_no + 1, len(answered)))

            node.start().wait_for_rpc()
            node.rpc.loadwallet("k")
            w = node.wallet("k")
            for address, label in answered.items():
                info = w.getaddressinfo(address)
                assert_equal((info["ismine"], info["labels"]), (True, [label]), address)
            for _ in range(10):
                fresh = w.getnewaddress("after")
                assert fresh not in answered, fresh
                answered[fresh] = "after"
        assert_equal(node.stop(), 0)


if __name__ == "__main__":
    WalletAddressesKillTest().main()
