#!/usr/bin/env python3
"""veltrix-qt tried as a new user would, under Xvfb: it syncs from a peer and
shows it, every way out stops the node in order, refused command lines and
start-up failures show their box, and -version and -help show their
dialogs."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.gui import GuiNode, run_on_display
from framework.mining import mine
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order
from framework.util import wait_until

MAIN_TITLE = r"^Veltrix - \[regtest\]$"
WAYS_OUT_LINES = ["Requesting shutdown", "Running Shutdown in thread", "Shutdown done", "Shutdown finished",
                  "Stopped thread"]


class GuiShellTest(FunctionalTest):
    def run_test(self):
        run_on_display(self, self.steps)

    def steps(self):
        self.sync_and_ways_out()
        self.failures()
        self.information_dialogs()

    def shot(self, name):
        self.display.shot(os.path.join(self.shots, "gui_%s.png" % name))

    def add_gui(self, extra_args=()):
        node = GuiNode(len(self.nodes), self.root, self.display, extra_args)
        self.nodes.append(node)
        return node

    def height(self, node):
        return node.rpc.getblockcount()

    def sync_and_ways_out(self):
        peer = self.start_node()
        self.log("a peer with 150 blocks mined two days ago")
        peer.rpc.setmocktime(int(time.time()) - 2 * 86400)
        mine(peer, 150)
        peer.rpc.setmocktime(0)

        gui = self.add_gui(["-server", "-connect=127.0.0.1:%d" % peer.p2p_port])
        gui.start().wait_for_rpc()
        window = self.display.wait_for_window(MAIN_TITLE)
        wait_until(lambda: self.height(gui) == 150, 120, what="veltrix-qt at the peer's height")
        log = gui.read_log()
        assert_order(log, ["GUI: requestInitialize : Requesting initialize", "[qt-init] [qt] GUI: Running "
                           "initialization in thread", "init message: Done loading",
                           "GUI: initializeResult : Initialization result:  true",
                           "GUI: Platform customization: windows"])
        assert_in("Qt 6.4.2 (dynamic), plugin=xcb", log)
        assert_in("No static plugins.", log)
        self.shot("catching_up")

        self.log("the peer mines a block now: up to date")
        peer.rpc.generatetodescriptor(1, "raw(51)")
        wait_until(lambda: self.height(gui) == 151, 60, what="the new block")
        self.shot("up_to_date")

        self.log("ways out: SIGTERM, SIGINT, stop, Ctrl+Q, Ctrl+W")
        ways = ["sigterm", "sigint", "rpc", "ctrl+q", "ctrl+w"]
        for n, way in enumerate(ways):
            start = gui.log_size() if n else 0
            if way in ("ctrl+q", "ctrl+w"):
                self.display.key(window, way)
                code = gui.wait_for_exit(60)
            else:
                code = gui.stop(way)
            assert_equal(code, 0, way)
            part = gui.read_log(start)
            assert_order(part, WAYS_OUT_LINES)
            for line in WAYS_OUT_LINES:
                assert_equal(part.count(line), 1, "%s: %s" % (way, line))
            # Back at the same height, with no question asked.
            gui.start().wait_for_rpc()
            window = self.display.wait_for_window(MAIN_TITLE)
            assert_equal(self.height(gui), 151)

        self.log("SIGHUP reopens a renamed debug.log")
        # The handler runs when the kernel next schedules a thread of the
        # node, which on a busy machine can be after a block has come and
        # gone. With every call logged, the first call after it opens the new
        # file: only then does the peer mine.
        gui.rpc.logging(["rpc"])
        os.rename(gui.debug_log, gui.debug_log + ".old")
        gui.process.send_signal(signal.SIGHUP)
        wait_until(lambda: gui.rpc.uptime() >= 0 and os.path.exists(gui.debug_log), 60, what="a new debug.log")
        peer.rpc.generatetodescriptor(1, "raw(51)")
        wait_until(lambda: "UpdateTip" in gui.read_log(), 60, what="the new block in the new debug.log")
        assert_equal(self.height(gui), 152)
        assert_not_in("GUI: ", gui.read_stdout())
        assert_equal(gui.stop("rpc"), 0)
        assert_equal(gui.read_stdout(), "")

        self.log("-printtoconsole puts the log on standard output")
        gui.start(["-printtoconsole"]).wait_for_rpc()
        assert_equal(gui.stop("rpc"), 0)
        assert_in("init message: Done loading", gui.read_stdout())
        self.gui, self.peer = gui, peer

        self.log("the same on the offscreen platform")
        offscreen = GuiNode(len(self.nodes), self.root, None, ["-connect=127.0.0.1:%d" % peer.p2p_port])
        self.nodes.append(offscreen)
        offscreen.start().wait_for_rpc()
        wait_until(lambda: self.height(offscreen) == 152, 120, what="the offscreen veltrix-qt at the peer's height")
        assert_in("Qt 6.4.2 (dynamic), plugin=offscreen", offscreen.read_log())
        assert_equal(offscreen.stop("sigterm"), 0)
        part = offscreen.read_log()
        for line in WAYS_OUT_LINES:
            assert_equal(part.count(line), 1, "offscreen: %s" % line)

    def box(self, node, title, name, key="Return"):
        """Waits for the box, takes its picture, answers it with key."""
        box = self.display.wait_for_window("^%s$" % title, 60)
        self.shot(name)
        self.display.key(box, key)
        return node.wait_for_exit(60)

    def failures(self):
        self.log("refused command lines and failed start-ups")
        gui = self.add_gui()
        rows = [
            (["foo"], "Veltrix", "Command line contains unexpected token 'foo', see veltrix-qt -h for a list of options.",
             "box_unexpected_token"),
            (["vtr:ADDR", "-min"], "Veltrix", "Options ('-min') cannot follow a BIP-21 payment URI",
             "box_option_after_uri"),
            (["-nosuchoption=secret"], "Veltrix", "Error parsing command line arguments: ", "box_parse_error"),
        ]
        for args, title, text, name in rows:
            gui.start(args)
            assert_equal(self.box(gui, title, name), 1, args)
            err = gui.read_stderr()
            assert_in(text, err)
            assert_not_in("secret", err)
        assert_in("nosuchoption", gui.read_stderr())

        self.log("an upper-case payment URI is no loose word")
        gui.start(["VTR:ADDR"]).wait_for_rpc()
        # Handled as a URI once the window is ready: its address is refused.
        self.display.key(self.display.wait_for_window("^Veltrix - URI handling$", 60), "Return")
        assert_equal(gui.stop("rpc"), 0)

        self.log("a start-up that fails in AppInitMain: its box, then one Shutdown")
        start = gui.log_size()
        gui.start(["-rpcauth=nocolon"])
        assert_equal(self.box(gui, r"Veltrix - Error", "box_init_error"), 1)
        assert_in("Unable to start HTTP server", gui.read_stderr())
        part = gui.read_log(start)
        assert_order(part, ["Initialization result:  false", "Requesting shutdown", "Running Shutdown in thread"])
        assert_equal(part.count("Running Shutdown in thread"), 1)

        self.log("a second instance on the same data directory")
        first = self.gui
        first.start().wait_for_rpc()
        second = GuiNode(first.index, self.root, self.display)
        second.home = first.home
        self.nodes.append(second)
        second.datadir = first.datadir
        # Starting a node that does not run removes a stale cookie: here it is
        # the running first instance's.
        with open(first.cookie_path) as f:
            cookie = f.read()
        second.start()
        assert_equal(self.box(second, r"Veltrix - Error", "box_lock"), 1)
        with open(first.cookie_path, "w") as f:
            f.write(cookie)
        assert_in("Cannot obtain a lock on directory", second.read_stderr())
        assert_equal(self.height(first), 152)

        self.log("an unreadable settings.json: Abort, then Reset")
        assert_equal(first.stop("rpc"), 0)
        settings = first.path("settings.json")
        unreadable = b"{not json at all"
        with open(settings, "wb") as f:
            f.write(unreadable)
        first.start()
        assert_equal(self.box(first, "Veltrix", "box_settings_read", key="Escape"), 1)
        assert_in("Settings file could not be read", first.read_stderr())
        with open(settings, "rb") as f:
            assert_equal(f.read(), unreadable)
        first.start()
        # Return: Reset, the default button.
        self.display.wait_for_window("^Veltrix$", 60)
        self.display.key(self.display.windows("^Veltrix$")[0], "Return")
        first.wait_for_rpc()
        with open(settings + ".bak", "rb") as f:
            assert_equal(f.read(), unreadable)
        assert_equal(first.stop("rpc"), 0)

        self.log("settings.json cannot be written")
        os.mkdir(first.path("settings.json.tmp"))
        first.start()
        assert_equal(self.box(first, "Veltrix", "box_settings_write"), 1)
        assert_in("Settings file could not be written", first.read_stderr())
        # The failed write cleans up after itself, the empty directory too.
        if os.path.isdir(first.path("settings.json.tmp")):
            os.rmdir(first.path("settings.json.tmp"))

        self.log("HOME unset: refused without -datadir, fine with it")
        args = [a for a in first.base_args() if not a.startswith("-datadir=")]
        first.start(args, replace_args=True, unset_home=True)
        assert_equal(self.box(first, "Veltrix", "box_no_home"), 1)
        assert_in("HOME", first.read_stderr())
        first.start(["-min", "vtr:ADDR"], unset_home=True).wait_for_rpc()
        self.display.key(self.display.wait_for_window("^Veltrix - URI handling$", 60), "Return")
        assert_equal(first.stop("rpc"), 0)

    def information_dialogs(self):
        self.log("-version and -help")
        for args, title, name in ((["-version"], "About Veltrix", "about"),
                                  (["-help"], "Command-line options", "command_line_options")):
            gui = self.add_gui()
            gui.start(args, replace_args=True)
            assert_equal(self.box(gui, title, name), 0)
            assert_equal(os.listdir(gui.home), [".config"])


if __name__ == "__main__":
    GuiShellTest().main()
