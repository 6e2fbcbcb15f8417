// The BIP341 tree builder against the wallet vectors
// (test/data/sighash/taproot-wallet.json, a copy of the BIP341
// wallet-test-vectors.json "scriptPubKey" cases), depth validation and tree
// inference.
#include <script/signingprovider.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <script/interpreter.h>

#include <lib/hex.h>

#include "fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

using testlib::FromHex;

namespace {

using Bytes = std::vector<unsigned char>;

// One script leaf of a vector. The id is its index into the expected control block list, which
// need not be its position in the tree walk.
struct Leaf {
    int id;
    int depth;
    Bytes script;
    int leaf_version;
};

// The vectors nest a tree as [left, right] lists and leaf objects; this
// flattens it depth first without recursion.
std::vector<Leaf> FlattenTree(const UniValue& tree)
{
    std::vector<Leaf> leaves;
    // The stack holds pointers into the caller's tree, so nothing is copied and the tree has to
    // stay alive during the walk.
    std::vector<std::pair<const UniValue*, int>> todo{{&tree, 0}};
    while (!todo.empty()) {
        // Copies the entry before it is popped. A reference would dangle after pop_back.
        auto [node, depth] = todo.back();
        todo.pop_back();
        if (node->is_array()) {
            // Children go on the stack from last to first so that the left one is popped first.
            // For [A, [B, C]] the leaves come out as A at depth 1, then B and C at depth 2, the
            // order in which the builder must receive them.
            for (size_t i = node->size(); i-- > 0;) todo.emplace_back(&(*node)[i], depth + 1);
        } else {
            leaves.push_back({(*node)["id"].get_int<int>(), depth, FromHex((*node)["script"].get_str()),
                              (*node)["leafVersion"].get_int<int>()});
        }
    }
    return leaves;
}

XOnlyPubKey XOnly(const std::string& hex) { return XOnlyPubKey{FromHex(hex)}; }

class TaprootBuilderTest : public testlib::MainNetTest
{
};

TEST_F(TaprootBuilderTest, WalletVectorsOutputsAndControlBlocks)
{
    const UniValue vectors = testlib::ReadJsonFile("sighash/taproot-wallet.json");
    // This and the references below point into vectors, which must live until the loop ends.
    const UniValue& cases = vectors["scriptPubKey"];
    ASSERT_EQ(cases.size(), 7U);
    for (size_t c = 0; c < cases.size(); ++c) {
        const UniValue& given = cases[c]["given"];
        const UniValue& expected = cases[c]["expected"];
        const XOnlyPubKey internal = XOnly(given["internalPubkey"].get_str());
        TaprootBuilder builder;
        std::vector<Leaf> leaves;
        // A lone leaf object is a tree of depth 0.
        if (!given["scriptTree"].is_null()) leaves = FlattenTree(given["scriptTree"]);
        std::vector<int> depths;
        for (const auto& l : leaves) depths.push_back(l.depth);
        EXPECT_TRUE(TaprootBuilder::ValidDepths(depths)) << c;
        // The order matters: the builder joins each node with the one waiting at the same depth,
        // so leaves must arrive depth first.
        for (const auto& l : leaves) builder.Add(l.depth, l.script, l.leaf_version);
        ASSERT_TRUE(builder.IsComplete()) << c;
        // Needs a complete tree. The output key and the spend data requested below exist only
        // after this call.
        builder.Finalize(internal);

        // The script is 51 20 followed by the 32-byte output key, which is why the key is read
        // back below from offset 2.
        const CScript spk = GetScriptForDestination(builder.GetOutput());
        EXPECT_EQ(HexStr(spk), expected["scriptPubKey"].get_str()) << c;

        const TaprootSpendData spend = builder.GetSpendData();
        EXPECT_EQ(spend.internal_key, internal);
        if (leaves.empty()) {
            EXPECT_TRUE(spend.merkle_root.IsNull());
            EXPECT_TRUE(spend.scripts.empty());
            // Without leaves there is no script path, so the control block and inference checks
            // have nothing to work on.
            continue;
        }
        EXPECT_EQ(HexStr(spend.merkle_root), cases[c]["intermediary"]["merkleRoot"].get_str()) << c;
        const UniValue& blocks = expected["scriptPathControlBlocks"];
        ASSERT_EQ(blocks.size(), leaves.size());
        for (const auto& l : leaves) {
            auto it = spend.scripts.find({l.script, l.leaf_version});
            ASSERT_NE(it, spend.scripts.end()) << c << " leaf " << l.id;
            ASSERT_EQ(it->second.size(), 1U);
            // Looks up the expected block by the leaf's id and not by the loop position.
            EXPECT_EQ(HexStr(*it->second.begin()), blocks[l.id].get_str()) << c << " leaf " << l.id;
            // The interpreter's own commitment check agrees.
            const XOnlyPubKey output{std::span{spk}.subspan(2, 32)};
            const Bytes& cb = *it->second.begin();
            // Starts from the leaf hash and folds in the sibling hashes stored in the control
            // block to arrive at the root.
            const uint256 root = ComputeTaprootMerkleRoot(cb, ComputeTapleafHash(l.leaf_version, l.script));
            // The lowest bit of the first control byte is the parity of the output key's Y
            // coordinate, which the x-only key lacks; the other bits hold the leaf version.
            EXPECT_TRUE(output.CheckTapTweak(internal, root, cb[0] & 1)) << c;
        }

        // Inference gives back every leaf at its depth (siblings may swap).
        auto inferred = InferTaprootTree(spend, XOnlyPubKey{std::span{spk}.subspan(2, 32)});
        ASSERT_TRUE(inferred.has_value()) << c;
        std::vector<std::tuple<int, Bytes, int>> want, got(inferred->begin(), inferred->end());
        for (const auto& l : leaves) want.emplace_back(l.depth, l.script, l.leaf_version);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << c;
        // And rebuilding from the inferred order commits to the same output.
        TaprootBuilder again;
        for (const auto& [d, s, v] : *inferred) again.Add(d, s, v);
        ASSERT_TRUE(again.IsComplete());
        again.Finalize(internal);
        EXPECT_EQ(GetScriptForDestination(again.GetOutput()), spk) << c;
    }
}

TEST(TaprootBuilderTests, ValidDepths)
{
    struct Case {
        std::vector<int> depths;
        bool valid;
    };
    // Valid means that the depths fold into exactly one root. In {3, 3, 2, 1} the two 3s join into
    // a 2, that joins the next 2 into a 1, and that joins the last leaf into the root. In {2, 1,
    // 2} the leaf at 1 arrives while a node at 2 still waits for its sibling, and in {1, 1, 1} the
    // root is already formed when the third leaf comes.
    const Case cases[] = {
        {{}, true},         {{0}, true},        {{1, 1}, true},   {{1}, false},     {{0, 0}, false},
        {{2, 2, 1}, true},  {{1, 2, 2}, true},  {{1, 2}, false},  {{129}, false},   {{-1}, false},
        {{2, 1, 2}, false}, {{1, 1, 1}, false}, {{128}, false},   {{3, 3, 2, 1}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TaprootBuilder::ValidDepths(c.depths), c.valid) << ::testing::PrintToString(c.depths);
        // The builder agrees with the simulation.
        TaprootBuilder b;
        bool in_range = true;
        for (int d : c.depths) in_range &= d >= 0 && d <= 128;
        // The rows with 129 and -1 are checked through ValidDepths alone; Add is called only with
        // depths from 0 to 128.
        if (!in_range) continue;
        for (int d : c.depths) b.Add(d, Bytes{0x51}, 0xc0);
        // IsComplete is false both for a broken sequence such as {0, 0} and for an unfinished one
        // such as {1}, which matches what ValidDepths rejects.
        EXPECT_EQ(b.IsComplete(), c.valid) << ::testing::PrintToString(c.depths);
    }
    // The deepest allowed path: one leaf per level down to 128.
    std::vector<int> deep;
    for (int d = 1; d <= 128; ++d) deep.push_back(d);
    // The second leaf at 128 is the missing sibling. It sets off a chain of joins through all
    // levels up to the root, for 129 leaves in all.
    deep.push_back(128);
    EXPECT_TRUE(TaprootBuilder::ValidDepths(deep));
}

class TaprootTreeTest : public testlib::MainNetTest
{
protected:
    const XOnlyPubKey internal = XOnly("d6889cb081036e0faefa3a35157ad71086b123b2b144b649798b494c300a961d");
};

TEST_F(TaprootTreeTest, TwoLeavesAndUntracked)
{
    const Bytes a{0x51}, b{0x52};
    TaprootBuilder builder;
    // An untracked leaf still contributes its hash to the root, but gets no entry in the spend
    // data.
    builder.Add(1, a, 0xc0).Add(1, b, 0xc0, /*track=*/false);
    ASSERT_TRUE(builder.IsComplete());
    builder.Finalize(internal);
    const TaprootSpendData spend = builder.GetSpendData();
    const uint256 ha = ComputeTapleafHash(0xc0, a), hb = ComputeTapleafHash(0xc0, b);
    // The branch hash sorts its two inputs, so the order of the arguments makes no difference.
    EXPECT_EQ(spend.merkle_root, ComputeTapbranchHash(ha, hb));
    ASSERT_EQ(spend.scripts.size(), 1U); // b is untracked
    const Bytes& cb = *spend.scripts.begin()->second.begin();
    // One byte of version and parity, 32 of internal key and one 32-byte sibling hash. The path
    // therefore starts at offset 33, where the next check finds the hash of b.
    ASSERT_EQ(cb.size(), 65U);
    EXPECT_EQ(Bytes(cb.begin() + 33, cb.end()), Bytes(hb.begin(), hb.end()));
    EXPECT_EQ(builder.GetTreeTuples().size(), 1U);

    // Both tracked: the later leaf is listed first.
    TaprootBuilder both;
    both.Add(1, a, 0xc0).Add(1, b, 0xc0);
    both.Finalize(internal);
    const auto tuples = both.GetTreeTuples();
    ASSERT_EQ(tuples.size(), 2U);
    EXPECT_EQ(std::get<2>(tuples[0]), b);
    EXPECT_EQ(std::get<2>(tuples[1]), a);
}

TEST_F(TaprootTreeTest, InvalidSequences)
{
    TaprootBuilder root_twice;
    root_twice.Add(0, Bytes{0x51}, 0xc0);
    EXPECT_TRUE(root_twice.IsComplete());
    root_twice.Add(0, Bytes{0x52}, 0xc0);
    EXPECT_FALSE(root_twice.IsValid());

    TaprootBuilder second_root;
    second_root.Add(0, Bytes{0x51}, 0xc0).Add(1, Bytes{0x52}, 0xc0);
    EXPECT_TRUE(second_root.IsValid());
    // The leaf at depth 1 is waiting for its sibling, so the sequence is unfinished but not yet
    // wrong. The sibling added next would join with it into a second node at depth 0, where the
    // root already stands, and that makes it invalid.
    EXPECT_FALSE(second_root.IsComplete());
    second_root.Add(1, Bytes{0x53}, 0xc0);
    EXPECT_FALSE(second_root.IsValid());

    TaprootBuilder empty;
    // A builder without leaves counts as complete, which is what allows outputs spent by key
    // alone.
    ASSERT_TRUE(empty.IsComplete());
    empty.Finalize(internal);
    EXPECT_TRUE(empty.GetSpendData().merkle_root.IsNull());
    EXPECT_TRUE(empty.GetTreeTuples().empty());
}

TEST_F(TaprootTreeTest, SameScriptTwiceAndMerge)
{
    const Bytes s{0x51};
    TaprootBuilder builder;
    // The script s sits at depth 1 and again at depth 2, so it has two control blocks with paths
    // of one and two hashes: 33 + 32 = 65 and 33 + 64 = 97 bytes.
    builder.Add(1, s, 0xc0).Add(2, Bytes{0x52}, 0xc0).Add(2, s, 0xc0);
    ASSERT_TRUE(builder.IsComplete());
    builder.Finalize(internal);
    const TaprootSpendData spend = builder.GetSpendData();
    const auto& set = spend.scripts.at({s, 0xc0});
    ASSERT_EQ(set.size(), 2U);
    EXPECT_EQ(set.begin()->size(), 65U); // shallower first
    EXPECT_EQ(std::next(set.begin())->size(), 97U);

    TaprootSpendData mine;
    // Set before the merge to a key other than the builder's, to show that Merge fills in the root
    // and scripts but does not replace a key already present.
    mine.internal_key = XOnly("ee4fe085983462a184015d1f782d6a5f8b9c2b60130aff050ce221ecf3786592");
    mine.Merge(spend);
    EXPECT_EQ(mine.internal_key, XOnly("ee4fe085983462a184015d1f782d6a5f8b9c2b60130aff050ce221ecf3786592"));
    EXPECT_EQ(mine.merkle_root, spend.merkle_root);
    EXPECT_EQ(mine.scripts, spend.scripts);
}

TEST_F(TaprootTreeTest, InferRefusalsAndIdenticalSubtrees)
{
    // Key path only: empty list; another internal key: nothing.
    TaprootBuilder keyonly;
    keyonly.Finalize(internal);
    const XOnlyPubKey out = keyonly.GetOutput();
    auto res = InferTaprootTree(keyonly.GetSpendData(), out);
    ASSERT_TRUE(res.has_value());
    EXPECT_TRUE(res->empty());
    TaprootSpendData wrong = keyonly.GetSpendData();
    // The output key is tied to the internal key and root, so with a different internal key the
    // data no longer matches out and is refused.
    wrong.internal_key = XOnly("ee4fe085983462a184015d1f782d6a5f8b9c2b60130aff050ce221ecf3786592");
    EXPECT_FALSE(InferTaprootTree(wrong, out).has_value());

    // Only part of the tree revealed: nothing.
    TaprootBuilder partial;
    partial.Add(1, Bytes{0x51}, 0xc0).Add(2, Bytes{0x52}, 0xc0, false).Add(2, Bytes{0x53}, 0xc0, false);
    partial.Finalize(internal);
    // The control block of the one tracked leaf carries only the hash of the branch beside it. The
    // two scripts below that hash can't be derived from it, so the tree stays unknown.
    EXPECT_FALSE(InferTaprootTree(partial.GetSpendData(), partial.GetOutput()).has_value());

    // The same leaf on both sides of the root: one control block, two leaves.
    TaprootBuilder twins;
    twins.Add(1, Bytes{0x51}, 0xc0).Add(1, Bytes{0x51}, 0xc0);
    twins.Finalize(internal);
    const TaprootSpendData tspend = twins.GetSpendData();
    // Both leaves have the same script and the same sibling hash, so their control blocks are
    // equal and the set keeps one. Inference has to use it for both sides.
    EXPECT_EQ(tspend.scripts.begin()->second.size(), 1U);
    auto twin_res = InferTaprootTree(tspend, twins.GetOutput());
    ASSERT_TRUE(twin_res.has_value());
    ASSERT_EQ(twin_res->size(), 2U);
    for (const auto& [d, s, v] : *twin_res) {
        EXPECT_EQ(d, 1);
        EXPECT_EQ(s, Bytes{0x51});
        EXPECT_EQ(v, 0xc0);
    }

    // A deep, lopsided tree of 128 levels round-trips without recursion.
    TaprootBuilder deep;
    std::vector<std::tuple<int, Bytes, int>> want;
    for (int d = 1; d <= 128; ++d) {
        // The first byte differs for each leaf, so no two share a script or control block. These
        // scripts are only hashed and never run.
        const Bytes script{static_cast<unsigned char>(d), 0x75, 0x51};
        deep.Add(d, script, 0xc0);
        want.emplace_back(d, script, 0xc0);
    }
    // Sibling of the last leaf in the loop, closing every level up to the root. Its first byte
    // 0x00 is not used by the loop, which starts at 1.
    deep.Add(128, Bytes{0x00, 0x75, 0x51}, 0xc0);
    want.emplace_back(128, Bytes{0x00, 0x75, 0x51}, 0xc0);
    ASSERT_TRUE(deep.IsComplete());
    deep.Finalize(internal);
    auto deep_res = InferTaprootTree(deep.GetSpendData(), deep.GetOutput());
    ASSERT_TRUE(deep_res.has_value());
    std::vector<std::tuple<int, Bytes, int>> got(deep_res->begin(), deep_res->end());
    // Sorting removes the order of the leaves, as inference may return siblings swapped; depth,
    // script and version must still match one for one.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

} // namespace
