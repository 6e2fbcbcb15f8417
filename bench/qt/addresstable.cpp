// The address table of a real wallet with 20000 sending entries, loaded as
// the wallet model loads it; ref_AddressTableLoad20000 is the wallet's
// listing with one sort by address text, which the load cannot avoid (target
// at most 1.3 times). And one balance-poll tick over 50 wallet models with
// an unchanged tip; ref_PollTick50 is 50 comparisons of 256-bit hashes
// (target at most 5 times): the tick must not touch the wallets.
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/veltrix.h>
#include <qt/walletmodel.h>
#include <util/translation.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <QApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns the models a row works on. They are built on the node of the running application, while the
// wallets themselves belong to that node and are found again by name when a later Fixture is made.
// client is declared first, so it is destroyed after the wallet models that were given a reference
// to it.
struct Fixture {
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<WalletModel> book;
    std::vector<std::unique_ptr<WalletModel>> polled;

    Fixture()
    {
        // The cast gives null unless the running application is a VeltrixApplication, and the next
        // line dereferences it, so these rows need that application to exist first.
        auto* app{qobject_cast<VeltrixApplication*>(qApp)};
        interfaces::Node& node{app->node()};
        client = std::make_unique<ClientModel>(node, app->getOptionsModel());
        std::unique_ptr<interfaces::Wallet> wallet{Find(node, "book20k")};
        if (!wallet) wallet = Fill(node);
        book = std::make_unique<WalletModel>(std::move(wallet), *client, app->getPlatformStyle());
        std::vector<bilingual_str> warnings;
        // The handle createWallet returns is used just as a success check and dropped; the loop
        // below asks the node for a handle per model.
        if (!Find(node, "polled") &&
            !node.walletLoader().createWallet("polled", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)) {
            std::abort();
        }
        // Fifty models over one wallet, each owning its own handle.
        for (int i{0}; i < 50; ++i) {
            polled.push_back(std::make_unique<WalletModel>(Find(node, "polled"), *client, app->getPlatformStyle()));
        }
        // One update and one poll per model outside the timing, so the timed ticks start from
        // models that have already polled once.
        for (auto& m : polled) {
            m->updateTransaction();
            m->pollBalanceChanged();
        }
    }
    // The wallet models go before client is stopped, since they were built on it; client itself is
    // freed after this body, as a member.
    ~Fixture()
    {
        polled.clear();
        book.reset();
        client->stop();
    }

    static std::unique_ptr<interfaces::Wallet> Find(interfaces::Node& node, const std::string& name)
    {
        for (auto& handle : node.walletLoader().getWallets()) {
            // Moves the matching handle out of the list, so the caller owns it. When no name
            // matches the result is null, which the constructor takes as the cue to create the
            // wallet.
            if (handle->getWalletName() == name) return std::move(handle);
        }
        return nullptr;
    }

    static std::unique_ptr<interfaces::Wallet> Fill(interfaces::Node& node)
    {
        std::vector<bilingual_str> warnings;
        auto wallet{node.walletLoader().createWallet("book20k", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        if (!wallet) std::abort();
        for (uint32_t i{0}; i < 20000; ++i) {
            uint160 hash;
            // Spreads i over the first four bytes, lowest first, so that no two entries share an
            // address: i = 300 gives 0x2c, 0x01, 0, 0.
            for (int b{0}; b < 4; ++b) hash.data()[b] = static_cast<unsigned char>(i >> (8 * b));
            hash.data()[19] = 0x5a;
            if (!(*wallet)->setAddressBook(PKHash{hash}, "contact " + std::to_string(i), wallet::AddressPurpose::SEND)) {
                std::abort();
            }
        }
        return std::move(*wallet);
    }
};

// The Setup and Teardown callbacks receive nothing but the state, so the fixture reaches the rows
// through this global.
std::unique_ptr<Fixture> g_fixture;

void SetUp(const benchmark::State&) { g_fixture = std::make_unique<Fixture>(); }
// Before the node shuts down, which waits for every wallet handle.
void TearDown(const benchmark::State&) { g_fixture.reset(); }

// Valid only between SetUp and TearDown; outside them the pointer is null.
Fixture& Get() { return *g_fixture; }

void AddressTableLoad20000(benchmark::State& state)
{
    Fixture& f{Get()};
    for (auto _ : state) {
        // The table is built and destroyed in each pass, so loading the entries is timed, and so
        // is freeing them.
        AddressTableModel table{f.book.get()};
        benchmark::DoNotOptimize(table.rowCount());
    }
}

void ref_AddressTableLoad20000(benchmark::State& state)
{
    Fixture& f{Get()};
    for (auto _ : state) {
        // Fetching the entries from the wallet is inside the timing, as the model's load has to
        // get them too.
        std::vector<interfaces::WalletAddress> entries{f.book->wallet().getAddresses()};
        std::vector<std::pair<std::string, size_t>> keys;
        keys.reserve(entries.size());
        // Each address is encoded once, ahead of the sort, instead of in the comparison. The index
        // leads from a sorted text back to its entry.
        for (size_t i{0}; i < entries.size(); ++i) keys.emplace_back(EncodeDestination(entries[i].dest), i);
        std::sort(keys.begin(), keys.end());
        benchmark::DoNotOptimize(keys.data());
    }
}

void PollTick50(benchmark::State& state)
{
    Fixture& f{Get()};
    for (auto _ : state) {
        for (auto& m : f.polled) m->pollBalanceChanged();
    }
}

void ref_PollTick50(benchmark::State& state)
{
    Fixture& f{Get()};
    // All the hashes equal tip, so a comparison can't stop early at a differing byte, and same
    // ends at 50.
    std::vector<uint256> cached(50, f.client->getBestBlockHash());
    const uint256 tip{f.client->getBestBlockHash()};
    for (auto _ : state) {
        int same{0};
        for (const uint256& h : cached) {
            // Makes the compiler treat h as used in each step, so it can't work out the sum once
            // and skip the comparisons.
            benchmark::DoNotOptimize(h);
            same += h == tip;
        }
        benchmark::DoNotOptimize(same);
    }
}

// Each row calls Get(), the ref_ ones included, so none can be registered without Setup and
// Teardown.
BENCHMARK(AddressTableLoad20000)->Unit(benchmark::kMillisecond)->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(ref_AddressTableLoad20000)->Unit(benchmark::kMillisecond)->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(PollTick50)->Unit(benchmark::kMicrosecond)->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(ref_PollTick50)->Unit(benchmark::kMicrosecond)->Setup(SetUp)->Teardown(TearDown);

} // namespace
