#!/usr/bin/env python3
"""The wallet entries of veltrix-qt's File menu under Xvfb, driven by
keyboard only: a wallet created with encryption, closed, opened again from
the Open Wallet submenu, and a backup restored under a new name through the
file dialog; RPC checks what each step left in the node."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.gui import GuiNode, run_on_display
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in
from framework.util import wait_until

MAIN_TITLE = r"^Veltrix - \[regtest\]$"
NAME = "walkthrough"
RESTORED = "restored"
SECRET = "Zq8horseBattery"


def titled(text):
    return "^%s$" % text


class GuiWalletActivitiesTest(FunctionalTest):
    def run_test(self):
        run_on_display(self, self.steps)

    def steps(self):
        self.gui = GuiNode(0, self.root, self.display)
        self.nodes.append(self.gui)
        self.gui.start().wait_for_rpc()
        # Logged right before the wallet controller comes, in the same turn.
        self.gui.wait_for_log("Initialization result:")
        self.main = self.display.wait_for_window(MAIN_TITLE)
        assert_equal(self.gui.rpc.listwallets(), [])
        self.create()
        self.close()
        self.open()
        self.restore()
        assert_equal(self.gui.stop("rpc"), 0)

    def shot(self, name, window=None):
        """The window (the main window by default) once it is drawn."""
        # A menu of one entry is a small file.
        return self.display.shot(os.path.join(self.shots, "gui_wallet_activities_%s.png" % name), window or self.main,
                                 min_bytes=500)

    def wallet_window(self, name):
        return self.display.wait_for_window(r"^Veltrix - %s - \[regtest\]$" % name)

    def popups(self):
        """The program's visible windows that bypass the window manager:
        its menus, not its dialogs."""
        shown = self.display.xdotool("search", "--onlyvisible", "--classname", "veltrix-qt", check=False).split()
        return {w for w in shown if "Override Redirect State: yes" in subprocess.run(
            ["xwininfo", "-id", w, "-display", self.display.name], capture_output=True, text=True).stdout}

    def file_menu(self, keys):
        """Opens the File menu on its first enabled entry and types keys in
        it. Keys that reach the window while a busy dialog blocks it are
        dropped, so Alt+F is typed until a menu shows."""
        before = self.popups()

        def menu_shown():
            self.display.key(self.main, "alt+f")
            try:
                wait_until(lambda: self.popups() - before, 5, what="a menu")
                return True
            except TimeoutError:
                return False
        wait_until(menu_shown, 60, interval=0, what="the File menu")
        self.display.xdotool("key", "--clearmodifiers", *keys.split())
        return before

    def type_text(self, window, text):
        self.display.xdotool("windowfocus", "--sync", window)
        self.display.xdotool("type", "--delay", "5", text)

    def create(self):
        self.log("File > Create Wallet…: a name, Encrypt Wallet, the passphrase twice")
        self.file_menu("Return")
        dialog = self.display.wait_for_window(titled("Create Wallet"))
        self.type_text(dialog, NAME)
        # The check box follows the name.
        self.display.xdotool("key", "--clearmodifiers", "Tab", "space")
        self.shot("create_dialog", dialog)
        self.display.xdotool("key", "--clearmodifiers", "Return")

        ask = self.display.wait_for_window(titled("Encrypt wallet"))
        self.type_text(ask, SECRET)
        self.display.xdotool("key", "--clearmodifiers", "Tab")
        self.display.xdotool("type", "--delay", "5", SECRET)
        self.shot("passphrase", ask)
        self.display.xdotool("key", "--clearmodifiers", "Return")

        # Back is the default; Continue is the other button.
        box = self.display.wait_for_window(titled("Confirm wallet encryption"))
        self.shot("box_confirm_encryption", box)
        self.display.key(box, "Tab")
        self.display.xdotool("key", "--clearmodifiers", "space")
        box = self.display.wait_for_window(titled("Wallet to be encrypted"))
        self.shot("box_to_be_encrypted", box)
        self.display.key(box, "alt+y")

        self.main = self.wallet_window(NAME)
        assert_equal(self.gui.rpc.listwallets(), [NAME])
        info = self.gui.wallet(NAME).getwalletinfo()
        assert_in("unlocked_until", info)
        assert_equal(info["unlocked_until"], 0)
        self.shot("created")
        assert_not_in(SECRET, self.gui.read_log())

    def close(self):
        self.log("File > Close Wallet…, Yes: the node unloads it")
        # Create, Open, Close.
        self.file_menu("Down Down Return")
        box = self.display.wait_for_window(titled("Close wallet"))
        self.shot("box_close", box)
        self.display.key(box, "alt+y")
        self.main = self.display.wait_for_window(MAIN_TITLE)
        wait_until(lambda: self.gui.rpc.listwallets() == [], 30, what="the wallet unloaded")
        self.shot("closed")

    def open(self):
        self.log("File > Open Wallet > the wallet: loaded again")
        # Close and the wallet actions are off: Open follows Create.
        before = self.file_menu("Down Right")
        found = {}

        def submenu():
            found["menus"] = self.popups() - before
            return len(found["menus"]) == 2
        wait_until(submenu, 30, what="the Open Wallet submenu")
        # The submenu's window was made later than the File menu's.
        file_menu, submenu = sorted(found["menus"], key=int)
        self.shot("file_menu", file_menu)
        self.shot("open_submenu", submenu)
        self.display.xdotool("key", "--clearmodifiers", "Return")
        self.main = self.wallet_window(NAME)
        assert_equal(self.gui.rpc.listwallets(), [NAME])
        assert_in("unlocked_until", self.gui.wallet(NAME).getwalletinfo())
        self.shot("opened")

    def restore(self):
        self.log("a backup of another wallet, made and unloaded over RPC")
        self.gui.rpc.createwallet("source")
        address = self.gui.wallet("source").getnewaddress()
        backup = os.path.join(self.root, "source-backup.dat")
        self.gui.wallet("source").backupwallet(backup)
        self.gui.rpc.unloadwallet("source")
        wait_until(lambda: self.gui.rpc.listwallets() == [NAME], 30, what="the source unloaded")

        self.log("File > Restore Wallet…: the path typed in the file dialog, then the name")
        # Create, Open, Close, Close All, Migrate, Backup, Restore.
        self.file_menu("Down " * 6 + "Return")
        files = self.display.wait_for_window(titled("Load Wallet Backup"))
        # Shot before typing: the completer's popup would cover part of it.
        self.shot("file_dialog", files)
        self.type_text(files, backup)
        self.display.xdotool("key", "--clearmodifiers", "Return")
        ask = self.display.wait_for_window(titled("Restore Wallet"))
        self.type_text(ask, RESTORED)
        self.shot("name", ask)
        self.display.xdotool("key", "--clearmodifiers", "Return")

        box = self.display.wait_for_window(titled("Restore wallet message"))
        self.shot("box_restored", box)
        self.display.key(box, "Return")
        self.main = self.wallet_window(RESTORED)
        assert_equal(sorted(self.gui.rpc.listwallets()), sorted([NAME, RESTORED]))
        assert_equal(self.gui.wallet(RESTORED).getaddressinfo(address)["ismine"], True)
        assert_equal(self.gui.wallet(NAME).getaddressinfo(address)["ismine"], False)
        self.shot("restored")


if __name__ == "__main__":
    GuiWalletActivitiesTest().main()
