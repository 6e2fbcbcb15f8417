// PSBT byte format: records of every key type decode to their fields and
// re-encode byte for byte (or in the canonical order), and each malformed
// record fails with its fixed text.
#include <psbt.h>

#include <base58.h>
#include <lib/hex.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using testlib::FromHex;

// Assembles PSBTs from raw records and compares what decoding and encoding make of them, byte by
// byte. Pieces joined by Cat and Fill become Rec entries, Map turns those into one map, and Psbt
// puts the magic in front of the maps. The maps carry no label, so they must come as global, one
// per input, then one per output. Fixture supplies sound transactions and full record sets in the
// encoder's own order, and Decode reduces a parse to one string that the case tables can compare.
// The last tests leave the byte format and cover set ordering and the exchange with SignatureData.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Appends n in compact size form: one byte below 253, otherwise a marker byte followed by the
// number in little-endian order. 65 becomes 41, and 0x02000000 becomes fe 00 00 00 02.
void AppendCompact(Bytes& out, uint64_t n)
{
    DataStream s;
    WriteCompactSize(s, n);
    for (auto b : s) out.push_back(static_cast<unsigned char>(b));
}

// One record before its lengths are added. The key starts with the type byte, followed by any key
// data. Nothing is checked here, so tests can also describe malformed, repeated or misplaced
// records.
struct Rec {
    Bytes key;
    Bytes value;
};

// A map: each record as length-prefixed key and value, then the separator.
Bytes Map(const std::vector<Rec>& recs)
{
    Bytes out;
    for (const auto& r : recs) {
        AppendCompact(out, r.key.size());
        out.insert(out.end(), r.key.begin(), r.key.end());
        AppendCompact(out, r.value.size());
        out.insert(out.end(), r.value.begin(), r.value.end());
    }
    // The separator is a key length of zero, so Map({}) is the single byte 00, a complete empty
    // map.
    out.push_back(0x00);
    return out;
}

// Psbt({}) is the bare magic, which several cases extend by hand with data that Map could not
// produce.
Bytes Psbt(const std::vector<Bytes>& maps)
{
    Bytes out{0x70, 0x73, 0x62, 0x74, 0xff};
    for (const auto& m : maps) out.insert(out.end(), m.begin(), m.end());
    return out;
}

// A transaction must be passed through TX_SER_NO_WITNESS or TX_SER_WITH_WITNESS, since that choice
// decides the bytes.
template <typename T>
Bytes Ser(const T& obj)
{
    DataStream s;
    s << obj;
    Bytes out;
    for (auto b : s) out.push_back(static_cast<unsigned char>(b));
    return out;
}

Bytes Encode(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    Bytes out;
    for (auto b : s) out.push_back(static_cast<unsigned char>(b));
    return out;
}

// The decoder refuses public keys that are not valid, so these have to be real points. All three
// start with 02, the even form, which is the one an x-only key stands for.
const Bytes G = FromHex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
const Bytes G2 = FromHex("02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5");
const Bytes G3 = FromHex("02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
const Bytes G_UNCOMPRESSED = FromHex(
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
// Built from G without its prefix byte, so it must stay below G: constants in one source file are
// initialized in the order they are written.
const Bytes XONLY(G.begin() + 1, G.end());
// A DER sequence of 6 bytes holding two integers of value 1, then the hash type byte 01. It passes
// as an encoding; no test here verifies it against a transaction.
const Bytes DER_SIG = FromHex("300602010102010101");
// Four fingerprint bytes, then one path step in little-endian order: 2c000080 reads as 0x8000002c,
// hardened step 44.
const Bytes ORIGIN = FromHex("d34db33f" "2c000080");

Bytes Fill(size_t n, unsigned char b) { return Bytes(n, b); }

// Two outputs to spend, from a transaction carrying witness data.
CMutableTransaction PrevTx(bool with_witness)
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    tx.vin[0].prevout = COutPoint(Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x01)}), 0);
    // The witness changes the serialized bytes but not the txid, so outpoints built from GetHash
    // fit both forms.
    if (with_witness) tx.vin[0].scriptWitness.stack = {Bytes{1, 2, 3}};
    tx.vout.emplace_back(50000, CScript() << OP_1);
    tx.vout.emplace_back(60000, CScript() << OP_2);
    return tx;
}

// Spends outputs 0 up to inputs - 1 of prev. PrevTx makes two outputs, so a count above two would
// name outputs that do not exist there.
CMutableTransaction UnsignedTx(const Txid& prev, unsigned inputs = 2)
{
    CMutableTransaction tx;
    for (unsigned i = 0; i < inputs; ++i) tx.vin.emplace_back(COutPoint(prev, i));
    tx.vout.emplace_back(100000, CScript() << OP_1);
    return tx;
}

// The members depend on each other in declaration order: prev gives prev_bytes and the txid for
// utx, and utx gives utx_bytes. Moving one above its source would read an object that is not yet
// built.
struct Fixture {
    CMutableTransaction prev = PrevTx(false);
    Bytes prev_bytes = Ser(TX_SER_NO_WITNESS(prev));
    CMutableTransaction utx = UnsignedTx(prev.GetHash());
    Bytes utx_bytes = Ser(TX_SER_NO_WITNESS(utx));
    Bytes xpub;

    Fixture()
    {
        // BIP32 test vector 1, master key.
        EXPECT_TRUE(DecodeBase58Check(
            "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8",
            xpub, 78));
    }

    Rec Tx() const { return {{0x00}, utx_bytes}; }
    // Puts the unsigned transaction first, where the encoder writes it. extra is taken by value,
    // so the caller's list is not changed.
    Bytes Global(std::vector<Rec> extra = {}) const
    {
        extra.insert(extra.begin(), Tx());
        return Map(extra);
    }
    // Records stand in the order the encoder writes them, which the round trip needs.
    // WritingNormalises also picks them by position: the first two must stay the UTXOs and the
    // last two the proprietary and the unknown record.
    std::vector<Rec> FullInput() const
    {
        // Key data follows the type byte. For 0x1b that is participant, aggregate key and an
        // optional leaf hash, so the two nonce records are one for the key path and one for a
        // leaf. The value of 0x15 ends in the leaf version, so 51c0 is script 51 under version c0.
        // The value of 0x16 is a count of leaf hashes, the hashes, then the origin.
        return {
            {{0x00}, prev_bytes},
            {{0x01}, Ser(prev.vout[0])},
            {Cat({{0x02}, G}), DER_SIG},
            {{0x03}, FromHex("01000000")},
            {{0x04}, FromHex("51")},
            {{0x05}, FromHex("52")},
            {Cat({{0x06}, G}), ORIGIN},
            {Cat({{0x0a}, Fill(20, 0xa1)}), FromHex("aa")},
            {Cat({{0x0b}, Fill(32, 0xb1)}), FromHex("bb")},
            {Cat({{0x0c}, Fill(20, 0xc1)}), FromHex("cc")},
            {Cat({{0x0d}, Fill(32, 0xd1)}), FromHex("dd")},
            {{0x13}, Fill(64, 0x13)},
            {Cat({{0x14}, XONLY, Fill(32, 0x77)}), Fill(65, 0x14)},
            {Cat({{0x15, 0xc0}, XONLY}), FromHex("51c0")},
            {Cat({{0x16}, XONLY}), Cat({{0x01}, Fill(32, 0x77), ORIGIN})},
            {{0x17}, XONLY},
            {{0x18}, Fill(32, 0x18)},
            {Cat({{0x1a}, G}), Cat({G2, G3})},
            {Cat({{0x1b}, G2, G}), Fill(66, 0x1b)},
            {Cat({{0x1b}, G3, G, Fill(32, 0x77)}), Fill(66, 0x1c)},
            {Cat({{0x1c}, G2, G}), Fill(32, 0x1c)},
            {Cat({{0xfc, 0x03}, FromHex("766c74"), {0x01}}), FromHex("ab")},
            {{0x09, 0x01}, FromHex("cd")},
        };
    }
    // Holds just what a finalized input keeps when written, so it survives the round trip
    // unchanged. The final witness reads as 02 items: 01 01 is the one-byte item 01, and 02 0202
    // is the two-byte item 0202.
    std::vector<Rec> FinalInput() const
    {
        return {
            {{0x01}, Ser(prev.vout[1])},
            {{0x07}, FromHex("0151")},
            {{0x08}, FromHex("020101020202")},
            {Cat({{0xfc, 0x00}, {0x00}}), {}},
            {{0x0e}, {}},
        };
    }
    // The tree value lists leaves as depth, leaf version, script length and script. 01c00151 and
    // 01c00152 are two leaves at depth 1, which together fill the tree. The proprietary record
    // stands before the Taproot fields because the encoder writes it there.
    std::vector<Rec> FullOutput() const
    {
        return {
            {{0x00}, FromHex("51")},
            {{0x01}, FromHex("52")},
            {Cat({{0x02}, G}), ORIGIN},
            {Cat({{0xfc, 0x03}, FromHex("766c74"), {0x02}}), FromHex("ef")},
            {{0x05}, XONLY},
            {{0x06}, FromHex("01c00151" "01c00152")},
            {Cat({{0x07}, XONLY}), Cat({{0x00}, ORIGIN})},
            {Cat({{0x08}, G}), Cat({G2, G3})},
            {{0x03}, FromHex("0100000000000000")},
        };
    }
    Bytes Full() const
    {
        // There is no version record, because the encoder does not write version 0 and the bytes
        // would then differ.
        std::vector<Rec> global{
            {Cat({{0x01}, xpub}), ORIGIN},
            {Cat({{0xfc, 0x00}, {0x07}}), FromHex("01")},
            {{0x02}, FromHex("02000000")},
        };
        // Two input maps and one output map match the two inputs and one output of utx; other
        // counts are refused.
        return Psbt({Global(global), Map(FullInput()), Map(FinalInput()), Map(FullOutput())});
    }
};

// Returns the error text alone on failure, or "ok:" and the error string on success. Since the
// string starts as "untouched", a result of "ok:untouched" also shows that a successful parse does
// not write to it.
std::string Decode(const Bytes& bytes, PartiallySignedTransaction& psbt)
{
    std::string error = "untouched";
    return DecodeRawPSBT(psbt, std::span<const unsigned char>{bytes}, error) ? "ok:" + error : error;
}

TEST(PsbtFormat, EveryKeyTypeRoundTripsByteForByte)
{
    const Fixture f;
    const Bytes bytes = f.Full();
    PartiallySignedTransaction psbt;
    ASSERT_EQ(Decode(bytes, psbt), "ok:untouched");
    // Equal bytes do not show where a record was stored, since one kept as unknown would
    // round-trip as well. The field checks below, and the counts of unknown records, close that
    // gap.
    EXPECT_EQ(Encode(psbt), bytes);

    ASSERT_EQ(psbt.inputs.size(), 2u);
    const PSBTInput& in = psbt.inputs[0];
    EXPECT_EQ(in.non_witness_utxo->GetHash(), f.prev.GetHash());
    EXPECT_EQ(in.witness_utxo, f.prev.vout[0]);
    EXPECT_EQ(in.partial_signatures.size(), 1u);
    EXPECT_EQ(in.sighash, 1);
    // The path bytes 2c000080 are read as a little-endian number.
    EXPECT_EQ(in.bip32_derivs.begin()->second.path, std::vector<uint32_t>{0x8000002c});
    // One preimage of each of the four hash kinds, so a record filed twice or lost changes the
    // sum.
    EXPECT_EQ(in.ripemd160_preimages.size() + in.sha256_preimages.size() + in.hash160_preimages.size() +
                  in.hash256_preimages.size(), 4u);
    EXPECT_EQ(in.taproot_key_path_sig.size(), 64u);
    EXPECT_EQ(in.taproot_script_path_sigs.size(), 1u);
    ASSERT_EQ(in.taproot_scripts.size(), 1u);
    // The leaf version is taken from the last byte of the record's value, not from the control
    // block in its key.
    EXPECT_EQ(in.taproot_scripts.begin()->first.second, 0xc0);
    EXPECT_EQ(in.taproot_bip32_derivs.begin()->second.first.size(), 1u);
    EXPECT_FALSE(in.taproot_internal_key.IsNull());
    // The value is 66 bytes, two compressed keys of 33.
    EXPECT_EQ(in.musig2_participant_pubkeys.begin()->second.size(), 2u);
    EXPECT_EQ(in.musig2_pubnonces.size(), 2u); // key path and one leaf
    EXPECT_EQ(in.musig2_partial_sigs.size(), 1u);
    ASSERT_EQ(in.proprietary.size(), 1u);
    // The key after 0xfc is a length of 03, the identifier 766c74 and the subtype 01.
    EXPECT_EQ(in.proprietary.begin()->identifier, FromHex("766c74"));
    EXPECT_EQ(in.proprietary.begin()->subtype, 1u);
    EXPECT_EQ(in.unknown.size(), 1u);
    EXPECT_EQ(psbt.inputs[1].final_scriptwitness.stack.size(), 2u);
    const PSBTOutput& out = psbt.outputs[0];
    EXPECT_EQ(out.taproot_tree.size(), 2u);
    EXPECT_EQ(out.unknown.size(), 1u);
    EXPECT_EQ(psbt.global_xpubs.size(), 1u);
    EXPECT_EQ(psbt.unknown.size(), 1u);
    EXPECT_EQ(psbt.GetVersion(), 0u);

    // The base64 form decodes to the same record.
    PartiallySignedTransaction again;
    std::string error;
    ASSERT_TRUE(DecodeBase64PSBT(again, EncodeBase64(bytes), error)) << error;
    EXPECT_EQ(Encode(again), bytes);

    // Copies share the previous transaction.
    const PSBTInput copy = in;
    EXPECT_EQ(copy.non_witness_utxo.get(), in.non_witness_utxo.get());
}

// Decoding in and encoding the result must give out.
struct NormCase {
    const char* name;
    Bytes in;
    Bytes out;
};

TEST(PsbtFormat, WritingNormalises)
{
    const Fixture f;
    // An empty map, used here for an input that carries no records.
    const Bytes sig_in = Map({});
    const CMutableTransaction wprev = PrevTx(true);
    // One input, so the PSBTs built on wglobal have a single input map, unlike those on
    // f.Global(), which need two.
    const CMutableTransaction wutx = UnsignedTx(wprev.GetHash(), 1);
    const Bytes wglobal = Map({{{0x00}, Ser(TX_SER_NO_WITNESS(wutx))}});
    const Bytes no_io = Ser(TX_SER_NO_WITNESS(CMutableTransaction{}));
    std::vector<Rec> with_final = f.FullInput();
    // Inserted ahead of the last two records, so that the expected bytes can still take the
    // proprietary record at size() - 2 and the unknown one from back(). The value 00 is a script
    // of one byte, so the field is not empty and the input counts as finalized.
    with_final.insert(with_final.end() - 2, Rec{{0x07}, FromHex("00")});
    // In the control block case both records belong to the same script and leaf version, because
    // the low bit of the first control byte is a parity bit and not part of the version. The
    // 33-byte block (1 + 32) is written before the 65-byte one (33 + 32), although c1 is greater
    // than c0, so length decides before content.
    const std::vector<NormCase> cases{
        {"global records in any order; version 0 dropped",
         Psbt({Map({{{0x02}, {}}, {Cat({{0xfc, 0x00}, {0x07}}), {}}, {{0xfb}, FromHex("00000000")}, f.Tx()}), sig_in,
               sig_in, Map({})}),
         Psbt({Map({f.Tx(), {Cat({{0xfc, 0x00}, {0x07}}), {}}, {{0x02}, {}}}), sig_in, sig_in, Map({})})},
        {"previous transaction written without its witness",
         Psbt({wglobal, Map({{{0x00}, Ser(TX_SER_WITH_WITNESS(wprev))}}), Map({})}),
         Psbt({wglobal, Map({{{0x00}, Ser(TX_SER_NO_WITNESS(wprev))}}), Map({})})},
        {"all-zero leaf hash in a nonce key is the key path",
         Psbt({f.Global(), Map({{Cat({{0x1b}, G2, G, Fill(32, 0)}), Fill(66, 1)}}), sig_in, Map({})}),
         Psbt({f.Global(), Map({{Cat({{0x1b}, G2, G}), Fill(66, 1)}}), sig_in, Map({})})},
        {"a finalized input keeps only utxos, finals, proprietary and unknown",
         Psbt({f.Global(), Map(with_final), sig_in, Map({})}),
         Psbt({f.Global(),
               Map({with_final[0], with_final[1], {{0x07}, FromHex("00")}, with_final[with_final.size() - 2],
                    with_final.back()}),
               sig_in, Map({})})},
        {"output proprietary records come before the Taproot fields",
         Psbt({f.Global(), sig_in, sig_in, Map({{{0x05}, XONLY}, {Cat({{0xfc, 0x00}, {0x00}}), {}}})}),
         Psbt({f.Global(), sig_in, sig_in, Map({{Cat({{0xfc, 0x00}, {0x00}}), {}}, {{0x05}, XONLY}})})},
        {"two control blocks for one leaf, shorter first; zero internal key dropped",
         Psbt({f.Global(),
               Map({{Cat({{0x15, 0xc0}, XONLY, Fill(32, 9)}), FromHex("51c0")}, {Cat({{0x15, 0xc1}, XONLY}), FromHex("51c0")},
                    {{0x17}, Fill(32, 0)}}),
               sig_in, Map({})}),
         Psbt({f.Global(),
               Map({{Cat({{0x15, 0xc1}, XONLY}), FromHex("51c0")}, {Cat({{0x15, 0xc0}, XONLY, Fill(32, 9)}), FromHex("51c0")}}),
               sig_in, Map({})})},
        {"a transaction without inputs or outputs needs no maps", Psbt({Map({{{0x00}, no_io}})}),
         Psbt({Map({{{0x00}, no_io}})})},
    };
    for (const auto& c : cases) {
        PartiallySignedTransaction psbt;
        ASSERT_EQ(Decode(c.in, psbt), "ok:untouched") << c.name;
        // Compared as hex so that a failure prints readable text.
        EXPECT_EQ(HexStr(Encode(psbt)), HexStr(c.out)) << c.name;
        PartiallySignedTransaction again;
        ASSERT_EQ(Decode(c.out, again), "ok:untouched") << c.name;
        // The normalised form must be stable: decoding and encoding it again changes nothing.
        EXPECT_EQ(Encode(again), c.out) << c.name;
    }
}

// error is the complete text expected from Decode, including any suffix added by Io.
struct BadCase {
    const char* name;
    Bytes bytes;
    std::string error;
};

// An ios_base::failure appends the text of its error code to the message it was given. Errors that
// reach the caller through such an exception carry this suffix, while "extra data after PSBT" is
// expected without it.
std::string Io(const std::string& msg) { return msg + ": iostream error"; }

TEST(PsbtFormat, MalformedRecordsFailWithTheirText)
{
    const Fixture f;
    const Bytes e = Map({});
    const Bytes g = f.Global();
    // Places the records in the first input's map and leaves the other maps empty but present, so
    // a failure comes from the records and not from a missing map. out1 does the same for the
    // output.
    auto in1 = [&](std::vector<Rec> recs) { return Psbt({g, Map(recs), e, e}); };
    auto out1 = [&](std::vector<Rec> recs) { return Psbt({g, e, e, Map(recs)}); };
    Bytes xpub_depth0_child = f.xpub;
    // An extended key holds 4 version bytes, 1 depth byte, 4 fingerprint bytes and then the child
    // number in bytes 9 to 12. Setting byte 12 makes it child 1, which a key of depth 0 cannot be.
    xpub_depth0_child[12] = 1; // child number of a depth-0 key
    CMutableTransaction other = f.prev;
    // A new lock time changes the txid, so this no longer matches the outpoint although its
    // outputs are the same.
    other.nLockTime = 7;
    CMutableTransaction signed_tx = f.utx;
    signed_tx.vin[0].scriptSig = CScript() << OP_1;
    // A complete PSBT, so in the trailing byte case the extra byte is the one thing wrong.
    const Bytes valid = f.Full();
    // A case should have one fault, or the fault it names must be met first, since the decoder
    // reports the first failure. In the tree cases, 01c00151 is one leaf at depth 1 without its
    // sibling, 81 is depth 129 where 128 is the limit, c1 has the low bit set that a leaf version
    // may not use, and 00c00251 claims two script bytes but has one. The superfluous witness case
    // splices marker 00, flag 01 and an empty stack into prev_bytes around its version and lock
    // time.
    const std::vector<BadCase> cases{
        {"not the magic", {0x70, 0x73, 0x62, 0x74, 0xfe}, Io("Invalid PSBT magic bytes")},
        {"short magic", {0x70, 0x73}, Io("SpanReader::read(): end of data")},
        {"magic only", Psbt({}), Io("Separator is missing at the end of the global map")},
        {"no transaction", Psbt({e}), Io("No unsigned transaction was provided")},
        {"duplicate tx", Psbt({Map({f.Tx(), f.Tx()})}), Io("Duplicate Key, unsigned tx already provided")},
        {"long tx key", Psbt({Map({{{0x00, 0x00}, f.utx_bytes}})}), Io("Global unsigned tx key is more than one byte type")},
        {"tx size", Psbt({Map({{{0x00}, Cat({f.utx_bytes, {0x00}})}})}), Io("Size of value was not the stated size")},
        {"signed tx", Psbt({Map({{{0x00}, Ser(TX_SER_NO_WITNESS(signed_tx))}})}),
         Io("Unsigned tx does not have empty scriptSigs and scriptWitnesses.")},
        {"xpub key length", Psbt({f.Global({{Cat({{0x01}, Bytes(f.xpub.begin(), f.xpub.end() - 1)}), ORIGIN}})}),
         Io("Size of key was not the expected size for the type global xpub")},
        {"xpub depth 0 with child", Psbt({f.Global({{Cat({{0x01}, xpub_depth0_child}), ORIGIN}})}), Io("Invalid pubkey")},
        {"xpub twice", Psbt({f.Global({{Cat({{0x01}, f.xpub}), ORIGIN}, {Cat({{0x01}, f.xpub}), FromHex("00000000")}})}),
         Io("Duplicate key, global xpub already provided")},
        {"xpub path", Psbt({f.Global({{Cat({{0x01}, f.xpub}), FromHex("d34db33f00")}})}), Io("Invalid length for HD key path")},
        {"version 2", Psbt({f.Global({{{0xfb}, FromHex("02000000")}})}), Io("Unsupported version number")},
        {"version twice", Psbt({f.Global({{{0xfb}, FromHex("00000000")}, {{0xfb}, FromHex("00000000")}})}),
         Io("Duplicate Key, version already provided")},
        {"global proprietary twice", Psbt({f.Global({{{0xfc, 0x00, 0x00}, {1}}, {{0xfc, 0x00, 0x00}, {2}}})}),
         Io("Duplicate Key, proprietary key already found")},
        {"global unknown twice", Psbt({f.Global({{{0x02}, {1}}, {{0x02}, {2}}})}),
         Io("Duplicate Key, key for unknown value already provided")},
        {"inputs missing", Psbt({g}), Io("Inputs provided does not match the number of inputs in transaction.")},
        {"outputs missing", Psbt({g, e, e}), Io("Outputs provided does not match the number of outputs in transaction.")},
        {"unterminated input", Cat({Psbt({g}), {0x01, 0x04, 0x01, 0x51}}), Io("Separator is missing at the end of an input map")},
        {"unterminated output", Cat({Psbt({g, e, e}), {0x01, 0x00, 0x01, 0x51}}),
         Io("Separator is missing at the end of an output map")},
        {"trailing byte", Cat({valid, {0x00}}), "extra data after PSBT"},
        {"wrong previous tx", in1({{{0x00}, Ser(TX_SER_NO_WITNESS(other))}}), Io("Non-witness UTXO does not match outpoint hash")},
        {"index beyond previous outputs",
         Psbt({Map({{{0x00}, Ser(TX_SER_NO_WITNESS([&] { auto t = f.utx; t.vin[1].prevout.n = 2; return t; }()))}}), e,
               Map({{{0x00}, f.prev_bytes}}), e}),
         Io("Input specifies output index that does not exist")},
        {"superfluous witness",
         in1({{{0x00}, Cat({FromHex("02000000" "0001"), Bytes(f.prev_bytes.begin() + 4, f.prev_bytes.end() - 4), {0x00},
                            FromHex("00000000")})}}),
         Io("Superfluous witness record")},
        {"unknown tx flag",
         in1({{{0x00}, Cat({FromHex("02000000" "0002"), Bytes(f.prev_bytes.begin() + 4, f.prev_bytes.end())})}}),
         Io("Unknown transaction optional data")},
        {"nonwitness twice", in1({{{0x00}, f.prev_bytes}, {{0x00}, f.prev_bytes}}), Io("Duplicate Key, input non-witness utxo already provided")},
        {"nonwitness key", in1({{{0x00, 0x01}, f.prev_bytes}}), Io("Non-witness utxo key is more than one byte type")},
        {"witness utxo size", in1({{{0x01}, Cat({Ser(f.prev.vout[0]), {0}})}}), Io("Size of value was not the stated size")},
        {"partial sig key", in1({{Cat({{0x02}, Bytes(G.begin(), G.end() - 1)}), DER_SIG}}),
         Io("Size of key was not the expected size for the type partial signature pubkey")},
        {"partial sig 0x04 in 33", in1({{Cat({{0x02, 0x04}, Bytes(G.begin() + 1, G.end())}), DER_SIG}}), Io("Invalid pubkey")},
        {"partial sig 0x02 in 65", in1({{Cat({{0x02, 0x02}, Bytes(G_UNCOMPRESSED.begin() + 1, G_UNCOMPRESSED.end())}), DER_SIG}}),
         Io("Invalid pubkey")},
        {"partial sig twice", in1({{Cat({{0x02}, G}), DER_SIG}, {Cat({{0x02}, G}), DER_SIG}}),
         Io("Duplicate Key, input partial signature for pubkey already provided")},
        {"empty partial sig", in1({{Cat({{0x02}, G}), {}}}), Io("Signature is not a valid encoding")},
        {"partial sig hash type 4", in1({{Cat({{0x02}, G}), FromHex("300602010102010104")}}), Io("Signature is not a valid encoding")},
        {"sighash twice", in1({{{0x03}, FromHex("01000000")}, {{0x03}, FromHex("01000000")}}),
         Io("Duplicate Key, input sighash type already provided")},
        {"sighash size", in1({{{0x03}, FromHex("010000")}}), Io("Size of value was not the stated size")},
        {"redeem key", in1({{{0x04, 0x00}, {0x51}}}), Io("Input redeemScript key is more than one byte type")},
        {"witness script twice", in1({{{0x05}, {0x51}}, {{0x05}, {0x51}}}), Io("Duplicate Key, input witnessScript already provided")},
        {"bip32 key", in1({{{0x06, 0x02}, ORIGIN}}), Io("Size of key was not the expected size for the type BIP32 keypath")},
        {"bip32 twice", in1({{Cat({{0x06}, G}), ORIGIN}, {Cat({{0x06}, G}), ORIGIN}}),
         Io("Duplicate Key, pubkey derivation path already provided")},
        {"bip32 path", in1({{Cat({{0x06}, G}), FromHex("d34db3")}}), Io("Invalid length for HD key path")},
        {"final scriptsig key", in1({{{0x07, 0x07}, {0x51}}}), Io("Final scriptSig key is more than one byte type")},
        {"final witness twice", in1({{{0x08}, {0x00}}, {{0x08}, {0x00}}}), Io("Duplicate Key, input final scriptWitness already provided")},
        {"ripemd key", in1({{Cat({{0x0a}, Fill(19, 1)}), {}}}), Io("Size of key was not the expected size for the type ripemd160 preimage")},
        {"ripemd twice", in1({{Cat({{0x0a}, Fill(20, 1)}), {1}}, {Cat({{0x0a}, Fill(20, 1)}), {1, 2}}}),
         Io("Duplicate Key, input ripemd160 preimage already provided")},
        {"sha256 key", in1({{Cat({{0x0b}, Fill(31, 1)}), {}}}), Io("Size of key was not the expected size for the type sha256 preimage")},
        {"hash160 twice", in1({{Cat({{0x0c}, Fill(20, 1)}), {1}}, {Cat({{0x0c}, Fill(20, 1)}), {1}}}),
         Io("Duplicate Key, input hash160 preimage already provided")},
        {"hash256 key", in1({{Cat({{0x0d}, Fill(33, 1)}), {}}}), Io("Size of key was not the expected size for the type hash256 preimage")},
        {"key sig short", in1({{{0x13}, Fill(63, 1)}}), Io("Input Taproot key path signature is shorter than 64 bytes")},
        {"key sig long", in1({{{0x13}, Fill(66, 1)}}), Io("Input Taproot key path signature is longer than 65 bytes")},
        {"key sig key", in1({{{0x13, 0x00}, Fill(64, 1)}}), Io("Input Taproot key signature key is more than one byte type")},
        {"script sig key", in1({{Cat({{0x14}, XONLY}), Fill(64, 1)}}), Io("Input Taproot script signature key is not 65 bytes")},
        {"script sig short", in1({{Cat({{0x14}, XONLY, XONLY}), Fill(63, 1)}}), Io("Input Taproot script path signature is shorter than 64 bytes")},
        {"script sig long", in1({{Cat({{0x14}, XONLY, XONLY}), Fill(66, 1)}}), Io("Input Taproot script path signature is longer than 65 bytes")},
        {"leaf script short key", in1({{Cat({{0x15}, XONLY}), {0x51, 0xc0}}}), Io("Taproot leaf script key is not at least 34 bytes")},
        {"leaf script control size", in1({{Cat({{0x15, 0xc0}, XONLY, {0x00}}), {0x51, 0xc0}}}),
         Io("Input Taproot leaf script key's control block size is not valid")},
        {"leaf script empty", in1({{Cat({{0x15, 0xc0}, XONLY}), {}}}), Io("Input Taproot leaf script must be at least 1 byte")},
        {"leaf script twice", in1({{Cat({{0x15, 0xc0}, XONLY}), {0x51, 0xc0}}, {Cat({{0x15, 0xc0}, XONLY}), {0x52, 0xc0}}}),
         Io("Duplicate Key, input Taproot leaf script already provided")},
        {"tap bip32 key", in1({{Cat({{0x16}, G}), ORIGIN}}), Io("Input Taproot BIP32 keypath key is not at 33 bytes")},
        {"tap bip32 leaves", in1({{Cat({{0x16}, XONLY}), Cat({{0x02}, Fill(32, 1)})}}), Io("Input Taproot BIP32 keypath has an invalid length")},
        {"tap bip32 path", in1({{Cat({{0x16}, XONLY}), {0x00}}}), Io("Invalid length for HD key path")},
        {"internal key size", in1({{{0x17}, Fill(31, 1)}}), Io("Size of value was not the stated size")},
        {"merkle root key", in1({{{0x18, 0x18}, Fill(32, 1)}}), Io("Input Taproot merkle root key is more than one byte type")},
        {"musig participants key", in1({{Cat({{0x1a}, G, {0}}), G2}}), Io("Input musig2 participants pubkeys aggregate key is not 34 bytes")},
        {"musig participants size", in1({{Cat({{0x1a}, G}), Cat({G2, {0}})}}),
         Io("Input musig2 participants pubkeys value size is not a multiple of 33")},
        {"musig aggregate invalid", in1({{Cat({{0x1a, 0x04}, XONLY}), G2}}), Io("Input musig2 aggregate pubkey is invalid")},
        {"musig participant invalid", in1({{Cat({{0x1a}, G}), Cat({{0x05}, XONLY})}}), Io("Input musig2 participant pubkey is invalid")},
        {"nonce key", in1({{Cat({{0x1b}, G2, G, {0}}), Fill(66, 1)}}), Io("Input musig2 pubnonce key is not expected size of 67 or 99 bytes")},
        {"nonce aggregate", in1({{Cat({{0x1b}, G2, {0x04}, XONLY}), Fill(66, 1)}}), Io("musig2 aggregate pubkey is invalid")},
        {"nonce participant", in1({{Cat({{0x1b, 0x04}, XONLY, G}), Fill(66, 1)}}), Io("musig2 participant pubkey is invalid")},
        {"nonce value", in1({{Cat({{0x1b}, G2, G}), Fill(65, 1)}}), Io("Input musig2 pubnonce value is not 66 bytes")},
        {"nonce twice", in1({{Cat({{0x1b}, G2, G}), Fill(66, 1)}, {Cat({{0x1b}, G2, G}), Fill(66, 1)}}),
         Io("Duplicate Key, input musig2 pubnonce already provided")},
        {"nonce again under a zero leaf hash",
         in1({{Cat({{0x1b}, G2, G}), Fill(66, 1)}, {Cat({{0x1b}, G2, G, Fill(32, 0)}), Fill(66, 2)}}),
         Io("Duplicate Key, input musig2 pubnonce already provided")},
        {"musig partial sig again under a zero leaf hash",
         in1({{Cat({{0x1c}, G2, G}), Fill(32, 1)}, {Cat({{0x1c}, G2, G, Fill(32, 0)}), Fill(32, 1)}}),
         Io("Duplicate Key, input musig2 partial sig already provided")},
        {"partial sig musig key", in1({{Cat({{0x1c}, G2}), Fill(32, 1)}}), Io("Input musig2 partial sig key is not expected size of 67 or 99 bytes")},
        {"partial sig musig size", in1({{Cat({{0x1c}, G2, G}), Fill(33, 1)}}), Io("Size of value was not the stated size")},
        {"input unknown twice", in1({{{0x09}, {}}, {{0x09}, {}}}), Io("Duplicate Key, key for unknown value already provided")},
        {"out redeem key", out1({{{0x00, 0x00}, {0x51}}}), Io("Output redeemScript key is more than one byte type")},
        {"out witness twice", out1({{{0x01}, {0x51}}, {{0x01}, {0x51}}}), Io("Duplicate Key, output witnessScript already provided")},
        {"out internal key key", out1({{{0x05, 0x00}, XONLY}}), Io("Output Taproot internal key key is more than one byte type")},
        {"tree empty", out1({{{0x06}, {}}}), Io("Output Taproot tree must not be empty")},
        {"tree malformed", out1({{{0x06}, FromHex("01c00151")}}), Io("Output Taproot tree is malformed")},
        {"tree too deep", out1({{{0x06}, FromHex("81c00151")}}), Io("Output Taproot tree has as leaf greater than Taproot maximum depth")},
        {"tree leaf version", out1({{{0x06}, FromHex("00c10151")}}), Io("Output Taproot tree has a leaf with an invalid leaf version")},
        {"tree cut", out1({{{0x06}, FromHex("00c00251")}}), Io("SpanReader::read(): end of data")},
        {"out tap bip32 key", out1({{{0x07}, ORIGIN}}), Io("Output Taproot BIP32 keypath key is not at 33 bytes")},
        {"out tap bip32 leaves", out1({{Cat({{0x07}, XONLY}), {0x01}}}), Io("Output Taproot BIP32 keypath has an invalid length")},
        {"out musig key", out1({{{0x08}, G2}}), Io("Output musig2 participants pubkeys aggregate key is not 34 bytes")},
        {"out musig size", out1({{Cat({{0x08}, G}), {1}}}), Io("Output musig2 participants pubkeys value size is not a multiple of 33")},
        {"out proprietary twice", out1({{{0xfc, 0x00, 0x00}, {}}, {{0xfc, 0x00, 0x00}, {1}}}), Io("Duplicate Key, proprietary key already found")},
        {"non-canonical size", Cat({Psbt({}), {0xfd, 0x01, 0x00}}), Io("non-canonical ReadCompactSize()")},
        {"size too large", Cat({Psbt({}), {0xfe, 0x01, 0x00, 0x00, 0x02}}), Io("ReadCompactSize(): size too large")},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so fields read before a failure do not carry over into the
        // next case.
        PartiallySignedTransaction psbt;
        EXPECT_EQ(Decode(c.bytes, psbt), c.error) << c.name;
    }
}

TEST(PsbtFormat, Base64EntryPoint)
{
    std::string error = "kept";
    PartiallySignedTransaction a, b, c, d;
    // Seven characters are not a whole number of four-character groups, so this fails before any
    // PSBT parsing.
    EXPECT_FALSE(DecodeBase64PSBT(a, "cHNidP8", error));
    EXPECT_EQ(error, "invalid base64");
    // The length is a multiple of four here; the asterisk is what base64 does not allow.
    EXPECT_FALSE(DecodeBase64PSBT(b, "cHNi*P8A", error));
    EXPECT_EQ(error, "invalid base64");
    // This is sound base64 with a wrong fifth magic byte, so the error comes from the raw decoder
    // and carries its suffix.
    EXPECT_FALSE(DecodeBase64PSBT(c, EncodeBase64(Bytes{0x70, 0x73, 0x62, 0x74, 0xfe}), error));
    EXPECT_EQ(error, "Invalid PSBT magic bytes: iostream error");
    EXPECT_FALSE(DecodeBase64PSBT(d, "", error));
    EXPECT_EQ(error, "SpanReader::read(): end of data: iostream error");
}

// Forged counts and lengths fail where the data ends, without reserving
// memory for what they claim.
TEST(PsbtFormat, HugeClaimsFailAtTheEndOfTheData)
{
    const Fixture f;
    Bytes huge_key = Psbt({});
    // Claims a key of 0x02000000 bytes, 32 MiB, with one byte behind it. This is the largest size
    // the reader accepts: the table above shows 0x02000001 refused as too large, which would end
    // the parse before the case under test.
    AppendCompact(huge_key, 0x02000000);
    huge_key.push_back(0x00);
    Bytes huge_inputs = Psbt({});
    // A one-byte key 00 for the unsigned transaction, a claimed value size of 0x02000000 and
    // transaction version 2. The input count appended next is 0x01ffffff, and no input follows it.
    huge_inputs.insert(huge_inputs.end(), {0x01, 0x00, 0xfe, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00});
    AppendCompact(huge_inputs, 0x01ffffff);
    Bytes huge_witness = Psbt({f.Global()});
    // Opens the first input's map with a final witness record (key 08) of claimed size 0x02000000.
    // The stack then claims 0x01ffffff items, of which one, the single byte 51, is present.
    huge_witness.insert(huge_witness.end(), {0x01, 0x08, 0xfe, 0x00, 0x00, 0x00, 0x02});
    AppendCompact(huge_witness, 0x01ffffff);
    huge_witness.insert(huge_witness.end(), {0x01, 0x51});
    for (const Bytes& b : {huge_key, huge_inputs, huge_witness}) {
        PartiallySignedTransaction psbt;
        // The three cases must end with the same text, that of running out of data, and not with a
        // size or allocation error.
        EXPECT_EQ(Decode(b, psbt), "SpanReader::read(): end of data: iostream error");
    }
}

TEST(PsbtRecords, ExtendedKeysAndProprietaryRecordsAreSetMembersByTheirKey)
{
    const Fixture f;
    CExtPubKey a;
    a.DecodeWithVersion(f.xpub.data());
    CExtPubKey b = a;
    // Depth, child number and version now differ while the public key and chain code stay equal. A
    // set of size one shows that ExtPubKeyLess ignores the changed fields.
    b.nDepth = 3;
    b.nChild = 9;
    b.version[0] ^= 1;
    std::set<CExtPubKey, ExtPubKeyLess> set{a, b};
    EXPECT_EQ(set.size(), 1u);

    std::set<PSBTProprietary> prop;
    prop.insert(PSBTProprietary{0, {}, {0xfc, 0x00, 0x00}, {1}});
    // The key equals the one above, so insert does nothing and the first value, 1, is kept.
    prop.insert(PSBTProprietary{0, {}, {0xfc, 0x00, 0x00}, {2}});
    ASSERT_EQ(prop.size(), 1u);
    EXPECT_EQ(prop.begin()->value, Bytes{1});

    KeyOriginInfo shorter, longer;
    // Path length decides before content: {5} sorts ahead of {1, 2} although 5 is greater than 1.
    shorter.path = {5};
    longer.path = {1, 2};
    EXPECT_TRUE(KeyOriginLess{}(shorter, longer));
    EXPECT_EQ(PartiallySignedTransaction{}.GetVersion(), 0u);
}

// Checks both directions between PSBT records and SignatureData. in is a copy that builds up
// state: the incomplete import adds to it, then the complete import strips it, so the order of
// these steps matters.
TEST(PsbtRecords, SigningDataTransfers)
{
    const Fixture f;
    PartiallySignedTransaction psbt;
    ASSERT_EQ(Decode(f.Full(), psbt), "ok:untouched");

    // A finalized input exports only its final scripts.
    SignatureData final_data;
    psbt.inputs[1].ExportSignatureData(final_data);
    EXPECT_TRUE(final_data.complete);
    EXPECT_FALSE(final_data.scriptWitness.IsNull());

    PSBTInput in = psbt.inputs[0];
    SignatureData d;
    in.ExportSignatureData(d);
    EXPECT_FALSE(d.complete);
    EXPECT_EQ(d.partial_signatures.size(), 1u);
    EXPECT_EQ(d.redeem_script, in.redeem_script);
    EXPECT_EQ(d.bip32_derivs.size(), 1u);
    EXPECT_EQ(d.taproot_key_ids.size(), 1u);
    // Preimages are looked up by their hash, here the key data of the 0x0b record.
    EXPECT_EQ(d.sha256_preimages.at(Fill(32, 0xb1)), FromHex("bb"));
    EXPECT_EQ(d.taproot_spend_data.internal_key, in.taproot_internal_key);
    EXPECT_EQ(d.taproot_spend_data.scripts.size(), 1u);
    EXPECT_EQ(d.musig2_pubnonces.size(), 2u);
    EXPECT_EQ(d.musig2_partial_sigs.size(), 1u);

    // Incomplete data adds, never replacing scripts or signatures held.
    SignatureData more;
    // Differs from the OP_1 script that in already holds, so the check below can tell whether it
    // was replaced.
    more.redeem_script = CScript() << OP_16;
    // The same two integers as DER_SIG but with hash type 02. in already has a signature for G, so
    // this one must be dropped, while the one for G2 is new: 1 + 1 = 2 signatures.
    more.partial_signatures[CPubKey(G).GetID()] = {CPubKey(G), FromHex("300602010102010102")};
    more.partial_signatures[CPubKey(G2).GetID()] = {CPubKey(G2), DER_SIG};
    in.ImportSignatureData(more);
    EXPECT_EQ(in.redeem_script, CScript() << OP_1);
    EXPECT_EQ(in.partial_signatures.size(), 2u);
    EXPECT_EQ(in.partial_signatures.at(CPubKey(G).GetID()).second, DER_SIG);

    // Complete data drops signatures, derivations and scripts; Taproot,
    // preimages and MuSig2 stay.
    SignatureData done;
    // The complete flag selects the other behaviour of the import: the final witness is stored and
    // the records that led to it are cleared.
    done.complete = true;
    done.scriptWitness.stack = {Bytes{1}};
    in.ImportSignatureData(done);
    EXPECT_TRUE(in.partial_signatures.empty());
    EXPECT_TRUE(in.bip32_derivs.empty());
    EXPECT_TRUE(in.redeem_script.empty());
    EXPECT_TRUE(in.witness_script.empty());
    EXPECT_EQ(in.final_scriptwitness.stack.size(), 1u);
    EXPECT_FALSE(in.taproot_key_path_sig.empty());
    EXPECT_EQ(in.sha256_preimages.size(), 1u);
    EXPECT_EQ(in.musig2_pubnonces.size(), 2u);

    // An output with a tree and a valid internal key exports the spend data.
    SignatureData od;
    psbt.outputs[0].ExportSignatureData(od);
    // The two leaves of depth 1 in FullOutput form a full tree, so a merkle root can be computed
    // from them.
    EXPECT_FALSE(od.taproot_spend_data.merkle_root.IsNull());
    EXPECT_EQ(od.taproot_spend_data.scripts.size(), 2u);
    // The tree is handed over as spend data, and no builder is passed along with it.
    EXPECT_FALSE(od.taproot_builder.has_value());
    PSBTOutput zero_key = psbt.outputs[0];
    zero_key.taproot_internal_key = XOnlyPubKey{};
    SignatureData zd;
    zero_key.ExportSignatureData(zd);
    EXPECT_TRUE(zd.taproot_spend_data.scripts.empty());

    // Importing a builder replaces the tree with its leaves.
    SignatureData bd;
    bd.taproot_builder.emplace();
    // A single leaf at depth 0 is a complete tree. The builder is not finalized here, and the
    // import reads its leaves all the same.
    bd.taproot_builder->Add(0, FromHex("53"), 0xc0);
    PSBTOutput o;
    o.ImportSignatureData(bd);
    ASSERT_EQ(o.taproot_tree.size(), 1u);
    // Element 2 of a tree entry is the leaf's script.
    EXPECT_EQ(std::get<2>(o.taproot_tree[0]), FromHex("53"));
}

} // namespace
