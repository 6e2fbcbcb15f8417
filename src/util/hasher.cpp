#include <util/hasher.h>

#include <random.h>

namespace {

// Each key comes from its own freshly made context, used for that one draw.
uint64_t FreshKey() { return FastRandomContext().Rand64(); }

// The reproducible outpoint keys: the first two SHA-512 initial hash words,
// chosen only for being arbitrary and fixed.
constexpr uint64_t DETERMINISTIC_K0 = 0x6a09e667f3bcc908ULL;
constexpr uint64_t DETERMINISTIC_K1 = 0xbb67ae8584caa73bULL;

} // namespace

SaltedUint256Hasher::SaltedUint256Hasher() : m_hasher{FreshKey(), FreshKey()} {}

SaltedTxidHasher::SaltedTxidHasher() : m_hasher{FreshKey(), FreshKey()} {}

SaltedWtxidHasher::SaltedWtxidHasher() : m_hasher{FreshKey(), FreshKey()} {}

SaltedOutpointHasher::SaltedOutpointHasher(bool deterministic)
    : m_hasher{deterministic ? DETERMINISTIC_K0 : FreshKey(), deterministic ? DETERMINISTIC_K1 : FreshKey()}
{
}

SaltedSipHasher::SaltedSipHasher() : m_k0{FreshKey()}, m_k1{FreshKey()} {}

size_t SaltedSipHasher::operator()(std::span<const unsigned char> data) const
{
    return CSipHasher(m_k0, m_k1).Write(data).Finalize();
}

ByteVectorHash::ByteVectorHash() : m_k0{FreshKey()}, m_k1{FreshKey()} {}

size_t ByteVectorHash::operator()(const std::vector<unsigned char>& input) const
{
    return CSipHasher(m_k0, m_k1).Write(input).Finalize();
}
