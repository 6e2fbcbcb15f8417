#include <common/signmessage.h>

#include <common/constants.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <variant>
#include <vector>

MessageVerifyResult MessageVerify(const std::string& address, const std::string& signature, const std::string& message)
{
    const CTxDestination destination = DecodeDestination(address);
    if (!IsValidDestination(destination)) return MessageVerifyResult::BAD_ADDRESS;
    if (!std::holds_alternative<PKHash>(destination)) return MessageVerifyResult::ADDRESS_WITHOUT_KEY;

    const auto signature_bytes = DecodeBase64(signature);
    if (!signature_bytes) return MessageVerifyResult::BAD_SIGNATURE_ENCODING;

    CPubKey pubkey;
    if (!pubkey.RecoverCompact(MessageHash(message), *signature_bytes)) {
        return MessageVerifyResult::KEY_NOT_RECOVERED;
    }
    if (!(PKHash(pubkey) == std::get<PKHash>(destination))) return MessageVerifyResult::NOT_SIGNED_BY_ADDRESS;
    return MessageVerifyResult::OK;
}

bool MessageSign(const CKey& privkey, const std::string& message, std::string& signature)
{
    std::vector<unsigned char> signature_bytes;
    if (!privkey.SignCompact(MessageHash(message), signature_bytes)) return false;
    signature = EncodeBase64(signature_bytes);
    return true;
}

uint256 MessageHash(const std::string& message)
{
    HashWriter hasher{};
    hasher << MessageSigningMagic << message;
    return hasher.GetHash();
}

std::string SigningResultString(const SigningResult res)
{
    switch (res) {
    case SigningResult::OK: return "No error";
    case SigningResult::NO_PRIVATE_KEY: return "Private key not available";
    case SigningResult::SIGN_FAILED: return "Sign failed";
    }
    Assert(false);
    return {};
}
