"""Keys, addresses and scripts computed without the node: secp256k1 public
keys, base58check and WIF, bech32 and bech32m (BIP173, BIP350), descriptor
checksums (BIP380) and the standard output scripts. Regtest prefixes by
default."""

import hashlib

from .messages import push_data, sha256

# Regtest: base58 prefixes and the bech32 human-readable part.
PUBKEY_PREFIX = 66
SCRIPT_PREFIX = 65
SECRET_PREFIX = 193
HRP = "rvtr"

OP_0, OP_1, OP_16 = 0x00, 0x51, 0x60
OP_DUP, OP_EQUAL, OP_EQUALVERIFY, OP_HASH160 = 0x76, 0x87, 0x88, 0xA9
OP_CHECKSIG, OP_CHECKMULTISIG = 0xAC, 0xAE

# ---- secp256k1 -------------------------------------------------------------
P = 2 ** 256 - 2 ** 32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def point_add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    if p1[0] == p2[0] and (p1[1] + p2[1]) % P == 0:
        return None
    if p1 == p2:
        lam = 3 * p1[0] * p1[0] * pow(2 * p1[1], P - 2, P) % P
    else:
        lam = (p2[1] - p1[1]) * pow(p2[0] - p1[0], P - 2, P) % P
    x = (lam * lam - p1[0] - p2[0]) % P
    return x, (lam * (p1[0] - x) - p1[1]) % P


def point_mul(k, point=G):
    result = None
    while k:
        if k & 1:
            result = point_add(result, point)
        point = point_add(point, point)
        k >>= 1
    return result


def pubkey(secret, compressed=True):
    """The public key of a 32-byte secret (bytes or int)."""
    k = int.from_bytes(secret, "big") if isinstance(secret, bytes) else secret
    x, y = point_mul(k)
    if compressed:
        return bytes([2 + (y & 1)]) + x.to_bytes(32, "big")
    return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def hash160(data):
    return hashlib.new("ripemd160", sha256(data)).digest()


# ---- base58 ----------------------------------------------------------------
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58_encode(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\x00"))) + out


def base58_decode(text):
    n = 0
    for c in text:
        n = n * 58 + B58.index(c)
    body = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    return b"\x00" * (len(text) - len(text.lstrip("1"))) + body


def base58check_encode(payload):
    return base58_encode(payload + sha256(sha256(payload))[:4])


def base58check_decode(text):
    raw = base58_decode(text)
    if len(raw) < 4 or sha256(sha256(raw[:-4]))[:4] != raw[-4:]:
        raise ValueError("bad base58 checksum")
    return raw[:-4]


def wif(secret, compressed=True, prefix=SECRET_PREFIX):
    return base58check_encode(bytes([prefix]) + secret + (b"\x01" if compressed else b""))


def p2pkh_address(pub, prefix=PUBKEY_PREFIX):
    return base58check_encode(bytes([prefix]) + hash160(pub))


def p2sh_address(script, prefix=SCRIPT_PREFIX):
    return base58check_encode(bytes([prefix]) + hash160(script))


# ---- bech32 / bech32m ------------------------------------------------------
CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
BECH32_CONST, BECH32M_CONST = 1, 0x2BC830A3


def _polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if ((top >> i) & 1) else 0
    return chk


def _hrp_expand(hrp):
    return [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]


def bech32_encode(hrp, data, const):
    values = _hrp_expand(hrp) + data
    mod = _polymod(values + [0] * 6) ^ const
    return hrp + "1" + "".join(CHARSET[d] for d in data + [(mod >> 5 * (5 - i)) & 31 for i in range(6)])


def bech32_decode(text):
    """(hrp, data, const) of a valid bech32 or bech32m string, else None."""
    if any(ord(c) < 33 or ord(c) > 126 for c in text) or (text.lower() != text and text.upper() != text):
        return None
    text = text.lower()
    pos = text.rfind("1")
    if pos < 1 or pos + 7 > len(text) or len(text) > 90:
        return None
    if any(c not in CHARSET for c in text[pos + 1:]):
        return None
    hrp, data = text[:pos], [CHARSET.find(c) for c in text[pos + 1:]]
    const = _polymod(_hrp_expand(hrp) + data)
    if const not in (BECH32_CONST, BECH32M_CONST):
        return None
    return hrp, data[:-6], const


def _convertbits(data, frombits, tobits, pad):
    acc, bits, out = 0, 0, []
    for value in data:
        acc = (acc << frombits) | value
        bits += frombits
        while bits >= tobits:
            bits -= tobits
            out.append((acc >> bits) & ((1 << tobits) - 1))
    if pad and bits:
        out.append((acc << (tobits - bits)) & ((1 << tobits) - 1))
    elif not pad and (bits >= frombits or ((acc << (tobits - bits)) & ((1 << tobits) - 1))):
        return None
    return out


def segwit_address(version, program, hrp=HRP):
    const = BECH32_CONST if version == 0 else BECH32M_CONST
    return bech32_encode(hrp, [version] + _convertbits(program, 8, 5, True), const)


def decode_segwit_address(address, hrp):
    """(version, program) of a valid segwit address for `hrp`, else None."""
    decoded = bech32_decode(address)
    if decoded is None or decoded[0] != hrp or not decoded[1]:
        return None
    version, program = decoded[1][0], _convertbits(decoded[1][1:], 5, 8, False)
    if program is None or not 2 <= len(program) <= 40 or version > 16:
        return None
    if version == 0 and len(program) not in (20, 32):
        return None
    if decoded[2] != (BECH32_CONST if version == 0 else BECH32M_CONST):
        return None
    return version, bytes(program)


# ---- descriptor checksums --------------------------------------------------
INPUT_CHARSET = "0123456789()[],'/*abcdefgh@:$%{}IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~ijklmnopqrstuvwxyzABCDEFGH`#\"\\ "


def _desc_polymod(c, val):
    c0 = c >> 35
    c = ((c & 0x7FFFFFFFF) << 5) ^ val
    for bit, gen in enumerate((0xF5DEE51989, 0xA9FDCA3312, 0x1BAB10E32D, 0x3706B1677A, 0x644D626FFD)):
        if c0 & (1 << bit):
            c ^= gen
    return c


def descriptor_checksum(desc):
    c, cls, clscount = 1, 0, 0
    for ch in desc:
        pos = INPUT_CHARSET.find(ch)
        if pos < 0:
            raise ValueError("invalid character in descriptor")
        c = _desc_polymod(c, pos & 31)
        cls = cls * 3 + (pos >> 5)
        clscount += 1
        if clscount == 3:
            c = _desc_polymod(c, cls)
            cls, clscount = 0, 0
    if clscount:
        c = _desc_polymod(c, cls)
    for _ in range(8):
        c = _desc_polymod(c, 0)
    c ^= 1
    return "".join(CHARSET[(c >> (5 * (7 - i))) & 31] for i in range(8))


def with_checksum(desc):
    return desc + "#" + descriptor_checksum(desc)


# ---- output scripts --------------------------------------------------------
def p2pkh_script(pub):
    return bytes([OP_DUP, OP_HASH160, 20]) + hash160(pub) + bytes([OP_EQUALVERIFY, OP_CHECKSIG])


def p2sh_script(redeem):
    return bytes([OP_HASH160, 20]) + hash160(redeem) + bytes([OP_EQUAL])


def p2wpkh_script(pub):
    return bytes([OP_0, 20]) + hash160(pub)


def p2wsh_script(witness_script):
    return bytes([OP_0, 32]) + sha256(witness_script)


def p2tr_script(xonly):
    return bytes([OP_1, 32]) + xonly


def small_int(n):
    return bytes([OP_0 if n == 0 else OP_1 + n - 1])


def multisig_script(m, pubs):
    return small_int(m) + b"".join(push_data(p) for p in pubs) + small_int(len(pubs)) + bytes([OP_CHECKMULTISIG])


def secret(n):
    """A deterministic 32-byte test secret."""
    return n.to_bytes(32, "big")


# ---- BIP32 public derivation -----------------------------------------------
TPUB_VERSION = bytes.fromhex("043587CF")


def decompress(pub):
    x = int.from_bytes(pub[1:33], "big")
    y = pow((x * x * x + 7) % P, (P + 1) // 4, P)
    if (y & 1) != (pub[0] & 1):
        y = P - y
    return x, y


def compress(point):
    return bytes([2 + (point[1] & 1)]) + point[0].to_bytes(32, "big")


def parse_ext_key(text):
    """(version, depth, parent fingerprint, child number, chain code, key) of an extended key."""
    raw = base58check_decode(text)
    return raw[:4], raw[4], raw[5:9], raw[9:13], raw[13:45], raw[45:78]


def reencode_ext_key(text, version=TPUB_VERSION):
    return base58check_encode(version + base58check_decode(text)[4:])


def ckd_pub(pub, chain_code, index):
    """The non-hardened child (public key, chain code) at `index`."""
    import hmac
    digest = hmac.new(chain_code, pub + index.to_bytes(4, "big"), hashlib.sha512).digest()
    child = point_add(point_mul(int.from_bytes(digest[:32], "big")), decompress(pub))
    return compress(child), digest[32:]


def derive_pub(ext_key_text, path):
    _, _, _, _, chain_code, pub = parse_ext_key(ext_key_text)
    for index in path:
        pub, chain_code = ckd_pub(pub, chain_code, index)
    return pub


# ---- BIP32 private derivation ----------------------------------------------
HARDENED = 0x80000000
# The HMAC key of the master key's derivation from a seed (BIP32).
MASTER_KEY_TEXT = bytes(map(ord, ['B', 'i', 't', 'c', 'o', 'i', 'n', ' ', 's', 'e', 'e', 'd']))
TPRV_VERSION = bytes.fromhex("04358394")


def master_ext_key(seed, version=TPRV_VERSION):
    """The master extended private key of `seed`, as text (regtest tprv by default)."""
    import hmac
    digest = hmac.new(MASTER_KEY_TEXT, seed, hashlib.sha512).digest()
    # Depth 0, no parent, child 0.
    return base58check_encode(version + b"\x00" * 9 + digest[32:] + b"\x00" + digest[:32])


def ckd_priv(key, chain_code, index):
    """The child (secret int, chain code) at `index`; hardened at 2^31 and up."""
    import hmac
    data = (b"\x00" + key.to_bytes(32, "big") if index >= HARDENED else pubkey(key)) + index.to_bytes(4, "big")
    digest = hmac.new(chain_code, data, hashlib.sha512).digest()
    return (int.from_bytes(digest[:32], "big") + key) % N, digest[32:]


def derive_priv(ext_key_text, path):
    """The secret (int) at `path`, a list of indexes, below an xprv/tprv."""
    _, _, _, _, chain_code, key = parse_ext_key(ext_key_text)
    secret_int = int.from_bytes(key[1:], "big")
    for index in path:
        secret_int, chain_code = ckd_priv(secret_int, chain_code, index)
    return secret_int


def parse_path(text):
    """"m/84h/1h/0'/0/5" as a list of indexes."""
    out = []
    for part in text.split("/")[1:]:
        hard = part[-1] in "h'"
        out.append(int(part[:-1] if hard else part) + (HARDENED if hard else 0))
    return out

