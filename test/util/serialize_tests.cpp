/*
 * Pins the byte format and the failure behaviour of the serialization layer, using an in-memory
 * stream and hex text. A value goes through TestStream's operator<< to Serialize, which calls back
 * into write, and the collected bytes are compared as hex; reading runs the other way from hex
 * through Unserialize and read. Failures are checked by their message, so a test can tell a short
 * stream from a refused value. The allocation tests share one global maximum, which has to be
 * reset before each measured read. Later tests build on the same stream for records, stream
 * parameters, bit-level reads and Golomb-Rice decoding, and the last one covers packing flags into
 * bytes.
 */
#include <serialize.h>
#include <util/bitpack.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

// A byte-vector stream: writes append, reads consume from the front and throw
// at the end without consuming anything.
class TestStream
{
public:
    // Holds everything written, including bytes already read; reading moves m_pos and erases
    // nothing. Tests also touch both fields directly, to append filler or to see how far a read
    // got.
    std::vector<std::byte> m_data;
    // Stays at or below m_data.size(), because read and ignore check before they advance. The
    // subtractions of the two therefore cannot wrap.
    size_t m_pos{0};

    TestStream() = default;
    explicit TestStream(std::string_view hex)
    {
        for (unsigned char c : testlib::FromHex(hex)) m_data.push_back(std::byte{c});
    }

    void write(std::span<const std::byte> src) { m_data.insert(m_data.end(), src.begin(), src.end()); }
    void read(std::span<std::byte> dst)
    {
        // Compares with what is left rather than adding dst.size() to m_pos, which could overflow
        // for a huge request. Throwing before the copy leaves both dst and m_pos as they were.
        if (dst.size() > m_data.size() - m_pos) throw std::ios_base::failure("TestStream::read(): end of data");
        // An empty span may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!dst.empty()) std::memcpy(dst.data(), m_data.data() + m_pos, dst.size());
        m_pos += dst.size();
    }
    void ignore(size_t n)
    {
        if (n > m_data.size() - m_pos) throw std::ios_base::failure("TestStream::ignore(): end of data");
        m_pos += n;
    }
    size_t remaining() const { return m_data.size() - m_pos; }
    std::string Hex() const { return testlib::ToHex(m_data); }

    template <typename T>
    TestStream& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
    // A forwarding reference lets a temporary wrapper such as VARINT(x) or Using<...>(x) be the
    // target of >>. The parameter has a name, so Unserialize receives an lvalue either way.
    template <typename T>
    TestStream& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }
};

std::string Repeat(std::string_view hex_byte, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += hex_byte;
    return out;
}

template <typename T>
std::string SerHex(const T& obj)
{
    TestStream s;
    s << obj;
    return s.Hex();
}

// Reads a T from hex and requires that every byte was used.
template <typename T>
T FromHexAll(std::string_view hex)
{
    TestStream s{hex};
    T out{};
    // Exceptions from a short or malformed stream pass through here, which is what lets
    // FailureText wrap a call to this function.
    s >> out;
    // A non-fatal check: leftover bytes fail the test, but the value is still returned for the
    // caller's own comparison.
    EXPECT_EQ(s.remaining(), 0U) << hex;
    return out;
}

// The text of the std::ios_base::failure that f throws, without the
// library's ": iostream error" suffix; "<none>" when nothing is thrown.
template <typename F>
std::string FailureText(F&& f)
{
    try {
        f();
    } catch (const std::ios_base::failure& e) {
        std::string text = e.what();
        constexpr std::string_view suffix = ": iostream error";
        if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
        return text;
    }
    return "<none>";
}

// Records the largest single allocation, in bytes, of the containers that use
// it, so tests can prove that forged counts do not reach the allocator.
size_t g_max_alloc_bytes = 0;
// Forwards to std::allocator and has no state of its own. The maximum is one global for every T,
// so it mixes containers unless a test sets it to 0 first.
template <typename T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    // Containers may rebind the allocator to another element type, which needs this conversion.
    template <typename U>
    CountingAllocator(const CountingAllocator<U>&) {}
    T* allocate(size_t n)
    {
        // Recorded before allocating, so a request counts even if the allocation then throws. The
        // unit is bytes in memory, not elements or serialized size.
        g_max_alloc_bytes = std::max(g_max_alloc_bytes, n * sizeof(T));
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, size_t n) { std::allocator<T>{}.deallocate(p, n); }
    friend bool operator==(const CountingAllocator&, const CountingAllocator&) { return true; }
};

} // namespace

TEST(SerializeTests, FixedWidthIntegersAreLittleEndian)
{
    EXPECT_EQ(SerHex(int8_t{-1}), "ff");
    EXPECT_EQ(SerHex(uint8_t{0x7f}), "7f");
    // In two's complement -2 is 0xfffe, and the low byte goes first: fe ff.
    EXPECT_EQ(SerHex(int16_t{-2}), "feff");
    EXPECT_EQ(SerHex(uint16_t{0x1234}), "3412");
    EXPECT_EQ(SerHex(int32_t{-1}), "ffffffff");
    EXPECT_EQ(SerHex(uint32_t{0x01020304}), "04030201");
    EXPECT_EQ(SerHex(int64_t{std::numeric_limits<int64_t>::min()}), "0000000000000080");
    EXPECT_EQ(SerHex(uint64_t{0x0102030405060708}), "0807060504030201");
    EXPECT_EQ(SerHex(true), "01");
    EXPECT_EQ(SerHex(false), "00");

    EXPECT_EQ(FromHexAll<int16_t>("feff"), -2);
    EXPECT_EQ(FromHexAll<uint32_t>("04030201"), 0x01020304U);
    EXPECT_EQ(FromHexAll<int64_t>("0000000000000080"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(FromHexAll<uint64_t>("0807060504030201"), 0x0102030405060708U);
    EXPECT_FALSE(FromHexAll<bool>("00"));
    // Reading a bool accepts a byte other than 1, although writing true gives 01.
    EXPECT_TRUE(FromHexAll<bool>("02"));

    // A short stream fails with the stream's own text.
    EXPECT_EQ(FailureText([] { FromHexAll<uint32_t>("010203"); }), "TestStream::read(): end of data");
}

TEST(SerializeTests, CompactSizeForms)
{
    struct Case {
        uint64_t n;
        std::string_view hex;
    };
    // The rows sit on both sides of each change of form: one byte up to 252, then a marker fd, fe
    // or ff followed by 2, 4 or 8 little-endian bytes. For example 253 no longer fits the single
    // byte and becomes fd fd 00.
    constexpr Case cases[] = {
        {0, "00"},
        {252, "fc"},
        {253, "fdfd00"},
        {0xFFFF, "fdffff"},
        {0x10000, "fe00000100"},
        {0xFFFFFFFF, "feffffffff"},
        {0x100000000, "ff0000000001000000"},
        {std::numeric_limits<uint64_t>::max(), "ffffffffffffffffff"},
    };
    for (const auto& c : cases) {
        TestStream s;
        WriteCompactSize(s, c.n);
        EXPECT_EQ(s.Hex(), c.hex) << c.n;
        EXPECT_EQ(GetSizeOfCompactSize(c.n), c.hex.size() / 2) << c.n;
        // The counting stream runs through the same writer, so its total has to agree with both
        // the real bytes and GetSizeOfCompactSize.
        SizeCounter counter;
        WriteCompactSize(counter, c.n);
        EXPECT_EQ(counter.size(), c.hex.size() / 2) << c.n;
        TestStream in{c.hex};
        // The range check is off because the table goes far beyond the limit of 0x02000000.
        EXPECT_EQ(ReadCompactSize(in, /*range_check=*/false), c.n);
        EXPECT_EQ(in.remaining(), 0U);
    }
}

TEST(SerializeTests, CompactSizeReadChecks)
{
    struct Case {
        std::string_view hex;
        bool range_check;
        std::string_view error; // empty: reads `value`
        uint64_t value;
    };
    // A value is non-canonical when a shorter form could hold it: fd fc 00 carries 252, which fits
    // one byte, and fe fe ff 00 00 carries 0xfffe, which fits the fd form.
    const Case cases[] = {
        {"fdfc00", false, "non-canonical ReadCompactSize()", 0},
        {"fefeff0000", false, "non-canonical ReadCompactSize()", 0},
        {"feffff0000", false, "non-canonical ReadCompactSize()", 0},
        {"ffffffffff00000000", false, "non-canonical ReadCompactSize()", 0},
        {"fdfd00", true, "", 253},
        {"fe00000100", true, "", 0x10000},
        {"ff0000000001000000", false, "", 0x100000000},
        // The limit itself is accepted; one more is refused only when checked.
        {"fe00000002", true, "", 0x02000000},
        {"fe01000002", true, "ReadCompactSize(): size too large", 0},
        {"fe01000002", false, "", 0x02000001},
        // Padded and too large: reported as non-canonical.
        {"ff0100000200000000", true, "non-canonical ReadCompactSize()", 0},
        {"fd01", true, "TestStream::read(): end of data", 0},
    };
    for (const auto& c : cases) {
        TestStream s{c.hex};
        if (c.error.empty()) {
            EXPECT_EQ(ReadCompactSize(s, c.range_check), c.value) << c.hex;
        } else {
            EXPECT_EQ(FailureText([&] { ReadCompactSize(s, c.range_check); }), c.error) << c.hex;
        }
    }
}

TEST(SerializeTests, VarIntForms)
{
    struct Case {
        uint64_t n;
        std::string_view hex;
    };
    // Groups of 7 bits, highest first, with the top bit set on all but the last byte. Each
    // continued group counts one more than its bits say, so no number has two encodings. 82 fe 7f
    // reads as 2 + 1 = 3, then 3 * 128 + 126 + 1 = 511, then 511 * 128 + 127 = 65535.
    constexpr Case cases[] = {
        {0, "00"},
        {127, "7f"},
        {128, "8000"},
        {255, "807f"},
        {16383, "fe7f"},
        {16384, "ff00"},
        {16511, "ff7f"},
        {16512, "808000"},
        {65535, "82fe7f"},
        {0x7FFFFFFF, "86fefefe7f"},
        {0xFFFFFFFF, "8efefefe7f"},
        {0x7FFFFFFFFFFFFFFF, "fefefefefefefefe7f"},
        {0xFFFFFFFFFFFFFFFF, "80fefefefefefefefe7f"},
    };
    for (const auto& c : cases) {
        TestStream s;
        WriteVarInt(s, c.n);
        EXPECT_EQ(s.Hex(), c.hex) << c.n;
        TestStream in{c.hex};
        EXPECT_EQ(ReadVarInt<uint64_t>(in), c.n);
        EXPECT_EQ(in.remaining(), 0U);
        if (c.n <= 0xFFFFFFFF) {
            const uint32_t n32 = static_cast<uint32_t>(c.n);
            EXPECT_EQ(SerHex(VARINT(n32)), c.hex);
            TestStream in32{c.hex};
            EXPECT_EQ(ReadVarInt<uint32_t>(in32), c.n);
        }
        // For values that fit int32_t the signed type must give the same bytes as the unsigned
        // one.
        if (c.n <= 0x7FFFFFFF) {
            TestStream out_signed;
            WriteVarInt(out_signed, static_cast<int32_t>(c.n));
            EXPECT_EQ(out_signed.Hex(), c.hex);
            TestStream in_signed{c.hex};
            EXPECT_EQ(ReadVarInt<int32_t>(in_signed), static_cast<int32_t>(c.n));
        }
    }
}

TEST(SerializeTests, VarIntOverflow)
{
    constexpr std::string_view too_large = "ReadVarInt(): size too large";
    // The three helpers differ only in the target type, which sets the largest value that may be
    // read.
    auto read32 = [](std::string_view hex) { return FailureText([&] { TestStream s{hex}; ReadVarInt<uint32_t>(s); }); };
    auto read64 = [](std::string_view hex) { return FailureText([&] { TestStream s{hex}; ReadVarInt<uint64_t>(s); }); };
    auto read_signed = [](std::string_view hex) { return FailureText([&] { TestStream s{hex}; ReadVarInt<int32_t>(s); }); };

    // This is 0xFFFFFFFF, the largest value that fits: 8e gives 15, and the next three groups give
    // 2047, 2^18 - 1 and 2^25 - 1. The last one makes (2^25 - 1) * 128 + 127 = 2^32 - 1.
    EXPECT_EQ(read32("8efefefe7f"), "<none>");
    EXPECT_EQ(read32("8ffefefe7f"), too_large);      // group too high before the shift
    // The bits alone still fit, but the continuation flag would add one to 0xFFFFFFFF and wrap to
    // 0.
    EXPECT_EQ(read32("8efefefeff"), too_large);      // a continuation at the maximum
    // Even with zero bits throughout, the first of six groups contributes 128^5 = 2^35.
    EXPECT_EQ(read32("808080808000"), too_large);    // six groups never fit
    EXPECT_EQ(read64("80fefefefefefefefe7f"), "<none>");
    EXPECT_EQ(read64("81fefefefefefefefe7f"), too_large);
    EXPECT_EQ(read64("80fefefefefefefefeff"), too_large);
    EXPECT_EQ(read_signed("86fefefe7f"), "<none>");
    // The leading group is one above that of 0x7FFFFFFF, so the read is refused although the value
    // would fit uint32_t.
    EXPECT_EQ(read_signed("87fefefe00"), too_large);
    EXPECT_EQ(read_signed("86fefefeff"), too_large);
    // The byte promises another group, so this fails as a short stream and not as an overflow.
    EXPECT_EQ(read32("80"), "TestStream::read(): end of data");
}

TEST(SerializeTests, BytesAndStrings)
{
    EXPECT_EQ(SerHex(std::vector<unsigned char>{}), "00");
    EXPECT_EQ(SerHex(std::vector<unsigned char>{1, 2, 3}), "03010203");
    EXPECT_EQ(SerHex(std::string("abc")), "03616263");
    // Ten hex digits cover the three-byte prefix for 253 and the first two content bytes.
    EXPECT_EQ(SerHex(std::vector<std::byte>(253, std::byte{0xaa})).substr(0, 10), "fdfd00aaaa");
    EXPECT_EQ(SerHex(prevector<36, unsigned char>(40, 0x51)), "28" + Repeat("51", 40));

    // Raw forms: no prefix.
    EXPECT_EQ(SerHex(std::array<unsigned char, 3>{1, 2, 3}), "010203");
    const unsigned char carray[2] = {0xde, 0xad};
    EXPECT_EQ(SerHex(carray), "dead");
    EXPECT_EQ(SerHex(std::span<const unsigned char>{carray}), "dead");
    uint256 h;
    h.data()[0] = 0x01;
    h.data()[31] = 0xff;
    // The 32 bytes go out in storage order: 01, thirty zero bytes, then ff.
    EXPECT_EQ(SerHex(h), "01" + std::string(60, '0') + "ff");

    EXPECT_EQ(FromHexAll<std::string>("03616263"), "abc");
    const std::vector<unsigned char> bytes{1, 2, 3, 4};
    // The extra parentheses keep the comma inside prevector<16, unsigned char> from splitting the
    // macro's arguments.
    EXPECT_EQ((FromHexAll<prevector<16, unsigned char>>("0401020304")), (prevector<16, unsigned char>(bytes.begin(), bytes.end())));
    EXPECT_EQ(FromHexAll<uint256>(SerHex(h)), h);

    // A string prefix above the limit is refused before anything is read.
    EXPECT_EQ(FailureText([] { FromHexAll<std::string>("fe01000002"); }), "ReadCompactSize(): size too large");
    EXPECT_EQ(FailureText([] { FromHexAll<std::string>("0461"); }), "TestStream::read(): end of data");
}

// Forged counts: the claim is 2^25 - 1 elements, the stream holds 3 bytes.
// Every read fails at the end of the data, and no allocation goes past one
// step of MAX_ALLOCATION_STEP bytes.
TEST(SerializeTests, ForgedCountsDoNotAllocateTheClaim)
{
    // The prefix decodes to 0x01ffffff = 33,554,431, one below the CompactSize limit, so the range
    // check lets it pass and the step-wise allocation is what gets tested.
    constexpr std::string_view forged = "feffffff01" "010203";
    const std::string end_of_data = "TestStream::read(): end of data";

    g_max_alloc_bytes = 0;
    std::vector<unsigned char, CountingAllocator<unsigned char>> bytes;
    EXPECT_EQ(FailureText([&] { TestStream s{forged}; s >> bytes; }), end_of_data);
    // Equality also proves that the counting allocator was really used; a mere upper bound would
    // pass with the counter still at 0.
    EXPECT_EQ(g_max_alloc_bytes, MAX_ALLOCATION_STEP);

    g_max_alloc_bytes = 0;
    std::vector<uint256, CountingAllocator<uint256>> hashes;
    EXPECT_EQ(FailureText([&] { TestStream s{forged}; s >> hashes; }), end_of_data);
    // 156,250 elements of 32 bytes make 5,000,000 bytes, so the step is measured in bytes and
    // larger elements mean fewer of them.
    EXPECT_EQ(g_max_alloc_bytes, 156'250 * sizeof(uint256));

    g_max_alloc_bytes = 0;
    std::vector<uint16_t, CountingAllocator<uint16_t>> positions;
    EXPECT_EQ(FailureText([&] { TestStream s{forged}; s >> Using<VectorFormatter<DifferentialFormatter>>(positions); }),
              end_of_data);
    // The step follows the element's size in memory: 2,500,000 indexes of 2 bytes, although each
    // takes a single byte in this stream.
    EXPECT_EQ(g_max_alloc_bytes, 2'500'000 * sizeof(uint16_t));

    prevector<36, unsigned char> script;
    EXPECT_EQ(FailureText([&] { TestStream s{forged}; s >> script; }), end_of_data);
    // This container does not go through CountingAllocator, so its own report of allocated memory
    // is checked instead.
    EXPECT_LE(script.allocated_memory(), MAX_ALLOCATION_STEP);
}

// A byte vector claiming 10,000,000 bytes over 6,000,000 fails after the first
// 5,000,000 are read; what it allocated stays within one step of what it read.
TEST(SerializeTests, ByteVectorGrowsInSteps)
{
    TestStream s;
    WriteCompactSize(s, 10'000'000);
    // Appends the filler after the prefix; m_pos is still 0, so the read below begins at the
    // count.
    s.m_data.resize(s.m_data.size() + 6'000'000, std::byte{0x5a});
    const size_t prefix = GetSizeOfCompactSize(10'000'000);

    g_max_alloc_bytes = 0;
    std::vector<unsigned char, CountingAllocator<unsigned char>> v;
    EXPECT_EQ(FailureText([&] { s >> v; }), "TestStream::read(): end of data");
    // The second step asks for 5,000,000 bytes with 1,000,000 left. TestStream consumes nothing on
    // failure, so the position shows exactly one completed step.
    EXPECT_EQ(s.m_pos, prefix + 5'000'000);
    // The bound leaves room for a second step that was allocated before its read failed.
    EXPECT_LE(g_max_alloc_bytes, 5'000'000 + MAX_ALLOCATION_STEP);

    // Contents that cross a step boundary come back whole.
    std::vector<unsigned char> big(MAX_ALLOCATION_STEP + 1);
    // Varying contents reveal a misplaced or missing step. The one byte past the boundary, at
    // index 5,000,000, is 0xc0, so it cannot pass for a zero left by resizing.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 31);
    // One element more than the 156,250 that fill a step; the marked byte is in the element past
    // the boundary.
    std::vector<uint256> hashes(156'251);
    hashes.back().data()[7] = 0x77;
    TestStream round;
    round << big << hashes;
    std::vector<unsigned char> big_back;
    std::vector<uint256> hashes_back;
    round >> big_back >> hashes_back;
    EXPECT_EQ(big_back, big);
    EXPECT_EQ(hashes_back, hashes);
    EXPECT_EQ(round.remaining(), 0U);
}

TEST(SerializeTests, ContainerRules)
{
    EXPECT_EQ(SerHex(std::vector<uint32_t>{1, 0x01020304}), "020100000004030201");
    // Count 2, then each string with its own length: 01 61 for "a" and 00 for the empty one.
    EXPECT_EQ(SerHex(std::vector<std::string>{"a", ""}), "02016100");
    // No count is written, because the type already fixes the length.
    EXPECT_EQ(SerHex(std::array<uint16_t, 2>{1, 2}), "01000200");
    EXPECT_EQ(SerHex(std::pair<uint8_t, std::string>{7, "x"}), "070178");
    EXPECT_EQ(SerHex(std::tuple<uint8_t, uint16_t, bool>{1, 2, true}), "01020001");

    // Maps and sets in ascending key order.
    EXPECT_EQ(SerHex(std::map<uint8_t, uint8_t>{{9, 1}, {3, 2}}), "0203020901");
    EXPECT_EQ(SerHex(std::set<uint16_t>{0x300, 0x10}), "0210000003");

    // A repeated key keeps its first value; the read goes on to the end.
    const auto m = FromHexAll<std::map<uint8_t, std::string>>("03" "010161" "010162" "020163");
    // The dropped value "b" still had to be read: FromHexAll would report leftover bytes, and the
    // entry for key 2 would be misread.
    EXPECT_EQ(m, (std::map<uint8_t, std::string>{{1, "a"}, {2, "c"}}));
    // Three elements arrive unsorted and with 5 twice, and two remain; the input need not follow
    // the order that writing produces.
    const auto set = FromHexAll<std::set<uint8_t>>("03050105");
    EXPECT_EQ(set, (std::set<uint8_t>{1, 5}));

    // Reads clear what the container held before.
    TestStream s{"0107"};
    std::vector<uint8_t> v{1, 2, 3};
    s >> v;
    EXPECT_EQ(v, std::vector<uint8_t>{7});
    EXPECT_EQ(FailureText([] { FromHexAll<std::map<uint8_t, uint8_t>>("fe01000002"); }), "ReadCompactSize(): size too large");
}

namespace {
// Immutable once built, like a transaction; the stream constructor rejects
// the value 0 to show a failure after the data was read.
struct Frozen {
    // Being const, it can be set only while constructing, so reading has to go through the tagged
    // constructor below.
    const uint32_t value;
    template <typename Stream>
    Frozen(deserialize_type, Stream& s) : value{ReadChecked(s)} {}
    explicit Frozen(uint32_t v) : value{v} {}
    template <typename Stream>
    void Serialize(Stream& s) const { s << value; }

    template <typename Stream>
    static uint32_t ReadChecked(Stream& s)
    {
        uint32_t v;
        s >> v;
        // At this point the four bytes are already consumed, which makes this a different failure
        // from a short stream.
        if (v == 0) throw std::ios_base::failure("zero");
        return v;
    }
};
} // namespace

TEST(SerializeTests, SharedImmutableObjects)
{
    const auto original = std::make_shared<const Frozen>(5U);
    // The pointer leaves no trace in the format; these are just the bytes of the object.
    EXPECT_EQ(SerHex(original), "05000000");

    std::shared_ptr<const Frozen> p = original;
    EXPECT_EQ(FailureText([&] { TestStream s{"0100"}; s >> p; }), "TestStream::read(): end of data");
    // A failed read must leave the pointer on its old object, whether the data ran out or the
    // constructor refused the value.
    EXPECT_EQ(p, original);
    EXPECT_EQ(FailureText([&] { TestStream s{"00000000"}; s >> p; }), "zero");
    EXPECT_EQ(p, original);

    TestStream s{"09000000"};
    s >> p;
    // Reading replaces the object instead of changing the shared one, so other holders of the
    // original keep seeing 5.
    ASSERT_NE(p, original);
    EXPECT_EQ(p->value, 9U);
    EXPECT_EQ(original->value, 5U);
}

namespace {
enum class Flags : uint64_t { NONE = 0, ONE = 1, HIGH = 1ULL << 63 };
} // namespace

TEST(SerializeTests, IntegerFormatters)
{
    // The largest value that six bytes hold; one more, below, is refused rather than truncated.
    uint64_t shortid = (1ULL << 48) - 1;
    EXPECT_EQ(SerHex(Using<CustomUintFormatter<6>>(shortid)), "ffffffffffff");
    shortid = 1ULL << 48;
    EXPECT_EQ(FailureText([&] { SerHex(Using<CustomUintFormatter<6>>(shortid)); }), "CustomUintFormatter value out of range");
    // Refused even though four bytes could hold the bit pattern of -1.
    int32_t negative = -1;
    EXPECT_EQ(FailureText([&] { SerHex(Using<CustomUintFormatter<4>>(negative)); }), "CustomUintFormatter value out of range");

    TestStream six{"0102030405060708"};
    uint64_t read_id = 0;
    six >> Using<CustomUintFormatter<6>>(read_id);
    EXPECT_EQ(read_id, 0x060504030201U);
    // Six of the eight bytes are used, so the formatter's width decides and not the size of
    // uint64_t.
    EXPECT_EQ(six.remaining(), 2U);

    Flags flags = Flags::HIGH;
    EXPECT_EQ(SerHex(Using<CustomUintFormatter<8>>(flags)), "0000000000000080");
    TestStream flag_in{"0100000000000000"};
    flag_in >> Using<CustomUintFormatter<8>>(flags);
    EXPECT_EQ(flags, Flags::ONE);

    uint16_t port = 8333;
    // 8333 is 0x208d, written high byte first.
    EXPECT_EQ(SerHex(Using<BigEndianFormatter<2>>(port)), "208d");
    TestStream port_in{"1f90"};
    port_in >> Using<BigEndianFormatter<2>>(port);
    EXPECT_EQ(port, 8080);

    // CompactSize fields: the range check as the field asks, and the type's
    // own bound.
    uint64_t services = 0;
    TestStream unchecked{"ff0000000000000001"};
    unchecked >> Using<CompactSizeFormatter<false>>(services);
    EXPECT_EQ(services, 1ULL << 56);
    EXPECT_EQ(FailureText([&] { TestStream s{"fe01000002"}; s >> COMPACTSIZE(services); }), "ReadCompactSize(): size too large");
    uint8_t small = 0;
    // fd 00 01 carries 256: canonical and within the general limit, but one more than a uint8_t
    // holds.
    EXPECT_EQ(FailureText([&] { TestStream s{"fd0001"}; s >> COMPACTSIZE(small); }), "CompactSize exceeds limit of type");
    // Writing applies no range check. The value is still 2^56, so the refused read into services
    // above did not change it.
    EXPECT_EQ(SerHex(COMPACTSIZE(services)), "ff0000000000000001");
}

TEST(SerializeTests, TimeFormatter)
{
    using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;
    Seconds t{std::chrono::seconds{0x5f000001}};
    EXPECT_EQ(SerHex(Using<ChronoFormatter<uint32_t>>(t)), "0100005f");
    TestStream in{"ffffffff"};
    in >> Using<ChronoFormatter<uint32_t>>(t);
    // The field is unsigned, so ffffffff widens to 4294967295 seconds and not to -1.
    EXPECT_EQ(t.time_since_epoch().count(), 0xFFFFFFFF);

    // Out of the field's range: the nearest value it holds.
    Seconds before{std::chrono::seconds{-7200}};
    Seconds after{std::chrono::seconds{int64_t{1} << 33}};
    EXPECT_EQ(SerHex(Using<ChronoFormatter<uint32_t>>(before)), "00000000");
    EXPECT_EQ(SerHex(Using<ChronoFormatter<uint32_t>>(after)), "ffffffff");
    // A signed 64-bit field holds -7200 as it is, without clamping.
    EXPECT_EQ(SerHex(Using<ChronoFormatter<int64_t>>(before)), "e0e3ffffffffffff");
}

TEST(SerializeTests, DifferentialIndexes)
{
    // After the count comes the first index, then for each later one the gap minus one: {3, 4, 10}
    // gives 3, 4 - 3 - 1 = 0 and 10 - 4 - 1 = 5. The indexes must therefore strictly increase.
    auto write = [](std::vector<uint16_t> v) { return SerHex(Using<VectorFormatter<DifferentialFormatter>>(v)); };
    EXPECT_EQ(write({3, 4, 10}), "03030005");
    EXPECT_EQ(write({0, 1, 5}), "03000003");
    EXPECT_EQ(write({}), "00");
    EXPECT_EQ(write({0xFFFF}), "01fdffff");
    // An equal index would need a gap of -1, which the format cannot express.
    EXPECT_EQ(FailureText([&] { write({3, 3}); }), "differential value overflow");
    EXPECT_EQ(FailureText([&] { write({5, 2}); }), "differential value overflow");

    auto read = [](std::string_view hex) {
        std::vector<uint16_t> v;
        TestStream s{hex};
        s >> Using<VectorFormatter<DifferentialFormatter>>(v);
        return v;
    };
    EXPECT_EQ(read("03030005"), (std::vector<uint16_t>{3, 4, 10}));
    // The first value is 0xFFFE; a gap byte of 00 then means the next index, 0xFFFF, the last one
    // uint16_t holds.
    EXPECT_EQ(read("02fdfeff00"), (std::vector<uint16_t>{0xFFFE, 0xFFFF}));
    // Index 0xFFFF followed by gap 00 would be 0x10000, which must not wrap to 0.
    EXPECT_EQ(FailureText([&] { read("02fdffff00"); }), "differential value overflow");
    // Here the first index is already too large: the fe form carries 0x10000.
    EXPECT_EQ(FailureText([&] { read("01fe00000100"); }), "differential value overflow");
    EXPECT_EQ(FailureText([&] { read("030000"); }), "TestStream::read(): end of data");

    // 64-bit indexes: the largest value ends the list.
    std::vector<uint64_t> wide{std::numeric_limits<uint64_t>::max() - 1, std::numeric_limits<uint64_t>::max()};
    const std::string wide_hex = SerHex(Using<VectorFormatter<DifferentialFormatter>>(wide));
    EXPECT_EQ(wide_hex, "02fffeffffffffffffff00");
    // If the expected next index wrapped to 0 after the maximum, this 0 would be accepted with gap
    // 0.
    wide.push_back(0);
    EXPECT_EQ(FailureText([&] { SerHex(Using<VectorFormatter<DifferentialFormatter>>(wide)); }), "differential value overflow");
}

TEST(SerializeTests, LimitedString)
{
    std::string text;
    TestStream ok{"0461626364"};
    ok >> LIMITED_STRING(text, 4);
    EXPECT_EQ(text, "abcd");
    EXPECT_EQ(SerHex(LIMITED_STRING(text, 4)), "0461626364");
    // Refused on the length alone, before any byte of the text.
    TestStream too_long{"05"};
    // The stream holds nothing after the length, so an attempt to read the text would report the
    // end of data instead.
    EXPECT_EQ(FailureText([&] { too_long >> LIMITED_STRING(text, 4); }), "String length limit exceeded");
}

namespace {
struct Header {
    int32_t version{0};
    uint256 prev;
    // One body serves both directions, and the order of the arguments is the order on the wire.
    SERIALIZE_METHODS(Header, obj) { READWRITE(obj.version, obj.prev); }
};

// Exercises every piece a record uses: its base, plain and formatted fields,
// and statements run in one direction only.
struct Record : Header {
    uint64_t height{0};
    uint16_t port{0};
    std::vector<std::string> names;
    size_t names_read{0}; // not serialized; recomputed when reading
    uint8_t written{0};   // not serialized; set when writing

    SERIALIZE_METHODS(Record, obj)
    {
        READWRITE(AsBase<Header>(obj), VARINT(obj.height), Using<BigEndianFormatter<2>>(obj.port), obj.names);
        // Has to follow the READWRITE above, because names is filled there.
        SER_READ(obj, obj.names_read = obj.names.size());
        // Writes a byte that reading does not consume, so a round trip leaves one byte in the
        // stream.
        SER_WRITE(obj, s << uint8_t{0xee});
        // The object is const exactly when writing, which is why assignments to its fields belong
        // in SER_READ.
        static_assert(std::is_const_v<Type> != ser_action.ForRead());
    }
};
} // namespace

TEST(SerializeTests, RecordMethods)
{
    Record r;
    r.version = 2;
    r.prev.data()[0] = 0xab;
    r.height = 128;
    r.port = 0x1234;
    r.names = {"a", "bc"};
    const std::string hex = SerHex(r);
    // Height 128 appears as the VarInt 80 00, and the port high byte first, unlike the
    // little-endian version.
    EXPECT_EQ(hex, "02000000" "ab" + std::string(62, '0') + "8000" "1234" "02" "0161" "026263" "ee");
    EXPECT_EQ(GetSerializeSize(r), hex.size() / 2);

    Record back;
    TestStream s{hex};
    s >> back;
    EXPECT_EQ(back.version, 2);
    EXPECT_EQ(back.prev, r.prev);
    EXPECT_EQ(back.height, 128U);
    EXPECT_EQ(back.port, 0x1234);
    EXPECT_EQ(back.names, r.names);
    EXPECT_EQ(back.names_read, 2U);
    EXPECT_EQ(s.remaining(), 1U); // the write-only byte
}

namespace {
struct AddrParams {
    // The value that Tagged puts on the wire, so the tests can see from the bytes which wrapper
    // answered.
    uint8_t tag;
    SER_PARAMS_OPFUNC
};
// A kind that extends AddrParams answers for it too.
struct DiskAddrParams : AddrParams {
    uint8_t version;
    // Declared again so that calling a DiskAddrParams uses its own operator instead of the one
    // inherited from AddrParams.
    SER_PARAMS_OPFUNC
};
struct OtherParams {
    uint8_t other;
    SER_PARAMS_OPFUNC
};

// Writes the tag of the nearest AddrParams in front of its byte; reading
// stores the tag it finds.
struct Tagged {
    uint8_t x{0};
    uint8_t seen_tag{0};
    SERIALIZE_METHODS(Tagged, obj)
    {
        // Cannot be const, because reading overwrites it with the byte from the stream.
        uint8_t tag = SER_PARAMS(AddrParams).tag;
        READWRITE(tag, obj.x);
        // Takes the tag from the parameters, not from the stream: reading 99 05 under tag 0x44
        // leaves 0x44 here, while 0x99 ends up in the local variable.
        SER_READ(obj, obj.seen_tag = SER_PARAMS(AddrParams).tag);
    }
};

// A container record that wraps its element with other parameters.
struct Outer {
    Tagged inner;
    SERIALIZE_METHODS(Outer, obj)
    {
        // Wrapping here puts these parameters closer to the element than those given for Outer, so
        // they win: A2(Outer{t}) writes 22 and not 33.
        static constexpr AddrParams INNER{0x22};
        READWRITE(INNER(obj.inner));
    }
};
} // namespace

TEST(SerializeTests, ParametersTravelWithTheStream)
{
    static constexpr AddrParams A1{0x11};
    static constexpr AddrParams A2{0x33};
    static constexpr DiskAddrParams D{{0x44}, 7};
    static constexpr OtherParams O{0x55};
    Tagged t{.x = 0x01};
    const Tagged& ct = t;

    EXPECT_EQ(SerHex(A1(ct)), "1101");
    EXPECT_EQ(SerHex(D(ct)), "4401");
    // The nearest wrapper of the kind answers, through wrappers of others.
    EXPECT_EQ(SerHex(A2(A1(ct))), "1101");
    // OtherParams cannot answer for AddrParams, so the search goes on outwards to A2.
    EXPECT_EQ(SerHex(A2(O(ct))), "3301");
    EXPECT_EQ(SerHex(A2(Outer{t})), "2201");
    EXPECT_EQ(GetSerializeSize(A1(ct)), 2U);

    // Reading sees the parameters too.
    TestStream in{"9905"};
    in >> O(D(t));
    // D answers through its AddrParams part although O is the outermost wrapper.
    EXPECT_EQ(t.x, 0x05);
    EXPECT_EQ(t.seen_tag, 0x44);

    // Over a named stream the inner stream is the caller's.
    TestStream named;
    ParameterStream{named, A1} << Tagged{.x = 0x01};
    EXPECT_EQ(named.Hex(), "1101");
    // Over a temporary it is held by value.
    Tagged from_temp;
    // The TestStream temporary ends with this statement, so a reference to it would dangle in the
    // reads below. Of its bytes, ff is skipped, 06 is taken as the tag and 07 becomes x.
    ParameterStream temp{TestStream{"ff0607"}, A2};
    temp.ignore(1);
    temp >> from_temp;
    EXPECT_EQ(from_temp.x, 0x07);
    EXPECT_EQ(from_temp.seen_tag, 0x33);
    EXPECT_EQ(FailureText([&] { temp >> from_temp; }), "TestStream::read(): end of data");
}

TEST(SerializeTests, BitStreamReader)
{
    TestStream s{"a53c"};
    BitStreamReader reader{s};
    // Bits come highest first. a5 3c is 1010 0101 0011 1100, so after the first four bits the next
    // eight, 0101 0011, straddle both bytes.
    EXPECT_EQ(reader.Read(4), 0xAU);
    EXPECT_EQ(reader.Read(0), 0U);
    EXPECT_EQ(reader.Read(8), 0x53U);
    EXPECT_EQ(reader.Read(3), 0x6U);
    EXPECT_EQ(reader.Read(1), 0U);
    // All 16 bits are used, so one more bit needs a new byte from the stream.
    EXPECT_EQ(FailureText([&] { reader.Read(1); }), "TestStream::read(): end of data");

    TestStream wide{"0102030405060708ff"};
    BitStreamReader wide_reader{wide};
    EXPECT_EQ(wide_reader.Read(64), 0x0102030405060708U);
    EXPECT_EQ(wide_reader.Read(1), 1U);
    // Just outside both ends of the accepted range. The error is std::out_of_range, which
    // FailureText does not catch, hence the try block.
    for (int bad : {-1, 65}) {
        try {
            wide_reader.Read(bad);
            ADD_FAILURE() << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "nbits must be between 0 and 64");
        }
    }
}

TEST(SerializeTests, GolombRiceDecode)
{
    // 1 1 0 | 1 0 with P = 2: q = 2, r = 2.
    TestStream a{"d0"};
    BitStreamReader ra{a};
    // The quotient is scaled by 2^P: 2 * 4 + 2 = 10.
    EXPECT_EQ(GolombRiceDecode(ra, 2), 10U);
    TestStream b{"00"};
    BitStreamReader rb{b};
    // With P = 0 there is no remainder, and the value is the quotient alone.
    EXPECT_EQ(GolombRiceDecode(rb, 0), 0U);
    // Values follow each other across byte boundaries: 0|111 and 10|001 with
    // P = 3, then 0 with P = 0.
    TestStream c{"7880"};
    BitStreamReader rc{c};
    EXPECT_EQ(GolombRiceDecode(rc, 3), 7U);
    // 1 * 8 + 1 = 9; its last bit is the first one of the second byte, so the reader has to keep
    // its position between calls.
    EXPECT_EQ(GolombRiceDecode(rc, 3), 9U);
    EXPECT_EQ(GolombRiceDecode(rc, 0), 0U);
    // P = 64 takes the remainder whole.
    TestStream d{"00ffffffffffffffff"};
    BitStreamReader rd{d};
    // Leaves one 0 bit as the quotient, so that the 64-bit remainder is exactly the eight ff
    // bytes.
    rd.Read(7);
    EXPECT_EQ(GolombRiceDecode(rd, 64), std::numeric_limits<uint64_t>::max());
    TestStream e{"ff"};
    BitStreamReader re{e};
    // The run of ones never meets its closing 0, so the quotient ends in a stream failure.
    EXPECT_EQ(FailureText([&] { GolombRiceDecode(re, 1); }), "TestStream::read(): end of data");
}

TEST(BitpackTests, PackAndUnpackFlagBits)
{
    struct Case {
        std::vector<bool> flags;
        std::vector<unsigned char> bytes;
    };
    // Flag i becomes bit i % 8 of byte i / 8, lowest bit first: flags 1 and 7 give 0x02 + 0x80 =
    // 0x82, and the ninth flag opens a second byte.
    const Case cases[] = {
        {{}, {}},
        {{true}, {0x01}},
        {{false, true, false, false, false, false, false, true}, {0x82}},
        {{true, false, false, false, false, false, false, false, true}, {0x01, 0x01}},
        {{false, false, false, false, false, false, false, false, false, true}, {0x00, 0x02}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PackFlagBits(c.flags), c.bytes) << c.flags.size();
        // Unpacking gives 8 flags per byte: the packed flags, then zeros.
        std::vector<bool> padded = c.flags;
        // The bytes do not record how many flags there were, so a single flag comes back as eight
        // and a caller must keep the count itself.
        padded.resize(c.bytes.size() * 8, false);
        EXPECT_EQ(UnpackFlagBits(c.bytes), padded) << c.flags.size();
    }
    // The high bits of the last byte come back as flags, set or not.
    EXPECT_EQ(UnpackFlagBits(std::vector<unsigned char>{0x80}), (std::vector<bool>{false, false, false, false, false, false, false, true}));
}
