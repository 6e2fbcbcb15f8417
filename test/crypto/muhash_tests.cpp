// MuHash3072 and its 3072-bit arithmetic. The expected digests come from a
// Python big-integer model (exact arithmetic modulo 2^3072 - 1103717, element
// numbers from hashlib's SHA-256 and the `cryptography` package's ChaCha20);
// each is the SHA-256 of the fully reduced 384-byte little-endian result.
#include <crypto/muhash.h>
#include <crypto/sha256.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Equals 2^64 - 1103717, the low 64 bits of p = 2^3072 - 1103717.
constexpr uint64_t P_LIMB0 = 0xFFFFFFFFFFEF289BULL; // lowest limb of p; all others are all ones

// A view and not a copy: the string must outlive the use of the span. A temporary passed within
// one full expression lasts long enough.
std::span<const unsigned char> Bytes(std::string_view s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Gives 2^3072 - 2^64 + limb0, which covers the values from just below p up to 2^3072 - 1 by
// changing one limb.
Num3072 AllOnesAbove(uint64_t limb0)
{
    Num3072 n;
    n.limbs[0] = limb0;
    for (int i = 1; i < Num3072::LIMBS; ++i) n.limbs[i] = ~uint64_t{0};
    return n;
}

// A default Num3072 is one, so clearing the lowest limb is enough to get zero.
Num3072 Zero()
{
    Num3072 n;
    n.limbs[0] = 0;
    return n;
}

// 2^bit for bit from 0 to 3071; a larger bit would index past the last limb. Bit(64) sets limb 1
// to 1, and Bit(3071) sets the top bit of limb 47.
Num3072 Bit(int bit)
{
    Num3072 n = Zero();
    n.limbs[bit / 64] = uint64_t{1} << (bit % 64);
    return n;
}

// Takes a copy, so the caller's value is not reduced. Reducing first gives all representations of
// one residue the same digest, for example 5 and p + 5. One reduction suffices because every
// 3072-bit value is below 2p.
std::string ReducedDigest(Num3072 n)
{
    if (n.IsAtLeastModulus()) n.FullReduce();
    unsigned char bytes[Num3072::BYTE_SIZE];
    n.ToByteArray(bytes);
    unsigned char out[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(bytes, sizeof(bytes)).Finalize(out);
    return testlib::ToHex(out, sizeof(out));
}

std::string Hex(const uint256& h) { return testlib::ToHex(h.data(), h.size()); }

// Works on a copy, so the caller's set is left as it was and can be digested again or extended.
std::string Digest(MuHash3072 m)
{
    uint256 out;
    m.Finalize(out);
    return Hex(out);
}

// Compares residues, not limbs: p and zero count as equal. A test that needs to know whether a
// result is reduced must check IsAtLeastModulus itself.
bool SameValue(Num3072 a, Num3072 b)
{
    if (a.IsAtLeastModulus()) a.FullReduce();
    if (b.IsAtLeastModulus()) b.FullReduce();
    for (int i = 0; i < Num3072::LIMBS; ++i) {
        if (a.limbs[i] != b.limbs[i]) return false;
    }
    return true;
}

// Named operands shared by the arithmetic tables, built once on first use. InverseTimesValueIsOne
// walks the whole map, so a new entry that is zero modulo p or not below p must be added to its
// skip list.
const std::map<std::string, Num3072>& Values()
{
    static const std::map<std::string, Num3072> values = [] {
        std::map<std::string, Num3072> v;
        v["ONE"] = Num3072{};
        v["TWO"] = Bit(1);
        Num3072 diff = Zero();
        // 2^3072 - p, which is also what 2^3072 reduces to modulo p.
        diff.limbs[0] = 1103717;
        v["DIFF"] = diff;
        // p - 1 stands for -1 and is the largest reduced value.
        v["PM1"] = AllOnesAbove(P_LIMB0 - 1);
        v["P"] = AllOnesAbove(P_LIMB0);
        v["PP5"] = AllOnesAbove(P_LIMB0 + 5); // p + 5: an unreduced 5
        // 2^3072 - 1, the largest value the limbs can hold; it reduces to 1103716.
        v["MAX"] = AllOnesAbove(~uint64_t{0});
        v["HALF"] = Bit(3071);
        v["LIMB1"] = Bit(64);
        v["ABC"] = MuHash3072::ToNum3072(Bytes("abc"));
        v["EMPTY"] = MuHash3072::ToNum3072({});
        unsigned char alt[Num3072::BYTE_SIZE];
        for (size_t i = 0; i < sizeof(alt); ++i) alt[i] = i % 2 ? 0x55 : 0xAA;
        v["ALT"] = Num3072(alt);
        return v;
    }();
    return values;
}

// at() throws for an unknown name, so a misspelt operand fails the test instead of adding a
// default entry.
const Num3072& V(const std::string& name) { return Values().at(name); }

struct BinaryCase {
    const char* a;
    const char* b;
    const char* digest;
};

} // namespace

TEST(Num3072Tests, ModulusBoundary)
{
    EXPECT_FALSE(V("PM1").IsAtLeastModulus());
    EXPECT_TRUE(V("P").IsAtLeastModulus());
    EXPECT_TRUE(V("MAX").IsAtLeastModulus());
    EXPECT_FALSE(Zero().IsAtLeastModulus());
    // Only limb 0 below the threshold keeps a value under p.
    Num3072 top_not_full = V("MAX");
    // Limb 0 is still all ones and above the threshold, yet the value is under p, so a check that
    // looked at limb 0 alone would answer wrongly.
    top_not_full.limbs[47] -= 1;
    EXPECT_FALSE(top_not_full.IsAtLeastModulus());

    Num3072 p = V("P");
    p.FullReduce();
    EXPECT_TRUE(SameValue(p, Zero()));
    // SameValue reduces its arguments and would also accept an untouched p, so the limbs are
    // checked directly.
    for (uint64_t l : p.limbs) EXPECT_EQ(l, 0u);

    Num3072 max = V("MAX");
    max.FullReduce();
    // 2^3072 - 1 - p = 1103717 - 1 = 1103716.
    EXPECT_EQ(max.limbs[0], 1103716u);
    for (int i = 1; i < Num3072::LIMBS; ++i) EXPECT_EQ(max.limbs[i], 0u);
}

TEST(Num3072Tests, ByteFormIsLittleEndian)
{
    unsigned char bytes[Num3072::BYTE_SIZE]{};
    bytes[0] = 0x01;
    bytes[9] = 0x02;   // limb 1, second byte
    bytes[383] = 0x80; // top bit
    // Byte k lands in limb k / 8, shifted left by 8 * (k % 8): byte 9 gives 0x02 << 8 = 0x0200 in
    // limb 1, and byte 383 gives 0x80 << 56 in limb 47.
    const Num3072 n(bytes);
    EXPECT_EQ(n.limbs[0], 1u);
    EXPECT_EQ(n.limbs[1], 0x0200u);
    EXPECT_EQ(n.limbs[47], 0x8000000000000000ULL);
    unsigned char back[Num3072::BYTE_SIZE];
    n.ToByteArray(back);
    EXPECT_EQ(testlib::ToHex(back, sizeof(back)), testlib::ToHex(bytes, sizeof(bytes)));
}

TEST(Num3072Tests, MultiplyMatchesModel)
{
    // Some rows can be checked by hand: PP5 * PM1 is 5 * -1 = p - 5, and HALF * HALF is 2^6142,
    // which reduces to 1103717 * 2^3070. The digest for PM1 * PM1 is the one KnownDigests expects
    // for the empty set, since both are the value 1.
    static constexpr BinaryCase kCases[] = {
        {"MAX", "MAX", "1724303002e50c85bf36a6bd1a272587537b966f26b9e3d54b0a2e09d6ded663"},
        {"PM1", "PM1", "c85525462fdcf30a2c18d6f4b92923000974355c2477f59594d2c205a1d25add"}, // (-1)^2 = 1
        {"ABC", "EMPTY", "5780b72187e2ed609dd0f1818f40c8b38148759289757d3488cb132b0045ddd1"},
        {"ALT", "ABC", "113abf2f1743da7cdd1950f83fe1c112d75b9e9638504041653f281bd5baf925"},
        {"HALF", "HALF", "1ccbcfa1de8c21349db9faceec176bc07c4727384e7646607892ed49f9173ad9"},
        {"P", "ABC", "a1a4f5721c1c4610af7f71078f3a68c330536d679803b0e0507ee8dc10c5dfca"}, // 0
        {"ALT", "MAX", "1e8b6ff03dea072594dff1d5761787392cc1d436846d050426160997464da200"},
        {"DIFF", "LIMB1", "bd7d42546876b6a22c25c4c5ec04d1f6dbac171934de223c529a402be35c75a6"},
        {"PP5", "PM1", "8dfac99bf2d61e3659d702e45303ff2b3df3877652885a82c67e41d20b9ad146"},
    };
    for (const auto& c : kCases) {
        Num3072 x = V(c.a);
        x.Multiply(V(c.b));
        // ReducedDigest reduces before hashing, so this accepts a product that Multiply leaves at
        // or above p.
        EXPECT_EQ(ReducedDigest(x), c.digest) << c.a << " * " << c.b;
        // Swapping the operands also puts the unreduced values on the other side of the
        // multiplication.
        Num3072 y = V(c.b);
        y.Multiply(V(c.a));
        EXPECT_TRUE(SameValue(x, y)) << c.a << " * " << c.b << " commutes";
    }
}

TEST(Num3072Tests, DivideMatchesModelAndIsFullyReduced)
{
    static constexpr BinaryCase kCases[] = {
        {"ABC", "EMPTY", "4c79c9c561f6f84266fffbb91f81b46951cea59af9eb216b5aeda8b15813e15e"},
        {"ONE", "ABC", "1751394f45c872aefc65d020120ff2747ca1aa4a5299a08c1f6b877b3528e0ee"},
        {"MAX", "PP5", "e511ec941d8e04f34690b76c36a9464c79b7149ff93db4ad08fce2a54d1f7034"}, // both unreduced
        {"ALT", "PM1", "bd5326b9cf7bbedc2ac70142931afb50378bfaaedf171bbcf5d827f9d2057211"},
        {"TWO", "HALF", "b362048d6f2eec5404590bd6dd2a42e43246632cc2feb2110a8678787457d389"},
    };
    for (const auto& c : kCases) {
        Num3072 x = V(c.a);
        x.Divide(V(c.b));
        // A separate check is needed because ReducedDigest reduces its own copy and would hide an
        // unreduced quotient.
        EXPECT_FALSE(x.IsAtLeastModulus()) << c.a << " / " << c.b;
        EXPECT_EQ(ReducedDigest(x), c.digest) << c.a << " / " << c.b;
    }
}

TEST(Num3072Tests, InverseTimesValueIsOne)
{
    Num3072 inv_one = Num3072{}.GetInverse();
    EXPECT_TRUE(SameValue(inv_one, Num3072{}));
    for (const auto& [name, value] : Values()) {
        // P is zero modulo p and has no inverse at all; PP5 and MAX have one, but GetInverse is
        // called here only on reduced values. Divide is tested with an unreduced divisor above.
        if (name == "P" || name == "PP5" || name == "MAX") continue; // not fully reduced
        Num3072 x = value;
        x.Multiply(value.GetInverse());
        EXPECT_TRUE(SameValue(x, Num3072{})) << name;
    }
    // Values of every bit length shrink the working length of the inversion
    // at different points.
    for (int bit = 0; bit < 3072; bit += 61) {
        Num3072 x = Bit(bit);
        // Makes the value odd and, in each round, not a power of two: 3 for bit 0, 2^61 + 3 for
        // bit 61.
        x.limbs[0] |= 3;
        const Num3072 inv = x.GetInverse();
        EXPECT_FALSE(inv.IsAtLeastModulus()) << bit;
        x.Multiply(inv);
        EXPECT_TRUE(SameValue(x, Num3072{})) << bit;
    }
}

TEST(MuHash3072Tests, KnownDigests)
{
    const std::vector<unsigned char> e0(32, 0), e1(32, 1), e2(32, 2);
    // The empty set is SHA-256 of 0x01 and 383 zero bytes.
    unsigned char one[Num3072::BYTE_SIZE]{1};
    unsigned char expect_empty[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(one, sizeof(one)).Finalize(expect_empty);
    EXPECT_EQ(Digest(MuHash3072{}), testlib::ToHex(expect_empty, sizeof(expect_empty)));
    // The computed value above shows what is hashed; the literal ties it to the model's answer.
    EXPECT_EQ(Digest(MuHash3072{}), "c85525462fdcf30a2c18d6f4b92923000974355c2477f59594d2c205a1d25add");

    // The inner braces are an empty span: a set holding one element of length zero, which differs
    // from the empty set.
    EXPECT_EQ(Digest(MuHash3072{{}}), "e19a5a8286309f787a21e57854c87be1a8141868489939a8697c033c75318c62");
    EXPECT_EQ(Digest(MuHash3072{Bytes("abc")}), "7a3910c700a9dac3b3316eff4f236b0c31be130e81d514dbd49b23b7049af819");

    MuHash3072 three;
    three.Insert(e0).Insert(e1).Insert(e2);
    EXPECT_EQ(Digest(three), "6e46da2de3087e71b709d644d7e2517b8dc22c41d5f30f8fe75b988057fe5057");

    MuHash3072 two_over_one;
    // e2 was never inserted. Removal is a division, so the state is e0 * e1 / e2 and still has a
    // definite digest.
    two_over_one.Insert(e0).Insert(e1).Remove(e2);
    EXPECT_EQ(Digest(two_over_one), "91b381b571408e18fabb3bc01ed2aa2dd26c024b790ab8a1970cd45d674834d2");

    MuHash3072 thrice; // a multiset: repeats count
    thrice.Insert(e1).Insert(e1).Insert(e1);
    EXPECT_EQ(Digest(thrice), "18d4fc31c1d6c52b2b274421170c07351f35d4ccf1a0d52f500658583c7563e5");

    // 64 four-byte elements in, the odd ones below 32 out again.
    MuHash3072 big;
    for (uint32_t i = 0; i < 64; ++i) {
        const unsigned char le[4] = {static_cast<unsigned char>(i), 0, 0, 0};
        big.Insert(le);
        // Takes out 1, 3, 5 up to 31, which is 16 elements, and leaves 48.
        if (i % 2 && i < 32) big.Remove(le);
    }
    EXPECT_EQ(Digest(big), "d7c107ea2c4db980889ea3eca38f9ee7880291ca5baeda1fd38afafeaf0e9d35");
}

TEST(MuHash3072Tests, OrderAndUndo)
{
    const std::string empty = Digest(MuHash3072{});
    // The empty string and 32 zero bytes are different elements, so length has to count as well as
    // content.
    const std::vector<std::string> elems = {"", "a", "bb", std::string(100, 'x'), std::string(32, '\0')};

    MuHash3072 forward, backward;
    for (size_t i = 0; i < elems.size(); ++i) {
        forward.Insert(Bytes(elems[i]));
        backward.Insert(Bytes(elems[elems.size() - 1 - i]));
    }
    EXPECT_EQ(Digest(forward), Digest(backward));

    // Removing first and inserting later cancels as well as the other way round.
    MuHash3072 undo;
    // x and y each end up once in the numerator and once in the denominator, so the quotient is
    // one, the value of the empty set.
    undo.Remove(Bytes("x")).Insert(Bytes("y")).Insert(Bytes("x")).Remove(Bytes("y"));
    EXPECT_EQ(Digest(undo), empty);

    MuHash3072 all = forward;
    for (const auto& e : elems) all.Remove(Bytes(e));
    EXPECT_EQ(Digest(all), empty);
}

TEST(MuHash3072Tests, UnionAndDifference)
{
    MuHash3072 a, b, both;
    a.Insert(Bytes("1")).Insert(Bytes("2")).Remove(Bytes("9"));
    b.Insert(Bytes("3")).Remove(Bytes("4"));
    both.Insert(Bytes("1")).Insert(Bytes("2")).Insert(Bytes("3")).Remove(Bytes("4")).Remove(Bytes("9"));

    MuHash3072 u = a;
    u *= b;
    EXPECT_EQ(Digest(u), Digest(both));
    u /= b;
    // The state of u may still carry b's factors above and below the line. They cancel in the
    // quotient, so digests are compared and not the states.
    EXPECT_EQ(Digest(u), Digest(a));
}

TEST(MuHash3072Tests, FinalizeKeepsTheSet)
{
    const std::vector<unsigned char> e0(32, 0), e1(32, 1);
    MuHash3072 m;
    // Inserting and removing "gone" leaves a denominator other than one, so the first Finalize has
    // a real division to do and the second must still agree with it.
    m.Insert(e0).Insert(Bytes("gone")).Remove(Bytes("gone"));
    uint256 first, second;
    m.Finalize(first);
    m.Finalize(second);
    EXPECT_EQ(first, second);
    m.Insert(e1);
    EXPECT_EQ(Digest(m), "fd13739fbbefcad3e7c231bee5f8ed65faae5931a06d67bc469206a46b86198c");
}

namespace {
// The smallest stream the serialization framework needs.
struct ByteStream {
    std::vector<std::byte> data;
    size_t pos{0};
    void write(std::span<const std::byte> s) { data.insert(data.end(), s.begin(), s.end()); }
    void read(std::span<std::byte> s)
    {
        // pos never passes data.size(), so the subtraction cannot wrap. The check comes before the
        // copy, so a failed read leaves pos and the target bytes untouched.
        if (data.size() - pos < s.size()) throw std::ios_base::failure("end of data");
        std::copy_n(data.begin() + pos, s.size(), s.begin());
        pos += s.size();
    }
    template <typename T>
    ByteStream& operator<<(const T& obj) { Serialize(*this, obj); return *this; }
    template <typename T>
    ByteStream& operator>>(T&& obj) { Unserialize(*this, obj); return *this; }
};

// Writes the limbs as they are, without reducing or hashing, to compare with serialized bytes.
std::string ByteForm(const Num3072& n)
{
    unsigned char b[Num3072::BYTE_SIZE];
    n.ToByteArray(b);
    return testlib::ToHex(b, sizeof(b));
}
} // namespace

TEST(MuHash3072Tests, SerializedStateIsNumeratorThenDenominator)
{
    MuHash3072 m{Bytes("in")};
    m.Remove(Bytes("out"));
    ByteStream s;
    s << m;
    ASSERT_EQ(s.data.size(), 768u);
    const std::string hex = testlib::ToHex(s.data);
    // Two hex digits per byte: the 384-byte numerator takes the first 768 digits and the
    // denominator the other 768.
    EXPECT_EQ(hex.substr(0, 768), ByteForm(MuHash3072::ToNum3072(Bytes("in"))));
    EXPECT_EQ(hex.substr(768), ByteForm(MuHash3072::ToNum3072(Bytes("out"))));

    MuHash3072 back;
    s >> back;
    // Cancels the earlier removal of "out", which works only if the denominator was restored along
    // with the numerator.
    back.Insert(Bytes("out"));
    EXPECT_EQ(Digest(back), Digest(MuHash3072{Bytes("in")}));

    ByteStream empty_state;
    empty_state << MuHash3072{};
    // 768 bytes are 1536 digits. Numerator and denominator are both one, and little-endian one
    // begins with "01", so the only non-zero digits are at index 1 and index 769.
    std::string expect(768 * 2, '0');
    expect[1] = '1';
    expect[768 + 1] = '1';
    EXPECT_EQ(testlib::ToHex(empty_state.data), expect);

    ByteStream short_state;
    // One byte short of a full state, so the numerator can be read and the stream runs out in the
    // denominator.
    short_state.data.assign(767, std::byte{0});
    MuHash3072 fail;
    EXPECT_THROW(short_state >> fail, std::ios_base::failure);
}
