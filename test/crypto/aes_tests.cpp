// AES-128/192/256 block cipher and AES-256-CBC with and without PKCS#7
// padding.
#include <crypto/aes.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using testlib::FromHex;
using testlib::ToHex;

// Constructs a T in zeroed storage, destroys it and counts the bytes it
// left behind.
template <typename T, typename... Args>
size_t BytesLeftAfterDestruction(const Args&... args)
{
    // The storage starts at zero so that a nonzero byte can only come from the object, and alignas
    // makes the buffer fit for placement new.
    alignas(T) unsigned char storage[sizeof(T)] = {};
    T* obj = new (storage) T(args...);
    // Without this check a constructor that stored nothing would make the later count 0 as well,
    // and the wipe test would pass without having tested anything.
    EXPECT_GT(std::count_if(storage, storage + sizeof(storage), [](unsigned char b) { return b != 0; }), 0);
    obj->~T();
    return std::count_if(storage, storage + sizeof(storage), [](unsigned char b) { return b != 0; });
}

// All three are hex text, two digits per byte. plain and cipher must have the same length, a
// multiple of 16 bytes, because CheckBlocks sizes one output buffer from plain and uses it for
// both directions.
struct BlockCase {
    std::string_view key, plain, cipher;
};

// The context type and its three functions differ by key size, so they come in as template
// arguments and one body serves AES-128, AES-192 and AES-256. Enc and Dec take a count of blocks,
// not bytes, and the output pointer before the input.
template <typename Ctx, void (*Setup)(Ctx&, const unsigned char*),
          void (*Enc)(const Ctx&, size_t, unsigned char*, const unsigned char*),
          void (*Dec)(const Ctx&, size_t, unsigned char*, const unsigned char*)>
void CheckBlocks(const std::vector<BlockCase>& cases, size_t keylen)
{
    for (const auto& c : cases) {
        const Bytes key = FromHex(c.key), plain = FromHex(c.plain);
        // Setup receives a bare pointer with no length, so a key of the wrong size has to be
        // stopped here. ASSERT_EQ leaves CheckBlocks at once, which also skips the cases that
        // follow.
        ASSERT_EQ(key.size(), keylen);
        ASSERT_EQ(plain.size() % 16, 0u);
        Ctx ctx;
        Setup(ctx, key.data());
        Bytes out(plain.size());
        Enc(ctx, plain.size() / 16, out.data(), plain.data());
        EXPECT_EQ(ToHex(out), c.cipher) << "key " << c.key;
        // Decryption starts from the expected ciphertext rather than from out, so a fault in Enc
        // can't hide or cause one in Dec. out still holds the result of Enc here, and Dec has to
        // overwrite it to pass.
        const Bytes cipher = FromHex(c.cipher);
        Dec(ctx, cipher.size() / 16, out.data(), cipher.data());
        EXPECT_EQ(ToHex(out), c.plain) << "key " << c.key;
    }
}

// FIPS 197 appendix C, then single blocks under random keys generated with
// the Python `cryptography` package. The random cases run every S-box input
// through the circuit in both directions many times over, and the key
// schedules through their rcon and extra-S-box steps.
TEST(AESTest, AES128)
{
    // The final 16 is the key length in bytes, matching 32 hex digits per key.
    CheckBlocks<AES128Context, AES128Setup, AES128EncryptBlocks, AES128DecryptBlocks>({
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"160598033519c40b5a3e12878e4687bd", "ab7189b4a9074f1f625ebfa6aeaade1c", "7af892a8c8d06c424fb1e09932c8e45f"},
        {"e91ccadc0803d1a9fc5516ae42106744", "a92c6c80c7592ace25c631ad9037f211", "f986e365b2360d86ba366415f2841469"},
        {"50daf7efaa64f134f99d379c1b65b04c", "addfd86e66c12aa026f175996f71930b", "8a66cd2570a822dc4f72d8ef7b23a90d"},
        {"add7d0c9f485d911d0c2079415540c9e", "b4c2ef421b868a710ddc227c89b69f02", "77480c19f45e59aea472e09d508654da"},
    }, 16);
}

TEST(AESTest, AES192)
{
    CheckBlocks<AES192Context, AES192Setup, AES192EncryptBlocks, AES192DecryptBlocks>({
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"6523632f2c1412c4155878adae90622d32d99a68fa023df9", "f3b0673786c136f977e4a906d56727ad", "43430aa7088d5f895d99a5b22ec17876"},
        {"2db3fb0df146b64a2b3295e16c3caae6ed0bbbb91581be0c", "86e30cf6c7db68b51bfd62c7f87e1100", "dffbfddc4f50f130f92d79b440088e25"},
        {"37bc4851639bc0f4ce16599333fc5f3a876bce1ea059242f", "d2a5aafc3d92c2ffe4165e52e211a3ba", "6401a7c3030ac15449e55f20b6b09143"},
        {"a693d2f37d003a5b5a3b38259db439a332e7ef408dd62540", "3cd6a3cc7a00446a41494be222f9e5c5", "8c0241399c99b3d33d4e9f172ea8050d"},
    }, 24);
}

// Shared by the block, CBC and wipe tests: a 32-byte key, a 16-byte IV and four 16-byte blocks of
// plaintext. Tests that cut pieces out of the hex text must count two characters per byte.
const std::string_view SP_KEY{"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"};
const std::string_view SP_IV{"000102030405060708090a0b0c0d0e0f"};
const std::string_view SP_PLAIN{
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"};

TEST(AESTest, AES256)
{
    CheckBlocks<AES256Context, AES256Setup, AES256EncryptBlocks, AES256DecryptBlocks>({
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        // SP 800-38A F.1.5/F.1.6 (ECB-AES256), four blocks in one call.
        {SP_KEY, SP_PLAIN,
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
         "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
        {"32a748a639065dd1eb0f67f1d50c38ff05dbd513591bacdfb49bf7d6d62226f0", "0a6675207bd56ded563eba89ae0e643b", "9fd409ca914e92a1426be5d9f709244f"},
        {"42bfde9bed84eeecfab0200f55456e5c0150b039a5a6a56b3b7c01db793344bf", "4ee6c9ff4cf91e8a356df73086437970", "d411f373ec1b909ebabd74c1964c2753"},
        {"13bc79eefbec730a69c6ec7186eebf19be069fc6b90fe86e81ebd87d2fd0f6e3", "0ccce6fa363c6c1537488931a703d338", "7e3e8d6e39029102801933fb43a07e23"},
        {"bc43fbd90d36c53c36141364638763e413c20e2816073c83aab32d7d2585f781", "10cf7a72298591083093f61016a9c385", "2410fcf86620954d8a6271fdfafd48f5"},
        {"cd72a6566565ab9aa0a933e255e889f1daee5679ed08381f5c3a4b1ab4f716c9", "dfa9a7b79b0e8ed2caa7f0c700145cac", "7fe8471677616c458a018316407035f4"},
        {"9eeb2967ec1650a809eefe89cdcb3451287bf5423e19f8eaba742f4bbdfaae07", "6706c6d95132672e95d05b6c2b4367a0", "33587d70bddea63a730fc1ddae5a2c8b"},
        {"62ed136903ecaa75d916a563900759e7cd3817524faf38e7c83dfd9d83dff0eb", "c64e3fa15c0065f3b0423b354fe12d2e", "3e9b1e6ef75e1ebaafd1bafdf7a1e93b"},
        {"922fe0df7b5785492a592b24e140fe0a61abb37194f8efda4a047674087af5bc", "fd73a9c394d95e8da3c48f2a0521416b", "8d0b05084017b95a0a5df9124af8b42e"},
        {"4fbdc77ead333a5d5159f3631069b48666c6b42d2bee52c831455102469c995a", "d4ada0becfc7ee03299e0b87a4d7019f", "739cd582d17b171ed45a193a2b243a25"},
        {"c4775a8a871089a99172496a6687cf0684bd0f5b9ca7f9e4f865d6ad51ed2bd7", "9c832e0b91b416110a8e28c606ec8ac9", "35c391bf17ac7ba9e6d5daa18d3072cc"},
        {"0d77dc1a98a7bf90e8e5313ee06c3f81108976254bc9c9a761227855f19b5bc5", "9332c475290764690a2dc7241ce341d7", "aeefa2ee24b5494816631d2f24e93359"},
        {"676a316753bdeaeee5e28ec1a2434a7864ad67352a84e76d649f55230fb4ed83", "d4b258d078a5e2157f8cdbd0a45b4107", "59c12608ff33314aa329c5175d0dff95"},
        {"9f13e56c01ef021fd0f4fc77dc9f1cd58e4d08e74c193762e0f2fda2721e60ce", "bd211e126487ea723678ed0954a9bf84", "6aa32bbcf8ddf44a08105d58516f5a3e"},
        {"7d30b415152939a49910783a58da50a03035c0f96f98cfd6da8a52c709ce7bef", "3a633c7a2f8fc070b9ff03cb6cbd8c9e", "60e114dfe764c6d0808f9cc82ed3929e"},
        {"09feaa0b9fa835b32861f920d591c9138b81b3539b331044e74942a6d41cf05b", "b356348c6cafde005b8bab986c0eb4ce", "368fc4b7a1edae5f826dd7442e745bcc"},
        {"92319e3608e15a6446dc4c9df854c4d7807c6f236fc4b7bd4b6a4a554edb629b", "d5685b29df4b7f43ccd1756e8107012c", "e2854f24ea1f77a04519d08bcf2b23e7"},
    }, 32);
}

TEST(AESTest, AES256BlockClasses)
{
    const Bytes key = FromHex(SP_KEY), plain = FromHex(SP_PLAIN);
    const AES256Encrypt enc(key.data());
    const AES256Decrypt dec(key.data());
    unsigned char c[16], p[16];
    // The second plaintext block, at byte 16, is encrypted alone. ECB blocks don't depend on each
    // other, so the result equals bytes 16 to 31 of the four-block ciphertext in the AES256 test.
    enc.Encrypt(c, plain.data() + 16);
    EXPECT_EQ(ToHex(c, 16), "591ccb10d410ed26dc5ba74a31362870"); // SP 800-38A F.1.5 block 2
    dec.Decrypt(p, c);
    EXPECT_EQ(ToHex(p, 16), SP_PLAIN.substr(32, 32));
}

// Encrypts under SP_KEY and SP_IV and returns just the bytes the encryptor reports. Encrypt is not
// told how large the output is, so room must cover the whole result: the input length without
// padding, up to 16 bytes more with it.
Bytes CBCEncrypt(bool pad, const Bytes& plain, size_t room)
{
    const Bytes key = FromHex(SP_KEY), iv = FromHex(SP_IV);
    Bytes out(room);
    const int n = AES256CBCEncrypt(key.data(), iv.data(), pad).Encrypt(plain.data(), static_cast<int>(plain.size()), out.data());
    out.resize(n);
    return out;
}

// The size the decryptor returns and everything it wrote.
std::pair<int, Bytes> CBCDecrypt(bool pad, const Bytes& cipher)
{
    const Bytes key = FromHex(SP_KEY), iv = FromHex(SP_IV);
    // The buffer has the full ciphertext size and isn't cut to n, since padding bytes are written
    // out too and PaddingCheck compares them.
    Bytes out(cipher.size());
    const int n = AES256CBCDecrypt(key.data(), iv.data(), pad).Decrypt(cipher.data(), static_cast<int>(cipher.size()), out.data());
    return {n, out};
}

// SP 800-38A F.2.5/F.2.6 (CBC-AES256), no padding.
TEST(AESCBCTest, Sp800_38aWithoutPadding)
{
    const std::string_view expected{
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"};
    const Bytes plain = FromHex(SP_PLAIN);
    EXPECT_EQ(ToHex(CBCEncrypt(false, plain, 64)), expected);
    // In CBC a ciphertext block depends on the IV and the plaintext up to that block, so the first
    // 32 bytes alone must give the first 64 hex digits of the full result.
    EXPECT_EQ(ToHex(CBCEncrypt(false, Bytes(plain.begin(), plain.begin() + 32), 32)), expected.substr(0, 64));
    const auto [n, out] = CBCDecrypt(false, FromHex(expected));
    EXPECT_EQ(n, 64);
    EXPECT_EQ(ToHex(out), SP_PLAIN);
}

// Prefixes of the SP 800-38A plaintext under its key and IV with PKCS#7
// padding, generated with the Python `cryptography` package. A whole block
// of input gets a whole block of padding (value 16).
TEST(AESCBCTest, WithPadding)
{
    struct Case {
        size_t len;
        std::string_view cipher;
    };
    // Lengths sit around the block edge: 15 bytes get one byte of padding, 16 get sixteen, 17 get
    // fifteen. The 17-byte entry is used again by index below, so its position matters.
    const Case cases[] = {
        {1, "9d3975e85219a0b8fcbf5f0c6d644413"},
        {15, "295902e15559d591ffbeea4c84059280"},
        {16, "f58c4c04d6e5f1ba779eabfb5f7bfbd6485a5c81519cf378fa36d42b8547edc0"},
        {17, "f58c4c04d6e5f1ba779eabfb5f7bfbd65a726c726afd31e4beb894033254d5cd"},
        {64, "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b3f461796d6b0d6b2e0c2a72b4d80e644"},
    };
    const Bytes plain = FromHex(SP_PLAIN);
    const Bytes key = FromHex(SP_KEY), iv = FromHex(SP_IV);
    // One const object serves all cases, both rounds and the in-place call, so chaining state
    // carried from one message into the next would break the comparison.
    const AES256CBCEncrypt enc(key.data(), iv.data(), true);
    for (const auto& c : cases) {
        const Bytes msg(plain.begin(), plain.begin() + c.len);
        // Exactly (len / 16 + 1) * 16 bytes of room; the same object twice
        // restarts from the stored IV.
        for (int round = 0; round < 2; ++round) {
            Bytes out((c.len / 16 + 1) * 16);
            const int n = enc.Encrypt(msg.data(), static_cast<int>(msg.size()), out.data());
            EXPECT_EQ(n, static_cast<int>(out.size())) << c.len;
            EXPECT_EQ(ToHex(out), c.cipher) << c.len << " round " << round;
        }
        const auto [n, out] = CBCDecrypt(true, FromHex(c.cipher));
        EXPECT_EQ(n, static_cast<int>(c.len));
        // out is as long as the ciphertext, so only the first len bytes are message. For len 17
        // the remaining 15 of 32 are padding.
        EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + c.len)), ToHex(msg));
    }

    // In place: the output may be the input buffer.
    Bytes buf(plain.begin(), plain.begin() + 17);
    buf.resize(32);
    // The length is given as 17, not buf.size(): 32 would count the filler zeros as message and
    // produce 48 bytes, past the end of buf.
    EXPECT_EQ(enc.Encrypt(buf.data(), 17, buf.data()), 32);
    EXPECT_EQ(ToHex(buf), cases[3].cipher);
}

TEST(AESCBCTest, RejectsBadInput)
{
    const Bytes key = FromHex(SP_KEY), iv = FromHex(SP_IV);
    unsigned char in[64] = {1};
    unsigned char out[80];
    for (bool pad : {false, true}) {
        const AES256CBCEncrypt enc(key.data(), iv.data(), pad);
        const AES256CBCDecrypt dec(key.data(), iv.data(), pad);
        EXPECT_EQ(enc.Encrypt(nullptr, 16, out), 0) << pad;
        EXPECT_EQ(enc.Encrypt(in, 16, nullptr), 0) << pad;
        // An empty message is refused even with padding on; it does not become a lone padding
        // block.
        EXPECT_EQ(enc.Encrypt(in, 0, out), 0) << pad;
        EXPECT_EQ(enc.Encrypt(in, -16, out), 0) << pad;
        EXPECT_EQ(dec.Decrypt(nullptr, 16, out), 0) << pad;
        EXPECT_EQ(dec.Decrypt(in, 16, nullptr), 0) << pad;
        EXPECT_EQ(dec.Decrypt(in, 0, out), 0) << pad;
        EXPECT_EQ(dec.Decrypt(in, -16, out), 0) << pad;
        // Ciphertext is whole blocks in either mode, so 17 fails with padding too.
        EXPECT_EQ(dec.Decrypt(in, 17, out), 0) << pad;
    }
    // Without padding only whole blocks are accepted, and a refusal writes
    // nothing.
    const AES256CBCEncrypt nopad(key.data(), iv.data(), false);
    // A known filler makes a stray write visible; the return value alone would not show it.
    std::fill(std::begin(out), std::end(out), 0xee);
    EXPECT_EQ(nopad.Encrypt(in, 17, out), 0);
    EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](unsigned char b) { return b == 0xee; }));
    // A padded result that would not fit the int return value is refused
    // before any byte is read.
    const AES256CBCEncrypt pad(key.data(), iv.data(), true);
    // INT_MAX - 15 is 2147483632, a multiple of 16, so padding adds a full block and gives
    // 2147483648, one more than INT_MAX. It is the smallest length that overflows: one less pads
    // to 2147483632.
    EXPECT_EQ(pad.Encrypt(in, INT_MAX - 15, out), 0);
    EXPECT_EQ(pad.Encrypt(in, INT_MAX, out), 0);
}

// Decrypting crafted last blocks (encrypted without padding) with padding
// on. The verdict depends only on the last byte n and the n bytes before
// it; every decrypted byte is written out either way.
TEST(AESCBCTest, PaddingCheck)
{
    struct Case {
        const char* name;
        std::string_view last_block;
        int result; // for a 32-byte message
    };
    // A valid n lies in 1 to 16 and gives 32 - n, as in 32 - 5 = 27; the rest give 0. The second
    // case shows that a longer run of equal bytes doesn't matter: only the last n count.
    const Case cases[] = {
        {"n = 1", "000102030405060708090a0b0c0d0e01", 31},
        {"n = 5, the byte before the padding also 5", "00010203040506070809050505050505", 27},
        {"n = 5, the byte before the padding differs", "000102030405060708090a0505050505", 27},
        {"n = 16", "10101010101010101010101010101010", 16},
        {"n = 0", "000102030405060708090a0b0c0d0e00", 0},
        {"n = 17", "11111111111111111111111111111111", 0},
        {"n = 255", "ffffffffffffffffffffffffffffffff", 0},
        {"n = 5, first padding byte wrong", "000102030405060708090a0605050505", 0},
        {"n = 5, middle padding byte wrong", "000102030405060708090a0505040505", 0},
        {"n = 16, first byte wrong", "00101010101010101010101010101010", 0},
        {"n = 2, second last byte wrong", "000102030405060708090a0b0c0d0302", 0},
    };
    // The leading block keeps results apart: a valid n = 16 returns 16 here, whereas for a single
    // block it would return 0, the same as a refusal.
    const Bytes first = FromHex("6bc1bee22e409f96e93d7e117393172a");
    for (const auto& c : cases) {
        Bytes plain = first;
        const Bytes last = FromHex(c.last_block);
        ASSERT_EQ(last.size(), 16u) << c.name;
        plain.insert(plain.end(), last.begin(), last.end());
        // Padding is off so that the crafted block goes in unchanged and no extra block follows
        // it.
        const Bytes cipher = CBCEncrypt(false, plain, 32);
        ASSERT_EQ(cipher.size(), 32u);
        const auto [n, out] = CBCDecrypt(true, cipher);
        EXPECT_EQ(n, c.result) << c.name;
        EXPECT_EQ(ToHex(out), ToHex(plain)) << c.name;
    }

    // A lone block of padding decrypts to nothing, which reads as 0.
    const Bytes lone = CBCEncrypt(false, Bytes(16, 16), 16);
    EXPECT_EQ(CBCDecrypt(true, lone).first, 0);
}

// Round keys and the stored IV are wiped; only the padding flag may remain.
TEST(AESTest, DestructorsWipeKeysAndIV)
{
    const Bytes key = FromHex(SP_KEY), iv = FromHex(SP_IV);
    EXPECT_EQ(BytesLeftAfterDestruction<AES256Encrypt>(key.data()), 0u);
    EXPECT_EQ(BytesLeftAfterDestruction<AES256Decrypt>(key.data()), 0u);
    // A flag of true can leave one nonzero byte, hence the limit of 1; an object that clears the
    // flag as well also passes.
    EXPECT_LE(BytesLeftAfterDestruction<AES256CBCEncrypt>(key.data(), iv.data(), true), 1u);
    EXPECT_LE(BytesLeftAfterDestruction<AES256CBCDecrypt>(key.data(), iv.data(), true), 1u);
}

} // namespace
