#!/usr/bin/env python3
"""The wallet's start-up hook: -disablewallet and -blocksonly interactions,
the "/wallet/" route, the help rows, and -wallet/-walletdir in the default
section of the configuration file under -regtest."""

import http.client
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order
from framework.wallets import make_wallet


class WalletOptionsTest(FunctionalTest):
    def post(self, node, path):
        with open(node.cookie_path) as f:
            cookie = f.read().strip()
        import base64
        conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30)
        try:
            conn.request("POST", path, body='{"method":"uptime","id":1}',
                         headers={"Authorization": "Basic " + base64.b64encode(cookie.encode()).decode()})
            return conn.getresponse().status
        finally:
            conn.close()

    def run_test(self):
        node = self.add_node()
        code, err = make_wallet(node.datadir, "a")
        assert_equal(code, 0, err)

        self.log("-disablewallet ignores each -wallet and loads nothing; /wallet/ is still routed")
        start = node.log_size()
        node.start(["-disablewallet", "-wallet=a", "-wallet=b", "-blocksonly"]).wait_for_rpc()
        node.wait_for_log("init message: Done loading", 60, start)
        log = node.read_log(start)
        assert_order(log, ["Parameter interaction: -disablewallet -> ignoring -wallet=a",
                           "Parameter interaction: -disablewallet -> ignoring -wallet=b", "Wallet disabled!"])
        assert_not_in("-walletbroadcast", log)
        assert_not_in("Wallet completed loading", log)
        assert_equal(self.post(node, "/wallet/a"), 200)
        assert_equal(node.stop(), 0)

        self.log("-blocksonly turns broadcasting off unless it was set")
        start = node.log_size()
        node.start(["-blocksonly"]).wait_for_rpc()
        assert_in("Parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0", node.read_log(start))
        assert_equal(node.stop(), 0)
        start = node.log_size()
        node.start(["-blocksonly", "-walletbroadcast=1"]).wait_for_rpc()
        assert_not_in("-walletbroadcast=0", node.read_log(start))
        assert_equal(node.stop(), 0)

        self.log("help: rows 1 to 19, and 20 to 22 with -help-debug")
        code, out, _ = node.run(["-help"], replace_args=True)
        assert_equal(code, 0)
        wallet = out.index("Wallet options:")
        for text in ('-addresstype', 'default: "bech32"', "-keypool=<n>", "(default: 1000)",
                     "-consolidatefeerate=<amt>", "(default: 0.0001)", "-fallbackfee=<amt>", "(default: 0.00)",
                     "-wallet=<path>", "-walletdir=<dir>", "-walletnotify=<cmd>", "-walletrbf"):
            assert out.find(text, wallet) > 0, text
        assert out.index("-maxtxfee=<amt>") > out.index("Debugging/Testing options:")
        assert_in("(default: 0.10)", out)
        for text in ("-unsafesqlitesync", "-walletrejectlongchains", "-walletcrosschain"):
            assert_not_in(text, out)
        code, out, _ = node.run(["-help-debug"], replace_args=True)
        assert_equal(code, 0)
        section = out.index("Wallet debugging/testing options:")
        for text in ("-unsafesqlitesync", "-walletrejectlongchains", "-walletcrosschain"):
            assert out.index(text) > section, text

        self.log("-wallet and -walletdir in the default section do not apply under -regtest")
        with open(os.path.join(node.datadir, "veltrix.conf"), "w") as f:
            f.write("wallet=a\nwalletdir=/nonexistent\n")
        start = node.log_size()
        code, _, err = node.run()
        assert_equal(code, 1)
        for option in ("-wallet", "-walletdir"):
            assert_in("Config setting for %s only applied on regtest network when in [regtest] section." % option, err)
        assert_not_in("Wallet completed loading", node.read_log(start))
        with open(os.path.join(node.datadir, "veltrix.conf"), "w") as f:
            f.write("[regtest]\nwallet=a\n")
        start = node.log_size()
        node.start().wait_for_rpc()
        node.wait_for_log("init message: Done loading", 60, start)
        assert_in("[a] Wallet completed loading", node.read_log(start))
        assert_equal(node.stop(), 0)

if __name__ == "__main__":
    WalletOptionsTest().main()
