#!/usr/bin/env python3
"""Process-level benchmark: an initial sync whose time goes to signature
checks. Node 1 builds a regtest chain whose spending blocks hold
transactions of many P2WPKH and P2TR key-path inputs, each with a real
signature; a fresh node 2 then syncs it over loopback, timed from its launch
until its tip is node 1's, once per -par value. The ref_ row checks the same
signatures of the spending blocks with bare libsecp256k1 on as many threads
(veltrix_sigcheck_ref; the hashes it signs are worked out before its timer
starts).

Pin the whole run to as many distinct cores as the largest -par, e.g.
  VELTRIXD=build/src/veltrixd SIGCHECK_REF=build/bench/veltrix_sigcheck_ref \\
    taskset -c 0-7 bench/ibd_signatures.py [--spend-blocks N] [--par 1,8] [--keep]"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from framework.keys import master_ext_key  # noqa: E402
from framework.mining import MockClock  # noqa: E402
from framework.node import Node  # noqa: E402
from framework.util import wait_until  # noqa: E402

FANOUT_OUTPUTS = 1000
FANOUTS_PER_BLOCK = 25
MATURITY = 100
COIN = 100_000_000


def log(text):
    print(text, file=sys.stderr, flush=True)


def amount(sats):
    return "%d.%08d" % (sats // COIN, sats % COIN)


class ChainBuilder:
    """Builds the chain on the source node through its RPC: coinbases to one
    P2WPKH key, fan-outs of FANOUT_OUTPUTS coins alternating between a
    ranged P2WPKH and a ranged P2TR descriptor, then the spending blocks."""

    def __init__(self, node, spend_blocks, txs_per_block, inputs_per_tx):
        self.node = node
        self.rpc = rpc = node.rpc
        self.spend_blocks = spend_blocks
        self.txs_per_block = txs_per_block
        self.inputs_per_tx = inputs_per_tx
        assert inputs_per_tx % 2 == 0 and FANOUT_OUTPUTS % inputs_per_tx == 0
        self.coins = spend_blocks * txs_per_block * inputs_per_tx
        self.fanouts = -(-self.coins // FANOUT_OUTPUTS)
        tprv = master_ext_key(bytes(range(32)))
        self.priv = {"wpkh": "wpkh(%s/0/*)" % tprv, "tr": "tr(%s/1/*)" % tprv}
        self.coinbase_desc = rpc.getdescriptorinfo("wpkh(%s/2/0)" % tprv)["descriptor"]
        self.coinbase_priv = "wpkh(%s/2/0)" % tprv
        self.sink_address = rpc.deriveaddresses(rpc.getdescriptorinfo("wpkh(%s/2/1)" % tprv)["descriptor"])[0]
        self.signatures = 0
        # The chain passes the difficulty anchor, so blocks are mined on a
        # mock clock; it starts far enough back that the tip is not in the
        # future for the node that syncs it.
        blocks = MATURITY + self.fanouts + spend_blocks + self.fanouts // FANOUTS_PER_BLOCK + 10
        self.clock = MockClock([node], time.time() - blocks * 600 - 40 * 7200)

    def addresses(self, kind, count):
        desc = self.rpc.getdescriptorinfo(self.priv[kind])["descriptor"]
        out = []
        for first in range(0, count, 10000):
            out += self.rpc.deriveaddresses(desc, [first, min(first + 10000, count) - 1])
        return out

    def mine(self, count):
        return self.clock.mine(self.node, count, self.coinbase_desc)

    def sign_and_send(self, inputs, outputs, descriptors):
        psbt = self.rpc.createpsbt(inputs, outputs)
        signed = self.rpc.descriptorprocesspsbt(psbt, descriptors)
        assert signed["complete"], "a transaction was left unsigned"
        self.signatures += len(inputs)
        return self.rpc.sendrawtransaction(signed["hex"])

    def build(self):
        t0 = time.monotonic()
        half = self.coins // 2
        wpkh, tr = self.addresses("wpkh", half), self.addresses("tr", half)
        # Coin i pays wpkh index i/2 when i is even, tr index i/2 when odd.
        coin_address = [(wpkh if i % 2 == 0 else tr)[i // 2] for i in range(self.coins)]
        log("derived %d addresses in %.1f s" % (self.coins, time.monotonic() - t0))

        coinbase_blocks = self.mine(self.fanouts)
        self.mine(MATURITY)
        fanout_txids = []
        for f, block_hash in enumerate(coinbase_blocks):
            cb = self.rpc.getblock(block_hash, 2)["tx"][0]
            value = round(cb["vout"][0]["value"] * COIN)
            first = f * FANOUT_OUTPUTS
            count = min(FANOUT_OUTPUTS, self.coins - first)
            each = (value - 200_000) // count
            outputs = [{coin_address[first + k]: amount(each)} for k in range(count)]
            fanout_txids.append((self.sign_and_send([{"txid": cb["txid"], "vout": 0}], outputs, [self.coinbase_priv]),
                                 each))
            if (f + 1) % FANOUTS_PER_BLOCK == 0 or f + 1 == self.fanouts:
                self.mine(1)
        log("fan-outs mined: %d coins in %d transactions" % (self.coins, self.fanouts))

        first_spend = self.rpc.getblockcount() + 1
        t_spend = time.monotonic()
        coin = 0
        for b in range(self.spend_blocks):
            for _ in range(self.txs_per_block):
                inputs = [{"txid": fanout_txids[i // FANOUT_OUTPUTS][0], "vout": i % FANOUT_OUTPUTS}
                          for i in range(coin, coin + self.inputs_per_tx)]
                total = sum(fanout_txids[i // FANOUT_OUTPUTS][1] for i in range(coin, coin + self.inputs_per_tx))
                lo, hi = coin // 2, (coin + self.inputs_per_tx) // 2 - 1
                descriptors = [{"desc": self.priv["wpkh"], "range": [lo, hi]},
                               {"desc": self.priv["tr"], "range": [lo, hi]}]
                self.sign_and_send(inputs, [{self.sink_address: amount(total - 100_000)}], descriptors)
                coin += self.inputs_per_tx
            self.mine(1)
            if (b + 1) % 10 == 0 or b + 1 == self.spend_blocks:
                rate = self.signatures / (time.monotonic() - t_spend)
                log("building: spending block %d/%d, height %d, %d signatures (%.0f/s)" %
                    (b + 1, self.spend_blocks, self.rpc.getblockcount(), self.signatures, rate))
        return first_spend, self.rpc.getblockcount()


def time_sync(node, args, height, timeout=3600):
    t0 = time.monotonic()
    node.start(args)
    last = [t0, 0]

    def done():
        try:
            h = node.rpc.getblockcount()
        except Exception:
            return False
        now = time.monotonic()
        if now - last[0] >= 2:
            log("  syncing: height %d/%d, %.1f blocks/s" % (h, height, (h - last[1]) / (now - last[0])))
            last[0], last[1] = now, h
        return h >= height

    wait_until(done, timeout, interval=0.05, what="height %d" % height)
    return time.monotonic() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--spend-blocks", type=int, default=200)
    parser.add_argument("--txs-per-block", type=int, default=10)
    parser.add_argument("--inputs-per-tx", type=int, default=100)
    parser.add_argument("--par", default="1,8")
    parser.add_argument("--keep", action="store_true")
    opts = parser.parse_args()
    pars = [int(p) for p in opts.par.split(",")]
    ref_tool = os.environ.get("SIGCHECK_REF") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench", "veltrix_sigcheck_ref")
    root = tempfile.mkdtemp(prefix="veltrix_bench_ibd_sig_")
    nodes = []
    try:
        source = Node(1, root)
        nodes.append(source)
        source.start().wait_for_rpc()
        builder = ChainBuilder(source, opts.spend_blocks, opts.txs_per_block, opts.inputs_per_tx)
        first_spend, tip = builder.build()
        blocks_file = os.path.join(root, "blocks.hex")
        with open(blocks_file, "w") as f:
            for h in range(1, tip + 1):
                f.write("%d %s\n" % (int(h >= first_spend), source.rpc.getblock(source.rpc.getblockhash(h), 0)))
        log("chain: %d blocks, %d signed inputs in blocks %d..%d" % (tip, builder.signatures, first_spend, tip))

        rows = []
        for i, par in enumerate(pars):
            sink = Node(10 + i, root)
            nodes.append(sink)
            # Regtest checks the whole block tree after every block, a debug
            # check a node on the main network does not run; timed, it is
            # about a tenth of the sync.
            seconds = time_sync(sink, ["-connect=127.0.0.1:%d" % source.p2p_port, "-par=%d" % par, "-checkblockindex=0"], tip)
            sink.stop("rpc")
            shutil.rmtree(sink.datadir, ignore_errors=True)
            out = subprocess.run([ref_tool, blocks_file, str(par)], capture_output=True, text=True, check=True).stdout
            ref = float(out.split()[0])
            checked = int(out.split()[1])
            rows.append((par, seconds, ref, checked))

        print("%-34s %10s %14s" % ("name", "seconds", "signatures/s"))
        for par, seconds, ref, checked in rows:
            print("%-34s %10.2f %14.0f" % ("ibd_signatures/par:%d" % par, seconds, checked / seconds))
            print("%-34s %10.2f %14.0f" % ("ref_ibd_signatures/threads:%d" % par, ref, checked / ref))
            target = 1.3 if par == 1 else 1.5
            print("ratio at -par=%d (ours / ref): %.2fx (target <= %.1fx)" % (par, seconds / ref, target))
        print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        for node in nodes:
            node.kill()
        if opts.keep:
            print("kept", root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
