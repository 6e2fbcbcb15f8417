#!/usr/bin/env python3
"""veltrix-qt's first start as a new user meets it, under Xvfb with a fresh
HOME: the Welcome dialog, Cancel that creates nothing, Return that creates
the default data directory and starts the node there, and no dialog at the
next start; a custom directory typed into the field, -choosedatadir and an
options reset that bring the dialog back; the prune choice of the dialog
and of the options dialog as the node runs it after a restart, and a
configured -prune that the dialog never overrides."""

import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.gui import GuiNode, run_on_display
from framework.node import RPCClient
from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import wait_until

MAIN_TITLE = r"^Veltrix - \[regtest\]$"
MIB = 1024 * 1024


class GuiFirstRunTest(FunctionalTest):
    def run_test(self):
        run_on_display(self, self.steps)

    def steps(self):
        self.first_start()
        self.custom_directory()
        # With little room the dialog checks the prune box by itself,
        # and the keys below would uncheck it.
        if shutil.disk_usage(self.root).free > 12 * 10**9:
            self.prune_choice()
            self.configured_prune()
        else:
            self.log("under 12 GB free: the prune choices are not tried")

    def welcome(self, gui, key, name=None, keys=()):
        """Waits for the dialog, types keys (each a key or ("type", text)),
        then presses key until it has gone: OK is on only once the free-space
        check of the path has answered."""
        window = self.display.wait_for_window("^Welcome$", 60)
        for k in keys:
            if isinstance(k, tuple):
                self.display.xdotool("type", "--delay", "20", k[1])
            else:
                self.display.key(window, k)
        if name:
            self.display.screenshot(os.path.join(self.shots, "gui_%s.png" % name))

        def gone():
            return self.display.gone_after("^Welcome$", lambda: self.display.key(window, key))
        wait_until(gone, 60, interval=0.2, what="the Welcome dialog to close")

    def first_start(self):
        gui = GuiNode(0, self.root, self.display)
        self.nodes.append(gui)
        default_dir = os.path.join(gui.home, ".veltrix")
        store = os.path.join(gui.home, ".config", "Veltrix", "Veltrix-Qt.conf")
        # No -datadir: the dialog decides.
        args = [a for a in gui.base_args() if not a.startswith("-datadir=")]

        self.log("Cancel ends with 0 and creates and stores nothing")
        gui.start(args, replace_args=True)
        self.welcome(gui, "Escape", "welcome_default")
        assert_equal(gui.wait_for_exit(60), 0)
        assert not os.path.exists(default_dir)
        assert not os.path.exists(store) or "strDataDir" not in open(store).read()

        self.log("Return takes the default directory and the node starts there")
        gui.start(args, replace_args=True)
        self.welcome(gui, "Return")
        gui.rpc = RPCClient(gui.rpc_port, cookie_path=os.path.join(default_dir, "regtest", ".cookie"))
        gui.wait_for_rpc()
        assert os.path.isdir(os.path.join(default_dir, "wallets"))
        with open(store) as f:
            stored = f.read()
        assert_in("strDataDir=" + default_dir, stored)
        assert_in("fReset=false", stored)
        # With room for the whole chain the box starts unchecked: no pruning.
        if shutil.disk_usage(self.root).free > 12 * 10**9:
            assert_equal(gui.rpc.getblockchaininfo()["pruned"], False)
        assert_equal(gui.stop("rpc"), 0)

        self.log("the next start shows no dialog")
        gui.start(args, replace_args=True)
        gui.wait_for_rpc()
        assert not self.display.windows("^Welcome$")
        assert_equal(gui.stop("rpc"), 0)

    def add_gui(self, extra_args=()):
        gui = GuiNode(len(self.nodes), self.root, self.display, extra_args)
        self.nodes.append(gui)
        return gui

    def no_datadir(self, gui, extra=()):
        return [a for a in gui.base_args() + gui.extra_args if not a.startswith("-datadir=")] + list(extra)

    def use_datadir(self, gui, path):
        """Points the node's RPC client at the directory the dialog chose; the
        node object's own directory keeps its outputs, out of the way."""
        gui.chosen = path
        gui.rpc = RPCClient(gui.rpc_port, cookie_path=os.path.join(path, "regtest", ".cookie"))

    def chosen_log(self, gui):
        with open(os.path.join(gui.chosen, "regtest", "debug.log")) as f:
            return f.read()

    def settings(self, gui):
        path = os.path.join(gui.chosen, "regtest", "settings.json")
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            settings = json.load(f)
        settings.pop("_warning_", None)
        return settings

    def pruning(self, gui):
        info = gui.rpc.getblockchaininfo()
        return info.get("prune_target_size") if info["pruned"] else None

    def custom_directory(self):
        gui = self.add_gui(["-disablewallet"])
        default_dir = os.path.join(gui.home, ".veltrix")
        custom = os.path.join(self.root, "chosen", "deep")
        args = self.no_datadir(gui)

        self.log("a custom directory typed into the field is created and used")
        gui.start(args, replace_args=True)
        # Down selects the custom choice, which enables the field.
        self.welcome(gui, "Return", "welcome_custom_typed", ["Down", "Tab", "ctrl+a", ("type", custom)])
        self.use_datadir(gui, custom)
        gui.wait_for_rpc()
        assert os.path.isdir(os.path.join(custom, "wallets"))
        assert not os.path.exists(default_dir)
        assert_in('Using data directory %s/regtest' % custom, self.chosen_log(gui))
        assert_equal(gui.stop("rpc"), 0)

        self.log("later starts use it without asking")
        gui.start(args, replace_args=True)
        gui.wait_for_rpc()
        self.display.wait_for_window(MAIN_TITLE)
        assert not self.display.windows("^Welcome$")
        assert not os.path.exists(default_dir)
        assert_equal(gui.stop("rpc"), 0)

        self.log("-choosedatadir shows the dialog again, with the stored directory")
        gui.start(args + ["-choosedatadir"], replace_args=True)
        self.display.wait_for_window("^Welcome$", 60)
        self.welcome(gui, "Escape", "welcome_choosedatadir")
        assert_equal(gui.wait_for_exit(60), 0)

        self.log("an options reset on regtest brings the dialog back at the next start")
        gui.start(args, replace_args=True)
        gui.wait_for_rpc()
        window = self.display.wait_for_window(MAIN_TITLE)
        dialog = self.open_options(window)
        self.display.key(dialog, "alt+r")
        box = self.display.wait_for_window("^Confirm options reset$", 30)
        self.display.key(box, "alt+y")
        assert_equal(gui.wait_for_exit(60), 0)
        gui.start(args, replace_args=True)
        self.welcome(gui, "Return")
        gui.wait_for_rpc()
        assert_equal(gui.stop("rpc"), 0)

    def open_options(self, window):
        """Opens the options dialog from the menu, again until it shows: the
        window may not take keys right after it was mapped."""
        def shown():
            if self.display.windows("^Options$"):
                return True
            # Without a wallet the Settings menu holds only the options.
            self.display.key(window, "alt+s")
            self.display.xdotool("key", "--clearmodifiers", "Return")
            return False
        wait_until(shown, 60, interval=1, what="the options dialog")
        return self.display.windows("^Options$")[0]

    def prune_choice(self):
        gui = self.add_gui(["-disablewallet"])
        self.use_datadir(gui, os.path.join(gui.home, ".veltrix"))

        self.log("the prune box checked at 2 GB: the node prunes at 1907 MiB")
        gui.start(self.no_datadir(gui), replace_args=True)
        # With the default directory the field is off: Tab reaches the box.
        self.welcome(gui, "Return", "welcome_prune_2gb", ["Tab", "space"])
        gui.wait_for_rpc()
        assert_equal(self.settings(gui), {"prune": "1907"})
        assert_equal(self.pruning(gui), 1907 * MIB)
        assert_equal(1907 * MIB, 1999634432)
        assert_equal(gui.stop("rpc"), 0)
        # The next start reads it back from settings.json.
        gui.start(self.no_datadir(gui), replace_args=True)
        gui.wait_for_rpc()
        assert_equal(self.pruning(gui), 1907 * MIB)

        self.log("5 GB set in the options dialog: the next start prunes at 4768 MiB")
        window = self.display.wait_for_window(MAIN_TITLE)
        dialog = self.open_options(window)
        # The cache size label's mnemonic focuses its box; the prune size
        # comes just before it.
        self.display.key(dialog, "alt+d")
        self.display.xdotool("key", "--clearmodifiers", "shift+Tab", "ctrl+a")
        self.display.xdotool("type", "5")
        self.display.screenshot(os.path.join(self.shots, "gui_options_prune_5gb.png"))
        self.display.xdotool("key", "--clearmodifiers", "alt+o")
        wait_until(lambda: not self.display.windows("^Options$"), 30, what="the options dialog closed")
        assert_equal(self.settings(gui), {"prune": "4768"})
        # Still the old target until the restart.
        assert_equal(self.pruning(gui), 1907 * MIB)
        assert_equal(gui.stop("rpc"), 0)
        gui.start(self.no_datadir(gui), replace_args=True)
        gui.wait_for_rpc()
        assert not self.display.windows("^Welcome$")
        assert_equal(self.pruning(gui), 4768 * MIB)
        assert_equal(gui.stop("rpc"), 0)

    def configured_prune(self):
        self.log("-prune=550 -choosedatadir: the box only shows it; 550 MiB, settings.json untouched")
        gui = self.add_gui(["-disablewallet"])
        self.use_datadir(gui, os.path.join(gui.home, ".veltrix"))
        gui.start(self.no_datadir(gui, ["-prune=550", "-choosedatadir"]), replace_args=True)
        # The box is off the focus chain; space lands elsewhere and changes nothing.
        self.welcome(gui, "Return", "welcome_prune_given", ["Tab"])
        gui.wait_for_rpc()
        assert_equal(self.pruning(gui), 550 * MIB)
        assert_equal(550 * MIB, 576716800)
        assert_equal(self.settings(gui), {})
        assert_equal(gui.stop("rpc"), 0)

        self.log("prune=550 in veltrix.conf: the dialog cannot know it, and 4 GB chosen there is not applied")
        gui = self.add_gui(["-disablewallet"])
        datadir = os.path.join(gui.home, ".veltrix")
        os.makedirs(datadir)
        with open(os.path.join(datadir, "veltrix.conf"), "w") as f:
            f.write("prune=550\n")
        self.use_datadir(gui, datadir)
        gui.start(self.no_datadir(gui, ["-choosedatadir"]), replace_args=True)
        self.welcome(gui, "Return", "welcome_prune_4gb_configured", ["Tab", "space", "Tab", "ctrl+a", ("type", "4")])
        gui.wait_for_rpc()
        assert_equal(self.pruning(gui), 550 * MIB)
        assert_equal(self.settings(gui), {})
        assert_in("The first-run dialog's prune choice (3814 MiB) is not applied: -prune=550 stays in force",
                  self.chosen_log(gui))
        assert_equal(gui.stop("rpc"), 0)


if __name__ == "__main__":
    GuiFirstRunTest().main()
