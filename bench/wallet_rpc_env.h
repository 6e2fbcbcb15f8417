// A wallet context over a regtest node, with its own data and wallet
// directories, for the rows that go through the wallet's command table.
#ifndef VELTRIX_BENCH_WALLET_RPC_ENV_H
#define VELTRIX_BENCH_WALLET_RPC_ENV_H

#include <common/args.h>
#include <interfaces/chain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/fs.h>
#include <util/task_runner.h>
#include <validationinterface.h>
#include <wallet/context.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet.h>

#include <lib/tempdir.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "regtest_node.h"

namespace benchutil {

// Validation notifications delivered at once, on the notifying thread.
struct InlineRunner : util::TaskRunnerInterface {
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

// Times, on a thread of its own, how long taking a wallet's lock waits
// while it runs: the longest wait and the mean of the waits that found the
// lock held, which is how long the measured command holds it at a stretch.
class LockWaitProbe
{
public:
    void Start(wallet::CWallet& w)
    {
        m_stop = false;
        m_thread = std::thread{[this, &w] {
            while (!m_stop.load()) {
                const auto t0{std::chrono::steady_clock::now()};
                { LOCK(w.m_wallet_mutex); }
                const int64_t ns{
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()};
                // Waits shorter than this found the lock free.
                if (ns > 20000) {
                    m_total_ns += ns;
                    ++m_waits;
                    if (ns > m_longest_ns) m_longest_ns = ns;
                }
                std::this_thread::yield();
            }
        }};
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    ~LockWaitProbe() { Stop(); }
    double LongestMs() const { return static_cast<double>(m_longest_ns.load()) / 1e6; }
    double MeanMs() const
    {
        return m_waits ? static_cast<double>(m_total_ns.load()) / static_cast<double>(m_waits.load()) / 1e6 : 0.0;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_longest_ns{0}, m_total_ns{0}, m_waits{0};
    std::thread m_thread;
};

struct WalletRpcEnv {
    testlib::TempDir dir;
    ArgsManager args;
    // A loaded wallet offers its unconfirmed transactions to the mempool.
    benchnode::RegtestNode rn{/*with_mempool=*/true};
    std::unique_ptr<interfaces::Chain> chain;
    wallet::WalletContext context;
    fs::path wallet_dir;

    // The wallet files go to <wallet_dir>/w.
    explicit WalletRpcEnv(int keypool)
    {
        wallet_dir = dir.path() / "wallets";
        fs::create_directories(wallet_dir / "w");
        args.ForceSetArg("-datadir", fs::PathToUtf8(dir.path()));
        args.ForceSetArg("-walletdir", fs::PathToUtf8(wallet_dir));
        args.ForceSetArg("-unsafesqlitesync", "1");
        args.ForceSetArg("-keypool", std::to_string(keypool));
        rn.node.args = &args;
        rn.node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<InlineRunner>());
        chain = interfaces::MakeChain(rn.node);
        context.chain = chain.get();
        context.args = &args;
    }
    ~WalletRpcEnv()
    {
        wallet::UnloadAllWallets(context);
        chain.reset();
    }

    // A command of the table, as the server runs it; throws its error.
    UniValue Call(std::string_view method, const std::string& params)
    {
        for (const CRPCCommand& c : wallet::WalletRpcCommands()) {
            if (c.name != method) continue;
            JSONRPCRequest request;
            request.context = &context;
            request.params.read(params);
            UniValue result;
            c.actor(request, result, true);
            return result;
        }
        return {};
    }
};

} // namespace benchutil

#endif // VELTRIX_BENCH_WALLET_RPC_ENV_H
