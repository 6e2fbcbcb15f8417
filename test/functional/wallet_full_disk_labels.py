#!/usr/bin/env python3
"""Receive entries of an import whose scan ran out of disk: once killed and
restarted with room, the wallet shows its history as a roomy import does.

A scan that meets a payment to an address of an active receiving descriptor
gives it a receive entry with label "" (and every address before it that
the descriptor had not handed out yet). Its payments to itself are listed
only while the address is not taken for change. A watch-only wallet on a
small tmpfs imports the active descriptors of a wallet that paid itself,
last in one transaction to many new addresses, at each margin of free space
of a range, successes included. Labels of other addresses, a few more in
each round, move where the pages of the wallet file fill up, so that the
write that fails lands on different records; some imports must fail in a
receive entry's write. After a SIGKILL and a restart with room every wallet
lists the same transactions, the same details of each self-payment and the
same change flags and labels of the addresses paid as a wallet that
imported the descriptors it kept with room.

Needs root to mount tmpfs; skipped otherwise."""

import os
import sys
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.disk import MiB, fill, on_wallet_disk, unfill
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal
from framework.wallets import descriptor_set, history

ARGS = ["-fallbackfee=0.0002", "-keypool=40", "-persistmempool=0"]
MARGINS = range(72 << 10, 104 << 10, 4 << 10)
NOISE = (0, 4, 8, 12)
FANOUT = 30
ADDRESS_BOOK_FAILED = "DB error adding address book entry to wallet, write failed"


def view(wallet, self_payments):
    """The history, each self-payment's details, the change flag and labels
    of each address one pays, and the addresses labelled ""."""
    seen = {"history": history(wallet),
            "labelled": sorted(wallet.getaddressesbylabel("")) if "" in wallet.listlabels() else []}
    for txid, addresses in self_payments.items():
        seen[txid] = wallet.gettransaction(txid)["details"]
        for address in addresses:
            info = wallet.getaddressinfo(address)
            seen[address] = (info["ischange"], info["labels"])
    return seen


def differences(got, want):
    """The first difference of each kind (history, labelled, a self-payment's
    details, an address), and how many there are."""
    def kind(key):
        return key if key in ("history", "labelled") else "details" if len(key) == 64 else "address"

    def shown(key, value):
        return "%d entries" % len(value) if key in ("history", "labelled") else value
    keys = [key for key in want if got[key] != want[key]]
    first = {}
    for key in keys:
        first.setdefault(kind(key), key)
    return ["%d differences" % len(keys)] * bool(keys) + [
        ("%s: %s instead of %s" % (key, shown(key, got[key]), shown(key, want[key])))[:200] for key in first.values()]


class WalletFullDiskLabelsTest(FunctionalTest):
    def run_test(self):
        on_wallet_disk(self, ARGS, 32 * MiB, self.make_history, self.imports)

    def make_history(self):
        rpc = self.node.rpc
        rpc.createwallet("src")
        src = self.node.wallet("src")
        first = src.getnewaddress()
        rpc.generatetoaddress(10, first)
        for _ in range(10):
            rpc.generatetoaddress(10, src.getnewaddress())
        for amount in range(1, 11):
            src.sendtoaddress(src.getnewaddress(), round(amount + 0.14, 2))
        rpc.generatetoaddress(1, first)
        src.sendmany("", {src.getnewaddress(): round(0.01 * (i + 1), 2) for i in range(FANOUT)})
        rpc.generatetoaddress(1, first)
        self.requests = [{"desc": d["desc"], "timestamp": 0, "range": d["range"], "internal": d["internal"],
                          "active": True}
                         for d in src.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(")]
        assert_equal(len(self.requests), 2)
        self.self_payments = {}
        for e in src.listtransactions("*", 100000):
            if e["category"] == "send":
                details = src.gettransaction(e["txid"])["details"]
                self.self_payments[e["txid"]] = sorted({d["address"] for d in details if d["category"] == "receive"})
        assert_equal(len(self.self_payments), 11)
        rpc.createwallet("other")
        self.foreign = [self.node.wallet("other").getnewaddress() for _ in range(max(NOISE))]
        # What a roomy disk shows for every set of these descriptors that a
        # failed import can leave.
        self.expected = {}
        for n, chosen in enumerate(([0], [1], [0, 1])):
            name = "ref%d" % n
            rpc.createwallet(name, True, True)
            ref = self.node.wallet(name)
            assert all(r["success"] for r in ref.importdescriptors([self.requests[i] for i in chosen]))
            self.expected[descriptor_set(ref)] = view(ref, self.self_payments)
        whole = self.expected[descriptor_set(ref)]
        assert all(whole[txid] for txid in self.self_payments)
        assert all(whole[address] == (False, [""]) for addresses in self.self_payments.values()
                   for address in addresses)
        # The kill below must not take blocks the node never flushed.
        assert_equal(self.node.stop(), 0)
        self.node.start(ARGS).wait_for_rpc()

    def imports(self):
        rpc = self.node.rpc
        self.log("importdescriptors from timestamp 0 with %d-%d KiB free" % (MARGINS[0] >> 10, MARGINS[-1] >> 10))
        answers = {}
        for noise in NOISE:
            for leave in MARGINS:
                name = "disk/n%dl%d" % (noise, leave >> 10)
                unfill(self.disk)
                rpc.createwallet(name, True, True)
                w = self.node.wallet(name)
                for address in self.foreign[:noise]:
                    w.setlabel(address, "other")
                fill(self.disk, leave)
                try:
                    answers[name] = all(r["success"] for r in w.importdescriptors(self.requests))
                except RPCError as e:
                    answers[name] = e.error["message"][:80]
                unfill(self.disk)
        for answer, count in sorted(Counter(map(str, answers.values())).items()):
            self.log("  %d times: %s" % (count, answer))

        self.log("killed, then restarted with room: each wallet shows what a roomy import shows")
        self.node.kill()
        self.node.start(ARGS).wait_for_rpc()
        wrong = []
        for name, answer in answers.items():
            rpc.loadwallet(name)
            w = self.node.wallet(name)
            stored = descriptor_set(w)
            if stored:
                found = differences(view(w, self.self_payments), self.expected[stored])
                if found:
                    wrong.append("%s (%s): %s" % (name, answer, "; ".join(found)))
            else:
                assert_equal(w.getwalletinfo()["txcount"], 0, name)
            rpc.unloadwallet(name)
        assert not wrong, "%d wallets differ:\n%s" % (len(wrong), "\n".join(wrong))
        assert any(ADDRESS_BOOK_FAILED in str(a) for a in answers.values()), "no receive entry failed to be written"


if __name__ == "__main__":
    WalletFullDiskLabelsTest().main()
