// One signature check as bare libsecp256k1 sees it, for the ref_ rows of the
// script-check benchmarks: the digest, the key and the signature bytes.
#ifndef VELTRIX_BENCH_RAW_SIG_H
#define VELTRIX_BENCH_RAW_SIG_H

#include <uint256.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <vector>

struct RawSig {
    bool schnorr;
    uint256 hash;
    std::vector<unsigned char> key; // compressed key, or the 32-byte output key
    std::vector<unsigned char> sig; // DER without hash type, or 64 bytes
};

// Parses and verifies one signature the way the interpreter's checks would.
inline bool VerifyRaw(const RawSig& r)
{
    if (r.schnorr) {
        secp256k1_xonly_pubkey pk;
        return secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pk, r.key.data()) &&
               secp256k1_schnorrsig_verify(secp256k1_context_static, r.sig.data(), r.hash.begin(), 32, &pk);
    }
    secp256k1_pubkey pk;
    secp256k1_ecdsa_signature sig;
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, r.key.data(), r.key.size()) &&
           secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, r.sig.data(), r.sig.size()) &&
           secp256k1_ecdsa_verify(secp256k1_context_static, &sig, r.hash.begin(), &pk);
}

#endif // VELTRIX_BENCH_RAW_SIG_H
