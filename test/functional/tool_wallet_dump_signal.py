#!/usr/bin/env python3
"""veltrix-wallet createfromdump stopped by SIGTERM or SIGINT. The tool is
held with SIGSTOP at a known point, sent the signal and let go: while it
writes records (the new wallet file growing, most of the dump still
unread), while it waits on a fifo that has nothing more to give (in the
header, and among the records), and once the records are committed while
the new wallet loads. Each time it exits 1 saying it was interrupted (or,
from the load, that the load was) and leaves no wallet; what the wallet
directory held before stays, a wallet.dat link to a file not there yet
included, at whose end the wallet was written and is taken away again.
The same dump then restores whole."""

import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal
from framework.tools import run_tool, start_tool
from framework.util import open_fifo_writer, read_offset, size_of, wait_until
from framework.wallets import filler_lines, make_wallet, records, restore_committed, with_checksum

INTERRUPTED = "Error: Interrupted, no wallet was created.\n"
# The dump reader's buffer: while more than this is left to read, records
# are still being read and written.
READ_AHEAD = 64 * 1024
FILLER = 200000


def read(path):
    with open(path, "rb") as f:
        return f.read()


def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def waiting_on_pipe(pid):
    """Whether the process sleeps in a pipe read (the kernel's wait channel)."""
    with open("/proc/%d/wchan" % pid) as f:
        return "pipe" in f.read()


class ToolWalletDumpSignalTest(FunctionalTest):
    def run_test(self):
        self.datadir = os.path.join(self.root, "data")
        os.makedirs(self.datadir)
        # Without a "wallets" sub-directory the network's directory holds the wallets.
        self.wallets = os.path.join(self.datadir, "regtest")
        assert_equal(self.tool("-wallet=base", "create").code, 0)
        base = os.path.join(self.root, "base.dump")
        assert_equal(self.tool("-wallet=base", "-dumpfile=" + base, "dump").code, 0)
        text = read(base).decode()
        self.large = os.path.join(self.root, "large.dump")
        with open(self.large, "w") as f:
            f.write(with_checksum(text[:text.rindex("checksum,")] + filler_lines(FILLER)))
        self.records = len(text.split("\n")) - 3 + FILLER
        self.writing()
        self.waiting_on_fifo()
        self.loading()
        self.log("with no signal the same dump restores whole")
        assert_equal(tuple(self.tool("-wallet=w0", "-dumpfile=" + self.large, "createfromdump")), (0, "", ""))
        assert_equal(len(records(self.wallet_file("w0"))), self.records)

    def tool(self, *args):
        return run_tool("veltrix-wallet", "-regtest", "-datadir=" + self.datadir, *args, cwd=self.root)

    def start_restore(self, name, dump):
        return start_tool("veltrix-wallet", "-regtest", "-datadir=" + self.datadir, "-wallet=" + name,
                          "-dumpfile=" + dump, "createfromdump", cwd=self.root)

    def wallet_file(self, name):
        return os.path.join(self.wallets, name, "wallet.dat")

    def hold(self, proc, at, what):
        """Waits for `at`, then stops the tool; fails if it ended first."""
        wait_until(lambda: proc.poll() is not None or at(), 120, interval=0.001, what=what)
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGSTOP)
            wait_until(lambda: proc.poll() is not None or state(proc.pid) == "T", 30, interval=0.001,
                       what="the tool to stop")
        if proc.poll() is not None:
            out, err = proc.communicate()
            raise AssertionError("the tool ended with status %d before %s: %r" % (proc.returncode, what, err))

    def interrupt(self, proc, sig, name, before=(), message=INTERRUPTED):
        """Sends sig to the held tool, lets it go and checks it stopped
        the run and took away only what it made."""
        proc.send_signal(sig)
        os.kill(proc.pid, signal.SIGCONT)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        assert_equal((proc.returncode, out.decode(), err.decode()), (1, "", message))
        target = os.path.join(self.wallets, name)
        if before:
            assert_equal(sorted(os.listdir(target)), sorted(before))
        else:
            assert not os.path.lexists(target), os.listdir(target)

    def writing(self):
        size = os.path.getsize(self.large)
        target = os.path.join(self.root, "linked.dat")
        # What the wallet directory held before stays: another file, or the
        # user's link to a file not there yet, at whose end the wallet is
        # written and then removed.
        for n, (sig, before) in enumerate(((signal.SIGTERM, None), (signal.SIGINT, "notes.txt"),
                                           (signal.SIGTERM, "wallet.dat"))):
            name = "write%d" % n
            self.log("%s while records are written, the wallet directory holding %s before" %
                     (signal.Signals(sig).name, before))
            if before:
                os.makedirs(os.path.join(self.wallets, name))
            if before == "notes.txt":
                with open(os.path.join(self.wallets, name, before), "w") as f:
                    f.write("mine")
            elif before == "wallet.dat":
                os.symlink(target, self.wallet_file(name))
            proc = self.start_restore(name, self.large)

            def writing():
                return ((size_of(self.wallet_file(name)) or 0) > 0 and
                        read_offset(proc.pid, self.large) < size - READ_AHEAD)
            self.hold(proc, writing, "the new wallet file to grow")
            assert read_offset(proc.pid, self.large) < size - READ_AHEAD
            self.interrupt(proc, sig, name, [before] if before else ())
            if before == "wallet.dat":
                assert_equal(os.readlink(self.wallet_file(name)), target)
                assert not os.path.lexists(target)

    def waiting_on_fifo(self):
        fifo = os.path.join(self.root, "dump.fifo")
        text = read(self.large)
        # A cut in the header, before any wallet is made; and far into the
        # records, past the reader's first fill.
        for n, (cut, sig) in enumerate(((11, signal.SIGINT), (4 * READ_AHEAD, signal.SIGTERM))):
            name = "fifo%d" % n
            self.log("%s while the dump's reader waits on a fifo after %d bytes" % (signal.Signals(sig).name, cut))
            os.mkfifo(fifo)
            proc = self.start_restore(name, fifo)
            fd = open_fifo_writer(fifo, what="the tool to open the fifo")
            try:
                os.set_blocking(fd, True)
                data = memoryview(text[:cut])
                while data:
                    data = data[os.write(fd, data):]
                made = cut > READ_AHEAD

                def waiting():
                    return waiting_on_pipe(proc.pid) and (not made or size_of(self.wallet_file(name)) is not None)
                self.hold(proc, waiting, "the tool to wait for more of the dump")
                assert_equal(os.path.lexists(os.path.join(self.wallets, name)), made)
                self.interrupt(proc, sig, name)
            finally:
                os.close(fd)
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
                os.unlink(fifo)

    def loading(self):
        self.log("SIGTERM after the commit, while the new wallet loads its transactions")
        code, err = make_wallet(self.datadir, "txs", "--txs", "50000")
        assert_equal(code, 0, err)
        dump = os.path.join(self.root, "txs.dump")
        assert_equal(self.tool("-wallet=txs", "-dumpfile=" + dump, "dump").code, 0)
        proc = self.start_restore("load", dump)
        self.hold(proc, lambda: restore_committed(proc.pid, dump, self.wallet_file("load")),
                  "the records to be committed")
        # The load itself stops, and says so.
        stopped = ("Error: The wallet made from the dump does not load, so it was removed: Error loading %s: Wallet "
                   "loading was interrupted\n" % self.wallet_file("load"))
        self.interrupt(proc, signal.SIGTERM, "load", message=stopped)


if __name__ == "__main__":
    ToolWalletDumpSignalTest().main()
