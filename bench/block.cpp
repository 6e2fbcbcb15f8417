// Reading a large block as a node does for every block it receives:
// deserializing 4000 transactions (witness form) and computing each txid and
// wtxid. The BlockTxHashes rows isolate the hashing: the double SHA-256 of
// the same legacy and witness bytes, ours and (ref_) OpenSSL's.
#include <hash.h>
#include <primitives/block.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

constexpr int TX_COUNT = 4000;

std::vector<unsigned char> Filler(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed * 131 + i * 7);
    return v;
}

// A coinbase and TX_COUNT - 1 typical segwit payments: two inputs with a
// signature and a key in the witness, two P2WPKH outputs.
CBlock MakeBlock()
{
    CBlock block;
    block.nVersion = 0x20000000;
    block.nBits = 0x1e0ffff0;
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig << Filler(8, 0);
    coinbase.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(32));
    coinbase.vout.emplace_back(2000000000, CScript() << OP_1);
    block.vtx.push_back(std::make_shared<const CTransaction>(std::move(coinbase)));
    for (unsigned t = 1; t < TX_COUNT; ++t) {
        CMutableTransaction tx;
        for (unsigned i = 0; i < 2; ++i) {
            const auto prev = Filler(32, t * 2 + i);
            tx.vin.emplace_back(Txid::FromUint256(uint256{prev}), i);
            tx.vin.back().scriptWitness.stack = {Filler(72, t + i), Filler(33, t * 3 + i)};
        }
        for (unsigned o = 0; o < 2; ++o) tx.vout.emplace_back(100000 + t, CScript() << OP_0 << Filler(20, t + o));
        block.vtx.push_back(std::make_shared<const CTransaction>(std::move(tx)));
    }
    return block;
}

void DeserializeAndHashBlock(benchmark::State& state)
{
    DataStream stream;
    stream << TX_SER_WITH_WITNESS(MakeBlock());
    const std::vector<std::byte> bytes(stream.begin(), stream.end());
    for (auto _ : state) {
        CBlock block;
        SpanReader{bytes} >> TX_SER_WITH_WITNESS(block);
        benchmark::DoNotOptimize(block.vtx.back()->GetWitnessHash());
    }
    state.counters["tx/s"] = benchmark::Counter(double(state.iterations()) * TX_COUNT, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// The legacy and the witness serialization of every transaction.
std::vector<std::vector<unsigned char>> TxBytes()
{
    std::vector<std::vector<unsigned char>> out;
    for (const auto& tx : MakeBlock().vtx) {
        for (const auto& params : {TX_SER_NO_WITNESS, TX_SER_WITH_WITNESS}) {
            DataStream ds;
            ds << params(*tx);
            out.emplace_back(reinterpret_cast<const unsigned char*>(ds.data()),
                             reinterpret_cast<const unsigned char*>(ds.data()) + ds.size());
        }
    }
    return out;
}

void BlockTxHashes(benchmark::State& state)
{
    const auto txs = TxBytes();
    for (auto _ : state) {
        for (const auto& bytes : txs) benchmark::DoNotOptimize(Hash(bytes));
    }
    state.counters["tx/s"] = benchmark::Counter(double(state.iterations()) * TX_COUNT, benchmark::Counter::kIsRate);
}

#ifdef HAVE_OPENSSL
void ref_BlockTxHashes(benchmark::State& state)
{
    const auto txs = TxBytes();
    // Fetched once and one context reused, so the row measures hashing, not
    // OpenSSL's algorithm lookup.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char inner[32], outer[32];
    const auto sha256 = [&](const unsigned char* data, size_t len, unsigned char* out) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data, len);
        EVP_DigestFinal_ex(ctx, out, nullptr);
    };
    for (auto _ : state) {
        for (const auto& bytes : txs) {
            sha256(bytes.data(), bytes.size(), inner);
            sha256(inner, sizeof(inner), outer);
            benchmark::DoNotOptimize(outer);
        }
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.counters["tx/s"] = benchmark::Counter(double(state.iterations()) * TX_COUNT, benchmark::Counter::kIsRate);
}
#endif

} // namespace

BENCHMARK(DeserializeAndHashBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BlockTxHashes)->Unit(benchmark::kMillisecond);
#ifdef HAVE_OPENSSL
BENCHMARK(ref_BlockTxHashes)->Unit(benchmark::kMillisecond);
#endif
