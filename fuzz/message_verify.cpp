// Message verification on outside text (an address, a Base64 signature and a
// message someone pasted): no crash; a fixed key's own signature of the
// message verifies; the result follows the address first, then the Base64
// decoding; and only a key-hash address can verify.
#include <addresstype.h>
#include <chainparams.h>
#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <string>
#include <variant>
#include <vector>

#include "fuzz.h"

namespace {
// Never destroyed: the secure pool behind the key may go first at exit.
CKey* g_key{nullptr};
std::string g_address;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (secp256k1_context_sign == nullptr) InitSigningContext();
    SelectParams(ChainType::MAIN);
    const std::vector<unsigned char> secret(32, 0x3a);
    g_key = new CKey;
    g_key->Set(secret.begin(), secret.end(), /*fCompressedIn=*/true);
    g_address = EncodeDestination(PKHash{g_key->GetPubKey()});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_address.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    FuzzInput in{data, size};
    const bool own_address = in.Bool();
    const int signature_kind = in.IntegralInRange<int>(0, 2);
    const std::string address = own_address ? g_address : in.String(100);
    const std::string message = in.String(1000);

    std::string own_signature;
    Assert(MessageSign(*g_key, message, own_signature));
    std::string signature;
    switch (signature_kind) {
    case 0: signature = own_signature; break;
    case 1: {
        // The real signature with one bit flipped.
        auto bytes = *DecodeBase64(own_signature);
        const size_t at = in.IntegralInRange<size_t>(0, bytes.size() - 1);
        bytes[at] ^= static_cast<unsigned char>(1u << in.IntegralInRange<int>(0, 7));
        signature = EncodeBase64(bytes);
        break;
    }
    default: signature = in.RemainingString(); break;
    }

    const MessageVerifyResult res = MessageVerify(address, signature, message);
    const CTxDestination dest = DecodeDestination(address);
    if (!IsValidDestination(dest)) {
        Assert(res == MessageVerifyResult::BAD_ADDRESS);
    } else if (!std::holds_alternative<PKHash>(dest)) {
        Assert(res == MessageVerifyResult::ADDRESS_WITHOUT_KEY);
    } else {
        Assert((res == MessageVerifyResult::BAD_SIGNATURE_ENCODING) == !DecodeBase64(signature).has_value());
    }
    if (address == g_address && signature == own_signature) Assert(res == MessageVerifyResult::OK);
    return 0;
}
