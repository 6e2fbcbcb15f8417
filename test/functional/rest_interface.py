#!/usr/bin/env python3
"""The REST interface of a daemon, fetched with curl and with Python's HTTP
client (each answer must be the same from both): every prefix in each of its
formats, bodies against bytes made independently (the block's record in its
block file, 80-byte headers), the status table, unspent and spent outputs,
and block filters."""

import http.client
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import REGTEST_GENESIS_HASH, BlockHeader, Reader
from framework.mining import OP_TRUE_DESCRIPTOR, OpTrueWallet, mine
from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import wait_until

ZEROS = "0" * 64


class RestInterfaceTest(FunctionalTest):
    def fetch(self, path, method="GET", body=None):
        """(status, body) of one request, made by curl and by http.client,
        which must agree."""
        conn = http.client.HTTPConnection("127.0.0.1", self.node.rest.port, timeout=60)
        try:
            conn.request(method, path, body=body)
            resp = conn.getresponse()
            py = (resp.status, resp.read())
        finally:
            conn.close()
        if self.curl:
            cmd = [self.curl, "-s", "-g", "-X", method, "-o", "-", "-w", "\n%{http_code}",
                   "http://127.0.0.1:%d%s" % (self.node.rest.port, path)]
            if body is not None:
                cmd += ["--data-binary", "@-"]
            out = subprocess.run(cmd, input=body, capture_output=True, timeout=60, check=True).stdout
            data, _, code = out.rpartition(b"\n")
            assert_equal((int(code), data), py, "curl and http.client differ for %s" % path)
        return py

    def ok(self, path, **kw):
        status, body = self.fetch(path, **kw)
        assert_equal(status, 200, "%s: %r" % (path, body[:300]))
        if path.split("?")[0].endswith((".hex", ".json")):
            assert body.endswith(b"\n"), path
        return body

    def error(self, path, status, text, **kw):
        got, body = self.fetch(path, **kw)
        assert_equal((got, body), (status, (text + "\r\n").encode()), path)

    def run_test(self):
        self.curl = shutil.which("curl")
        if not self.curl:
            self.log("curl not found: Python's client only")
        node = self.node = self.start_node(["-rest", "-txindex", "-blockfilterindex"])
        wallet = OpTrueWallet(node)
        wallet.mine(101)

        # A confirmed segwit spend with two outputs, then a mempool of two
        # transactions: a spend of its first output and a child of that.
        spend = wallet.create_tx(outputs=2)
        wallet.send(spend)
        block_hash = mine(node, 1)[0]
        mine(node, 2)
        pooled = wallet.create_tx(coins=[c for c in wallet.coins if c.txid == spend.txid() and c.n == 0])
        wallet.send(pooled)
        child = wallet.create_tx(coins=[c for c in wallet.coins if c.txid == pooled.txid()])
        wallet.send(child)
        tip = node.rpc.getblockcount()
        assert_equal(sorted(node.rpc.getrawmempool()), sorted([pooled.txid_hex(), child.txid_hex()]))
        wait_until(lambda: all(v["synced"] for v in node.rpc.getindexinfo().values()), 240, what="indexes synced")

        h = block_hash
        txid = spend.txid_hex()

        self.log("every prefix in each of its formats")
        paths = []
        for ext in (".bin", ".hex", ".json"):
            paths += ["/rest/tx/%s%s" % (txid, ext), "/rest/block/%s%s" % (h, ext),
                      "/rest/block/notxdetails/%s%s" % (h, ext), "/rest/blockfilter/basic/%s%s" % (h, ext),
                      "/rest/blockfilterheaders/basic/%s%s" % (h, ext), "/rest/headers/%s%s" % (h, ext),
                      "/rest/getutxos/%s-1%s" % (txid, ext), "/rest/blockhashbyheight/1%s" % ext,
                      "/rest/spenttxouts/%s%s" % (h, ext)]
        paths += ["/rest/blockpart/%s.bin?offset=0&size=80" % h, "/rest/blockpart/%s.hex?offset=0&size=80" % h,
                  "/rest/mempool/info.json", "/rest/mempool/contents.json", "/rest/chaininfo.json",
                  "/rest/deploymentinfo.json", "/rest/deploymentinfo/%s.json" % h]
        bodies = {p: self.ok(p) for p in paths}
        for p, body in bodies.items():
            if p.endswith(".hex") or ".hex?" in p:
                binary = p.replace(".hex", ".bin")
                if binary in bodies:
                    # The block hash by height is written in its display order.
                    raw = bodies[binary][::-1] if "blockhashbyheight" in p else bodies[binary]
                    assert_equal(body, raw.hex().encode() + b"\n", p)

        self.log("bodies against the block file and the headers")
        raw = bytes.fromhex(node.rpc.getblock(h, 0))
        assert_equal(bodies["/rest/block/%s.bin" % h], raw)
        assert_equal(bodies["/rest/block/notxdetails/%s.bin" % h], raw)
        record = self.stored_record(h)
        assert_equal(record, raw)
        assert_equal(bodies["/rest/blockpart/%s.bin?offset=0&size=80" % h], raw[:80])
        assert_equal(self.ok("/rest/blockpart/%s.bin?offset=80&size=3" % h), raw[80:83])
        headers = self.ok("/rest/headers/%s.bin?count=3" % h)
        expect = b"".join(bytes.fromhex(node.rpc.getblockheader(node.rpc.getblockhash(height), False))
                          for height in range(tip - 2, tip + 1))
        assert_equal(headers, expect)
        assert_equal(len(bodies["/rest/headers/%s.bin" % h]), 3 * 80)  # five asked, three exist
        assert_equal(self.ok("/rest/headers/3/%s.bin" % h), headers)  # the older path form
        tx_json = self.ok("/rest/tx/%s.json" % txid)
        assert_in(('"blockhash":"%s"' % h).encode(), tx_json)
        assert_equal(bodies["/rest/tx/%s.bin" % txid], spend.serialize_with_witness())
        assert_equal(self.ok("/rest/tx/%s.hex" % pooled.txid_hex()), pooled.serialize_with_witness().hex().encode() + b"\n")
        by_height = self.ok("/rest/blockhashbyheight/%d.bin" % (tip - 2))
        assert_equal(by_height[::-1].hex(), h)
        assert_equal(self.ok("/rest/blockhashbyheight/%d.hex" % (tip - 2)), h.encode() + b"\n")
        filt = bodies["/rest/blockfilter/basic/%s.json" % h]
        assert_in(b'"filter":"', filt)

        self.log("the status table")
        unknown = "ab" * 32
        self.error("/rest/block/%s.bin" % unknown, 404, "%s not found" % unknown)
        self.error("/rest/tx/%s.json" % unknown, 404, "%s not found" % unknown)
        self.error("/rest/block/nothex.bin", 400, "Invalid hash: nothex")
        self.error("/rest/block/nothex.exe", 400, "Invalid hash: nothex.exe")
        self.error("/rest/block/%s" % h, 404, "output format not found (available: .bin, .hex, .json)")
        self.error("/rest/chaininfo.bin", 404, "output format not found (available: json)")
        self.error("/rest/mempool/info.hex", 404, "output format not found (available: json)")
        for count, text in (("0", "0"), ("2001", "2001"), ("%2B5", "+5"), ("%205", " 5"), ("+5", " 5")):
            self.error("/rest/headers/%s.bin?count=%s" % (h, count), 400,
                       "Header count is invalid or out of acceptable range (1-2000): %s" % text)
        self.ok("/rest/headers/%s.bin?count=2000" % h)
        self.error("/rest/blockpart/%s.bin?offset=0&size=0" % h, 400, "Bad block part offset/size 0/0 for %s" % h)
        self.error("/rest/blockhashbyheight/-1.bin", 400, "Invalid height: -1")
        self.error("/rest/blockhashbyheight/%d.bin" % (tip + 1), 404, "Block height out of range")
        self.error("/rest/mempool/other.json", 400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json")
        self.error("/rest/mempool/contents.json?verbose=true&mempool_sequence=true", 400,
                   'Verbose results cannot contain mempool sequence values. (hint: set "verbose=false")')
        self.ok("/rest/mempool/contents.json?verbose=false&mempool_sequence=true")

        # A block known by its header only.
        template = node.rpc.generateblock(OP_TRUE_DESCRIPTOR, [], False)
        header_only = BlockHeader.deserialize(Reader(bytes.fromhex(template["hex"])))
        node.rpc.submitheader(header_only.serialize().hex())
        self.error("/rest/block/%s.bin" % header_only.hash_hex(), 404,
                   "%s not available (not fully downloaded)" % header_only.hash_hex())
        self.error("/rest/blockfilter/basic/%s.bin" % header_only.hash_hex(), 404,
                   "Filter not found. Block was not connected to active chain.")
        self.error("/rest/blockfilter/other/%s.bin" % h, 400, "Unknown filtertype other")
        self.error("/rest/blockfilter/other/nothex.bin", 400, "Invalid hash: nothex")

        self.log("unspent outputs")
        hit1 = "%s-0" % txid
        hit2 = "%s-1" % txid
        status, body = self.fetch("/rest/getutxos/%s/%s-5/%s.json" % (hit1, txid, hit2))
        assert_equal(status, 200)
        assert_in(b'"bitmap":"101"', body)
        binary = self.ok("/rest/getutxos/%s/%s-5/%s.bin" % (hit1, txid, hit2))
        assert_equal(binary[:4], struct.pack("<i", tip))
        assert_equal(binary[36:38], b"\x01\x05")  # a one-byte bitmap: 0b101
        many = "/".join("%s-%d" % (txid, i) for i in range(16))
        self.error("/rest/getutxos/%s.json" % many, 400, "Error: max outpoints exceeded (max: 15, tried: 16)")
        outpoint = spend.txid() + struct.pack("<I", 0)
        self.error("/rest/getutxos/%s.bin" % hit1, 400,
                   "Combination of URI scheme inputs and raw post data is not allowed",
                   method="POST", body=b"\x00\x01" + outpoint)
        posted = self.ok("/rest/getutxos.bin", method="POST", body=b"\x00\x01" + outpoint)
        assert_equal(posted[36:38], b"\x01\x01")
        assert_equal(self.ok("/rest/getutxos.hex", method="POST", body=(b"\x00\x01" + outpoint).hex().encode()),
                     posted.hex().encode() + b"\n")
        # A hex body that is not hex asks for nothing: an empty bitmap.
        empty = self.ok("/rest/getutxos.hex", method="POST", body=b"zz")
        assert_equal(bytes.fromhex(empty.decode())[36:], b"\x00\x00")
        self.error("/rest/getutxos.bin", 400, "Error: max outpoints exceeded (max: 15, tried: 33554432)",
                   method="POST", body=bytes.fromhex("01fe00000002"))
        # Output 0 of the spend is spent in the mempool; the child's output
        # exists only there.
        pool_out = "%s-0" % child.txid_hex()
        plain = self.ok("/rest/getutxos/%s/%s.json" % (hit1, pool_out))
        assert_in(b'"bitmap":"10"', plain)
        checked = self.ok("/rest/getutxos/checkmempool/%s/%s.json" % (hit1, pool_out))
        assert_in(b'"bitmap":"01"', checked)
        assert_in(b'"height":2147483647', checked)

        self.log("spent outputs")
        assert_equal(self.ok("/rest/spenttxouts/%s.bin" % REGTEST_GENESIS_HASH), b"\x01\x00")
        assert_equal(self.ok("/rest/spenttxouts/%s.json" % REGTEST_GENESIS_HASH), b"[[]]\n")
        self.error("/rest/spenttxouts/%s.bin" % ZEROS, 404, "%s not found" % ZEROS)
        self.error("/rest/spenttxouts/%s.bin" % header_only.hash_hex(), 404,
                   "%s undo not available" % header_only.hash_hex())
        assert_equal(node.rpc.getblockcount(), tip)

    def stored_record(self, block_hash):
        """The bytes of the block in blk00000.dat, with the file's XOR mask
        taken off."""
        blocks = self.node.path("blocks")
        with open(os.path.join(blocks, "xor.dat"), "rb") as f:
            key = f.read()
        with open(os.path.join(blocks, "blk00000.dat"), "rb") as f:
            data = f.read()
        if any(key):
            data = bytes(b ^ key[i % len(key)] for i, b in enumerate(data))
        pos = 0
        while pos + 8 <= len(data):
            size = struct.unpack_from("<I", data, pos + 4)[0]
            if size == 0:
                break
            record = data[pos + 8:pos + 8 + size]
            if BlockHeader.deserialize(Reader(record[:80])).hash_hex() == block_hash:
                return record
            pos += 8 + size
        raise AssertionError("block not found in blk00000.dat")


if __name__ == "__main__":
    RestInterfaceTest().main()
