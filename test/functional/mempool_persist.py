#!/usr/bin/env python3
"""savemempool and importmempool over JSON-RPC: the initial-download
refusal, saving into the network's data directory (also with
-persistmempool=0), a file saved on one node imported on another with each
option's effect (entry times, fee deltas, unbroadcast set), options given
positionally and named, a relative path resolved in the data directory,
re-imports and rejected contents, and the refusals, each leaving the pool
and the mempool file as they were."""

import base64
import http.client
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.mining import OpTrueWallet, load_chain, save_chain
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal, assert_rpc_error
from framework.util import wait_until

COIN = 100_000_000
IBD_TEXT = "Can only import the mempool after the block download and sync is done."
IMPORT_FAILED = "Unable to import mempool file, see debug.log for details."


def wait_for_mempool_load(node):
    """RPC answers before start-up has tried to load the mempool file, even
    with -persistmempool=0; until then savemempool refuses."""
    wait_until(lambda: node.rpc.getmempoolinfo()["loaded"], what="the mempool's load at start-up",
               seen=lambda: node.rpc.getmempoolinfo())


def call_named(node, method, params):
    """A JSON-RPC call with named parameters (an object)."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=60)
    with open(node.cookie_path) as f:
        auth = "Basic " + base64.b64encode(f.read().strip().encode()).decode()
    try:
        conn.request("POST", "/", body, {"Authorization": auth, "Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
    finally:
        conn.close()
    if reply.get("error"):
        raise RPCError(reply["error"])
    return reply["result"]


class MempoolPersistTest(FunctionalTest):
    def run_test(self):
        src = self.start_node()
        self.log("importmempool during initial block download: -10 whatever the path")
        assert_equal(src.rpc.getblockchaininfo()["initialblockdownload"], True)
        for path in ("", "missing.dat", "/nonexistent/mempool.dat"):
            assert_rpc_error(-10, IBD_TEXT, src.rpc.importmempool, path)

        self.log("savemempool on an empty pool names mempool.dat in the network's directory")
        assert_equal(src.rpc.savemempool(), {"filename": src.path("mempool.dat")})
        assert os.path.isfile(src.path("mempool.dat"))

        wallet = OpTrueWallet(src)
        wallet.mine(105)
        src.stop()
        cache = os.path.join(self.root, "chain")
        save_chain(src, cache)
        dst = self.add_node(["-persistmempool=0"])
        load_chain(dst, cache)
        src.start().wait_for_rpc()
        dst.start().wait_for_rpc()
        wait_for_mempool_load(dst)
        assert_equal(dst.rpc.getbestblockhash(), src.rpc.getbestblockhash())

        self.log("savemempool with -persistmempool=0 still writes the file")
        assert_equal(dst.rpc.savemempool(), {"filename": dst.path("mempool.dat")})

        self.log("a file saved on another node: three transactions, one prioritised, all unbroadcast")
        t0 = int(time.time()) - 5000
        src.rpc.setmocktime(t0)
        txs = [wallet.create_tx(fee=1000 + i) for i in range(3)]
        for tx in txs:
            wallet.send(tx)
        ids = [tx.txid_hex() for tx in txs]
        src.rpc.prioritisetransaction(ids[1], 0, 7000)
        src.rpc.setmocktime(0)
        saved = src.rpc.savemempool()["filename"]
        other = dst.path("other.dat")
        shutil.copyfile(saved, other)

        def entries():
            return {txid: dst.rpc.getmempoolentry(txid) for txid in dst.rpc.getrawmempool()}

        def check(current_time, delta, unbroadcast):
            got = entries()
            assert_equal(sorted(got), sorted(ids))
            now = int(time.time())
            for txid, e in got.items():
                if current_time:
                    assert e["time"] >= now - 100, (txid, e["time"], now)
                else:
                    assert_equal(e["time"], t0)
                modified = round((e["fees"]["modified"] - e["fees"]["base"]) * COIN)
                assert_equal(modified, delta if txid == ids[1] else 0)
                assert_equal(e["unbroadcast"], unbroadcast)

        def restart():
            dst.stop()
            dst.start().wait_for_rpc()
            wait_for_mempool_load(dst)
            assert_equal(dst.rpc.getrawmempool(), [])

        self.log("every option taken over, options positional")
        assert_equal(dst.rpc.importmempool(other, {"use_current_time": False, "apply_fee_delta_priority": True,
                                                   "apply_unbroadcast_set": True}), {})
        check(current_time=False, delta=7000, unbroadcast=True)
        self.log("a re-import with the defaults changes nothing")
        before = entries()
        assert_equal(dst.rpc.importmempool(other), {})
        assert_equal(entries(), before)

        self.log("defaults, named, with a path relative to the data directory")
        restart()
        assert_equal(call_named(dst, "importmempool", {"filepath": "other.dat"}), {})
        check(current_time=True, delta=0, unbroadcast=False)

        self.log("null options positional, then an option given as a named argument")
        restart()
        assert_equal(dst.rpc.importmempool(other, None), {})
        check(current_time=True, delta=0, unbroadcast=False)
        restart()
        assert_equal(call_named(dst, "importmempool", {"filepath": other, "apply_fee_delta_priority": True}), {})
        check(current_time=True, delta=7000, unbroadcast=False)

        self.log("refusals leave the pool and the mempool file unchanged")
        dst.rpc.savemempool()
        with open(dst.path("mempool.dat"), "rb") as f:
            file_before = f.read()
        garbage = dst.path("garbage.dat")
        with open(garbage, "wb") as f:
            f.write(b"\x07" + b"\x00" * 40)
        truncated = dst.path("truncated.dat")
        with open(saved, "rb") as f:
            data = f.read()
        with open(truncated, "wb") as f:
            f.write(data[:len(data) // 2])
        pool_before = entries()
        cases = [
            (-3, None, (other, {"use_current_time": "yes"})),
            (-3, None, (other, {"apply_unbroadcast_set": 1})),
            (-1, IMPORT_FAILED, ("missing.dat",)),
            (-1, IMPORT_FAILED, ("",)),
            (-1, IMPORT_FAILED, (garbage,)),
            (-1, IMPORT_FAILED, (dst.path("regtest-nonexistent", "x.dat"),)),
        ]
        for code, message, args in cases:
            assert_rpc_error(code, message, dst.rpc.importmempool, *args)
            assert_equal(entries(), pool_before, repr(args))
            with open(dst.path("mempool.dat"), "rb") as f:
                assert_equal(f.read(), file_before, repr(args))
        # A truncated file fails too, but what it read before the cut stays.
        assert_rpc_error(-1, IMPORT_FAILED, dst.rpc.importmempool, truncated)

        self.log("a file whose transactions are all confirmed imports nothing and still answers {}")
        dst.rpc.generatetodescriptor(1, "raw(51)")
        assert_equal(dst.rpc.getrawmempool(), [])
        assert_equal(dst.rpc.importmempool(other), {})
        assert_equal(dst.rpc.getrawmempool(), [])

        self.log("a node whose clock runs 30 days past its tip is in initial download: -10 even for a good file")
        dst.stop()
        dst.start(["-mocktime=%d" % (int(time.time()) + 30 * 86400)]).wait_for_rpc()
        assert_equal(dst.rpc.getblockchaininfo()["initialblockdownload"], True)
        for path in (other, "other.dat"):
            assert_rpc_error(-10, IBD_TEXT, dst.rpc.importmempool, path)
        assert_equal(dst.rpc.getrawmempool(), [])


if __name__ == "__main__":
    MempoolPersistTest().main()
