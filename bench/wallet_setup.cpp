// A new wallet's eight default managers from one master key, key pool 1000,
// into a fresh SQLite file in one transaction; the ref_ row expands the same
// eight descriptors over indexes 0 to 999 with the bare descriptor layer and
// no database. Both without waiting for the disk.
//
// Ownership: IsMine over 20000 scripts, half of them the wallet's, on a
// wallet of eight managers with 1000 scripts each; the ref_ row looks the
// same scripts up in one hash set.
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <lib/tempdir.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include "wallet_bench.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace wallet;

constexpr int KEYPOOL{1000};

CExtKey MasterKey() { return benchutil::WalletMasterKey(); }

std::shared_ptr<CWallet> SetUpWallet(const fs::path& dir, const CExtKey& master)
{
    return benchutil::SetUpBenchWallet(dir, master, KEYPOOL);
}

void WALLET_SETUP_FROM_MASTER_KEY(benchmark::State& state)
{
    const CExtKey master{MasterKey()};
    for (auto _ : state) {
        state.PauseTiming();
        auto dir{std::make_unique<testlib::TempDir>()};
        state.ResumeTiming();
        auto w{SetUpWallet(dir->path(), master)};
        state.PauseTiming();
        const bool ok{w != nullptr};
        w.reset();
        dir.reset();
        if (!ok) {
            state.SkipWithError("set-up failed");
            break;
        }
        state.ResumeTiming();
    }
}

void ref_WALLET_SETUP_FROM_MASTER_KEY(benchmark::State& state)
{
    const CExtKey master{MasterKey()};
    std::vector<std::string> texts;
    for (const bool internal : {false, true}) {
        for (const OutputType type : SELECTABLE_OUTPUT_TYPES) {
            // The default descriptor's text with the private master key.
            std::string text{MakeDefaultDescriptor(master.Neuter(), type, internal).descriptor->ToString()};
            text = text.substr(0, text.find('#'));
            const std::string xpub{EncodeExtPubKey(master.Neuter())};
            text.replace(text.find(xpub), xpub.size(), EncodeExtKey(master));
            texts.push_back(text);
        }
    }
    for (auto _ : state) {
        size_t scripts{0};
        for (const std::string& text : texts) {
            FlatSigningProvider keys;
            std::string error;
            auto desc{ParseDescriptor(text, keys, error, false)};
            for (int i = 0; i < KEYPOOL; ++i) {
                std::vector<CScript> out;
                FlatSigningProvider provider;
                DescriptorCache write_cache;
                desc.at(0)->Expand(i, keys, out, provider, &write_cache);
                scripts += out.size();
            }
        }
        benchmark::DoNotOptimize(scripts);
    }
}

// 20000 queries: 10000 of the wallet's scripts, drawn at random, and 10000
// scripts of no manager, interleaved.
struct IsMineSet {
    testlib::TempDir dir;
    std::shared_ptr<CWallet> wallet;
    std::vector<CScript> queries;
    IsMineSet()
    {
        wallet = SetUpWallet(dir.path(), MasterKey());
        std::vector<CScript> owned;
        {
            LOCK(wallet->m_wallet_mutex);
            for (auto* spkm : wallet->CollectAllScriptPubKeyMans()) {
                for (const CScript& script : spkm->GetScriptPubKeys()) owned.push_back(script);
            }
        }
        FastRandomContext rng{/*fDeterministic=*/true};
        for (int i = 0; i < 10000; ++i) {
            queries.push_back(owned[rng.RandRange(owned.size())]);
            const uint256 hash{rng.Rand256()};
            queries.push_back(CScript() << OP_0 << std::vector<unsigned char>(hash.begin(), hash.end()));
        }
    }
};

void WALLET_ISMINE_20000(benchmark::State& state)
{
    IsMineSet set;
    if (!set.wallet) {
        state.SkipWithError("set-up failed");
        return;
    }
    LOCK(set.wallet->m_wallet_mutex);
    for (auto _ : state) {
        int mine{0};
        for (const CScript& script : set.queries) mine += set.wallet->IsMine(script);
        benchmark::DoNotOptimize(mine);
    }
}

void ref_WALLET_ISMINE_20000(benchmark::State& state)
{
    IsMineSet set;
    std::unordered_set<CScript, ScriptHasher> owned;
    {
        LOCK(set.wallet->m_wallet_mutex);
        for (auto* spkm : set.wallet->CollectAllScriptPubKeyMans()) {
            for (const CScript& script : spkm->GetScriptPubKeys()) owned.insert(script);
        }
    }
    for (auto _ : state) {
        int mine{0};
        for (const CScript& script : set.queries) mine += owned.count(script) > 0;
        benchmark::DoNotOptimize(mine);
    }
}

} // namespace

BENCHMARK(WALLET_SETUP_FROM_MASTER_KEY)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_SETUP_FROM_MASTER_KEY)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_ISMINE_20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_WALLET_ISMINE_20000)->Unit(benchmark::kMicrosecond);
