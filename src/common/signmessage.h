// Signing text messages with the key behind a key-hash address, and checking
// them: a 65-byte compact recoverable signature over MessageHash, shown as
// Base64. Every failure is a result value; nothing throws or logs. The RPC
// commands, the wallet and the GUI word their own messages from the codes.
// Any thread (verification reads the selected chain parameters).
#ifndef VELTRIX_COMMON_SIGNMESSAGE_H
#define VELTRIX_COMMON_SIGNMESSAGE_H

#include <uint256.h>

#include <string>

class CKey;

enum class MessageVerifyResult {
    // The address does not decode to a destination with an address.
    BAD_ADDRESS,
    // The destination is not a key hash.
    ADDRESS_WITHOUT_KEY,
    // The signature is not Base64.
    BAD_SIGNATURE_ENCODING,
    // No key recovers from the signature and the message.
    KEY_NOT_RECOVERED,
    // A key recovered, but not the address's.
    NOT_SIGNED_BY_ADDRESS,
    OK,
};

enum class SigningResult {
    OK,
    NO_PRIVATE_KEY,
    SIGN_FAILED,
};

MessageVerifyResult MessageVerify(const std::string& address, const std::string& signature, const std::string& message);

// False (signature untouched) when the key cannot sign.
bool MessageSign(const CKey& privkey, const std::string& message, std::string& signature);

// Double SHA-256 of the signing prefix and the message, each with its
// CompactSize length.
uint256 MessageHash(const std::string& message);

std::string SigningResultString(SigningResult res);

#endif // VELTRIX_COMMON_SIGNMESSAGE_H
