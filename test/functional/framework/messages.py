"""Wire serialization, hashing and the regtest block builder."""

import hashlib
import struct
import time

# Regtest constants, as src/kernel/chainparams.cpp sets them.
REGTEST_MAGIC = bytes([0x02, 0x5C, 0x13, 0x14])
REGTEST_P2P_PORT = 18444
REGTEST_RPC_PORT = 18443
REGTEST_GENESIS_HASH = "25a2799edc3b7986466b73642bea4fb89080db289e54f8edd11b5d3d78ea6f97"
REGTEST_GENESIS_TIME = 1765708692
REGTEST_BITS = 0x207FFFFF
REGTEST_POW_LIMIT = 0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF
GENESIS_TIMESTAMP = b"Zedozir Urer"
GENESIS_PUBKEY = bytes.fromhex(
    "046EACE0F08B350158F234AA9C95A8152835DD2C8E663C2AB0DDE1AD138918EC61"
    "3EAAAFECB9AFAEB83C016349B515C4BBD909F634C1E532C24AD7138AEABEAED9")
COIN = 100_000_000
# Blocks from this height on follow ASERT and need real work: the builder
# stays below it.
ASERT_ANCHOR_HEIGHT = 200

NODE_NETWORK = 1
NODE_WITNESS = 1 << 3
NODE_NETWORK_LIMITED = 1 << 10
NODE_P2P_V2 = 1 << 11

PROTOCOL_VERSION = 70016
MSG_BLOCK = 2
MSG_WITNESS_FLAG = 1 << 30

OP_0 = 0x00
OP_PUSHDATA1 = 0x4C
OP_PUSHDATA2 = 0x4D
OP_PUSHDATA4 = 0x4E
OP_1 = 0x51
OP_RETURN = 0x6A
OP_CHECKSIG = 0xAC
OP_TRUE = 0x51


def sha256(data):
    return hashlib.sha256(data).digest()


def hash256(data):
    return sha256(sha256(data))


def hash_to_hex(h):
    """Display form of a 32-byte hash: byte-reversed hex."""
    return h[::-1].hex()


def hex_to_hash(s):
    return bytes.fromhex(s)[::-1]


def ser_compact_size(n):
    if n < 0xFD:
        return struct.pack("<B", n)
    if n <= 0xFFFF:
        return struct.pack("<BH", 0xFD, n)
    if n <= 0xFFFFFFFF:
        return struct.pack("<BI", 0xFE, n)
    return struct.pack("<BQ", 0xFF, n)


def ser_bytes(b):
    return ser_compact_size(len(b)) + b


class Reader:
    """Cursor over a byte string; raises ValueError when it runs out."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ValueError("truncated")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))

    def compact_size(self):
        (first,) = self.unpack("<B")
        if first < 0xFD:
            return first
        return self.unpack({0xFD: "<H", 0xFE: "<I", 0xFF: "<Q"}[first])[0]

    def var_bytes(self):
        return self.take(self.compact_size())

    def at_end(self):
        return self.pos == len(self.data)


def push_data(data):
    n = len(data)
    if n < OP_PUSHDATA1:
        return bytes([n]) + data
    if n <= 0xFF:
        return bytes([OP_PUSHDATA1, n]) + data
    if n <= 0xFFFF:
        return bytes([OP_PUSHDATA2]) + struct.pack("<H", n) + data
    return bytes([OP_PUSHDATA4]) + struct.pack("<I", n) + data


def script_num(n):
    """Minimal script-number encoding (sign bit in the last byte)."""
    if n == 0:
        return b""
    neg = n < 0
    v = abs(n)
    out = bytearray()
    while v:
        out.append(v & 0xFF)
        v >>= 8
    if out[-1] & 0x80:
        out.append(0x80 if neg else 0)
    elif neg:
        out[-1] |= 0x80
    return bytes(out)


def push_int(n):
    """The coinbase height push: small numbers become OP_N."""
    if n == 0:
        return bytes([OP_0])
    if n == -1 or 1 <= n <= 16:
        return bytes([OP_1 - 1 + n])
    return push_data(script_num(n))


class TxIn:
    def __init__(self, prev_hash=b"\x00" * 32, prev_n=0xFFFFFFFF, script_sig=b"", sequence=0xFFFFFFFF):
        self.prev_hash = prev_hash
        self.prev_n = prev_n
        self.script_sig = script_sig
        self.sequence = sequence

    def serialize(self):
        return self.prev_hash + struct.pack("<I", self.prev_n) + ser_bytes(self.script_sig) + struct.pack("<I", self.sequence)


class TxOut:
    def __init__(self, value, script_pubkey):
        self.value = value
        self.script_pubkey = script_pubkey

    def serialize(self):
        return struct.pack("<q", self.value) + ser_bytes(self.script_pubkey)


class Transaction:
    """A transaction; serialize() is the legacy form the txid hashes, and
    `witness` (one stack of byte strings per input, or empty) is written by
    serialize_with_witness()."""

    def __init__(self, vin=None, vout=None, version=1, lock_time=0, witness=None):
        self.vin = vin or []
        self.vout = vout or []
        self.version = version
        self.lock_time = lock_time
        self.witness = witness or []

    def serialize(self):
        out = struct.pack("<i", self.version)
        out += ser_compact_size(len(self.vin)) + b"".join(i.serialize() for i in self.vin)
        out += ser_compact_size(len(self.vout)) + b"".join(o.serialize() for o in self.vout)
        return out + struct.pack("<I", self.lock_time)

    def has_witness(self):
        return any(self.witness)

    def serialize_with_witness(self):
        if not self.has_witness():
            return self.serialize()
        out = struct.pack("<i", self.version) + b"\x00\x01"
        out += ser_compact_size(len(self.vin)) + b"".join(i.serialize() for i in self.vin)
        out += ser_compact_size(len(self.vout)) + b"".join(o.serialize() for o in self.vout)
        for n in range(len(self.vin)):
            stack = self.witness[n] if n < len(self.witness) else []
            out += ser_compact_size(len(stack)) + b"".join(ser_bytes(item) for item in stack)
        return out + struct.pack("<I", self.lock_time)

    def txid(self):
        return hash256(self.serialize())

    def txid_hex(self):
        return hash_to_hex(self.txid())

    def vsize(self):
        base = len(self.serialize())
        total = len(self.serialize_with_witness())
        return (base * 3 + total + 3) // 4

    @classmethod
    def deserialize(cls, reader):
        (version,) = reader.unpack("<i")
        n_in = reader.compact_size()
        segwit = False
        if n_in == 0:
            (flag,) = reader.unpack("<B")
            if flag != 1:
                raise ValueError("unknown transaction flag")
            segwit = True
            n_in = reader.compact_size()
        vin = []
        for _ in range(n_in):
            prev_hash = reader.take(32)
            (prev_n,) = reader.unpack("<I")
            script_sig = reader.var_bytes()
            (sequence,) = reader.unpack("<I")
            vin.append(TxIn(prev_hash, prev_n, script_sig, sequence))
        vout = []
        for _ in range(reader.compact_size()):
            (value,) = reader.unpack("<q")
            vout.append(TxOut(value, reader.var_bytes()))
        witness = []
        if segwit:
            for _ in range(n_in):
                witness.append([reader.var_bytes() for _ in range(reader.compact_size())])
        (lock_time,) = reader.unpack("<I")
        return cls(vin, vout, version, lock_time, witness)


def merkle_root(hashes):
    if not hashes:
        return b"\x00" * 32
    level = list(hashes)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [hash256(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def bits_to_target(bits):
    exponent = bits >> 24
    mantissa = bits & 0x007FFFFF
    if exponent <= 3:
        return mantissa >> (8 * (3 - exponent))
    return mantissa << (8 * (exponent - 3))


class BlockHeader:
    SIZE = 80

    def __init__(self, version=4, prev=b"\x00" * 32, merkle=b"\x00" * 32, time_=0, bits=REGTEST_BITS, nonce=0):
        self.version = version
        self.prev = prev
        self.merkle = merkle
        self.time = time_
        self.bits = bits
        self.nonce = nonce

    def serialize(self):
        return struct.pack("<i", self.version) + self.prev + self.merkle + struct.pack("<III", self.time, self.bits, self.nonce)

    @classmethod
    def deserialize(cls, reader):
        (version,) = reader.unpack("<i")
        prev = reader.take(32)
        merkle = reader.take(32)
        t, bits, nonce = reader.unpack("<III")
        return cls(version, prev, merkle, t, bits, nonce)

    def hash(self):
        return hash256(self.serialize())

    def hash_hex(self):
        return hash_to_hex(self.hash())

    def meets_target(self):
        target = bits_to_target(self.bits)
        return 0 < target <= REGTEST_POW_LIMIT and int.from_bytes(self.hash(), "little") <= target

    def solve(self):
        while not self.meets_target():
            self.nonce += 1
            if self.nonce > 0xFFFFFFFF:
                raise RuntimeError("nonce space exhausted")


class Block(BlockHeader):
    def __init__(self, vtx=None, **kw):
        super().__init__(**kw)
        self.vtx = vtx or []

    def header(self):
        return BlockHeader(self.version, self.prev, self.merkle, self.time, self.bits, self.nonce)

    def update_merkle(self):
        self.merkle = merkle_root([tx.txid() for tx in self.vtx])

    def serialize(self, header_only=False):
        head = super().serialize()
        if header_only:
            return head
        return head + ser_compact_size(len(self.vtx)) + b"".join(tx.serialize() for tx in self.vtx)

    def hash(self):
        return hash256(self.serialize(header_only=True))

    @classmethod
    def from_hex(cls, hex_text):
        """A block in the network form with witness data."""
        r = Reader(bytes.fromhex(hex_text))
        head = BlockHeader.deserialize(r)
        vtx = [Transaction.deserialize(r) for _ in range(r.compact_size())]
        if not r.at_end():
            raise ValueError("trailing bytes after the block")
        return cls(vtx, version=head.version, prev=head.prev, merkle=head.merkle, time_=head.time, bits=head.bits,
                   nonce=head.nonce)

    def serialize_with_witness(self):
        return (super().serialize() + ser_compact_size(len(self.vtx))
                + b"".join(tx.serialize_with_witness() for tx in self.vtx))


def genesis_block():
    """The regtest genesis block, rebuilt from its published fields."""
    script_sig = push_data(bytes([0xFF, 0xFF, 0x00, 0x1D])) + push_data(b"\x04") + push_data(GENESIS_TIMESTAMP)
    coinbase = Transaction([TxIn(script_sig=script_sig)], [TxOut(20 * COIN, push_data(GENESIS_PUBKEY) + bytes([OP_CHECKSIG]))])
    block = Block([coinbase], version=1, time_=REGTEST_GENESIS_TIME, bits=REGTEST_BITS, nonce=0)
    block.update_merkle()
    return block


def coinbase_tx(height, pad_bytes=0, value=0):
    """Coinbase paying `value` to an anyone-can-spend output; with
    `pad_bytes`, a second, unspendable output makes the block large."""
    script_sig = push_int(height) + push_data(b"vtx")  # at least two bytes
    vout = [TxOut(value, bytes([OP_TRUE]))]
    if pad_bytes:
        vout.append(TxOut(0, bytes([OP_RETURN]) + push_data(b"\x00" * pad_bytes)))
    return Transaction([TxIn(script_sig=script_sig)], vout)


def make_block(prev_hash_hex, height, block_time, pad_bytes=0):
    if height >= ASERT_ANCHOR_HEIGHT:
        raise ValueError("regtest blocks from height %d on need real work" % ASERT_ANCHOR_HEIGHT)
    block = Block([coinbase_tx(height, pad_bytes)], version=0x20000000, prev=hex_to_hash(prev_hash_hex),
                  time_=block_time, bits=REGTEST_BITS)
    block.update_merkle()
    block.solve()
    return block


def make_chain(tip_hash_hex, tip_height, count, start_time=None, pad_bytes=0):
    """`count` blocks on top of the given tip, one second apart."""
    t = int(start_time if start_time is not None else time.time() - count - 10)
    blocks = []
    prev = tip_hash_hex
    for i in range(count):
        block = make_block(prev, tip_height + 1 + i, t + i, pad_bytes)
        blocks.append(block)
        prev = block.hash_hex()
    return blocks


# One-megabyte blocks: a block's weight counts its bytes four times and
# must stay within 4,000,000.
LARGE_BLOCK_PAD = 999_000 - 200


def write_block_file(path, blocks, magic=REGTEST_MAGIC):
    """Blocks in the block-file layout `-loadblock` reads."""
    with open(path, "wb") as f:
        for block in blocks:
            raw = block.serialize()
            f.write(magic + struct.pack("<I", len(raw)) + raw)


# ---- P2P messages ---------------------------------------------------------

def msg_frame(command, payload, magic=REGTEST_MAGIC):
    cmd = command.encode()
    if len(cmd) > 12:
        raise ValueError("message type too long")
    return magic + cmd.ljust(12, b"\x00") + struct.pack("<I", len(payload)) + hash256(payload)[:4] + payload


def ser_addr_v1(services=0, ip="0.0.0.0", port=0):
    ipv4 = bytes(int(p) for p in ip.split("."))
    return struct.pack("<Q", services) + b"\x00" * 10 + b"\xff\xff" + ipv4 + struct.pack(">H", port)


def msg_version(services, start_height=0, nonce=0x5EED, user_agent=b"/veltrix-functional:0.1/", relay=True,
                version=PROTOCOL_VERSION, their_port=0):
    return (struct.pack("<iQq", version, services, int(time.time()))
            + ser_addr_v1(NODE_NETWORK | NODE_WITNESS, "127.0.0.1", their_port) + ser_addr_v1(services)
            + struct.pack("<Q", nonce) + ser_bytes(user_agent) + struct.pack("<i", start_height)
            + (b"\x01" if relay else b"\x00"))


def ser_locator(hashes_hex, stop=b"\x00" * 32, version=PROTOCOL_VERSION):
    return struct.pack("<I", version) + ser_compact_size(len(hashes_hex)) + b"".join(hex_to_hash(h) for h in hashes_hex) + stop


def ser_inv(items):
    return ser_compact_size(len(items)) + b"".join(struct.pack("<I", t) + h for t, h in items)


def deser_inv(payload):
    r = Reader(payload)
    return [(r.unpack("<I")[0], r.take(32)) for _ in range(r.compact_size())]


def ser_headers(headers):
    # Every header is followed by a zero transaction count.
    return ser_compact_size(len(headers)) + b"".join(_header_bytes(h) + b"\x00" for h in headers)


def _header_bytes(h):
    return h.serialize(header_only=True) if isinstance(h, Block) else h.serialize()


def deser_headers(payload):
    r = Reader(payload)
    out = []
    for _ in range(r.compact_size()):
        out.append(BlockHeader.deserialize(r))
        r.compact_size()
    return out
