// Vectors: test/data/musig2/*.json are BIP327's published test vectors,
// xpub-derivation.json BIP328's, copied unchanged from
// /work/shared/vectors/musig2 (see /work/shared/vectors/README.md).
#include <musig.h>

#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <uint256.h>

#include <lib/hex.h>

#include "fixture.h"

#include <gtest/gtest.h>

#include <secp256k1.h>
#include <secp256k1_musig.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using testlib::FromHex;

namespace {

// Adds no members of its own, so the setup the tests share comes from the base class. The xpub
// strings compared in RunXpub depend on the chain parameters in force while a test runs.
class MuSig2Test : public testlib::MainNetTest
{
};

// UniValue answers a missing key with a null value, so an absent field and one written as null
// both count as not given.
bool Has(const UniValue& object, const char* key) { return !object[key].is_null(); }

// Takes the bytes in the order they are written. uint256's own hex form is reversed, so parsing
// with that instead would flip every tweak, message and partial signature.
uint256 U256(const std::string& hex) { return uint256(std::span<const unsigned char>{FromHex(hex)}); }

// HexStr writes lower case, while most vector files hold upper case, and the comparisons are plain
// string comparisons.
std::string Upper(std::string s)
{
    // The lambda takes unsigned char because toupper is undefined for negative values, which a
    // plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// Order and repeats are kept, as both change the aggregate: indices 0, 0, 1 give three keys.
// Nothing is validated here; bytes that are no key just make a CPubKey that is not valid.
std::vector<CPubKey> Keys(const UniValue& all, const UniValue& indices)
{
    std::vector<CPubKey> ret;
    for (const UniValue& i : indices.get_values()) ret.emplace_back(FromHex(all[i.get_int<int>()].get_str()));
    return ret;
}

// Leaves the entries as hex, so that a malformed key or nonce gets as far as Check or
// AggregateNonces and is refused there under its position in the list.
std::vector<std::string> Pick(const UniValue& all, const UniValue& indices)
{
    std::vector<std::string> ret;
    for (const UniValue& i : indices.get_values()) ret.push_back(all[i.get_int<int>()].get_str());
    return ret;
}

// The case's tweaks: indices into the file's list, or the tweaks themselves.
MuSig2Tweaks Tweaks(const UniValue& file, const UniValue& c)
{
    MuSig2Tweaks ret;
    const bool indexed = Has(c, "tweak_indices");
    // One of the two lists has to be present, even if empty, since get_values throws on a null
    // value. SessionOf therefore asks for tweak_indices before calling this.
    const auto& list = indexed ? c["tweak_indices"].get_values() : c["tweaks"].get_values();
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string& hex = indexed ? file["tweaks"][list[i].get_int<int>()].get_str() : list[i].get_str();
        // The is_xonly flags run parallel to the case's own list, not to the file's: with
        // tweak_indices 2, 0 the flag at position 0 belongs to file tweak 2.
        ret.emplace_back(U256(hex), c["is_xonly"][i].get_bool());
    }
    return ret;
}

// The first contribution a check refused, and whose it was.
struct Outcome {
    std::string refused{};     // "pubkey", "tweak", "pubnonce", "aggnonce" or "psig"; empty if none
    std::optional<int> signer{}; // the contributing signer, when one is to blame
    // Also false when there was no signature to check, so a default Outcome means that nothing was
    // refused and nothing was verified.
    bool verified{false};      // the partial signature verified
    // Compares all three fields, so an expected refusal matches only if the reason and the signer
    // agree and nothing was verified.
    bool operator==(const Outcome&) const = default;
};

// Lets a failed comparison print both outcomes readably; gtest picks this operator up for its
// messages.
std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << "{refused=\"" << o.refused << "\" signer=" << (o.signer ? std::to_string(*o.signer) : "none")
              << " verified=" << o.verified << "}";
}

// What a vector's error names: the refused contribution, or for the value
// errors of the cases run here (all about tweaks) the tweak.
Outcome ExpectedError(const UniValue& error)
{
    // A contribution error for "pubkey" with signer 1 becomes {"pubkey", 1}. A null signer, as for
    // an aggregate nonce that no single signer made, becomes nullopt.
    if (error["type"].get_str() == "invalid_contribution") {
        const UniValue& signer = error["signer"];
        return {error["contrib"].get_str(), signer.is_null() ? std::nullopt : std::optional<int>{signer.get_int<int>()}};
    }
    // Guards the mapping below: an error of another kind would otherwise be taken for a tweak
    // error, so its message has to mention a tweak or the test fails.
    EXPECT_NE(error["message"].get_str().find("tweak"), std::string::npos) << error["message"].get_str();
    return {"tweak", std::nullopt};
}

// Returns nullopt on success. After a refusal agg has not been written and must not be read. The
// parsed nonces go to the caller, because Check needs the signer's own one again to verify a
// partial signature.
std::optional<Outcome> AggregateNonces(const std::vector<std::string>& hex, std::vector<secp256k1_musig_pubnonce>& nonces,
                                       secp256k1_musig_aggnonce& agg)
{
    // Sized before the loop because ptrs holds addresses of its elements; growing the vector while
    // parsing could move them.
    nonces.resize(hex.size());
    std::vector<const secp256k1_musig_pubnonce*> ptrs;
    for (size_t i = 0; i < hex.size(); ++i) {
        const auto bytes = FromHex(hex[i]);
        // The length is tested first, since the parser gets only a pointer and reads
        // MUSIG2_PUBNONCE_SIZE bytes whatever the input's real size.
        if (bytes.size() != MUSIG2_PUBNONCE_SIZE || !secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonces[i], bytes.data())) {
            // The position in the case's list is the signer number that the vectors use, so the
            // first bad nonce names its signer.
            return Outcome{"pubnonce", static_cast<int>(i)};
        }
        ptrs.push_back(&nonces[i]);
    }
    // Cannot fail for a non-empty list of parsed nonces: a sum at infinity is still a legal
    // aggregate nonce and has its own encoding.
    EXPECT_TRUE(secp256k1_musig_nonce_agg(secp256k1_context_static, &agg, ptrs.data(), ptrs.size()));
    return std::nullopt;
}

// Upper case, to compare directly with the strings in the vector files.
std::string SerializeAggNonce(const secp256k1_musig_aggnonce& agg)
{
    unsigned char ser[MUSIG2_PUBNONCE_SIZE];
    EXPECT_TRUE(secp256k1_musig_aggnonce_serialize(secp256k1_context_static, ser, &agg));
    return Upper(HexStr(ser));
}

// One signer's view of a signing session, as far as the vectors give it.
struct Session {
    // Hex rather than parsed keys, so that a session can carry a key that Check is meant to
    // refuse. Position i here and in pnonces is the same signer.
    std::vector<std::string> keys;
    MuSig2Tweaks tweaks;
    std::vector<std::string> pnonces;    // one per key, or none when only the aggregate is given
    std::optional<std::string> aggnonce; // given: parsed when there are no public nonces, else compared
    std::vector<unsigned char> msg;
    // Index into keys and pnonces. It matters only once psig is set, so sessions without a
    // signature can leave it at 0.
    int signer{0};
    // Needs pnonces as well: verification looks up the signer's own public nonce, which an
    // aggregate alone cannot supply.
    std::optional<std::string> psig;     // the signer's partial signature to verify
};

// Key aggregation, tweaks, nonce aggregation, the session and the partial
// signature's verification, in that order, up to the first refusal.
Outcome Check(const Session& s)
{
    std::vector<CPubKey> keys;
    for (const auto& k : s.keys) keys.emplace_back(FromHex(k));
    secp256k1_musig_keyagg_cache cache;
    // The same keys in secp256k1's form, kept for the partial signature check at the end, which
    // takes the signer's individual key.
    std::vector<secp256k1_pubkey> points(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        // IsValid looks only at the form of the key; the parse also finds an x coordinate that is
        // not on the curve. Keys are tried from the left, so the first bad one is reported.
        if (!keys[i].IsValid() || !secp256k1_ec_pubkey_parse(secp256k1_context_static, &points[i], keys[i].data(), keys[i].size())) {
            // The function under test has to refuse the whole list too, not only the direct parse.
            // The cache is left unused on this path.
            EXPECT_FALSE(GetMuSig2KeyAggCache(keys, cache));
            return {"pubkey", static_cast<int>(i)};
        }
    }
    // Every key has parsed by now, so a refusal here is a test failure in itself, whatever outcome
    // the caller expects.
    if (!GetMuSig2KeyAggCache(keys, cache)) {
        ADD_FAILURE() << "key aggregation refused keys that parse";
        return {"pubkey", std::nullopt};
    }
    // Has to come before the nonces are processed, because the session is computed from the cache
    // and must see the tweaked aggregate key.
    if (!ApplyMuSig2Tweaks(cache, s.tweaks)) return {"tweak", std::nullopt};
    // Sessions with keys and tweaks only, as RunKeyError builds them, end here with nothing
    // refused.
    if (s.pnonces.empty() && !s.aggnonce) return {};

    std::vector<secp256k1_musig_pubnonce> nonces;
    secp256k1_musig_aggnonce agg;
    if (!s.pnonces.empty()) {
        // From here on agg is set; a refused nonce ends the check before it could be read.
        if (auto refused = AggregateNonces(s.pnonces, nonces, agg)) return *refused;
        if (s.aggnonce) {
            // With both given, the aggregate computed from the individual nonces is used and the
            // file's value only confirms it.
            EXPECT_EQ(SerializeAggNonce(agg), *s.aggnonce);
        }
    } else {
        const auto bytes = FromHex(*s.aggnonce);
        if (bytes.size() != MUSIG2_PUBNONCE_SIZE || !secp256k1_musig_aggnonce_parse(secp256k1_context_static, &agg, bytes.data())) {
            // Names no signer: an aggregate nonce does not show whose contribution spoiled it.
            return {"aggnonce", std::nullopt};
        }
    }
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(s.msg.size(), 32u);
    secp256k1_musig_session session;
    EXPECT_TRUE(secp256k1_musig_nonce_process(secp256k1_context_static, &session, &agg, s.msg.data(), &cache));
    // A signing session without a signature stops here, so reaching this point means that keys,
    // tweaks and nonces were all accepted.
    if (!s.psig) return {};

    const auto sig_bytes = FromHex(*s.psig);
    secp256k1_musig_partial_sig psig;
    // The parse refuses 32 bytes that are not below the group order. That counts as a refused
    // contribution, unlike a well-formed signature that fails the equation below.
    if (sig_bytes.size() != 32 || !secp256k1_musig_partial_sig_parse(secp256k1_context_static, &psig, sig_bytes.data())) {
        return {"psig", s.signer};
    }
    Outcome out;
    // The cache and the session must be the ones just built together, as both enter the equation.
    // The at() calls throw if signer is out of range, or if only an aggregate nonce was given.
    out.verified = secp256k1_musig_partial_sig_verify(secp256k1_context_static, &psig, &nonces.at(s.signer),
                                                      &points.at(s.signer), &cache, &session) == 1;
    return out;
}

// A sign-verify or tweak case as one signer's session: nonces by index (the
// aggregate nonce then checked against the file's), or the file's aggregate.
Session SessionOf(const UniValue& file, const UniValue& c)
{
    Session s;
    s.keys = Pick(file["pubkeys"], c["key_indices"]);
    // Cases without tweaks leave the list empty, and Check then applies none.
    if (Has(c, "tweak_indices")) s.tweaks = Tweaks(file, c);
    // Individual nonces take precedence in Check. A case that lacks them has to give an aggregate
    // nonce, or the check ends after the tweaks.
    if (Has(c, "nonce_indices")) s.pnonces = Pick(file["pnonces"], c["nonce_indices"]);
    if (Has(c, "aggnonce_index")) s.aggnonce = file["aggnonces"][c["aggnonce_index"].get_int<int>()].get_str();
    // An aggregate nonce given once for the whole file replaces one chosen by index.
    if (Has(file, "aggnonce")) s.aggnonce = file["aggnonce"].get_str();
    // A file has either one message for all its cases or a list that each case indexes.
    s.msg = FromHex(Has(file, "msg") ? file["msg"].get_str() : file["msgs"][c["msg_index"].get_int<int>()].get_str());
    if (Has(c, "signer_index")) s.signer = c["signer_index"].get_int<int>();
    return s;
}

void RunKeySort(const UniValue& file, const UniValue&)
{
    std::vector<CPubKey> keys;
    for (const UniValue& k : file["pubkeys"].get_values()) keys.emplace_back(FromHex(k.get_str()));
    // Relies on CPubKey's own ordering, which compares the serialized bytes and so also the
    // leading parity byte: a key starting with 02 sorts before one starting with 03.
    std::sort(keys.begin(), keys.end());
    // ASSERT, because the loop indexes both lists by the length of the first.
    ASSERT_EQ(keys.size(), file["sorted_pubkeys"].size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(Upper(HexStr(keys[i])), file["sorted_pubkeys"][i].get_str());
}

void RunKeyAgg(const UniValue& file, const UniValue& c)
{
    const auto keys = Keys(file["pubkeys"], c["key_indices"]);
    const auto agg = MuSig2AggregatePubkeys(keys);
    ASSERT_TRUE(agg);
    // The vectors give only the x coordinate, so the parity byte of the aggregate is dropped
    // before comparing.
    EXPECT_EQ(Upper(HexStr(XOnlyPubKey(*agg))), c["expected"].get_str());
    // Order matters: the reversed list aggregates elsewhere unless symmetric.
    auto rev = keys;
    std::reverse(rev.begin(), rev.end());
    // A list such as A, B, A reads the same backwards and would give the same aggregate, so only
    // lists that really change are tried. The forward aggregate is passed as the expected one,
    // which the reversed list must fail to match.
    if (rev != keys) {
        secp256k1_musig_keyagg_cache cache;
        EXPECT_FALSE(MuSig2AggregatePubkeys(rev, cache, *agg));
    }
}

// Key-aggregation and tweak errors, wherever a file lists them.
void RunKeyError(const UniValue& file, const UniValue& c)
{
    // Without nonces or a signature, Check goes no further than keys and tweaks. This lets error
    // cases from files about signing run here too, as long as the error lies in one of those two.
    Session s;
    s.keys = Pick(file["pubkeys"], c["key_indices"]);
    s.tweaks = Tweaks(file, c);
    const Outcome got = Check(s);
    EXPECT_EQ(got, ExpectedError(c["error"]));
    // The aggregation a session would need stops at the same point.
    if (got.refused == "tweak") {
        // A fresh cache for the untweaked keys. The aggregation itself must succeed, which pins
        // the refusal on the tweaks.
        secp256k1_musig_keyagg_cache cache;
        ASSERT_TRUE(GetMuSig2KeyAggCache(Keys(file["pubkeys"], c["key_indices"]), cache));
        EXPECT_FALSE(ApplyMuSig2Tweaks(cache, s.tweaks));
    }
}

void RunNonceAgg(const UniValue& file, const UniValue& c)
{
    std::vector<secp256k1_musig_pubnonce> nonces;
    secp256k1_musig_aggnonce agg;
    // Serves valid and error cases alike; agg may be read only in the branch where nothing was
    // refused.
    const auto refused = AggregateNonces(Pick(file["pnonces"], c["pnonce_indices"]), nonces, agg);
    if (Has(c, "error")) {
        EXPECT_EQ(refused, ExpectedError(c["error"]));
    } else {
        ASSERT_FALSE(refused) << *refused;
        EXPECT_EQ(SerializeAggNonce(agg), c["expected"].get_str());
    }
}

void RunNonceGen(const UniValue&, const UniValue& c)
{
    // Only what the library takes: no bare aggregate key, 32-byte inputs.
    ASSERT_TRUE(c["aggpk"].is_null());
    // Turns a null field into nullopt and later into a null pointer, which tells secp256k1 that
    // the input was not given; that is not the same as an empty one.
    auto optional_bytes = [&](const char* name) {
        return c[name].is_null() ? std::optional<std::vector<unsigned char>>{} : FromHex(c[name].get_str());
    };
    const auto sk = optional_bytes("sk");
    const auto msg = optional_bytes("msg");
    const auto extra = optional_bytes("extra_in");
    ASSERT_TRUE(!msg || msg->size() == 32);
    ASSERT_TRUE(!extra || extra->size() == 32);
    // Not const: nonce generation takes this buffer as writable and wipes it, so that the same
    // randomness is not used for a second nonce.
    auto rand = FromHex(c["rand_"].get_str());
    ASSERT_EQ(rand.size(), 32u);
    const auto pk_bytes = FromHex(c["pk"].get_str());
    secp256k1_pubkey pk;
    ASSERT_TRUE(secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, pk_bytes.data(), pk_bytes.size()));
    MuSig2SecNonce secnonce;
    secp256k1_musig_pubnonce pubnonce;
    // Needs the signing context, as the static one cannot multiply by the generator. The null
    // pointer after the message is the key aggregation cache, matching the aggpk asserted null
    // above.
    ASSERT_TRUE(secp256k1_musig_nonce_gen(secp256k1_context_sign, reinterpret_cast<secp256k1_musig_secnonce*>(secnonce.Get()),
                                          &pubnonce, rand.data(), sk ? sk->data() : nullptr, &pk,
                                          msg ? msg->data() : nullptr, nullptr, extra ? extra->data() : nullptr));
    unsigned char ser[MUSIG2_PUBNONCE_SIZE];
    ASSERT_TRUE(secp256k1_musig_pubnonce_serialize(secp256k1_context_static, ser, &pubnonce));
    EXPECT_EQ(Upper(HexStr(ser)), c["expected_pubnonce"].get_str());
}

void RunSigAgg(const UniValue& file, const UniValue& c)
{
    Session s;
    s.keys = Pick(file["pubkeys"], c["key_indices"]);
    s.tweaks = Tweaks(file, c);
    s.pnonces = Pick(file["pnonces"], c["nonce_indices"]);
    s.aggnonce = c["aggnonce"].get_str();
    s.msg = FromHex(file["msg"].get_str());
    const auto psigs = Pick(file["psigs"], c["psig_indices"]);
    // Each signer's partial signature, up to the first refused.
    Outcome first;
    bool all_verified = true;
    // A refused signature ends the loop. One that parses but does not verify leaves refused empty,
    // so the loop goes on and all_verified remembers the failure.
    for (size_t i = 0; i < s.keys.size() && first.refused.empty(); ++i) {
        s.signer = static_cast<int>(i);
        s.psig = psigs[i];
        // Runs the whole session again for each signer, so the file's aggregate nonce is compared
        // each time as well.
        first = Check(s);
        all_verified = all_verified && first.verified;
    }

    const auto keys = Keys(file["pubkeys"], c["key_indices"]);
    // Keyed by public key, so a key listed twice would keep only its last nonce and partial
    // signature.
    std::map<CPubKey, std::vector<uint8_t>> nonces;
    std::map<CPubKey, uint256> partials;
    for (size_t i = 0; i < keys.size(); ++i) {
        nonces[keys[i]] = FromHex(s.pnonces[i]);
        // Stored as raw bytes without a range check, so that a partial signature outside the
        // scalar range still reaches CreateMuSig2AggregateSig, which has to refuse it.
        partials[keys[i]] = U256(psigs[i]);
    }
    const auto agg = MuSig2AggregatePubkeys(keys);
    ASSERT_TRUE(agg);
    // Takes the untweaked aggregate together with the tweaks, and the same keys in the same order
    // as above.
    const auto sig = CreateMuSig2AggregateSig(keys, *agg, s.tweaks, U256(file["msg"].get_str()), nonces, partials);
    if (Has(c, "error")) {
        // The session check must name the culprit and the combiner must yield no signature; in the
        // valid branch both have to succeed.
        EXPECT_EQ(first, ExpectedError(c["error"]));
        EXPECT_FALSE(sig);
    } else {
        EXPECT_TRUE(all_verified);
        ASSERT_TRUE(sig);
        EXPECT_EQ(Upper(HexStr(*sig)), c["expected"].get_str());
    }
}

// Valid sign-verify and tweak cases: the published partial signature
// verifies for its signer.
void RunVerifyValid(const UniValue& file, const UniValue& c)
{
    Session s = SessionOf(file, c);
    // The expected output of signing is used as the input of verification, which needs only public
    // data.
    s.psig = c["expected"].get_str();
    Outcome verified;
    verified.verified = true;
    // Comparing the whole Outcome also catches a key, tweak or nonce refused earlier, not just a
    // signature that fails.
    EXPECT_EQ(Check(s), verified);
}

void RunVerifyFail(const UniValue& file, const UniValue& c)
{
    Session s = SessionOf(file, c);
    s.psig = c["sig"].get_str();
    const Outcome got = Check(s);
    // Wrong, or not even a scalar.
    EXPECT_FALSE(got.verified);
    // Makes sure the case fails for the right reason: a refused key, tweak or nonce would also
    // leave verified false, but would not show that the signature was rejected.
    EXPECT_TRUE(got.refused.empty() || got.refused == "psig") << got;
}

void RunVerifyError(const UniValue& file, const UniValue& c)
{
    Session s = SessionOf(file, c);
    s.psig = c["sig"].get_str();
    // Check parses the signature last, so an error in a key or nonce is reported whatever the
    // signature holds.
    EXPECT_EQ(Check(s), ExpectedError(c["error"]));
}

// Signing errors that lie in what every signer checks before signing: the
// keys, the tweaks and the aggregate nonce.
void RunSignError(const UniValue& file, const UniValue& c)
{
    // No partial signature is set, so Check stops once the session has been built.
    EXPECT_EQ(Check(SessionOf(file, c)), ExpectedError(c["error"]));
}

void RunXpub(const UniValue&, const UniValue& c)
{
    std::vector<CPubKey> keys;
    for (const UniValue& k : c["keys"].get_values()) keys.emplace_back(FromHex(k.get_str()));
    const auto agg = MuSig2AggregatePubkeys(keys);
    ASSERT_TRUE(agg);
    // Compares all 33 bytes with the parity byte, which the xpub needs, and without Upper because
    // this file's hex is lower case.
    EXPECT_EQ(HexStr(*agg), c["aggregate_pubkey"].get_str());
    const CExtPubKey xpub = CreateMuSig2SyntheticXpub(*agg);
    EXPECT_EQ(xpub.nDepth, 0);
    EXPECT_EQ(xpub.nChild, 0u);
    // The encoded string also covers the chain code and the version prefix, which the checks above
    // do not look at.
    EXPECT_EQ(EncodeExtPubKey(xpub), c["xpub"].get_str());
}

// Why a case is not run: what the library's interface cannot take.
constexpr const char* SECNONCE = "signs with a given secret nonce; the library signs only with one it generated";
constexpr const char* MSG_EMPTY = "signs a 0-byte message; the library takes 32-byte messages only";
constexpr const char* MSG_38 = "signs a 38-byte message; the library takes 32-byte messages only";
constexpr const char* DETERMINISTIC = "deterministic signing, which the library lacks";
constexpr const char* NONCE_MSG_EMPTY = "a 0-byte message and a bare aggregate x coordinate; the library takes a "
                                        "32-byte message or none, and the key from a cache";
constexpr const char* NONCE_MSG_38 = "a 38-byte message and a bare aggregate x coordinate; the library takes a "
                                     "32-byte message or none, and the key from a cache";
constexpr const char* BARE_AGGPK = "a bare aggregate x coordinate; the library reads the aggregate key from a "
                                   "key-aggregation cache only";

struct VectorCase {
    // Rows may leave out why, which then stays null. A row with both run and why counts as run,
    // and the text only tells the reader which part is left out.
    const char* file;
    const char* group;  // the file's list of cases; "" for a file that is one case or a bare list
    size_t index;
    void (*run)(const UniValue& file, const UniValue& c); // null: skipped
    const char* why{nullptr};                            // skipped: why; run: the part left out, if any
};

// Every case of every vector file.
const VectorCase VECTOR_CASES[] = {
    {"key-sort.json", "", 0, RunKeySort},

    {"key-agg.json", "valid_test_cases", 0, RunKeyAgg},
    {"key-agg.json", "valid_test_cases", 1, RunKeyAgg},
    {"key-agg.json", "valid_test_cases", 2, RunKeyAgg},
    {"key-agg.json", "valid_test_cases", 3, RunKeyAgg},
    {"key-agg.json", "error_test_cases", 0, RunKeyError},
    {"key-agg.json", "error_test_cases", 1, RunKeyError},
    {"key-agg.json", "error_test_cases", 2, RunKeyError},
    {"key-agg.json", "error_test_cases", 3, RunKeyError},
    {"key-agg.json", "error_test_cases", 4, RunKeyError},

    {"nonce-gen.json", "test_cases", 0, nullptr, BARE_AGGPK},
    {"nonce-gen.json", "test_cases", 1, nullptr, NONCE_MSG_EMPTY},
    {"nonce-gen.json", "test_cases", 2, nullptr, NONCE_MSG_38},
    {"nonce-gen.json", "test_cases", 3, RunNonceGen, "the secret nonce, kept in the library's own layout"},

    {"nonce-agg.json", "valid_test_cases", 0, RunNonceAgg},
    {"nonce-agg.json", "valid_test_cases", 1, RunNonceAgg},
    {"nonce-agg.json", "error_test_cases", 0, RunNonceAgg},
    {"nonce-agg.json", "error_test_cases", 1, RunNonceAgg},
    {"nonce-agg.json", "error_test_cases", 2, RunNonceAgg},

    {"sign-verify.json", "valid_test_cases", 0, RunVerifyValid, SECNONCE},
    {"sign-verify.json", "valid_test_cases", 1, RunVerifyValid, SECNONCE},
    {"sign-verify.json", "valid_test_cases", 2, RunVerifyValid, SECNONCE},
    {"sign-verify.json", "valid_test_cases", 3, RunVerifyValid, SECNONCE},
    {"sign-verify.json", "valid_test_cases", 4, nullptr, MSG_EMPTY},
    {"sign-verify.json", "valid_test_cases", 5, nullptr, MSG_38},
    {"sign-verify.json", "sign_error_test_cases", 0, nullptr,
     "the signer's key missing from the list shows only in signing, with a given secret nonce"},
    {"sign-verify.json", "sign_error_test_cases", 1, RunSignError},
    {"sign-verify.json", "sign_error_test_cases", 2, RunSignError},
    {"sign-verify.json", "sign_error_test_cases", 3, RunSignError},
    {"sign-verify.json", "sign_error_test_cases", 4, RunSignError},
    {"sign-verify.json", "sign_error_test_cases", 5, nullptr, "a given secret nonce out of range"},
    {"sign-verify.json", "verify_fail_test_cases", 0, RunVerifyFail},
    {"sign-verify.json", "verify_fail_test_cases", 1, RunVerifyFail},
    {"sign-verify.json", "verify_fail_test_cases", 2, RunVerifyFail},
    {"sign-verify.json", "verify_error_test_cases", 0, RunVerifyError},
    {"sign-verify.json", "verify_error_test_cases", 1, RunVerifyError},

    {"tweak.json", "valid_test_cases", 0, RunVerifyValid, SECNONCE},
    {"tweak.json", "valid_test_cases", 1, RunVerifyValid, SECNONCE},
    {"tweak.json", "valid_test_cases", 2, RunVerifyValid, SECNONCE},
    {"tweak.json", "valid_test_cases", 3, RunVerifyValid, SECNONCE},
    {"tweak.json", "valid_test_cases", 4, RunVerifyValid, SECNONCE},
    {"tweak.json", "error_test_cases", 0, RunKeyError},

    {"det-sign.json", "valid_test_cases", 0, nullptr, DETERMINISTIC},
    {"det-sign.json", "valid_test_cases", 1, nullptr, DETERMINISTIC},
    {"det-sign.json", "valid_test_cases", 2, nullptr, DETERMINISTIC},
    {"det-sign.json", "valid_test_cases", 3, nullptr, DETERMINISTIC},
    {"det-sign.json", "error_test_cases", 0, RunKeyError, "the signing itself"},
    {"det-sign.json", "error_test_cases", 1, nullptr, DETERMINISTIC},
    {"det-sign.json", "error_test_cases", 2, nullptr, "the other signers' aggregate nonce is an input of deterministic signing"},
    {"det-sign.json", "error_test_cases", 3, nullptr, "the other signers' aggregate nonce is an input of deterministic signing"},
    {"det-sign.json", "error_test_cases", 4, RunKeyError, "the signing itself"},

    {"sig-agg.json", "valid_test_cases", 0, RunSigAgg},
    {"sig-agg.json", "valid_test_cases", 1, RunSigAgg},
    {"sig-agg.json", "valid_test_cases", 2, RunSigAgg},
    {"sig-agg.json", "valid_test_cases", 3, RunSigAgg},
    {"sig-agg.json", "error_test_cases", 0, RunSigAgg},

    {"xpub-derivation.json", "", 0, RunXpub},
    {"xpub-derivation.json", "", 1, RunXpub},
    {"xpub-derivation.json", "", 2, RunXpub},
};

// The lists of cases a vector file holds, with their lengths.
std::map<std::string, size_t> CaseLists(const UniValue& file)
{
    // A bare array of three cases gives one unnamed list of length 3, matching three table rows
    // with group "" and indices 0 to 2.
    if (file.is_array()) return {{"", file.size()}};
    std::map<std::string, size_t> lists;
    for (const std::string& key : file.get_keys()) {
        // The suffix matches "test_cases" itself as well as "valid_test_cases" and the various
        // error lists.
        if (key.ends_with("test_cases")) lists[key] = file[key].size();
    }
    // An object without such a list is itself the single case, listed at index 0.
    if (lists.empty()) lists[""] = 1;
    return lists;
}

} // namespace

TEST_F(MuSig2Test, EveryPublishedVectorCase)
{
    std::map<std::string, UniValue> files;
    // Reads the directory instead of a fixed list of names, so a vector file added without table
    // rows fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VELTRIX_TEST_DATA_DIR) + "/musig2")) {
        const std::string name = entry.path().filename().string();
        files[name] = testlib::ReadJsonFile("musig2/" + name);
    }
    // The table lists every case of every file, once.
    std::map<std::string, std::map<std::string, std::set<size_t>>> listed;
    for (const VectorCase& row : VECTOR_CASES) {
        // insert reports false for an index already present, which exposes a duplicated row that
        // the set would otherwise hide.
        EXPECT_TRUE(listed[row.file][row.group].insert(row.index).second) << row.file << " " << row.group << " " << row.index;
    }
    ASSERT_EQ(listed.size(), files.size());
    for (const auto& [name, file] : files) {
        std::map<std::string, size_t> have;
        for (const auto& [group, indices] : listed[name]) have[group] = indices.size();
        // Compares group names and lengths in one step, so a new case, a renamed list or a row for
        // a missing group all show up.
        EXPECT_EQ(have, CaseLists(file)) << name;
        for (const auto& [group, indices] : listed[name]) {
            if (!indices.empty()) {
                // The indices are distinct, so they run from 0 without a gap exactly when the
                // largest plus one equals their number: 0, 1, 3 gives 4 against 3 and fails.
                EXPECT_EQ(*indices.rbegin() + 1, indices.size()) << name << " " << group;
            }
        }
    }

    std::map<std::string, std::pair<size_t, size_t>> counts; // run, skipped
    for (const VectorCase& row : VECTOR_CASES) {
        const UniValue& file = files.at(row.file);
        // Tests the first character of the group. An empty group means either an element of a bare
        // array or the file as a whole.
        const UniValue& c = *row.group ? file[row.group][row.index] : file.is_array() ? file[row.index] : file;
        SCOPED_TRACE(std::string(row.file) + " " + row.group + " #" + std::to_string(row.index) +
                     (Has(c, "comment") ? ": " + c["comment"].get_str() : ""));
        if (!row.run) {
            ASSERT_NE(row.why, nullptr);
            ++counts[row.file].second;
            continue;
        }
        // An ASSERT that fails inside the function returns only from that function, so the
        // remaining rows still run and this one still counts as run.
        row.run(file, c);
        ++counts[row.file].first;
    }
    for (const auto& [name, n] : counts) std::cout << name << ": " << n.first << " run, " << n.second << " skipped\n";
}

TEST_F(MuSig2Test, EmptyKeyListRefused)
{
    secp256k1_musig_keyagg_cache cache;
    // secp256k1 treats an empty key list as an illegal argument, for which its default handler
    // aborts, so the wrapper has to report this case by returning false.
    EXPECT_FALSE(GetMuSig2KeyAggCache({}, cache));
}

TEST_F(MuSig2Test, SessionId)
{
    const CPubKey a(FromHex("02F9308A019258C31049344F85F89D5229B531C845836F99B08601F113BCE036F9"));
    const CPubKey b(FromHex("03DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659"));
    // Thirty-two equal bytes read the same in both directions, so this test does not depend on
    // uint256's byte order.
    const uint256 hash = U256(std::string(64, 'a'));
    std::vector<unsigned char> pre;
    // 0x21 is 33, the length of a compressed key, as each key is hashed in its serialized form
    // with a length prefix.
    pre.push_back(0x21);
    pre.insert(pre.end(), a.begin(), a.end());
    pre.push_back(0x21);
    pre.insert(pre.end(), b.begin(), b.end());
    pre.insert(pre.end(), hash.begin(), hash.end());
    // Two keys of 1 + 33 bytes and a hash of 32 make 68 + 32 = 100, which also shows that both
    // keys are compressed.
    ASSERT_EQ(pre.size(), 100u);
    uint256 want;
    // A single SHA256, not the double hash used for transaction ids.
    CSHA256().Write(pre.data(), pre.size()).Finalize(want.data());
    EXPECT_EQ(MuSig2SessionID(a, b, hash), want);
    // The two keys have different roles, so swapping them must lead to another session.
    EXPECT_NE(MuSig2SessionID(b, a, hash), want);
}

TEST_F(MuSig2Test, TwoPartySigningAndNonceReuseRefused)
{
    CKey k1 = GenerateRandomKey();
    CKey k2 = GenerateRandomKey();
    // The order is not sorted but must stay the same in every call below, as the aggregate depends
    // on it.
    const std::vector<CPubKey> parts = {k1.GetPubKey(), k2.GetPubKey()};
    const auto agg = MuSig2AggregatePubkeys(parts);
    ASSERT_TRUE(agg);
    const uint256 msg = U256(std::string(64, '5'));
    // A key-path spend signs for the taproot output key: the aggregate
    // tweaked without a script tree.
    const XOnlyPubKey internal{*agg};
    const uint256 tweak = internal.ComputeTapTweakHash(nullptr);
    // The flag marks an x-only tweak, the kind taproot uses, since the output key is derived from
    // the internal key's x coordinate alone.
    const MuSig2Tweaks tweaks = {{tweak, true}};

    // One secret nonce per signer. Each belongs to the message and key list it was created with
    // and is good for one partial signature.
    MuSig2SecNonce s1, s2;
    const auto n1 = k1.CreateMuSig2Nonce(s1, msg, *agg, parts);
    const auto n2 = k2.CreateMuSig2Nonce(s2, msg, *agg, parts);
    ASSERT_EQ(n1.size(), MUSIG2_PUBNONCE_SIZE);
    ASSERT_EQ(n2.size(), MUSIG2_PUBNONCE_SIZE);
    std::map<CPubKey, std::vector<uint8_t>> nonces = {{parts[0], n1}, {parts[1], n2}};

    // Wrong inputs give nothing and keep the nonce.
    std::map<CPubKey, std::vector<uint8_t>> short_nonces = {{parts[0], n1}};
    EXPECT_FALSE(k1.CreateMuSig2PartialSig(msg, *agg, parts, short_nonces, s1, tweaks));
    auto bad = nonces;
    // Leaves 65 bytes, one short of a public nonce.
    bad[parts[1]].pop_back();
    EXPECT_FALSE(k1.CreateMuSig2PartialSig(msg, *agg, parts, bad, s1, tweaks));
    CKey outsider = GenerateRandomKey();
    MuSig2SecNonce so;
    // A key outside the list still gets a nonce; the refusal comes only with the attempt to sign.
    EXPECT_TRUE(outsider.CreateMuSig2Nonce(so, msg, *agg, parts).size() == 66);
    EXPECT_FALSE(outsider.CreateMuSig2PartialSig(msg, *agg, parts, nonces, so, tweaks));
    // The refused attempts must not have used up the nonce, or the real signature below could not
    // be made.
    ASSERT_TRUE(s1.IsValid());

    const auto p1 = k1.CreateMuSig2PartialSig(msg, *agg, parts, nonces, s1, tweaks);
    ASSERT_TRUE(p1);
    // Signing consumes the secret nonce. Two partial signatures from one nonce over different
    // sessions would reveal the private key.
    EXPECT_FALSE(s1.IsValid());
    // The same session cannot sign twice.
    EXPECT_FALSE(k1.CreateMuSig2PartialSig(msg, *agg, parts, nonces, s1, tweaks));
    const auto p2 = k2.CreateMuSig2PartialSig(msg, *agg, parts, nonces, s2, tweaks);
    ASSERT_TRUE(p2);

    const std::map<CPubKey, uint256> psigs = {{parts[0], *p1}, {parts[1], *p2}};
    const auto sig = CreateMuSig2AggregateSig(parts, *agg, tweaks, msg, nonces, psigs);
    ASSERT_TRUE(sig);
    const auto output = internal.CreateTapTweak(nullptr);
    ASSERT_TRUE(output);
    // Checked as an ordinary Schnorr signature under the tweaked output key, with nothing in the
    // check knowing about the two signers.
    EXPECT_TRUE(output->first.VerifySchnorr(msg, *sig));
    // A wrong partial signature is refused by the combiner.
    auto wrong = psigs;
    // Well formed and valid for the first signer, but filed under the second, so it parses and can
    // be caught only by verification.
    wrong[parts[1]] = *p1;
    EXPECT_FALSE(CreateMuSig2AggregateSig(parts, *agg, tweaks, msg, nonces, wrong));
}

TEST_F(MuSig2Test, TwoOfTwoTaprootKeyPathOverThreePasses)
{
    const CKey k1 = GenerateRandomKey();
    const CKey k2 = GenerateRandomKey();
    const std::string text = "tr(musig(" + HexStr(k1.GetPubKey()) + "," + HexStr(k2.GetPubKey()) + "))";
    FlatSigningProvider parsed;
    std::string error;
    auto descs = ParseDescriptor(text, parsed, error);
    ASSERT_EQ(descs.size(), 1u) << error;
    std::vector<CScript> scripts;
    FlatSigningProvider expanded;
    // Fills expanded with the public data needed to sign for the script; the private keys are
    // added separately below.
    ASSERT_TRUE(descs[0]->Expand(0, parsed, scripts, expanded));
    const CScript spk = scripts.at(0);

    // Two signers: each knows the descriptor's public data, its own key and
    // its own nonce store; they share nothing but the signature data.
    std::map<uint256, MuSig2SecNonce> store1, store2;
    // Both copies are taken before any private key is added, so neither signer holds the other's
    // key.
    FlatSigningProvider a = expanded, b = expanded;
    a.keys.emplace(k1.GetPubKey().GetID(), k1);
    // The provider holds only a pointer, so the store must outlive it, and changes made while
    // signing show up in store1.
    a.musig2_secnonces = &store1;
    b.keys.emplace(k2.GetPubKey().GetID(), k2);
    b.musig2_secnonces = &store2;

    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256(std::vector<unsigned char>(32, 7))), 0));
    tx.vout.emplace_back(90000, CScript() << OP_1);
    const CAmount amount = 100000;
    const CTransaction ctx(tx);
    PrecomputedTransactionData txdata;
    // Taproot signature hashes commit to the amounts and scripts of the spent outputs, so these
    // are passed in. The final true forces the computation, as the input has no witness yet from
    // which the need could be told.
    txdata.Init(ctx, {CTxOut(amount, spk)}, true);

    SignatureData shared;
    // Builds a new creator on each call, so progress between passes lives only in shared and in
    // the two nonce stores.
    auto pass = [&](const FlatSigningProvider& p) {
        return ProduceSignature(p, MutableTransactionSignatureCreator(tx, 0, amount, &txdata, SIGHASH_DEFAULT), spk, shared);
    };
    // Pass 1: both public nonces.
    EXPECT_FALSE(pass(a));
    // The second signer now sees both nonces, yet a pass that adds a nonce does not go on to sign,
    // hence no partial signatures below.
    EXPECT_FALSE(pass(b));
    // One outer entry for the one key being signed for, with both participants' nonces inside it.
    ASSERT_EQ(shared.musig2_pubnonces.size(), 1u);
    EXPECT_EQ(shared.musig2_pubnonces.begin()->second.size(), 2u);
    EXPECT_TRUE(shared.musig2_partial_sigs.empty());
    EXPECT_EQ(store1.size(), 1u);
    EXPECT_EQ(store2.size(), 1u);
    // Pass 2: both partial signatures; the sessions are gone.
    EXPECT_FALSE(pass(a));
    // Both partial signatures exist after this call, but combining them is left to a further pass,
    // as the empty key path signature below shows.
    EXPECT_FALSE(pass(b));
    EXPECT_EQ(shared.musig2_partial_sigs.begin()->second.size(), 2u);
    EXPECT_TRUE(store1.empty());
    EXPECT_TRUE(store2.empty());
    EXPECT_TRUE(shared.taproot_key_path_sig.empty());
    // Pass 3: the combined signature, by either of them.
    EXPECT_TRUE(pass(a));
    ASSERT_TRUE(shared.complete);
    // SIGHASH_DEFAULT adds no hash type byte, so the bare 64-byte signature remains.
    EXPECT_EQ(shared.taproot_key_path_sig.size(), 64u);

    UpdateInput(tx.vin[0], shared);
    // A new CTransaction is needed because ctx was made before the witness was filled in. txdata
    // can be reused, since the signature hash does not cover the witness.
    const CTransaction signed_tx(tx);
    EXPECT_TRUE(VerifyScript(signed_tx.vin[0].scriptSig, spk, &signed_tx.vin[0].scriptWitness, SIGNING_VERIFY_FLAGS,
                             TransactionSignatureChecker(&signed_tx, 0, amount, txdata, MissingDataBehavior::FAIL)));
}

TEST_F(MuSig2Test, CreatorRefusesSecondPartialAndNonceWithoutStore)
{
    const CKey k1 = GenerateRandomKey();
    const CKey k2 = GenerateRandomKey();
    std::vector<CPubKey> parts = {k1.GetPubKey(), k2.GetPubKey()};
    // Sorted once, and this same order is then used for the aggregate, for the participant list in
    // sd and for combining.
    std::sort(parts.begin(), parts.end());
    const auto agg = MuSig2AggregatePubkeys(parts);
    ASSERT_TRUE(agg);
    // The aggregate serves directly as the output key, with no taproot tweak, so the creator calls
    // below pass it twice and give no tweaks.
    const CScript spk = GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey{*agg}));

    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256(std::vector<unsigned char>(32, 9))), 1));
    tx.vout.emplace_back(1000, CScript() << OP_1);
    PrecomputedTransactionData txdata;
    txdata.Init(CTransaction(tx), {CTxOut(5000, spk)}, true);
    const MutableTransactionSignatureCreator creator(tx, 0, 5000, &txdata, SIGHASH_ALL);

    SignatureData sd;
    // The creator is given only the aggregate and one participant, so the full key list has to be
    // in the signature data beforehand.
    sd.musig2_participant_pubkeys[*agg] = parts;
    FlatSigningProvider p;
    // One provider holds both keys here, so which signer acts is decided by the participant key
    // passed to each call.
    p.keys.emplace(k1.GetPubKey().GetID(), k1);
    p.keys.emplace(k2.GetPubKey().GetID(), k2);
    // No nonce store: no public nonce either.
    EXPECT_TRUE(creator.CreateMuSig2Nonce(p, *agg, *agg, parts[0], nullptr, nullptr, SigVersion::TAPROOT, sd).empty());

    std::map<uint256, MuSig2SecNonce> store;
    p.musig2_secnonces = &store;
    // Entries are keyed by aggregate key and leaf hash; the null hash goes with the null leaf
    // pointer of a key path spend. The reference stays valid because later insertions do not move
    // map entries.
    auto& nonces = sd.musig2_pubnonces[{*agg, uint256()}];
    for (const auto& part : parts) {
        // The right side of the assignment is evaluated first, so the creator runs before this
        // participant's entry appears in sd.
        nonces[part] = creator.CreateMuSig2Nonce(p, *agg, *agg, part, nullptr, nullptr, SigVersion::TAPROOT, sd);
        ASSERT_EQ(nonces[part].size(), MUSIG2_PUBNONCE_SIZE);
    }
    uint256 psig;
    ASSERT_TRUE(creator.CreateMuSig2PartialSig(p, psig, *agg, *agg, parts[0], nullptr, {}, SigVersion::TAPROOT, sd));
    // The creator only hands the result back; the caller has to store it where the combining step
    // looks for it.
    sd.musig2_partial_sigs[{*agg, uint256()}][parts[0]] = psig;
    // The same session cannot sign again.
    uint256 again;
    EXPECT_FALSE(creator.CreateMuSig2PartialSig(p, again, *agg, *agg, parts[0], nullptr, {}, SigVersion::TAPROOT, sd));
    // The second participant can still sign, so the refusal above concerns one signer's used nonce
    // and not the whole session.
    ASSERT_TRUE(creator.CreateMuSig2PartialSig(p, psig, *agg, *agg, parts[1], nullptr, {}, SigVersion::TAPROOT, sd));
    sd.musig2_partial_sigs[{*agg, uint256()}][parts[1]] = psig;
    std::vector<uint8_t> sig;
    ASSERT_TRUE(creator.CreateMuSig2AggregateSig(parts, sig, *agg, *agg, nullptr, {}, SigVersion::TAPROOT, sd));
    // The hash type byte follows a non-default hash type.
    EXPECT_EQ(sig.size(), 65u);
    // 64 bytes of signature plus this one make the 65 checked above.
    EXPECT_EQ(sig.back(), SIGHASH_ALL);
}
