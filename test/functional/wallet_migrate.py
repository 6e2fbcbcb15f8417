#!/usr/bin/env python3
"""migratewallet over JSON-RPC on legacy Berkeley DB wallet files: the names
it reports, the backup, the keys that still sign afterwards, the name and
passphrase errors, an encrypted wallet whose secrets stay off the disk in
the clear, damaged files that are refused and left as they were, kills that
leave a wallet a retry migrates, and a whole wallet with coins on the chain
read back after a restart with the wallet commands."""

import glob
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import multisig_script, p2pkh_address, p2sh_address, pubkey, secret, wif
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal, assert_rpc_error
from framework.wallets import MAKE_WALLET

MAKE_LEGACY = os.path.join(os.path.dirname(MAKE_WALLET), "make_legacy_wallet")
PASSPHRASE = "correct horse"
SHORT = "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."
LONG = ("Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a null "
        "character")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def member_names(client, method, *params):
    """The member names of an object result, in the order of the reply text."""
    status, raw = client.post(client.path, json.dumps({"id": 1, "method": method, "params": list(params)}))
    reply = json.loads(raw, object_pairs_hook=lambda pairs: pairs)
    reply = dict(reply)
    if reply.get("error"):
        raise RPCError(dict(reply["error"]), status)
    return reply["result"]


class WalletMigrateTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        self.wallets = node.path("wallets")
        self.genesis = node.rpc.getblockhash(0)
        os.makedirs(self.wallets, exist_ok=True)
        self.no_txs = os.path.join(self.wallets, "no-txs")
        open(self.no_txs, "w").close()
        self.kinds(node)
        self.layouts(node)
        self.watch_only(node)
        self.errors(node)
        self.taken_names(node)
        self.encrypted(node)
        self.damaged(node)
        self.killed(node)
        self.killed_with_companions(node)
        self.full_wallet(node)
        self.help_text(node.rpc)
        os.remove(self.no_txs)

    def companions_dir(self, name):
        """The companions of `name` in the wallet directory, at their own or their temporary names."""
        names = {name + c + t for c in ("_watchonly", "_solvables") for t in ("", ".migrating")}
        return sorted(e for e in os.listdir(self.wallets) if e in names)

    def place(self, name, kind, *extra, bare=False):
        """A legacy file for wallet `name` (`bare`: the file itself is named
        so); the hex secrets it holds."""
        file = os.path.join(self.wallets, name, "wallet.dat") if name else os.path.join(self.wallets, "wallet.dat")
        if bare:
            file = os.path.join(self.wallets, name)
        out = subprocess.run([MAKE_LEGACY, file, kind, self.genesis, *extra], check=True, capture_output=True, text=True).stdout
        return file, [bytes.fromhex(line) for line in out.split()]

    def kinds(self, node):
        rpc = node.rpc
        self.log("a wallet of spendable keys: wallet_name and backup_path only, every key still signs")
        _, secrets = self.place("keys", "keys")
        result = member_names(rpc, "migratewallet", "keys")
        assert_equal([k for k, _ in result], ["wallet_name", "backup_path"])
        result = dict(result)
        assert_equal(result["wallet_name"], "keys")
        backup = result["backup_path"]
        assert_equal(os.path.dirname(backup), self.wallets)
        assert os.path.basename(backup).startswith("keys_") and backup.endswith(".legacy.bak"), backup
        assert os.path.isfile(backup)
        assert "keys" in rpc.listwallets()
        w = node.wallet("keys")
        for s in secrets:
            addr = p2pkh_address(pubkey(s))
            assert_equal(w.getaddressinfo(addr)["ismine"], True)
            assert_equal(rpc.verifymessage(addr, w.signmessage(addr, "moved"), "moved"), True)

        self.log("watched scripts give a watch-only wallet, solvable ones a solvables wallet")
        for name, kind, member, expected in (("watch", "watch", "watchonly_name", "watch_watchonly"),
                                             ("", "watch", "watchonly_name", "default_wallet_watchonly"),
                                             ("solv", "solvable", "solvables_name", "solv_solvables")):
            self.place(name, kind)
            result = member_names(rpc, "migratewallet", name)
            assert_equal([k for k, _ in result], ["wallet_name", member, "backup_path"])
            assert_equal(dict(result)[member], expected)
            assert expected in rpc.listwallets()

    def watch_only(self, node):
        rpc = node.rpc
        self.log("a wallet of watched scripts only: its watch-only wallet is the result, its own file goes")
        watched = p2pkh_address(pubkey(bytes([4]) * 32))
        file, _ = self.place("onlywatch", "watchonly")
        result = member_names(rpc, "migratewallet", "onlywatch")
        assert_equal([k for k, _ in result], ["wallet_name", "backup_path"])
        assert_equal(dict(result)["wallet_name"], "onlywatch_watchonly")
        assert not os.path.exists(file)
        assert_equal(node.wallet("onlywatch_watchonly").getaddressinfo(watched)["ismine"], True)
        assert "onlywatch" not in rpc.listwallets()

        self.log("with private keys disabled the watched script stays in the wallet itself")
        self.place("nokeys", "nokeys")
        assert_equal([k for k, _ in member_names(rpc, "migratewallet", "nokeys")], ["wallet_name", "backup_path"])
        w = node.wallet("nokeys")
        assert_equal((w.getwalletinfo()["private_keys_enabled"], w.getaddressinfo(watched)["ismine"]), (False, True))
        assert_equal(self.companions_dir("nokeys"), [])

    def layouts(self, node):
        rpc = node.rpc
        self.log("a bare legacy file in the wallet directory, names with a blank and a sub-directory")
        for name, bare in (("bare", True), ("with blank", False), ("sub/dir", False)):
            _, secrets = self.place(name, "keys", bare=bare)
            result = rpc.migratewallet(name)
            assert_equal(result["wallet_name"], name)
            backup = result["backup_path"]
            assert_equal(os.path.dirname(backup), self.wallets)
            assert os.path.basename(backup).startswith(os.path.basename(name) + "_"), backup
            assert_equal(read(os.path.join(self.wallets, name, "wallet.dat"))[:16], b"SQLite format 3\0")
            w = node.wallet(name)
            for s in secrets:
                assert_equal(w.getaddressinfo(p2pkh_address(pubkey(s)))["ismine"], True)
            rpc.unloadwallet(name)
            rpc.loadwallet(name)
            assert_equal(w.getwalletinfo()["descriptors"], True)

    def taken_names(self, node):
        rpc = node.rpc
        self.log("a companion name someone else holds: the error, the legacy file as it was, their files kept")
        rpc.createwallet("taken_watchonly")
        file, _ = self.place("taken", "full", self.no_txs)
        original = read(file)
        assert_rpc_error(-4, "Wallet file creation failed: Failed to create database path '%s'. Database already exists."
                         % os.path.join(self.wallets, "taken_watchonly"), rpc.migratewallet, "taken")
        assert_equal(read(file), original)
        assert_equal(self.companions_dir("taken"), ["taken_watchonly"])
        assert_equal(node.wallet("taken_watchonly").getwalletinfo()["walletname"], "taken_watchonly")
        settings = node.path("settings.json")
        assert not os.path.exists(settings) or b"taken_" not in read(settings)

        # The temporary name of a companion, holding something a migration
        # never writes there.
        kept = os.path.join(self.wallets, "kept_watchonly.migrating")
        os.makedirs(kept)
        with open(os.path.join(kept, "notes"), "w") as f:
            f.write("mine")
        file, _ = self.place("kept", "full", self.no_txs)
        original = read(file)
        assert_rpc_error(-4, "Wallet file creation failed: Failed to create database path '%s'. The path is in use."
                         % kept, rpc.migratewallet, "kept")
        assert_equal((read(file), os.listdir(kept)), (original, ["notes"]))
        assert_equal(self.companions_dir("kept"), ["kept_watchonly.migrating"])
        os.remove(os.path.join(kept, "notes"))
        os.rmdir(kept)
        assert_equal(rpc.migratewallet("kept")["watchonly_name"], "kept_watchonly")

    def errors(self, node):
        rpc = node.rpc
        self.log("name errors, before any file is touched")
        assert_rpc_error(-4, "Error: This wallet is already a descriptor wallet", rpc.migratewallet, "keys")
        assert_rpc_error(-4, "Error: Wallet does not exist", rpc.migratewallet, "nothing")
        assert_rpc_error(-8, "Either the RPC endpoint wallet or the wallet name parameter must be provided",
                         rpc.migratewallet)
        assert_rpc_error(-8, "The RPC endpoint wallet and the wallet name parameter specify different wallets",
                         node.wallet("keys").migratewallet, "watch")
        file, _ = self.place("nul", "keys")
        before = sorted(os.listdir(os.path.dirname(file)))
        assert_rpc_error(-8, "Wallet name must not contain a null character", rpc.migratewallet, "nul\0x")
        assert_rpc_error(-8, "Wallet name must not contain a null character", node.wallet(b"nul\0").migratewallet)
        assert_equal(sorted(os.listdir(os.path.dirname(file))), before)

    def encrypted(self, node):
        rpc = node.rpc
        self.log("an encrypted wallet: the passphrase errors leave the file as it was")
        file, secrets = self.place("enc", "encrypted", PASSPHRASE)
        original = read(file)
        for args in (["enc"], ["enc", ""], ["enc", "wrong"]):
            assert_rpc_error(-4, SHORT, rpc.migratewallet, *args)
            assert_equal(read(file), original)
        assert_rpc_error(-4, LONG, rpc.migratewallet, "enc", "correct\0horse")
        assert_equal(read(file), original)
        assert glob.glob(os.path.join(self.wallets, "enc_*.legacy.bak"))

        self.log("the right passphrase: still encrypted, no secret in the clear")
        result = rpc.migratewallet("enc", PASSPHRASE)
        assert_equal(result["wallet_name"], "enc")
        w = node.wallet("enc")
        assert_equal(w.getwalletinfo()["unlocked_until"], 0)
        addr = p2pkh_address(pubkey(secrets[0]))
        assert_rpc_error(-13, None, w.signmessage, addr, "locked")
        w.walletpassphrase(PASSPHRASE, 60)
        assert_equal(rpc.verifymessage(addr, w.signmessage(addr, "unlocked"), "unlocked"), True)
        rpc.unloadwallet("enc")
        blobs = [read(file), read(node.debug_log), read(result["backup_path"])]
        if os.path.exists(file + "-journal"):
            blobs.append(read(file + "-journal"))
        for s in secrets:
            for needle in (s, s.hex().encode(), s.hex().upper().encode(), wif(s).encode()):
                for blob in blobs:
                    assert needle not in blob

    def damaged(self, node):
        rpc = node.rpc
        self.log("damaged legacy files are refused and stay")
        file, _ = self.place("cut", "keys")
        with open(file, "r+b") as f:
            f.truncate(4096 + 100)
        cut = read(file)
        text = assert_rpc_error(-4, None, rpc.migratewallet, "cut")
        assert text.strip(), text
        assert_equal(read(file), cut)
        # Garbage after the Berkeley DB header.
        file, _ = self.place("junk", "keys")
        data = bytearray(read(file))
        data[4096:8192] = b"\xa5" * 4096
        with open(file, "wb") as f:
            f.write(data)
        assert_rpc_error(-4, None, rpc.migratewallet, "junk")
        assert_equal(read(file), bytes(data))
        assert_equal(rpc.getnetworkinfo()["version"] > 0, True)

    def killed(self, node):
        self.log("SIGKILL during migratewallet: the legacy file or the whole migrated wallet, never a half")
        # How long one migration takes here spreads the timed kills over it.
        self.place("crashclock", "keys")
        began = time.monotonic()
        node.rpc.migratewallet("crashclock")
        span = time.monotonic() - began
        points = [("log", "copied "), ("log", "Migrating wallet storage database from BerkeleyDB to SQLite."),
                  ("log", "Wallet migration complete."), ("log", "Loading new wallets after migration...")]
        points += [("after", span * f) for f in (0.0, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9, 1.2)]
        outcomes = []
        for i, (how, point) in enumerate(points):
            name = "crash%d" % i
            file, secrets = self.place(name, "keys")
            original = read(file)
            backups = self.kill_during_migration(node, name, how, point)
            if read(file)[:16] == b"SQLite format 3\0":
                outcomes.append("migrated")
                assert backups, "the legacy file is gone without a backup"
                assert_equal(read(backups[0]), original)
                if name not in node.rpc.listwallets():
                    node.rpc.loadwallet(name)
                assert_equal(node.wallet(name).getwalletinfo()["descriptors"], True)
            else:
                outcomes.append("legacy")
                assert_equal(read(file), original)
                assert_equal(node.rpc.migratewallet(name)["wallet_name"], name)
            assert_equal(glob.glob(os.path.join(self.wallets, name, "*.migrating*")), [])
            w = node.wallet(name)
            for s in secrets:
                addr = p2pkh_address(pubkey(s))
                assert_equal(w.getaddressinfo(addr)["ismine"], True)
                assert_equal(node.rpc.verifymessage(addr, w.signmessage(addr, "after"), "after"), True)
        at = [p if how == "log" else "%.3f s" % p for how, p in points]
        self.log("a migration took %.3f s; kills at %s: %s" % (span, at, outcomes))

    def kill_during_migration(self, node, name, how, point):
        """Migrates `name` on a thread, SIGKILLs the node at a log line ("log") or
        `point` seconds in, restarts it and returns the backups of `name`."""
        start = os.path.getsize(node.debug_log)
        call = threading.Thread(target=self.migrate_quietly, args=(node, name))
        call.start()
        if how == "log":
            node.wait_for_log(point, start=start)
        else:
            time.sleep(point)
        node.kill()
        call.join()
        node.start().wait_for_rpc()
        return glob.glob(os.path.join(self.wallets, name + "_*.legacy.bak"))

    def killed_with_companions(self, node):
        self.log("SIGKILL while the companions are made: a retry migrates without removing anything by hand")
        empty = self.no_txs
        points = [("log", "Making a new watchonly wallet containing the watched scripts"),
                  ("log", "Making a new watchonly wallet containing the unwatched solvable scripts"),
                  ("log", "Wallet migration complete."), ("log", "Loading new wallets after migration...")]
        points += [("after", f) for f in (0.05, 0.2, 0.4)]
        outcomes = []
        for i, (how, point) in enumerate(points):
            name = "comp%d" % i
            file, secrets = self.place(name, "full", empty)
            original = read(file)
            backups = self.kill_during_migration(node, name, how, point)
            for b in backups:
                assert_equal(read(b), original)
            left = self.companions_dir(name)
            if read(file)[:16] == b"SQLite format 3\0":
                # Companions take their names before the legacy file goes.
                outcomes.append("migrated")
                assert backups
                assert_equal(left, [name + "_solvables", name + "_watchonly"])
                for w in [name] + left:
                    if w not in node.rpc.listwallets():
                        node.rpc.loadwallet(w)
                # The backup is the legacy file: copied under a new name it
                # migrates again.
                again = name + "_again"
                os.makedirs(os.path.join(self.wallets, again))
                with open(os.path.join(self.wallets, again, "wallet.dat"), "wb") as f:
                    f.write(read(backups[0]))
                assert_equal(node.rpc.migratewallet(again)["watchonly_name"], again + "_watchonly")
                for w in (again, again + "_watchonly", again + "_solvables"):
                    node.rpc.unloadwallet(w)
            else:
                outcomes.append("legacy, left %s" % left)
                assert_equal(read(file), original)
                # At their own names once they stand marked as unfinished:
                # killed between their moves and the legacy file's.
                for e in left:
                    assert e.endswith(".migrating") or os.path.exists(
                        os.path.join(self.wallets, e, "migration.unfinished")), left
                result = node.rpc.migratewallet(name)
                assert_equal((result["wallet_name"], result["watchonly_name"], result["solvables_name"]),
                             (name, name + "_watchonly", name + "_solvables"))
            assert_equal(self.companions_dir(name), [name + "_solvables", name + "_watchonly"])
            watched = p2pkh_address(pubkey(bytes([4]) * 32))
            assert_equal(node.wallet(name + "_watchonly").getaddressinfo(watched)["ismine"], True)
            w = node.wallet(name)
            for s in secrets:
                assert_equal(w.getaddressinfo(p2pkh_address(pubkey(s)))["ismine"], True)
            for w in (name, name + "_watchonly", name + "_solvables"):
                node.rpc.unloadwallet(w)
        self.log("kills at %s: %s" % ([p for _, p in points], outcomes))

    def full_wallet(self, node):
        rpc = node.rpc
        self.log("a whole legacy wallet: coins on the chain, the address book, both companions, after a restart")
        scratch = os.path.join(self.wallets, "scratch")
        _, secrets = self.place("scratch", "full", self.no_txs)
        subprocess.run(["rm", "-r", scratch], check=True)
        plain, second, hd0, hd1, change0 = [p2pkh_address(pubkey(s)) for s in secrets]
        watched = p2pkh_address(pubkey(bytes([4]) * 32))
        multisig = p2sh_address(multisig_script(1, [pubkey(secrets[0]), pubkey(bytes([5]) * 32)]))
        payee = p2pkh_address(pubkey(bytes([7]) * 32))
        elsewhere = p2pkh_address(pubkey(secret(9)))
        coins = {}
        txs = os.path.join(self.wallets, "txs")
        with open(txs, "w") as f:
            for addr in (plain, hd0, watched):
                block = rpc.generatetoaddress(1, addr)[0]
                txid = rpc.getblock(block)["tx"][0]
                tx = rpc.getrawtransaction(txid, 1, block)
                coins[addr] = (txid, tx["vout"][0]["value"])
                f.write("%s %s %d 0\n" % (tx["hex"], block, rpc.getblock(block)["height"]))
        rpc.generatetoaddress(100, elsewhere)
        self.genesis = rpc.getbestblockhash() + "," + self.genesis
        self.place("full", "full", txs)
        os.remove(txs)
        result = rpc.migratewallet("full")
        assert_equal((result["watchonly_name"], result["solvables_name"]), ("full_watchonly", "full_solvables"))

        node.stop()
        node.start(["-fallbackfee=0.0002"]).wait_for_rpc()
        names = ("full", "full_watchonly", "full_solvables")
        for name in names:
            if name not in rpc.listwallets():
                rpc.loadwallet(name)
        w, wo, sv = (node.wallet(n) for n in names)

        def near(a, b):
            return abs(a - b) < 1e-8

        assert near(w.getbalances()["mine"]["trusted"], coins[plain][1] + coins[hd0][1]), w.getbalances()
        assert near(wo.getbalances()["mine"]["trusted"], coins[watched][1]), wo.getbalances()
        assert near(sv.getbalances()["mine"]["trusted"], 0), sv.getbalances()
        assert_equal(sorted((u["txid"], u["address"]) for u in w.listunspent()),
                     sorted((coins[a][0], a) for a in (plain, hd0)))
        assert_equal([(u["txid"], u["address"]) for u in wo.listunspent()], [(coins[watched][0], watched)])
        assert_equal(sv.listunspent(), [])
        history = sorted((t["txid"], t["address"], t["category"], t.get("label")) for t in w.listtransactions())
        assert_equal(history, sorted([(coins[plain][0], plain, "generate", "plain"),
                                      (coins[hd0][0], hd0, "generate", None)]))
        assert_equal([(t["txid"], t["address"], t.get("label")) for t in wo.listtransactions()],
                     [(coins[watched][0], watched, "watched")])

        self.log("the descriptors: each legacy key in one, the watched and solvable scripts in their companions")
        descs = [d["desc"] for d in w.listdescriptors()["descriptors"]]
        for s in secrets[:2]:
            assert any(d.startswith("combo(%s)" % pubkey(s).hex()) for d in descs), descs
        ranged = sorted(d["range"][1] for d in w.listdescriptors()["descriptors"]
                        if d["desc"].startswith("combo(") and "range" in d)
        # Counters 2 and 1: the last index each chain handed out.
        assert_equal(ranged, [0, 1])
        assert_equal(sorted(d["desc"].split("(")[0] for d in w.listdescriptors()["descriptors"] if d["active"]),
                     sorted(["pkh", "sh", "wpkh", "tr"] * 2))
        wo_descs = [d["desc"] for d in wo.listdescriptors()["descriptors"]]
        assert_equal(len(wo_descs), 1)
        assert watched in wo_descs[0] or "pkh(" in wo_descs[0], wo_descs
        sv_descs = sorted(d["desc"].split("#")[0] for d in sv.listdescriptors()["descriptors"])
        multi = "multi(1,%s,%s)" % (pubkey(secrets[0]).hex(), pubkey(bytes([5]) * 32).hex())
        # The redeem script solves its P2WSH form as well.
        assert_equal(sv_descs, ["sh(%s)" % multi, "wsh(%s)" % multi])

        self.log("every legacy address is the wallet's own; the address book split as its purposes say")
        for addr in (plain, second, hd0, hd1, change0):
            assert_equal(w.getaddressinfo(addr)["ismine"], True)
        assert_equal(w.getaddressinfo(watched)["ismine"], False)
        assert_equal(wo.getaddressinfo(watched)["ismine"], True)
        assert_equal(sv.getaddressinfo(multisig)["solvable"], True)
        assert_equal(w.getaddressinfo(plain)["labels"], ["plain"])
        for wallet in (w, wo, sv):
            assert_equal(wallet.getaddressesbylabel("payee"), {payee: {"purpose": "send"}})
        assert_equal(wo.getaddressesbylabel("watched"), {watched: {"purpose": "receive"}})
        assert_rpc_error(-11, None, w.getaddressesbylabel, "watched")

        self.log("a payment from the migrated wallet confirms; a new address comes from the legacy seed")
        txid = w.sendtoaddress(elsewhere, 10)
        rpc.generatetoaddress(1, elsewhere)
        assert_equal(w.gettransaction(txid)["confirmations"], 1)
        fresh = w.getaddressinfo(w.getnewaddress())
        assert_equal(fresh["ismine"], True)
        assert_equal(fresh["hdmasterfingerprint"], w.getaddressinfo(hd0)["hdmasterfingerprint"])
        assert fresh["hdkeypath"].startswith("m/"), fresh

    @staticmethod
    def migrate_quietly(node, name):
        try:
            node.rpc.migratewallet(name)
        except Exception:
            pass

    def help_text(self, rpc):
        self.log("help migratewallet")
        text = rpc.help("migratewallet")
        assert text.startswith('migratewallet ( "wallet_name" "passphrase" )\n\nMigrate the wallet to a descriptor '
                               "wallet.\nA new wallet backup will need to be made.\n"), text
        for part in ("legacy.bak", "restorewallet", "passphrase provided as an argument",
                     "Increasing the RPC client timeout is recommended.",
                     '"wallet_name" : "str",', '"backup_path" : "str"', "> veltrix-cli migratewallet \n",
                     '"method": "migratewallet", "params": []'):
            assert part in text, part


if __name__ == "__main__":
    WalletMigrateTest().main()
