// importdescriptors of one ranged wpkh descriptor (keys 0 to 999) with
// timestamp 0 into a fresh watch-only wallet, over a regtest chain of 100
// blocks to mature its coinbases and then 1000 blocks of 20 transactions.
// One transaction of each block pays the next key of account/0/*: the _PAID
// row imports that chain and finds 1000 payments, the plain row imports
// account/1/*, which nothing pays. ref_ derives the same 1000 keys with bare
// libsecp256k1 (HMAC-SHA512, then the tweak added to the parent point) and
// reads and decodes the same blocks through the chain adapter.
//
// WALLET_LOCK_HOLD_IMPORT reports, as counters, how long another thread
// waited for the wallet lock while the import ran: the longest wait and the
// mean, which is how long the command holds the lock at a stretch.
#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <hash.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <sync.h>
#include <util/time.h>
#include <validation.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench_globals.h"
#include "bench_skip.h"
#include "scan_chain.h"
#include "wallet_bench.h"
#include "wallet_rpc_env.h"

namespace {

using namespace wallet;

constexpr int MATURITY_BLOCKS{100};
constexpr int TX_BLOCKS{1000};
constexpr int TXS_PER_BLOCK{20};
constexpr int KEYS{1000};

struct Env : benchutil::WalletRpcEnv {
    CExtPubKey account; // m/84h/1h/0h; the descriptor derives account/0/*
    std::vector<CScript> scripts;
    std::vector<CTransactionRef> coinbases;
    std::string import_paid;
    std::string import_unpaid;
    int wallets{0};

    // The clock the chain was mined under; each row runs on it.
    int64_t end_time{0};

    Env() : WalletRpcEnv(/*keypool=*/1)
    {
        // The rescan asks the node whether it is shutting down.
        rn.node.shutdown_signal = &rn.interrupt;
        CExtKey key{benchutil::WalletMasterKey()};
        for (const uint32_t step : {84u | 0x80000000u, 1u | 0x80000000u, 0x80000000u}) {
            CExtKey child;
            if (!key.Derive(child, step)) std::abort();
            key = child;
        }
        account = key.Neuter();
        CExtPubKey external;
        if (!account.Derive(external, 0)) std::abort();
        for (int i = 0; i < KEYS; ++i) {
            CExtPubKey child;
            if (!external.Derive(child, i)) std::abort();
            scripts.push_back(CScript() << OP_0 << std::span<const unsigned char>{uint160{child.pubkey.GetID()}});
        }
        const auto request = [&](int chain) {
            std::string desc{"wpkh(" + EncodeExtPubKey(account) + "/" + std::to_string(chain) + "/*)"};
            desc += "#" + GetDescriptorChecksum(desc);
            return "[[{\"desc\":\"" + desc + "\",\"timestamp\":0,\"range\":[0," + std::to_string(KEYS - 1) + "]}]]";
        };
        import_paid = request(0);
        import_unpaid = request(1);

        end_time = benchutil::ScanChainEndTime(*rn.params, MATURITY_BLOCKS + TX_BLOCKS);
        SetMockTime(end_time);
        for (int h = 1; h <= MATURITY_BLOCKS + TX_BLOCKS; ++h) Mine(h);
    }

    void Mine(int height)
    {
        std::vector<CTransactionRef> txs;
        if (height > MATURITY_BLOCKS) {
            const CTransactionRef& spent{coinbases.at(height - MATURITY_BLOCKS - 1)};
            for (int i = 0; i < TXS_PER_BLOCK; ++i) {
                CMutableTransaction tx;
                tx.vin.emplace_back(COutPoint{spent->GetHash(), static_cast<uint32_t>(i)});
                const CAmount value{spent->vout[i].nValue - 1000};
                if (i == 0) {
                    tx.vout.emplace_back(value, scripts[(height - MATURITY_BLOCKS - 1) % KEYS]);
                } else {
                    const uint160 foreign{Hash160(std::vector<unsigned char>{static_cast<unsigned char>(i),
                                                                             static_cast<unsigned char>(height),
                                                                             static_cast<unsigned char>(height >> 8)})};
                    tx.vout.emplace_back(value, CScript() << OP_0 << std::span<const unsigned char>{foreign});
                }
                txs.push_back(std::make_shared<const CTransaction>(tx));
            }
        }
        coinbases.push_back(benchutil::MineOnTip(*rn.node.chainman, height,
                                                 std::vector<CScript>(TXS_PER_BLOCK, CScript() << OP_1), txs));
    }

    // A blank watch-only wallet at the chain's tip.
    std::shared_ptr<CWallet> NewWallet(std::string& name)
    {
        name = "w" + std::to_string(wallets++);
        Call("createwallet", "[\"" + name + "\",true,true]");
        return FindLoadedWallet(context, name);
    }
    void DropWallet(const std::string& name)
    {
        Call("unloadwallet", "[\"" + name + "\"]");
        std::error_code ec;
        fs::remove_all(wallet_dir / fs::PathFromUtf8(name), ec);
    }
    // The import, checked: the wallet found one payment per block, or none.
    bool Import(CWallet& w, bool paid)
    {
        const UniValue v{Call("importdescriptors", paid ? import_paid : import_unpaid)};
        return v.size() == 1 && v[0].find_value("success").is_true() &&
               WITH_LOCK(w.m_wallet_mutex, return w.mapWallet.size()) == (paid ? static_cast<size_t>(TX_BLOCKS) : 0);
    }
};

Env& TheEnv()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static Env env;
    return env;
}

void ImportRow(benchmark::State& state, bool paid)
{
    Env& env{TheEnv()};
    const benchutil::MockTimeScope clock{env.end_time};
    for (auto _ : state) {
        state.PauseTiming();
        std::string name;
        auto w{env.NewWallet(name)};
        state.ResumeTiming();
        const bool ok{w && env.Import(*w, paid)};
        state.PauseTiming();
        w.reset();
        env.DropWallet(name);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("import failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * KEYS);
}

void WALLET_IMPORTDESCRIPTORS_1000_KEYS(benchmark::State& state) { ImportRow(state, false); }
void WALLET_IMPORTDESCRIPTORS_1000_KEYS_PAID(benchmark::State& state) { ImportRow(state, true); }

void ref_WALLET_IMPORTDESCRIPTORS_1000_KEYS(benchmark::State& state)
{
    Env& env{TheEnv()};
    const benchutil::MockTimeScope clock{env.end_time};
    for (auto _ : state) {
        // account/1, then its children 0 to 999.
        const auto child_tweak = [](const ChainCode& cc, const unsigned char (&parent)[33], uint32_t index,
                                    unsigned char (&il)[64]) {
            unsigned char be[4];
            WriteBE32(be, index);
            CHMAC_SHA512{cc.begin(), cc.size()}.Write(parent, 33).Write(be, 4).Finalize(il);
        };
        unsigned char account_key[33];
        std::copy(env.account.pubkey.begin(), env.account.pubkey.end(), account_key);
        unsigned char il[64];
        child_tweak(env.account.chaincode, account_key, 1, il);
        secp256k1_pubkey point;
        bool ok{secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, account_key, 33) &&
                secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &point, il)};
        unsigned char external_key[33];
        size_t len{33};
        secp256k1_ec_pubkey_serialize(secp256k1_context_static, external_key, &len, &point, SECP256K1_EC_COMPRESSED);
        ChainCode external_cc;
        std::copy(il + 32, il + 64, external_cc.begin());
        secp256k1_pubkey external_point{point};
        for (int i = 0; i < KEYS && ok; ++i) {
            child_tweak(external_cc, external_key, static_cast<uint32_t>(i), il);
            secp256k1_pubkey child{external_point};
            ok = secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &child, il);
            unsigned char out[33];
            len = 33;
            secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &len, &child, SECP256K1_EC_COMPRESSED);
            CScript script{CScript() << OP_0 << std::span<const unsigned char>{Hash160(out)}};
            benchmark::DoNotOptimize(script);
        }
        const int blocks{benchutil::ReadChainBlocks(*env.chain, MATURITY_BLOCKS + TX_BLOCKS + 1)};
        if (!ok || blocks != MATURITY_BLOCKS + TX_BLOCKS + 1) {
            state.SkipWithError("reference derivation failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * KEYS);
}

void WALLET_LOCK_HOLD_IMPORT(benchmark::State& state)
{
    Env& env{TheEnv()};
    const benchutil::MockTimeScope clock{env.end_time};
    benchutil::LockWaitProbe probe;
    for (auto _ : state) {
        state.PauseTiming();
        std::string name;
        auto w{env.NewWallet(name)};
        // Inside the loop already: a second loop over the state would abort.
        if (!w) {
            state.SkipWithError("set-up failed");
            break;
        }
        probe.Start(*w);
        state.ResumeTiming();
        const bool ok{env.Import(*w, /*paid=*/true)};
        state.PauseTiming();
        probe.Stop();
        w.reset();
        env.DropWallet(name);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("import failed");
            break;
        }
    }
    state.counters["longest_wait_ms"] = probe.LongestMs();
    state.counters["mean_wait_ms"] = probe.MeanMs();
}

} // namespace

BENCHMARK(WALLET_IMPORTDESCRIPTORS_1000_KEYS)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_IMPORTDESCRIPTORS_1000_KEYS_PAID)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_IMPORTDESCRIPTORS_1000_KEYS)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_LOCK_HOLD_IMPORT)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
