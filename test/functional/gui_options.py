#!/usr/bin/env python3
"""veltrix-qt's options over real processes under Xvfb: a settings.json it
cannot read stops the start with the file named, the database cache set in
the options dialog is the next start's cache, a reset from the dialog shuts
the program down in order, -resetguisettings resets before the options are
read, and the tray icon, minimize-to-tray and -min follow their
options."""

import configparser
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.gui import GuiNode, run_on_display
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_order
from framework.util import wait_until

MAIN_TITLE = r"^Veltrix - \[regtest\]$"
OPTIONS_TITLE = r"Options"
SHUTDOWN_LINES = ["Requesting shutdown", "Running Shutdown in thread", "Shutdown done", "Shutdown finished"]
# Cache lines whose sizes add up to the whole database cache when no index runs.
CACHE_LINE = re.compile(r"\* Using ([0-9.]+) MiB for (block index database|chain state database|in-memory UTXO set)")


class GuiOptionsTest(FunctionalTest):
    def run_test(self):
        run_on_display(self, self.steps)

    def steps(self):
        if self.display.tray is not None:
            # The tray must own its selection before Qt looks for it.
            self.display.wait_for_window("^panel$", 30)
        self.corrupt_settings()
        self.cache_from_the_dialog_and_reset()
        self.reset_on_the_command_line()
        if self.display.tray is None:
            self.log("no tray on this display: tray cases not run")
        else:
            self.tray()

    def shot(self, name, window=None):
        return self.display.shot(os.path.join(self.shots, "gui_options_%s.png" % name), window)

    def add_gui(self, extra_args=()):
        node = GuiNode(len(self.nodes), self.root, self.display, ["-disablewallet"] + list(extra_args))
        self.nodes.append(node)
        return node

    def gui_store(self, node):
        return os.path.join(node.home, ".config", "Veltrix", "Veltrix-Qt-regtest.conf")

    def read_settings(self, node):
        """settings.json without the warning the node writes at its top."""
        with open(node.path("settings.json")) as f:
            settings = json.load(f)
        settings.pop("_warning_", None)
        return settings

    def cache_sizes(self, log):
        """The database cache in MiB the last start's log reports."""
        start = log.rindex("Cache configuration:")
        return round(sum(float(m.group(1)) for m in CACHE_LINE.finditer(log[start:])), 1)

    def open_options(self, window):
        """Opens the options dialog from the menu, again until it shows: the
        window may not take keys right after it was mapped."""
        def shown():
            if self.display.windows(OPTIONS_TITLE):
                return True
            # The Settings menu holds only the options without a wallet.
            self.display.key(window, "alt+s")
            self.display.xdotool("key", "--clearmodifiers", "Return")
            return False
        wait_until(shown, 60, interval=1, what="the options dialog")
        return self.display.windows(OPTIONS_TITLE)[0]

    def corrupt_settings(self):
        self.log("a settings.json with \"prune\" beyond 64 bits: the box names the file, exit 1")
        gui = self.add_gui()
        # The path is quoted and its "&" doubled, as a box shows text.
        gui.datadir = os.path.join(self.root, "a&b")
        os.makedirs(gui.chain_dir)
        with open(gui.path("settings.json"), "w") as f:
            f.write('{"prune": 123456789012345678901234567890}')
        gui.start()
        box = self.display.wait_for_window("^Veltrix$", 60)
        self.shot("box_settings_corrupt", box)
        self.display.key(box, "Return")
        assert_equal(gui.wait_for_exit(60), 1)
        err = gui.read_stderr()
        quoted = '"%s"' % gui.path("settings.json").replace("&", "&&")
        assert_in('Could not read setting "prune", JSON integer out of range.', err)
        assert_in("\nSettings file %s might be corrupt or invalid." % quoted, err)
        assert_order(err, ['Could not read setting "prune"', "Settings file %s" % quoted])
        # Nothing was started, nothing was rewritten.
        assert not os.path.exists(gui.path(".cookie"))
        assert_equal(self.read_settings(gui), {"prune": 123456789012345678901234567890})

    def cache_from_the_dialog_and_reset(self):
        gui = self.add_gui()
        gui.start().wait_for_rpc()
        window = self.display.wait_for_window(MAIN_TITLE)
        # The default follows the machine's memory.
        default = self.cache_sizes(gui.read_log())
        assert default in (450.0, 1024.0), default

        self.log("600 MiB of database cache typed into the dialog")
        dialog = self.open_options(window)
        self.display.key(dialog, "alt+d")
        self.display.xdotool("key", "--clearmodifiers", "ctrl+a")
        self.display.xdotool("type", "600")
        self.shot("dialog_cache_600", dialog)
        self.display.xdotool("key", "--clearmodifiers", "alt+o")
        wait_until(lambda: not self.display.windows(OPTIONS_TITLE), 30, what="the dialog closed")
        assert_equal(self.read_settings(gui).get("dbcache"), "600")
        # Still the old cache until the restart.
        assert_equal(self.cache_sizes(gui.read_log()), default)

        self.log("the next start runs with it")
        assert_equal(gui.stop("rpc"), 0)
        start = gui.log_size()
        gui.start().wait_for_rpc()
        window = self.display.wait_for_window(MAIN_TITLE)
        part = gui.read_log(start)
        assert_in("Cache configuration:", part)
        assert_equal(self.cache_sizes(part), 600.0)

        self.log("Reset Options, Yes: the program shuts down in order")
        with open(self.gui_store(gui)) as f:
            before = f.read()
        dialog = self.open_options(window)
        self.display.key(dialog, "alt+r")
        box = self.display.wait_for_window("^Confirm options reset$", 30)
        self.shot("box_reset", box)
        # Read before the key: the shutdown may log its first line at once.
        start = gui.log_size()
        self.display.key(box, "alt+y")
        assert_equal(gui.wait_for_exit(60), 0)
        part = gui.read_log(start)
        assert_order(part, SHUTDOWN_LINES)
        for line in SHUTDOWN_LINES:
            assert_equal(part.count(line), 1, line)
        with open(gui.path("guisettings.ini.bak")) as f:
            assert_equal(f.read(), before)
        assert_equal(self.read_settings(gui), {})
        with open(gui.path("settings.json.bak")) as f:
            assert_equal(json.load(f).get("dbcache"), "600")

        self.log("the start after the reset is back at the default cache")
        start = gui.log_size()
        gui.start().wait_for_rpc()
        assert_equal(self.cache_sizes(gui.read_log(start)), default)
        assert_equal(gui.stop("rpc"), 0)

    def reset_on_the_command_line(self):
        self.log("-resetguisettings resets both stores before the options are read")
        gui = self.add_gui()
        gui.start().wait_for_rpc()
        assert_equal(gui.stop("rpc"), 0)
        self.set_gui_option(gui, "fMinimizeToTray", "true")
        with open(gui.path("settings.json"), "w") as f:
            json.dump({"dbcache": "600"}, f)
        with open(self.gui_store(gui)) as f:
            before = f.read()
        start = gui.log_size()
        gui.start(["-resetguisettings"]).wait_for_rpc()
        self.display.wait_for_window(MAIN_TITLE)
        assert self.cache_sizes(gui.read_log(start)) != 600.0
        assert_equal(self.gui_option(gui, "fMinimizeToTray"), "false")
        with open(gui.path("guisettings.ini.bak")) as f:
            assert_equal(f.read(), before)
        with open(gui.path("settings.json.bak")) as f:
            assert_equal(json.load(f).get("dbcache"), "600")
        assert_equal(self.read_settings(gui), {})
        assert_equal(gui.stop("rpc"), 0)

    def tray_icons(self):
        """How many tray icons of veltrix-qt the tray holds, or None while the
        tray cannot be read: a window search or tree query that meets a
        window being destroyed, as when the icon goes or comes, finds nothing."""
        assert self.display.tray.poll() is None, "the tray exited with %s" % self.display.tray.returncode
        panels = self.display.windows("^panel$")
        if not panels:
            return None
        tree = subprocess.run(["xwininfo", "-tree", "-id", panels[0], "-display", self.display.name],
                              capture_output=True, text=True)
        if tree.returncode != 0:
            return None
        return tree.stdout.count('"Veltrix-Qt-regtest": ("veltrix-qt"')

    def tray_icon(self):
        ids = self.display.xdotool("search", "--name", "^Veltrix-Qt-regtest$", check=False).split()
        assert_equal(len(ids), 1)
        return ids[0]

    def click_tray_icon(self):
        self.display.xdotool("mousemove", "--window", self.tray_icon(), "5", "5")
        self.display.xdotool("click", "1")

    def toggle_window_option(self, window, mnemonic):
        dialog = self.open_options(window)
        self.display.key(dialog, "alt+w")
        self.display.xdotool("key", "--clearmodifiers", mnemonic)
        self.display.xdotool("key", "--clearmodifiers", "alt+o")
        wait_until(lambda: not self.display.windows(OPTIONS_TITLE), 30, what="the dialog closed")

    def gui_option(self, node, key):
        store = configparser.ConfigParser(interpolation=None)
        store.optionxform = str
        store.read(self.gui_store(node))
        return store["General"].get(key)

    def set_gui_option(self, node, key, value):
        path = self.gui_store(node)
        with open(path) as f:
            text = f.read()
        text, n = re.subn(r"(?m)^%s=.*$" % re.escape(key), "%s=%s" % (key, value), text)
        assert_equal(n, 1)
        with open(path, "w") as f:
            f.write(text)

    def main_shown(self):
        return bool(self.display.windows(MAIN_TITLE))

    def tray(self):
        gui = self.add_gui()
        gui.start().wait_for_rpc()
        window = self.display.wait_for_window(MAIN_TITLE)
        wait_until(lambda: self.tray_icons() == 1, 30, what="the tray icon")
        self.shot("tray_icon")

        self.log("minimize-to-tray on: minimizing hides the window, the tray icon brings it back")
        assert_equal(gui.stop("rpc"), 0)
        assert_equal(self.gui_option(gui, "fMinimizeToTray"), "false")
        self.set_gui_option(gui, "fMinimizeToTray", "true")
        gui.start().wait_for_rpc()
        window = self.display.wait_for_window(MAIN_TITLE)
        wait_until(lambda: self.tray_icons() == 1, 30, what="the tray icon")
        self.display.key(window, "ctrl+m")
        wait_until(lambda: not self.main_shown(), 30, what="the window hidden")
        wait_until(lambda: self.tray_icons() == 1, 30, what="the tray icon kept")
        self.click_tray_icon()
        window = self.display.wait_for_window(MAIN_TITLE, 30)

        self.log("-min with minimize-to-tray: only the tray icon shows")
        assert_equal(gui.stop("rpc"), 0)
        gui.start(["-min"]).wait_for_rpc()
        gui.wait_for_log("GUI: Platform customization")
        # The window is shown or not in the same turn that shows the icon.
        wait_until(lambda: self.tray_icons() == 1, 30, what="the tray icon")
        assert not self.main_shown()
        self.shot("min_in_tray")
        self.click_tray_icon()
        window = self.display.wait_for_window(MAIN_TITLE, 30)

        self.log("the tray icon follows \"Show tray icon\"")
        self.toggle_window_option(window, "alt+s")
        assert_equal(self.gui_option(gui, "fHideTrayIcon"), "true")
        wait_until(lambda: self.tray_icons() == 0, 30, what="the tray icon gone")
        self.toggle_window_option(window, "alt+s")
        assert_equal(self.gui_option(gui, "fHideTrayIcon"), "false")
        wait_until(lambda: self.tray_icons() == 1, 30, what="the tray icon back")
        assert_equal(gui.stop("rpc"), 0)


if __name__ == "__main__":
    GuiOptionsTest().main()
