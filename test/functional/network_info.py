#!/usr/bin/env python3
"""Peer information, network information and traffic over JSON-RPC: the
members of getpeerinfo for inbound, manual, v1 and v2 peers and for framework
peers with chosen services; getnetworkinfo, getnettotals, getconnectioncount,
ping and setnetworkactive; their help texts and error rows."""

import base64
import http.client
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.node import RPCError
from framework.p2p import P2PPeer
from framework.test_framework import (FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order,
                                      assert_rpc_error)
from framework.util import wait_until

NETWORKS = ["ipv4", "ipv6", "onion", "i2p", "cjdns"]
NETINFO_KEYS = ["version", "subversion", "protocolversion", "localservices", "localservicesnames", "localrelay",
                "timeoffset", "networkactive", "connections", "connections_in", "connections_out", "networks",
                "relayfee", "incrementalfee", "localaddresses", "warnings"]
PEER_KEYS = ["id", "addr", "addrbind", "addrlocal", "network", "mapped_as", "services", "servicesnames",
             "relaytxes", "last_inv_sequence", "inv_to_send", "lastsend", "lastrecv", "last_transaction",
             "last_block", "bytessent", "bytesrecv", "conntime", "timeoffset", "pingtime", "minping", "pingwait",
             "version", "subver", "inbound", "bip152_hb_to", "bip152_hb_from", "startingheight",
             "presynced_headers", "synced_headers", "synced_blocks", "inflight", "addr_relay_enabled",
             "addr_processed", "addr_rate_limited", "permissions", "minfeefilter", "bytessent_per_msg",
             "bytesrecv_per_msg", "connection_type", "transport_protocol_type", "session_id"]
OPTIONAL_PEER_KEYS = {"addrbind", "addrlocal", "mapped_as", "pingtime", "minping", "pingwait", "startingheight"}
NUMBER = (int, float)
PEER_TYPES = {"id": int, "addr": str, "addrbind": str, "addrlocal": str, "network": str, "mapped_as": int,
              "services": str, "servicesnames": list, "relaytxes": bool, "last_inv_sequence": int,
              "inv_to_send": int, "lastsend": int, "lastrecv": int, "last_transaction": int, "last_block": int,
              "bytessent": int, "bytesrecv": int, "conntime": int, "timeoffset": int, "pingtime": NUMBER,
              "minping": NUMBER, "pingwait": NUMBER, "version": int, "subver": str, "inbound": bool,
              "bip152_hb_to": bool, "bip152_hb_from": bool, "startingheight": int, "presynced_headers": int,
              "synced_headers": int, "synced_blocks": int, "inflight": list, "addr_relay_enabled": bool,
              "addr_processed": int, "addr_rate_limited": int, "permissions": list, "minfeefilter": NUMBER,
              "bytessent_per_msg": dict, "bytesrecv_per_msg": dict, "connection_type": str,
              "transport_protocol_type": str, "session_id": str}

HELP = {
    "getpeerinfo": [
        "Returns data about each connected network peer as a json array of objects.", "Peer index",
        "(host:port) The IP address/hostname optionally followed by :port of the peer",
        "Network (ipv4, ipv6, onion, i2p, cjdns, not_publicly_routable)",
        "the services offered, in human-readable form", "the service name if it is recognised",
        "The UNIX epoch time of the last send", "The last ping time in seconds, if any",
        "(DEPRECATED, returned only if config option -deprecatedrpc=startingheight is passed)",
        "The heights of blocks we're currently asking from this peer",
        "bloomfilter (allow requesting BIP37 filtered blocks and transactions),\nnoban (",
        "random records with the most up-to-date info).\n",
        "of unknown message types are listed under '*other*'.",
        "Type of connection: \noutbound-full-relay (default automatic connections),\n",
        "private-broadcast (short-lived automatic connection for broadcasting privacy-sensitive transactions).\n"
        "Please note this output is unlikely to be stable in upcoming releases as we iterate to\n"
        "best capture connection behaviors.",
        "Type of transport protocol: \ndetecting (peer could be v1 or v2),\nv1 (plaintext transport protocol),\n"
        "v2 (BIP324 encrypted transport protocol).\n",
        'The session ID for this connection, or "" if there is none ("v2" transport protocol only).\n',
        "> veltrix-cli getpeerinfo \n", '"method": "getpeerinfo", "params": []'],
    "getnetworkinfo": [
        "Returns an object containing various state info regarding P2P networking.\n", "the server version",
        "the server subversion string", "the protocol version", "the services we offer to the network",
        "true if transaction relay is requested from peers", "the number of outbound connections",
        "whether p2p networking is enabled", "network (ipv4, ipv6, onion, i2p, cjdns)",
        "is the network limited using -onlynet?", '("host:port") the proxy that is used for this network',
        "minimum relay fee rate for transactions in VTR/kvB",
        "minimum fee rate increment for mempool limiting or replacement in VTR/kvB", "relative score",
        "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as "
        "a single string)",
        "> veltrix-cli getnetworkinfo \n", '"method": "getnetworkinfo", "params": []'],
    "getnettotals": [
        "Returns information about network traffic, including bytes in, bytes out,\nand current system time.",
        "Total bytes received", "Total bytes sent", "Current system UNIX epoch time in milliseconds",
        "Length of the measuring timeframe in seconds", "Target in bytes", "True if target is reached",
        "True if serving historical blocks", "Bytes left in current time cycle",
        "Seconds left in current time cycle", "> veltrix-cli getnettotals \n",
        '"method": "getnettotals", "params": []'],
    "getconnectioncount": [
        "Returns the number of connections to other nodes.\n", "The connection count",
        "> veltrix-cli getconnectioncount \n", '"method": "getconnectioncount", "params": []'],
    "ping": [
        "Requests that a ping be sent to all other nodes, to measure ping time.\nResults are provided in "
        "getpeerinfo.\nPing command is handled in queue with all other commands, so it measures processing "
        "backlog, not just network ping.\n", "> veltrix-cli ping \n", '"method": "ping", "params": []'],
    "setnetworkactive": [
        "Disable/enable all p2p network activity.\n", "true to enable networking, false to disable",
        "The value that was passed in"],
}


def raw_result(node, method, *params):
    """The reply body of a call as text, members in the order sent."""
    with open(node.cookie_path) as f:
        auth = "Basic " + base64.b64encode(f.read().strip().encode()).decode()
    conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=60)
    try:
        conn.request("POST", "/", json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}),
                     {"Authorization": auth, "Content-Type": "application/json"})
        return conn.getresponse().read().decode()
    finally:
        conn.close()


class SilentPeer(P2PPeer):
    """Leaves every ping unanswered."""

    def _on_message(self, cmd, payload):
        if cmd == "ping":
            with self.lock:
                self.last[cmd] = payload
                self.counts[cmd] = self.counts.get(cmd, 0) + 1
                self.lock.notify_all()
            return
        super()._on_message(cmd, payload)


def peers_by_addr(node):
    return {p["addr"]: p for p in node.rpc.getpeerinfo()}


class NetworkInfoTest(FunctionalTest):
    def run_test(self):
        # node0 has an upload target above the historical-block reserve
        # (144 blocks of 4 MB) and no peer yet; node1 reaches it over v2
        # by -addnode, node2 over v1 by -connect.
        n0 = self.start_node(["-v2transport=1", "-maxuploadtarget=1000", "-deprecatedrpc=startingheight",
                             "-minrelaytxfee=0.00001"])
        self.check_quiet_node(n0)
        n1 = self.start_node(["-v2transport=1", "-addnode=127.0.0.1:%d" % n0.p2p_port, "-deprecatedrpc=warnings"])
        n2 = self.start_node(["-v2transport=0", "-connect=127.0.0.1:%d" % n0.p2p_port])
        wait_until(lambda: n0.rpc.getconnectioncount() == 2, 60, what="two inbound peers on node0")
        # A verack counts as received before node0 takes it; node0 pings a
        # peer only once it has.
        wait_until(lambda: all("ping" in p["bytessent_per_msg"] for p in n0.rpc.getpeerinfo()), 60,
                   what="handshakes")
        self.check_help(n0)
        self.check_connection_types(n0, n1, n2)
        self.check_services_and_pings(n0)
        self.check_counts(n0)
        self.check_networkinfo(n0, n1)
        self.check_nettotals(n1)
        self.check_errors(n0)
        self.check_networkactive(n0, n2)

    def check_quiet_node(self, node):
        self.log("a node without peers: empty peer list, upload target before any traffic, ping")
        assert_equal(node.rpc.getpeerinfo(), [])
        assert_equal(node.rpc.getconnectioncount(), 0)
        assert_equal(node.rpc.ping(), None)
        totals = node.rpc.getnettotals()
        assert_equal(list(totals), ["totalbytesrecv", "totalbytessent", "timemillis", "uploadtarget"])
        assert_equal(totals["uploadtarget"], {"timeframe": 86400, "target": 1000 * 1024 * 1024,
                                              "target_reached": False, "serve_historical_blocks": True,
                                              "bytes_left_in_cycle": 1000 * 1024 * 1024,
                                              "time_left_in_cycle": 86400})

    def check_help(self, node):
        self.log("help texts in order, and the network heading")
        for name, parts in HELP.items():
            text = node.rpc.help(name)
            assert text.startswith(name), text[:80]
            # Continuation lines of a description are indented in the help.
            assert_order(text, [line for part in parts for line in part.split("\n") if line])
        listing = node.rpc.help()
        section = listing[listing.index("== Network ==\n"):]
        section = section[:section.find("\n== ", 1)] if "\n== " in section[1:] else section
        listed = [line.split(" ")[0] for line in section.split("\n")[1:] if line]
        assert_equal(listed, ["addnode", "clearbanned", "disconnectnode", "getaddednodeinfo", "getaddrmaninfo",
                              "getconnectioncount", "getnettotals", "getnetworkinfo", "getnodeaddresses",
                              "getpeerinfo", "listbanned", "ping", "setban", "setnetworkactive"])
        for name in ("addconnection", "addpeeraddress", "sendmsgtopeer", "getrawaddrman"):
            assert_not_in("\n" + name + " ", listing)
            assert_not_in("\n" + name + "\n", listing)

    def check_member_types(self, peer):
        for key in PEER_KEYS:
            if key in OPTIONAL_PEER_KEYS and key not in peer:
                continue
            assert key in peer, key
            assert isinstance(peer[key], PEER_TYPES[key]) and not (
                PEER_TYPES[key] is int and isinstance(peer[key], bool)), (key, peer[key])
        assert_equal([k for k in peer], [k for k in PEER_KEYS if k in peer])

    def check_connection_types(self, n0, n1, n2):
        self.log("getpeerinfo: inbound and manual, v1 and v2, members present and typed")
        inbound = n0.rpc.getpeerinfo()
        assert_equal(sorted(p["connection_type"] for p in inbound), ["inbound", "inbound"])
        transports = sorted((p["transport_protocol_type"], p["session_id"]) for p in inbound)
        assert_equal(transports[0][0], "v1")
        assert_equal(transports[0][1], "")
        assert_equal(transports[1][0], "v2")
        assert re.fullmatch("[0-9a-f]{64}", transports[1][1]), transports[1][1]
        for peer in inbound:
            self.check_member_types(peer)
            assert_equal(peer["inbound"], True)
            assert_equal(peer["network"], "not_publicly_routable")
            assert "startingheight" in peer  # -deprecatedrpc=startingheight
            assert "mapped_as" not in peer
            assert_equal(peer["presynced_headers"], -1)
        for node, transport in ((n1, "v2"), (n2, "v1")):
            (out,) = node.rpc.getpeerinfo()
            self.check_member_types(out)
            assert_equal(out["connection_type"], "manual")
            assert_equal(out["inbound"], False)
            assert_equal(out["addr"], "127.0.0.1:%d" % n0.p2p_port)
            assert_equal(out["transport_protocol_type"], transport)
            assert "startingheight" not in out
        # Both ends of the v2 link derive the same session id.
        assert_equal(n1.rpc.getpeerinfo()[0]["session_id"], transports[1][1])

    def check_services_and_pings(self, node):
        self.log("getpeerinfo: service names, ping members, per-message counts")
        named = self.connect_peer(node, services=0x409)
        unknown = self.connect_peer(node, services=0x409 | (1 << 5))
        silent = SilentPeer(services=0x409).connect(node.p2p_port)
        self.peers.append(silent)
        named.sync_with_ping()
        unknown.sync_with_ping()
        wait_until(lambda: len(node.rpc.getpeerinfo()) == 5, 30, what="three framework peers")
        by_services = {}
        for p in node.rpc.getpeerinfo():
            by_services.setdefault(p["services"], []).append(p)
        # Two framework peers, and node2 with the same flags.
        assert len(by_services["0000000000000409"]) >= 2, by_services
        for p in by_services["0000000000000409"]:
            assert_equal(p["servicesnames"], ["NETWORK", "WITNESS", "NETWORK_LIMITED"])
        (bit5,) = by_services["0000000000000429"]
        assert_equal(bit5["servicesnames"], ["NETWORK", "WITNESS", "UNKNOWN[2^5]", "NETWORK_LIMITED"])

        # The silent peer has not answered: no ping times, and a ping waits.
        node.rpc.ping()
        silent.wait_for(lambda: silent.counts.get("ping", 0) >= 1, 30)

        def silent_info():
            infos = [p for p in node.rpc.getpeerinfo() if p["id"] == max(q["id"] for q in node.rpc.getpeerinfo())]
            return infos[0]
        wait_until(lambda: "pingwait" in silent_info(), 30, what="an outstanding ping")
        info = silent_info()
        assert "pingtime" not in info and "minping" not in info, info
        self.check_member_types(info)

        # A peer that answers gets its ping times once the pong is in.
        before = named.counts.get("ping", 0)
        assert_equal(node.rpc.ping(), None)
        named.wait_for(lambda: named.counts.get("ping", 0) > before, 30)
        wait_until(lambda: all("pingtime" in p and "minping" in p and "pingwait" not in p
                               for p in node.rpc.getpeerinfo() if p["services"] == "0000000000000429"),
                   30, what="ping times of an answering peer")
        for p in node.rpc.getpeerinfo():
            assert all(v > 0 for v in p["bytessent_per_msg"].values()), p["bytessent_per_msg"]
            assert all(v > 0 for v in p["bytesrecv_per_msg"].values()), p["bytesrecv_per_msg"]
            assert_not_in("*other*", p["bytesrecv_per_msg"])
            assert_in("version", p["bytessent_per_msg"])
        for peer in (named, unknown, silent):
            peer.close()
        wait_until(lambda: len(node.rpc.getpeerinfo()) == 2, 30, what="framework peers gone")

    def check_counts(self, node):
        self.log("connection counts agree on a quiet node")
        info = node.rpc.getnetworkinfo()
        assert_equal(info["connections"], info["connections_in"] + info["connections_out"])
        assert_equal((info["connections_in"], info["connections_out"]), (2, 0))
        assert_equal(node.rpc.getconnectioncount(), info["connections"])

    def check_networkinfo(self, n0, n1):
        self.log("getnetworkinfo: member order on the reply text, constants, networks, warnings")
        text = raw_result(n0, "getnetworkinfo")
        positions = [text.find('"%s":' % key) for key in NETINFO_KEYS]
        assert all(p >= 0 for p in positions), text
        assert_equal(positions, sorted(positions), text)
        assert_in('"relayfee":0.00001000,"incrementalfee":0.00000100,', text)
        info = n0.rpc.getnetworkinfo()
        assert_equal(list(info), NETINFO_KEYS)
        assert_equal((info["version"], info["subversion"], info["protocolversion"]),
                     (310001, "/Veltrix:31.0.1/", 70016))
        assert re.fullmatch("[0-9a-f]{16}", info["localservices"]), info["localservices"]
        assert_in("NETWORK", info["localservicesnames"])
        assert_in("P2P_V2", info["localservicesnames"])  # -v2transport
        assert_equal(info["networkactive"], True)
        assert_equal([n["name"] for n in info["networks"]], NETWORKS)
        for net in info["networks"]:
            assert_equal(list(net), ["name", "limited", "reachable", "proxy", "proxy_randomize_credentials"])
            assert_equal(net["limited"], not net["reachable"])
            assert_equal((net["proxy"], net["proxy_randomize_credentials"]), ("", False))
        assert_equal(info["localaddresses"], [])
        assert_equal(info["warnings"], [])
        assert_equal(n1.rpc.getnetworkinfo()["warnings"], "")  # -deprecatedrpc=warnings
        assert_in("any network and blockchain warnings (DEPRECATED)", n1.rpc.help("getnetworkinfo"))
        assert_not_in("P2P_V2", self.nodes[2].rpc.getnetworkinfo()["localservicesnames"])

    def check_nettotals(self, node):
        self.log("getnettotals without an upload target, and the system clock under a mock time")
        totals = node.rpc.getnettotals()
        assert_equal(totals["uploadtarget"], {"timeframe": 86400, "target": 0, "target_reached": False,
                                              "serve_historical_blocks": True, "bytes_left_in_cycle": 0,
                                              "time_left_in_cycle": 0})
        assert totals["totalbytesrecv"] > 0 and totals["totalbytessent"] > 0, totals
        node.rpc.setmocktime(1600000000)
        try:
            millis = node.rpc.getnettotals()["timemillis"]
            assert abs(millis - time.time() * 1000) < 600000, millis
        finally:
            node.rpc.setmocktime(0)

    def check_errors(self, node):
        self.log("argument errors leave the peers alone")
        before = sorted(p["id"] for p in node.rpc.getpeerinfo())
        for method, args, code in (("setnetworkactive", ["false"], -3), ("setnetworkactive", [1], -3),
                                   ("setnetworkactive", [], -1), ("getpeerinfo", [1], -1),
                                   ("getnettotals", [1], -1), ("getconnectioncount", [1], -1),
                                   ("ping", [1], -1), ("getnetworkinfo", [1], -1)):
            assert_rpc_error(code, None, node.rpc.call, method, *args)
            assert_equal(sorted(p["id"] for p in node.rpc.getpeerinfo()), before, method)
        assert_equal(node.rpc.getnetworkinfo()["networkactive"], True)

    def check_networkactive(self, n0, n2):
        self.log("setnetworkactive drops the peers; the same state again changes nothing")
        assert_equal(n0.rpc.setnetworkactive(True), True)
        assert_equal(n0.rpc.getconnectioncount(), 2)
        assert_equal(n0.rpc.setnetworkactive(False), False)
        wait_until(lambda: n0.rpc.getpeerinfo() == [], 30, what="peers dropped")
        assert_equal(n0.rpc.getnetworkinfo()["networkactive"], False)
        assert_equal(n0.rpc.setnetworkactive(False), False)
        assert_equal(n0.rpc.getnetworkinfo()["networkactive"], False)
        assert_equal(n0.rpc.setnetworkactive(True), True)
        assert_equal(n0.rpc.getnetworkinfo()["networkactive"], True)

        n2.stop()
        n2.start(["-networkactive=0"]).wait_for_rpc()
        assert_equal(n2.rpc.getnetworkinfo()["networkactive"], False)
        assert_equal(n2.rpc.getpeerinfo(), [])


if __name__ == "__main__":
    NetworkInfoTest().main()
