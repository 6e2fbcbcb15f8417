# Computes the expected UTXO hashes of the coins in coinstats_tests.cpp with
# hashlib and the `cryptography` package's ChaCha20, independently of the
# C++ code. Run by hand; the tests hold its output.
import hashlib, struct
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

P = 2**3072 - 1103717

def compact(n):
    if n < 253: return bytes([n])
    if n <= 0xffff: return b'\xfd' + struct.pack('<H', n)
    if n <= 0xffffffff: return b'\xfe' + struct.pack('<I', n)
    return b'\xff' + struct.pack('<Q', n)

def record(txid, n, height, coinbase, value, script):
    return txid + struct.pack('<I', n) + struct.pack('<I', height * 2 + coinbase) + struct.pack('<q', value) + compact(len(script)) + script

def to_num(data):
    key = hashlib.sha256(data).digest()
    enc = Cipher(algorithms.ChaCha20(key, b'\x00' * 16), mode=None).encryptor()
    return int.from_bytes(enc.update(b'\x00' * 384), 'little')

def muhash(records):
    num = 1
    for r in records: num = num * to_num(r) % P
    return hashlib.sha256(num.to_bytes(384, 'little')).digest()

def sha256d(b): return hashlib.sha256(hashlib.sha256(b).digest()).digest()

A = bytes(range(1, 33)); B = b'\xff' * 32; C = b'\x80' * 32
p2pkh = b'\x76\xa9\x14' + b'\xab' * 20 + b'\x88\xac'
coins = [  # in coins-database key order
    (A, 0, 100, 1, 5000000000, p2pkh),
    (A, 1, 100, 0, 1, b''),
    (A, 5, 7, 0, 123456789, b'\x51' * 253),
    (C, 0, 200000, 0, 7, b'\x00' * 252),
    (B, 2, 0, 1, 42, b'\x51'),
]
recs = [record(*c) for c in coins]
print('first record', recs[0].hex())
print('serialized (display hex)', sha256d(b''.join(recs))[::-1].hex())
print('muhash (display hex)', muhash(recs)[::-1].hex())
print('empty serialized', sha256d(b'')[::-1].hex())
print('empty muhash', muhash([])[::-1].hex())
