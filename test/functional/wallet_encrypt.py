#!/usr/bin/env python3
"""Encrypting, unlocking, re-keying and locking a wallet over JSON-RPC: the
check order of each command, the relock task driven by mockscheduler, the
secrets that must leave the wallet file and never reach the log, and
SIGKILL in the middle of encryptwallet and walletpassphrasechange."""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.node import RPCError
from framework.test_framework import (FunctionalTest, assert_equal, assert_not_in, assert_order,
                                      assert_rpc_error)
from framework.util import wait_until
from framework.wallets import record_key, records

ENCRYPTED_TEXT = ("wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make "
                  "a new backup with the backupwallet RPC.")
WRONG = "Error: The wallet passphrase entered was incorrect."
WRONG_NUL = ("Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). "
             "If the passphrase was set with a version of this software prior to 25.0, please try again with only "
             "the characters up to \u2014 but not including \u2014 the first null character. If this is successful, "
             "please set a new passphrase to avoid this issue in the future.")
WRONG_OLD_NUL = ("Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a zero "
                 "byte). If the old passphrase was set with a version of this software prior to 25.0, please try "
                 "again with only the characters up to \u2014 but not including \u2014 the first null character.")
PASS = "Kx7-first-passphrase-91"
NEW_PASS = "Qm2-second-passphrase-46"
DESC_KEY = record_key("walletdescriptorkey")
DESC_CKEY = record_key("walletdescriptorckey")
DER_SECRET = b"\x02\x01\x01\x04\x20"


def secrets(path):
    """The 32-byte secrets of the plain descriptor key records."""
    out = []
    for key, value in records(path).items():
        if key.startswith(DESC_KEY):
            at = value.index(DER_SECRET) + len(DER_SECRET)
            out.append(value[at:at + 32])
    return out


def count_records(path, prefix):
    return sum(1 for k in records(path) if k.startswith(prefix))


def unlocked_until(w):
    return w.getwalletinfo()["unlocked_until"]


def unlocks(w, passphrase):
    try:
        w.walletpassphrase(passphrase, 60)
    except RPCError as e:
        assert_equal(e.code, -14)
        return False
    w.walletlock()
    return True


class WalletEncryptTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-debug=all"])
        rpc = node.rpc
        wallets = node.path("wallets")

        self.log("help texts")
        assert_order(rpc.help("encryptwallet"), [
            "Encrypts the wallet with 'passphrase'.", "** IMPORTANT **", "backupwallet RPC",
            "The pass phrase to encrypt the wallet with. It must be at least 1 character, but should be long.",
            "A string with further instructions",
            '\nEncrypt your wallet\n> veltrix-cli encryptwallet "my pass phrase"\n',
            "\nNow set the passphrase to use the wallet, such as for signing or sending veltrix\n"
            '> veltrix-cli walletpassphrase "my pass phrase"\n',
            '\nNow we can do something like sign\n> veltrix-cli signmessage "address" "test message"\n',
            "\nNow lock the wallet again by removing the passphrase\n> veltrix-cli walletlock \n",
            '\nAs a JSON-RPC call\n> curl', '"method": "encryptwallet", "params": ["my pass phrase"]'])
        assert_order(rpc.help("walletpassphrase"), [
            "Stores the wallet decryption key in memory for 'timeout' seconds.", "The wallet passphrase",
            "The time to keep the decryption key in seconds; capped at 100000000 (~3 years).",
            '\nUnlock the wallet for 60 seconds\n> veltrix-cli walletpassphrase "my pass phrase" 60\n',
            "\nLock the wallet again (before 60 seconds)\n> veltrix-cli walletlock \n",
            '\nAs a JSON-RPC call\n> curl', '"params": ["my pass phrase", 60]'])
        assert_order(rpc.help("walletpassphrasechange"), [
            "Changes the wallet passphrase from 'oldpassphrase' to 'newpassphrase'.\n", "The current passphrase",
            "The new passphrase", '> veltrix-cli walletpassphrasechange "old one" "new one"\n',
            '"params": ["old one", "new one"]'])
        assert_order(rpc.help("walletlock"), [
            "Removes the wallet encryption key from memory, locking the wallet.",
            '\nSet the passphrase for 2 minutes to perform a transaction\n'
            '> veltrix-cli walletpassphrase "my pass phrase" 120\n',
            '\nPerform a send (requires passphrase set)\n> veltrix-cli sendtoaddress "', '" 1.0\n',
            "\nClear the passphrase since we are done before 2 minutes is up\n> veltrix-cli walletlock \n",
            '\nAs a JSON-RPC call\n> curl', '"method": "walletlock", "params": []'])

        self.log("the secrets of a new wallet, read before it is encrypted")
        rpc.createwallet("w")
        rpc.unloadwallet("w")
        wallet_file = os.path.join(wallets, "w", "wallet.dat")
        plain = secrets(wallet_file)
        assert_equal(len(plain), 8)
        rpc.loadwallet("w")
        w = node.wallet("w")
        assert_not_in("unlocked_until", w.getwalletinfo())

        self.log("encryptwallet: check order and the instruction text")
        rpc.createwallet("nokeys", True)
        nokeys = node.wallet("nokeys")
        assert_rpc_error(-16, "Error: wallet does not contain private keys, nothing to encrypt.",
                         nokeys.encryptwallet, "")
        assert_rpc_error(-8, "passphrase cannot be empty", w.encryptwallet, "")
        assert_not_in("unlocked_until", w.getwalletinfo())
        result = w.encryptwallet(PASS)
        assert_equal(result, ENCRYPTED_TEXT)
        assert_equal(len(result), 136)
        assert_equal(unlocked_until(w), 0)
        assert_rpc_error(-15, "Error: running with an encrypted wallet, but encryptwallet was called.",
                         w.encryptwallet, "")

        self.log("the plain secrets are gone from the file, the passphrase never reached the log")
        rpc.unloadwallet("w")
        with open(wallet_file, "rb") as f:
            data = f.read()
        journal = wallet_file + "-journal"
        if os.path.exists(journal):
            with open(journal, "rb") as f:
                data += f.read()
        for secret in plain:
            assert_not_in(secret, data)
        assert_equal(count_records(wallet_file, DESC_KEY), 0)
        rpc.loadwallet("w")

        self.log("the wrong-state refusals of an unencrypted wallet")
        rpc.createwallet("plain")
        p = node.wallet("plain")
        for passphrase in ("x", ""):
            assert_rpc_error(-15, "Error: running with an unencrypted wallet, but walletpassphrase was called.",
                             p.walletpassphrase, passphrase, 10)
        assert_rpc_error(-15, "Error: running with an unencrypted wallet, but walletpassphrasechange was called.",
                         p.walletpassphrasechange, "", "")
        assert_rpc_error(-15, "Error: running with an unencrypted wallet, but walletlock was called.", p.walletlock)

        self.log("walletpassphrase edge cases")
        assert_rpc_error(-8, "Timeout cannot be negative.", w.walletpassphrase, "", -1)
        assert_rpc_error(-8, "passphrase cannot be empty", w.walletpassphrase, "", 10)
        assert_rpc_error(-1, "JSON integer out of range", w.walletpassphrase, PASS, 1.5)
        assert_rpc_error(-14, WRONG, w.walletpassphrase, PASS + "x", 10)
        assert_equal(unlocked_until(w), 0)
        now = int(time.time()) + 1000
        rpc.setmocktime(now)
        assert_equal(w.walletpassphrase(PASS, 200000000), None)
        assert_equal(unlocked_until(w), now + 100000000)
        assert_equal(w.walletlock(), None)
        assert_equal(unlocked_until(w), 0)
        # Locked again on the scheduler's next turn.
        w.walletpassphrase(PASS, 0)
        wait_until(lambda: unlocked_until(w) == 0, 30, what="the relock of timeout 0")

        self.log("relock tasks driven by mockscheduler")
        w.walletpassphrase(PASS, 10)
        w.walletpassphrase(PASS, 600)
        rpc.mockscheduler(11)
        assert_equal(unlocked_until(w), now + 600)
        w.walletlock()
        assert_equal(unlocked_until(w), 0)
        # The 600 s task is void: an unlock after the lock outlives it.
        w.walletpassphrase(PASS, 3000)
        rpc.mockscheduler(600)
        assert_equal(unlocked_until(w), now + 3000)
        rpc.mockscheduler(2400)
        wait_until(lambda: unlocked_until(w) == 0, 30, what="the relock of timeout 3000")
        # A task never keeps its wallet: unloading releases it at once.
        w.walletpassphrase(PASS, 100)
        assert_equal(rpc.unloadwallet("w"), {})
        rpc.mockscheduler(101)
        rpc.loadwallet("w")
        assert_equal(unlocked_until(w), 0)

        self.log("walletpassphrasechange edge cases")
        assert_rpc_error(-8, "passphrase cannot be empty", w.walletpassphrasechange, PASS, "")
        assert_rpc_error(-8, "passphrase cannot be empty", w.walletpassphrasechange, "", NEW_PASS)
        assert_equal(unlocks(w, PASS), True)
        # A wrong old passphrase locks an unlocked wallet and clears its
        # unlock time.
        w.walletpassphrase(PASS, 600)
        assert_equal(unlocked_until(w), now + 600)
        assert_rpc_error(-14, WRONG, w.walletpassphrasechange, "wrong", NEW_PASS)
        assert_equal(unlocked_until(w), 0)
        assert_rpc_error(-14, WRONG_OLD_NUL, w.walletpassphrasechange, PASS + "\u0000", NEW_PASS)
        assert_equal(unlocks(w, PASS), True)
        # Success keeps the lock state: locked stays locked ...
        assert_equal(w.walletpassphrasechange(PASS, NEW_PASS), None)
        assert_equal(unlocked_until(w), 0)
        assert_equal(unlocks(w, PASS), False)
        assert_equal(unlocks(w, NEW_PASS), True)
        # ... and unlocked stays unlocked until its own time.
        w.walletpassphrase(NEW_PASS, 700)
        assert_equal(w.walletpassphrasechange(NEW_PASS, PASS), None)
        assert_equal(unlocked_until(w), now + 700)
        assert_equal(w.walletlock(), None)
        assert_equal(w.walletlock(), None)

        self.log("a passphrase with a zero byte")
        rpc.createwallet("z", False, False, "a\u0000b")
        z = node.wallet("z")
        assert_rpc_error(-14, WRONG, z.walletpassphrase, "a", 10)
        assert_rpc_error(-14, WRONG_NUL, z.walletpassphrase, "a\u0000c", 10)
        assert_equal(z.walletpassphrase("a\u0000b", 10), None)
        z.walletlock()

        self.log("no passphrase in debug.log")
        log = node.read_log()
        for secret in (PASS, NEW_PASS):
            assert_not_in(secret, log)
        assert_equal(node.stop(), 0)

        self.kill_during_encryption(node)
        self.kill_during_change(node)

    def kill_during_encryption(self, node):
        rpc = node.rpc
        wallets = node.path("wallets")
        node.start().wait_for_rpc()
        rpc.createwallet("probe")
        started = time.monotonic()
        node.wallet("probe").encryptwallet(PASS)
        duration = time.monotonic() - started
        node.stop()
        outcomes = []
        for i in range(6):
            name = "k%d" % i
            node.start().wait_for_rpc()
            rpc.createwallet(name)
            rpc.unloadwallet(name)
            path = os.path.join(wallets, name, "wallet.dat")
            old = set(secrets(path))
            rpc.loadwallet(name)
            thread = threading.Thread(target=self.call_ignoring_loss, args=(node.wallet(name).encryptwallet, PASS))
            thread.start()
            time.sleep(duration * (i + 0.5) / 6)
            node.stop("sigkill")
            thread.join()
            node.start().wait_for_rpc()
            rpc.loadwallet(name)
            encrypted = "unlocked_until" in node.wallet(name).getwalletinfo()
            rpc.unloadwallet(name)
            if encrypted:
                # Encrypted all through: no plain key left, the passphrase opens it.
                assert_equal(count_records(path, DESC_KEY), 0)
                assert count_records(path, DESC_CKEY) >= len(old)
                rpc.loadwallet(name)
                assert_equal(unlocks(node.wallet(name), PASS), True)
                outcomes.append("encrypted")
            else:
                assert_equal(set(secrets(path)), old)
                assert_equal(count_records(path, DESC_CKEY), 0)
                outcomes.append("plain")
            node.stop()
        self.log("encryptwallet killed %d times (command %.2f s): %s" % (len(outcomes), duration, outcomes))

    def kill_during_change(self, node):
        rpc = node.rpc
        node.start().wait_for_rpc()
        rpc.createwallet("c", False, False, PASS)
        c = node.wallet("c")
        started = time.monotonic()
        c.walletpassphrasechange(PASS, NEW_PASS)
        c.walletpassphrasechange(NEW_PASS, PASS)
        duration = (time.monotonic() - started) / 2
        node.stop()
        outcomes = []
        old, new = PASS, NEW_PASS
        for i in range(6):
            node.start().wait_for_rpc()
            rpc.loadwallet("c")
            thread = threading.Thread(target=self.call_ignoring_loss, args=(c.walletpassphrasechange, old, new))
            thread.start()
            time.sleep(duration * (i + 0.5) / 6)
            node.stop("sigkill")
            thread.join()
            node.start().wait_for_rpc()
            rpc.loadwallet("c")
            by_old, by_new = unlocks(c, old), unlocks(c, new)
            assert by_old != by_new, (i, by_old, by_new)
            outcomes.append("new" if by_new else "old")
            if by_new:
                old, new = new, old
            node.stop()
        self.log("walletpassphrasechange killed %d times (command %.2f s): %s" % (len(outcomes), duration, outcomes))

    @staticmethod
    def call_ignoring_loss(fn, *args):
        try:
            fn(*args)
        except (OSError, RPCError, ValueError):
            pass
        except Exception:  # The connection may end in any way once the node dies.
            pass


if __name__ == "__main__":
    WalletEncryptTest().main()
