// The replacement and version-3 rule functions at their boundaries, on a
// bare pool: cluster bound, fee rule, ancestor conflicts, the opt-in signal,
// the TRUC size, ancestor and sibling rules alone and inside packages.
#include "mempool_fixture.h"

#include <policy/rbf.h>
#include <policy/truc_policy.h>

#include <gtest/gtest.h>

#include <limits>

using namespace testlib;

namespace {

// Adds two helpers to the pool fixture: V builds transactions whose version and input sequence a
// test picks, and Iters turns transactions already in the pool into the iterators the rule
// functions take.
class RbfTrucTest : public ::testing::Test, public PoolFixture
{
protected:
    // Every input gets the same sequence, and the default of SEQUENCE_FINAL gives no replacement
    // signal. A second output lets a test spend the same parent twice without a double spend.
    static CTransactionRef V(int32_t version, const std::vector<COutPoint>& ins, int n_out = 1, uint32_t sequence = CTxIn::SEQUENCE_FINAL)
    {
        CMutableTransaction tx;
        tx.version = version;
        for (const auto& in : ins) tx.vin.emplace_back(in, CScript(), sequence);
        for (int i = 0; i < n_out; ++i) tx.vout.emplace_back(10'000, CScript() << OP_1);
        return std::make_shared<const CTransaction>(std::move(tx));
    }
    // The lookup result is dereferenced unchecked, so each transaction must have been added to the
    // pool first. The order of txs is kept.
    std::vector<CTxMemPool::txiter> Iters(const std::vector<CTransactionRef>& txs)
    {
        std::vector<CTxMemPool::txiter> out;
        for (const auto& tx : txs) out.push_back(*pool->GetIter(tx->GetHash()));
        return out;
    }
};

TEST_F(RbfTrucTest, ConflictsMaySpanAtMostOneHundredClusters)
{
    std::vector<CTransactionRef> txs;
    for (int i = 0; i < 101; ++i) {
        txs.push_back(Tx({Confirmed()}, {90'000}));
        Add(txs.back());
    }
    // One of them has a child: it is evicted with its parent.
    const auto child = Tx({COutPoint{txs[0]->GetHash(), 0}}, {80'000});
    // The child joins the cluster of txs[0], so the pool now holds 102 transactions in 101
    // clusters.
    Add(child);
    LOCK(pool->m_pool_mutex);
    const auto replacement = Tx({Confirmed()}, {1});
    CTxMemPool::EntrySet direct;
    // These 100 conflicts touch 100 clusters, exactly the bound. The child comes along as the
    // 101st evicted entry, which shows that the bound counts clusters and not transactions.
    for (int i = 0; i < 100; ++i) direct.insert(*pool->GetIter(txs[i]->GetHash()));
    CTxMemPool::EntrySet all;
    EXPECT_FALSE(CollectReplacedEntries(*replacement, *pool, direct, all));
    EXPECT_EQ(all.size(), 101u);
    // The last unrelated transaction brings in cluster 101, one over the bound.
    direct.insert(*pool->GetIter(txs[100]->GetHash()));
    const auto err = CollectReplacedEntries(*replacement, *pool, direct, all);
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("too many conflicting clusters (101 > 100)"), std::string::npos);
}

TEST(RbfRules, ReplacementPaysEvictedFeesPlusItsOwnRelay)
{
    const Txid txid{};
    const CFeeRate incremental{100};
    // The text is part of the expected error and is compared when the call returns one; rows that
    // should pass leave it empty.
    struct Row {
        CAmount evicted, replacement;
        bool ok;
        const char* text;
    };
    // 200 vbytes at 100 per 1000 vbytes: 20 tovins more than what it evicts.
    for (const Row& row : {Row{1000, 1020, true, ""}, Row{1000, 1019, false, "not enough additional fees to relay"},
                           Row{1000, 999, false, "less fees than conflicting txs"},
                           // Evicted fees at the 64-bit minimum: the difference saturates.
                           Row{std::numeric_limits<CAmount>::min(), 1000000000, true, ""},
                           Row{std::numeric_limits<CAmount>::min(), std::numeric_limits<CAmount>::max(), true, ""}}) {
        // An empty result means the fees suffice. With 1000 evicted, 1019 adds 19 where 20 are
        // needed, while 999 already fails the comparison with the evicted fees themselves.
        const auto err = CheckReplacementPaysFees(row.evicted, row.replacement, 200, incremental, txid);
        EXPECT_EQ(!err, row.ok) << row.replacement;
        if (err) { EXPECT_NE(err->find(row.text), std::string::npos) << *err; }
    }
}

TEST_F(RbfTrucTest, OptInSignalIsInheritedFromPoolAncestors)
{
    // Sequence 0 signals opt-in. SEQUENCE_FINAL - 1, used for the other three, is the highest
    // value below final and the first that does not signal.
    const auto signalling_parent = V(2, {Confirmed()}, 1, 0);
    const auto quiet_parent = V(2, {Confirmed()}, 1, CTxIn::SEQUENCE_FINAL - 1);
    const auto child_of_signalling = V(2, {COutPoint{signalling_parent->GetHash(), 0}}, 1, CTxIn::SEQUENCE_FINAL - 1);
    const auto child_of_quiet = V(2, {COutPoint{quiet_parent->GetHash(), 0}}, 1, CTxIn::SEQUENCE_FINAL - 1);
    for (const auto& tx : {signalling_parent, quiet_parent, child_of_signalling, child_of_quiet}) Add(tx);
    LOCK(pool->m_pool_mutex);
    // The child's own input does not signal, so this answer can come only from its parent in the
    // pool.
    EXPECT_EQ(IsRBFOptIn(*child_of_signalling, *pool), RBFTransactionState::REPLACEABLE);
    EXPECT_EQ(IsRBFOptIn(*child_of_quiet, *pool), RBFTransactionState::FINAL);
    // Not added to the pool, so its ancestors are unknown there, and without a signal of its own
    // the answer is UNKNOWN rather than FINAL.
    const auto outsider = V(2, {Confirmed()}, 1, CTxIn::SEQUENCE_FINAL - 1);
    EXPECT_EQ(IsRBFOptIn(*outsider, *pool), RBFTransactionState::UNKNOWN);
    EXPECT_EQ(IsRBFOptInEmptyMempool(*signalling_parent), RBFTransactionState::REPLACEABLE);
    EXPECT_EQ(IsRBFOptInEmptyMempool(*outsider), RBFTransactionState::UNKNOWN);

    // The same parent is passed as ancestor and as direct conflict: a transaction cannot spend an
    // output of what it replaces. The outsider does not really spend it; its hash just names the
    // offender in the message.
    CTxMemPool::EntrySet ancestors{*pool->GetIter(signalling_parent->GetHash())};
    const auto err = CheckNoAncestorConflicts(ancestors, {signalling_parent->GetHash()}, outsider->GetHash());
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, outsider->GetHash().ToString() + " spends conflicting transaction " + signalling_parent->GetHash().ToString());
}

TEST_F(RbfTrucTest, SingleTrucSizeAncestorAndSiblingRules)
{
    const auto v3_parent = V(3, {Confirmed()}, 2);
    const auto v3_other = V(3, {Confirmed()});
    const auto v2_parent = V(2, {Confirmed()});
    for (const auto& tx : {v3_parent, v3_other, v2_parent}) Add(tx);
    LOCK(pool->m_pool_mutex);
    // The virtual size is passed in rather than measured, so small transactions can stand at the
    // size limits. An empty result means the rules hold; otherwise the pair carries the message
    // and possibly a sibling.
    const auto check = [&](const CTransactionRef& tx, const std::vector<CTransactionRef>& parents, int64_t vsize,
                           const std::set<Txid>& conflicts = {}) {
        return SingleTRUCChecks(*pool, tx, Iters(parents), conflicts, vsize);
    };
    // Sizes, with and without an unconfirmed parent.
    const auto lone = V(3, {Confirmed()});
    EXPECT_FALSE(check(lone, {}, 10'000));
    EXPECT_NE(check(lone, {}, 10'001)->first.find("is too big: 10001 > 10000"), std::string::npos);
    const auto child = V(3, {COutPoint{v3_parent->GetHash(), 0}});
    // With an unconfirmed parent the limit drops from 10000 to 1000, and both limits are
    // inclusive.
    EXPECT_FALSE(check(child, {v3_parent}, 1000));
    EXPECT_NE(check(child, {v3_parent}, 1001)->first.find("child tx"), std::string::npos);
    // Versions are checked before sizes.
    EXPECT_NE(check(V(2, {COutPoint{v3_parent->GetHash(), 0}}), {v3_parent}, 20'000)->first.find("non-version=3 tx"),
              std::string::npos);
    // A size of 20000 would also break the version-3 limit, so getting the version message shows
    // which check ran first.
    EXPECT_NE(check(V(3, {COutPoint{v2_parent->GetHash(), 0}}), {v2_parent}, 20'000)->first.find("cannot spend from non-version=3"),
              std::string::npos);
    // Two parents.
    const auto two = V(3, {COutPoint{v3_parent->GetHash(), 0}, COutPoint{v3_other->GetHash(), 0}});
    // Runs while neither parent has a child in the pool, so the ancestor count is the rule that
    // fails.
    EXPECT_NE(check(two, {v3_parent, v3_other}, 100)->first.find("too many ancestors"), std::string::npos);

    // With one child in the pool, a second child names it as the sibling...
    Add(child);
    // Spends the parent's other output, so it does not conflict with the first child; what it
    // breaks is the limit of one child per parent.
    const auto second = V(3, {COutPoint{v3_parent->GetHash(), 1}});
    const auto verdict = check(second, {v3_parent}, 100);
    ASSERT_TRUE(verdict);
    EXPECT_NE(verdict->first.find("would exceed descendant count limit"), std::string::npos);
    // The sibling is handed back beside the message, identifying the transaction whose removal
    // would make room.
    ASSERT_TRUE(verdict->second);
    EXPECT_EQ(verdict->second->GetHash(), child->GetHash());
    // ...and passes when it conflicts with that child anyway.
    EXPECT_FALSE(check(second, {v3_parent}, 100, {child->GetHash()}));
    // A grandchild has too many ancestors.
    EXPECT_NE(check(V(3, {COutPoint{child->GetHash(), 0}}), {child}, 100)->first.find("too many ancestors"), std::string::npos);
}

TEST_F(RbfTrucTest, PackageTrucNamesSiblingOrChildByInputOrder)
{
    const auto p = V(3, {Confirmed()}, 2);
    const auto c1 = V(3, {COutPoint{p->GetHash(), 0}});
    // c2 spends p and c1; the input order decides which rule is met first.
    const auto c2_p_first = V(3, {COutPoint{p->GetHash(), 1}, COutPoint{c1->GetHash(), 0}});
    const auto c2_c1_first = V(3, {COutPoint{c1->GetHash(), 0}, COutPoint{p->GetHash(), 1}});
    // Nothing is added to the pool in this test, and the last argument, the parents in the pool,
    // stays empty: every relation is found inside the package.
    LOCK(pool->m_pool_mutex);
    // The transaction checked is c1, yet c2 causes the failure. Its first input spends p, which
    // makes it a second child of p, so p is named.
    const auto r1 = PackageTRUCChecks(*pool, c1, 100, {p, c1, c2_p_first}, {});
    ASSERT_TRUE(r1);
    EXPECT_NE(r1->find("tx " + p->GetHash().ToString()), std::string::npos);
    EXPECT_NE(r1->find("would exceed descendant count limit"), std::string::npos);
    // Here c2's first input spends c1, which makes it a grandchild of p, so c2 itself is named for
    // its ancestors.
    const auto r2 = PackageTRUCChecks(*pool, c1, 100, {p, c1, c2_c1_first}, {});
    ASSERT_TRUE(r2);
    EXPECT_NE(r2->find("tx " + c2_c1_first->GetHash().ToString()), std::string::npos);
    EXPECT_NE(r2->find("would have too many ancestors"), std::string::npos);
    // A parent and one child pass; a version-2 child of a version-3 parent does not.
    EXPECT_FALSE(PackageTRUCChecks(*pool, c1, 100, {p, c1}, {}));
    const auto v2_child = V(2, {COutPoint{p->GetHash(), 0}});
    EXPECT_NE(PackageTRUCChecks(*pool, v2_child, 100, {p, v2_child}, {})->find("non-version=3 tx"), std::string::npos);
    // The result holds positions in the package: p is at 0 and c1 at 1, and the transaction
    // itself, at 2, is not among its parents.
    EXPECT_EQ(FindPackageParentIndices({p, c1, c2_p_first}, c2_p_first), (std::vector<size_t>{0, 1}));
}

} // namespace
