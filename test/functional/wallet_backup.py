#!/usr/bin/env python3
"""Backing up and restoring wallets over JSON-RPC: the backup file and its
mode, backups into a directory, refused destinations, where a relative
destination lands, the restorewallet table with its clean-up, damaged and
hostile backup files, and SIGKILL during restorewallet and backupwallet."""

import json
import os
import random
import shutil
import sqlite3
import stat
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import mine
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_order, assert_rpc_error
from framework.wallets import record_key, records, set_record

FAILED = "Error: Wallet backup failed!"
NUL_PATH = "Path must not contain a null character"
NUL_NAME = "Wallet name must not contain a null character"
SQLITE_HEADER = b"SQLite format 3\x00"


def ordered(rpc, method, *params):
    """The result with every object as a list of (key, value) pairs, in the
    order of the reply text."""
    status, raw = rpc.post(rpc.path, json.dumps({"id": 1, "method": method, "params": list(params)}))
    reply = dict(json.loads(raw, object_pairs_hook=lambda pairs: [list(p) for p in pairs]))
    if reply.get("error"):
        raise RPCError(dict(reply["error"]), status)
    return reply["result"]


def settings_wallets(node):
    try:
        with open(node.path("settings.json")) as f:
            return json.load(f).get("wallet")
    except FileNotFoundError:
        return None


def listing(path):
    out = set()
    for root, dirs, files in os.walk(path):
        for n in dirs + files:
            out.add(os.path.relpath(os.path.join(root, n), path))
    return out


def info_without_name(w):
    info = w.getwalletinfo()
    del info["walletname"]
    return info


class WalletBackupTest(FunctionalTest):
    def run_test(self):
        # The node runs in a directory of its own, where a relative
        # destination can be looked for.
        self.cwd = tempfile.mkdtemp(dir=self.root)
        os.chdir(self.cwd)
        node = self.start_node()
        rpc = node.rpc
        wallets = node.path("wallets")
        outside = tempfile.mkdtemp(dir=self.root)

        self.log("help texts")
        assert_order(rpc.help("backupwallet"), [
            "Safely copies the current wallet file to the specified destination, which can either be a directory or "
            "a path with a filename.\n", "The destination directory or file",
            '> veltrix-cli backupwallet "backup.dat"', '"params": ["backup.dat"]'])
        assert_order(rpc.help("restorewallet"), [
            "Restores and loads a wallet from backup.\n\n", '"-blockfilterindex=1"',
            "The name that will be applied to the restored wallet",
            "The backup file that will be used to restore the wallet.",
            "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, false "
            "to remove, null to leave unchanged.", "The wallet name if restored successfully.",
            "Warning messages, if any, related to restoring and loading the wallet.",
            '> veltrix-cli restorewallet "testwallet" "home\\backups\\backup-file.bak"\n',
            '"params": ["testwallet", "home\\backups\\backup-file.bak"]',
            "> veltrix-cli -named restorewallet wallet_name=testwallet backup_file=home\\backups\\backup-file.bak "
            "load_on_startup=true\n", '"load_on_startup":true'])

        self.log("backupwallet to a new path, restorewallet of it")
        rpc.createwallet("w1")
        w1 = node.wallet("w1")
        mine(node, 3)
        backup = os.path.join(outside, "w1.bak")
        assert_equal(ordered(w1, "backupwallet", backup), None)
        assert_equal(stat.S_IMODE(os.stat(backup).st_mode), 0o600)
        with open(backup, "rb") as f:
            assert_equal(f.read(16), SQLITE_HEADER)
        assert_equal(ordered(rpc, "restorewallet", "w2", backup), [["name", "w2"]])
        assert_equal(info_without_name(node.wallet("w2")), info_without_name(w1))
        assert_equal(node.wallet("w2").getwalletinfo()["walletname"], "w2")

        self.log("backupwallet into a directory writes the file named after the wallet")
        into = os.path.join(outside, "into")
        os.mkdir(into)
        w1.backupwallet(into)
        by_path = os.path.join(outside, "by", "path")
        rpc.createwallet(by_path)
        node.wallet(by_path).backupwallet(into)
        nested = "n1/n2"
        rpc.createwallet(nested)
        node.wallet(nested).backupwallet(into + "/")
        assert_equal(sorted(os.listdir(into)), ["n2", "path", "w1"])
        assert_equal(rpc.restorewallet("from_dir", os.path.join(into, "w1")), {"name": "from_dir"})

        self.log("a destination with a line break cannot forge a log line")
        w1.backupwallet(os.path.join(outside, "forged\nFAKE LINE.bak"))
        log = node.read_log()
        assert_in("Backed up to %s" % os.path.join(outside, "forgedFAKE LINE.bak"), log)
        assert "\nFAKE LINE" not in log

        self.log("refused destinations")
        before = listing(wallets)
        for dest in (os.path.join(wallets, "w1", "wallet.dat"), os.path.join(wallets, "w2", "wallet.dat"),
                     os.path.join(wallets, "w1", ".", "wallet.dat"), os.path.join(outside, "missing", "x.bak")):
            assert_rpc_error(-4, FAILED, w1.backupwallet, dest)
        assert_rpc_error(-8, NUL_PATH, w1.backupwallet, os.path.join(outside, "a\u0000b"))
        assert_equal(listing(wallets), before)
        assert not os.path.exists(os.path.join(outside, "a"))
        for name in ("w1", "w2"):
            assert_equal(rpc.unloadwallet(name), {})
            assert_equal(rpc.loadwallet(name)["name"], name)
            node.wallet(name).getwalletinfo()

        self.log("a relative destination resolves against the node's working directory")
        w1.backupwallet("relative.bak")
        assert os.path.exists(os.path.join(self.cwd, "relative.bak"))
        assert not os.path.exists(node.path("relative.bak"))
        os.remove(os.path.join(self.cwd, "relative.bak"))

        self.restore_table(node, backup, outside)
        self.restore_damaged(node, backup, outside)
        self.unnamed_wallet(node, into)
        self.kill_during_restore(node, outside)
        self.kill_during_backup(node, outside)

    def restore_table(self, node, backup, outside):
        rpc = node.rpc
        wallets = node.path("wallets")
        self.log("restorewallet refusals and clean-up")
        assert_rpc_error(-8, "Wallet name cannot be empty", rpc.restorewallet, "", backup)
        assert_rpc_error(-8, "Backup file does not exist", rpc.restorewallet, "r", os.path.join(outside, "none"))
        with open(os.path.join(wallets, "afile"), "w") as f:
            f.write("not a directory")
        assert_rpc_error(-36, "Failed to restore wallet. Database file exists '%s'." % os.path.join(wallets, "afile"),
                         rpc.restorewallet, "afile", backup)
        # A directory that cannot be made below a file: the exception's text.
        message = assert_rpc_error(-4, None, rpc.restorewallet, "afile/sub", backup)
        assert "Unexpected exception: " in message, message
        assert_rpc_error(-36, "Failed to restore wallet. Database file exists in '%s'."
                         % os.path.join(wallets, "w1", "wallet.dat"), rpc.restorewallet, "w1", backup)
        before = listing(wallets)
        assert_rpc_error(-8, NUL_NAME, rpc.restorewallet, "r\u0000x", backup)
        assert_rpc_error(-8, NUL_PATH, rpc.restorewallet, "r", backup + "\u0000x")
        assert_equal(listing(wallets), before)

        # Bytes that are not UTF-8 never get past the JSON parser, raw or as
        # a lone surrogate escape; the command's own check runs in-process.
        for text in (b'"' + backup.encode() + b'\xff"', b'"' + backup.encode() + b'\\udcff"'):
            body = b'{"id": 1, "method": "restorewallet", "params": ["r", ' + text + b']}'
            status, raw = rpc.post("/", body)
            assert_equal(json.loads(raw)["error"], {"code": -32700, "message": "Parse error"})
        assert_equal(listing(wallets), before)

        os.mkdir(os.path.join(wallets, "empty_dir"))
        assert_equal(rpc.restorewallet("empty_dir", backup), {"name": "empty_dir"})

        text = os.path.join(outside, "text.bak")
        with open(text, "w") as f:
            f.write("this is not a wallet\n" * 20)
        not_wallet = "Wallet file verification failed. Failed to load database path '%s'. Data is not in recognized format."
        assert_rpc_error(-18, not_wallet % os.path.join(wallets, "from_text"), rpc.restorewallet, "from_text", text)
        assert not os.path.exists(os.path.join(wallets, "from_text"))
        os.mkdir(os.path.join(wallets, "kept_dir"))
        assert_rpc_error(-18, not_wallet % os.path.join(wallets, "kept_dir"), rpc.restorewallet, "kept_dir", text)
        assert_equal(os.listdir(os.path.join(wallets, "kept_dir")), [])

        self.log("restorewallet and the startup list")
        assert_equal(settings_wallets(node), None)
        rpc.restorewallet("on", backup, True)
        assert_equal(settings_wallets(node), ["on"])
        rpc.restorewallet("untouched", backup)
        assert_equal(settings_wallets(node), ["on"])
        rpc.unloadwallet("on")
        shutil.rmtree(os.path.join(wallets, "on"))
        rpc.restorewallet("on", backup, False)
        assert_equal(settings_wallets(node), [])

    def restore_damaged(self, node, backup, outside):
        rpc = node.rpc
        wallets = node.path("wallets")
        self.log("damaged and hostile backups fail cleanly")
        with open(backup, "rb") as f:
            good = f.read()
        flags_key = record_key("flags")

        def copy(name):
            path = os.path.join(outside, name)
            with open(path, "wb") as f:
                f.write(good)
            return path

        def write(name, data):
            path = os.path.join(outside, name)
            with open(path, "wb") as f:
                f.write(data)
            return path

        cases = [write("truncated", good[:len(good) // 3]),
                 write("random", random.Random(54).randbytes(8192))]
        no_main = os.path.join(outside, "no_main")
        db = sqlite3.connect(no_main)
        db.execute("CREATE TABLE other (key BLOB PRIMARY KEY, value BLOB)")
        db.commit()
        db.close()
        cases.append(no_main)
        other_net = copy("other_net")
        db = sqlite3.connect(other_net)
        db.execute("PRAGMA application_id = 1")
        db.commit()
        db.close()
        cases.append(other_net)
        short_flags = copy("short_flags")
        set_record(short_flags, flags_key, b"\x01\x02\x03")
        cases.append(short_flags)
        no_flags = copy("no_flags")
        db = sqlite3.connect(no_flags)
        db.execute("DELETE FROM main WHERE key = ?", (flags_key,))
        db.commit()
        db.close()
        cases.append(no_flags)
        legacy_flags = copy("legacy_flags")
        set_record(legacy_flags, flags_key, struct.pack("<Q", 0))
        cases.append(legacy_flags)
        assert any(k.startswith(record_key("activeexternalspk")) for k in records(legacy_flags))

        for i, path in enumerate(cases):
            name = "bad%d" % i
            try:
                rpc.restorewallet(name, path)
                raise AssertionError("restorewallet of %s succeeded" % os.path.basename(path))
            except RPCError as e:
                self.log("  %s: (%s) %s" % (os.path.basename(path), e.code, e.error["message"].splitlines()[0]))
                assert e.code in (-4, -18), e.error
            assert not os.path.exists(os.path.join(wallets, name))
            rpc.uptime()
        assert_equal(rpc.restorewallet("good_after", backup), {"name": "good_after"})

    def unnamed_wallet(self, node, into):
        self.log("the unnamed wallet backs up as default_wallet")
        rpc = node.rpc
        wallets = node.path("wallets")
        assert_equal(node.stop(), 0)
        shutil.copyfile(os.path.join(wallets, "w1", "wallet.dat"), os.path.join(wallets, "wallet.dat"))
        node.start(["-wallet="]).wait_for_rpc()
        rpc.call_path("/wallet/", "backupwallet", into)
        assert os.path.exists(os.path.join(into, "default_wallet"))
        assert_equal(node.stop(), 0)
        os.remove(os.path.join(wallets, "wallet.dat"))
        node.start().wait_for_rpc()

    def fill(self, rpc, name, records_count):
        """A wallet grown with records_count address-book-sized records, so
        that copying it takes a while."""
        rpc.createwallet(name)
        rpc.unloadwallet(name)
        path = os.path.join(self.nodes[0].path("wallets"), name, "wallet.dat")
        db = sqlite3.connect(path)
        rows = [(record_key("destdata", "filler%07d" % i, "x"), os.urandom(400)) for i in range(records_count)]
        db.executemany("INSERT INTO main VALUES (?, ?)", rows)
        db.commit()
        db.close()
        return path

    def kill_during_restore(self, node, outside):
        rpc = node.rpc
        wallets = node.path("wallets")
        self.log("SIGKILL during restorewallet of a large backup")
        path = self.fill(rpc, "big", 60000)
        big = os.path.join(outside, "big.bak")
        shutil.copyfile(path, big)
        started = time.monotonic()
        rpc.restorewallet("probe_big", big)
        duration = time.monotonic() - started
        assert_equal(node.stop(), 0)
        outcomes = []
        # The copy is the first few hundredths of a second, the load the rest.
        for i, delay in enumerate((0.005, 0.02, 0.05, duration * 0.3, duration * 0.7)):
            name = "rk%d" % i
            node.start().wait_for_rpc()
            thread = threading.Thread(target=self.quiet, args=(rpc.restorewallet, name, big))
            thread.start()
            time.sleep(delay)
            node.stop("sigkill")
            thread.join()
            node.start().wait_for_rpc()
            try:
                rpc.loadwallet(name)
                assert_equal(node.wallet(name).getwalletinfo()["walletname"], name)
                rpc.unloadwallet(name)
                assert_equal(len(records(os.path.join(wallets, name, "wallet.dat"))), len(records(big)))
                outcomes.append("complete")
            except RPCError as e:
                if os.path.exists(os.path.join(wallets, name, "wallet.dat")):
                    assert_rpc_error(-36, "Failed to restore wallet. Database file exists in", rpc.restorewallet,
                                     name, big)
                    outcomes.append("leftover refused (%s %s)" % (e.code, e.error["message"][:90]))
                else:
                    # Killed before the copy began: the name restores anew.
                    assert_equal(rpc.restorewallet(name, big), {"name": name})
                    outcomes.append("nothing copied")
            node.stop()
        self.log("restorewallet killed %d times (command %.2f s): %s" % (len(outcomes), duration, outcomes))

    def kill_during_backup(self, node, outside):
        rpc = node.rpc
        self.log("SIGKILL during backupwallet")
        node.start().wait_for_rpc()
        rpc.loadwallet("big")
        big = node.wallet("big")
        count = len(records(os.path.join(outside, "big.bak")))
        started = time.monotonic()
        big.backupwallet(os.path.join(outside, "probe.bak"))
        duration = time.monotonic() - started
        assert_equal(node.stop(), 0)
        outcomes = []
        for i, share in enumerate((0.1, 0.4, 0.7, 1.0, 1.5, 3.0)):
            dest = os.path.join(outside, "bk%d.bak" % i)
            node.start().wait_for_rpc()
            rpc.loadwallet("big")
            thread = threading.Thread(target=self.quiet, args=(big.backupwallet, dest))
            thread.start()
            time.sleep(duration * share)
            node.stop("sigkill")
            thread.join()
            node.start().wait_for_rpc()
            rpc.loadwallet("big")
            assert_equal(big.getwalletinfo()["walletname"], "big")
            rpc.unloadwallet("big")
            name = "bk%d" % i
            try:
                rpc.restorewallet(name, dest)
                rpc.unloadwallet(name)
                assert_equal(len(records(os.path.join(node.path("wallets"), name, "wallet.dat"))), count)
                outcomes.append("restored")
            except RPCError as e:
                assert_equal(e.code, -8)
                assert_equal(e.error["message"], "Backup file does not exist")
                outcomes.append("no destination")
            leftovers = [n for n in os.listdir(outside) if n.startswith("bk%d.bak." % i)]
            outcomes[-1] += " +tmp" if leftovers else ""
            node.stop()
        self.log("backupwallet killed %d times (command %.2f s): %s" % (len(outcomes), duration, outcomes))

    @staticmethod
    def quiet(fn, *args):
        try:
            fn(*args)
        except Exception:  # The connection ends in any way once the node dies.
            pass


if __name__ == "__main__":
    WalletBackupTest().main()
