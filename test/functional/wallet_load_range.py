#!/usr/bin/env python3
"""A walletdescriptor record whose range end is one flipped bit away from
1000 (134218728) is refused at once, naming the descriptor and its range, by
loadwallet, veltrix-wallet info and createfromdump (which leaves no
directory); a slow load of a large wallet that commands made answers stop,
SIGTERM at start-up and the tool's SIGTERM within seconds, and the wallet
still loads afterwards."""

import os
import signal
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_rpc_error
from framework.tools import run_tool, start_tool
from framework.util import wait_until
from framework.wallets import record_key, records, restore_committed, set_record, with_checksum

FLIPPED_END = 134218728  # 1000 with bit 27 set: e8030000 -> e8030008
# 4 x 25000 keys on each side: a load of several seconds on any machine.
POOL = 25000
GUARD = 20


def descriptor_records(path):
    """(key, value) of every walletdescriptor record, in key order."""
    prefix = record_key("walletdescriptor")
    return sorted((k, v) for k, v in records(path).items() if k.startswith(prefix) and len(k) == len(prefix) + 32)


def descriptor_text(value):
    """The descriptor string at the start of a record's value (a one-byte
    length is enough for the default descriptors)."""
    assert value[0] < 253
    return value[1:1 + value[0]].decode()


def flip_range_end(value):
    # The value ends with next index, range start and range end (int32 each).
    assert_equal(value[-4:], struct.pack("<i", 1000))
    return value[:-4] + struct.pack("<i", FLIPPED_END)


class WalletLoadRangeTest(FunctionalTest):
    def run_test(self):
        self.node = self.start_node()
        self.wallets = self.node.path("wallets")
        rpc = self.node.rpc
        for name in ("bad", "clean"):
            rpc.createwallet(name)
            rpc.unloadwallet(name)
        rpc.createwallet("big")
        big = self.node.wallet("big")
        big.keypoolrefill(POOL)
        self.big_pool = big.getwalletinfo()["keypoolsize"]
        assert_equal(self.big_pool, 4 * POOL)
        rpc.unloadwallet("big")

        self.refused_by_loadwallet()
        assert_equal(self.node.stop(), 0)
        self.refused_by_tool()
        self.stop_during_load()
        self.sigterm_at_start_up()
        self.tool_sigterm_during_createfromdump()

    def tool(self, *args, **kw):
        return run_tool("veltrix-wallet", "-regtest", "-datadir=" + self.node.datadir, *args, **kw)

    def wallet_file(self, name):
        return os.path.join(self.wallets, name, "wallet.dat")

    def named(self, value):
        return "Descriptor %s has a range no wallet command makes (start 0, end %d, next index 0)" % (
            descriptor_text(value), FLIPPED_END)

    def refused_by_loadwallet(self):
        path = self.wallet_file("bad")
        key, value = descriptor_records(path)[0]
        set_record(path, key, flip_range_end(value))
        self.bad_value = value

        self.log("loadwallet refuses the range, naming it (the client's 60 s time-out guards a hang)")
        message = assert_rpc_error(-4, "Wallet loading failed. Error loading %s: " % path, self.node.rpc.loadwallet,
                                   "bad")
        assert_in(self.named(value), message)
        self.log("  " + message)
        assert_equal(self.node.rpc.listwallets(), [])

    def refused_by_tool(self):
        self.log("veltrix-wallet info refuses it")
        result = self.tool("-wallet=bad", "info", timeout=60)
        assert_equal((result.code, result.out), (1, ""))
        assert_in(self.named(self.bad_value), result.err)

        self.log("createfromdump of a dump with the same byte changed and its checksum recomputed: refused, no directory")
        dump = os.path.join(self.root, "clean.dump")
        result = self.tool("-wallet=clean", "-dumpfile=" + dump, "dump")
        assert_equal(result.code, 0, result.err)
        with open(dump) as f:
            lines = f.read().split("\n")
        clean_key, clean_value = descriptor_records(self.wallet_file("clean"))[0]
        line = "%s,%s" % (clean_key.hex(), clean_value.hex())
        assert line.endswith("e8030000")
        index = lines.index(line)
        lines[index] = line[:-8] + "e8030008"
        assert lines[-2].startswith("checksum,") and lines[-1] == ""
        body = "".join(l + "\n" for l in lines[:-2])
        with open(dump, "w") as f:
            f.write(with_checksum(body))
        result = self.tool("-wallet=restored", "-dumpfile=" + dump, "createfromdump", timeout=60)
        assert_equal(result.code, 1, result.out + result.err)
        assert_in("Error: The wallet made from the dump does not load, so it was removed: ", result.err)
        assert_in(self.named(clean_value), result.err)
        self.log("  " + result.err.strip())
        assert not os.path.exists(os.path.join(self.wallets, "restored"))

    def stop_during_load(self):
        self.log("stop while loadwallet derives %d keys: the node ends within %d s with status 0" % (2 * self.big_pool,
                                                                                                   GUARD))
        node = self.node
        node.start().wait_for_rpc()
        start = node.log_size()
        answers = []

        def load():
            try:
                answers.append(node.rpc.loadwallet("big"))
            except Exception as e:  # the answer may be lost to the shutdown
                answers.append(e)
        thread = threading.Thread(target=load)
        thread.start()
        try:
            node.wait_for_log("[big] Last client version", start=start)
            assert_equal(node.stop(timeout=GUARD), 0)
        finally:
            thread.join(60)
        assert_in("[big] Wallet loading was interrupted", node.read_log(start))
        self.log("  loadwallet answered %r" % (answers,))

        self.log("the wallet file still loads, its pool whole")
        node.start().wait_for_rpc()
        assert_equal(node.rpc.loadwallet("big")["name"], "big")
        assert_equal(node.wallet("big").getwalletinfo()["keypoolsize"], self.big_pool)
        assert_equal(node.stop(), 0)

    def sigterm_at_start_up(self):
        self.log("SIGTERM while -wallet=big loads at start-up: status 0 within %d s, no error" % GUARD)
        node = self.node
        start = node.log_size()
        node.start(["-wallet=big"])
        node.wait_for_log("[big] Last client version", start=start)
        assert_equal(node.stop("sigterm", timeout=GUARD), 0)
        assert_in("[big] Wallet loading was interrupted", node.read_log(start))
        assert "Error:" not in node.read_stderr(), node.read_stderr()

    def tool_sigterm_during_createfromdump(self):
        self.log("SIGTERM during createfromdump of the large wallet: status 1, no directory left")
        dump = os.path.join(self.root, "big.dump")
        result = self.tool("-wallet=big", "-dumpfile=" + dump, "dump")
        assert_equal(result.code, 0, result.err)
        target = os.path.join(self.wallets, "bigcopy")
        proc = start_tool("veltrix-wallet", "-regtest", "-datadir=" + self.node.datadir, "-wallet=bigcopy",
                          "-dumpfile=" + dump, "createfromdump")
        try:
            # Every record read and committed: the tool loads them now.
            wait_until(lambda: proc.poll() is not None or
                       restore_committed(proc.pid, dump, os.path.join(target, "wallet.dat")), 60, interval=0.001,
                       what="the tool to commit the whole dump")
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=GUARD)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        assert_equal(proc.returncode, 1, err)
        assert_in("Wallet loading was interrupted", err.decode())
        assert not os.path.exists(target)

        self.log("without a signal the same dump makes the wallet")
        result = self.tool("-wallet=bigcopy", "-dumpfile=" + dump, "createfromdump", timeout=120)
        assert_equal(result.code, 0, result.err)
        result = self.tool("-wallet=bigcopy", "info", timeout=120)
        assert_in("Keypool Size: %d\n" % (2 * self.big_pool), result.out)


if __name__ == "__main__":
    WalletLoadRangeTest().main()
