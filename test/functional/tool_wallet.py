#!/usr/bin/env python3
"""veltrix-wallet as a process on real SQLite wallet files: every row of the
entry's failure table with its exact text and status, create and info (the
summary, the default wallet, missing, existing, locked and damaged wallets),
how -wallet names a path, and a node loading a wallet the tool created:
its first address, the lock while the node holds it, and info counted
against the node's wallet answers after sending and receiving."""

import hashlib
import hmac
import os
import shutil
import sqlite3
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import HRP, N, ckd_pub, compress, hash160, parse_ext_key, point_mul, segwit_address
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in
from framework.tools import run_tool, tool_path
from framework.wallets import make_wallet, record_key, set_record

VERSION_LINE = "Veltrix veltrix-wallet utility version v31.0.1\n"
ADDITIONAL = "Error: Additional arguments provided (%s). Methods do not take arguments. Please refer to `-help`.\n"
DUMPFILE_ONLY = "The -dumpfile option can only be used with the \"dump\" and \"createfromdump\" commands.\n"
NAME_NEEDED = "Wallet name must be provided when creating a new wallet.\n"


def summary(name, keypool=8000, txs=0, book=0, encrypted="no"):
    return ("Wallet info\n===========\nName: %s\nFormat: sqlite\nDescriptors: yes\nEncrypted: %s\n"
            "HD (hd seed available): yes\nKeypool Size: %d\nTransactions: %d\nAddress Book: %d\n"
            % (name, encrypted, keypool, txs, book))


def tree(root):
    """Every path under root, for checking that a run made nothing."""
    out = set()
    for base, dirs, files in os.walk(root):
        for n in dirs + files:
            out.add(os.path.relpath(os.path.join(base, n), root))
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ToolWalletTest(FunctionalTest):
    def run_test(self):
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.datadir = os.path.join(self.root, "data")
        os.makedirs(self.datadir)
        # Without a "wallets" sub-directory the network's directory holds the wallets.
        self.wallets = os.path.join(self.datadir, "regtest")
        self.entry_table()
        self.create_and_info()
        self.names()
        self.damaged()
        self.with_node()

    def wallet(self, *args, **kw):
        """Runs in a scratch working directory with HOME pointing into the test."""
        env = dict(os.environ, HOME=self.home)
        return run_tool("veltrix-wallet", *args, cwd=self.root, env=env, **kw)

    def regtest(self, *args, **kw):
        return self.wallet("-regtest", "-datadir=" + self.datadir, *args, **kw)

    def entry_table(self):
        self.log("entry: the failure table, exact texts and statuses")
        code, out, err = self.wallet()
        assert_equal((code, err), (1, "Error: too few parameters\n"))
        assert out.startswith(VERSION_LINE + "\nveltrix-wallet is an offline tool for creating and interacting with "
                              "Veltrix wallet files.\n"), out
        usage = out
        assert_in("\n\nUsage: veltrix-wallet [options] <command>\n\n\nOptions:\n", usage)
        for word in ("-datadir=<dir>", "-wallet=<wallet-name>", "-dumpfile=<file name>", "-debug=<category>",
                     "-printtoconsole", "-version", "Commands:", "createfromdump"):
            assert_in(word, usage)
        assert_not_in("-walletdir", usage)
        assert_equal(tuple(self.wallet("-help")), (0, usage, ""))
        # Help wins over a command, and -version over help.
        assert_equal(tuple(self.wallet("-help", "info")), (0, usage, ""))
        code, out, err = self.wallet("-version", "-help", "info")
        assert_equal((code, err), (0, ""))
        assert out.startswith(VERSION_LINE), out
        assert_in("MIT", out)
        assert_not_in("Usage:", out)

        missing_dir = os.path.join(self.root, "nosuchdir")
        before = tree(self.root)
        rows = [
            (["info", "-wallet=x"], ADDITIONAL % "-wallet=x"),
            (["info", "create"], ADDITIONAL % "create"),
            (["-regtest"], "No method provided. Run `veltrix-wallet -help` for valid methods.\n"),
            (["infoo"], "Error parsing command line arguments: Invalid command 'infoo'\n"),
            # On Linux a leading "/" is an ordinary word, not an option.
            (["/info"], "Error parsing command line arguments: Invalid command '/info'\n"),
            (["-walletdir=" + self.root, "info"], "Error parsing command line arguments: Invalid parameter -walletdir\n"),
            (["-unsafesqlitesync", "info"], "Error parsing command line arguments: Invalid parameter -unsafesqlitesync\n"),
            (["-nodatadir", "info"], "Error parsing command line arguments: Negating of -datadir is meaningless and "
                                     "therefore forbidden\n"),
            (["-datadir=" + missing_dir, "info"],
             "Error: Specified data directory \"%s\" does not exist.\n" % missing_dir),
            # Refused before the wallet name is looked at.
            (["-regtest", "-dumpfile=x", "info"], DUMPFILE_ONLY),
            (["-regtest", "-dumpfile=", "create"], DUMPFILE_ONLY),
            (["-regtest", "create"], NAME_NEEDED),
            (["-regtest", "-dumpfile=x", "createfromdump"], NAME_NEEDED),
            (["-regtest", "-datadir=" + self.datadir, "-wallet=", "create"], "Wallet name cannot be empty\n"),
            (["-regtest", "-datadir=" + self.datadir, "-wallet=", "-dumpfile=x", "createfromdump"],
             "Wallet name cannot be empty\n"),
        ]
        for args, err in rows:
            assert_equal(tuple(self.wallet(*args)), (1, "", err), args)
        for args, what in ((["-chain=foo", "info"], "Unknown chain foo."),
                           (["-regtest", "-testnet", "info"], "Invalid combination of -regtest, -signet, -testnet, "
                                                              "-testnet4 and -chain. Can use at most one.")):
            code, out, err = self.wallet(*args)
            assert_equal((code, out), (1, ""), args)
            assert_equal(err, "\n\n************************\nEXCEPTION: St13runtime_error       \n%s       \n"
                              "%s in WalletAppInit()       \n\n" % (what, tool_path("veltrix-wallet")), args)
        assert_equal(tree(self.root), before)

    def create_and_info(self):
        self.log("create prints the summary; nothing logged reaches the console, no debug.log")
        code, out, err = self.regtest("-wallet=w", "create")
        assert_equal((code, out, err), (0, "Topping up keypool...\n" + summary("w"), ""))
        path = os.path.join(self.wallets, "w")
        assert_equal(stat.S_IMODE(os.stat(path).st_mode), 0o700)
        assert_equal(stat.S_IMODE(os.stat(os.path.join(path, "wallet.dat")).st_mode), 0o600)
        for extra in ([], ["-debug"], ["-printtoconsole"], ["-debug", "-printtoconsole=1"]):
            assert_equal(tuple(self.regtest(*extra, "-wallet=w", "info")), (0, summary("w"), ""), extra)
        assert_not_in("debug.log", str(tree(self.root)))
        flags = sqlite3.connect("file:%s?mode=ro" % os.path.join(path, "wallet.dat"), uri=True).execute(
            "SELECT value FROM main WHERE key = ?", (record_key("flags"),)).fetchone()[0]
        # Of the creation flags only descriptors; the wallet itself notes that
        # its caches hold the last hardened keys (bit 2).
        assert_equal(int.from_bytes(flags, "little"), (1 << 34) | (1 << 2))

        self.log("info on the default wallet, a missing one; create on an existing one")
        code, err = make_wallet(self.datadir, "")
        assert_equal(code, 0, err)
        assert_equal(tuple(self.regtest("info")), (0, summary(""), ""))
        assert_in("\nName: \nFormat", summary(""))
        before = tree(self.root)
        missing = os.path.join(self.wallets, "nosuch")
        assert_equal(tuple(self.regtest("-wallet=nosuch", "info")),
                     (1, "", "Failed to load database path '%s'. Path does not exist.\n" % missing))
        assert_equal(tree(self.root), before)
        code, out, err = self.regtest("-wallet=e", "create")
        assert_equal(code, 0, err)
        e_file = os.path.join(self.wallets, "e", "wallet.dat")
        original = read(e_file)
        assert_equal(tuple(self.regtest("-wallet=e", "create")),
                     (1, "", "Failed to create database path '%s'. Database already exists.\n"
                      % os.path.join(self.wallets, "e")))
        assert_equal(read(e_file), original)

    def names(self):
        self.log("-wallet names exactly one path: absolute, ../, blank, sub-directory")
        outside = os.path.join(self.root, "elsewhere")
        os.makedirs(outside)
        cases = [
            (os.path.join(outside, "abs"), os.path.join(outside, "abs")),
            ("../rel", os.path.join(self.datadir, "rel")),
            ("with blank", os.path.join(self.wallets, "with blank")),
            ("sub/dir", os.path.join(self.wallets, "sub", "dir")),
        ]
        for name, where in cases:
            before = tree(self.root)
            code, out, err = self.regtest("-wallet=" + name, "create")
            assert_equal((code, err), (0, ""), name)
            assert_equal(out, "Topping up keypool...\n" + summary(name))
            made = tree(self.root) - before
            expected = {os.path.relpath(os.path.join(where, "wallet.dat"), self.root)}
            p = where
            while os.path.relpath(p, self.root) not in before and p != self.root:
                expected.add(os.path.relpath(p, self.root))
                p = os.path.dirname(p)
            assert_equal(made, expected, name)
            assert_equal(tuple(self.regtest("-wallet=" + name, "info")), (0, summary(name), ""), name)

    def damaged(self):
        self.log("damaged wallets fail with a message and exit 1, never a crash")
        good = os.path.join(self.wallets, "e", "wallet.dat")
        data = read(good)

        def place(name, content=None):
            d = os.path.join(self.wallets, name)
            os.makedirs(d)
            if content is not None:
                with open(os.path.join(d, "wallet.dat"), "wb") as f:
                    f.write(content)
            return d

        unrecognized = "Failed to load database path '%s'. Data is not in recognized format.\n"
        for name, content in (("random", os.urandom(len(data))), ("short", data[:300]), ("nodat", None)):
            d = place(name, content)
            assert_equal(tuple(self.regtest("-wallet=" + name, "info")), (1, "", unrecognized % d), name)
        # Cut inside the file: the header is there, the pages are not.
        d = place("cut", data[:len(data) // 2])
        code, out, err = self.regtest("-wallet=cut", "info")
        assert_equal((code, out), (1, ""))
        assert err.endswith("\n") and err.count("\n") >= 1 and "EXCEPTION" not in err, err
        # A flags record cut to three bytes is a corrupted wallet.
        d = place("flags")
        shutil.copy(good, os.path.join(d, "wallet.dat"))
        set_record(os.path.join(d, "wallet.dat"), record_key("flags"), b"\x00\x00\x00")
        assert_equal(tuple(self.regtest("-wallet=flags", "info")),
                     (1, "", "Error loading %s: Wallet corrupted" % os.path.join(d, "wallet.dat")))

    def first_address(self, descriptors):
        """The first receive address of the wpkh descriptor among the node's
        private descriptors (master key, then 84h/1h/0h/0/*), derived here."""
        desc = [d["desc"] for d in descriptors if d["desc"].startswith("wpkh(") and "/0/*" in d["desc"]][0]
        body = desc[len("wpkh("):desc.index(")")]
        xprv, path = body.split("/", 1)
        assert_equal(path, "84h/1h/0h/0/*")
        _, _, _, _, chain_code, key = parse_ext_key(xprv)
        k = int.from_bytes(key[1:], "big")
        for index in (84 | 1 << 31, 1 | 1 << 31, 1 << 31):
            digest = hmac.new(chain_code, b"\x00" + k.to_bytes(32, "big") + index.to_bytes(4, "big"),
                              hashlib.sha512).digest()
            k, chain_code = (int.from_bytes(digest[:32], "big") + k) % N, digest[32:]
        pub = compress(point_mul(k))
        for index in (0, 0):
            pub, chain_code = ckd_pub(pub, chain_code, index)
        return segwit_address(0, hash160(pub), HRP)

    def with_node(self):
        self.log("a node loads the created wallet; getnewaddress gives the first derived address")
        node = self.add_node()
        tool = ("-regtest", "-datadir=" + node.datadir, "-wallet=w")
        code, out, err = self.wallet(*tool, "create")
        assert_equal(code, 0, err)
        w_file = node.path("w", "wallet.dat")
        node.start(["-fallbackfee=0.0002"]).wait_for_rpc()
        assert_equal(node.rpc.loadwallet("w")["name"], "w")
        w = node.wallet("w")
        expected = self.first_address(w.listdescriptors(True)["descriptors"])
        assert_equal(w.getnewaddress(), expected)
        assert expected.startswith(HRP + "1q"), expected

        self.log("info counts what the node's wallet reports after receiving and sending")
        node.rpc.createwallet("other")
        other = node.wallet("other")
        node.rpc.generatetoaddress(3, w.getnewaddress("mined"))
        node.rpc.generatetoaddress(100, other.getnewaddress())
        w.sendtoaddress(other.getnewaddress(), 2)
        w.sendtoaddress(w.getnewaddress("self"), 1)
        node.rpc.generatetoaddress(1, other.getnewaddress())
        other.sendtoaddress(w.getnewaddress(), "0.5")
        node.rpc.generatetoaddress(1, other.getnewaddress())
        w.setlabel(other.getnewaddress(), "payee")

        self.log("the tool is refused while the node holds the wallet, which keeps working")
        for _ in range(2):
            code, out, err = self.wallet(*tool, "info")
            assert_equal((code, out), (1, ""))
            assert_in("Unable to obtain an exclusive lock on the database", err)
            assert w.getnewaddress().startswith(HRP + "1q")
            assert_equal(w.getwalletinfo()["walletname"], "w")
        txs = {t["txid"] for t in w.listtransactions("*", 100000, 0, True)}
        book = sum(len(w.getaddressesbylabel(label)) for label in w.listlabels())
        info = w.getwalletinfo()
        keypool = info["keypoolsize"] + info["keypoolsize_hd_internal"]
        assert book > 4, book
        # Three coinbases, two sends and one receive.
        assert_equal(len(txs), 6)
        assert_equal(node.stop(), 0)
        assert_equal(tuple(self.wallet(*tool, "info")), (0, summary("w", keypool, len(txs), book), ""))
        assert os.path.getsize(w_file) > 0


if __name__ == "__main__":
    ToolWalletTest().main()
