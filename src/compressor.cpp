#include <compressor.h>

#include <pubkey.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>

namespace {

// OP_DUP OP_HASH160 <20 bytes> OP_EQUALVERIFY OP_CHECKSIG
bool IsToKeyID(const CScript& script, const unsigned char*& hash)
{
    if (script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
        script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG) {
        hash = script.data() + 3;
        return true;
    }
    return false;
}

// OP_HASH160 <20 bytes> OP_EQUAL
bool IsToScriptID(const CScript& script, const unsigned char*& hash)
{
    if (script.size() == 23 && script[0] == OP_HASH160 && script[1] == 20 && script[22] == OP_EQUAL) {
        hash = script.data() + 2;
        return true;
    }
    return false;
}

// <33-byte compressed key> OP_CHECKSIG (the key is not checked further), or
// <65-byte uncompressed key> OP_CHECKSIG with a key on the curve: only a
// valid point can be rebuilt from its x coordinate and parity.
bool IsToPubKey(const CScript& script, CPubKey& pubkey)
{
    if (script.size() == 35 && script[0] == 33 && script[34] == OP_CHECKSIG && (script[1] == 0x02 || script[1] == 0x03)) {
        pubkey.Set(std::span{script.data() + 1, 33});
        return true;
    }
    if (script.size() == 67 && script[0] == 65 && script[66] == OP_CHECKSIG && script[1] == 0x04) {
        pubkey.Set(std::span{script.data() + 1, 65});
        return pubkey.IsFullyValid();
    }
    return false;
}

} // namespace

bool CompressScript(const CScript& script, CompressedScript& out)
{
    const unsigned char* hash = nullptr;
    if (IsToKeyID(script, hash)) {
        out.resize(21);
        out[0] = 0x00;
        std::memcpy(&out[1], hash, 20);
        return true;
    }
    if (IsToScriptID(script, hash)) {
        out.resize(21);
        out[0] = 0x01;
        std::memcpy(&out[1], hash, 20);
        return true;
    }
    CPubKey pubkey;
    if (IsToPubKey(script, pubkey)) {
        out.resize(33);
        std::memcpy(&out[1], pubkey.data() + 1, 32);
        if (pubkey[0] == 0x02 || pubkey[0] == 0x03) {
            out[0] = pubkey[0];
        } else {
            // Uncompressed: the parity of y picks the code.
            out[0] = 0x04 | (pubkey[64] & 0x01);
        }
        return true;
    }
    return false;
}

unsigned int GetSpecialScriptSize(unsigned int nSize)
{
    if (nSize == 0 || nSize == 1) return 20;
    if (nSize >= 2 && nSize <= 5) return 32;
    return 0;
}

bool DecompressScript(CScript& script, unsigned int nSize, const CompressedScript& in)
{
    switch (nSize) {
    case 0x00:
        script.resize(25);
        script[0] = OP_DUP;
        script[1] = OP_HASH160;
        script[2] = 20;
        std::memcpy(&script[3], in.data(), 20);
        script[23] = OP_EQUALVERIFY;
        script[24] = OP_CHECKSIG;
        return true;
    case 0x01:
        script.resize(23);
        script[0] = OP_HASH160;
        script[1] = 20;
        std::memcpy(&script[2], in.data(), 20);
        script[22] = OP_EQUAL;
        return true;
    case 0x02:
    case 0x03:
        script.resize(35);
        script[0] = 33;
        script[1] = static_cast<unsigned char>(nSize);
        std::memcpy(&script[2], in.data(), 32);
        script[34] = OP_CHECKSIG;
        return true;
    case 0x04:
    case 0x05: {
        unsigned char vch[33];
        vch[0] = static_cast<unsigned char>(nSize - 2);
        std::memcpy(&vch[1], in.data(), 32);
        CPubKey pubkey{vch};
        if (!pubkey.Decompress()) return false;
        Assert(pubkey.size() == 65);
        script.resize(67);
        script[0] = 65;
        std::copy(pubkey.begin(), pubkey.end(), script.begin() + 1);
        script[66] = OP_CHECKSIG;
        return true;
    }
    }
    return false;
}

// Amounts: with e the count of trailing decimal zeros (at most 9) and d the
// last non-zero digit when e < 9:
//   0 -> 0
//   e < 9: 1 + 10 * (9 * (n / 10^(e+1)) + d - 1) + e
//   e = 9: 1 + 10 * (n / 10^9 - 1) + 9
// The arithmetic wraps modulo 2^64 for inputs that do not come from
// CompressAmount, so any stored value decodes without undefined behaviour.
uint64_t CompressAmount(uint64_t n)
{
    if (n == 0) return 0;
    int e = 0;
    while (((n % 10) == 0) && e < 9) {
        n /= 10;
        e++;
    }
    if (e < 9) {
        const int d = static_cast<int>(n % 10);
        n /= 10;
        return 1 + (n * 9 + d - 1) * 10 + e;
    }
    return 1 + (n - 1) * 10 + 9;
}

uint64_t DecompressAmount(uint64_t x)
{
    if (x == 0) return 0;
    x--;
    int e = static_cast<int>(x % 10);
    x /= 10;
    uint64_t n = 0;
    if (e < 9) {
        const uint64_t d = (x % 9) + 1;
        x /= 9;
        n = x * 10 + d;
    } else {
        n = x + 1;
    }
    while (e) {
        n *= 10;
        e--;
    }
    return n;
}
