/*
 * Builds, decodes and queries Golomb-coded sets and wraps them as per-block filters. Building
 * hashes the elements into [0, m_F), sorts the values and writes their differences; a query hashes
 * its elements the same way and merges them with the decoded stream, so both sides need identical
 * Params. BlockFilter takes the hash keys from its block's hash and the elements from the block's
 * scripts. The name helpers share one table, and a new filter type needs an entry there as well as
 * a case in BuildParams.
 */
#include <blockfilter.h>

#include <crypto/common.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>
#include <undo.h>
#include <util/check.h>
#include <vectorwriter.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace {

const std::map<BlockFilterType, std::string> g_filter_type_names = {
    {BlockFilterType::BASIC, "basic"},
};

// High 64 bits of the 128-bit product: a value in [0, n) without a division.
uint64_t MapIntoRange(uint64_t x, uint64_t n)
{
    // Scales x by n / 2^64: x = 2^63 with n = 10 gives 5. The widening to 128 bits must happen
    // before the multiplication, or the high half would be lost.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
}

} // namespace

// An empty set still has an encoding: the single byte 0, its element count.
GCSFilter::GCSFilter(const Params& params) : m_params(params), m_N(0), m_F(0), m_encoded{0}
{
}

GCSFilter::GCSFilter(const Params& params, std::vector<unsigned char> encoded_filter, bool skip_decode_check)
    : m_params(params), m_encoded(std::move(encoded_filter))
{
    // Reads the member, because the parameter has already been moved from.
    SpanReader stream{m_encoded};
    const uint64_t N = ReadCompactSize(stream);
    m_N = static_cast<uint32_t>(N);
    m_F = static_cast<uint64_t>(m_N) * static_cast<uint64_t>(m_params.m_M);
    // With the check skipped, a truncated stream surfaces only when a match decodes that far.
    if (skip_decode_check) return;

    BitStreamReader bitreader{stream};
    // The decoded values are dropped; the pass only proves that m_N codes can be read.
    for (uint64_t i = 0; i < m_N; ++i) GolombRiceDecode(bitreader, m_params.m_P);
    if (!stream.empty()) throw std::ios_base::failure("encoded_filter contains excess data");
}

GCSFilter::GCSFilter(const Params& params, const ElementSet& elements) : m_params(params)
{
    const size_t N = elements.size();
    // Keeps the cast exact and the product below it within 64 bits, as both factors are under
    // 2^32.
    if (N >= (uint64_t{1} << 32)) throw std::invalid_argument("N must be <2^32");
    m_N = static_cast<uint32_t>(N);
    m_F = static_cast<uint64_t>(m_N) * static_cast<uint64_t>(m_params.m_M);

    VectorWriter stream{m_encoded, 0};
    WriteCompactSize(stream, m_N);
    if (elements.empty()) return;

    BitStreamWriter bitwriter{stream};
    uint64_t last = 0;
    // Sorted order keeps each difference non-negative. Values 5, 5, 12 are written as 5, 0, 7; the
    // 0 must stay, because the reader expects exactly m_N codes.
    for (const uint64_t value : BuildHashedSet(elements)) {
        GolombRiceEncode(bitwriter, m_params.m_P, value - last);
        last = value;
    }
    // Writes out the last, partly filled byte, without which the final code could be cut short.
    bitwriter.Flush();
}

uint64_t GCSFilter::HashToRange(const Element& element) const
{
    const uint64_t hash = CSipHasher(m_params.m_siphash_k0, m_params.m_siphash_k1).Write(element).Finalize();
    return MapIntoRange(hash, m_F);
}

// Equal hashes of different elements are kept, so the result has as many entries as elements.
std::vector<uint64_t> GCSFilter::BuildHashedSet(const ElementSet& elements) const
{
    std::vector<uint64_t> hashed;
    hashed.reserve(elements.size());
    for (const Element& element : elements) hashed.push_back(HashToRange(element));
    std::sort(hashed.begin(), hashed.end());
    return hashed;
}

// The queries must be in ascending order, since neither side ever steps back. With stored values
// 5, 9, 20 and queries 7, 20, the 7 is passed over at 9 and the 20 matches at 20.
bool GCSFilter::MatchInternal(const uint64_t* sorted_queries, size_t count) const
{
    SpanReader stream{m_encoded};
    const uint64_t N = ReadCompactSize(stream);
    Assert(N == m_N);

    BitStreamReader bitreader{stream};
    uint64_t value = 0;
    size_t i = 0;
    for (uint32_t n = 0; n < m_N; ++n) {
        value += GolombRiceDecode(bitreader, m_params.m_P);
        while (i < count && sorted_queries[i] < value) ++i;
        // No query is left that a later, larger value could equal. This also ends an empty query
        // before its pointer is read.
        if (i == count) return false;
        if (sorted_queries[i] == value) return true;
    }
    return false;
}

bool GCSFilter::Match(const Element& element) const
{
    const uint64_t query = HashToRange(element);
    return MatchInternal(&query, 1);
}

bool GCSFilter::MatchAny(const ElementSet& elements) const
{
    const std::vector<uint64_t> queries = BuildHashedSet(elements);
    return MatchInternal(queries.data(), queries.size());
}

const std::string& BlockFilterTypeName(BlockFilterType filter_type)
{
    // Static because the function returns a reference, which must outlive the call.
    static const std::string unknown;
    const auto it = g_filter_type_names.find(filter_type);
    return it != g_filter_type_names.end() ? it->second : unknown;
}

bool BlockFilterTypeByName(const std::string& name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : g_filter_type_names) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

const std::set<BlockFilterType>& AllBlockFilterTypes()
{
    // Built on the first call; the language makes that initialisation happen once even with
    // concurrent callers.
    static const std::set<BlockFilterType> types = [] {
        std::set<BlockFilterType> all;
        for (const auto& entry : g_filter_type_names) all.insert(entry.first);
        return all;
    }();
    return types;
}

const std::string& ListBlockFilterTypes()
{
    static const std::string list = [] {
        std::string names;
        for (const auto& entry : g_filter_type_names) {
            if (!names.empty()) names += ", ";
            names += entry.second;
        }
        return names;
    }();
    return list;
}

static GCSFilter::ElementSet BasicFilterElements(const CBlock& block, const CBlockUndo& block_undo)
{
    GCSFilter::ElementSet elements;
    for (const auto& tx : block.vtx) {
        for (const CTxOut& txout : tx->vout) {
            const CScript& script = txout.scriptPubKey;
            // Outputs starting with OP_RETURN can never be spent, so they are left out. The set
            // also merges scripts that occur repeatedly.
            if (script.empty() || script[0] == OP_RETURN) continue;
            elements.emplace(script.begin(), script.end());
        }
    }
    // Spent scripts come from the undo data, since an input names only the output it spends and
    // not its script.
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        for (const Coin& prevout : tx_undo.vprevout) {
            const CScript& script = prevout.out.scriptPubKey;
            if (script.empty()) continue;
            elements.emplace(script.begin(), script.end());
        }
    }
    return elements;
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter,
                         bool skip_decode_check)
    : m_filter_type(filter_type), m_block_hash(block_hash)
{
    GCSFilter::Params params;
    // BuildParams reads m_filter_type and m_block_hash, so both are set in the initialiser list.
    if (!BuildParams(params)) throw std::invalid_argument("unknown filter_type");
    m_filter = GCSFilter(params, std::move(filter), skip_decode_check);
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo)
    : m_filter_type(filter_type), m_block_hash(block.GetHash())
{
    GCSFilter::Params params;
    if (!BuildParams(params)) throw std::invalid_argument("unknown filter_type");
    m_filter = GCSFilter(params, BasicFilterElements(block, block_undo));
}

bool BlockFilter::BuildParams(GCSFilter::Params& params) const
{
    switch (m_filter_type) {
    case BlockFilterType::BASIC:
        // Keys taken from the block hash make the same script hash differently in each block, and
        // let anyone who knows the hash query the filter.
        params.m_siphash_k0 = ReadLE64(m_block_hash.begin());
        params.m_siphash_k1 = ReadLE64(m_block_hash.begin() + 8);
        params.m_P = BASIC_FILTER_P;
        params.m_M = BASIC_FILTER_M;
        return true;
    case BlockFilterType::INVALID:
        return false;
    }
    // Reached for a value outside the enumerators, such as one cast from a raw byte.
    return false;
}

uint256 BlockFilter::GetHash() const
{
    return Hash(GetEncodedFilter());
}

// Each header commits to the previous one, and so to the whole run of filters before it; the
// argument order is part of the result.
uint256 BlockFilter::ComputeHeader(const uint256& prev_header) const
{
    return Hash(GetHash(), prev_header);
}
