#!/usr/bin/env python3
"""Receiving, paying a URI and signing in veltrix-qt under Xvfb, driven by
keyboard and mouse: a request made on the receive page shows its QR code
and copies its "vtr:" URI; a second veltrix-qt started with that URI hands
it to the running one, whose send page pays it; a block mined from the
console confirms the payment; a message signed with a legacy address
verifies in the GUI and over RPC."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.gui import GuiNode, drawn_png, run_on_display
from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import wait_until

WALLET = "w"
MAIN_TITLE = r"^Veltrix - w - \[regtest\]$"
LABEL = "Rent"
AMOUNT = "1.5"
REQUEST_TITLE = r"^Request payment to Rent$"
CONFIRM_TITLE = r"^Confirm send coins$"
NODE_TITLE = r"^Node window"
SIGN_TITLE = r"^Signatures - Sign / Verify a Message$"
# The main window's Send tab button (left, top, right, bottom).
SEND_TAB = (106, 23, 180, 53)
# Spots in the sign and verify dialog (700 by 380).
SIGN_ADDRESS = (300, 105)
SIGN_MESSAGE = (350, 200)
SIGN_COPY = (663, 315)
VERIFY_ADDRESS = (300, 120)
VERIFY_MESSAGE = (350, 220)
VERIFY_SIGNATURE = (350, 317)
VERIFY_BUTTON = (80, 345)
VERIFY_STATUS = (240, 330, 700, 362)
MESSAGE = "Paid in full"


class GuiReceiveSignTest(FunctionalTest):
    def run_test(self):
        run_on_display(self, self.steps)

    def steps(self):
        self.gui = GuiNode(0, self.root, self.display, ["-fallbackfee=0.0002"])
        self.nodes.append(self.gui)
        self.gui.start().wait_for_rpc()
        self.gui.rpc.createwallet(WALLET)
        self.wallet = self.gui.wallet(WALLET)
        self.main = self.display.wait_for_window(MAIN_TITLE)
        # One coinbase of the wallet's, matured by blocks to an anyone-can-spend
        # script: a notification for each of 101 blocks would keep the
        # screen busy.
        self.wallet.generatetoaddress(1, self.wallet.getnewaddress())
        self.gui.rpc.generatetodescriptor(100, "raw(51)")
        address, uri = self.request()
        self.hand_over(uri)
        self.pay(address)
        self.sign_and_verify()
        assert_equal(self.gui.stop("rpc"), 0)

    def shot(self, name, window=None):
        return self.display.shot(os.path.join(self.shots, "gui_receive_sign_%s.png" % name), window)

    def type_text(self, text):
        self.display.xdotool("type", "--delay", "5", text)

    def request(self):
        self.log("a request with a label and an amount shows its QR code")
        self.learn_send_tab()
        self.display.key(self.main, "alt+3")
        wait_until(lambda: self.send_tab() not in (None, self.send_tab_checked), 30, what="the receive page")
        self.display.key(self.main, "alt+l")
        self.type_text(LABEL)
        self.display.key(self.main, "alt+a")
        self.type_text(AMOUNT)
        self.shot("receive_page")
        self.display.key(self.main, "alt+c")
        window = self.display.wait_for_window(REQUEST_TITLE)
        self.shot("request")
        addresses = list(self.wallet.getaddressesbylabel(LABEL))
        assert_equal(len(addresses), 1)
        address = addresses[0]
        info = self.wallet.getaddressinfo(address)
        assert info["ismine"], info
        assert_equal(info["labels"], [LABEL])
        uri = "vtr:%s?amount=1.50000000&label=%s" % (address.upper(), LABEL)

        self.log("Copy URI puts the request's URI on the clipboard")
        self.display.key(window, "alt+u")
        wait_until(lambda: self.display.read_clipboard() == uri, 30, what="the URI on the clipboard")
        self.display.key(window, "Return")
        wait_until(lambda: not self.display.windows(REQUEST_TITLE), 30, what="the request window closed")
        return address, uri

    def send_tab(self):
        """The pixels of the main window's Send tab button."""
        return self.tab_of(self.display.window_rgb(self.main))

    @staticmethod
    def tab_of(dump):
        if not dump:
            return None
        x0, y0, x1, y1 = SEND_TAB
        return [row[x0 * 3:x1 * 3] for row in dump[2][y0:y1]]

    def learn_send_tab(self):
        """The Send tab button's pixels when checked, told from those when
        another page is shown."""
        found = {}

        def drawn():
            # The whole window, not the tab's pixels alone: the bare
            # background of a window mapped but not yet painted is not
            # black either.
            found["dump"] = self.display.window_rgb(self.main)
            return drawn_png(found["dump"]) is not None
        wait_until(drawn, 30, interval=0.1, what="the main window drawn")
        unchecked = self.tab_of(found["dump"])
        self.display.key(self.main, "alt+2")

        def checked():
            # The same twice in a row: a read in the middle of the repaint
            # differs from the unchecked tab too.
            last, found["tab"] = found.get("tab"), self.send_tab()
            return found["tab"] not in (None, unchecked) and found["tab"] == last
        wait_until(checked, 30, interval=0.1, what="the send page")
        self.send_tab_checked = found["tab"]

    def hand_over(self, uri):
        self.log("a second veltrix-qt hands the URI to the running one and exits 0")
        second = subprocess.run([self.gui.binary] + self.gui.base_args() + [uri], env=self.gui.gui_env(),
                                capture_output=True, text=True, timeout=60)
        assert_equal(second.returncode, 0, second.stderr)
        # The running one shows its send page once it has taken the URI.
        wait_until(lambda: self.send_tab() == self.send_tab_checked, 30, what="the send page shown")
        assert_equal(self.display.window_name(self.main), "Veltrix - w - [regtest]")
        self.shot("send_page")

    def pay(self, address):
        self.log("S&end on the filled page, Send once the countdown is over")
        self.display.key(self.main, "alt+e")
        dialog = self.display.wait_for_window(CONFIRM_TITLE)
        self.shot("confirm", dialog)

        # Send by its icon, once the countdown has enabled it and the box
        # has stopped changing: a spot counted from the box's corner can
        # land on Cancel when the box changes its size meanwhile.
        self.display.press_send(dialog, CONFIRM_TITLE)
        # The box can be gone from the screen a moment before the wallet
        # has handed the payment to the mempool; Cancel sends nothing.
        wait_until(lambda: self.gui.rpc.getrawmempool(), 30, what="the payment in the mempool")
        mempool = self.gui.rpc.getrawmempool()
        assert_equal(len(mempool), 1)
        txid = mempool[0]
        outputs = self.wallet.getrawtransaction(txid, True)["vout"]
        assert_in((address, 1.5), [(o["scriptPubKey"].get("address"), o["value"]) for o in outputs])
        self.shot("sent")

        self.log("a block mined from the console confirms it")
        self.display.key(self.main, "ctrl+t")
        console = self.display.wait_for_window(NODE_TITLE)
        self.display.type_line(console, "generatetoaddress 1 %s" % self.wallet.getnewaddress())
        wait_until(lambda: self.wallet.gettransaction(txid)["confirmations"] == 1, 60, what="the payment confirmed")
        self.shot("confirmed")
        self.display.key(console, "Escape")
        wait_until(lambda: not self.display.windows(NODE_TITLE), 30, what="the node window closed")

    def click(self, window, spot):
        """A click at (x, y) in the window, x and y negative from its right
        and bottom edges."""
        width, height = self.display.geometry(window)
        x, y = spot
        self.display.click(window, x if x >= 0 else width + x, y if y >= 0 else height + y)

    def green_status(self, window):
        dump = self.display.window_rgb(window)
        if not dump:
            return False
        x0, y0, x1, y1 = VERIFY_STATUS
        green = bytes((0, 128, 0))
        return any(green in row[x0 * 3:x1 * 3] for row in dump[2][y0:y1])

    def sign_and_verify(self):
        self.log("File, Sign message: a legacy address signs")
        address = self.wallet.getnewaddress("", "legacy")
        self.display.key(self.main, "alt+f")
        self.display.xdotool("key", "--clearmodifiers", "m")
        dialog = self.display.wait_for_window(SIGN_TITLE)
        before = self.display.read_clipboard()
        self.click(dialog, SIGN_ADDRESS)
        self.type_text(address)
        self.click(dialog, SIGN_MESSAGE)
        self.type_text(MESSAGE)
        # The mnemonic clicks after a short animation: copy until the
        # signature is there.
        self.display.key(dialog, "alt+m")
        found = {}

        def copied():
            self.click(dialog, SIGN_COPY)
            found["signature"] = self.display.read_clipboard()
            return found["signature"] not in (None, "", before, address)
        wait_until(copied, 30, interval=0.2, what="the signature on the clipboard")
        signature = found["signature"]
        self.shot("signed", dialog)
        assert self.gui.rpc.verifymessage(address, signature, MESSAGE)
        self.display.key(dialog, "Escape")
        wait_until(lambda: not self.display.windows(SIGN_TITLE), 30, what="the sign dialog closed")

        self.log("File, Verify message: \"Message verified.\"")
        self.display.key(self.main, "alt+f")
        self.display.xdotool("key", "--clearmodifiers", "v")
        dialog = self.display.wait_for_window(SIGN_TITLE)
        self.click(dialog, VERIFY_ADDRESS)
        self.type_text(address)
        self.click(dialog, VERIFY_MESSAGE)
        self.type_text(MESSAGE)
        self.click(dialog, VERIFY_SIGNATURE)
        self.type_text(signature)
        self.click(dialog, VERIFY_BUTTON)
        # The status, green for a message verified and red for every
        # failure, right of the buttons.
        wait_until(lambda: self.green_status(dialog), 30, interval=0.1, what="\"Message verified.\"")
        self.shot("verified", dialog)
        self.display.key(dialog, "Escape")
        wait_until(lambda: not self.display.windows(SIGN_TITLE), 30, what="the verify dialog closed")


if __name__ == "__main__":
    GuiReceiveSignTest().main()
