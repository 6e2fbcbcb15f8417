#!/usr/bin/env python3
"""Creating, loading, unloading and listing wallets over JSON-RPC, with the
wallet information and flag commands: results and their member order, the
refused argument combinations, names and paths from outside, the startup
list in settings.json, and the flag word as getwalletinfo shows it."""

import json
import os
import shutil
import sqlite3
import struct
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import mine
from framework.node import RPCError
from framework.test_framework import (FunctionalTest, assert_equal, assert_in, assert_not_in,
                                      assert_rpc_error)
from framework.wallets import record_key

INFO_KEYS = ["walletname", "walletversion", "format", "txcount", "keypoolsize", "keypoolsize_hd_internal",
             "private_keys_enabled", "avoid_reuse", "scanning", "descriptors", "external_signer", "blank",
             "birthtime", "flags", "lastprocessedblock"]
CAVEAT = ("You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this "
          "is done, some destinations may be considered unused, even if the opposite is the case.")
LEGACY_WARNING = ("This wallet is a legacy wallet and will need to be migrated with migratewallet before it can "
                  "be loaded")
# A Berkeley DB btree file with a subdatabase "main" holding one "version"
# record, made for this test with db5.3_load from the printable dump
#   VERSION=3 / format=print / type=btree / database=main / HEADER=END /
#   " \\07version" / " \\ac\\97\\02\\00" / DATA=END
LEGACY_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "wallet", "legacy_bdb.dat")
SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "external_signer", "signer.py")


def ordered(rpc, method, *params):
    """The result with every object as a list of (key, value) pairs, in the
    order of the reply text."""
    status, raw = rpc.post(rpc.path, json.dumps({"id": 1, "method": method, "params": list(params)}))
    reply = json.loads(raw, object_pairs_hook=lambda pairs: [list(p) for p in pairs])
    reply = dict(reply)
    if reply.get("error"):
        raise RPCError(dict(reply["error"]), status)
    return reply["result"]


def keys(pairs):
    return [k for k, _ in pairs]


def settings_wallets(node):
    try:
        with open(node.path("settings.json")) as f:
            return json.load(f).get("wallet")
    except FileNotFoundError:
        return None


def listing(path):
    """Every path under `path`, for a before/after comparison."""
    out = set()
    for root, dirs, files in os.walk(path):
        for n in dirs + files:
            out.add(os.path.relpath(os.path.join(root, n), path))
    return out


class WalletRpcManageTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        rpc = node.rpc
        wallets = node.path("wallets")
        assert_equal(rpc.listwallets(), [])

        self.log("createwallet with a name alone, and getwalletinfo's members in order")
        assert_equal(ordered(rpc, "createwallet", "w1"), [["name", "w1"]])
        w1 = node.wallet("w1")
        info = ordered(w1, "getwalletinfo")
        assert_equal(keys(info), INFO_KEYS)
        info = dict(info)
        assert_equal(info["walletname"], "w1")
        assert_equal(info["walletversion"], 169900)
        assert_equal(info["format"], "sqlite")
        assert_equal(info["txcount"], 0)
        # Four address types on each side, 1000 keys each.
        assert_equal(info["keypoolsize"], 4000)
        assert_equal(info["keypoolsize_hd_internal"], 4000)
        assert_equal((info["private_keys_enabled"], info["avoid_reuse"], info["scanning"]), (True, False, False))
        assert_equal((info["descriptors"], info["external_signer"], info["blank"]), (True, False, False))
        # Every new wallet has its last hardened keys cached.
        assert_equal(info["flags"], ["last_hardened_xpub_cached", "descriptor_wallet"])
        assert_equal(keys(info["lastprocessedblock"]), ["hash", "height"])
        assert_equal(dict(info["lastprocessedblock"])["hash"], rpc.getbestblockhash())

        self.log("lastprocessedblock follows blocks mined to a foreign script")
        mine(node, 3)
        block = w1.getwalletinfo()["lastprocessedblock"]
        assert_equal(block, {"hash": rpc.getbestblockhash(), "height": rpc.getblockcount()})

        self.log("the empty passphrase: no encryption, one warning")
        assert_equal(ordered(rpc, "createwallet", "nopass", False, False, ""),
                     [["name", "nopass"],
                      ["warnings", ["Empty string given as passphrase, wallet will not be encrypted."]]])
        assert_not_in("unlocked_until", node.wallet("nopass").getwalletinfo())

        self.log("descriptors false creates nothing; null and omitted mean true")
        before = listing(node.chain_dir)
        assert_rpc_error(-4, "descriptors argument must be set to \"true\"; it is no longer possible to create a "
                         "legacy wallet.", rpc.createwallet, "legacy", False, False, None, False, False)
        assert_rpc_error(-4, "descriptors", lambda: rpc.call_named("createwallet", wallet_name="legacy2", descriptors=False))
        assert_equal(listing(node.chain_dir) - before - {"debug.log"}, set())
        assert_equal(rpc.createwallet("dnull", None, None, None, None, None)["name"], "dnull")
        assert_equal(node.wallet("dnull").getwalletinfo()["flags"], ["last_hardened_xpub_cached", "descriptor_wallet"])

        self.log("explicit false sets no bit; avoid_reuse, blank and disable_private_keys show")
        rpc.call_named("createwallet", wallet_name="falses", disable_private_keys=False, blank=False,
                       avoid_reuse=False)
        assert_equal(node.wallet("falses").getwalletinfo()["flags"], ["last_hardened_xpub_cached", "descriptor_wallet"])
        rpc.call_named("createwallet", wallet_name="flagged", blank=True, avoid_reuse=True)
        info = node.wallet("flagged").getwalletinfo()
        assert_equal(info["flags"], ["avoid_reuse", "last_hardened_xpub_cached", "blank", "descriptor_wallet"])
        assert_equal((info["keypoolsize"], info["keypoolsize_hd_internal"], info["blank"], info["avoid_reuse"]),
                     (0, 0, True, True))
        rpc.call_named("createwallet", wallet_name="watch", disable_private_keys=True)
        info = node.wallet("watch").getwalletinfo()
        assert_equal(info["flags"], ["last_hardened_xpub_cached", "disable_private_keys", "descriptor_wallet"])
        assert_equal(info["private_keys_enabled"], False)

        self.log("refused combinations and the empty name")
        assert_rpc_error(-4, "Private keys must be disabled when using an external signer",
                         lambda: rpc.call_named("createwallet", wallet_name="sig", external_signer=True))
        assert_rpc_error(-4, "Passphrase provided but private keys are disabled. A passphrase is only used to "
                         "encrypt private keys, so cannot be used for wallets with private keys disabled.",
                         rpc.createwallet, "pk", True, False, "secret")
        assert_rpc_error(-8, "Wallet name cannot be empty", rpc.createwallet, "")
        text = assert_rpc_error(-4, "Wallet file verification failed. ", rpc.createwallet, "w1")
        assert len(text) > len("Wallet file verification failed. "), text
        assert_not_in("sig", os.listdir(wallets))
        assert_not_in("pk", os.listdir(wallets))

        self.log("a zero byte in a name is refused before anything is touched")
        before = listing(node.chain_dir), listing(node.datadir)
        for call in (lambda: rpc.createwallet("nul\u0000x"), lambda: rpc.loadwallet("w1\u0000x"),
                     lambda: rpc.createwallet("\u0000")):
            assert_rpc_error(-8, "Wallet name must not contain a null character", call)
        # Neither the wallet directory nor anything around it changed.
        assert_equal((listing(node.chain_dir), listing(node.datadir)), before)

        self.log("a line break in a name cannot forge a log line")
        start = node.log_size()
        rpc.createwallet("nl\nFAKE: forged line")
        log = node.read_log(start)
        assert_not_in("\nFAKE: forged line", log)
        assert_in("FAKE: forged line", log)

        self.log("names and paths from outside: \"../outside\", an absolute path, a nested name")
        assert_equal(rpc.createwallet("../outside"), {"name": "../outside"})
        assert os.path.isfile(os.path.join(node.chain_dir, "outside", "wallet.dat"))
        elsewhere = tempfile.mkdtemp(prefix="w54a-abs-", dir=os.path.dirname(node.datadir))
        abs_name = os.path.join(elsewhere, "abswallet")
        assert_equal(rpc.createwallet(abs_name), {"name": abs_name})
        assert os.path.isfile(os.path.join(abs_name, "wallet.dat"))
        assert_equal(rpc.createwallet("a/b"), {"name": "a/b"})
        assert os.path.isfile(os.path.join(wallets, "a", "b", "wallet.dat"))

        self.log("loadwallet of a loaded name, and of the same wallet by its absolute path")
        before = w1.getwalletinfo()
        assert_rpc_error(-35, 'Wallet "w1" is already loaded.', rpc.loadwallet, "w1")
        assert_equal(w1.getwalletinfo(), before)
        # The database layer holds the file already, and says so.
        text = assert_rpc_error(-4, "Wallet file verification failed. ", rpc.loadwallet, os.path.join(wallets, "w1"))
        assert_in("Unable to obtain an exclusive lock on the database", text)
        assert_equal(rpc.listwallets().count("w1"), 1)

        self.log("loadwallet of a missing name, and of a legacy Berkeley DB file")
        assert_rpc_error(-18, "Wallet file verification failed. ", rpc.loadwallet, "missing")
        shutil.copyfile(LEGACY_FIXTURE, os.path.join(wallets, "old"))
        with open(LEGACY_FIXTURE, "rb") as f:
            page = f.read()
        text = assert_rpc_error(-18, "Wallet file verification failed. Failed to open database path '%s'. "
                                "The wallet appears to be a Legacy wallet, please use the wallet migration tool "
                                "(migratewallet RPC or the GUI option)." % os.path.join(wallets, "old"),
                                rpc.loadwallet, "old")

        self.log("listwallets in load order; listwalletdir over the directory")
        loaded = rpc.listwallets()
        assert_equal(loaded[:3], ["w1", "nopass", "dnull"])
        with open(os.path.join(wallets, "notes.txt"), "wb") as f:
            f.write(b"x" * 5000)
        with open(os.path.join(wallets, "small"), "wb") as f:
            f.write(b"x" * 100)
        os.mkdir(os.path.join(wallets.encode(), b"bad\xff"))
        with open(os.path.join(wallets.encode(), b"bad\xff", b"wallet.dat"), "wb") as f:
            f.write(page)
        start = node.log_size()
        entries = ordered(rpc, "listwalletdir")
        assert_equal(keys(entries), ["wallets"])
        found = {}
        for entry in dict(entries)["wallets"]:
            assert_equal(keys(entry), ["name", "warnings"])
            found[dict(entry)["name"]] = dict(entry)["warnings"]
        for name in ("w1", "nopass", "dnull", "falses", "flagged", "watch", "a/b", "nl\nFAKE: forged line"):
            assert_equal(found.pop(name), [], name)
        assert_equal(found, {"old": [LEGACY_WARNING]})
        assert_in("not valid UTF-8", node.read_log(start))

        self.log("load_on_startup: true writes settings.json, false removes, null leaves it")
        assert_equal(settings_wallets(node), None)
        rpc.createwallet("boot", False, False, None, False, True, True)
        assert_equal(settings_wallets(node), ["boot"])
        assert_equal(rpc.unloadwallet("boot", None), {})
        assert_equal(settings_wallets(node), ["boot"])
        rpc.loadwallet("boot", None)
        assert_equal(settings_wallets(node), ["boot"])
        assert_equal(node.stop(), 0)
        node.start().wait_for_rpc()
        assert_equal(rpc.listwallets(), ["boot"])
        assert_equal(rpc.unloadwallet("boot", False), {})
        assert_equal(settings_wallets(node), [])
        assert_equal(rpc.loadwallet("boot", True), {"name": "boot"})
        assert_equal(settings_wallets(node), ["boot"])
        assert_equal(rpc.unloadwallet("boot", False), {})
        assert_equal(rpc.listwallets(), [])
        assert_equal(rpc.loadwallet("w1"), {"name": "w1"})
        assert_equal(rpc.listwallets(), ["w1"])

        self.log("two loadwallet calls of one name at once: one wins")
        outcomes = []

        def load():
            try:
                outcomes.append(("ok", node.rpc.wallet("nopass").call("loadwallet", "nopass")))
            except RPCError as e:
                outcomes.append((e.code, e.error["message"]))
        threads = [threading.Thread(target=load) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert_equal(sorted(o[0] == "ok" for o in outcomes), [False, True])
        failure = [o for o in outcomes if o[0] != "ok"][0]
        assert failure in ((-4, "Wallet already loading."), (-35, 'Wallet "nopass" is already loaded.')), failure
        assert_equal(rpc.listwallets().count("nopass"), 1)

        self.log("setwalletflag avoid_reuse: caveat, repeat, off, immutable and unknown flags")
        assert_equal(ordered(w1, "setwalletflag", "avoid_reuse"),
                     [["flag_name", "avoid_reuse"], ["flag_state", True], ["warnings", CAVEAT]])
        assert_rpc_error(-8, "Wallet flag is already set to true: avoid_reuse", w1.setwalletflag, "avoid_reuse")
        assert_equal(w1.getwalletinfo()["flags"], ["avoid_reuse", "last_hardened_xpub_cached", "descriptor_wallet"])
        assert_equal(ordered(w1, "setwalletflag", "avoid_reuse", False),
                     [["flag_name", "avoid_reuse"], ["flag_state", False]])
        assert_rpc_error(-8, "Wallet flag is already set to false: avoid_reuse", w1.setwalletflag, "avoid_reuse",
                         False)
        for flag in ("blank", "descriptor_wallet", "disable_private_keys"):
            assert_rpc_error(-8, "Wallet flag is immutable: " + flag, w1.setwalletflag, flag)
        for flag in ("foo", "Avoid_reuse", "avoid_reuse "):
            assert_rpc_error(-8, "Unknown wallet flag: " + flag, w1.setwalletflag, flag)
        assert_equal(w1.setwalletflag("avoid_reuse", None)["flag_state"], True)
        assert_equal(rpc.unloadwallet("w1"), {})
        rpc.loadwallet("w1")
        assert_equal(w1.getwalletinfo()["avoid_reuse"], True)

        self.log("an encrypted wallet shows unlocked_until; a flag word written offline")
        assert_equal(rpc.createwallet("enc", False, False, "pass"), {"name": "enc"})
        enc = node.wallet("enc")
        info = ordered(enc, "getwalletinfo")
        assert_equal(keys(info), INFO_KEYS[:6] + ["unlocked_until"] + INFO_KEYS[6:])
        assert_equal(dict(info)["unlocked_until"], 0)
        assert_equal(rpc.unloadwallet("enc"), {})
        # Bit 2 left out: a locked wallet does not upgrade its caches on load.
        path = os.path.join(wallets, "enc", "wallet.dat")
        db = sqlite3.connect(path)
        db.execute("UPDATE main SET value = ? WHERE key = ?",
                   (struct.pack("<Q", (1 << 0) | (1 << 5) | (1 << 34)), record_key("flags")))
        db.commit()
        db.close()
        rpc.loadwallet("enc")
        assert_equal(enc.getwalletinfo()["flags"], ["avoid_reuse", "unknown_flag_5", "descriptor_wallet"])

        self.log("an external-signer wallet from the test signer")
        assert_equal(node.stop(), 0)
        node.start(["-signer=%s %s descriptors" % (sys.executable, SIGNER)]).wait_for_rpc()
        rpc.call_named("createwallet", wallet_name="hww", disable_private_keys=True, external_signer=True)
        info = node.wallet("hww").getwalletinfo()
        assert_equal(info["external_signer"], True)
        assert_in("external_signer", info["flags"])
        assert_equal(node.stop(), 0)

        self.log("a signer that lists no device: the signer's error, and no wallet loaded")
        node.start(["-signer=%s %s none" % (sys.executable, SIGNER)]).wait_for_rpc()
        assert_rpc_error(-1, "No external signers found", lambda: rpc.call_named(
            "createwallet", wallet_name="hww2", disable_private_keys=True, external_signer=True))
        assert_equal(rpc.listwallets(), [])
        assert_equal(rpc.getblockcount(), 3)
        assert_equal(node.stop(), 0)


if __name__ == "__main__":
    WalletRpcManageTest().main()
