#!/usr/bin/env python3
"""The send page of veltrix-qt under Xvfb, driven by keyboard and mouse: an
address pasted from the clipboard and an amount typed in are paid after the
confirmation's countdown, the history shows the payment, the console
confirms it once a block has it, and with coin control one coin chosen by
hand is the only one spent."""

import os
import sys
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.gui import GuiNode, run_on_display, send_icon
from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import wait_until

MAIN_TITLE = r"^Veltrix - sender - \[regtest\]$"
NODE_TITLE = r"^Node window - \[regtest\]$"
CONFIRM_TITLE = r"^Confirm send coins$"
OPTIONS_TITLE = r"^Options$"
COINS_TITLE = r"^Coin Selection$"
GUI_STORE = os.path.join(".config", "Veltrix", "Veltrix-Qt-regtest.conf")


def D(value):
    return Decimal(str(value))


class GuiSendTest(FunctionalTest):
    def run_test(self):
        run_on_display(self, self.steps, tools=("xclip",))

    def steps(self):
        gui = GuiNode(0, self.root, self.display, ["-fallbackfee=0.0002"])
        self.nodes.append(gui)
        gui.start().wait_for_rpc()
        self.gui = gui
        # The first wallet loaded is the one the window shows.
        gui.rpc.createwallet("sender")
        gui.rpc.createwallet("recipient")
        self.sender = gui.wallet("sender")
        self.recipient = gui.wallet("recipient")
        self.main = self.display.wait_for_window(MAIN_TITLE)
        self.mining = self.sender.getnewaddress()
        gui.rpc.generatetoaddress(101, self.mining)

        self.pay_and_confirm()
        self.pay_with_one_coin()
        assert_equal(gui.stop("rpc"), 0)

    def shot(self, name, window=None, until=None):
        return self.display.shot(os.path.join(self.shots, "gui_send_%s.png" % name), window, until=until)

    def sends(self):
        return {t["txid"]: t for t in self.sender.listtransactions("*", 1000) if t["category"] == "send"}

    def pay(self, address, amount, name):
        """Pays amount to address from the send page: the address pasted, the
        amount typed, S&end, the countdown waited out, Send. The txid."""
        before = self.sends()
        self.display.set_clipboard(address)
        self.display.key(self.main, "alt+2")
        # The paste button's own key.
        self.display.key(self.main, "alt+p")
        self.display.key(self.main, "alt+m")
        self.display.xdotool("type", "--delay", "5", amount)
        self.shot("%s_form" % name)
        self.display.key(self.main, "alt+e")

        box = self.display.wait_for_window(CONFIRM_TITLE, 60)
        self.shot("%s_confirm" % name, box)
        # Drawn, once the countdown is over.
        self.shot("%s_ready" % name, box, until=send_icon)
        # Send, found anew in the box just before the click: the box can
        # still change after this picture.
        self.display.press_send(box, CONFIRM_TITLE, 30)
        found = {}

        def sent():
            found["new"] = [t for txid, t in self.sends().items() if txid not in before]
            return bool(found["new"])
        wait_until(sent, 30, what="the payment in the wallet")
        assert_equal(len(found["new"]), 1)
        payment = found["new"][0]
        assert_equal(payment["address"], address)
        assert_equal(D(payment["amount"]), -D(amount))
        return payment["txid"]

    def pay_and_confirm(self):
        self.log("an address pasted, 1.5 VTR typed, sent after the countdown")
        address = self.recipient.getnewaddress()
        txid = self.pay(address, "1.5", "pasted")
        self.shot("history")
        assert_in(txid, self.gui.rpc.getrawmempool())

        self.log("a block mined from the console confirms it")
        self.display.key(self.main, "ctrl+t")
        console = self.display.wait_for_window(NODE_TITLE)
        height = self.gui.rpc.getblockcount()
        self.display.type_line(console, "generatetoaddress 1 %s" % self.mining)
        wait_until(lambda: self.gui.rpc.getblockcount() == height + 1, 60, what="the block from the console")
        self.display.type_line(console, "gettransaction %s" % txid)
        # Lines run one after another: once this ban exists, the reply
        # above is on the screen.
        self.display.type_line_until(console, "setban 10.9.9.9 add",
                                     lambda: any(b["address"] == "10.9.9.9/32" for b in self.gui.rpc.listbanned()),
                                     60, "the console's last line")
        self.shot("console_gettransaction")
        # Left open, it keeps the next confirmation from being drawn on this
        # display without a window manager.
        self.display.key(console, "Escape")
        wait_until(lambda: not self.display.windows(NODE_TITLE), 30, what="the node window closed")
        tx = self.sender.gettransaction(txid)
        assert_equal(tx["confirmations"], 1)
        assert_equal(D(tx["amount"]), D("-1.5"))
        received = self.recipient.gettransaction(txid)
        assert_equal(received["confirmations"], 1)
        assert_equal(D(received["amount"]), D("1.5"))
        assert_equal(D(self.recipient.getreceivedbyaddress(address)), D("1.5"))

    def enable_coin_control(self):
        self.display.key(self.main, "alt+s")
        self.display.xdotool("key", "--clearmodifiers", "o")
        dialog = self.display.wait_for_window(OPTIONS_TITLE, 30)
        self.shot("options", dialog)
        self.display.key(dialog, "alt+a")
        # Alt+C is "&Cancel"'s as well: with two owners it only moves the
        # focus to the box, the space bar ticks it.
        self.display.xdotool("key", "--clearmodifiers", "alt+c")
        self.display.xdotool("key", "--clearmodifiers", "space")
        self.shot("options_coin_control", dialog)
        self.display.xdotool("key", "--clearmodifiers", "alt+o")
        wait_until(lambda: not self.display.windows(OPTIONS_TITLE), 30, what="the options closed")
        with open(os.path.join(self.gui.home, GUI_STORE)) as f:
            assert_in("fCoinControlFeatures=true", f.read())

    def pay_with_one_coin(self):
        self.log("coin control on through the options")
        self.enable_coin_control()
        # A coin smaller than every other: last in the list by amount.
        small = self.sender.getnewaddress()
        funding = self.sender.sendtoaddress(small, "7")
        self.gui.rpc.generatetoaddress(1, self.mining)
        coins = self.sender.listunspent()
        coin = next(o for o in coins if o["txid"] == funding and o["address"] == small)
        others = [o for o in coins if o is not coin]
        assert len(others) >= 2 and all(D(o["amount"]) > D("7") for o in others), coins

        self.log("Inputs…: the smallest coin checked by hand")
        self.display.key(self.main, "alt+2")
        self.shot("coin_control_page")
        # "Inputs…" has no key of its own: a click at its place, at the top
        # left of the page.
        self.display.click(self.main, 58, 106)
        dialog = self.display.wait_for_window(COINS_TITLE, 30)
        # Its middle once it has its size: it may still be resized.
        width, height = self.display.stable_geometry(dialog)
        # Into the list, below its rows; then to its last row. The first key
        # may come before the box is active: End twice, as once is enough.
        self.display.click(dialog, width // 2, height // 2)
        self.display.key(dialog, "End")
        self.display.xdotool("key", "--clearmodifiers", "End")
        self.display.xdotool("key", "--clearmodifiers", "space")
        self.shot("coin_selection", dialog)
        self.display.key(dialog, "Return")
        wait_until(lambda: not self.display.windows(COINS_TITLE), 30, what="the coin selection closed")
        self.shot("coin_control_chosen")

        address = self.recipient.getnewaddress()
        txid = self.pay(address, "2", "one_coin")
        self.shot("one_coin_history")
        tx = self.gui.rpc.getrawtransaction(txid, True)
        assert_equal([(i["txid"], i["vout"]) for i in tx["vin"]], [(coin["txid"], coin["vout"])])
        self.gui.rpc.generatetoaddress(1, self.mining)
        assert_equal(D(self.recipient.getreceivedbyaddress(address)), D("2"))
        assert_equal(D(self.sender.gettransaction(txid)["amount"]), D("-2"))


if __name__ == "__main__":
    GuiSendTest().main()
