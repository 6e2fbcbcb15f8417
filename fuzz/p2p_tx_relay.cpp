// Transaction relay against the node: up to three peers (inbound or
// outbound, by wtxid or txid, some with the relay permissions) send a run
// of tx, inv, notfound, feefilter, getdata and mempool messages, raw or
// built from spends of the node's mature coins, of each other and of coins
// that do not exist, so that orphans, packages and refusals all occur,
// while mock time moves the trickle and the fee filter. The node must not
// crash, its shared counters must agree with its peers after each input,
// and nothing of a peer may be left in the download manager once it goes.
// Leak detection is off for it (corpus/p2p_tx_relay.options says why).
#include "p2p_node.h"

#include <consensus/amount.h>
#include <hash.h>
#include <primitives/transaction.h>

#include <algorithm>

namespace {

const CScript& OpTrue()
{
    static const CScript s{CScript() << OP_1};
    return s;
}

// P2WSH of OP_1 (OP_TRUE): spendable by anyone with the script as the witness.
const CScript& P2wshTrue()
{
    static const CScript s{[] {
        uint256 h;
        CSHA256().Write(OpTrue().data(), OpTrue().size()).Finalize(h.begin());
        return CScript() << OP_0 << std::vector<unsigned char>(h.begin(), h.end());
    }()};
    return s;
}

// 110 blocks on the node's tip paying P2WSH OP_TRUE, mined once; the clock
// follows the tip so the node leaves initial download. The first ten
// coinbases are mature.
const std::vector<CTxOut>& MatureCoins(fuzzp2p::Node& node, std::vector<COutPoint>& outpoints)
{
    static std::vector<COutPoint> s_outpoints;
    static const std::vector<CTxOut> coins{[&] {
        std::vector<CTxOut> out;
        CBlockIndex* tip{WITH_LOCK(cs_main, return node.chainman->ActiveTip())};
        uint256 prev_hash{tip->GetBlockHash()};
        const uint32_t bits{tip->nBits};
        uint32_t time{tip->nTime};
        // Recent blocks end initial download as they connect.
        SetMockTime(int64_t{time} + 110 + 600);
        for (int i = 0; i < 110; ++i) {
            const int height{tip->nHeight + 1 + i};
            CBlock b;
            b.nVersion = 4;
            b.hashPrevBlock = prev_hash;
            b.nTime = ++time;
            b.nBits = bits;
            CMutableTransaction cb;
            cb.vin.resize(1);
            cb.vin[0].scriptSig = CScript().PushInt64(height) << OP_0;
            cb.vout.emplace_back(GetBlockSubsidy(height, Params().GetConsensus()), P2wshTrue());
            b.vtx.push_back(std::make_shared<const CTransaction>(std::move(cb)));
            b.hashMerkleRoot = BlockMerkleRoot(b);
            while (!CheckProofOfWork(b.GetHash(), b.nBits, Params().GetConsensus())) ++b.nNonce;
            Assert(node.chainman->ProcessNewBlock(std::make_shared<const CBlock>(b), true, true, nullptr));
            if (i < 10) {
                s_outpoints.emplace_back(b.vtx[0]->GetHash(), 0);
                out.push_back(b.vtx[0]->vout[0]);
            }
            prev_hash = b.GetHash();
        }
        Assert(!node.chainman->IsInitialBlockDownload());
        return out;
    }()};
    outpoints = s_outpoints;
    return coins;
}

struct Spendable {
    COutPoint prevout;
    CAmount value;
};

// Spends one or two known outputs (or an unknown one) into one to three
// P2WSH OP_TRUE outputs; now and then the witness is junk.
CTransactionRef MakeTx(FuzzInput& in, std::vector<Spendable>& known)
{
    CMutableTransaction m;
    m.version = in.Bool() ? 2 : 3;
    CAmount in_value{0};
    const size_t inputs{in.IntegralInRange<size_t>(1, 2)};
    for (size_t i = 0; i < inputs; ++i) {
        if (known.empty() || in.IntegralInRange<int>(0, 7) == 0) {
            uint256 h;
            const auto b{in.Bytes(32)};
            std::copy(b.begin(), b.end(), h.begin());
            m.vin.emplace_back(COutPoint{Txid::FromUint256(h), in.IntegralInRange<uint32_t>(0, 3)});
            in_value += 100'000;
        } else {
            const Spendable& s{known[in.IntegralInRange<size_t>(0, known.size() - 1)]};
            m.vin.emplace_back(s.prevout);
            in_value += s.value;
        }
        m.vin.back().nSequence = in.Bool() ? CTxIn::SEQUENCE_FINAL - 2 : CTxIn::SEQUENCE_FINAL;
        m.vin.back().scriptWitness.stack = {std::vector<unsigned char>(OpTrue().begin(), OpTrue().end())};
        if (in.IntegralInRange<int>(0, 7) == 0) m.vin.back().scriptWitness.stack.insert(m.vin.back().scriptWitness.stack.begin(), in.Bytes(8));
    }
    const CAmount fee{in.IntegralInRange<CAmount>(0, 20000)};
    const size_t outputs{in.IntegralInRange<size_t>(1, 3)};
    const CAmount each{std::max<CAmount>(0, (in_value - fee) / CAmount(outputs))};
    for (size_t i = 0; i < outputs; ++i) m.vout.emplace_back(each, P2wshTrue());
    auto tx{std::make_shared<const CTransaction>(std::move(m))};
    for (uint32_t i = 0; i < tx->vout.size(); ++i) known.push_back({COutPoint{tx->GetHash(), i}, each});
    return tx;
}

std::vector<uint8_t> Bytes(const DataStream& s)
{
    const auto* p{reinterpret_cast<const uint8_t*>(s.data())};
    return {p, p + s.size()};
}

uint32_t TxInvType(FuzzInput& in)
{
    static constexpr uint32_t types[]{MSG_TX, MSG_WTX, MSG_WITNESS_TX, MSG_BLOCK, 0};
    return types[in.IntegralInRange<size_t>(0, 4)];
}

// Inventory naming the transactions made so far, or any hashes; now and
// then right at the notfound limit.
std::vector<CInv> Inventory(FuzzInput& in, const std::vector<CTransactionRef>& made)
{
    std::vector<CInv> invs;
    size_t n{in.IntegralInRange<size_t>(0, 8)};
    if (in.IntegralInRange<int>(0, 15) == 0) n = in.Bool() ? 5016 : 5017;
    for (size_t i = 0; i < n && !in.empty(); ++i) {
        const uint32_t type{TxInvType(in)};
        if (!made.empty() && in.Bool()) {
            const CTransactionRef& tx{made[in.IntegralInRange<size_t>(0, made.size() - 1)]};
            invs.emplace_back(type, type == MSG_WTX ? tx->GetWitnessHash().ToUint256() : tx->GetHash().ToUint256());
        } else {
            uint256 h;
            h.data()[0] = in.Integral<uint8_t>();
            h.data()[1] = uint8_t(i);
            h.data()[2] = uint8_t(i >> 8);
            invs.emplace_back(type, h);
        }
    }
    return invs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    fuzzp2p::Node& node{fuzzp2p::TheNode()};
    node.ignore_send_pause = true;
    std::vector<COutPoint> outpoints;
    const std::vector<CTxOut>& coins{MatureCoins(node, outpoints)};
    const auto start_time{GetTime()};
    std::vector<Spendable> known;
    for (size_t i = 0; i < coins.size(); ++i) known.push_back({outpoints[i], coins[i].nValue});
    std::vector<CTransactionRef> made;

    std::vector<std::unique_ptr<CNode>> peers;
    const size_t n_peers{in.IntegralInRange<size_t>(1, 3)};
    for (size_t i = 0; i < n_peers; ++i) {
        static constexpr NetPermissionFlags perms[]{NetPermissionFlags::None, NetPermissionFlags::None,
                                                    NetPermissionFlags::NoBan, NetPermissionFlags::ForceRelay};
        CNodeOptions opts;
        opts.permissions = perms[in.IntegralInRange<size_t>(0, 3)];
        const ConnectionType type{fuzzp2p::PickConnectionType(in)};
        auto peer{std::make_unique<CNode>(node.next_id++, nullptr, CAddress{}, in.Integral<uint8_t>() % 2, 0, CService{}, "",
                                          type, false, 0, std::move(opts))};
        node.peerman->InitializeNode(*peer, ServiceFlags(NODE_NETWORK | NODE_WITNESS));
        node.Handshake(*peer, in);
        peers.push_back(std::move(peer));
    }

    for (int step = 0; step < 24 && !in.empty(); ++step) {
        CNode& peer{*peers[in.IntegralInRange<size_t>(0, peers.size() - 1)]};
        if (peer.m_disconnect) continue;
        DataStream s;
        std::string type;
        switch (in.IntegralInRange<int>(0, 7)) {
        case 0:
        case 1: {
            type = NetMsgType::TX;
            if (in.IntegralInRange<int>(0, 7) == 0) {
                const auto raw{in.Bytes(512)};
                s.write(std::as_bytes(std::span{raw}));
            } else {
                made.push_back(MakeTx(in, known));
                s << TX_SER_WITH_WITNESS(*made.back());
            }
            break;
        }
        case 2:
            type = NetMsgType::INV;
            s << Inventory(in, made);
            break;
        case 3:
            type = NetMsgType::NOTFOUND;
            s << Inventory(in, made);
            break;
        case 4: {
            type = NetMsgType::FEEFILTER;
            static constexpr CAmount rates[]{-1, 0, 100, 5000, MAX_MONEY, MAX_MONEY + 1};
            s << (in.Bool() ? rates[in.IntegralInRange<size_t>(0, 5)] : in.Integral<CAmount>());
            break;
        }
        case 5:
            type = NetMsgType::GETDATA;
            s << Inventory(in, made);
            break;
        case 6:
            type = NetMsgType::MEMPOOL;
            break;
        case 7:
            // A transaction of our own, then time for the trickle.
            if (!made.empty()) {
                const CTransactionRef& tx{made[in.IntegralInRange<size_t>(0, made.size() - 1)]};
                node.peerman->RelayTransaction(tx->GetHash(), tx->GetWitnessHash());
            }
            SetMockTime(GetTime() + in.IntegralInRange<int64_t>(0, 700));
            for (auto& p : peers) {
                if (!p->m_disconnect) node.peerman->SendMessages(p.get());
            }
            continue;
        }
        node.Deliver(peer, type, Bytes(s));
    }

    for (auto& peer : peers) node.Finish(*peer);
    // The next input starts from the same pool and clock.
    {
        LOCK(cs_main);
        LOCK(node.mempool->m_pool_mutex);
        std::vector<CTransactionRef> all;
        for (const auto& e : node.mempool->Entries()) all.push_back(e.GetSharedTx());
        for (const auto& tx : all) node.mempool->removeRecursive(*tx, MemPoolRemovalReason::REPLACED);
        for (const Txid& txid : node.mempool->GetUnbroadcastTxs()) node.mempool->RemoveUnbroadcastTx(txid);
    }
    Assert(node.peerman->GetOrphanTransactions().empty());
    SetMockTime(start_time);
    return 0;
}
