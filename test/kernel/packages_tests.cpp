// Package well-formedness, shapes and the package hash.
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <crypto/hex_base.h>
#include <script/interpreter.h>
#include <util/strencodings.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The tests build small transactions with MakeTx, arrange them into packages and check the policy
// functions' verdicts on count, weight, duplicates, order, conflicts and family shape, then the
// package hash. Transactions refer to one another through real txids, so a parent has to be built
// before the child that spends it. MakeTx is deterministic: the same spends, salt and output count
// give the same txid, which the duplicate cases rely on. The constant here serves as the txid of a
// transaction outside the package.
const uint256 kOne{uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001").value()};

// A transaction spending the given outpoints (a fresh confirmed one when
// none), with n_out outputs; salt keeps otherwise equal transactions apart.
CMutableTransaction MakeTx(std::vector<COutPoint> spends, uint32_t salt, size_t n_out = 2)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    // The outputs are alike, so the locktime is what separates two transactions that spend the
    // same outpoints.
    mtx.nLockTime = salt;
    if (spends.empty()) {
        uint256 h;
        h.data()[0] = static_cast<unsigned char>(salt);
        h.data()[1] = static_cast<unsigned char>(salt >> 8);
        h.data()[31] = 0xee;
        // The made-up outpoint depends on salt alone, in both hash and index: salt 258 gives hash
        // bytes 2 and 1 and index 258. Different salts never collide, while equal salts name the
        // same coin.
        spends.emplace_back(Txid::FromUint256(h), salt);
    }
    for (const auto& o : spends) mtx.vin.emplace_back(o);
    for (size_t i = 0; i < n_out; ++i) mtx.vout.emplace_back(1000, CScript() << OP_0 << Bytes(20, 0x44));
    return mtx;
}

CTransactionRef Ref(CMutableTransaction mtx) { return std::make_shared<const CTransaction>(std::move(mtx)); }

// Pads the witness of the first input so the transaction weighs exactly target.
CTransactionRef WithWeight(CMutableTransaction mtx, int32_t target)
{
    // A first guess at the padding, used to measure the rest. One witness byte adds one unit of
    // weight, so the difference to the target is the number of bytes to add.
    mtx.vin[0].scriptWitness.stack = {Bytes(70'000)};
    const int32_t w = GetTransactionWeight(CTransaction{mtx});
    // If the first measurement is 70,460, a target of 200,000 needs 70,000 + 200,000 - 70,460 =
    // 199,540 bytes. This is exact as long as the new size keeps the same width of length prefix,
    // five bytes from 65,536 up; a smaller padding would shorten the prefix and miss the target.
    mtx.vin[0].scriptWitness.stack = {Bytes(static_cast<size_t>(70'000 + target - w))};
    EXPECT_EQ(GetTransactionWeight(CTransaction{mtx}), target);
    return Ref(std::move(mtx));
}

// n unrelated transactions.
Package Independent(size_t n)
{
    Package p;
    // Salts start at 1, so this package contains the very transaction that MakeTx({}, 1) gives
    // elsewhere.
    for (size_t i = 0; i < n; ++i) p.push_back(Ref(MakeTx({}, static_cast<uint32_t>(i + 1))));
    return p;
}

// Returns null for a well-formed package, otherwise the reject reason. It also checks what a
// failure has in common: a policy result and an empty debug message.
const char* CheckReason(const Package& package)
{
    // Static so that the returned pointer outlives the call. The next failing call overwrites the
    // text, so a caller must compare it before checking another package.
    static std::string reason;
    PackageValidationState state;
    const bool ok = IsWellFormedPackage(package, state);
    EXPECT_EQ(ok, state.IsValid());
    if (ok) return nullptr;
    EXPECT_EQ(state.GetResult(), PackageValidationResult::PCKG_POLICY);
    EXPECT_EQ(state.GetDebugMessage(), "");
    reason = state.GetRejectReason();
    return reason.c_str();
}

TEST(PackagesTests, WellFormedness)
{
    const auto parent = Ref(MakeTx({}, 1));
    const auto child = Ref(MakeTx({COutPoint(parent->GetHash(), 0)}, 2));
    CMutableTransaction parent_witness = MakeTx({}, 1);
    // The txid does not cover the witness, so this copy of parent keeps its txid and gets another
    // witness hash. Duplicates must be found by txid for the case below to fail.
    parent_witness.vin[0].scriptWitness.stack = {Bytes{0x01}};
    const auto same_txid = Ref(parent_witness);
    ASSERT_EQ(same_txid->GetHash(), parent->GetHash());
    ASSERT_NE(same_txid->GetWitnessHash(), parent->GetWitnessHash());

    const auto spends_confirmed = Ref(MakeTx({parent->vin[0].prevout}, 3)); // conflicts with parent
    CMutableTransaction no_inputs = MakeTx({}, 4);
    // A transaction without inputs has nothing to conflict with, yet the package check reports it
    // as a conflict; the table pins that reason.
    no_inputs.vin.clear();

    Package many = Independent(26);
    Package unsorted_many = many;
    // Makes 28 transactions with the child ahead of its parent, so both the count and the order
    // are wrong and the reported reason shows which check comes first.
    unsorted_many.push_back(child);
    unsorted_many.push_back(parent);

    struct Case { const char* name; Package package; const char* reason; };
    // Cases with two faults fix the order of the checks: count before sorting, weight before
    // duplicates. The weight limit is 404,000 inclusive: 200,000 + 204,000 passes and one unit
    // more fails. It does not apply to a lone transaction, which passes at 500,000.
    const Case cases[] = {
        {"empty", {}, nullptr},
        {"one", {parent}, nullptr},
        {"25", Independent(25), nullptr},
        {"26", Independent(26), "package-too-many-transactions"},
        {"26 and unsorted: the count decides", unsorted_many, "package-too-many-transactions"},
        {"one heavy transaction", {WithWeight(MakeTx({}, 1), 500'000)}, nullptr},
        {"two at the weight limit", {WithWeight(MakeTx({}, 1), 200'000), WithWeight(MakeTx({}, 2), 204'000)}, nullptr},
        {"two above the weight limit", {WithWeight(MakeTx({}, 1), 200'000), WithWeight(MakeTx({}, 2), 204'001)}, "package-too-large"},
        {"too large and duplicates: the weight decides", {WithWeight(MakeTx({}, 1), 300'000), WithWeight(MakeTx({}, 1), 300'000)}, "package-too-large"},
        {"identical transactions", {parent, parent}, "package-contains-duplicates"},
        {"same txid, other witness", {parent, same_txid}, "package-contains-duplicates"},
        {"parent and child", {parent, child}, nullptr},
        {"child before parent", {child, parent}, "package-not-sorted"},
        {"unrelated in any order", {Ref(MakeTx({}, 9)), parent}, nullptr},
        {"spends outside the package", {Ref(MakeTx({COutPoint(Txid::FromUint256(kOne), 0)}, 5))}, nullptr},
        {"two spend one outpoint", {parent, spends_confirmed}, "conflict-in-package"},
        {"children conflict", {parent, child, Ref(MakeTx({COutPoint(parent->GetHash(), 0)}, 6))}, "conflict-in-package"},
        {"no inputs", {Ref(no_inputs)}, "conflict-in-package"},
    };
    for (const auto& c : cases) {
        const char* got = CheckReason(c.package);
        if (c.reason == nullptr) {
            EXPECT_EQ(got, nullptr) << c.name << ": " << (got ? got : "");
        } else {
            ASSERT_NE(got, nullptr) << c.name;
            EXPECT_STREQ(got, c.reason) << c.name;
        }
    }
}

TEST(PackagesTests, SortedAndConflictFree)
{
    const auto a = Ref(MakeTx({}, 1));
    const auto b = Ref(MakeTx({COutPoint(a->GetHash(), 0)}, 2));
    // Spends b and also a's second output, so it must follow both. Having a in front is not
    // enough: a, c, b is unsorted.
    const auto c = Ref(MakeTx({COutPoint(b->GetHash(), 0), COutPoint(a->GetHash(), 1)}, 3));
    EXPECT_TRUE(IsSortedPackage({a, b, c}));
    EXPECT_FALSE(IsSortedPackage({a, c, b}));
    EXPECT_FALSE(IsSortedPackage({b, a, c}));
    EXPECT_TRUE(IsSortedPackage({}));

    EXPECT_TRUE(IsConflictFreePackage({}));
    EXPECT_TRUE(IsConflictFreePackage({a, b, c}));
    // Two inputs of one transaction on one outpoint are the transaction checks' job.
    const auto doubled = Ref(MakeTx({COutPoint(a->GetHash(), 0), COutPoint(a->GetHash(), 0)}, 4));
    EXPECT_TRUE(IsConflictFreePackage({a, doubled}));
    // Here b already spends output 0 of a, so doubled now conflicts with another transaction and
    // not merely with itself.
    EXPECT_FALSE(IsConflictFreePackage({a, b, doubled}));
}

TEST(PackagesTests, ChildWithParents)
{
    const auto p1 = Ref(MakeTx({}, 1));
    const auto p2 = Ref(MakeTx({}, 2));
    // Takes output 1 of p1, leaving output 0 to child_of_chain, so the chain case has dependent
    // parents but no double spend.
    const auto p2_on_p1 = Ref(MakeTx({COutPoint(p1->GetHash(), 1)}, 3));
    const COutPoint confirmed{Txid::FromUint256(kOne), 7};
    // The third input comes from outside the package and must not stop it from counting as a child
    // with its parents.
    const auto child = Ref(MakeTx({COutPoint(p1->GetHash(), 0), COutPoint(p2->GetHash(), 0), confirmed}, 4));
    const auto child_of_chain = Ref(MakeTx({COutPoint(p1->GetHash(), 0), COutPoint(p2_on_p1->GetHash(), 0)}, 5));
    const auto child_of_p1 = Ref(MakeTx({COutPoint(p1->GetHash(), 0)}, 6));

    struct Case { const char* name; Package package; bool cwp; bool tree; };
    // The last transaction is taken as the child, and each one before it must be spent by it. The
    // tree form further demands that no parent spends another, so p1, p2_on_p1, child_of_chain
    // passes the first test and fails the second.
    const Case cases[] = {
        {"single", {p1}, false, false},
        {"empty", {}, false, false},
        {"two parents and a confirmed input", {p1, p2, child}, true, true},
        {"parent order free", {p2, p1, child}, true, true},
        {"one parent not spent by the last", {p1, p2, child_of_p1}, false, false},
        {"parents depend on each other", {p1, p2_on_p1, child_of_chain}, true, false},
        {"last spends nothing in the package", {p1, p2}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsChildWithParents(c.package), c.cwp) << c.name;
        EXPECT_EQ(IsChildWithParentsTree(c.package), c.tree) << c.name;
    }
}

TEST(PackagesTests, NullElementIsFatal)
{
    Package p{Ref(MakeTx({}, 1)), nullptr};
    // The pattern is matched against the text the dying process prints, here the failed
    // assertion's expression. Rewording that assertion breaks this test even if the abort remains.
    EXPECT_DEATH(IsChildWithParents(p), "std::all_of");
}

TEST(PackagesTests, PackageHash)
{
    // SHA-256 of no bytes.
    EXPECT_EQ(GetPackageHash({}).GetHex(), "55b852781b9995a44c939b64e441ae2724b96f99c8f4fb9a141cfc9842c4b0e3");

    const auto a = Ref(MakeTx({}, 1));
    const auto b = Ref(MakeTx({}, 2));
    const auto c = Ref(MakeTx({}, 3));
    const Package abc{a, b, c};
    EXPECT_EQ(GetPackageHash(abc), GetPackageHash(Package{c, a, b}));
    EXPECT_EQ(GetPackageHash(abc), GetPackageHash(Package{b, c, a}));
    EXPECT_NE(GetPackageHash(abc), GetPackageHash(Package{a, b}));

    // The ids in the order of their hex text, each fed as its stored bytes.
    std::vector<Wtxid> ids{a->GetWitnessHash(), b->GetWitnessHash(), c->GetWitnessHash()};
    // Hex order compares from the last stored byte backwards. An id stored as 01 ... 02 reads
    // "02...01" and sorts after one stored as 02 ... 01, the opposite of their stored-byte order.
    std::sort(ids.begin(), ids.end(), [](const Wtxid& x, const Wtxid& y) { return x.GetHex() < y.GetHex(); });
    std::string concatenated;
    for (const auto& id : ids) concatenated.append(reinterpret_cast<const char*>(id.data()), id.size());
    uint256 expected;
    CSHA256().Write(reinterpret_cast<const unsigned char*>(concatenated.data()), concatenated.size()).Finalize(expected.begin());
    EXPECT_EQ(GetPackageHash(abc), expected);

    // Stored-byte order would differ for ids whose first and last bytes
    // disagree; check the hash is not that one.
    std::sort(ids.begin(), ids.end());
    std::string by_bytes;
    for (const auto& id : ids) by_bytes.append(reinterpret_cast<const char*>(id.data()), id.size());
    // If both orders happen to agree for these three ids, the two hashes are equal and the
    // inequality would fail for no reason, so it is skipped.
    if (by_bytes != concatenated) {
        uint256 wrong;
        CSHA256().Write(reinterpret_cast<const unsigned char*>(by_bytes.data()), by_bytes.size()).Finalize(wrong.begin());
        EXPECT_NE(GetPackageHash(abc), wrong);
    }
}

TEST(PackagesTests, SingleResultAsPackageResult)
{
    const auto tx = Ref(MakeTx({}, 1));
    TxValidationState failed;
    failed.Invalid(TxValidationResult::TX_NOT_STANDARD, "dust");
    const PackageMempoolAcceptResult r{tx->GetWitnessHash(), MempoolAcceptResult::Failure(failed)};
    // The failure belongs to the transaction, not the package: the package state stays valid, and
    // the reason must be looked up in the per-transaction results under the witness hash.
    EXPECT_TRUE(r.m_state.IsValid());
    ASSERT_EQ(r.m_tx_results.size(), 1u);
    EXPECT_EQ(r.m_tx_results.begin()->first, tx->GetWitnessHash());
    EXPECT_EQ(r.m_tx_results.begin()->second.m_state.GetRejectReason(), "dust");
}

} // namespace
