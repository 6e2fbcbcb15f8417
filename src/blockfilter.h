// Compact block filters: the Golomb-coded set (GCSFilter) and the BIP158
// "basic" filter of a block with its BIP157 filter hash and header.
//
// GCSFilter is an immutable probabilistic set of byte strings. Its encoded
// form is a compact-size element count followed by a Golomb-Rice bit stream
// of the sorted hashed values' deltas; that form is what the filter index
// stores and what peers, REST and RPC receive. Matching walks the stream once
// without decoding it into memory.
//
// Thread-safety: filters are values; const members may run concurrently. The
// type tables are read-only after static initialisation.
#ifndef VELTRIX_BLOCKFILTER_H
#define VELTRIX_BLOCKFILTER_H

#include <serialize.h>
#include <uint256.h>
#include <util/hasher.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

class CBlock;
class CBlockUndo;

class GCSFilter
{
public:
    using Element = std::vector<unsigned char>;
    using ElementSet = std::unordered_set<Element, ByteVectorHash>;

    struct Params {
        uint64_t m_siphash_k0;
        uint64_t m_siphash_k1;
        uint8_t m_P; // low bits of each delta written verbatim
        uint32_t m_M; // inverse false-positive rate

        Params(uint64_t siphash_k0 = 0, uint64_t siphash_k1 = 0, uint8_t P = 0, uint32_t M = 1)
            : m_siphash_k0(siphash_k0), m_siphash_k1(siphash_k1), m_P(P), m_M(M)
        {}
    };

private:
    Params m_params;
    uint32_t m_N; // number of elements
    uint64_t m_F; // range of hashed values, m_N * m_M
    std::vector<unsigned char> m_encoded;

    uint64_t HashToRange(const Element& element) const;
    std::vector<uint64_t> BuildHashedSet(const ElementSet& elements) const;
    // Merges the sorted queries with the encoded stream.
    bool MatchInternal(const uint64_t* sorted_queries, size_t count) const;

public:
    explicit GCSFilter(const Params& params = Params());
    // Decodes encoded_filter. Throws std::ios_base::failure on a bad count,
    // and, unless skip_decode_check, on a stream too short or too long.
    GCSFilter(const Params& params, std::vector<unsigned char> encoded_filter, bool skip_decode_check);
    // Throws std::invalid_argument for 2^32 or more elements.
    GCSFilter(const Params& params, const ElementSet& elements);

    uint32_t GetN() const { return m_N; }
    const Params& GetParams() const { return m_params; }
    const std::vector<unsigned char>& GetEncoded() const { return m_encoded; }

    // True when element may be in the set; false positives at rate 1/M.
    bool Match(const Element& element) const;
    // True when any element of the query may be in the set.
    bool MatchAny(const ElementSet& elements) const;
};

constexpr uint8_t BASIC_FILTER_P = 19;
constexpr uint32_t BASIC_FILTER_M = 784931;

enum class BlockFilterType : uint8_t {
    BASIC = 0,
    INVALID = 255,
};

// The type's name; an empty text for an unknown type.
const std::string& BlockFilterTypeName(BlockFilterType filter_type);
// Exact, case-sensitive match of a name; filter_type is untouched on failure.
bool BlockFilterTypeByName(const std::string& name, BlockFilterType& filter_type);
const std::set<BlockFilterType>& AllBlockFilterTypes();
// All names in ascending type order, separated by ", ".
const std::string& ListBlockFilterTypes();

// A filter tied to one block.
class BlockFilter
{
    BlockFilterType m_filter_type = BlockFilterType::INVALID;
    uint256 m_block_hash;
    GCSFilter m_filter;

    bool BuildParams(GCSFilter::Params& params) const;

public:
    BlockFilter() = default;
    // Throws std::invalid_argument "unknown filter_type" for an unknown type,
    // std::ios_base::failure for bad bytes (see GCSFilter).
    BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter,
                bool skip_decode_check);
    // Builds the filter of block from its outputs and the coins it spends.
    BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo);

    BlockFilterType GetFilterType() const { return m_filter_type; }
    const uint256& GetBlockHash() const { return m_block_hash; }
    const GCSFilter& GetFilter() const { return m_filter; }
    const std::vector<unsigned char>& GetEncodedFilter() const { return m_filter.GetEncoded(); }

    // Double SHA-256 of the encoded filter.
    uint256 GetHash() const;
    // Double SHA-256 of the filter hash followed by prev_header.
    uint256 ComputeHeader(const uint256& prev_header) const;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << static_cast<uint8_t>(m_filter_type) << m_block_hash << m_filter.GetEncoded();
    }
};

#endif // VELTRIX_BLOCKFILTER_H
