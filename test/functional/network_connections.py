#!/usr/bin/env python3
"""Manual and test-only connections over JSON-RPC on loopback: addnode,
getaddednodeinfo and disconnectnode between two nodes and framework peers;
addconnection of each type with its capacity, transport and failed-open
errors; sendmsgtopeer to a framework peer byte for byte; the error rows
with the added-node list, the address book and the peers unchanged after
each; help texts; the refusal on a signet node."""

import http.client
import json
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.node import RPCError
from framework.test_framework import (FunctionalTest, assert_equal, assert_order,
                                      assert_rpc_error)
from framework.util import free_port, wait_until

REGTEST_PORT = 18444
HIDDEN = ["addconnection", "addpeeraddress", "sendmsgtopeer", "getrawaddrman"]
ADDNODE_V2 = "Error: v2transport requested but not enabled (see -v2transport)"
ADDCONN_V2 = "Error: Adding v2transport connections requires -v2transport init flag to be set."
CAPACITY = "Error: Already at capacity for specified connection type."
NO_SEND = "Error: Could not send message to peer"

HELP = {
    "addnode": [
        "Attempts to add or remove a node from the addnode list.",
        "Addnode connections are limited to 8 at a time and are counted separately from the -maxconnections limit.\n",
        "The IP address/hostname optionally followed by :port of the peer to connect to",
        "'add' to add a node to the list, 'remove' to remove a node from the list, 'onetry' to try a connection to "
        "the node once", "set by -v2transport",
        "Attempt to connect using BIP324 v2 transport protocol (ignored for 'remove' command)",
        "null", '> veltrix-cli addnode "192.168.0.6:48333" "onetry" true',
        '"method": "addnode", "params": ["192.168.0.6:48333", "onetry", true]'],
    "disconnectnode": [
        "Immediately disconnects from the specified peer node.\n\nStrictly one out of 'address' and 'nodeid' can be "
        "provided to identify the node.\n\nTo disconnect by nodeid, either set 'address' to the empty string, or "
        "call using the named 'nodeid' argument only.\n",
        "fallback to nodeid", "The IP address/port of the node", "fallback to address",
        "The node ID (see getpeerinfo for node IDs)", "null",
        '> veltrix-cli disconnectnode "192.168.0.6:48333"', '> veltrix-cli disconnectnode "" 1',
        '"method": "disconnectnode", "params": ["192.168.0.6:48333"]',
        '"method": "disconnectnode", "params": ["", 1]'],
    "getaddednodeinfo": [
        "Returns information about the given added node, or all added nodes\n(note that onetry addnodes are not "
        "listed here)\n", "all nodes",
        "If provided, return information about this specific node, otherwise all nodes are returned.",
        "The node IP address or name (as provided to addnode)", "If connected", "Only when connected = true",
        "The veltrix server IP and port we're connected to", "connection, inbound or outbound",
        "> veltrix-cli getaddednodeinfo", '"method": "getaddednodeinfo", "params": ['],
    "addconnection": [
        "Open an outbound connection to a specified node. This RPC is for testing only.\n",
        "The IP address and port to attempt connecting to.",
        'Type of connection to open ("outbound-full-relay", "block-relay-only", "addr-fetch" or "feeler").',
        "Attempt to connect using BIP324 v2 transport protocol", "Address of newly added connection.",
        "Type of connection opened.", '> veltrix-cli addconnection "192.168.0.6:48333" "outbound-full-relay" true',
        '"method": "addconnection", "params": ["192.168.0.6:48333", "outbound-full-relay", true]'],
    "sendmsgtopeer": [
        "Send a p2p message to a peer specified by id.\nThe message type and body must be provided, the message "
        "header will be generated.\nThis RPC is for testing only.",
        "The peer to send the message to.", "The message type (maximum length 12)",
        "The serialized message body to send, in hex, without a message header",
        '> veltrix-cli sendmsgtopeer 0 "addr" "ffffff"', '"method": "sendmsgtopeer", "params": [0, "addr", "ffffff"]'],
}


def call_named(rpc, method, **params):
    """A call with named arguments (the client sends positional ones)."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    conn = http.client.HTTPConnection(rpc.host, rpc.port, timeout=rpc.timeout)
    try:
        conn.request("POST", "/", body, {"Authorization": rpc._auth(), "Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
    finally:
        conn.close()
    if reply.get("error"):
        raise RPCError(reply["error"])
    return reply["result"]


def closed_port():
    return free_port()


class Listeners:
    """Plain TCP listeners: the kernel completes every connect, nobody speaks."""

    def __init__(self, n):
        self.socks = []
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            s.listen(8)
            self.socks.append(s)
        self.addrs = ["127.0.0.1:%d" % s.getsockname()[1] for s in self.socks]

    def close(self):
        for s in self.socks:
            s.close()


class NetworkConnectionsTest(FunctionalTest):
    def run_test(self):
        base = ["-connect=0", "-dns=0"]
        self.node0 = self.start_node(base + ["-v2transport=0"])
        self.node1 = self.start_node(base)
        self.node2 = self.start_node(base + ["-v2transport=0"])
        self.check_help()
        self.check_addnode()
        self.check_disconnect()
        self.check_sendmsg()
        self.check_addconnection()
        self.check_non_regtest()

    # -- what an error case must leave alone ---------------------------------
    def state(self, node):
        peers = None
        try:
            peers = sorted(p["id"] for p in node.rpc.getpeerinfo())
        except RPCError as e:
            if e.code != -32601:
                raise
        return node.rpc.getaddednodeinfo(), node.rpc.getrawaddrman(), peers, [p.closed for p in self.peers]

    def reject(self, node, code, message, method, *args):
        before = self.state(node)
        text = assert_rpc_error(code, message, node.rpc.call, method, *args)
        assert_equal(self.state(node), before, "after the failed %s%r" % (method, args))
        return text

    def check_help(self):
        self.log("help texts in order; the hidden commands are callable but not listed")
        rpc = self.node0.rpc
        for name, parts in HELP.items():
            text = rpc.help(name)
            assert text.startswith(name), text[:80]
            assert_order(text, parts)
        listing = rpc.help()
        lines = listing.split("\n")
        network = lines[lines.index("== Network =="):]
        network = network[:network.index("")]
        for name in ("addnode", "disconnectnode", "getaddednodeinfo", "getnodeaddresses", "getaddrmaninfo"):
            assert any(line == name or line.startswith(name + " ") for line in network), name
        for name in HIDDEN:
            assert not any(line == name or line.startswith(name + " ") for line in lines), name

    # -- addnode and getaddednodeinfo --------------------------------------
    def check_addnode(self):
        rpc = self.node0.rpc
        self.log("an added node is connected by the addcon thread and listed with its address")
        assert_equal(rpc.getaddednodeinfo(), [])
        self.reject(self.node0, -24, "Error: Node has not been added.", "getaddednodeinfo", "1.2.3.4")
        target = "127.0.0.1:%d" % self.node1.p2p_port
        assert_equal(rpc.addnode(target, "add"), None)

        def connected():
            info = rpc.getaddednodeinfo(target)
            return info[0]["connected"]
        wait_until(connected, 60, interval=0.2, what="the added node connected")
        assert_equal(rpc.getaddednodeinfo(target),
                     [{"addednode": target, "connected": True,
                       "addresses": [{"address": target, "connected": "outbound"}]}])

        self.log("addnode add, remove and onetry as a table")
        help_text = rpc.help("addnode")
        for command in ("ADD", "Add", "", "delete"):
            text = self.reject(self.node0, -1, None, "addnode", "192.0.2.1", command)
            assert_equal(text, help_text)
        # The documentation address with the default port, then without it.
        cases = [
            ("192.0.2.1", "add", (), None),
            ("192.0.2.1", "add", (), (-23, "Error: Node already added")),
            ("192.0.2.1:%d" % REGTEST_PORT, "add", (), (-23, "Error: Node already added")),
            ("192.0.2.1:%d" % REGTEST_PORT, "remove", (),
             (-24, "Error: Node could not be removed. It has not been added previously.")),
            ("192.0.2.2", "add", (True,), (-8, ADDNODE_V2)),
            ("192.0.2.1", "remove", (True,), (-8, ADDNODE_V2)),
            ("192.0.2.2", "onetry", (True,), (-8, ADDNODE_V2)),
            ("", "add", (), None),
            ("somehost.example", "add", (False,), None),
        ]
        for node_text, command, extra, error in cases:
            if error is None:
                assert_equal(rpc.addnode(node_text, command, *extra), None)
            else:
                self.reject(self.node0, error[0], error[1], "addnode", node_text, command, *extra)
        listed = rpc.getaddednodeinfo()
        assert_equal([e["addednode"] for e in listed], [target, "192.0.2.1", "", "somehost.example"])
        for entry in listed[1:]:
            assert_equal(entry, {"addednode": entry["addednode"], "connected": False, "addresses": []})
        assert_equal(rpc.getaddednodeinfo(""), [listed[2]])

        self.log("onetry to a closed port answers null and lists nothing")
        before = rpc.getaddednodeinfo()
        assert_equal(rpc.addnode("127.0.0.1:%d" % closed_port(), "onetry"), None)
        assert_equal(rpc.getaddednodeinfo(), before)

        for node_text in ("192.0.2.1", "", "somehost.example"):
            assert_equal(rpc.addnode(node_text, "remove", False), None)
        assert_equal([e["addednode"] for e in rpc.getaddednodeinfo()], [target])

    # -- disconnectnode ----------------------------------------------------
    def check_disconnect(self):
        # node2 has no other connection, so its peers take ids 0, 1, 2 ...
        node = self.node2
        self.log("disconnectnode by id, by named id and by exact address")
        a = self.connect_peer(node)
        b = self.connect_peer(node)
        c = self.connect_peer(node)
        self.reject(node, -32602, "Only one of address and nodeid should be provided.", "disconnectnode")
        self.reject(node, -32602, "Only one of address and nodeid should be provided.", "disconnectnode",
                    "1.2.3.4:5", 0)
        self.reject(node, -29, "Node not found in connected nodes", "disconnectnode", "", 99)
        self.reject(node, -29, "Node not found in connected nodes", "disconnectnode", "", -1)
        # The connection name of an inbound peer carries its port.
        self.reject(node, -29, "Node not found in connected nodes", "disconnectnode", "127.0.0.1")
        self.reject(node, -3, None, "disconnectnode", "", "0")
        self.reject(node, -1, "JSON integer out of range", "disconnectnode", "", 1.5)

        assert_equal(node.rpc.disconnectnode("", 0), None)
        a.wait_for(lambda: a.closed)
        assert not b.closed and not c.closed
        assert_equal(call_named(node.rpc, "disconnectnode", nodeid=1), None)
        b.wait_for(lambda: b.closed)
        name = "127.0.0.1:%d" % c.sock.getsockname()[1]
        assert_equal(node.rpc.disconnectnode(name), None)
        c.wait_for(lambda: c.closed)
        self.next_id = 3

    # -- sendmsgtopeer -----------------------------------------------------
    def check_sendmsg(self):
        node = self.node2
        self.log("sendmsgtopeer: the type and payload arrive as given")
        peer = self.connect_peer(node)
        # Our verack reaches the node after its own: only a pong shows that
        # the node has handled it and counts the peer as connected.
        peer.sync_with_ping()
        peer_id = self.next_id
        half = self.connect_peer(node, send_verack=False)
        half_id = self.next_id + 1
        self.next_id += 2
        for msg_type, payload_hex, payload in (("abcdefghijkl", "00", b"\x00"), ("veltrixtest", "", b""),
                                               ("veltrixtest", "ff ff", b"\xff\xff"),
                                               ("veltrixtest", "DEadBEef", b"\xde\xad\xbe\xef")):
            with peer.lock:
                before = peer.counts.get(msg_type, 0)
            assert_equal(node.rpc.sendmsgtopeer(peer_id, msg_type, payload_hex), {})
            peer.wait_for(lambda: peer.counts.get(msg_type, 0) > before)
            assert_equal(peer.last[msg_type], payload)

        self.log("sendmsgtopeer errors")
        self.reject(node, -8, "Error: msg_type too long, max length is 12", "sendmsgtopeer", peer_id,
                    "abcdefghijklm", "")
        for bad in ("fff", "zz", "f f"):
            self.reject(node, -8, "Error parsing input for msg", "sendmsgtopeer", peer_id, "ping", bad)
        for pid in (999, -1, half_id):
            self.reject(node, -1, NO_SEND, "sendmsgtopeer", pid, "ping", "")
        self.reject(node, -1, "JSON integer out of range", "sendmsgtopeer", 1.5, "ping", "")
        assert not peer.closed
        peer.sync_with_ping()
        half.close()

    # -- addconnection -----------------------------------------------------
    def check_addconnection(self):
        node = self.node0
        rpc = node.rpc
        self.log("addconnection: type checks and the transport check")
        help_text = rpc.help("addconnection")
        for bad in ("Feeler", "manual", "inbound", "private-broadcast", ""):
            text = self.reject(node, -8, None, "addconnection", "127.0.0.1:1", bad, False)
            assert_equal(text, help_text)
        self.reject(node, -8, ADDCONN_V2, "addconnection", "127.0.0.1:1", "feeler", True)
        self.reject(node, -3, None, "addconnection", "127.0.0.1:1", "feeler", "false")

        self.log("addconnection to a closed port opens nothing and names the address")
        dead = "127.0.0.1:%d" % closed_port()
        self.reject(node, -1, "Error: Failed to open a connection to %s." % dead, "addconnection", dead,
                    "outbound-full-relay", False)

        self.log("the full-relay limit gives -34; feeler and addr-fetch still open")
        listeners = Listeners(11)
        try:
            for addr in listeners.addrs[:8]:
                assert_equal(rpc.addconnection(addr, "outbound-full-relay", False),
                             {"address": addr, "connection_type": "outbound-full-relay"})
            self.reject(node, -34, CAPACITY, "addconnection", listeners.addrs[8], "outbound-full-relay", False)
            assert_equal(rpc.addconnection(listeners.addrs[8], " feeler ", False),
                         {"address": listeners.addrs[8], "connection_type": "feeler"})
            assert_equal(rpc.addconnection(listeners.addrs[9], "\taddr-fetch\n", False),
                         {"address": listeners.addrs[9], "connection_type": "addr-fetch"})
            assert_equal(rpc.addconnection(listeners.addrs[10], "block-relay-only", False),
                         {"address": listeners.addrs[10], "connection_type": "block-relay-only"})
            self.log("getpeerinfo shows each connection with the type it was opened as")
            want = dict((addr, "outbound-full-relay") for addr in listeners.addrs[:8])
            want.update({listeners.addrs[8]: "feeler", listeners.addrs[9]: "addr-fetch",
                         listeners.addrs[10]: "block-relay-only"})
            seen = {p["addr"]: p["connection_type"] for p in rpc.getpeerinfo() if p["addr"] in want}
            assert_equal(seen, want)
        finally:
            listeners.close()

        self.log("a v2 node opens a v2 connection to another node")
        node1 = self.node1
        target = "127.0.0.1:%d" % self.node2.p2p_port
        assert_equal(node1.rpc.addconnection(target, "block-relay-only", True),
                     {"address": target, "connection_type": "block-relay-only"})

    def check_non_regtest(self):
        self.log("addconnection refuses a signet node before reading its arguments")
        node = self.start_signet_node()
        message = "addconnection is for regression testing (-regtest mode) only."
        for params in (("127.0.0.1:1", "feeler", False), ("x", "Feeler", True)):
            assert_rpc_error(-1, message, node.rpc.addconnection, *params)
        assert_equal(node.rpc.getaddednodeinfo(), [])
        node.stop("rpc")


if __name__ == "__main__":
    NetworkConnectionsTest().main()
