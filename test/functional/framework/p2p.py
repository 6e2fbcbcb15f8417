"""A v1 P2P test peer."""

import socket
import struct
import threading

from .messages import (MSG_BLOCK, MSG_WITNESS_FLAG, NODE_NETWORK, NODE_WITNESS, REGTEST_GENESIS_HASH, REGTEST_MAGIC,
                       Reader, deser_headers, deser_inv, hash256, hash_to_hex, msg_frame, msg_version, ser_headers,
                       ser_inv, ser_locator)
from .util import wait_until

HEADER_SIZE = 24
MAX_PAYLOAD = 32 * 1024 * 1024


def parse_frame(buf, magic=REGTEST_MAGIC):
    """(command, payload, bytes used) of the first whole message in `buf`, or
    None when more bytes are needed; ValueError on a bad header or checksum."""
    if len(buf) < HEADER_SIZE:
        return None
    if buf[:4] != magic:
        raise ValueError("bad message start")
    raw_cmd = buf[4:16]
    cmd = raw_cmd.rstrip(b"\x00")
    if b"\x00" in cmd:
        raise ValueError("bad message type")
    (length,) = struct.unpack("<I", buf[16:20])
    if length > MAX_PAYLOAD:
        raise ValueError("oversized message")
    if len(buf) < HEADER_SIZE + length:
        return None
    payload = bytes(buf[HEADER_SIZE:HEADER_SIZE + length])
    if hash256(payload)[:4] != buf[20:24]:
        raise ValueError("bad checksum")
    return cmd.decode("ascii", "replace"), payload, HEADER_SIZE + length


class P2PPeer:
    """Connects to a node, answers pings, serves the blocks it was given and
    keeps the last message of every type."""

    def __init__(self, services=NODE_NETWORK | NODE_WITNESS):
        self.services = services
        self.sock = None
        self.lock = threading.Condition()
        self.last = {}
        self.counts = {}
        self.blocks = {}  # hash hex -> Block
        self.getdata_requests = []
        self.closed = False
        self.version_received = None
        self._ping_nonce = 0
        self._thread = None

    # -- connection -------------------------------------------------------
    def connect(self, port, host="127.0.0.1", send_verack=True, wait_verack=True, start_height=0, timeout=30):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(None)
        self._thread = threading.Thread(target=self._read_loop, daemon=True)
        self._thread.start()
        self.send("version", msg_version(self.services, start_height=start_height, their_port=port))
        self.wait_for(lambda: "version" in self.last, timeout)
        if send_verack:
            self.send("verack", b"")
            if wait_verack:
                # The node's verack answers our version; its first ping
                # shows it has taken our verack too.
                self.wait_for(lambda: "verack" in self.last and ("ping" in self.last or self.closed), timeout)
        return self

    def close(self):
        if self.sock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
        if self._thread:
            self._thread.join(10)

    def send(self, command, payload):
        self.sock.sendall(msg_frame(command, payload))

    def _read_loop(self):
        buf = bytearray()
        try:
            while True:
                data = self.sock.recv(1 << 20)
                if not data:
                    break
                buf += data
                while True:
                    frame = parse_frame(buf)
                    if frame is None:
                        break
                    cmd, payload, used = frame
                    del buf[:used]
                    self._on_message(cmd, payload)
        except (OSError, ValueError):
            pass
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def _on_message(self, cmd, payload):
        if cmd == "ping":
            self.send("pong", payload)
        elif cmd == "getdata":
            self._serve(deser_inv(payload))
        elif cmd == "getheaders":
            self.send("headers", ser_headers([]))
        with self.lock:
            self.last[cmd] = payload
            self.counts[cmd] = self.counts.get(cmd, 0) + 1
            if cmd == "version":
                self.version_received = payload
            self.lock.notify_all()

    def _serve(self, items):
        for inv_type, h in items:
            self.getdata_requests.append((inv_type, h))
            if inv_type & ~MSG_WITNESS_FLAG == MSG_BLOCK:
                block = self.blocks.get(hash_to_hex(h))
                if block is not None:
                    self.send("block", block.serialize())

    def wait_for(self, predicate, timeout=30, what=None):
        wait_until(predicate, timeout, condition=self.lock, what=what,
                   seen=lambda: "messages received: %s%s" % (sorted(self.last), "; disconnected" if self.closed else ""))

    # -- helpers ----------------------------------------------------------
    def sync_with_ping(self, timeout=60):
        """Returns once the node has handled everything sent before."""
        self._ping_nonce += 1
        nonce = struct.pack("<Q", self._ping_nonce)
        self.send("ping", nonce)
        self.wait_for(lambda: self.closed or self.last.get("pong") == nonce, timeout)
        if self.closed:
            raise ConnectionError("peer disconnected")

    def send_blocks(self, blocks, timeout=120):
        """Hands blocks over in order and waits until the node processed them."""
        for block in blocks:
            self.blocks[block.hash_hex()] = block
            self.send("block", block.serialize())
        self.sync_with_ping(timeout)

    def announce_headers(self, blocks):
        for block in blocks:
            self.blocks[block.hash_hex()] = block
        self.send("headers", ser_headers(blocks))

    def get_chain(self, locator=(REGTEST_GENESIS_HASH,), timeout=30):
        """Hashes of the node's active chain after the locator's fork point
        (getheaders). None when the node did not answer (for instance while
        it imports blocks)."""
        with self.lock:
            before = self.counts.get("headers", 0)
        self.send("getheaders", ser_locator(list(locator)))
        try:
            self.wait_for(lambda: self.counts.get("headers", 0) > before or self.closed, timeout)
        except TimeoutError:
            return None
        with self.lock:
            payload = self.last.get("headers")
        if payload is None:
            return None
        return [h.hash_hex() for h in deser_headers(payload)]

    def request_block(self, hash_hex, timeout=30):
        """Asks for a block with getdata; its raw bytes, or None."""
        with self.lock:
            before = self.counts.get("block", 0)
            self.last.pop("block", None)
        self.send("getdata", ser_inv([(MSG_BLOCK | MSG_WITNESS_FLAG, bytes.fromhex(hash_hex)[::-1])]))
        try:
            self.wait_for(lambda: self.counts.get("block", 0) > before, timeout)
        except TimeoutError:
            return None
        return self.last.get("block")

    def peer_version(self):
        """(protocol version, services) the node announced."""
        r = Reader(self.version_received)
        version, services = r.unpack("<iQ")
        return version, services


def node_chain(port, timeout=30):
    """A node's active chain (hashes above genesis) through getheaders on a
    short-lived peer; None when it does not answer."""
    peer = P2PPeer()
    try:
        peer.connect(port, timeout=timeout)
        return peer.get_chain(timeout=timeout)
    except (OSError, TimeoutError):
        return None
    finally:
        peer.close()
