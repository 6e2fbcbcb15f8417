// The message layer against peers at routable addresses, in a network
// namespace of its own (needs root): discouragement closes
// every connection from the offender's address, while honest peers at other
// addresses keep syncing through a hostile peer's malformed messages and
// floods. Connections to an address on the namespace's loopback come from
// that same address, so each listening address stands for one host.
//
// The body runs in a fresh run of this binary, not a fork: a fork would
// inherit LevelDB's background thread from earlier tests as a dead copy and
// wait on it forever.
#include "p2p_rig.h"
#include "tx_relay_util.h"

#include <lib/signing.h>
#include <net/outbound_test_util.h>

#include <chainparams.h>
#include <netbase.h>
#include <node/txdownloadman.h>
#include <policy/feerate.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

using namespace p2ptest;

namespace {

constexpr const char* kHostile{"100.128.0.1"};
constexpr const char* kHonest{"100.129.0.1"};

uint256 Junk()
{
    uint256 h;
    h.data()[0] = 1;
    return h;
}

std::string ListenOn(const TestP2PNode& node, const std::string& ip)
{
    for (const CService& s : node.net.connman->GetListenAddresses()) {
        if (s.ToStringAddr() == ip) return s.ToStringAddrPort();
    }
    return {};
}

#define CHECK_OR_RETURN(cond, what) \
    do {                            \
        if (!(cond)) return what;   \
    } while (0)

constexpr const char* kChildEnv{"VELTRIX_P2P_NS_CHILD"};

// In the child: the body's verdict on one line. In the test: runs the test
// again as a child and returns that verdict ("OK", "SKIP ..." or the fault).
std::string RunAsChild(const std::string& test_name, const std::function<std::string()>& body)
{
    if (std::getenv(kChildEnv) != nullptr) {
        const std::string verdict{body()};
        std::printf("\nVERDICT:%s\n", verdict.c_str());
        std::fflush(stdout);
        std::_Exit(0);
    }
    // Through /proc, so a rebuilt binary on disk does not matter.
    const std::string self{"/proc/" + std::to_string(getpid()) + "/exe"};
    const std::string cmd{std::string{kChildEnv} + "=1 '" + self + "' --gtest_filter=" + test_name + " 2>&1"};
    FILE* pipe{popen(cmd.c_str(), "r")};
    if (pipe == nullptr) return "could not start the child";
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
    const size_t at{out.rfind("\nVERDICT:")};
    if (at == std::string::npos) return "child gave no verdict: " + out;
    const size_t from{at + 9};
    return out.substr(from, out.find('\n', from) - from);
}

class P2PNsTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    }
    static void Expect(const std::string& verdict)
    {
        if (verdict.starts_with("SKIP")) GTEST_SKIP() << verdict;
        EXPECT_EQ(verdict, "OK");
    }
};

} // namespace

TEST_F(P2PNsTest, HostilePeerIsDiscouragedWhileHonestPeersSync)
{
    Expect(RunAsChild("P2PNsTest.HostilePeerIsDiscouragedWhileHonestPeersSync", []() -> std::string {
        if (std::string e{nettest::EnterNamespace({kHostile, kHonest})}; !e.empty()) return e;
        SelectParams(ChainType::REGTEST);
        g_discover = false;
        const auto chain{MineChain(120)};
        SetMockTime(chain.back()->nTime + 60);
        TestP2PNode node{{.binds = {LookupNumeric(kHostile, 0), LookupNumeric(kHonest, 0)}}};
        LogLines log;
        const std::string hostile_dest{ListenOn(node, kHostile)}, honest_dest{ListenOn(node, kHonest)};
        CHECK_OR_RETURN(!hostile_dest.empty() && !honest_dest.empty(), "node not listening on both addresses");

        // Two connections from the hostile host, two honest ones from the other.
        TestPeer h1{1}, h2{2}, a{3}, b{4};
        const NodeId id_h1{h1.DialTo(hostile_dest)}, id_h2{h2.DialTo(hostile_dest)};
        for (TestPeer* p : {&h1, &h2}) CHECK_OR_RETURN(p->WaitHandshake(p->proc.Connections()[0]), "hostile handshake");
        for (TestPeer* p : {&a, &b}) {
            p->proc.SetChain(chain);
            p->proc.serve_headers = true;
            p->proc.serve_blocks = true;
        }
        a.DialTo(honest_dest);
        b.DialTo(honest_dest);

        // Malformed payloads, a ping flood, unconnecting headers, messages
        // out of order and requests it never answers: none is punished.
        const std::vector<std::pair<std::string, std::vector<unsigned char>>> malformed{
            {NetMsgType::VERSION, {0x01}},     {NetMsgType::VERACK, {}},       {NetMsgType::PING, {0x01}},
            {NetMsgType::PONG, {0x01, 0x02}},  {NetMsgType::HEADERS, {0x02}},  {NetMsgType::GETHEADERS, {0x01}},
            {NetMsgType::GETBLOCKS, {0x01}},   {NetMsgType::INV, {0x05, 0x01}}, {NetMsgType::BLOCK, {0x00}},
            {NetMsgType::SENDCMPCT, {0x01}},   {NetMsgType::SENDTXRCNCL, {0x01}},
        };
        for (const auto& [type, payload] : malformed) h1.Send(id_h1, type, payload);
        for (uint64_t i = 0; i < 200; ++i) h1.Send(id_h1, NetMsgType::PING, Ser(i + 1));
        CBlockHeader orphan{*chain[50]};
        orphan.hashPrevBlock = Junk();
        for (int i = 0; i < 20; ++i) h1.Send(id_h1, NetMsgType::HEADERS, HeadersPayload({orphan}));
        h1.Send(id_h1, NetMsgType::GETDATA, Ser(std::vector<CInv>{CInv{MSG_BLOCK, Junk()}}));
        CHECK_OR_RETURN(h1.proc.WaitCount(id_h1, NetMsgType::PONG, 200), "ping flood not answered");
        CHECK_OR_RETURN(h1.proc.Live(id_h1) && h2.proc.Live(id_h2), "punished for a harmless offence");
        CHECK_OR_RETURN(!log.Has("Misbehaving"), "misbehaving before the oversized message");

        // An oversized message: discouraged, and both of its connections go.
        h1.Send(id_h1, NetMsgType::INV, Ser(std::vector<CInv>(MAX_INV_SZ + 1, CInv{MSG_BLOCK, Junk()})));
        CHECK_OR_RETURN(h1.proc.WaitGone(id_h1) && h2.proc.WaitGone(id_h2), "hostile connections stayed");
        CHECK_OR_RETURN(log.WaitFor("Disconnecting and discouraging peer"), "no discouragement logged");
        CHECK_OR_RETURN(node.net.banman.IsDiscouraged(LookupNumeric(kHostile)), "hostile address not discouraged");
        CHECK_OR_RETURN(!node.net.banman.IsDiscouraged(LookupNumeric(kHonest)), "honest address discouraged");

        CHECK_OR_RETURN(a.proc.WaitFor([&] { return node.Height() == 120; }), "honest peers did not sync");
        CHECK_OR_RETURN(a.proc.Live(a.proc.Connections()[0]) && b.proc.Live(b.proc.Connections()[0]), "honest peer lost");
        node.peerman->CheckInvariants();
        return "OK";
    }));
}

// A hostile host floods orphans, consensus-invalid transactions and an inv
// of 50000 unknown wtxids: it is not punished for any of them, and the
// orphanage, the announcements kept for it and the requests in flight stay
// within their limits while an honest host's transactions are relayed. An
// inv of 50001 entries then discourages it.
TEST_F(P2PNsTest, HostileTransactionTrafficStaysWithinTheLimits)
{
    Expect(RunAsChild("P2PNsTest.HostileTransactionTrafficStaysWithinTheLimits", []() -> std::string {
        if (std::string e{nettest::EnterNamespace({kHostile, kHonest})}; !e.empty()) return e;
        SelectParams(ChainType::REGTEST);
        g_discover = false;
        Wallet w{102};
        const CTransactionRef fan{w.FanOut(20, 1'000'000, 0)};
        NodeOptions o{RelayNode()};
        o.binds = {LookupNumeric(kHostile, 0), LookupNumeric(kHonest, 0)};
        TestP2PNode node{o};
        CHECK_OR_RETURN(Load(node, w), "chain not loaded");
        LogLines log;
        const std::string hostile_dest{ListenOn(node, kHostile)}, honest_dest{ListenOn(node, kHonest)};
        CHECK_OR_RETURN(!hostile_dest.empty() && !honest_dest.empty(), "node not listening on both addresses");
        TestPeer hostile{1}, honest{2}, watcher{3};
        const NodeId h{hostile.DialTo(hostile_dest)};
        const NodeId good{honest.DialTo(honest_dest)};
        const NodeId seen{watcher.DialTo(honest_dest)};
        for (auto [p, id] : {std::pair{&hostile, h}, {&honest, good}, {&watcher, seen}}) {
            CHECK_OR_RETURN(p->WaitHandshake(id), "handshake");
        }

        // Orphans of parents that never come, past what the orphanage keeps.
        FastRandomContext rng{/*deterministic=*/true};
        for (int i = 0; i < 4000; ++i) {
            const testlib::Utxo missing{COutPoint{Txid::FromUint256(rng.Rand256()), 0}, w.P2W(100'000)};
            hostile.Send(h, NetMsgType::TX, TxPayload(w.Pay(missing, 1000)));
        }
        // Spends of a real coin with a broken signature.
        for (int i = 0; i < 50; ++i) {
            CMutableTransaction m{*w.Pay(testlib::AcceptSetup::Out(fan, i % 20), 1000 + i)};
            m.vin[0].scriptWitness.stack[0].back() ^= 0x55;
            hostile.Send(h, NetMsgType::TX, TxPayload(std::make_shared<const CTransaction>(std::move(m))));
        }
        std::vector<CInv> flood;
        for (size_t i = 0; i < MAX_INV_SZ; ++i) flood.emplace_back(MSG_WTX, rng.Rand256());
        hostile.Send(h, NetMsgType::INV, InvPayload(flood));
        hostile.Settle(h);
        CHECK_OR_RETURN(hostile.proc.Live(h), "punished for transactions");
        CHECK_OR_RETURN(!log.Has("Misbehaving"), "misbehaving before the oversized inv");

        const auto orphans{node.peerman->GetOrphanTransactions()};
        int64_t weight{0};
        for (const auto& orphan : orphans) weight += GetTransactionWeight(*orphan.tx);
        CHECK_OR_RETURN(!orphans.empty(), "no orphan kept");
        CHECK_OR_RETURN(orphans.size() <= node::DEFAULT_ORPHAN_LATENCY_LIMIT, "orphanage over its latency limit");
        CHECK_OR_RETURN(weight <= 3 * node::DEFAULT_ORPHAN_USAGE_PER_PEER, "orphanage over its weight limit");

        // The honest host's transactions are relayed meanwhile.
        std::vector<CTransactionRef> honest_txs;
        for (uint32_t i = 0; i < 20; ++i) {
            honest_txs.push_back(w.Pay(testlib::AcceptSetup::Out(fan, i), 2000));
            honest.Send(good, NetMsgType::TX, TxPayload(honest_txs.back()));
        }
        const bool relayed{Drive({&node}, [&] {
            for (const auto& tx : honest_txs) {
                if (!InPool(node, tx)) return false;
                bool announced{false};
                for (const auto& r : watcher.proc.Of(seen, NetMsgType::INV)) {
                    DataStream s{r.payload};
                    std::vector<CInv> invs;
                    s >> invs;
                    for (const CInv& inv : invs) announced |= inv.hash == tx->GetHash().ToUint256();
                }
                if (!announced) return false;
            }
            return true;
        })};
        CHECK_OR_RETURN(relayed, "honest transactions not relayed");
        // Of the orphans' parents and the 50000 wtxids at most 5000
        // announcements are kept, so at most that many requests go out
        // before the first of them time out.
        CHECK_OR_RETURN(Drive({&node}, [&] { return !Requested(hostile.proc, h).empty(); }), "nothing requested");
        hostile.Settle(h);
        const size_t requested{Requested(hostile.proc, h).size()};
        CHECK_OR_RETURN(requested <= node::MAX_PEER_TX_ANNOUNCEMENTS,
                        "requests over the announcement limit: " + std::to_string(requested));
        node.peerman->CheckInvariants();

        flood.emplace_back(MSG_WTX, rng.Rand256());
        hostile.Send(h, NetMsgType::INV, InvPayload(flood));
        CHECK_OR_RETURN(hostile.proc.WaitGone(h), "hostile peer stayed after an oversized inv");
        CHECK_OR_RETURN(log.WaitFor("inv message size = 50001"), "no misbehaviour logged");
        CHECK_OR_RETURN(node.net.banman.IsDiscouraged(LookupNumeric(kHostile)), "hostile address not discouraged");
        CHECK_OR_RETURN(honest.proc.Live(good) && watcher.proc.Live(seen), "honest peer lost");
        return "OK";
    }));
}
