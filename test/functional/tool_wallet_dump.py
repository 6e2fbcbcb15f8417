#!/usr/bin/env python3
"""veltrix-wallet dump and createfromdump on real SQLite wallet files: the
file's layout and checksum (recomputed here), its mode, the round trip of a
wallet with history made and compared through the node's wallet commands,
the reader's table of bad files (damaged text, and records with a right
checksum that make no wallet) with the clean-up after each (also at the
end of a wallet.dat link, which stays), messages that show no record's
value and little of the file, the line limit, the writer's refusals of
existing paths and links, encrypted wallets, legacy Berkeley DB files, a
file-size limit, and SIGKILL during either."""

import hashlib
import os
import re
import resource
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import base58check_decode, secret, wif
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in
from framework.tools import run_tool, start_tool
from framework.util import address_space_limit, read_offset, wait_until
from framework.wallets import checksum, filler_lines, make_wallet, record_key, records, with_checksum

WARNING = "The dumpfile may contain private keys. To ensure the safety of your Veltrix, do not share the dumpfile.\n"
HEADER = "VELTRIX_WALLET_DUMP,1\nformat,sqlite\n"
PASSPHRASE = "correct horse"




def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def file_size_limit(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def private_keys(wallet):
    """The extended private keys in the wallet's private descriptors."""
    text = " ".join(d["desc"] for d in wallet.listdescriptors(True)["descriptors"])
    return set(re.findall(r"tprv[1-9A-HJ-NP-Za-km-z]+", text))


class ToolWalletDumpTest(FunctionalTest):
    def run_test(self):
        self.node = self.add_node(["-fallbackfee=0.0002"])
        self.datadir = self.node.datadir
        self.node.start().wait_for_rpc()
        self.wallets = self.node.path("wallets")
        assert os.path.isdir(self.wallets), self.wallets
        self.make_history()
        self.dump_layout()
        self.round_trip()
        self.reader_table()
        self.writer_refusals()
        self.encrypted()
        assert_equal(self.node.stop(), 0)
        self.legacy()
        self.size_limit()
        self.killed_dump()
        self.killed_restore()

    def make_history(self):
        """Wallet "hist" with received, sent and unconfirmed transactions,
        labels, a persistently locked output and an imported descriptor,
        made through the node's wallet commands and then unloaded."""
        rpc = self.node.rpc
        rpc.createwallet("hist")
        rpc.createwallet("payee")
        hist, payee = self.node.wallet("hist"), self.node.wallet("payee")
        rpc.generatetoaddress(3, hist.getnewaddress("mining"))
        rpc.generatetoaddress(100, payee.getnewaddress())
        hist.sendtoaddress(payee.getnewaddress(), 7)
        hist.sendtoaddress(hist.getnewaddress("savings"), 2)
        rpc.generatetoaddress(1, payee.getnewaddress())
        payee.sendtoaddress(hist.getnewaddress("from payee"), "1.25")
        hist.setlabel(payee.getnewaddress(), "a payee")
        coin = [u for u in hist.listunspent() if u["amount"] == 2][0]
        assert hist.lockunspent(False, [{"txid": coin["txid"], "vout": coin["vout"]}], True)
        desc = "pkh(%s)" % wif(secret(5))
        desc += "#" + rpc.getdescriptorinfo(desc)["checksum"]
        assert_equal(hist.importdescriptors([{"desc": desc, "timestamp": "now", "label": "imported"}])[0]["success"],
                     True)
        self.hist_txs = len({t["txid"] for t in hist.listtransactions("*", 1000, 0, True)})
        assert_equal(self.hist_txs, 6)
        rpc.unloadwallet("hist")

    def wallet_state(self, name):
        """What the node's wallet commands say of a loaded wallet, apart from its name."""
        w = self.node.wallet(name)
        info = w.getwalletinfo()
        del info["walletname"]
        return {"info": info, "descriptors": w.listdescriptors(True)["descriptors"], "labels": w.listlabels(),
                "transactions": w.listtransactions("*", 1000, 0, True), "locked": w.listlockunspent(),
                "balances": w.getbalances()}

    def tool(self, *args, **kw):
        return run_tool("veltrix-wallet", "-regtest", "-datadir=" + self.datadir, *args, cwd=self.root, **kw)

    def dump(self, name, path, **kw):
        return self.tool("-wallet=" + name, "-dumpfile=" + path, "dump", **kw)

    def restore(self, name, path, **kw):
        return self.tool("-wallet=" + name, "-dumpfile=" + path, "createfromdump", **kw)

    def wallet_file(self, name):
        return os.path.join(self.wallets, name, "wallet.dat")

    def dump_layout(self):
        self.log("dump: header, one line per record, checksum over the line-feed form, mode 0600")
        path = os.path.join(self.root, "hist.dump")
        assert_equal(tuple(self.dump("hist", path)), (0, WARNING, ""))
        assert_equal(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        text = read(path).decode()
        assert text.startswith(HEADER), text[:80]
        lines = text.split("\n")
        assert_equal(lines[-1], "")
        last = lines[-2]
        body = text[:len(text) - len(last) - 1]
        assert_equal(last, "checksum," + checksum(body))
        stored = records(self.wallet_file("hist"))
        dumped = [line.split(",") for line in lines[2:-2]]
        assert_equal(dict((bytes.fromhex(k), bytes.fromhex(v)) for k, v in dumped), stored)
        assert_equal(len(dumped), len(stored))
        for k, v in dumped:
            assert_equal((k, v), (k.lower(), v.lower()))
        self.hist_dump = path

        self.log("dump without -dumpfile opens the wallet first, then refuses")
        assert_equal(tuple(self.tool("-wallet=hist", "dump")),
                     (1, "", "No dump file provided. To use dump, -dumpfile=<filename> must be provided.\n"))
        assert_equal(tuple(self.tool("-wallet=nosuch", "dump")),
                     (1, "", "Failed to load database path '%s'. Path does not exist.\n"
                      % os.path.join(self.wallets, "nosuch")))

    def round_trip(self):
        self.log("round trip: restored records, dump and summary equal the original's")
        assert_equal(tuple(self.restore("copy", self.hist_dump)), (0, "", ""))
        assert_equal(records(self.wallet_file("copy")), records(self.wallet_file("hist")))
        again = os.path.join(self.root, "copy.dump")
        assert_equal(self.dump("copy", again).code, 0)
        assert_equal(read(again), read(self.hist_dump))
        info = self.tool("-wallet=hist", "info").out
        assert_in("Transactions: %d\n" % self.hist_txs, info)
        assert_equal(self.tool("-wallet=copy", "info").out, info.replace("Name: hist", "Name: copy"))

        self.log("the node's wallet commands see the restored wallet as the original")
        for name in ("hist", "copy"):
            self.node.rpc.loadwallet(name)
        original = self.wallet_state("hist")
        assert_equal(len(original["locked"]), 1)
        assert_in("imported", original["labels"])
        assert_equal(self.wallet_state("copy"), original)
        assert_equal(self.node.wallet("copy").getnewaddress(), self.node.wallet("hist").getnewaddress())
        for name in ("hist", "copy"):
            self.node.rpc.unloadwallet(name)

        self.log("known answer: a database with no rows dumps as the header and the checksum alone")
        known = HEADER + "checksum,368f6bd2530a8830030ddff6c4933fb69ec712407f6a14c1ed1b11626deb07ec\n"
        os.makedirs(os.path.join(self.wallets, "empty"))
        shutil.copyfile(self.wallet_file("copy"), self.wallet_file("empty"))
        db = sqlite3.connect(self.wallet_file("empty"))
        db.execute("DELETE FROM main")
        db.commit()
        db.close()
        path = os.path.join(self.root, "empty.dump")
        assert_equal(self.dump("empty", path).code, 0)
        assert_equal(read(path).decode(), known)

    def hist_records(self):
        """The record lines of the hist dump, without their line feeds."""
        text = read(self.hist_dump).decode()
        return text.split("\n")[2:-2]

    def reader_table(self):
        self.log("the reader's table: every bad file with its message, and the clean-up")
        record = "0102,0a0b\n"
        zeros = "0" * 64
        lines = self.hist_records()
        hist_body = "".join(line + "\n" for line in lines)
        dumped = {bytes.fromhex(k): bytes.fromhex(v) for k, v in (line.split(",") for line in lines)}
        by_type = {}
        for n, line in enumerate(lines):
            key = bytes.fromhex(line.split(",")[0])
            by_type.setdefault(key[1:1 + key[0]].decode(errors="replace"), []).append(n)
        descs, keys = by_type["walletdescriptor"], by_type["walletdescriptorkey"]
        # The default descriptors share one master key; the imported one has its own.
        keys = [keys[0]] + [k for k in keys if lines[k].split(",")[1] != lines[keys[0]].split(",")[1]][:1]
        assert len(descs) >= 2 and len(keys) == 2, by_type.keys()

        def replaced(index, line):
            return "".join((line if i == index else l) + "\n" for i, l in enumerate(lines))

        def key_of(index):
            return lines[index].split(",")[0]

        def value_of(index):
            return lines[index].split(",")[1]

        not_load = "Error: The wallet made from the dump does not load, so it was removed: Error loading {file}: "
        key_line = lines[keys[0]]
        cases = [
            (HEADER.replace(",1", ",01") + hist_body, "checksum-ok", None),
            (with_checksum(HEADER.replace(",1", ",+1") + record), None,
             "Error: Unable to parse version +1 as a uint32_t"),
            (with_checksum(HEADER.replace(",1", ", 1") + record), None, "Error: Unable to parse version  1 as a uint32_t"),
            (with_checksum(HEADER.replace(",1", ",1 ") + record), None, "Error: Unable to parse version 1  as a uint32_t"),
            (with_checksum(HEADER.replace(",1", ",") + record), None, "Error: Unable to parse version  as a uint32_t"),
            (with_checksum(HEADER.replace(",1", ",2") + record), None,
             "Error: Dumpfile version is not supported. This version of veltrix-wallet only supports version 1 "
             "dumpfiles. Got dumpfile with version 2"),
            (with_checksum(HEADER.replace("VELTRIX", "OTHER") + record), None,
             "Error: Dumpfile identifier record is incorrect. Got \"OTHER_WALLET_DUMP\", expected "
             "\"VELTRIX_WALLET_DUMP\"."),
            ("", None, "Error: Dumpfile identifier record is incorrect. Got \"\", expected \"VELTRIX_WALLET_DUMP\"."),
            (with_checksum(HEADER.replace("format,", "formats,") + record), None,
             "Error: Dumpfile format record is incorrect. Got \"formats\", expected \"format\"."),
            (HEADER + record, None, "Error: Missing checksum"),
            (HEADER + record + "checksum," + zeros + "\n", None, "Error: Missing checksum"),
            (HEADER + record + "checksum," + zeros[:62] + "\n", None, "Error: Checksum is not the correct size"),
            (HEADER + record + "checksum," + zeros + "00\n", None, "Error: Checksum is not the correct size"),
            (HEADER + record + "checksum,%s\n" % checksum(HEADER), None,
             "Error: Dumpfile checksum does not match. Computed %s, expected %s"
             % (checksum(HEADER + record), checksum(HEADER))),
            # A blank line runs into the next key; the line feed is shown escaped.
            (with_checksum(HEADER + "\n" + record), None, "Error: Got key that was not hex on line 3: \\x0a0102"),
            (with_checksum(HEADER + "01x2,00\n"), None, "Error: Got key that was not hex on line 3: 01x2"),
            (with_checksum(HEADER + "0102,0a0\n"), None,
             "Error: Got value that was not hex on line 3, in a record of unknown type"),
            (with_checksum(HEADER + ",0a0b\n"), None, "Error: Got a record with an empty key on line 3"),
            # The last line cut before its line feed is no record.
            (HEADER + "0102,0a0", None, "Error: Missing checksum"),
            # Checksums right, records that make no wallet: none at all, a
            # deleted flags record, a descriptor's key given another
            # descriptor's value, a key record spliced with another's value.
            (with_checksum(HEADER), None, not_load + "Wallet corrupted"),
            (with_checksum(HEADER + "".join(l + "\n" for l in lines if not l.startswith(record_key("flags").hex() + ","))),
             None, not_load + "Wallet corrupted"),
            (with_checksum(HEADER + hist_body + key_of(descs[0]) + "," + value_of(descs[1]) + "\n"), None,
             not_load + "Wallet corrupted"),
            (with_checksum(HEADER + replaced(keys[0], key_of(keys[0]) + "," + value_of(keys[1]))), None,
             not_load + "Wallet corrupted"),
            # A damaged key record: its line and type are named, nothing of its value.
            (with_checksum(HEADER + replaced(keys[0], key_line[:-1] + "x")), "secret",
             "Error: Got value that was not hex on line %d, in a walletdescriptorkey record" % (keys[0] + 3)),
            # CRLF line ends: in the header, and on a record line.
            (with_checksum(HEADER + hist_body).replace("\n", "\r\n"), None,
             "Error: Line 1 of the dump file ends in a carriage return (\"\\r\"): dump files end their lines in a "
             "line feed alone, not CRLF"),
            (with_checksum(HEADER + record.replace("\n", "\r\n")), None,
             "Error: Line 3 of the dump file ends in a carriage return (\"\\r\"): dump files end their lines in a "
             "line feed alone, not CRLF"),
            # Quoted text is a short prefix, escaped.
            (with_checksum("\x1b[2J\x00" + "A" * 100 + ",1\n"), None,
             "Error: Dumpfile identifier record is incorrect. Got \"\\x1b[2J\\x00%s... (105 bytes in all)\", "
             "expected \"VELTRIX_WALLET_DUMP\"." % ("A" * 27)),
        ]
        for n, (text, mode, message) in enumerate(cases):
            if mode == "checksum-ok":
                text = with_checksum(text)
            path = os.path.join(self.root, "case%d.dump" % n)
            write(path, text)
            name = "bad%d" % n
            result = self.restore(name, path)
            if message is None:
                assert_equal(tuple(result), (0, "", ""), repr(text[:200]))
                assert records(self.wallet_file(name)) == dumped, "the records of %r" % text[:200]
                continue
            assert_equal(tuple(result), (1, "", message.format(file=self.wallet_file(name)) + "\n"), repr(text[:200]))
            assert not os.path.exists(os.path.join(self.wallets, name)), repr(text[:200])
            assert_equal(read(path), text.encode())
            if mode == "secret":
                value = key_line.split(",")[1]
                for i in range(len(value) - 8):
                    assert_not_in(value[i:i + 8], result.err)

        self.log("a 10 MB line gives a message under 1 KB, for a key and for a value")
        for body in ("AB" * 5_000_000 + "zz,00\n", "0102," + "zz" * 5_000_000 + "\n"):
            path = os.path.join(self.root, "long.dump")
            write(path, with_checksum(HEADER + body))
            code, out, err = self.restore("long", path)
            assert_equal((code, out), (1, ""))
            assert err.startswith("Error: Got "), err[:200]
            assert len(err) < 1024, len(err)
            assert not os.path.exists(os.path.join(self.wallets, "long"))

        self.log("a directory, and /dev/zero under a 1 GiB address-space limit, each get their own message")
        assert_equal(tuple(self.restore("dir", self.root)), (1, "", "Error: Dump file %s is a directory\n" % self.root))
        assert_equal(tuple(self.restore("zero", "/dev/zero", preexec_fn=address_space_limit(1 << 30))),
                     (1, "", "Error: Line 1 of the dump file is longer than 67108864 bytes, twice the largest wallet "
                             "record\n"))
        for name in ("dir", "zero"):
            assert not os.path.exists(os.path.join(self.wallets, name))

        self.log("accepted: upper case, a later duplicate, an unknown record with an empty value, text after the checksum")
        label_key = [l.split(",")[0] for l in lines if l.startswith(record_key("name").hex())][0]
        extra = (label_key + "," + bytes([5]).hex() + b"other".hex() + "\n" +
                 record_key("zunknown").hex() + ",\n")
        body = HEADER + hist_body.upper() + extra
        path = os.path.join(self.root, "good.dump")
        write(path, with_checksum(body) + "anything,at all\nmore")
        assert_equal(tuple(self.restore("good", path)), (0, "", ""))
        expected = dict(dumped)
        expected[bytes.fromhex(label_key)] = b"\x05other"
        expected[record_key("zunknown")] = b""
        assert records(self.wallet_file("good")) == expected, "the records of the accepted dump"
        again = os.path.join(self.root, "good2.dump")
        assert_equal(self.dump("good", again).code, 0)
        assert_in("\n%s,\n" % record_key("zunknown").hex(), read(again).decode())

        self.log("the unsupported format makes no database; a directory with another file stays")
        path = os.path.join(self.root, "bdb.dump")
        write(path, with_checksum(HEADER.replace("sqlite", "bdb") + record))
        assert_equal(tuple(self.restore("fmt", path)), (1, "", "Error: Dumpfile specifies an unsupported database "
                                                             "format (bdb). Only sqlite database dumps are supported\n"))
        assert not os.path.exists(os.path.join(self.wallets, "fmt"))
        keep = os.path.join(self.wallets, "keep")
        os.makedirs(keep)
        write(os.path.join(keep, "notes.txt"), "mine")
        path = os.path.join(self.root, "nosum.dump")
        write(path, HEADER + record)
        assert_equal(tuple(self.restore("keep", path)), (1, "", "Error: Missing checksum\n"))
        assert_equal(sorted(os.listdir(keep)), ["notes.txt"])
        self.log("through a wallet.dat link to a file not there yet: the link stays, nothing is left at its end")
        linked = os.path.join(self.wallets, "linked")
        os.makedirs(linked)
        end = os.path.join(self.root, "linked.dat")
        os.symlink(end, os.path.join(linked, "wallet.dat"))
        assert_equal(tuple(self.restore("linked", path)), (1, "", "Error: Missing checksum\n"))
        assert_equal(os.readlink(os.path.join(linked, "wallet.dat")), end)
        assert not os.path.lexists(end)

        self.log("an existing wallet is refused before any record is read, and stays as it was")
        before = read(self.wallet_file("hist"))
        assert_equal(tuple(self.restore("hist", self.hist_dump)),
                     (1, "", "Failed to create database path '%s'. Database already exists.\n"
                      % os.path.join(self.wallets, "hist")))
        assert_equal(read(self.wallet_file("hist")), before)
        missing = os.path.join(self.root, "missing.dump")
        assert_equal(tuple(self.restore("m", missing)), (1, "", "Dump file %s does not exist.\n" % missing))
        assert_equal(tuple(self.tool("-wallet=m", "createfromdump")),
                     (1, "", "No dump file provided. To use createfromdump, -dumpfile=<filename> must be provided.\n"))
        assert not os.path.exists(os.path.join(self.wallets, "m"))

    def writer_refusals(self):
        self.log("the writer refuses anything at the path, links included, and never writes a link's target")
        target = os.path.join(self.root, "target")
        write(target, "precious")
        paths = {}
        paths["empty"] = os.path.join(self.root, "empty_file")
        write(paths["empty"], "")
        paths["dir"] = os.path.join(self.root, "a_dir")
        os.makedirs(paths["dir"])
        paths["link"] = os.path.join(self.root, "link")
        os.symlink(target, paths["link"])
        paths["dangling"] = os.path.join(self.root, "dangling")
        dangling_target = os.path.join(self.root, "not_there")
        os.symlink(dangling_target, paths["dangling"])
        for kind, path in paths.items():
            assert_equal(tuple(self.dump("hist", path)),
                         (1, "", "File %s already exists. If you are sure this is what you want, move it out of "
                                 "the way first.\n" % path), kind)
        assert_equal(read(target), b"precious")
        assert_equal(read(paths["empty"]), b"")
        assert_equal(os.listdir(paths["dir"]), [])
        assert not os.path.lexists(dangling_target)
        assert_equal(tuple(self.dump("hist", os.path.join(self.root, "no_dir", "x.dump"))),
                     (1, "", "Unable to open %s for writing\n" % os.path.join(self.root, "no_dir", "x.dump")))

    def encrypted(self):
        self.log("an encrypted wallet's dump and its restored copy hold no secret in the clear")
        key = secret(9)
        rpc = self.node.rpc
        rpc.createwallet("enc")
        enc = self.node.wallet("enc")
        desc = "pkh(%s)" % wif(key)
        desc += "#" + rpc.getdescriptorinfo(desc)["checksum"]
        assert enc.importdescriptors([{"desc": desc, "timestamp": "now"}])[0]["success"]
        before = private_keys(enc)
        assert_equal(len(before), 1)
        # Encrypting sets up new descriptors from a new seed; the old ones stay, inactive.
        enc.encryptwallet(PASSPHRASE)
        enc.walletpassphrase(PASSPHRASE, 60)
        xprvs = private_keys(enc)
        enc.walletlock()
        assert_equal(len(xprvs), 2)
        assert before < xprvs
        public = enc.listdescriptors()["descriptors"]
        rpc.unloadwallet("enc")
        secrets = [key]
        for x in xprvs:
            raw = base58check_decode(x)
            secrets.append(raw[46:78])
        needles = [x.encode() for x in xprvs] + [wif(key).encode()]
        for s in secrets:
            needles += [s, s.hex().encode(), s.hex().upper().encode()]
        path = os.path.join(self.root, "enc.dump")
        assert_equal(tuple(self.dump("enc", path)), (0, WARNING, ""))
        assert_equal(tuple(self.restore("enc2", path)), (0, "", ""))
        for blob in (read(path), read(self.wallet_file("enc2"))):
            for needle in needles:
                assert needle not in blob, needle
        assert_in("Encrypted: yes\n", self.tool("-wallet=enc2", "info").out)
        rpc.loadwallet("enc2")
        enc2 = self.node.wallet("enc2")
        assert_equal(enc2.listdescriptors()["descriptors"], public)
        enc2.walletpassphrase(PASSPHRASE, 60)
        assert_equal(private_keys(enc2), xprvs)
        enc2.walletlock()
        rpc.unloadwallet("enc2")

    def legacy(self):
        self.log("a legacy Berkeley DB wallet dumps as format bdb; that dump is not restored")
        db_load = shutil.which("db5.3_load") or shutil.which("db_load")
        if not db_load:
            self.log("no db_load on this machine: the legacy cases are left to bdb_ro_tests")
            return
        stored = records(self.wallet_file("hist"))
        text = "VERSION=3\nformat=bytevalue\ndatabase=main\ntype=btree\ndb_pagesize=4096\nHEADER=END\n"
        for k, v in stored.items():
            text += " %s\n %s\n" % (k.hex(), v.hex())
        text += "DATA=END\n"
        legacy_dir = os.path.join(self.wallets, "legacy")
        os.makedirs(legacy_dir)
        src = os.path.join(self.root, "legacy.txt")
        write(src, text)
        legacy_file = os.path.join(legacy_dir, "wallet.dat")
        subprocess.run([db_load, "-c", "db_lorder=1234", "-f", src, legacy_file], check=True)
        subprocess.run([db_load, "-r", "lsn", legacy_file], check=True)
        code, out, err = self.tool("-wallet=legacy", "info")
        assert_equal((code, out), (1, ""))
        assert_in("The wallet appears to be a Legacy wallet, please use the wallet migration tool", err)
        path = os.path.join(self.root, "legacy.dump")
        assert_equal(tuple(self.dump("legacy", path)), (0, WARNING, ""))
        dumped = read(path).decode()
        assert dumped.startswith("VELTRIX_WALLET_DUMP,1\nformat,bdb\n"), dumped[:60]
        lines = dumped.split("\n")[2:-2]
        assert_equal({bytes.fromhex(k): bytes.fromhex(v) for k, v in (l.split(",") for l in lines)}, stored)
        assert_equal(dumped.split("\n")[-2], "checksum," + checksum(dumped[:dumped.rindex("checksum,")]))
        assert_equal(tuple(self.restore("fromlegacy", path)),
                     (1, "", "Error: Dumpfile specifies an unsupported database format (bdb). Only sqlite database "
                             "dumps are supported\n"))
        assert not os.path.exists(os.path.join(self.wallets, "fromlegacy"))

    def size_limit(self):
        self.log("under a file-size limit: dump and createfromdump fail with 1 and leave nothing")
        path = os.path.join(self.root, "limited.dump")
        code, out, err = self.dump("hist", path, preexec_fn=file_size_limit(4096))
        assert_equal((code, out), (1, ""))
        assert_equal(err, "Error: Unable to write dump file %s\n" % path)
        assert not os.path.lexists(path)
        big = os.path.join(self.root, "big.dump")
        body = HEADER + "".join("%08x,%s\n" % (i, "ab" * 200) for i in range(2000))
        write(big, with_checksum(body))
        code, out, err = self.restore("limited", big, preexec_fn=file_size_limit(64 * 1024))
        assert_equal((code, out), (1, ""))
        assert err.startswith("Error: "), err
        assert not os.path.exists(os.path.join(self.wallets, "limited"))

    def killed_dump(self):
        self.log("SIGKILL while dump writes: a complete dump, or one createfromdump calls unfinished")
        code, err = make_wallet(self.datadir, "large", "--txs", "30000")
        assert_equal(code, 0, err)
        outcomes = set()
        for n, at in enumerate((1, 64 * 1024, 1024 * 1024, 4 * 1024 * 1024)):
            path = os.path.join(self.root, "killed%d.dump" % n)
            proc = start_tool("veltrix-wallet", "-regtest", "-datadir=" + self.datadir, "-wallet=large",
                              "-dumpfile=" + path, "dump")
            wait_until(lambda: proc.poll() is not None or (os.path.exists(path) and os.path.getsize(path) >= at),
                       60, interval=0.001, what="the dump to reach %d bytes" % at)
            proc.kill()
            proc.communicate()
            if not os.path.exists(path) or os.path.getsize(path) == 0:
                outcomes.add("nothing yet")
                continue
            text = read(path).decode()
            if text.endswith("\n") and text.split("\n")[-2].startswith("checksum,"):
                outcomes.add("complete")
                assert_equal(self.restore("k%d" % n, path).code, 0)
            else:
                outcomes.add("cut")
                assert_equal(tuple(self.restore("k%d" % n, path)), (1, "", "Error: Missing checksum\n"))
                assert not os.path.exists(os.path.join(self.wallets, "k%d" % n))
        self.log("outcomes: %s" % sorted(outcomes))
        assert_in("cut", outcomes)

    def killed_restore(self):
        self.log("SIGKILL during createfromdump of 200000 records: all records or none, the dump unchanged")
        base = read(self.hist_dump).decode()
        body = base[:base.rindex("checksum,")]
        filler = filler_lines(200000)
        path = os.path.join(self.root, "large.dump")
        write(path, with_checksum(body + filler))
        digest = hashlib.sha256(read(path)).hexdigest()
        total = len(body.split("\n")) - 3 + 200000
        size = os.path.getsize(path)
        # Killed once the tool has read a share of the dump (its read offset),
        # and once the commit has begun (the journal is being written).
        points = [("read", size // 4), ("read", size // 2), ("read", size * 9 // 10), ("journal", 1 << 20)]
        for n, (what, at) in enumerate(points):
            name = "r%d" % n
            target = os.path.join(self.wallets, name)
            proc = start_tool("veltrix-wallet", "-regtest", "-datadir=" + self.datadir, "-wallet=" + name,
                              "-dumpfile=" + path, "createfromdump")
            journal = os.path.join(target, "wallet.dat-journal")

            def reached():
                if proc.poll() is not None:
                    return True
                if what == "journal":
                    # SQLite deletes the journal when a commit ends, also
                    # between a look and the next.
                    try:
                        return os.path.getsize(journal) >= at
                    except FileNotFoundError:
                        return False
                return read_offset(proc.pid, path) >= at
            wait_until(reached, 120, interval=0.001, what="the restore to reach %s %d" % (what, at))
            proc.kill()
            proc.communicate()
            killed = proc.returncode == -signal.SIGKILL
            assert_equal(hashlib.sha256(read(path)).hexdigest(), digest)
            if not os.path.exists(self.wallet_file(name)):
                continue
            code, out, err = self.tool("-wallet=" + name, "info")
            try:
                db = sqlite3.connect(self.wallet_file(name))
                count = db.execute("SELECT COUNT(*) FROM main").fetchone()[0]
                db.close()
            except sqlite3.DatabaseError:
                # Killed while the database itself was being made.
                count = 0
            self.log("killed at %s %d: %d records" % (what, at, count))
            if killed and what == "read":
                # Before the commit nothing of the records is in the file.
                assert_equal(count, 0)
            if count == 0:
                assert_equal((code, out), (1, ""))
                assert err in ("Failed to load database path '%s'. Data is not in recognized format.\n" % target,
                               "Error loading %s: Wallet corrupted" % self.wallet_file(name)), err
            else:
                assert_equal(count, total)
                assert_equal(code, 0, err)
                assert_in("Transactions: %d\n" % self.hist_txs, out)


if __name__ == "__main__":
    ToolWalletDumpTest().main()
