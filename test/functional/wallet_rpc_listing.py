#!/usr/bin/env python3
"""listwalletdir over a fixture tree and over a data directory without a
"wallets" directory, the lock on loaded wallet files seen from another
process, key pool sizes under -keypool, and the help of the wallet
management commands."""

import os
import shutil
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_order, assert_rpc_error

LEGACY_WARNING = ("This wallet is a legacy wallet and will need to be migrated with migratewallet before it can "
                  "be loaded")


def bdb_page():
    page = bytearray(4096)
    page[12:16] = (0x00053162).to_bytes(4, "little")  # btree magic
    page[16:20] = (9).to_bytes(4, "little")
    page[20:24] = (4096).to_bytes(4, "little")
    return bytes(page)


def dir_entries(rpc):
    """listwalletdir as {name: warnings}; every entry carries "warnings"."""
    out = {}
    for entry in rpc.listwalletdir()["wallets"]:
        assert_equal(list(entry), ["name", "warnings"])
        assert entry["name"] not in out, entry
        out[entry["name"]] = entry["warnings"]
    return out


def assert_cannot_write(path):
    """Another process cannot write the file while the node holds it."""
    db = sqlite3.connect(path, timeout=0)
    try:
        db.execute("INSERT INTO main VALUES (x'01', x'02')")
        db.commit()
    except sqlite3.OperationalError as e:
        assert_in("locked", str(e))
    else:
        raise AssertionError("wrote to the held wallet file " + path)
    finally:
        db.close()


class WalletRpcListingTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-keypool=10"])
        rpc = node.rpc
        wallets = node.path("wallets")

        self.log("-keypool=10: ten keys per address type and side")
        rpc.createwallet("w1")
        info = node.wallet("w1").getwalletinfo()
        assert_equal((info["keypoolsize"], info["keypoolsize_hd_internal"]), (40, 40))

        self.log("listwalletdir over a fixture tree, compared as a set")
        rpc.createwallet("b/c")
        shutil.copyfile(os.path.join(wallets, "w1", "wallet.dat"), os.path.join(wallets, "wallet.dat"))
        with open(os.path.join(wallets, "old"), "wb") as f:
            f.write(bdb_page())
        with open(os.path.join(wallets, "notes.txt"), "w") as f:
            f.write("t" * 5000)
        with open(os.path.join(wallets, "tiny"), "wb") as f:
            f.write(b"\x00" * 100)
        bad = os.path.join(wallets.encode(), b"bad\xff")
        os.mkdir(bad)
        with open(os.path.join(bad, b"wallet.dat"), "wb") as f:
            f.write(bdb_page())
        start = node.log_size()
        assert_equal(dir_entries(rpc), {"w1": [], "b/c": [], "": [], "old": [LEGACY_WARNING]})
        log = node.read_log(start)
        assert_in("not valid UTF-8", log)
        assert_equal(log.count("not valid UTF-8"), 1)

        self.log("loaded wallet files stay locked against another process")
        rpc.createwallet("w2")
        assert_rpc_error(-4, "Wallet file verification failed. ", rpc.loadwallet, os.path.join(wallets, "w1"))
        for name in ("w1", "w2", "b/c"):
            assert_cannot_write(os.path.join(wallets, name, "wallet.dat"))

        self.log("a startup list that cannot be written gives the warnings")
        settings = node.path("settings.json")
        if os.path.exists(settings):
            os.remove(settings)
        os.mkdir(settings)
        assert_equal(rpc.call_named("createwallet", wallet_name="nosave", load_on_startup=True),
                     {"name": "nosave", "warnings": ["Wallet load on startup setting could not be updated, so wallet "
                                                     "may not be loaded next node startup."]})
        assert_equal(rpc.unloadwallet("nosave", False),
                     {"warnings": ["Wallet load on startup setting could not be updated, so wallet may still be "
                                   "loaded next node startup."]})
        assert_equal(rpc.loadwallet("nosave", True)["warnings"],
                     ["Wallet load on startup setting could not be updated, so wallet may not be loaded next node "
                      "startup."])
        os.rmdir(settings)
        assert_equal(rpc.unloadwallet("nosave", False), {})

        self.log("help texts of the management commands")
        def help_of(command):
            return rpc.help(command)
        assert_order(help_of("loadwallet"), [
            "loadwallet \"filename\" ( load_on_startup )\n",
            "\nLoads a wallet from a wallet file or directory.\nNote that all wallet command-line options used when "
            "starting veltrixd will be\napplied to the new wallet.\n",
            "The path to the directory of the wallet to be loaded, either absolute or relative to the \"wallets\" "
            "directory.",
            "The wallet name if loaded successfully.",
            "Warning messages, if any, related to loading the wallet.",
            "\nLoad wallet from the wallet dir:\n> veltrix-cli loadwallet \"walletname\"\n> curl ",
            "\nLoad wallet using absolute path (Unix):\n> veltrix-cli loadwallet \"/path/to/walletname/\"\n> curl ",
            "\nLoad wallet using absolute path (Windows):\n> veltrix-cli loadwallet "
            "\"DriveLetter:\\path\\to\\walletname\\\"\n> curl "])
        assert_order(help_of("unloadwallet"), [
            "Unloads the wallet referenced by the request endpoint or the wallet_name argument.\nIf both are "
            "specified, they must be identical.",
            "optional, default=the wallet name from the RPC endpoint",
            "Warning messages, if any, related to unloading the wallet.",
            "> veltrix-cli unloadwallet wallet_name\n",
            "\"params\": [wallet_name]"])
        assert_order(help_of("setwalletflag"), [
            "Change the state of the given wallet flag for a wallet.\n",
            "The name of the flag to change. Current available flags: avoid_reuse\n",
            "The new state.",
            "\"flag_name\"", "\"flag_state\"", "\"warnings\"",
            "> veltrix-cli setwalletflag avoid_reuse\n", "\"params\": [\"avoid_reuse\"]"])
        assert_order(help_of("getwalletinfo"), [
            "Returns an object containing various wallet state info.\n",
            "\"walletname\"", "\"walletversion\"", "\"format\"", "\"txcount\"", "\"keypoolsize\"",
            "\"keypoolsize_hd_internal\"",
            "the UNIX epoch time until which the wallet is unlocked for transfers, or 0 if the wallet is locked "
            "(only present for passphrase-encrypted wallets)",
            "\"private_keys_enabled\"", "\"avoid_reuse\"", "\"scanning\"", "\"duration\"", "\"progress\"",
            "\"descriptors\"", "\"external_signer\"", "\"blank\"", "\"birthtime\"", "\"flags\"",
            "\"lastprocessedblock\"", "hash and height of the block this information was generated on",
            "> veltrix-cli getwalletinfo \n"])
        assert_order(help_of("createwallet"), [
            "Creates and loads a new wallet.\n",
            "The name for the new wallet. If this is a path, the wallet will be created at the path location.",
            "Disable the possibility of private keys", "Create a blank wallet. A blank wallet has no keys.",
            "Encrypt the wallet with this passphrase.", "Keep track of coin reuse",
            "If set, must be \"true\"", "Save wallet name to persistent settings and load on startup.",
            "Use an external signer such as a hardware wallet.",
            "The wallet name if created successfully. If the wallet was created using a full path, the "
            "wallet_name will be the full path.",
            "> veltrix-cli createwallet \"testwallet\"\n",
            "> veltrix-cli -named createwallet wallet_name=descriptors avoid_reuse=true load_on_startup=true\n",
            "\"params\": {\"wallet_name\":\"descriptors\",\"avoid_reuse\":true,\"load_on_startup\":true}"])
        assert_order(help_of("listwallets"), [
            "Returns a list of currently loaded wallets.\nFor full information on the wallet, use "
            "\"getwalletinfo\"\n", "the wallet name", "> veltrix-cli listwallets \n"])
        assert_order(help_of("listwalletdir"), [
            "Returns a list of wallets in the wallet directory.\n", "\"wallets\"", "The wallet name",
            "Warning messages, if any, related to loading the wallet.", "> veltrix-cli listwalletdir \n"])
        listing = rpc.help()
        section = listing.split("== Wallet ==\n")[1].split("\n\n")[0]
        # The rows are pinned in-process on the table itself; here the listing
        # is sorted and holds the 55 wallet commands, fundrawtransaction being
        # listed with the raw-transaction commands.
        listed = [line.split(" ")[0] for line in section.split("\n")]
        assert_equal(listed, sorted(listed))
        assert_equal(len(listed), 55)
        for name in ["createwallet", "getwalletinfo", "listwalletdir", "listwallets", "loadwallet", "setwalletflag",
                     "unloadwallet", "sendall", "listtransactions", "getbalances"]:
            assert name in listed, name
        assert "fundrawtransaction" not in listed
        raw_section = listing.split("== Rawtransactions ==\n")[1].split("\n\n")[0]
        assert "fundrawtransaction" in [line.split(" ")[0] for line in raw_section.split("\n")]
        assert_equal(node.stop(), 0)

        self.log("without a \"wallets\" directory the data directory is walked")
        other = self.add_node()
        # A fresh data directory gets "wallets"; one that exists already does not.
        os.makedirs(other.chain_dir)
        other.start().wait_for_rpc()
        assert not os.path.exists(other.path("wallets"))
        assert_equal(other.rpc.listwalletdir(), {"wallets": []})
        other.rpc.createwallet("top")
        assert os.path.isfile(other.path("top", "wallet.dat"))
        with open(other.path("old"), "wb") as f:
            f.write(bdb_page())
        # blocks/, chainstate/ and debug.log are no wallets.
        assert_equal(dir_entries(other.rpc), {"top": [], "old": [LEGACY_WARNING]})
        assert_equal(other.stop(), 0)


if __name__ == "__main__":
    WalletRpcListingTest().main()
