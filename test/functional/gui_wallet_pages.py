#!/usr/bin/env python3
"""The wallet pages of veltrix-qt under Xvfb, driven by keyboard and mouse:
a wallet made from the no-wallet page, coins mined from the console, the
overview's balances and recent rows, the history and its details window, a
fee bump from the history's context menu that leaves the replacement
selected, and masked values."""

import configparser
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.gui import GuiNode, run_on_display
from framework.keys import hash160, pubkey, secret, segwit_address
from framework.test_framework import FunctionalTest, assert_equal
from framework.util import wait_until

WALLET = "pages"
NO_WALLET_TITLE = r"^Veltrix - \[regtest\]$"
MAIN_TITLE = r"^Veltrix - %s - \[regtest\]$" % WALLET
NODE_TITLE = r"^Node window - \[regtest\]$"
CREATE_TITLE = r"^Create Wallet$"
BUMP_TITLE = r"^Confirm fee bump$"
DETAILS_TITLE = r"^Details for "


class GuiWalletPagesTest(FunctionalTest):
    def run_test(self):
        run_on_display(self, self.walk_through)

    def pixel(self, window, x, y):
        dump = self.display.window_rgb(window)
        if not dump or y >= dump[1] or x >= dump[0]:
            return None
        return tuple(dump[2][y][x * 3:x * 3 + 3])

    def shot(self, name, window, unlike=None):
        """The window once it is drawn, and unlike the earlier rows `unlike`
        when given, as a PNG; returns its rows. Without a window manager a
        window under another one may stay undrawn, so the walk-through
        keeps one window over the main one at a time."""
        self.display.xdotool("windowraise", window, check=False)
        path = os.path.join(self.shots, "gui_wallet_pages_%s.png" % name)
        return self.display.window_screenshot(window, path, until=lambda dump: dump[2] != unlike)[2]

    def run_line(self, window, line, done, what):
        """Types a console line and presses Return until done(): the
        console ignores Return while a line still runs, and an empty line
        once it took this one."""
        self.display.key(window, "ctrl+a")
        self.display.key(window, "BackSpace")
        self.display.xdotool("type", "--delay", "5", line)

        def taken():
            self.display.key(window, "Return")
            return done()
        wait_until(taken, 120, interval=0.2, what=what)

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen."""
        values = {}
        for line in self.display.xdotool("getwindowgeometry", "--shell", window).split():
            key, _, value = line.partition("=")
            values[key] = int(value) if value.lstrip("-").isdigit() else value
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def click(self, window, x, y, button="1", repeat=1):
        self.display.xdotool("mousemove", "--window", window, str(x), str(y))
        self.display.xdotool("click", "--repeat", str(repeat), "--delay", "80", button)

    def clipboard(self):
        done = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.display.env(),
                              capture_output=True, text=True, timeout=10)
        return done.stdout if done.returncode == 0 else ""

    def mask_option(self, gui):
        store = configparser.ConfigParser(interpolation=None)
        store.optionxform = str
        store.read(os.path.join(gui.home, ".config", "Veltrix", "Veltrix-Qt-regtest.conf"))
        return store["General"].get("mask_values") if store.has_section("General") else None

    def details_of_selection(self, main):
        """The title of the details window opened for the selected row from
        the keyboard (context-menu key, "&Show transaction details")."""
        self.display.key(main, "Menu")
        self.display.xdotool("key", "--clearmodifiers", "s")
        window = self.display.wait_for_window(DETAILS_TITLE, 30)
        return window, self.display.window_name(window)

    def press_for_window(self, window, keys, title):
        """Presses the keys until a window of that title shows. The window
        loses the focus to the root, then gets it back, each time: after a
        dialog closed, the program may not take it for the active one."""
        root = subprocess.run(["xwininfo", "-root", "-int", "-display", self.display.name],
                              capture_output=True, text=True, check=True).stdout
        root_id = root.split("Window id:")[1].split()[0]

        def shown():
            if not self.display.windows(title):
                self.display.xdotool("windowfocus", "--sync", root_id, check=False)
                self.display.key(window, keys)
            return bool(self.display.windows(title))
        wait_until(shown, 60, interval=0.2, what="a window named %r" % title)
        return self.display.windows(title)[0]

    def close_details(self, window):
        self.display.key(window, "Escape")
        wait_until(lambda: not self.display.windows(DETAILS_TITLE), 30, what="the details window closed")

    def overlay_shown(self, main):
        """Whether the dark sync overlay covers the window's left edge (its
        message box takes the middle)."""
        _, _, width, height = self.geometry(main)
        pixel = self.pixel(main, 10, height // 2)
        return pixel is not None and max(pixel) < 100

    def walk_through(self):
        # A fixed fee rate, as regtest has no estimates.
        gui = GuiNode(0, self.root, self.display, ["-fallbackfee=0.0002"])
        self.nodes.append(gui)
        gui.start().wait_for_rpc()
        main = self.display.wait_for_window(NO_WALLET_TITLE)
        # Below the tray, large enough for many history rows.
        self.display.xdotool("windowmove", main, "0", "30")
        self.display.xdotool("windowsize", main, "1000", "700")
        assert_equal(gui.rpc.listwallets(), [])

        self.log("the sync overlay of an old tip, hidden with its focused button")
        wait_until(lambda: self.overlay_shown(main), 60, interval=0.1, what="the sync overlay")
        self.shot("overlay", main)
        self.display.key(main, "space")
        wait_until(lambda: not self.overlay_shown(main), 30, interval=0.1, what="the overlay hidden")
        self.shot("no_wallet", main)

        self.log("\"Create a new wallet\" on the no-wallet page makes a plain wallet")
        # The button is the page's only widget that takes the focus.
        self.display.key(main, "Tab")
        self.display.xdotool("key", "--clearmodifiers", "space")
        dialog = self.display.wait_for_window(CREATE_TITLE, 30)
        self.display.xdotool("type", "--delay", "5", WALLET)
        self.shot("create_dialog", dialog)
        self.display.key(dialog, "Return")
        self.display.wait_for_window(MAIN_TITLE, 60)
        assert_equal(gui.rpc.listwallets(), [WALLET])
        wallet = gui.wallet(WALLET)
        info = wallet.getwalletinfo()
        assert_equal(info["private_keys_enabled"], True)
        assert "unlocked_until" not in info

        self.log("coins mined from the console, for this wallet")
        console = self.press_for_window(main, "ctrl+t", NODE_TITLE)
        self.run_line(console, "generatetoaddress(101,getnewaddress())",
                      lambda: gui.rpc.getblockcount() == 101, "101 blocks mined")
        # The first block's coinbase matured; the other hundred did not.
        balances = wallet.getbalances()["mine"]
        assert balances["trusted"] > 0 and balances["immature"] > 0, balances
        self.shot("console_mined", console)

        self.log("a payment from the console, still unconfirmed")
        # An address outside the wallet, so that the payment's row names it.
        payee = segwit_address(0, hash160(pubkey(secret(71))))
        self.run_line(console, "sendtoaddress %s 1" % payee, lambda: len(gui.rpc.getrawmempool()) == 1,
                      "the payment in the mempool")
        original = gui.rpc.getrawmempool()[0]
        assert_equal(wallet.gettransaction(original)["bip125-replaceable"], "yes")
        self.shot("console_sent", console)
        self.display.key(console, "ctrl+w")
        wait_until(lambda: not self.display.windows(NODE_TITLE), 30, what="the node window closed")

        self.log("the overview: balances and the five newest rows")
        self.display.key(main, "alt+1")
        self.shot("overview", main)

        self.log("the history lists the rows; a double click opens a details window")
        self.display.key(main, "alt+4")
        _, _, width, height = self.geometry(main)
        # 103 rows fill the table: the middle of the window is a row.
        self.click(main, width // 2, height // 2, repeat=2)
        details = self.display.wait_for_window(DETAILS_TITLE, 30)
        self.shot("history_details", details)
        self.close_details(details)
        self.shot("history", main)

        self.log("the payment found by its address, its fee raised from the context menu")
        self.click(main, width // 2, self.search_field_y(main))
        self.display.xdotool("type", "--delay", "5", payee)
        # On to the table, past the minimum amount. The search waits for the
        # typing to stop; until then Ctrl+C copies another row.
        self.display.xdotool("key", "--clearmodifiers", "Tab", "Tab")
        # A row's text names the address and the state, not the id.
        row = "Unconfirmed. Sent to (no label) %s -1.0" % payee
        wait_until(lambda: self.first_row_copied(row), 30, interval=0.2, what="the payment's row first in the table")
        self.shot("history_payment", main)
        self.display.xdotool("key", "--clearmodifiers", "Menu")
        self.display.xdotool("key", "--clearmodifiers", "f")
        box = self.display.wait_for_window(BUMP_TITLE, 30)
        self.shot("bump_box", box)
        start = gui.log_size()
        # Send, the box's Yes, has no key of its own and Return presses
        # Cancel, the default: a click on Send's icon, found in the box as
        # it is once it has stopped changing and the countdown is over.
        self.display.press_send(box, BUMP_TITLE)
        # Yes signs and commits the replacement, which the wallet logs;
        # Cancel and Create Unsigned commit nothing.
        self.display.wait_until(lambda: "CommitTransaction" in gui.read_log(start), 30,
                                what="the fee bump committed (Send pressed, not Cancel)",
                                seen=lambda: "mempool %s" % gui.rpc.getrawmempool())
        self.display.wait_until(lambda: original not in gui.rpc.getrawmempool(), 30, what="the original replaced",
                                seen=lambda: "mempool %s" % gui.rpc.getrawmempool())
        mempool = gui.rpc.getrawmempool()
        assert_equal(len(mempool), 1)
        replacement = mempool[0]
        assert_equal(wallet.gettransaction(original)["replaced_by_txid"], replacement)
        assert_equal(wallet.gettransaction(replacement)["replaces_txid"], original)
        self.shot("history_bumped", main)

        self.log("the replacement is the selected row")
        fee = wallet.gettransaction(replacement)["fee"]
        replacement_row = "Sent to (no label) %s %.8f" % (payee, fee - 1)

        def copied():
            # The program selects the new row a moment after the original
            # left the mempool; a key typed in between copies the old one.
            self.display.key(main, "ctrl+c")
            return replacement_row in self.clipboard()
        wait_until(copied, 30, interval=0.2, what="the replacement's row selected")
        details, title = self.details_of_selection(main)
        assert_equal(title, "Details for %s" % replacement)
        self.shot("replacement_details", details)
        self.close_details(details)

        self.log("\"&Mask values\" hides the amounts")
        self.display.key(main, "alt+1")
        unmasked = self.shot("unmasked", main)
        self.display.key(main, "alt+s")
        self.display.xdotool("key", "--clearmodifiers", "m")
        wait_until(lambda: self.mask_option(gui) == "true", 30, what="the mask stored")
        masked = self.shot("masked", main, unlike=unmasked)
        self.display.key(main, "ctrl+shift+m")
        wait_until(lambda: self.mask_option(gui) == "false", 30, what="the mask cleared")
        self.shot("unmasked_again", main, unlike=masked)
        assert_equal(gui.stop("rpc"), 0)

    def search_field_y(self, main):
        """The height of the history's search field in the window: the
        first white pixel below the toolbar in the middle column (the rows
        below it are white too, but come later)."""
        _, _, width, height = self.geometry(main)
        _, _, rows = self.display.window_rgb(main)
        column = width // 2
        for y in range(40, height):
            if rows[y][column * 3:column * 3 + 3] == b"\xff\xff\xff":
                return y + 5
        raise AssertionError("no search field")

    def first_row_copied(self, text):
        """Whether the first row's text, copied with Ctrl+C, holds text."""
        # Ctrl+Home moves to the first row without selecting; space selects.
        self.display.xdotool("key", "--clearmodifiers", "ctrl+Home", "space", "ctrl+c")
        return text in self.clipboard()


if __name__ == "__main__":
    GuiWalletPagesTest().main()
