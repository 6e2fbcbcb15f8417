// The value of a "tx" record read from arbitrary bytes: a value that reads
// writes back and reads again to the same stored fields and state pair.
// Also arbitrary stored (hash, index) pairs and purpose names.
#include <chainparams.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <uint256.h>
#include <util/check.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <cstring>
#include <ios>
#include <span>
#include <string>
#include <vector>

#include "fuzz.h"

using namespace wallet;

namespace {

// A CTransactionRef is a shared pointer, so comparing two of them would compare addresses. The
// serialized bytes compare the contents, witness data included.
std::vector<unsigned char> TxBytes(const CTransactionRef& tx)
{
    DataStream s;
    s << TX_SER_WITH_WITNESS(tx);
    const auto* b{reinterpret_cast<const unsigned char*>(s.data())};
    return {b, b + s.size()};
}

void CheckRecord(std::span<const uint8_t> bytes)
{
    // Both records start from the same null transaction and inactive state, so a difference found
    // below comes from the streams.
    CWalletTx first{nullptr, TxStateInactive{}};
    try {
        DataStream in{bytes};
        in >> first;
    } catch (const std::ios_base::failure&) {
        // Rejecting the input is a valid outcome, but only as a stream failure; another exception
        // type escapes and ends the run.
        return;
    }
    DataStream written;
    written << first;
    CWalletTx second{nullptr, TxStateInactive{}};
    // This read stands outside the try block on purpose of the check: a record just written must
    // read without a failure.
    written >> second;
    Assert(written.empty());
    Assert(TxBytes(first.tx) == TxBytes(second.tx));
    Assert(first.mapValue == second.mapValue);
    Assert(first.vOrderForm == second.vOrderForm);
    Assert(first.nTimeReceived == second.nTimeReceived);
    Assert(first.nTimeSmart == second.nTimeSmart);
    Assert(first.nOrderPos == second.nOrderPos);
    Assert(TxStateSerializedBlockHash(first.m_state) == TxStateSerializedBlockHash(second.m_state));
    Assert(TxStateSerializedIndex(first.m_state) == TxStateSerializedIndex(second.m_state));
    // The hash and index pair could agree while the variants hold different alternatives, so the
    // alternative is compared as well.
    Assert(first.m_state.index() == second.m_state.index());
    // The maps were found equal above, so this holds for the first record too.
    for (const char* key : {"fromaccount", "spent", "n", "timesmart"}) Assert(!second.mapValue.contains(key));
}

void CheckStatePair(FuzzInput& in)
{
    const std::vector<uint8_t> raw{in.Bytes(32)};
    uint256 hash;
    // A shorter result fills only the front of the hash and the rest stays zero. The guard keeps a
    // null pointer from an empty vector out of memcpy.
    if (!raw.empty()) std::memcpy(hash.begin(), raw.data(), raw.size());
    const int index{in.Integral<int>()};
    const TxState state{TxStateInterpretSerialized(hash, index)};
    // Every pair is written back as it came.
    Assert(TxStateSerializedBlockHash(state) == hash);
    Assert(TxStateSerializedIndex(state) == index);
    Assert(!std::holds_alternative<TxStateInMempool>(state));
    (void)TxStateDescription(state);
}

void CheckPurpose(const std::string& text)
{
    const std::optional<AddressPurpose> purpose{ParseAddressPurpose(text)};
    // Unknown names give no purpose and pass; a recognised name must be the exact text its purpose
    // prints.
    if (purpose) Assert(PurposeToString(*purpose) == text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::MAIN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    // The remainder picks the check, so a byte of 7 gives 1 and runs CheckStatePair on what
    // follows.
    switch (in.Integral<uint8_t>() % 3) {
    case 0: {
        const std::vector<uint8_t> value{in.RemainingBytes()};
        CheckRecord(value);
        break;
    }
    case 1:
        CheckStatePair(in);
        break;
    case 2:
        CheckPurpose(in.RemainingString());
        break;
    }
    return 0;
}
