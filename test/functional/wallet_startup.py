#!/usr/bin/env python3
"""Wallets at start-up and shutdown: verification and loading of the -wallet
list, the exclusive lock while the node runs, unloading in reverse order, the
unnamed wallet, duplicates, missing and legacy wallets, and file modes."""

import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order
from framework.wallets import make_wallet, open_wallet, record_key, records

BESTBLOCK = record_key("bestblock_nomerkle")


class WalletStartupTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        for name in ("w1", "w2"):
            code, err = make_wallet(node.datadir, name)
            assert_equal(code, 0, err)
        wallets = node.path("wallets")
        for name in ("w1", "w2"):
            assert_equal(stat.S_IMODE(os.stat(os.path.join(wallets, name)).st_mode), 0o700)
            assert_equal(stat.S_IMODE(os.stat(os.path.join(wallets, name, "wallet.dat")).st_mode), 0o600)
        best = {n: records(os.path.join(wallets, n, "wallet.dat")).get(BESTBLOCK) for n in ("w1", "w2")}

        self.log("two wallets load in order, and the files are held")
        start = node.log_size()
        node.start(["-wallet=w1", "-wallet=w2"]).wait_for_rpc()
        node.wait_for_log("init message: Done loading", 60, start)
        log = node.read_log(start)
        assert_order(log, ["Using wallet directory " + wallets, "Using SQLite Version ",
                           "init message: Verifying wallet(s)…", "init message: Loading wallet…",
                           "[w1] Wallet completed loading in ", "[w1] setKeyPool.size() = 8000",
                           "[w1] mapWallet.size() = 0", "[w1] m_address_book.size() = 0",
                           "[w2] Wallet completed loading in ", "init message: Done loading"])
        code, err = open_wallet(node.datadir, "w1")
        assert_equal(code, 1)
        assert_in("Unable to obtain an exclusive lock on the database", err)

        self.log("stop unloads the second wallet first, each with the node's tip as its best block")
        for n in ("w1", "w2"):
            assert_equal(best[n], None)
        tip = bytes.fromhex(node.rpc.getbestblockhash())[::-1]
        start = node.log_size()
        assert_equal(node.stop(), 0)
        assert_order(node.read_log(start), ["[w2] Releasing wallet w2..", "[w1] Releasing wallet w1..", "Shutdown done"])
        for n in ("w1", "w2"):
            locator = records(os.path.join(wallets, n, "wallet.dat")).get(BESTBLOCK)
            # The version, one hash, the tip.
            assert_equal(locator[-33:], b"\x01" + tip)

        self.log("a restart loads both again")
        start = node.log_size()
        node.start(["-wallet=w1", "-wallet=w2"]).wait_for_rpc()
        node.wait_for_log("init message: Done loading", 60, start)
        log = node.read_log(start)
        assert_in("[w1] Wallet completed loading in ", log)
        assert_in("[w2] Wallet completed loading in ", log)
        assert_equal(node.stop(), 0)

        self.log("a duplicate, by name or by path, is loaded once")
        for second in ("w1", os.path.join(wallets, "w1")):
            start = node.log_size()
            node.start(["-wallet=w1", "-wallet=" + second]).wait_for_rpc()
            node.wait_for_log("init message: Done loading", 60, start)
            log = node.read_log(start)
            assert_equal(log.count("Ignoring duplicate -wallet %s." % second), 1)
            assert_equal(log.count("[w1] Wallet completed loading in "), 1)
            assert_equal(node.stop(), 0)

        self.log("a missing wallet is skipped")
        start = node.log_size()
        node.start(["-wallet=mywallet"]).wait_for_rpc()
        node.wait_for_log("init message: Done loading", 60, start)
        assert_in("Skipping -wallet path that doesn't exist. Failed to load database path '%s'. Path does not exist."
                  % os.path.join(wallets, "mywallet"), node.read_log(start))
        assert_equal(node.stop(), 0)

        self.log("a Berkeley DB file verifies silently and warns at loading")
        with open(os.path.join(wallets, "legacy.dat"), "wb") as f:
            page = bytearray(4096)
            page[12:16] = (0x00053162).to_bytes(4, "little")  # btree magic
            page[16:20] = (9).to_bytes(4, "little")
            page[20:24] = (4096).to_bytes(4, "little")
            f.write(page)
        start = node.log_size()
        node.start(["-wallet=legacy.dat"]).wait_for_rpc()
        node.wait_for_log("init message: Done loading", 60, start)
        log = node.read_log(start)
        assert_in("The wallet appears to be a Legacy wallet, please use the wallet migration tool", log)
        assert_equal(node.stop(), 0)

        self.log("without a wallet setting the unnamed wallet is adopted, not written to settings.json")
        other = self.add_node()
        code, err = make_wallet(other.datadir, "")
        assert_equal(code, 0, err)
        start = other.log_size()
        other.start().wait_for_rpc()
        other.wait_for_log("init message: Done loading", 60, start)
        assert_in("[default wallet] Wallet completed loading in ", other.read_log(start))
        assert_equal(other.stop(), 0)
        settings = other.path("settings.json")
        if os.path.exists(settings):
            with open(settings) as f:
                assert_not_in("wallet", f.read())


if __name__ == "__main__":
    WalletStartupTest().main()
