// Undo data as the rev files hold it. Whatever decodes re-encodes to bytes
// that decode to the same coins.
#include <streams.h>
#include <undo.h>
#include <util/check.h>

#include <span>

#include "fuzz.h"

namespace {
// Bytes left over after the undo data are ignored, and only a stream failure counts as a refusal;
// any other exception leaves the function and ends the run.
bool Decode(std::span<const uint8_t> bytes, CBlockUndo& out)
{
    try {
        SpanReader{bytes} >> out;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CBlockUndo undo;
    if (!Decode({data, size}, undo)) return 0;
    DataStream s;
    s << undo;
    CBlockUndo again;
    Assert(Decode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, again));
    // This check and the one on the coin counts must come before the indexing, since the loops run
    // over the first decode's sizes and read the second at the same positions.
    Assert(again.vtxundo.size() == undo.vtxundo.size());
    for (size_t t{0}; t < undo.vtxundo.size(); ++t) {
        const auto& a{undo.vtxundo[t].vprevout};
        const auto& b{again.vtxundo[t].vprevout};
        Assert(a.size() == b.size());
        for (size_t i{0}; i < a.size(); ++i) {
            Assert(a[i].nHeight == b[i].nHeight && a[i].fCoinBase == b[i].fCoinBase);
            Assert(a[i].out.scriptPubKey == b[i].out.scriptPubKey);
        }
    }
    return 0;
}
