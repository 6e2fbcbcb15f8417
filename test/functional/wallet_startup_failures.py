#!/usr/bin/env python3
"""Start-up failures of the wallets: a bad -walletdir, a "wallet" value that is
not a string, a file of another chain, a wallet too new, a damaged record.
Each ends start-up with its init error and status 1, and a wallet loaded
before the failure is released at shutdown."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.wallets import make_wallet, record_key, records, set_record

import sqlite3


class WalletStartupFailuresTest(FunctionalTest):
    def fails(self, node, args, message, released=()):
        start = node.log_size()
        code, _, err = node.run(args, timeout=120)
        assert_equal(code, 1, args)
        assert_in(message, err)
        log = node.read_log(start)
        for name in released:
            assert_in("[%s] Releasing wallet %s.." % (name, name), log)

    def run_test(self):
        os.chdir(self.root)
        node = self.add_node()
        for name in ("good", "bad"):
            code, err = make_wallet(node.datadir, name, "--txs", "1")
            assert_equal(code, 0, err)
        wallets = node.path("wallets")

        self.log("-walletdir: a file, a missing path, a relative directory")
        afile = os.path.join(self.root, "afile")
        open(afile, "w").close()
        missing = os.path.join(self.root, "missing")
        os.makedirs(os.path.join(self.root, "reldir"))
        self.fails(node, ["-walletdir=" + afile], 'Specified -walletdir "%s" is not a directory' % afile)
        self.fails(node, ["-walletdir=" + missing], 'Specified -walletdir "%s" does not exist' % missing)
        self.fails(node, ["-walletdir=reldir"], 'Specified -walletdir "reldir" is a relative path')

        self.log("a wallet value that is not a string")
        self.fails(node, ["-nowallet=0"], "Invalid value detected for '-wallet' or '-nowallet'.")

        bad = os.path.join(wallets, "bad", "wallet.dat")
        original = records(bad)
        flags = record_key("flags")

        self.log("flags with bit 36: too new")
        set_record(bad, flags, (int.from_bytes(original[flags], "little") | 1 << 36).to_bytes(8, "little"))
        self.fails(node, ["-wallet=good", "-wallet=bad"],
                   "Error loading %s: Wallet requires newer version of Veltrix" % bad, released=("good",))
        set_record(bad, flags, original[flags])

        self.log("a damaged tx record")
        tx_key = next(k for k in original if k.startswith(record_key("tx")))
        set_record(bad, tx_key, original[tx_key][:10])
        self.fails(node, ["-wallet=good", "-wallet=bad"], "Wallet corrupted", released=("good",))
        set_record(bad, tx_key, original[tx_key])

        self.log("a wallet file of another chain")
        db = sqlite3.connect(bad)
        db.execute("PRAGMA application_id = 1")
        db.commit()
        db.close()
        # Its application id is not this chain's, so the file is not taken
        # for a wallet database at all.
        self.fails(node, ["-wallet=bad"], "Failed to load database path '%s'. Data is not in recognized format."
                   % os.path.join(wallets, "bad"))


if __name__ == "__main__":
    WalletStartupFailuresTest().main()
