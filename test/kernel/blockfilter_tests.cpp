/*
 * Exercises compact block filters at three levels: the Golomb-Rice bit coder, the coded set built
 * on it, and the block filter that picks scripts out of a block and its undo data. Expected bytes
 * come from a fixture or are worked out by hand, so encoding is checked against fixed values as
 * well as by round trip. Decoding is then driven with damaged input, where ThrownText turns an
 * exception into text that can be compared. No state is shared between the tests; each builds its
 * own keys and elements.
 */
#include <blockfilter.h>

#include <crypto/common.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>
#include <undo.h>
#include <util/strencodings.h>
#include <vectorwriter.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <fstream>
#include <ios>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Returns an empty string when fn throws nothing, so a caller can treat empty text as success. The
// message is copied into the result before the exception object goes away. Only types derived from
// std::exception are turned into text; anything else passes through to the test framework.
std::string ThrownText(const auto& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The two SipHash keys are the first 16 bytes of the block hash, read as two little-endian 64-bit
// numbers: bytes 0 to 7, then bytes 8 to 15. Swapping them or changing the byte order would alter
// every hashed element, and the fixture comparison would fail.
GCSFilter::Params BasicParams(const uint256& block_hash)
{
    return {ReadLE64(block_hash.begin()), ReadLE64(block_hash.begin() + 8), BASIC_FILTER_P, BASIC_FILTER_M};
}

// Fixture written by an independent Python encoder: keys from a block hash,
// 300 elements, the expected encoding and its double SHA-256.
TEST(BlockFilterTests, EncodingMatchesIndependentEncoder)
{
    std::ifstream in{std::string{VELTRIX_TEST_DATA_DIR} + "/blockfilter/gcs_basic.txt"};
    ASSERT_TRUE(in);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 303u);
    uint256 block_hash;
    const Bytes hash_bytes = testlib::FromHex(lines[0]);
    // Bytes are copied in file order with no reversal, unlike the usual display form of a hash.
    // The copy is sized by the decoded line, which therefore must not exceed 32 bytes.
    std::copy(hash_bytes.begin(), hash_bytes.end(), block_hash.begin());
    GCSFilter::ElementSet elements;
    // The set drops duplicates, so a repeated fixture line would show up as a count below 300 in
    // the GetN check.
    for (size_t i = 1; i <= 300; ++i) elements.insert(testlib::FromHex(lines[i]));
    ASSERT_EQ(lines[301].substr(0, 7), "filter ");
    const Bytes expected = testlib::FromHex(lines[301].substr(7));

    const GCSFilter built{BasicParams(block_hash), elements};
    EXPECT_EQ(built.GetN(), 300u);
    EXPECT_EQ(built.GetEncoded(), expected);

    // This goes the other way from the check above: the filter starts from the stored bytes, and
    // the decode check is left on so that all 300 entries are read through.
    const BlockFilter filter{BlockFilterType::BASIC, block_hash, expected, /*skip_decode_check=*/false};
    EXPECT_EQ(filter.GetHash().GetHex(), uint256{testlib::FromHex(lines[302].substr(5))}.GetHex());
    uint256 prev;
    prev.begin()[0] = 1;
    const uint256 filter_hash = filter.GetHash();
    // The order of the two hashes matters: the filter's own hash comes first, then the previous
    // header. A nonzero prev makes a swapped or dropped argument visible.
    EXPECT_EQ(filter.ComputeHeader(prev), Hash(filter_hash, prev));

    for (const auto& e : elements) EXPECT_TRUE(filter.GetFilter().Match(e));
    EXPECT_TRUE(filter.GetFilter().MatchAny(elements));
    // Random non-members: at 1/784931 per query, 200 of them all miss.
    GCSFilter::ElementSet others;
    // The middle byte runs from 0 to 199, giving 200 distinct elements. The keys are fixed by the
    // fixture, so the outcome is the same on each run; the odds only explain why no false positive
    // was to be expected, about 200/784931 or 0.03% for the whole set.
    for (int i = 0; i < 200; ++i) others.insert(Bytes{'x', static_cast<unsigned char>(i), 'y'});
    EXPECT_FALSE(filter.GetFilter().MatchAny(others));
    EXPECT_FALSE(filter.GetFilter().MatchAny({}));
    GCSFilter::ElementSet mixed = others;
    // One member among 201 queries has to be found, which fails if the search gives up after the
    // first miss.
    mixed.insert(*elements.begin());
    EXPECT_TRUE(filter.GetFilter().MatchAny(mixed));
}

TEST(BlockFilterTests, EmptyFilterAndCompactSizeCount)
{
    const GCSFilter empty{};
    EXPECT_EQ(empty.GetEncoded(), Bytes{0x00});
    EXPECT_EQ(GCSFilter(GCSFilter::Params{1, 2, 19, 784931}, GCSFilter::ElementSet{}).GetEncoded(), Bytes{0x00});
    EXPECT_FALSE(empty.Match(Bytes{1, 2, 3}));
    EXPECT_FALSE(empty.MatchAny({Bytes{1}}));
    const BlockFilter bf{BlockFilterType::BASIC, uint256{}, Bytes{0x00}, false};
    EXPECT_EQ(bf.GetHash(), Hash(Bytes{0x00}));

    GCSFilter::ElementSet many;
    // 253 is the smallest count that no longer fits a one-byte CompactSize. It is written as the
    // marker 0xFD and then two little-endian bytes, FD 00, which gives the three bytes checked
    // below.
    for (int i = 0; i < 253; ++i) many.insert(Bytes{static_cast<unsigned char>(i), 7});
    const GCSFilter f253{GCSFilter::Params{5, 6, 19, 784931}, many};
    ASSERT_GE(f253.GetEncoded().size(), 3u);
    EXPECT_EQ(Bytes(f253.GetEncoded().begin(), f253.GetEncoded().begin() + 3), (Bytes{0xFD, 0xFD, 0x00}));
    // Decoding the same bytes gives the same count back.
    EXPECT_EQ(GCSFilter(f253.GetParams(), f253.GetEncoded(), false).GetN(), 253u);
}

TEST(BlockFilterTests, GolombRiceBits)
{
    Bytes out;
    {
        // The inner scope ends the writer's life before out is read. Only 4 + 19 = 23 bits are
        // written, so the last byte is part-filled and has to reach out by the time the scope
        // closes.
        VectorWriter stream{out, 0};
        BitStreamWriter writer{stream};
        GolombRiceEncode(writer, 19, (uint64_t{1} << 19) * 3 + 5);
    }
    // 1110, then 5 in 19 bits, padded with zero bits: 1110 0000 0000 0000 0000 1010.
    EXPECT_EQ(out, (Bytes{0xE0, 0x00, 0x0A}));
    SpanReader reader{out};
    BitStreamReader bits{reader};
    EXPECT_EQ(GolombRiceDecode(bits, 19), (uint64_t{1} << 19) * 3 + 5);
}

TEST(BlockFilterTests, EqualHashesGiveZeroDelta)
{
    // With M = 1 and two elements the range is [0, 2): find two elements in
    // the same half, which therefore hash to the same value.
    const GCSFilter::Params params{11, 22, 19, 1};
    // Scaling a 64-bit hash to a range of 2 leaves just its top bit, so this lambda predicts the
    // value the filter stores for an element. It must use the same keys, 11 and 22, as params.
    auto top_bit = [&](const Bytes& e) { return CSipHasher(11, 22).Write(e).Finalize() >> 63; };
    const Bytes a{0};
    // Starting at 1 keeps b different from a, so the set holds two elements even though they hash
    // alike. The filter must then count 2 and not merge equal hashes.
    Bytes b{1};
    while (top_bit(b) != top_bit(a)) ++b[0];
    const GCSFilter f{params, GCSFilter::ElementSet{a, b}};
    EXPECT_EQ(f.GetN(), 2u);
    // Count 2, the first value (0 or 1) in 20 bits, then delta 0: a zero bit
    // and 19 zero bits.
    const Bytes expected = top_bit(a) ? Bytes{0x02, 0x00, 0x00, 0x10, 0x00, 0x00} : Bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(f.GetEncoded(), expected);
    EXPECT_TRUE(f.Match(a));
    EXPECT_TRUE(f.Match(b));
}

TEST(BlockFilterTests, DecodeErrors)
{
    const GCSFilter::Params params{1, 2, 19, 784931};
    GCSFilter::ElementSet elements{Bytes{1}, Bytes{2}, Bytes{3}};
    const Bytes good = GCSFilter(params, elements).GetEncoded();

    Bytes excess = good;
    excess.push_back(0);
    Bytes truncated = good;
    truncated.pop_back();
    Bytes dirty_tail = good;
    dirty_tail.back() |= 0x01; // 3 * 20 = 60 bits: the last 4 bits are padding

    // error is the expected start of the message, and an empty one means that construction must
    // succeed. With skip set only the element count is examined: excess and truncated data pass,
    // but a missing or malformed count still fails. In the last two rows, 5 is spelled in three
    // bytes where one would do, and FE 01 00 00 02 reads as 33554433, one above the 0x02000000
    // limit.
    struct Case { Bytes bytes; bool skip; std::string error; };
    const std::vector<Case> cases{
        {good, false, ""},
        {dirty_tail, false, ""},
        {excess, false, "encoded_filter contains excess data"},
        {excess, true, ""},
        {truncated, false, "SpanReader::read(): end of data"},
        {truncated, true, ""},
        {Bytes{}, true, "SpanReader::read(): end of data"},
        {Bytes{0xFD, 0x05, 0x00}, true, "non-canonical ReadCompactSize()"},
        {Bytes{0xFE, 0x01, 0x00, 0x00, 0x02}, true, "ReadCompactSize(): size too large"},
    };
    for (const auto& c : cases) {
        // libstdc++ appends ": iostream error" to an ios_base::failure text.
        const std::string got = ThrownText([&] { GCSFilter(params, c.bytes, c.skip); });
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << HexStr(c.bytes) << " skip=" << c.skip;
        // The prefix check alone cannot fail when c.error is empty, since a zero-length prefix
        // equals anything. This second check catches an unexpected exception in those rows.
        EXPECT_EQ(got.empty(), c.error.empty()) << got;
    }
    EXPECT_EQ(ThrownText([] { BlockFilter(BlockFilterType::INVALID, uint256{}, Bytes{0}, false); }), "unknown filter_type");
}

TEST(BlockFilterTests, BasicFilterElementsOfABlock)
{
    CBlock block;
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vout = {CTxOut{50, CScript{} << OP_1}, CTxOut{0, CScript{} << OP_RETURN << Bytes{1, 2}}, CTxOut{1, CScript{}}};
    CMutableTransaction spend;
    spend.vin.resize(2);
    spend.vin[0].prevout = COutPoint{Txid::FromUint256(uint256{Bytes(32, 1)}), 0};
    spend.vin[1].prevout = COutPoint{Txid::FromUint256(uint256{Bytes(32, 1)}), 1};
    spend.vout = {CTxOut{5, CScript{} << OP_1}, CTxOut{6, CScript{} << OP_2}};
    block.vtx = {std::make_shared<const CTransaction>(coinbase), std::make_shared<const CTransaction>(spend)};

    CBlockUndo undo;
    // One undo entry serves two transactions because the coinbase spends nothing and has none.
    undo.vtxundo.resize(1);
    // A spent OP_RETURN-led script is kept (only new outputs are tested for
    // it); an empty one is not; OP_2 repeats an output script.
    undo.vtxundo[0].vprevout = {Coin{CTxOut{7, CScript{} << OP_RETURN << OP_3}, 1, false},
                                Coin{CTxOut{8, CScript{}}, 1, false}, Coin{CTxOut{9, CScript{} << OP_2}, 1, false}};
    const BlockFilter filter{BlockFilterType::BASIC, block, undo};
    EXPECT_EQ(filter.GetBlockHash(), block.GetHash());
    // Eight scripts go in: five outputs and three spent coins. The new OP_RETURN output and the
    // two empty scripts drop out, and of the five left OP_1 and OP_2 each occur twice, which
    // leaves three.
    EXPECT_EQ(filter.GetFilter().GetN(), 3u); // OP_1, OP_2, OP_RETURN OP_3
    auto bytes = [](const CScript& s) { return Bytes(s.begin(), s.end()); };
    EXPECT_TRUE(filter.GetFilter().Match(bytes(CScript{} << OP_1)));
    EXPECT_TRUE(filter.GetFilter().Match(bytes(CScript{} << OP_2)));
    EXPECT_TRUE(filter.GetFilter().Match(bytes(CScript{} << OP_RETURN << OP_3)));
    EXPECT_FALSE(filter.GetFilter().Match(bytes(CScript{} << OP_RETURN << Bytes{1, 2})));

    // An all-OP_RETURN block that spends nothing has the empty filter.
    CBlock bare;
    // Changing coinbase here does not touch the first block, whose transactions were constructed
    // from it earlier.
    coinbase.vout = {CTxOut{0, CScript{} << OP_RETURN}, CTxOut{0, CScript{}}};
    bare.vtx = {std::make_shared<const CTransaction>(coinbase)};
    const BlockFilter empty{BlockFilterType::BASIC, bare, CBlockUndo{}};
    EXPECT_EQ(empty.GetEncodedFilter(), Bytes{0x00});

    DataStream ser;
    ser << filter;
    // One byte of type, 32 of block hash, one of length and then the encoding. A single length
    // byte is enough because three elements encode to far fewer than 253 bytes.
    EXPECT_EQ(ser.size(), 1 + 32 + 1 + filter.GetEncodedFilter().size());
    EXPECT_EQ(static_cast<uint8_t>(ser[0]), 0);
}

TEST(BlockFilterTests, TypeNames)
{
    EXPECT_EQ(BlockFilterTypeName(BlockFilterType::BASIC), "basic");
    EXPECT_EQ(BlockFilterTypeName(static_cast<BlockFilterType>(1)), "");
    BlockFilterType type = BlockFilterType::INVALID;
    EXPECT_TRUE(BlockFilterTypeByName("basic", type));
    EXPECT_EQ(type, BlockFilterType::BASIC);
    // Lookup is exact: case, trailing space and numeric forms are all refused, and on failure the
    // output argument must keep its former value.
    for (const char* bad : {"Basic", "basic ", "", "1"}) {
        BlockFilterType untouched = BlockFilterType::INVALID;
        EXPECT_FALSE(BlockFilterTypeByName(bad, untouched)) << bad;
        EXPECT_EQ(untouched, BlockFilterType::INVALID);
    }
    EXPECT_EQ(AllBlockFilterTypes(), std::set<BlockFilterType>{BlockFilterType::BASIC});
    EXPECT_EQ(ListBlockFilterTypes(), "basic");
}

} // namespace
