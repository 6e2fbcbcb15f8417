"""Helpers of the PSBT and message-signing tests: deterministic ECDSA and
public key recovery over the key helpers' secp256k1 arithmetic, private
keys in WIF, and a PSBT record editor that reads and writes the key-value
maps without interpreting them."""

import base64
import hashlib
import hmac
import struct

from .keys import N, P, base58check_encode as base58check, point_add, point_mul, pubkey
from .messages import Reader, ser_compact_size

REGTEST_SECRET_PREFIX = 193
MAIN_SECRET_PREFIX = 203


def xonly(secret):
    return point_mul(secret)[0].to_bytes(32, "big")


def lift_x(x, odd):
    y = pow((pow(x, 3, P) + 7) % P, (P + 1) // 4, P)
    if (y * y - x ** 3 - 7) % P:
        return None
    return x, y if (y & 1) == odd else P - y


def wif(secret, compressed=True, prefix=REGTEST_SECRET_PREFIX):
    return base58check(bytes([prefix]) + secret.to_bytes(32, "big") + (b"\x01" if compressed else b""))


def rfc6979_nonce(secret, msg32):
    """The first nonce of RFC 6979 with HMAC-SHA256 for a 32-byte message."""
    x = secret.to_bytes(32, "big")
    v = b"\x01" * 32
    k = b"\x00" * 32
    k = hmac.new(k, v + b"\x00" + x + msg32, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    k = hmac.new(k, v + b"\x01" + x + msg32, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    while True:
        v = hmac.new(k, v, hashlib.sha256).digest()
        nonce = int.from_bytes(v, "big")
        if 0 < nonce < N:
            return nonce
        k = hmac.new(k, v + b"\x00", hashlib.sha256).digest()
        v = hmac.new(k, v, hashlib.sha256).digest()


def sign_recoverable(secret, msg32):
    """(recovery id, r, s) with a low s."""
    k = rfc6979_nonce(secret, msg32)
    R = point_mul(k)
    r = R[0] % N
    s = pow(k, N - 2, N) * (int.from_bytes(msg32, "big") + r * secret) % N
    recid = (R[1] & 1) | (2 if R[0] >= N else 0)
    if s > N // 2:
        s = N - s
        recid ^= 1
    return recid, r, s


def recover(msg32, recid, r, s):
    """The public key point that signed msg32, or None."""
    x = r + (N if recid & 2 else 0)
    R = lift_x(x, recid & 1)
    if R is None:
        return None
    e = int.from_bytes(msg32, "big")
    rinv = pow(r, N - 2, N)
    sR = point_mul(s, R)
    eG = point_mul((N - e) % N)
    return point_mul(rinv, point_add(sR, eG))


def message_hash(message, magic="Veltrix Signed Message:\n"):
    m = magic.encode()
    t = message.encode()
    data = ser_compact_size(len(m)) + m + ser_compact_size(len(t)) + t
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


class PSBTMaps:
    """A PSBT as its global, input and output maps, each a list of
    (key bytes, value bytes) in file order."""

    MAGIC = b"psbt\xff"

    def __init__(self, b64):
        r = Reader(base64.b64decode(b64))
        assert r.take(5) == self.MAGIC
        self.globals = self._read_map(r)
        tx = Reader(dict(self.globals)[b"\x00"])
        tx.take(4)
        n_in = tx.compact_size()
        for _ in range(n_in):
            tx.take(36)
            tx.var_bytes()
            tx.take(4)
        n_out = tx.compact_size()
        self.inputs = [self._read_map(r) for _ in range(n_in)]
        self.outputs = [self._read_map(r) for _ in range(n_out)]

    @staticmethod
    def _read_map(r):
        records = []
        while True:
            key = r.var_bytes()
            if not key:
                return records
            records.append((key, r.var_bytes()))

    def serialize(self):
        out = self.MAGIC
        for m in [self.globals] + self.inputs + self.outputs:
            for key, value in m:
                out += ser_compact_size(len(key)) + key + ser_compact_size(len(value)) + value
            out += b"\x00"
        return base64.b64encode(out).decode()

    @staticmethod
    def put(records, key, value):
        records[:] = [(k, v) for k, v in records if k != key] + [(key, value)]

    def types(self, i):
        """The record types of input i."""
        return [k[0] for k, _ in self.inputs[i]]


def ser_txout(value, script):
    return struct.pack("<q", value) + ser_compact_size(len(script)) + script
