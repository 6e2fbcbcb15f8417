// The provider family: base answers, merge precedence, hiding, multi-provider
// order, the fillable store's limits and learned scripts, and the
// destination helpers.
#include <script/signingprovider.h>

#include <addresstype.h>
#include <key.h>
#include <outputtype.h>
#include <script/script.h>

#include <lib/logcapture.h>

#include "fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Builds a repeatable private key: 31 bytes of 0x22 followed by the seed byte, so equal seeds give
// equal secrets and different seeds give different ones. The compressed flag changes only how the
// public key is serialised, but the key ID is a hash of that serialisation and so changes with it.
CKey KeyFrom(unsigned char seed, bool compressed = true)
{
    Bytes secret(32, 0x22);
    secret[31] = seed;
    CKey key;
    key.Set(secret, compressed);
    return key;
}

class SigningProviderTest : public testlib::MainNetTest
{
protected:
    const CKey k1 = KeyFrom(1), k2 = KeyFrom(2);
};

TEST_F(SigningProviderTest, EmptyFlatAndBaseAnswers)
{
    FlatSigningProvider p;
    CScript s;
    CPubKey pub;
    CKey key;
    KeyOriginInfo info;
    TaprootSpendData spend;
    TaprootBuilder builder;
    EXPECT_FALSE(p.GetCScript(CScriptID(), s));
    EXPECT_FALSE(p.GetPubKey(CKeyID(), pub));
    EXPECT_FALSE(p.GetKey(CKeyID(), key));
    EXPECT_FALSE(p.HaveKey(CKeyID()));
    EXPECT_FALSE(p.GetKeyOrigin(CKeyID(), info));
    EXPECT_FALSE(p.GetTaprootSpendData(XOnlyPubKey(), spend));
    EXPECT_FALSE(p.GetTaprootBuilder(XOnlyPubKey(), builder));
    EXPECT_TRUE(p.GetMuSig2ParticipantPubkeys(CPubKey()).empty());
    EXPECT_TRUE(p.GetAllMuSig2ParticipantPubkeys().empty());

    // A flat provider keeps the base HaveCScript even when it has the script.
    const CScript script = CScript() << OP_1;
    p.scripts[CScriptID(script)] = script;
    EXPECT_FALSE(p.HaveCScript(CScriptID(script)));
    ASSERT_TRUE(p.GetCScript(CScriptID(script), s));
    EXPECT_EQ(s, script);
}

TEST_F(SigningProviderTest, MergeKeepsReceiverOnConflict)
{
    const CScript a = CScript() << OP_1, b = CScript() << OP_2;
    const CScriptID id(a);
    FlatSigningProvider dst, src;
    dst.scripts[id] = a;
    // Files b under the ID of a on purpose. With the same script on both sides, the check after
    // the merge could not tell whether the receiver's entry was kept or overwritten.
    src.scripts[id] = b;
    src.scripts[CScriptID(b)] = b;
    src.keys[k1.GetPubKey().GetID()] = k1;
    // The move is only a cast to an rvalue; Merge itself decides which entries leave src. That is
    // why src can still be inspected below.
    dst.Merge(std::move(src));
    EXPECT_EQ(dst.scripts.at(id), a);
    EXPECT_EQ(dst.scripts.at(CScriptID(b)), b);
    EXPECT_TRUE(dst.HaveKey(k1.GetPubKey().GetID()));
    // The losing entry stays behind; the moved ones are gone.
    ASSERT_EQ(src.scripts.size(), 1U);
    EXPECT_EQ(src.scripts.at(id), b);
    EXPECT_TRUE(src.keys.empty());
}

TEST_F(SigningProviderTest, HidingAndMulti)
{
    auto a = std::make_unique<FlatSigningProvider>();
    auto b = std::make_unique<FlatSigningProvider>();
    const CKeyID id1 = k1.GetPubKey().GetID();
    const CScript sa = CScript() << OP_1, sb = CScript() << OP_2;
    a->scripts[CScriptID(sa)] = sa;
    // Stores a different script under the same ID as in a, so the script that comes back from the
    // multi provider reveals which of the two answered.
    b->scripts[CScriptID(sa)] = sb;
    b->keys[id1] = k1;
    KeyOriginInfo origin;
    origin.fingerprint[0] = 0xab;
    // The top bit marks a hardened step in BIP32, so this path is 0'/1.
    origin.path = {0x80000000U, 1};
    b->origins[id1] = {k1.GetPubKey(), origin};
    b->musig2_participants[k1.GetPubKey()] = {k2.GetPubKey()};

    struct Case {
        bool hide_secret, hide_origin;
    };
    for (const auto& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        // The wrapper is given a raw pointer, so b has to keep owning its provider throughout this
        // loop. Ownership passes to multi only afterwards.
        HidingSigningProvider h(b.get(), c.hide_secret, c.hide_origin);
        CKey key;
        KeyOriginInfo info;
        EXPECT_EQ(h.GetKey(id1, key), !c.hide_secret);
        EXPECT_EQ(h.GetKeyOrigin(id1, info), !c.hide_origin);
        // False in all four combinations although b holds k1. A caller therefore can't use HaveKey
        // on a wrapper to predict whether GetKey will succeed.
        EXPECT_FALSE(h.HaveKey(id1));
        EXPECT_EQ(h.GetMuSig2ParticipantPubkeys(k1.GetPubKey()).empty(), c.hide_origin);
        // Hiding origins empties the lookup by one key just above but leaves this listing alone:
        // its size is 1 for both values of the flag.
        EXPECT_EQ(h.GetAllMuSig2ParticipantPubkeys().size(), 1U);
    }

    MultiSigningProvider multi;
    multi.AddProvider(std::move(a));
    multi.AddProvider(std::move(b));
    CScript s;
    ASSERT_TRUE(multi.GetCScript(CScriptID(sa), s));
    EXPECT_EQ(s, sa); // the first provider answers
    CKey key;
    // The first provider has no keys, so a miss there has to pass the lookup on to the second.
    EXPECT_TRUE(multi.GetKey(id1, key));
    EXPECT_FALSE(multi.HaveKey(id1));
    EXPECT_TRUE(multi.GetAllMuSig2ParticipantPubkeys().empty());
    KeyOriginInfo info;
    ASSERT_TRUE(multi.GetKeyOrigin(id1, info));
    EXPECT_EQ(info, origin);
}

TEST_F(SigningProviderTest, FillableStore)
{
    FillableSigningProvider store;
    ASSERT_TRUE(store.AddKey(k1));
    const CPubKey pub = k1.GetPubKey();
    CPubKey got;
    ASSERT_TRUE(store.GetPubKey(pub.GetID(), got));
    EXPECT_EQ(got, pub);
    // A compressed key learns its P2WPKH script; an uncompressed one nothing.
    const CScript wpkh = GetScriptForDestination(WitnessV0KeyHash(pub));
    CScript s;
    ASSERT_TRUE(store.GetCScript(CScriptID(wpkh), s));
    EXPECT_EQ(s, wpkh);
    // The same kind of call with an uncompressed key raises the key count to 2 while the script
    // count stays at 1, because segwit v0 key hash outputs are meant for compressed keys.
    ASSERT_TRUE(store.AddKey(KeyFrom(3, false)));
    EXPECT_EQ(store.GetCScripts().size(), 1U);
    EXPECT_EQ(store.GetKeys().size(), 2U);

    // Has to exist before the oversized script is added, since it is what collects the log line
    // searched for at the end.
    testlib::LogCapture capture;
    CScript big;
    // Each OP_1 is one byte, so this script is exactly 520 bytes, the largest stack element
    // allowed and thus the largest redeem script that can be spent. The limit is inclusive: byte
    // 521, appended below, makes AddCScript refuse it and store nothing.
    big.insert(big.end(), 520, OP_1);
    EXPECT_TRUE(store.AddCScript(big));
    EXPECT_TRUE(store.HaveCScript(CScriptID(big)));
    big.push_back(OP_1);
    EXPECT_FALSE(store.AddCScript(big));
    EXPECT_FALSE(store.HaveCScript(CScriptID(big)));
    EXPECT_NE(capture.Take().find("FillableSigningProvider::AddCScript(): redeemScripts > 520 bytes are invalid"),
              std::string::npos);
}

TEST_F(SigningProviderTest, KeyForDestination)
{
    FlatSigningProvider p;
    const CPubKey pub = k1.GetPubKey();
    const CScript wpkh = GetScriptForDestination(WitnessV0KeyHash(pub));
    const CScript pkh = GetScriptForDestination(PKHash(pub));
    p.scripts[CScriptID(wpkh)] = wpkh;
    p.scripts[CScriptID(pkh)] = pkh;
    EXPECT_EQ(GetKeyForDestination(p, PKHash(pub)), pub.GetID());
    EXPECT_EQ(GetKeyForDestination(p, WitnessV0KeyHash(pub)), pub.GetID());
    // A script hash says nothing about a key by itself, so the provider must supply the script.
    // Only a wrapped P2WPKH leads on to a key ID; a wrapped P2PKH gives the null ID even though
    // its script is known.
    EXPECT_EQ(GetKeyForDestination(p, ScriptHash(wpkh)), pub.GetID());
    EXPECT_EQ(GetKeyForDestination(p, ScriptHash(pkh)), CKeyID());
    EXPECT_EQ(GetKeyForDestination(EMPTY_PROVIDER, ScriptHash(wpkh)), CKeyID());

    // Taproot: key-path-only outputs with a known internal key.
    const XOnlyPubKey internal{pub};
    TaprootBuilder keyonly;
    // Finalizing with no leaf added gives an output that can be spent by key alone.
    keyonly.Finalize(internal);
    const WitnessV1Taproot out = keyonly.GetOutput();
    p.taproot_trees[out] = keyonly;
    EXPECT_EQ(GetKeyForDestination(p, out), CKeyID()); // internal key unknown
    // Known only as the odd-Y form: that form's id.
    const CPubKey odd = internal.GetCPubKeys()[1];
    p.pubkeys[odd.GetID()] = odd;
    EXPECT_EQ(GetKeyForDestination(p, out), odd.GetID());

    TaprootBuilder tree;
    // Same internal key, but now a leaf at depth 0 forms the whole tree. With a script path
    // present, the output no longer belongs to one key alone and the null ID is returned.
    tree.Add(0, Bytes{0x51}, 0xc0).Finalize(internal);
    p.taproot_trees[tree.GetOutput()] = tree;
    EXPECT_EQ(GetKeyForDestination(p, tree.GetOutput()), CKeyID());
}

TEST_F(SigningProviderTest, AddAndGetDestinationForScript)
{
    const CScript script = CScript() << OP_1 << OP_DROP << OP_1;
    FlatSigningProvider p;
    EXPECT_EQ(AddAndGetDestinationForScript(p, script, OutputType::LEGACY), CTxDestination(ScriptHash(script)));
    EXPECT_EQ(p.scripts.size(), 1U);
    const CScript wsh = GetScriptForDestination(WitnessV0ScriptHash(script));
    // The nested form needs two lookups when spending, from the P2SH hash to the witness program
    // and from there to the script. The script is already stored, so only the program is new and
    // the count goes from 1 to 2.
    EXPECT_EQ(AddAndGetDestinationForScript(p, script, OutputType::P2SH_SEGWIT), CTxDestination(ScriptHash(wsh)));
    EXPECT_EQ(p.scripts.size(), 2U);
    EXPECT_EQ(p.scripts.at(CScriptID(wsh)), wsh);
    EXPECT_EQ(AddAndGetDestinationForScript(p, script, OutputType::BECH32),
              CTxDestination(WitnessV0ScriptHash(script)));
    // The native form relies on the same two scripts, so nothing new appears in the map.
    EXPECT_EQ(p.scripts.size(), 2U);
}

} // namespace
