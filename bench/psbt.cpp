// Decoding and encoding a 100-input PSBT (each input with a witness UTXO, a
// partial signature, a witness script and a BIP32 derivation; each output
// with a derivation). The ref_ row reads the same bytes as bare key/value
// records without interpreting them, so the ratio shows the cost of the
// per-type checks and the typed maps.
#include <psbt.h>
#include <pubkey.h>
#include <streams.h>

#include "bench_skip.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> HundredInputPsbt()
{
    PartiallySignedTransaction psbt;
    CMutableTransaction tx;
    // The generator point; one key for every record is enough for the format.
    const std::vector<unsigned char> g{0x02, 0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0,
                                       0x62, 0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d,
                                       0xce, 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
    const CPubKey key{g};
    KeyOriginInfo origin;
    origin.path = {0x80000054, 0x80000000, 0x80000000, 0, 7};
    for (int i = 0; i < 100; ++i) {
        tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x01)}), i));
        PSBTInput in;
        in.witness_utxo = CTxOut(1000 + i, CScript() << OP_0 << std::vector<unsigned char>(20, i));
        in.partial_signatures[key.GetID()] = {key, {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x01}};
        in.witness_script = CScript() << g << OP_CHECKSIG;
        in.bip32_derivs[key] = origin;
        psbt.inputs.push_back(std::move(in));
    }
    for (int i = 0; i < 2; ++i) {
        tx.vout.emplace_back(50000, CScript() << OP_0 << std::vector<unsigned char>(20, 0x42));
        PSBTOutput out;
        out.bip32_derivs[key] = origin;
        psbt.outputs.push_back(std::move(out));
    }
    psbt.tx = std::move(tx);
    DataStream s;
    psbt.Serialize(s);
    std::vector<unsigned char> bytes;
    for (auto b : s) bytes.push_back(static_cast<unsigned char>(b));
    return bytes;
}

void PsbtDecode(benchmark::State& state)
{
    const auto bytes = HundredInputPsbt();
    for (auto _ : state) {
        PartiallySignedTransaction psbt;
        std::string error;
        if (!DecodeRawPSBT(psbt, std::span<const unsigned char>{bytes}, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(psbt);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void PsbtEncode(benchmark::State& state)
{
    const auto bytes = HundredInputPsbt();
    PartiallySignedTransaction psbt;
    std::string error;
    if (!DecodeRawPSBT(psbt, std::span<const unsigned char>{bytes}, error)) {
        benchutil::SkipRow(state, error.c_str());
        return;
    }
    for (auto _ : state) {
        DataStream s;
        psbt.Serialize(s);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void ref_PsbtRecordFraming(benchmark::State& state)
{
    const auto bytes = HundredInputPsbt();
    for (auto _ : state) {
        SpanReader s{std::span<const unsigned char>{bytes}};
        s.ignore(5);
        std::vector<std::vector<unsigned char>> records;
        while (!s.empty()) {
            std::vector<unsigned char> key;
            s >> key;
            if (key.empty()) continue;
            std::vector<unsigned char> value;
            s >> value;
            records.push_back(std::move(key));
            records.push_back(std::move(value));
        }
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

} // namespace

BENCHMARK(PsbtDecode);
BENCHMARK(PsbtEncode);
BENCHMARK(ref_PsbtRecordFraming);
