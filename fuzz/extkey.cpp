// Private-key and extended-key text and derivation paths: whatever decodes
// re-encodes to text that decodes to the same key, a decoded extended key
// derives children without reaching an assertion, and a parsed path
// formats to text that parses to the same steps.
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <util/bip32.h>
#include <util/check.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::MAIN);
    if (secp256k1_context_sign == nullptr) InitSigningContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (secp256k1_context_sign == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    FuzzInput in{data, size};
    const uint32_t child = in.Integral<uint32_t>();
    const std::string text = in.RemainingString();

    const CKey secret = DecodeSecret(text);
    if (secret.IsValid()) Assert(DecodeSecret(EncodeSecret(secret)) == secret);

    const CExtKey xprv = DecodeExtKey(text);
    if (xprv.key.IsValid()) {
        Assert(DecodeExtKey(EncodeExtKey(xprv)) == xprv);
        CExtKey c;
        if (xprv.Derive(c, child)) Assert(c.nDepth == xprv.nDepth + 1);
        Assert(DecodeExtPubKey(EncodeExtPubKey(xprv.Neuter())) == xprv.Neuter());
    }

    const CExtPubKey xpub = DecodeExtPubKey(text);
    if (xpub.pubkey.IsValid()) {
        Assert(xpub.pubkey.IsCompressed());
        Assert(DecodeExtPubKey(EncodeExtPubKey(xpub)) == xpub);
        CExtPubKey c;
        if (xpub.Derive(c, child & 0x7fffffff)) Assert(c.pubkey.IsFullyValid());
    }

    // The 74-byte bodies straight from the input, past the checksum.
    if (text.size() >= BIP32_EXTKEY_SIZE) {
        const auto* body = reinterpret_cast<const unsigned char*>(text.data());
        CExtKey k;
        k.Decode(body);
        if (k.key.IsValid()) {
            unsigned char out[BIP32_EXTKEY_SIZE];
            k.Encode(out);
            CExtKey back;
            back.Decode(out);
            Assert(back == k);
            CExtKey c;
            (void)k.Derive(c, child);
        }
        CExtPubKey p;
        p.Decode(body);
        if (p.pubkey.IsValid()) {
            unsigned char out[BIP32_EXTKEY_SIZE];
            p.Encode(out);
            Assert(std::equal(out, out + BIP32_EXTKEY_SIZE, body));
            CExtPubKey c;
            (void)p.Derive(c, child & 0x7fffffff);
        }
    }

    std::vector<uint32_t> path;
    if (ParseHDKeypath(text, path)) {
        // Only the apostrophe form is read back: "h" is not accepted here.
        std::vector<uint32_t> again;
        Assert(ParseHDKeypath(WriteHDKeypath(path, /*apostrophe=*/true), again));
        Assert(again == path);
    }
    return 0;
}
