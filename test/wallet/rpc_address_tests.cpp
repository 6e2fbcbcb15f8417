// The address and pruned-funds commands in-process, where a database that
// refuses writes or an unknown block can be arranged: a failed write is a
// wallet error (-4) and hands out no address.
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/check.h>
#include <wallet/context.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/backup.h>
#include <wallet/wallet.h>

#include "mockdb.h"
#include <lib/signing.h>
#include "wallet_load_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using wallettest::MakeLoadWallet;

namespace {

// Calls wallet RPC handlers directly on a wallet whose database can refuse writes and commits. The
// fixture builds that wallet and registers it in a context, Call wraps parameters in a request for
// it, and ErrorOf turns a thrown JSON error into its code and message, or {0, ""} when nothing is
// thrown. Other exception types pass through ErrorOf. One test switches refusals on and off around
// the same commands, the other plants address book entries without going through a command.
std::pair<int, std::string> ErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const UniValue& e) {
        return {e["code"].get_int<int>(), e["message"].get_str()};
    }
    return {0, ""};
}

// The database is handed over to the wallet's loader, and m_db stays behind as a plain pointer for
// setting refusals. It may be used only while the wallet lives.
class RpcAddressFaultTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        SelectParams(ChainType::REGTEST);
        auto db{std::make_unique<MockableDatabase>()};
        // The pointer has to be taken before the move on the next line, which leaves db null.
        m_db = db.get();
        m_wallet = MakeLoadWallet("m", std::move(db));
        {
            LOCK(m_wallet->m_wallet_mutex);
            // The small target is in place before the descriptor managers are set up. All of this
            // runs before a test refuses anything, so the set-up's own writes go through.
            m_wallet->m_key_pool_target = 5;
            m_wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
            m_wallet->SetupDescriptorScriptPubKeyMans();
        }
        // Requests name the wallet by the URI /wallet/m, so it must be registered in the context
        // under the name "m".
        ASSERT_TRUE(AddWallet(m_context, m_wallet));
    }
    void TearDown() override
    {
        // This drops only the context's reference; m_wallet keeps the wallet alive until the
        // fixture itself is destroyed.
        LOCK(m_context.wallets_lock);
        m_context.wallets.clear();
    }

    // HandleRequest is called without the server around it, so errors reach the test as the
    // exceptions the handler threw, not as a JSON reply.
    UniValue Call(RPCHelpMan (*builder)(), UniValue params)
    {
        JSONRPCRequest request;
        request.context = &m_context;
        request.uri = "/wallet/m";
        request.params = std::move(params);
        return builder().HandleRequest(request);
    }

    static UniValue Params(std::initializer_list<UniValue> values)
    {
        UniValue params{UniValue::VType::Array};
        for (const UniValue& v : values) params.push_back(v);
        return params;
    }

    WalletContext m_context;
    MockableDatabase* m_db{nullptr};
    std::shared_ptr<CWallet> m_wallet;
};

TEST_F(RpcAddressFaultTest, RefusedWritesAreWalletErrors)
{
    // Whatever record a write would touch, the command answers -4 and the
    // address it drew is never returned.
    std::set<std::string> handed_out;
    // With no key prefix the refusal covers every key, so it does not matter which record a
    // command tries to write first.
    m_db->Refuse(MockCall::WRITE);
    for (int i = 0; i < 3; ++i) {
        const auto [code, message] = ErrorOf([&] { Call(&getnewaddress, Params({})); });
        EXPECT_EQ(code, RPC_ERR_WALLET) << message;
    }
    // This destination is made here, not drawn from the wallet. Labelling it still needs a record,
    // so the refusal makes the command fail.
    const CTxDestination foreign{WitnessV0KeyHash{uint160{}}};
    EXPECT_EQ(ErrorOf([&] { Call(&setlabel, Params({EncodeDestination(foreign), "x"})); }).first, RPC_ERR_WALLET);
    m_db->Allow(MockCall::WRITE);

    // Single writes work again here and only the commit fails. The refill asks for 50 keys, above
    // the target of 5 from SetUp, so there are new keys to store.
    m_db->Refuse(MockCall::TXN_COMMIT);
    EXPECT_EQ(ErrorOf([&] { Call(&keypoolrefill, Params({50})); }).first, RPC_ERR_WALLET);
    m_db->Allow(MockCall::TXN_COMMIT);

    // With writes allowed again, every address is new and its entry stored.
    for (int i = 0; i < 3; ++i) {
        const std::string address{Call(&getnewaddress, Params({"l"})).get_str()};
        // insert reports false in second for an address already in the set, so a repeated address
        // fails here.
        EXPECT_TRUE(handed_out.insert(address).second) << address;
        LOCK(m_wallet->m_wallet_mutex);
        const AddressBookEntry* entry{m_wallet->LookupAddressBookEntry(DecodeDestination(address))};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(*entry->m_label, "l");
    }
    // The two commands that failed above now succeed with the same arguments and return null.
    EXPECT_TRUE(Call(&setlabel, Params({EncodeDestination(foreign), "x"})).is_null());
    EXPECT_TRUE(Call(&keypoolrefill, Params({50})).is_null());
}

TEST_F(RpcAddressFaultTest, LabelsWhoseAddressTextsCoincideAreAnInternalError)
{
    // An unknown version-1 witness program of 32 bytes spells the taproot
    // address of the same bytes; a key without an address spells nothing.
    const std::vector<unsigned char> program(32, 0x42);
    // The same 32 bytes serve as taproot key and as witness program. The two destinations are
    // different variant types, so they become two address book entries with one text.
    XOnlyPubKey xonly{std::span<const unsigned char>{program}};
    struct Case {
        std::string label;
        std::vector<CTxDestination> dests;
        bool unique;
    };
    const auto pub = [](unsigned char b) {
        const std::vector<unsigned char> secret(32, b);
        CKey k;
        k.Set(secret.begin(), secret.end(), true);
        return k.GetPubKey();
    };
    const CPubKey key{pub(7)};
    // In "nokey" two different keys both give the empty text and so collide. In "apart" witness
    // version 2 changes the text, and the key hash has one of its own.
    const std::vector<Case> cases{
        {"twin", {WitnessV1Taproot{xonly}, WitnessUnknown{1, program}}, false},
        {"nokey", {PubKeyDestination{key}, PubKeyDestination{pub(8)}}, false},
        {"apart", {WitnessV1Taproot{xonly}, WitnessUnknown{2, program}, PKHash{key}}, true},
    };
    for (const Case& c : cases) {
        {
            LOCK(m_wallet->m_wallet_mutex);
            // Writing to the map directly creates missing entries. The taproot entry of "twin" is
            // relabelled by "apart", which does no harm because "twin" has been queried by then.
            for (const CTxDestination& dest : c.dests) m_wallet->m_address_book[dest].m_label = c.label;
        }
        if (c.unique) {
            EXPECT_EQ(Call(&getaddressesbylabel, Params({c.label})).size(), c.dests.size()) << c.label;
        } else {
            // The server turns the failed check into error -1 with its text.
            try {
                Call(&getaddressesbylabel, Params({c.label}));
                ADD_FAILURE() << c.label;
            } catch (const NonFatalCheckError& e) {
                EXPECT_NE(std::string{e.what()}.find("Internal bug detected: unique"), std::string::npos) << e.what();
            }
        }
    }
}

} // namespace
