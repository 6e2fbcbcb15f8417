#!/usr/bin/env python3
"""The ban list over JSON-RPC: setban's add and remove rules, ban times
under the mock clock, disconnection of banned peers, the ban-list file
across a restart, clearbanned, help texts and error rows that leave the ban
and peer lists as they were."""

import base64
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_order, assert_rpc_error
from framework.util import wait_until

T0 = 1790000000  # after the regtest genesis block
DEFAULT_BAN = 86400
INT64_MAX = 2**63 - 1
UNBAN_FAILED = "Error: Unban failed. Requested address/subnet was not previously manually banned."

HELP = {
    "setban": [
        "Attempts to add or remove an IP/Subnet from the banned list.\n",
        "The IP/Subnet (see getpeerinfo for nodes IP) with an optional netmask (default is /32 = single IP)",
        "'add' to add an IP/Subnet to the list, 'remove' to remove an IP/Subnet from the list",
        "time in seconds how long (or until when if [absolute] is set) the IP is banned (0 or empty means using",
        "If set, the bantime must be an absolute timestamp expressed in UNIX epoch time",
        '> veltrix-cli setban "192.0.2.0" "add" 86400', '> veltrix-cli setban "192.0.2.0/24" "add"',
        '"method": "setban", "params": ["192.0.2.0", "add", 86400]'],
    "listbanned": [
        "List all manually banned IPs/Subnets.\n", "The IP/Subnet of the banned node",
        "The UNIX epoch time the ban was created", "The UNIX epoch time the ban expires",
        "The ban duration, in seconds", "The time remaining until the ban expires, in seconds",
        "> veltrix-cli listbanned \n", '"method": "listbanned", "params": []'],
    "clearbanned": [
        "Clear all banned IPs.\n", "> veltrix-cli clearbanned \n", '"method": "clearbanned", "params": []'],
}


def onion_v3(seed):
    """A well-formed onion v3 address for a made-up key."""
    pubkey = hashlib.sha256(seed).digest()
    checksum = hashlib.sha3_256(b".onion checksum" + pubkey + b"\x03").digest()[:2]
    return base64.b32encode(pubkey + checksum + b"\x03").decode().lower() + ".onion"


class NetworkBansTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        helper = self.start_node(["-connect=127.0.0.1:%d" % node.p2p_port])
        wait_until(lambda: node.rpc.getconnectioncount() == 1, 60, what="helper node connected")
        self.check_help(node)
        node.rpc.setmocktime(T0)
        self.check_table(node)
        self.check_times(node)
        self.check_disconnect(node)
        self.check_restart(node)

    def state(self, node):
        return node.rpc.listbanned(), sorted(p["id"] for p in node.rpc.getpeerinfo())

    def rejects_unchanged(self, node, code, message, *args):
        before = self.state(node)
        text = assert_rpc_error(code, message, node.rpc.call, "setban", *args)
        assert_equal(self.state(node), before, "after setban %r" % (args,))
        return text

    def check_help(self, node):
        self.log("help texts in order")
        for name, parts in HELP.items():
            text = node.rpc.help(name)
            assert text.startswith(name), text[:80]
            assert_order(text, parts)

    def banned(self, node):
        return [b["address"] for b in node.rpc.listbanned()]

    def check_table(self, node):
        self.log("setban: subnets and single addresses, add and remove")
        assert_equal(node.rpc.listbanned(), [])
        onion = onion_v3(b"veltrix")
        # (arguments, error code or None, banned addresses afterwards)
        rows = [
            (["1.2.3.0/24", "add"], None, ["1.2.3.0/24"]),
            (["1.2.3.4", "add"], (-23, "Error: IP/Subnet already banned"), ["1.2.3.0/24"]),
            (["1.2.3.0/24", "add"], (-23, "Error: IP/Subnet already banned"), ["1.2.3.0/24"]),
            (["1.2.3.0/25", "add"], None, ["1.2.3.0/24", "1.2.3.0/25"]),
            (["1.2.3.4", "remove"], (-30, UNBAN_FAILED), ["1.2.3.0/24", "1.2.3.0/25"]),
            (["1.2.3.0/25", "remove"], None, ["1.2.3.0/24"]),
            (["1.2.3.0/255.255.255.0", "remove"], None, []),
            (["5.6.7.8", "add"], None, ["5.6.7.8/32"]),
            (["5.6.7.8/32", "remove"], None, []),
            (["5.6.7.8/32", "add"], None, ["5.6.7.8/32"]),
            (["5.6.7.8", "remove"], None, []),
            (["5.6.7.8", "remove"], (-30, UNBAN_FAILED), []),
            (["localhost", "add"], (-30, "Error: Invalid IP/Subnet"), []),
            (["example.com/24", "add"], (-30, "Error: Invalid IP/Subnet"), []),
            (["1.2.3.4/33", "add"], (-30, "Error: Invalid IP/Subnet"), []),
            (["", "add"], (-30, "Error: Invalid IP/Subnet"), []),
            ([onion, "add"], None, [onion]),
            ([onion, "remove"], None, []),
            (["1.2.3.4", "ADD"], (-1, 'setban "subnet" "command"'), []),
            (["1.2.3.4", "Remove"], (-1, 'setban "subnet" "command"'), []),
            (["1.2.3.4", "add", "60"], (-3, None), []),
            (["1.2.3.4", "add", 60, 1], (-3, None), []),
            (["1.2.3.4", "add", 1.5], (-1, "JSON integer out of range"), []),
            (["1.2.3.4", "add", T0 - 1, True], (-8, "Error: Absolute timestamp is in the past"), []),
            (["1.2.3.4", "add", None, True], (-8, "Error: Absolute timestamp is in the past"), []),
            (["1.2.3.4", "add", INT64_MAX], (-8, "Error: Ban time is out of range"), []),
            (["1.2.3.4", "add", INT64_MAX - T0 + 1], (-8, "Error: Ban time is out of range"), []),
        ]
        for args, error, after in rows:
            if error is None:
                assert_equal(node.rpc.setban(*args), None)
            else:
                self.rejects_unchanged(node, error[0], error[1], *args)
            assert_equal(self.banned(node), after, "after setban %r" % (args,))

        self.log("setban: the largest relative time that fits, an absolute end far away")
        node.rpc.setban("1.2.3.4", "add", INT64_MAX - T0)
        node.rpc.setban("1.2.3.5", "add", INT64_MAX, True)
        assert_equal([(b["address"], b["banned_until"]) for b in node.rpc.listbanned()],
                     [("1.2.3.4/32", INT64_MAX), ("1.2.3.5/32", INT64_MAX)])
        assert_equal(node.rpc.clearbanned(), None)
        assert_equal(node.rpc.listbanned(), [])
        assert_equal(node.rpc.clearbanned(), None)

    def check_times(self, node):
        self.log("ban times: the default for 0, omitted, null and negative; counting down; absolute now")
        for i, extra in enumerate(([], [0], [None], [-5], [-5, False])):
            address = "10.0.0.%d" % (i + 1)
            node.rpc.setban(address, "add", *extra)
            (entry,) = [b for b in node.rpc.listbanned() if b["address"] == address + "/32"]
            assert_equal(entry, {"address": address + "/32", "ban_created": T0, "banned_until": T0 + DEFAULT_BAN,
                                 "ban_duration": DEFAULT_BAN, "time_remaining": DEFAULT_BAN}, extra)
        node.rpc.clearbanned()

        node.rpc.setban("10.1.0.1", "add", 100)
        node.rpc.setban("10.1.0.2", "add", T0, True)
        (relative, now) = node.rpc.listbanned()
        assert_equal((relative["ban_duration"], relative["time_remaining"]), (100, 100))
        assert_equal((now["banned_until"], now["ban_duration"], now["time_remaining"]), (T0, 0, 0))
        node.rpc.setmocktime(T0 + 40)
        assert_equal([(b["address"], b["time_remaining"]) for b in node.rpc.listbanned()], [("10.1.0.1/32", 60)])
        # Listed with nothing left in its last second, gone after it.
        node.rpc.setmocktime(T0 + 100)
        assert_equal([(b["address"], b["time_remaining"]) for b in node.rpc.listbanned()], [("10.1.0.1/32", 0)])
        node.rpc.setmocktime(T0 + 101)
        assert_equal(node.rpc.listbanned(), [])
        node.rpc.setmocktime(T0)

    def check_disconnect(self, node):
        self.log("banning an address drops every peer from it")
        first = self.connect_peer(node)
        second = self.connect_peer(node)
        wait_until(lambda: node.rpc.getconnectioncount() == 3, 30, what="three peers")
        node.rpc.setban("127.0.0.1", "add")
        wait_until(lambda: node.rpc.getpeerinfo() == [], 30, what="every loopback peer dropped")
        first.wait_for(lambda: first.closed, 30)
        second.wait_for(lambda: second.closed, 30)
        assert_equal(self.banned(node), ["127.0.0.1/32"])
        node.rpc.setban("127.0.0.1", "remove")
        # Lifted: a peer from the address is served again.
        self.connect_peer(node).sync_with_ping()

    def check_restart(self, node):
        self.log("the ban list survives a restart in its .json file")
        node.rpc.setban("9.9.9.0/24", "add", 1000)
        node.rpc.setban("8.8.4.4", "add", T0 + 5000, True)
        before = node.rpc.listbanned()
        assert os.path.exists(node.path("banlist.json"))
        node.stop()
        node.start(["-mocktime=%d" % T0]).wait_for_rpc()
        assert_equal(node.rpc.listbanned(), before)
        node.rpc.clearbanned()
        node.stop()
        node.start(["-mocktime=%d" % T0]).wait_for_rpc()
        assert_equal(node.rpc.listbanned(), [])


if __name__ == "__main__":
    NetworkBansTest().main()
