/*
 * Extracts a pseudo-random key once, then expands it into a separate 32-byte output for each info
 * string.
 */
#include <crypto/hkdf_sha256_32.h>

#include <crypto/hmac_sha256.h>
#include <support/cleanse.h>
#include <util/check.h>

namespace {
const unsigned char* UC(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
} // namespace

CHKDF_SHA256_32::CHKDF_SHA256_32(const unsigned char* ikm, size_t ikmlen, const std::string& salt)
{
    // The salt is the HMAC key and the input key material is the message, not the reverse.
    CHMAC_SHA256(UC(salt), salt.size()).Write(ikm, ikmlen).Finalize(m_prk);
}

CHKDF_SHA256_32::~CHKDF_SHA256_32() { MemoryCleanse(m_prk, sizeof(m_prk)); }

void CHKDF_SHA256_32::Expand32(const std::string& info, unsigned char hash[OUTPUT_SIZE])
{
    Assert(info.size() <= 128);
    // Block number 1, which follows the info string.
    static constexpr unsigned char COUNTER[1] = {0x01};
    CHMAC_SHA256(m_prk, sizeof(m_prk)).Write(UC(info), info.size()).Write(COUNTER, 1).Finalize(hash);
}
