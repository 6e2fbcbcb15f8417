// sendall of a wallet of 1000 confirmed P2WPKH outputs (built, signed, not
// committed) and walletcreatefundedpsbt over a wallet of 3000, through the
// wallet's command table, on a chain double that knows every block. The
// ref_ rows: signing and verifying the sweep's 1000 signature hashes with a
// key, and the funding step plus the unsigned PSBT fill called directly.
// WALLET_SENDALL_SIZE_1000 is the sizing step of the sweep alone.
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <lib/tempdir.h>
#include <psbt.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/interpreter.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/rpc/wallet.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_skip.h"
#include "known_blocks_chain.h"
#include "wallet_bench.h"

namespace {

using namespace wallet;

// Times wallet spending commands on coins that are put straight into the wallet, with no node and
// no mined blocks. Two environments of different size are each built once, on first use, and kept
// for the whole run. Nothing timed here commits a transaction or locks a coin, so every iteration
// starts from the same set of coins. Set-up failures are recorded in ok rather than thrown, and a
// row must check it before its loop. The reference rows work on the same environments, so both
// sides of a comparison see the same number of inputs.
constexpr int SCRIPTS{100};
constexpr int TIP_HEIGHT{1000};

// Every block is in the active chain and the wallet is always caught up.
class SendChain : public benchutil::KnownBlocksChain
{
public:
    void waitForNotificationsIfTipChanged(const uint256&) override {}
    // No node coins: every input is the wallet's.
    void findCoins(std::map<COutPoint, Coin>&) override {}
};

// The directory and the chain are declared before the wallet, so they outlive it: the wallet has
// its files in the one and a plain pointer to the other.
struct SendEnv {
    testlib::TempDir dir;
    std::unique_ptr<interfaces::Chain> chain{std::make_unique<SendChain>()};
    WalletContext context;
    std::shared_ptr<CWallet> w;
    std::string foreign;
    bool ok{false};

    // Any early return leaves ok false, and the rows then skip themselves.
    explicit SendEnv(int coins)
    {
        w = benchutil::SetUpBenchWallet(dir.path(), benchutil::WalletMasterKey(), SCRIPTS, chain.get());
        if (!w) return;
        std::vector<CScript> scripts;
        {
            LOCK(w->m_wallet_mutex);
            auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(w->FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
            if (!spkm) return;
            // The descriptor is copied under its own lock and expanded from its cache, which needs
            // no private key. SCRIPTS is also the key pool the wallet was set up with, so indexes
            // 0 to 99 are already derived.
            const WalletDescriptor desc{WITH_LOCK(spkm->m_desc_mutex, return spkm->GetWalletDescriptor())};
            for (int i = 0; i < SCRIPTS; ++i) {
                std::vector<CScript> out;
                FlatSigningProvider keys;
                if (!desc.descriptor->ExpandFromCache(i, desc.cache, out, keys)) return;
                scripts.push_back(out.at(0));
            }
            // The second byte of this hash is 0 while that of each coin's block below is 0xce, so
            // the tip never equals one of them.
            uint256 tip;
            tip.data()[0] = 0xbb;
            w->UpdateLastBlockProcessedInMemory(tip, TIP_HEIGHT);
        }
        for (int i = 0; i < coins; ++i) {
            // Hash and height both follow from i % 200, so coins 5 and 205 share one block at
            // height 6. Heights run from 1 to 200 under a tip of 1000, which gives every coin
            // between 801 and 1000 confirmations.
            uint256 block;
            block.data()[0] = static_cast<unsigned char>(i % 200);
            block.data()[1] = 0xce;
            // The amount grows with i, so transactions paying the same script still get different
            // ids. With 1000 coins each script is paid 10 times, with 3000 coins 30 times.
            const CTransactionRef tx{benchutil::MadeUpPayment(i, 0x5e, 100000 + i, scripts[i % SCRIPTS])};
            if (!w->AddToWallet(tx, TxStateConfirmed{block, 1 + i % 200, 1})) return;
        }
        context.chain = chain.get();
        // The commands look wallets up in the context, so the wallet has to be registered there
        // before the first Call.
        if (!AddWallet(context, w)) return;
        foreign = EncodeDestination(WitnessV0KeyHash{uint160{}});
        // Each payment must have become exactly one owned output; a lost or merged one would
        // change the size of the measured work.
        ok = WITH_LOCK(w->m_wallet_mutex, return w->m_owned_outputs.size()) == static_cast<size_t>(coins);
    }
    ~SendEnv()
    {
        // The context shares ownership of the wallet, so it is taken out there before the members
        // are destroyed.
        if (w) RemoveWalletNoWarnings(context, w, std::nullopt);
    }

    // Runs a command by name with params as the JSON text of its positional arguments. Errors
    // thrown by the command pass through to the caller, and a name not in the table gives a null
    // value.
    UniValue Call(std::string_view method, const std::string& params)
    {
        for (const CRPCCommand& c : WalletRpcCommands()) {
            if (c.name != method) continue;
            JSONRPCRequest request;
            request.context = &context;
            // The /wallet/ path selects the wallet the command acts on.
            request.uri = "/wallet/bench";
            request.params.read(params);
            UniValue result;
            c.actor(request, result, true);
            return result;
        }
        return {};
    }
};

SendEnv& Sweep()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    // The chain must be selected before this runs, since the constructor encodes the foreign
    // address with the current chain's prefix and the rows decode it again later.
    static SendEnv env{1000};
    return env;
}

SendEnv& Funding()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static SendEnv env{3000};
    return env;
}

// The fourth argument is the fee rate, 2 sat/vB; the two nulls before it leave the confirmation
// target and estimate mode unset. With add_to_wallet false the coins stay unspent for the next
// iteration.
std::string SweepParams(const SendEnv& env)
{
    return "[[\"" + env.foreign + "\"],null,null,2,{\"add_to_wallet\":false,\"locktime\":0}]";
}

// The coins hold 100,499,500 satoshis together. At about 68 vbytes for a P2WPKH input, 1000 of
// them cost roughly 136,000 satoshis in fees.
void WALLET_SENDALL_1000(benchmark::State& state)
{
    SendEnv& env{Sweep()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    const std::string params{SweepParams(env)};
    for (auto _ : state) {
        const UniValue v{env.Call("sendall", params)};
        if (!v["complete"].get_bool()) std::abort();
        benchmark::DoNotOptimize(v);
    }
}

// The sweep's transaction, unsigned, as sendall builds it before sizing.
CMutableTransaction SweepSkeleton(SendEnv& env)
{
    CMutableTransaction mtx;
    LOCK(env.w->m_wallet_mutex);
    for (const auto& [outpoint, owned] : env.w->m_owned_outputs) mtx.vin.emplace_back(outpoint, CScript{}, 0xfffffffd);
    // The amount can stay 0 because it takes 8 bytes whatever its value, so the size is not
    // affected.
    mtx.vout.emplace_back(0, GetScriptForDestination(DecodeDestination(env.foreign)));
    return mtx;
}

void WALLET_SENDALL_SIZE_1000(benchmark::State& state)
{
    SendEnv& env{Sweep()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    const CTransaction tx{SweepSkeleton(env)};
    for (auto _ : state) {
        // The estimate reads wallet state and needs the lock held; taking it here makes it part of
        // the measured time.
        LOCK(env.w->m_wallet_mutex);
        const TxSize size{EstimateSignedTxSize(tx, *env.w)};
        // A negative size is how the estimate reports an input it cannot size.
        if (size.vsize < 0) std::abort();
        benchmark::DoNotOptimize(size);
    }
}

void ref_WALLET_SENDALL_1000(benchmark::State& state)
{
    SendEnv& env{Sweep()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    const CMutableTransaction mtx{SweepSkeleton(env)};
    std::vector<unsigned char> secret(32, 7);
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    // The signature hash of a P2WPKH input uses the matching P2PKH script as its script code,
    // while the spent output carries the witness program.
    const CScript code{GetScriptForDestination(PKHash(key.GetPubKey()))};
    std::vector<CTxOut> spent(mtx.vin.size(), CTxOut{100000, GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()})});
    PrecomputedTransactionData txdata;
    // The last argument forces the shared hashes to be computed. The inputs have no witness yet,
    // and without it they would not be seen as segwit spends.
    txdata.Init(mtx, std::move(spent), true);
    std::vector<uint256> hashes;
    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        // Hashing is finished before the loop, so only signing and verifying are timed, 1000 of
        // each per iteration.
        hashes.push_back(SignatureHash(code, mtx, i, SIGHASH_ALL, 100000, SigVersion::WITNESS_V0, &txdata));
    }
    const CPubKey pub{key.GetPubKey()};
    for (auto _ : state) {
        for (const uint256& h : hashes) {
            std::vector<unsigned char> sig;
            if (!key.Sign(h, sig) || !pub.Verify(h, sig)) std::abort();
            benchmark::DoNotOptimize(sig);
        }
    }
}

void WALLET_CREATEFUNDEDPSBT_3000(benchmark::State& state)
{
    SendEnv& env{Funding()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    // 0.5 BTC is 50,000,000 satoshis and the coins hold 100,000 to 102,999 each, so the selection
    // has to gather at least 486 of the 3000 even before fees.
    const std::string params{"[[],{\"" + env.foreign + "\":0.5},0,{\"fee_rate\":2}]"};
    for (auto _ : state) {
        const UniValue v{env.Call("walletcreatefundedpsbt", params)};
        benchmark::DoNotOptimize(v);
    }
}

void ref_WALLET_CREATEFUNDEDPSBT_3000(benchmark::State& state)
{
    SendEnv& env{Funding()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    const std::vector<CRecipient> recipients{{DecodeDestination(env.foreign), 50000000, false}};
    for (auto _ : state) {
        CCoinControl cc;
        // The rate is per 1000 vbytes, so 2000 equals the 2 sat/vB that the command row passes;
        // the recipient's 50000000 likewise equals its 0.5.
        cc.m_fee_rate = CFeeRate{2000};
        cc.m_override_fee_rate = true;
        cc.m_replaceable = true;
        auto funded{FundTransactionWithCoinControl(*env.w, CMutableTransaction{}, recipients, std::nullopt,
                                                   /*lock_unspents=*/false, cc)};
        if (!funded) std::abort();
        PartiallySignedTransaction psbt{CMutableTransaction{*funded->tx}};
        bool complete{true};
        // FillPSBT returns an error when it fails and nothing when it succeeds, so a set result
        // aborts. With sign false it only adds coin and key path data, and complete is not
        // checked.
        if (env.w->FillPSBT(psbt, complete, std::nullopt, /*sign=*/false, /*bip32derivs=*/true, nullptr, true)) {
            std::abort();
        }
        benchmark::DoNotOptimize(psbt);
    }
}

} // namespace

BENCHMARK(WALLET_SENDALL_1000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_SENDALL_1000)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_SENDALL_SIZE_1000)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_CREATEFUNDEDPSBT_3000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_CREATEFUNDEDPSBT_3000)->Unit(benchmark::kMillisecond);
