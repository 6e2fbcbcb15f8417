#!/usr/bin/env python3
"""Private broadcast over JSON-RPC: a node with -privatebroadcast and only
the onion network reachable, through a SOCKS5 proxy written here that hands
every stream to a second node, the onion addresses put into the address
book with addpeeraddress. getprivatebroadcastinfo shows a queued unsent
transaction with no peers, then the peers it was sent to and their
acknowledgements; abortprivatebroadcast removes by txid or wtxid and
refuses unknown and malformed ids."""

import base64
import hashlib
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import hash256
from framework.mining import OpTrueWallet
from framework.test_framework import FunctionalTest, assert_equal, assert_rejects_unchanged
from framework.util import free_port, wait_until

NOT_QUEUED = "Transaction not in private broadcast queue. Check getprivatebroadcastinfo."


def onion_v3(seed):
    """A well-formed v3 onion name for a 32-byte key derived from seed."""
    key = hashlib.sha256(b"onion %d" % seed).digest()
    checksum = hashlib.sha3_256(b".onion checksum" + key + b"\x03").digest()[:2]
    return base64.b32encode(key + checksum + b"\x03").decode().lower() + ".onion"


class Socks5Proxy:
    """Accepts SOCKS5 CONNECT requests without authentication, records the
    requested destination and hands the stream to the node listening on
    forward_port."""

    def __init__(self):
        self.forward_port = None
        self.destinations = []
        self.lock = threading.Lock()
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.port = free_port()
        self.server.bind(("127.0.0.1", self.port))
        self.server.listen(16)
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.closed = True
        self.server.close()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def _serve(self, conn):
        try:
            conn.settimeout(30)
            ver, nmethods = self._read(conn, 2)
            methods = self._read(conn, nmethods)
            if ver != 5 or 0 not in methods:
                conn.sendall(b"\x05\xff")
                return
            conn.sendall(b"\x05\x00")
            ver, cmd, _, atyp = self._read(conn, 4)
            if atyp == 3:
                host = self._read(conn, self._read(conn, 1)[0]).decode()
            elif atyp == 1:
                host = socket.inet_ntoa(self._read(conn, 4))
            else:
                host = socket.inet_ntop(socket.AF_INET6, self._read(conn, 16))
            port = struct.unpack(">H", self._read(conn, 2))[0]
            with self.lock:
                self.destinations.append((host, port))
            conn.sendall(b"\x05\x00\x00\x01" + b"\x00" * 6)
            self._forward(conn)
        except (OSError, ValueError):
            pass
        conn.close()

    def _forward(self, conn):
        """Copies bytes both ways between the stream and the second node
        until either side closes."""
        conn.settimeout(None)
        upstream = socket.create_connection(("127.0.0.1", self.forward_port), timeout=30)
        upstream.settimeout(None)

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            for sock in (src, dst):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
        back.start()
        pump(conn, upstream)
        back.join(30)
        upstream.close()


class MempoolPrivateBroadcastTest(FunctionalTest):
    def run_test(self):
        proxy = Socks5Proxy()
        try:
            self.run_cases(proxy)
        finally:
            proxy.close()

    def run_cases(self, proxy):
        sender = self.start_node(["-privatebroadcast", "-onlynet=onion", "-onion=127.0.0.1:%d" % proxy.port,
                                  "-maxconnections=0", "-debug=privatebroadcast"])
        receiver = self.start_node()
        rpc = sender.rpc
        wallet = OpTrueWallet(sender)
        for block_hash in wallet.mine(105):
            assert_equal(receiver.rpc.submitblock(rpc.getblock(block_hash, 0)), None)
        proxy.forward_port = receiver.p2p_port
        assert_equal(rpc.getprivatebroadcastinfo(), {"transactions": []})

        def info():
            return rpc.getprivatebroadcastinfo()["transactions"]

        def rejects(code, message, method, *args):
            before = info()
            assert_rejects_unchanged(sender, code, message, method, *args)
            assert_equal([t["txid"] for t in info()], [t["txid"] for t in before])

        self.log("with no onion peer known the transaction stays queued and unsent")
        tx = wallet.create_tx(fee=1000)
        hex_tx = tx.serialize_with_witness().hex()
        wtxid = hash256(tx.serialize_with_witness())[::-1].hex()
        assert_equal(rpc.sendrawtransaction(hex_tx), tx.txid_hex())
        assert_equal(info(), [{"txid": tx.txid_hex(), "wtxid": wtxid, "hex": hex_tx, "peers": []}])
        assert_equal(rpc.getrawmempool(), [])

        self.log("abortprivatebroadcast by wtxid removes it; its id again, and malformed ids, are refused")
        assert_equal(rpc.abortprivatebroadcast(wtxid),
                     {"removed_transactions": [{"txid": tx.txid_hex(), "wtxid": wtxid, "hex": hex_tx}]})
        assert_equal(info(), [])
        rejects(-5, NOT_QUEUED, "abortprivatebroadcast", wtxid)
        rejects(-8, "id must be of length 64 (not 3, for 'abc')", "abortprivatebroadcast", "abc")
        rejects(-8, "id must be hexadecimal string (not '%s')" % ("g" * 64), "abortprivatebroadcast", "g" * 64)

        self.log("through the proxy: the node behind it gets the transaction, the sender records sent and received")
        names = [onion_v3(i) for i in range(4)]
        for name in names:
            assert_equal(rpc.addpeeraddress(name, 18444)["success"], True)
        tx2 = wallet.create_tx(fee=1200)
        hex2 = tx2.serialize_with_witness().hex()
        assert_equal(rpc.sendrawtransaction(hex2), tx2.txid_hex())
        wait_until(lambda: tx2.txid_hex() in receiver.rpc.getrawmempool(), 60,
                   what="the node behind the proxy has the transaction in its mempool")

        def acknowledged():
            entries = info()
            return entries and any("received" in p for p in entries[0]["peers"])
        wait_until(acknowledged, 60, what="an acknowledged private broadcast")
        entry = info()[0]
        assert_equal(list(entry), ["txid", "wtxid", "hex", "peers"])
        assert_equal((entry["txid"], entry["hex"]), (tx2.txid_hex(), hex2))
        for peer in entry["peers"]:
            assert_equal(list(peer)[:2], ["address", "sent"])
            assert peer["address"].split(":")[0] in names, peer
            if "received" in peer:
                assert_equal(list(peer), ["address", "sent", "received"])
                assert peer["received"] >= peer["sent"], peer
        with proxy.lock:
            asked = list(proxy.destinations)
        assert asked and all(host in names for host, _ in asked), asked
        assert_equal(rpc.getrawmempool(), [])

        self.log("abortprivatebroadcast by an upper-case txid")
        removed = rpc.abortprivatebroadcast(tx2.txid_hex().upper())["removed_transactions"]
        assert_equal([r["txid"] for r in removed], [tx2.txid_hex()])
        assert_equal(info(), [])
        rejects(-5, NOT_QUEUED, "abortprivatebroadcast", tx2.txid_hex())


if __name__ == "__main__":
    MempoolPrivateBroadcastTest().main()
