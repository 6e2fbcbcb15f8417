#!/usr/bin/env python3
"""veltrix-qt is killed with SIGKILL while it syncs large blocks from a
veltrixd, again and again; each time it comes back to its main window
without a rebuild question, on a prefix of the peer's chain, and then
reaches the peer's tip."""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.chains import MAX_TEST_BLOCKS, feed, large_chain, serves_blocks
from framework.gui import Display, GuiNode, missing_tools
from framework.test_framework import FunctionalTest, assert_equal
from framework.util import wait_until

KILLS = 5
MAIN_TITLE = r"^Veltrix - \[regtest\]$"


class GuiKillTest(FunctionalTest):
    def add_options(self, parser):
        parser.add_argument("--kills", type=int, default=KILLS)

    def run_test(self):
        if not os.environ.get("VELTRIX_QT"):
            self.skip("VELTRIX_QT is not set")
        if missing_tools():
            self.skip("missing %s" % ", ".join(missing_tools()))
        display = Display(self.root)
        try:
            self.kills(display)
        finally:
            for node in self.nodes:
                node.kill()
            display.close()

    def kills(self, display):
        node1 = self.start_node()
        peer = self.connect_peer(node1)
        assert serves_blocks(peer), "the peer answers no getdata for its blocks"
        blocks = large_chain(MAX_TEST_BLOCKS)
        hashes = [b.hash_hex() for b in blocks]
        feed(peer, blocks)
        self.wait_for_height(node1, len(blocks), timeout=300)
        peer.close()

        gui = GuiNode(len(self.nodes), self.root, display, ["-connect=127.0.0.1:%d" % node1.p2p_port])
        self.nodes.append(gui)
        outcomes = []
        last = 0
        # The peer stays paused while veltrix-qt starts and is checked: a sync
        # that went on meanwhile could end before the next kill lands.
        node1.process.send_signal(signal.SIGSTOP)
        gui.start().wait_for_rpc(120)
        for kill in range(1, self.options.kills + 1):
            node1.process.send_signal(signal.SIGCONT)
            state = {}

            def mid_sync():
                chain = self.chain_of(gui, timeout=10)
                state["h"] = len(chain) if chain is not None else -1
                return state["h"] > last
            wait_until(mid_sync, 120, interval=0.01, what="veltrix-qt to advance")
            if state["h"] >= len(blocks):
                break  # synced before this kill could land
            node1.process.send_signal(signal.SIGSTOP)
            gui.stop("sigkill")
            start = gui.log_size()
            gui.start().wait_for_rpc(120)
            display.wait_for_window(MAIN_TITLE, 60)
            gui.wait_for_log("Initialization result:  true", 60, start=start)
            log = gui.read_log(start)
            assert "Please restart with -reindex" not in log + gui.read_stderr()
            assert display.windows(r"^Veltrix - Error$") == [], "a question was asked"
            chain = self.chain_of(gui)
            assert chain is not None
            assert_equal(chain, hashes[:len(chain)], "not a prefix of the peer's chain")
            outcomes.append((kill, state["h"], len(chain)))
            self.log("kill %d at height %d: restarted at height %d, a prefix of the peer's chain" %
                     (kill, state["h"], len(chain)))
            last = max(len(chain), state["h"])
        node1.process.send_signal(signal.SIGCONT)
        assert_equal(len(outcomes), self.options.kills, "sync ended before every kill landed")

        self.log("veltrix-qt then reaches the peer's tip")
        assert_equal(self.wait_for_height(gui, len(blocks), timeout=240), hashes)
        assert_equal(gui.stop("rpc"), 0)
        assert_equal(node1.stop("rpc"), 0)


if __name__ == "__main__":
    GuiKillTest().main()
