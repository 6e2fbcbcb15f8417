#!/usr/bin/env python3
"""veltrix-tx as a process: its entry (usage, version, reading standard
input and the limit of what it and load= read, the switch scan), one table
over the editing commands and their messages, numbers too large for their
fields, and the -json and -txid output of every resulting transaction
against a regtest node's decoderawtransaction."""

import fcntl
import json
import os
import struct
import sys
import termios

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.keys import (hash160, multisig_script, p2pkh_address, p2pkh_script, p2sh_script,
                            p2wpkh_script, p2wsh_script, pubkey, secret, segwit_address)
from framework.tools import run_tool, start_tool
from framework.util import address_space_limit, wait_until
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in

VERSION_LINE = "Veltrix veltrix-tx utility version v31.0.1\n"
EMPTY_TX = "02000000000000000000"
TXID = "ab" * 31 + "01"
TXID2 = "cd" * 32
HELP_WORDS = ["-create", "-json", "-txid", "-version", "delin=N", "delout=N", "in=TXID:VOUT(:SEQUENCE_NUMBER)",
              "locktime=N", "nversion=N", "outaddr=VALUE:ADDRESS", "outdata=[VALUE:]DATA",
              "outmultisig=VALUE:REQUIRED:PUBKEYS:PUBKEY1:PUBKEY2:....[:FLAGS]", "outpubkey=VALUE:PUBKEY[:FLAGS]",
              "outscript=VALUE:SCRIPT[:FLAGS]", "replaceable(=N)", "sign=SIGHASH-FLAGS", "load=NAME:FILENAME",
              "set=NAME:JSON-STRING"]


def tx(*args, stdin=None):
    return run_tool("veltrix-tx", *args, stdin=stdin)


class ToolTxTest(FunctionalTest):
    def run_test(self):
        self.node = self.start_node()
        self.entry()
        self.commands()

    def ok(self, *args):
        code, out, err = tx("-regtest", *args)
        assert_equal((code, err), (0, ""), args)
        return out.rstrip("\n")

    def entry(self):
        self.log("usage, -help, -version")
        code, usage, err = tx()
        assert_equal((code, err), (1, "Error: too few parameters\n"))
        assert usage.startswith(VERSION_LINE + "\nThe veltrix-tx tool is used for creating and modifying Veltrix "
                                "transactions.\n"), usage[:200]
        assert_in("Usage: veltrix-tx [options] <hex-tx> [commands]\nor:    veltrix-tx [options] -create [commands]\n",
                  usage)
        for word in HELP_WORDS:
            assert_in("\n  " + word + "\n", usage, word)
        assert_order_of_sections(usage)
        assert_equal(tuple(tx("-help")), (0, usage, ""))
        for args in (["-version"], ["-version", EMPTY_TX, "nversion=1"], ["-version", "-create", "bogus"]):
            code, out, err = tx(*args)
            assert_equal((code, err), (0, ""), args)
            assert out.startswith(VERSION_LINE), out[:100]
            assert_in("MIT", out)
            assert_not_in("Usage:", out)

        self.log("-create, decoding, standard input")
        assert_equal(tuple(tx("-create")), (0, EMPTY_TX + "\n", ""))
        encoding = (1, "", "error: invalid transaction encoding\n")
        for bad in ("zz", "0200000000000000000", "020000000000000000", "", EMPTY_TX + "00"):
            assert_equal(tuple(tx(bad)), encoding, bad)
        assert_equal(tuple(tx("-json")), (1, "", "error: too few parameters\n"))
        assert_equal(tuple(tx("-", stdin=" \t\n" + EMPTY_TX + "\r\n\n")), (0, EMPTY_TX + "\n", ""))
        assert_equal(tuple(tx("-", stdin="")), encoding)
        assert_equal(tuple(tx("-", stdin=" \n\n")), encoding)
        # Endless input is refused at the hex of the largest valid transaction,
        # under an address-space limit that reading it whole would pass.
        limit = 1 << 29
        with open("/dev/zero", "rb") as zero:
            assert_equal(tuple(run_tool("veltrix-tx", "-regtest", "-", stdin=zero,
                                        preexec_fn=address_space_limit(limit))),
                         (1, "", "error: standard input holds more than 8000000 bytes, the hex of the largest valid "
                                 "transaction\n"))
        assert_equal(tuple(run_tool("veltrix-tx", "-regtest", "-create", "load=r:/dev/zero",
                                    preexec_fn=address_space_limit(limit))),
                     (1, "", "error: File /dev/zero is larger than 8000000 bytes, the hex of the largest valid "
                             "transaction\n"))
        # About 40 KB of hex written in pieces, each taken out of the pipe
        # before the next goes in: read whole.
        big = self.ok("-create", "outdata=" + "5a" * 20000, "nversion=1")
        assert len(big) > 40000
        proc = start_tool("veltrix-tx", "-", "locktime=7")

        def drained():
            return struct.unpack("i", fcntl.ioctl(proc.stdin.fileno(), termios.FIONREAD, b"\0" * 4))[0] == 0
        for i in range(0, len(big), 7001):
            proc.stdin.write(big[i:i + 7001].encode())
            proc.stdin.flush()
            wait_until(lambda: drained() or proc.poll() is not None, 60, what="veltrix-tx to read a piece")
        proc.stdin.write(b"\n")
        out, err = proc.communicate(timeout=60)
        assert_equal((proc.returncode, err), (0, b""))
        assert_equal(out.decode(), self.ok(big, "locktime=7") + "\n")
        assert out.decode().startswith(big[:-8])

        self.log("-json, -txid and where switches count")
        decoded = self.node.rpc.decoderawtransaction(EMPTY_TX)
        for args in (["-json", "-txid"], ["-txid", "-json"], ["-JSON"], ["-Json", "-txid"]):
            out = self.ok(*args, "-create")
            as_json = json.loads(out)
            assert_equal(as_json.pop("hex"), EMPTY_TX)
            assert_equal(as_json, decoded, args)
            assert out.startswith("{\n    \"txid\": "), out[:40]
        assert_equal(self.ok("-txid", "-create"), decoded["txid"])
        unknown = (1, "", "error: unknown command\n")
        assert_equal(tuple(tx(EMPTY_TX, "-txid")), unknown)
        assert_equal(tuple(tx("-create", "nversion=1", "-json")), unknown)
        assert_equal(tuple(tx("-create", EMPTY_TX)), unknown)
        # A leading "/" is an ordinary word here: the transaction text.
        assert_equal(tuple(tx("/txid", EMPTY_TX)), encoding)
        assert_equal(tuple(tx("-create", "/txid")), unknown)
        self.log("a lone '-' ends the switches; option errors")
        assert_equal(tuple(tx("-", "-txid", stdin=EMPTY_TX)), unknown)
        assert_equal(tuple(tx("-nosuch", EMPTY_TX)), (1, "", "Error parsing command line arguments: Invalid "
                                                               "parameter -nosuch\n"))
        assert_equal(tuple(tx("-chain=foo", "-create")), (1, "", "Error: Unknown chain foo.\n"))

    def commands(self):
        rpc = self.node.rpc
        k = {n: pubkey(secret(200 + n)) for n in range(1, 21)}
        uncompressed = pubkey(secret(201), compressed=False)
        address = segwit_address(0, hash160(k[1]))
        legacy = p2pkh_address(k[2])
        # Four inputs with the sequences around the replaceable value, two outputs.
        base = self.ok("-create", "in=%s:0" % TXID, "in=%s:1:4294967294" % TXID, "in=%s:2:4294967293" % TXID,
                       "in=%s:3:5" % TXID2, "outaddr=1:" + address, "outdata=0.5:ff")
        seqs = [4294967295, 4294967294, 4294967293, 5]
        keys16 = ":".join(k[n].hex() for n in range(1, 17))
        ms2of3 = multisig_script(2, [k[1], k[2], k[3]])
        ms16 = multisig_script(16, [k[n] for n in range(1, 17)])
        assert_equal(len(ms16), 547)
        colon_file = os.path.join(self.root, "reg:with:colons.json")
        with open(colon_file, "w") as f:
            f.write('[{"txid": "%s", "vout": 0}]' % TXID)
        missing_file = os.path.join(self.root, "missing.json")
        a_directory = os.path.join(self.root, "a-directory")
        os.makedirs(a_directory)

        def seq(decoded):
            return [i["sequence"] for i in decoded["vin"]]

        def out_script(n=-1):
            return lambda d: d["vout"][n]["scriptPubKey"]["hex"]

        def fields(*names):
            return lambda d: tuple(d[n] for n in names)

        # (start, commands, expected): start is "create" or "base"; expected
        # is an error text, or (probe, value) checked on the decoded result.
        cases = [
            # version and lock time
            ("base", ["nversion=3"], (fields("version"), (3,))),
            ("base", ["nversion=1"], (fields("version"), (1,))),
            ("base", ["nversion=0"], "Invalid TX version requested: '0'"),
            ("base", ["nversion=4"], "Invalid TX version requested: '4'"),
            ("base", ["nversion=+2"], "Invalid TX version requested: '+2'"),
            ("base", ["nversion= 2"], "Invalid TX version requested: ' 2'"),
            ("base", ["nversion=4294967298"], "Invalid TX version requested: '4294967298'"),
            ("base", ["locktime=4294967295"], (fields("locktime"), (4294967295,))),
            ("base", ["locktime=0007"], (fields("locktime"), (7,))),
            ("base", ["locktime=4294967296"], "Invalid TX locktime requested: '4294967296'"),
            ("base", ["locktime=18446744073709551616"], "Invalid TX locktime requested: '18446744073709551616'"),
            ("base", ["locktime=-1"], "Invalid TX locktime requested: '-1'"),
            # replaceable
            ("base", ["replaceable"], (seq, [4294967293, 4294967293, 4294967293, 5])),
            ("base", ["replaceable="], (seq, [4294967293, 4294967293, 4294967293, 5])),
            ("base", ["replaceable=1"], (seq, [4294967295, 4294967293, 4294967293, 5])),
            ("base", ["replaceable=3"], (seq, seqs)),
            ("base", ["replaceable=4"], "Invalid TX input index '4'"),
            ("base", ["replaceable=x"], "Invalid TX input index 'x'"),
            ("create", ["replaceable"], (fields("vin"), ([],))),
            ("create", ["replaceable=0"], "Invalid TX input index '0'"),
            # deleting
            ("base", ["delin=0"], (seq, seqs[1:])),
            ("base", ["delin=3", "delin=0"], (seq, seqs[1:3])),
            ("base", ["delin=4"], "Invalid TX input index '4'"),
            ("base", ["delin=4294967296"], "Invalid TX input index '4294967296'"),
            ("base", ["delin= 1"], "Invalid TX input index ' 1'"),
            ("base", ["delout=0"], (lambda d: [o["scriptPubKey"]["hex"] for o in d["vout"]], ["6a01ff"])),
            ("base", ["delout=2"], "Invalid TX output index '2'"),
            ("create", ["delout=0"], "Invalid TX output index '0'"),
            # in
            ("create", ["in=%s:111111" % TXID],
             (lambda d: (d["vin"][0]["txid"], d["vin"][0]["vout"], seq(d)), (TXID, 111111, [4294967295]))),
            ("create", ["in=%s:111112" % TXID], "invalid TX input vout '111112'"),
            ("create", ["in=%s:4294967296" % TXID], "invalid TX input vout '4294967296'"),
            ("create", ["in=%s: 1" % TXID], "invalid TX input vout ' 1'"),
            ("create", ["in=%s:0: 7 " % TXID], (seq, [7])),
            ("create", ["in=%s:0:\t7\n:ignored:too" % TXID], (seq, [7])),
            ("create", ["in=%s:0:4294967296" % TXID], "invalid TX sequence id '4294967296'"),
            ("create", ["in=%s:0:" % TXID], "invalid TX sequence id ''"),
            ("create", ["in=%s" % TXID], "TX input missing separator"),
            ("create", ["in=%s:0" % TXID[:63]], "invalid TX input txid"),
            ("create", ["in=%s:0" % ("zz" + TXID[2:])], "invalid TX input txid"),
            ("create", ["in=%s:0" % TXID.upper()], (lambda d: d["vin"][0]["txid"], TXID)),
            # outaddr
            ("create", ["outaddr=1.5:" + address],
             (lambda d: (d["vout"][0]["value"], d["vout"][0]["scriptPubKey"]["address"]), (1.5, address))),
            ("create", ["outaddr=0.00000001:" + legacy], (out_script(), p2pkh_script(k[2]).hex())),
            ("create", ["outaddr=1"], "TX output missing or too many separators"),
            ("create", ["outaddr=1:%s:x" % address], "TX output missing or too many separators"),
            ("create", ["outaddr=1:nonsense"], "invalid TX output address"),
            ("create", ["outaddr=1:" + p2pkh_address(k[2], prefix=76)], "invalid TX output address"),
            ("create", ["outaddr=-1:" + address], "invalid TX output value"),
            ("create", ["outaddr=21000001:" + address], "invalid TX output value"),
            ("create", ["outaddr=0.000000001:" + address], "invalid TX output value"),
            # outpubkey
            ("create", ["outpubkey=1:" + uncompressed.hex()], (out_script(), "41" + uncompressed.hex() + "ac")),
            ("create", ["outpubkey=1:%s:S" % uncompressed.hex()],
             (out_script(), p2sh_script(bytes([65]) + uncompressed + bytes([0xAC])).hex())),
            ("create", ["outpubkey=1:%s:W" % uncompressed.hex()],
             "Uncompressed pubkeys are not useable for SegWit outputs"),
            ("create", ["outpubkey=1:%s:W" % k[1].hex()], (out_script(), p2wpkh_script(k[1]).hex())),
            ("create", ["outpubkey=1:%s:wSW" % k[1].hex()], (out_script(), p2sh_script(p2wpkh_script(k[1])).hex())),
            ("create", ["outpubkey=1:%s:sw" % k[1].hex()], (out_script(), "21" + k[1].hex() + "ac")),
            ("create", ["outpubkey=1:" + k[1].hex()[:-2]], "invalid TX output pubkey"),
            ("create", ["outpubkey=1:05" + k[1].hex()[2:]], "invalid TX output pubkey"),
            ("create", ["outpubkey=1"], "TX output missing or too many separators"),
            ("create", ["outpubkey=1:%s:S:x" % k[1].hex()], "TX output missing or too many separators"),
            # outmultisig
            ("create", ["outmultisig=1:2:3:%s:%s:%s" % (k[1].hex(), k[2].hex(), k[3].hex())],
             (out_script(), ms2of3.hex())),
            ("create", ["outmultisig=1: 2 :3:%s:%s:%s:W" % (k[1].hex(), k[2].hex(), k[3].hex())],
             (out_script(), p2wsh_script(ms2of3).hex())),
            ("create", ["outmultisig=1:16:16:%s:S" % keys16], "redeemScript exceeds size limit: 547 > 520"),
            ("create", ["outmultisig=1:16:16:%s:WS" % keys16], (out_script(), p2sh_script(p2wsh_script(ms16)).hex())),
            ("create", ["outmultisig=1:16:16:%s:W" % keys16], (out_script(), p2wsh_script(ms16).hex())),
            ("create", ["outmultisig=1:1:1:%s:W" % uncompressed.hex()],
             "Uncompressed pubkeys are not useable for SegWit outputs"),
            ("create", ["outmultisig=1:0:1:" + k[1].hex()], "multisig parameter mismatch. Required 0 of 1signatures."),
            ("create", ["outmultisig=1:2:1:" + k[1].hex()], "multisig parameter mismatch. Required 2 of 1signatures."),
            ("create", ["outmultisig=1:1:21:" + ":".join([k[1].hex()] * 21)],
             "multisig parameter mismatch. Required 1 of 21signatures."),
            ("create", ["outmultisig=1:1:1:%s:S:extra" % k[1].hex()], "Too many parameters"),
            ("create", ["outmultisig=1:1:2:" + k[1].hex()], "incorrect number of multisig pubkeys"),
            ("create", ["outmultisig=1:1:4294967295:" + k[1].hex()], "incorrect number of multisig pubkeys"),
            ("create", ["outmultisig=1:1:4294967296:" + k[1].hex()], "invalid multisig total number '4294967296'"),
            ("create", ["outmultisig=1:x:1:" + k[1].hex()], "invalid multisig required number 'x'"),
            ("create", ["outmultisig=1:1:1:zz"], "invalid TX output pubkey"),
            ("create", ["outmultisig=1:1"], "Not enough multisig parameters"),
            ("create", ["outmultisig=x:1:1:" + k[1].hex()], "invalid TX output value"),
            # outscript
            ("create", ["outscript=1:1"], (out_script(), "51")),
            ("create", ["outscript=1:1:W"], (out_script(), p2wsh_script(b"\x51").hex())),
            ("create", ["outscript=1:1:S"], (out_script(), p2sh_script(b"\x51").hex())),
            ("create", ["outscript=1:1:S:x"], (out_script(), "51")),
            ("create", ["outscript=1:0x%s 0 CHECKSIG:S" % ("00" * 520)],
             "redeemScript exceeds size limit: 522 > 520"),
            ("create", ["outscript=1:0x%s" % ("00" * 10001)], "script exceeds size limit: 10001 > 10000"),
            ("create", ["outscript=1"], "TX output missing separator"),
            ("create", ["outscript=1:NOSUCHOP"], "script parse error: unknown opcode"),
            # outdata
            ("create", ["outdata=00"], (lambda d: (d["vout"][0]["value"], out_script()(d)), (0, "6a0100"))),
            ("create", ["outdata=0.1:" + "ab" * 76], (out_script(), "6a4c4c" + "ab" * 76)),
            ("create", ["outdata=:00"], "TX output value not specified"),
            ("create", ["outdata=1:"], "invalid TX output data"),
            ("create", ["outdata=1:0"], "invalid TX output data"),
            ("create", ["outdata="], "invalid TX output data"),
            ("create", ["outdata=x:00"], "invalid TX output value"),
            # registers
            ("create", ["set=a:b:c"], "Cannot parse JSON for key a"),
            ("create", ["set=a:"], "Register input requires NAME:VALUE"),
            ("create", ["set=:1"], "Register input requires NAME:VALUE"),
            ("create", ["set=a"], "Register input requires NAME:VALUE"),
            ("create", ["set=a:[1]", "set=a:{\"b\": 2}"], (fields("vin"), ([],))),
            ("create", ["load=prevtxs:" + colon_file], (fields("vin"), ([],))),
            ("create", ["load=x"], "Register load requires NAME:FILENAME"),
            ("create", ["load=x:"], "Register load requires NAME:FILENAME"),
            ("create", ["load=x:" + missing_file], "Cannot open file " + missing_file),
            ("create", ["load=x:" + a_directory], "Error reading file " + a_directory),
            # names
            ("create", ["NVERSION=1"], "unknown command"),
            ("create", ["nversion"], "Invalid TX version requested: ''"),
            ("create", ["sign2=ALL"], "unknown command"),
            ("create", [""], "unknown command"),
        ]
        self.log("%d command cases, each result against decoderawtransaction" % len(cases))
        for start, commands, expected in cases:
            head = ["-create"] if start == "create" else [base]
            code, out, err = tx("-regtest", *head, *commands)
            if isinstance(expected, str):
                assert_equal((code, out, err), (1, "", "error: " + expected + "\n"), commands)
                continue
            assert_equal((code, err), (0, ""), commands)
            hex_text = out.rstrip("\n")
            decoded = rpc.decoderawtransaction(hex_text)
            probe, value = expected
            assert_equal(probe(decoded), value, commands)
            as_json = json.loads(self.ok("-json", *head, *commands))
            assert_equal(as_json.pop("hex"), hex_text, commands)
            assert_equal(as_json, decoded, commands)
            assert_equal(self.ok("-txid", *head, *commands), decoded["txid"], commands)


def assert_order_of_sections(usage):
    general = usage.index("Options:\n")
    chain = usage.index("Chain selection options:\n")
    commands = usage.index("Commands:\n")
    registers = usage.index("Register Commands:\n")
    assert general < chain < commands < registers, (general, chain, commands, registers)
    assert_in("\n  outdata=[VALUE:]DATA\n", usage[commands:registers])
    assert_in("\n  set=NAME:JSON-STRING\n", usage[registers:])


if __name__ == "__main__":
    ToolTxTest().main()
