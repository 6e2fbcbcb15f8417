// Relay policy on outside input. Half the inputs build a small random
// package of related transactions and check the well-formedness verdict
// against the predicates it is made of; the other half decode a transaction
// from the wire and run the standardness and dust rules on it.
#include <consensus/validation.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <util/check.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

// Each choice is drawn from one FuzzInput, which the entry point builds and passes by reference to
// one of two checkers, so the order of the draws decides what an input means and reordering them
// changes what saved inputs reach. The checkers return nothing and report a broken property
// through Assert; between runs only constant data survives. This txid stands for a parent outside
// the package.
const Txid kConfirmed{Txid::FromUint256(*uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000ee"))};

void CheckPackage(FuzzInput& in)
{
    // Zero is included, so the empty package is checked too; with the repeat added below, a
    // package can reach 29 entries.
    const size_t n = in.IntegralInRange<size_t>(0, 28);
    Package package;
    for (size_t i = 0; i < n; ++i) {
        CMutableTransaction mtx;
        mtx.version = 2;
        // The lock time is part of the txid, so otherwise equal transactions differ unless the
        // same value is drawn twice.
        mtx.nLockTime = in.Integral<uint32_t>();
        const size_t n_in = in.IntegralInRange<size_t>(0, 3);
        for (size_t j = 0; j < n_in; ++j) {
            // An output of an earlier package transaction or a confirmed one.
            if (!package.empty() && in.Bool()) {
                // Only transactions already built can be parents, so parents precede children
                // until the swap below.
                const auto& parent = package[in.IntegralInRange<size_t>(0, package.size() - 1)];
                mtx.vin.emplace_back(COutPoint(parent->GetHash(), in.IntegralInRange<uint32_t>(0, 2)));
            } else {
                // Up to 84 inputs share four outpoints here, which makes double spends within the
                // package common.
                mtx.vin.emplace_back(COutPoint(kConfirmed, in.IntegralInRange<uint32_t>(0, 3)));
            }
        }
        const size_t n_out = in.IntegralInRange<size_t>(1, 3);
        for (size_t j = 0; j < n_out; ++j) mtx.vout.emplace_back(1000, CScript() << OP_1);
        // Heavy witnesses reach the package weight limit.
        if (!mtx.vin.empty() && in.Bool()) {
            // Adds one zero-filled item of the drawn length. Witness bytes weigh one unit each and
            // leave the txid unchanged, so three full items add 450,000 units.
            mtx.vin[0].scriptWitness.stack.emplace_back(in.IntegralInRange<size_t>(0, 150'000));
        }
        package.push_back(std::make_shared<const CTransaction>(std::move(mtx)));
    }
    // Occasionally repeat or move a transaction.
    if (!package.empty() && in.Bool()) package.push_back(package[in.IntegralInRange<size_t>(0, package.size() - 1)]);
    // Can break the order: parent, child becomes child, parent.
    if (package.size() > 1 && in.Bool()) std::swap(package.front(), package.back());

    PackageValidationState state;
    const bool ok = IsWellFormedPackage(package, state);
    Assert(ok == state.IsValid());
    // A pass must satisfy each predicate; a failure is checked only for its result and a known
    // reason, not for which predicate failed.
    if (ok) {
        Assert(package.size() <= PACKAGE_MAX_TX_COUNT);
        Assert(IsSortedPackage(package));
        Assert(IsConflictFreePackage(package));
        std::set<Txid> txids;
        for (const auto& tx : package) txids.insert(tx->GetHash());
        Assert(txids.size() == package.size());
    } else {
        Assert(state.GetResult() == PackageValidationResult::PCKG_POLICY);
        static const std::set<std::string> reasons{"package-too-many-transactions", "package-too-large",
                                                   "package-contains-duplicates", "package-not-sorted",
                                                   "conflict-in-package"};
        Assert(reasons.contains(state.GetRejectReason()));
    }
    // Runs on refused and empty packages as well, and holds in one direction only.
    if (IsChildWithParentsTree(package)) Assert(IsChildWithParents(package));

    const uint256 hash = GetPackageHash(package);
    Package reversed{package.rbegin(), package.rend()};
    // The package hash must not depend on the order of the transactions.
    Assert(GetPackageHash(reversed) == hash);
}

// Draws the policy settings first, because the transaction takes all the bytes that remain.
void CheckTransaction(FuzzInput& in)
{
    const bool witness = in.Bool();
    std::optional<unsigned> datacarrier;
    if (in.Bool()) datacarrier = in.IntegralInRange<unsigned>(0, 200);
    const bool permit_bare_multisig = in.Bool();
    const CFeeRate dust_rate{in.IntegralInRange<int64_t>(0, 100'000)};
    const auto bytes = in.RemainingBytes();

    CMutableTransaction mtx;
    try {
        // Bytes left over after the transaction are ignored.
        SpanReader{std::span<const uint8_t>{bytes}} >> (witness ? TX_SER_WITH_WITNESS : TX_SER_NO_WITNESS)(mtx);
    } catch (const std::ios_base::failure&) {
        return;
    }
    const CTransaction tx{mtx};

    std::string reason;
    const bool standard = IsStandardTx(tx, datacarrier, permit_bare_multisig, dust_rate, reason);
    if (!standard) {
        static const std::set<std::string> reasons{"version", "tx-size", "scriptsig-size", "scriptsig-not-pushonly",
                                                   "scriptpubkey", "datacarrier", "bare-multisig", "dust"};
        Assert(reasons.contains(reason));
    }

    const auto dust = GetDust(tx, dust_rate);
    Assert(std::is_sorted(dust.begin(), dust.end()));
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& out = tx.vout[i];
        const CAmount threshold = GetDustThreshold(out, dust_rate);
        Assert(threshold >= 0);
        // The binary search relies on the order asserted above. With dust at outputs 0 and 2,
        // output 1 must not count as dust.
        Assert(IsDust(out, dust_rate) == std::binary_search(dust.begin(), dust.end(), i));
        if (out.scriptPubKey.IsUnspendable()) Assert(threshold == 0);
        TxoutType type;
        const bool std_out = IsStandard(out.scriptPubKey, type);
        // One direction only: a refused transaction may still have standard outputs.
        if (standard) Assert(std_out);
    }
    if (standard) Assert(dust.size() <= MAX_DUST_OUTPUTS_PER_TX);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    if (in.Bool()) {
        CheckPackage(in);
    } else {
        CheckTransaction(in);
    }
    return 0;
}
