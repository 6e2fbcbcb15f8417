// The wallet's address description over a table of destinations and what a
// provider knows of them, and "unlock all" of lockunspent through the command
// table on a database that refuses one erasure.
#include <addresstype.h>
#include <primitives/transaction.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <util/strencodings.h>
#include <wallet/addressdescriber.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet.h>

#include "mockdb.h"
#include "node_wallet_fixture.h"
#include "wallet_load_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// Checks two things: which fields the wallet's address describer returns for each kind of
// destination, and how lock commands behave when the database refuses a record. The describer test
// fills a signing provider with some keys and scripts and visits destinations with and without it.
// The lock tests put a wallet on a MockableDatabase, run commands found in the wallet's RPC table,
// then compare the locks in memory with the records left. LockKeyBytes links the two sides, since
// its bytes both select the record to refuse and find it afterwards.
CKey MakeKey(unsigned char fill, bool compressed = true)
{
    std::vector<unsigned char> secret(32, fill);
    CKey key;
    key.Set(std::span{secret}, compressed);
    return key;
}

// Keys come back in insertion order, so comparing them with a vector checks the order of the
// fields as well as their names.
std::vector<std::string> Keys(const UniValue& obj) { return obj.get_keys(); }

// The chain must be chosen before an address is encoded, because the address text depends on the
// chain parameters.
class AddressDescriberTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override { SelectParams(ChainType::REGTEST); }
};

TEST_F(AddressDescriberTest, FieldsByDestinationKind)
{
    const CPubKey comp{MakeKey(1).GetPubKey()};
    const CPubKey uncomp{MakeKey(2, false).GetPubKey()};
    // This key is never given to the provider, so its hash stands for one that the provider cannot
    // resolve.
    const CPubKey unknown{MakeKey(3).GetPubKey()};
    const CPubKey k4{MakeKey(4).GetPubKey()};
    ASSERT_EQ(uncomp.size(), 65u);

    FlatSigningProvider provider;
    for (const CPubKey& key : {comp, uncomp, k4}) provider.pubkeys.emplace(key.GetID(), key);
    const CScript p2wpkh{GetScriptForDestination(WitnessV0KeyHash{comp})};
    const CScript bare_pk{GetScriptForRawPubKey(comp)};
    const CScript multi{GetScriptForMultisig(2, {comp, uncomp, k4})};
    // Scripts are stored under their 20-byte script ID, the same hash that a P2SH destination
    // carries.
    for (const CScript& s : {p2wpkh, bare_pk, multi}) provider.scripts.emplace(CScriptID{s}, s);

    // Without a second argument the describer gets a null provider.
    const auto describe = [&](const CTxDestination& dest, const SigningProvider* p = nullptr) {
        return std::visit(WalletAddressDescriber{p}, dest);
    };

    // Key hashes: known compressed and uncompressed keys, and an unknown one.
    UniValue obj{describe(PKHash{comp}, &provider)};
    EXPECT_EQ(Keys(obj), (std::vector<std::string>{"pubkey", "iscompressed"}));
    EXPECT_EQ(obj["pubkey"].get_str(), HexStr(comp));
    // A compressed key has 33 bytes and so 66 hex digits; the uncompressed one below has 65 bytes
    // and 130 digits.
    EXPECT_EQ(obj["pubkey"].get_str().size(), 66u);
    EXPECT_TRUE(obj["iscompressed"].get_bool());
    obj = describe(PKHash{uncomp}, &provider);
    EXPECT_EQ(obj["pubkey"].get_str().size(), 130u);
    EXPECT_FALSE(obj["iscompressed"].get_bool());
    EXPECT_TRUE(describe(PKHash{unknown}, &provider).empty());
    obj = describe(WitnessV0KeyHash{comp}, &provider);
    // Unlike a P2PKH result, a witness key hash has no iscompressed field.
    EXPECT_EQ(Keys(obj), std::vector<std::string>{"pubkey"});
    EXPECT_TRUE(describe(WitnessV0KeyHash{unknown}, &provider).empty());

    // P2SH-P2WPKH: the embedded address's generic and wallet fields, the key copied out.
    obj = describe(ScriptHash{p2wpkh}, &provider);
    EXPECT_EQ(Keys(obj), (std::vector<std::string>{"script", "hex", "pubkey", "embedded"}));
    EXPECT_EQ(obj["script"].get_str(), "witness_v0_keyhash");
    EXPECT_EQ(obj["hex"].get_str(), HexStr(p2wpkh));
    EXPECT_EQ(obj["pubkey"].get_str(), HexStr(comp));
    const UniValue& embedded{obj["embedded"]};
    // The order shows how the object is put together: the generic address fields, then the
    // wallet's pubkey, then address and scriptPubKey.
    EXPECT_EQ(Keys(embedded), (std::vector<std::string>{"isscript", "iswitness", "witness_version",
                                                         "witness_program", "pubkey", "address", "scriptPubKey"}));
    EXPECT_EQ(embedded["address"].get_str(), EncodeDestination(WitnessV0KeyHash{comp}));
    EXPECT_EQ(embedded["scriptPubKey"].get_str(), HexStr(p2wpkh));

    // A bare public-key script has no address form and is not multisig.
    obj = describe(ScriptHash{bare_pk}, &provider);
    EXPECT_EQ(Keys(obj), (std::vector<std::string>{"script", "hex"}));
    EXPECT_EQ(obj["script"].get_str(), "pubkey");

    // P2WSH 2-of-3: the count and every key, no embedded object.
    obj = describe(WitnessV0ScriptHash{multi}, &provider);
    // A P2WSH program is the SHA256 of the script. RIPEMD160 of that program gives the 20-byte
    // script ID, so the script stored above can be found from it.
    EXPECT_EQ(Keys(obj), (std::vector<std::string>{"script", "hex", "sigsrequired", "pubkeys"}));
    EXPECT_EQ(obj["script"].get_str(), "multisig");
    EXPECT_EQ(obj["sigsrequired"].get_int<int>(), 2);
    ASSERT_EQ(obj["pubkeys"].size(), 3u);
    EXPECT_EQ(obj["pubkeys"][0].get_str(), HexStr(comp));
    EXPECT_EQ(obj["pubkeys"][1].get_str(), HexStr(uncomp));
    EXPECT_EQ(obj["pubkeys"][2].get_str(), HexStr(k4));
    // The same script behind P2SH is found by its 20-byte hash too.
    EXPECT_EQ(describe(ScriptHash{multi}, &provider)["sigsrequired"].get_int<int>(), 2);
    EXPECT_TRUE(describe(WitnessV0ScriptHash{bare_pk}, nullptr).empty());

    // Kinds without wallet fields, whatever the provider knows; a null provider knows nothing.
    const std::vector<CTxDestination> silent{CNoDestination{}, PubKeyDestination{comp},
                                             WitnessV1Taproot{XOnlyPubKey{comp}}, PayToAnchor{},
                                             WitnessUnknown{2, std::vector<unsigned char>(32, 7)}};
    // The provider does hold comp, yet the bare key destination made from it stays empty. The
    // index printed on failure tells which variant type broke the rule.
    for (const CTxDestination& dest : silent) EXPECT_TRUE(describe(dest, &provider).empty()) << dest.index();
    const std::vector<CTxDestination> known{PKHash{comp}, WitnessV0KeyHash{comp}, ScriptHash{p2wpkh},
                                            WitnessV0ScriptHash{multi}};
    // The same kinds of destination gave fields above with the provider, so the empty result comes
    // from its absence alone.
    for (const CTxDestination& dest : known) EXPECT_TRUE(describe(dest, nullptr).empty()) << dest.index();
}

// Outpoints made this way differ only in the first byte of the hash, so for equal n they sort by
// b. In the hex form, which prints the bytes in reverse, b is the last pair of digits.
COutPoint Out(unsigned char b, uint32_t n)
{
    uint256 hash;
    hash.data()[0] = b;
    return COutPoint{Txid::FromUint256(hash), n};
}

// Builds the database key of a lock record: a length byte, the 10 letters of "lockedutxo", the
// 32-byte hash and the 4-byte index, 47 bytes in all. It has to match what the wallet writes, or a
// refusal set with it would match nothing.
std::vector<std::byte> LockKeyBytes(const COutPoint& out)
{
    const std::string key{Ser(std::string{"lockedutxo"}, out.hash, out.n)};
    const auto b{Bytes(key)};
    return {b.begin(), b.end()};
}

class LockRpcTest : public NodeWalletTest
{
};

TEST_F(LockRpcTest, UnlockAllKeepsTheLocksWhoseRecordsStay)
{
    auto db{std::make_unique<MockableDatabase>()};
    MockableDatabase* mock{db.get()};
    // The wallet takes over the database here, so mock may be used only while the wallet lives.
    auto wallet{MakeLoadWallet("m", std::move(db), m_chain.get())};
    ASSERT_TRUE(AddWallet(m_context, wallet));
    {
        LOCK(wallet->m_wallet_mutex);
        // Locks 1 to 3 are persistent and each write a record. Lock 4 exists in memory only, so
        // unlocking it has no record to erase.
        for (unsigned char b : {1, 2, 3}) ASSERT_TRUE(wallet->LockOutput(Out(b, 0), true));
        ASSERT_TRUE(wallet->LockOutput(Out(4, 0), false));
    }
    // The second erasure (in outpoint order) fails.
    mock->Refuse(MockCall::ERASE, LockKeyBytes(Out(2, 0)));

    // Runs a command by looking it up in the table. A name that is not there runs nothing and
    // gives back a null result, so a misspelt name shows up only in the checks on the result.
    const auto run = [&](std::string_view name, UniValue params) {
        JSONRPCRequest request;
        request.context = &m_context;
        request.uri = "/wallet/m";
        request.params = std::move(params);
        UniValue result;
        for (const CRPCCommand& c : WalletRpcCommands()) {
            if (c.name == name) c.actor(request, result, true);
        }
        return result;
    };
    UniValue unlock_all{UniValue::VType::Array};
    // A single true with no list of outputs asks for every lock to be released.
    unlock_all.push_back(true);
    try {
        run("lockunspent", unlock_all);
        ADD_FAILURE() << "unlock all succeeded";
    } catch (const UniValue& e) {
        EXPECT_EQ(e["code"].get_int<int>(), RPC_ERR_WALLET);
        EXPECT_EQ(e["message"].get_str(), "Unlocking coins failed");
    }
    const UniValue listed{run("listlockunspent", UniValue{UniValue::VType::Array})};
    // Of the four locks only 2 is left. The failure did not stop the pass, since 3 comes after 2
    // and is gone as well, and so is the memory-only lock 4.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["txid"].get_str(), Out(2, 0).hash.GetHex());
    EXPECT_EQ(listed[0]["vout"].get_int<int>(), 0);
    // Memory and database agree: the one record left is the refused one.
    size_t lock_records{0};
    // A record counts as a lock when it has the same length as this key and the same first 11
    // bytes, 1 for the length and 10 for the name. Comparing sizes first keeps the 11-byte read
    // within shorter keys.
    const auto kept{LockKeyBytes(Out(2, 0))};
    for (const auto& [key, value] : mock->m_records) {
        // The type prefix: a length byte and "lockedutxo".
        if (key.size() == kept.size() && std::equal(key.begin(), key.begin() + 11, kept.begin())) ++lock_records;
    }
    EXPECT_EQ(lock_records, 1u);
    // The map is keyed by SerializeData, so the bytes are copied into that type for the lookup.
    EXPECT_TRUE(mock->m_records.contains(SerializeData(kept.begin(), kept.end())));

    mock->Allow(MockCall::ERASE);
    // Once the erasure is allowed, repeating the command releases the lock that stayed behind.
    // This works because the failed call kept it in memory.
    EXPECT_TRUE(run("lockunspent", unlock_all).get_bool());
    EXPECT_EQ(run("listlockunspent", UniValue{UniValue::VType::Array}).size(), 0u);
}

// Naming outputs one by one differs from "unlock all": when the database refuses a record, the
// command fails but the change in memory stays.
TEST_F(LockRpcTest, RefusedRecordFailsTheCallAfterTheMemoryChange)
{
    auto db{std::make_unique<MockableDatabase>()};
    MockableDatabase* mock{db.get()};
    auto wallet{MakeLoadWallet("m", std::move(db), m_chain.get())};
    ASSERT_TRUE(AddWallet(m_context, wallet));
    CMutableTransaction mtx;
    // The command below names outputs of a transaction that the wallet holds, so one with two
    // outputs is built. The other lock test calls LockOutput directly and can do with invented
    // outpoints.
    mtx.vin.emplace_back(Out(9, 0));
    mtx.vout.emplace_back(1000, CScript{} << OP_1);
    mtx.vout.emplace_back(2000, CScript{} << OP_1);
    const CTransactionRef tx{std::make_shared<const CTransaction>(std::move(mtx))};
    ASSERT_TRUE(wallet->AddToWallet(tx, TxStateInactive{}));
    // The hash is final only once the transaction is built, so the outpoints are taken from tx and
    // not from mtx, which has been moved from.
    const COutPoint first{tx->GetHash(), 0};
    const COutPoint second{tx->GetHash(), 1};

    // Returns the code and message of a thrown JSON error, or {0, ""} when the command succeeds,
    // so that both parts can be compared at once.
    const auto run = [&](UniValue params) -> std::pair<int, std::string> {
        JSONRPCRequest request;
        request.context = &m_context;
        request.uri = "/wallet/m";
        request.params = std::move(params);
        UniValue result;
        try {
            for (const CRPCCommand& c : WalletRpcCommands()) {
                if (c.name == "lockunspent") c.actor(request, result, true);
            }
        } catch (const UniValue& e) {
            return {e["code"].get_int<int>(), e["message"].get_str()};
        }
        return {0, ""};
    };
    // The list keeps the order of its arguments. The refused write case relies on it, because
    // first must be handled before second fails.
    const auto outputs = [&](std::initializer_list<COutPoint> outs) {
        UniValue list{UniValue::VType::Array};
        for (const COutPoint& out : outs) {
            UniValue o{UniValue::VType::Object};
            o.push_kv("txid", out.hash.GetHex());
            o.push_kv("vout", static_cast<int>(out.n));
            list.push_back(std::move(o));
        }
        return list;
    };
    // The parameters are positional: the unlock flag, the outputs, then whether the lock is
    // persistent.
    const auto params = [](bool unlock, UniValue list, bool persistent) {
        UniValue p{UniValue::VType::Array};
        p.push_back(unlock);
        p.push_back(std::move(list));
        p.push_back(persistent);
        return p;
    };

    // The second record cannot be written: the first stays locked and
    // persisted, the second is locked in memory, and the call fails.
    mock->Refuse(MockCall::WRITE, LockKeyBytes(second));
    EXPECT_EQ(run(params(false, outputs({first, second}), true)),
              (std::pair<int, std::string>{RPC_ERR_WALLET, "Locking coin failed"}));
    {
        LOCK(wallet->m_wallet_mutex);
        // The mapped value is the persistent flag. It is true for second too, although its record
        // was refused, so here memory claims more than the database holds.
        EXPECT_EQ(wallet->m_locked_outputs, (std::map<COutPoint, bool>{{first, true}, {second, true}}));
    }
    // Lifted so that the next case meets the refused erasure alone.
    mock->Allow(MockCall::WRITE);

    // The first record cannot be erased: it leaves memory all the same.
    mock->Refuse(MockCall::ERASE, LockKeyBytes(first));
    // The persistent argument is false, yet a record is still erased: the lock on first was made
    // persistent by the call above, and that is what brings the refusal into play.
    EXPECT_EQ(run(params(true, outputs({first}), false)),
              (std::pair<int, std::string>{RPC_ERR_WALLET, "Unlocking coin failed"}));
    {
        LOCK(wallet->m_wallet_mutex);
        EXPECT_FALSE(wallet->IsOutputLocked(first));
        EXPECT_TRUE(wallet->IsOutputLocked(second));
    }
    const auto kept{LockKeyBytes(first)};
    // The record outlives the lock in memory. In the "unlock all" test the refused record kept its
    // lock, so the two paths must not be taken as alike.
    EXPECT_TRUE(mock->m_records.contains(SerializeData(kept.begin(), kept.end())));
}

} // namespace
