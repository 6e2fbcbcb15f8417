#!/usr/bin/env python3
"""The windows between a wallet's lock state and a command's use of its
keys, held open by the node's test-only holds (-test=hold) instead of
raced. A walletpassphrase whose key-pool top-up cannot be written (the
wallet's directory is a small tmpfs, filled to the last byte) is held
after the failure, before it locks the wallet again, while a
listdescriptors true that came in meanwhile goes on: it answers that the
wallet is locked, never its private descriptors. listdescriptors true and
walletprocesspsbt called on an unlocked wallet, held before they take the
wallet lock while the wallet is locked, answer -13, never an internal bug
or an unsigned PSBT. Needs root to mount tmpfs; skipped otherwise."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.disk import MiB, Mounts, fill, unfill
from framework.test_framework import FunctionalTest, assert_equal
from framework.util import Hold, background

PASS = "Qe7-lock-window-pass-52"
TOP_UP = "Error during descriptors keypool top up. Cannot commit changes for wallet [enc]"
LOCKED = (-13, "Error: Please enter the wallet passphrase with walletpassphrase first.")
ARGS = ["-test=hold", "-fallbackfee=0.0002", "-persistmempool=0", "-walletbroadcast=0"]


def private_text(outcome):
    """Whether an answer holds an extended private key."""
    text = json.dumps(outcome)
    return "tprv" in text or "xprv" in text


class WalletLockWindowsTest(FunctionalTest):
    def run_test(self):
        self.mounts = Mounts()
        try:
            self.mounts.require(self)
            self.node = self.start_node(ARGS)
            disk = os.path.join(self.node.path("wallets"), "enc")
            assert self.mounts.mount(disk, 32 * MiB) is None
            self.node.rpc.createwallet("enc", False, False, PASS)
            self.wallet = self.node.wallet("enc")
            self.failed_unlock_case(disk)
            self.checked_then_locked_cases()
            assert_equal(self.node.stop("rpc"), 0)
        finally:
            for node in self.nodes:
                node.kill()
            self.mounts.remove_all()

    def failed_unlock_case(self, disk):
        w = self.wallet
        self.log("a failed walletpassphrase, held before it locks again, lends no keys to listdescriptors true")
        fill(disk)
        with Hold(self.node.chain_dir, "failed_unlock") as unlock, \
                Hold(self.node.chain_dir, "listdescriptors") as listing:
            unlocker, unlocked = background(lambda: w.walletpassphrase(PASS, 600))
            unlock.wait()
            # The keys are in memory now, and the call has failed.
            lister, listed = background(lambda: w.listdescriptors(True))
            listing.wait()
            listing.release()
            unlock.release()
            unlocker.join()
            lister.join()
        assert_equal(unlocked, {"error": (-1, TOP_UP)})
        assert not private_text(listed), "private descriptors shown during a failed walletpassphrase"
        assert_equal(listed, {"error": LOCKED})
        unfill(disk)
        assert_equal(w.getwalletinfo()["unlocked_until"], 0)

    def checked_then_locked_cases(self):
        w = self.wallet
        rpc = self.node.rpc
        w.walletpassphrase(PASS, 600)
        rpc.generatetoaddress(101, w.getnewaddress())
        psbt = w.walletcreatefundedpsbt([], [{w.getnewaddress(): 1}])["psbt"]
        cases = [
            ("listdescriptors", lambda: w.listdescriptors(True)),
            ("walletprocesspsbt", lambda: w.walletprocesspsbt(psbt)),
        ]
        for point, call in cases:
            self.log("%s, held before the wallet lock while the wallet is locked, answers -13" % point)
            w.walletpassphrase(PASS, 600)
            with Hold(self.node.chain_dir, point) as hold:
                worker, outcome = background(call)
                hold.wait()
                w.walletlock()
                hold.release()
                worker.join()
            assert not private_text(outcome), "%s showed private descriptors of a locked wallet" % point
            assert_equal(outcome, {"error": LOCKED})


if __name__ == "__main__":
    WalletLockWindowsTest().main()
