/*
 * Checks a ChaCha20 stream cipher in three layers: ChaCha20Core, which works in whole 64-byte
 * blocks, ChaCha20, which serves any length and carries unused keystream to the next call, and
 * FSChaCha20, which replaces its key after a set number of messages. Small helpers turn hex, text
 * and number patterns into byte vectors for them. Fixed vectors pin the absolute output, while
 * other tests compare two ways of reaching the same stream position. The block implementation is
 * chosen by a switch outside the cipher objects, so it has to be set back after use.
 */
#include <crypto/chacha20.h>

#include <crypto/common.h>
#include <lib/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

namespace {

std::vector<std::byte> Bytes(std::string_view hex)
{
    const std::vector<unsigned char> v = testlib::FromHex(hex);
    // A vector can't be built directly from one with another element type, so the bytes are copied
    // as a range; viewing them through std::byte pointers is allowed for any object. Empty hex
    // gives an empty vector.
    return {reinterpret_cast<const std::byte*>(v.data()), reinterpret_cast<const std::byte*>(v.data()) + v.size()};
}

std::vector<std::byte> Text(std::string_view s)
{
    // size() leaves out the literal's terminating zero. The empty view of a keystream case becomes
    // an empty vector, which Rfc8439Vectors tests for.
    return {reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

// Byte i is i * mul + add modulo 256. Pattern(3000, 29, 7) has 29 * 9 + 7 = 268 at index 9, which
// is stored as 12. An odd mul makes the first 256 bytes all different, so shifted or repeated data
// shows up.
std::vector<std::byte> Pattern(size_t n, unsigned mul, unsigned add)
{
    std::vector<std::byte> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<unsigned char>(i * mul + add));
    return v;
}

// A 12-byte RFC 8439 nonce as (bytes 0-3, bytes 4-11), both little-endian.
ChaCha20Nonce RfcNonce(std::string_view hex)
{
    const std::vector<unsigned char> n = testlib::FromHex(hex);
    // The hex must hold 12 bytes, as both reads use fixed offsets. For 000000090000004a00000000
    // the first part becomes 0x09000000 and the second 0x4a000000.
    return {ReadLE32(n.data()), ReadLE64(n.data() + 4)};
}

// Runs a check with the processor-selected and with the portable multi-block
// code.
void ForEachImplementation(const std::function<void()>& check)
{
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable blocks" : "selected blocks");
        chacha20_internal::UsePortableBlocksForTesting(portable);
        check();
    }
    // Puts the selected code back for the tests that follow. A failed ASSERT inside check returns
    // from the callable alone, so this line still runs.
    chacha20_internal::UsePortableBlocksForTesting(false);
}

constexpr std::string_view SUNSCREEN{
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it."};
constexpr std::string_view IETF{
    "Any submission to the IETF intended by the Contributor for publication as all or part of an IETF Internet-Draft "
    "or RFC and any statement made within the context of an IETF activity is considered an \"IETF Contribution\". "
    "Such statements include oral statements in IETF sessions, as well as written and electronic communications made "
    "at any time or place, which are addressed to"};
constexpr std::string_view JABBERWOCKY{
    "'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were the borogoves,\n"
    "And the mome raths outgrabe."};

struct RfcCase {
    const char* name;
    std::string_view key, nonce;
    uint32_t counter;
    std::string_view plain; // empty: plain keystream
    // Output bytes; expected holds twice as many hex digits. For a text case it must equal
    // plain.size(), because Crypt demands equal sizes.
    size_t length;
    std::string_view expected;
};

// RFC 8439 sections 2.3.2 and 2.4.2 and appendices A.1 and A.2.
const RfcCase RFC_CASES[] = {
    {"2.3.2", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000000090000004a00000000", 1, {}, 64,
     "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
     "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
    {"2.4.2", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000000000000004a00000000", 1, SUNSCREEN,
     SUNSCREEN.size(),
     "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
     "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
     "5af90bbf74a35be6b40b8eedf2785e42874d"},
    {"A.1 #1", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 0, {}, 64,
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a37"
     "6a43b8f41518a11cc387b669b2ee6586"},
    {"A.1 #2", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 1, {}, 64,
     "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d5"
     "31ed1f28510afb45ace10a1f4b794d6f"},
    {"A.1 #3", "0000000000000000000000000000000000000000000000000000000000000001", "000000000000000000000000", 1, {}, 64,
     "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a8eca00bbb4a73bdad192b5c42f73f2fd"
     "4e273644c8b36125a64addeb006c13a0"},
    {"A.1 #4", "00ff000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 2, {}, 64,
     "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca13b25aa26cb4a648cb9b9d1be65b2c09"
     "24a66c54d545ec1b7374f4872e99f096"},
    {"A.1 #5", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000002", 0, {}, 64,
     "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c78a970e0e955c14f3a88e741b97c286f7"
     "5f8fc299e8148362fa198a39531bed6d"},
    {"A.2 #2", "0000000000000000000000000000000000000000000000000000000000000001", "000000000000000000000002", 1, IETF,
     IETF.size(),
     "a3fbf07df3fa2fde4f376ca23e82737041605d9f4f4f57bd8cff2c1d4b7955ec2a97948bd3722915c8f3d337f7d37005"
        "0e9e96d647b7c39f56e031ca5eb6250d4042e02785ececfa4b4bb5e8ead0440e20b6e8db09d881a7c6132f420e527950"
        "42bdfa7773d8a9051447b3291ce1411c680465552aa6c405b7764d5e87bea85ad00f8449ed8f72d0d662ab052691ca66"
        "424bc86d2df80ea41f43abf937d3259dc4b2d0dfb48a6c9139ddd7f76966e928e635553ba76c5c879d7b35d49eb2e62b"
        "0871cdac638939e25e8a1e0ef9d5280fa8ca328b351c3c765989cbcf3daa8b6ccc3aaf9f3979c92b3720fc88dc95ed84"
        "a1be059c6499b9fda236e7e818b04b0bc39c1e876b193bfe5569753f88128cc08aaa9b63d1a16f80ef2554d7189c411f"
        "5869ca52c5b83fa36ff216b9c1d30062bebcfd2dc5bce0911934fda79a86f6e698ced759c3ff9b6477338f3da4f9cd85"
        "14ea9982ccafb341b2384dd902f3d1ab7ac61dd29c6f21ba5b862f3730e37cfdc4fd806c22f221"},
    {"A.2 #3", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000000000000000002", 42,
     JABBERWOCKY, JABBERWOCKY.size(),
     "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf166d3df2d721caf9b21e5fb14c616871"
     "fd84c54f9d65b283196c7fe4f60553ebf39c6402c42234e32a356b3e764312a61a5532055716ead6962568f87d3f3f77"
     "04c6a8d1bcd1bf4d50d6154b6da731b187b58dfd728afa36757a797ac188d1"},
};

TEST(ChaCha20Tests, Rfc8439Vectors)
{
    ForEachImplementation([] {
        for (const RfcCase& c : RFC_CASES) {
            SCOPED_TRACE(c.name);
            const std::vector<std::byte> key = Bytes(c.key), plain = Text(c.plain);
            std::vector<std::byte> out(c.length);
            ChaCha20 chacha{key};
            chacha.Seek(RfcNonce(c.nonce), c.counter);
            if (plain.empty()) {
                chacha.Keystream(out);
            } else {
                chacha.Crypt(plain, out);
            }
            EXPECT_EQ(testlib::ToHex(out), c.expected);

            // In place gives the same.
            if (!plain.empty()) {
                std::vector<std::byte> buf = plain;
                // The first call moved the stream on, so it must be set back before the same text
                // is encrypted again.
                chacha.Seek(RfcNonce(c.nonce), c.counter);
                chacha.Crypt(buf, buf);
                EXPECT_EQ(testlib::ToHex(buf), c.expected);
            }

            // The block generator agrees on whole blocks.
            const size_t whole = c.length - c.length % 64;
            // The core takes whole blocks only, so the tail is left out: of the 114 bytes in case
            // 2.4.2, 114 - 50 = 64 are run.
            ChaCha20Core core{key};
            core.Seek(RfcNonce(c.nonce), c.counter);
            std::vector<std::byte> blocks(whole);
            if (plain.empty()) {
                core.Keystream(blocks);
            } else {
                core.Crypt(std::span{plain}.first(whole), blocks);
            }
            EXPECT_EQ(testlib::ToHex(blocks), c.expected.substr(0, 2 * whole));
        }
    });
}

TEST(ChaCha20Tests, ZeroNonceIsRfcZeroNonce)
{
    // A fresh object stands at nonce (0, 0), counter 0: RFC 8439 A.1 #1.
    ChaCha20 chacha{std::vector<std::byte>(32)};
    // No Seek comes before the request, so this rests on the state the constructor leaves.
    std::vector<std::byte> out(64);
    chacha.Keystream(out);
    EXPECT_EQ(testlib::ToHex(out), RFC_CASES[2].expected);
}

// Pieces of a stream, mixing keystream and crypt calls, must give the bytes
// of one long request: leftover bytes are used exactly once, and empty calls
// change nothing.
TEST(ChaCha20Tests, SplitsMatchOneShot)
{
    ForEachImplementation([] {
        const std::vector<std::byte> key = Pattern(32, 5, 1);
        constexpr ChaCha20Nonce NONCE{3, 0x0123456789abcdefULL};
        // 3000 is 46 * 64 + 56, so the stream ends inside a block.
        constexpr size_t TOTAL = 3000;
        std::vector<std::byte> ref(TOTAL);
        {
            ChaCha20 chacha{key};
            chacha.Seek(NONCE, 9);
            chacha.Keystream(ref);
        }
        const std::vector<std::byte> input = Pattern(TOTAL, 29, 7);

        // Each list aims at a block edge. In {63, 2, 127, 129} the first call leaves one byte
        // over, and the second takes that byte and one from a new block. In {1, 63, 1} the
        // leftover is used up exactly. Zeros check that an empty request moves nothing.
        std::vector<std::vector<size_t>> patterns = {
            {1, 63, 1}, {0, 64, 0, 64}, {63, 2, 127, 129}, {15, 17, 16, 0, 1, 255, 256, 257, 511, 512, 513}};
        uint32_t lcg = 12345;
        std::vector<size_t> random;
        for (size_t sum = 0; sum < TOTAL;) {
            // A fixed seed makes the lengths the same in each run, so a failure can be repeated.
            // Unsigned arithmetic wraps modulo 2^32, and the upper half is used because the low
            // bits of such a generator repeat after short periods.
            lcg = lcg * 1103515245 + 12345;
            // Lengths run from 0 to 299, and the last is clipped so that the sum lands on 3000
            // exactly. A length of 0 leaves sum alone and the loop goes on.
            random.push_back(std::min<size_t>((lcg >> 16) % 300, TOTAL - sum));
            sum += random.back();
        }
        patterns.push_back(random);

        for (const auto& lengths : patterns) {
            for (int mode = 0; mode < 3; ++mode) {
                // mode 0: keystream only, 1: crypt only, 2: alternating.
                ChaCha20 chacha{key};
                chacha.Seek(NONCE, 9);
                std::vector<std::byte> out(TOTAL);
                size_t pos = 0;
                for (size_t i = 0; i < lengths.size() && pos < TOTAL; ++i) {
                    const size_t n = std::min(lengths[i], TOTAL - pos);
                    const auto dst = std::span{out}.subspan(pos, n);
                    if (mode == 0 || (mode == 2 && i % 2 == 0)) {
                        chacha.Keystream(dst);
                        // Keystream output is combined with the input by hand, so all three modes
                        // must end in the same ciphertext and share one expected value.
                        for (size_t j = 0; j < n; ++j) dst[j] ^= input[pos + j];
                    } else {
                        chacha.Crypt(std::span{input}.subspan(pos, n), dst);
                    }
                    pos += n;
                }
                // The hand-written lists stop early, {1, 63, 1} after 65 bytes, so only pos bytes
                // are compared and the untouched end of out is cut off.
                std::vector<std::byte> expected(pos);
                for (size_t j = 0; j < pos; ++j) expected[j] = ref[j] ^ input[j];
                out.resize(pos);
                EXPECT_EQ(out, expected) << "pattern of " << lengths.size() << " pieces, mode " << mode;
            }
        }
    });
}

TEST(ChaCha20Tests, BlockCountsMatchSingleBlocks)
{
    ForEachImplementation([] {
        // Multi-block requests of every size up to 20 blocks against one block at
        // a time (two different code paths).
        const std::vector<std::byte> key = Pattern(32, 11, 3);
        for (size_t blocks = 1; blocks <= 20; ++blocks) {
            // Both objects start at block 100 with the same key and nonce. For blocks = 3, many
            // produces blocks 100 to 102 in one call and one in three calls; the next block from
            // either must be 103.
            ChaCha20Core many{key}, one{key};
            many.Seek({1, 2}, 100);
            one.Seek({1, 2}, 100);
            std::vector<std::byte> a(64 * blocks), b(64 * blocks);
            many.Keystream(a);
            for (size_t i = 0; i < blocks; ++i) one.Keystream(std::span{b}.subspan(64 * i, 64));
            EXPECT_EQ(a, b) << blocks;
            // Both stand at the same next block.
            std::byte na[64], nb[64];
            // Equal output alone would not show a wrong stored counter, so one more block is drawn
            // from each.
            many.Keystream(na);
            one.Keystream(nb);
            EXPECT_EQ(0, std::memcmp(na, nb, 64)) << blocks;
        }
    });
}

TEST(ChaCha20Tests, CounterCarriesIntoFirstNoncePart)
{
    ForEachImplementation([] {
        // 11 blocks from counter 0xfffffffb of nonce (5, 7): blocks 5 to 10 are
        // blocks 0 to 5 of nonce (6, 7). Generated with pyca/cryptography.
        const std::string_view expected{
            "92404f407653c34078e9f728f91169c1e8e19939d1e770f2abf995be1b9b03feeead8136c67ca3c811e407b27b11d657"
        "6f159dd6b9f4a4dda239d60ee0f1fd771a83cb84565d548178bad0a0815dc2fc7b97dab1a26498c4226ac3e207fa9167"
        "f67f50a5b5e8898509409d33909b8cebde022aa7a83bd8595f32c0a5439b11cbd2c72fdd7cc59ae5d63f3b7ad76a7cf2"
        "7033df09aff85a168f5e04c21a4660823ed94dd6cb80ade8e204f275b4ad537979b08ade1c266f772e0f5d3238e63509"
        "669a49cc7618c12af70355b5a2249cc10cd1852850e569a64d2a95dd5e7b85cfa9102a535fbfff76009ceeb6fc4e5993"
        "7368dfebf12a583301f1bc55d116764fe83f500b58911d03215338a53d54c76d8fa9c3ece00ed883b1ceaeb79fbee9cf"
        "06d740db7ee0ddc44120d8d10eabc8f305b25bfae13c977b975889174462ce4723015e5c7e28eb88308adbdf4207159d"
        "962708dbfe0fa6c6fc703861c1b53024fd2995594010af90bd192a1ba194be0480546d8260a286fb1355b1f2de9ede0e"
        "c6ee8ae4c236c07704d2b103edfc12c21627265b56771e8914b815b30eb7d977c7cc1dbeabbaa1f36aedb072fe9520d9"
        "dcc3291abfc9addd5975817e09ca734734b8cda06266af1923bd9bc6a6c44be311990540eb22497a0c9db0a22425cfc0"
        "1cc0eece5c445ce8da46c561c39dc2b2e1270076aec83b005ab8cdbd4aeb0fa0ff6546df3d47a674ea43e43d7e1fabe2"
        "c06adc9c985b340e053a6ab0e9a5f9dd18685add33843584fe51dcb6718dda8ec1f009e9129f68fa3327e10076af636e"
        "8738dffb3c9981859ac41a38e5431ad0e3434c8fd47d6b1a215543945300561a5f4975bd55c62ac744b484186cd5df88"
        "da2313b59d889c05c5dca2105b7dba9c990c2afca10d42a420408dab6f5b5d838212be2c44e128c4c5364e4beaeb71bb"
        "d7c08354426c09aff3420cd72ca2d377f69f73782d4f31a245bb3385814e493e"};
        const std::vector<std::byte> key = Bytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

        ChaCha20 chacha{key};
        // The 32-bit counter reaches its maximum at block 4, since 0xfffffffb + 4 = 0xffffffff.
        // Block 5 starts again at 0 and the carry raises the first nonce part from 5 to 6.
        chacha.Seek({5, 7}, 0xfffffffb);
        std::vector<std::byte> out(11 * 64);
        chacha.Keystream(out);
        EXPECT_EQ(testlib::ToHex(out), expected);

        ChaCha20Core core{key};
        core.Seek({5, 7}, 0xfffffffb);
        // One block per call puts the carry between two calls, so it has to survive in the stored
        // state.
        for (size_t i = 0; i < 11; ++i) core.Keystream(std::span{out}.subspan(64 * i, 64));
        EXPECT_EQ(testlib::ToHex(out), expected);

        // The stored counter continues past the carry: the next block is block 6
        // of nonce (6, 7).
        std::byte next[64], sought[64];
        core.Keystream(next);
        core.Seek({6, 7}, 6);
        core.Keystream(sought);
        EXPECT_EQ(0, std::memcmp(next, sought, 64));
    });
}

TEST(ChaCha20Tests, SeekAndSetKeyDropLeftover)
{
    const std::vector<std::byte> key = Pattern(32, 3, 9), key2 = Pattern(32, 7, 2);
    std::vector<std::byte> ref(256);
    ChaCha20 chacha{key};
    chacha.Seek({1, 1}, 0);
    chacha.Keystream(ref);

    std::vector<std::byte> out(64);
    chacha.Seek({1, 1}, 0);
    // Taking 10 bytes makes the cipher produce a whole block and keep the rest. If Seek kept them
    // too, the next output would begin at byte 10 of ref instead of 0.
    chacha.Keystream(std::span{out}.first(10));
    chacha.Seek({1, 1}, 0); // same position: the 54 unused bytes are gone
    chacha.Keystream(out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), ref.begin()));

    chacha.Keystream(std::span{out}.first(1));
    chacha.Seek({1, 1}, 3);
    chacha.Keystream(out);
    // Block 3 starts at byte 3 * 64 = 192.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), ref.begin() + 192));

    // SetKey: nonce (0, 0), counter 0, nothing left over.
    chacha.Keystream(std::span{out}.first(5));
    // No Seek follows, so the new key has to come with a reset position. 59 unused bytes of the
    // old stream are pending at this moment and must not appear.
    chacha.SetKey(key2);
    chacha.Keystream(out);
    ChaCha20 fresh{key2};
    std::vector<std::byte> expected(64);
    fresh.Keystream(expected);
    EXPECT_EQ(out, expected);
}

TEST(ChaCha20Tests, DestructorWipesKeyAndLeftover)
{
    // None of these 32 bytes is zero, so each key byte left behind would be counted below.
    const std::vector<std::byte> key = Pattern(32, 37, 101);
    alignas(ChaCha20) unsigned char storage[sizeof(ChaCha20)];
    auto* chacha = new (storage) ChaCha20{key};
    std::byte one[1];
    chacha->Keystream(one); // fills the leftover buffer
    // Shows that the key lies unchanged inside the object while it is alive; otherwise finding no
    // trace later would prove nothing. std::search returns the end pointer when there is no match.
    ASSERT_NE(std::search(storage, storage + sizeof(storage), reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(key.data()) + 32),
              storage + sizeof(storage));
    chacha->~ChaCha20();
    // Only the leftover count may remain; it is at most 64.
    size_t nonzero = 0;
    for (unsigned char b : storage) nonzero += b != 0;
    EXPECT_LE(nonzero, 1U);
}

// FSChaCha20 with interval 3 over messages of varied lengths (including an
// empty one, which still counts). Expected output from an independent model
// on pyca/cryptography.
TEST(FSChaCha20Tests, RekeysAfterInterval)
{
    // With interval 3 the messages fall into groups of 1, 63, 0, then 100, 32, 7, then 64, 5, 200,
    // then 3, 17, so the key changes three times. If the empty message were not counted, the
    // groups would shift and the output would differ.
    const size_t lengths[] = {1, 63, 0, 100, 32, 7, 64, 5, 200, 3, 17};
    const std::string_view expected{
        "945a2e78dd5183bba40fa7ac6ec7100f012071ed8bcb38963e03a41d79bd42d44f26a82fe587d615f27571701d44b1bb"
        "1838ad78a4a2b3a889aecfc786ec0e2862e6821c4725c98ddb3fb3da50f34430f24553f6ffbef398cae6de02e3bd00d3"
        "0e119c37eec33def691b1cf2a05ce89da3a5914813bb10267ea31f78e970f9c8727d318d93ffbee7675a99d3680e5f94"
        "fa5e9ad7680d757936568b5014a1063ee24dc4e0f1b9fe4e53c12eb7b80b14e8e5b8f2a4a41ab52569633f1749613ae1"
        "ea85f5cbaaeb39234373be28bbfe214896f4334e61abd84a6d769b9a0c4fdfdd2d455d7525d3fc5138b19eb28893aa27"
        "c3c0ee966e037ccb6347040ebf214a6234f9328d3600254d25430f0a39df61e163ffb7677bcdf384924212499f615ea8"
        "4c84ee50afe40b278b71e20d9c6816e06569d06e3c830f2d5ab6bffc61529cf98d8e3060e9dadd3d3e97f32b7dfdd5c1"
        "151a90ff5aab127089fc6ef950bcb6367c921959517ee62bf78acab1f1c935fc65598b26e18c69f302546764d5286a8d"
        "ae457f4c22d9a6b4b43118bd6d0c85cdcf4e8b0addd9dbcc02ea651c55f2feb4e32b5f4480bb8ff7f5999a525e38f485"
        "8b5227e223044f0b250dca3e283eb53d4bdfd911e331eeac74b87d10b78cd1a3ccfce08c49d2586b53f4d7cb05c79851"
        "fe9ea4e49f5387ce31369745"};
    const std::vector<std::byte> key = Bytes("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
    // Each call moves the object's position on, so the two sides need separate objects that see
    // the same sequence of messages, the empty one included.
    FSChaCha20 enc{key, 3}, dec{key, 3};
    std::vector<std::byte> all;
    for (size_t i = 0; i < std::size(lengths); ++i) {
        const std::vector<std::byte> msg = Pattern(lengths[i], 1, i * 31);
        std::vector<std::byte> ct(msg.size()), back(msg.size());
        enc.Crypt(msg, ct);
        dec.Crypt(ct, back);
        EXPECT_EQ(back, msg) << i;
        // The ciphertexts are joined and compared with a fixed value, because back == msg alone
        // would also hold for two sides that were wrong in the same way.
        all.insert(all.end(), ct.begin(), ct.end());
    }
    EXPECT_EQ(testlib::ToHex(all), expected);
}

TEST(FSChaCha20Tests, IntervalOneRekeysEveryMessage)
{
    // With interval 1 every message is the start of a fresh epoch k: key
    // derived from the previous epoch, nonce (0, k). Built here from the
    // plain stream cipher.
    std::vector<std::byte> key = Pattern(32, 9, 4);
    FSChaCha20 fs{key, 1};
    for (uint64_t epoch = 0; epoch < 4; ++epoch) {
        ChaCha20 plain{key};
        plain.Seek({0, epoch}, 0);
        std::vector<std::byte> expect(5), got(5);
        plain.Keystream(expect);
        // Encrypting zeros yields the bare keystream, which can be compared with plain's output.
        fs.Crypt(std::vector<std::byte>(5), got);
        EXPECT_EQ(got, expect) << epoch;
        // After 5 message bytes this takes stream bytes 5 to 36 as the next key; the rest of the
        // block isn't used. It must come after the message's keystream is drawn, or both values
        // would change.
        plain.Keystream(key); // next epoch's key follows the message's bytes
    }
}

// The DeathTest suffix makes GoogleTest run this suite before the others.
TEST(ChaCha20DeathTest, SizeChecksAreFatal)
{
    const std::vector<std::byte> key(32), short_key(31);
    std::vector<std::byte> a(64), b(65), c(63);
    struct Case {
        const char* text;
        std::function<void()> f;
    };
    // text is a regular expression matched against the error output, so parentheses and the
    // asterisk are escaped, with a doubled backslash for the C++ literal. Crypt(b, b) passes equal
    // sizes of 65: it gets past the size comparison and stops at the whole-block check.
    const Case cases[] = {
        {"key.size\\(\\) == KEYLEN", [&] { ChaCha20Core{short_key}; }},
        {"key.size\\(\\) == KEYLEN", [&] { ChaCha20{short_key}; }},
        {"key.size\\(\\) == KEYLEN", [&] { ChaCha20 x{key}; x.SetKey(short_key); }},
        {"key.size\\(\\) == KEYLEN", [&] { FSChaCha20(short_key, 224); }},
        {"blocks \\* BLOCKLEN == output.size\\(\\)", [&] { ChaCha20Core x{key}; x.Keystream(c); }},
        {"in_bytes.size\\(\\) == out_bytes.size\\(\\)", [&] { ChaCha20Core x{key}; x.Crypt(a, b); }},
        {"blocks \\* BLOCKLEN == out_bytes.size\\(\\)", [&] { ChaCha20Core x{key}; x.Crypt(b, b); }},
        {"input.size\\(\\) == output.size\\(\\)", [&] { ChaCha20 x{key}; x.Crypt(a, b); }},
        {"input.size\\(\\) == output.size\\(\\)", [&] { FSChaCha20 x{key, 224}; x.Crypt(a, c); }},
    };
    // Each statement runs in a child process, which is where it aborts, so the loop can go on to
    // the next case.
    for (const Case& t : cases) EXPECT_DEATH(t.f(), t.text);
}

} // namespace
