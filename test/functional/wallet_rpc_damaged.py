#!/usr/bin/env python3
"""loadwallet of damaged and hostile wallet files: each is refused with a
clear error and its code, the node keeps serving, and a good wallet loads
afterwards."""

import os
import random
import shutil
import sqlite3
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_rpc_error
from framework.wallets import record_key

MAINNET_ID = 0xf9beb4d9


def edit(path, *statements):
    db = sqlite3.connect(path)
    try:
        for sql, args in statements:
            db.execute(sql, args)
        db.commit()
    finally:
        db.close()


class WalletRpcDamagedTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        rpc = node.rpc
        wallets = node.path("wallets")
        rpc.createwallet("good")
        assert_equal(rpc.unloadwallet("good"), {})
        good = os.path.join(wallets, "good", "wallet.dat")
        with open(good, "rb") as f:
            good_bytes = f.read()
        rng = random.Random(54)

        def case(name, make):
            os.makedirs(os.path.join(wallets, name))
            path = os.path.join(wallets, name, "wallet.dat")
            make(path)
            return path

        def truncated(path):
            with open(path, "wb") as f:
                f.write(good_bytes[:len(good_bytes) // 2])

        def random_bytes(path):
            with open(path, "wb") as f:
                f.write(bytes(rng.getrandbits(8) for _ in range(8192)))

        def no_main(path):
            shutil.copyfile(good, path)
            edit(path, ("DROP TABLE main", ()))

        def other_network(path):
            shutil.copyfile(good, path)
            edit(path, ("PRAGMA application_id = %d" % struct.unpack(">i", struct.pack(">I", MAINNET_ID))[0], ()))

        def short_flags(path):
            shutil.copyfile(good, path)
            edit(path, ("UPDATE main SET value = ? WHERE key = ?", (b"\x04\x00\x00", record_key("flags"))))

        def no_flags(path):
            shutil.copyfile(good, path)
            edit(path, ("DELETE FROM main WHERE key = ?", (record_key("flags"),)))

        def active_without_descriptor_flag(path):
            shutil.copyfile(good, path)
            edit(path, ("UPDATE main SET value = ? WHERE key = ?",
                        (struct.pack("<Q", 1 << 2), record_key("flags"))))

        verify, load = "Wallet file verification failed. ", "Wallet loading failed. Error loading "
        cases = [
            ("truncated", truncated, -4, verify, ""),
            ("random", random_bytes, -18, verify, "Data is not in recognized format."),
            ("nomain", no_main, -4, load, ": Wallet corrupted"),
            ("othernet", other_network, -18, verify, "Data is not in recognized format."),
            ("shortflags", short_flags, -4, load, ": Wallet corrupted"),
            ("noflags", no_flags, -4, load, ": Wallet corrupted"),
            # Descriptor records without the descriptor flag read as a legacy wallet.
            ("nodescflag", active_without_descriptor_flag, -4, load, "Wallet is a legacy wallet."),
        ]
        for name, make, code, prefix, tail in cases:
            case(name, make)
            message = assert_rpc_error(code, prefix, rpc.loadwallet, name)
            assert_in(tail, message)
            self.log("  %s: (%d) %s" % (name, code, message[:150]))
            # Still serving, and nothing of it stayed loaded.
            assert_equal(rpc.listwallets(), [])
            assert_equal(rpc.getblockcount(), 0)

        self.log("a good wallet loads afterwards")
        assert_equal(rpc.loadwallet("good"), {"name": "good"})
        assert_equal(node.wallet("good").getwalletinfo()["walletname"], "good")
        assert_equal(node.stop(), 0)


if __name__ == "__main__":
    WalletRpcDamagedTest().main()
