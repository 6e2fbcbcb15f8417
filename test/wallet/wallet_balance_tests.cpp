// What the wallet's transactions are worth to it, over a regtest node and
// over in-memory wallets with crafted records: credits and change with their
// range checks and caches, trust, the balance, GetAmounts, address
// groupings and balances, change addresses and the key pools, and the
// wallet interface's amount and balance answers.
#include "wallet_rig.h"

#include "mockdb.h"

#include <consensus/amount.h>
#include <key.h>
#include <wallet/interfaces.h>
#include <wallet/receive.h>

#include <lib/logcapture.h>

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallettest;

namespace {

// The tag goes into the first byte of storage and the other 31 stay zero, so different tags give
// different values. The tests use these as transaction ids, block hashes, manager ids and script
// hashes; the tag has to be unique only among values of the same kind within one test.
uint256 U(uint8_t tag)
{
    uint256 h;
    *h.begin() = tag;
    return h;
}

// A standard script no wallet here owns.
const CScript kForeign{GetScriptForDestination(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x77)}})};

// Nothing is signed here: the inputs have empty scripts and no witness. That is enough for records
// put straight into a wallet with AddToWallet, while transactions meant for the node's mempool
// come from Spend instead. Either list may be empty, which one test uses to get a transaction
// without inputs.
CTransactionRef MakeTx(const std::vector<COutPoint>& ins, const std::vector<CTxOut>& outs)
{
    CMutableTransaction mtx;
    for (const COutPoint& in : ins) mtx.vin.emplace_back(in);
    mtx.vout = outs;
    return std::make_shared<const CTransaction>(std::move(mtx));
}

// A payment from outside: spends a made-up outpoint.
CTransactionRef Incoming(uint8_t tag, const std::vector<CTxOut>& outs)
{
    // The tag decides the spent outpoint and so the transaction id: two payments with the same
    // outputs stay distinct as long as their tags differ. No wallet knows the outpoint's
    // transaction, so the input counts as foreign.
    return MakeTx({COutPoint{Txid::FromUint256(U(tag)), 0}}, outs);
}

// The whole message has to match, not just a part. An exception that is not a std::runtime_error
// is not caught here and fails the test through the framework.
void ExpectThrows(const std::function<void()>& fn, const std::string& text)
{
    try {
        fn();
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), text);
    }
}

// A key manager that owns the scripts it is told to, reports them through
// the storage as a real one does on top-up, and answers as set.
class FakeSpkm : public ScriptPubKeyMan
{
public:
    FakeSpkm(WalletStorage& storage, uint8_t tag) : ScriptPubKeyMan{storage}, m_id{U(tag)} {}
    bool IsMine(const CScript& script) const override { return m_owned.contains(script); }
    // Ownership is recorded before the storage is told, so IsMine already answers true when the
    // callback runs. Clearing the pending set afterwards makes a second call report an empty set.
    // The return value is whatever the test chose: with m_top_up_ok false the pending scripts are
    // still taken over, which lets a test tell a failing answer from a call that never happened.
    bool TopUp(unsigned int) override
    {
        ++m_top_ups;
        for (const CScript& script : m_pending) m_owned.insert(script);
        m_storage.TopUpCallback(m_pending, this);
        m_pending.clear();
        return m_top_up_ok;
    }
    bool IsHDEnabled() const override { return m_hd; }
    uint256 GetID() const override { return m_id; }
    // Takes effect at once, unlike a script placed in m_pending, which is not owned until the next
    // TopUp.
    void Own(const CScript& script)
    {
        m_owned.insert(script);
        m_storage.TopUpCallback({script}, this);
    }

    uint256 m_id;
    std::set<CScript> m_owned;
    // Scripts the manager will own after the next TopUp; until then IsMine answers false for them.
    std::set<CScript> m_pending;
    bool m_top_up_ok{true};
    bool m_hd{true};
    // Counts calls to TopUp whatever they return, so a test can prove that a failing manager did
    // not stop the others from being asked.
    int m_top_ups{0};
};

// Order matters: the same entries in another sequence do not match, so the expected lists follow
// the order of the transaction's outputs.
bool SameEntries(const std::vector<OutputEntry>& got, const std::vector<OutputEntry>& want)
{
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].destination != want[i].destination || got[i].amount != want[i].amount ||
            got[i].vout != want[i].vout) {
            return false;
        }
    }
    return true;
}

// --- over a regtest node --------------------------------------------------------

class WalletBalanceTest : public WalletRig
{
protected:
    // The base class has to run first, because the address behind m_to is taken from the wallet it
    // sets up.
    void SetUp() override
    {
        WalletRig::SetUp();
        m_to = Script(NewDest());
    }
    Balance Bal(int min_depth = 0, bool avoid_reuse = false) { return ComputeBalance(W(), min_depth, avoid_reuse); }
    // Takes a fresh change address on every call, since GetNewChangeDestination keeps what it
    // hands out. The result is dereferenced unchecked, so an active bech32 change manager is a
    // precondition.
    CScript Change() { return Script(*W().GetNewChangeDestination(OutputType::BECH32)); }
    CAmount CoinbaseValue(int height) { return Block(AtHeight(height)).vtx[0]->vout[0].nValue; }
    // The transaction must already be in the wallet, as the pointer is dereferenced without a
    // check. The lock covers just the lookup; the reference is used after it is released, which
    // suits these tests because they change the wallet from the same thread.
    const CWalletTx& Wtx(const Txid& txid) { return *WITH_LOCK(W().m_wallet_mutex, return W().GetWalletTx(txid)); }
    // 101 blocks paying the wallet, handed to it: the first coinbase is mature.
    void Fund()
    {
        MineTo(m_to, 101);
        ApplyBlocks(1, 101);
    }
    // Three own transactions in a row, each in the node's and the wallet's
    // mempool, each paying 1000 of fee into change.
    std::vector<CTransactionRef> OwnChain()
    {
        // Starts from the coinbase of height 1, which must be mature, so Fund has to run first.
        // Each link spends the output of the one before: the values are the coinbase's less 1000,
        // less 2000 and less 3000.
        std::vector<CTransactionRef> chain;
        COutPoint in{Coinbase(1)};
        CAmount value{CoinbaseValue(1)};
        for (int i = 0; i < 3; ++i) {
            value -= 1000;
            chain.push_back(Spend({in}, {CTxOut{value, Change()}}));
            // The node accepts each link before the next is built, because the next one spends an
            // output that exists nowhere but in the mempool. The wallet is told separately, as the
            // fixture passes events on by hand.
            EXPECT_TRUE(ToMempool(chain.back()));
            EXPECT_TRUE(ApplyMempoolTx(chain.back()));
            in = COutPoint{chain.back()->GetHash(), 0};
        }
        return chain;
    }

    CScript m_to;
};

TEST_F(WalletBalanceTest, OwnUnconfirmedChainAndMinimumDepth)
{
    Fund();
    const std::vector<CTransactionRef> chain{OwnChain()};
    // Links 0 and 1 are spent by their successors, so the last output is the single unconfirmed
    // coin left.
    const CAmount last{chain.back()->vout[0].nValue};
    // Of the 101 coinbases the one at height 1 is mature and already spent. Those at heights 2 to
    // 101 are still immature, which makes 100 of equal value.
    const CAmount immature{100 * CoinbaseValue(2)};

    struct Row {
        const char* what;
        bool spend_zero_conf;
        int min_depth;
        CAmount trusted, pending;
    };
    // With a minimum depth of 1 the coin is in neither sum: it is trusted, so it is not pending,
    // but its depth of 0 is too low for the trusted sum. Switching off unconfirmed change takes
    // the trust away, and the same coin moves to pending.
    const Row rows[] = {
        {"trusted change, depth 0", true, 0, last, 0},
        {"trusted change, depth 1", true, 1, 0, 0},
        {"-spendzeroconfchange off", false, 0, 0, last},
    };
    for (const Row& row : rows) {
        // The setting is read when trust is worked out, so the change acts on transactions that
        // are already in the wallet without adding them again.
        W().m_spend_unconfirmed_change = row.spend_zero_conf;
        const Balance b{Bal(row.min_depth)};
        EXPECT_EQ(b.m_trusted, row.trusted) << row.what;
        EXPECT_EQ(b.m_untrusted_pending, row.pending) << row.what;
        EXPECT_EQ(b.m_immature, immature) << row.what;
    }
    // The trust checks below need the chain to be trusted again.
    W().m_spend_unconfirmed_change = true;

    // The parents go into the shared set (the confirmed coinbase too), the
    // transaction asked about not.
    {
        LOCK(W().m_wallet_mutex);
        std::set<Txid> trusted;
        EXPECT_TRUE(IsTxTrustedWithParents(W(), Wtx(chain[2]->GetHash()), trusted));
        // The walk goes from link 2 up to the confirmed coinbase and notes every parent it
        // accepted. A caller can pass the same set for several transactions and spare the repeated
        // walk.
        EXPECT_EQ(trusted, (std::set<Txid>{Coinbase(1).hash, chain[0]->GetHash(), chain[1]->GetHash()}));
        // Whatever is in the set is trusted without a look at its state.
        CWalletTx stranger{Incoming(1, {CTxOut{COIN, m_to}}), TxStateInactive{}};
        // The set now holds three ids, none of them the stranger's, so the stranger is judged by
        // its own state: it is not in the mempool and does not spend from this wallet.
        EXPECT_FALSE(IsTxTrustedWithParents(W(), stranger, trusted));
        // Since membership alone settles the answer, a caller must put in only ids whose trust is
        // established, and must not reuse the set after a transaction's state has changed.
        std::set<Txid> claimed{stranger.GetHash()};
        EXPECT_TRUE(IsTxTrustedWithParents(W(), stranger, claimed));
    }

    // The middle link leaves the mempool: neither it nor its child is trusted.
    ASSERT_TRUE(W().AddToWallet(chain[1], TxStateInactive{}));
    EXPECT_FALSE(IsTxTrusted(W(), Wtx(chain[1]->GetHash())));
    // Link 2 is itself still in the mempool; it loses trust purely through its parent.
    EXPECT_FALSE(IsTxTrusted(W(), Wtx(chain[2]->GetHash())));
    EXPECT_TRUE(IsTxTrusted(W(), Wtx(chain[0]->GetHash())));
    // Link 1 is inactive but not abandoned, so it still counts as spending link 0's change, and
    // link 2 still spends link 1's. Nothing trusted is left over, and link 2's output is in the
    // mempool without trust, hence pending.
    const Balance b{Bal()};
    EXPECT_EQ(b.m_trusted, 0);
    EXPECT_EQ(b.m_untrusted_pending, last);
}

TEST_F(WalletBalanceTest, ForeignPendingPaymentAndCoinbaseMaturity)
{
    // A coinbase to the wallet at height 1, the rest elsewhere.
    MineTo(m_to, 1);
    MineTo(testlib::kTrue, 99);
    // With the tip at 100 the coinbase of height 1 has a depth of 100 - 1 + 1 = 100, one short of
    // the 101 it needs. The next block makes it spendable.
    ApplyBlocks(1, 100);
    const CAmount reward{CoinbaseValue(1)};
    EXPECT_EQ(Bal().m_immature, reward);
    EXPECT_EQ(Bal().m_trusted, 0);
    ApplyBlock(Mine(testlib::kTrue));
    EXPECT_EQ(Bal().m_immature, 0);
    EXPECT_EQ(Bal().m_trusted, reward);
    EXPECT_EQ(GetCachedCredit(W(), Wtx(Coinbase(1).hash), false), reward);

    // The outpoint is invented, so the node would refuse this transaction; ApplyMempoolTx shows it
    // to the wallet alone. Its input is not the wallet's, which is why it stays pending rather
    // than trusted.
    const CTransactionRef foreign{Incoming(9, {CTxOut{COIN, m_to}})};
    ASSERT_TRUE(ApplyMempoolTx(foreign));
    EXPECT_FALSE(IsTxTrusted(W(), Wtx(foreign->GetHash())));
    EXPECT_EQ(Bal().m_untrusted_pending, COIN);
    EXPECT_EQ(Bal().m_trusted, reward);
    // Out of the mempool unconfirmed: it counts nowhere.
    ASSERT_TRUE(W().AddToWallet(foreign, TxStateInactive{}));
    EXPECT_EQ(Bal().m_untrusted_pending, 0);

    // The coinbase's block is disconnected: nowhere either.
    ASSERT_TRUE(W().AddToWallet(Block(AtHeight(1)).vtx[0], TxStateInactive{}));
    // The three fields are sums of output values and cannot be negative, so a total of zero means
    // that each of them is zero.
    const Balance b{Bal()};
    EXPECT_EQ(b.m_trusted + b.m_untrusted_pending + b.m_immature, 0);
}

TEST_F(WalletBalanceTest, ImmatureCoinbaseHasNoCredit)
{
    MineTo(m_to, 1);
    ApplyBlocks(1, 1);
    // The reference is held across the later blocks on purpose: it is the same record whose cache
    // has to be filled after maturity, not a fresh one.
    const CWalletTx& cb{Wtx(Coinbase(1).hash)};
    // Caching this zero would be wrong, because the passing of blocks changes the answer without
    // any change to the record itself.
    EXPECT_EQ(GetCachedCredit(W(), cb, false), 0);
    // Nothing was cached for it: the credit appears once it matures.
    EXPECT_TRUE(cb.m_cache_empty);
    MineTo(testlib::kTrue, 100);
    ApplyBlocks(2, 101);
    // The tip is now 101, which gives the coinbase its depth of 101.
    EXPECT_EQ(GetCachedCredit(W(), cb, false), CoinbaseValue(1));
}

TEST_F(WalletBalanceTest, AvoidReuse)
{
    auto reuse{Create("reuse", WALLET_FLAG_AVOID_REUSE)};
    ASSERT_TRUE(reuse);
    const CBlockIndex* tip{Mine(testlib::kTrue)};
    // Two confirmed payments to one destination of each wallet; one of them
    // spent, which marks the destination used where the flag is set.
    for (CWallet* w : {&W(), reuse.get()}) {
        LOCK(w->m_wallet_mutex);
        // The wallets are not given the block itself, so the last processed block is set by hand.
        // Depth is counted from it: a record confirmed at the tip's height gets depth 1.
        w->UpdateLastBlockProcessedInMemory(tip->GetBlockHash(), tip->nHeight);
        const CScript to{GetScriptForDestination(*w->GetNewDestination(OutputType::BECH32, ""))};
        const CTransactionRef pay{Incoming(1, {CTxOut{COIN, to}, CTxOut{2 * COIN, to}})};
        ASSERT_TRUE(w->AddToWallet(pay, TxStateConfirmed{tip->GetBlockHash(), tip->nHeight, 1}));
        // Spends output 0 of 1 coin, leaving output 1 of 2 coins on the same address. The block
        // named in the state does not contain either transaction; the wallet takes the state as
        // given.
        ASSERT_TRUE(w->AddToWallet(MakeTx({COutPoint{pay->GetHash(), 0}}, {CTxOut{COIN / 2, kForeign}}),
                                   TxStateConfirmed{tip->GetBlockHash(), tip->nHeight, 2}));
        CTxDestination dest;
        ASSERT_TRUE(ExtractDestination(to, dest));
        // A mark read from a file, on the wallet without the flag too.
        w->LoadAddressPreviouslySpent(dest);
    }
    // The same mark and the same request give 2 coins here and 0 below: the mark counts only if
    // the wallet has the flag and the caller asks to avoid reuse.
    EXPECT_EQ(ComputeBalance(W(), 0, /*avoid_reuse=*/true).m_trusted, 2 * COIN);
    EXPECT_EQ(ComputeBalance(*reuse, 0, /*avoid_reuse=*/true).m_trusted, 0);
    EXPECT_EQ(ComputeBalance(*reuse, 0, /*avoid_reuse=*/false).m_trusted, 2 * COIN);
    Unload(std::move(reuse));
}

TEST_F(WalletBalanceTest, GetAmounts)
{
    // An address given out for receiving has an address book entry, one given out for change has
    // none. That difference decides which outputs GetAmounts leaves out when include_change is
    // false.
    const CScript labelled{Script(*W().GetNewDestination(OutputType::BECH32, "named"))};
    const CScript change{Change()};
    CTxDestination to_dest, labelled_d, change_d, foreign_d;
    ExtractDestination(m_to, to_dest);
    ExtractDestination(labelled, labelled_d);
    ExtractDestination(change, change_d);
    ExtractDestination(kForeign, foreign_d);
    // Unspendable and without an address, yet it must still appear among the sent entries, with
    // its script inside the CNoDestination.
    const CScript op_return{CScript{} << OP_RETURN << std::vector<unsigned char>{1, 2, 3}};

    // One output for each spender below: output 0 pays self_send, output 1 pays mixed and output 2
    // pays with_op_return.
    const CTransactionRef funding{Incoming(1, {CTxOut{10 * COIN, m_to}, CTxOut{COIN, m_to}, CTxOut{COIN, m_to}})};
    const CTransactionRef from_others{Incoming(2, {CTxOut{2 * COIN, kForeign}, CTxOut{COIN, m_to}})};
    // 10 coins go in and 3 + 4 + 2 = 9 come out, so the fee is 1 coin whether or not change is
    // listed.
    const CTransactionRef self_send{MakeTx({COutPoint{funding->GetHash(), 0}},
                                           {CTxOut{3 * COIN, labelled}, CTxOut{4 * COIN, change}, CTxOut{2 * COIN, kForeign}})};
    // Only the first input is the wallet's. The debit is therefore 1 coin against outputs of 3.
    const CTransactionRef mixed{MakeTx({COutPoint{funding->GetHash(), 1}, COutPoint{Txid::FromUint256(U(3)), 0}},
                                       {CTxOut{3 * COIN, kForeign}})};
    const CTransactionRef with_op_return{
        MakeTx({COutPoint{funding->GetHash(), 2}}, {CTxOut{0, op_return}, CTxOut{COIN / 2, kForeign}})};
    for (const auto& tx : {funding, from_others, self_send, mixed, with_op_return}) {
        ASSERT_TRUE(W().AddToWallet(tx, TxStateInactive{}));
    }

    struct Row {
        const char* what;
        CTransactionRef tx;
        bool include_change;
        std::vector<OutputEntry> received, sent;
        CAmount fee;
    };
    // An output can be in both lists: the labelled one is sent by the wallet and received by it.
    // With nothing debited, as in the first row, no output is listed as sent and the fee is 0.
    // With one foreign input the fee is own debit less all outputs, 1 - 3 = -2 coins, so callers
    // cannot rely on it being positive.
    const Row rows[] = {
        {"from others", from_others, false, {{to_dest, COIN, 1}}, {}, 0},
        {"self-send without change", self_send, false, {{labelled_d, 3 * COIN, 0}},
         {{labelled_d, 3 * COIN, 0}, {foreign_d, 2 * COIN, 2}}, COIN},
        {"self-send with change", self_send, true, {{labelled_d, 3 * COIN, 0}, {change_d, 4 * COIN, 1}},
         {{labelled_d, 3 * COIN, 0}, {change_d, 4 * COIN, 1}, {foreign_d, 2 * COIN, 2}}, COIN},
        {"one foreign input", mixed, false, {}, {{foreign_d, 3 * COIN, 0}}, COIN - 3 * COIN},
        {"OP_RETURN", with_op_return, false, {}, {{CNoDestination{op_return}, 0, 0}, {foreign_d, COIN / 2, 1}},
         COIN / 2},
    };
    testlib::LogCapture capture;
    for (const Row& row : rows) {
        // The lists and the fee start out with junk, which proves that GetAmounts clears them and
        // does not append.
        std::vector<OutputEntry> received{{CNoDestination{}, 5, 5}}, sent{{CNoDestination{}, 5, 5}};
        CAmount fee{-1};
        Wtx(row.tx->GetHash()).GetAmounts(W(), received, sent, fee, row.include_change);
        EXPECT_TRUE(SameEntries(received, row.received)) << row.what;
        EXPECT_TRUE(SameEntries(sent, row.sent)) << row.what;
        EXPECT_EQ(fee, row.fee) << row.what;
    }
    // The OP_RETURN output has no address either, but being unspendable it is not reported. A
    // spendable script without an address is, as PayToPublicKeyOutputs shows.
    EXPECT_EQ(capture.Take().find("Unknown transaction type"), std::string::npos);
}

TEST_F(WalletBalanceTest, InterfaceAmountsAndBalances)
{
    Fund();
    const std::vector<CTransactionRef> chain{OwnChain()};
    auto iface{interfaces::MakeWallet(m_context, m_wallet)};

    const interfaces::WalletBalances balances{iface->getBalances()};
    // The interface asks with avoid_reuse set; this wallet does not have the flag, so the argument
    // makes no difference to the sums.
    const Balance b{ComputeBalance(W(), 0, true)};
    EXPECT_EQ(balances.balance, chain.back()->vout[0].nValue);
    EXPECT_EQ(balances.balance, b.m_trusted);
    EXPECT_EQ(balances.unconfirmed_balance, b.m_untrusted_pending);
    EXPECT_EQ(balances.immature_balance, b.m_immature);
    // Guards the comparison above, which would also pass if both sides were zero.
    EXPECT_GT(balances.immature_balance, 0);
    EXPECT_EQ(iface->getBalance(), balances.balance);
    interfaces::WalletBalances tried;
    uint256 hash;
    // This variant gives up when it cannot get the lock at once. Nothing else holds it here, so it
    // has to succeed and fill in both results.
    ASSERT_TRUE(iface->tryGetBalances(tried, hash));
    EXPECT_EQ(tried.immature_balance, balances.immature_balance);
    EXPECT_EQ(hash, W().GetLastBlockHash());

    const CTxIn own_in{Coinbase(1)};
    const CTxIn foreign_in{COutPoint{Txid::FromUint256(U(4)), 0}};
    EXPECT_TRUE(iface->txinIsMine(own_in));
    EXPECT_FALSE(iface->txinIsMine(foreign_in));
    // The transaction is known but has no output 7: an index past the end is answered as not owned
    // and must not be used to read the outputs.
    EXPECT_FALSE(iface->txinIsMine(CTxIn{COutPoint{Coinbase(1).hash, 7}}));
    // The first link has already spent this coin. The debit is the value of the output referred
    // to, spent or not.
    EXPECT_EQ(iface->getDebit(own_in), CoinbaseValue(1));
    EXPECT_EQ(iface->getDebit(foreign_in), 0);
    EXPECT_EQ(iface->getCredit(CTxOut{5, m_to}), 5);
    EXPECT_EQ(iface->getCredit(CTxOut{5, kForeign}), 0);
    ExpectThrows([&] { iface->getCredit(CTxOut{MAX_MONEY + 1, m_to}); }, "OutputGetCredit: value out of range");

    // The record of the first link: it spends the coinbase into change.
    const interfaces::WalletTx record{iface->getWalletTx(chain[0]->GetHash())};
    EXPECT_EQ(record.debit, CoinbaseValue(1));
    EXPECT_EQ(record.credit, chain[0]->vout[0].nValue);
    EXPECT_EQ(record.change, chain[0]->vout[0].nValue);
    EXPECT_EQ(record.input_is_mine, std::vector<bool>{true});
    EXPECT_EQ(record.output_is_change, std::vector<bool>{true});
    interfaces::WalletTxStatus status;
    int blocks{0};
    int64_t time{0};
    ASSERT_TRUE(iface->tryGetTxStatus(chain[2]->GetHash(), status, blocks, time));
    EXPECT_TRUE(status.is_trusted);
    EXPECT_EQ(status.depth, 0);
    ASSERT_TRUE(iface->tryGetTxStatus(Coinbase(50).hash, status, blocks, time));
    // The tip is at 101, so the depth is 101 - 50 + 1 = 52. Trust follows from confirmation and is
    // independent of maturity: 49 blocks are still missing, yet the status is trusted.
    EXPECT_EQ(status.depth, 52);
    EXPECT_EQ(status.blocks_to_maturity, 101 - 52);
    EXPECT_TRUE(status.is_trusted);

    // The answers come in the order of the outpoints asked for. A spend in the mempool is enough
    // to mark the coinbase spent, and the depth given is that of the coin, not of its spender.
    const auto coins{iface->getCoins({Coinbase(1), COutPoint{chain[2]->GetHash(), 0}})};
    EXPECT_TRUE(coins[0].is_spent);
    EXPECT_EQ(coins[0].depth, 101);
    EXPECT_FALSE(coins[1].is_spent);
    EXPECT_EQ(coins[1].depth, 0);
}

// --- change addresses and the key pools -------------------------------------------

TEST_F(WalletBalanceTest, ChooseChangeType)
{
    const auto hash160{[](uint8_t b) { return uint160{std::vector<unsigned char>(20, b)}; }};
    const CTxDestination taproot{WitnessV1Taproot{XOnlyPubKey{GenerateRandomKey().GetPubKey()}}};
    const CTxDestination wpkh{WitnessV0KeyHash{hash160(1)}};
    const CTxDestination sh{ScriptHash{hash160(2)}};
    const CTxDestination pkh{PKHash{hash160(3)}};
    // A witness script hash matches none of the kinds the rule looks for, so it ends at the same
    // default as an empty recipient list.
    const CTxDestination wsh{WitnessV0ScriptHash{U(4)}};
    const auto to{[](std::vector<CTxDestination> dests) {
        std::vector<CRecipient> recipients;
        for (const auto& d : dests) recipients.push_back({d, COIN, false});
        return recipients;
    }};
    LOCK(W().m_wallet_mutex);
    struct Row {
        std::optional<OutputType> given;
        std::vector<CTxDestination> recipients;
        OutputType want;
    };
    // An explicit type is returned as it is, whatever the recipients. Otherwise the kinds are
    // tried in the order taproot, witness key hash, script hash, key hash, and a kind needs an
    // active change manager of its type to be chosen.
    const Row rows[] = {
        {std::nullopt, {taproot}, OutputType::BECH32M},
        {std::nullopt, {wpkh}, OutputType::BECH32},
        {std::nullopt, {sh}, OutputType::P2SH_SEGWIT},
        {std::nullopt, {pkh}, OutputType::LEGACY},
        {std::nullopt, {wsh}, OutputType::BECH32M},
        {std::nullopt, {}, OutputType::BECH32M},
        // Earlier kinds in the rule win over later ones.
        {std::nullopt, {pkh, wpkh}, OutputType::BECH32},
        {OutputType::LEGACY, {taproot}, OutputType::LEGACY},
        {OutputType::P2SH_SEGWIT, {}, OutputType::P2SH_SEGWIT},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(W().ChooseChangeType(row.given, to(row.recipients)), row.want)
            << FormatOutputType(row.want) << " " << row.recipients.size();
    }
    // A legacy address type comes before any look at the recipients, even though managers for both
    // of their kinds are active.
    W().m_address_type = OutputType::LEGACY;
    EXPECT_EQ(W().ChooseChangeType(std::nullopt, to({taproot, wpkh})), OutputType::LEGACY);
    W().m_address_type = OutputType::BECH32;

    // Only bech32 and bech32m change: a key-hash recipient gets bech32m.
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT}) {
        // The change side alone is switched off. FindActiveScriptPubKeyMan is dereferenced
        // unchecked, which holds because each type is deactivated once.
        W().DeactivateScriptPubKeyMan(W().FindActiveScriptPubKeyMan(type, true)->GetID(), type, true);
    }
    EXPECT_EQ(W().ChooseChangeType(std::nullopt, to({pkh})), OutputType::BECH32M);
    EXPECT_EQ(W().ChooseChangeType(std::nullopt, to({sh})), OutputType::BECH32M);
    W().DeactivateScriptPubKeyMan(W().FindActiveScriptPubKeyMan(OutputType::BECH32M, true)->GetID(),
                                  OutputType::BECH32M, true);
    // The matching type is gone, so the default applies, and that has moved on from bech32m to
    // bech32.
    EXPECT_EQ(W().ChooseChangeType(std::nullopt, to({taproot})), OutputType::BECH32);
    W().DeactivateScriptPubKeyMan(W().FindActiveScriptPubKeyMan(OutputType::BECH32, true)->GetID(),
                                  OutputType::BECH32, true);
    // No change manager is left, so the address type is the last resort. It is set to something
    // other than bech32, otherwise the answer could not be told from the previous step's.
    W().m_address_type = OutputType::P2SH_SEGWIT;
    EXPECT_EQ(W().ChooseChangeType(std::nullopt, to({taproot})), OutputType::P2SH_SEGWIT);
}

TEST_F(WalletBalanceTest, Reservations)
{
    LOCK(W().m_wallet_mutex);
    // The reservation ends with the lambda: the destination is copied out first, then the
    // destructor gives the address back.
    const auto reserve{[&] {
        ReservedAddress r{W(), OutputType::BECH32};
        return *r.GetReservedDestination(true);
    }};
    const CTxDestination first{reserve()};
    // Dropped without keeping: handed out again.
    EXPECT_EQ(reserve(), first);
    {
        ReservedAddress r{W(), OutputType::BECH32};
        ASSERT_TRUE(r.GetReservedDestination(true));
        // Asking one reservation again repeats its address and does not take the next one from the
        // pool.
        EXPECT_EQ(*r.GetReservedDestination(true), first);
        r.ReturnDestination();
        r.ReturnDestination();
        // After a return the object holds nothing, so keeping has no effect. Were it to keep the
        // address all the same, the next reservation would no longer yield the first one.
        r.KeepDestination();
    }
    EXPECT_EQ(reserve(), first);
    {
        ReservedAddress empty{W(), OutputType::BECH32};
        // Nothing was ever reserved here, so both calls must leave the pool as it is.
        empty.KeepDestination();
        empty.ReturnDestination();
    }
    EXPECT_EQ(reserve(), first);
    {
        ReservedAddress r{W(), OutputType::BECH32};
        EXPECT_EQ(*r.GetReservedDestination(true), first);
        r.KeepDestination();
    }
    // The first address was kept, so it is used up and the pool moves on.
    const CTxDestination second{reserve()};
    EXPECT_NE(second, first);
    // GetNewChangeDestination keeps what it hands out.
    EXPECT_EQ(*W().GetNewChangeDestination(OutputType::BECH32), second);
    // Reserving had returned the second address to the pool, GetNewChangeDestination then took
    // that same one for good, and so a further reservation must differ from it.
    EXPECT_NE(reserve(), second);
    EXPECT_TRUE(W().IsChange(Script(first)));
    EXPECT_FALSE(W().IsChange(m_to));

    const unsigned int pool{W().GetKeyPoolSize()};
    ScriptPubKeyMan* p2sh{W().FindActiveScriptPubKeyMan(OutputType::P2SH_SEGWIT, true)};
    W().DeactivateScriptPubKeyMan(p2sh->GetID(), OutputType::P2SH_SEGWIT, true);
    const auto missing{W().GetNewChangeDestination(OutputType::P2SH_SEGWIT)};
    ASSERT_FALSE(missing);
    EXPECT_EQ(util::ErrorString(missing).original, "Error: No p2sh-segwit addresses available.");
    // Deactivating takes the manager out of the wallet's total but does not destroy it. The
    // pointer stays usable, and its own pool makes up exactly the difference.
    EXPECT_EQ(W().GetKeyPoolSize() + p2sh->GetKeyPoolSize(), pool);
    // The type has no change manager any more, while its receiving manager is untouched. The
    // argument of GetReservedDestination picks the side, so the same object fails for one and
    // succeeds for the other.
    ReservedAddress none{W(), OutputType::P2SH_SEGWIT};
    EXPECT_FALSE(none.GetReservedDestination(true));
    // Receiving managers are asked with internal clear.
    EXPECT_TRUE(none.GetReservedDestination(false));
}

TEST_F(WalletBalanceTest, KeyPoolAnswersOfDefaultBlankAndWatchOnlyWallets)
{
    struct Row {
        const char* name;
        uint64_t flags;
        bool can_get, hd;
        unsigned int pool, external;
    };
    // Four address types with 1000 keys each make 4000 for receiving, and the same again for
    // change makes 8000. The other two wallets start without managers, so they have no addresses
    // and do not count as HD.
    const Row rows[] = {
        {"default", 0, true, true, 8000, 4000},
        {"blank", WALLET_FLAG_BLANK, false, false, 0, 0},
        {"watch-only", WALLET_FLAG_DISABLE_PRIVATE_KEYS, false, false, 0, 0},
    };
    for (const Row& row : rows) {
        auto w{Create(row.name, row.flags)};
        ASSERT_TRUE(w) << row.name;
        {
            // The inner scope releases the lock before Unload gives the wallet away, since the
            // mutex belongs to the wallet.
            LOCK(w->m_wallet_mutex);
            EXPECT_EQ(w->CanGetAddresses(false), row.can_get) << row.name;
            EXPECT_EQ(w->CanGetAddresses(true), row.can_get) << row.name;
            EXPECT_EQ(w->IsHDEnabled(), row.hd) << row.name;
            EXPECT_EQ(w->GetKeyPoolSize(), row.pool) << row.name;
            EXPECT_EQ(w->GetExternalKeyPoolSize(), row.external) << row.name;
            // True for the wallets without managers too: with nobody to ask, nothing can fail.
            EXPECT_TRUE(w->TopUpKeyPool()) << row.name;
        }
        Unload(std::move(w));
    }
}

// --- over in-memory wallets with crafted records ----------------------------------

class CraftedWalletTest : public WalletRig
{
protected:
    // Keeps the rig from making its usual wallet; these tests use m_mock in its place.
    bool CreateOnSetUp() const override { return false; }
    void SetUp() override
    {
        WalletRig::SetUp();
        m_mock = std::shared_ptr<CWallet>(new CWallet(m_chain.get(), "mock", std::make_unique<MockableDatabase>()),
                                          ReleaseWallet);
        // The descriptor flag has to be set before the managers are created in the next step.
        m_mock->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        LOCK(m_mock->m_wallet_mutex);
        // SetUp runs after construction, so a derived fixture's override is honoured.
        if (WithDescriptors()) m_mock->SetupDescriptorScriptPubKeyMans();
        // Height 10 is the point depths are counted from: a record confirmed at height 5 has a
        // depth of 10 - 5 + 1 = 6. The block hash is made up, and no such block has to exist.
        m_mock->UpdateLastBlockProcessedInMemory(U(0xee), 10);
    }
    void TearDown() override
    {
        // The wallet holds a plain pointer to the rig's chain, so it has to go before the base
        // class takes the rig down.
        m_mock.reset();
        WalletRig::TearDown();
    }
    virtual bool WithDescriptors() const { return true; }
    CWallet& M() { return *m_mock; }
    CTxDestination Receive(const std::string& label = "") { return *M().GetNewDestination(OutputType::BECH32, label); }
    CTxDestination ChangeDest() { return *M().GetNewChangeDestination(OutputType::BECH32); }
    // The reference is to the wallet's own record, so it sees later changes, including the swap of
    // the transaction for a copy with a witness.
    const CWalletTx& Add(const CTransactionRef& tx, const TxState& state)
    {
        const CWalletTx* wtx{M().AddToWallet(tx, state)};
        EXPECT_TRUE(wtx);
        return *wtx;
    }
    // Confirmed at height 5 of a block the chain does not know.
    static TxState Confirmed() { return TxStateConfirmed{U(0x50), 5, 0}; }
    // The wallet takes ownership, and the returned reference is good for as long as the manager
    // stays there. Storing does not make it active: to be asked for a top-up it must also be put
    // into one of the wallet's maps of active managers.
    FakeSpkm& InstallFake(uint8_t tag)
    {
        auto fake{std::make_unique<FakeSpkm>(M(), tag)};
        // Taken before the pointer is moved. The order in which the arguments below are evaluated
        // is not fixed, so reading the id through the pointer itself could hit one that is already
        // empty.
        FakeSpkm& ref{*fake};
        LOCK(M().m_wallet_mutex);
        M().StoreScriptPubKeyMan(ref.GetID(), std::move(fake));
        return ref;
    }

    std::shared_ptr<CWallet> m_mock;
};

TEST_F(CraftedWalletTest, MoneyRangeAndNothingCachedWhenItThrows)
{
    const CScript mine{Script(Receive())};
    const CScript change{Script(ChangeDest())};
    // The range is checked before ownership, so a bad value throws even on a script that is not
    // the wallet's. Both ends are tried, one above the maximum and one below zero.
    for (const CAmount bad : {MAX_MONEY + 1, CAmount{-1}}) {
        ExpectThrows([&] { OutputGetCredit(M(), CTxOut{bad, kForeign}); }, "OutputGetCredit: value out of range");
        ExpectThrows([&] { LOCK(M().m_wallet_mutex); OutputGetChange(M(), CTxOut{bad, kForeign}); },
                     "OutputGetChange: value out of range");
    }
    // The maximum itself is still within the range.
    EXPECT_EQ(OutputGetCredit(M(), CTxOut{MAX_MONEY, mine}), MAX_MONEY);

    // Each output is valid alone; the sum is over the limit by a single unit. This reaches the
    // check on the total, not the one on the outputs.
    const CWalletTx& credit_over{Add(Incoming(1, {CTxOut{MAX_MONEY, mine}, CTxOut{1, mine}}), Confirmed())};
    ExpectThrows([&] { GetCachedCredit(M(), credit_over, false); }, "TxGetCredit: value out of range");
    ExpectThrows([&] { GetCachedCredit(M(), credit_over, true); }, "TxGetCredit: value out of range");
    // The exception leaves before anything is stored, so a later call works out the sum again and
    // does not return a partial one.
    EXPECT_TRUE(credit_over.m_cache_empty);
    EXPECT_FALSE(credit_over.m_cached_amounts[CWalletTx::CREDIT].IsCached(false));

    const CWalletTx& change_over{Add(Incoming(2, {CTxOut{MAX_MONEY, change}, CTxOut{MAX_MONEY, change}}), Confirmed())};
    ExpectThrows([&] { TxGetChangeCached(M(), change_over); }, "TxGetChange: value out of range");
    EXPECT_FALSE(change_over.m_change_cached);

    // Within the range the amounts are cached, one slot per avoid-reuse value.
    const CWalletTx& fine{Add(Incoming(3, {CTxOut{COIN, mine}, CTxOut{2 * COIN, change}, CTxOut{4, kForeign}}),
                              Confirmed())};
    // Change belongs to the wallet and counts as credit: 1 + 2 = 3 coins, with the foreign output
    // left out. This call fills the slot for true, and the next check shows that the slot for
    // false is still empty.
    EXPECT_EQ(GetCachedCredit(M(), fine, true), 3 * COIN);
    EXPECT_FALSE(fine.m_cache_empty);
    EXPECT_FALSE(fine.m_cached_amounts[CWalletTx::CREDIT].IsCached(false));
    EXPECT_EQ(TxGetChangeCached(M(), fine), 2 * COIN);
    // No inputs: a debit of 0 and nothing cached.
    const CWalletTx coinbase_like{MakeTx({}, {CTxOut{COIN, mine}}), TxStateInactive{}};
    EXPECT_EQ(GetCachedDebit(M(), coinbase_like, false), 0);
    EXPECT_TRUE(coinbase_like.m_cache_empty);
    // With no inputs there is none that could be foreign, so the answer is true.
    EXPECT_TRUE(AllInputsOwned(M(), *coinbase_like.tx));
}

TEST_F(CraftedWalletTest, CachedCreditStaysUntilTheCachesAreReset)
{
    FakeSpkm& fake{InstallFake(0x10)};
    const CScript later{GetScriptForDestination(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x42)}})};
    // Not owned yet, which makes the credit worked out below zero until the top-up.
    fake.m_pending.insert(later);
    LOCK(M().m_wallet_mutex);
    // Takes the place of the receiving bech32 manager, so that TopUpKeyPool calls the fake.
    M().m_external_spk_managers[OutputType::BECH32] = &fake;
    const CWalletTx& wtx{Add(Incoming(1, {CTxOut{COIN, later}}), Confirmed())};
    EXPECT_EQ(GetCachedCredit(M(), wtx, false), 0);
    ASSERT_TRUE(M().TopUpKeyPool());
    ASSERT_TRUE(M().IsMine(later));
    // The script is the wallet's by now, but the zero from before the top-up is still cached. Code
    // that adds scripts has to reset the caches, or existing records keep their old amounts.
    EXPECT_EQ(GetCachedCredit(M(), wtx, false), 0);
    M().InvalidateAllTxCaches();
    EXPECT_EQ(GetCachedCredit(M(), wtx, false), COIN);
}

TEST_F(CraftedWalletTest, InputOwnershipAndOwnedOutputsFollowAWitnessCopy)
{
    const CScript mine{Script(Receive())};
    CMutableTransaction pay;
    pay.vin.emplace_back(COutPoint{Txid::FromUint256(U(1)), 0});
    pay.vout.emplace_back(COIN, mine);
    const CTransactionRef stripped{std::make_shared<const CTransaction>(pay)};
    // The witness is not part of the transaction id, so both copies share one and land in the same
    // record.
    pay.vin[0].scriptWitness.stack = {{1, 2, 3}};
    const CTransactionRef with_witness{std::make_shared<const CTransaction>(pay)};
    ASSERT_EQ(stripped->GetHash(), with_witness->GetHash());
    Add(stripped, TxStateInMempool{});
    const CWalletTx& wtx{Add(with_witness, TxStateInMempool{})};
    ASSERT_TRUE(wtx.tx->HasWitness());
    LOCK(M().m_wallet_mutex);
    const auto owned{M().FindOwnedOutput(COutPoint{wtx.GetHash(), 0})};
    ASSERT_TRUE(owned);
    // Compares addresses, not values: the owned output must point into the copy the record holds
    // now. A pointer left on the replaced copy could outlive the transaction it points into.
    EXPECT_EQ(&owned->txout, &wtx.tx->vout[0]);

    struct Row {
        COutPoint prevout;
        bool owned;
    };
    const Row rows[] = {
        {COutPoint{wtx.GetHash(), 0}, true},
        {COutPoint{wtx.GetHash(), 1}, false},
        {COutPoint{Txid::FromUint256(U(9)), 0}, false},
    };
    for (const Row& row : rows) EXPECT_EQ(IsInputOwned(M(), CTxIn{row.prevout}), row.owned) << row.prevout.n;
    // One foreign input is enough to spoil the answer, even next to an owned one.
    EXPECT_FALSE(AllInputsOwned(M(), *MakeTx({rows[0].prevout, rows[2].prevout}, {})));
    EXPECT_TRUE(AllInputsOwned(M(), *MakeTx({rows[0].prevout}, {})));
}

TEST_F(CraftedWalletTest, PayToPublicKeyOutputs)
{
    FakeSpkm& fake{InstallFake(0x11)};
    const CPubKey pubkey{GenerateRandomKey().GetPubKey()};
    const CScript p2pk{GetScriptForRawPubKey(pubkey)};
    {
        LOCK(M().m_wallet_mutex);
        // Reports the script to the wallet through the storage as well, so the payment is already
        // known as owned when it is added.
        fake.Own(p2pk);
    }
    const CScript mine{Script(Receive())};
    const CTransactionRef tx{Incoming(1, {CTxOut{COIN, p2pk}, CTxOut{2 * COIN, mine}})};
    const CWalletTx& wtx{Add(tx, Confirmed())};

    testlib::LogCapture capture;
    std::vector<OutputEntry> received, sent;
    CAmount fee{0};
    wtx.GetAmounts(M(), received, sent, fee, false);
    CTxDestination mine_dest;
    ExtractDestination(mine, mine_dest);
    // The output has an owner but no address, so it is listed with an empty destination and its
    // full amount, and a log line records it.
    EXPECT_TRUE(SameEntries(received, {{CNoDestination{}, COIN, 0}, {mine_dest, 2 * COIN, 1}}));
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(capture.Take().find("[mock] CWalletTx::GetAmounts: Unknown transaction type found, txid " +
                                  tx->GetHash().ToString()),
              std::string::npos);

    // The credit and the balance count it; neither address view has it.
    EXPECT_EQ(GetCachedCredit(M(), wtx, false), 3 * COIN);
    EXPECT_EQ(ComputeBalance(M(), 0, false).m_trusted, 3 * COIN);
    LOCK(M().m_wallet_mutex);
    EXPECT_EQ(ComputeAddressGroupings(M()), (std::set<std::set<CTxDestination>>{{mine_dest}}));
    EXPECT_EQ(ComputeAddressBalances(M()), (std::map<CTxDestination, CAmount>{{mine_dest, 2 * COIN}}));
}

TEST_F(CraftedWalletTest, GroupingsAndAddressBalances)
{
    {
        LOCK(M().m_wallet_mutex);
        EXPECT_TRUE(ComputeAddressGroupings(M()).empty());
        EXPECT_TRUE(ComputeAddressBalances(M()).empty());
    }
    // c and c2 are change addresses without an address book entry, the others are given out for
    // receiving. Grouping relies on this difference to link an output to the inputs that paid for
    // it.
    const CTxDestination a{Receive()}, b{Receive()}, c{ChangeDest()}, d{Receive()}, e{Receive()}, f{Receive()},
        g{Receive("named")}, h{Receive()}, i{Receive()}, c2{ChangeDest()};
    const auto out{[](CAmount v, const CTxDestination& dest) { return CTxOut{v, GetScriptForDestination(dest)}; }};
    const auto& pa{Add(Incoming(1, {out(COIN, a)}), Confirmed())};
    const auto& pb{Add(Incoming(2, {out(COIN, b)}), Confirmed())};
    // A and B spent together, change to C.
    const auto& t3{Add(MakeTx({{pa.GetHash(), 0}, {pb.GetHash(), 0}}, {out(COIN, c), CTxOut{COIN / 2, kForeign}}),
                       Confirmed())};
    const auto& pd{Add(Incoming(3, {out(4 * COIN, d)}), Confirmed())};
    // C spent with D by an abandoned transaction: it still links them.
    Add(MakeTx({{t3.GetHash(), 0}, {pd.GetHash(), 0}}, {CTxOut{COIN, kForeign}}), TxStateInactive{true});
    Add(Incoming(4, {out(5 * COIN, e)}), Confirmed());
    // F spent to the labelled G: G is not change.
    const auto& pf{Add(Incoming(5, {out(6 * COIN, f)}), Confirmed())};
    Add(MakeTx({{pf.GetHash(), 0}}, {out(3 * COIN, g), CTxOut{COIN, kForeign}}), Confirmed());
    // Incoming and unconfirmed: grouped, but no balance.
    Add(Incoming(6, {out(7 * COIN, h)}), TxStateInMempool{});
    // An own unconfirmed spend of I with change to C2, trusted.
    const auto& pi{Add(Incoming(7, {out(8 * COIN, i)}), Confirmed())};
    Add(MakeTx({{pi.GetHash(), 0}}, {out(2 * COIN, c2), CTxOut{COIN, kForeign}}), TxStateInMempool{});

    LOCK(M().m_wallet_mutex);
    using Groups = std::set<std::set<CTxDestination>>;
    EXPECT_EQ(ComputeAddressGroupings(M()), (Groups{{a, b, c, d}, {e}, {f}, {g}, {h}, {i, c2}}));
    // An address whose coins are spent stays in the map with 0, and H is absent because its
    // payment is not trusted. The abandoned spend links addresses but takes no coins, so C keeps
    // its 1 coin and D its 4.
    const std::map<CTxDestination, CAmount> want{{a, 0}, {b, 0}, {c, COIN}, {d, 4 * COIN}, {e, 5 * COIN},
                                                 {f, 0}, {g, 3 * COIN}, {i, 0}, {c2, 2 * COIN}};
    EXPECT_EQ(ComputeAddressBalances(M()), want);
    // With unconfirmed change untrusted, C2 and the spend of I drop out.
    M().m_spend_unconfirmed_change = false;
    auto without{want};
    without.erase(c2);
    without[i] = 0;
    EXPECT_EQ(ComputeAddressBalances(M()), without);
}

TEST_F(CraftedWalletTest, SpentOutputsLeaveTheBalanceWhicheverRecordCameFirst)
{
    const CTxDestination dest{Receive()};
    const CScript mine{GetScriptForDestination(dest)};
    // The wallet has one address in use, so the balance and the address map have to agree on one
    // number. Checking both on every call shows that neither misses a change in what is spent.
    const auto balances{[&] {
        LOCK(M().m_wallet_mutex);
        const CAmount trusted{ComputeBalance(M(), /*min_depth=*/0, /*avoid_reuse=*/false).m_trusted};
        EXPECT_EQ(ComputeAddressBalances(M()), (std::map<CTxDestination, CAmount>{{dest, trusted}}));
        return trusted;
    }};
    // A is recorded before its spend, B after it.
    CMutableTransaction pay_a{*Incoming(1, {CTxOut{COIN, mine}, CTxOut{2 * COIN, mine}})};
    const CTransactionRef pay_b{Incoming(2, {CTxOut{COIN, mine}, CTxOut{2 * COIN, mine}})};
    const CTransactionRef stripped_a{std::make_shared<const CTransaction>(pay_a)};
    Add(stripped_a, Confirmed());
    Add(MakeTx({{stripped_a->GetHash(), 0}}, {CTxOut{COIN / 2, kForeign}}), Confirmed());
    const CTransactionRef spend_b{MakeTx({{pay_b->GetHash(), 0}}, {CTxOut{COIN / 2, kForeign}})};
    // The spend arrives before the output it spends is known. It is inactive but not abandoned, so
    // it must take effect once B is added.
    Add(spend_b, TxStateInactive{});
    Add(pay_b, Confirmed());
    // Each payment brings 1 + 2 coins and loses its first output, which leaves 2 + 2.
    EXPECT_EQ(balances(), 4 * COIN);
    // A copy of A with its witness takes the record's place.
    pay_a.vin[0].scriptWitness.stack = {{1, 2, 3}};
    Add(std::make_shared<const CTransaction>(pay_a), Confirmed());
    // The spend of A must survive the swap of the record's transaction; if it were forgotten the
    // sum would be 5.
    EXPECT_EQ(balances(), 4 * COIN);
    // B's spend removed, its output is back.
    ASSERT_TRUE(WITH_LOCK(M().m_wallet_mutex, return bool{M().RemoveWalletTxs({spend_b->GetHash()})}));
    // A still has 2 coins and B has all 3 again.
    EXPECT_EQ(balances(), 5 * COIN);
}

// Without descriptor managers the fakes a test activates are the only ones the wallet can ask.
class BlankCraftedWalletTest : public CraftedWalletTest
{
protected:
    bool WithDescriptors() const override { return false; }
};

TEST_F(BlankCraftedWalletTest, TopUpAndHDAskEveryActiveManager)
{
    FakeSpkm& f1{InstallFake(1)};
    FakeSpkm& f2{InstallFake(2)};
    FakeSpkm& f3{InstallFake(3)};
    LOCK(M().m_wallet_mutex);
    // The fakes are stored but not yet active, and a wallet with no active manager does not count
    // as HD.
    EXPECT_FALSE(M().IsHDEnabled());
    M().m_external_spk_managers[OutputType::LEGACY] = &f1;
    M().m_external_spk_managers[OutputType::BECH32] = &f2;
    M().m_internal_spk_managers[OutputType::BECH32M] = &f3;
    // Two of the three fail, on the receiving and on the change side, with one that succeeds
    // beside them.
    f1.m_top_up_ok = false;
    f3.m_top_up_ok = false;
    EXPECT_FALSE(M().TopUpKeyPool(5));
    // One call each: a failure makes the overall answer false but must not keep the remaining
    // managers from being topped up.
    for (const FakeSpkm* f : {&f1, &f2, &f3}) EXPECT_EQ(f->m_top_ups, 1);
    f1.m_top_up_ok = f3.m_top_up_ok = true;
    EXPECT_TRUE(M().TopUpKeyPool());
    EXPECT_TRUE(M().IsHDEnabled());
    // A single manager without HD is enough to turn the answer for the whole wallet.
    f2.m_hd = false;
    EXPECT_FALSE(M().IsHDEnabled());
    // The fakes hand out nothing.
    EXPECT_FALSE(M().CanGetAddresses(false));
}

} // namespace
