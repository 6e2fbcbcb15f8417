#!/usr/bin/env python3
"""Wallet commands whose writes fail on a really full file system: each
wallet's directory is a small tmpfs, filled to the last byte while the node
runs. walletpassphrase that fails (the key-pool top-up's commit, the
descriptor cache upgrade) leaves the wallet locked, and with space again
its unlock is relocked by the scheduler; walletpassphrasechange answers the
failed write, keeps an unlocked wallet's relock, and the old passphrase
still opens the wallet, also after a reload; abandontransaction answers the
failed write, not ineligibility; keypoolrefill answers the top-up's failed
commit; createwallet names the real cause and, failing at any step, leaves
no file or directory it made, so the same name can be created once there is
room; a createwallet refused because its name reaches an existing wallet
through a directory it had to make leaves neither that directory nor a
changed wallet; through a wallet.dat link (or a chain of them) to a file
not there yet, a failed createwallet leaves the links and nothing at their
end, and with room it writes the wallet there. Needs root to mount tmpfs;
skipped otherwise."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.disk import MiB, Mounts, fill, unfill
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_rpc_error
from framework.util import wait_until
from framework.wallets import record_key, records, set_record

PASS = "Tr4-first-passphrase-08"
NEW_PASS = "Lw9-second-passphrase-31"
WRONG = "Error: The wallet passphrase entered was incorrect."
TOP_UP = "Error during descriptors keypool top up. Cannot commit changes for wallet [%s]"
QUIET = ["-fallbackfee=0.0002", "-persistmempool=0", "-walletbroadcast=0"]
SIZE = 32 * MiB
XPUB_CACHED = 1 << 2


def unlocked_until(w):
    return w.getwalletinfo()["unlocked_until"]


def relocked(w, rpc, timeout, what):
    """The open unlock ends when the scheduler reaches its time."""
    assert not locked(w)
    rpc.mockscheduler(timeout + 1)
    wait_until(lambda: unlocked_until(w) == 0, 30, what=what)
    assert locked(w)


def locked(w):
    """Whether the wallet refuses its private descriptors."""
    try:
        w.listdescriptors(True)
    except RPCError as e:
        assert_equal(e.code, -13, str(e))
        return True
    return False


class WalletFullDiskRpcTest(FunctionalTest):
    def run_test(self):
        self.mounts = Mounts()
        try:
            self.mounts.require(self)
            self.node = self.start_node(QUIET)
            self.wallets = self.node.path("wallets")
            self.unlock_cases()
            self.abandon_case()
            self.create_cases()
            assert_equal(self.node.stop("rpc"), 0)
        finally:
            for node in self.nodes:
                node.kill()
            self.mounts.remove_all()

    def mounted_dir(self, name):
        path = os.path.join(self.wallets, name)
        assert self.mounts.mount(path, SIZE) is None
        return path

    def unlock_cases(self):
        rpc = self.node.rpc
        disk = self.mounted_dir("enc")
        rpc.createwallet("enc", False, False, PASS)
        w = self.node.wallet("enc")
        now = rpc.getblockchaininfo()["time"] + 1000
        rpc.setmocktime(now)

        self.log("walletpassphrase on a full disk fails and leaves the wallet locked")
        fill(disk)
        assert_rpc_error(-1, TOP_UP % "enc", w.walletpassphrase, PASS, 600)
        assert_equal(unlocked_until(w), 0)
        assert locked(w), "private descriptors shown after a failed walletpassphrase"
        # An earlier unlock ends with the failed call too.
        unfill(disk)
        w.walletpassphrase(PASS, 600)
        fill(disk)
        assert_rpc_error(-1, TOP_UP % "enc", w.walletpassphrase, PASS, 60)
        assert locked(w), "private descriptors shown after a failed walletpassphrase"

        self.log("with space again the unlock succeeds and is relocked on time")
        unfill(disk)
        w.walletpassphrase(PASS, 600)
        assert_equal(unlocked_until(w), now + 600)
        relocked(w, rpc, 600, "the relock of timeout 600")

        self.log("walletpassphrasechange on a full disk answers the failed write")
        fill(disk)
        failed = assert_rpc_error(-4, "Error: Cannot write the new passphrase", w.walletpassphrasechange,
                                  PASS, NEW_PASS)
        assert_not_in("incorrect", failed)
        assert locked(w)
        # An unlocked wallet stays unlocked until its own relock.
        unfill(disk)
        w.walletpassphrase(PASS, 600)
        fill(disk)
        assert_rpc_error(-4, "Error: Cannot write the new passphrase", w.walletpassphrasechange, PASS, NEW_PASS)
        assert_equal(unlocked_until(w), now + 600)
        relocked(w, rpc, 600, "the relock after the failed change")

        self.log("the old passphrase still holds, in memory and in the file")
        unfill(disk)
        assert_rpc_error(-14, WRONG, w.walletpassphrase, NEW_PASS, 10)
        w.walletpassphrase(PASS, 10)
        w.walletlock()
        rpc.unloadwallet("enc")
        rpc.loadwallet("enc")
        assert_rpc_error(-14, WRONG, w.walletpassphrase, NEW_PASS, 10)
        w.walletpassphrase(PASS, 10)
        assert not locked(w)

        self.log("keypoolrefill answers the failed commit")
        fill(disk)
        assert_rpc_error(-4, TOP_UP % "enc", w.keypoolrefill, 1100)
        unfill(disk)
        w.keypoolrefill(1100)
        w.walletlock()

        self.log("an unlock whose descriptor cache upgrade cannot be written stays locked")
        rpc.unloadwallet("enc")
        path = os.path.join(disk, "wallet.dat")
        flags = int.from_bytes(records(path)[record_key("flags")], "little")
        set_record(path, record_key("flags"), (flags & ~XPUB_CACHED).to_bytes(8, "little"))
        rpc.loadwallet("enc")
        fill(disk)
        assert_rpc_error(-1, None, w.walletpassphrase, PASS, 600)
        assert_equal(unlocked_until(w), 0)
        assert locked(w), "private descriptors shown after a failed walletpassphrase"
        unfill(disk)
        rpc.setmocktime(0)

    def abandon_case(self):
        node, rpc = self.node, self.node.rpc
        disk = self.mounted_dir("ab")
        rpc.createwallet("ab")
        w = node.wallet("ab")
        rpc.generatetoaddress(101, w.getnewaddress())
        txid = w.sendtoaddress(w.getnewaddress(), 1)
        # Out of the mempool: restarted without it, the wallet not rebroadcasting.
        node.stop()
        node.start(QUIET).wait_for_rpc()
        rpc.loadwallet("enc")
        rpc.loadwallet("ab")
        assert_equal(rpc.getrawmempool(), [])

        self.log("abandontransaction on a full disk answers the failed write")
        fill(disk)
        failed = assert_rpc_error(-4, "Error: Cannot write", w.abandontransaction, txid)
        assert_not_in("eligible", failed)
        unfill(disk)
        assert_equal(w.abandontransaction(txid), None)
        assert all(d["abandoned"] for d in w.gettransaction(txid)["details"])
        assert_rpc_error(-5, "Transaction not eligible for abandonment", w.abandontransaction,
                         w.listunspent()[0]["txid"])

    def create_cases(self):
        rpc = self.node.rpc
        disk = self.mounted_dir("full")
        fill(disk)
        # The mount point is there before, "sub" and "deeper" are made.
        for name in ("full", "full/sub", "full/sub/deeper"):
            self.log("createwallet %r on a full disk" % name)
            failed = assert_rpc_error(-4, None, rpc.createwallet, name)
            assert_not_in("another instance", failed)
            assert_in("database or disk is full", failed)
            assert_equal(sorted(os.listdir(disk)), ["filler"])
        unfill(disk)
        for name in ("full", "full/sub"):
            rpc.createwallet(name)
            assert_in(name, rpc.listwallets())

        self.log("createwallet failing at any later write leaves nothing either")
        later = 0
        for leave in range(16 << 10, 256 << 10, 4 << 10):
            name = "full/at%d" % leave
            unfill(disk)
            fill(disk, leave)
            try:
                rpc.createwallet(name)
                break
            except RPCError as e:
                assert_not_in("another instance", e.error["message"])
                if not e.error["message"].startswith("Wallet file verification failed."):
                    later += 1
                assert_not_in("at%d" % leave, os.listdir(disk))
        else:
            raise AssertionError("createwallet never succeeded")
        unfill(disk)
        assert later > 0, "no creation failed after its database opened"

        self.log("a refused createwallet leaves no directory behind")
        # "a/../../esc2" names the wallet "../esc2" through a directory "a"
        # that the creation has to make.
        rpc.createwallet("../esc2")
        descriptors = self.node.wallet("../esc2").listdescriptors()
        rpc.unloadwallet("../esc2")
        before = sorted(os.listdir(self.wallets))
        failed = assert_rpc_error(-4, None, rpc.createwallet, "a/../../esc2")
        assert_in("Database already exists.", failed)
        assert_equal(sorted(os.listdir(self.wallets)), before)
        rpc.loadwallet("../esc2")
        assert_equal(self.node.wallet("../esc2").listdescriptors(), descriptors)

        # The link is the user's: the wallet is written at its end, and a
        # failed creation takes away only the file it made there.
        for name, hops in (("linked", ["linked.dat"]), ("chained", ["hop", "chained.dat"])):
            self.log("createwallet through a link to a file not there yet, %d link(s) deep" % len(hops))
            wallet_dir = os.path.join(self.wallets, name)
            os.makedirs(wallet_dir)
            links = [os.path.join(wallet_dir, "wallet.dat")] + [os.path.join(disk, h) for h in hops[:-1]]
            # The first absolute, later ones relative to their own directory.
            targets = [os.path.join(disk, hops[0])] + hops[1:]
            for link, target in zip(links, targets):
                os.symlink(target, link)
            before = sorted(os.listdir(disk))
            fill(disk)
            failed = assert_rpc_error(-4, None, rpc.createwallet, name)
            assert_in("database or disk is full", failed)
            assert_equal(sorted(os.listdir(disk)), sorted(before + ["filler"]))
            assert_equal([os.readlink(link) for link in links], targets)
            unfill(disk)
            rpc.createwallet(name)
            end = os.path.join(disk, hops[-1])
            assert os.path.isfile(end) and not os.path.islink(end), end
            assert_equal([os.readlink(link) for link in links], targets)
            self.node.wallet(name).getnewaddress()
            rpc.unloadwallet(name)


if __name__ == "__main__":
    WalletFullDiskRpcTest().main()
