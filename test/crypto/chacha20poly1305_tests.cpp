/*
 * Checks ChaCha20-Poly1305, its rekeying packet form and the BIP324 packet layout against fixed
 * answers. Inputs come from hex or from byte patterns, are encrypted into a buffer sized up front,
 * compared as hex and then decrypted again. Tests of the plain AEAD decrypt through Open, which
 * also verifies that a failed call leaves its outputs alone. Packet tests keep a separate sender
 * and receiver whose packet counts must advance in step, or later packets would no longer decrypt.
 * Wrong sizes must end the process.
 */
#include <crypto/chacha20poly1305.h>

#include <crypto/common.h>
#include <lib/csv.h>
#include <lib/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::byte> Bytes(std::string_view hex)
{
    const std::vector<unsigned char> v = testlib::FromHex(hex);
    return {reinterpret_cast<const std::byte*>(v.data()), reinterpret_cast<const std::byte*>(v.data()) + v.size()};
}

// Byte i is i * mul + add cut to its low 8 bits: Pattern(n, 7, 3) starts 3, 10, 17, and byte 37 is
// 262 - 256 = 6. The stored answers depend on this formula.
std::vector<std::byte> Pattern(size_t n, unsigned mul, unsigned add)
{
    std::vector<std::byte> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<unsigned char>(i * mul + add));
    return v;
}

std::vector<std::byte> Concat(std::span<const std::byte> a, std::span<const std::byte> b)
{
    std::vector<std::byte> v(a.begin(), a.end());
    v.insert(v.end(), b.begin(), b.end());
    return v;
}

// Fills output buffers before decryption; a byte that still holds this value afterwards counts as
// unwritten.
constexpr std::byte SENTINEL{0xaa};

// Decrypts with the plaintext split at `split`; on success returns the
// joined plaintext, on failure checks that neither output was written.
std::optional<std::vector<std::byte>> Open(AEADChaCha20Poly1305& aead, std::span<const std::byte> cipher,
                                           std::span<const std::byte> aad, ChaCha20Nonce nonce, size_t split)
{
    // The cipher must hold at least the 16-byte tag and split must not exceed len, or these
    // unsigned subtractions wrap. With 33 cipher bytes and split 8, len is 17 and the parts are 8
    // and 9 bytes.
    const size_t len = cipher.size() - AEADChaCha20Poly1305::EXPANSION;
    std::vector<std::byte> p1(split, SENTINEL), p2(len - split, SENTINEL);
    if (!aead.Decrypt(cipher, aad, nonce, p1, p2)) {
        for (std::byte b : Concat(p1, p2)) EXPECT_EQ(b, SENTINEL) << "output written on failure";
        return std::nullopt;
    }
    return Concat(p1, p2);
}

// RFC 8439 section 2.8.2.
TEST(AEADChaCha20Poly1305Tests, Rfc8439Vector)
{
    const std::string_view sunscreen{
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
        "be it."};
    const std::vector<std::byte> plain{reinterpret_cast<const std::byte*>(sunscreen.data()),
                                       reinterpret_cast<const std::byte*>(sunscreen.data()) + sunscreen.size()};
    const std::vector<std::byte> key = Bytes("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const std::vector<std::byte> aad = Bytes("50515253c0c1c2c3c4c5c6c7");
    const std::vector<unsigned char> n = testlib::FromHex("070000004041424344454647");
    // The 12 nonce bytes become a pair: the first 4, read little-endian, give 7, and the last 8
    // give 0x4746454443424140.
    const ChaCha20Nonce nonce{ReadLE32(n.data()), ReadLE64(n.data() + 4)};
    const std::string_view expected{
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691"};

    AEADChaCha20Poly1305 aead{key};
    // Every split of the plaintext into two parts gives the same bytes.
    for (size_t split = 0; split <= plain.size(); ++split) {
        std::vector<std::byte> cipher(plain.size() + AEADChaCha20Poly1305::EXPANSION);
        aead.Encrypt(std::span{plain}.first(split), std::span{plain}.subspan(split), aad, nonce, cipher);
        ASSERT_EQ(testlib::ToHex(cipher), expected) << split;
        EXPECT_EQ(Open(aead, cipher, aad, nonce, split), plain) << split;
    }
}

struct Case {
    size_t aad_len, plain_len;
    ChaCha20Nonce nonce;
    std::string_view expected; // ciphertext and tag
};

// Generated with pyca/cryptography's ChaCha20Poly1305 (key 80..9f, aad
// Pattern(n, 7, 3), plaintext Pattern(n, 13, 1)): empty inputs, lengths at and
// around the 16-byte padding boundary and the 64-byte block boundary.
const Case CASES[] = {
    {0, 0, {0x0, 0x0ULL}, "3ae5d3f2a376d317eaea5aef0215ba54"},
    {16, 0, {0x3, 0x9ULL}, "5e42bf09d2a4ce7380486cb09258bb3a"},
    {0, 16, {0xffffffff, 0x1ULL}, "3f5781c8297f96d45aba22e51b25b3e2c48d815ca8edbfc12dc6b57359d96760"},
    {32, 1, {0x1, 0x10000000000ULL}, "c8ac26c504f86e08b14990bb6a646dc898"},
    {15, 17, {0x7, 0x0ULL}, "1e0457cd1b1695da19369657ce55f71abad5824aefabc0875b10c041111243128e"},
    {1, 64, {0x9, 0x9ULL}, "db23cdadfdcc9db1e6590ff526baa20ca89dcc5793df080b4ddbbdef0a1632277f0ac49f2e3763bf46aa61a06d41056c"
      "78dc0c26a8035554e842028ed733ca85734f55f74056a291e1a97b71b2119a8a"},
    {17, 300, {0x12345678, 0x102030405060708ULL}, "e8db46219c04d493c1dd685e35b3dbb10636500048df21b986031d7d9a42e5c742c66443b5f8ea6441638a6806d15029"
      "52a3646a24900b7fe2b4a9e1f3546997eb8e104e027cfc92cc49c85c56ee9a55f61baff522e8e10dc630b5181d2477bb"
      "50e6edc5f2e864e809959969d63babacd16c196b80ef460df558cb2398ebb35a75bb7f40a6877b655ebc18a96d8f7bd7"
      "b235c1bdc8714e978e0ff34c2f613c69d664e4d52f652a637041d5e11f806d69369493420c130466c2331c79d3d72f22"
      "3fcae900c795546c020f9bfc7cc9c672480a9210b3485107052ba6bdf3edd800e69dc7da877da8bbe88f9d0ae84fb302"
      "f9ce67aef4b452a6145bb5d74682651edcf66f0da04aa99b522530c9f233790108c9244ea164432e0d29bfa2e7f6b604"
      "ca4244785ae02647d42580bf840e7349ff987c9392d433237cd35431"},
};

TEST(AEADChaCha20Poly1305Tests, KnownAnswers)
{
    AEADChaCha20Poly1305 aead{Bytes("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f")};
    for (const Case& c : CASES) {
        SCOPED_TRACE(testing::Message() << "aad " << c.aad_len << ", plaintext " << c.plain_len);
        const std::vector<std::byte> aad = Pattern(c.aad_len, 7, 3), plain = Pattern(c.plain_len, 13, 1);
        // Short inputs repeat a split: plain_len 1 gives 0, 0, 1, while 17 gives 0, 8, 17.
        for (size_t split : {size_t{0}, c.plain_len / 2, c.plain_len}) {
            std::vector<std::byte> cipher(c.plain_len + AEADChaCha20Poly1305::EXPANSION);
            aead.Encrypt(std::span{plain}.first(split), std::span{plain}.subspan(split), aad, c.nonce, cipher);
            EXPECT_EQ(testlib::ToHex(cipher), c.expected);
            EXPECT_EQ(Open(aead, cipher, aad, c.nonce, split), plain);
        }

        // The raw keystream is what encryption XORs onto the plaintext.
        std::vector<std::byte> ks(c.plain_len);
        // For the XOR to match, Keystream must start at the block that encrypts the first
        // plaintext byte, past the one RFC 8439 sets aside for the Poly1305 key.
        aead.Keystream(c.nonce, ks);
        const std::vector<std::byte> expected = Bytes(c.expected);
        for (size_t i = 0; i < ks.size(); ++i) ks[i] ^= plain[i];
        // The compared length comes from ks, so the tag at the end of expected is left out, and an
        // empty plaintext compares nothing.
        EXPECT_TRUE(std::equal(ks.begin(), ks.end(), expected.begin()));
    }
}

// Tampers with the stored answers, one bit per byte in turn, over ciphertext, tag and aad, and
// then changes the nonce.
TEST(AEADChaCha20Poly1305Tests, AnyFlippedBitFails)
{
    AEADChaCha20Poly1305 aead{Bytes("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f")};
    for (const Case& c : CASES) {
        SCOPED_TRACE(testing::Message() << "aad " << c.aad_len << ", plaintext " << c.plain_len);
        std::vector<std::byte> aad = Pattern(c.aad_len, 7, 3), cipher = Bytes(c.expected);
        // The untouched message has to open first; otherwise the rejections below would prove
        // nothing.
        ASSERT_TRUE(Open(aead, cipher, aad, c.nonce, c.plain_len / 2));
        for (size_t i = 0; i < cipher.size(); ++i) {
            // The flipped bit moves with the index: byte 0 gets 0x01, byte 7 gets 0x80, byte 8
            // gets 0x01 again. The same XOR afterwards restores the byte, so just one bit is wrong
            // at a time.
            cipher[i] ^= std::byte(1 << (i % 8));
            EXPECT_FALSE(Open(aead, cipher, aad, c.nonce, c.plain_len / 2)) << "ciphertext byte " << i;
            cipher[i] ^= std::byte(1 << (i % 8));
        }
        for (size_t i = 0; i < aad.size(); ++i) {
            aad[i] ^= std::byte(0x80 >> (i % 8));
            EXPECT_FALSE(Open(aead, cipher, aad, c.nonce, c.plain_len / 2)) << "aad byte " << i;
            aad[i] ^= std::byte(0x80 >> (i % 8));
        }
        EXPECT_FALSE(Open(aead, cipher, aad, {c.nonce.first ^ 1, c.nonce.second}, c.plain_len / 2)) << "nonce";
    }
}

// body_len leaves out the header byte, which is encrypted along with the body. expected therefore
// covers 1 + body_len + 16 bytes: 22 bytes, or 44 digits, for a body of 5.
struct FsCase {
    size_t body_len, aad_len;
    std::string_view expected;
};

// FSChaCha20Poly1305 with key 40..5f and interval 3; packet i has header
// byte i, body Pattern(body_len, 3, i) and aad Pattern(aad_len, 5, i).
// Expected output from an independent model on pyca/cryptography.
const FsCase FS_CASES[] = {
    {0, 0, "865251b804b518132b78a17b2343808670"},
    {5, 0, "f2fcbc9c38b845dfba4e7c214266fd5bf2671a19ff1c"},
    {20, 4, "1da5e8d489be7379dbb0bb312b9acde0a8492629b6581e366dc0fcb87fcf0bd04f07125e4d"},
    {0, 0, "ac6e4f7dac0a6acd9ecc18e64af3d55773"},
    {64, 0, "9334029c6ba8d3e807dc10b4889ad5575b93561aa21a7005d8b542d7a52700f344a5bcf7b95527a6d20780c53536cbd1"
      "16f8b4922681bc0402785290d7a860c7bf20dfcab000d231244d2e3de111e610b0"},
    {1, 16, "d3613c2f7d8d2874abb03e585eb034640328"},
    {33, 0, "25a777b34f003ab7f076f77eca7a438ee81ff29c31bcd7e974562f27b6fca933004d0f446c08c891525263569735b0ab"
      "17c0"},
    {2, 1, "7723a9448f869cf436f8be0479f0754008acd5"},
};

// With interval 3, packets 0 to 2 use the first key, 3 to 5 the second, and 6 and 7 the third. Row
// order in FS_CASES is part of the test: moving or dropping a row changes the nonce or key of
// those after it.
TEST(FSChaCha20Poly1305Tests, RekeysAfterInterval)
{
    const std::vector<std::byte> key = Bytes("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
    FSChaCha20Poly1305 sender{key, 3}, receiver{key, 3};
    for (size_t i = 0; i < std::size(FS_CASES); ++i) {
        const FsCase& c = FS_CASES[i];
        const std::byte header[1]{std::byte(i)};
        const std::vector<std::byte> body = Pattern(c.body_len, 3, i), aad = Pattern(c.aad_len, 5, i);
        std::vector<std::byte> cipher(1 + c.body_len + FSChaCha20Poly1305::EXPANSION);
        sender.Encrypt(header, body, aad, cipher);
        EXPECT_EQ(testlib::ToHex(cipher), c.expected) << i;

        std::byte got_header[1]{SENTINEL};
        std::vector<std::byte> got_body(c.body_len, SENTINEL);
        // Whether the failed packet was counted shows at packet 3, which opens only if the
        // receiver has moved to the second key as the sender did.
        if (i == 2) {
            // A forged last packet of the epoch fails, and still uses up its
            // nonce and triggers the rekey.
            cipher[0] ^= std::byte{1};
            EXPECT_FALSE(receiver.Decrypt(cipher, aad, got_header, got_body));
            EXPECT_EQ(got_header[0], SENTINEL);
        } else if (i == 4) {
            // Advances the count without any data, so that packet 5 still meets its matching
            // nonce.
            receiver.NextPacket(); // skipped
        } else {
            EXPECT_TRUE(receiver.Decrypt(cipher, aad, got_header, got_body)) << i;
            EXPECT_EQ(got_header[0], header[0]);
            EXPECT_EQ(got_body, body);
        }
    }
}

// BIP324 packet-encoding vectors: the length field under FSChaCha20 and the
// packet under FSChaCha20Poly1305, both with interval 224, after in_idx
// earlier packets (up to 1024, so across several rekeys of both). The file
// is the published BIP324 test-vector set (packet_encoding_test_vectors.csv).
TEST(FSChaCha20Poly1305Tests, Bip324PacketEncoding)
{
    const std::string path = std::string{VELTRIX_TEST_DATA_DIR} + "/bip324/packet-encoding.csv";
    int rows = 0;
    for (auto& f : testlib::ReadCsvRecords(path)) {
        SCOPED_TRACE("in_idx " + f["in_idx"]);
        ++rows;

        const bool initiating = f["in_initiating"] == "1";
        const std::vector<std::byte> lkey = Bytes(f[initiating ? "mid_initiator_l" : "mid_responder_l"]);
        const std::vector<std::byte> pkey = Bytes(f[initiating ? "mid_initiator_p" : "mid_responder_p"]);
        FSChaCha20 send_l{lkey, 224}, recv_l{lkey, 224};
        FSChaCha20Poly1305 send_p{pkey, 224}, recv_p{pkey, 224};
        const int idx = std::stoi(f["in_idx"]);
        // Brings all four ciphers to packet in_idx. The length cipher must run over exactly 3
        // bytes per earlier packet, because its keystream continues from one call to the next; the
        // result is thrown away. At in_idx 1024 each cipher has rekeyed 4 times (after 224, 448,
        // 672 and 896 packets) and stands 128 packets into its epoch.
        for (int i = 0; i < idx; ++i) {
            std::byte len[3]{};
            send_l.Crypt(len, len);
            recv_l.Crypt(len, len);
            // Only the count of earlier packets matters to the AEAD.
            send_p.NextPacket();
            recv_p.NextPacket();
        }

        std::vector<std::byte> contents;
        const std::vector<std::byte> unit = Bytes(f["in_contents"]);
        for (int i = 0; i < std::stoi(f["in_multiply"]); ++i) contents.insert(contents.end(), unit.begin(), unit.end());
        const std::vector<std::byte> aad = Bytes(f["in_aad"]);
        const std::byte header[1]{f["in_ignore"] == "1" ? std::byte{0x80} : std::byte{0}};

        std::vector<std::byte> out(3 + 1 + contents.size() + FSChaCha20Poly1305::EXPANSION);
        std::byte len[3];
        // Three bytes, low byte first, counting the contents without header or tag: 0x012345
        // becomes 45 23 01. Sizes from 2^24 up wouldn't fit.
        len[0] = std::byte(contents.size());
        len[1] = std::byte(contents.size() >> 8);
        len[2] = std::byte(contents.size() >> 16);
        send_l.Crypt(len, std::span{out}.first(3));
        send_p.Encrypt(header, contents, aad, std::span{out}.subspan(3));
        if (!f["out_ciphertext"].empty()) {
            EXPECT_EQ(testlib::ToHex(out), f["out_ciphertext"]);
        } else {
            const std::string& tail = f["out_ciphertext_endswith"];
            // last() must not be asked for more bytes than out holds, so an overlong tail ends the
            // test here. Two hex digits make one byte.
            ASSERT_GE(2 * out.size(), tail.size());
            EXPECT_EQ(testlib::ToHex(std::span{out}.last(tail.size() / 2)), tail);
        }

        // The other end reads it back.
        std::byte got_len[3];
        recv_l.Crypt(std::span{out}.first(3), got_len);
        EXPECT_EQ(0, std::memcmp(got_len, len, 3));
        std::byte got_header[1];
        std::vector<std::byte> got(contents.size());
        EXPECT_TRUE(recv_p.Decrypt(std::span{out}.subspan(3), aad, got_header, got));
        EXPECT_EQ(got_header[0], header[0]);
        EXPECT_TRUE(got == contents);
    }
    // Without this, a file that yielded no rows would pass, since the loop body would never run.
    EXPECT_EQ(rows, 7);
}

TEST(AEADChaCha20Poly1305DeathTest, SizeChecksAreFatal)
{
    // The second key is 33 bytes, one more than the 32 required, and c is one byte less than the
    // 10 + 16 that p needs.
    const std::vector<std::byte> key(32), short_key(33);
    std::vector<std::byte> p(10), c(10 + 15);
    // text is a regular expression matched against the dying process's error output, hence the
    // escaped parentheses and plus signs.
    struct Check {
        const char* text;
        std::function<void()> f;
    };
    const Check checks[] = {
        {"key.size\\(\\) == KEYLEN", [&] { AEADChaCha20Poly1305{short_key}; }},
        {"key.size\\(\\) == KEYLEN", [&] { AEADChaCha20Poly1305 a{key}; a.SetKey(short_key); }},
        {"key.size\\(\\) == KEYLEN", [&] { FSChaCha20Poly1305(short_key, 224); }},
        {"cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION",
         [&] { AEADChaCha20Poly1305 a{key}; a.Encrypt(p, {}, {}, {0, 0}, c); }},
        {"cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION",
         [&] { AEADChaCha20Poly1305 a{key}; (void)a.Decrypt(c, {}, {0, 0}, p, {}); }},
    };
    for (const Check& t : checks) EXPECT_DEATH(t.f(), t.text);
}

} // namespace
