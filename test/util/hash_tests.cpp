#include <hash.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The 1 KB fixture: byte i is (7 i + 3) mod 251.
std::vector<unsigned char> Kilobyte()
{
    std::vector<unsigned char> v(1024);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>((i * 7 + 3) % 251);
    return v;
}

} // namespace

// Expected digests were computed with Python's hashlib:
// sha256(sha256(data)) for GetHash, sha256(data) for GetSHA256.
TEST(HashTests, HashWriterMatchesDoubleSha256)
{
    struct Case {
        std::vector<unsigned char> data;
        std::string_view dsha;
        std::string_view sha;
    };
    const Case cases[] = {
        {{}, "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Bytes("abc"), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Kilobyte(), "813b01d840dbbbee88feb16dc9751081da19219049ce5d79ab07740f86f26001",
         "bf41757369abb5ef2cde97e5e2eb51cb67bc0b192363b8d7b6a01d8377fb00a9"},
    };
    for (const auto& c : cases) {
        // Uneven pieces, so block boundaries fall inside writes.
        HashWriter w;
        size_t pos = 0;
        for (size_t piece : {1, 7, 64, 100}) {
            const size_t n = std::min(piece, c.data.size() - pos);
            w.write(MakeByteSpan(std::span{c.data}.subspan(pos, n)));
            pos += n;
        }
        w.write(MakeByteSpan(std::span{c.data}.subspan(pos)));
        EXPECT_EQ(testlib::ToHex(w.GetHash()), c.dsha);
        EXPECT_EQ(testlib::ToHex(w.GetSHA256()), c.sha);
        EXPECT_EQ(testlib::ToHex(Hash(c.data)), c.dsha);
        const auto digest = testlib::FromHex(c.dsha);
        EXPECT_EQ(w.GetCheapHash(), ReadLE64(digest.data()));
    }

    // Serialized values go in as their bytes: 61, then the string "bc" with
    // its length.
    HashWriter serialized;
    serialized << uint8_t{0x61} << std::string("bc");
    EXPECT_EQ(testlib::ToHex(serialized.GetHash()), "346ca1c908bfe6d1121a00bf21833d27d96a36f17e8d5e5b57f57cc4ab6f2552");

    // Reading a result does not end the writer.
    HashWriter partial;
    partial << uint8_t{'a'};
    const uint256 first = partial.GetHash();
    EXPECT_EQ(partial.GetHash(), first);
    partial << uint8_t{'b'} << uint8_t{'c'};
    EXPECT_EQ(testlib::ToHex(partial.GetHash()), cases[1].dsha);
}

TEST(HashTests, HashHelpers)
{
    // Hash of two ranges is the hash of their concatenation (merkle nodes);
    // expected value from hashlib over bytes 0..63.
    uint256 a, b;
    for (int i = 0; i < 32; ++i) {
        a.data()[i] = static_cast<uint8_t>(i);
        b.data()[i] = static_cast<uint8_t>(32 + i);
    }
    EXPECT_EQ(testlib::ToHex(Hash(a, b)), "01c9f464780a1b6af4eb400fe2f2896cfb2169f5a65701439e4c2c4e213903ef");
    // SHA256Uint256 is one SHA-256 of the 32 bytes (hashlib).
    EXPECT_EQ(testlib::ToHex(SHA256Uint256(a)), "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");

    // BIP173: the witness program of the generator's compressed key.
    const auto pubkey = testlib::FromHex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    EXPECT_EQ(testlib::ToHex(Hash160(pubkey)), "751e76e8199196d454941c45d1b3a323f1433bd6");

    // CHash256 restarts cleanly after Reset.
    CHash256 h;
    uint256 out;
    h.Write(Bytes("zzz")).Reset().Write(Bytes("abc")).Finalize(out);
    EXPECT_EQ(testlib::ToHex(out), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
}

// Expected: sha256(sha256(tag) || sha256(tag) || "abc"), from hashlib.
TEST(HashTests, TaggedHash)
{
    struct Case {
        std::string_view tag;
        std::string_view hash;
    };
    constexpr Case cases[] = {
        {"TapLeaf", "83a56308a9c56f467e8df293da5ae5fdbc85b871952a83c4bf0575ee948ec230"},
        {"BIP0340/challenge", "770a5b7e7c304bbcc3ea107343ff951dd404312ef418db0c3b94e2ebfbb50087"},
    };
    for (const auto& c : cases) {
        const HashWriter prepared = TaggedHash(c.tag);
        // A prepared writer is copied for each message.
        HashWriter w = prepared;
        w.write(MakeByteSpan(std::string_view{"abc"}));
        EXPECT_EQ(testlib::ToHex(w.GetSHA256()), c.hash) << c.tag;
        HashWriter again = prepared;
        again << uint8_t{'a'} << uint8_t{'b'} << uint8_t{'c'};
        EXPECT_EQ(again.GetSHA256(), w.GetSHA256());
    }
}

// MurmurHash3 x86 32-bit: the widely published vectors of the reference
// implementation, cross-checked with an independent Python version.
TEST(HashTests, MurmurHash3)
{
    struct Case {
        uint32_t seed;
        std::string_view hex;
        uint32_t hash;
    };
    constexpr Case cases[] = {
        {0, "", 0},
        {1, "", 0x514E28B7},
        {0xFFFFFFFF, "", 0x81F16F39},
        {0, "ffffffff", 0x76293B50},
        {0, "21436587", 0xF55B516B},
        {0x5082EDEE, "21436587", 0x2362F9DE},
        {0, "214365", 0x7E4A8634},
        {0, "2143", 0xA0F7B07A},
        {0, "21", 0x72661CF4},
        {0, "00000000", 0x2362F9DE},
        {0x9747B28C, "48656c6c6f2c20776f726c6421", 0x24884CBA}, // "Hello, world!"
        {0xFBA4C795, "00010203040506", 0x0860B8ED},
    };
    for (const auto& c : cases) {
        const auto data = testlib::FromHex(c.hex);
        EXPECT_EQ(MurmurHash3(c.seed, data), c.hash) << c.seed << " " << c.hex;
    }
}

// BIP32 test vector 1, m -> m/0H: the right half of the output is the child
// chain code; the left half plus the parent key (mod n) is the child key,
// which gives the left half below.
TEST(HashTests, BIP32Hash)
{
    const auto chain = testlib::FromHex("873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508");
    const auto key = testlib::FromHex("e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
    unsigned char out[64];
    BIP32Hash(ChainCode{chain}, 0x80000000, 0x00, key.data(), out);
    EXPECT_EQ(testlib::ToHex(out, 32), "04bfb2dd60fa8921c2a4085ec15507a921f49cdc839f27f0f280e9c1495d44b5");
    EXPECT_EQ(testlib::ToHex(out + 32, 32), "47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141");
}

namespace {
// Takes `capacity` bytes, then fails every write like a full disk.
struct LimitedFile {
    size_t capacity;
    std::vector<std::byte> written;
    void write(std::span<const std::byte> src)
    {
        if (written.size() + src.size() > capacity) throw std::ios_base::failure("AutoFile::write: write failed");
        written.insert(written.end(), src.begin(), src.end());
    }
};
} // namespace

TEST(HashTests, HashingFileWriterHashesWhatTheFileTook)
{
    LimitedFile file{.capacity = 5, .written = {}};
    HashingFileWriter writer{file};
    writer << uint8_t{'a'} << std::string("bc"); // 4 bytes
    EXPECT_THROW(writer << uint16_t{0xffff}, std::ios_base::failure);
    ASSERT_EQ(file.written.size(), 4U);

    HashWriter expected;
    expected.write(file.written);
    EXPECT_EQ(writer.GetHash(), expected.GetHash());
    EXPECT_EQ(testlib::ToHex(writer.GetHash()), "346ca1c908bfe6d1121a00bf21833d27d96a36f17e8d5e5b57f57cc4ab6f2552");
}
