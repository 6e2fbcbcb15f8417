/*
 * Checks the message digests that signatures commit to, for legacy, witness v0, Taproot and
 * tapscript spends. Known answers come from inline tables and from text files, which small helpers
 * turn into transactions, scripts and spent outputs. The same digest is often computed along
 * several routes, with and without precomputed data or a midstate cache, and the routes must
 * agree. The remaining tests change one input at a time to see whether the digest moves, or check
 * that a request is refused. Precomputed data has to be initialised for the exact transaction
 * being hashed, and the Taproot digests also need every spent output in input order.
 */
#include <script/interpreter.h>

#include <crypto/hex_base.h>
#include <lib/hex.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testlib::FromHex;

// Reads one transaction from hex, with or without witness data. Bytes left over after the
// transaction are not checked.
CMutableTransaction ReadTx(std::string_view hex)
{
    const auto bytes = FromHex(hex);
    CMutableTransaction mtx;
    SpanReader{bytes} >> TX_SER_WITH_WITNESS(mtx);
    return mtx;
}

// Takes the bytes verbatim as the script, with no push opcode added, so malformed scripts such as
// "514c0500" reach the hasher unchanged.
CScript ScriptFromHex(std::string_view hex)
{
    const auto bytes = FromHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

// HexStr prints the bytes in storage order, which is how the expected digests are written. GetHex
// on a uint256 would print them reversed and no comparison would match.
std::string Hex(const uint256& h) { return HexStr(h); }

// Returns the lines of a data file, leaving out empty ones and those starting with '#'. The open
// check is an EXPECT because ASSERT macros need a function returning void; a missing file
// therefore fails the test but still yields an empty list to the caller.
std::vector<std::string> DataLines(const std::string& name)
{
    std::ifstream f(std::string(VELTRIX_TEST_DATA_DIR) + "/sighash/" + name);
    EXPECT_TRUE(f.good()) << name;
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
}

// BIP143 examples: every worked example's digest, computed three ways (no
// precomputed data, precomputed data, and through a warm midstate cache).
TEST(SighashTests, Bip143Examples)
{
    const auto lines = DataLines("bip143_cases.txt");
    // Without this count an empty or shortened file would let the loop below pass with little or
    // nothing checked.
    ASSERT_EQ(lines.size(), 14u);
    for (const auto& line : lines) {
        // Fields are separated by whitespace and the numbers are decimal, so the hash type 0x81
        // appears as 129. An empty script code could not be written in this format, as the next
        // field would take its place.
        std::istringstream in(line);
        std::string tx_hex, code_hex, expected;
        unsigned int n_in;
        int64_t amount;
        int32_t hash_type;
        in >> tx_hex >> n_in >> code_hex >> amount >> hash_type >> expected;
        const CTransaction tx{ReadTx(tx_hex)};
        const CScript code = ScriptFromHex(code_hex);

        EXPECT_EQ(Hex(SignatureHash(code, tx, n_in, hash_type, amount, SigVersion::WITNESS_V0)), expected) << line;

        PrecomputedTransactionData txdata;
        // Forced because Init otherwise computes nothing for a transaction without witnesses.
        txdata.Init(tx, {}, /*force=*/true);
        // Stops here if the shared hashes are not there, since the next comparison might then not
        // exercise them at all.
        ASSERT_TRUE(txdata.m_v0_ready);
        EXPECT_EQ(Hex(SignatureHash(code, tx, n_in, hash_type, amount, SigVersion::WITNESS_V0, &txdata)), expected);

        SigHashCache cache;
        // Only fills the cache, so its result is dropped; the call after it is the one that can
        // reuse the midstate.
        SignatureHash(code, tx, n_in, hash_type, amount, SigVersion::WITNESS_V0, &txdata, &cache);
        EXPECT_EQ(Hex(SignatureHash(code, tx, n_in, hash_type, amount, SigVersion::WITNESS_V0, &txdata, &cache)),
                  expected);
        // The mutable form hashes identically.
        EXPECT_EQ(Hex(SignatureHash(code, CMutableTransaction{tx}, n_in, hash_type, amount, SigVersion::WITNESS_V0)),
                  expected);
    }
}

TEST(SighashTests, V0SingleWithoutOutputAndCacheKeying)
{
    // Two inputs, one output: SINGLE on input 1 has no output; hashOutputs
    // is zero, not the legacy "one" value.
    CMutableTransaction mtx;
    mtx.vin.resize(2);
    mtx.vin[1].prevout.n = 1;
    mtx.vout.emplace_back(1000, CScript() << OP_1);
    const CScript code = CScript() << OP_1;
    const uint256 h = SignatureHash(code, mtx, 1, SIGHASH_SINGLE, 5, SigVersion::WITNESS_V0);
    // A uint256 starts zeroed and stores its low byte first, so setting byte 0 gives the number
    // one.
    uint256 one;
    one.data()[0] = 1;
    EXPECT_NE(h, one);

    // A cache entry is only reused for the same script code.
    SigHashCache cache;
    const CScript other = CScript() << OP_2;
    // Both calls share input, type, amount and cache, leaving the script code as the only
    // difference. If the cache ignored the script, the second call would return the first digest.
    const uint256 a = SignatureHash(code, mtx, 0, SIGHASH_ALL, 5, SigVersion::WITNESS_V0, nullptr, &cache);
    const uint256 b = SignatureHash(other, mtx, 0, SIGHASH_ALL, 5, SigVersion::WITNESS_V0, nullptr, &cache);
    EXPECT_NE(a, b);
    // Being different from the first digest is not enough, so the cached result is also compared
    // with one computed without a cache.
    EXPECT_EQ(b, SignatureHash(other, mtx, 0, SIGHASH_ALL, 5, SigVersion::WITNESS_V0));
    // Types of one class share the midstate but still hash their own type.
    EXPECT_NE(SignatureHash(other, mtx, 0, 0x41, 5, SigVersion::WITNESS_V0, nullptr, &cache), b);
    // The low five bits of 0x41 are 1, which puts it in the ALL class, but the full value 0x41 is
    // what gets hashed at the end.
    EXPECT_EQ(SignatureHash(other, mtx, 0, 0x41, 5, SigVersion::WITNESS_V0, nullptr, &cache),
              SignatureHash(other, mtx, 0, 0x41, 5, SigVersion::WITNESS_V0));
}

// Legacy digests computed by an independent implementation (Python hashlib)
// over the BIP143 native P2WPKH example transaction: every hash type class,
// undefined types (0x00, 0x04, 0x41 hash like ALL but commit their own
// value), code separators cut out, a script ending in a truncated push.
struct LegacyCase {
    // Input being signed; it also picks the cache in the test that walks the table.
    unsigned int n_in;
    const char* code;
    // All 32 bits are committed, not just the class bits, which is why 0x01 and 0x41 have
    // different digests for the same script.
    int32_t hash_type;
    const char* digest;
};
// The byte ab is OP_CODESEPARATOR, and it is removed before hashing: the script "ab" has the same
// digests as the empty script. In "514c0500" the push announces five bytes but only one follows,
// and the script must still be hashed rather than rejected.
constexpr LegacyCase kLegacy[] = {
    {0, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x01, "47194bc3c303a30aa5f78e45c7c2980b3be1284a9d69b1ea9ec0d29aac5f6848"},
    {0, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x02, "2a6d4d3c2595153b3d89b15cc32d3c5082326e06aebbe56652eb94817ff6355b"},
    {0, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x03, "0d8ad17ba098be7eaf7efff778bb22e234805b5d370c996271a7f5ff7416f263"},
    {0, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x81, "4e7de48ff097d47bb87912759ec9380049a160289f2b89d48a28887ee30a41d4"},
    {0, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x82, "a1729e3c703f9b7e725c36d21390bade1dc9862ebbdb725919a944dd176ab23b"},
    {0, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x83, "65ac1a54d06cfaf766c915d6b86b4852287e0b7ffd52994130fa941335c249c7"},
    {0, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x00, "b2527b7771a7bb9e8faf98b2b03427defb5b19dbe8c4b76a13e2a15711d065a3"},
    {0, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x04, "31d290d8a499da84e1b4df1e9f2a2cc3a26134d45689c8651f49acb023a19b7e"},
    {0, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x41, "dd4cffd09b63e02c802d822c312d005216579d7f040d74fde2066d7329dec068"},
    {1, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x01, "c46030820cbc48402a47cc5b5d3d41648f4e3a711f56b804d601d09dc112a6a4"},
    {1, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x02, "ffbbcf554debe55f76a79db7d205edc891f194184a93a660366bb8f7facb89e2"},
    {1, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x03, "33cd468bd6b82f04bcef180b748c521d6fdee3b11711a2f27b2e465915afaec2"},
    {1, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x81, "8cfeea8cfe3a35332ec31f53900716682d964e0c16372b1f7689ed93f3a40756"},
    {1, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x82, "bd8ca4cb1ab60a8db8451bd58bc068a9abd5ea20a08029b38934c9d50c1d6721"},
    {1, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x83, "865c7791b88917498a4c402176c302f146c53a6c2f50ecda08548f515237dca6"},
    {1, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x00, "c2afb7db14b80c43d7b4d63a0695853b28de5fffba898e3c5e720fb108c584e6"},
    {1, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x04, "3bb2961c46e034973f8957b41d595c67be0c3c8e9cc64a999ee5b941a9804b8c"},
    {1, "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac", 0x41, "5e0f360ad7f9a80982d2529061f963a8afe63dbb010eb01a94abfa4626797129"},
    {1, "51ab52abab53", 0x01, "009159b1116bae591e35bb77a584f9c685417bf892fda92c38b2a5134939d414"},
    {1, "51ab52abab53", 0x03, "16037e011ff1cf76c580130e7ec45e10f85c7303cb63e69d4d40649ee7278347"},
    {1, "ab", 0x01, "867121c7def03715f1eef1b1a3617a4935467fa5f45b855109f6cba9304695f7"},
    {1, "ab", 0x03, "6750fd86b53ac4ecca54c0c8e4bcd93ee968ad905a052c542394d75ac963a8b3"},
    {1, "514c0500", 0x01, "6e315cfd304f10de3a594ac07df489f59f65a4a80a2470367894b5e8513035c6"},
    {1, "514c0500", 0x03, "0be2c7a9a634867b719e1ace6c9982095263706bf2234e92194a2dab5dcac8ce"},
    {1, "", 0x01, "867121c7def03715f1eef1b1a3617a4935467fa5f45b855109f6cba9304695f7"},
    {1, "", 0x03, "6750fd86b53ac4ecca54c0c8e4bcd93ee968ad905a052c542394d75ac963a8b3"},
};
// Has two inputs and two outputs, so SINGLE finds a matching output for either input and no row
// falls into the special digest of one.
constexpr std::string_view kLegacyTx =
    "0100000002fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f0000000000eeffffffef51e1b804cc89d182d2"
    "79655c3aa89e815b1b309fe287d9b2b55d57b90ec68a0100000000ffffffff02202cb206000000001976a9148280b37df378db99f66f85c9"
    "5a783a76ac7a6d5988ac9093510d000000001976a9143bde42dbee7e4dbe6a21b2d50ce2f0167faa815988ac11000000";

TEST(SighashTests, LegacyKnownAnswers)
{
    const CTransaction tx{ReadTx(kLegacyTx)};
    // A cache serves one input, as in a checker.
    SigHashCache caches[2];
    for (const auto& c : kLegacy) {
        // The rows use inputs 0 and 1 only, which matches the two caches. A row for a third input
        // needs a larger array.
        SigHashCache& cache = caches[c.n_in];
        const CScript code = ScriptFromHex(c.code);
        // The amount is passed as 0 because a legacy digest does not commit to it.
        EXPECT_EQ(Hex(SignatureHash(code, tx, c.n_in, c.hash_type, 0, SigVersion::BASE)), c.digest)
            << c.code << " " << c.hash_type;
        // Twice through the cache: the second is a hit.
        for (int i = 0; i < 2; ++i) {
            // The cache also carries over between rows. After the 0x01 row, the 0x00, 0x04 and
            // 0x41 rows of that script belong to the same class and may hit on their first pass,
            // so a midstate kept under the wrong class would show up as a wrong digest.
            EXPECT_EQ(Hex(SignatureHash(code, tx, c.n_in, c.hash_type, 0, SigVersion::BASE, nullptr, &cache)),
                      c.digest);
        }
    }
}

TEST(SighashTests, LegacySingleBugValue)
{
    // SINGLE on an input without a matching output signs the number one.
    CMutableTransaction mtx;
    // Three inputs against one output leave inputs 1 and 2 without a counterpart.
    mtx.vin.resize(3);
    mtx.vout.emplace_back(1, CScript());
    uint256 one;
    one.data()[0] = 1;
    // 0x43 is here because its low five bits are 3, so it counts as SINGLE although it is not a
    // defined type.
    for (int32_t ht : std::initializer_list<int32_t>{SIGHASH_SINGLE, SIGHASH_SINGLE | SIGHASH_ANYONECANPAY, 0x43}) {
        // Script and input differ between these two checks while the digest stays the same: in
        // this case nothing about the transaction is committed.
        EXPECT_EQ(SignatureHash(CScript() << OP_1, mtx, 1, ht, 0, SigVersion::BASE), one);
        EXPECT_EQ(SignatureHash(CScript() << OP_2, mtx, 2, ht, 0, SigVersion::BASE), one);
    }
    // Input 0 does have output 0, so the ordinary digest applies again.
    EXPECT_NE(SignatureHash(CScript() << OP_1, mtx, 0, SIGHASH_SINGLE, 0, SigVersion::BASE), one);
}

// Parsed form of the Taproot data file, which describes one transaction and the expected hashes
// for it.
struct TaprootVectors {
    CMutableTransaction tx;
    // Outputs being spent, where entry i belongs to input i of the transaction.
    std::vector<CTxOut> spent;
    // Order matters, as the test reads them by position: amounts, outputs, previous outpoints,
    // scripts, sequences.
    std::vector<std::string> hashes;
    struct Input {
        // Position in the transaction's inputs, stored because a record's place in the list need
        // not equal it.
        uint32_t index;
        uint8_t hash_type;
        std::string sighash;
        std::vector<unsigned char> sig;
    };
    std::vector<Input> inputs;
};

// Builds the vectors line by line, with the first word of a line choosing how the rest is read.
// Lines of an unknown kind are skipped, and spent outputs are appended as they come, so the file
// has to list them in input order.
TaprootVectors LoadTaprootVectors()
{
    TaprootVectors v;
    for (const auto& line : DataLines("bip341_keypath_cases.txt")) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "tx") {
            std::string hex;
            in >> hex;
            v.tx = ReadTx(hex);
        } else if (kind == "utxo") {
            CAmount amount;
            std::string script;
            in >> amount >> script;
            v.spent.emplace_back(amount, ScriptFromHex(script));
        } else if (kind == "hashes") {
            // Takes as many hashes as the line holds; the caller checks that there are five.
            for (std::string h; in >> h;) v.hashes.push_back(h);
        } else if (kind == "input") {
            TaprootVectors::Input i;
            // Read as a wider integer first, because extracting into a uint8_t would take a single
            // character: "129" would become the code of '1'.
            unsigned int ht;
            std::string sig;
            in >> i.index >> ht >> i.sighash >> sig;
            i.hash_type = static_cast<uint8_t>(ht);
            i.sig = FromHex(sig);
            v.inputs.push_back(std::move(i));
        }
    }
    return v;
}

// BIP341 key-path vectors: the five aggregates and every input's digest.
TEST(SighashTests, Bip341KeyPathVectors)
{
    const TaprootVectors v = LoadTaprootVectors();
    // The digest of input i looks up spent output i, so a missing entry would make the later
    // results meaningless.
    ASSERT_EQ(v.spent.size(), v.tx.vin.size());
    ASSERT_EQ(v.hashes.size(), 5u);
    ASSERT_EQ(v.inputs.size(), 7u);
    const CTransaction tx{v.tx};

    PrecomputedTransactionData txdata;
    // Needs force, since the transaction in the file is unsigned and has no witness. Init gets its
    // own copy of the spent outputs because v is const.
    txdata.Init(tx, std::vector<CTxOut>{v.spent}, /*force=*/true);
    ASSERT_TRUE(txdata.m_taproot_ready);
    EXPECT_EQ(Hex(txdata.m_spent_amounts_sha256), v.hashes[0]);
    EXPECT_EQ(Hex(txdata.m_outputs_sha256), v.hashes[1]);
    EXPECT_EQ(Hex(txdata.m_prevouts_sha256), v.hashes[2]);
    EXPECT_EQ(Hex(txdata.m_spent_scripts_sha256), v.hashes[3]);
    EXPECT_EQ(Hex(txdata.m_sequences_sha256), v.hashes[4]);

    bool saw_all_anyonecanpay = false;
    for (const auto& in : v.inputs) {
        // Fresh for each input: once a SINGLE digest has been computed, this object keeps the hash
        // of that input's output, and reusing it for another input would commit to the wrong
        // output.
        ScriptExecutionData execdata;
        // Declares that the annex question has been settled, so that m_annex_present may be relied
        // on.
        execdata.m_annex_init = true;
        execdata.m_annex_present = false;
        uint256 h;
        ASSERT_TRUE(SignatureHashSchnorr(h, execdata, tx, in.index, in.hash_type, SigVersion::TAPROOT, txdata,
                                         MissingDataBehavior::FAIL));
        EXPECT_EQ(Hex(h), in.sighash) << in.index;
        // Records that the 0x81 case really occurred, so removing it from the data file fails the
        // test instead of silently losing the coverage.
        saw_all_anyonecanpay |= in.hash_type == (SIGHASH_ALL | SIGHASH_ANYONECANPAY);
    }
    // ALL|ANYONECANPAY (input 8) commits to the outputs too: its vector
    // digest above only matches when sha_outputs is written.
    EXPECT_TRUE(saw_all_anyonecanpay);
}

TEST(SighashTests, TaprootOutputCommitmentAndRefusals)
{
    const TaprootVectors v = LoadTaprootVectors();
    PrecomputedTransactionData txdata;
    txdata.Init(v.tx, std::vector<CTxOut>{v.spent}, true);
    // Computes a digest with precomputed data built anew for the transaction it is given. Sharing
    // the data of the unchanged transaction would hide a changed output, because the hash over all
    // outputs is taken from there.
    auto digest = [&](const CMutableTransaction& tx, uint32_t in_pos, uint8_t ht, uint256& out) {
        PrecomputedTransactionData d;
        d.Init(tx, std::vector<CTxOut>{v.spent}, true);
        ScriptExecutionData e;
        e.m_annex_init = true;
        e.m_annex_present = false;
        return SignatureHashSchnorr(out, e, tx, in_pos, ht, SigVersion::TAPROOT, d, MissingDataBehavior::FAIL);
    };
    // Changing an output changes ALL|ANYONECANPAY and DEFAULT digests, not NONE|ANYONECANPAY.
    CMutableTransaction changed = v.tx;
    // Touches output 0 while input 1 is signed. SINGLE is absent from the table below: at input 1
    // it commits to output 1 and would not notice this change.
    changed.vout[0].nValue += 1;
    for (const auto& [ht, commits] : {std::pair<uint8_t, bool>{0x81, true}, {0x00, true}, {0x01, true},
                                      {0x82, false}, {0x02, false}}) {
        uint256 a, b;
        ASSERT_TRUE(digest(v.tx, 1, ht, a));
        ASSERT_TRUE(digest(changed, 1, ht, b));
        // Checks both directions: the digest must move where outputs are committed and must stay
        // put where they are not.
        EXPECT_EQ(a != b, commits) << int(ht);
    }
    // Undefined hash types and SINGLE without its output are refused.
    for (uint8_t ht : {0x04, 0x80, 0x84, 0xff}) {
        uint256 h;
        // Stricter than the legacy rule, under which 0x04 hashes like ALL. 0x80 fails as well,
        // because ANYONECANPAY needs an explicit ALL, NONE or SINGLE beside it.
        EXPECT_FALSE(digest(v.tx, 0, ht, h)) << int(ht);
    }
    uint256 h;
    // The index equal to the output count is the first without a matching output, and the one
    // below it is the last that has one. The transaction needs more inputs than outputs for this,
    // as the index must still name an input.
    EXPECT_FALSE(digest(v.tx, static_cast<uint32_t>(v.tx.vout.size()), SIGHASH_SINGLE, h));
    EXPECT_TRUE(digest(v.tx, static_cast<uint32_t>(v.tx.vout.size()) - 1, SIGHASH_SINGLE, h));

    // SINGLE's output hash is computed once per evaluation and reused.
    ScriptExecutionData e;
    e.m_annex_init = true;
    e.m_annex_present = false;
    ASSERT_TRUE(SignatureHashSchnorr(h, e, v.tx, 0, SIGHASH_SINGLE, SigVersion::TAPROOT, txdata,
                                     MissingDataBehavior::FAIL));
    // Filled in by the first call; the second call receives the same object and must arrive at the
    // same digest.
    ASSERT_TRUE(e.m_output_hash.has_value());
    uint256 again;
    ASSERT_TRUE(SignatureHashSchnorr(again, e, v.tx, 0, SIGHASH_SINGLE, SigVersion::TAPROOT, txdata,
                                     MissingDataBehavior::FAIL));
    EXPECT_EQ(h, again);

    // An annex and the tapscript extension change the digest.
    ScriptExecutionData annexed = e;
    // The flag alone is set and no annex content is supplied, so the check shows that the presence
    // of an annex is itself committed.
    annexed.m_annex_present = true;
    // The copy brought along the output hash already computed, so it is cleared to have this call
    // work it out again.
    annexed.m_output_hash.reset();
    uint256 with_annex;
    ASSERT_TRUE(SignatureHashSchnorr(with_annex, annexed, v.tx, 0, SIGHASH_SINGLE, SigVersion::TAPROOT, txdata,
                                     MissingDataBehavior::FAIL));
    EXPECT_NE(with_annex, h);
    ScriptExecutionData script = e;
    // A tapscript digest also covers the leaf hash and the code separator position, and both must
    // be marked as set before hashing. The output hash copied from e is kept this time, as input
    // and transaction are the same.
    script.m_tapleaf_hash_init = true;
    script.m_codeseparator_pos_init = true;
    // The value that stands for no OP_CODESEPARATOR having been executed.
    script.m_codeseparator_pos = 0xffffffff;
    uint256 tapscript;
    ASSERT_TRUE(SignatureHashSchnorr(tapscript, script, v.tx, 0, SIGHASH_SINGLE, SigVersion::TAPSCRIPT, txdata,
                                     MissingDataBehavior::FAIL));
    EXPECT_NE(tapscript, h);
}

TEST(SighashTests, PrecomputedInitComputesOnlyWhatIsNeeded)
{
    const TaprootVectors v = LoadTaprootVectors();
    {
        // No witness anywhere: nothing unless forced.
        CMutableTransaction tx = v.tx;
        PrecomputedTransactionData d(tx);
        EXPECT_FALSE(d.m_v0_ready);
        EXPECT_FALSE(d.m_taproot_ready);
    }
    CMutableTransaction tx = v.tx;
    // One witness item on one input is enough to trigger precomputation; its content plays no part
    // in that decision.
    tx.vin[0].scriptWitness.stack.push_back({0x01});
    {
        // A witness on a Taproot input, but no spent outputs: nothing for
        // Taproot, and the witness counts as v0.
        PrecomputedTransactionData d(tx);
        // Without the spent script there is no way to tell which witness version the input uses.
        EXPECT_TRUE(d.m_v0_ready);
        EXPECT_FALSE(d.m_taproot_ready);
        ScriptExecutionData e;
        e.m_annex_init = true;
        e.m_annex_present = false;
        uint256 h;
        // With FAIL, missing data is reported as a false return, where ASSERT_FAIL would end the
        // process.
        EXPECT_FALSE(SignatureHashSchnorr(h, e, tx, 0, 0, SigVersion::TAPROOT, d, MissingDataBehavior::FAIL));
    }
    {
        // With spent outputs that input is Taproot only.
        PrecomputedTransactionData d;
        // Not forced, so the flags reflect what Init found: the spent script identifies input 0 as
        // Taproot, and no other input has a witness that would call for the v0 hashes.
        d.Init(tx, std::vector<CTxOut>{v.spent});
        EXPECT_FALSE(d.m_v0_ready);
        EXPECT_TRUE(d.m_taproot_ready);
    }
}

TEST(SighashDeathTests, MissingDataStopsUnderAssertFail)
{
    const TaprootVectors v = LoadTaprootVectors();
    // Never initialised, so the Taproot hashes are not ready. EXPECT_DEATH runs the statement in a
    // child process and matches its error output, leaving this process alive for the second check.
    PrecomputedTransactionData d;
    ScriptExecutionData e;
    uint256 h;
    EXPECT_DEATH(SignatureHashSchnorr(h, e, v.tx, 0, 0, SigVersion::TAPROOT, d, MissingDataBehavior::ASSERT_FAIL),
                 "Missing data");
    // The input count is the smallest index out of range. This check relies on assert being
    // compiled in, and the expected text is a regular expression: in POSIX syntax the dot matches
    // any character and the empty parentheses match nothing, so it still fits the printed
    // condition.
    EXPECT_DEATH(SignatureHash(CScript(), v.tx, static_cast<unsigned int>(v.tx.vin.size()), 1, 0, SigVersion::BASE),
                 "nIn < txTo.vin.size()");
}

} // namespace
