// UTXO set statistics over a coins database of 1M coins: the walk with the
// serialized hash, with MuHash and with none. ref_CoinStatsSHA256 is SHA-256 (OpenSSL
// when present) over the same coin records already in memory, the floor of
// the serialized hash without the database walk.
#include "coin_fixture.h"

#include <kernel/coinstats.h>

#include <coins.h>
#include <crypto/sha256.h>
#include <streams.h>
#include <txdb.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using benchcoins::NthCoin;
using benchcoins::NthOutpoint;

constexpr uint32_t NUM_COINS{1'000'000};

// One database for all rows, written once, removed at exit.
struct Db {
    fs::path dir;
    std::unique_ptr<CCoinsViewDB> db;
    DataStream records;

    Db()
    {
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        if (!mkdtemp(templ.data())) std::abort();
        dir = fs::PathFromUtf8(templ);
        db = std::make_unique<CCoinsViewDB>(DBParams{.path = dir / "chainstate", .cache_bytes = 8 << 20, .obfuscate_values = true}, CoinsDBOptions{});
        uint256 best;
        best.data()[0] = 1;
        for (uint32_t from{0}; from < NUM_COINS; from += 100000) {
            CCoinsViewCache cache{db.get()};
            for (uint32_t i{from}; i < from + 100000; ++i) cache.AddCoin(NthOutpoint(i), NthCoin(i), false);
            cache.SetBestBlock(best);
            cache.Flush();
        }
        // The records in walk order, for the reference row.
        for (auto cursor{db->Cursor()}; cursor->Valid(); cursor->Next()) {
            COutPoint key;
            Coin coin;
            cursor->GetKey(key);
            cursor->GetValue(coin);
            kernel::SerializeCoinForHash(records, key, coin);
        }
    }
    ~Db()
    {
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Db& TheDb()
{
    static Db db;
    return db;
}

template <typename Hasher>
void Walk(benchmark::State& state)
{
    Db& d{TheDb()};
    for (auto _ : state) {
        kernel::CCoinsStats stats{0, uint256{}};
        Hasher hasher;
        if (!kernel::ComputeUTXOStats(d.db.get(), stats, hasher, {}, d.db->Cursor()) || stats.coins_count != NUM_COINS) {
            state.SkipWithError("walk failed");
            break;
        }
        benchmark::DoNotOptimize(stats.utxo_hash);
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}

void CoinStatsSerializedHash(benchmark::State& state) { Walk<HashWriter>(state); }
void CoinStatsMuHash(benchmark::State& state) { Walk<MuHash3072>(state); }

// The walk alone: what the database iteration and decoding cost.
void CoinStatsNoHash(benchmark::State& state)
{
    Db& d{TheDb()};
    for (auto _ : state) {
        kernel::CCoinsStats stats{0, uint256{}};
        if (!kernel::ComputeUTXOStats(d.db.get(), stats, nullptr, {}, d.db->Cursor())) {
            state.SkipWithError("walk failed");
            break;
        }
        benchmark::DoNotOptimize(stats.bogosize);
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}

void ref_CoinStatsSHA256(benchmark::State& state)
{
    const DataStream& records{TheDb().records};
    unsigned char out[32];
    for (auto _ : state) {
#ifdef HAVE_OPENSSL
        unsigned int len{0};
        EVP_Digest(records.data(), records.size(), out, &len, EVP_sha256(), nullptr);
        EVP_Digest(out, sizeof(out), out, &len, EVP_sha256(), nullptr);
#else
        CSHA256().Write(UCharCast(records.data()), records.size()).Finalize(out);
        CSHA256().Write(out, sizeof(out)).Finalize(out);
#endif
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
    state.SetBytesProcessed(state.iterations() * records.size());
}

} // namespace

BENCHMARK(CoinStatsSerializedHash)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinStatsMuHash)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinStatsNoHash)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_CoinStatsSHA256)->Unit(benchmark::kMillisecond);
