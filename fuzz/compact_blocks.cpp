// The three compact block payloads from any bytes: what decodes re-encodes
// to the bytes it consumed (getblocktxn positions strictly increasing and
// below 65536, a compact block of at most 65535 entries whose keys were
// derived), and every failure is a stream failure.
#include <blockencodings.h>
#include <streams.h>
#include <util/check.h>

#include <algorithm>
#include <ios>
#include <span>
#include <vector>

#include "fuzz.h"

namespace {

template <typename T>
void RoundTrip(const std::vector<uint8_t>& bytes, size_t used, const T& obj)
{
    DataStream out;
    out << obj;
    Assert(out.size() == used);
    Assert(std::equal(out.begin(), out.end(), reinterpret_cast<const std::byte*>(bytes.data())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const uint8_t kind{in.IntegralInRange<uint8_t>(0, 2)};
    const auto bytes{in.RemainingBytes()};
    SpanReader s{std::span{bytes}};
    try {
        if (kind == 0) {
            CBlockHeaderAndShortTxIDs cmpct;
            s >> cmpct;
            Assert(cmpct.TxCount() <= 65535);
            for (uint64_t id : cmpct.m_short_ids) Assert(id < (uint64_t{1} << 48));
            (void)cmpct.GetShortID(Wtxid{});
            Assert(cmpct.SerializedSize() == bytes.size() - s.size());
            RoundTrip(bytes, bytes.size() - s.size(), cmpct);
        } else if (kind == 1) {
            BlockTransactionsRequest req;
            s >> req;
            for (size_t i = 1; i < req.m_indexes.size(); ++i) Assert(req.m_indexes[i - 1] < req.m_indexes[i]);
            RoundTrip(bytes, bytes.size() - s.size(), req);
        } else {
            BlockTransactions txn;
            s >> txn;
            for (const auto& tx : txn.m_txs) Assert(tx != nullptr);
            RoundTrip(bytes, bytes.size() - s.size(), txn);
        }
    } catch (const std::ios_base::failure&) {
    }
    return 0;
}
