// The history commands (listtransactions, listsinceblock, gettransaction),
// rescanblockchain and abortrescan, and abandontransaction through their
// handlers on a funded wallet that follows the chain.
#include <core_io.h>
#include <key_io.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/transactions.h>
#include <wallet/wallet.h>

#include "forwarding_chain.h"
#include "wallet_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// Outcome of one command. On success code stays unset and result holds the reply; on failure code
// and message are filled and result stays null, so a test can compare code with a number directly
// and an unexpected success fails that comparison.
struct Reply {
    UniValue result;
    std::optional<int> code;
    std::string message;
};

// Stands between the commands and the rig's chain. It changes the answers to two queries and
// offers a hook in one of them; with its members at their defaults, hasBlocks still gives the
// wrapped chain's answer.
class HistoryChain : public ForwardingChain
{
public:
    using ForwardingChain::ForwardingChain;
    // Makes hasBlocks answer false whatever the wrapped chain holds, so a test gets unavailable
    // blocks without touching the stored ones.
    bool blocks_missing{false};
    // This is the whole answer of isChainstateFromSnapshot; the wrapped chain is not asked. The
    // rescan test uses it to choose between two error texts.
    bool from_snapshot{false};
    // Runs inside the command's checks, while it holds its reservation.
    std::function<void()> on_has_blocks;
    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        // The hook runs on the calling thread before the answer is worked out, so it also runs
        // while blocks_missing is set. Tests put lambdas here that refer to their own locals and
        // must clear the hook before those locals go out of scope.
        if (on_has_blocks) on_has_blocks();
        return !blocks_missing && m_base.hasBlocks(block_hash, min_height, max_height);
    }
    bool isChainstateFromSnapshot() override { return from_snapshot; }
};

class RpcHistoryTest : public WalletRig
{
protected:
    bool FollowChain() const override { return true; }
    // SetUp creates the wallet itself, after the chain double is in the context. A wallet made
    // earlier by the rig would have been set up before the double existed.
    bool CreateOnSetUp() const override { return false; }
    void SetUp() override
    {
        WalletRig::SetUp();
        // The order matters: the double wraps the rig's chain, goes into the context, and only
        // then is the wallet created from that context. The hook and switches of the double work
        // only for code that reaches the chain through it.
        m_double = std::make_unique<HistoryChain>(*m_chain);
        m_context.chain = m_double.get();
        m_wallet = Follow(Create(WALLET_NAME));
        ASSERT_TRUE(m_wallet);
        // The rig's blocks carry old times; the wallet must not skip them.
        W().m_wallet_birth_time = 0;
        // Two coinbases pay the wallet, at heights 1 and 2, and 100 blocks that pay a script
        // outside it follow. The tip is then 102, so the coinbases have 102 and 101 confirmations.
        // A wallet coinbase needs 101 to count as mature, so both can be spent at once.
        Mine(Script(NewDest()));
        Mine(Script(NewDest()));
        MineTo(testlib::kTrue, 100);
    }

    // Parses params as a JSON array, runs the handler directly and turns either kind of exception
    // into a Reply. Tests that expect a refusal use this one; those that expect success go through
    // Ok.
    Reply Call(const RPCHelpMan& command, const std::string& params)
    {
        JSONRPCRequest req;
        req.context = &m_context;
        // The commands pick their wallet from the request's URI, so the name here has to be the
        // one SetUp created.
        req.uri = std::string{"/wallet/"} + WALLET_NAME;
        req.method = command.m_name;
        // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and do
        // not compile in a function that returns one.
        EXPECT_TRUE(req.params.read(params)) << params;
        Reply reply;
        try {
            reply.result = command.HandleRequest(req);
        } catch (const UniValue& error) {
            // Handlers throw their RPC errors as a UniValue object with code and message. UniValue
            // is not a std::exception, so the two catch clauses cover separate cases.
            reply.code = error.find_value("code").get_int<int>();
            reply.message = error.find_value("message").get_str();
        } catch (const std::exception& e) {
            // Plain exceptions carry no code, so they get -1, the general RPC error. A JSON number
            // too large for an int arrives this way.
            reply.code = -1;
            reply.message = e.what();
        }
        return reply;
    }
    // Runs a command that should succeed. A refusal is recorded as a test failure with its
    // parameters and message, but the test goes on with a null result.
    UniValue Ok(const RPCHelpMan& command, const std::string& params)
    {
        Reply reply{Call(command, params)};
        EXPECT_FALSE(reply.code) << params << " -> " << reply.message;
        return reply.result;
    }
    // Adds the quotes only and escapes nothing, so it fits hashes and simple labels but not text
    // that contains quotes or backslashes.
    static std::string Q(const std::string& text) { return "\"" + text + "\""; }
    // The names come back in the order they were added to the object, so comparing them with a
    // list checks order and duplicates as well as presence.
    static std::vector<std::string> Keys(const UniValue& obj) { return obj.get_keys(); }
    // A fresh address whose private key is dropped on return and was not given to the wallet, so
    // paying it is a real payment out. The key is compressed, as witness v0 key hashes require.
    CTxDestination Foreign()
    {
        CKey key;
        key.MakeNewKey(true);
        return WitnessV0KeyHash{key.GetPubKey()};
    }
    // An address from the wallet's change chain. It gets no address book entry, which is how the
    // wallet tells change from a payment to one of its own receiving addresses.
    CTxDestination Change() { return *W().GetNewChangeDestination(OutputType::BECH32); }
    // The value of the coinbase at height.
    CAmount Subsidy(int height = 1) { return Block(AtHeight(height)).vtx[0]->vout[0].nValue; }

    std::unique_ptr<HistoryChain> m_double;
};

// Stored notes may use the same names as members that the commands compute. The computed ones must
// win in all three history commands, while notes with names of their own are still shown.
TEST_F(RpcHistoryTest, NotesNeverReplaceComputedMembers)
{
    const Txid txid{Coinbase(1).hash};
    {
        LOCK(W().m_wallet_mutex);
        CWalletTx& wtx{W().mapWallet.at(txid)};
        // Three of the five notes clash with computed members: amount, confirmations and time.
        // Their values are letters, so a note that got through would fail the number checks below;
        // comment and to clash with nothing and must appear.
        wtx.mapValue = {{"amount", "a"}, {"comment", "c"}, {"confirmations", "n"}, {"time", "t"}, {"to", "shop"}};
    }
    // The members that all three replies share, in reply order. The two notes that clash with
    // nothing come after the computed members.
    const std::vector<std::string> shared{"confirmations", "generated", "blockhash", "blockheight", "blockindex",
                                          "blocktime", "txid", "wtxid", "walletconflicts", "mempoolconflicts",
                                          "time", "timereceived", "bip125-replaceable", "comment", "to"};
    // Joins head, shared and tail into the complete list of names and demands equality, so an
    // extra member or a second one of the same name, such as another amount, fails as surely as an
    // absent one.
    const auto check_members{[&](const UniValue& entry, const std::vector<std::string>& head,
                                 const std::vector<std::string>& tail) {
        std::vector<std::string> expected{head};
        expected.insert(expected.end(), shared.begin(), shared.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(Keys(entry), expected);
        EXPECT_TRUE(entry.find_value("time").is_num());
        EXPECT_TRUE(entry.find_value("amount").is_num());
        // The transaction is in block 1 and the tip is 102, which gives 102 - 1 + 1 = 102
        // confirmations, not the note's "n".
        EXPECT_EQ(entry.find_value("confirmations").get_int<int>(), 102);
        EXPECT_EQ(entry.find_value("comment").get_str(), "c");
    }};

    const UniValue tx{Ok(gettransaction(), "[" + Q(txid.GetHex()) + "]")};
    // No fee member is expected, as the wallet did not fund this coinbase.
    check_members(tx, {"amount"}, {"details", "hex", "lastprocessedblock"});
    EXPECT_EQ(tx.find_value("amount").get_val_str(), ValueFromAmount(Subsidy()).get_val_str());

    const std::vector<std::string> receive_head{"address", "parent_descs", "category", "amount", "label", "vout",
                                                "abandoned"};
    // The count of 1000 is far above the number of entries, so the default window cannot hide the
    // coinbase.
    const UniValue list{Ok(listtransactions(), "[\"*\", 1000]")};
    // Without this flag the loop would pass with nothing checked if the transaction were not in
    // the reply.
    bool seen{false};
    for (const UniValue& entry : list.get_values()) {
        if (entry.find_value("txid").get_str() != txid.GetHex()) continue;
        seen = true;
        check_members(entry, receive_head, {});
    }
    EXPECT_TRUE(seen);
    const UniValue since{Ok(listsinceblock(), "[]")};
    seen = false;
    for (const UniValue& entry : since.find_value("transactions").get_values()) {
        if (entry.find_value("txid").get_str() != txid.GetHex()) continue;
        seen = true;
        check_members(entry, receive_head, {});
    }
    EXPECT_TRUE(seen);
}

// One transaction with four outputs shows how listtransactions orders its entries, how count and
// skip cut a window from them, and what the label filter keeps. The same transaction then goes
// through listsinceblock, which can also show change.
TEST_F(RpcHistoryTest, ListTransactionsOrderWindowAndLabels)
{
    const CTxDestination own{NewDest()};
    ASSERT_TRUE(W().SetAddressBook(own, "shop", AddressPurpose::RECEIVE));
    const CTxDestination foreign1{Foreign()};
    const CTxDestination foreign2{Foreign()};
    // vout 0 foreign, 1 own labelled, 2 foreign, 3 change: no entry.
    const CTransactionRef tx{Spend({Coinbase(1)}, {CTxOut{COIN, Script(foreign1)}, CTxOut{2 * COIN, Script(own)},
                                                   CTxOut{3 * COIN, Script(foreign2)},
                                                   CTxOut{Subsidy() - 6 * COIN - 1000, Script(Change())}})};
    // The outputs take 1 + 2 + 3 = 6 coins, and the change leaves out a further 1000 satoshis.
    // That remainder is the fee of 0.00001000 checked below.
    ASSERT_TRUE(ToMempool(tx));

    // Reduces a reply to short texts in reply order, such as "send 2" for output 2 of the new
    // transaction. Entries of other transactions, here the two coinbases, get the prefix "old ".
    const auto window{[&](const std::string& params) {
        std::vector<std::string> got;
        const UniValue list{Ok(listtransactions(), params)};
        for (const UniValue& e : list.get_values()) {
            const bool ours{e.find_value("txid").get_str() == tx->GetHash().GetHex()};
            got.push_back((ours ? "" : "old ") + e.find_value("category").get_str() + " " +
                          e.find_value("vout").get_val_str());
        }
        return got;
    }};
    using V = std::vector<std::string>;
    // The reply is a newest-first list turned round. Newest first, the transaction gives send 0,
    // send 1, send 2, receive 1, and then come the coinbases; reversed, the coinbases lead and
    // send 0 is last. The change output has no entry, so there are 2 + 4 = 6.
    EXPECT_EQ(window("[]"), (V{"old generate 0", "old generate 0", "receive 1", "send 2", "send 1", "send 0"}));
    struct Case {
        std::string params;
        V expected;
    };
    // Skip and count work from the newest end, before the list is turned round. For count 2 and
    // skip 1, send 0 is passed over and send 1 and send 2 are taken, shown as send 2, send 1.
    // Count 3 with skip 4 finds just the two coinbases, and a skip of 6 or more leaves nothing.
    // With a label the sends drop out.
    const Case cases[]{
        {"[\"*\", 4]", {"receive 1", "send 2", "send 1", "send 0"}},
        {"[\"*\", 0]", {}},
        {"[\"*\", 2, 1]", {"send 2", "send 1"}},
        {"[\"*\", 3, 4]", {"old generate 0", "old generate 0"}},
        {"[\"*\", 2, 6]", {}},
        {"[\"*\", 10, 100]", {}},
        {"[\"shop\"]", {"receive 1"}},
        {"[\"nobody\"]", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(window(c.params), c.expected) << c.params;

    // Skipping the three sends leaves the receive entry as the newest one. Skipping two, as below,
    // gives send 2, the payment of 3 coins.
    const UniValue receive{Ok(listtransactions(), "[\"*\", 1, 3]")[0]};
    EXPECT_EQ(receive.find_value("label").get_str(), "shop");
    EXPECT_EQ(receive.find_value("amount").get_val_str(), "2.00000000");
    const UniValue send{Ok(listtransactions(), "[\"*\", 1, 2]")[0]};
    EXPECT_EQ(send.find_value("amount").get_val_str(), "-3.00000000");
    // The fee is that of the whole transaction, shown as a negative amount like the payment
    // itself, and not a share for this output.
    EXPECT_EQ(send.find_value("fee").get_val_str(), "-0.00001000");
    EXPECT_EQ(send.find_value("trusted").get_bool(), true);

    // listsinceblock: change entries only on request, and the empty label
    // as a filter keeps the receive entries without a label.
    const auto since{[&](const std::string& params) {
        // A multiset ignores the order of the reply but still counts repeats, so an entry listed
        // twice makes the comparison fail.
        std::multiset<std::string> got;
        const UniValue reply{Ok(listsinceblock(), params)};
        for (const UniValue& e : reply.find_value("transactions").get_values()) {
            if (e.find_value("txid").get_str() != tx->GetHash().GetHex()) continue;
            got.insert(e.find_value("category").get_str() + " " + e.find_value("vout").get_val_str());
        }
        return got;
    }};
    using S = std::multiset<std::string>;
    EXPECT_EQ(since("[]"), (S{"send 0", "send 1", "send 2", "receive 1"}));
    // The fifth argument asks for change. Output 3 then shows up twice, as a send and as a
    // receive, because the wallet both paid it and owns it.
    EXPECT_EQ(since("[\"\", 1, false, true, true]"),
              (S{"send 0", "send 1", "send 2", "send 3", "receive 1", "receive 3"}));
    EXPECT_EQ(since("[\"\", 1, false, true, true, \"\"]"), (S{"receive 3"}));
    EXPECT_EQ(since("[\"\", 1, false, true, false, \"shop\"]"), (S{"receive 1"}));

    // The last case is one above the largest 32-bit int. It fails while the number is converted,
    // before any range check, so it carries Call's -1 and not the -8 of the other cases.
    const struct {
        std::string params;
        int code;
        std::string message;
    } errors[]{
        {"[\"\"]", -8, "Label argument must be a valid label name or \"*\"."},
        {"[\"*\", -1]", -8, "Negative count"},
        {"[\"*\", 1, -1]", -8, "Negative from"},
        {"[\"*\", 2147483648]", -1, "JSON integer out of range"},
    };
    for (const auto& e : errors) {
        const Reply reply{Call(listtransactions(), e.params)};
        EXPECT_EQ(reply.code, e.code) << e.params;
        EXPECT_EQ(reply.message, e.message) << e.params;
    }
}

// Checks how gettransaction splits a transaction into net amount, fee and details for a payment
// out, a payment to the wallet itself, and a coinbase before and after maturity.
TEST_F(RpcHistoryTest, GetTransactionAmounts)
{
    // Spends the coinbase at height: 10 coins to the given address and the rest, less a fee of
    // 10000 satoshis, to change. The final true asks for the decoded form, which the checks on
    // outputs below need. Each call needs its own height, since a coinbase can be spent only once.
    const auto pay{[&](int height, const CTxDestination& to) {
        const CTransactionRef tx{Spend({Coinbase(height)}, {CTxOut{10 * COIN, Script(to)},
                                                            CTxOut{Subsidy(height) - 10 * COIN - 10000, Script(Change())}})};
        EXPECT_TRUE(ToMempool(tx));
        return Ok(gettransaction(), "[" + Q(tx->GetHash().GetHex()) + ", false, true]");
    }};
    const UniValue paid{pay(1, Foreign())};
    // The amount leaves out the fee, which has its own member. The change comes back to the wallet
    // and has no entry, so details holds the one payment.
    EXPECT_EQ(paid.find_value("amount").get_val_str(), "-10.00000000");
    EXPECT_EQ(paid.find_value("fee").get_val_str(), "-0.00010000");
    ASSERT_EQ(paid.find_value("details").size(), 1u);
    const UniValue self{pay(2, NewDest())};
    // Both outputs belong to the wallet, so once the fee is set apart nothing is gained or lost.
    EXPECT_EQ(self.find_value("amount").get_val_str(), "0.00000000");
    EXPECT_EQ(self.find_value("fee").get_val_str(), "-0.00010000");

    // Only the change output is marked, and the decoded form has no block,
    // hex or fee members.
    const UniValue decoded{self.find_value("decoded")};
    EXPECT_TRUE(decoded.find_value("hex").is_null());
    EXPECT_TRUE(decoded.find_value("fee").is_null());
    EXPECT_TRUE(decoded.find_value("blockhash").is_null());
    const UniValue& vout{decoded.find_value("vout")};
    // Output 0 also belongs to the wallet but pays a receiving address, so owning an output is not
    // enough for the mark.
    EXPECT_TRUE(vout[0].find_value("ischange").is_null());
    EXPECT_TRUE(vout[1].find_value("ischange").get_bool());
    // These members belong to the transaction as a whole and stand at the top level of the reply;
    // the entries in details do not repeat them.
    for (const UniValue& detail : self.find_value("details").get_values()) {
        EXPECT_TRUE(detail.find_value("txid").is_null());
        EXPECT_TRUE(detail.find_value("confirmations").is_null());
    }
    EXPECT_EQ(Keys(self).back(), "lastprocessedblock");

    // A coinbase counts nothing while immature; its entry shows the value.
    const CBlockIndex* tip{Mine(Script(NewDest()))};
    const std::string cb{Q(Block(tip).vtx[0]->GetHash().GetHex())};
    const std::string cb_value{ValueFromAmount(Block(tip).vtx[0]->vout[0].nValue).get_val_str()};
    const UniValue immature{Ok(gettransaction(), "[" + cb + "]")};
    EXPECT_EQ(immature.find_value("amount").get_val_str(), "0.00000000");
    // The fee appears only for transactions the wallet funded. Spending nothing of the wallet's, a
    // coinbase gets no such member, not a zero.
    EXPECT_TRUE(immature.find_value("fee").is_null());
    EXPECT_EQ(immature.find_value("details")[0].find_value("category").get_str(), "immature");
    EXPECT_EQ(immature.find_value("details")[0].find_value("amount").get_val_str(), cb_value);
    // The coinbase has 1 confirmation as the tip; 100 more blocks give it 101, the first depth at
    // which its value counts.
    MineTo(testlib::kTrue, 100);
    const UniValue mature{Ok(gettransaction(), "[" + cb + ", true]")};
    EXPECT_EQ(mature.find_value("amount").get_val_str(), cb_value);
    EXPECT_EQ(mature.find_value("details")[0].find_value("category").get_str(), "generate");

    // The first three fail while the id is parsed, with -8 and a text that says why. The last is
    // well formed but in no wallet record, so the lookup fails with -5.
    const struct {
        std::string txid;
        int code;
        std::string message;
    } errors[]{
        {std::string(63, 'a'), -8, "txid must be of length 64 (not 63, for '" + std::string(63, 'a') + "')"},
        {std::string(65, 'a'), -8, "txid must be of length 64 (not 65, for '" + std::string(65, 'a') + "')"},
        {std::string(63, 'a') + "g", -8, "txid must be hexadecimal string (not '" + std::string(63, 'a') + "g')"},
        {UnknownTxid().GetHex(), -5, "Invalid or non-wallet transaction id"},
    };
    for (const auto& e : errors) {
        // Both commands take a transaction id as first argument and must refuse a bad one with
        // identical codes and texts.
        for (const RPCHelpMan& command : {gettransaction(), abandontransaction()}) {
            const Reply reply{Call(command, "[" + Q(e.txid) + "]")};
            EXPECT_EQ(reply.code, e.code) << command.m_name << " " << e.txid;
            EXPECT_EQ(reply.message, e.message) << command.m_name << " " << e.txid;
        }
    }
}

// A payment confirmed on a branch that later loses must be reported as removed when listsinceblock
// is asked from the losing tip. The rest checks the reply without that member, the choice of
// lastblock, and which error comes first.
TEST_F(RpcHistoryTest, ListSinceBlockAcrossReorganisation)
{
    // Kept before any mining, because both branches start here, at height 102: the losing one
    // reaches 104 and the winning one 105.
    const CBlockIndex* fork{chain->Tip()};
    const CTxDestination own{NewDest()};
    const CTransactionRef paid{Spend({Coinbase(1)}, {CTxOut{Subsidy() - COIN, Script(own)}})};
    const CBlockIndex* stale_tip{Mine(testlib::kTrue, {paid})};
    Mine(testlib::kTrue);
    // From here on this is the second losing block, not the one with the payment. To find the
    // payment, the command has to walk from it through more than one block back to the fork.
    stale_tip = chain->Tip();
    const std::string stale{Q(stale_tip->GetBlockHash().GetHex())};
    // The branch without the payment wins; the payment falls back to
    // unconfirmed and comes back with a third block.
    const CBlockIndex* active_tip{Branch(fork, 3)};
    ASSERT_EQ(chain->Tip(), active_tip);

    const UniValue since{Ok(listsinceblock(), "[" + stale + "]")};
    // The payment to a labelled own address: a receive and a send entry.
    std::vector<std::string> removed;
    for (const UniValue& e : since.find_value("removed").get_values()) {
        EXPECT_EQ(e.find_value("txid").get_str(), paid->GetHash().GetHex());
        removed.push_back(e.find_value("category").get_str());
    }
    // Here the send comes before the receive, since listsinceblock does not turn the entries round
    // as listtransactions does.
    EXPECT_EQ(removed, (std::vector<std::string>{"send", "receive"}));
    EXPECT_EQ(since.find_value("lastblock").get_str(), active_tip->GetBlockHash().GetHex());
    bool listed{false};
    for (const UniValue& e : since.find_value("transactions").get_values()) {
        listed |= e.find_value("txid").get_str() == paid->GetHash().GetHex();
    }
    // The expected value comes from the wallet's own depth for the payment, not from a constant:
    // it must be listed exactly if that depth is 0. Both mapWallet and the depth are read under
    // the wallet lock.
    EXPECT_EQ(listed, WITH_LOCK(W().m_wallet_mutex, return W().GetTxChainDepth(W().mapWallet.at(paid->GetHash()))) == 0);

    // No "removed" without include_removed, and no block is read.
    const UniValue without{Ok(listsinceblock(), "[" + stale + ", 1, false, false]")};
    EXPECT_EQ(Keys(without), (std::vector<std::string>{"transactions", "lastblock"}));
    // The last processed block lists only depth-0 transactions.
    const UniValue at_tip{Ok(listsinceblock(), "[" + Q(active_tip->GetBlockHash().GetHex()) + "]")};
    for (const UniValue& e : at_tip.find_value("transactions").get_values()) {
        EXPECT_EQ(e.find_value("confirmations").get_int<int>(), 0);
    }
    // The tip itself has 1 confirmation, so the block with 6 lies 5 below it: 105 - 5 = 100.
    EXPECT_EQ(Ok(listsinceblock(), "[\"\", 6]").find_value("lastblock").get_str(),
              active_tip->GetAncestor(active_tip->nHeight - 5)->GetBlockHash().GetHex());
    // A target deeper than the chain is cut to its length, which leads to the genesis block and
    // not to an error.
    EXPECT_EQ(Ok(listsinceblock(), "[\"\", 100000]").find_value("lastblock").get_str(),
              AtHeight(0)->GetBlockHash().GetHex());

    // The first two cases both ask for 0 confirmations. With an unknown block the answer is "Block
    // not found", so the block is looked up before the count is checked.
    const struct {
        std::string params;
        int code;
        std::string message;
    } errors[]{
        {"[" + Q(UnknownTxid().GetHex()) + ", 0]", -5, "Block not found"},
        {"[" + stale + ", 0]", -8, "Invalid parameter"},
        {"[\"\", 1, false, true, false, \"*\"]", -11, "Invalid label name"},
        {"[\"ab\"]", -8, "blockhash must be of length 64 (not 2, for 'ab')"},
    };
    for (const auto& e : errors) {
        const Reply reply{Call(listsinceblock(), e.params)};
        EXPECT_EQ(reply.code, e.code) << e.params;
        EXPECT_EQ(reply.message, e.message) << e.params;
    }
}

TEST_F(RpcHistoryTest, RescanHeightsAndMissingBlocks)
{
    const int tip{WITH_LOCK(W().m_wallet_mutex, return W().GetLastBlockHeight())};
    const std::string tip_text{std::to_string(tip)};
    // With no arguments the scan covers genesis to the wallet's last processed block, and the
    // reply names the heights really used. Equal heights, as in the next call, are valid and scan
    // one block.
    EXPECT_EQ(Ok(rescanblockchain(), "[]").write(), "{\"start_height\":0,\"stop_height\":" + tip_text + "}");
    EXPECT_EQ(Ok(rescanblockchain(), "[5, 5]").write(), "{\"start_height\":5,\"stop_height\":5}");
    EXPECT_EQ(Ok(rescanblockchain(), "[" + tip_text + "]").write(),
              "{\"start_height\":" + tip_text + ",\"stop_height\":" + tip_text + "}");
    struct Case {
        std::string params;
        std::string message;
    };
    const std::string corrupt{"Failed to rescan unavailable blocks, potentially caused by data corruption. If the "
                              "issue persists you may want to reindex (see -reindex option)."};
    const std::string snapshot{"Failed to rescan unavailable blocks likely due to an in-progress assumeutxo "
                               "background sync. Check logs or getchainstates RPC for assumeutxo background sync "
                               "progress and try again later."};
    // The tip is the last valid height for both arguments, so tip + 1 is the smallest refused
    // value. Heights in the wrong order have a text of their own.
    const Case cases[]{
        {"[6, 5]", "stop_height must be greater than start_height"},
        {"[-1]", "Invalid start_height"},
        {"[" + std::to_string(tip + 1) + "]", "Invalid start_height"},
        {"[0, " + std::to_string(tip + 1) + "]", "Invalid stop_height"},
        {"[0, -1]", "Invalid stop_height"},
    };
    for (const Case& c : cases) {
        const Reply reply{Call(rescanblockchain(), c.params)};
        EXPECT_EQ(reply.code, -8) << c.params;
        EXPECT_EQ(reply.message, c.message) << c.params;
    }
    // From here the command finds that it cannot read the range and gives up before scanning.
    m_double->blocks_missing = true;
    Reply reply{Call(rescanblockchain(), "[]")};
    EXPECT_EQ(reply.code, -1);
    EXPECT_EQ(reply.message, corrupt);
    // The blocks are still reported as missing; only the explanation changes, from possible
    // corruption to a background sync that has not finished.
    m_double->from_snapshot = true;
    reply = Call(rescanblockchain(), "[]");
    EXPECT_EQ(reply.message, snapshot);
    // Each failure gave its reservation back.
    EXPECT_FALSE(W().m_rescanning);
}

// An abort belongs to the reservation it was made under, not to the scan loop. It must count even
// if it comes before the first block is scanned, and must not reach a later reservation.
TEST_F(RpcHistoryTest, AbortSeenByScanOfSameReservation)
{
    // Nothing is scanning yet, so there is nothing to abort and the answer is false.
    EXPECT_FALSE(Ok(abortrescan(), "[]").get_bool());
    // An abort answered during the command's checks stops its scan, from
    // genesis or from a later block.
    for (const std::string params : {"[]", "[5]"}) {
        std::vector<bool> answers;
        // The hook is reached after the command took its reservation and before its scan starts.
        // It calls abortrescan twice, nested on the same thread.
        m_double->on_has_blocks = [&] {
            answers.push_back(Ok(abortrescan(), "[]").get_bool());
            answers.push_back(Ok(abortrescan(), "[]").get_bool());
        };
        const Reply reply{Call(rescanblockchain(), params)};
        m_double->on_has_blocks = nullptr;
        // The first request is taken and the second finds one already pending. Exactly two answers
        // also show that the command asked hasBlocks once.
        EXPECT_EQ(answers, (std::vector<bool>{true, false})) << params;
        EXPECT_EQ(reply.code, -1) << params;
        EXPECT_EQ(reply.message, "Rescan aborted.") << params;
    }
    {
        // Holds the reservation in place of a command until the end of this block, where the
        // destructor gives it back.
        WalletRescanReserver reserver{W()};
        ASSERT_TRUE(reserver.reserve(/*with_passphrase=*/true));
        // Refused at once, before its arguments are read.
        const Reply busy{Call(rescanblockchain(), "[-5]")};
        // Had the arguments been read first, -5 would have given -8 with "Invalid start_height".
        EXPECT_EQ(busy.code, -4);
        EXPECT_EQ(busy.message, "Wallet is currently rescanning. Abort existing rescan or wait.");

        EXPECT_TRUE(Ok(abortrescan(), "[]").get_bool());
        EXPECT_FALSE(Ok(abortrescan(), "[]").get_bool());
        // The abort was accepted before this scan began. The scan runs under the same reservation,
        // so it must not clear the request at its start, and ends as aborted.
        const CWallet::ScanResult result{W().ScanForWalletTransactions(AtHeight(1)->GetBlockHash(), 1, std::nullopt, reserver,
                                                                       /*update=*/true, /*save_progress=*/false)};
        EXPECT_EQ(result.status, CWallet::ScanResult::Aborted);
    }
    // A new reservation forgets the old request.
    EXPECT_FALSE(Ok(abortrescan(), "[]").get_bool());
    EXPECT_EQ(Ok(rescanblockchain(), "[100]").find_value("start_height").get_int<int>(), 100);
}

// Abandoning a transaction must reach its descendants and release the coin it spent, and must be
// refused for a transaction in the mempool or in a block.
TEST_F(RpcHistoryTest, AbandonFreesExactlyTheSpentCoins)
{
    const COutPoint coin{Coinbase(1)};
    const COutPoint other{Coinbase(2)};
    const CTxDestination own{NewDest()};
    // The child spends the parent's only output, so abandoning the parent makes the child
    // impossible too. Each of them leaves 1 coin as fee.
    const CTransactionRef parent{Spend({coin}, {CTxOut{Subsidy() - COIN, Script(own)}})};
    const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {CTxOut{Subsidy() - 2 * COIN, Script(Foreign())}})};
    {
        LOCK(W().m_wallet_mutex);
        for (const CTransactionRef& tx : {parent, child}) {
            // Both go straight into the wallet as inactive and are not sent to the mempool. That
            // keeps them eligible for abandonment.
            ASSERT_TRUE(W().ApplyChainTransaction(tx, TxStateInactive{}, true, false));
        }
        // Shows that the coin counts as spent first; otherwise finding it free afterwards would
        // prove nothing.
        ASSERT_TRUE(W().IsOutpointSpent(coin));
    }
    EXPECT_TRUE(Ok(abandontransaction(), "[" + Q(parent->GetHash().GetHex()) + "]").is_null());
    const auto abandoned{[&](const CTransactionRef& tx) {
        return WITH_LOCK(W().m_wallet_mutex, return W().mapWallet.at(tx->GetHash()).isAbandoned());
    }};
    EXPECT_TRUE(abandoned(parent));
    // Only the parent was named in the call; the child was marked along with it.
    EXPECT_TRUE(abandoned(child));
    EXPECT_FALSE(WITH_LOCK(W().m_wallet_mutex, return W().IsOutpointSpent(coin)));
    const UniValue child_tx{Ok(gettransaction(), "[" + Q(child->GetHash().GetHex()) + "]")};
    for (const UniValue& e : child_tx.find_value("details").get_values()) {
        EXPECT_TRUE(e.find_value("abandoned").get_bool());
    }
    // Again: nothing changes.
    EXPECT_TRUE(Ok(abandontransaction(), "[" + Q(parent->GetHash().GetHex()) + "]").is_null());

    // In the mempool, confirmed: not eligible, and nothing changes.
    const CTransactionRef pending{Spend({other}, {CTxOut{Subsidy(2) - COIN, Script(Foreign())}})};
    ASSERT_TRUE(ToMempool(pending));
    // The first is held by the mempool, the second is in block 2. Both get the same refusal.
    for (const Txid& txid : {pending->GetHash(), Coinbase(2).hash}) {
        const Reply reply{Call(abandontransaction(), "[" + Q(txid.GetHex()) + "]")};
        EXPECT_EQ(reply.code, -5);
        EXPECT_EQ(reply.message, "Transaction not eligible for abandonment");
    }
    EXPECT_FALSE(abandoned(pending));
    // The refusal must also leave the spent state alone: the pending transaction still uses this
    // coin.
    EXPECT_TRUE(WITH_LOCK(W().m_wallet_mutex, return W().IsOutpointSpent(other)));
}

// Only the mempool broadcasts put a transaction in the mempool: one handed to
// private broadcast was only test-accepted, so it reads as outside it.
TEST_F(RpcHistoryTest, PrivateBroadcastReadsAsOutsideTheMempool)
{
    // Final sequences: in the mempool replaceability is "no", outside "unknown".
    const auto not_signalling{[&](const COutPoint& in, CAmount value) {
        CMutableTransaction mtx;
        // A final sequence on the only input means that the transaction itself does not signal
        // replaceability, so the answer depends on where the wallet believes it to be.
        mtx.vin.emplace_back(in, CScript(), CTxIn::SEQUENCE_FINAL);
        mtx.vout.emplace_back(value, Script(NewDest()));
        LOCK(W().m_wallet_mutex);
        const CWalletTx& funding{W().mapWallet.at(in.hash)};
        // The signer needs the script and value of the spent output. The height of 1 is only there
        // to fill the Coin and does not enter the signature.
        const std::map<COutPoint, Coin> coins{{in, Coin{funding.tx->vout.at(in.n), 1, funding.IsCoinBase()}}};
        // Every script manager is offered the transaction, as just one of them holds the key.
        // Errors of the others are of no interest; an unsigned input would show up when the
        // transaction is submitted.
        for (ScriptPubKeyMan* spkm : W().CollectAllScriptPubKeyMans()) {
            std::map<int, bilingual_str> errors;
            spkm->SignTransaction(mtx, coins, SIGHASH_DEFAULT, errors);
        }
        return std::make_shared<const CTransaction>(std::move(mtx));
    }};
    W().m_broadcast_transactions = true;
    struct Case {
        node::TxBroadcastMethod method;
        bool in_mempool;
        std::string replaceable;
    };
    const Case cases[]{
        {node::TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, true, "no"},
        {node::TxBroadcastMethod::MEMPOOL_NO_RELAY, true, "no"},
        {node::TxBroadcastMethod::PRIVATE_NO_MEMPOOL, false, "unknown"},
    };
    // The last spends the first one's output, which is in the mempool.
    std::vector<CTransactionRef> txs;
    for (const Case& c : cases) {
        const int height{static_cast<int>(txs.size()) + 1};
        // The wallet has just two mature coinbases, at heights 1 and 2, for the first two cases.
        // The third takes output 0 of the first transaction, so it relies on that one being in the
        // mempool.
        const COutPoint in{txs.size() < 2 ? Coinbase(height) : COutPoint{txs[0]->GetHash(), 0}};
        const CAmount value{(txs.size() < 2 ? Subsidy(height) : txs[0]->vout[0].nValue) - 10000};
        txs.push_back(not_signalling(in, value));
        const CTransactionRef& tx{txs.back()};
        std::string err;
        {
            LOCK(W().m_wallet_mutex);
            // The wallet must know the transaction before it can submit it, since the submission
            // works on the entry in mapWallet.
            ASSERT_TRUE(W().ApplyChainTransaction(tx, TxStateInactive{}, true, false));
            ASSERT_TRUE(W().SubmitWalletTx(W().mapWallet.at(tx->GetHash()), err, c.method)) << err;
        }
        // Waits for queued notifications before the state is read. It stands outside the locked
        // block because handling them needs the wallet mutex as well.
        Sync();
        const int method{static_cast<int>(c.method)};
        EXPECT_EQ(m_chain->isInMempool(tx->GetHash()), c.in_mempool) << method;
        const UniValue got{Ok(gettransaction(), "[" + Q(tx->GetHash().GetHex()) + "]")};
        // An unconfirmed transaction of the wallet's own is trusted only while it is in the
        // mempool, so the value follows in_mempool here.
        EXPECT_EQ(got.find_value("trusted").get_bool(), c.in_mempool) << method;
        EXPECT_EQ(got.find_value("bip125-replaceable").get_str(), c.replaceable) << method;
    }
}

// The timed relock that falls due while a rescan holds the key material
// neither locks the wallet under it nor holds the scheduler thread, which
// runs the next task at once; it locks the wallet after the scan.
TEST_F(RpcHistoryTest, RelockDuringScanWaitsForTheScan)
{
    CScheduler scheduler;
    // The queue gets a real thread of its own, so a relock task that blocked would hold up this
    // thread and not the test.
    std::thread service{[&] { scheduler.serviceQueue(); }};
    m_context.scheduler = &scheduler;
    // Runs every task queued before it, due ones first.
    const auto drain{[&] {
        std::promise<void> probe;
        scheduler.schedule([&] { probe.set_value(); }, std::chrono::steady_clock::now());
        // The wait is bounded: if an earlier task blocks the scheduler thread, the result is false
        // after 60 seconds and the test does not hang.
        return probe.get_future().wait_for(std::chrono::seconds{60}) == std::future_status::ready;
    }};
    ASSERT_TRUE(W().EncryptWallet("pass"));
    ASSERT_TRUE(W().IsLocked());
    // Unlocks for 100 seconds and so puts the relock on the scheduler set above.
    ASSERT_TRUE(Ok(walletpassphrase(), "[\"pass\", 100]").is_null());

    // Inside the command, which holds its reservation and the key material
    // from here to the end of its scan.
    bool ran_during_scan{false};
    bool unlocked_during_scan{false};
    // Moving the clock 200 seconds on makes the relock, due after 100, fall due in the middle of
    // the command. The probe can run only once the relock task has returned, and the wallet must
    // still be unlocked then.
    m_double->on_has_blocks = [&] {
        scheduler.MockForward(std::chrono::seconds{200});
        ran_during_scan = drain();
        unlocked_during_scan = !W().IsLocked();
    };
    const Reply reply{Call(rescanblockchain(), "[]")};
    m_double->on_has_blocks = nullptr;
    EXPECT_TRUE(ran_during_scan);
    EXPECT_TRUE(unlocked_during_scan);
    EXPECT_FALSE(reply.code) << reply.message;
    // The task came back a second after its try; two cover it.
    scheduler.MockForward(std::chrono::seconds{2});
    EXPECT_TRUE(drain());
    EXPECT_TRUE(W().IsLocked());
    // The thread has to be joined before the local scheduler is destroyed, and the context must
    // not keep a pointer to it.
    scheduler.stop();
    service.join();
    m_context.scheduler = nullptr;
}

// Each history command has to tell an absent context from an unknown wallet, and neither refusal
// may change the history.
TEST_F(RpcHistoryTest, RefusedWithoutContextOrWallet)
{
    const UniValue history_before{Ok(listtransactions(), "[\"*\", 1000]")};
    for (const RPCHelpMan& command : {listtransactions(), listsinceblock(), gettransaction(), rescanblockchain(),
                                      abortrescan(), abandontransaction()}) {
        // The two commands that need a transaction id get a valid one. Without it they would fail
        // on the argument count before they looked for a wallet.
        const std::string params{command.m_name == "gettransaction" || command.m_name == "abandontransaction"
                                     ? "[" + Q(Coinbase(1).hash.GetHex()) + "]"
                                     : "[]"};
        for (const bool with_context : {false, true}) {
            JSONRPCRequest req;
            if (with_context) req.context = &m_context;
            req.uri = "/wallet/missing";
            req.method = command.m_name;
            ASSERT_TRUE(req.params.read(params));
            try {
                command.HandleRequest(req);
                // Reached only if the command returned without throwing.
                ADD_FAILURE() << command.m_name;
            } catch (const UniValue& error) {
                // Without a context the failure is an internal error, -32603; with one, the name
                // in the URI matches no loaded wallet, which gives -18.
                EXPECT_EQ(error.find_value("code").get_int<int>(), with_context ? -18 : -32603) << command.m_name;
                EXPECT_EQ(error.find_value("message").get_str(),
                          with_context ? "Requested wallet does not exist or is not loaded" : "Wallet context not found")
                    << command.m_name;
            }
        }
    }
    EXPECT_EQ(Ok(listtransactions(), "[\"*\", 1000]").write(), history_before.write());
}

} // namespace
