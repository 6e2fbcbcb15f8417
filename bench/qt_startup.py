#!/usr/bin/env python3
"""Process-level benchmark: veltrix-qt's start-up and shutdown on a copy of a
150-block regtest chain, on the offscreen platform with -splash=0, beside
the reference: veltrixd on the same chain. Start-up runs from the launch
until the log line "Initialization result: true" (veltrixd: "init message:
Done loading"); shutdown from SIGTERM to the exit. The peak RSS of each
process is reported too.

Usage: VELTRIXD=build/src/veltrixd VELTRIX_QT=build/src/qt/veltrix-qt \\
       bench/qt_startup.py [--runs N] [--keep]"""

import argparse
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from framework.gui import GuiNode  # noqa: E402
from framework.mining import mine  # noqa: E402
from framework.node import Node  # noqa: E402
from framework.util import wait_until  # noqa: E402

BLOCKS = 150


def peak_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def one_run(node, ready_text):
    """(start-up seconds, shutdown seconds, peak RSS in KiB)."""
    start = node.log_size()
    t0 = time.monotonic()
    node.start(["-splash=0"] if isinstance(node, GuiNode) else [])
    wait_until(lambda: ready_text in node.read_log(start), 120, interval=0.005, what=ready_text)
    startup = time.monotonic() - t0
    pid = node.process.pid
    peak = peak_rss_kib(pid)
    t1 = time.monotonic()
    node.process.send_signal(signal.SIGTERM)
    while node.process.poll() is None:
        peak = max(peak, peak_rss_kib(pid))
        time.sleep(0.002)
    shutdown = time.monotonic() - t1
    node.wait_for_exit(10)
    return startup, shutdown, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep", action="store_true")
    opts = parser.parse_args()
    root = tempfile.mkdtemp(prefix="veltrix_bench_qt_")
    nodes = []
    try:
        source = Node(0, root)
        nodes.append(source)
        source.start().wait_for_rpc()
        mine(source, BLOCKS)
        source.stop("rpc")

        rows = {}
        for name, make, ready in (("qt", lambda i: GuiNode(i, root), "Initialization result:  true"),
                                  ("ref_veltrixd", lambda i: Node(i, root), "init message: Done loading")):
            node = make(len(nodes))
            nodes.append(node)
            shutil.copytree(source.chain_dir, node.chain_dir, ignore=shutil.ignore_patterns(".cookie", ".lock"))
            results = [one_run(node, ready) for _ in range(opts.runs)]
            rows[name] = [statistics.median(r[i] for r in results) for i in range(2)] + [max(r[2] for r in results)]

        print("%-28s %12s %12s %14s" % ("name", "startup s", "shutdown s", "peak RSS MiB"))
        for name in ("qt", "ref_veltrixd"):
            startup, shutdown, peak = rows[name]
            print("%-28s %12.3f %12.3f %14.1f" % ("%s_%dblocks" % (name, BLOCKS), startup, shutdown, peak / 1024))
        qt, ref = rows["qt"], rows["ref_veltrixd"]
        print("ratio start-up (qt / ref): %.2fx (target <= 1.2x)" % (qt[0] / ref[0]))
        print("ratio shutdown (qt / ref): %.2fx (target <= 1.2x)" % (qt[1] / ref[1]))
    finally:
        for node in nodes:
            node.kill()
        if opts.keep:
            print("kept", root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
