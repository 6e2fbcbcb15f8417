// Combining, analysing and finalizing decoded PSBTs: none of it may crash or
// assert on any pair of decodable inputs, and a combined PSBT still encodes
// to bytes that decode again.
#include <node/psbt.h>
#include <psbt.h>
#include <streams.h>
#include <util/check.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
std::vector<unsigned char> Encode(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    std::vector<unsigned char> out;
    for (auto b : s) out.push_back(static_cast<unsigned char>(b));
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two bytes (little-endian) give the length of the first PSBT; the rest
    // of the input is the second.
    if (size < 2) return 0;
    const size_t first_len = std::min<size_t>(data[0] | (size_t{data[1]} << 8), size - 2);
    const std::vector<unsigned char> first(data + 2, data + 2 + first_len);
    const std::vector<unsigned char> second(data + 2 + first_len, data + size);
    PartiallySignedTransaction a, b;
    std::string error;
    if (!DecodeRawPSBT(a, std::span<const unsigned char>{first}, error)) return 0;
    const bool have_b = DecodeRawPSBT(b, std::span<const unsigned char>{second}, error);

    std::vector<PartiallySignedTransaction> list{a};
    if (have_b) list.push_back(b);
    PartiallySignedTransaction combined;
    const bool same = CombinePSBTs(combined, list);
    if (have_b) Assert(same == (a.tx->GetHash() == b.tx->GetHash()));

    const auto bytes = Encode(combined);
    PartiallySignedTransaction again;
    Assert(DecodeRawPSBT(again, std::span<const unsigned char>{bytes}, error));

    const node::PSBTAnalysis analysis = node::AnalyzePSBT(combined);
    Assert(analysis.error.empty() == (analysis.next != node::PSBTRole::CREATOR));
    Assert(Encode(combined) == bytes);

    CMutableTransaction extracted;
    if (FinalizeAndExtractPSBT(combined, extracted)) Assert(extracted.vin.size() == combined.inputs.size());
    DropNonWitnessUtxos(combined);
    return 0;
}
