// Vectors: test/data/musig2/{key-sort,key-agg,nonce-agg,sig-agg,sign-verify}.json are
// BIP327's, xpub-derivation.json BIP328's (see /work/shared/vectors/README.md).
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
#include <map>
#include <string>
#include <vector>

using testlib::FromHex;

namespace {

class MuSig2Test : public testlib::MainNetTest
{
};

std::vector<CPubKey> Keys(const UniValue& all, const UniValue& indices)
{
    std::vector<CPubKey> ret;
    for (const UniValue& i : indices.get_values()) ret.emplace_back(FromHex(all[i.get_int<int>()].get_str()));
    return ret;
}

uint256 U256(const std::string& hex) { return uint256(std::span<const unsigned char>{FromHex(hex)}); }

MuSig2Tweaks Tweaks(const UniValue& all, const UniValue& c)
{
    MuSig2Tweaks ret;
    const auto& idx = c["tweak_indices"].get_values();
    for (size_t i = 0; i < idx.size(); ++i) {
        ret.emplace_back(U256(all[idx[i].get_int<int>()].get_str()), c["is_xonly"][i].get_bool());
    }
    return ret;
}

bool ApplyTweaks(secp256k1_musig_keyagg_cache& cache, const MuSig2Tweaks& tweaks)
{
    for (const auto& [t, xonly] : tweaks) {
        const int ok = xonly ? secp256k1_musig_pubkey_xonly_tweak_add(secp256k1_context_static, nullptr, &cache, t.data())
                             : secp256k1_musig_pubkey_ec_tweak_add(secp256k1_context_static, nullptr, &cache, t.data());
        if (!ok) return false;
    }
    return true;
}

std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

} // namespace

TEST_F(MuSig2Test, KeySortVector)
{
    const UniValue v = testlib::ReadJsonFile("musig2/key-sort.json");
    std::vector<CPubKey> keys;
    for (const UniValue& k : v["pubkeys"].get_values()) keys.emplace_back(FromHex(k.get_str()));
    std::sort(keys.begin(), keys.end());
    ASSERT_EQ(keys.size(), v["sorted_pubkeys"].size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(Upper(HexStr(keys[i])), v["sorted_pubkeys"][i].get_str());
}

TEST_F(MuSig2Test, KeyAggregationVectors)
{
    const UniValue v = testlib::ReadJsonFile("musig2/key-agg.json");
    const UniValue& pubkeys = v["pubkeys"];
    for (const UniValue& c : v["valid_test_cases"].get_values()) {
        const auto keys = Keys(pubkeys, c["key_indices"]);
        const auto agg = MuSig2AggregatePubkeys(keys);
        ASSERT_TRUE(agg);
        EXPECT_EQ(Upper(HexStr(XOnlyPubKey(*agg))), c["expected"].get_str());
        // Order matters: the reversed list aggregates elsewhere unless symmetric.
        auto rev = keys;
        std::reverse(rev.begin(), rev.end());
        if (rev != keys) {
            secp256k1_musig_keyagg_cache cache;
            EXPECT_FALSE(MuSig2AggregatePubkeys(rev, cache, *agg));
        }
    }
    size_t errors = 0;
    for (const UniValue& c : v["error_test_cases"].get_values()) {
        SCOPED_TRACE(c["comment"].get_str());
        // Keys that do not parse as points fail aggregation.
        std::vector<CPubKey> keys;
        for (const UniValue& i : c["key_indices"].get_values()) {
            const auto bytes = FromHex(pubkeys[i.get_int<int>()].get_str());
            keys.emplace_back(bytes);
        }
        secp256k1_musig_keyagg_cache cache;
        const bool agg_ok = GetMuSig2KeyAggCache(keys, cache);
        if (c["error"]["type"].get_str() == "invalid_contribution") {
            EXPECT_FALSE(agg_ok);
        } else {
            ASSERT_TRUE(agg_ok);
            EXPECT_FALSE(ApplyTweaks(cache, Tweaks(v["tweaks"], c)));
        }
        ++errors;
    }
    EXPECT_EQ(errors, 5u);
    std::vector<CPubKey> none;
    secp256k1_musig_keyagg_cache cache;
    EXPECT_FALSE(GetMuSig2KeyAggCache(none, cache));
}

TEST_F(MuSig2Test, NonceAggregationVectors)
{
    const UniValue v = testlib::ReadJsonFile("musig2/nonce-agg.json");
    auto agg = [&](const UniValue& indices, std::vector<uint8_t>& out) {
        std::vector<secp256k1_musig_pubnonce> nonces(indices.size());
        std::vector<const secp256k1_musig_pubnonce*> ptrs;
        for (size_t i = 0; i < indices.size(); ++i) {
            const auto bytes = FromHex(v["pnonces"][indices[i].get_int<int>()].get_str());
            if (bytes.size() != MUSIG2_PUBNONCE_SIZE) return false;
            if (!secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonces[i], bytes.data())) return false;
            ptrs.push_back(&nonces[i]);
        }
        secp256k1_musig_aggnonce a;
        if (!secp256k1_musig_nonce_agg(secp256k1_context_static, &a, ptrs.data(), ptrs.size())) return false;
        out.resize(66);
        return secp256k1_musig_aggnonce_serialize(secp256k1_context_static, out.data(), &a) == 1;
    };
    for (const UniValue& c : v["valid_test_cases"].get_values()) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(agg(c["pnonce_indices"], out));
        EXPECT_EQ(Upper(HexStr(out)), c["expected"].get_str());
    }
    for (const UniValue& c : v["error_test_cases"].get_values()) {
        std::vector<uint8_t> out;
        EXPECT_FALSE(agg(c["pnonce_indices"], out)) << c["comment"].get_str();
    }
}

TEST_F(MuSig2Test, SignatureAggregationVectors)
{
    const UniValue v = testlib::ReadJsonFile("musig2/sig-agg.json");
    const uint256 msg = U256(v["msg"].get_str());
    auto run = [&](const UniValue& c) -> std::optional<std::vector<uint8_t>> {
        const auto keys = Keys(v["pubkeys"], c["key_indices"]);
        const auto agg = MuSig2AggregatePubkeys(keys);
        if (!agg) return std::nullopt;
        std::map<CPubKey, std::vector<uint8_t>> nonces;
        std::map<CPubKey, uint256> psigs;
        for (size_t i = 0; i < keys.size(); ++i) {
            nonces[keys[i]] = FromHex(v["pnonces"][c["nonce_indices"][i].get_int<int>()].get_str());
            psigs[keys[i]] = U256(v["psigs"][c["psig_indices"][i].get_int<int>()].get_str());
        }
        return CreateMuSig2AggregateSig(keys, *agg, Tweaks(v["tweaks"], c), msg, nonces, psigs);
    };
    for (const UniValue& c : v["valid_test_cases"].get_values()) {
        const auto sig = run(c);
        ASSERT_TRUE(sig);
        EXPECT_EQ(Upper(HexStr(*sig)), c["expected"].get_str());
    }
    for (const UniValue& c : v["error_test_cases"].get_values()) EXPECT_FALSE(run(c)) << c["comment"].get_str();
}

TEST_F(MuSig2Test, SyntheticXpubVectors)
{
    const UniValue v = testlib::ReadJsonFile("musig2/xpub-derivation.json");
    ASSERT_GT(v.size(), 0u);
    for (const UniValue& c : v.get_values()) {
        std::vector<CPubKey> keys;
        for (const UniValue& k : c["keys"].get_values()) keys.emplace_back(FromHex(k.get_str()));
        const auto agg = MuSig2AggregatePubkeys(keys);
        ASSERT_TRUE(agg);
        EXPECT_EQ(HexStr(*agg), c["aggregate_pubkey"].get_str());
        const CExtPubKey xpub = CreateMuSig2SyntheticXpub(*agg);
        EXPECT_EQ(xpub.nDepth, 0);
        EXPECT_EQ(xpub.nChild, 0u);
        EXPECT_EQ(EncodeExtPubKey(xpub), c["xpub"].get_str());
    }
}

TEST_F(MuSig2Test, SessionId)
{
    const CPubKey a(FromHex("02F9308A019258C31049344F85F89D5229B531C845836F99B08601F113BCE036F9"));
    const CPubKey b(FromHex("03DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659"));
    const uint256 hash = U256(std::string(64, 'a'));
    std::vector<unsigned char> pre;
    pre.push_back(0x21);
    pre.insert(pre.end(), a.begin(), a.end());
    pre.push_back(0x21);
    pre.insert(pre.end(), b.begin(), b.end());
    pre.insert(pre.end(), hash.begin(), hash.end());
    ASSERT_EQ(pre.size(), 100u);
    uint256 want;
    CSHA256().Write(pre.data(), pre.size()).Finalize(want.data());
    EXPECT_EQ(MuSig2SessionID(a, b, hash), want);
    EXPECT_NE(MuSig2SessionID(b, a, hash), want);
}

TEST_F(MuSig2Test, TwoPartySigningAndNonceReuseRefused)
{
    CKey k1 = GenerateRandomKey();
    CKey k2 = GenerateRandomKey();
    const std::vector<CPubKey> parts = {k1.GetPubKey(), k2.GetPubKey()};
    const auto agg = MuSig2AggregatePubkeys(parts);
    ASSERT_TRUE(agg);
    const uint256 msg = U256(std::string(64, '5'));
    // A key-path spend signs for the taproot output key: the aggregate
    // tweaked without a script tree.
    const XOnlyPubKey internal{*agg};
    const uint256 tweak = internal.ComputeTapTweakHash(nullptr);
    const MuSig2Tweaks tweaks = {{tweak, true}};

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
    bad[parts[1]].pop_back();
    EXPECT_FALSE(k1.CreateMuSig2PartialSig(msg, *agg, parts, bad, s1, tweaks));
    CKey outsider = GenerateRandomKey();
    MuSig2SecNonce so;
    EXPECT_TRUE(outsider.CreateMuSig2Nonce(so, msg, *agg, parts).size() == 66);
    EXPECT_FALSE(outsider.CreateMuSig2PartialSig(msg, *agg, parts, nonces, so, tweaks));
    ASSERT_TRUE(s1.IsValid());

    const auto p1 = k1.CreateMuSig2PartialSig(msg, *agg, parts, nonces, s1, tweaks);
    ASSERT_TRUE(p1);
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
    EXPECT_TRUE(output->first.VerifySchnorr(msg, *sig));
    // A wrong partial signature is refused by the combiner.
    auto wrong = psigs;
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
    ASSERT_TRUE(descs[0]->Expand(0, parsed, scripts, expanded));
    const CScript spk = scripts.at(0);

    // Two signers: each knows the descriptor's public data, its own key and
    // its own nonce store; they share nothing but the signature data.
    std::map<uint256, MuSig2SecNonce> store1, store2;
    FlatSigningProvider a = expanded, b = expanded;
    a.keys.emplace(k1.GetPubKey().GetID(), k1);
    a.musig2_secnonces = &store1;
    b.keys.emplace(k2.GetPubKey().GetID(), k2);
    b.musig2_secnonces = &store2;

    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256(std::vector<unsigned char>(32, 7))), 0));
    tx.vout.emplace_back(90000, CScript() << OP_1);
    const CAmount amount = 100000;
    const CTransaction ctx(tx);
    PrecomputedTransactionData txdata;
    txdata.Init(ctx, {CTxOut(amount, spk)}, true);

    SignatureData shared;
    auto pass = [&](const FlatSigningProvider& p) {
        return ProduceSignature(p, MutableTransactionSignatureCreator(tx, 0, amount, &txdata, SIGHASH_DEFAULT), spk, shared);
    };
    // Pass 1: both public nonces.
    EXPECT_FALSE(pass(a));
    EXPECT_FALSE(pass(b));
    ASSERT_EQ(shared.musig2_pubnonces.size(), 1u);
    EXPECT_EQ(shared.musig2_pubnonces.begin()->second.size(), 2u);
    EXPECT_TRUE(shared.musig2_partial_sigs.empty());
    EXPECT_EQ(store1.size(), 1u);
    EXPECT_EQ(store2.size(), 1u);
    // Pass 2: both partial signatures; the sessions are gone.
    EXPECT_FALSE(pass(a));
    EXPECT_FALSE(pass(b));
    EXPECT_EQ(shared.musig2_partial_sigs.begin()->second.size(), 2u);
    EXPECT_TRUE(store1.empty());
    EXPECT_TRUE(store2.empty());
    EXPECT_TRUE(shared.taproot_key_path_sig.empty());
    // Pass 3: the combined signature, by either of them.
    EXPECT_TRUE(pass(a));
    ASSERT_TRUE(shared.complete);
    EXPECT_EQ(shared.taproot_key_path_sig.size(), 64u);

    UpdateInput(tx.vin[0], shared);
    const CTransaction signed_tx(tx);
    EXPECT_TRUE(VerifyScript(signed_tx.vin[0].scriptSig, spk, &signed_tx.vin[0].scriptWitness, SIGNING_VERIFY_FLAGS,
                             TransactionSignatureChecker(&signed_tx, 0, amount, txdata, MissingDataBehavior::FAIL)));
}

TEST_F(MuSig2Test, CreatorRefusesSecondPartialAndNonceWithoutStore)
{
    const CKey k1 = GenerateRandomKey();
    const CKey k2 = GenerateRandomKey();
    std::vector<CPubKey> parts = {k1.GetPubKey(), k2.GetPubKey()};
    std::sort(parts.begin(), parts.end());
    const auto agg = MuSig2AggregatePubkeys(parts);
    ASSERT_TRUE(agg);
    const CScript spk = GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey{*agg}));

    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256(std::vector<unsigned char>(32, 9))), 1));
    tx.vout.emplace_back(1000, CScript() << OP_1);
    PrecomputedTransactionData txdata;
    txdata.Init(CTransaction(tx), {CTxOut(5000, spk)}, true);
    const MutableTransactionSignatureCreator creator(tx, 0, 5000, &txdata, SIGHASH_ALL);

    SignatureData sd;
    sd.musig2_participant_pubkeys[*agg] = parts;
    FlatSigningProvider p;
    p.keys.emplace(k1.GetPubKey().GetID(), k1);
    p.keys.emplace(k2.GetPubKey().GetID(), k2);
    // No nonce store: no public nonce either.
    EXPECT_TRUE(creator.CreateMuSig2Nonce(p, *agg, *agg, parts[0], nullptr, nullptr, SigVersion::TAPROOT, sd).empty());

    std::map<uint256, MuSig2SecNonce> store;
    p.musig2_secnonces = &store;
    auto& nonces = sd.musig2_pubnonces[{*agg, uint256()}];
    for (const auto& part : parts) {
        nonces[part] = creator.CreateMuSig2Nonce(p, *agg, *agg, part, nullptr, nullptr, SigVersion::TAPROOT, sd);
        ASSERT_EQ(nonces[part].size(), MUSIG2_PUBNONCE_SIZE);
    }
    uint256 psig;
    ASSERT_TRUE(creator.CreateMuSig2PartialSig(p, psig, *agg, *agg, parts[0], nullptr, {}, SigVersion::TAPROOT, sd));
    sd.musig2_partial_sigs[{*agg, uint256()}][parts[0]] = psig;
    // The same session cannot sign again.
    uint256 again;
    EXPECT_FALSE(creator.CreateMuSig2PartialSig(p, again, *agg, *agg, parts[0], nullptr, {}, SigVersion::TAPROOT, sd));
    ASSERT_TRUE(creator.CreateMuSig2PartialSig(p, psig, *agg, *agg, parts[1], nullptr, {}, SigVersion::TAPROOT, sd));
    sd.musig2_partial_sigs[{*agg, uint256()}][parts[1]] = psig;
    std::vector<uint8_t> sig;
    ASSERT_TRUE(creator.CreateMuSig2AggregateSig(parts, sig, *agg, *agg, nullptr, {}, SigVersion::TAPROOT, sd));
    // The hash type byte follows a non-default hash type.
    EXPECT_EQ(sig.size(), 65u);
    EXPECT_EQ(sig.back(), SIGHASH_ALL);
}

// Partial-signature verification of sign-verify.json. The library signs only
// 32-byte messages and keeps secret nonces in its own layout, so the
// published partial signatures are checked by verification, for the cases
// over a 32-byte message.
TEST_F(MuSig2Test, PartialSignatureVerificationVectors)
{
    const UniValue v = testlib::ReadJsonFile("musig2/sign-verify.json");
    auto verify = [&](const UniValue& c, const std::string& sig_hex, bool check_aggnonce) -> std::optional<bool> {
        const auto msg = FromHex(v["msgs"][c["msg_index"].get_int<int>()].get_str());
        if (msg.size() != 32) return std::nullopt;
        std::vector<CPubKey> keys;
        for (const UniValue& i : c["key_indices"].get_values()) keys.emplace_back(FromHex(v["pubkeys"][i.get_int<int>()].get_str()));
        secp256k1_musig_keyagg_cache cache;
        if (!GetMuSig2KeyAggCache(keys, cache)) return false;
        const auto& nidx = c["nonce_indices"].get_values();
        std::vector<secp256k1_musig_pubnonce> nonces(nidx.size());
        std::vector<const secp256k1_musig_pubnonce*> ptrs;
        for (size_t i = 0; i < nidx.size(); ++i) {
            const auto b = FromHex(v["pnonces"][nidx[i].get_int<int>()].get_str());
            if (b.size() != 66 || !secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonces[i], b.data())) return false;
            ptrs.push_back(&nonces[i]);
        }
        secp256k1_musig_aggnonce agg;
        if (!secp256k1_musig_nonce_agg(secp256k1_context_static, &agg, ptrs.data(), ptrs.size())) return false;
        if (check_aggnonce) {
            unsigned char ser[66];
            EXPECT_TRUE(secp256k1_musig_aggnonce_serialize(secp256k1_context_static, ser, &agg));
            EXPECT_EQ(Upper(HexStr(ser)), v["aggnonces"][c["aggnonce_index"].get_int<int>()].get_str());
        }
        secp256k1_musig_session session;
        if (!secp256k1_musig_nonce_process(secp256k1_context_static, &session, &agg, msg.data(), &cache)) return false;
        const auto sig = FromHex(sig_hex);
        secp256k1_musig_partial_sig psig;
        if (!secp256k1_musig_partial_sig_parse(secp256k1_context_static, &psig, sig.data())) return false;
        const int signer = c["signer_index"].get_int<int>();
        secp256k1_pubkey pk;
        if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, keys[signer].data(), keys[signer].size())) return false;
        return secp256k1_musig_partial_sig_verify(secp256k1_context_static, &psig, &nonces[signer], &pk, &cache, &session) == 1;
    };
    size_t checked = 0;
    for (const UniValue& c : v["valid_test_cases"].get_values()) {
        const auto r = verify(c, c["expected"].get_str(), true);
        if (!r) continue;
        EXPECT_TRUE(*r);
        ++checked;
    }
    for (const char* group : {"verify_fail_test_cases", "verify_error_test_cases"}) {
        for (const UniValue& c : v[group].get_values()) {
            const auto r = verify(c, c["sig"].get_str(), false);
            ASSERT_TRUE(r);
            EXPECT_FALSE(*r) << c["comment"].get_str();
            ++checked;
        }
    }
    EXPECT_GE(checked, 8u);
}
