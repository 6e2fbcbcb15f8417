#!/usr/bin/env python3
"""The address book over JSON-RPC: addpeeraddress into the new and tried
tables, getrawaddrman slot by slot, getaddrmaninfo per network, the
getnodeaddresses filters (count, network, bans, age), the error rows with
the book unchanged after each, and the help texts."""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.node import RPCError
from framework.test_framework import (FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order,
                                      assert_rpc_error)

NETWORKS = "ipv4, ipv6, onion, i2p, cjdns"
KEYS = ["ipv4", "ipv6", "onion", "i2p", "cjdns", "all_networks"]
BANNED = "9.9.9.9"
DAY = 86400

HELP = {
    "getnodeaddresses": [
        "Return known addresses, after filtering for quality and recency.\nThese can potentially be used to find new "
        "peers in the network.\nThe total number of addresses known to the node may be higher.",
        "The maximum number of addresses to return. Specify 0 to return all known addresses.",
        "Return only addresses of the specified network. Can be one of: " + NETWORKS + ".",
        "UNIX epoch time", " when the node was last seen", "The services offered by the node",
        "The address of the node", "The port number of the node",
        "The network (" + NETWORKS + ") the node connected through",
        "> veltrix-cli getnodeaddresses 8\n", '> veltrix-cli getnodeaddresses 4 "i2p"\n',
        "> veltrix-cli -named getnodeaddresses network=onion count=12\n",
        '"method": "getnodeaddresses", "params": [8]', '"method": "getnodeaddresses", "params": [4, "i2p"]'],
    "getaddrmaninfo": [
        "Provides information about the node's address manager by returning the number of addresses in the `new` "
        "and `tried` tables and their sum for all networks.\n",
        "json object with network type as keys", "the network (" + NETWORKS + ", all_networks)",
        "number of addresses in the new table, which represent potential peers the node has discovered but hasn't "
        "yet successfully connected to.",
        "number of addresses in the tried table, which represent peers the node has successfully connected to in "
        "the past.", "total number of addresses in both new/tried tables",
        "> veltrix-cli getaddrmaninfo \n", '"method": "getaddrmaninfo", "params": []'],
    "getrawaddrman": [
        "EXPERIMENTAL warning: this call may be changed in future releases.\n\nReturns information on all address "
        "manager entries for the new and tried tables.\n",
        "buckets with addresses in the address manager table ( new, tried )",
        "the location in the address manager table (<bucket>/<position>)", "The address of the node",
        "Mapped AS (Autonomous System) number", "The port number of the node",
        "The network (" + NETWORKS + ") of the address", "The services offered by the node", "UNIX epoch time",
        "The address that relayed the address to us", "The network (" + NETWORKS + ") of the source address",
        "> veltrix-cli getrawaddrman \n", '"method": "getrawaddrman", "params": []'],
    "addpeeraddress": [
        "Add the address of a potential peer to an address manager table. This RPC is for testing only.",
        "The IP address of the peer", "The port of the peer",
        "If true, attempt to add the peer to the tried addresses table",
        "whether the peer address was successfully added to the address manager table",
        "error description, if the address could not be added",
        "> veltrix-cli addpeeraddress", '"method": "addpeeraddress", "params": ['],
}


class NetworkAddrmanTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-connect=0"])
        # A ban read from the ban list at start-up: the address is filtered
        # from samples but stays in the book.
        os.makedirs(node.chain_dir, exist_ok=True)
        with open(node.path("banlist.json"), "w") as f:
            json.dump({"banned_nets": [{"version": 1, "ban_created": 1, "banned_until": 4000000000,
                                        "address": BANNED + "/32"}]}, f)
        node.start().wait_for_rpc()
        self.rpc = node.rpc
        self.now = int(time.time())
        self.rpc.setmocktime(self.now)
        self.check_empty()
        self.check_add_new()
        self.check_refusals()
        self.check_tried()
        self.check_sample()
        self.check_age()
        self.check_help()

    def book(self):
        return self.rpc.getrawaddrman(), self.rpc.getaddrmaninfo()

    def reject(self, code, message, method, *args):
        before = self.book()
        text = assert_rpc_error(code, message, self.rpc.call, method, *args)
        assert_equal(self.book(), before, "after the failed %s%r" % (method, args))
        return text

    def check_empty(self):
        self.log("an empty book: zeros everywhere, empty tables, no sample")
        info = self.rpc.getaddrmaninfo()
        assert_equal(list(info), KEYS)
        for key in KEYS:
            assert_equal(list(info[key].items()), [("new", 0), ("tried", 0), ("total", 0)], key)
        assert_equal(self.rpc.getrawaddrman(), {"new": {}, "tried": {}})
        assert_equal(self.rpc.getnodeaddresses(0), [])

    def entries(self, table):
        return self.rpc.getrawaddrman()[table]

    def check_add_new(self):
        self.log("addpeeraddress 5.6.7.8 555 lands in the new table as given")
        assert_equal(self.rpc.addpeeraddress("5.6.7.8", 555), {"success": True})
        new = self.entries("new")
        assert_equal(len(new), 1)
        (slot, entry), = new.items()
        m = re.fullmatch(r"(0|[1-9]\d*)/(0|[1-9]\d*)", slot)
        assert m and int(m.group(1)) < 1024 and int(m.group(2)) < 64, slot
        assert_equal(list(entry.items()), [("address", "5.6.7.8"), ("port", 555), ("services", 9),
                                           ("time", self.now), ("network", "ipv4"), ("source", "5.6.7.8"),
                                           ("source_network", "ipv4")])
        assert_equal(self.entries("tried"), {})
        info = self.rpc.getaddrmaninfo()
        assert_equal(info["ipv4"], {"new": 1, "tried": 0, "total": 1})
        assert_equal(info["all_networks"], {"new": 1, "tried": 0, "total": 1})
        assert_equal(info["ipv6"]["total"], 0)

    def check_refusals(self):
        self.log("refused insertions answer success false; bad input fails and changes nothing")
        before = self.book()
        failed_new = {"error": "failed-adding-to-new", "success": False}
        for address in ("5.6.7.8", "127.0.0.1", "192.168.0.1"):
            reply = self.rpc.addpeeraddress(address, 555)
            assert_equal(reply, failed_new, address)
            assert_equal(list(reply), ["error", "success"])
        assert_equal(self.book(), before)
        self.reject(-30, "Invalid IP address", "addpeeraddress", "example.com", 555)
        self.reject(-30, "Invalid IP address", "addpeeraddress", "", 555)
        for port in (65536, -1, 1.5):
            self.reject(-1, "JSON integer out of range", "addpeeraddress", "5.6.7.9", port)
        self.reject(-3, None, "addpeeraddress", "5.6.7.9", "555")
        for count, code, message in ((-1, -8, "Address count out of range"), (1.5, -1, "JSON integer out of range"),
                                     (2 ** 31, -1, "JSON integer out of range")):
            self.reject(code, message, "getnodeaddresses", count)
        for name in ("tor", "internal", "not_publicly_routable", "", "IPv4 "):
            text = self.reject(-8, None, "getnodeaddresses", 0, name)
            assert_equal(text, "Network not recognized: %s" % name)
        # An IPv6 address in brackets is accepted.
        assert_equal(self.rpc.addpeeraddress("[2a01:4f8::1]", 8333), {"success": True})

    def check_tried(self):
        self.log("tried true promotes; a taken tried slot gives failed-adding-to-tried and leaves it in new")
        assert_equal(self.rpc.addpeeraddress("1.2.3.4", 8333, True), {"success": True})
        tried = self.entries("tried")
        assert_equal([e["address"] for e in tried.values()], ["1.2.3.4"])
        assert_not_in("1.2.3.4", [e["address"] for e in self.entries("new").values()])
        assert_equal(self.rpc.getaddrmaninfo()["ipv4"]["tried"], 1)
        # Addresses of one group share eight tried buckets: a collision comes
        # within a few dozen.
        collided = None
        for i in range(1, 600):
            address = "1.2.%d.%d" % (i // 200 + 4, i % 200 + 1)
            reply = self.rpc.addpeeraddress(address, 8333, True)
            if reply == {"error": "failed-adding-to-tried", "success": False}:
                collided = address
                break
            assert reply in ({"success": True}, {"error": "failed-adding-to-new", "success": False}), reply
        assert collided, "no tried collision in 600 addresses"
        assert_in(collided, [e["address"] for e in self.entries("new").values()])
        assert_not_in(collided, [e["address"] for e in self.entries("tried").values()])
        info = self.rpc.getaddrmaninfo()
        for key in KEYS:
            assert_equal(info[key]["total"], info[key]["new"] + info[key]["tried"], key)

    def check_sample(self):
        self.log("getnodeaddresses: count, network filter, embedded IPv4, bans")
        # Counts before the ban: a banned pick is dropped after sampling.
        assert_equal(len(self.rpc.getnodeaddresses()), 1)
        assert_equal(len(self.rpc.getnodeaddresses(1)), 1)
        assert_equal(len(self.rpc.getnodeaddresses(3)), 3)
        # 6to4 of 9.8.7.6: its own network is IPv6, its class IPv4. Its group
        # is one no other entry has (the tried checks crowd 1.2/16's buckets,
        # where a slot already taken would refuse it).
        assert_equal(self.rpc.addpeeraddress("2002:908:706::1", 8333), {"success": True})
        assert_equal(self.rpc.addpeeraddress(BANNED, 8333), {"success": True})
        info = self.rpc.getaddrmaninfo()
        assert_equal(info["ipv6"]["new"], 2)
        everything = self.rpc.getnodeaddresses(0)
        addresses = {a["address"] for a in everything}
        assert_equal(len(addresses), len(everything))
        assert_equal(len(everything), info["all_networks"]["total"] - 1)
        assert_not_in(BANNED, addresses)
        assert_in(BANNED, [e["address"] for e in self.entries("new").values()])
        for a in everything:
            assert_equal(list(a), ["time", "services", "address", "port", "network"])
            assert_equal(a["services"], 9)
            assert_equal(a["time"], self.now)
        assert_equal(len(self.rpc.getnodeaddresses(100000)), len(everything))
        ipv4 = self.rpc.getnodeaddresses(0, "IPv4")
        assert_in("2002:908:706::1", [a["address"] for a in ipv4])
        assert all(a["network"] == "ipv4" for a in ipv4), ipv4
        ipv6 = self.rpc.getnodeaddresses(0, "ipv6")
        assert_equal([a["address"] for a in ipv6], ["2a01:4f8::1"])
        assert_equal(self.rpc.getnodeaddresses(0, "onion"), [])

    def check_age(self):
        self.log("an address last seen more than 30 days ago is left out of samples but stays listed")
        before_new, before_tried = self.entries("new"), self.entries("tried")
        self.rpc.setmocktime(self.now + 31 * DAY)
        assert_equal(self.rpc.getnodeaddresses(0), [])
        assert_equal(self.rpc.addpeeraddress("5.6.7.9", 555), {"success": True})
        assert_equal([a["address"] for a in self.rpc.getnodeaddresses(0)], ["5.6.7.9"])
        # Every old entry stays, but for the one a new address may take the
        # slot of: an entry that old is terrible, and the slot is the key's.
        after_new = self.entries("new")
        slot = [k for k, e in after_new.items() if e["address"] == "5.6.7.9"]
        assert_equal(len(slot), 1)
        before_new.pop(slot[0], None)
        del after_new[slot[0]]
        assert_equal(after_new, before_new)
        assert_equal(self.entries("tried"), before_tried)
        self.rpc.setmocktime(0)

    def check_help(self):
        self.log("help texts in order; the hidden commands stay out of the listing")
        for name, parts in HELP.items():
            text = self.rpc.help(name)
            assert text.startswith(name), text[:80]
            assert_order(text, parts)
        lines = self.rpc.help().split("\n")
        network = lines[lines.index("== Network =="):]
        network = network[:network.index("")]
        for name in ("getnodeaddresses", "getaddrmaninfo"):
            assert any(line == name or line.startswith(name + " ") for line in network), name
        for name in ("getrawaddrman", "addpeeraddress"):
            assert not any(line == name or line.startswith(name + " ") for line in lines), name


if __name__ == "__main__":
    NetworkAddrmanTest().main()
