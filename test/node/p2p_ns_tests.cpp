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

// One host per offence, each from its own address, while two honest peers
// sync (the low-work batches once the honest tip is in, so that they are
// low-work): only the oversized headers message is discouraged; oversized
// locators cost the connection alone; low-work batches and malformed
// requests are ignored and never stored.
TEST_F(P2PNsTest, EachOffenceGetsItsOwnReactionWhileHonestPeersSync)
{
    Expect(RunAsChild("P2PNsTest.EachOffenceGetsItsOwnReactionWhileHonestPeersSync", []() -> std::string {
        const std::vector<std::string> hosts{"100.130.0.1", "100.131.0.1", "100.132.0.1", "100.133.0.1",
                                             "100.134.0.1", "100.135.0.1"};
        enum { HEADERS, GETHEADERS, GETBLOCKS, LOW_WORK, MALFORMED, HONEST };
        if (std::string e{nettest::EnterNamespace(hosts)}; !e.empty()) return e;
        SelectParams(ChainType::REGTEST);
        g_discover = false;
        const auto chain{MineChain(170)};
        // Thirty short chains of ten headers on genesis: each has far less
        // work than the honest tip less 144 blocks.
        std::vector<std::vector<CBlockHeader>> forks;
        {
            testlib::ChainSetup miner;
            const CBlockIndex* genesis{miner.Tip()};
            for (int f = 0; f < 30; ++f) {
                std::vector<CBlockHeader> headers;
                for (const auto& b : miner.Extend(genesis, 10)) headers.push_back(b->GetBlockHeader());
                forks.push_back(std::move(headers));
            }
        }
        SetMockTime(chain.back()->nTime + 60);
        std::vector<CService> binds;
        for (const std::string& h : hosts) binds.push_back(LookupNumeric(h, 0));
        TestP2PNode node{{.binds = binds}};
        LogLines log;
        std::vector<std::string> dest;
        for (const std::string& h : hosts) {
            dest.push_back(ListenOn(node, h));
            CHECK_OR_RETURN(!dest.back().empty(), "node not listening on " + h);
        }
        TestPeer a{1}, b{2};
        for (TestPeer* p : {&a, &b}) {
            p->proc.SetChain(chain);
            p->proc.serve_headers = true;
            p->proc.serve_blocks = true;
            p->DialTo(dest[HONEST]);
        }

        std::vector<std::unique_ptr<TestPeer>> offenders;
        std::vector<NodeId> ids;
        for (int i = HEADERS; i <= MALFORMED; ++i) {
            offenders.push_back(std::make_unique<TestPeer>(10 + i));
            ids.push_back(offenders.back()->DialTo(dest[i]));
            CHECK_OR_RETURN(offenders.back()->WaitHandshake(ids.back()), "offender handshake " + hosts[i]);
        }
        const auto send = [&](int who, const std::string& type, std::vector<unsigned char> payload) {
            offenders[who]->Send(ids[who], type, std::move(payload));
        };

        // The oversized messages.
        send(HEADERS, NetMsgType::HEADERS, HeadersPayload(std::vector<CBlockHeader>(2001, chain[0]->GetBlockHeader())));
        send(GETHEADERS, NetMsgType::GETHEADERS, Ser(CBlockLocator{std::vector<uint256>(102)}, uint256{}));
        send(GETBLOCKS, NetMsgType::GETBLOCKS, Ser(CBlockLocator{std::vector<uint256>(102)}, uint256{}));
        for (int who : {HEADERS, GETHEADERS, GETBLOCKS}) {
            CHECK_OR_RETURN(offenders[who]->proc.WaitGone(ids[who]), "oversized message kept " + hosts[who]);
        }
        // Once the honest chain is in, low-work batches and malformed
        // requests: none of them is punished, and the connections stay
        // (checked by their pongs).
        CHECK_OR_RETURN(a.proc.WaitFor([&] { return node.Height() == 170; }), "honest peers did not sync");
        for (const auto& fork : forks) send(LOW_WORK, NetMsgType::HEADERS, HeadersPayload(fork));
        for (const auto& [type, payload] : std::vector<std::pair<std::string, std::vector<unsigned char>>>{
                 {NetMsgType::GETDATA, {0x03, 0x01}},
                 {NetMsgType::SENDHEADERS, {0x01}},
                 {NetMsgType::GETHEADERS, {0x7c, 0x11, 0x01, 0x00, 0x05}},
                 {NetMsgType::HEADERS, {0x01, 0x00}}}) {
            send(MALFORMED, type, payload);
        }
        for (int who : {LOW_WORK, MALFORMED}) {
            send(who, NetMsgType::PING, Ser(uint64_t{7}));
            CHECK_OR_RETURN(offenders[who]->proc.WaitCount(ids[who], NetMsgType::PONG, 1), "no pong from " + hosts[who]);
        }

        CHECK_OR_RETURN(log.WaitFor("Disconnecting and discouraging peer"), "no discouragement logged");
        CHECK_OR_RETURN(node.net.banman.IsDiscouraged(LookupNumeric(hosts[HEADERS])), "2001 headers not discouraged");
        for (int who : {GETHEADERS, GETBLOCKS, LOW_WORK, MALFORMED, HONEST}) {
            CHECK_OR_RETURN(!node.net.banman.IsDiscouraged(LookupNumeric(hosts[who])), "discouraged: " + hosts[who]);
        }
        CHECK_OR_RETURN(log.CountOf("Misbehaving") == 1, "not exactly one misbehaving peer:\n" + log.Text());
        for (int who : {LOW_WORK, MALFORMED}) {
            CHECK_OR_RETURN(offenders[who]->proc.Live(ids[who]), "harmless offender lost: " + hosts[who]);
        }

        // The block index holds genesis and the honest chain, nothing of the forks.
        CHECK_OR_RETURN(node.IndexSize() == 171, "block index holds " + std::to_string(node.IndexSize()) + " entries");
        CHECK_OR_RETURN(a.proc.Live(a.proc.Connections()[0]) && b.proc.Live(b.proc.Connections()[0]), "honest peer lost");
        node.peerman->CheckInvariants();
        return "OK";
    }));
}

// A hostile host's relay traffic, from its own address: malformed compact
// block messages, bad BIP155 entries, repeated getaddr and 50000 block
// requests it never reads. None of it is an offence, its send queue stops at
// the buffer, the address book is untouched, and an honest host still gets
// blocks, announcements and its address answer.
TEST_F(P2PNsTest, HostileRelayTrafficLeavesHonestPeersServed)
{
    Expect(RunAsChild("P2PNsTest.HostileRelayTrafficLeavesHonestPeersServed", []() -> std::string {
        const std::string hostile{"100.140.0.1"}, honest{"100.141.0.1"};
        if (std::string e{nettest::EnterNamespace({hostile, honest})}; !e.empty()) return e;
        SelectParams(ChainType::REGTEST);
        g_discover = false;
        const auto chain{MineChain(121)};
        SetMockTime(chain.back()->nTime + 60);
        TestP2PNode node{{.binds = {LookupNumeric(hostile, 0), LookupNumeric(honest, 0)}}};
        for (size_t i = 0; i + 1 < chain.size(); ++i) {
            CHECK_OR_RETURN(node.chainman->ProcessNewBlock(chain[i], true, true, nullptr), "block not accepted");
        }
        node.signals.SyncWithValidationInterfaceQueue();
        for (uint32_t n = 0; n < 200; ++n) {
            in_addr a{};
            a.s_addr = htonl(((20 + n % 60) << 24) | ((n / 60) << 16) | 1);
            in_addr src{};
            src.s_addr = htonl((90u << 24) | n);
            const CAddress entry{CService{a, 8333}, ServiceFlags(NODE_NETWORK | NODE_WITNESS),
                                 NodeSeconds{std::chrono::seconds{GetTime()}}};
            node.net.addrman.Add({entry}, CNetAddr{src});
        }
        const size_t book{node.net.addrman.Size()};
        LogLines log;
        TestPeer h{1}, a{2};
        const NodeId hid{h.DialTo(ListenOn(node, hostile))};
        const NodeId aid{a.DialTo(ListenOn(node, honest))};
        h.SetReceiveBuffer(hid, 64 * 1024);
        CHECK_OR_RETURN(h.WaitHandshake(hid) && a.WaitHandshake(aid), "handshakes");

        // A compact block with 65536 short ids, a getblocktxn whose indexes
        // overflow, transactions of a block nobody asked for (twice).
        DataStream cmpct;
        cmpct << chain[50]->GetBlockHeader() << uint64_t{7};
        WriteCompactSize(cmpct, 65536);
        cmpct << std::vector<std::byte>(65536 * 6);
        WriteCompactSize(cmpct, 0);
        h.Send(hid, NetMsgType::CMPCTBLOCK, {UCharCast(cmpct.data()), UCharCast(cmpct.data()) + cmpct.size()});
        DataStream req;
        req << chain[50]->GetHash();
        WriteCompactSize(req, 2);
        WriteCompactSize(req, 65535);
        WriteCompactSize(req, 1);
        h.Send(hid, NetMsgType::GETBLOCKTXN, {UCharCast(req.data()), UCharCast(req.data()) + req.size()});
        for (int i = 0; i < 2; ++i) h.Send(hid, NetMsgType::BLOCKTXN, Ser(Junk(), uint8_t{0}));
        // addrv2 floods: an unknown network id, and IPv4 entries 5 bytes long.
        for (const auto& [id, len] : {std::pair<uint8_t, uint8_t>{0x77, 16}, {0x01, 5}}) {
            DataStream s;
            WriteCompactSize(s, 1000);
            for (int i = 0; i < 1000; ++i) {
                s << uint32_t(GetTime()) << uint8_t{1} << id;
                WriteCompactSize(s, len);
                s << std::vector<std::byte>(len, std::byte{0x21}) << uint16_t{8333};
            }
            h.Send(hid, NetMsgType::ADDRV2, {UCharCast(s.data()), UCharCast(s.data()) + s.size()});
        }
        for (int i = 0; i < 5; ++i) h.Send(hid, NetMsgType::GETADDR);
        h.Send(hid, NetMsgType::PING, Ser(uint64_t{5}));
        CHECK_OR_RETURN(h.proc.WaitCount(hid, NetMsgType::PONG, 1), "hostile traffic not processed");
        for (const char* seen : {"Exception 'indexes overflowed 16 bits", "Exception 'differential value overflow",
                                 "BIP155 IPv4 address with length 5 (should be 4)", "for block we weren't expecting"}) {
            CHECK_OR_RETURN(log.Has(seen), std::string{"not seen: "} + seen + "\n" + log.Text());
        }
        CHECK_OR_RETURN(log.CountOf("sent us block transactions for block we weren't expecting") == 2, "blocktxn");
        CHECK_OR_RETURN(log.CountOf("Ignoring repeated \"getaddr\"") == 4, "repeated getaddr answered");

        // 100000 block requests (some 27 MB) it never reads: serving stops at
        // the buffer, whatever the kernels hold on the way.
        h.proc.hold = true;
        for (int i = 0; i < 2; ++i) {
            h.Send(hid, NetMsgType::GETDATA, Ser(std::vector<CInv>(MAX_INV_SZ, CInv{MSG_WITNESS_BLOCK, chain[3]->GetHash()})));
        }
        const auto paused{[&] {
            bool p{false};
            node.ForAll([&](CNode& n) { p |= n.m_pause_send.load(); });
            return p;
        }};
        CHECK_OR_RETURN(a.proc.WaitFor(paused), "serving to the hostile host never paused");

        // The honest host: a block, its address answer, an announcement.
        a.Send(aid, NetMsgType::GETDATA, Ser(std::vector<CInv>{CInv{MSG_BLOCK, chain[5]->GetHash()}}));
        CHECK_OR_RETURN(a.proc.WaitCount(aid, NetMsgType::BLOCK, 1), "honest host got no block");
        a.Send(aid, NetMsgType::GETADDR);
        SetMockTime(GetTime() + 600);
        a.Settle(aid);
        CHECK_OR_RETURN(a.proc.WaitCount(aid, NetMsgType::ADDR, 1), "honest host got no address answer");
        CHECK_OR_RETURN(node.chainman->ProcessNewBlock(chain.back(), true, true, nullptr), "tip not accepted");
        CHECK_OR_RETURN(a.proc.WaitFor([&] {
            for (const auto& r : a.proc.Of(aid, NetMsgType::INV)) {
                DataStream s{r.payload};
                std::vector<CInv> inv;
                s >> inv;
                for (const CInv& i : inv) {
                    if (i.hash == chain.back()->GetHash()) return true;
                }
            }
            return false;
        }), "honest host got no announcement of the new tip");

        size_t queued{0};
        node.ForAll([&](CNode& n) { queued = std::max(queued, WITH_LOCK(n.m_send_lock, return n.m_send_memusage)); });
        CHECK_OR_RETURN(queued < 64 * 1000 * 1000, "send queue of " + std::to_string(queued) + " bytes");
        CHECK_OR_RETURN(node.net.addrman.Size() == book, "address book changed");
        CHECK_OR_RETURN(log.CountOf("Misbehaving") == 0, "a harmless message was punished:\n" + log.Text());
        CHECK_OR_RETURN(!node.net.banman.IsDiscouraged(LookupNumeric(hostile)), "hostile host discouraged");
        CHECK_OR_RETURN(h.proc.Live(hid) && a.proc.Live(aid), "a connection was lost");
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

// Only a peer that completed its handshake on a connection that is neither
// inbound, block-relay-only nor private-broadcast marks its address in the
// address book as connected when it goes.
TEST_F(P2PNsTest, OnlyFullConnectionsMarkTheirAddressConnected)
{
    Expect(RunAsChild("P2PNsTest.OnlyFullConnectionsMarkTheirAddressConnected", []() -> std::string {
        const std::string ours{"100.150.0.1"}, theirs{"100.151.0.1"};
        if (std::string e{nettest::EnterNamespace({ours, theirs})}; !e.empty()) return e;
        SelectParams(ChainType::REGTEST);
        g_discover = false;
        const int64_t now{Params().GetGenesisBlock().nTime + 1000};
        SetMockTime(now);
        TestP2PNode node{{.binds = {LookupNumeric(ours, 0)}}};
        TestP2PNode other{{.binds = {LookupNumeric(theirs, 0)}}};
        const std::string dest{ListenOn(other, theirs)};
        CHECK_OR_RETURN(!dest.empty(), "other node not listening");
        const CService target{LookupNumeric(dest)};
        constexpr int64_t kThreeDays{3 * 24 * 60 * 60};
        const auto seen = [&]() -> int64_t {
            for (const CAddress& a : node.net.addrman.GetAddr(0, 0, std::nullopt, /*filtered=*/false)) {
                if (CService{a} == target) return std::chrono::duration_cast<std::chrono::seconds>(a.nTime.time_since_epoch()).count();
            }
            return -1;
        };
        const auto peers = [](TestP2PNode& n) {
            size_t count{0};
            n.ForAll([&](CNode&) { ++count; });
            return count;
        };
        ScriptedPeer clock;
        struct Row {
            ConnectionType type;
            bool marks;
        };
        const CAddress entry{target, ServiceFlags(NODE_NETWORK | NODE_WITNESS), NodeSeconds{std::chrono::seconds{now - kThreeDays}}};
        node.net.addrman.Add({entry}, LookupNumeric("100.152.0.9"));
        CHECK_OR_RETURN(seen() >= 0 && seen() <= now - kThreeDays, "entry not stored as three days old");
        // An hour later each time, so that a mark always moves the time on.
        int64_t t{now};
        for (const Row& r : {Row{ConnectionType::BLOCK_RELAY, false}, Row{ConnectionType::OUTBOUND_FULL_RELAY, true},
                             Row{ConnectionType::BLOCK_RELAY, false}, Row{ConnectionType::MANUAL, true}}) {
            const std::string name{ConnectionTypeAsString(r.type)};
            t += 3600;
            SetMockTime(t);
            const int64_t before{seen()};
            CHECK_OR_RETURN(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), r.type, false),
                            name + ": not opened");
            NodeId id{-1};
            CHECK_OR_RETURN(clock.WaitFor([&] {
                node.ForAll([&](CNode& n) {
                    if (n.m_fully_connected) id = n.GetId();
                });
                return id != -1;
            }), name + ": handshake not completed");
            node.net.connman->DisconnectNode(id);
            // The mark is made when the peer manager forgets the peer.
            CNodeStateStats stats;
            CHECK_OR_RETURN(clock.WaitFor([&] { return !node.peerman->GetNodeStateStats(id, stats) && peers(other) == 0; }),
                            name + ": not gone");
            if (r.marks) {
                CHECK_OR_RETURN(clock.WaitFor([&] { return seen() == t; }), name + ": address time " + std::to_string(seen()));
            } else {
                CHECK_OR_RETURN(seen() == before, name + ": address time " + std::to_string(seen()));
            }
        }
        return "OK";
    }));
}
