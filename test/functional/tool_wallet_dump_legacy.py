#!/usr/bin/env python3
"""veltrix-wallet dump on damaged legacy Berkeley DB files: each check of the
reader, hit by changing a few bytes of a file packed by db_load, ends the
real process with exit 1, its message on standard error and no dump file;
the last page's log sequence number is not checked."""

import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.tools import run_tool
from framework.wallets import MAKE_WALLET

MAKE_LEGACY = os.path.join(os.path.dirname(MAKE_WALLET), "make_legacy_wallet")
PAGE = 4096
LEAF, INTERNAL = 5, 3


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def put32(data, at, value):
    struct.pack_into("<I", data, at, value)


def put16(data, at, value):
    struct.pack_into("<H", data, at, value)


class Layout:
    """Where the pages of a little-endian file of one subdatabase are."""

    def __init__(self, data):
        self.last = u32(data, 32)
        self.outer_root = u32(data, 88) * PAGE
        first = u16(data, self.outer_root + 26)
        second = u16(data, self.outer_root + 28)
        self.name_record = self.outer_root + first
        self.number_record = self.outer_root + second
        self.sub_meta = int.from_bytes(data[self.number_record + 3:self.number_record + 7], "big") * PAGE
        self.sub_root = u32(data, self.sub_meta + 88) * PAGE
        assert_equal(data[self.sub_root + 25], LEAF)
        self.first_record = self.sub_root + u16(data, self.sub_root + 26)


class ToolWalletDumpLegacyTest(FunctionalTest):
    def run_test(self):
        self.datadir = os.path.join(self.root, "data")
        self.wallets = os.path.join(self.datadir, "regtest", "wallets")
        source = os.path.join(self.wallets, "source", "wallet.dat")
        subprocess.run([MAKE_LEGACY, source, "keys", "00" * 32], check=True, capture_output=True)
        with open(source, "rb") as f:
            self.original = f.read()
        assert_equal(len(self.original) % PAGE, 0)
        at = Layout(self.original)

        self.log("the file as packed dumps")
        self.expect_dump("source")

        self.log("every check, in the order the reader makes them")
        cases = [
            ("meta page number", lambda d: put32(d, 8, 1), "Meta page number mismatch"),
            ("version", lambda d: put32(d, 16, 8), "Unsupported BDB data file version number"),
            ("page size", lambda d: put32(d, 20, 1000), "Bad page size"),
            ("meta page type", lambda d: d.__setitem__(25, 8), "Unexpected page type, should be 9 (BTree Metadata)"),
            ("flags", lambda d: put32(d, 48, 0x21), "Unexpected database flags, should only be 0x20 (subdatabases)"),
            ("last page", lambda d: put32(d, 32, at.last + 1), "Last page number could not fit in file"),
            ("encryption", lambda d: d.__setitem__(24, 1), "BDB builtin encryption is not supported"),
            ("log sequence number", lambda d: put32(d, PAGE + 4, 7),
             "LSNs are not reset, this database is not completely flushed. Please reopen then close the database "
             "with a version that has BDB support"),
            ("outer root type", lambda d: d.__setitem__(at.outer_root + 25, INTERNAL),
             "Unexpected outer database root page type"),
            ("outer root entries", lambda d: put16(d, at.outer_root + 20, 4),
             "Unexpected number of entries in outer database root page"),
            ("subdatabase name", lambda d: d.__setitem__(at.name_record + 3, ord("x")),
             "Subdatabase has an unexpected name"),
            ("page number length", lambda d: put16(d, at.number_record, 3),
             "Subdatabase page number has unexpected length"),
            ("sub page size", lambda d: put32(d, at.sub_meta + 20, 8192), "Unexpected page size"),
            ("sub last page", lambda d: put32(d, at.sub_meta + 32, at.last + 1),
             "Subdatabase last page is greater than database last page"),
            ("sub encryption", lambda d: d.__setitem__(at.sub_meta + 24, 1), "BDB builtin encryption is not supported"),
            ("page number", lambda d: put32(d, at.sub_root + 8, 0), "Page number mismatch"),
            ("leaf level", lambda d: d.__setitem__(at.sub_root + 24, 0), "Bad btree level"),
            ("page type", lambda d: d.__setitem__(at.sub_root + 25, 13), "Unexpected page type"),
            ("odd record count", lambda d: put16(d, at.sub_root + 20, u16(d, at.sub_root + 20) - 1),
             "Records page has odd number of records"),
            ("record position", lambda d: put16(d, at.sub_root + 26, 20), "Data record position not in page"),
            ("record beyond the page", lambda d: put16(d, at.sub_root + 26, PAGE + 10), "Record does not fit in page"),
            ("index beyond the page", lambda d: put16(d, at.sub_root + 20, 2100), "Page index does not fit in page"),
            ("record type", lambda d: d.__setitem__(at.first_record + 2, 9), "Unknown record type in records page"),
        ]
        for name, patch, message in cases:
            data = bytearray(self.original)
            patch(data)
            self.expect_failure(name, bytes(data), message)

        self.log("the last page's log sequence number is not checked")
        data = bytearray(self.original)
        put32(data, at.last * PAGE + 4, 7)
        self.place("lastlsn", bytes(data))
        self.expect_dump("lastlsn")

    def place(self, name, data):
        path = os.path.join(self.wallets, name, "wallet.dat")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def dump(self, name):
        out = os.path.join(self.root, name + ".dump")
        result = run_tool("veltrix-wallet", "-regtest", "-datadir=" + self.datadir, "-wallet=" + name,
                          "-dumpfile=" + out, "dump", cwd=self.root)
        return result, out

    def expect_dump(self, name):
        result, out = self.dump(name)
        assert_equal(result.code, 0, result.err)
        with open(out) as f:
            assert f.read().startswith("VELTRIX_WALLET_DUMP,1\nformat,bdb\n")
        os.remove(out)

    def expect_failure(self, name, data, message):
        path = self.place("bad", data)
        result, out = self.dump("bad")
        assert_equal(result.code, 1, "%s: %r" % (name, result.err))
        assert_in(message, result.err, name)
        assert not os.path.exists(out), name
        # The reader never writes the file it reads.
        with open(path, "rb") as f:
            assert_equal(f.read(), data, name)


if __name__ == "__main__":
    ToolWalletDumpLegacyTest().main()
