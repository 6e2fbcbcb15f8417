/*
 * Tests the BIP324 packet cipher against published vectors, against a second cipher, and against
 * packets built by hand from the underlying stream and authenticated ciphers. Each exchange
 * follows one path: construct from a private key, initialize with the other side's ElligatorSwift
 * encoding, encrypt, then decrypt the 3-byte length and after it the rest of the packet. Both ends
 * keep packet counters that drive rekeying, so packets must be read in the order in which they
 * were written. Output flags are often preset to the wrong value, so that a result left unwritten
 * is noticed.
 */
#include <bip324.h>

#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <key.h>
#include <pubkey.h>
#include <random.h>

#include <lib/csv.h>
#include <lib/hex.h>
#include <lib/signing.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The salt of the published BIP324 vectors uses these message-start bytes.
constexpr MessageStartChars BIP324_STANDARD_MAGIC{0xf9, 0xbe, 0xb4, 0xd9};

// The bytes are copied into the returned vector before the local one is destroyed, so no pointer
// into it survives.
std::vector<std::byte> Bytes(std::string_view hex)
{
    const std::vector<unsigned char> v = testlib::FromHex(hex);
    return {reinterpret_cast<const std::byte*>(v.data()), reinterpret_cast<const std::byte*>(v.data()) + v.size()};
}

CKey KeyFromHex(std::string_view hex)
{
    const auto b = testlib::FromHex(hex);
    CKey key;
    // The flag asks for compressed public keys. Bytes that do not form a valid secret key leave
    // the key invalid, which callers can check with IsValid.
    key.Set(b, true);
    return key;
}

class BIP324CipherTest : public testlib::SigningContextTest
{
protected:
    // Two ciphers with fresh keys, initialized against each other.
    static std::pair<std::unique_ptr<BIP324Cipher>, std::unique_ptr<BIP324Cipher>> Pair()
    {
        FastRandomContext rng;
        const auto ent_a = rng.Rand256(), ent_b = rng.Rand256();
        // The entropy goes into the choice of the ElligatorSwift encoding, as one public key has
        // many.
        auto a = std::make_unique<BIP324Cipher>(GenerateRandomKey(), std::as_bytes(std::span{ent_a}));
        auto b = std::make_unique<BIP324Cipher>(GenerateRandomKey(), std::as_bytes(std::span{ent_b}));
        // Both ciphers must exist before either is initialized, because each needs the other's
        // public encoding. Exactly one side is the initiator, so that one's sending keys are the
        // other's receiving keys.
        a->Initialize(b->OurEllSwiftKey(), true, false, BIP324_STANDARD_MAGIC);
        // Initializing a dropped its private key, but its public encoding can still be read.
        b->Initialize(a->OurEllSwiftKey(), false, false, BIP324_STANDARD_MAGIC);
        return {std::move(a), std::move(b)};
    }

    // Builds a whole packet: 3 bytes of encrypted length, 1 header byte, the contents and a
    // 16-byte tag. The output must be exactly 20 bytes longer than the contents, or Encrypt
    // aborts. Each call advances the sender by one packet.
    static std::vector<std::byte> Seal(BIP324Cipher& c, std::span<const std::byte> contents,
                                       std::span<const std::byte> aad = {}, bool ignore = false)
    {
        std::vector<std::byte> out(contents.size() + BIP324Cipher::EXPANSION);
        c.Encrypt(contents, aad, ignore, out);
        return out;
    }
};

// Every row of the published BIP324 packet-encoding vectors
// (packet_encoding_test_vectors.csv): key agreement, terminators, session id
// and the packet after in_idx earlier ones, across the 224-packet rekeys.
// The ciphertext is also read back by a self-decrypting twin.
TEST_F(BIP324CipherTest, PublishedPacketEncodingVectors)
{
    const std::string path = std::string{VELTRIX_TEST_DATA_DIR} + "/bip324/packet-encoding.csv";
    int rows = 0;
    for (auto& f : testlib::ReadCsvRecords(path)) {
        SCOPED_TRACE("in_idx " + f["in_idx"]);
        ++rows;

        const CKey key = KeyFromHex(f["in_priv_ours"]);
        ASSERT_TRUE(key.IsValid());
        // The encoding comes from the row and is not recomputed: it is not unique for a key, and
        // the shared secret depends on its exact bytes.
        const EllSwiftPubKey ours{Bytes(f["in_ellswift_ours"])};
        const EllSwiftPubKey theirs{Bytes(f["in_ellswift_theirs"])};
        const bool initiating = f["in_initiating"] == "1";

        BIP324Cipher cipher{key, ours};
        BIP324Cipher twin{key, ours};
        EXPECT_TRUE(cipher.HasPrivateKey());
        // The cipher converts to false until it is initialized; afterwards it converts to true and
        // no longer holds the private key.
        EXPECT_FALSE(cipher);
        cipher.Initialize(theirs, initiating, false, BIP324_STANDARD_MAGIC);
        // The third argument turns on self-decryption, so the twin reads what a cipher with the
        // same key and role sends.
        twin.Initialize(theirs, initiating, true, BIP324_STANDARD_MAGIC);
        EXPECT_TRUE(cipher);
        EXPECT_FALSE(cipher.HasPrivateKey());

        EXPECT_EQ(testlib::ToHex(cipher.SessionId()), f["out_session_id"]);
        EXPECT_EQ(testlib::ToHex(cipher.SendGarbageTerminator()), f["mid_send_garbage_terminator"]);
        EXPECT_EQ(testlib::ToHex(cipher.ReceiveGarbageTerminator()), f["mid_recv_garbage_terminator"]);

        const int idx = std::stoi(f["in_idx"]);
        // Brings both ciphers to packet number idx. The twin has to decrypt the length and the
        // body of every dummy, or its counters would fall behind.
        for (int i = 0; i < idx; ++i) {
            const auto dummy = Seal(cipher, {});
            ASSERT_EQ(twin.DecryptPacketLength(std::span{dummy}.first(3)), 0u);
            // Starts as true so that the false checked below must have been written by Decrypt.
            bool ignore{true};
            std::vector<std::byte> none;
            ASSERT_TRUE(twin.Decrypt(std::span{dummy}.subspan(3), {}, ignore, none));
            ASSERT_FALSE(ignore);
        }

        std::vector<std::byte> contents;
        const std::vector<std::byte> unit = Bytes(f["in_contents"]);
        // Long contents are stored in the row as a unit and a repeat count.
        for (int i = 0; i < std::stoi(f["in_multiply"]); ++i) contents.insert(contents.end(), unit.begin(), unit.end());
        const std::vector<std::byte> aad = Bytes(f["in_aad"]);
        const bool ignore_in = f["in_ignore"] == "1";
        const auto out = Seal(cipher, contents, aad, ignore_in);
        // A row gives either the full ciphertext or, when that column is empty, just its ending.
        if (!f["out_ciphertext"].empty()) {
            EXPECT_EQ(testlib::ToHex(out), f["out_ciphertext"]);
        } else {
            const std::string& tail = f["out_ciphertext_endswith"];
            // The ending is hex, two characters per byte. Asking last() for more bytes than the
            // span holds would be undefined.
            ASSERT_GE(2 * out.size(), tail.size());
            EXPECT_EQ(testlib::ToHex(std::span{out}.last(tail.size() / 2)), tail);
        }

        EXPECT_EQ(twin.DecryptPacketLength(std::span{out}.first(3)), contents.size());
        bool ignore_out{!ignore_in};
        std::vector<std::byte> got(contents.size());
        EXPECT_TRUE(twin.Decrypt(std::span{out}.subspan(3), aad, ignore_out, got));
        EXPECT_EQ(ignore_out, ignore_in);
        EXPECT_TRUE(got == contents);
    }
    // Guards against a truncated data file, which would otherwise pass with fewer checks.
    EXPECT_EQ(rows, 7);
}

TEST_F(BIP324CipherTest, PeersAgreeAndStayInStepAcrossRekeys)
{
    auto [a, b] = Pair();
    EXPECT_FALSE(a->HasPrivateKey());
    EXPECT_FALSE(b->HasPrivateKey());
    EXPECT_TRUE(std::ranges::equal(a->SessionId(), b->SessionId()));
    EXPECT_TRUE(std::ranges::equal(a->SendGarbageTerminator(), b->ReceiveGarbageTerminator()));
    EXPECT_TRUE(std::ranges::equal(a->ReceiveGarbageTerminator(), b->SendGarbageTerminator()));
    EXPECT_FALSE(std::ranges::equal(a->SendGarbageTerminator(), a->ReceiveGarbageTerminator()));

    // The fixed seed gives the same sizes and flags on every run, while the keys from Pair() are
    // fresh.
    FastRandomContext rng{true};
    for (int i = 0; i < 500; ++i) {
        // The turns are uneven: b sends when i is a multiple of 3, 167 packets in all, and a sends
        // the other 333. The two directions therefore run at different counts, and the one from a
        // to b passes a rekey at 224.
        BIP324Cipher& from = (i % 3 == 0) ? *b : *a;
        BIP324Cipher& to = (i % 3 == 0) ? *a : *b;
        // Sizes run from 0 to 99, so empty packets can occur too.
        std::vector<std::byte> contents(rng.RandRange(100));
        rng.FillBytes(contents);
        const bool ignore = rng.RandBool();
        // Packet 0 comes from b and packet 1 from a, so the first packet in each direction carries
        // associated data.
        const auto aad = i < 2 ? std::vector<std::byte>(7, std::byte{1}) : std::vector<std::byte>{};
        const auto packet = Seal(from, contents, aad, ignore);
        ASSERT_EQ(packet.size(), contents.size() + 20);
        ASSERT_EQ(to.DecryptPacketLength(std::span{packet}.first(3)), contents.size());
        std::vector<std::byte> got(contents.size());
        bool flag{!ignore};
        ASSERT_TRUE(to.Decrypt(std::span{packet}.subspan(3), aad, flag, got)) << i;
        EXPECT_EQ(flag, ignore);
        EXPECT_TRUE(got == contents);
    }
}

TEST_F(BIP324CipherTest, LengthField)
{
    auto [a, b] = Pair();
    const auto empty = Seal(*a, {});
    EXPECT_EQ(empty.size(), 20u);
    EXPECT_EQ(b->DecryptPacketLength(std::span{empty}.first(3)), 0u);
    std::vector<std::byte> none;
    bool ignore{false};
    EXPECT_TRUE(b->Decrypt(std::span{empty}.subspan(3), {}, ignore, none));

    // 65536 is 0x010000, the smallest size that needs the third byte of the length field.
    const std::vector<std::byte> big(65536);
    const auto packet = Seal(*a, big);
    EXPECT_EQ(b->DecryptPacketLength(std::span{packet}.first(3)), 65536u);
}

// Contents laid out at output + 4 encrypt in place to the same packet.
TEST_F(BIP324CipherTest, EncryptInPlace)
{
    const auto rows = testlib::ReadCsv(std::string{VELTRIX_TEST_DATA_DIR} + "/bip324/packet-encoding.csv");
    const auto& r = rows[0];
    // Both ciphers have the same key, peer and role, so they produce identical streams as long as
    // they encrypt the same packets in the same order.
    BIP324Cipher a{KeyFromHex(r[1]), EllSwiftPubKey{Bytes(r[2])}}, b{KeyFromHex(r[1]), EllSwiftPubKey{Bytes(r[2])}};
    a.Initialize(EllSwiftPubKey{Bytes(r[3])}, true, false, BIP324_STANDARD_MAGIC);
    b.Initialize(EllSwiftPubKey{Bytes(r[3])}, true, false, BIP324_STANDARD_MAGIC);
    // The sizes lie around 64, the ChaCha20 block size, where an in-place pass could overwrite
    // input it has not yet read.
    for (const size_t n : {0, 1, 63, 64, 65, 1000}) {
        std::vector<std::byte> contents(n);
        for (size_t i = 0; i < n; ++i) contents[i] = std::byte(i * 13 + 1);
        const auto separate = Seal(a, contents);
        std::vector<std::byte> in_place(n + BIP324Cipher::EXPANSION);
        // Offset 4 is past the 3 length bytes and the header, so plaintext and ciphertext of the
        // contents occupy the same bytes.
        std::copy(contents.begin(), contents.end(), in_place.begin() + 4);
        b.Encrypt(std::span{in_place}.subspan(4, n), {}, false, in_place);
        EXPECT_TRUE(in_place == separate) << n;
    }
}

// Any flipped bit of the header, contents, tag or associated data fails
// authentication and leaves the ignore flag as it was, whatever it was.
TEST_F(BIP324CipherTest, FlippedBitFailsAndKeepsIgnoreFlag)
{
    const std::vector<std::byte> contents(5, std::byte{0x42});
    const std::vector<std::byte> aad(3, std::byte{0x07});
    // bits of header+contents+tag, then of the associated data
    const size_t packet_bits = (contents.size() + 17) * 8;
    // The packet part has 5 + 17 = 22 bytes or 176 bits and the associated data 24 more, giving
    // 200 positions, each tried with both starting flags.
    for (size_t bit = 0; bit < packet_bits + aad.size() * 8; ++bit) {
        for (const bool before : {false, true}) {
            // A fresh pair makes every attempt the first packet, unaffected by the failure before
            // it.
            auto [a, b] = Pair();
            // Sealed with the ignore bit set, so a flag written before authentication would show
            // up when it started as false.
            auto packet = Seal(*a, contents, aad, true);
            auto bad_aad = aad;
            if (bit < packet_bits) {
                // The 3 length bytes are skipped: bit 0 falls in the header at packet[3], bits 8
                // to 47 in the contents and bits 48 to 175 in the tag.
                packet[3 + bit / 8] ^= std::byte(1 << (bit % 8));
            } else {
                bad_aad[(bit - packet_bits) / 8] ^= std::byte(1 << ((bit - packet_bits) % 8));
            }
            ASSERT_EQ(b->DecryptPacketLength(std::span{packet}.first(3)), contents.size());
            std::vector<std::byte> got(contents.size());
            bool flag{before};
            EXPECT_FALSE(b->Decrypt(std::span{packet}.subspan(3), bad_aad, flag, got)) << bit;
            EXPECT_EQ(flag, before) << bit;
        }
    }
}

// Only bit 7 of the header byte counts: 0x7F decrypts with the flag clear.
// Built by hand with the row-1 initiator keys of the published vectors.
TEST_F(BIP324CipherTest, OnlyTheTopHeaderBitIsTheIgnoreBit)
{
    const auto rows = testlib::ReadCsv(std::string{VELTRIX_TEST_DATA_DIR} + "/bip324/packet-encoding.csv");
    ASSERT_FALSE(rows.empty());
    const auto& r = rows[0];
    ASSERT_EQ(r[4], "1"); // initiating
    BIP324Cipher twin{KeyFromHex(r[1]), EllSwiftPubKey{Bytes(r[2])}};
    twin.Initialize(EllSwiftPubKey{Bytes(r[3])}, true, true, BIP324_STANDARD_MAGIC);
    // Columns 13 and 14 serve as the sending keys for length and payload. The interval of 224 has
    // to match the cipher's own, and both objects live across the loop so that their counters move
    // with the twin's.
    FSChaCha20 send_l{Bytes(r[13]), 224};
    FSChaCha20Poly1305 send_p{Bytes(r[14]), 224};
    for (const std::byte header : {std::byte{0x7F}, std::byte{0xFF}, std::byte{0x01}}) {
        const std::vector<std::byte> contents(4, std::byte{9});
        std::vector<std::byte> packet(contents.size() + 20);
        // The length is little-endian, so 4 is written as 4, 0, 0.
        const std::byte len[3]{std::byte{4}, std::byte{0}, std::byte{0}};
        send_l.Crypt(len, std::span{packet}.first(3));
        const std::byte hdr[1]{header};
        send_p.Encrypt(hdr, contents, {}, std::span{packet}.subspan(3));
        ASSERT_EQ(twin.DecryptPacketLength(std::span{packet}.first(3)), 4u);
        // For 0x7F the flag starts as true and for 0xFF as false, so in both cases Decrypt has to
        // change it.
        bool flag{header == std::byte{0x7F}};
        std::vector<std::byte> got(4);
        ASSERT_TRUE(twin.Decrypt(std::span{packet}.subspan(3), {}, flag, got));
        EXPECT_EQ(flag, (header & std::byte{0x80}) != std::byte{0});
        EXPECT_TRUE(got == contents);
    }
}

TEST_F(BIP324CipherTest, SizeMismatchesAreFatal)
{
    // This style runs the death-test statement in a freshly started copy of the binary instead of
    // going on from the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Empty contents need exactly 20 bytes of output, and 21 are given. The extra parentheses keep
    // the commas in the statement from splitting the macro arguments.
    EXPECT_DEATH(({ auto [a, b] = Pair(); std::vector<std::byte> out(21); a->Encrypt({}, {}, false, out); }),
                 "output.size\\(\\) == contents.size\\(\\) \\+ EXPANSION");
    EXPECT_DEATH(({ auto [a, b] = Pair(); std::byte in[4]{}; (void)b->DecryptPacketLength(in); }),
                 "input.size\\(\\) == LENGTH_LEN");
    // 17 input bytes plus 3 for the length make 20, while one byte of contents requires 21.
    EXPECT_DEATH(({ auto [a, b] = Pair(); std::vector<std::byte> in(17), out(1); bool f; (void)b->Decrypt(in, {}, f, out); }),
                 "input.size\\(\\) \\+ LENGTH_LEN == contents.size\\(\\) \\+ EXPANSION");
}

// Every row of the published BIP324 ElligatorSwift decoding vectors
// (ellswift_decode_test_vectors.csv): the 64-byte encoding and the x
// coordinate of the key it stands for; the cipher's peer keys go through it.
TEST_F(BIP324CipherTest, PublishedEllSwiftDecodeVectors)
{
    const auto rows = testlib::ReadCsv(std::string{VELTRIX_TEST_DATA_DIR} + "/bip324/ellswift-decode.csv");
    ASSERT_EQ(rows.size(), 76u);
    for (const auto& r : rows) {
        const CPubKey key = EllSwiftPubKey{Bytes(r[0])}.Decode();
        ASSERT_TRUE(key.IsCompressed()) << r[0];
        // A compressed key is a prefix byte followed by the 32-byte x coordinate, so the first
        // byte is skipped.
        EXPECT_EQ(testlib::ToHex(std::span{key.begin() + 1, key.end()}), r[1]) << r[2];
        EXPECT_TRUE(key.IsFullyValid());
    }
}

} // namespace
