#!/usr/bin/env python3
"""How a wallet command finds its wallet: "/" with none, one or several
wallets loaded, "/wallet/<name>" with its percent escapes, the unnamed
wallet, exact name matching, the path without the slash, and the wallet name
of unloadwallet beside its endpoint."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal, assert_rpc_error

NO_WALLET = ("No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
             "(Note: A default wallet is no longer automatically created)")
SEVERAL = ("Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through the "
           "/wallet/<walletname> URI path.")
NOT_LOADED = "Requested wallet does not exist or is not loaded"


def walletname(rpc, path):
    return rpc.call_path(path, "getwalletinfo")["walletname"]


class WalletRpcEndpointsTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        rpc = node.rpc

        self.log("\"/\" with no wallet, one wallet whatever its name, and two wallets")
        assert_rpc_error(-18, NO_WALLET, rpc.getwalletinfo)
        assert_equal(rpc.createwallet("odd name/x"), {"name": "odd name/x"})
        assert_equal(rpc.getwalletinfo()["walletname"], "odd name/x")
        rpc.createwallet("w1")
        assert_rpc_error(-19, SEVERAL, rpc.getwalletinfo)

        self.log("escapes decode after the prefix; malformed ones are copied")
        cases = [
            ("a b", ["/wallet/a%20b"]),
            ("x/y", ["/wallet/x%2Fy", "/wallet/x%2fy"]),
            ("A", ["/wallet/%41", "/wallet/A"]),
            ("p+q", ["/wallet/p+q", "/wallet/p%2Bq"]),
            ("c%4", ["/wallet/c%4"]),
            ("c%zz", ["/wallet/c%zz"]),
            ("c%", ["/wallet/c%"]),
            ("q?x=1", ["/wallet/q?x=1"]),
        ]
        for name, paths in cases:
            assert_equal(rpc.createwallet(name), {"name": name})
            assert_equal(node.wallet(name).getwalletinfo()["walletname"], name)
            for path in paths:
                assert_equal(walletname(rpc, path), name, path)
        # The framework's client escapes every byte outside the unreserved set.
        assert_equal(node.wallet("a b").path, "/wallet/a%20b")
        assert_equal(node.wallet("x/y").path, "/wallet/x%2Fy")
        # A plus sign is no blank; the name is matched exactly, case and all.
        for path in ("/wallet/a+b", "/wallet/W1", "/wallet/w1%20", "/wallet/a%2520b", "/wallet/w1%00"):
            assert_rpc_error(-18, NOT_LOADED, rpc.call_path, path, "getwalletinfo")

        self.log("\"/wallet\" without the slash is no wallet endpoint")
        status, _ = rpc.post("/wallet", '{"method": "getwalletinfo", "params": [], "id": 1}')
        assert_equal(status, 404)

        self.log("unloadwallet: the endpoint and the wallet name argument")
        assert_rpc_error(-8, "The RPC endpoint wallet and the wallet name parameter specify different wallets",
                         node.wallet("w1").unloadwallet, "A")
        assert_rpc_error(-8, "Either the RPC endpoint wallet or the wallet name parameter must be provided",
                         rpc.unloadwallet)
        assert_equal(node.wallet("w1").unloadwallet("w1"), {})
        assert_equal(node.wallet("A").unloadwallet(), {})
        assert_rpc_error(-18, NOT_LOADED, node.wallet("A").unloadwallet)
        for name, _ in cases:
            if name != "A":
                assert_equal(rpc.unloadwallet(name), {})
        assert_equal(rpc.listwallets(), ["odd name/x"])
        # Also with exactly one wallet loaded, "/" needs the argument.
        assert_rpc_error(-8, "Either the RPC endpoint wallet or the wallet name parameter must be provided",
                         rpc.unloadwallet)

        self.log("\"/wallet/\" is the unnamed wallet, loaded from a wallet.dat at the top")
        assert_equal(rpc.unloadwallet("odd name/x"), {})
        assert_equal(node.stop(), 0)
        wallets = node.path("wallets")
        shutil.copyfile(os.path.join(wallets, "w1", "wallet.dat"), os.path.join(wallets, "wallet.dat"))
        node.start(["-wallet=w1"]).wait_for_rpc()
        assert_rpc_error(-18, NOT_LOADED, rpc.call_path, "/wallet/", "getwalletinfo")
        assert_equal(node.stop(), 0)
        os.remove(os.path.join(wallets, "w1", "wallet.dat"))
        node.start(["-wallet="]).wait_for_rpc()
        assert_equal(rpc.listwallets(), [""])
        assert_equal(walletname(rpc, "/wallet/"), "")
        assert_equal(rpc.getwalletinfo()["walletname"], "")
        rpc.createwallet("w2")
        assert_equal(walletname(rpc, "/wallet/"), "")
        assert_equal(walletname(rpc, "/wallet/w2"), "w2")
        assert_equal(node.stop(), 0)


if __name__ == "__main__":
    WalletRpcEndpointsTest().main()
